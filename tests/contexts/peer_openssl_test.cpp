// Interoperability with the openssl command line: what we encrypt, hash or MAC, it computes too.
#include <random>

#include "ctx_test_support.h"

namespace qvtest {
namespace {

using qv::CapabilityInfo;

// Random input goes through the library and through the openssl command line, and the two results
// must be equal. Each cipher row names an openssl cipher and the capability and mode that should
// match it; the context gets its mode, then the key, then the IV, and encrypts in a single call.
// The digest rows set an optional output size, then a key for MACs, and feed the message in pieces
// before a closing call makes the value readable.
struct CipherPeer {
  const char* openssl;  // cipher name for `openssl enc`
  const CapabilityInfo* (*capability)();
  int32_t mode;
  int32_t keyLength;
  // Padding is off, so ECB and CBC rows need whole blocks: 80 is 5 AES blocks and 40 is 5 blocks
  // of 8. CFB rows end in a partial block on purpose: 77 = 4 * 16 + 13 and 37 = 4 * 8 + 5.
  int32_t dataLength;
  bool legacy;
};

const CipherPeer kCipherPeers[] = {
    {"aes-128-ecb", qv::getAESCapability, QUIL_MODE_ECB, 16, 64, false},
    {"aes-192-ecb", qv::getAESCapability, QUIL_MODE_ECB, 24, 64, false},
    {"aes-256-ecb", qv::getAESCapability, QUIL_MODE_ECB, 32, 64, false},
    {"aes-128-cbc", qv::getAESCapability, QUIL_MODE_CBC, 16, 80, false},
    {"aes-192-cbc", qv::getAESCapability, QUIL_MODE_CBC, 24, 80, false},
    {"aes-256-cbc", qv::getAESCapability, QUIL_MODE_CBC, 32, 80, false},
    {"aes-128-cfb", qv::getAESCapability, QUIL_MODE_CFB, 16, 77, false},
    {"aes-192-cfb", qv::getAESCapability, QUIL_MODE_CFB, 24, 77, false},
    {"aes-256-cfb", qv::getAESCapability, QUIL_MODE_CFB, 32, 77, false},
    {"des-ede-cbc", qv::get3DESCapability, QUIL_MODE_CBC, 16, 40, false},
    {"des-ede3-cbc", qv::get3DESCapability, QUIL_MODE_CBC, 24, 40, false},
    {"des-ede3-cfb", qv::get3DESCapability, QUIL_MODE_CFB, 24, 37, false},
    {"cast5-ecb", qv::getCASTCapability, QUIL_MODE_ECB, 16, 40, true},
    {"cast5-cbc", qv::getCASTCapability, QUIL_MODE_CBC, 16, 40, true},
    {"cast5-cfb", qv::getCASTCapability, QUIL_MODE_CFB, 16, 37, true},
};

TEST(OpensslPeer, CiphersMatchOpensslEnc) {
  // The fixed seed makes failures repeatable. All rows draw from one generator in table order, so
  // a row added in the middle changes the data of those after it.
  std::mt19937 rng(20261226);
  for (const CipherPeer& p : kCipherPeers) {
    SCOPED_TRACE(p.openssl);
    const CapabilityInfo* cap = p.capability();
    const Bytes key = randomBytes(rng, static_cast<size_t>(p.keyLength));
    const Bytes iv = randomBytes(rng, static_cast<size_t>(cap->blockSize));
    const Bytes plain = randomBytes(rng, static_cast<size_t>(p.dataLength));
    std::string command = std::string("openssl enc -") + p.openssl + " -nopad -K " + toHex(key);
    if (p.mode != QUIL_MODE_ECB) command += " -iv " + toHex(iv);
    // Once a provider is named, openssl no longer loads the default one by itself, so both are
    // listed.
    if (p.legacy) command += " -provider legacy -provider default";
    const Bytes expected = runPeer(command, plain);
    // Catches a failed command, and any padding, before the contents are compared.
    ASSERT_EQ(expected.size(), plain.size());

    StaticContext ctx(cap, qv::CTXTYPE_CONV);
    ctx.conv()->mode = p.mode;
    ASSERT_EQ(ctx.loadKey(key), 0);
    if (p.mode != QUIL_MODE_ECB) {
      ASSERT_EQ(ctx.setIV(iv), 0);
    }
    // Encryption works in place, so it gets a copy.
    Bytes data = plain;
    qv::CryptFunction fn = p.mode == QUIL_MODE_ECB   ? cap->encryptFunction
                           : p.mode == QUIL_MODE_CBC ? cap->encryptCBCFunction
                                                     : cap->encryptCFBFunction;
    ASSERT_EQ(fn(ctx.get(), data.data(), static_cast<int32_t>(data.size())), 0);
    EXPECT_EQ(toHex(data), toHex(expected));
  }
}

TEST(OpensslPeer, DigestsAndMacsMatchOpensslDgst) {
  std::mt19937 rng(7);
  const Bytes message = randomBytes(rng, 1000);
  struct Row {
    const char* digest;
    const CapabilityInfo* (*capability)();
    int32_t ctxType;
    // Zero keeps the capability's default output size. SHA-384 and SHA-512 share a capability with
    // SHA-256 and are picked by 48 or 64 bytes.
    int32_t size;
  };
  const Row rows[] = {
      {"md5", qv::getMD5Capability, qv::CTXTYPE_HASH, 0},
      {"sha1", qv::getSHA1Capability, qv::CTXTYPE_HASH, 0},
      {"sha256", qv::getSHA2Capability, qv::CTXTYPE_HASH, 0},
      {"sha384", qv::getSHA2Capability, qv::CTXTYPE_HASH, 48},
      {"sha512", qv::getSHA2Capability, qv::CTXTYPE_HASH, 64},
      {"sha1", qv::getHmacSHA1Capability, qv::CTXTYPE_MAC, 0},
      {"sha256", qv::getHmacSHA2Capability, qv::CTXTYPE_MAC, 0},
      {"sha512", qv::getHmacSHA2Capability, qv::CTXTYPE_MAC, 64},
  };
  for (const Row& r : rows) {
    // HMAC hashes a key longer than the hash's block first. 20 bytes fit every block here, 100
    // exceed the 64-byte block of SHA-1 and SHA-256 but not the 128-byte block of SHA-512, and 200
    // exceed both.
    for (size_t keyLength : {size_t{20}, size_t{100}, size_t{200}}) {
      // A plain hash takes no key, so one pass is enough.
      if (r.ctxType == qv::CTXTYPE_HASH && keyLength != 20) continue;
      SCOPED_TRACE(std::string(r.digest) + " key " + std::to_string(keyLength));
      const Bytes key = randomBytes(rng, keyLength);
      std::string command = std::string("openssl dgst -") + r.digest + " -binary";
      if (r.ctxType == qv::CTXTYPE_MAC) command += " -mac HMAC -macopt hexkey:" + toHex(key);
      const Bytes expected = runPeer(command, message);
      ASSERT_FALSE(expected.empty());

      StaticContext ctx(r.capability(), r.ctxType);
      // The size must be chosen before the key is loaded, because it selects the hash whose block
      // length decides how the key is prepared.
      if (r.size != 0) {
        ASSERT_EQ(ctx.current()->initParamsFunction(ctx.get(), qv::INITPARAM_BLOCKSIZE, nullptr,
                                                    r.size),
                  0);
      }
      if (r.ctxType == qv::CTXTYPE_MAC) {
        ASSERT_EQ(ctx.current()->initKeyFunction(ctx.get(), key.data(),
                                                 static_cast<int32_t>(key.size())),
                  0);
      }
      Bytes data = message;
      // In three pieces, as a caller feeding a stream would.
      ASSERT_EQ(ctx.current()->encryptFunction(ctx.get(), data.data(), 1), 0);
      // These direct calls leave the flag to the caller: it is set once the first piece is in, and
      // the later pieces continue the same hash.
      qv::setContextFlag(ctx.get(), qv::CTXFLAG_HASH_STARTED);
      ASSERT_EQ(ctx.current()->encryptFunction(ctx.get(), data.data() + 1, 500), 0);
      ASSERT_EQ(ctx.current()->encryptFunction(ctx.get(), data.data() + 501, 499), 0);
      // The zero-length call finishes the computation after 1 + 500 + 499 = 1000 bytes; the value
      // is read only after it.
      ASSERT_EQ(ctx.current()->encryptFunction(ctx.get(), nullptr, 0), 0);
      const uint8_t* value = r.ctxType == qv::CTXTYPE_MAC ? qv::macInfo(ctx.get())->macValue
                                                          : qv::hashInfo(ctx.get())->hashValue;
      // For hashes and MACs blockSize is the length of the result, so it is taken from the
      // context's current capability, after any size change.
      EXPECT_EQ(toHex(value, static_cast<size_t>(ctx.current()->blockSize)), toHex(expected));
    }
  }
}

}  // namespace
}  // namespace qvtest

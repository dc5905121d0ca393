// Digests and MACs: published vectors, the variant rules, the direct hash functions and lookups.
#include "ctx_test_support.h"

namespace qvtest {
namespace {

using qv::CapabilityInfo;

// Hashes data in one call (or none), then finishes; returns the value over the record's size.
std::string hashThrough(StaticContext& ctx, const Bytes& data) {
  // Looked up at the time of the call, because choosing a size may have put another record into
  // the context.
  const CapabilityInfo* cap = ctx.current();
  if (!data.empty()) {
    // The function takes a writable pointer, so it gets a copy and the shared test vectors stay as
    // they are.
    Bytes copy = data;
    if (cap->encryptFunction(ctx.get(), copy.data(), static_cast<int32_t>(copy.size())) != 0) {
      return "error";
    }
    // The test keeps the state flags itself, setting each one only after the call it describes has
    // succeeded.
    qv::setContextFlag(ctx.get(), qv::CTXFLAG_HASH_STARTED);
  }
  // A call of length zero finishes the hash. For an empty message it is the only call, made
  // without the started flag.
  if (cap->encryptFunction(ctx.get(), nullptr, 0) != 0) return "error";
  qv::setContextFlag(ctx.get(), qv::CTXFLAG_HASH_DONE);
  // The two context types keep their results in different places, so the type decides which one is
  // read.
  const uint8_t* value = ctx.get()->ctxType == qv::CTXTYPE_MAC
                             ? qv::macInfo(ctx.get())->macValue
                             : qv::hashInfo(ctx.get())->hashValue;
  // For these records blockSize is the length of the result in bytes, such as 20 for SHA-1, not
  // the block the hash works on.
  return toHex(value, static_cast<size_t>(cap->blockSize));
}

// Holds the getter instead of the record, so the table calls nothing while it is being built. A
// size other than 0 is requested through INITPARAM_BLOCKSIZE before any data goes in.
struct DigestVector {
  const CapabilityInfo* (*capability)();
  int32_t size;  // 0 = the record's own
  std::string message;
  const char* digest;
};

// 56 bytes, the shortest length that spills into a second 64-byte block: 56 + 1 padding byte + 8
// length bytes = 65. It must be defined before the tables that copy it, since objects in one
// source file are initialised in order.
const std::string kTwoBlock = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 1000000 is 15625 * 64, so with 64-byte blocks the data ends on a boundary and the padding fills
// a block of its own.
const std::string kMillionA(1000000, 'a');

// RFC 1321 A.5 and the FIPS 180-2 appendix examples (one block, two blocks, a million 'a').
const DigestVector kDigestVectors[] = {
    {qv::getMD5Capability, 0, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {qv::getMD5Capability, 0, "a", "0cc175b9c0f1b6a831c399e269772661"},
    {qv::getMD5Capability, 0, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {qv::getMD5Capability, 0, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {qv::getMD5Capability, 0, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {qv::getMD5Capability, 0, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {qv::getMD5Capability, 0,
     "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {qv::getSHA1Capability, 0, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {qv::getSHA1Capability, 0, kTwoBlock, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {qv::getSHA1Capability, 0, kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {qv::getSHA2Capability, 32, "abc",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {qv::getSHA2Capability, 32, kTwoBlock,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {qv::getSHA2Capability, 32, kMillionA,
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {qv::getSHA2Capability, 48, "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
     "8086072ba1e7cc2358baeca134c825a7"},
    {qv::getSHA2Capability, 48, kMillionA,
     "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b"
     "07b8b3dc38ecc4ebae97ddd87f3d8985"},
    {qv::getSHA2Capability, 64, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {qv::getSHA2Capability, 64, kMillionA,
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
     "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
};

TEST(HashKat, PublishedDigests) {
  for (const DigestVector& v : kDigestVectors) {
    // Only the first 20 characters are shown, which keeps the million-byte message out of a
    // failure report.
    SCOPED_TRACE(std::string(v.capability()->algoName) + " " + std::to_string(v.size) + " " +
                 v.message.substr(0, 20));
    // A fresh context for each vector, because neither a chosen size nor a finished hash can be
    // carried over to the next.
    StaticContext ctx(v.capability(), qv::CTXTYPE_HASH);
    ASSERT_EQ(ctx.initStatus, 0);
    if (v.size != 0) {
      ASSERT_EQ(ctx.current()->initParamsFunction(ctx.get(), qv::INITPARAM_BLOCKSIZE, nullptr,
                                                  v.size),
                0);
    }
    EXPECT_EQ(hashThrough(ctx, textBytes(v.message)), v.digest);
  }
}

// Like DigestVector with a key added. Here only a size of 64 is requested; 32 is what the
// HMAC-SHA2 record gives without asking.
struct MacVector {
  const CapabilityInfo* (*capability)();
  int32_t size;
  Bytes key;
  Bytes data;
  const char* mac;
};

// Builds the keys and messages made of one repeated byte. The 80-byte keys exceed the 64-byte
// block of SHA-1, and the 131-byte keys exceed both 64 and the 128 of SHA-512, so HMAC must hash
// them first.
Bytes repeat(uint8_t byte, size_t count) { return Bytes(count, byte); }
const Bytes kKey25 = fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819");
const Bytes kJefe = textBytes("Jefe");
const Bytes kJefeData = textBytes("what do ya want for nothing?");
const Bytes kLargeKey = textBytes("Test Using Larger Than Block-Size Key - Hash Key First");
const Bytes kLargeData4231 = textBytes(
    "This is a test using a larger than block-size key and a larger than block-size data. The key "
    "needs to be hashed before being used by the HMAC algorithm.");

// RFC 2202 (HMAC-SHA-1) and RFC 4231 (HMAC-SHA-256 and -512) cases 1 to 4, 6 and 7.
const MacVector kMacVectors[] = {
    {qv::getHmacSHA1Capability, 0, repeat(0x0B, 20), textBytes("Hi There"),
     "b617318655057264e28bc0b6fb378c8ef146be00"},
    {qv::getHmacSHA1Capability, 0, kJefe, kJefeData, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {qv::getHmacSHA1Capability, 0, repeat(0xAA, 20), repeat(0xDD, 50),
     "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {qv::getHmacSHA1Capability, 0, kKey25, repeat(0xCD, 50),
     "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
    {qv::getHmacSHA1Capability, 0, repeat(0xAA, 80), kLargeKey,
     "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {qv::getHmacSHA1Capability, 0, repeat(0xAA, 80),
     textBytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
     "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    {qv::getHmacSHA2Capability, 32, repeat(0x0B, 20), textBytes("Hi There"),
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {qv::getHmacSHA2Capability, 32, kJefe, kJefeData,
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {qv::getHmacSHA2Capability, 32, repeat(0xAA, 20), repeat(0xDD, 50),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {qv::getHmacSHA2Capability, 32, kKey25, repeat(0xCD, 50),
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {qv::getHmacSHA2Capability, 32, repeat(0xAA, 131), kLargeKey,
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {qv::getHmacSHA2Capability, 32, repeat(0xAA, 131), kLargeData4231,
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    {qv::getHmacSHA2Capability, 64, repeat(0x0B, 20), textBytes("Hi There"),
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
     "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
    {qv::getHmacSHA2Capability, 64, kJefe, kJefeData,
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
     "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
    {qv::getHmacSHA2Capability, 64, repeat(0xAA, 20), repeat(0xDD, 50),
     "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39"
     "bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
    {qv::getHmacSHA2Capability, 64, kKey25, repeat(0xCD, 50),
     "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3db"
     "a91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
    {qv::getHmacSHA2Capability, 64, repeat(0xAA, 131), kLargeKey,
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
     "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
    {qv::getHmacSHA2Capability, 64, repeat(0xAA, 131), kLargeData4231,
     "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944"
     "b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
};

TEST(MacKat, PublishedMacs) {
  for (const MacVector& v : kMacVectors) {
    SCOPED_TRACE(std::string(v.capability()->algoName) + " " + std::to_string(v.size) + " " +
                 toHex(v.mac ? fromHex(v.mac) : Bytes{}).substr(0, 8));
    StaticContext ctx(v.capability(), qv::CTXTYPE_MAC);
    ASSERT_EQ(ctx.initStatus, 0);
    // The size has to be settled before the key, since the saved keyed state belongs to one hash.
    // current() is read again below, so the key goes to the record chosen here.
    if (v.size == 64) {
      ASSERT_EQ(ctx.current()->initParamsFunction(ctx.get(), qv::INITPARAM_BLOCKSIZE, nullptr, 64),
                0);
    }
    ASSERT_EQ(ctx.current()->initKeyFunction(ctx.get(), v.key.data(),
                                             static_cast<int32_t>(v.key.size())),
              0);
    // The context type makes hashThrough read the MAC value, and the record in use gives its
    // length, 20, 32 or 64 bytes.
    EXPECT_EQ(hashThrough(ctx, v.data), v.mac);
  }
}

// Variant selection: which sizes switch, what the context then reports, and that it happens once.
TEST(HashVariants, SizeSelection) {
  // name and blockSize describe the record after the call. For a refused size that is the one the
  // context started with, so these rows also show that a failed request changes nothing.
  struct Row {
    const CapabilityInfo* (*capability)();
    int32_t ctxType;
    int32_t size;
    int32_t status;
    const char* name;  // record in use afterwards
    int32_t blockSize;
  };
  // 48 is accepted for the plain hash but refused for the MAC, and 40 matches no variant at all.
  const Row rows[] = {
      {qv::getSHA2Capability, qv::CTXTYPE_HASH, 32, 0, "SHA-2", 32},
      {qv::getSHA2Capability, qv::CTXTYPE_HASH, 48, 0, "SHA-384", 48},
      {qv::getSHA2Capability, qv::CTXTYPE_HASH, 64, 0, "SHA-512", 64},
      {qv::getSHA2Capability, qv::CTXTYPE_HASH, 40, qv::QUIL_ARGERROR_NUM1, "SHA-2", 32},
      {qv::getHmacSHA2Capability, qv::CTXTYPE_MAC, 64, 0, "HMAC-SHA512", 64},
      {qv::getHmacSHA2Capability, qv::CTXTYPE_MAC, 48, qv::QUIL_ARGERROR_NUM1, "HMAC-SHA2", 32},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.size));
    StaticContext ctx(r.capability(), r.ctxType);
    EXPECT_EQ(ctx.current()->initParamsFunction(ctx.get(), qv::INITPARAM_BLOCKSIZE, nullptr,
                                                r.size),
              r.status);
    // Read again after the call, since an accepted size swaps the record. A pointer taken earlier
    // would describe the old one.
    const CapabilityInfo* now = ctx.current();
    // Built from the pointer and the stated length, so a wrong algoNameLen fails here too.
    EXPECT_EQ(std::string(now->algoName, static_cast<size_t>(now->algoNameLen)), r.name);
    EXPECT_EQ(now->blockSize, r.blockSize);
    // The variants have no slot, so a second switch is refused one level up (NOTAVAIL).
    if (r.status == 0 && r.size != 32) {
      EXPECT_EQ(now->initParamsFunction, nullptr);
    }
  }
  // A running hash keeps the size it started with.
  StaticContext started(qv::getSHA2Capability(), qv::CTXTYPE_HASH);
  Bytes abc = textBytes("abc");
  ASSERT_EQ(started.current()->encryptFunction(started.get(), abc.data(), 3), 0);
  // The refusal below depends on this flag. A size of 48 is otherwise valid, as the rows above
  // show, so the error can only come from the hash having begun.
  qv::setContextFlag(started.get(), qv::CTXFLAG_HASH_STARTED);
  EXPECT_EQ(started.current()->initParamsFunction(started.get(), qv::INITPARAM_BLOCKSIZE, nullptr,
                                                  48),
            QUIL_ERROR_INITED);
}

// A MAC restarted after its value was deleted repeats it from the saved keyed state; the empty
// message hashes to the digest of the empty string.
TEST(HashVariants, RestartAndEmptyMessage) {
  StaticContext mac(qv::getHmacSHA2Capability(), qv::CTXTYPE_MAC);
  const Bytes key = repeat(0x0B, 20);
  // The key is given only once. The second pass below has to work without it.
  ASSERT_EQ(mac.current()->initKeyFunction(mac.get(), key.data(), 20), 0);
  const std::string first = hashThrough(mac, textBytes("Hi There"));
  // Both flags go, which puts the context back to keyed but not begun.
  qv::clearContextFlag(mac.get(), qv::CTXFLAG_HASH_STARTED | qv::CTXFLAG_HASH_DONE);
  // Wiped so that the second value must be computed; one left over from the first pass would
  // otherwise compare equal.
  std::memset(qv::macInfo(mac.get())->macValue, 0, qv::MAX_HASHSIZE);
  EXPECT_EQ(hashThrough(mac, textBytes("Hi There")), first);
  // Checked against the RFC 4231 value as well, since two equal results could both be wrong.
  EXPECT_EQ(first, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");

  StaticContext sha1(qv::getSHA1Capability(), qv::CTXTYPE_HASH);
  // The empty input skips the data call, so this digest comes from the finishing call alone.
  EXPECT_EQ(hashThrough(sha1, {}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// The direct functions: short outputs and empty input write nothing; a state copied mid-stream
// finishes to the original's digest.
TEST(HashDirect, WriteNothingUnlessAllowedAndCopyMidStream) {
  qv::HashState state;
  const Bytes data = textBytes("abc");
  uint8_t out[64];
  // A filler to detect writes. It differs from the first byte of each digest that could land here,
  // such as 0xa9 for SHA-1 of "abc".
  std::memset(out, 0x5A, sizeof(out));
  qv::shaHashBuffer(&state, nullptr, 0, data.data(), 3, qv::HASH_START);
  // 16 bytes cannot hold the 20 of SHA-1, so nothing is written. The state must survive the
  // refusal, because the next call finishes the same hash with enough room and expects the right
  // digest.
  qv::shaHashBuffer(&state, out, 16, nullptr, 0, qv::HASH_END);
  EXPECT_EQ(out[0], 0x5A);
  qv::shaHashBuffer(&state, out, 20, nullptr, 0, qv::HASH_END);
  EXPECT_EQ(toHex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");

  std::memset(out, 0x5A, sizeof(out));
  // One byte too short for SHA-256. The next call has room but no input, and neither may touch the
  // buffer.
  qv::sha2HashBufferAtomic(out, 31, data.data(), 3);
  qv::sha2HashBufferAtomic(out, 32, data.data(), 0);
  EXPECT_EQ(out[0], 0x5A);
  qv::sha2_ExtHashBufferAtomic(out, 64, data.data(), 3);
  // The first 8 bytes are enough to show that this is SHA-512; the full digest is checked in the
  // vectors above.
  EXPECT_EQ(toHex(out, 8), "ddaf35a193617aba");

  const Bytes twoBlock = textBytes(kTwoBlock);
  for (int32_t algo : {QUIL_ALGO_MD5, QUIL_ALGO_SHA1, QUIL_ALGO_SHA2}) {
    qv::HashFunction fn = nullptr;
    int32_t size = 0;
    ASSERT_EQ(qv::getHashParameters(algo, 0, &fn, &size), 0);
    qv::HashState original, copy;
    // 10 bytes do not fill a block, so the state being copied holds buffered input as well as the
    // running hash value.
    fn(&original, nullptr, 0, twoBlock.data(), 10, qv::HASH_START);
    // Plain assignment has to give an independent state. If the two shared anything, finishing the
    // original first would spoil the copy's digest.
    copy = original;
    uint8_t a[64], b[64], whole[64];
    // One call may both add data and finish. The remaining 46 bytes complete the 56 of the
    // message.
    fn(&original, a, 64, twoBlock.data() + 10, 46, qv::HASH_END);
    fn(&copy, b, 64, twoBlock.data() + 10, 46, qv::HASH_END);
    qv::HashFunctionAtomic atomic = nullptr;
    ASSERT_EQ(qv::getHashAtomicParameters(algo, 0, &atomic, nullptr), 0);
    // The one-call form serves as the reference, so a fault common to both split runs still shows.
    atomic(whole, 64, twoBlock.data(), 56);
    // Only the digest's own length is compared, 16, 20 or 32 bytes, because the rest of each
    // 64-byte buffer is uninitialised.
    EXPECT_EQ(toHex(a, static_cast<size_t>(size)), toHex(b, static_cast<size_t>(size)));
    EXPECT_EQ(toHex(a, static_cast<size_t>(size)), toHex(whole, static_cast<size_t>(size)));
  }
}

TEST(HashDirect, Lookups) {
  // A size of 0 asks for the algorithm's default. An explicit size must match one the algorithm
  // has: SHA-1 accepts 20 and refuses 32.
  struct Row {
    int32_t algo, size, status, outSize;
    qv::HashFunction function;
  };
  const Row rows[] = {
      {QUIL_ALGO_SHA2, 0, 0, 32, qv::sha2HashBuffer},
      {QUIL_ALGO_SHA2, 48, 0, 48, qv::sha384HashBuffer},
      {QUIL_ALGO_SHA2, 64, 0, 64, qv::sha2_ExtHashBuffer},
      {QUIL_ALGO_SHA1, 0, 0, 20, qv::shaHashBuffer},
      {QUIL_ALGO_SHA1, 20, 0, 20, qv::shaHashBuffer},
      {QUIL_ALGO_MD5, 0, 0, 16, qv::md5HashBuffer},
      {QUIL_ALGO_SHA1, 32, QUIL_ERROR_NOTAVAIL, 0, nullptr},
      {QUIL_ALGO_MD5, 20, QUIL_ERROR_NOTAVAIL, 0, nullptr},
      {QUIL_ALGO_SHAng, 0, QUIL_ERROR_NOTAVAIL, 0, nullptr},
      {QUIL_ALGO_SHA2, 40, QUIL_ERROR_NOTAVAIL, 0, nullptr},
      {QUIL_ALGO_AES, 0, QUIL_ERROR_NOTAVAIL, 0, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.algo) + "/" + std::to_string(r.size));
    // Both outputs start with values a failed lookup must replace. A refusal that left them alone
    // would keep a usable MD5 function and -1, where nullptr and 0 are expected.
    qv::HashFunction fn = qv::md5HashBuffer;
    int32_t size = -1;
    EXPECT_EQ(qv::getHashParameters(r.algo, r.size, &fn, &size), r.status);
    EXPECT_EQ(fn, r.function);
    EXPECT_EQ(size, r.outSize);
    qv::HashFunctionAtomic atomic = qv::md5HashBufferAtomic;
    EXPECT_EQ(qv::getHashAtomicParameters(r.algo, r.size, &atomic, &size), r.status);
    // The two lookups must agree on which pairs exist. The function types differ, so only the
    // presence of a function is compared.
    EXPECT_EQ(atomic == nullptr, r.function == nullptr);
  }
}

}  // namespace
}  // namespace qvtest

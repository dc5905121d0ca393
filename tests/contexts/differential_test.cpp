// Randomised differential test: random keys, IVs and data, fed to our ciphers in random call
// lengths, against one call of libcrypto's EVP (3DES, CAST-128, AES) or of libgcrypt (IDEA,
// loaded at run time by this test only).
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <random>

#include "ctx_test_support.h"
#include "platform/platform.h"

namespace qvtest {
namespace {

using qv::CapabilityInfo;

// Our side: the data in random pieces (whole blocks for ECB and CBC).
Bytes ourCrypt(const CapabilityInfo* cap, int32_t mode, bool decrypt, const Bytes& key,
               const Bytes& iv, const Bytes& input, std::mt19937& rng) {
  // An empty result stands for any failure. Both tests here compare against data of at least one
  // byte, so a failed step shows up as a mismatch.
  StaticContext ctx(cap, qv::CTXTYPE_CONV);
  ctx.conv()->mode = mode;
  if (ctx.loadKey(key) != 0) return {};
  if (mode != QUIL_MODE_ECB && ctx.setIV(iv) != 0) return {};
  // A mode other than ECB or CBC ends up with the CFB pair, so callers must pass one of the three
  // modes.
  qv::CryptFunction fn =
      mode == QUIL_MODE_ECB   ? (decrypt ? cap->decryptFunction : cap->encryptFunction)
      : mode == QUIL_MODE_CBC ? (decrypt ? cap->decryptCBCFunction : cap->encryptCBCFunction)
                              : (decrypt ? cap->decryptCFBFunction : cap->encryptCFBFunction);
  // The cipher functions work in place, so they get a copy and the caller's input stays intact for
  // the comparisons that follow.
  Bytes data = input;
  // CFB may be cut at any byte, which makes the context resume in the middle of a feedback block.
  // The block modes may only be cut between blocks.
  const size_t unit = mode == QUIL_MODE_CFB ? 1 : static_cast<size_t>(cap->blockSize);
  size_t done = 0;
  while (done < data.size()) {
    // For 40 bytes left and an 8-byte block, units is 5 and take is 8, 16, 24, 32 or 40. The input
    // length must be a multiple of unit in ECB and CBC, or a short remainder would give units = 0
    // and a modulo by zero.
    const size_t units = (data.size() - done) / unit;
    const size_t take = unit * (1 + rng() % units);
    if (fn(ctx.get(), data.data() + done, static_cast<int32_t>(take)) != 0) return {};
    done += take;
  }
  return data;
}

// The columns run ECB, CBC, CFB, so the index mode - 1 relies on those constants being 1, 2 and 3
// in that order. The cfb128 and cfb64 variants both feed back a full block, 16 bytes for AES and 8
// for the others.
const EVP_CIPHER* evpCipher(int32_t algo, int32_t mode, size_t keyLength) {
  if (algo == QUIL_ALGO_AES) {
    const EVP_CIPHER* table[3][3] = {
        {EVP_aes_128_ecb(), EVP_aes_128_cbc(), EVP_aes_128_cfb128()},
        {EVP_aes_192_ecb(), EVP_aes_192_cbc(), EVP_aes_192_cfb128()},
        {EVP_aes_256_ecb(), EVP_aes_256_cbc(), EVP_aes_256_cfb128()}};
    // Key lengths of 16, 24 and 32 bytes select rows 0, 1 and 2.
    return table[(keyLength - 16) / 8][mode - 1];
  }
  if (algo == QUIL_ALGO_3DES) {
    const EVP_CIPHER* two[] = {EVP_des_ede_ecb(), EVP_des_ede_cbc(), EVP_des_ede_cfb64()};
    const EVP_CIPHER* three[] = {EVP_des_ede3_ecb(), EVP_des_ede3_cbc(), EVP_des_ede3_cfb64()};
    // A 16-byte key means two-key EDE, where the first key is used again for the third step.
    return keyLength == 16 ? two[mode - 1] : three[mode - 1];
  }
  // CAST is the fallback for every other algorithm id, so a new cipher in the test table needs its
  // own branch above this.
  const EVP_CIPHER* cast[] = {EVP_cast5_ecb(), EVP_cast5_cbc(), EVP_cast5_cfb64()};
  return cast[mode - 1];
}

Bytes evpCrypt(int32_t algo, int32_t mode, bool decrypt, const Bytes& key, const Bytes& iv,
               const Bytes& input) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The spare 32 bytes leave room for block handling in the final call. The buffer is cut to the
  // real length at the end.
  Bytes out(input.size() + 32);
  int length = 0, final = 0;
  const EVP_CIPHER* cipher = evpCipher(algo, mode, key.size());
  // The cipher is set first without a key, because the key length has to be fixed before key bytes
  // are read. The second init passes -1 to keep the direction chosen by the first. Padding is
  // turned off, otherwise EVP would add a block when encrypting and try to strip one when
  // decrypting. The chain stops at the first call that fails.
  bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, decrypt ? 0 : 1) == 1 &&
            EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(),
                              mode == QUIL_MODE_ECB ? nullptr : iv.data(), -1) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &length, input.data(),
                             static_cast<int>(input.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + length, &final) == 1;
  // The context is freed before ok is looked at, so the failure path releases it too.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
  out.resize(static_cast<size_t>(length + final));
  return out;
}

// Holds the providers for the whole suite. They are static because SetUpTestSuite runs once,
// before any test object exists.
class Differential : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // CAST5 lives in OpenSSL's legacy provider, which is not active unless asked for. Loading a
    // provider explicitly also stops the automatic loading of the default one, so AES and 3DES
    // need the second call.
    legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
    default_ = OSSL_PROVIDER_load(nullptr, "default");
  }
  static void TearDownTestSuite() {
    if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
    if (default_ != nullptr) OSSL_PROVIDER_unload(default_);
  }
  static OSSL_PROVIDER* legacy_;
  static OSSL_PROVIDER* default_;
};
OSSL_PROVIDER* Differential::legacy_ = nullptr;
OSSL_PROVIDER* Differential::default_ = nullptr;

TEST_F(Differential, AgainstLibcryptoEvp) {
  ASSERT_NE(legacy_, nullptr);
  // The fixed seed makes a failing case repeatable. The same generator also picks the call lengths
  // inside ourCrypt, so an added or removed draw shifts every later case.
  std::mt19937 rng(0x51CE);
  struct Algo {
    const CapabilityInfo* (*capability)();
    std::vector<size_t> keyLengths;
  };
  const Algo algos[] = {{qv::getAESCapability, {16, 24, 32}},
                        {qv::get3DESCapability, {16, 24}},
                        {qv::getCASTCapability, {16}}};
  for (const Algo& a : algos) {
    const CapabilityInfo* cap = a.capability();
    for (int32_t mode : {QUIL_MODE_ECB, QUIL_MODE_CBC, QUIL_MODE_CFB}) {
      for (int32_t round = 0; round < 25; round++) {
        const size_t keyLength = a.keyLengths[rng() % a.keyLengths.size()];
        const Bytes key = randomBytes(rng, keyLength);
        const Bytes iv = randomBytes(rng, static_cast<size_t>(cap->blockSize));
        size_t length = 1 + rng() % 700;
        // Rounds up to whole blocks and never gives zero. With 16-byte blocks, 100 becomes (6 + 1)
        // * 16 = 112, and an exact 96 also becomes 112.
        if (mode != QUIL_MODE_CFB) length = (length / cap->blockSize + 1) * cap->blockSize;
        const Bytes plain = randomBytes(rng, length);
        SCOPED_TRACE(std::string(cap->algoName) + " mode " + std::to_string(mode) + " key " +
                     toHex(key) + " length " + std::to_string(length));
        const Bytes expected = evpCrypt(cap->algo, mode, false, key, iv, plain);
        // Catches a failed evpCrypt, which returns no data. Without this stop, an empty reference
        // would equal an empty result from ourCrypt and the case would pass.
        ASSERT_EQ(expected.size(), length);
        EXPECT_EQ(ourCrypt(cap, mode, false, key, iv, plain, rng), expected);
        // Decryption starts from the reference ciphertext rather than our own, so matching
        // mistakes in our two directions cannot cancel out.
        EXPECT_EQ(ourCrypt(cap, mode, true, key, iv, expected, rng), plain);
      }
    }
  }
}

// libgcrypt through its C interface, resolved at run time.
struct Gcrypt {
  using CheckVersion = const char* (*)(const char*);
  using Open = unsigned (*)(void**, int, int, unsigned);
  using SetBytes = unsigned (*)(void*, const void*, size_t);
  using Crypt = unsigned (*)(void*, void*, size_t, const void*, size_t);
  using Close = void (*)(void*);
  // Null defaults matter: when the library is absent the constructor returns early, and ready()
  // then answers false from these values.
  void* module = nullptr;
  Open open = nullptr;
  SetBytes setKey = nullptr, setIV = nullptr;
  Crypt encrypt = nullptr, decrypt = nullptr;
  Close close = nullptr;

  Gcrypt() {
    module = qv::platform::SafeLoadLibrary("libgcrypt.so.20");
    if (module == nullptr) return;
    auto check = reinterpret_cast<CheckVersion>(qv::platform::getLibraryFunction(module, "gcry_check_version"));
    open = reinterpret_cast<Open>(qv::platform::getLibraryFunction(module, "gcry_cipher_open"));
    setKey = reinterpret_cast<SetBytes>(qv::platform::getLibraryFunction(module, "gcry_cipher_setkey"));
    setIV = reinterpret_cast<SetBytes>(qv::platform::getLibraryFunction(module, "gcry_cipher_setiv"));
    encrypt = reinterpret_cast<Crypt>(qv::platform::getLibraryFunction(module, "gcry_cipher_encrypt"));
    decrypt = reinterpret_cast<Crypt>(qv::platform::getLibraryFunction(module, "gcry_cipher_decrypt"));
    close = reinterpret_cast<Close>(qv::platform::getLibraryFunction(module, "gcry_cipher_close"));
    // gcry_check_version also initialises libgcrypt and has to run before the first cipher handle
    // is opened. A null argument asks for no particular version.
    if (check != nullptr) (void)check(nullptr);
  }
  // Never unloaded: libgcrypt keeps its start-up allocations in its own globals.
  bool ready() const {
    return open && setKey && setIV && encrypt && decrypt && close;
  }
  // GCRY_CIPHER_IDEA 1; modes ECB 1, CFB 2 (full-block feedback), CBC 3.
  Bytes idea(int32_t mode, bool decrypting, const Bytes& key, const Bytes& iv, const Bytes& in) {
    const int gcryMode = mode == QUIL_MODE_ECB ? 1 : mode == QUIL_MODE_CFB ? 2 : 3;
    void* handle = nullptr;
    // If open fails there is no handle to close, so this is the only return that skips close().
    if (open(&handle, 1, gcryMode, 0) != 0) return {};
    Bytes out(in.size());
    // In ECB the IV step counts as passed without a call. The last step picks the function pointer
    // by direction and needs an output as long as the input.
    bool ok = setKey(handle, key.data(), key.size()) == 0 &&
              (mode == QUIL_MODE_ECB || setIV(handle, iv.data(), iv.size()) == 0) &&
              (decrypting ? decrypt : encrypt)(handle, out.data(), out.size(), in.data(),
                                               in.size()) == 0;
    close(handle);
    return ok ? out : Bytes{};
  }
};

TEST(DifferentialIdea, AgainstLibgcrypt) {
  // Static, so the library is looked up once and its pointers stay valid for the rest of the
  // process.
  static Gcrypt gcrypt;
  if (!gcrypt.ready()) GTEST_SKIP() << "libgcrypt not installed";
  std::mt19937 rng(0x1DEA);
  const CapabilityInfo* cap = qv::getIDEACapability();
  for (int32_t mode : {QUIL_MODE_ECB, QUIL_MODE_CBC, QUIL_MODE_CFB}) {
    for (int32_t round = 0; round < 40; round++) {
      const Bytes key = randomBytes(rng, 16);
      const Bytes iv = randomBytes(rng, 8);
      size_t length = 1 + rng() % 500;
      // The same rounding as in the EVP test with the 8-byte block written out: 500 becomes (62 +
      // 1) * 8 = 504.
      if (mode != QUIL_MODE_CFB) length = (length / 8 + 1) * 8;
      const Bytes plain = randomBytes(rng, length);
      SCOPED_TRACE("mode " + std::to_string(mode) + " key " + toHex(key));
      const Bytes expected = gcrypt.idea(mode, false, key, iv, plain);
      // Stops on an empty reference, so that two failures cannot compare as equal.
      ASSERT_EQ(expected.size(), length);
      EXPECT_EQ(ourCrypt(cap, mode, false, key, iv, plain, rng), expected);
      EXPECT_EQ(ourCrypt(cap, mode, true, key, iv, expected, rng), plain);
    }
  }
}

}  // namespace
}  // namespace qvtest

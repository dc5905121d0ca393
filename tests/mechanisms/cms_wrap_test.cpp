// The RFC 3211 key wrap against libcrypto's CBC: our wraps unwrapped by the RFC's steps done
// with EVP, EVP-built wraps imported by us, and the length and KEK faults.
#include <openssl/evp.h>

#include "pkcs1_wrap_support.h"

namespace qv::mechtest {
namespace {

// Compares the library's password-style CMS key wrap with the same steps built from libcrypto's
// CBC. rfcWrap and rfcUnwrap are the reference, made of evpCbc calls; exportCms and importCms
// drive the library through device messages. The tests unwrap the library's output with the
// reference, import wraps from both sides, and then damage them to see the error codes. Both sides
// must use the same key, IV and block size, so evpCipher has to pick the cipher that matches the
// KEK context: 3DES by its algorithm, AES by key length, with 256 bits for lengths other than 16
// and 24.
const EVP_CIPHER* evpCipher(int32_t algo, size_t kekLength) {
  if (algo == QUIL_ALGO_3DES) return EVP_des_ede3_cbc();
  if (kekLength == 16) return EVP_aes_128_cbc();
  if (kekLength == 24) return EVP_aes_192_cbc();
  return EVP_aes_256_cbc();
}

// CBC over whole blocks with the given IV, no padding.
Bytes evpCbc(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& data,
             bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // EVP may want room for an extra block beyond the input; the size is cut to what was written at
  // the end.
  Bytes out(data.size() + 32);
  int n = 0, tail = 0;
  EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0), 1);
  // Set after the init and before any data. With padding on, encryption would add a block and
  // decryption would try to strip one.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())), 1);
  // Without padding this adds no bytes, but it fails if the data wasn't whole blocks.
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &tail), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}
// There is no bounds check: from + length must not go past the end of data.
Bytes slice(const Bytes& data, size_t from, size_t length) {
  return Bytes(data.begin() + static_cast<long>(from),
               data.begin() + static_cast<long>(from + length));
}

// RFC 3211 2.3.2 step by step.
Bytes rfcUnwrap(const EVP_CIPHER* cipher, const Bytes& kek, const Bytes& iv, const Bytes& wrapped,
                size_t b) {
  // Needs at least two blocks. For 32 bytes and b = 16, bytes 16 to 31 are decrypted with bytes 0
  // to 15 as their IV, which gives the last block of the inner layer.
  const size_t n = wrapped.size();
  const Bytes last = evpCbc(cipher, kek, slice(wrapped, n - 2 * b, b), slice(wrapped, n - b, b),
                            false);
  // That block was the IV of the outer pass, so the blocks before it can be decrypted now.
  // Appending it completes the inner layer, which the last call opens with the real IV.
  Bytes inner = evpCbc(cipher, kek, last, slice(wrapped, 0, n - b), false);
  inner.insert(inner.end(), last.begin(), last.end());
  return evpCbc(cipher, kek, iv, inner, false);
}
// RFC 3211 2.3.1: two CBC passes, the second chained on from the first.
Bytes rfcWrap(const EVP_CIPHER* cipher, const Bytes& kek, const Bytes& iv, const Bytes& block,
              size_t b) {
  const Bytes first = evpCbc(cipher, kek, iv, block, true);
  // The last block of the first pass is the IV of the second, as if one CBC stream ran over the
  // data twice.
  return evpCbc(cipher, kek, slice(first, first.size() - b, b), first, true);
}

class CmsWrap : public Pkcs1Library {
 protected:
  // The tests make a new context for each wrap or unwrap, so each starts from the given IV and not
  // from a chaining state left by an earlier one.
  static int32_t kek(int32_t algo, const Bytes& key, const Bytes& iv) {
    const int32_t handle = secretContext(algo, QUIL_MODE_CBC, key);
    EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_IV, iv.data(),
                                     static_cast<int>(iv.size())),
              QUIL_OK);
    return handle;
  }
  // Two calls: without a buffer the export reports the length, then the info is built again around
  // a buffer of that size. If the first call fails, wrapped stays untouched.
  static int32_t exportCms(int32_t key, int32_t kekContext, Bytes* wrapped) {
    MechanismWrapInfo info = wrapInfo(nullptr, 0, nullptr, 0, key, kekContext);
    int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_EXPORT), &info,
                                     MECHANISM_ENC_CMS);
    if (status != QUIL_OK) return status;
    wrapped->assign(static_cast<size_t>(info.wrappedDataLength), 0);
    info = wrapInfo(wrapped->data(), info.wrappedDataLength, nullptr, 0, key, kekContext);
    status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_EXPORT), &info,
                             MECHANISM_ENC_CMS);
    wrapped->resize(static_cast<size_t>(info.wrappedDataLength));
    return status;
  }
  // wrapped is taken by value because the info needs a writable pointer, and the caller's bytes
  // are used again afterwards.
  static int32_t importCms(Bytes wrapped, int32_t key, int32_t kekContext) {
    MechanismWrapInfo info = wrapInfo(wrapped.data(), static_cast<int32_t>(wrapped.size()),
                                      nullptr, 0, key, kekContext);
    return krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_IMPORT), &info,
                           MECHANISM_ENC_CMS);
  }
};

TEST_F(CmsWrap, WrapsAsTheRfcDescribesBothWays) {
  struct Case {
    const char* name;
    int32_t kekAlgo;
    size_t kekLength, blockSize;
    int32_t keyAlgo;
    size_t keyLength, wrappedLength;
  };
  // The wrapped length is the key plus four bytes, rounded up to the KEK's block size. A 16-byte
  // key makes 20 bytes: 32 under AES, 24 under 3DES.
  const Case cases[] = {
      {"AES-128 under AES-128", QUIL_ALGO_AES, 16, 16, QUIL_ALGO_AES, 16, 32},
      {"AES-256 under AES-192", QUIL_ALGO_AES, 24, 16, QUIL_ALGO_AES, 32, 48},
      {"3DES under 3DES", QUIL_ALGO_3DES, 24, 8, QUIL_ALGO_3DES, 24, 32},
      {"AES-128 under 3DES", QUIL_ALGO_3DES, 24, 8, QUIL_ALGO_AES, 16, 24},
      {"HMAC 32 under AES-256", QUIL_ALGO_AES, 32, 16, QUIL_ALGO_HMAC_SHA2, 32, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes kekKey(c.kekLength), iv(c.blockSize), key(c.keyLength);
    for (size_t i = 0; i < kekKey.size(); i++) kekKey[i] = static_cast<uint8_t>(0xA0 + i * 3);
    for (size_t i = 0; i < iv.size(); i++) iv[i] = static_cast<uint8_t>(i * 11);
    for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(0x51 + i * 7);
    // DES keys are stored with odd parity.
    if (c.keyAlgo == QUIL_ALGO_3DES) {
      for (uint8_t& byte : key) {
        // The lowest bit is the parity bit. 0x5F has six bits set and becomes 0x5E with five; 0x51
        // has three and stays. Without this the comparison with the stored key would fail.
        if (__builtin_popcount(byte) % 2 == 0) byte ^= 1;
      }
    }
    const EVP_CIPHER* cipher = evpCipher(c.kekAlgo, c.kekLength);
    // An HMAC context has no cipher mode. The test of this value further down also skips the block
    // encryption for it.
    const int32_t mode = c.keyAlgo == QUIL_ALGO_HMAC_SHA2 ? 0 : QUIL_MODE_ECB;
    const int32_t session = secretContext(c.keyAlgo, mode, key);

    Bytes wrapped;
    ASSERT_EQ(exportCms(session, kek(c.kekAlgo, kekKey, iv), &wrapped), QUIL_OK);
    ASSERT_EQ(wrapped.size(), c.wrappedLength);
    const Bytes block = rfcUnwrap(cipher, kekKey, iv, wrapped, c.blockSize);
    EXPECT_EQ(block[0], c.keyLength);
    // The three check bytes are the complement of the first three key bytes: 0x51 gives 0xAE.
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(block[1 + i], static_cast<uint8_t>(~key[i]));
    EXPECT_EQ(toHex(slice(block, 4, c.keyLength)), toHex(key));

    // Our import of the same wrap and of one libcrypto built.
    const int32_t target = secretContext(c.keyAlgo, mode, {});
    EXPECT_EQ(importCms(wrapped, target, kek(c.kekAlgo, kekKey, iv)), QUIL_OK);
    Bytes own = block;
    // Replaces the padding with a pattern of our own, to show that import doesn't depend on what
    // the padding holds.
    for (size_t i = 4 + c.keyLength; i < own.size(); i++) own[i] = static_cast<uint8_t>(i);
    const int32_t second = secretContext(c.keyAlgo, mode, {});
    EXPECT_EQ(importCms(rfcWrap(cipher, kekKey, iv, own, c.blockSize), second,
                        kek(c.kekAlgo, kekKey, iv)),
              QUIL_OK);
    // The key can't be compared directly here, so equal ciphertexts stand for equal keys. For the
    // HMAC case the import status is the whole test.
    if (mode == QUIL_MODE_ECB) {
      EXPECT_EQ(toHex(encryptBlock(target)), toHex(encryptBlock(session)));
      EXPECT_EQ(toHex(encryptBlock(second)), toHex(encryptBlock(session)));
    }
  }
}

TEST_F(CmsWrap, LengthAndKeyFaults) {
  const Bytes kekKey(16, 0x4B), iv(16, 0x01), key(16, 0x66);
  const int32_t session = secretContext(QUIL_ALGO_AES, QUIL_MODE_ECB, key);
  Bytes wrapped;
  ASSERT_EQ(exportCms(session, kek(QUIL_ALGO_AES, kekKey, iv), &wrapped), QUIL_OK);
  struct Case {
    const char* name;
    Bytes data;
    Bytes kekKey;
    int32_t expected;
  };
  // One block is too short for the two-pass scheme and 31 bytes are not whole blocks, so both fail
  // on length alone. A wrong KEK shows in the check bytes. The sound case proves that the setup
  // itself works.
  const Case cases[] = {
      {"one block", slice(wrapped, 0, 16), kekKey, QUIL_ERROR_UNDERFLOW},
      {"not whole blocks", slice(wrapped, 0, 31), kekKey, QUIL_ERROR_BADDATA},
      {"wrong KEK", wrapped, Bytes(16, 0x4C), QUIL_ERROR_WRONGKEY},
      {"sound", wrapped, kekKey, QUIL_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t target = secretContext(QUIL_ALGO_AES, QUIL_MODE_ECB, {});
    EXPECT_EQ(importCms(c.data, target, kek(QUIL_ALGO_AES, c.kekKey, iv)), c.expected);
  }
  // Length bytes and check bytes that don't fit, inside a correctly encrypted wrap.
  const EVP_CIPHER* cipher = EVP_aes_128_cbc();
  // A valid block to damage: length 16, check bytes 0xEE as the complement of 0x11, and 0x11 for
  // key and padding.
  Bytes block(32, 0x11);
  block[0] = 16;
  for (size_t i = 0; i < 3; i++) block[1 + i] = static_cast<uint8_t>(~block[4 + i]);
  // Lengths first: 7 is too short, 33 is above the 32-byte limit, and 29 would need 4 + 29 = 33
  // bytes where the block has 32. Then a wrong first check byte, and a third one that differs from
  // 0xEE in a single bit.
  for (const auto& [index, value] : std::vector<std::pair<size_t, uint8_t>>{
           {0, 7}, {0, 33}, {0, 29}, {1, 0x00}, {3, 0xEF}}) {
    SCOPED_TRACE(index * 1000 + value);
    Bytes bad = block;
    bad[index] = value;
    const int32_t target = secretContext(QUIL_ALGO_AES, QUIL_MODE_ECB, {});
    // The KEK is right, yet the error is the one for a wrong KEK: after decryption the two can't
    // be told apart.
    EXPECT_EQ(importCms(rfcWrap(cipher, kekKey, iv, bad, 16), target,
                        kek(QUIL_ALGO_AES, kekKey, iv)),
              QUIL_ERROR_WRONGKEY);
  }
}

// What import refuses, export doesn't write.
TEST_F(CmsWrap, KeysAboveThirtyTwoBytesAreRefusedAtExport) {
  const int32_t session = secretContext(QUIL_ALGO_HMAC_SHA2, 0, Bytes(64, 0x21));
  const int32_t kekContext = kek(QUIL_ALGO_AES, Bytes(16, 0x4B), Bytes(16, 0x01));
  Bytes wrapped(64, 0xEE);
  MechanismWrapInfo info = wrapInfo(wrapped.data(), 64, nullptr, 0, session, kekContext);
  EXPECT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_EXPORT), &info,
                            MECHANISM_ENC_CMS),
            QUIL_ERROR_NOTAVAIL);
  // The buffer was filled with 0xEE, so zeros show that a refused export clears it.
  EXPECT_EQ(wrapped, Bytes(64, 0));
  // The length query must refuse too, so a caller learns of it before providing a buffer.
  info = wrapInfo(nullptr, 0, nullptr, 0, session, kekContext);
  EXPECT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_EXPORT), &info,
                            MECHANISM_ENC_CMS),
            QUIL_ERROR_NOTAVAIL);
}

}  // namespace
}  // namespace qv::mechtest

// PKCS #1 v1.5 key transport: wraps openssl decrypts, openssl's encryptions we unwrap, the size
// rules export shares with import, and one status for every padding fault.
#include "mechanisms/pkcs1_wrap.h"
#include "pkcs1_wrap_support.h"

namespace qv::mechtest {
namespace {

// Checks the PKCS #1 wrap mechanisms from both sides: blocks built by hand or by openssl go
// through import, and what export writes is opened by openssl. The fixture tests start the
// library, create contexts that its teardown destroys, fill a wrap record and send it to the RSA
// context through the kernel. The record is both input and output, since export writes back a
// length and the OpenPGP import a handle, so it is rebuilt before it is used again. Hand-made
// blocks are encrypted without padding, so each fault reaches import exactly as built. The block
// helpers are also called directly on plain buffers.
const Bytes kAes128 = fromHex("000102030405060708090a0b0c0d0e0f");

// A k-byte type 2 block: padding of `padLength` non-zero bytes, a zero, the payload.
Bytes typeTwoBlock(int32_t k, const Bytes& payload) {
  // The payload may take at most k - 3 bytes, or it would overwrite 00 02; beyond k - 1 the
  // unsigned subtraction wraps. For k = 128 and 16 bytes the separator falls at 111 and the
  // padding fills 2 to 110.
  Bytes block(static_cast<size_t>(k), 0);
  block[1] = 0x02;
  const size_t separator = static_cast<size_t>(k) - payload.size() - 1;
  // The values run from 0x11 to 0xD8 and so can't be zero, which makes the byte at the separator
  // the first zero after the block type.
  for (size_t i = 2; i < separator; i++) block[i] = static_cast<uint8_t>(0x11 + (i % 200));
  std::copy(payload.begin(), payload.end(), block.begin() + static_cast<long>(separator) + 1);
  return block;
}

// With no padding mode openssl encrypts the block as one number, so it must be exactly as long as
// the modulus and smaller than it. That is why the callers keep byte 0 at zero or very low.
Bytes rawEncrypt(const Bytes& block, int bits) {
  int status = -1;
  Bytes out = pkeyutl("-encrypt -inkey " + rsaKeyPath(bits) + " -pkeyopt rsa_padding_mode:none",
                      block, &status);
  EXPECT_EQ(status, 0);
  return out;
}
// Keeps the padding in the result, so that a test can look at the bytes export chose and not only
// at the payload.
Bytes rawDecrypt(const Bytes& wrapped, int bits) {
  int status = -1;
  Bytes out = pkeyutl("-decrypt -inkey " + rsaKeyPath(bits) + " -pkeyopt rsa_padding_mode:none",
                      wrapped, &status);
  EXPECT_EQ(status, 0);
  return out;
}

TEST_F(Pkcs1Library, WrappedKeyOpensWithOpensslAndComesBack) {
  for (const int bits : {1024, 2048}) {
    SCOPED_TRACE(bits);
    const int32_t rsa = rsaContext(bits);
    const int32_t k = bits / 8;
    const int32_t session = secretContext(QUIL_ALGO_AES, QUIL_MODE_ECB, kAes128);
    // With no buffer and length 0, export only reports the size needed, which is k whatever the
    // key's length.
    MechanismWrapInfo info = wrapInfo(nullptr, 0, nullptr, 0, session, rsa);
    ASSERT_EQ(exportVia(&info, MECHANISM_ENC_PKCS1), QUIL_OK);
    EXPECT_EQ(info.wrappedDataLength, k);
    Bytes wrapped(static_cast<size_t>(k));
    // The record is built anew because the size query has already written its length field.
    info = wrapInfo(wrapped.data(), k, nullptr, 0, session, rsa);
    ASSERT_EQ(exportVia(&info, MECHANISM_ENC_PKCS1), QUIL_OK);
    wrapped.resize(static_cast<size_t>(info.wrappedDataLength));

    int status = -1;
    // Without a padding option pkeyutl strips PKCS #1 v1.5 padding for an RSA key, so this shows
    // that a foreign implementation accepts the block.
    EXPECT_EQ(toHex(pkeyutl("-decrypt -inkey " + rsaKeyPath(bits), wrapped, &status)),
              toHex(kAes128));
    EXPECT_EQ(status, 0);
    // k - 16 - 3 non-zero padding bytes: 109 for a 1024-bit key.
    Bytes block = rawDecrypt(wrapped, bits);
    // Restores leading zeros if the output came back shorter than k; at full length it inserts
    // nothing. The fixed indexes below depend on it.
    block.insert(block.begin(), static_cast<size_t>(k) - block.size(), 0);
    ASSERT_EQ(block.size(), static_cast<size_t>(k));
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x02);
    const size_t separator = static_cast<size_t>(k) - 17;
    for (size_t i = 2; i < separator; i++) EXPECT_NE(block[i], 0) << i;
    EXPECT_EQ(block[separator], 0x00);
    if (bits == 1024) {
      EXPECT_EQ(separator - 2, 109u);
    }

    const int32_t target = secretContext(QUIL_ALGO_AES, QUIL_MODE_ECB, {});
    info = wrapInfo(wrapped.data(), static_cast<int32_t>(wrapped.size()), nullptr, 0, target, rsa);
    ASSERT_EQ(importVia(&info, MECHANISM_ENC_PKCS1), QUIL_OK);
    // The loaded key is never read back. Equal ECB output for the same plaintext block shows that
    // both contexts hold the same key.
    EXPECT_EQ(toHex(encryptBlock(target)), toHex(encryptBlock(session)));
  }
}

TEST_F(Pkcs1Library, OpensslEncryptionUnwrapsRawAndIntoAContext) {
  const int32_t rsa = rsaContext(2048);
  const Bytes secret = fromHex("030053276dc7d61f16427fe7f9e98b62b6a10daa25c2c077fd9b2dfb9b443b8e"
                               "8f90a1b2c3d4e5f60718293a4b5c6d7e");
  int status = -1;
  Bytes wrapped = pkeyutl("-encrypt -inkey " + rsaKeyPath(2048), secret, &status);
  ASSERT_EQ(status, 0);
  // The raw import needs the exact payload length in advance, here 48 bytes. A buffer one byte
  // longer or shorter than the payload is refused as bad data.
  Bytes out(secret.size());
  MechanismWrapInfo info = wrapInfo(wrapped.data(), static_cast<int32_t>(wrapped.size()),
                                    out.data(), static_cast<int32_t>(out.size()), QUIL_UNUSED, rsa);
  ASSERT_EQ(importVia(&info, MECHANISM_ENC_PKCS1_RAW), QUIL_OK);
  EXPECT_EQ(toHex(out), toHex(secret));

  wrapped = pkeyutl("-encrypt -inkey " + rsaKeyPath(2048), kAes128, &status);
  ASSERT_EQ(status, 0);
  const int32_t target = secretContext(QUIL_ALGO_AES, QUIL_MODE_ECB, {});
  info = wrapInfo(wrapped.data(), static_cast<int32_t>(wrapped.size()), nullptr, 0, target, rsa);
  ASSERT_EQ(importVia(&info, MECHANISM_ENC_PKCS1), QUIL_OK);
  // The target got its key from the unwrap and the reference got it directly, so matching output
  // proves the import.
  const int32_t reference = secretContext(QUIL_ALGO_AES, QUIL_MODE_ECB, kAes128);
  EXPECT_EQ(toHex(encryptBlock(target)), toHex(encryptBlock(reference)));
}

// Export refuses what import would refuse, and writes nothing.
TEST_F(Pkcs1Library, ExportKeepsToWhatImportTakes) {
  const int32_t rsa = rsaContext(1024);
  Bytes wrapped(128, 0xEE);
  struct Case {
    const char* name;
    int32_t algo;
    int32_t keyLength;
    int32_t expected;
  };
  // The limit is on the key's length and not on its algorithm: 32 bytes pass for HMAC and AES
  // alike, while 33 is refused although a 128-byte block has room for it.
  const Case cases[] = {
      {"HMAC 32", QUIL_ALGO_HMAC_SHA2, 32, QUIL_OK},
      {"HMAC 33", QUIL_ALGO_HMAC_SHA2, 33, QUIL_ERROR_NOTAVAIL},
      {"HMAC 64", QUIL_ALGO_HMAC_SHA2, 64, QUIL_ERROR_NOTAVAIL},
      {"AES 32", QUIL_ALGO_AES, 32, QUIL_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes key(static_cast<size_t>(c.keyLength), 0x42);
    // Mode 0 tells secretContext to set no mode, which is what the HMAC contexts get.
    const int32_t session = secretContext(c.algo, c.algo == QUIL_ALGO_AES ? QUIL_MODE_ECB : 0, key);
    MechanismWrapInfo info = wrapInfo(wrapped.data(), 128, nullptr, 0, session, rsa);
    EXPECT_EQ(exportVia(&info, MECHANISM_ENC_PKCS1), c.expected);
    if (c.expected != QUIL_OK) {
      // When HMAC 33 starts, the buffer still holds the ciphertext of the case before, so all
      // zeros here means that the refused export cleared it.
      EXPECT_EQ(wrapped, Bytes(128, 0));
    }
  }
  // Raw: the separator must come at index 70 or later, so k - 71 bytes at most.
  for (const int32_t length : {8, 57, 58, 117, 118}) {
    SCOPED_TRACE(length);
    Bytes secret(static_cast<size_t>(length), 0x33);
    std::fill(wrapped.begin(), wrapped.end(), 0xEE);
    MechanismWrapInfo info = wrapInfo(wrapped.data(), 128, secret.data(), length, QUIL_UNUSED, rsa);
    const int32_t status = exportVia(&info, MECHANISM_ENC_PKCS1_RAW);
    EXPECT_EQ(status, length <= 57 ? QUIL_OK : QUIL_ERROR_NOTAVAIL);
    if (status != QUIL_OK) continue;
    Bytes back(static_cast<size_t>(length));
    wrapped.resize(static_cast<size_t>(info.wrappedDataLength));
    info = wrapInfo(wrapped.data(), static_cast<int32_t>(wrapped.size()), back.data(), length,
                    QUIL_UNUSED, rsa);
    EXPECT_EQ(importVia(&info, MECHANISM_ENC_PKCS1_RAW), QUIL_OK);
    EXPECT_EQ(back, secret);
    // Import was given the length export reported; the next export is told 128 again, so the
    // buffer must really be that long.
    wrapped.resize(128);
  }
  // An output buffer below k.
  const int32_t session = secretContext(QUIL_ALGO_AES, QUIL_MODE_ECB, kAes128);
  // One byte below k = 128. This is reported as an overflow, apart from the status for a key that
  // is too long.
  MechanismWrapInfo info = wrapInfo(wrapped.data(), 127, nullptr, 0, session, rsa);
  EXPECT_EQ(exportVia(&info, MECHANISM_ENC_PKCS1), QUIL_ERROR_OVERFLOW);
}

// Every fault after the private-key operation is QUIL_ERROR_BADDATA; the raw variant then holds
// random bytes, neither zeros nor the payload, and nothing is loaded into a context.
TEST_F(Pkcs1Library, EveryPaddingFaultLooksTheSame) {
  const int32_t rsa = rsaContext(1024);
  const int32_t k = 128;
  const Bytes payload(16, 0x77);
  struct Case {
    const char* name;
    Bytes block;
    int32_t rawLength;
  };
  // Overwrites one byte of a sound block, so each case has a single cause. With a 16-byte body the
  // separator is at 111, and setting it to 0x01 leaves no zero after byte 0. A zero at 30 or 69
  // becomes the first separator and comes too early, though the one at 111 is still there.
  auto damaged = [&](size_t index, uint8_t value, const Bytes& body) {
    Bytes block = typeTwoBlock(k, body);
    block[index] = value;
    return block;
  };
  const Case cases[] = {
      {"byte 0 not zero", damaged(0, 0x01, payload), 16},
      {"block type 1", damaged(1, 0x01, payload), 16},
      {"block type 0", damaged(1, 0x00, payload), 16},
      {"no separator", damaged(111, 0x01, payload), 16},
      {"separator at 30", damaged(30, 0x00, payload), 16},
      {"separator at 69", damaged(69, 0x00, payload), 16},
      {"payload of 7, asked 8", typeTwoBlock(k, Bytes(7, 0x77)), 8},
      {"payload 17, asked 16", typeTwoBlock(k, Bytes(17, 0x77)), 16},
      {"payload 15, asked 16", typeTwoBlock(k, Bytes(15, 0x77)), 16},
      {"payload 47, asked 48", typeTwoBlock(k, Bytes(47, 0x77)), 48},
      {"key of 33", typeTwoBlock(k, Bytes(33, 0x77)), 16},
      // A value of 17 or more leading zero bytes, which the private-key operation itself refuses.
      {"20 leading zeros", [&] {
         Bytes block(static_cast<size_t>(k), 0x5A);
         std::fill(block.begin(), block.begin() + 20, 0);
         return block;
       }(), 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes wrapped = rawEncrypt(c.block, 1024);
    Bytes out(static_cast<size_t>(c.rawLength));
    MechanismWrapInfo info = wrapInfo(wrapped.data(), static_cast<int32_t>(wrapped.size()),
                                      out.data(), c.rawLength, QUIL_UNUSED, rsa);
    EXPECT_EQ(importVia(&info, MECHANISM_ENC_PKCS1_RAW), QUIL_ERROR_BADDATA);
    // The buffer started as zeros, so this shows that the failed import wrote to it, and the next
    // check shows that it didn't write the payload. A caller who ignores the status therefore gets
    // no usable secret.
    EXPECT_NE(out, Bytes(out.size(), 0));
    EXPECT_NE(out, Bytes(out.size(), 0x77));
    // The name decides the flow here: cases with "asked" in it turn on the length the raw caller
    // requests. The keyed import passes no such length, so they are left out below. Keep the word
    // when renaming or adding such cases.
    if (std::string(c.name).find("asked") != std::string::npos) continue;
    const int32_t target = secretContext(QUIL_ALGO_AES, QUIL_MODE_ECB, {});
    info = wrapInfo(wrapped.data(), static_cast<int32_t>(wrapped.size()), nullptr, 0, target, rsa);
    EXPECT_EQ(importVia(&info, MECHANISM_ENC_PKCS1), QUIL_ERROR_BADDATA);
    Bytes block(16, 0);
    EXPECT_NE(quilEncrypt(target, block.data(), 16), QUIL_OK);  // still without a key
  }
  // The sound control block of the same shape does unwrap.
  Bytes wrapped = rawEncrypt(typeTwoBlock(k, payload), 1024);
  Bytes out(16);
  MechanismWrapInfo info = wrapInfo(wrapped.data(), static_cast<int32_t>(wrapped.size()),
                                    out.data(), 16, QUIL_UNUSED, rsa);
  EXPECT_EQ(importVia(&info, MECHANISM_ENC_PKCS1_RAW), QUIL_OK);
  EXPECT_EQ(out, payload);
}

TEST_F(Pkcs1Library, OpenPgpSessionKeyCarriesAlgorithmAndSum) {
  const int32_t rsa = rsaContext(2048);
  const int32_t session = secretContext(QUIL_ALGO_AES, QUIL_MODE_CFB, kAes128);
  // A 2048-bit key gives a 256-byte block. The payload inside is 1 + 16 + 2 = 19 bytes, and its
  // sum is 0 + 1 + ... + 15 = 120, or 0x0078.
  Bytes wrapped(256);
  MechanismWrapInfo info = wrapInfo(wrapped.data(), 256, nullptr, 0, session, rsa);
  ASSERT_EQ(exportVia(&info, MECHANISM_ENC_PKCS1_PGP), QUIL_OK);
  wrapped.resize(static_cast<size_t>(info.wrappedDataLength));
  int status = -1;
  // RFC 4880 5.1: algorithm 7 (AES-128), the key, the sum 0x0078.
  EXPECT_EQ(toHex(pkeyutl("-decrypt -inkey " + rsaKeyPath(2048), wrapped, &status)),
            "07" + toHex(kAes128) + "0078");

  // No key context is passed in: this import creates one from the algorithm byte and returns its
  // handle in the record.
  info = wrapInfo(wrapped.data(), static_cast<int32_t>(wrapped.size()), nullptr, 0, QUIL_UNUSED,
                  rsa);
  ASSERT_EQ(importVia(&info, MECHANISM_ENC_PKCS1_PGP), QUIL_OK);
  ASSERT_GE(info.keyContext, 2);
  EXPECT_EQ(internalNumeric(info.keyContext, QUIL_ATTR_CTX_ALGO), QUIL_ALGO_AES);
  EXPECT_EQ(internalNumeric(info.keyContext, QUIL_ATTR_CTX_MODE), QUIL_MODE_CFB);
  EXPECT_EQ(internalNumeric(info.keyContext, QUIL_ATTR_CTX_KEYSIZE), 16);
  // The handle came from the import and isn't in the fixture's list, so the test has to drop the
  // reference itself.
  EXPECT_EQ(krnlSendNotifier(info.keyContext, internalMessage(MSG_DEC_REFCOUNT)), QUIL_OK);

  // A bad sum, an algorithm byte that names no cipher, a key of another size than the byte
  // fixes (AES-128 with 32 bytes, sum sound): the same status, and no context.
  for (const char* payloadHex :
       {"07000102030405060708090a0b0c0d0e0f0079", "63000102030405060708090a0b0c0d0e0f0078",
        "0700010203040506070079",
        "07000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f01f0"}) {
    // In the last payload 0 + 1 + ... + 31 = 496, or 0x01F0, agrees with the stored sum, so only
    // the key size can cause the refusal.
    SCOPED_TRACE(payloadHex);
    Bytes bad = rawEncrypt(typeTwoBlock(256, fromHex(payloadHex)), 2048);
    info = wrapInfo(bad.data(), static_cast<int32_t>(bad.size()), nullptr, 0, QUIL_UNUSED, rsa);
    EXPECT_EQ(importVia(&info, MECHANISM_ENC_PKCS1_PGP), QUIL_ERROR_BADDATA);
    EXPECT_EQ(info.keyContext, QUIL_UNUSED);
  }
}

// Wrong key: openssl's encryption to another key is a padding fault like any other.
TEST_F(Pkcs1Library, WrongPrivateKeyIsBadData) {
  const int32_t rsa = rsaContext(1024);
  int status = -1;
  // 00 and then 127 bytes of 0x01: read as a type 2 block it fails at byte 1, and no zero
  // separator follows either. The zero in byte 0 keeps the value below the modulus, as unpadded
  // encryption requires.
  Bytes other(128, 0x01);
  other[0] = 0x00;
  Bytes wrapped = rawEncrypt(other, 1024);
  Bytes out(16);
  MechanismWrapInfo info = wrapInfo(wrapped.data(), static_cast<int32_t>(wrapped.size()),
                                    out.data(), 16, QUIL_UNUSED, rsa);
  EXPECT_EQ(importVia(&info, MECHANISM_ENC_PKCS1_RAW), QUIL_ERROR_BADDATA);
  (void)status;
}

TEST(Pkcs1Block, RecoverFindsThePayloadOrRefuses) {
  // The separator is at 256 - 16 - 1 = 239, so the payload starts at 240.
  Bytes block = typeTwoBlock(256, Bytes(16, 0x2A));
  int32_t start = 0;
  EXPECT_EQ(recoverPkcs1DataBlock(block.data(), 256, &start), QUIL_OK);
  EXPECT_EQ(start, 240);
  struct Case {
    size_t index;
    uint8_t value;
    int32_t expected;
  };
  // The first zero from index 2 on decides. At 70 it is accepted, although the payload then grows
  // to 185 bytes, because this step sets no upper limit; at 69 it is refused. Overwriting 239
  // removes the only separator.
  const Case cases[] = {{0, 1, QUIL_ERROR_BADDATA},  {1, 3, QUIL_ERROR_BADDATA},
                        {30, 0, QUIL_ERROR_BADDATA}, {69, 0, QUIL_ERROR_BADDATA},
                        {70, 0, QUIL_OK},            {239, 1, QUIL_ERROR_BADDATA}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    Bytes damaged = block;
    damaged[c.index] = c.value;
    EXPECT_EQ(recoverPkcs1DataBlock(damaged.data(), 256, &start), c.expected);
  }
  // Seven bytes after the separator are too few.
  const Bytes shortPayload = typeTwoBlock(256, Bytes(7, 0x2A));
  EXPECT_EQ(recoverPkcs1DataBlock(shortPayload.data(), 256, &start), QUIL_ERROR_BADDATA);
  // Sizes out of range are the caller's error and get a status of their own. The size must be
  // checked before any byte is read, since the buffer holds 256 bytes and the next call claims
  // 513.
  EXPECT_EQ(recoverPkcs1DataBlock(block.data(), 125, &start), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(recoverPkcs1DataBlock(block.data(), 513, &start), QUIL_ERROR_INTERNAL);
}

TEST(Pkcs1Block, AdjustRightAlignsAValue) {
  uint8_t dest[512];
  Bytes source(130, 0);
  // Three leading zeros leave 127 significant bytes, 3 to 129. In a 128-byte block they sit at
  // indexes 1 to 127, with one zero put in front.
  for (size_t i = 3; i < source.size(); i++) source[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(adjustPKCS1Data(dest, 512, source.data(), 130, 128), QUIL_OK);
  EXPECT_EQ(dest[0], 0);
  EXPECT_EQ(dest[1], 3);
  EXPECT_EQ(dest[127], 129);
  struct Case {
    int32_t zeros, length, keySize, destSize, expected;
  };
  // Length is judged after the leading zeros are dropped: 129 bytes with 12 zeros leave 117, one
  // fewer than the 118 that pass. The last case would leave only 100, yet it reports an internal
  // error, so the limit on zeros is applied before the length check.
  const Case cases[] = {
      {0, 117, 128, 512, QUIL_ERROR_BADDATA},   // too short to be a block
      {0, 118, 128, 512, QUIL_OK},
      {12, 129, 128, 512, QUIL_ERROR_BADDATA},  // 117 left once the zeros go
      {0, 129, 128, 512, QUIL_ERROR_BADDATA},   // longer than the key
      {0, 128, 125, 512, QUIL_ERROR_INTERNAL},
      {0, 128, 128, 511, QUIL_ERROR_INTERNAL},
      {600, 700, 128, 1024, QUIL_ERROR_INTERNAL},  // more than 511 zeros
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Bytes value(static_cast<size_t>(c.length), 0x01);
    std::fill(value.begin(), value.begin() + c.zeros, 0);
    Bytes out(static_cast<size_t>(c.destSize));
    EXPECT_EQ(adjustPKCS1Data(out.data(), c.destSize, value.data(), c.length, c.keySize),
              c.expected);
  }
}

TEST_F(Pkcs1Library, SelfTestPassesThroughTheDevice) {
  // The self-test needs no contexts or parameters from the caller, only the library the fixture
  // has started. It is run directly first, then as an export message to the system device, which
  // checks the dispatch too.
  EXPECT_EQ(pkcWrapSelftest(nullptr, nullptr), QUIL_OK);
  MechanismWrapInfo info = wrapInfo(nullptr, 0, nullptr, 0, QUIL_UNUSED, QUIL_UNUSED);
  EXPECT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_EXPORT), &info,
                            MECHANISM_SELFTEST_ENC),
            QUIL_OK);
}

}  // namespace
}  // namespace qv::mechtest

// A SubjectPublicKeyInfo whose key BIT STRING claims unused bits is malformed (the key inside is
// whole DER octets): openssl's DSA and RSA keys read, the same bytes with the count changed don't.
#include "tests/contexts/key_format_support.h"

namespace keytest {
namespace {

// Offset of the unused-bits byte: outer SEQUENCE header, AlgorithmIdentifier, BIT STRING header.
size_t headerSize(const Bytes& der, size_t at) {
  const uint8_t first = der.at(at + 1);
  return (first < 0x80) ? 2 : 2 + (first & 0x7F);
}
size_t contentLength(const Bytes& der, size_t at) {
  const uint8_t first = der.at(at + 1);
  if (first < 0x80) return first;
  size_t length = 0;
  for (size_t i = 0; i < (first & 0x7Fu); i++) length = (length << 8) | der.at(at + 2 + i);
  return length;
}
size_t unusedBitsOffset(const Bytes& spki) {
  const size_t algorithmId = headerSize(spki, 0);
  const size_t bitString = algorithmId + headerSize(spki, algorithmId) +
                           contentLength(spki, algorithmId);
  EXPECT_EQ(spki.at(bitString), 0x03);
  return bitString + headerSize(spki, bitString);
}

TEST(CertFixSpkiBits, KeyBitStringIsWholeOctets) {
  const struct {
    const char* name;
    int32_t algo;
    const char* file;
  } keys[] = {{"DSA", QUIL_ALGO_DSA, "dlp_dsa_2048_256.pem"},
              {"RSA", QUIL_ALGO_RSA, "rsa_openssl_2048.pem"}};
  for (const auto& key : keys) {
    SCOPED_TRACE(key.name);
    const Bytes spki = peer("openssl pkey -pubout -outform DER -in " + dataPath(key.file), {});
    ASSERT_GT(spki.size(), 100u) << "openssl missing?";
    const size_t offset = unusedBitsOffset(spki);
    ASSERT_EQ(spki.at(offset), 0x00);
    for (const uint8_t unused : {0, 1, 7}) {
      SCOPED_TRACE(static_cast<int>(unused));
      Bytes changed = spki;
      changed[offset] = unused;
      PkcContext context(key.algo);
      ASSERT_EQ(context.initStatus, 0);
      EXPECT_EQ(context.readPublic(changed, qv::KEYFORMAT_X509),
                unused == 0 ? 0 : QUIL_ERROR_BADDATA);
    }
  }
}

}  // namespace
}  // namespace keytest

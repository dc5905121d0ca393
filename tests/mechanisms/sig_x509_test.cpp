// X.509 signed objects and raw signatures against openssl: its certificates check, the ones we
// sign over its to-be-signed bytes pass `openssl verify -check_ss_sig`, and its raw signatures
// check as BIT STRING records.
#include <openssl/evp.h>

#include "tests/mechanisms/sign_test_support.h"

namespace signtest {
namespace {

// Picks the shortest DER length form: 16380 is 0x3FFC and becomes tag, 82, 3F, FC. Lengths must
// stay below 65536, since at most two length bytes are written.
Bytes derHeader(uint8_t tag, size_t length) {
  if (length < 128) return {tag, static_cast<uint8_t>(length)};
  if (length < 256) return {tag, 0x81, static_cast<uint8_t>(length)};
  return {tag, 0x82, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}
// Size of tag and length together. A first length byte under 0x80 is the length itself; otherwise
// its low seven bits count the length bytes after it, so 0x82 gives 4. A one-byte tag is assumed.
size_t headerSize(const Bytes& der, size_t at) {
  const uint8_t first = der[at + 1];
  return first < 0x80 ? 2 : 2 + (first & 0x7F);
}
// Folds the long form big-endian: 82 01 01 gives 0x01, then 0x0101 = 257. Added to headerSize it
// is the full size of the element, which is how the tests cut out the to-be-signed part.
size_t contentLength(const Bytes& der, size_t at) {
  const uint8_t first = der[at + 1];
  if (first < 0x80) return first;
  size_t length = 0;
  for (size_t i = 0; i < (first & 0x7Fu); i++) length = (length << 8) | der[at + 2 + i];
  return length;
}

class SigX509 : public LibraryTest {
 protected:
  // Returns the DER bytes of a self-signed certificate. The DER file is removed here, but the PEM
  // file stays on disk and its path goes out through pem, so the caller must remove it.
  Bytes certificate(const std::string& digest, std::string* pem) {
    *pem = tempPath("sig_x509_" + digest + ".pem");
    run("openssl req -x509 -new -" + digest + " -key " + keyPath(2048) +
        " -subj /CN=x509 -days 2 -out " + *pem);
    const std::string der = tempPath("sig_x509.der");
    run("openssl x509 -in " + *pem + " -outform DER -out " + der);
    Bytes cert = readFile(der);
    std::remove(der.c_str());
    return cert;
  }
  int32_t check(const Bytes& object, int key, const qv::X509SigFormatInfo* info = nullptr) {
    return qv::checkX509signature(object.data(), static_cast<int32_t>(object.size()), key, info);
  }
};

TEST_F(SigX509, OpensslCertificatesCheck) {
  const int key = rsaKey(2048, true);
  for (const char* digest : {"sha256", "sha384", "sha512"}) {
    SCOPED_TRACE(digest);
    std::string pem;
    const Bytes cert = certificate(digest, &pem);
    // Stops here if openssl produced nothing, because headerSize below would index into an empty
    // vector.
    ASSERT_FALSE(cert.empty());
    EXPECT_EQ(check(cert, key), 0);
    // A flipped byte inside the to-be-signed part changes the hash.
    Bytes damaged = cert;
    // The outer header of a certificate this size takes 4 bytes, so index 24 is hit, far from the
    // signature at the end.
    damaged[headerSize(cert, 0) + 20] ^= 0x01;
    EXPECT_EQ(check(damaged, key), QUIL_ERROR_SIGNATURE);
    std::remove(pem.c_str());
  }
}

TEST_F(SigX509, RefusedBeforeHashing) {
  std::string pem;
  const Bytes cert = certificate("sha256", &pem);
  std::remove(pem.c_str());
  int dsa = -1;
  ASSERT_EQ(quilCreateContext(&dsa, QUIL_UNUSED, QUIL_ALGO_DSA), 0);
  track(dsa);
  EXPECT_EQ(check(cert, dsa), QUIL_ERROR_SIGNATURE);
  // A to-be-signed part above 16383 bytes (a large CRL) is hashed and checked like any other:
  // these bytes weren't signed.
  const int key = rsaKey(2048, true);
  const size_t tbsStart = headerSize(cert, 0);
  const size_t tbsSize = headerSize(cert, tbsStart) + contentLength(cert, tbsStart);
  // Keeps openssl's AlgorithmIdentifier and signature BIT STRING, so the oversized object ends in
  // a genuine signature record.
  const Bytes tail(cert.begin() + static_cast<long>(tbsStart + tbsSize), cert.end());
  // 16380 content bytes need a 4-byte header, which makes 16384 in total, one more than 16383. The
  // resize fills what follows the header with 0x41.
  Bytes tbs = derHeader(0x30, 16384 - 4);
  tbs.resize(16384, 0x41);
  Bytes content = tbs;
  content.insert(content.end(), tail.begin(), tail.end());
  // The content is 16384 + 276 = 16660 bytes, 0x4114, so its length fits the two bytes written
  // here.
  Bytes big = {0x30, 0x82, static_cast<uint8_t>(content.size() >> 8),
               static_cast<uint8_t>(content.size())};
  big.insert(big.end(), content.begin(), content.end());
  EXPECT_EQ(check(big, key), QUIL_ERROR_SIGNATURE);
}

// Our signature over openssl's to-be-signed bytes makes a certificate openssl accepts.
TEST_F(SigX509, CreatedCertificateVerifies) {
  const int key = rsaKey(2048);
  std::string pem;
  const Bytes cert = certificate("sha256", &pem);
  std::remove(pem.c_str());
  const size_t tbsStart = headerSize(cert, 0);
  // The slice keeps the SEQUENCE header, because an X.509 signature covers the whole encoded
  // element and not just its content.
  const Bytes tbs(cert.begin() + static_cast<long>(tbsStart),
                  cert.begin() + static_cast<long>(tbsStart + headerSize(cert, tbsStart) +
                                                   contentLength(cert, tbsStart)));
  Bytes ours(4096);
  int32_t length = 0;
  ASSERT_EQ(qv::createX509signature(ours.data(), 4096, &length, tbs.data(),
                                    static_cast<int32_t>(tbs.size()), key, QUIL_ALGO_SHA2,
                                    nullptr),
            0);
  ours.resize(static_cast<size_t>(length));
  EXPECT_EQ(ours, cert);  // PKCS #1 v1.5 is deterministic: openssl's own certificate
  EXPECT_EQ(check(ours, key), 0);
  const std::string der = tempPath("sig_ours.der"), ourPem = tempPath("sig_ours.pem");
  writeFile(der, ours);
  run("openssl x509 -inform DER -in " + der + " -out " + ourPem);
  int status = -1;
  // The same file is trust anchor and certificate. By default openssl doesn't check the signature
  // of a self-signed root, so without -check_ss_sig a bad one could pass.
  run("openssl verify -check_ss_sig -CAfile " + ourPem + " " + ourPem, &status);
  EXPECT_EQ(status, 0);
  std::remove(der.c_str());
  std::remove(ourPem.c_str());

  // {tag 0, explicit, extra 300}: [0] covers the SEQUENCE around the record and the 300 bytes
  // still to come; the outer SEQUENCE covers them too.
  const qv::X509SigFormatInfo wrapped{0, qv::TRUE_WORD, 300};
  Bytes object(4096);
  ASSERT_EQ(qv::createX509signature(object.data(), 4096, &length, tbs.data(),
                                    static_cast<int32_t>(tbs.size()), key, QUIL_ALGO_SHA2,
                                    &wrapped),
            0);
  // 276 bytes: the 1 is the BIT STRING's count of unused bits and 256 the RSA-2048 value. With the
  // 300 bytes to come the SEQUENCE is 580 and the tagged element 584; both contents exceed 255
  // bytes, hence the 4-byte headers.
  const size_t record = 15 + 4 + 1 + 256;  // AlgorithmIdentifier, BIT STRING
  const size_t sequence = 4 + record + 300;
  const size_t tagged = 4 + sequence;
  EXPECT_EQ(contentLength(object, 0), tbs.size() + tagged);
  const size_t tagAt = headerSize(object, 0) + tbs.size();
  EXPECT_EQ(object[tagAt], 0xA0);
  EXPECT_EQ(contentLength(object, tagAt), sequence);
  EXPECT_EQ(object[tagAt + 4], 0x30);
  EXPECT_EQ(contentLength(object, tagAt + 4), record + 300);
  // The 300 bytes count in the encoded lengths but not in the returned one: 4 + 4 + 276 = 284
  // bytes follow the to-be-signed part.
  EXPECT_EQ(static_cast<size_t>(length), headerSize(object, 0) + tbs.size() + 4 + 4 + record);
  // 200 bytes can't even hold the 256-byte signature value.
  Bytes tooSmall(200);
  EXPECT_EQ(qv::createX509signature(tooSmall.data(), 200, &length, tbs.data(),
                                    static_cast<int32_t>(tbs.size()), key, QUIL_ALGO_SHA2,
                                    nullptr),
            QUIL_ERROR_OVERFLOW);
}

// openssl dgst -sign values as raw BIT STRING records; ours verify with openssl dgst -verify.
TEST_F(SigX509, RawSignatures) {
  const int key = rsaKey(2048);
  const Bytes message = {'c', 'm', 'p', ' ', 'p', 'r', 'o', 't', 'e', 'c', 't', 'i', 'o', 'n'};
  const std::string in = tempPath("sig_raw_in.bin"), sig = tempPath("sig_raw.sig");
  writeFile(in, message);
  run("openssl dgst -sha256 -sign " + keyPath(2048) + " -out " + sig + " " + in);
  const Bytes theirs = readFile(sig);
  ASSERT_EQ(theirs.size(), 256u);
  // Header for 0x0101 = 257 content bytes: the zero count of unused bits, then the 256 signature
  // bytes, which openssl writes bare.
  Bytes record = {0x03, 0x82, 0x01, 0x01, 0x00};
  record.insert(record.end(), theirs.begin(), theirs.end());
  const int hash = hashOf(QUIL_ALGO_SHA2, message);
  EXPECT_EQ(qv::checkRawSignature(record.data(), static_cast<int32_t>(record.size()), key, hash),
            0);
  // Cutting the stated length to 40 gives the internal error code, distinct from that of a wrong
  // signature.
  EXPECT_EQ(qv::checkRawSignature(record.data(), 40, key, hash), QUIL_ERROR_INTERNAL);

  Bytes ours(512);
  int32_t length = 0;
  EXPECT_EQ(qv::createRawSignature(ours.data(), 63, &length, key, hash), QUIL_ERROR_INTERNAL);
  ASSERT_EQ(qv::createRawSignature(ours.data(), 512, &length, key, hash), 0);
  // 5 header bytes plus 256 signature bytes. The 5 are dropped before the file is written, since
  // openssl dgst expects the bare value.
  ASSERT_EQ(length, 261);
  writeFile(sig, Bytes(ours.begin() + 5, ours.begin() + length));
  const std::string publicPem = publicKeyFile(2048);
  int status = -1;
  run("openssl dgst -sha256 -verify " + publicPem + " -signature " + sig + " " + in, &status);
  EXPECT_EQ(status, 0);
  std::remove(in.c_str());
  std::remove(sig.c_str());
  std::remove(publicPem.c_str());
}

}  // namespace
}  // namespace signtest

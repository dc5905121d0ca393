// The handshake transcript and what comes from it, against libcrypto: the session hash at TLS
// 1.0 and 1.2, and both Finished computations against its own TLS1-PRF.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <string>

#include "core/kernel/kernel.h"
#include "sessions/tls_hash.h"
#include "tests/sessions/tls_rec_support.h"

namespace tlstest {
namespace {

using namespace qv;

// libcrypto's own TLS PRF: "MD5-SHA1" for TLS 1.0 and 1.1, "SHA256" for 1.2.
Bytes prf(const char* md, const Bytes& secret, const std::string& label, const Bytes& seed,
          size_t length) {
  // A failed fetch or context leaves ctx null; the check before EVP_KDF_derive then reports it,
  // and the caller gets length zero bytes to compare with.
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  Bytes out(length);
  // TLS1-PRF has one seed input, so the label goes in front of the seed, as the TLS PRF joins
  // them. The label's terminating zero is not part of it.
  Bytes fullSeed(label.begin(), label.end());
  fullSeed.insert(fullSeed.end(), seed.begin(), seed.end());
  // The parameters keep pointers, not copies: md, secret and fullSeed must live until
  // EVP_KDF_derive has run. Size 0 for the digest name means libcrypto takes its string length.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(md), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, fullSeed.data(), fullSeed.size()),
      OSSL_PARAM_construct_end()};
  EXPECT_TRUE(ctx != nullptr && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

// Holds one handshake with three running hashes: MD5 and SHA-1 serve the version below TLS 1.2,
// SHA-256 serves 1.2. Feeding all three lets one transcript be checked at both versions.
class TlsRecHash : public TlsTest {
 protected:
  void SetUp() override {
    TlsTest::SetUp();
    initHandshakeInfo(&handshake_);
    handshake_.md5Context = hashContext(QUIL_ALGO_MD5);
    handshake_.sha1Context = hashContext(QUIL_ALGO_SHA1);
    handshake_.sha2Context = hashContext(QUIL_ALGO_SHA2);
  }
  // Undoes SetUp in reverse: the handshake's contexts go before the base fixture is torn down.
  void TearDown() override {
    destroyHandshakeCryptInfo(&handshake_);
    TlsTest::TearDown();
  }
  // Three messages, as a ClientHello, a ServerHello and a ServerHelloDone might stand.
  Bytes feedTranscript() {
    // Returns the joined messages, 517 + 90 + 4 = 611 bytes, so that a test can hash them in one
    // go with libcrypto. The three separate calls show that message boundaries leave no trace in
    // the hash.
    Bytes all;
    const Bytes messages[] = {Bytes(517, 0x01), Bytes(90, 0x02), Bytes{14, 0, 0, 0}};
    for (const Bytes& message : messages) {
      EXPECT_EQ(hashHSData(&handshake_, message.data(), static_cast<int32_t>(message.size())), 0);
      all.insert(all.end(), message.begin(), message.end());
    }
    return all;
  }
  SSLHandshakeInfo handshake_;
};

TEST_F(TlsRecHash, SessionHashIsTheTranscriptSoFarAndTheHashingGoesOn) {
  SessionInfo* record = sesstest::sessionRecord(create(QUIL_SESSION_SSL));
  ASSERT_NE(record, nullptr);
  const Bytes all = feedTranscript();
  // Both versions run on the same handshake, so the second round passes only if the first left the
  // running hashes open and unchanged.
  for (const int32_t version : {TLS_MINOR_VERSION_TLS, TLS_MINOR_VERSION_TLS12}) {
    SCOPED_TRACE(version);
    record->version = version;
    ASSERT_EQ(createSessionHash(record, &handshake_), 0);
    // 32 bytes of SHA-256 at TLS 1.2; at 1.0 it is replaced by MD5 followed by SHA-1, 16 + 20 = 36
    // bytes.
    Bytes expected = digest(EVP_sha256(), all);
    if (version == TLS_MINOR_VERSION_TLS) {
      expected = digest(EVP_md5(), all);
      const Bytes sha1 = digest(EVP_sha1(), all);
      expected.insert(expected.end(), sha1.begin(), sha1.end());
    }
    // The vector is cut by sessionHashSize, so a wrong size fails here as well as a wrong value.
    EXPECT_EQ(Bytes(handshake_.sessionHash, handshake_.sessionHash + handshake_.sessionHashSize),
              expected);
    // createSessionHash also leaves a context handle for the certificate-verify signature. Nothing
    // here signs, so the test drops the reference itself and puts -1 back, leaving no stale handle
    // for the next round or TearDown.
    EXPECT_NE(handshake_.certVerifyContext, -1);
    (void)krnlSendNotifier(handshake_.certVerifyContext, internalMessage(MSG_DEC_REFCOUNT));
    handshake_.certVerifyContext = -1;
  }
  // The originals were only cloned: more messages still go in.
  const uint8_t more[] = {20, 0, 0, 12};
  EXPECT_EQ(hashHSData(&handshake_, more, sizeof(more)), 0);
}

TEST_F(TlsRecHash, FinishedValuesMatchLibcryptosPrf) {
  const Bytes all = feedTranscript();
  Bytes master(48);
  for (size_t i = 0; i < master.size(); i++) master[i] = static_cast<uint8_t>(0xA0 + i);
  const std::string labels[] = {"client finished", "server finished"};
  for (const std::string& label : labels) {
    SCOPED_TRACE(label);
    // Below TLS 1.2 the PRF's seed for Finished is the MD5 and the SHA-1 of the transcript, end to
    // end.
    Bytes md5sha1 = digest(EVP_md5(), all);
    const Bytes sha1 = digest(EVP_sha1(), all);
    md5sha1.insert(md5sha1.end(), sha1.begin(), sha1.end());

    int32_t md5 = -1, sha = -1, sha2 = -1, length = 0;
    // The second label needs the same transcript hashes again, so each round works on clones and
    // leaves the fixture's contexts running.
    ASSERT_EQ(cloneHashContext(handshake_.md5Context, QUIL_ALGO_MD5, &md5), 0);
    ASSERT_EQ(cloneHashContext(handshake_.sha1Context, QUIL_ALGO_SHA1, &sha), 0);
    uint8_t value[32] = {};
    EXPECT_EQ(completeTLSHashedMAC(md5, sha, value, sizeof(value), &length, label.data(),
                                   static_cast<int32_t>(label.size()), master.data(), 48),
              0);
    // Comparing as many bytes as length reports checks the 12-byte size along with the value.
    EXPECT_EQ(Bytes(value, value + length), prf("MD5-SHA1", master, label, md5sha1, 12));

    ASSERT_EQ(cloneHashContext(handshake_.sha2Context, QUIL_ALGO_SHA2, &sha2), 0);
    // With lts set the value is 32 bytes instead of 12, which just fills the buffer. Each setting
    // gets a clone of its own from sha2, since completing the value ends with the context it is
    // given.
    for (const bool lts : {false, true}) {
      int32_t clone = -1;
      ASSERT_EQ(cloneHashContext(sha2, QUIL_ALGO_SHA2, &clone), 0);
      EXPECT_EQ(completeTLS12HashedMAC(clone, value, sizeof(value), &length, label.data(),
                                       static_cast<int32_t>(label.size()), master.data(), 48,
                                       lts),
                0);
      EXPECT_EQ(Bytes(value, value + length),
                prf("SHA256", master, label, digest(EVP_sha256(), all), lts ? 32 : 12));
      (void)krnlSendNotifier(clone, internalMessage(MSG_DEC_REFCOUNT));
    }
    // Releases this label's clones; the originals stay with the fixture until TearDown.
    for (const int32_t context : {md5, sha, sha2}) {
      (void)krnlSendNotifier(context, internalMessage(MSG_DEC_REFCOUNT));
    }
  }
}

}  // namespace
}  // namespace tlstest

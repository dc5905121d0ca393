// The key-exchange signature with the leaf's RSA key: at TLS 1.2 openssl pkeyutl verifies it as
// SHA-256 PKCS #1, below it pkeyutl -verifyrecover gives MD5 || SHA-1 of the nonces and
// parameters; our client check takes both and refuses a changed parameter and hash ID 2.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "sessions/tls_hash.h"
#include "sessions/tls_keyex_sig.h"
#include "tests/sessions/tls_rec_support.h"

namespace tlstest {
namespace {

using namespace qv;

// openssl reads a signature record of the leaf's key over signedData: at TLS 1.2 a SHA-256
// PKCS #1 signature, below it one that recovers to MD5 || SHA-1.
void expectOpensslReads(int32_t version, const Bytes& signature, const Bytes& signedData) {
  const std::string dir = pki().dir;
  // Bytes in front of the bare signature: at TLS 1.2 a hash ID, a signature ID and a two-byte
  // length, below it the length alone. openssl wants only what follows them.
  const size_t offset = version == TLS_MINOR_VERSION_TLS12 ? 4 : 2;
  if (version == TLS_MINOR_VERSION_TLS12) {
    EXPECT_EQ(signature[0], 4);  // SHA-256
    EXPECT_EQ(signature[1], 1);  // RSA
  }
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before openssl opens it.
  std::ofstream(dir + "/keyex.sig", std::ios::binary)
      .write(reinterpret_cast<const char*>(signature.data() + offset),
             static_cast<std::streamsize>(signature.size() - offset));
  std::ofstream(dir + "/keyex.dat", std::ios::binary)
      .write(reinterpret_cast<const char*>(signedData.data()),
             static_cast<std::streamsize>(signedData.size()));
  int status = -1;
  // Start of both commands: take the public key out of the leaf certificate, then run pkeyutl with
  // it. The && lets a failed extraction show up in the exit status.
  const std::string pub = "openssl x509 -in " + dir + "/leaf.pem -pubkey -noout > " + dir +
                          "/leaf.pub && openssl pkeyutl -pubin -inkey " + dir + "/leaf.pub";
  if (version == TLS_MINOR_VERSION_TLS12) {
    // pkeyutl -verify takes a finished digest, not the message, hence the 32-byte hash file. The
    // digest option tells it which hash the PKCS #1 encoding must name.
    std::ofstream(dir + "/keyex.hash", std::ios::binary)
        .write(reinterpret_cast<const char*>(digest(EVP_sha256(), signedData).data()), 32);
    const std::string out = runCommand(pub + " -verify -pkeyopt digest:sha256 -in " + dir +
                                    "/keyex.hash -sigfile " + dir + "/keyex.sig 2>&1",
                                &status);
    EXPECT_EQ(status, 0) << out;
  } else {
    // Standard output is the recovered binary value itself, so error text is thrown away rather
    // than mixed into the bytes compared below.
    const std::string out =
        runCommand(pub + " -verifyrecover -in " + dir + "/keyex.sig 2>/dev/null", &status);
    // The recovered value is the bare 36 bytes, 16 of MD5 and 20 of SHA-1, with no encoding that
    // names a hash around them.
    Bytes expected = digest(EVP_md5(), signedData);
    const Bytes sha1 = digest(EVP_sha1(), signedData);
    expected.insert(expected.end(), sha1.begin(), sha1.end());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Bytes(out.begin(), out.end()), expected);
  }

}

class TlsRecKeyex : public TlsRecTest {};

// One session plays both ends: it signs as server with privateKey, then the same key goes into
// keyexContext and the session checks its own signature as a client would.
TEST_F(TlsRecKeyex, OpensslVerifiesOurSignatureAndWeCheckIt) {
  if (!needOpenssl()) return;
  for (const int32_t version : {TLS_MINOR_VERSION_TLS, TLS_MINOR_VERSION_TLS12}) {
    SCOPED_TRACE(version);
    SessionInfo* record = sesstest::sessionRecord(create(QUIL_SESSION_SSL_SERVER));
    ASSERT_NE(record, nullptr);
    record->version = version;
    const int key = rsaKey();
    record->privateKey = key;
    SSLHandshakeInfo handshake;
    initHandshakeInfo(&handshake);
    // The nonces differ in every byte, 0 upwards against 0x80 upwards, so signing them in the
    // wrong order, or one of them twice, would not verify.
    for (int i = 0; i < TLS_NONCE_SIZE; i++) {
      handshake.clientNonce[i] = static_cast<uint8_t>(i);
      handshake.serverNonce[i] = static_cast<uint8_t>(0x80 + i);
    }
    // Only TLS 1.2 names its hash; this choice is what puts ID 4 at the start of the signature.
    // Below 1.2 the MD5 and SHA-1 pair is fixed.
    if (version == TLS_MINOR_VERSION_TLS12) {
      handshake.keyexSigHashAlgo = QUIL_ALGO_SHA2;
    }
    const Bytes params(200, 0x3C);
    uint8_t buffer[1024];
    Stream stream;
    sMemOpen(&stream, buffer, sizeof(buffer));
    ASSERT_EQ(createKeyexSignature(record, &handshake, &stream, params.data(), 200), 0)
        << text(record);
    // stell gives the length written, so the copy ends exactly with the signature.
    const Bytes signature(buffer, buffer + stell(&stream));
    (void)sMemDisconnect(&stream);

    // The signed bytes, rebuilt here independently: client nonce, server nonce, parameters, 32 +
    // 32 + 200 = 264 bytes.
    Bytes signedData(handshake.clientNonce, handshake.clientNonce + 32);
    signedData.insert(signedData.end(), handshake.serverNonce, handshake.serverNonce + 32);
    signedData.insert(signedData.end(), params.begin(), params.end());
    expectOpensslReads(version, signature, signedData);

    // Our client's check: sound, a changed parameter, and (at 1.2) SHA-1's hash ID.
    record->keyexContext = key;
    for (const int fault : {0, 1, 2}) {
      // Below TLS 1.2 the first byte belongs to the length, so there is no hash ID to change.
      if (fault == 2 && version != TLS_MINOR_VERSION_TLS12) continue;
      Bytes message = signature;
      message.resize(message.size() + 40, 0);  // what follows in the message
      Bytes checked = params;
      if (fault == 1) checked[7] ^= 1;
      if (fault == 2) message[0] = 2;
      sMemConnect(&stream, message.data(), static_cast<int32_t>(message.size()));
      const int32_t result =
          checkKeyexSignature(record, &handshake, &stream, checked.data(), 200, false);
      // The two faults must be told apart: a changed parameter fails the signature, while hash ID
      // 2 is refused as an algorithm that is not available.
      EXPECT_EQ(result, fault == 0 ? 0 : fault == 1 ? QUIL_ERROR_SIGNATURE : QUIL_ERROR_NOTAVAIL)
          << fault << " " << text(record);
      if (fault == 0) {
        // The check must stop at the signature's end and leave the 40 added bytes unread for
        // whoever parses the rest of the message.
        EXPECT_EQ(stell(&stream), static_cast<int32_t>(signature.size()));
      }
      (void)sMemDisconnect(&stream);
    }
    // The key is the test's, not the session's.
    record->keyexContext = record->privateKey = -1;
  }
}

TEST_F(TlsRecKeyex, CertificateVerifyCoversTheTranscriptInThePeersForm) {
  if (!needOpenssl()) return;
  for (const int32_t version : {TLS_MINOR_VERSION_TLS, TLS_MINOR_VERSION_TLS12}) {
    SCOPED_TRACE(version);
    SessionInfo* record = sesstest::sessionRecord(create(QUIL_SESSION_SSL));
    ASSERT_NE(record, nullptr);
    record->version = version;
    const int key = rsaKey();
    // privateKey makes the signature and peerAuthContext checks it, so one RSA key stands for the
    // client's key and for the server's view of it.
    record->privateKey = record->peerAuthContext = key;
    SSLHandshakeInfo handshake;
    initHandshakeInfo(&handshake);
    handshake.md5Context = hashContext(QUIL_ALGO_MD5);
    handshake.sha1Context = hashContext(QUIL_ALGO_SHA1);
    handshake.sha2Context = hashContext(QUIL_ALGO_SHA2);
    const Bytes transcript(700, 0x21);
    ASSERT_EQ(hashHSData(&handshake, transcript.data(), 700), 0);
    // Must come before createCertVerify, which signs the hash context that this call leaves in
    // certVerifyContext.
    ASSERT_EQ(createSessionHash(record, &handshake), 0);
    uint8_t buffer[1024];
    Stream stream;
    sMemOpen(&stream, buffer, sizeof(buffer));
    ASSERT_EQ(createCertVerify(record, &handshake, &stream), 0) << text(record);
    const Bytes signature(buffer, buffer + stell(&stream));
    (void)sMemDisconnect(&stream);
    // Signing uses up the context. That is why the loop below calls createSessionHash again before
    // each check.
    EXPECT_EQ(handshake.certVerifyContext, -1);
    expectOpensslReads(version, signature, transcript);

    // The server's check, over the same transcript and over one with a message more.
    for (const bool extra : {false, true}) {
      // Four bytes more in the transcript give another hash, so the unchanged signature must now
      // be refused.
      if (extra) {
        const uint8_t more[] = {16, 0, 0, 0};
        ASSERT_EQ(hashHSData(&handshake, more, sizeof(more)), 0);
      }
      ASSERT_EQ(createSessionHash(record, &handshake), 0);
      // Clears the old text, so the message compared below can only come from this check.
      clearErrorString(&record->errorInfo);
      sMemConnect(&stream, signature.data(), static_cast<int32_t>(signature.size()));
      const int32_t status =
          checkCertVerify(record, &handshake, &stream, static_cast<int32_t>(signature.size()));
      (void)sMemDisconnect(&stream);
      if (extra) {
        EXPECT_EQ(status, QUIL_ERROR_SIGNATURE);
        EXPECT_EQ(text(record), "Verification of client's certificate-verify message failed");
      } else {
        EXPECT_EQ(status, 0) << text(record);
      }
      // Starts the hashes afresh with just the 700 signed bytes, so that each round's outcome
      // depends on its own extra message and on nothing hashed earlier.
      destroyHandshakeCryptInfo(&handshake);
      handshake.md5Context = hashContext(QUIL_ALGO_MD5);
      handshake.sha1Context = hashContext(QUIL_ALGO_SHA1);
      handshake.sha2Context = hashContext(QUIL_ALGO_SHA2);
      ASSERT_EQ(hashHSData(&handshake, transcript.data(), 700), 0);
    }
    destroyHandshakeCryptInfo(&handshake);
    // The key was only lent to the session, so both fields give it up before the session goes.
    record->privateKey = record->peerAuthContext = -1;
  }
}

}  // namespace
}  // namespace tlstest

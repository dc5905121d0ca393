// Shared by the TLS tests: the library's own TLS sessions beside the test protocols, stand-ins for
// the record functions and handshake phases that a test installs, a count of the random delays,
// certificates made once per run by openssl, and Certificate messages built from their DER.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sessions/tls.h"
#include "tests/sessions/session_peers.h"

namespace tlstest {

using Bytes = std::vector<uint8_t>;

// What the installed stand-ins do and saw. A null function keeps the library's own answer.
struct Seams {
  bool installed = false;
  std::function<int32_t(qv::SessionInfo*, qv::SSLHandshakeInfo*)> initCrypt;
  std::function<int32_t(qv::SessionInfo*, qv::SSLHandshakeInfo*)> begin;
  std::function<int32_t(qv::SessionInfo*, qv::SSLHandshakeInfo*)> exchange;
  std::function<int32_t(qv::SessionInfo*, qv::SSLHandshakeInfo*, bool, bool)> complete;
  std::vector<std::pair<int32_t, int32_t>> alerts;  // level, number
  int32_t delays = 0;                               // random delays asked for
};
Seams& seams();
void resetSeams();

// The certificates, in DER, with their SHA-1 and SHA-256 fingerprints from openssl x509.
struct Pki {
  std::string dir;
  bool ready = false;
  Bytes der(const std::string& name) const;
  Bytes file(const std::string& name) const;  // chain.p7b: leaf, inter, root as PKCS #7
  Bytes fingerprint(const std::string& name, bool sha2) const;
};
// root -> inter -> leaf (RSA 2048), big (RSA 4096, self-signed), dsa (a DSA leaf under root),
// signonly (keyUsage digitalSignature) and enconly (keyUsage keyEncipherment), both RSA leaves.
const Pki& pki();

// 0x0B, a 24-bit length, a 24-bit list length, each certificate with its 24-bit length.
Bytes certificateMessage(const std::vector<Bytes>& certs);
void appendUint24(Bytes* out, size_t value);

class TlsTest : public sesstest::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    sesstest::install(QUIL_SESSION_SSL, sesstest::Protocol::LIBRARY);
    sesstest::install(QUIL_SESSION_SSL_SERVER, sesstest::Protocol::LIBRARY);
    resetSeams();
  }
  void TearDown() override {
    SessionTest::TearDown();
    resetSeams();
  }
  // A loaded RSA private key (the leaf's), its permitted actions narrowed when asked.
  int rsaKey(int32_t actionPerms = -1);
  // The leaf's key with one of the certificates (or, for "chain", the PKCS #7 chain) attached
  // as data, as a keyset read gives it.
  int rsaKeyWithCert(const std::string& certName, int32_t actionPerms = -1);
  bool needOpenssl() {
    if (!sesstest::peerAvailable("/usr/bin/openssl", "openssl")) return false;
    EXPECT_TRUE(pki().ready) << "openssl could not make the certificates";
    return pki().ready;
  }
};

}  // namespace tlstest

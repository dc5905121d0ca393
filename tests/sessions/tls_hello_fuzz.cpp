// Fuzz target: a hello read by processHelloSSL with its extension block. Byte 0 picks the side
// (bit 0: a server reading a ClientHello, else a client reading a ServerHello) and the version
// (bits 1-2: TLS 1.0 to 1.2); the rest is the handshake stream, hello header first. The status
// must be 0, the resumption signal or a public error, never an internal one; the reader stays
// inside the stream; a server's hashed name is there only with the flag. In the ordinary test
// build it replays its seeds (tls_hello_corpus/: hellos of openssl s_client and s_server,
// gnutls-cli, and ours).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/kernel/kernel.h"
#include "sessions/tls_hello.h"
#include "tests/public_status.h"
#include "tests/sessions/session_test_support.h"
#include "tests/sessions/tls_fuzz_seeds.h"
#ifdef QV_LIBFUZZER
#include "tests/sessions/session_test_protocols.cpp"
#endif

namespace {

using namespace qv;

// One RSA key for the whole run, so that a server can choose the suites real clients offer and
// go on to their extensions.
int serverKey = -1;

int32_t getServerKey() {
  if (serverKey == -1) serverKey = sesstest::makeFuzzRsaKey();
  return serverKey;
}

int checkOne(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  sesstest::install(QUIL_SESSION_SSL, sesstest::Protocol::LIBRARY);
  sesstest::install(QUIL_SESSION_SSL_SERVER, sesstest::Protocol::LIBRARY);
  const int initStatus = quilInit();
  if (initStatus != 0 && initStatus != QUIL_ERROR_INITED) return 1;
  const bool isServer = (data[0] & 1) != 0;
  int session = -1;
  if (quilCreateSession(&session, QUIL_UNUSED,
                        isServer ? QUIL_SESSION_SSL_SERVER : QUIL_SESSION_SSL) != 0) {
    return 2;
  }
  SessionInfo* record = sesstest::sessionRecord(session);
  record->version = 1 + ((data[0] >> 1) & 3) % 3;
  if (isServer) {
    const int32_t key = getServerKey();
    if (key == -1) return 2;
    sesstest::giveServerKey(record, key);
  }
  SSLHandshakeInfo handshake;
  initHandshakeInfo(&handshake);
  // An exact-size copy, so that a read past the end is the sanitiser's to see.
  const std::vector<uint8_t> hello(data + 1, data + size);
  Stream stream;
  sMemConnect(&stream, hello.data(), static_cast<int32_t>(hello.size()));
  const int32_t status = processHelloSSL(record, &handshake, &stream, isServer);
  const int32_t position = stell(&stream);
  (void)sMemDisconnect(&stream);
  int result = 0;
  if (status == QUIL_ERROR_INTERNAL || (status != QUIL_STATUS_SPECIAL && !isPublicStatus(status))) {
    result = 3;
  }
  if (position < 0 || position > static_cast<int32_t>(hello.size())) result = 4;
  if (handshake.sessionIDlength < 0 || handshake.sessionIDlength > TLS_SESSIONID_SIZE ||
      (handshake.hashedSNIpresent && !handshake.sniReceived)) {
    result = 5;
  }
  if (status == 0 || status == QUIL_STATUS_SPECIAL) {
    if (handshake.cipherSuite == 0 || record->version < 1 || record->version > 3) result = 6;
  }
  if (quilDestroyObject(session) != 0) result = 7;
  return result;
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sesstest::install(QUIL_SESSION_SSL_SERVER, sesstest::Protocol::LIBRARY);
  if (quilInit() != 0) return 0;
  (void)getServerKey();
  std::atexit([] {
    (void)quilDestroyObject(serverKey);
    (void)quilEnd();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (checkOne(data, size) > 2) std::abort();
  return 0;
}
#else
#include <gtest/gtest.h>

TEST(TlsHelloFuzz, ReplaysSeedCorpus) {
  int seeds = 0;
  for (auto& [name, bytes] : sesstest::readSeeds("tls_hello_corpus")) {
    SCOPED_TRACE(name);
    // Each hello on both sides and at every version; then cut short at every length.
    for (uint8_t selector = 0; selector < 6 && bytes.size() > 1; selector++) {
      bytes[0] = selector;
      EXPECT_EQ(checkOne(bytes.data(), bytes.size()), 0) << int{selector};
    }
    bytes[0] = (bytes[1] == 1) ? 7 : 6;
    for (size_t length = 2; length < bytes.size(); length++) {
      EXPECT_EQ(checkOne(bytes.data(), length), 0) << length;
    }
    seeds++;
  }
  EXPECT_GE(seeds, 4);
  (void)quilDestroyObject(serverKey);
  serverKey = -1;
  (void)quilEnd();
}
#endif

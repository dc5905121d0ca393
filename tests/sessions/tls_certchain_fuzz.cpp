// Fuzz target: the input is a Certificate handshake message read by readSSLCertChain. Byte 0 picks
// the side (bit 0: a server reading its client's chain) and the suite's key exchange (bit 1: DH,
// else RSA key transport); the rest is the message. Every status must be public and never an
// internal error, and whatever was read is released, leaving no object behind. In the ordinary
// test build it replays its seeds (tls_certchain_corpus/: the chains captured from openssl
// s_server and gnutls-serv, an empty client list, and broken lengths).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sessions/tls.h"
#include "tests/public_status.h"
#include "tests/sessions/tls_fuzz_seeds.h"
#include "tests/sessions/session_test_support.h"
#ifdef QV_LIBFUZZER
#include "tests/sessions/session_test_protocols.cpp"
#endif

namespace {

using namespace qv;

int checkOne(const uint8_t* data, size_t size) {
  if (size < 1 || size > 20000) return 0;
  // The library's own TLS sessions, whatever another test installed.
  sesstest::install(QUIL_SESSION_SSL, sesstest::Protocol::LIBRARY);
  sesstest::install(QUIL_SESSION_SSL_SERVER, sesstest::Protocol::LIBRARY);
  const int initStatus = quilInit();
  if (initStatus != 0 && initStatus != QUIL_ERROR_INITED) return 1;
  const bool isServer = (data[0] & 1) != 0;
  int session = -1;
  if (quilCreateSession(&session, QUIL_UNUSED, isServer ? QUIL_SESSION_SSL_SERVER : QUIL_SESSION_SSL) !=
      0) {
    return 2;
  }
  const int32_t before = sesstest::liveObjects();
  SessionInfo* record = sesstest::sessionRecord(session);
  SSLHandshakeInfo handshake;
  initHandshakeInfo(&handshake);
  handshake.keyexAlgo = (data[0] & 2) != 0 ? QUIL_ALGO_DH : QUIL_ALGO_RSA;
  handshake.authAlgo = QUIL_ALGO_RSA;
  Stream stream;
  sMemConnect(&stream, data + 1, static_cast<int32_t>(size - 1));
  int32_t chain = -1;
  const int32_t status = readSSLCertChain(record, &handshake, &stream, &chain, isServer);
  (void)sMemDisconnect(&stream);
  int result = 0;
  if (status == QUIL_ERROR_INTERNAL || !isPublicStatus(status)) result = 3;
  if ((status == 0) != (chain != -1)) result = 4;
  if (chain != -1) (void)krnlSendNotifier(chain, internalMessage(MSG_DEC_REFCOUNT));
  if (sesstest::liveObjects() != before) result = 5;
  if (quilDestroyObject(session) != 0) result = 6;
  return result;
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (checkOne(data, size) > 2) std::abort();
  return 0;
}
#else
#include <gtest/gtest.h>

TEST(TlsCertChainFuzz, ReplaysSeedCorpus) {
  int seeds = 0;
  for (auto& [name, bytes] : sesstest::readSeeds("tls_certchain_corpus")) {
    SCOPED_TRACE(name);
    EXPECT_EQ(checkOne(bytes.data(), bytes.size()), 0);
    // Every prefix is a truncated message and must be refused cleanly as well.
    for (size_t n = 1; n < bytes.size(); n += 1 + n / 3) EXPECT_EQ(checkOne(bytes.data(), n), 0) << n;
    seeds++;
  }
  EXPECT_GE(seeds, 4);
  (void)quilEnd();
}
#endif

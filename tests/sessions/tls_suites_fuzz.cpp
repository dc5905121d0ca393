// Fuzz target: a server's suite choice over a client's suite list. Byte 0 picks the version (bits
// 0-1: TLS 1.0 to 1.2) and the server's key (bits 2-3: none, an RSA key, one that may only
// decrypt, one that may only sign); the rest is the list as 16-bit numbers (at most 200, as the
// hello parser passes it on). A choice must be a suite of the list and of the catalogue; anything
// else is the "no compatible mechanism" refusal, never an internal error. In the ordinary test
// build it replays its seeds (tls_suites_corpus/: what openssl and GnuTLS clients offer).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sessions/tls.h"
#include "tests/sessions/tls_fuzz_seeds.h"
#include "tests/sessions/session_test_support.h"
#ifdef QV_LIBFUZZER
#include "tests/sessions/session_test_protocols.cpp"
#endif

namespace {

using namespace qv;

// Three generated RSA keys for the whole run: any use, decryption only, signing only.
int keys[3] = {-1, -1, -1};

int32_t serverKey(int which) {
  int& key = keys[which];
  if (key != -1) return key;
  key = sesstest::makeFuzzRsaKey();
  if (key == -1) return -1;
  const int32_t all = ACTION_PERM_ALL;
  const int32_t perms[3] = {-1, mkActionPerm(MSG_CTX_DECRYPT, all), mkActionPerm(MSG_CTX_SIGN, all)};
  if (perms[which] != -1 &&
      krnlSendMessage(key, internalMessage(MSG_SET_ATTRIBUTE), const_cast<int32_t*>(&perms[which]),
                      QUIL_IATTR_ACTIONPERMS) != 0) {
    (void)quilDestroyObject(key);
    key = -1;
  }
  return key;
}

int checkOne(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  sesstest::install(QUIL_SESSION_SSL_SERVER, sesstest::Protocol::LIBRARY);
  const int initStatus = quilInit();
  if (initStatus != 0 && initStatus != QUIL_ERROR_INITED) return 1;
  int session = -1;
  if (quilCreateSession(&session, QUIL_UNUSED, QUIL_SESSION_SSL_SERVER) != 0) return 2;
  SessionInfo* record = sesstest::sessionRecord(session);
  record->version = 1 + (data[0] & 3) % 3;
  const int keyChoice = (data[0] >> 2) & 3;
  if (keyChoice != 0) {
    const int32_t key = serverKey(keyChoice - 1);
    if (key == -1) return 2;
    sesstest::giveServerKey(record, key);
  }
  std::vector<int32_t> suites;
  for (size_t i = 1; i + 1 < size && suites.size() < 200; i += 2) {
    suites.push_back((data[i] << 8) | data[i + 1]);
  }
  SSLHandshakeInfo handshake;
  initHandshakeInfo(&handshake);
  const int32_t status = chooseServerSuite(record, &handshake, suites.data(),
                                           static_cast<int32_t>(suites.size()));
  int result = 0;
  if (status != 0 && status != QUIL_ERROR_NOTAVAIL) result = 3;
  if (status == 0) {
    bool offered = false;
    for (const int32_t suite : suites) offered = offered || suite == handshake.cipherSuite;
    const CipherSuiteInfo* const* table = nullptr;
    int32_t count = 0;
    bool known = false;
    if (getCipherSuiteInfo(&table, &count) == 0) {
      for (int32_t i = 0; i < count && table[i]->suite != 0; i++) {
        known = known || table[i]->suite == handshake.cipherSuite;
      }
    }
    if (!offered || !known || record->cipherBlockSize < 8) result = 4;
  }
  if (quilDestroyObject(session) != 0) result = 5;
  return result;
}

}  // namespace

#ifdef QV_LIBFUZZER
// The keys live for the whole run: made before the first input, so they don't count as its leak.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sesstest::install(QUIL_SESSION_SSL_SERVER, sesstest::Protocol::LIBRARY);
  if (quilInit() != 0) return 0;
  for (int which = 0; which < 3; which++) (void)serverKey(which);
  std::atexit([] {
    for (const int key : keys) (void)quilDestroyObject(key);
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

TEST(TlsSuitesFuzz, ReplaysSeedCorpus) {
  int seeds = 0;
  for (auto& [name, bytes] : sesstest::readSeeds("tls_suites_corpus")) {
    SCOPED_TRACE(name);
    // Each list at every version and with every key.
    for (uint8_t selector = 0; selector < 16 && !bytes.empty(); selector++) {
      bytes[0] = selector;
      EXPECT_EQ(checkOne(bytes.data(), bytes.size()), 0) << int{selector};
    }
    seeds++;
  }
  EXPECT_GE(seeds, 3);
  (void)quilEnd();
  for (int& key : keys) key = -1;
}
#endif

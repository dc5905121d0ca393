// Fuzz target: a TLS handshake fed from the peer's side over a socket pair. Byte 0 picks the
// role: even, a PSK server that first gets a fixed ClientHello and then the rest as the client's
// flight; odd, a PSK client that gets the rest as the server's flight. The peer then closes.
// Whatever the flight, the activation ends with a public status that is never an internal
// error, and destroying the session leaves no object behind. In the ordinary test build it
// replays its seeds (tls_hs_flight_corpus/): server hellos and client key exchanges that get as
// far as Finished, a wrong identity, truncated and empty flights.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/services/test_hooks.h"
#include "tests/public_status.h"
#include "tests/sessions/session_test_support.h"
#include "tests/sessions/tls_fuzz_seeds.h"

namespace {

inline constexpr size_t kMaxFlight = 16384;

// TLS 1.2, random of 0x5A, no session ID, the one suite PSK_WITH_AES_128_CBC_SHA, no compression.
std::vector<uint8_t> clientHello() {
  std::vector<uint8_t> hello = {0x16, 0x03, 0x03, 0x00, 0x2D, 0x01, 0x00, 0x00, 0x29, 0x03, 0x03};
  hello.insert(hello.end(), 32, 0x5A);
  hello.insert(hello.end(), {0x00, 0x00, 0x02, 0x00, 0x8C, 0x01, 0x00});
  return hello;
}

int checkOne(const uint8_t* data, size_t size, int* activationStatus = nullptr) {
  if (size < 1 || size > kMaxFlight) return 0;
  const int initStatus = quilInit();
  if (initStatus != 0 && initStatus != QUIL_ERROR_INITED) return 1;
  const int before = sesstest::liveObjects();
  const bool isServer = (data[0] & 1) == 0;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 2;
  std::vector<uint8_t> flight = isServer ? clientHello() : std::vector<uint8_t>();
  flight.insert(flight.end(), data + 1, data + size);
  if (!flight.empty() &&
      ::write(pair[1], flight.data(), flight.size()) != static_cast<ssize_t>(flight.size())) {
    return 2;
  }
  (void)::shutdown(pair[1], SHUT_WR);
  int session = -1;
  int result = 0;
  if (quilCreateSession(&session, QUIL_UNUSED,
                        isServer ? QUIL_SESSION_SSL_SERVER : QUIL_SESSION_SSL) != 0 ||
      quilSetAttribute(session, QUIL_ATTR_SESS_NETWORKSOCKET, pair[0]) != 0 ||
      quilSetAttributeString(session, QUIL_ATTR_SESS_USERNAME, "alice", 5) != 0 ||
      quilSetAttributeString(session, QUIL_ATTR_SESS_PASSWORD, "secret", 6) != 0) {
    result = 2;
  } else {
    const int status = quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1);
    if (activationStatus != nullptr) *activationStatus = status;
    if (!isPublicStatus(status) || status == QUIL_ERROR_INTERNAL) result = 3;
  }
  if (session != -1 && quilDestroyObject(session) != 0) result = 4;
  ::close(pair[0]);
  ::close(pair[1]);
  if (sesstest::liveObjects() != before) result = 5;
  return result;
}

}  // namespace

#ifdef QV_LIBFUZZER
namespace qv::testhooks {
// The handshake's random delays don't sleep under the fuzzer.
int32_t throttleSleepHook(int32_t) noexcept { return 0; }
}  // namespace qv::testhooks

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (checkOne(data, size) > 2) std::abort();
  return 0;
}
#else
#include <gtest/gtest.h>

TEST(TlsHsFlightFuzz, ReplaysSeedCorpus) {
  int seeds = 0;
  for (auto& [name, bytes] : sesstest::readSeeds("tls_hs_flight_corpus")) {
    SCOPED_TRACE(name);
    int status = 0;
    EXPECT_EQ(checkOne(bytes.data(), bytes.size(), &status), 0);
    // None of them completes; the sound flights get as far as Finished, which can't be right.
    const std::map<std::string, int> expected = {
        {"server_psk_keyex", QUIL_ERROR_WRONGKEY},    {"server_unknown_user", QUIL_ERROR_WRONGKEY},
        {"client_server_flight", QUIL_ERROR_WRONGKEY}, {"client_bad_version", QUIL_ERROR_BADDATA},
        {"server_truncated_keyex", QUIL_ERROR_TIMEOUT}, {"server_hello_only", QUIL_ERROR_READ}};
    const auto known = expected.find(name);
    if (known != expected.end()) {
      EXPECT_EQ(status, known->second);
    }
    seeds++;
  }
  EXPECT_GE(seeds, 4);
  (void)quilEnd();
}
#endif

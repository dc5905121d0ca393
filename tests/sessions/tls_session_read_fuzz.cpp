// Fuzz target: getSessionData over the virtual transport with the test stream protocol (5-byte
// headers: type 0x17, two version bytes, a 16-bit length). Byte 0 sets the pop size (1..16384);
// the rest is what the peer sends, as deliveries of a length byte and that many bytes; after the
// last one the peer has closed the connection. Every pop must hand out at most what was asked,
// with a public status that is never an internal error; a latched error comes back on every later
// pop; destroying the session leaves no object behind. In the ordinary test build it replays its
// seeds (tls_session_read_corpus/: packets and a header split across deliveries, an empty packet, bad
// headers, a truncated body), checking the payload each gives at every pop size.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "tests/public_status.h"
#include "tests/sessions/tls_fuzz_seeds.h"
#include "tests/sessions/session_test_support.h"
#ifdef QV_LIBFUZZER
#include "tests/sessions/session_test_protocols.cpp"
#endif

namespace {

using namespace qv;

struct Peer {
  const uint8_t* data;
  size_t size, position;
  size_t pending;  // bytes of the current delivery not yet read
};

// One read takes at most the rest of the current delivery.
int32_t peerRead(void* context, void* buffer, int32_t length, int32_t* bytesRead) {
  auto* peer = static_cast<Peer*>(context);
  *bytesRead = 0;
  if (peer->pending == 0) {
    if (peer->position >= peer->size) return QUIL_ERROR_READ;  // the peer has closed
    const size_t announced = peer->data[peer->position++];
    peer->pending = std::min(announced, peer->size - peer->position);
  }
  const size_t count = std::min(peer->pending, static_cast<size_t>(length));
  memcpy(buffer, peer->data + peer->position, count);
  peer->position += count;
  peer->pending -= count;
  *bytesRead = static_cast<int32_t>(count);
  return QUIL_OK;
}
int32_t peerWrite(void*, const void*, int32_t length, int32_t* bytesWritten) {
  *bytesWritten = length;
  return QUIL_OK;
}
void peerError(void*, ErrorInfo* errorInfo) { setErrorString(errorInfo, "peer closed", 11); }

// An open session of the stream protocol whose stream now reads from the peer.
int openSession(Peer* peer) {
  sesstest::install(QUIL_SESSION_SSH, sesstest::Protocol::STREAM);
  sesstest::state().makeReadContext = false;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return -1;
  int session = -1;
  int result = -1;
  if (quilCreateSession(&session, QUIL_UNUSED, QUIL_SESSION_SSH) == 0 &&
      quilSetAttribute(session, QUIL_ATTR_SESS_NETWORKSOCKET, pair[0]) == 0 &&
      quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1) == 0) {
    SessionInfo* record = sesstest::sessionRecord(session);
    (void)sNetDisconnect(&record->stream);
    NetConnectInfo info;
    initNetConnectInfo(&info, DEFAULT_USER_HANDLE, 1, 5, NET_OPTION_VIRTUAL);
    info.name = "fuzz.example";
    info.nameLength = 12;
    info.port = 443;
    setNetConnectVirtual(&info, peerRead, peerWrite, peerError, peer);
    ErrorInfo errorInfo{};
    if (sNetConnect(&record->stream, STREAM_PROTOCOL_TCP, &info, &errorInfo) == 0 &&
        sioctlSet(&record->stream, STREAM_IOCTL_PARTIALREAD, TRUE_WORD) == 0) {
      result = session;
    }
  }
  ::close(pair[0]);
  ::close(pair[1]);
  if (result == -1 && session != -1) (void)quilDestroyObject(session);
  return result;
}

int checkOne(const uint8_t* data, size_t size, std::string* payload = nullptr) {
  if (size < 1) return 0;
  const int initStatus = quilInit();
  if (initStatus != 0 && initStatus != QUIL_ERROR_INITED) return 1;
  const int before = sesstest::liveObjects();
  Peer peer{data + 1, size - 1, 0, 0};
  const int session = openSession(&peer);
  if (session == -1) return 2;
  const int popSize = 1 + (data[0] * 97) % 16384;
  std::vector<uint8_t> buffer(static_cast<size_t>(popSize));
  int result = 0, latched = 0;
  for (int round = 0; round < 20000 && result == 0; round++) {
    int copied = -1;
    const int status = quilPopData(session, buffer.data(), popSize, &copied);
    if (!isPublicStatus(status) || status == QUIL_ERROR_INTERNAL) result = 3;
    if (copied < 0 || copied > popSize || (status != 0 && copied != 0)) result = 4;
    if (latched != 0 && status != latched) result = 5;
    if (status != 0 && sesstest::sessionRecord(session)->readErrorState == status) latched = status;
    if (status == 0 && payload != nullptr) {
      payload->append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(copied));
    }
    if (status == 0 && copied == 0 && peer.position >= peer.size) break;
  }
  if (quilDestroyObject(session) != 0) result = 6;
  if (sesstest::liveObjects() != before) result = 7;
  sesstest::reset();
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

TEST(TlsSessionReadFuzz, ReplaysSeedCorpus) {
  int seeds = 0;
  for (auto& [name, bytes] : sesstest::readSeeds("tls_session_read_corpus")) {
    SCOPED_TRACE(name);
    // Each peer input with small, odd and large pops; all of them get the same payload.
    std::string first;
    for (const uint8_t popSelector : {0, 3, 50, 200}) {
      bytes[0] = popSelector;
      std::string payload;
      EXPECT_EQ(checkOne(bytes.data(), bytes.size(), &payload), 0) << int{popSelector};
      if (popSelector == 0) first = payload;
      EXPECT_EQ(payload, first) << int{popSelector};
    }
    const std::map<std::string, std::string> expected = {
        {"two_packets_split", "hello world"},
        {"empty_packet_then_data", ""},  // this protocol's headers refuse an empty body
        {"header_across_deliveries", std::string(300, 'x')},
        {"bad_type", ""},
        {"length_over_max", ""},
    };
    const auto known = expected.find(name);
    if (known != expected.end()) {
      EXPECT_EQ(first, known->second);
    }
    seeds++;
  }
  EXPECT_GE(seeds, 4);
  (void)quilEnd();
}
#endif

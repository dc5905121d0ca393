// The stream read and write paths over loopback against a plain socket peer: records split and
// joined in every way the network can deliver them, errors after returned data, and pushes that
// fill, span and overflow packets.
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>

#include "tests/sessions/session_test_support.h"

namespace sesstest {
namespace {

using namespace qv;

// Plays the network peer by hand against a real server session on loopback: record() frames a
// body, sendAll() delivers it, and readExactly() collects what the session writes. openServer()
// connects the plain client on a second thread while the session is being activated, and the
// fixture closes the client sockets afterwards. Tests that need special packets install
// markedBody() as the body hook in the shared test state before opening the session, so the first
// byte of a body picks its treatment. Tests that loop over cases open a new session for each one
// and destroy it before the next.
constexpr int kMaxPacket = 16384;

// The five-byte header is the type, two version bytes and the body length, high byte first: a
// 3000-byte body gives 0x0B 0xB8. The length isn't checked here, so a body over 65535 bytes would
// get a wrong header.
std::string record(const std::string& body) {
  std::string out = {'\x17', '\x03', '\x03', static_cast<char>(body.size() >> 8),
                     static_cast<char>(body.size() & 0xFF)};
  return out + body;
}

// send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into an error instead of a signal that ends the test program. A failure is silent
// here and shows up in the caller's later checks.
void sendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Each recv() waits up to five seconds. A time-out or a closed connection ends the loop, and the
// result is cut to what came, so a comparison shows the bytes that did arrive. A length of 0
// returns at once without reading.
std::string readExactly(int fd, size_t length) {
  timeval timeout{5, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::string data(length, '\0');
  size_t got = 0;
  while (got < length) {
    const ssize_t n = ::recv(fd, data.data() + got, length - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

// Whether anything arrives within 300 ms.
bool somethingArrives(int fd) {
  timeval timeout{0, 300000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  char byte = 0;
  // MSG_PEEK leaves the byte in the socket, so a later read still gets it. A closed connection
  // counts as nothing arriving, since recv() then returns 0.
  return ::recv(fd, &byte, 1, MSG_PEEK) > 0;
}

// Test bodies: 'E' is an empty packet, 'N' a control packet consumed inside, 'C' a packet whose
// integrity check fails, anything else plain payload.
int32_t markedBody(SessionInfo* sessionInfo, int32_t* readState) noexcept {
  // The mark is looked at but not taken out, so in a plain body it stays part of the payload.
  // Plain test bodies must therefore not start with E, N or C while this hook is installed.
  const uint8_t mark = sessionInfo->receiveBuffer[sessionInfo->receiveBufPos];
  switch (mark) {
    case 'E':
      return 0;
    case 'N':
      *readState = READSTATE_NOOP;
      return QUIL_STATUS_SPECIAL;
    case 'C':
      *readState = READSTATE_FATALCRYPTO;
      return QUIL_ERROR_SIGNATURE;
    default:
      return sessionInfo->pendingPacketLength;
  }
}

class SessRwStream : public SessionTest {
 protected:
  // A listening stream session with a plain client connected to it; the client's socket.
  int openServer(int* session, int readTimeout = 1) {
    *session = create(QUIL_SESSION_SSL_SERVER);
    const int port = freePort();
    EXPECT_EQ(quilSetAttribute(*session, QUIL_ATTR_SESS_SERVER_PORT, port), 0);
    EXPECT_EQ(quilSetAttribute(*session, QUIL_ATTR_OPT_NET_READTIMEOUT, readTimeout), 0);
    EXPECT_EQ(quilSetAttribute(*session, QUIL_ATTR_OPT_NET_WRITETIMEOUT, 1), 0);
    // Stays -1 if the client thread gets no connection; TearDown() skips such entries.
    int fd = -1;
    std::thread client([&] { fd = connectPlain(port); });
    EXPECT_EQ(quilSetAttribute(*session, QUIL_ATTR_SESS_ACTIVE, 1), 0);
    // The thread writes to a local variable by reference, so it must have ended before fd is read
    // or this method returns.
    client.join();
    fds_.push_back(fd);
    return fd;
  }
  void TearDown() override {
    for (const int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
    SessionTest::TearDown();
  }
  // popped starts at -1 and anything not positive becomes an empty string, so out never keeps text
  // from an earlier call, even when the pop fails.
  static int pop(int session, std::string* out, int length) {
    std::string buffer(static_cast<size_t>(length), '\0');
    int popped = -1;
    const int status = quilPopData(session, buffer.data(), length, &popped);
    out->assign(buffer.data(), static_cast<size_t>(popped > 0 ? popped : 0));
    return status;
  }
  // Pops until want bytes have come or a pop brings nothing.
  static std::string popAll(int session, size_t want) {
    // An error status ends the loop and isn't passed on; the caller sees it only as a result that
    // is too short.
    std::string all, part;
    for (int i = 0; i < 50 && all.size() < want; i++) {
      if (pop(session, &part, 65536) != 0 || part.empty()) break;
      all += part;
    }
    return all;
  }
  std::vector<int> fds_;
};

TEST_F(SessRwStream, PayloadOfOneRecordLastsSeveralPops) {
  int session = -1;
  const int fd = openServer(&session);
  const std::string body(100, 'p');
  sendAll(fd, record(body));
  std::string got;
  ASSERT_EQ(pop(session, &got, 10), 0);
  EXPECT_EQ(got, body.substr(0, 10));
  ::shutdown(fd, SHUT_RDWR);  // the rest must come from the buffer, not the network
  // Asking for 200 with 90 left succeeds with 90: a pop returns what it has instead of insisting
  // on the full length.
  ASSERT_EQ(pop(session, &got, 200), 0);
  EXPECT_EQ(got, body.substr(10));
}

TEST_F(SessRwStream, RecordsSplitAnywhereArriveWhole) {
  struct Case {
    const char* name;
    std::vector<size_t> cuts;  // where the byte stream is split, with a pause between pieces
  };
  const std::string stream = record("first record") + record(std::string(3000, 's')) +
                             record("third");
  const std::string expected = "first record" + std::string(3000, 's') + "third";
  // Cuts are ascending offsets into the whole stream. The records start at 0, 17 (5 + 12) and 3022
  // (17 + 5 + 3000), so 2, 19 and 3025 each fall inside a five-byte header, while 9 and 2000 fall
  // inside the first and second bodies.
  for (const Case& c : {Case{"in one piece", {}}, Case{"inside a header", {3}},
                        Case{"after a header", {5}}, Case{"inside a body", {9, 2000}},
                        Case{"every header split", {2, 19, 3025}}}) {
    SCOPED_TRACE(c.name);
    int session = -1;
    const int fd = openServer(&session);
    std::string got, part;
    size_t from = 0;
    for (const size_t cut : c.cuts) {
      sendAll(fd, stream.substr(from, cut - from));
      from = cut;
      // A pop that completes no packet in the time-out says so, and latches nothing.
      const int status = pop(session, &part, 65536);
      EXPECT_TRUE(status == 0 || status == QUIL_ERROR_TIMEOUT) << status;
      got += part;
    }
    sendAll(fd, stream.substr(from));
    got += popAll(session, expected.size() - got.size());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(quilDestroyObject(session), 0);
    forget(session);
  }
}

TEST_F(SessRwStream, ALargeRecordNearlyFillingTheBufferCompletes) {
  int session = -1;
  const int fd = openServer(&session);
  const std::string body(kMaxPacket, 'L');
  const std::string bytes = record(body);
  // The whole record is 16389 bytes, so 389 are still to come. The first pop must time out without
  // handing over part of a packet, and must keep the 16000 bytes for the next one.
  sendAll(fd, bytes.substr(0, 16000));
  std::string got;
  ASSERT_EQ(pop(session, &got, 65536), QUIL_ERROR_TIMEOUT);
  EXPECT_TRUE(got.empty());
  sendAll(fd, bytes.substr(16000));
  EXPECT_EQ(popAll(session, body.size()), body);
}

TEST_F(SessRwStream, EmptyAndControlPacketsDontEndAPop) {
  state().bodyHook = markedBody;
  int session = -1;
  const int fd = openServer(&session, 3);
  sendAll(fd, record("E") + record("Nping") + record("E") + record("data"));
  std::string got;
  // One pop has to pass over three packets that yield no payload before it reaches the four bytes
  // it returns.
  ASSERT_EQ(pop(session, &got, 100), 0);
  EXPECT_EQ(got, "data");
}

TEST_F(SessRwStream, AnErrorAfterDataWaitsForTheNextPopAndStays) {
  state().bodyHook = markedBody;
  int session = -1;
  const int fd = openServer(&session);
  sendAll(fd, record("hello") + record("Cbad mac"));
  // Let both records arrive so the first pop meets the failure after copying.
  ::usleep(200000);
  std::string got;
  ASSERT_EQ(pop(session, &got, 100), 0);
  EXPECT_EQ(got, "hello");
  SessionInfo* info = sessionRecord(session);
  ASSERT_NE(info, nullptr);
  // The pop that delivered "hello" reported success, so the failure met behind it is parked here
  // for the next call.
  EXPECT_EQ(info->pendingReadErrorState, QUIL_ERROR_SIGNATURE);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(pop(session, &got, 100), QUIL_ERROR_SIGNATURE) << "pop " << i;
    EXPECT_TRUE(got.empty());
  }
  // The parked error has been handed over and its field cleared, yet each of the three pops
  // returned it.
  EXPECT_EQ(info->pendingReadErrorState, 0);
}

TEST_F(SessRwStream, PeerFaultsLatchOrNot) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    bool latched;
  };
  const std::string tooLong = {'\x17', '\x03', '\x03', '\x40', '\x01'};  // 16385 > max
  // The explicit length of 6 is needed because the literal contains a zero byte, at which a plain
  // C string would end.
  for (const Case& c : {Case{"wrong record type", std::string("\x16\x03\x03\x00\x01x", 6),
                             QUIL_ERROR_BADDATA, true},
                        Case{"length past the maximum", tooLong, QUIL_ERROR_BADDATA, true},
                        Case{"failed integrity check", record("Cx"), QUIL_ERROR_SIGNATURE, true}}) {
    SCOPED_TRACE(c.name);
    state().bodyHook = markedBody;
    int session = -1;
    const int fd = openServer(&session);
    sendAll(fd, c.bytes);
    std::string got;
    EXPECT_EQ(pop(session, &got, 100), c.status);
    // A valid record after the fault: a latched session must repeat its first error and not
    // deliver this.
    sendAll(fd, record("later"));
    EXPECT_EQ(pop(session, &got, 100), c.latched ? c.status : 0);
    EXPECT_EQ(quilDestroyObject(session), 0);
    forget(session);
  }
}

TEST_F(SessRwStream, ATimeOutWithNothingReadIsReportedAndNotLatched) {
  int session = -1;
  const int fd = openServer(&session);
  std::string got;
  EXPECT_EQ(pop(session, &got, 100), QUIL_ERROR_TIMEOUT);
  EXPECT_TRUE(got.empty());
  sendAll(fd, record("after"));
  EXPECT_EQ(popAll(session, 5), "after");
}

TEST_F(SessRwStream, PushesBecomePacketsOfTheMaximumSize) {
  struct Case {
    int length;
    int packetsAtOnce;
  };
  // Full packets leave at once and the remainder waits for a flush: 16383 bytes send nothing yet,
  // 16384 send one packet, and 49162 send three with 10 bytes left over.
  for (const Case c : {Case{kMaxPacket - 1, 0}, Case{kMaxPacket, 1}, Case{3 * kMaxPacket + 10, 3}}) {
    SCOPED_TRACE(c.length);
    int session = -1;
    const int fd = openServer(&session);
    std::string data(static_cast<size_t>(c.length), '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + 1);
    int pushed = -1;
    ASSERT_EQ(quilPushData(session, data.data(), c.length, &pushed), 0);
    EXPECT_EQ(pushed, c.length);
    std::string expected;
    for (int i = 0; i < c.packetsAtOnce; i++) {
      expected += record(data.substr(static_cast<size_t>(i) * kMaxPacket, kMaxPacket));
    }
    EXPECT_EQ(readExactly(fd, expected.size()), expected);
    EXPECT_FALSE(somethingArrives(fd));
    // Gives 16383, 0 and 10 for the three cases. With 0 the flush has nothing to send, so no empty
    // packet may follow.
    const size_t rest = data.size() - static_cast<size_t>(c.packetsAtOnce) * kMaxPacket;
    ASSERT_EQ(quilFlushData(session), 0);
    if (rest > 0) {
      const std::string last = record(data.substr(data.size() - rest));
      EXPECT_EQ(readExactly(fd, last.size()), last);
    }
    EXPECT_EQ(quilFlushData(session), 0);  // nothing buffered: nothing written
    EXPECT_FALSE(somethingArrives(fd));
    EXPECT_EQ(quilDestroyObject(session), 0);
    forget(session);
  }
}

}  // namespace
}  // namespace sesstest

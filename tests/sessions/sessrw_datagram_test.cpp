// One PKI message per HTTP exchange: curl posts to a listening request/response session that
// reads the message through the datagram path and answers with it.
#include <thread>

#include "tests/sessions/session_peers.h"

namespace sesstest {
namespace {

using namespace qv;

// Runs the datagram path of a server session against a real HTTP client, then tests the limits of
// the write side directly. exchange() does one full round: it sets the compliance level and
// minimum length, starts curl, activates the session, and gathers the status, error text and
// reply. The tests compare these with the length that the protocol left in state().datagramLength,
// which is still readable after the session is gone.
class SessRwDatagram : public SessionTest {
 protected:
  struct Outcome {
    int status = 0;
    std::string error, response, headers;
  };
  // Posts body with curl to a fresh server session; the activation's status, the session's
  // error text and what curl received.
  Outcome exchange(const std::string& body, int minimum, int level = 2) {
    Outcome outcome;
    const std::string dir = makeTempDir();
    std::ofstream(dir + "/m.der", std::ios::binary) << body;
    // Set without a session, so it applies to the library as a whole; the end of this method puts
    // it back to 2 for later exchanges.
    EXPECT_EQ(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL, level), 0);
    // Must come before activation: serverExchange reads it then, and a value above 0 selects the
    // datagram path.
    state().datagramMinimum = minimum;
    const int server = create(QUIL_SESSION_RTCS_SERVER);
    const int port = freePort();
    EXPECT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_SERVER_PORT, port), 0);
    EXPECT_EQ(quilSetAttribute(server, QUIL_ATTR_OPT_NET_READTIMEOUT, 5), 0);
    // Started before activation, which handles the request in this thread and needs a client to
    // come. The time limit ends curl after 20 seconds if no answer arrives.
    const pid_t curl = spawn({"/usr/bin/timeout", "20", "/usr/bin/curl", "-s", "-o",
                              dir + "/out", "-D", dir + "/headers", "-H",
                              "Content-Type: application/pkixcmp", "--data-binary",
                              "@" + dir + "/m.der", "http://127.0.0.1:" + std::to_string(port) +
                              "/"},
                             dir + "/curl.log");
    outcome.status = quilSetAttribute(server, QUIL_ATTR_SESS_ACTIVE, 1);
    // Has to be read before the session is destroyed, since the text belongs to it.
    outcome.error = getString(server, QUIL_ATTR_GEN_ERRORMESSAGE);
    EXPECT_EQ(quilDestroyObject(server), 0);
    // Keeps TearDown from destroying the same handle again.
    forget(server);
    // Polls for at most 1000 times 10 ms, about ten seconds, so a stuck curl can't hang the test.
    for (int i = 0; i < 1000 && ::waitpid(curl, nullptr, WNOHANG) != curl; i++) ::usleep(10000);
    stopChild(curl);
    outcome.response = readFile(dir + "/out");
    outcome.headers = readFile(dir + "/headers");
    (void)std::system(("rm -rf " + dir).c_str());
    EXPECT_EQ(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL, 2), 0);
    return outcome;
  }
};

// The HTTP layer takes bodies of 32 bytes and more: a 40-byte SEQUENCE { INTEGER 5, OCTET STRING }.
const std::string kDer = std::string("\x30\x26\x02\x01\x05\x04\x21", 7) + std::string(33, 'a');

TEST_F(SessRwDatagram, CurlGetsTheMessageBackByteForByte) {
  if (!peerAvailable("/usr/bin/curl", "curl")) GTEST_SKIP() << "no curl";
  const Outcome outcome = exchange(kDer, 4);
  EXPECT_EQ(outcome.status, 0) << outcome.error;
  EXPECT_EQ(outcome.response, kDer);
  EXPECT_NE(outcome.headers.find("application/pkixcmp"), std::string::npos) << outcome.headers;
  // The minimum of 4 lies well below the 40 bytes sent, so the whole message must be counted.
  EXPECT_EQ(state().datagramLength, static_cast<int>(kDer.size()));
}

TEST_F(SessRwDatagram, BodiesOutOfShapeAreRefusedWithTheirTexts) {
  if (!peerAvailable("/usr/bin/curl", "curl")) GTEST_SKIP() << "no curl";
  struct Case {
    const char* name;
    std::string body;
    int minimum, level, status;
    std::string text;      // expected error text, when refused
    int acceptedLength;    // receiveBufEnd when accepted
  };
  const std::string notDer = "not an encoded object at all, forty bytes";
  // The rows separate the length check from the encoding check. Text that isn't DER is refused at
  // level 2 but taken whole at level 0, while the minimum still holds at level 0. For DER the
  // object's own length counts, not the body's: 60 bytes arrive in the fourth row, yet the 40-byte
  // object misses the minimum of 41. In the last row 48 bytes arrive and 40 are kept.
  for (const Case& c :
       {Case{"below the minimum at level 0", std::string(40, 'x'), 41, 0,
             QUIL_ERROR_UNDERFLOW, "Invalid PKI message length 40, should be 41 to 268435455", 0},
        Case{"not DER at level 2", notDer, 4, 2, QUIL_ERROR_BADDATA,
             "Invalid PKI message encoding", 0},
        Case{"not DER at level 0", notDer, 4, 0, 0, "", static_cast<int>(notDer.size())},
        Case{"DER object below the minimum", kDer + std::string(20, 'x'), 41, 2,
             QUIL_ERROR_UNDERFLOW, "Invalid PKI message length 40, should be 41 to 268435455", 0},
        Case{"DER with trailing bytes", kDer + "trailing", 4, 2, 0, "",
             static_cast<int>(kDer.size())}}) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = exchange(c.body, c.minimum, c.level);
    EXPECT_EQ(outcome.status, c.status) << outcome.error;
    if (c.status != 0) {
      EXPECT_EQ(outcome.error, c.text);
    } else {
      EXPECT_EQ(state().datagramLength, c.acceptedLength);
      // The reply holds only the accepted part, so trailing bytes must not come back.
      EXPECT_EQ(outcome.response, c.body.substr(0, static_cast<size_t>(c.acceptedLength)));
    }
  }
}

// The write side's own limits, checked before anything reaches the network.
TEST_F(SessRwDatagram, WriteLimitsAreInternalErrors) {
  const int session = create(QUIL_SESSION_RTCS);
  SessionInfo* info = sessionRecord(session);
  ASSERT_NE(info, nullptr);
  std::vector<uint8_t> buffer(8192, 0x30);
  // Lends the session the test's own memory, because this session is never activated.
  info->receiveBuffer = buffer.data();
  const std::string longType(65, 'a');
  struct Case {
    int length;
    const std::string type;
  };
  // Each row breaks one limit: a message of 4 bytes is too short, a type of 65 characters too
  // long, and an empty type is refused too.
  for (const Case& c : {Case{4, "application/pkixcmp"}, Case{100, longType}, Case{100, ""}}) {
    info->receiveBufEnd = c.length;
    // EXPECT rather than ASSERT, so a failure still reaches the lines below that take the buffer
    // back.
    EXPECT_EQ(writePkiDatagram(info, c.type.c_str(), static_cast<int32_t>(c.type.size())),
              QUIL_ERROR_INTERNAL)
        << c.length << " " << c.type.size();
  }
  // The vector is gone by the time TearDown destroys the session, which must not find a pointer
  // into it.
  info->receiveBuffer = nullptr;
  info->receiveBufEnd = 0;
}

}  // namespace
}  // namespace sesstest

// Activation: what each side must have, the time-outs it settles, a handshake that pauses for an
// authentication answer, and the data messages before and after.
#include <sys/socket.h>

#include <functional>
#include <thread>

#include "tests/sessions/session_test_support.h"

namespace sesstest {
namespace {

using namespace qv;

// Both ends of a connected pair; the session gets one end as the caller's socket.
struct SocketPair {
  // The -1 marks an end that was never opened, so the destructor skips it if socketpair fails.
  int fds[2] = {-1, -1};
  // A constructor can't use the ASSERT macros, which return from the function, so a failure is
  // only recorded here.
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  // Closes both ends, including the one a session was given, so the pair has to stay in scope
  // while the test works with that session.
  ~SocketPair() {
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

class SessionActivate : public SessionTest {
 protected:
  // Setting the attribute runs the whole activation, and its status is the result. After a paused
  // handshake the same call resumes it.
  int activate(int session) { return quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1); }
};

TEST_F(SessionActivate, EachMissingAttributeIsNamed) {
  // The two needs are flags written into the protocol's description, prepare supplies whatever an
  // earlier check would otherwise report first, and locus is the attribute the error must name.
  // The last case sets no flags: a user name alone makes a server ask for a password.
  struct Case {
    const char* what;
    int type;
    int32_t clientNeeds, serverNeeds;
    std::function<void(int)> prepare;
    int locus;
  };
  // Gets a client past the check for a name or socket, so that the next missing attribute is the
  // one reported.
  const auto withName = [](int s) {
    ASSERT_EQ(setString(s, QUIL_ATTR_SESS_SERVER_NAME, "h.example"), 0);
  };
  const Case cases[] = {
      {"no name or socket", QUIL_SESSION_SSL, 0, 0, [](int) {}, QUIL_ATTR_SESS_SERVER_NAME},
      {"user name", QUIL_SESSION_SSL, REQATTR_USERNAME, 0, withName, QUIL_ATTR_SESS_USERNAME},
      {"password", QUIL_SESSION_SSL, REQATTR_PASSWORD, 0, withName, QUIL_ATTR_SESS_PASSWORD},
      {"client key", QUIL_SESSION_SSL, REQATTR_PRIVKEY, 0, withName, QUIL_ATTR_SESS_PRIVATEKEY},
      {"request", QUIL_SESSION_OCSP, REQATTR_REQUEST, 0, withName, QUIL_ATTR_SESS_REQUEST},
      {"server key", QUIL_SESSION_SSL_SERVER, 0, REQATTR_PRIVKEY, [](int) {},
       QUIL_ATTR_SESS_PRIVATEKEY},
      {"keyset", QUIL_SESSION_OCSP_SERVER, 0, REQATTR_KEYSET, [](int) {}, QUIL_ATTR_SESS_KEYSET},
      {"password after a user name", QUIL_SESSION_SSL_SERVER, 0, 0,
       [](int s) { ASSERT_EQ(setString(s, QUIL_ATTR_SESS_USERNAME, "alice"), 0); },
       QUIL_ATTR_SESS_PASSWORD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The choice relies on the order of the session type constants: types from QUIL_SESSION_RTCS
    // upwards use the request and response protocol.
    ProtocolInfo& info = c.type >= QUIL_SESSION_RTCS ? reqRespInfo() : streamInfo();
    info.clientReqAttrFlags = c.clientNeeds;
    info.serverReqAttrFlags = c.serverNeeds;
    const int session = create(c.type);
    c.prepare(session);
    EXPECT_EQ(activate(session), QUIL_ERROR_NOTINITED);
    EXPECT_EQ(errorLocus(session), (Locus{c.locus, QUIL_ERRTYPE_ATTR_ABSENT}));
    // The refusal comes before any buffer is allocated.
    EXPECT_EQ(sessionRecord(session)->receiveBuffer, nullptr);
    // The description is shared between sessions, so the needs are cleared and don't carry over to
    // sessions activated later.
    info.clientReqAttrFlags = info.serverReqAttrFlags = 0;
  }
}

TEST_F(SessionActivate, APasswordStandsInForAServerKey) {
  // The protocol demands a private key and the server never gets one; user name and password
  // together satisfy the demand.
  streamInfo().serverReqAttrFlags = REQATTR_PRIVKEY;
  const int port = freePort();
  const int server = create(QUIL_SESSION_SSL_SERVER);
  ASSERT_EQ(setString(server, QUIL_ATTR_SESS_USERNAME, "alice"), 0);
  ASSERT_EQ(setString(server, QUIL_ATTR_SESS_PASSWORD, "secret"), 0);
  ASSERT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_SERVER_PORT, port), 0);
  int client = -1;
  // Activating a server waits for a client, so the connection has to come from a second thread.
  // The client variable is read only after the join.
  std::thread peer([&] { client = connectPlain(port); });
  // EXPECT and not ASSERT: returning here with the thread still joinable would end the whole
  // program.
  EXPECT_EQ(activate(server), 0);
  peer.join();
  ASSERT_GE(client, 0);
  int value = 0;
  ASSERT_EQ(quilGetAttribute(server, QUIL_ATTR_SESS_CONNECTIONACTIVE, &value), 0);
  EXPECT_EQ(value, 1);
  ::close(client);
}

TEST_F(SessionActivate, AProtocolWithoutAnyPortIsAnInternalError) {
  const int session = create(QUIL_SESSION_SSL);
  ASSERT_EQ(setString(session, QUIL_ATTR_SESS_SERVER_NAME, "127.0.0.1"), 0);
  SessionInfo* record = sessionRecord(session);
  // A local copy with its port removed, so that the shared description stays as it is. No port is
  // set on the session either, which leaves activation with nothing to connect to.
  ProtocolInfo portless = streamInfo();
  portless.port = 0;
  record->protocolInfo.set(&portless);
  EXPECT_EQ(activate(session), QUIL_ERROR_INTERNAL);
  // The copy goes out of scope with this function, so the record must point at the shared
  // description again before it returns.
  record->protocolInfo.set(&streamInfo());
}

TEST_F(SessionActivate, TimeoutsComeFromTheOwnerAndTheHandshakeOpensTheSession) {
  SocketPair pair;
  const int session = create(QUIL_SESSION_SSL);
  int value = 0;
  int popped = 0;
  char buffer[16];
  // Reading before activation is an error; unlike a push, a pop doesn't activate the session.
  EXPECT_EQ(quilPopData(session, buffer, sizeof(buffer), &popped), QUIL_ERROR_NOTINITED);
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_NETWORKSOCKET, pair.fds[0]), 0);
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_OPT_NET_CONNECTTIMEOUT, 9), 0);
  ASSERT_EQ(quilGetAttribute(session, QUIL_ATTR_SESS_ACTIVE, &value), 0);
  EXPECT_EQ(value, 0);
  // The entry goes in marked as ephemeral. Activation has to clear that flag, which is checked at
  // the end.
  ASSERT_EQ(addSessionInfoEx(sessionRecord(session), QUIL_ATTR_SESS_SERVER_FINGERPRINT,
                             "01234567890123456789", 20, ATTR_FLAG_EPHEMERAL),
            0);
  ASSERT_EQ(activate(session), 0);
  struct Expected {
    int option, value;
  };
  // One set by the application stays; the others are the owner's options.
  for (const Expected e : {Expected{QUIL_ATTR_OPT_NET_CONNECTTIMEOUT, 9},
                           Expected{QUIL_ATTR_OPT_NET_READTIMEOUT, 15},
                           Expected{QUIL_ATTR_OPT_NET_WRITETIMEOUT, 5}}) {
    ASSERT_EQ(quilGetAttribute(session, e.option, &value), 0);
    EXPECT_EQ(value, e.value) << e.option;
  }
  // Open, with the read cipher context following the session.
  const SessionInfo* record = sessionRecord(session);
  ASSERT_EQ(quilGetAttribute(session, QUIL_ATTR_SESS_ACTIVE, &value), 0);
  EXPECT_EQ(value, 1);
  // -1 would mean that there is no context. The object table must also list it as the session's
  // dependent, not just the record.
  ASSERT_NE(record->readCipherContext, -1);
  EXPECT_EQ(getObjectTable()[session].dependentObject, record->readCipherContext);
  // The write position sits at the start offset, so the allocated buffer holds no data yet.
  EXPECT_EQ(record->sendBufPos, record->sendBufStartOfs);
  EXPECT_NE(record->sendBuffer, nullptr);
  // The record layer reads and writes what it can; activation fixed the attributes in place.
  EXPECT_NE(record->stream.flags & STREAM_FLAG_PARTIALREAD, 0);
  EXPECT_NE(record->stream.flags & STREAM_FLAG_PARTIALWRITE, 0);
  EXPECT_EQ(findSessionInfo(record, QUIL_ATTR_SESS_SERVER_FINGERPRINT)->flags.value, 0);
  // An open session can't be activated a second time.
  EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), QUIL_ERROR_PERMISSION);
}

TEST_F(SessionActivate, UnreadableOwnerOptionsGiveThirtySeconds) {
  SocketPair pair;
  const int session = create(QUIL_SESSION_SSL);
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_NETWORKSOCKET, pair.fds[0]), 0);
  SessionInfo* record = sessionRecord(session);
  // An owner that can't answer: the object's own handle is no user.
  state().makeReadContext = false;
  // The owner is swapped only for the activation and put back right after it. With no options to
  // read, each of the three time-outs falls back to 30 seconds.
  record->ownerHandle = session;
  ASSERT_EQ(activate(session), 0);
  record->ownerHandle = DEFAULT_USER_HANDLE;
  EXPECT_EQ(record->connectTimeout, 30);
  EXPECT_EQ(record->readTimeout, 30);
  EXPECT_EQ(record->writeTimeout, 30);
}

TEST_F(SessionActivate, APushActivatesAndAClosedPeerEndsEveryPush) {
  SocketPair pair;
  const int unnamed = create(QUIL_SESSION_SSL);
  int moved = 0;
  // The push tries to activate first and so fails with the same error and locus as a direct
  // activation without a server name.
  EXPECT_EQ(quilPushData(unnamed, "data", 4, &moved), QUIL_ERROR_NOTINITED);
  EXPECT_EQ(errorLocus(unnamed), (Locus{QUIL_ATTR_SESS_SERVER_NAME, QUIL_ERRTYPE_ATTR_ABSENT}));

  const int session = create(QUIL_SESSION_SSL);
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_NETWORKSOCKET, pair.fds[0]), 0);
  (void)quilPushData(session, "data", 4, &moved);
  // The push's own result is ignored above; what counts is that it left the session active.
  int value = 0;
  ASSERT_EQ(quilGetAttribute(session, QUIL_ATTR_SESS_CONNECTIONACTIVE, &value), 0);
  EXPECT_EQ(value, 1);
  // The flag is set by hand in place of a real close from the peer. Two pushes follow to show that
  // the state lasts and that neither reports any bytes as moved.
  setSessionFlag(sessionRecord(session), SESSION_FLAG_SENDCLOSED);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(quilPushData(session, "data", 4, &moved), QUIL_ERROR_COMPLETE);
    EXPECT_EQ(moved, 0);
  }
}

TEST_F(SessionActivate, APausedHandshakeWaitsForTheAuthenticationAnswer) {
  SocketPair pair;
  // Makes the test protocol's handshake stop with this status, which activation passes on while it
  // marks the session as partly open.
  state().handshakeStatus = QUIL_ENVELOPE_RESOURCE;
  const int session = create(QUIL_SESSION_SSL);
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_NETWORKSOCKET, pair.fds[0]), 0);
  EXPECT_EQ(activate(session), QUIL_ENVELOPE_RESOURCE);
  SessionInfo* record = sessionRecord(session);
  EXPECT_TRUE(hasSessionFlag(record, SESSION_FLAG_PARTIALOPEN));
  // Kept to show later that the second activation continues on this connection and doesn't open a
  // new one.
  const NetStreamInfo* connection = record->stream.netStream;
  // Trying again without an answer doesn't resume the handshake; the error names the missing
  // answer.
  EXPECT_EQ(activate(session), QUIL_ERROR_NOTINITED);
  EXPECT_EQ(errorLocus(session), (Locus{QUIL_ATTR_SESS_AUTHRESPONSE, QUIL_ERRTYPE_ATTR_ABSENT}));
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_AUTHRESPONSE, 1), 0);
  // The handshake is told to succeed only now, so the next activation depends on the answer just
  // given.
  state().handshakeStatus = 0;
  ASSERT_EQ(activate(session), 0);
  EXPECT_FALSE(hasSessionFlag(record, SESSION_FLAG_PARTIALOPEN));
  EXPECT_TRUE(hasSessionFlag(record, SESSION_FLAG_OPEN));
  EXPECT_EQ(record->stream.netStream, connection) << "the connection was opened again";
}

TEST_F(SessionActivate, AFailedHandshakeLeavesTheSessionClosed) {
  SocketPair pair;
  // Unlike a pause, a real error ends the attempt: the caller gets the handshake's own status and
  // the connection doesn't count as active.
  state().handshakeStatus = QUIL_ERROR_BADDATA;
  const int session = create(QUIL_SESSION_SSL);
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_NETWORKSOCKET, pair.fds[0]), 0);
  EXPECT_EQ(activate(session), QUIL_ERROR_BADDATA);
  int value = 0;
  ASSERT_EQ(quilGetAttribute(session, QUIL_ATTR_SESS_CONNECTIONACTIVE, &value), 0);
  EXPECT_EQ(value, 0);
}

TEST_F(SessionActivate, AClosedPortIsRefusedWithItsText) {
  // Nobody listens on this port, so the connection attempt on the loopback address is refused at
  // once and needs no time-out.
  const int port = freePort();
  const int session = create(QUIL_SESSION_SSL);
  ASSERT_EQ(setString(session, QUIL_ATTR_SESS_SERVER_NAME, "127.0.0.1"), 0);
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, port), 0);
  EXPECT_EQ(activate(session), QUIL_ERROR_PERMISSION);
  int status = 0;
  // The status code alone doesn't explain the cause, so the session must also keep a readable
  // message about the refusal.
  const std::string text = getString(session, QUIL_ATTR_GEN_ERRORMESSAGE, &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(text.find("rejected"), std::string::npos) << text;
}

}  // namespace
}  // namespace sesstest

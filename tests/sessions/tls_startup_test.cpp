// The TLS handshake driver with stand-in phases: a resumed session, the failure path of every
// phase, the pause for a manual certificate check and its resumption, and a shutdown while the
// handshake is parked.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>

#include "core/kernel/kernel.h"
#include "tests/sessions/tls_test_support.h"

namespace tlstest {
namespace {

using namespace qv;
using sesstest::liveObjects;
using sesstest::sessionRecord;

// Runs the handshake driver with its phases replaced by lambdas in seams(), so that each outcome
// can be chosen by a test. SetUp installs phases that succeed, client() or server() makes a
// session on one end of a socket pair, and activating it runs initCrypt, begin, exchange and
// complete in turn. The tests then compare the record, the alerts and delays noted in seams(), and
// the count of live objects with what that path should leave. The marker below travels in the
// handshake state to show that it survives being parked.
constexpr uint8_t kMarker[8] = {'p', 'a', 'r', 'k', 'e', 'd', '!', 0};

// Asks the system device through a kernel message for a context with the session's owner. A
// failure gives -1, the same value that noContextsLeft takes as no context.
int32_t makeContext(const SessionInfo* sessionInfo, int32_t algorithm) {
  CreateObjectInfo info;
  setMessageCreateObjectInfo(&info, algorithm);
  info.ownerHandle = sessionInfo->ownerHandle;
  const int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE,
                                         internalMessage(MSG_DEV_CREATE_OBJECT), &info,
                                         OBJTYPE_CONTEXT);
  return status == 0 ? info.objectHandle : -1;
}

class TlsStartup : public TlsTest {
 protected:
  void SetUp() override {
    TlsTest::SetUp();
    // A connected pair replaces the network, so activation needs neither a listener nor a connect.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
    seams().installed = true;
    // Just the transcript hash is made here. It belongs to the handshake state rather than the
    // session, so its release shows in the live object count and not in noContextsLeft.
    seams().initCrypt = [](SessionInfo* s, SSLHandshakeInfo* h) {
      h->sha1Context = makeContext(s, QUIL_ALGO_SHA1);
      return h->sha1Context != -1 ? 0 : QUIL_ERROR_MEMORY;
    };
    // A result of 0 sends the driver on to the key exchange; a test returns QUIL_STATUS_SPECIAL
    // instead to take the resumed path.
    seams().begin = [](SessionInfo*, SSLHandshakeInfo*) { return 0; };
    // What a key exchange leaves: the peer's key and the four record contexts.
    seams().exchange = [](SessionInfo* s, SSLHandshakeInfo* h) {
      s->keyexContext = makeContext(s, QUIL_ALGO_RSA);
      s->readCipherContext = makeContext(s, QUIL_ALGO_AES);
      s->writeCipherContext = makeContext(s, QUIL_ALGO_AES);
      s->readMacContext = makeContext(s, QUIL_ALGO_HMAC_SHA1);
      s->writeMacContext = makeContext(s, QUIL_ALGO_HMAC_SHA1);
      // The session ID field serves as the carrier: complete compares it with the marker, so a
      // handshake state that was lost or altered on the way is noticed.
      memcpy(h->sessionID, kMarker, sizeof(kMarker));
      return 0;
    };
    // The lambda holds this, so completeStatus_ is read when the phase runs and a test can set it
    // at any time before activation.
    seams().complete = [this](SessionInfo*, SSLHandshakeInfo* h, bool client, bool resumed) {
      completions_++;
      sawClient_ = client;
      sawResumed_ = resumed;
      sawMarker_ = memcmp(h->sessionID, kMarker, sizeof(kMarker)) == 0;
      return completeStatus_;
    };
  }
  void TearDown() override {
    // The base's tear-down runs while both sockets are still open.
    TlsTest::TearDown();
    ::close(pair_[0]);
    ::close(pair_[1]);
  }
  int client() {
    const int session = create(QUIL_SESSION_SSL);
    // The session gets a socket that is already connected, so no server name or port is set.
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_NETWORKSOCKET, pair_[0]), 0);
    return session;
  }
  // A server with a key and certificate, whose key exchange also leaves the client's certificate.
  int server() {
    const int session = create(QUIL_SESSION_SSL_SERVER);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_NETWORKSOCKET, pair_[0]), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, rsaKeyWithCert("leaf")), 0);
    // The earlier exchange is copied and captured by value, since the wrapper runs after this
    // function has returned. The wrapper imports the client's certificate and then lets the
    // earlier exchange make the contexts.
    const auto savedExchange = seams().exchange;
    seams().exchange = [savedExchange](SessionInfo* s, SSLHandshakeInfo* h) {
      const Bytes der = pki().der("signonly");
      CreateObjectInfo info;
      setMessageCreateObjectInfo(&info, QUIL_CERTTYPE_CERTIFICATE);
      info.ownerHandle = s->ownerHandle;
      // The info points into der, which therefore has to live until the message has been answered.
      info.strArg1 = der.data();
      info.strArgLen1 = static_cast<int32_t>(der.size());
      if (krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT_INDIRECT),
                          &info, OBJTYPE_CERTIFICATE) != 0) {
        return QUIL_ERROR_BADDATA;
      }
      s->peerAuthContext = info.objectHandle;
      return savedExchange(s, h);
    };
    return session;
  }
  static bool noContextsLeft(const SessionInfo* s) {
    return s->keyexContext == -1 && s->readCipherContext == -1 && s->writeCipherContext == -1 &&
           s->readMacContext == -1 && s->writeMacContext == -1;
  }

  // The session gets the first socket; the second is held open as its peer.
  int pair_[2] = {-1, -1};
  int completions_ = 0;
  bool sawClient_ = false, sawResumed_ = false, sawMarker_ = false;
  int32_t completeStatus_ = 0;
};

TEST_F(TlsStartup, AResumedSessionSkipsTheKeyExchange) {
  seams().begin = [](SessionInfo*, SSLHandshakeInfo*) { return QUIL_STATUS_SPECIAL; };
  // Exchange must not run here; the flag would show it if it did.
  bool exchanged = false;
  seams().exchange = [&exchanged](SessionInfo*, SSLHandshakeInfo*) {
    exchanged = true;
    return 0;
  };
  const int session = client();
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), 0);
  const SessionInfo* record = sessionRecord(session);
  EXPECT_TRUE(hasSessionFlag(record, SESSION_FLAG_OPEN));
  EXPECT_TRUE(hasSessionFlag(record, SESSION_FLAG_RESUMED));
  EXPECT_FALSE(exchanged);
  EXPECT_EQ(completions_, 1);
  EXPECT_TRUE(sawClient_);
  EXPECT_TRUE(sawResumed_);
  EXPECT_EQ(seams().delays, 0);
  // The transcript hash went with the handshake state.
  EXPECT_EQ(liveObjects(), baseline_ + 1);
  ASSERT_EQ(quilDestroyObject(session), 0);
  forget(session);
  // A session that was open says goodbye with level 1, warning, and description 0, close_notify.
  EXPECT_EQ(seams().alerts, (std::vector<std::pair<int32_t, int32_t>>{{1, 0}}));
}

// Each row makes one phase fail and expects a single fatal alert, the contexts gone and the
// session not open.
TEST_F(TlsStartup, EveryFailingPhaseSendsOneAlertAndKeepsNothing) {
  enum Phase { INIT, BEGIN, EXCHANGE, COMPLETE };
  struct Case {
    const char* what;
    Phase phase;
    int32_t failAlert;  // what the phase sets before it fails
    int32_t expectedAlert;
    int32_t expectedDelays;
  };
  // An alert that a failing phase has set is sent as it is, so 47 stays 47, and 0 becomes 40,
  // handshake_failure. In the completion row the exchange sets 51 and succeeds, yet 40 is
  // expected: that choice doesn't carry over into a failure of completion. Just the hash set-up
  // fails without a delay.
  const Case cases[] = {
      {"hash set-up", INIT, 0, 40, 0},
      {"begin, illegal parameter", BEGIN, 47, 47, 1},
      {"begin, no alert chosen", BEGIN, 0, 40, 1},
      {"key exchange, bad certificate", EXCHANGE, 42, 42, 1},
      {"completion", COMPLETE, 51, 40, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seams().alerts.clear();
    seams().delays = 0;
    const int32_t failAlert = c.failAlert;
    const auto fail = [failAlert](SessionInfo*, SSLHandshakeInfo* h) {
      h->failAlertType = failAlert;
      return QUIL_ERROR_BADDATA;
    };
    // All three are saved before a row replaces one, so that each row starts from the phases that
    // SetUp installed.
    const auto savedInit = seams().initCrypt, savedBegin = seams().begin,
               savedExchange = seams().exchange;
    completeStatus_ = 0;
    if (c.phase == INIT) seams().initCrypt = fail;
    if (c.phase == BEGIN) seams().begin = fail;
    if (c.phase == EXCHANGE) {
      // The normal exchange runs first, so its five contexts exist when the phase fails and there
      // is something to clean up.
      seams().exchange = [savedExchange, fail](SessionInfo* s, SSLHandshakeInfo* h) {
        (void)savedExchange(s, h);
        return fail(s, h);
      };
    }
    if (c.phase == COMPLETE) {
      seams().exchange = [savedExchange, failAlert](SessionInfo* s, SSLHandshakeInfo* h) {
        h->failAlertType = failAlert;
        return savedExchange(s, h);
      };
      completeStatus_ = QUIL_ERROR_BADDATA;
    }
    const int session = client();
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), QUIL_ERROR_BADDATA);
    const SessionInfo* record = sessionRecord(session);
    EXPECT_FALSE(hasSessionFlag(record, SESSION_FLAG_OPEN));
    EXPECT_TRUE(noContextsLeft(record));
    // The one object above the baseline is the session itself.
    EXPECT_EQ(liveObjects(), baseline_ + 1) << "contexts left behind";
    EXPECT_EQ(seams().delays, c.expectedDelays);
    EXPECT_EQ(seams().alerts,
              (std::vector<std::pair<int32_t, int32_t>>{{2, c.expectedAlert}}));
    // Nothing more goes out when the session closes.
    ASSERT_EQ(quilDestroyObject(session), 0);
    forget(session);
    // The fatal alert was the last word: a close_notify here would make the count 2.
    EXPECT_EQ(seams().alerts.size(), 1u);
    seams().initCrypt = savedInit;
    seams().begin = savedBegin;
    seams().exchange = savedExchange;
  }
}

TEST_F(TlsStartup, AManualCheckParksTheHandshakeUntilTheAnswer) {
  if (!needOpenssl()) return;
  const int session = server();
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_TLS_OPTIONS, 0x08), 0);
  // The envelope status means that the handshake is waiting for the application, not that it
  // failed.
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), QUIL_ENVELOPE_RESOURCE);
  SessionInfo* record = sessionRecord(session);
  EXPECT_TRUE(hasSessionFlag(record, SESSION_FLAG_PARTIALOPEN));
  EXPECT_EQ(completions_, 0);

  // Parked in the send buffer, above 1024 and below its last 512 bytes.
  const auto* place = static_cast<const uint8_t*>(sslSessionInfo(record)->savedHandshake.get());
  ASSERT_NE(place, nullptr);
  const ptrdiff_t offset = place - record->sendBuffer;
  EXPECT_GT(offset, 1024);
  EXPECT_LT(offset, record->sendBufSize - 512);
  // The check above bounds where the parked state starts; this one makes sure that its last byte
  // is still inside the buffer.
  EXPECT_LE(offset + static_cast<ptrdiff_t>(sizeof(SSLHandshakeInfo)), record->sendBufSize);

  // The application looks at the client's certificate, then accepts it.
  int peerCert = -1;
  ASSERT_EQ(quilGetAttribute(session, QUIL_ATTR_SESS_RESPONSE, &peerCert), 0);
  EXPECT_EQ(peerCert, record->peerAuthContext);
  const Bytes expected = pki().fingerprint("signonly", false);
  EXPECT_EQ(sesstest::getString(peerCert, QUIL_ATTR_CERT_FINGERPRINT_SHA1),
            std::string(expected.begin(), expected.end()));
  // The application gives up its handle before the handshake goes on, and the session must still
  // be able to finish.
  ASSERT_EQ(quilDestroyObject(peerCert), 0);
  // A second activation without an answer is refused but must leave the handshake parked, since
  // the same session is accepted and opened below.
  EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), QUIL_ERROR_NOTINITED)
      << "no answer yet";
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_AUTHRESPONSE, 1), 0);
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), 0);

  EXPECT_TRUE(hasSessionFlag(record, SESSION_FLAG_OPEN));
  EXPECT_FALSE(hasSessionFlag(record, SESSION_FLAG_PARTIALOPEN));
  EXPECT_EQ(completions_, 1);
  EXPECT_TRUE(sawMarker_) << "the handshake came back as it was parked";
  EXPECT_FALSE(sawClient_);
  EXPECT_FALSE(sawResumed_);
  EXPECT_EQ(sslSessionInfo(record)->savedHandshake.get(), nullptr);
  // The pointer taken while the handshake was parked still leads into the send buffer of the live
  // record, so the old place can be read after the handshake has moved out.
  bool wiped = true;
  for (size_t i = 0; i < sizeof(SSLHandshakeInfo); i++) wiped = wiped && place[i] == 0;
  EXPECT_TRUE(wiped) << "the parking place is zeroed";
  EXPECT_EQ(seams().delays, 0);
  EXPECT_TRUE(seams().alerts.empty());
}

TEST_F(TlsStartup, AShutdownWhileParkedAnswersWithTheFatalAlert) {
  for (const int32_t failAlert : {0, 42}) {
    SCOPED_TRACE(failAlert);
    seams().alerts.clear();
    const auto savedExchange = seams().exchange;
    // The alert is chosen before the pause, so it has to be parked with the rest of the handshake
    // state and found again at shutdown.
    seams().exchange = [savedExchange, failAlert](SessionInfo* s, SSLHandshakeInfo* h) {
      h->failAlertType = failAlert;
      return savedExchange(s, h);
    };
    const int session = client();
    ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_TLS_OPTIONS, 0x08), 0);
    ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), QUIL_ENVELOPE_RESOURCE);
    ASSERT_EQ(quilDestroyObject(session), 0);
    forget(session);
    EXPECT_EQ(completions_, 0);
    // With 0 the shutdown sends the default, {2, 40}; with 42 it sends {2, 42}.
    EXPECT_EQ(seams().alerts,
              (std::vector<std::pair<int32_t, int32_t>>{{2, failAlert != 0 ? failAlert : 40}}));
    // The parked transcript hash is released with the session.
    EXPECT_EQ(liveObjects(), baseline_);
    // Without this the wrappers would nest: in the second pass the outer one would set 42, the
    // inner one would put back 0, and 40 would be sent.
    seams().exchange = savedExchange;
  }
}

}  // namespace
}  // namespace tlstest

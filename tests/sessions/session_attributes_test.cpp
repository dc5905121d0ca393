// The attributes a session answers itself: user names and passwords, the caller's socket, the
// buffer size, keys, versions, authentication answers and the values that are never per session.
#include <fcntl.h>
#include <sys/socket.h>

#include <cstring>

#include "encodings/encodings.h"
#include "tests/sessions/session_test_support.h"

namespace sesstest {
namespace {

using namespace qv;

// Drives a session's attributes through the public quil calls and judges each outcome by the
// returned status, the error locus and type left on the session, and the SessionInfo record behind
// the handle. Sessions come from the inherited create(), while keys and other contexts are handed
// to keep(). A test that destroys an object itself calls forget() on it straight afterwards. Where
// a test needs the protocol to behave differently, it changes state(), streamInfo() or
// reqRespInfo() before the session call that has to see the change.
class SessionAttributes : public SessionTest {
 protected:
  // A private RSA key of 1024 bits with a label, owned by the test.
  int makeKey() {
    int key = -1;
    EXPECT_EQ(quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_RSA), 0);
    // The length 11 counts the characters of "session key" without the terminating zero.
    EXPECT_EQ(quilSetAttributeString(key, QUIL_ATTR_CTX_LABEL, "session key", 11), 0);
    // The size is in bytes, 128 * 8 = 1024 bits, and has to be set before the key is generated.
    EXPECT_EQ(quilSetAttribute(key, QUIL_ATTR_CTX_KEYSIZE, 128), 0);
    EXPECT_EQ(quilGenerateKey(key), 0);
    // keep() hands the same handle back, so the caller gets a key that the fixture already looks
    // after.
    return keep(key);
  }
};

TEST_F(SessionAttributes, AClientPasswordNeedsItsUserNameFirstAndKeepsOnePair) {
  const int session = create(QUIL_SESSION_SSL);
  // The locus names the missing user name, not the password that was being set, so the caller
  // learns what to supply first.
  EXPECT_EQ(setString(session, QUIL_ATTR_SESS_PASSWORD, "secret"), QUIL_ERROR_NOTINITED);
  EXPECT_EQ(errorLocus(session), (Locus{QUIL_ATTR_SESS_USERNAME, QUIL_ERRTYPE_ATTR_ABSENT}));
  ASSERT_EQ(setString(session, QUIL_ATTR_SESS_USERNAME, "alice"), 0);
  ASSERT_EQ(setString(session, QUIL_ATTR_SESS_PASSWORD, "secret"), 0);
  // A client holds a single pair, so a second name is refused even though the first pair is
  // complete. A server accepts one at this point.
  EXPECT_EQ(setString(session, QUIL_ATTR_SESS_USERNAME, "bob"), QUIL_ERROR_INITED);
  EXPECT_EQ(errorLocus(session), (Locus{QUIL_ATTR_SESS_USERNAME, QUIL_ERRTYPE_ATTR_PRESENT}));
  EXPECT_EQ(setString(session, QUIL_ATTR_SESS_PASSWORD, "other"), QUIL_ERROR_INITED);
  EXPECT_EQ(errorLocus(session), (Locus{QUIL_ATTR_SESS_PASSWORD, QUIL_ERRTYPE_ATTR_PRESENT}));
  // The refused "bob" has not overwritten the stored name.
  EXPECT_EQ(getString(session, QUIL_ATTR_SESS_USERNAME), "alice");
  // Deleted, the pair can be set again.
  ASSERT_EQ(quilDeleteAttribute(session, QUIL_ATTR_SESS_PASSWORD), 0);
  // The second delete finds nothing, which proves that the first one really removed the password.
  EXPECT_EQ(quilDeleteAttribute(session, QUIL_ATTR_SESS_PASSWORD), QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(errorLocus(session), (Locus{QUIL_ATTR_SESS_PASSWORD, QUIL_ERRTYPE_ATTR_ABSENT}));
}

// A server collects several name and password pairs in one list, so whether a name is accepted
// depends on whether the name before it already has its password.
TEST_F(SessionAttributes, AServerKeepsPairsAndRefusesRepeatsAndUnpairedNames) {
  const int session = create(QUIL_SESSION_SSL_SERVER);
  ASSERT_EQ(setString(session, QUIL_ATTR_SESS_USERNAME, "alice"), 0);
  // "alice" has no password yet, so another name is refused as INITED. Once "pw-alice" is in,
  // "bob" is accepted.
  EXPECT_EQ(setString(session, QUIL_ATTR_SESS_USERNAME, "bob"), QUIL_ERROR_INITED);
  EXPECT_EQ(errorLocus(session), (Locus{QUIL_ATTR_SESS_USERNAME, QUIL_ERRTYPE_ATTR_PRESENT}));
  ASSERT_EQ(setString(session, QUIL_ATTR_SESS_PASSWORD, "pw-alice"), 0);
  ASSERT_EQ(setString(session, QUIL_ATTR_SESS_USERNAME, "bob"), 0);
  ASSERT_EQ(setString(session, QUIL_ATTR_SESS_PASSWORD, "pw-bob"), 0);
  // Every stored name has its password here, so the refusal is for the repeat alone and has its
  // own status, DUPLICATE instead of INITED.
  EXPECT_EQ(setString(session, QUIL_ATTR_SESS_USERNAME, "alice"), QUIL_ERROR_DUPLICATE);
  EXPECT_EQ(errorLocus(session), (Locus{QUIL_ATTR_SESS_USERNAME, QUIL_ERRTYPE_ATTR_PRESENT}));
  // The refused "alice" opened no new pair, so this password has no name to belong to.
  EXPECT_EQ(setString(session, QUIL_ATTR_SESS_PASSWORD, "pw-3"), QUIL_ERROR_NOTINITED);
  const SessionInfo* info = sessionRecord(session);
  EXPECT_EQ(checkMissingInfo(info->attributeList.get(), true), 0);
  int pairs = 0;
  // The search resumes at the item after each match, so a name is counted once and the passwords
  // in between are passed over.
  for (const SessionAttributeItem* item = findSessionInfo(info, QUIL_ATTR_SESS_USERNAME);
       item != nullptr; item = findSessionInfoNext(item->next.get(), QUIL_ATTR_SESS_USERNAME)) {
    pairs++;
  }
  // Only "alice" and "bob" were stored; the refused names and the refused password add nothing to
  // the list.
  EXPECT_EQ(pairs, 2);
}

TEST_F(SessionAttributes, PkiUserTextMustDecodeAndIsKeptAsText) {
  const int session = create(QUIL_SESSION_SCEP);
  const uint8_t userId[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  char text[64];
  int32_t textLength = 0;
  ASSERT_EQ(encodePKIUserValue(text, sizeof(text), &textLength, userId, 9, 3), 0);
  // The string is built from the returned length, so it doesn't depend on the encoder ending the
  // text with a zero.
  std::string good(text, static_cast<size_t>(textLength));
  std::string bad = good;
  // An 'A' becomes 'B' and anything else becomes 'A', so the first character changes whatever the
  // encoder produced.
  bad[0] = bad[0] == 'A' ? 'B' : 'A';  // the same form, a broken check value
  // The broken text must still look like an encoded value. Otherwise it would count as a plain
  // name and the refusal below would test nothing.
  ASSERT_EQ(isPKIUserValue(bad.data(), static_cast<int32_t>(bad.size())), TRUE_WORD);
  EXPECT_EQ(setString(session, QUIL_ATTR_SESS_USERNAME, bad), QUIL_ERROR_BADDATA);
  EXPECT_EQ(errorLocus(session), (Locus{QUIL_ATTR_SESS_USERNAME, QUIL_ERRTYPE_ATTR_VALUE}));
  // This also shows that the refused text left no name behind, since a name already present would
  // block this one.
  ASSERT_EQ(setString(session, QUIL_ATTR_SESS_USERNAME, good), 0);
  const SessionAttributeItem* item =
      findSessionInfo(sessionRecord(session), QUIL_ATTR_SESS_USERNAME);
  ASSERT_NE(item, nullptr);
  // The flag records that the text is an encoded value, while the stored bytes remain the text
  // itself and not the nine bytes it decodes to.
  EXPECT_EQ(item->flags.value, ATTR_FLAG_ENCODEDVALUE);
  EXPECT_EQ(std::string(static_cast<const char*>(item->value), item->valueLength), good);
  // Plain text of that length is a plain name.
  const int other = create(QUIL_SESSION_SCEP);
  ASSERT_EQ(setString(other, QUIL_ATTR_SESS_USERNAME, "plain user name!"), 0);
  // A flag value of 0 means the name was stored without ATTR_FLAG_ENCODEDVALUE, so it was not
  // taken for an encoded value.
  EXPECT_EQ(findSessionInfo(sessionRecord(other), QUIL_ATTR_SESS_USERNAME)->flags.value, 0);
}

TEST_F(SessionAttributes, TimeoutsAreUnsetUntilSetOrActivated) {
  const int session = create(QUIL_SESSION_SSL);
  // The three options share one session, and each must start out unset although the ones before it
  // were set and deleted.
  for (const int option : {QUIL_ATTR_OPT_NET_CONNECTTIMEOUT, QUIL_ATTR_OPT_NET_READTIMEOUT,
                           QUIL_ATTR_OPT_NET_WRITETIMEOUT}) {
    int value = 0;
    // An unset timeout is reported as NOTINITED, so no default value is passed off as something
    // the application chose.
    EXPECT_EQ(quilGetAttribute(session, option, &value), QUIL_ERROR_NOTINITED) << option;
    EXPECT_EQ(errorLocus(session), (Locus{option, QUIL_ERRTYPE_ATTR_ABSENT}));
    // No access row lets an application delete them; the session's own code may.
    EXPECT_EQ(deleteSessionAttribute(sessionRecord(session), option), QUIL_ERROR_NOTFOUND);
    ASSERT_EQ(quilSetAttribute(session, option, 7), 0);
    EXPECT_EQ(quilGetAttribute(session, option, &value), 0);
    EXPECT_EQ(value, 7);
    // Deleting takes the option back to its first state: the read below fails with NOTINITED again
    // and doesn't return the old 7.
    ASSERT_EQ(deleteSessionAttribute(sessionRecord(session), option), 0);
    EXPECT_EQ(quilGetAttribute(session, option, &value), QUIL_ERROR_NOTINITED);
  }
}

// A session is told where to connect either by a ready socket or by a server name and port.
// Whichever comes first shuts out the other, and the locus names the attribute already present,
// not the one refused.
TEST_F(SessionAttributes, SocketNameAndPortExcludeEachOther) {
  int pair[2];
  // A connected local pair gives two real descriptors without any network, and pair[1] later shows
  // whether pair[0] still carries data.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int withSocket = create(QUIL_SESSION_SSL);
  ASSERT_EQ(quilSetAttribute(withSocket, QUIL_ATTR_SESS_NETWORKSOCKET, pair[0]), 0);
  EXPECT_EQ(quilSetAttribute(withSocket, QUIL_ATTR_SESS_SERVER_PORT, 4433), QUIL_ERROR_INITED);
  EXPECT_EQ(errorLocus(withSocket),
            (Locus{QUIL_ATTR_SESS_NETWORKSOCKET, QUIL_ERRTYPE_ATTR_PRESENT}));
  EXPECT_EQ(setString(withSocket, QUIL_ATTR_SESS_SERVER_NAME, "host.example"), QUIL_ERROR_INITED);
  EXPECT_EQ(errorLocus(withSocket),
            (Locus{QUIL_ATTR_SESS_NETWORKSOCKET, QUIL_ERRTYPE_ATTR_PRESENT}));
  // The same rule in the other direction: with the name set first, the socket is the one refused.
  const int withName = create(QUIL_SESSION_SSL);
  ASSERT_EQ(setString(withName, QUIL_ATTR_SESS_SERVER_NAME, "host.example"), 0);
  EXPECT_EQ(quilSetAttribute(withName, QUIL_ATTR_SESS_NETWORKSOCKET, pair[1]), QUIL_ERROR_INITED);
  EXPECT_EQ(errorLocus(withName), (Locus{QUIL_ATTR_SESS_SERVER_NAME, QUIL_ERRTYPE_ATTR_PRESENT}));

  // The caller's descriptor outlives the session and still works.
  ASSERT_EQ(quilDestroyObject(withSocket), 0);
  // The session is already gone, so the fixture must not go on treating it as an object to clean
  // up.
  forget(withSocket);
  // F_GETFD fails with -1 on a closed descriptor, so this tells whether pair[0] is still open
  // without moving any data.
  EXPECT_NE(::fcntl(pair[0], F_GETFD), -1);
  // An open descriptor alone isn't enough: after a shutdown it would stay open but could no longer
  // send. One byte across the pair proves that the connection is intact.
  ASSERT_EQ(::send(pair[0], "x", 1, 0), 1);
  char byte = 0;
  EXPECT_EQ(::recv(pair[1], &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'x');
  ::close(pair[0]);
  ::close(pair[1]);

  // A closed descriptor is refused and leaves nothing set.
  const int withClosed = create(QUIL_SESSION_SSL);
  // pair[0] still holds the number of the descriptor closed just above. Any negative status will
  // do, since only the refusal matters here.
  EXPECT_LT(quilSetAttribute(withClosed, QUIL_ATTR_SESS_NETWORKSOCKET, pair[0]), 0);
  // -1 is the value of a session without a socket, the same as right after creation.
  EXPECT_EQ(sessionRecord(withClosed)->networkSocket, -1);
}

TEST_F(SessionAttributes, BufferSizeCoversTheProtocolsPacketsAndFreezesWithTheBuffers) {
  struct Case {
    int type, size, expected;
  };
  // The SSL sizes sit on both sides of the limit: 16895 is one byte short and 16896 just fits.
  const Case cases[] = {
      {QUIL_SESSION_SSL, 8192, QUIL_ERROR_PARAM3},  // below the stream protocol's 16896
      {QUIL_SESSION_SSL, 16895, QUIL_ERROR_PARAM3},
      {QUIL_SESSION_SSL, 16896, 0},
      {QUIL_SESSION_SSL, 65536, 0},
      {QUIL_SESSION_SSH, 8192, QUIL_ERROR_PARAM3},
      {QUIL_SESSION_OCSP, 8192, 0},  // request/response: any buffer
      {QUIL_SESSION_OCSP, 100000, 0},
  };
  for (const Case& c : cases) {
    const int session = create(c.type);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_GEN_BUFFERSIZE, c.size), c.expected)
        << c.type << "/" << c.size;
    int size = 0;
    ASSERT_EQ(quilGetAttribute(session, QUIL_ATTR_GEN_BUFFERSIZE, &size), 0);
    // A refused size leaves the old one in place: SSL asked for 8192 still reads 16896. An
    // accepted size reads back as given, so SSL gives 65536 and OCSP 100000.
    EXPECT_EQ(size, c.expected == 0 ? c.size : (c.type == QUIL_SESSION_OCSP ? 8192 : 16896));
    const SessionInfo* info = sessionRecord(session);
    // A stream protocol's send buffer follows the same size. Request/response sessions are left
    // out because their sendBufSize is QUIL_UNUSED.
    if (c.type != QUIL_SESSION_OCSP) { EXPECT_EQ(info->sendBufSize, size); }
  }
  // A session whose handshake paused holds its buffers: their size stays.
  state().handshakeStatus = QUIL_ENVELOPE_RESOURCE;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int paused = create(QUIL_SESSION_SSL);
  ASSERT_EQ(quilSetAttribute(paused, QUIL_ATTR_SESS_NETWORKSOCKET, pair[0]), 0);
  // The handshake status set above comes back from activation, which leaves the session part way
  // through with its buffers in place.
  EXPECT_EQ(quilSetAttribute(paused, QUIL_ATTR_SESS_ACTIVE, 1), QUIL_ENVELOPE_RESOURCE);
  // 65536 was accepted for an idle SSL session above, so this refusal comes from the state of the
  // session and not from the size.
  EXPECT_EQ(quilSetAttribute(paused, QUIL_ATTR_GEN_BUFFERSIZE, 65536), QUIL_ERROR_PERMISSION);
  EXPECT_EQ(sessionRecord(paused)->receiveBufSize, 16896);
  // The session is destroyed while its socket is still open; the descriptors are closed only
  // afterwards.
  ASSERT_EQ(quilDestroyObject(paused), 0);
  forget(paused);
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST_F(SessionAttributes, ASecondKeyReplacesTheFirstWithoutLeakingIt) {
  const int session = create(QUIL_SESSION_SSL_SERVER);
  const int first = makeKey();
  const int second = makeKey();
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, first), 0);
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, second), 0);
  // The record holds the handle of the second key only, so the first must have been released when
  // it was replaced.
  EXPECT_EQ(sessionRecord(session)->privateKey, second);
  // The application lets go of both keys and the session: nothing may stay alive.
  for (const int object : {first, second, session}) {
    ASSERT_EQ(quilDestroyObject(object), 0);
    forget(object);
  }
  // The count returns to the baseline only if the session released the first key when it was
  // replaced and the second when it was destroyed. A reference left over from either step would
  // keep a key alive.
  EXPECT_EQ(liveObjects(), baseline_);
}

TEST_F(SessionAttributes, KeysPassTheProtocolsOwnCheck) {
  struct Case {
    int32_t mode;
    int expected;
    bool stored;
  };
  // With mode 1 the protocol's check makes the set succeed although no key is stored; with mode 2
  // the set fails with PARAM3. In both cases privateKey stays at -1.
  for (const Case c : {Case{1, 0, false}, Case{2, QUIL_ERROR_PARAM3, false}}) {
    state().checkKeyMode = c.mode;
    const int session = create(QUIL_SESSION_SSL_SERVER);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, makeKey()), c.expected);
    EXPECT_EQ(sessionRecord(session)->privateKey != -1, c.stored);
  }
  // Back to 0, so that the refusals below don't come from the modes tried above.
  state().checkKeyMode = 0;
  // A key without a certificate where the protocol wants one; a context that isn't a key.
  streamInfo().serverReqAttrFlags = REQATTR_PRIVKEY | REQATTR_PRIVKEY_CERT;
  const int session = create(QUIL_SESSION_SSL_SERVER);
  // makeKey() attaches no certificate, and that is what this protocol description asks for.
  EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, makeKey()), QUIL_ERROR_PARAM3);
  int hash = -1;
  ASSERT_EQ(quilCreateContext(&hash, QUIL_UNUSED, QUIL_ALGO_SHA2), 0);
  keep(hash);
  // A hash context is a valid object of the wrong kind. Only the sign of the status is checked,
  // not which error it is.
  EXPECT_LT(quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, hash), 0);
  // One check covers both refusals: neither the bare key nor the hash was stored.
  EXPECT_EQ(sessionRecord(session)->privateKey, -1);
}

TEST_F(SessionAttributes, VersionAuthResponseFingerprintAndProxies) {
  const int client = create(QUIL_SESSION_SSL);
  int value = 0;
  ASSERT_EQ(quilGetAttribute(client, QUIL_ATTR_SESS_VERSION, &value), 0);
  // 3 is what a new client reports before anything has been set.
  EXPECT_EQ(value, 3);
  ASSERT_EQ(quilSetAttribute(client, QUIL_ATTR_SESS_VERSION, 1), 0);
  ASSERT_EQ(quilGetAttribute(client, QUIL_ATTR_SESS_VERSION, &value), 0);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(quilSetAttribute(client, QUIL_ATTR_SESS_VERSION, 0), QUIL_ERROR_PARAM3);
  // The protocol's own range narrows what the access row allows.
  const int ocsp = create(QUIL_SESSION_OCSP);
  // The limit is lowered after the session was created, so the refusal of 2 shows that the set
  // uses the protocol description as it is at the time of the call.
  reqRespInfo().maxVersion = 1;
  EXPECT_EQ(quilSetAttribute(ocsp, QUIL_ATTR_SESS_VERSION, 2), QUIL_ERROR_PARAM3);
  EXPECT_EQ(errorLocus(ocsp), (Locus{QUIL_ATTR_SESS_VERSION, QUIL_ERRTYPE_ATTR_VALUE}));

  const std::string fingerprint(20, '\x5a');
  ASSERT_EQ(setString(client, QUIL_ATTR_SESS_SERVER_FINGERPRINT, fingerprint), 0);
  // The very same fingerprint is refused too: the rule is that it is set once, not that it must
  // not change.
  EXPECT_EQ(setString(client, QUIL_ATTR_SESS_SERVER_FINGERPRINT, fingerprint), QUIL_ERROR_INITED);
  EXPECT_EQ(errorLocus(client),
            (Locus{QUIL_ATTR_SESS_SERVER_FINGERPRINT, QUIL_ERRTYPE_ATTR_PRESENT}));

  // Proxies are the user's alone: the attribute itself is refused here.
  EXPECT_EQ(setString(client, QUIL_ATTR_OPT_NET_PROXYSERVER, "proxy.example:8080"),
            QUIL_ERROR_PARAM2);
  int status = 0;
  (void)getString(client, QUIL_ATTR_OPT_NET_HTTPPROXY, &status);
  EXPECT_EQ(status, QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(errorLocus(client), (Locus{QUIL_ATTR_OPT_NET_HTTPPROXY, QUIL_ERRTYPE_ATTR_ABSENT}));
  (void)getString(client, QUIL_ATTR_GEN_ERRORMESSAGE, &status);
  // The refusals above left a locus and a type on the session but no message text, so there is
  // none to read.
  EXPECT_EQ(status, QUIL_ERROR_NOTFOUND);
}

TEST_F(SessionAttributes, ARefusedAuthResponseKeepsTheEarlierAnswer) {
  // The flag has to be in the protocol description before the session is created from it.
  streamInfo().flags = SESSION_FLAG_NOTIFYAUTH;
  const int server = create(QUIL_SESSION_SSL_SERVER);
  int value = 0;
  // Before any answer is given the read fails with NOTFOUND, so a missing answer can't be mistaken
  // for a refusal of 0.
  EXPECT_EQ(quilGetAttribute(server, QUIL_ATTR_SESS_AUTHRESPONSE, &value), QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(errorLocus(server), (Locus{QUIL_ATTR_SESS_AUTHRESPONSE, QUIL_ERRTYPE_ATTR_ABSENT}));
  ASSERT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_AUTHRESPONSE, 1), 0);
  EXPECT_EQ(state().authNotified, 1);
  EXPECT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_AUTHRESPONSE, 0), QUIL_ERROR_PERMISSION);
  // The count rises from 1 to 2 although the set failed, so the protocol was told of the new
  // answer before the refusal came back.
  EXPECT_EQ(state().authNotified, 2);
  ASSERT_EQ(quilGetAttribute(server, QUIL_ATTR_SESS_AUTHRESPONSE, &value), 0);
  // The stored answer is still the 1 from the successful set; the refused 0 did not replace it.
  EXPECT_EQ(value, 1);
}

TEST_F(SessionAttributes, AResumedSessionHidesItsPassword) {
  const int session = create(QUIL_SESSION_SSL);
  ASSERT_EQ(setString(session, QUIL_ATTR_SESS_USERNAME, "alice"), 0);
  ASSERT_EQ(setString(session, QUIL_ATTR_SESS_PASSWORD, "secret"), 0);
  SessionInfo* info = sessionRecord(session);
  // The flag is set straight on the record, so the test needs no real resumption.
  setSessionFlag(info, SESSION_FLAG_RESUMED);
  EXPECT_EQ(getString(session, QUIL_ATTR_SESS_USERNAME), "[Resumed from previous session]");
  char buffer[64];
  MessageData msgData{buffer, sizeof(buffer)};
  // The password is still stored but is reported as if it had never been set.
  EXPECT_EQ(getSessionAttributeS(info, &msgData, QUIL_ATTR_SESS_PASSWORD), QUIL_ERROR_NOTINITED);
  clearSessionFlag(info, SESSION_FLAG_RESUMED);
  // The descriptor is rebuilt because the call uses its length for the result as well; the size of
  // the buffer must be there again before the next read.
  msgData = MessageData{buffer, sizeof(buffer)};
  // With the flag cleared the password can be read again, so it was hidden and not removed.
  ASSERT_EQ(getSessionAttributeS(info, &msgData, QUIL_ATTR_SESS_PASSWORD), 0);
  EXPECT_EQ(std::string(buffer, msgData.length), "secret");
}

}  // namespace
}  // namespace sesstest

// The identification exchange through session activation, peer recognition, and the server's
// fingerprint attribute.
#include <string>

#include "tests/sessions/ssh_test_support.h"

// Failed handshakes wait and throttle: this program's throttle-sleep hook (tls_test_support.cpp)
// counts the delays and sleeps none of them.

namespace sesstest {
namespace {

using namespace qv;

// Runs client and server sessions over local socket pairs and checks what the identification
// exchange leaves behind: the activation status, the error text, the session record and the bytes
// sent to the peer. activateAgainst queues the peer's text before it activates the session, so one
// thread plays both ends, and it leaves the test's end in peer_ for reading afterwards. Other
// tests skip the handshake and call the recognition, fingerprint and record checks on a session
// that was merely created.
class SshIdent : public SshTest {
 protected:
  // Activates a session of the type against a peer that sends `text`; the status, and the
  // session's error text through *text.
  int activateAgainst(int type, const std::string& peerText, std::string* text, int* session,
                      bool closeAfter = false) {
    int fds[2];
    socketPair(fds);
    *session = sshSession(type, track(fds[0]));
    peer_ = fds[1];
    // The text has to be in the socket before activation, which runs the handshake in this same
    // thread. EXPECT is used because ASSERT cannot return from a function that yields a value.
    EXPECT_TRUE(sendAll(fds[1], peerText));
    // Only the write half closes: the session reads end of input after the text, while its own
    // output can still be read from fds[1].
    if (closeAfter) ::shutdown(fds[1], SHUT_WR);
    const int status = quilSetAttribute(*session, QUIL_ATTR_SESS_ACTIVE, 1);
    *text = errorText(*session);
    return status;
  }
  int peer_ = -1;
};

TEST_F(SshIdent, IdentificationLines) {
  std::string banner19, banner20;
  // Nineteen text lines still leave room for the identifier as the twentieth line. A twentieth
  // text line is refused even though a valid identifier follows it.
  for (int i = 0; i < 19; i++) banner19 += "Welcome line " + std::to_string(i) + "\r\n";
  banner20 = banner19 + "One line too many\r\n";
  const std::string id = "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n";
  struct Case {
    const char* what;
    std::string input;
    // QUIL_ERROR_NOTAVAIL is a marker for a line that is accepted, not a status the activation
    // returns; the loop expects QUIL_ERROR_READ in its place.
    int status;
    std::string text;  // a part of the error text
  };
  // Lengths leave out the line ending. "SSH-2.0-" has 8 characters, so 247 more give 255, which is
  // taken, and 248 give 256, which is refused. "SSH-2.0-ab" has 10 and passes the length check, so
  // it fails on its form instead.
  const Case cases[] = {
      // A peer that closes after its line: getting as far as reading its KEXINIT means the line
      // was taken.
      {"nineteen banner lines", banner19 + id, QUIL_ERROR_NOTAVAIL, ""},
      {"twenty banner lines", banner20 + id, QUIL_ERROR_OVERFLOW,
       "Server sent excessive amounts of text without sending an SSH identifier string"},
      {"1.99 is 2", "SSH-1.99-OpenSSH_3.1\r\n", QUIL_ERROR_NOTAVAIL, ""},
      {"bare LF", "SSH-2.0-OpenSSH_9.2\n", QUIL_ERROR_NOTAVAIL, ""},
      {"1.5", "SSH-1.5-someserver\r\n", QUIL_ERROR_NOSECURE, "Server can only do SSHv1"},
      {"3.0", "SSH-3.0-someserver\r\n", QUIL_ERROR_BADDATA, "Invalid SSH version '3.0'"},
      {"9 characters", "SSH-2.0-x\r\n", QUIL_ERROR_BADDATA,
       "Server sent invalid-length identifier string 'SSH-2.0-x', total length 9"},
      {"256 characters", "SSH-2.0-" + std::string(248, 'v') + "\r\n", QUIL_ERROR_BADDATA,
       "total length 256"},
      {"255 characters", "SSH-2.0-" + std::string(247, 'v') + "\r\n", QUIL_ERROR_NOTAVAIL, ""},
      {"two after the dash", "SSH-2.0-ab\r\n", QUIL_ERROR_BADDATA,
       "Server sent malformed identifier string 'SSH-2.0-ab'"},
      {"no dash", "SSH-2.0_abcdefgh\r\n", QUIL_ERROR_BADDATA, "malformed identifier string"},
      {"closed early", "SSH-2.0-Open", QUIL_ERROR_READ, "Error reading server's SSH identifier"},
  };
  for (const Case& c : cases) {
    std::string text;
    int session = -1;
    const bool taken = c.status == QUIL_ERROR_NOTAVAIL;
    // Accepted and cut-off lines leave the session waiting for more bytes, so the peer must close.
    // The other cases fail on the text alone.
    const bool closeAfter = c.status == QUIL_ERROR_READ || taken;
    // An accepted line and one cut off early both end in QUIL_ERROR_READ. The version and the
    // reply checked below tell the accepted one apart.
    EXPECT_EQ(activateAgainst(QUIL_SESSION_SSH, c.input, &text, &session, closeAfter),
              taken ? QUIL_ERROR_READ : c.status)
        << c.what;
    // An empty expected text is found in any string, so those rows leave the error text unchecked.
    EXPECT_NE(text.find(c.text), std::string::npos) << c.what << ": " << text;
    if (taken) {
      const SessionInfo* record = sessionRecord(session);
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->version, 2) << c.what;
      // Our own line follows only once the server's was accepted.
      bool eof = false;
      // rfind from position 0 matches only at the start, so whatever the session sent after its
      // line is ignored.
      EXPECT_EQ(readUntilEof(peer_, 2, &eof).rfind("SSH-2.0-quilvane\r\n", 0), 0u) << c.what;
    }
    (void)quilDestroyObject(session);
    forget(session);
  }
}

// The server's own line goes out even though the client's line makes the activation fail, so the
// peer sees an identifier followed by a DISCONNECT.
TEST_F(SshIdent, ServerWritesItsLineAndNamesTheClient) {
  int fds[2];
  socketPair(fds);
  const int session = create(QUIL_SESSION_SSH_SERVER);
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_NETWORKSOCKET, track(fds[0])), 0);
  // A server needs its key before it starts.
  int key = -1;
  ASSERT_EQ(quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_RSA), 0);
  keep(key);
  ASSERT_EQ(setString(key, QUIL_ATTR_CTX_LABEL, "host key"), 0);
  // Key sizes are in bytes: 256 is a 2048-bit key.
  ASSERT_EQ(quilSetAttribute(key, QUIL_ATTR_CTX_KEYSIZE, 256), 0);
  ASSERT_EQ(quilGenerateKey(key), 0);
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, key), 0);
  ASSERT_TRUE(sendAll(fds[1], "SSH-1.5-oldclient\r\n"));
  EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), QUIL_ERROR_NOSECURE);
  EXPECT_EQ(errorText(session), "Client can only do SSHv1");
  bool eof = false;
  const std::string sent = readUntilEof(fds[1], 1, &eof);
  // 16 characters and CR LF make 18 bytes. The assertion also protects substr(18), which throws on
  // a shorter string.
  ASSERT_GE(sent.size(), 18u);
  EXPECT_EQ(sent.substr(0, 18), "SSH-2.0-quilvane\r\n");
  // The failure's goodbye: a plaintext DISCONNECT, reason 2, "Handshake failed".
  const std::string packet = sent.substr(18);
  // Four length bytes and one padding count put the type at offset 5, the reason at 6 to 9 and the
  // string at 10. The string takes 4 + 16 = 20 bytes, so the checks read up to offset 29.
  ASSERT_GE(packet.size(), 32u);
  EXPECT_EQ(packet[5], '\x01');
  EXPECT_EQ(packet.substr(6, 4), sshUint32(2));
  EXPECT_EQ(packet.substr(10, 20), sshString("Handshake failed"));
}

TEST_F(SshIdent, PeerFlagsFromSoftwareVersions) {
  struct Case {
    const char* software;
    // Compared as a whole word, so an extra bit fails a row just as a missing one does.
    int32_t quirks;
    bool self;
  };
  // Near neighbours pin the version parsing: 3.10p1 has 0x80 and 3.1 does not, 7.4 has 0x4000 and
  // 7.0 does not. The two 2.0.10 rows show that the name after the number counts too.
  const Case cases[] = {
      {"OpenSSH_9.2p1 Debian-2+deb12u3", 0x2000 | 0x80 | 0x4000, false},
      {"OpenSSH_3.1", 0x2000 | 0x8000 | 0x10, false},
      {"OpenSSH_3.10p1", 0x2000 | 0x80 | 0x8000 | 0x10, false},
      {"OpenSSH_7.4", 0x2000 | 0x80 | 0x4000, false},
      {"OpenSSH_7.0", 0x2000 | 0x80, false},
      {"OpenSSH_2.0.1", 0x2000 | 0x08, false},
      {"OpenSSH_2.9p2", 0x2000 | 0x10, false},
      {"2.0.10 x", 0x04 | 0x02 | 0x20 | 0x01 | 0x1000 | 0x240, false},
      {"2.0.10 VShell", 0, false},
      {"2.2.0", 0x08 | 0x01 | 0x240, false},
      {"1.0", 0x10000, false},
      {"3.0 SecureCRT", 0x08, false},
      {"5.1 SSH Tectia Server", 0x100, false},
      {"7.1 FlowSsh: WinSSHD", 0x4000, false},
      {"PuTTY_Release_0.59", 0x400, false},
      {"PuTTY_Release_0.78", 0, false},
      {"quilvane", 0, true},
      {"quilvane_1.0", 0, true},
      {"paramiko_2.12.0", 0, false},
      {"AsyncSSH_2.13.0", 0, false},
      {"dropbear_2022.83", 0, false},
  };
  const int session = create(QUIL_SESSION_SSH);
  SessionInfo* record = sessionRecord(session);
  ASSERT_NE(record, nullptr);
  for (const Case& c : cases) {
    // One record serves all rows, so both results are cleared first and nothing from the previous
    // row can pass for a new result.
    record->protocolFlags.set(0);
    clearSessionFlag(record, SESSION_FLAG_PEERISSELF);
    recogniseSSHPeer(record, c.software, static_cast<int32_t>(strlen(c.software)));
    EXPECT_EQ(record->protocolFlags.value, c.quirks) << c.software;
    EXPECT_TRUE(record->protocolFlags.isValid());
    EXPECT_EQ(hasSessionFlag(record, SESSION_FLAG_PEERISSELF), c.self) << c.software;
  }
  EXPECT_TRUE(sanityCheckSessionSSH(record));
  // A broken complement fails the record's check.
  record->protocolFlags.value ^= 1;
  EXPECT_FALSE(sanityCheckSessionSSH(record));
  // set writes the value and its complement together, so the record is consistent again before the
  // session is torn down.
  record->protocolFlags.set(0);
}

}  // namespace
}  // namespace sesstest

namespace sesstest {
namespace {

// The fingerprint a server holds as soon as its key is set: SHA-1 of the key blob after its name,
// the value a client can pin. The blob is checked by ssh-keygen, the hash computed by Python.
TEST_F(SshIdent, ServerFingerprintFromItsKey) {
  if (!requirePeer(haveProgram("/usr/bin/ssh-keygen"), "openssh-client")) return;
  struct Key {
    int32_t algo;
    int keySize;
    const char* name;
  };
  for (const Key k : {Key{QUIL_ALGO_RSA, 256, "ssh-rsa"}, Key{QUIL_ALGO_DSA, 128, "ssh-dss"}}) {
    int key = -1;
    ASSERT_EQ(quilCreateContext(&key, QUIL_UNUSED, k.algo), 0);
    keep(key);
    ASSERT_EQ(setString(key, QUIL_ATTR_CTX_LABEL, "host key"), 0);
    ASSERT_EQ(quilSetAttribute(key, QUIL_ATTR_CTX_KEYSIZE, k.keySize), 0);
    ASSERT_EQ(quilGenerateKey(key), 0);
    const int session = create(QUIL_SESSION_SSH_SERVER);
    ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, key), 0);
    int status = -1;
    const std::string fingerprint = getString(session, QUIL_ATTR_SESS_SERVER_FINGERPRINT, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(fingerprint.size(), 20u);

    uint8_t blob[2176];
    MessageData msgData;
    setMessageData(&msgData, blob, sizeof(blob));
    ASSERT_EQ(krnlSendMessage(key, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                              QUIL_IATTR_KEY_SSH),
              0);
    const std::string file = "/tmp/qv_ssh_fp_" + std::to_string(::getpid()) + ".pub";
    // The attribute starts with a 4-byte length that is not part of the blob in a public key file,
    // hence the offset and the shorter size.
    const std::string base64 = runCommand("printf '%s' " + hexOf(blob + 4, static_cast<size_t>(msgData.length - 4)) +
                                          " | xxd -r -p | base64 -w0");
    ASSERT_EQ(std::system(("printf '%s %s test\\n' " + std::string(k.name) + " " + base64 + " > " + file).c_str()), 0);
    int exitStatus = -1;
    const std::string listed = runCommand("ssh-keygen -l -f " + file + " 2>&1", &exitStatus);
    EXPECT_EQ(exitStatus, 0) << listed;
    // The script decodes the file's second field, reads the name length n and hashes from byte 4 +
    // n. For "ssh-rsa" n is 7, so hashing starts at byte 11.
    const std::string expected = runCommand(
        "/usr/bin/python3 -c 'import base64,hashlib,struct,sys; b=base64.b64decode(open(sys.argv[1]).read().split()[1]); "
        "n=struct.unpack(\">I\",b[:4])[0]; print(hashlib.sha1(b[4+n:]).hexdigest())' " + file);
    std::remove(file.c_str());
    // Python's print ends the digest with a newline, which is added to our side.
    EXPECT_EQ(hexOf(fingerprint) + "\n", expected) << k.name;
    (void)quilDestroyObject(session);
    forget(session);
  }
}

}  // namespace
}  // namespace sesstest

namespace sesstest {
namespace {

// The library's own filler: the SSH description and a record that passes its check.
TEST_F(SshIdent, SessionsGetTheSshDescription) {
  // Both roles must get the same description and the same size of protocol data.
  for (const int type : {QUIL_SESSION_SSH, QUIL_SESSION_SSH_SERVER}) {
    const int session = create(type);
    const SessionInfo* record = sessionRecord(session);
    ASSERT_NE(record, nullptr);
    const ProtocolInfo* info = sessionProtocol(record);
    ASSERT_NE(info, nullptr);
    const ProtocolInfo expected = {0, 0, 22, 0x97, 0x14, 2, 2, 2, 0, 0, 16896, 14, 16384};
    EXPECT_EQ(memcmp(info, &expected, sizeof(expected)), 0) << type;
    EXPECT_TRUE(sanityCheckSessionSSH(record));
    EXPECT_EQ(record->protocolDataSize, static_cast<int32_t>(sizeof(SSHSessionInfo)));
  }
}

}  // namespace
}  // namespace sesstest

// Algorithm negotiation over KEXINITs from real peers and over the edge cases of name-lists, our
// own KEXINIT as OpenSSH reads it, EXT_INFO, and public-key blob headers.
#include <string>
#include <vector>

#include "tests/sessions/ssh_peers.h"
#include "tests/sessions/ssh_test_support.h"

namespace sesstest {
namespace {

using namespace qv;

// Feeds key exchange offers, captured from installed SSH programs or built from name-lists, to the
// negotiation code and checks the algorithms, status and error text that come out. negotiate() is
// the common path: it creates a session for the call, runs the payload through it and copies the
// outcome before the session is destroyed. lists() gives a set of name-lists that is expected to
// succeed, so a case changes just the list it is about. Later tests write our own offer for ssh to
// parse, then cover extension lists and public-key blobs. Programs that aren't installed are
// passed over through requirePeer().
const std::string kOurKex = "diffie-hellman-group14-sha1";
// The two cipher directions are separate arguments so that a case can make them differ; the MAC
// and compression lists are each used for both directions.
std::vector<std::string> lists(const std::string& kex = kOurKex, const std::string& hostKey = "ssh-rsa",
                               const std::string& c2s = "aes128-cbc",
                               const std::string& s2c = "aes128-cbc",
                               const std::string& mac = "hmac-sha1",
                               const std::string& compression = "none") {
  // The order is that of the KEXINIT message and listAt() counts positions in it: 0 is key
  // exchange, 1 host key, 2 the client-to-server ciphers. The last two are the language lists,
  // left empty.
  return {kex, hostKey, c2s, s2c, mac, mac, compression, compression, "", ""};
}

class SshAlgo : public SshTest {
 protected:
  // Holds copies of everything the tests look at, because the session and its record are gone when
  // negotiate() returns.
  struct Result {
    int status = 0;
    std::string text;
    SSHHandshakeInfo handshake{};
    int32_t cipherAlgo = 0, integrityAlgo = 0;
  };
  // Runs a KEXINIT payload (type byte first) through a fresh session of the type.
  Result negotiate(int type, const std::string& payload, const std::string& idLine = "") {
    const int session = create(type);
    SessionInfo* record = sessionRecord(session);
    Result result;
    if (record == nullptr) return result;
    // "SSH-2.0-" is eight characters, so a line no longer than that has no software name to
    // recognise.
    if (idLine.size() > 8) {
      // The search starts at 4 to pass the dash after "SSH" and finds the one after the version:
      // "SSH-2.0-OpenSSH_9.2p1 Debian" gives "OpenSSH_9.2p1 Debian".
      const std::string software = idLine.substr(idLine.find('-', 4) + 1);
      recogniseSSHPeer(record, software.data(), static_cast<int32_t>(software.size()));
    }
    initHandshakeInfo(&result.handshake);
    const bool isServer = type == QUIL_SESSION_SSH_SERVER;
    // No private key is loaded into the test session, so a server is handed the RSA names
    // directly. Host-key results in server cases therefore depend on this table.
    if (isServer) {
      result.handshake.hostKeyTable = algoStringPubkeyRSATbl;
      result.handshake.hostKeyTableSize = algoStringPubkeyRSATblSize;
    }
    // Stand-ins for the two hash contexts, to see them swap.
    result.handshake.exchangeHashContext = 1001;
    result.handshake.altExchangeHashContext = 1002;
    Stream stream;
    // The reader expects the message type to be consumed already, so the stream starts at the
    // 16-byte cookie. The payload must hold at least the type byte.
    sMemConnect(&stream, payload.data() + 1, static_cast<int32_t>(payload.size()) - 1);
    result.status = processKexinitSSH(record, &result.handshake, &stream, isServer);
    (void)sMemDisconnect(&stream);
    // The message belongs to the session, so it has to be fetched before the session is destroyed.
    result.text = getString(session, QUIL_ATTR_GEN_ERRORMESSAGE);
    result.cipherAlgo = record->cipherAlgo;
    result.integrityAlgo = record->integrityAlgo;
    (void)quilDestroyObject(session);
    forget(session);
    return result;
  }
  // The name-list at a position of a KEXINIT payload.
  static std::string listAt(const std::string& payload, int index) {
    // One type byte and the 16-byte cookie come before the first list. Each list is a four-byte
    // length, high byte first, and then its names. With the defaults of lists(), position 1 starts
    // at 17 + 4 + 27 = 48 and position 2 at 48 + 4 + 7 = 59. The payload must be complete up to
    // the wanted list, as offsets aren't checked.
    size_t offset = 17;
    for (int i = 0; i <= index; i++) {
      const uint32_t length = (static_cast<uint8_t>(payload[offset]) << 24) |
                              (static_cast<uint8_t>(payload[offset + 1]) << 16) |
                              (static_cast<uint8_t>(payload[offset + 2]) << 8) |
                              static_cast<uint8_t>(payload[offset + 3]);
      if (i == index) return payload.substr(offset + 4, length);
      offset += 4 + length;
    }
    return "";
  }
};

// Ends with the opening quote: the rejected name-list and a closing quote follow it in the full
// message.
constexpr char kNoAlgorithm[] = "No algorithm compatible with the remote system's selection was found: '";
// Comes after the closing quote, and is expected here only for the OpenSSH server in its first
// set-up.
constexpr char kMandatory[] = ", the server doesn't support the mandatory-to-implement SSH algorithms";

TEST_F(SshAlgo, RealServersKexinit) {
  if (!requirePeer(haveSshd(), "openssh-server")) return;
  {
    PeerProcess sshd;
    ASSERT_TRUE(startSshd(&sshd, false));
    Hello hello;
    ASSERT_TRUE(captureServerHello(sshd.port(), &hello));
    // Ties the test to this OpenSSH release and distribution; a machine with another one fails
    // here, although the checks below still run.
    EXPECT_EQ(hello.idLine.rfind("SSH-2.0-OpenSSH_9.2p1 Debian", 0), 0u) << hello.idLine;
    const Result result = negotiate(QUIL_SESSION_SSH, hello.kexinit, hello.idLine);
    EXPECT_EQ(result.status, QUIL_ERROR_NOTAVAIL);
    // Position 2, the client-to-server ciphers, is the first list with no name in common. The key
    // exchange and host key lists come before it, which is why their results below are filled in
    // although the negotiation failed.
    EXPECT_EQ(result.text, kNoAlgorithm + listAt(hello.kexinit, 2) + "'" + kMandatory);
    // What it does offer: our SHA-256 exchanges and RSA signature.
    EXPECT_EQ(result.handshake.keyexAlgo, QUIL_ALGO_DH);
    EXPECT_EQ(result.handshake.hostKeyAlgo, QUIL_ALGO_RSA);
    EXPECT_EQ(result.handshake.hostKeyHashAlgo, QUIL_ALGO_SHA2);
  }
  {
    PeerProcess sshd;
    // The same server started with the other setting: here it shares a cipher with us, so the
    // negotiation runs to its end.
    ASSERT_TRUE(startSshd(&sshd, true));
    Hello hello;
    ASSERT_TRUE(captureServerHello(sshd.port(), &hello));
    const Result result = negotiate(QUIL_SESSION_SSH, hello.kexinit, hello.idLine);
    ASSERT_EQ(result.status, 0) << result.text;
    // diffie-hellman-group-exchange-sha256, rsa-sha2-256, aes128-cbc, hmac-sha2-256.
    EXPECT_EQ(result.handshake.keyexAlgo, QUIL_ALGO_DH);
    EXPECT_EQ(result.handshake.exchangeHashAlgo, QUIL_ALGO_SHA2);
    // In a group exchange the server supplies the group on request, so it isn't one that the
    // algorithm name fixes.
    EXPECT_EQ(result.handshake.isFixedGroup, 0);
    EXPECT_EQ(result.handshake.requestedKeySize, 192);
    EXPECT_EQ(result.handshake.hostKeyAlgo, QUIL_ALGO_RSA);
    EXPECT_EQ(result.handshake.hostKeyHashAlgo, QUIL_ALGO_SHA2);
    EXPECT_EQ(result.cipherAlgo, QUIL_ALGO_AES);
    // In bytes: AES-128 has a 16-byte key.
    EXPECT_EQ(result.handshake.cipherKeySize, 16);
    EXPECT_EQ(result.integrityAlgo, QUIL_ALGO_HMAC_SHA2);
    // SHA-256 exchange hash: the two contexts swapped.
    EXPECT_EQ(result.handshake.exchangeHashContext, 1002);
  }
  // Without Dropbear only this block is left out and the Python servers still run, whereas a
  // missing sshd ends the whole test above.
  if (requirePeer(haveDropbear(), "dropbear-bin")) {
    PeerProcess dropbear;
    ASSERT_TRUE(startDropbear(&dropbear));
    Hello hello;
    ASSERT_TRUE(captureServerHello(dropbear.port(), &hello));
    EXPECT_EQ(hello.idLine.rfind("SSH-2.0-dropbear", 0), 0u) << hello.idLine;
    const Result result = negotiate(QUIL_SESSION_SSH, hello.kexinit, hello.idLine);
    EXPECT_EQ(result.status, QUIL_ERROR_NOTAVAIL);
    // Compared as a whole, so it also proves that the clause about mandatory algorithms is absent
    // for this server.
    EXPECT_EQ(result.text, kNoAlgorithm + listAt(hello.kexinit, 2) + "'");
  }
  for (const char* library : {"paramiko", "asyncssh"}) {
    if (!requirePeer(havePythonModule(library), library)) continue;
    PeerProcess server;
    ASSERT_TRUE(startPythonServer(&server, library)) << library;
    Hello hello;
    ASSERT_TRUE(captureServerHello(server.port(), &hello)) << library;
    const Result result = negotiate(QUIL_SESSION_SSH, hello.kexinit, hello.idLine);
    if (std::string(library) == "paramiko") {
      // paramiko still offers CBC and our exchanges.
      EXPECT_EQ(result.status, 0) << result.text;
      EXPECT_EQ(result.handshake.keyexAlgo, QUIL_ALGO_DH);
      EXPECT_EQ(result.cipherAlgo, QUIL_ALGO_AES);
    } else {
      // asyncssh offers no CBC.
      EXPECT_EQ(result.status, QUIL_ERROR_NOTAVAIL);
      EXPECT_EQ(result.text, kNoAlgorithm + listAt(hello.kexinit, 2) + "'");
    }
  }
}

TEST_F(SshAlgo, RealClientsKexinit) {
  struct Client {
    const char* what;
    std::string command;
    bool present;
  };
  // The port isn't known yet, so each command carries the word PORT in its place. The ssh and
  // dbclient options accept an unknown host key without asking, and BatchMode stops ssh from
  // prompting for a password, since nobody is there to answer.
  const Client clients[] = {
      {"ssh", "ssh -p PORT -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes u@127.0.0.1",
       haveProgram("/usr/bin/ssh")},
      {"dbclient", "dbclient -y -y -p PORT u@127.0.0.1", haveProgram("/usr/bin/dbclient")},
      {"paramiko", "/usr/bin/python3 " + sshDataPath("ssh_peer.py") + " paramiko client PORT",
       havePythonModule("paramiko")},
      {"asyncssh", "/usr/bin/python3 " + sshDataPath("ssh_peer.py") + " asyncssh client PORT",
       havePythonModule("asyncssh")},
  };
  for (const Client& client : clients) {
    if (!requirePeer(client.present, client.what)) continue;
    Hello hello;
    ASSERT_TRUE(captureClientHello(client.command, &hello)) << client.what;
    // The roles are reversed here: the hello comes from a client, so our side negotiates as the
    // server.
    const Result result = negotiate(QUIL_SESSION_SSH_SERVER, hello.kexinit, hello.idLine);
    const std::string what = std::string(client.what) + " " + hello.idLine;
    if (std::string(client.what) != "paramiko") {
      // None of the others offers CBC by default.
      EXPECT_EQ(result.status, QUIL_ERROR_NOTAVAIL) << what;
      // Only the start of the message is compared, so the test doesn't fix which list was
      // rejected.
      EXPECT_EQ(result.text.rfind(kNoAlgorithm, 0), 0u) << what << ": " << result.text;
    } else {
      EXPECT_EQ(result.status, 0) << what << ": " << result.text;
    }
    // Clients that announce extension negotiation get EXT_INFO from a server.
    const bool announces = listAt(hello.kexinit, 0).find("ext-info-c") != std::string::npos;
    // This holds for failed negotiations as well: the announcement sits in the key exchange list,
    // which is read before the ciphers that most of these clients fail on.
    EXPECT_EQ(result.handshake.sendExtInfo != 0, announces) << what;
  }
}

TEST_F(SshAlgo, NameListCases) {
  std::string names32, names33;
  // Thirty-one unknown names and then ours, which makes ours the 32nd and last one allowed. This
  // also shows that unknown names are skipped and not treated as errors.
  for (int i = 0; i < 31; i++) names32 += "unknown-kex-" + std::to_string(i) + ",";
  names32 += kOurKex;
  // One name in front moves ours to position 33, so the limit has to stop the reader before a
  // usable name is reached.
  names33 = "one-more-name," + names32;
  struct Case {
    const char* what;
    int type;
    std::vector<std::string> lists;
    // Sets the flag saying that the peer has already sent a key exchange packet based on its own
    // first choices. If the server settles on something else, that packet is useless and must be
    // dropped, which QUIL_STATUS_SPECIAL reports.
    bool guess;
    int status;
    const char* text;
  };
  // In the split-cipher cases the choice from the first list binds the second. The server case
  // shows it best: the peer's first name, aes256-cbc, is taken from client-to-server, the other
  // list lacks it, and the negotiation fails although aes128-cbc stands in both. The opposite case
  // passes because aes128-cbc, chosen first, is found second in the other list. In the host key
  // mismatch the key exchange guess is right, but ssh-ed25519 comes first and we can use only
  // rsa-sha2-256, which is enough to discard the packet.
  const Case cases[] = {
      {"32 names", QUIL_SESSION_SSH, lists(names32), false, 0, ""},
      {"33 names", QUIL_SESSION_SSH, lists(names33), false, QUIL_ERROR_OVERFLOW,
       "Excessive number (more than 32) of SSH algorithm strings encountered"},
      {"129 characters", QUIL_SESSION_SSH, lists(std::string(129, 'n') + "," + kOurKex), false,
       QUIL_ERROR_OVERFLOW,
       "Excessively long (more than 128 characters) SSH algorithm string encountered"},
      {"128 characters", QUIL_SESSION_SSH, lists(std::string(128, 'n') + "," + kOurKex), false, 0, ""},
      {"empty list", QUIL_SESSION_SSH, lists(""), false, QUIL_ERROR_BADDATA,
       "Invalid algorithm ID string"},
      {"split ciphers", QUIL_SESSION_SSH, lists(kOurKex, "ssh-rsa", "aes128-cbc", "aes256-cbc"), false,
       QUIL_ERROR_NOTAVAIL, "No algorithm compatible with the remote system's selection was found: 'aes256-cbc'"},
      {"split ciphers, server", QUIL_SESSION_SSH_SERVER,
       lists(kOurKex, "ssh-rsa", "aes256-cbc,aes128-cbc", "aes128-cbc"), false, QUIL_ERROR_NOTAVAIL,
       "No algorithm compatible"},
      {"second list holds the first choice", QUIL_SESSION_SSH,
       lists(kOurKex, "ssh-rsa", "aes128-cbc", "aes256-cbc,aes128-cbc"), false, 0, ""},
      {"no compression none", QUIL_SESSION_SSH, lists(kOurKex, "ssh-rsa", "aes128-cbc", "aes128-cbc",
                                                      "hmac-sha1", "zlib"),
       false, QUIL_ERROR_NOTAVAIL, "No algorithm compatible with the remote system's selection was found: 'zlib'"},
      {"client ignores ext-info-c", QUIL_SESSION_SSH, lists("ext-info-c"), false, QUIL_ERROR_NOTAVAIL,
       "No algorithm compatible"},
      // A guessed packet the server must discard: its first choice isn't the peer's first name.
      {"guess, server, mismatch", QUIL_SESSION_SSH_SERVER, lists("curve-thing," + kOurKex), true,
       QUIL_STATUS_SPECIAL, ""},
      {"guess, server, match", QUIL_SESSION_SSH_SERVER, lists(kOurKex + ",curve-thing"), true, 0, ""},
      {"no guess, server", QUIL_SESSION_SSH_SERVER, lists("curve-thing," + kOurKex), false, 0, ""},
      {"guess, host key mismatch", QUIL_SESSION_SSH_SERVER,
       lists(kOurKex, "ssh-ed25519,rsa-sha2-256"), true, QUIL_STATUS_SPECIAL, ""},
      {"guess, client never discards", QUIL_SESSION_SSH, lists("curve-thing," + kOurKex), true, 0, ""},
  };
  for (const Case& c : cases) {
    const Result result = negotiate(c.type, kexinitPayload(c.lists, c.guess));
    EXPECT_EQ(result.status, c.status) << c.what << ": " << result.text;
    // The expected text is compared as a prefix, so an entry may stop before the quoted list. An
    // empty entry matches anything and leaves the status as the real check.
    EXPECT_EQ(result.text.rfind(c.text, 0), 0u) << c.what << ": " << result.text;
  }
  // A truncated trailer.
  std::string payload = kexinitPayload(lists());
  // After the lists come a one-byte flag and a four-byte reserved field. Cutting three bytes
  // leaves two of those five, so all the lists still parse and only the trailer can fail.
  payload.resize(payload.size() - 3);
  const Result truncated = negotiate(QUIL_SESSION_SSH, payload);
  EXPECT_EQ(truncated.status, QUIL_ERROR_BADDATA);
  EXPECT_EQ(truncated.text, "Invalid hello packet language string/trailer data");
}

TEST_F(SshAlgo, PreferenceOrderAndOutcomes) {
  // The peer names first what we would choose second, so the same offer must give a client and a
  // server different results.
  const std::string offered = "diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha256";
  const Result client = negotiate(QUIL_SESSION_SSH, kexinitPayload(lists(offered)));
  ASSERT_EQ(client.status, 0) << client.text;
  EXPECT_EQ(client.handshake.exchangeHashAlgo, QUIL_ALGO_SHA2);  // our order: group exchange
  EXPECT_EQ(client.handshake.isFixedGroup, 0);
  EXPECT_EQ(client.handshake.exchangeHashContext, 1002);  // SHA-2 swapped in
  const Result server = negotiate(QUIL_SESSION_SSH_SERVER, kexinitPayload(lists(offered)));
  ASSERT_EQ(server.status, 0) << server.text;
  EXPECT_EQ(server.handshake.exchangeHashAlgo, QUIL_ALGO_SHA1);  // the peer's order: group 14
  EXPECT_EQ(server.handshake.isFixedGroup, TRUE_WORD);
  // Group 14 is a 2048-bit group, which is 256 bytes.
  EXPECT_EQ(server.handshake.requestedKeySize, 256);
  // With SHA-1 the contexts stay in the order in which negotiate() set them.
  EXPECT_EQ(server.handshake.exchangeHashContext, 1001);
  // ext-info-c is the server's to see.
  const Result extInfo = negotiate(QUIL_SESSION_SSH_SERVER, kexinitPayload(lists(kOurKex + ",ext-info-c")));
  EXPECT_EQ(extInfo.handshake.sendExtInfo, TRUE_WORD);
  // Placed first, the marker is where a server following the peer's order looks first. It must be
  // noted and passed over, not taken as an algorithm that fails to match.
  const Result extFirst = negotiate(QUIL_SESSION_SSH_SERVER, kexinitPayload(lists("ext-info-c," + kOurKex)));
  EXPECT_EQ(extFirst.status, 0);
  EXPECT_EQ(extFirst.handshake.sendExtInfo, TRUE_WORD);
  const Result clientExt = negotiate(QUIL_SESSION_SSH, kexinitPayload(lists(kOurKex + ",ext-info-c")));
  EXPECT_EQ(clientExt.handshake.sendExtInfo, 0);
  // 3DES and AES-256 with their key sizes.
  const Result triple = negotiate(QUIL_SESSION_SSH, kexinitPayload(lists(kOurKex, "ssh-dss", "3des-cbc", "3des-cbc")));
  EXPECT_EQ(triple.cipherAlgo, QUIL_ALGO_3DES);
  // In bytes: three DES keys of eight bytes each.
  EXPECT_EQ(triple.handshake.cipherKeySize, 24);
  EXPECT_EQ(triple.handshake.hostKeyAlgo, QUIL_ALGO_DSA);
}

// A test peer sends our identification and server KEXINIT to ssh -vv.
TEST_F(SshAlgo, OpenSSHReadsOurKexinit) {
  if (!requirePeer(haveProgram("/usr/bin/ssh"), "openssh-client")) return;
  const int session = create(QUIL_SESSION_SSH_SERVER);
  SessionInfo* record = sessionRecord(session);
  ASSERT_NE(record, nullptr);
  uint8_t buffer[2048];
  Stream stream;
  sMemOpen(&stream, buffer, sizeof(buffer));
  ASSERT_EQ(sputc(&stream, SSH_MSG_KEXINIT), 0);
  // The cookie has to be exactly 16 bytes. A fixed value will do because this exchange is never
  // completed.
  ASSERT_EQ(swrite(&stream, "0123456789abcdef", 16), 0);
  ASSERT_EQ(writeAlgoClassList(&stream, SSH_ALGOCLASS_KEYEX), 0);
  // The host key names come from the RSA table and not from an algorithm class, the same table
  // that negotiate() gives a server.
  ASSERT_EQ(writeAlgoList(&stream, algoStringPubkeyRSATbl, algoStringPubkeyRSATblSize), 0);
  // Each class is written twice, once for each direction, in the order that the message requires:
  // ciphers, MACs, compression.
  for (const int algoClass : {SSH_ALGOCLASS_ENCR, SSH_ALGOCLASS_ENCR, SSH_ALGOCLASS_MAC,
                              SSH_ALGOCLASS_MAC, SSH_ALGOCLASS_COPR, SSH_ALGOCLASS_COPR}) {
    ASSERT_EQ(writeAlgoClassList(&stream, algoClass), 0);
  }
  // These two zeros are the lengths of the empty language lists.
  ASSERT_EQ(writeUint32(&stream, 0), 0);
  ASSERT_EQ(writeUint32(&stream, 0), 0);
  // No guessed packet follows; the four zero bytes written next are the reserved field that ends
  // the message.
  ASSERT_EQ(sputc(&stream, 0), 0);
  ASSERT_EQ(writeUint32(&stream, 0), 0);
  // stell() gives the number of bytes written. They are copied out here, before the stream over
  // the buffer is closed.
  const std::string payload(reinterpret_cast<const char*>(buffer), static_cast<size_t>(stell(&stream)));
  (void)sMemClose(&stream);
  // Our own reader takes it too.
  EXPECT_EQ(negotiate(QUIL_SESSION_SSH, payload).status, 0);

  const int port = freePort();
  const int listener = track(listenPlain(port));
  // The port is already listening when ssh starts. "timeout 20" ends a client that hangs, so that
  // join() below can return, and 2>&1 is needed because ssh writes its -vv log to the error
  // stream.
  Background client("timeout 20 ssh -vv -p " + std::to_string(port) +
                    " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes "
                    "u@127.0.0.1 2>&1 </dev/null");
  const int fd = track(acceptWithin(listener, 20));
  ASSERT_GE(fd, 0);
  // The identification line and the KEXINIT go out together without waiting for the client, which
  // SSH allows. No keys exist yet, so the packet is plain.
  ASSERT_TRUE(sendAll(fd, std::string("SSH-2.0-quilvane\r\n") + plainPacket(payload)));
  Hello hello;
  EXPECT_TRUE(readHello(fd, &hello));
  ::shutdown(fd, SHUT_RDWR);
  std::string output = client.join();
  // The expected lines end in a bare newline, so a carriage return in the log would keep them from
  // matching.
  std::erase(output, '\r');
  // ssh logs its own proposal under the same labels. Searching only from this heading on keeps the
  // client's lists from being taken for ours.
  const size_t at = output.find("peer server KEXINIT proposal");
  ASSERT_NE(at, std::string::npos) << output;
  const std::string proposal = output.substr(at);
  // The newline at the end of each entry makes the list end there, so an extra algorithm at the
  // end fails as surely as a missing one.
  for (const char* line :
       {"KEX algorithms: diffie-hellman-group-exchange-sha256,diffie-hellman-group-exchange-sha1,"
        "diffie-hellman-group14-sha256,diffie-hellman-group14-sha1\n",
        "host key algorithms: rsa-sha2-256,ssh-rsa\n", "ciphers ctos: aes128-cbc,aes256-cbc,3des-cbc\n",
        "ciphers stoc: aes128-cbc,aes256-cbc,3des-cbc\n", "MACs ctos: hmac-sha2-256,hmac-sha1\n",
        "MACs stoc: hmac-sha2-256,hmac-sha1\n", "compression ctos: none\n", "compression stoc: none\n"}) {
    EXPECT_NE(proposal.find(line), std::string::npos) << line << proposal;
  }
}

TEST_F(SshAlgo, ExtensionsAndPublicKeyBlobs) {
  const int session = create(QUIL_SESSION_SSH);
  SessionInfo* record = sessionRecord(session);
  ASSERT_NE(record, nullptr);
  // What a server writes (the shape sshd sends: server-sig-algs, then others) reads back.
  uint8_t buffer[1024];
  Stream out;
  sMemOpen(&out, buffer, sizeof(buffer));
  ASSERT_EQ(writeExtensionsSSH(record, &out), 0);
  const std::string written(reinterpret_cast<const char*>(buffer), static_cast<size_t>(stell(&out)));
  (void)sMemClose(&out);
  // The exact bytes are a count of 2 and then name and value pairs, each with its own length. An
  // extension added to the writer has to change both the count and this expectation.
  EXPECT_EQ(written, sshUint32(2) + sshString("server-sig-algs") +
                         sshString("rsa-sha2-256,ssh-rsa,ssh-dss") + sshString("no-flow-control") +
                         sshString("p"));
  // The data really holds all 17 entries, one over the limit, so the failure comes from the count
  // and not from missing bytes.
  std::string seventeen = sshUint32(17);
  for (int i = 0; i < 17; i++) seventeen += sshString("ext" + std::to_string(i)) + sshString("v");
  struct Case {
    const char* what;
    std::string data;
    int status;
    const char* text;
  };
  // The malformed cases each break a different step: a single byte where the four-byte count
  // should be, a name of 65 characters, and a value that claims 50 bytes with 3 present. The last
  // one's error text can quote the extension name because that was read before the value failed.
  const Case cases[] = {
      {"ours", written, 0, ""},
      {"none", sshUint32(0), 0, ""},
      {"sshd's", sshUint32(2) + sshString("server-sig-algs") +
                     sshString("ssh-ed25519,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256") +
                     sshString("publickey-hostbound@openssh.com") + sshString("0"),
       0, ""},
      {"seventeen", seventeen, QUIL_ERROR_BADDATA, "Invalid SSH extension count 17, should be 0...16"},
      {"no count", "\x01", QUIL_ERROR_BADDATA, "Invalid SSH extension information"},
      {"long name", sshUint32(1) + sshString(std::string(65, 'n')) + sshString("v"), QUIL_ERROR_BADDATA,
       "Invalid SSH extension name for extension 0"},
      {"short value", sshUint32(1) + sshString("server-sig-algs") + sshUint32(50) + "abc",
       QUIL_ERROR_BADDATA, "Invalid extension data for extension 0, 'server-sig-algs'"},
  };
  for (const Case& c : cases) {
    Stream in;
    sMemConnect(&in, c.data.data(), static_cast<int32_t>(c.data.size()));
    EXPECT_EQ(readExtensionsSSH(record, &in), c.status) << c.what;
    (void)sMemDisconnect(&in);
    // One session serves all the cases, so the message is compared only where the case itself
    // fails.
    if (c.status != 0) {
      EXPECT_EQ(getString(session, QUIL_ATTR_GEN_ERRORMESSAGE), c.text) << c.what;
    }
  }
}

// Key blobs from ssh-keygen, and made-up ones that are too short to be secure.
TEST_F(SshAlgo, PublicKeyBlobHeaders) {
  if (!requirePeer(haveProgram("/usr/bin/ssh-keygen"), "openssh-client")) return;
  // Nothing is started through this object; it only provides a directory for the key files.
  PeerProcess scratch;
  ASSERT_TRUE(scratch.makeDir());
  struct Key {
    const char* type;
    int32_t algo;
  };
  for (const Key key : {Key{"rsa", QUIL_ALGO_RSA}, Key{"dsa", QUIL_ALGO_DSA}}) {
    const std::string file = scratch.dir() + "/" + key.type;
    // An ssh-keygen that refuses one of these key types ends the test here, before the made-up
    // blobs are tried. The empty -N value keeps it from asking for a passphrase.
    ASSERT_EQ(std::system(("ssh-keygen -q -t " + std::string(key.type) + " -N '' -f " + file).c_str()), 0);
    // The second field of a .pub line is the key blob in base64. It passes through the pipe as hex
    // text and is turned back into bytes here.
    const std::string blob = unhex(runCommand("cut -d' ' -f2 " + file + ".pub | base64 -d | xxd -p | tr -d '\\n'"));
    // Catches a pipeline that produced nothing, for instance because a tool is missing, before its
    // output is taken for a key.
    ASSERT_GT(blob.size(), 100u);
    // The reader expects the blob inside an outer length field, as it stands in an SSH message.
    const std::string data = sshUint32(static_cast<uint32_t>(blob.size())) + blob;
    Stream in;
    sMemConnect(&in, data.data(), static_cast<int32_t>(data.size()));
    int32_t algo = 0, start = 0;
    ErrorInfo errorInfo{};
    EXPECT_EQ(checkReadPublicKey(&in, &algo, &start, &errorInfo), 0) << key.type;
    (void)sMemDisconnect(&in);
    EXPECT_EQ(algo, key.algo);
    // 4 for the outer length, 4 for the length of the name and 7 for the name itself. "ssh-rsa"
    // and "ssh-dss" are both seven characters, so 15 is right for both keys.
    EXPECT_EQ(start, 4 + 4 + 7);  // after the length and the name
  }
  // The modulus is 0x40 and 63 more bytes, 64 in all. Its top bit is clear, so it reads as a
  // positive number without a leading zero byte.
  const std::string small = sshString("ssh-rsa") + sshString("\x01\x00\x01") + sshString(std::string(1, '\x40') + std::string(63, '\x11'));
  // Built like a normal Ed25519 blob with a 32-byte key, so it is the algorithm name that gets it
  // refused.
  const std::string unknown = sshString("ssh-ed25519") + sshString(std::string(32, 'k'));
  struct Case {
    const char* what;
    std::string blob;
    int status;
  };
  // Each fault has its own status. The truncated blob announces a three-byte number and then ends,
  // while its outer length matches what is there, so the underflow comes from the inner field.
  for (const Case& c : {Case{"64-byte modulus", small, QUIL_ERROR_NOSECURE},
                        Case{"unknown algorithm", unknown, QUIL_ERROR_NOTAVAIL},
                        Case{"truncated", sshString("ssh-rsa") + sshUint32(3), QUIL_ERROR_UNDERFLOW}}) {
    const std::string data = sshUint32(static_cast<uint32_t>(c.blob.size())) + c.blob;
    Stream in;
    sMemConnect(&in, data.data(), static_cast<int32_t>(data.size()));
    int32_t algo = 0, start = 0;
    ErrorInfo errorInfo{};
    EXPECT_EQ(checkReadPublicKey(&in, &algo, &start, &errorInfo), c.status) << c.what;
    (void)sMemDisconnect(&in);
  }
}

}  // namespace
}  // namespace sesstest

// Hellos against real peers: ClientHellos that openssl s_client and gnutls-cli send, read by our
// server; our ClientHellos parsed by openssl s_server -trace; the ServerHellos s_server and
// gnutls-serv answer with, read by our client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "sessions/tls_hello.h"
#include "tests/sessions/session_peers.h"
#include "tests/sessions/tls_hello_support.h"

namespace tlstest {
namespace {

// Runs real TLS programs as child processes and passes hellos between them and our hello code. For
// the server side, a client program connects to a loopback listener, its first record is taken as
// the hello and the connection is dropped unanswered. For the client side, our hello goes to a
// server program, and its first record is fed back into the session that made the hello. The
// reader is given the handshake message without its five-byte record header. The server key must
// be set before a server session is made, because sessions pick it up when they are created.
int listenLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  // The address asks for port 0, so the kernel picks a free one at bind. getsockname has to come
  // after bind to learn which. On failure *port is left as the caller set it.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length)) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// A timeout gives 0 and an error gives -1, and both count as not readable. A peer that hung up
// also makes poll return 1, so the read that follows has to tell data from the end of the stream.
bool waitReadable(int fd, int milliseconds) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, milliseconds) == 1;
}

// Exactly length bytes, or fewer when the peer goes quiet or away.
Bytes readExactly(int fd, size_t length) {
  Bytes out;
  uint8_t buffer[4096];
  // The five seconds apply to each wait, not to the whole read, so a slow peer that keeps sending
  // is not cut off.
  while (out.size() < length && waitReadable(fd, 5000)) {
    // Asking for no more than what is still missing leaves the bytes of the next record in the
    // socket.
    const size_t want = std::min(sizeof(buffer), length - out.size());
    const ssize_t got = ::read(fd, buffer, want);
    if (got <= 0) break;
    out.insert(out.end(), buffer, buffer + got);
  }
  return out;
}

// The body of the next TLS record.
Bytes readRecord(int fd, int* type = nullptr) {
  const Bytes header = readExactly(fd, 5);
  // A short header gives an empty body and leaves *type untouched. Callers notice through their
  // size checks on the result.
  if (header.size() != 5) return {};
  if (type != nullptr) *type = header[0];
  // The length is big-endian in the last two header bytes: 0x02 0x10 gives 528. If the peer stops
  // early, the body comes back shorter than that.
  return readExactly(fd, (static_cast<size_t>(header[3]) << 8) | header[4]);
}

// Waits for a server program that was just started by trying again: 100 attempts with 50 ms
// between them, about five seconds in all. Returns -1 if nothing listened by then. The caller owns
// the descriptor.
int connectLoopback(int port) {
  for (int attempt = 0; attempt < 100; attempt++) {
    // A new socket for each attempt, since one whose connect failed can't portably be used again.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    ::close(fd);
    ::usleep(50000);
  }
  return -1;
}

// What a client program sends first: it connects to our listener, we take its hello and hang up.
Bytes captureClientHello(const std::vector<std::string>& argvWithPort, int listener,
                         const std::string& log) {
  const pid_t pid = sesstest::spawn(argvWithPort, log);
  Bytes hello;
  // A client that fails at startup never connects. The wait then ends after ten seconds and the
  // hello stays empty, which the tests catch by its size.
  if (waitReadable(listener, 10000)) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd >= 0) {
      hello = readRecord(fd);
      ::close(fd);
    }
  }
  // The child is stopped whether it connected or not, so no client outlives its test.
  sesstest::stopChild(pid);
  return hello;
}


// Our ClientHello record at the session's version, as a client handshake builds it.
Bytes ourClientHello(qv::SessionInfo* record, const Bytes& random) {
  int32_t suites[64];
  int32_t count = 0;
  // The offer comes from the same function the client code uses, so the peer sees the suites our
  // client would really propose for this session.
  EXPECT_EQ(qv::getClientSuiteOffer(record, suites, 64, &count), 0);
  const bool withExtensions = qv::clientSendsExtensions(record);
  // Without extensions there is no renegotiation extension to send, so the signalling suite takes
  // its place at the end of the list.
  if (!withExtensions) suites[count++] = qv::TLS_SUITE_SIGNAL_RENEG;
  // The session's version is the minor number on the wire: 3 gives 3.3, which is TLS 1.2, and 1
  // gives 3.1, which is TLS 1.0.
  Bytes body = {3, static_cast<uint8_t>(record->version)};
  body.insert(body.end(), random.begin(), random.end());
  // An empty session ID: this hello never asks to resume.
  body.push_back(0);
  // The list length counts bytes, not suites: five suites give 10.
  appendUint16(&body, static_cast<size_t>(count) * 2);
  for (int32_t i = 0; i < count; i++) appendUint16(&body, static_cast<size_t>(suites[i]));
  // One compression method, the null one.
  body.push_back(1);
  body.push_back(0);
  if (withExtensions) {
    uint8_t buffer[2048];
    qv::Stream stream;
    qv::sMemOpen(&stream, buffer, sizeof(buffer));
    EXPECT_EQ(qv::writeClientExtensions(&stream, record), 0);
    // The stream position after writing is the size of the block, its 16-bit total included. The
    // bytes are copied before the stream is closed.
    body.insert(body.end(), buffer, buffer + qv::stell(&stream));
    (void)qv::sMemClose(&stream);
  }
  Bytes message = {1};
  appendUint24(&message, body.size());
  message.insert(message.end(), body.begin(), body.end());
  // The record header says 3.1 whatever the session's version is. The version we offer is the one
  // inside the body.
  Bytes out = {22, 3, 1};
  appendUint16(&out, message.size());
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

// Adds to the hello fixture a temporary directory for logs, configuration and captured bytes, and
// the helpers that run a peer in either role.
class TlsHelloPeers : public TlsHelloTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first and taken down last, so the directory lives entirely within
    // it.
    TlsHelloTest::SetUp();
    dir_ = sesstest::makeTempDir();
  }
  void TearDown() override {
    if (!dir_.empty()) (void)std::system(("rm -rf " + dir_).c_str());
    TlsHelloTest::TearDown();
  }
  // A server key for the suites real clients offer.
  bool withServerKey() {
    if (!needOpenssl()) return false;
    // freshSession gives this key to server sessions it creates while serverKey_ isn't -1, so this
    // must run before readHello. A false return makes the test leave early.
    serverKey_ = rsaKeyWithCert("leaf");
    return serverKey_ != -1;
  }
  Bytes clientHelloFrom(const std::vector<std::string>& argv) {
    int port = 0;
    // The listener is open before the client starts, so the client's first connect finds it.
    const int listener = listenLoopback(&port);
    EXPECT_GE(listener, 0);
    std::vector<std::string> args;
    for (const std::string& arg : argv) {
      std::string filled = arg;
      const size_t at = filled.find("PORT");
      if (at != std::string::npos) filled.replace(at, 4, std::to_string(port));
      args.push_back(filled);
    }
    Bytes hello = captureClientHello(args, listener, dir_ + "/client.log");
    ::close(listener);
    return hello;
  }
  // Our hello to a server program listening on port; its first record back.
  Bytes exchangeWith(const std::vector<std::string>& serverArgv, int port, const Bytes& hello,
                     std::string* log) {
    // s_server ends when its input does: keep it open.
    int input = -1;
    const pid_t pid = sesstest::spawn(serverArgv, dir_ + "/server.log", &input);
    Bytes answer;
    const int fd = connectLoopback(port);
    EXPECT_GE(fd, 0) << "the server never listened";
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
      // Only the first record is read. Later ones, such as a certificate in a record of its own,
      // are dropped with the connection.
      answer = readRecord(fd);
      ::usleep(200000);
      ::close(fd);
    }
    ::usleep(200000);
    // The server is stopped before its log is read, so the log no longer grows. Its input is
    // closed after that.
    sesstest::stopChild(pid);
    if (input >= 0) ::close(input);
    *log = sesstest::readFile(dir_ + "/server.log");
    return answer;
  }
  std::vector<std::string> sServer(int port, std::vector<std::string> extra) {
    // Security level 0 lets OpenSSL take TLS 1.0 and 1.1 and their older suites, which its higher
    // levels turn away. With -naccept 1 the server serves a single connection, so each exchange
    // needs a server of its own.
    std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept",
                                     "127.0.0.1:" + std::to_string(port), "-cert",
                                     pki().dir + "/leaf.pem", "-key", pki().dir + "/leaf.key",
                                     "-cipher", "ALL:@SECLEVEL=0", "-naccept", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  std::string dir_;
};

TEST_F(TlsHelloPeers, OpensslClientHellosReadByOurServer) {
  if (!withServerKey()) return;
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    int version;
    int32_t flagsSet, flagsClear;
    bool sni;
  };
  constexpr int32_t etm = qv::TLS_PFLAG_ENCTHENMAC, ems = qv::TLS_PFLAG_EMS;
  const std::vector<Case> cases = {
      {"TLS 1.0", {"-tls1"}, 1, etm | ems, 0, false},
      {"TLS 1.1", {"-tls1_1"}, 2, etm | ems, 0, false},
      {"TLS 1.2 with a name", {"-tls1_2", "-servername", "localhost"}, 3, etm | ems, 0, true},
      {"no encrypt-then-MAC", {"-tls1_2", "-no_etm"}, 3, ems, etm, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> argv = {"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:PORT",
                                     "-cipher", "ALL:@SECLEVEL=0"};
    argv.insert(argv.end(), row.flags.begin(), row.flags.end());
    const Bytes hello = clientHelloFrom(argv);
    // 41 bytes are the message header (4), version (2), random (32), an empty session ID's length
    // (1) and the suite list's length (2). Anything longer has at least begun its suites.
    ASSERT_GT(hello.size(), 41u);
    // The session starts at version 3, so the TLS 1.0 and 1.1 rows also show that the server steps
    // down to what the client offered.
    const HelloResult result = readHello(hello, true);
    ASSERT_EQ(result.status, 0) << result.text;
    EXPECT_EQ(result.version, row.version);
    EXPECT_EQ(handshake_.clientOfferedVersion, row.version);
    // Equality after masking checks both directions: in the row without encrypt-then-MAC the
    // result must be the session hash flag alone, so a stray encrypt-then-MAC flag fails too.
    EXPECT_EQ(result.flags & (etm | ems), row.flagsSet);
    EXPECT_TRUE(handshake_.secureRenegotiation);
    EXPECT_NE(handshake_.cipherSuite, 0);
    // The reader must stop exactly at the end of the message, so no trailing extension was left
    // unread.
    EXPECT_EQ(result.position, static_cast<int32_t>(hello.size()));
    // s_client was told to connect to an address, so it sends a name only where -servername gives
    // it one.
    EXPECT_EQ(static_cast<bool>(handshake_.hashedSNIpresent), row.sni);
    if (row.sni) {
      // The handshake keeps the SHA-1 of the name, 20 bytes, rather than the name itself.
      EXPECT_EQ(Bytes(handshake_.hashedSNI, handshake_.hashedSNI + 20), sha1Of("localhost"));
    }
  }
}

TEST_F(TlsHelloPeers, OpensslFallbackSignalGetsInappropriateFallback) {
  if (!withServerKey()) return;
  const Bytes hello = clientHelloFrom({"/usr/bin/openssl", "s_client", "-connect",
                                       "127.0.0.1:PORT", "-tls1_1", "-fallback_scsv"});
  ASSERT_GT(hello.size(), 41u);
  const HelloResult result = readHello(hello, true);
  // The client offers 3.2 together with the fallback signal while our server can do 3.3, so the
  // reader has to take it for a forced downgrade and refuse.
  EXPECT_EQ(result.status, QUIL_ERROR_NOSECURE);
  EXPECT_EQ(result.text, "Client attempted insecure falback from protocol version 3 to version 2");
  EXPECT_EQ(handshake_.failAlertType, 86);
}

TEST_F(TlsHelloPeers, OpensslWithoutExtendedMasterSecret) {
  if (!withServerKey()) return;
  const std::string conf = dir_ + "/noems.cnf";
  // The sections lead from openssl_conf through ssl_conf and system_default to the options. The
  // stream is a temporary, so the file is flushed and closed before the client starts and reads
  // it.
  std::ofstream(conf) << "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\nsystem_default = "
                         "sys\n[sys]\nOptions = -ExtendedMasterSecret\n";
  // env puts OPENSSL_CONF into the client's environment alone and leaves the test's own untouched.
  const Bytes hello = clientHelloFrom({"/usr/bin/env", "OPENSSL_CONF=" + conf, "/usr/bin/openssl",
                                       "s_client", "-connect", "127.0.0.1:PORT", "-tls1_2"});
  ASSERT_GT(hello.size(), 41u);
  const HelloResult result = readHello(hello, true);
  ASSERT_EQ(result.status, 0) << result.text;
  // The session hash is gone while encrypt-then-MAC stays, so the two flags are set independently.
  EXPECT_FALSE(result.flags & qv::TLS_PFLAG_EMS);
  EXPECT_TRUE(result.flags & qv::TLS_PFLAG_ENCTHENMAC);
}

TEST_F(TlsHelloPeers, GnutlsClientHelloReadByOurServer) {
  if (!sesstest::peerAvailable("/usr/bin/gnutls-cli", "gnutls-cli") || !withServerKey()) return;
  for (const bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "without encrypt-then-MAC and session hash" : "defaults");
    // Removing all versions and adding TLS 1.2 back keeps the client from offering TLS 1.3. The
    // two % options switch off encrypt-then-MAC and the session hash in the second round.
    const std::string priority =
        std::string("NORMAL:-VERS-ALL:+VERS-TLS1.2:+3DES-CBC") +
        (plain ? ":%NO_ETM:%NO_SESSION_HASH" : "");
    // The client connects to an address, so the name to send must be given separately.
    const Bytes hello = clientHelloFrom({"/usr/bin/gnutls-cli", "--insecure", "-p", "PORT",
                                         "--priority", priority, "--sni-hostname", "localhost",
                                         "127.0.0.1"});
    ASSERT_GT(hello.size(), 41u);
    const HelloResult result = readHello(hello, true);
    ASSERT_EQ(result.status, 0) << result.text;
    EXPECT_EQ(result.version, 3);
    EXPECT_EQ(static_cast<bool>(result.flags & qv::TLS_PFLAG_ENCTHENMAC), !plain);
    EXPECT_EQ(static_cast<bool>(result.flags & qv::TLS_PFLAG_EMS), !plain);
    EXPECT_TRUE(handshake_.secureRenegotiation);
    EXPECT_EQ(Bytes(handshake_.hashedSNI, handshake_.hashedSNI + 20), sha1Of("localhost"));
    EXPECT_EQ(handshake_.keyexSigHashAlgo, QUIL_ALGO_SHA2);
  }
}

// Closes the listener again so that a server program can bind the same port. Nothing holds the
// port after that, so use it at once. Returns 0 if no listener could be made.
int freePort() {
  int port = 0;
  const int fd = listenLoopback(&port);
  if (fd >= 0) ::close(fd);
  return port;
}

TEST_F(TlsHelloPeers, OurClientHelloAsOpensslReadsIt) {
  if (!needOpenssl()) return;
  const Bytes random(32, 0x42);
  struct Case {
    const char* name;
    int version;
    const char* serverName;
    std::vector<std::string> serverFlags;
  };
  const std::vector<Case> cases = {
      {"TLS 1.2 to a name", 3, "localhost", {"-tls1_2"}},
      {"TLS 1.1", 2, "localhost", {"-tls1_1"}},
      {"TLS 1.0", 1, "localhost", {"-tls1"}},
      {"TLS 1.2 to an address", 3, "127.0.0.1", {"-tls1_2"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    qv::SessionInfo* record = freshSession(false, row.version);
    // The name must be set before the hello is built, since the server name extension is made from
    // it.
    ASSERT_EQ(quilSetAttributeString(record->objectHandle, QUIL_ATTR_SESS_SERVER_NAME,
                                     row.serverName, static_cast<int>(strlen(row.serverName))),
              0);
    const Bytes hello = ourClientHello(record, random);
    const int port = freePort();
    std::vector<std::string> flags = row.serverFlags;
    flags.push_back("-trace");
    std::string fullLog;
    const Bytes answer = exchangeWith(sServer(port, flags), port, hello, &fullLog);
    // What the trace says of our hello alone.
    const size_t start = fullLog.find("ClientHello");
    ASSERT_NE(start, std::string::npos) << fullLog;
    // Cuts the trace at our hello, so extensions listed under the ServerHello can't satisfy the
    // checks. If no ServerHello follows, the count is huge and substr takes the rest of the log.
    const std::string log = fullLog.substr(start, fullLog.find("ServerHello", start) - start);
    const bool named = std::string(row.serverName) == "localhost";
    // At TLS 1.0 our hello is expected to go out without an extension block and to use the
    // signalling suite instead.
    const bool extensions = row.version > 1;
    const auto has = [&log](const char* text) { return log.find(text) != std::string::npos; };
    EXPECT_EQ(has("extension_type=server_name"), named && extensions) << log;
    EXPECT_EQ(has("extension_type=renegotiate"), extensions) << log;
    EXPECT_EQ(has("extension_type=encrypt_then_mac(22)"), extensions);
    EXPECT_EQ(has("extension_type=extended_master_secret(23)"), extensions);
    // Type 26 may be printed as unknown or under a name, depending on the openssl in use, so
    // either wording counts.
    EXPECT_EQ(has("extension_type=UNKNOWN(26)") || has("(26), length=0"), extensions) << log;
    EXPECT_EQ(has("extension_type=signature_algorithms"), row.version == 3);
    if (named && extensions) {
      EXPECT_TRUE(has("localhost")) << log;
    }
    // Hash 4 and signature 1 make 0x0401, RSA with SHA-256. These pairs exist from TLS 1.2 on.
    if (row.version == 3) {
      EXPECT_TRUE(has("rsa_pkcs1_sha256 (0x0401)")) << log;
    }
    if (!extensions) {
      EXPECT_TRUE(has("No extensions")) << log;
      const size_t scsv = log.find("TLS_EMPTY_RENEGOTIATION_INFO_SCSV");
      ASSERT_NE(scsv, std::string::npos) << log;
      // The trace prints a suite's code before its name, so a search from the signal's name finds
      // the next suite, if there is one. That must lie beyond the compression methods. If nothing
      // is found, npos is larger still and the check holds.
      EXPECT_GT(log.find("{0x", scsv), log.find("compression_methods", scsv))
          << "the signal ends the list";
    }

    // The ServerHello that came back, read by the same client.
    ASSERT_GT(answer.size(), 38u) << log;
    qv::initHandshakeInfo(&handshake_);
    // feed rather than readHello: the answer must be judged by the session that made the offer,
    // and readHello would create another one.
    const HelloResult result = feed(record, answer, false);
    ASSERT_EQ(result.status, 0) << result.text;
    EXPECT_EQ(result.version, row.version);
    EXPECT_NE(handshake_.cipherSuite, 0);
    // A server may answer only what was offered, so at TLS 1.0, where we sent no extensions, both
    // flags must be off.
    EXPECT_EQ(static_cast<bool>(result.flags & qv::TLS_PFLAG_ENCTHENMAC), extensions);
    EXPECT_EQ(static_cast<bool>(result.flags & qv::TLS_PFLAG_EMS), extensions);
    EXPECT_EQ(Bytes(handshake_.serverNonce, handshake_.serverNonce + 32).size(), 32u);
  }
}

// gnutls-serv can't be held to the loopback: it runs in a network namespace of its own with a
// small client that sends our hello and keeps the first record back.
TEST_F(TlsHelloPeers, GnutlsServerHelloReadByOurClient) {
  if (!sesstest::peerAvailable("/usr/bin/gnutls-serv", "gnutls-serv") || !needOpenssl()) return;
  // Making a network namespace takes root, so other users skip the test rather than fail it.
  if (geteuid() != 0 || std::system("command -v unshare >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs a network namespace (root and unshare)";
  }
  for (const int version : {3, 2}) {
    SCOPED_TRACE(version);
    qv::SessionInfo* record = freshSession(false, version);
    ASSERT_EQ(quilSetAttributeString(record->objectHandle, QUIL_ATTR_SESS_SERVER_NAME, "localhost",
                                     9),
              0);
    const Bytes hello = ourClientHello(record, Bytes(32, 0x24));
    std::ofstream(dir_ + "/hello.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(hello.data()), static_cast<std::streamsize>(hello.size()));
    // The client retries while the server starts, then reads until it has the header and the
    // length it announces. A length of 0x00 0x51 means 5 + 81 = 86 bytes. It may end up with more
    // than one record, because recv takes whatever has arrived.
    std::ofstream(dir_ + "/client.py")
        << "import socket, sys, time\n"
           "for attempt in range(100):\n"
           "    try:\n"
           "        s = socket.create_connection(('127.0.0.1', 4433)); break\n"
           "    except OSError: time.sleep(0.05)\n"
           "s.sendall(open(sys.argv[1], 'rb').read())\n"
           "data = b''\n"
           "while len(data) < 5 or len(data) < 5 + (data[3] << 8 | data[4]):\n"
           "    more = s.recv(4096)\n"
           "    if not more: break\n"
           "    data += more\n"
           "open(sys.argv[2], 'wb').write(data)\n";
    const std::string priority = std::string("NORMAL:+3DES-CBC:-VERS-ALL:") +
                                 (version == 3 ? "+VERS-TLS1.2" : "+VERS-TLS1.1");
    // Loopback is down in a new namespace, so it is brought up first. The fixed port can't clash
    // with one outside. The shell's status is that of the final kill, so a server that already
    // died fails the assertion, while a failed client is left to the size check below.
    const std::string command =
        "cd " + dir_ + " && timeout 20 unshare --net sh -c 'ip link set lo up && "
        "(/usr/bin/gnutls-serv -p 4433 --x509certfile " + pki().dir + "/leaf.pem --x509keyfile " +
        pki().dir + "/leaf.key --priority " + priority +
        " >serv.log 2>&1 & echo $! > serv.pid) && /usr/bin/python3 client.py hello.bin answer.bin;"
        " kill $(cat serv.pid)' >run.log 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << sesstest::readFile(dir_ + "/run.log")
                                               << sesstest::readFile(dir_ + "/serv.log");
    const std::string answerText = sesstest::readFile(dir_ + "/answer.bin");
    const Bytes answer(answerText.begin(), answerText.end());
    ASSERT_GT(answer.size(), 5u + 38u) << sesstest::readFile(dir_ + "/serv.log");
    // 22 is a handshake record. An alert would be 21.
    ASSERT_EQ(answer[0], 22);
    qv::initHandshakeInfo(&handshake_);
    // Takes off the record header that the small client kept. Any bytes behind the hello may stay,
    // as the reader stops at the end of its message.
    const HelloResult result = feed(record, Bytes(answer.begin() + 5, answer.end()), false);
    ASSERT_EQ(result.status, 0) << result.text;
    EXPECT_EQ(result.version, version);
    EXPECT_NE(handshake_.cipherSuite, 0);
    // GnuTLS takes encrypt-then-MAC and the session hash and doesn't know TLS-LTS.
    EXPECT_EQ(result.flags & (qv::TLS_PFLAG_ENCTHENMAC | qv::TLS_PFLAG_EMS | qv::TLS_PFLAG_LTS),
              qv::TLS_PFLAG_ENCTHENMAC | qv::TLS_PFLAG_EMS);
    EXPECT_TRUE(handshake_.hasExtensions);
  }
}

}  // namespace
}  // namespace tlstest

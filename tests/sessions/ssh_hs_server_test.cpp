// OpenSSH's client against our server: public keys from a database keyset (queried first, then
// signed), RSA and DSA, with each host-key algorithm; keys the keyset doesn't hold or whose holder
// is someone else are refused.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tests/keysets/dbms_test_support.h"
#include "tests/sessions/ssh_hs_support.h"

namespace sesstest {
namespace {

class SshHsServer : public SshHsTest {
 protected:
  void SetUp() override {
    qv::dbtest::OdbcHome::get().setUp();
    SshHsTest::SetUp();
    if (!requirePeer(haveProgram("/usr/bin/ssh") && haveProgram("/usr/bin/openssl") &&
                         qv::dbtest::haveSqliteDriver(),
                     "ssh, openssl and the SQLite ODBC driver")) {
      GTEST_SKIP();
    }
    char pattern[] = "/tmp/qv_sshsrv_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // One ODBC configuration serves the whole program (unixODBC keeps what it read first, and
    // other suites here use the shared one), so the keyset takes a fresh data source of it.
    const int source = qv::dbtest::OdbcHome::get().take();
    std::filesystem::remove(qv::dbtest::OdbcHome::get().database(source));
    const std::string dsn = qv::dbtest::OdbcHome::name(source);
    ASSERT_EQ(quilKeysetOpen(&keyset_, QUIL_UNUSED, QUIL_KEYSET_ODBC, dsn.c_str(), QUIL_KEYOPT_CREATE), 0);
    keep(keyset_);
  }
  void TearDown() override {
    SshHsTest::TearDown();
    if (!dir_.empty()) (void)std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // An OpenSSH key pair made by openssl, and a certificate for it naming `holder`.
  std::string makeUserKey(const std::string& name, const std::string& type,
                          const std::string& holder, bool addToKeyset) {
    const std::string key = dir_ + "/" + name;
    // OpenSSH's key in the PEM form openssl reads too. The keyset finds a certificate by the
    // hash of its key unless a key identifier says otherwise, so the certificate carries none.
    std::system(("printf '[req]\\ndistinguished_name=dn\\nx509_extensions=ext\\nprompt=no\\n[dn]\\nCN=" +
                 holder + "\\n[ext]\\nsubjectKeyIdentifier=none\\nauthorityKeyIdentifier=none\\n' > " +
                 key + ".cnf")
                    .c_str());
    const std::string command = "ssh-keygen -q -t " + type + (type == "rsa" ? " -b 2048" : "") +
                                " -m PEM -N '' -f " + key + " && openssl req -x509 -new -key " +
                                key + " -config " + key + ".cnf -days 30 -outform DER -out " + key +
                                ".der";
    EXPECT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0);
    if (addToKeyset) {
      const std::string der = readFile(key + ".der");
      int cert = -1;
      EXPECT_EQ(quilImportCert(der.data(), static_cast<int>(der.size()), QUIL_UNUSED, &cert), 0);
      EXPECT_EQ(quilAddPublicKey(keyset_, cert), 0);
      (void)quilDestroyObject(cert);
    }
    return key;
  }
  // ssh with one key against our server, which answers with a line and closes; ssh's output.
  std::string runClient(const std::string& key, int hostKey, const std::string& options,
                        int* serverStatus, std::string* serverText) {
    const int port = freePort();
    const int listener = listenPlain(port);
    EXPECT_GE(listener, 0);
    Background ssh("timeout 30 ssh -F /dev/null -T -p " + std::to_string(port) + " -i " + key +
                   " -o IdentitiesOnly=yes -o BatchMode=yes -o UserKnownHostsFile=" + dir_ +
                   "/known_hosts -o StrictHostKeyChecking=no -o PreferredAuthentications=publickey"
                   " -o Ciphers=+aes128-cbc,aes256-cbc,3des-cbc"
                   " -o KexAlgorithms=+diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha1"
                   " -o HostKeyAlgorithms=+ssh-rsa,ssh-dss -o PubkeyAcceptedAlgorithms=+ssh-rsa,ssh-dss " +
                   options + " root@127.0.0.1 </dev/null 2>" + dir_ + "/ssh.log");
    const int server = serverOn(listener, hostKey, keyset_);
    EXPECT_GE(server, 0);
    *serverStatus = quilSetAttribute(server, QUIL_ATTR_SESS_ACTIVE, 1);
    *serverText = errorText(server);
    if (*serverStatus == 0) {
      int copied = 0;
      EXPECT_EQ(quilPushData(server, "hello from quilvane\n", 20, &copied), 0);
      EXPECT_EQ(quilFlushData(server), 0);
    }
    (void)quilDestroyObject(server);
    forget(server);
    return ssh.join();
  }
  std::string dir_;
  int keyset_ = -1;
};

TEST_F(SshHsServer, PublicKeysFromTheKeyset) {
  const int rsaHost = keep(makeKey(QUIL_ALGO_RSA, 256));
  const int dsaHost = keep(makeKey(QUIL_ALGO_DSA, 0));
  const std::string rsa = makeUserKey("rsa", "rsa", "root", true);
  const std::string dsa = makeUserKey("dsa", "dsa", "root", true);
  struct Row {
    const char* what;
    const std::string* key;
    int hostKey;
    const char* options;
  };
  const Row rows[] = {
      {"RSA user, RSA host", &rsa, rsaHost, ""},
      {"RSA user, ssh-rsa host key", &rsa, rsaHost, "-o HostKeyAlgorithms=ssh-rsa"},
      {"DSA user, RSA host", &dsa, rsaHost, ""},
      {"RSA user, DSA host", &rsa, dsaHost, ""},
      {"RSA user, group exchange", &rsa, rsaHost,
       "-o KexAlgorithms=diffie-hellman-group-exchange-sha256"},
      {"RSA user, group14-sha1, 3des-cbc, hmac-sha1", &rsa, rsaHost,
       "-o KexAlgorithms=diffie-hellman-group14-sha1 -o Ciphers=3des-cbc -o MACs=hmac-sha1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    int status = -1;
    std::string text;
    const std::string output = runClient(*row.key, row.hostKey, row.options, &status, &text);
    EXPECT_EQ(status, 0) << text << "\n" << readFile(dir_ + "/ssh.log");
    EXPECT_EQ(output, "hello from quilvane\n") << readFile(dir_ + "/ssh.log");
  }
}

TEST_F(SshHsServer, KeysWeDontTrustAreRefused) {
  const int rsaHost = keep(makeKey(QUIL_ALGO_RSA, 256));
  const std::string stranger = makeUserKey("stranger", "rsa", "root", false);
  const std::string someoneElse = makeUserKey("other", "rsa", "mallory", true);
  struct Row {
    const std::string* key;
    int status;
    const char* text;
  };
  const Row rows[] = {
      {&stranger, QUIL_ERROR_PERMISSION, "is not trusted for authentication purposes"},
      {&someoneElse, QUIL_ERROR_INVALID,
       "Client public key name 'mallory' doesn't match supplied user name 'root'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    int status = 0;
    std::string text;
    const std::string output = runClient(*row.key, rsaHost, "", &status, &text);
    EXPECT_EQ(status, row.status) << text;
    EXPECT_NE(text.find(row.text), std::string::npos) << text;
    EXPECT_EQ(output, "");
    EXPECT_NE(readFile(dir_ + "/ssh.log").find("Permission denied"), std::string::npos)
        << readFile(dir_ + "/ssh.log");
  }
}

// The same insertion in front of our server: the client's first protected packet fails.
TEST_F(SshHsServer, InsertedPacketBreaksTheFirstProtectedPacket) {
  const int hostKey = keep(makeKey(QUIL_ALGO_RSA, 256));
  const std::string rsa = makeUserKey("rsa", "rsa", "root", true);
  const int serverPort = freePort();
  const int listener = listenPlain(serverPort);
  ASSERT_GE(listener, 0);
  InsertingProxy proxy(serverPort, false);
  Background ssh("timeout 30 ssh -F /dev/null -T -p " + std::to_string(proxy.port()) + " -i " + rsa +
                 " -o IdentitiesOnly=yes -o BatchMode=yes -o UserKnownHostsFile=/dev/null"
                 " -o StrictHostKeyChecking=no -o Ciphers=aes128-cbc root@127.0.0.1 </dev/null 2>&1");
  const int server = serverOn(listener, hostKey, keyset_);
  ASSERT_GE(server, 0);
  EXPECT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_ACTIVE, 1), QUIL_ERROR_WRONGKEY);
  EXPECT_TRUE(proxy.inserted());
  EXPECT_EQ(errorText(server).rfind("Bad message MAC for SSH_MSG_SERVICE_REQUEST", 0), 0u)
      << errorText(server);
  (void)quilDestroyObject(server);
  forget(server);
  EXPECT_EQ(ssh.join().find("hello"), std::string::npos);
}

// Dropbear's client has no cipher in common with us and gives up.
TEST_F(SshHsServer, DbclientHasNoCommonCipher) {
  if (!requirePeer(haveProgram("/usr/bin/dbclient"), "dbclient")) return;
  const int hostKey = keep(makeKey(QUIL_ALGO_RSA, 256));
  const int port = freePort();
  const int listener = listenPlain(port);
  ASSERT_GE(listener, 0);
  Background dbclient("timeout 20 dbclient -y -p " + std::to_string(port) +
                      " root@127.0.0.1 true </dev/null >/dev/null 2>&1");
  const int server = serverOn(listener, hostKey, -1, 10);
  ASSERT_GE(server, 0);
  EXPECT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_ACTIVE, 1), QUIL_ERROR_NOTAVAIL)
      << errorText(server);
  (void)quilDestroyObject(server);
  forget(server);
  EXPECT_NE(dbclient.status(), 0);
}

}  // namespace
}  // namespace sesstest

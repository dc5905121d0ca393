// The HTTP keyset against a python3 certificate server on loopback: the queries that reach it,
// keep-alive over one connection, responses larger than the first buffer, a missing item that
// leaves the keyset usable, and answers that aren't what was asked for.
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "tests/keysets/pgp_test_support.h"

namespace qv::kstest {
namespace {

// Runs an HTTP keyset against a python3 server that each test starts for itself on loopback, over
// certificates made by openssl. SetUp writes the certificate files, launches the server and waits
// for its port number, from which it builds the URL the tests open. A file's name carries the kind
// and the hex text of the query it stands for, so the names given in SetUp decide which
// certificate a lookup gets. The tests check the returned statuses and holders, then read the
// server's request log to see what was really sent. TearDown stops the server before the base
// class cleans up.
class HttpKeyset : public KeysetTest {
 protected:
  void SetUp() override {
    KeysetTest::SetUp();
    KS_REQUIRE_PEER("/usr/bin/python3 -c 'import http.server'", "python3");
    KS_REQUIRE_PEER("openssl version", "openssl");
    makeCertificate("alice", "name-" + hex("alice") + ".der", false);
    makeCertificate("alice", "uri-" + hex("alice@example.org") + ".der", false);
    makeCertificate("bob", "name-" + hex("mallet") + ".der", false);  // answers for another name
    makeCertificate("alice", "bare.der", false);
    makeCertificate("big", "name-" + hex("big") + ".der", true);
    const std::string script = dataPath("../http_cert_server.py");
    pid = -1;
    // The server's own output goes to the port file and its errors are dropped, so the captured
    // text is just the process number that "echo $!" prints.
    const std::string out = runCommand("/usr/bin/python3 " + script + " " + dir + " " +
                                       path("requests.log") + " > " + path("port") +
                                       " 2>/dev/null & echo $!");
    pid = std::atoi(out.c_str());
    // The server may not have written its port yet: an empty file reads as 0 and the loop tries
    // again, up to 100 times 50 ms, or about 5 seconds.
    for (int i = 0; i < 100 && port == 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const Bytes text = readFile(path("port"));
      port = std::atoi(std::string(text.begin(), text.end()).c_str());
    }
    // A failure here skips the test body, but TearDown still runs and stops the server, because
    // pid was set before the wait.
    ASSERT_GT(port, 0);
    url = "http://127.0.0.1:" + std::to_string(port) + "/certs";
  }
  void TearDown() override {
    // The guard matters: atoi gives 0 for text without a number, and kill with 0 or -1 would
    // signal a whole group of processes, this test program included.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    KeysetTest::TearDown();
  }
  // Gives lower-case digits whatever case hexOf uses: "alice" becomes 616c696365, so its file is
  // name-616c696365.der.
  static std::string hex(const std::string& text) {
    std::string out = hexOf(textBytes(text));
    for (char& c : out) c = static_cast<char>(std::tolower(c));
    return out;
  }
  void makeCertificate(const std::string& commonName, const std::string& file, bool bulk) {
    int status = -1;
    const std::string names = "email:" + commonName + "@example.org";
    const std::string out = runCommand(
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + path("key.pem") + " -subj '/CN=" +
            commonName + "' -addext 'subjectAltName=" + names + "' -days 30 -outform DER -out " +
            path(file) + " 2>&1",
        &status);
    ASSERT_EQ(status, 0) << out;
    if (bulk) {
      // A body past the first 8192-byte buffer: the certificate, then what a server may append.
      Bytes body = readFile(path(file));
      // 9000 zero bytes alone exceed 8192, so the body is large enough whatever size the
      // certificate has.
      body.resize(body.size() + 9000, 0);
      writeFile(path(file), body);
    }
  }
  int openKeyset(int* keyset, const std::string& name) {
    return quilKeysetOpen(keyset, QUIL_UNUSED, QUIL_KEYSET_HTTP, name.c_str(),
                          QUIL_KEYOPT_READONLY);
  }
  std::string requests() const {
    const Bytes text = readFile(path("requests.log"));
    return std::string(text.begin(), text.end());
  }
  // The search resumes one character after each hit, so overlapping hits would count separately:
  // "aa" is found twice in "aaa".
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
  // A failed read gives an empty string, which then fails the caller's comparison with the
  // expected name.
  std::string holderName(int certificate) {
    char name[128] = {};
    int length = 0;
    if (quilGetAttributeString(certificate, QUIL_ATTR_DN_COMMONNAME, name, &length) != 0) return "";
    return std::string(name, static_cast<size_t>(length));
  }
  pid_t pid = -1;
  int port = 0;
  std::string url;
};

TEST_F(HttpKeyset, QueriesAndOneConnection) {
  int keyset = -1;
  ASSERT_EQ(openKeyset(&keyset, url), QUIL_OK) << url;
  int certificate = -1;
  // The name "[none]" asks for the bare URL: the log check below expects a GET of /certs with no
  // query string.
  ASSERT_EQ(quilGetPublicKey(keyset, &certificate, QUIL_KEYID_NAME, "[none]"), QUIL_OK)
      << errorText(keyset);
  EXPECT_EQ(quilDestroyCert(certificate), QUIL_OK);
  ASSERT_EQ(quilGetPublicKey(keyset, &certificate, QUIL_KEYID_URI, "alice@example.org"), QUIL_OK)
      << errorText(keyset);
  EXPECT_EQ(quilDestroyCert(certificate), QUIL_OK);
  // Nothing is stored under this name; the lookup is there for its encoding. The space must arrive
  // as +, the ampersand as %26 and the two UTF-8 bytes as %C3%A9.
  EXPECT_EQ(quilGetPublicKey(keyset, &certificate, QUIL_KEYID_NAME, "a b&\xC3\xA9"),
            QUIL_ERROR_NOTFOUND);
  const std::string name64(64, 'n');
  EXPECT_EQ(quilGetPublicKey(keyset, &certificate, QUIL_KEYID_NAME, name64.c_str()),
            QUIL_ERROR_NOTFOUND);
  // 64 characters are accepted and 65 are refused as a bad fourth argument. The log check for the
  // longer name shows that no request was sent for it.
  EXPECT_EQ(quilGetPublicKey(keyset, &certificate, QUIL_KEYID_NAME, (name64 + "n").c_str()),
            QUIL_ERROR_PARAM4);
  // After a missing item the keyset still works, over the same connection.
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(quilGetPublicKey(keyset, &certificate, QUIL_KEYID_NAME, "alice"), QUIL_OK)
        << i << ": " << errorText(keyset);
    EXPECT_EQ(holderName(certificate), "alice");
    EXPECT_EQ(quilDestroyCert(certificate), QUIL_OK);
  }
  EXPECT_EQ(quilKeysetClose(keyset), QUIL_OK);
  const std::string log = requests();
  EXPECT_NE(log.find("REQUEST GET /certs HTTP/1.1"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /certs?uri=alice%40example.org HTTP/1.1"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /certs?name=a+b%26%C3%A9 HTTP/1.1"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /certs?name=" + name64 + " HTTP/1.1"), std::string::npos) << log;
  EXPECT_EQ(log.find(name64 + "n"), std::string::npos);
  // One request for each round of the loop: a repeated lookup goes to the server again.
  EXPECT_EQ(count(log, "GET /certs?name=alice HTTP/1.1"), 20);
  // The 24 requests, four single ones and 20 for alice, must share one connection, including those
  // after the two missing items.
  EXPECT_EQ(count(log, "CONNECTION"), 1) << log;
}

TEST_F(HttpKeyset, LargeAndWrongAnswers) {
  int keyset = -1;
  ASSERT_EQ(openKeyset(&keyset, url), QUIL_OK);
  int certificate = -1;
  // The second round shows that the first large answer left nothing behind that would spoil the
  // next one on this keyset.
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(quilGetPublicKey(keyset, &certificate, QUIL_KEYID_NAME, "big"), QUIL_OK)
        << errorText(keyset);
    EXPECT_EQ(holderName(certificate), "big");
    EXPECT_EQ(quilDestroyCert(certificate), QUIL_OK);
  }
  // A server answering with another name's certificate is caught.
  EXPECT_EQ(quilGetPublicKey(keyset, &certificate, QUIL_KEYID_NAME, "mallet"), QUIL_ERROR_INVALID);
  // The variable still held the number of the destroyed certificate, so -1 shows that the failed
  // call reset it.
  EXPECT_EQ(certificate, -1);
  EXPECT_NE(errorText(keyset).find("doesn't actually correspond"), std::string::npos);
  EXPECT_EQ(quilGetPublicKey(keyset, &certificate, QUIL_KEYID_NAME, "garbage"),
            QUIL_ERROR_BADDATA);
  EXPECT_EQ(quilGetPublicKey(keyset, &certificate, QUIL_KEYID_NAME, "huge"), QUIL_ERROR_OVERFLOW);
  EXPECT_EQ(quilKeysetClose(keyset), QUIL_OK);

  ASSERT_EQ(openKeyset(&keyset, url), QUIL_OK);
  EXPECT_EQ(quilGetPublicKey(keyset, &certificate, QUIL_KEYID_NAME, "closed"), QUIL_ERROR_READ);
  EXPECT_EQ(quilKeysetClose(keyset), QUIL_OK);

  // The read timeout is set on the library and not on one keyset, so the old value is put back at
  // the end for the tests that follow.
  int saved = 0;
  ASSERT_EQ(quilGetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_NET_READTIMEOUT, &saved), QUIL_OK);
  ASSERT_EQ(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_NET_READTIMEOUT, 2), QUIL_OK);
  ASSERT_EQ(openKeyset(&keyset, url), QUIL_OK);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(quilGetPublicKey(keyset, &certificate, QUIL_KEYID_NAME, "silence"),
            QUIL_ERROR_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));  // before the server answers
  EXPECT_EQ(quilKeysetClose(keyset), QUIL_OK);
  EXPECT_EQ(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_NET_READTIMEOUT, saved), QUIL_OK);
}

TEST_F(HttpKeyset, OpenRules) {
  int keyset = -1;
  EXPECT_NE(openKeyset(&keyset, "htt"), QUIL_OK);
  // The prefix has 17 characters, so this URL is 255 long.
  EXPECT_NE(openKeyset(&keyset, "http://127.0.0.1/" + std::string(238, 'p')), QUIL_OK);
  // Opening without the read-only option is refused, which is why openKeyset passes it.
  EXPECT_EQ(quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_HTTP, url.c_str(), QUIL_KEYOPT_NONE),
            QUIL_ERROR_PERMISSION);
  ASSERT_EQ(openKeyset(&keyset, url), QUIL_OK);
  int key = -1;
  EXPECT_NE(quilGetPrivateKey(keyset, &key, QUIL_KEYID_NAME, "alice", "pw"), QUIL_OK);
  EXPECT_EQ(quilKeysetClose(keyset), QUIL_OK);
}

}  // namespace
}  // namespace qv::kstest

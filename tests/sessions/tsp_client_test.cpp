// The TSP client against openssl ts -reply behind a small HTTP wrapper: a token byte for byte
// openssl's, refusals read as the authority's status, another imprint's token refused, and the
// set, activate, read, delete cycle twice on one session.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/sessions/ocsp_test_support.h"
#include "tests/sessions/session_test_support.h"

namespace ocsptest {
namespace {

// Each test gives a client session a hash, activates it against a local Python server that runs
// openssl ts -reply, and checks the outcome against openssl's own files. The authority's key,
// certificate and configuration are made once per run in the shared pki() directory, and must
// exist before the server starts there. The fixture starts one server per test and its destructor
// stops it. Test and server communicate through that directory: mode.txt is written before an
// exchange, and r.tsr holds the reply after it.
struct TsaFiles {
  bool ready = false;
  TsaFiles() {
    // openssl signs time stamps only with a certificate whose extended key usage is timeStamping
    // alone and critical, hence tsac.ext. The last two commands prepare other.tsr, a properly
    // signed reply for different data, which the "other" mode sends. The doubled backslashes leave
    // \n for the shell's printf to expand.
    const std::string script =
        "cd " + pki().dir +
        " && printf 'basicConstraints=CA:FALSE\\nkeyUsage=critical,digitalSignature\\n"
        "extendedKeyUsage=critical,timeStamping\\n' > tsac.ext"
        " && openssl req -newkey rsa:2048 -nodes -keyout tsac.key -subj /CN=tsac -out tsac.csr"
        " && openssl x509 -req -in tsac.csr -CA ca.pem -CAkey ca.key -set_serial 0x3002 -days 30"
        " -extfile tsac.ext -out tsac.pem"
        " && printf '[tsa]\\ndefault_tsa=own\\n[own]\\nserial=tsacserial\\nsigner_cert=tsac.pem\\n"
        "signer_key=tsac.key\\nsigner_digest=sha256\\ndefault_policy=1.2.3.4.1\\n"
        "digests=sha1,sha256,sha384,sha512\\ness_cert_id_alg=sha256\\n' > tsac.cnf"
        " && echo 01 > tsacserial && echo 'other data' > other.txt"
        " && openssl ts -query -data other.txt -sha256 -cert -out other.tsq"
        " && openssl ts -reply -config tsac.cnf -queryfile other.tsq -out other.tsr";
    // pki().ready is tested first, so the script isn't run without the CA files it signs with.
    ready = pki().ready && std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  }
};
const TsaFiles& tsaFiles() {
  static const TsaFiles instance;
  return instance;
}

// POSTed queries go to openssl ts -reply; mode.txt says what goes back: "pass", "other"
// (another imprint's reply) or "status1" (the reply with its status patched to 1).
class TsaWrapper {
 public:
  // Returns true only once the server accepts connections, so a test can't connect too early. The
  // script and the mode file are both written before the process starts.
  bool start() {
    port_ = sesstest::freePort();
    // The raw string lets \x01 reach Python unchanged. The status patch relies on the reply's DER
    // layout: a four-byte outer header (30 82 and two length bytes), two bytes of PKIStatusInfo
    // header, then 02 01, which puts the status value at offset 8. Requests are served one at a
    // time, so the fixed names q.tsq and r.tsr don't collide.
    std::ofstream(pki().path("tsa.py")) << R"(import http.server, subprocess, sys
class Tsa(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        open("q.tsq", "wb").write(query)
        subprocess.run(["openssl", "ts", "-reply", "-config", "tsac.cnf", "-queryfile", "q.tsq",
                        "-out", "r.tsr"], capture_output=True, timeout=20)
        mode = open("mode.txt").read().strip()
        body = open("other.tsr" if mode == "other" else "r.tsr", "rb").read()
        if mode == "status1":
            body = body[:8] + b"\x01" + body[9:]
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Tsa).serve_forever()
)";
    mode("pass");
    // exec replaces the shell, so pid_ belongs to timeout and not to a shell in front of it. The
    // 120-second limit ends the server even if the test process dies before the destructor runs.
    pid_ = sesstest::spawn({"/bin/sh", "-c",
                            "cd " + pki().dir + " && exec /usr/bin/timeout 120 /usr/bin/python3 tsa.py " +
                                std::to_string(port_)},
                           pki().path("tsa.log"));
    return pid_ > 0 && waitForListener(port_);
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next request. The server reads the file for every request and needs no restart.
  void mode(const std::string& value) { std::ofstream(pki().path("mode.txt")) << value << "\n"; }
  int port() const { return port_; }
  ~TsaWrapper() { sesstest::stopChild(pid_); }

 private:
  int port_ = -1;
  pid_t pid_ = -1;
};

class TspClient : public sesstest::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    sesstest::install(QUIL_SESSION_TSP, sesstest::Protocol::LIBRARY);
    // Missing programs skip the test here, before tsaFiles() is asked for, since its script would
    // otherwise fail and turn a missing tool into a test failure.
    for (const char* peer : {"/usr/bin/openssl", "/usr/bin/python3"}) {
      if (!sesstest::peerAvailable(peer, peer)) GTEST_SKIP() << peer;
    }
    ASSERT_TRUE(tsaFiles().ready);
    ASSERT_TRUE(wrapper_.start());
  }
  int hashOf(int algorithm, const std::string& data) {
    int hash = -1;
    EXPECT_EQ(quilCreateContext(&hash, QUIL_UNUSED, algorithm), 0);
    std::string copy = data;
    EXPECT_EQ(quilEncrypt(hash, copy.data(), static_cast<int>(copy.size())), 0);
    // The zero-length call ends the hashing, so the value is final when the session takes it as
    // the imprint. The data is copied first because quilEncrypt works on a writable buffer.
    EXPECT_EQ(quilEncrypt(hash, copy.data(), 0), 0);
    return keep(hash);
  }
  int makeClient() {
    const int session = create(QUIL_SESSION_TSP);
    const std::string name = "127.0.0.1";
    EXPECT_EQ(quilSetAttributeString(session, QUIL_ATTR_SESS_SERVER_NAME, name.c_str(),
                                     static_cast<int>(name.size())),
              0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, wrapper_.port()), 0);
    return session;
  }
  static Bytes token(int session) {
    Bytes data(16383);
    // The length goes in as the buffer's capacity and comes back as the token's size, to which the
    // buffer is then cut. A failed read gives an empty result, which the tests take as "no token".
    MessageData msgData{data.data(), static_cast<int32_t>(data.size())};
    const int status = krnlSendMessage(session, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                       &msgData, QUIL_IATTR_ENCODED_TIMESTAMP);
    if (status != 0) {
      return {};
    }
    data.resize(static_cast<size_t>(msgData.length));
    return data;
  }
  TsaWrapper wrapper_;
};

TEST_F(TspClient, TokensAndRefusals) {
  // A null text marks a case whose exact status and wording aren't pinned down. It must still
  // fail, with a message that mentions the server.
  const struct {
    const char* name;
    const char* mode;
    int algorithm;
    int status;
    const char* text;
  } cases[] = {
      {"granted", "pass", QUIL_ALGO_SHA2, 0, ""},
      {"another imprint", "other", QUIL_ALGO_SHA2, QUIL_ERROR_INVALID,
       "Returned timestamp message imprint doesn't match original message imprint"},
      {"grantedWithMods", "status1", QUIL_ALGO_SHA2, QUIL_ERROR_FAILED,
       "Server returned nonspecific failure code"},
      {"MD5 refused", "pass", QUIL_ALGO_MD5, QUIL_ERROR_NOTAVAIL, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wrapper_.mode(c.mode);
    // Each case gets a new session, so an error left by a refusal can't affect the next one. The
    // mode is already set, as the exchange happens during activation.
    const int session = makeClient();
    ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_TSP_MSGIMPRINT,
                               hashOf(c.algorithm, "the data to be stamped\n")),
              0);
    const int status = quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1);
    const std::string text = sessionErrorText(session);
    if (c.text != nullptr) {
      EXPECT_EQ(status, c.status) << text;
      EXPECT_EQ(text, c.text);
    } else {
      // The authority's failInfo (badAlg), not a short read.
      EXPECT_NE(status, QUIL_ERROR_UNDERFLOW) << text;
      EXPECT_LT(status, 0) << text;
      EXPECT_NE(text.find("Server"), std::string::npos) << text;
    }
    if (status != 0) {
      EXPECT_TRUE(token(session).empty());
      continue;
    }
    // r.tsr is still the reply this session received, as the server overwrites it only on the next
    // request. -token_out takes the bare token out of the response, which is what the session
    // returns.
    int exitStatus = -1;
    (void)rsatest::run("cd " + pki().dir + " && openssl ts -reply -in r.tsr -token_out -out t.der",
                       &exitStatus);
    EXPECT_EQ(token(session), rsatest::readFile(pki().path("t.der")));
    // The token through a de-enveloping envelope: the TSTInfo openssl finds in it, and a
    // good signature.
    int envelope = -1;
    ASSERT_EQ(quilGetAttribute(session, QUIL_ATTR_SESS_RESPONSE, &envelope), 0)
        << sessionErrorText(session);
    keep(envelope);
    // The -1 start value keeps a failed read from passing as a good signature, which is 0.
    int result = -1, contentType = 0;
    EXPECT_EQ(quilGetAttribute(envelope, QUIL_ATTR_ENV_SIGNATURE_RESULT, &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(quilGetAttribute(envelope, QUIL_ATTR_ENV_CONTENTTYPE, &contentType), 0);
    EXPECT_EQ(contentType, 10);
    Bytes tstInfo(4096);
    int tstInfoLength = 0;
    EXPECT_EQ(quilPopData(envelope, tstInfo.data(), static_cast<int>(tstInfo.size()),
                          &tstInfoLength),
              0);
    // Vectors compare by size as well as content, so the unused tail must go before the
    // comparison.
    tstInfo.resize(static_cast<size_t>(tstInfoLength));
    (void)rsatest::run("cd " + pki().dir +
                           " && openssl cms -verify -inform DER -in t.der -noverify -binary"
                           " -out tst.der 2>/dev/null",
                       &exitStatus);
    // -noverify skips only the check of the signer's certificate chain. openssl still verifies the
    // signature, so a zero exit means that tst.der came from a correctly signed token.
    EXPECT_EQ(exitStatus, 0);
    EXPECT_EQ(tstInfo, rsatest::readFile(pki().path("tst.der")));
  }
}

TEST_F(TspClient, OneImprintPerExchange) {
  const int session = makeClient();
  // Activating without an imprint must be refused, and the error locus must name the missing
  // attribute. The same session is then used below, which shows that the refusal leaves it usable.
  EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), QUIL_ERROR_NOTINITED);
  int locus = 0;
  EXPECT_EQ(quilGetAttribute(session, QUIL_ATTR_GEN_ERRORLOCUS, &locus), 0);
  EXPECT_EQ(locus, QUIL_ATTR_SESS_TSP_MSGIMPRINT);
  Bytes first;
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    const int hash = hashOf(QUIL_ALGO_SHA2, "round " + std::to_string(round));
    ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_TSP_MSGIMPRINT, hash), 0);
    // A second imprint is refused while one is set, even when it is the same hash.
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_TSP_MSGIMPRINT, hash), QUIL_ERROR_INITED);
    ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), 0) << sessionErrorText(session);
    const Bytes got = token(session);
    EXPECT_FALSE(got.empty());
    // In the first round this compares with an empty value. In the second it catches a session
    // that still returns the first token, since the two rounds hash different text.
    EXPECT_NE(got, first);
    first = got;
    // Without the delete, the next round's first set would fail with QUIL_ERROR_INITED, because a
    // finished exchange doesn't clear the imprint by itself.
    EXPECT_EQ(quilDeleteAttribute(session, QUIL_ATTR_SESS_TSP_MSGIMPRINT), 0);
  }
}

}  // namespace
}  // namespace ocsptest

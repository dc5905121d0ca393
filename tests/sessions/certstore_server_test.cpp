// The certificate store server on loopback: lookups by each query attribute answered with the
// stored DER (byte-equal), misses and malformed queries answered with HTTP errors while the
// session goes on serving. The client is python's http.client on one kept-alive connection.
#include <sstream>
#include <thread>

#include "tests/keysets/dbms_test_support.h"
#include "tests/sessions/session_test_support.h"

namespace qv::dbtest {
namespace {

// Runs a certificate store server session on a loopback port, sends it queries from a Python
// client in a second thread and compares what the two sides saw. The suite setup makes a root and
// a leaf with openssl, and the derived fixture puts both into a keyset. serve() then turns a list
// of queries into vectors of statuses, texts, codes and bodies, which checkServed() compares by
// index with the expectations. One activation of the session answers one query, so the activations
// must match the queries in number and order.
class CertstoreServer : public DbmsTest {
 protected:
  static void SetUpTestSuite() {
    DbmsTest::SetUpTestSuite();
    certs = makeCertSet({
        {"root", "/C=NZ/O=Quilvane Test/CN=Store Root", "",
         "basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign"},
    });
    // certs stays null here, and the query fixture's SetUp reports it before a test can use it.
    if (certs == nullptr) return;
    // The leaf's subjectKeyIdentifier is the SHA-1 of its whole SubjectPublicKeyInfo, the key
    // ID the library gives a key, so that a lookup by it is confirmed against the key.
    const std::string key = certs->file("leaf.key");
    // openssl's own "hash" setting would digest just the key bits, without the algorithm
    // identifier, so the ID is computed here over the full DER public key and written out as a
    // literal.
    const std::string ski = runCommand(
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key +
        " 2>/dev/null && openssl pkey -in " + key +
        " -pubout -outform DER | openssl dgst -sha1 -r | cut -c1-40");
    // A SHA-1 digest is 20 bytes, so 40 hex digits; substr drops the newline that cut adds after
    // them.
    std::ofstream(certs->file("leaf.ext"))
        << "subjectAltName=email:leaf@example.com\nsubjectKeyIdentifier=" << ski.substr(0, 40)
        << "\n";
    // The second command needs leaf.csr from the first, and || runs it just when the first has
    // succeeded.
    if (!run("openssl req -new -key " + key + " -subj '/C=NZ/O=Quilvane Test/CN=Store-Leaf' -out " +
             certs->file("leaf.csr")) ||
        !run("openssl x509 -req -in " + certs->file("leaf.csr") + " -CA " + certs->file("root.pem") +
             " -CAkey " + certs->file("root.key") + " -set_serial 4242 -days 3000 -extfile " +
             certs->file("leaf.ext") + " -outform DER -out " + certs->file("leaf.der"))) {
      ADD_FAILURE() << "openssl couldn't make the leaf";
    }
  }
  static void TearDownTestSuite() {
    delete certs;
    certs = nullptr;
    DbmsTest::TearDownTestSuite();
  }
  static Bytes der(const std::string& name) { return readFile(certs->file(name + ".der")); }
  static TempDir* certs;
};
TempDir* CertstoreServer::certs = nullptr;

// The python client: one GET per query on a kept-alive connection; per answer a line with the
// status and the body's hex.
constexpr char kClient[] = R"(
import sys, time, http.client, urllib.parse
port = int(sys.argv[1])
queries = [line.rstrip('\n') for line in open(sys.argv[2])]
conn = None
for attempt in range(200):
    try:
        conn = http.client.HTTPConnection('127.0.0.1', port, timeout=20)
        conn.connect()
        break
    except OSError:
        time.sleep(0.05)
for q in queries:
    attr, value = q.split('=', 1)
    path = '/?' + attr + '=' + urllib.parse.quote(value, safe='')
    try:
        conn.request('GET', path)
        r = conn.getresponse()
        body = r.read()
        print(r.status, body.hex(), flush=True)
    except Exception as e:
        print('ERR', type(e).__name__, flush=True)
        conn.close()
        conn = http.client.HTTPConnection('127.0.0.1', port, timeout=20)
)";

// A 20-byte hash gives 28 base64 characters: six groups of 3 bytes make 24, and the last 2 bytes
// make 4 with one "=". substr(0, 28) thus drops the newline of print, but would also cut the
// encoding of a longer input. The hex lands inside a quoted Python literal, so it must hold no
// newline itself.
std::string base64Of(const std::string& hex) {
  return runCommand("/usr/bin/python3 -c \"import base64,sys;print(base64.b64encode(bytes.fromhex('" +
                    hex + "')).decode())\"")
      .substr(0, 28);
}

struct Query {
  // Attribute and value joined by "="; the client splits at the first one, so base64 padding in
  // the value survives.
  std::string text;
  // This can differ in kind from the reply: a miss is 0 here but 404 for the client.
  int status;         // of the activation
  std::string reply;  // the HTTP status the client gets
  bool leafBody;      // the answer is the leaf's DER
};

// One session over the keyset answering the queries on one connection: per query the
// activation's status and error text, and the client's status and body.
struct Served {
  std::vector<int> statuses;
  std::vector<std::string> texts, codes, bodies;
};

Served serve(const TempDir& dir, int keyset, const std::vector<Query>& queries) {
  Served served;
  const std::string queryFile = dir.file("queries.txt");
  {
    std::ofstream out(queryFile);
    for (const Query& q : queries) out << q.text << "\n";
  }
  std::ofstream(dir.file("client.py")) << kClient;
  const int port = sesstest::freePort();
  int session = -1;
  EXPECT_EQ(quilCreateSession(&session, QUIL_UNUSED, QUIL_SESSION_CERTSTORE_SERVER), 0);
  EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_KEYSET, keyset), 0);
  EXPECT_EQ(quilSetAttributeString(session, QUIL_ATTR_SESS_SERVER_NAME, "127.0.0.1", 9), 0);
  EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, port), 0);
  std::string replies;
  // The client starts before the session listens, so it retries its connection up to 200 times,
  // 0.05 s apart. It needs its own thread because the activations below occupy this one while they
  // serve it.
  std::thread client([&] {
    replies = runCommand("timeout 60 /usr/bin/python3 " + dir.file("client.py") + " " +
                         std::to_string(port) + " " + queryFile);
  });
  for (size_t i = 0; i < queries.size(); i++) {
    served.statuses.push_back(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1));
    // Read at once, before the next activation can replace the text.
    served.texts.push_back(errorText(session));
  }
  // replies is written by the client thread without a lock, so it may be read only after the join;
  // the 60 s timeout on the command keeps the join from hanging.
  client.join();
  (void)quilDestroySession(session);
  std::istringstream lines(replies);
  for (std::string line; std::getline(lines, line);) {
    // An answer with an empty body prints as "404 ", which splits into "404" and "". A failed
    // request gives "ERR" and the exception's name.
    served.codes.push_back(line.substr(0, line.find(' ')));
    served.bodies.push_back(line.substr(line.find(' ') + 1));
  }
  // If the client stopped early, the missing answers become empty strings, so checkServed()
  // reports mismatches instead of reading past the end.
  served.codes.resize(queries.size());
  served.bodies.resize(queries.size());
  return served;
}

void checkServed(const std::vector<Query>& queries, const Served& served, const Bytes& leaf) {
  const std::string leafHex = certtest::toHex(leaf.data(), leaf.size());
  for (size_t i = 0; i < queries.size(); i++) {
    EXPECT_EQ(served.statuses[i], queries[i].status) << queries[i].text << ": " << served.texts[i];
    EXPECT_EQ(served.codes[i], queries[i].reply) << queries[i].text;
    // For other rows the body isn't compared here; a test that cares must check it itself.
    if (queries[i].leafBody) {
      EXPECT_EQ(served.bodies[i], leafHex) << queries[i].text;
    }
  }
}

class CertstoreServerQueries : public CertstoreServer {
 protected:
  void SetUp() override {
    CertstoreServer::SetUp();
    // A skip in the base SetUp doesn't leave this function, so it has to be asked for.
    if (IsSkipped()) return;
    ASSERT_NE(certs, nullptr);
    ASSERT_EQ(create(&keyset), 0);
    for (const char* name : {"root", "leaf"}) {
      const int cert = importCert(der(name));
      ASSERT_GT(cert, 0);
      ASSERT_EQ(quilAddPublicKey(keyset, cert), 0) << errorText(keyset);
      (void)quilDestroyCert(cert);
    }
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when keyset may still be -1.
    if (keyset >= 0) (void)quilKeysetClose(keyset);
  }
  int keyset = -1;
};

TEST_F(CertstoreServerQueries, LookupsMissesAndBadQueries) {
  const std::string leafFile = certs->file("leaf.der");
  const std::string certHash = base64Of(pythonID(leafFile, "cert", true));
  const std::string issuerHash = base64Of(pythonID(leafFile, "issuer", true));
  // openssl prints the ID as colon-separated pairs on its last line; tr leaves the bare hex digits
  // that base64Of() needs.
  const std::string ski = runCommand(
      "openssl x509 -inform DER -in " + leafFile +
      " -noout -ext subjectKeyIdentifier | tail -1 | tr -d ' :\\n'");
  // The checks below pick rows 6, 7, 8, 10 and 11 by index, so a new row belongs at the end. Row 9
  // repeats row 0 after a 404 and two 400s, to show that the session still finds the leaf.
  const std::vector<Query> queries = {
      {"certHash=" + certHash, 0, "200", true},
      {"NAME=Store-Leaf", 0, "200", true},
      {"email=leaf@example.com", 0, "200", true},
      {"sHash=" + issuerHash, 0, "200", true},
      {"iAndSHash=" + issuerHash, 0, "200", true},
      {"sKIDHash=" + base64Of(ski), 0, "200", true},
      {"name=Nobody-Here", 0, "404", false},
      {"serial=1234", QUIL_ERROR_BADDATA, "400", false},
      {"certHash=@@not-base64@@", QUIL_ERROR_BADDATA, "400", false},
      {"certHash=" + certHash, 0, "200", true},
      // Names with a blank, sent as %20.
      {"name=Store Root", 0, "200", false},
      {"name=Nobody Here", 0, "404", false},
  };
  const Served served = serve(*certs, keyset, queries);
  checkServed(queries, served, der("leaf"));
  const Bytes root = der("root");
  // Row 10 finds the root, which leafBody can't express.
  EXPECT_EQ(served.bodies[10], certtest::toHex(root.data(), root.size()));
  EXPECT_EQ(served.texts[11], "Warning: Couldn't find certificate for 'Nobody Here'");
  EXPECT_EQ(served.texts[6], "Warning: Couldn't find certificate for 'Nobody-Here'");
  EXPECT_EQ(served.texts[7], "Invalid certificate query attribute 'serial'");
  EXPECT_EQ(served.texts[8], "Invalid base64-encoded query value '@@not-base64@@'");
}

// Values the HTTP layer itself refuses: the client gets 400 and the connection ends.
TEST_F(CertstoreServerQueries, ValuesTheHttpLayerRefuses) {
  // The control-character literal is split because "\x01b" would be read as one longer hex escape.
  // The last value needs its length of 8, or the string would end at the NUL after "nul".
  for (const std::string& value : {std::string(200, 'A'), std::string("ctl\x01" "bytes"),
                                   std::string("nul\0byte", 8)}) {
    const std::vector<Query> queries = {{"name=" + value, QUIL_ERROR_BADDATA, "400", false}};
    // Each value gets a session and client of its own, as the refusal ends the connection.
    const Served served = serve(*certs, keyset, queries);
    checkServed(queries, served, der("leaf"));
  }
}

// Calls the setup function on a bare record, with no port or keyset: without the server flag it
// must refuse, with it accept.
TEST_F(CertstoreServer, OnlyTheServerSideExists) {
  SessionInfo record{};
  record.flags.set(0);
  EXPECT_EQ(setAccessMethodCertstore(&record), QUIL_ERROR_NOTAVAIL);
  record.flags.set(SESSION_FLAG_SERVER);
  EXPECT_EQ(setAccessMethodCertstore(&record), QUIL_OK);
}

}  // namespace
}  // namespace qv::dbtest

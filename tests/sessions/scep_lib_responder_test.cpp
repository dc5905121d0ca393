// Our enrolment client against a test responder made of the library's signing helpers: a
// pending answer and the poll that follows it, a CA with a separate RA encryption certificate,
// the GET form an IIS server gets, and CertReps naming a nonce or transaction ID we never sent.
#include "tests/sessions/scep_lib_responder.h"

#include <algorithm>

#include "tests/sessions/scep_server_support.h"

namespace {

using sceptest::Bytes;
using sceptest::Responder;
using sceptest::run;

class ScepLibResponder : public sceptest::ScepServerFixture {
 protected:
  // Options for a responder whose CA is the depot's, which signs and decrypts.
  Responder::Options depotCA() {
    Responder::Options options;
    options.caKey = caKey();
    options.decryptKey = options.caKey;
    options.caAnswer = pemToDer(caPem_);
    return options;
  }
  // Runs one enrolment activation of a fresh client against the responder.
  int enrol(Responder* responder, int* client, const char* cn) {
    *client = clientSession("test-user", sceptest::kChallenge, "scep-client", cn);
    setString(*client, QUIL_ATTR_SESS_SERVER_NAME, url(responder->port()));
    return quilSetAttribute(*client, QUIL_ATTR_SESS_ACTIVE, 1);
  }
};

// "Pending" makes the activation report ENVELOPE_RESOURCE; the next one polls with
// GetCertInitial carrying the CA's name and ours, and gets the certificate.
TEST_F(ScepLibResponder, PendingThenPoll) {
  Responder::Options options = depotCA();
  options.pendFirst = true;
  Responder responder(options);
  ASSERT_TRUE(responder.start());
  int client = -1;
  EXPECT_EQ(enrol(&responder, &client, "Pending Client"), QUIL_ENVELOPE_RESOURCE)
      << errorText(client) << responder.failure();
  EXPECT_NE(errorText(client).find("pending"), std::string::npos) << errorText(client);
  const Bytes request = responder.lastContent();
  EXPECT_EQ(quilSetAttribute(client, QUIL_ATTR_SESS_ACTIVE, 1), 0)
      << errorText(client) << responder.failure();
  EXPECT_EQ(responder.messageTypes(), (std::vector<int>{19, 20}));
  // The session asked for the caps and the CA certificate once, for both activations.
  const std::vector<std::string> lines = responder.requestLines();
  for (const char* operation : {"GetCACaps", "GetCACert"}) {
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [operation](const std::string& line) {
                              return line.find(operation) != std::string::npos;
                            }),
              1)
        << operation;
  }
  // IssuerAndSubject: SEQUENCE { CA name, our name } - openssl shows both names.
  const Bytes poll = responder.lastContent();
  checkspeer::writeFile(path("poll.der"), poll);
  int status = -1;
  const std::string parsed = cmptest::run(
      std::string(cmptest::kOpenssl) + " asn1parse -inform DER -in " + path("poll.der"), &status);
  EXPECT_EQ(status, 0) << parsed;
  EXPECT_LT(parsed.find("Depot CA"), parsed.find("Pending Client")) << parsed;
  const std::string pem = responsePem(client, "polled");
  ASSERT_FALSE(pem.empty());
  EXPECT_EQ(verify(pem), "OK");
}

// GetCACert gives the CA with an RA signing and an RA encryption certificate: the request
// goes to the RA's encryption key, the answer is checked with the RA's signing certificate,
// and the issued certificate verifies under the CA.
TEST_F(ScepLibResponder, SeparateRAEncryptionCertificate) {
  writeText("ra.cnf",
            "[sign]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
            "[enc]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,keyEncipherment\n");
  for (const std::string which : {"sign", "enc"}) {
    run(std::string(cmptest::kOpenssl) + " req -new -key " + pki_.key("scep-ra-" + which) +
        " -subj '/CN=Test RA " + which + "/O=Quilvane Test' -out " + path(which + ".csr"));
    run(std::string(cmptest::kOpenssl) + " x509 -req -sha256 -days 30 -set_serial 0x7" +
        std::to_string(which.size()) + " -in " + path(which + ".csr") + " -CA " + ca_ + " -CAkey " +
        caKey_ + " -extfile " + path("ra.cnf") + " -extensions " + which + " -out " +
        path(which + ".pem"));
  }
  run(std::string(cmptest::kOpenssl) + " crl2pkcs7 -nocrl -certfile " + ca_ + " -certfile " +
      path("sign.pem") + " -certfile " + path("enc.pem") + " -outform DER -out " +
      path("chain.p7"));
  Responder::Options options;
  options.caKey = signingKey("scep-ra-sign", path("sign.pem"));
  options.issuerKey = caKey(true);
  options.decryptKey = signingKey("scep-ra-enc", path("enc.pem"));
  options.caAnswer = checkspeer::readFile(path("chain.p7"));
  options.isChain = true;
  Responder responder(options);
  ASSERT_TRUE(responder.start());
  int client = -1;
  ASSERT_EQ(enrol(&responder, &client, "RA Client"), 0) << errorText(client) << responder.failure();
  const std::string pem = responsePem(client, "ra-issued");
  ASSERT_FALSE(pem.empty());
  int status = -1;
  const std::string verified =
      cmptest::run(std::string(cmptest::kOpenssl) + " verify -CAfile " + ca_ + " " + pem, &status);
  EXPECT_EQ(status, 0) << verified;
}

// A server that names itself IIS gets the PKI operation as a GET, its base64 with "+", "/"
// and "=" escaped; the responder's unescaping and decoding give back the signed request.
TEST_F(ScepLibResponder, IisGetsTheEscapedGetForm) {
  Responder::Options options = depotCA();
  options.iis = true;
  Responder responder(options);
  ASSERT_TRUE(responder.start());
  int client = -1;
  ASSERT_EQ(enrol(&responder, &client, "IIS Client"), 0)
      << errorText(client) << responder.failure();
  const std::vector<std::string> lines = responder.requestLines();
  ASSERT_FALSE(lines.empty());
  const std::string& line = lines.back();
  const size_t at = line.find("operation=PKIOperation&message=");
  ASSERT_EQ(line.rfind("GET ", 0), 0u) << line;
  ASSERT_NE(at, std::string::npos) << line;
  const std::string message = line.substr(at + 31, line.rfind(' ') - at - 31);
  EXPECT_EQ(message.find_first_of("+/="), std::string::npos) << message;
  EXPECT_TRUE(message.find("%2B") != std::string::npos || message.find("%2F") != std::string::npos)
      << message;
  for (size_t i = message.find('%'); i != std::string::npos; i = message.find('%', i + 1)) {
    const std::string code = message.substr(i, 3);
    EXPECT_TRUE(code == "%2B" || code == "%2F" || code == "%3D") << code;
  }
}

// Capability answers past the limits the client reads - 51 lines, a line of 513 characters -
// are read no further than those limits and don't stop the enrolment.
TEST_F(ScepLibResponder, OversizedCapsAreReadSafely) {
  std::string manyLines;
  for (int i = 0; i < 51; i++) manyLines += "SHA-256\n";
  const struct {
    const char* what;
    std::string caps;
  } cases[] = {{"51 lines", manyLines},
               {"a line of 513 characters", "AES\n" + std::string(513, 'A') + "\nSHA-256\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Responder::Options options = depotCA();
    options.caps = c.caps;
    Responder responder(options);
    ASSERT_TRUE(responder.start());
    int client = -1;
    EXPECT_EQ(enrol(&responder, &client, "Caps Client"), 0)
        << errorText(client) << responder.failure();
  }
}

// A CertRep whose recipientNonce or transactionID isn't ours is refused before its content.
TEST_F(ScepLibResponder, ForeignNonceOrTransactionIDIsRefused) {
  for (const bool nonce : {true, false}) {
    SCOPED_TRACE(nonce ? "foreign nonce" : "foreign transaction ID");
    Responder::Options options = depotCA();
    options.foreignNonce = nonce;
    options.foreignTransID = !nonce;
    Responder responder(options);
    ASSERT_TRUE(responder.start());
    int client = -1;
    EXPECT_EQ(enrol(&responder, &client, "Foreign Client"), QUIL_ERROR_SIGNATURE);
    EXPECT_NE(errorText(client).find(nonce ? "Returned nonce doesn't match our original nonce"
                                           : "Returned transaction ID doesn't match"),
              std::string::npos)
        << errorText(client);
    int chain = -1;
    EXPECT_NE(quilGetAttribute(client, QUIL_ATTR_SESS_RESPONSE, &chain), 0);
  }
}

}  // namespace

// The enrolment tests' fixture: the CMP fixture's openssl PKI and key helpers, client sessions
// of the enrolment protocol, and the scep package's server over a depot in the temp folder.
#pragma once

#include <string>
#include <vector>

#include "tests/sessions/cmp_test_support.h"

namespace sceptest {

using checkspeer::Bytes;
using rsatest::run;

inline constexpr const char* kScepServer = "/usr/bin/scepserver";
inline constexpr int kScepPort = 18291;
inline constexpr const char* kChallenge = "secret-challenge";

class ScepServer {
 public:
  bool start(const std::string& depot, const std::string& log) {
    pid_ = sesstest::spawn({"/usr/bin/timeout", "120", kScepServer, "-depot", depot, "-port",
                            std::to_string(kScepPort), "-challenge", kChallenge, "-capass",
                            "depotpass", "-allowrenew", "0"},
                           log);
    return pid_ > 0 && sesstest::waitForPort(kScepPort);
  }
  ~ScepServer() { sesstest::stopChild(pid_); }

 private:
  pid_t pid_ = -1;
};

// The enrolment helpers over a CMP fixture: the plain one, or the server one with its store.
template <typename Base>
class ScepFixtureOn : public Base {
 protected:
  // An unsigned request for keyName's key, as a client hands it over.
  int p10Request(const std::string& keyName, const char* cn) {
    return this->newCert(QUIL_CERTTYPE_PKCS10_REQUEST, this->rsaKey(this->pki_.key(keyName), true),
                         cn, false, false);
  }
  int newScepSession(const std::string& user = "test-user") {
    int session = -1;
    EXPECT_EQ(quilCreateSession(&session, QUIL_UNUSED, QUIL_SESSION_SCEP), 0);
    this->sessions_.push_back(session);
    if (!user.empty()) this->setString(session, QUIL_ATTR_SESS_USERNAME, user);
    return session;
  }
  // A session ready to enrol keyName's key against the server in the namespace.
  int enrolSession(const std::string& keyName, const char* cn, const std::string& password) {
    const int session = newScepSession("");
    this->setString(session, QUIL_ATTR_SESS_SERVER_NAME,
                    "http://127.0.0.1:" + std::to_string(kScepPort) + "/scep");
    this->setString(session, QUIL_ATTR_SESS_USERNAME, "test-user");
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_OPT_NET_READTIMEOUT, 15), 0);
    this->setString(session, QUIL_ATTR_SESS_PASSWORD, password);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY,
                               this->rsaKey(this->pki_.key(keyName), false)),
              0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_REQUEST, p10Request(keyName, cn)), 0);
    return session;
  }
  // ca.pem and ca.key for scepserver: our openssl CA with signing and encryption usage.
  std::string makeDepot(const std::string& keyUsage) {
    const std::string depot = this->path("depot");
    run("mkdir -p " + depot);
    this->writeText("depot.cnf",
                    "[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=Depot CA\n"
                    "O=Quilvane Test\n[ca]\nbasicConstraints=critical,CA:TRUE\n"
                    "keyUsage=critical," +
                        keyUsage + "\nsubjectKeyIdentifier=hash\n");
    run(std::string(cmptest::kOpenssl) + " req -x509 -new -sha256 -days 365 -key " +
        this->pki_.key("scep-ca") + " -config " + this->path("depot.cnf") +
        " -extensions ca -out " + depot + "/ca.pem");
    run(std::string(cmptest::kOpenssl) + " rsa -in " + this->pki_.key("scep-ca") +
        " -traditional -des3 -passout pass:depotpass -out " + depot + "/ca.key");
    return depot;
  }
};

using ScepFixture = ScepFixtureOn<cmptest::CmpFixture>;

}  // namespace sceptest

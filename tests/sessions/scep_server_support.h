// The enrolment server tests' fixture over the CMP server's (a CA store on a fresh SQLite data
// source): PKI users in it, our server session answering one connection in a thread of its own
// on 127.0.0.1, and client sessions of ours pointed at it.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "encodings/encodings.h"
#include "tests/sessions/cmp_server_support.h"
#include "tests/sessions/scep_test_support.h"

namespace sceptest {

inline constexpr const char* kFullUsage = "keyCertSign,cRLSign,digitalSignature,keyEncipherment";

struct PkiUser {
  std::string id, password, cn;  // ID and password in their text form
};

class ScepServerFixture : public ScepFixtureOn<cmptest::CmpServer> {
 protected:
  void SetUp() override {
    ScepFixtureOn<cmptest::CmpServer>::SetUp();
    if (IsSkipped()) return;
    // A CA whose key signs and decrypts, as most enrolment servers have.
    depot_ = makeDepot(kFullUsage);
    caPem_ = depot_ + "/ca.pem";
  }
  // A PKI user named cn (C=NZ, as the test requests are) in the store; its ID and password
  // in their text form.
  PkiUser addScepUser(const std::string& cn) {
    PkiUser user;
    int object = -1;
    EXPECT_EQ(quilCreateCert(&object, QUIL_UNUSED, QUIL_CERTTYPE_PKIUSER), 0);
    certs_.push_back(object);
    EXPECT_EQ(quilSetAttributeString(object, QUIL_ATTR_DN_COUNTRYNAME, "NZ", 2), 0);
    EXPECT_EQ(quilSetAttributeString(object, QUIL_ATTR_DN_COMMONNAME, cn.data(),
                                     static_cast<int>(cn.size())),
              0);
    EXPECT_EQ(quilCAAddItem(store_, object), 0) << errorText(store_) << errorText(object);
    user.id = text(object, QUIL_ATTR_CERT_PKIUSER_ID);
    user.password = text(object, QUIL_ATTR_CERT_PKIUSER_ISSUEPASSWORD);
    user.cn = cn;
    return user;
  }
  // The store's certificate for a name, or -1.
  int storedCert(const std::string& cn) {
    int cert = -1;
    if (quilGetPublicKey(store_, &cert, QUIL_KEYID_NAME, cn.c_str()) != 0) return -1;
    certs_.push_back(cert);
    return cert;
  }

  int scepServerSession(int port, int caKey) {
    int session = -1;
    EXPECT_EQ(quilCreateSession(&session, QUIL_UNUSED, QUIL_SESSION_SCEP_SERVER), 0);
    sessions_.push_back(session);
    EXPECT_EQ(quilSetAttributeString(session, QUIL_ATTR_SESS_SERVER_NAME, "127.0.0.1", 9), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, port), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_OPT_NET_READTIMEOUT, 15), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_KEYSET, store_), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, caKey), 0);
    return session;
  }
  // The depot CA's key with its certificate; the CMP fixture's CA, whose key only signs, with
  // signOnly.
  int caKey(bool signOnly = false) {
    return signOnly ? signingKey("cmp-ca", ca_) : signingKey("scep-ca", caPem_);
  }
  // False when the server never listens.
  bool startScepServer(Running* run, int key = -1) {
    run->port = sesstest::freePort();
    run->session = scepServerSession(run->port, key == -1 ? caKey() : key);
    run->thread = std::thread(
        [run] { run->status = quilSetAttribute(run->session, QUIL_ATTR_SESS_ACTIVE, 1); });
    return waitForListener(run->port);
  }
  static std::string url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/scep"; }

  // A client of ours enrolling keyName's key as user (its ID the transaction ID) with password.
  int clientSession(const std::string& user, const std::string& password,
                    const std::string& keyName, const char* cn) {
    const int session = newScepSession(user);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_OPT_NET_READTIMEOUT, 15), 0);
    if (!password.empty()) setString(session, QUIL_ATTR_SESS_PASSWORD, password);
    EXPECT_EQ(
        quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, rsaKey(pki_.key(keyName), false)), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_REQUEST, p10Request(keyName, cn)), 0);
    return session;
  }
  // Runs a client session against a fresh server; the client's and the server's status.
  std::pair<int, int> exchange(int client, int serverKey = -1, int* serverOut = nullptr) {
    Running run;
    EXPECT_TRUE(startScepServer(&run, serverKey));
    setString(client, QUIL_ATTR_SESS_SERVER_NAME, url(run.port));
    const int clientStatus = quilSetAttribute(client, QUIL_ATTR_SESS_ACTIVE, 1);
    if (clientStatus != 0) (void)quilSetAttribute(client, QUIL_ATTR_SESS_ACTIVE, 0);
    const int serverStatus = run.finish();
    if (serverOut != nullptr) *serverOut = run.session;
    return {clientStatus, serverStatus};
  }
  // The leaf of a session's response chain as a PEM file, for openssl to check.
  std::string responsePem(int session, const std::string& name) {
    const Bytes der = response(session);
    if (der.empty()) return "";
    checkspeer::writeFile(path(name + ".der"), der);
    run(std::string(cmptest::kOpenssl) + " x509 -inform DER -in " + path(name + ".der") + " -out " +
        path(name + ".pem"));
    return path(name + ".pem");
  }
  std::string verify(const std::string& pem) {
    int status = -1;
    const std::string out = cmptest::run(
        std::string(cmptest::kOpenssl) + " verify -CAfile " + caPem_ + " " + pem, &status);
    return status == 0 ? "OK" : out;
  }

  std::string depot_, caPem_;
};

}  // namespace sceptest

// Our CMP client against our CMP server on one CA store: an ir authenticated by the PKI user's
// ID and issue password, then a cr signed with the certificate that ir gave, which the server
// traces back to the same user through the certificate ID in the header.
#include <algorithm>

#include "tests/sessions/cmp_server_support.h"

namespace {

using checkspeer::Bytes;
using cmptest::CmpServer;

class CmpServerLibrary : public CmpServer {
 protected:
  int client(int port, int requestType) {
    const int session = newSession(port);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_REQUESTTYPE, requestType), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_CACERTIFICATE, importCert(ca_)), 0);
    return session;
  }
  // Activates the client; when it fails before connecting, a connection of our own releases the
  // server still waiting for its client.
  int activate(int session, const Running& run) {
    const int status = quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1);
    if (status != 0) (void)sesstest::waitForPort(run.port);
    return status;
  }
  // A cr client signing with signer, a key carrying its certificate.
  int crClient(int port, int signer, int request) {
    const int session = client(port, 2);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, signer), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_REQUEST, request), 0);
    return session;
  }
  int importRequest(const uint8_t* data, size_t size) {
    int request = -1;
    EXPECT_EQ(quilImportCert(data, static_cast<int>(size), QUIL_UNUSED, &request), 0);
    certs_.push_back(request);
    return request;
  }
  // The last PKI user's client, authenticated by its ID and issue password.
  int userClient(int port, int requestType) {
    const int session = client(port, requestType);
    setString(session, QUIL_ATTR_SESS_USERNAME, text(lastUser_, QUIL_ATTR_CERT_PKIUSER_ID));
    setString(session, QUIL_ATTR_SESS_PASSWORD,
              text(lastUser_, QUIL_ATTR_CERT_PKIUSER_ISSUEPASSWORD));
    return session;
  }
  // A CRMF request naming only the user's CN, which the store completes from the user; signed
  // with keyName's private key unless another key is given (one that can't sign leaves it
  // unsigned).
  int cnRequest(const std::string& keyName, const std::string& cn, int keyUsage = 0,
                int signer = -1) {
    int request = -1;
    EXPECT_EQ(quilCreateCert(&request, QUIL_UNUSED, QUIL_CERTTYPE_CRMF_REQUEST), 0);
    certs_.push_back(request);
    EXPECT_EQ(quilSetAttribute(request, QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO,
                               rsaKey(pki_.key(keyName), true)),
              0);
    setString(request, QUIL_ATTR_DN_COMMONNAME, cn);
    if (keyUsage != 0) {
      EXPECT_EQ(quilSetAttribute(request, QUIL_ATTR_EXT_KEYUSAGE, keyUsage), 0);
    }
    EXPECT_EQ(quilSignCert(request, signer != -1 ? signer : rsaKey(pki_.key(keyName), false)), 0);
    return request;
  }
  // The certificate as openssl sees it: verified against the CA, and its subject.
  std::string checkIssued(const Bytes& der, const std::string& name) {
    checkspeer::writeFile(path(name + ".der"), der);
    cmptest::run(std::string(cmptest::kOpenssl) + " x509 -inform DER -in " + path(name + ".der") +
                 " -out " + path(name + ".pem"));
    EXPECT_TRUE(verifies(path(name + ".pem"))) << name;
    int status = -1;
    return cmptest::run(std::string(cmptest::kOpenssl) + " x509 -noout -subject -nameopt compat -in " +
                            path(name + ".pem"),
                        &status);
  }
};

TEST_F(CmpServerLibrary, IrThenASignedCrFromItsCertificate) {
  std::string id, password, cn;
  if (!pkiUserAdded(&id, &password, &cn)) return;

  Bytes irCert;
  {
    Running run;
    ASSERT_TRUE(startServer(&run));
    const int ir = userClient(run.port, 1);
    ASSERT_EQ(quilSetAttribute(ir, QUIL_ATTR_SESS_REQUEST, cnRequest("cmp-lib-ir", cn)), 0);
    EXPECT_EQ(activate(ir, run), 0) << errorText(ir);
    EXPECT_EQ(run.finish(), 0) << errorText(run.session);
    irCert = response(ir);
    ASSERT_FALSE(irCert.empty());
  }
  EXPECT_NE(checkIssued(irCert, "lib-ir").find("/C=US/O=Test/CN=" + cn), std::string::npos);
  EXPECT_EQ(count("certificates", "CN = '" + cn + "'"), 1);

  // A second ir for the user gets the server's signed error, which our client reads as such.
  {
    Running run;
    ASSERT_TRUE(startServer(&run));
    const int again = userClient(run.port, 1);
    ASSERT_EQ(quilSetAttribute(again, QUIL_ATTR_SESS_REQUEST, cnRequest("cmp-lib-again", cn)), 0);
    EXPECT_EQ(activate(again, run), QUIL_ERROR_DUPLICATE) << errorText(again);
    EXPECT_NE(errorText(again).find("Server returned error code 4000000 (bit 26)"),
              std::string::npos)
        << errorText(again);
    EXPECT_EQ(run.finish(), QUIL_ERROR_DUPLICATE) << errorText(run.session);
  }

  const int signer = rsaKey(pki_.key("cmp-lib-ir"), false);
  attachEncoded(signer, irCert, QUIL_CERTTYPE_CERTIFICATE);

  // A request whose own signature is broken never reaches the store.
  {
    Bytes broken = exportDer(cnRequest("cmp-lib-broken", cn));
    broken.back() ^= 0x01;  // the proof-of-possession signature ends the request
    const int request = importRequest(broken.data(), broken.size());
    Running run;
    ASSERT_TRUE(startServer(&run));
    const int cr = crClient(run.port, signer, request);
    EXPECT_EQ(activate(cr, run), QUIL_ERROR_SIGNATURE) << errorText(cr);
    EXPECT_NE(errorText(cr).find("(bit 9): The proof-of-possession failed"), std::string::npos)
        << errorText(cr);
    EXPECT_EQ(run.finish(), QUIL_ERROR_SIGNATURE);
    EXPECT_NE(errorText(run.session).find("Certificate request signature check failed"),
              std::string::npos)
        << errorText(run.session);
    EXPECT_EQ(count("certRequests"), 0);
    EXPECT_EQ(count("certLog", "action = 7"), 1);  // only the ir's request was ever added
  }

  Running run;
  ASSERT_TRUE(startServer(&run));
  const int cr = crClient(run.port, signer, cnRequest("cmp-lib-cr", cn));
  EXPECT_EQ(activate(cr, run), 0) << errorText(cr);
  EXPECT_EQ(run.finish(), 0) << errorText(run.session);
  const Bytes crCert = response(cr);
  ASSERT_FALSE(crCert.empty());
  EXPECT_NE(checkIssued(crCert, "lib-cr").find("/C=US/O=Test/CN=" + cn), std::string::npos);
  EXPECT_EQ(count("certificates", "CN = '" + cn + "' AND certID NOT LIKE '--%'"), 2);
}

// A key that can only decrypt can't sign its request: its certificate comes back enveloped for
// it, and a client holding some other key can't open it, so the issue is reversed. An unsigned
// request that asks for a signing usage is refused before the store sees it.
TEST_F(CmpServerLibrary, AnEncryptionOnlyKeysCertificateComesSealedForIt) {
  const int32_t encryptOnly = qv::mkActionPerm(qv::MSG_CTX_ENCRYPT, qv::ACTION_PERM_ALL) |
                              qv::mkActionPerm(qv::MSG_CTX_DECRYPT, qv::ACTION_PERM_ALL);
  const auto decryptionKey = [&](const std::string& keyName) {
    int32_t key = rsaKey(pki_.key(keyName), false);
    int32_t perms = encryptOnly;
    EXPECT_EQ(qv::krnlSendMessage(key, qv::internalMessage(qv::MSG_SET_ATTRIBUTE), &perms,
                                  qv::QUIL_IATTR_ACTIONPERMS),
              0);
    return key;
  };
  const struct {
    const char* what;
    int keyUsage;   // asked for in the unsigned request
    bool ownKey;    // the client holds the request's private key
    int status;     // the client's
    const char* clientText;
    const char* serverText;
  } cases[] = {
      {"the request's key", 0x04, true, 0, "", ""},
      {"another key", 0x04, false, -1, "Couldn't decrypt CMS enveloped certificate", ""},
      {"a signing usage", 0x05, true, QUIL_ERROR_INVALID, "Server returned error code 80000 (bit 19)",
       "CRMF request is for a signing key but the request isn't signed"},
  };
  int keyNumber = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string id, password, cn;
    if (!pkiUserAdded(&id, &password, &cn)) return;
    const std::string keyName = "cmp-lib-enc-" + std::to_string(keyNumber++);
    const int request = cnRequest(keyName, cn, c.keyUsage, decryptionKey(keyName));

    Running run;
    ASSERT_TRUE(startServer(&run));
    const int ir = userClient(run.port, 1);
    ASSERT_EQ(quilSetAttribute(ir, QUIL_ATTR_SESS_REQUEST, request), 0);
    ASSERT_EQ(quilSetAttribute(ir, QUIL_ATTR_SESS_PRIVATEKEY,
                               decryptionKey(c.ownKey ? keyName : "cmp-other")),
              0);
    const int status = activate(ir, run);
    const std::string clientText = errorText(ir);
    const Bytes issued = response(ir);
    if (status != 0) {
      // Closing the connection ends the server's wait for a confirmation.
      (void)quilDestroySession(ir);
      sessions_.erase(std::find(sessions_.begin(), sessions_.end(), ir));
    }
    const int serverStatus = run.finish();
    const int live = count("certificates", "CN = '" + cn + "' AND certID NOT LIKE '--%'");
    if (c.status == 0) {
      ASSERT_EQ(status, 0) << clientText << "\n" << errorText(run.session);
      EXPECT_EQ(serverStatus, 0) << errorText(run.session);
      checkIssued(issued, "lib-enc");
      int printed = -1;
      const std::string usage = cmptest::run(std::string(cmptest::kOpenssl) +
                                                 " x509 -noout -ext keyUsage -in " +
                                                 path("lib-enc.pem"),
                                             &printed);
      EXPECT_NE(usage.find("Key Encipherment"), std::string::npos) << usage;
      EXPECT_EQ(usage.find("Digital Signature"), std::string::npos) << usage;
      EXPECT_EQ(live, 1);
      continue;
    }
    if (c.status == -1) {
      EXPECT_LT(status, 0);
    } else {
      EXPECT_EQ(status, c.status);
    }
    EXPECT_NE(clientText.find(c.clientText), std::string::npos) << clientText;
    EXPECT_NE(errorText(run.session).find(c.serverText), std::string::npos)
        << errorText(run.session);
    EXPECT_TRUE(issued.empty());
    EXPECT_LT(serverStatus, 0);
    EXPECT_EQ(live, 0);
  }
  EXPECT_EQ(count("certRequests"), 0);
}

// PKIBoot from our server: the CA's certificate comes back and joins our trusted certificates.
TEST_F(CmpServerLibrary, PkiBootBringsTheCaCertificate) {
  std::string id, password, cn;
  if (!pkiUserAdded(&id, &password, &cn)) return;
  Running run;
  ASSERT_TRUE(startServer(&run));
  const int boot = userClient(run.port, 5);
  EXPECT_EQ(activate(boot, run), 0) << errorText(boot);
  EXPECT_EQ(run.finish(), 0) << errorText(run.session);
  const int caCert = importCert(ca_);
  int trusted = 0;
  EXPECT_EQ(quilGetAttribute(caCert, QUIL_ATTR_CERT_TRUSTED_IMPLICIT, &trusted), 0);
  EXPECT_NE(trusted, 0);
  (void)quilSetAttribute(caCert, QUIL_ATTR_CERT_TRUSTED_IMPLICIT, 0);
}

// A request that says it comes from an RA (key features bit 2), here made by openssl with that
// extension: signed by an RA user's certificate it is issued under the name it asks for; from a
// user who isn't an RA it is refused.
TEST_F(CmpServerLibrary, RequestsFromAnRaNeedAnRaUser) {
  const std::string rspCert = issue("ra-rsp", "cmp-other", "Mock Answer");
  writeText("ra.cnf", "[ra]\n1.3.6.1.4.1.32473.3.1.5 = DER:03:02:05:20\n");
  int number = 0;
  for (const bool isRA : {true, false}) {
    SCOPED_TRACE(isRA ? "RA user" : "ordinary user");
    std::string id, password, cn;
    if (!pkiUserAdded(&id, &password, &cn, nullptr, isRA)) return;
    const std::string suffix = std::to_string(number++);
    const int signer = rsaKey(pki_.key("cmp-ra-" + suffix), false);
    {
      Running run;
      ASSERT_TRUE(startServer(&run));
      const int ir = userClient(run.port, 1);
      ASSERT_EQ(quilSetAttribute(ir, QUIL_ATTR_SESS_REQUEST, cnRequest("cmp-ra-" + suffix, cn)),
                0);
      ASSERT_EQ(activate(ir, run), 0) << errorText(ir);
      ASSERT_EQ(run.finish(), 0) << errorText(run.session);
      attachEncoded(signer, response(ir), QUIL_CERTTYPE_CERTIFICATE);
    }

    // openssl's cr for another name, carrying the extension; its CertReqMsg is the request.
    std::filesystem::remove(path("ra-cr.der"));
    const std::string subject = "Someone Else " + suffix;
    int status = -1;
    const std::string log = cmptest::run(
        std::string(cmptest::kOpenssl) + " cmp -use_mock_srv -srv_cert " + ca_ + " -srv_key " +
            caKey_ + " -srv_secret pass:mock -rsp_cert " + rspCert + " -cmd cr -ref mockuser" +
            " -secret pass:mock -srvcert " + ca_ + " -newkey " + pki_.key("cmp-ra-req-" + suffix) +
            " -subject '/CN=" + subject + "' -reqexts ra -config " + path("ra.cnf") +
            " -reqout " + path("ra-cr.der") + " -certout " + path("ra-mock.pem") + " 2>&1",
        &status);
    // The mock's answer is for another key, which openssl refuses; the request is written.
    const Bytes message = checkspeer::readFile(path("ra-cr.der"));
    ASSERT_GT(message.size(), 64u) << log;
    // PKIMessage { header, [2] { CertReqMessages { CertReqMsg ... } } }: skip to the first entry.
    size_t at = 0;
    const auto header = [&](bool enter) {
      const size_t start = at;
      size_t length = message[at + 1], size = 2;
      if (length & 0x80) {
        const size_t bytes = length & 0x7F;
        length = 0;
        for (size_t i = 0; i < bytes; i++) length = (length << 8) | message[at + 2 + i];
        size += bytes;
      }
      at = enter ? at + size : at + size + length;
      return std::make_pair(start, size + length);
    };
    header(true);   // PKIMessage
    header(false);  // PKIHeader
    header(true);   // [2]
    header(true);   // CertReqMessages
    const auto [start, size] = header(false);
    ASSERT_LE(start + size, message.size());
    const int request = importRequest(message.data() + start, size);

    Running run;
    ASSERT_TRUE(startServer(&run));
    const int cr = crClient(run.port, signer, request);
    const int crStatus = activate(cr, run);
    const int serverStatus = run.finish();
    if (isRA) {
      ASSERT_EQ(crStatus, 0) << errorText(cr) << "\n" << errorText(run.session);
      EXPECT_EQ(serverStatus, 0);
      EXPECT_NE(checkIssued(response(cr), "ra-issued").find("CN=" + subject), std::string::npos);
    } else {
      EXPECT_EQ(crStatus, QUIL_ERROR_INVALID) << errorText(cr);
      EXPECT_EQ(serverStatus, QUIL_ERROR_INVALID);
      EXPECT_NE(errorText(run.session).find(
                    "Request supposedly from an RA didn't come from an actual RA user"),
                std::string::npos)
          << errorText(run.session);
    }
  }
}

}  // namespace

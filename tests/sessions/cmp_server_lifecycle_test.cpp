// One PKI user's certificates through our CMP server, driven by the openssl cmp client with MAC
// protection: ir, cr, a same-key kur and rr, each checked in the store's rows, against the CA,
// and in a CRL the store issues afterwards.
#include "tests/sessions/cmp_server_support.h"

namespace {

using cmptest::CmpServer;

class CmpServerLifecycle : public CmpServer {
 protected:
  // One openssl command against a fresh server session; openssl's exit code.
  int transact(const std::vector<std::string>& options, int expectedServer = 0) {
    Running run;
    EXPECT_TRUE(startServer(&run));
    std::vector<std::string> argv = {"-server", server(run), "-ref", id_, "-digest", "sha1",
                                     "-srvcert", ca_, "-keep_alive", "2", "-msg_timeout", "20"};
    argv.insert(argv.end(), options.begin(), options.end());
    int exitCode = -1;
    log_ = runClient(argv, &exitCode);
    const int status = run.finish();
    if (expectedServer == 0) {
      EXPECT_EQ(status, 0) << errorText(run.session) << "\n" << log_;
    } else {
      EXPECT_EQ(status, expectedServer) << errorText(run.session);
    }
    serverText_ = errorText(run.session);
    return exitCode;
  }
  std::string live() const { return "CN = '" + cn_ + "' AND certID NOT LIKE '--%'"; }

  std::string id_, password_, revPassword_, cn_, log_, serverText_;
};

TEST_F(CmpServerLifecycle, IrCrKurAndRrKeepTheStoreRight) {
  const int added = addPkiUser(&id_, &password_, &cn_, &revPassword_);
  if (added == 1) GTEST_SKIP() << "the CA store can't take PKI users yet";
  ASSERT_EQ(added, 0);
  const std::string subject = "/C=US/O=Test/CN=" + cn_;
  const std::string issueSecret = secretFile("issue.secret", password_);

  const std::string ir = path("ir.pem");
  ASSERT_EQ(transact({"-cmd", "ir", "-secret", issueSecret, "-newkey", pki_.key("cmp-ir"),
                      "-subject", subject, "-certout", ir}),
            0)
      << log_;
  EXPECT_TRUE(verifies(ir));
  EXPECT_EQ(count("certificates", live()), 1);
  EXPECT_EQ(count("certificates", "certID LIKE '--%'"), 0);
  EXPECT_EQ(count("certLog", "action = 11"), 1);

  // A second key for the same user; the user's authority allows more than the first issue.
  const std::string cr = path("cr.pem");
  ASSERT_EQ(transact({"-cmd", "cr", "-secret", issueSecret, "-newkey", pki_.key("cmp-cr"),
                      "-subject", subject, "-certout", cr}),
            0)
      << log_;
  EXPECT_TRUE(verifies(cr));
  EXPECT_EQ(count("certificates", live()), 2);
  EXPECT_EQ(count("certLog", "action = 11"), 2);

  // The ir's key again: the renewal replaces the old certificate, which is revoked as superseded.
  const std::string kur = path("kur.pem");
  ASSERT_EQ(transact({"-cmd", "kur", "-secret", issueSecret, "-oldcert", ir, "-newkey",
                      pki_.key("cmp-ir"), "-certout", kur}),
            0)
      << log_;
  EXPECT_TRUE(verifies(kur));
  EXPECT_NE(serial(kur), serial(ir));
  EXPECT_EQ(count("certificates", live()), 2);
  EXPECT_EQ(count("certificates", "certID LIKE '--%' OR certID LIKE '##%'"), 0);
  EXPECT_EQ(count("certLog", "action = 8"), 1);
  EXPECT_EQ(count("CRLs"), 1);
  std::string crl = storeCrl();
  const size_t irEntry = crl.find("Serial Number: " + serial(ir));
  ASSERT_NE(irEntry, std::string::npos) << crl;
  EXPECT_NE(crl.find("Superseded", irEntry), std::string::npos) << crl;

  // The user has a revocation password: an rr MAC'd with the issue password fails the MAC check
  // and revokes nothing; the revocation password's rr revokes the cr's certificate.
  ASSERT_FALSE(revPassword_.empty());
  EXPECT_NE(transact({"-cmd", "rr", "-secret", issueSecret, "-oldcert", cr, "-revreason", "1"},
                     QUIL_ERROR_SIGNATURE),
            0);
  EXPECT_NE(serverText_.find("Bad message MAC"), std::string::npos) << serverText_;
  EXPECT_EQ(count("certificates", live()), 2);
  EXPECT_EQ(count("CRLs"), 1);
  ASSERT_EQ(transact({"-cmd", "rr", "-secret", secretFile("rev.secret", revPassword_),
                      "-oldcert", cr, "-revreason", "1"}),
            0)
      << log_;
  EXPECT_NE(log_.find("revocation accepted"), std::string::npos) << log_;
  EXPECT_EQ(count("certificates", live()), 1);
  EXPECT_EQ(count("CRLs"), 2);
  EXPECT_EQ(count("certLog", "action = 9"), 1);
  EXPECT_EQ(count("certRequests"), 0);
  crl = storeCrl();
  EXPECT_NE(crl.find("Serial Number: " + serial(ir)), std::string::npos) << crl;
  EXPECT_NE(crl.find("Serial Number: " + serial(cr)), std::string::npos) << crl;
  EXPECT_EQ(crl.find("Serial Number: " + serial(kur)), std::string::npos) << crl;
}

// What openssl does with the certificate decides the store's rows: no confirmation, or a
// rejection because the certificate doesn't chain to the CA openssl trusts, reverses the issue;
// asking for implicit confirmation, which we don't grant, still confirms it.
TEST_F(CmpServerLifecycle, TheClientsConfirmationCompletesOrReversesTheIssue) {
  cmptest::run(std::string(cmptest::kOpenssl) + " req -x509 -new -sha256 -days 30 -key " +
      pki_.key("cmp-other") + " -subj '/CN=Other CA' -out " + path("other-ca.pem"));
  const struct {
    const char* what;
    std::vector<std::string> options;
    bool opensslSucceeds, completed;
  } cases[] = {
      {"implicit confirmation asked for", {"-implicit_confirm"}, true, true},
      {"no confirmation", {"-disable_confirm"}, true, false},
      {"rejected by openssl", {"-out_trusted", path("other-ca.pem")}, false, false},
  };
  int keyNumber = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int added = addPkiUser(&id_, &password_, &cn_);
    if (added == 1) GTEST_SKIP() << "the CA store can't take PKI users yet";
    ASSERT_EQ(added, 0);
    const int crls = count("CRLs");
    std::vector<std::string> options = {"-cmd", "ir", "-secret", secretFile("issue.secret", password_),
                                        "-newkey", pki_.key("cmp-conf-" + std::to_string(keyNumber++)),
                                        "-subject", "/C=US/O=Test/CN=" + cn_, "-certout", path("ir.pem")};
    options.insert(options.end(), c.options.begin(), c.options.end());
    Running run;
    ASSERT_TRUE(startServer(&run));
    options.insert(options.begin(), {"-server", server(run), "-ref", id_, "-digest", "sha1",
                                     "-srvcert", ca_, "-keep_alive", "2", "-msg_timeout", "20"});
    int exitCode = -1;
    log_ = runClient(options, &exitCode);
    const int status = run.finish();
    EXPECT_EQ(exitCode == 0, c.opensslSucceeds) << log_ << "\n" << status << " " << errorText(run.session);
    if (c.completed) {
      EXPECT_EQ(status, 0) << errorText(run.session);
      EXPECT_EQ(count("certificates", live()), 1);
      EXPECT_EQ(count("CRLs"), crls);
    } else {
      EXPECT_EQ(count("certificates", live()), 0);
      EXPECT_EQ(count("CRLs"), crls + 1);
    }
    EXPECT_EQ(count("certificates", "CN = '" + cn_ + "' AND certID LIKE '--%'"), 0);
  }
}

}  // namespace

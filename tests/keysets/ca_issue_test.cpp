// Issuing in two steps as the CMP server does: pending rows completed, dropped or reversed,
// renewals that replace the old certificate, and the requests the store refuses to issue.
#include "tests/keysets/ca_test_support.h"

namespace qv::catest {
namespace {

using CaStoreIssue = CaStoreTest;

// The pending call signs the certificate and stores it under a temporary ID. The complete call
// then takes that certificate's handle where the request was and turns the row into an ordinary
// one. Both go through manage, the internal message, since these actions are for the protocol
// servers.
TEST_P(CaStoreIssue, PendingThenComplete) {
  const int request = addRequest("Pending Leaf");
  int cert = -1;
  ASSERT_EQ(manage(QUIL_CERTACTION_ISSUE_PENDING, ca.key, request, &cert), 0) << errorText(store);
  keep(cert);
  // A certID that starts with "--" marks a row as pending.
  EXPECT_EQ(count("certificates", "certID LIKE '--%'"), 1);
  // A pending certificate is invisible to lookups.
  int fetched = -1;
  EXPECT_EQ(quilGetPublicKey(store, &fetched, QUIL_KEYID_NAME, "Pending Leaf"), QUIL_ERROR_NOTFOUND);
  // No CA key is passed here, because the certificate was already signed in the pending step.
  ASSERT_EQ(manage(QUIL_CERTACTION_ISSUE_COMPLETE, QUIL_UNUSED, cert), 0) << errorText(store);
  // The total and the prefix count together show that the pending row was replaced, not left
  // beside a second one.
  EXPECT_EQ(count("certificates"), 1);
  EXPECT_EQ(count("certificates", "certID LIKE '--%'"), 0);
  // sql ends each row with a newline, so an exact match also proves that there is just one such
  // row.
  EXPECT_EQ(sql("SELECT subjCertID FROM certLog WHERE action = 11"), storeID(cert) + "\n");
  EXPECT_EQ(sql("SELECT reqCertID FROM certLog WHERE action = 10"), storeID(request) + "\n");
  EXPECT_TRUE(opensslVerify(cert));
  EXPECT_EQ(quilGetPublicKey(store, &fetched, QUIL_KEYID_NAME, "Pending Leaf"), 0);
  // The lookup gave a new handle that isn't in objects, so TearDown wouldn't release it.
  if (fetched > 0) (void)quilDestroyCert(fetched);
}

TEST_P(CaStoreIssue, DropLeavesNothingAndASecondDropIsNotFound) {
  int cert = -1;
  ASSERT_EQ(manage(QUIL_CERTACTION_ISSUE_PENDING, ca.key, addRequest("Dropped Leaf"), &cert), 0);
  keep(cert);
  ASSERT_EQ(manage(QUIL_CERTACTION_ISSUE_DROP, QUIL_UNUSED, cert), 0) << errorText(store);
  EXPECT_EQ(count("certificates"), 0);
  EXPECT_EQ(count("certLog", "action = 12"), 1);
  // The handle outlives the drop, as keep holds it until TearDown. Only the row is gone, so the
  // second drop finds nothing in the store.
  EXPECT_EQ(manage(QUIL_CERTACTION_ISSUE_DROP, QUIL_UNUSED, cert), QUIL_ERROR_NOTFOUND);
  // rfind with position 0 tests for a prefix, which leaves the detail after the colon free to
  // differ between backends.
  EXPECT_EQ(errorText(store).rfind("Certificate creation - drop operation failed: ", 0), 0u)
      << errorText(store);
  EXPECT_EQ(count("certLog", "action = 4"), 2);  // the failed drop, then the failed fallback
}

// Reversing moves the row from certificates to CRLs. The entry is then checked from outside:
// openssl must print a revocation date equal to the certificate's notBefore, so that there is no
// moment at which it counted as valid.
TEST_P(CaStoreIssue, ReverseRevokesFromValidFromAsNeverValid) {
  int cert = -1;
  ASSERT_EQ(manage(QUIL_CERTACTION_ISSUE_PENDING, ca.key, addRequest("Reversed Leaf"), &cert), 0);
  keep(cert);
  ASSERT_EQ(manage(QUIL_CERTACTION_ISSUE_REVERSE, QUIL_UNUSED, cert), 0) << errorText(store);
  EXPECT_EQ(count("certificates"), 0);
  EXPECT_EQ(count("CRLs"), 1);
  EXPECT_EQ(sql("SELECT subjCertID FROM certLog WHERE action = 13"), storeID(cert) + "\n");
  int crl = -1;
  ASSERT_EQ(quilCACertManagement(&crl, QUIL_CERTACTION_ISSUE_CRL, store, ca.key, QUIL_UNUSED), 0)
      << errorText(store);
  keep(crl);
  const std::string crlFile = dir->file("reversed.crl");
  writeBytes(crlFile, exportObject(crl));
  const std::string text = runCommand("openssl crl -inform DER -in " + crlFile + " -noout -text");
  // openssl prints the dates as the certificate's notBefore.
  const std::string certFile = dir->file("reversed.der");
  writeBytes(certFile, exportObject(cert));
  std::string notBefore =
      runCommand("openssl x509 -inform DER -in " + certFile + " -noout -startdate");
  // openssl prints "notBefore=<date>" and a newline. This keeps what follows the "=", and the next
  // line cuts the newline, which would otherwise stop the match in the CRL's text.
  notBefore = notBefore.substr(notBefore.find('=') + 1);
  notBefore.erase(notBefore.find_last_not_of("\n") + 1);
  EXPECT_NE(text.find("Revocation Date: " + notBefore), std::string::npos) << text << notBefore;
  EXPECT_NE(text.find("Invalidity Date"), std::string::npos) << text;
  EXPECT_NE(text.find("1.3.6.1.4.1.32473.3.1.4"), std::string::npos) << text;  // extended reason
  EXPECT_TRUE(run("openssl crl -inform DER -in " + crlFile + " -CAfile " + dir->file("ca.pem") +
                  " -noout"));
}

// Three refusals run against one store, each with its own error code. The row count at the end
// shows that none of them stored a certificate.
TEST_P(CaStoreIssue, RefusedIssues) {
  // A pending issue for a key that already has a certificate.
  const std::string key = dir->file("dup.key");
  // opensslRequest makes the key file on this first use and finds it in place for "Dup Two", so
  // both requests carry the same public key under different names.
  const int first = keep(opensslRequest(*dir, "Dup One", nullptr, "", key));
  ASSERT_EQ(quilCAAddItem(store, first), 0) << errorText(store);
  ASSERT_GT(issue(first), 0);
  const int second = keep(opensslRequest(*dir, "Dup Two", nullptr, "", key));
  // Adding the second request succeeds. The clash over the key is only reported when a certificate
  // is asked for.
  ASSERT_EQ(quilCAAddItem(store, second), 0) << errorText(store);
  int cert = -1;
  EXPECT_EQ(manage(QUIL_CERTACTION_ISSUE_PENDING, ca.key, second, &cert), QUIL_ERROR_DUPLICATE);
  EXPECT_EQ(errorText(store), "Certificate already exists in certificate store");
  // A request asking for a CA certificate.
  const int caRequest = keep(opensslRequest(*dir, "Would Be CA", nullptr,
                                            "-addext basicConstraints=critical,CA:TRUE"));
  // The store takes this request too, so it's the issue step that must turn down the CA extension.
  ASSERT_EQ(quilCAAddItem(store, caRequest), 0) << errorText(store);
  EXPECT_EQ(manage(QUIL_CERTACTION_ISSUE_CERT, ca.key, caRequest, &cert), QUIL_ARGERROR_NUM2)
      << errorText(store);
  // A request that was never added.
  const int stray = keep(opensslRequest(*dir, "Never Added"));
  EXPECT_EQ(manage(QUIL_CERTACTION_ISSUE_PENDING, ca.key, stray, &cert), QUIL_ERROR_NOTFOUND);
  // The one row is the certificate of "Dup One".
  EXPECT_EQ(count("certificates"), 1);
}

// Like "Dup Two" in RefusedIssues, the renewal reuses a certified key, but here it's added with
// the update flag. The pending step then succeeds beside the old certificate, and completing it
// revokes the old one.
TEST_P(CaStoreIssue, RenewalRevokesTheOldCertificate) {
  const std::string key = dir->file("renew.key");
  const int first = keep(opensslRequest(*dir, "Renewed Leaf", nullptr, "", key));
  ASSERT_EQ(quilCAAddItem(store, first), 0);
  const int oldCert = issue(first);
  ASSERT_GT(oldCert, 0);
  const int renewal = keep(opensslRequest(*dir, "Renewed Leaf Again", nullptr, "", key));
  // quilCAAddItem has no way to pass the flag, hence the internal message. Without the flag the
  // pending issue below would end in QUIL_ERROR_DUPLICATE.
  ASSERT_EQ(addWithFlags(renewal, KEYMGMT_ITEM_REQUEST, KEYMGMT_FLAG_UPDATE), 0) << errorText(store);
  // A renewal is logged under its own action, where a plain request gets action 7.
  EXPECT_EQ(count("certLog", "action = 8"), 1);
  int newCert = -1;
  ASSERT_EQ(manage(QUIL_CERTACTION_ISSUE_PENDING, ca.key, renewal, &newCert), 0) << errorText(store);
  keep(newCert);
  ASSERT_EQ(manage(QUIL_CERTACTION_ISSUE_COMPLETE, QUIL_UNUSED, newCert), 0) << errorText(store);
  EXPECT_EQ(count("certificates"), 1);
  // No row may keep a temporary ID once the renewal is complete, whether with the "##" or the "--"
  // prefix.
  EXPECT_EQ(count("certificates", "certID LIKE '##%' OR certID LIKE '--%'"), 0);
  EXPECT_EQ(sql("SELECT subjCertID FROM certLog WHERE action = 18"), storeID(oldCert) + "\n");
  EXPECT_EQ(count("CRLs"), 1);
  // Only the new certificate answers the key's ID.
  char keyID[ENCODED_DBXKEYID_SIZE + 1];
  int32_t keyIDlength = 0;
  // The buffer has one character more than the ID, as the query below reads it as a terminated
  // string.
  ASSERT_EQ(getCertKeyID(keyID, sizeof(keyID), &keyIDlength, newCert), 0);
  EXPECT_EQ(sql("SELECT certID FROM certificates WHERE keyID = '" + std::string(keyID) + "'"),
            storeID(newCert) + "\n");
  int crl = -1;
  ASSERT_EQ(quilCACertManagement(&crl, QUIL_CERTACTION_ISSUE_CRL, store, ca.key, QUIL_UNUSED), 0);
  keep(crl);
  writeBytes(dir->file("renew.crl"), exportObject(crl));
  // No revocation request was made in this test, so the reason in the CRL comes from the renewal
  // itself.
  EXPECT_NE(runCommand("openssl crl -inform DER -in " + dir->file("renew.crl") + " -noout -text")
                .find("Superseded"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(CaStore, CaStoreIssue,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres), backendName);

}  // namespace
}  // namespace qv::catest

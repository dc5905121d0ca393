// Tidying the store: each clean-up phase with one row of its kind, rows that can't be handled,
// and an empty store that needs nothing.
#include "tests/keysets/ca_test_support.h"

namespace qv::catest {
namespace {

class CaStoreCleanup : public CaStoreTest {
 protected:
  int cleanup() { return manage(QUIL_CERTACTION_CLEANUP, QUIL_UNUSED, QUIL_UNUSED); }
  // Issues a certificate but never confirms it, which leaves the unfinished row that the clean-up
  // tests work on. It uses EXPECT because gtest's ASSERT macros can't be used in a function that
  // returns a value.
  int pending(const std::string& cn) {
    int cert = -1;
    EXPECT_EQ(manage(QUIL_CERTACTION_ISSUE_PENDING, ca.key, addRequest(cn), &cert), 0)
        << errorText(store);
    return keep(cert);
  }
  // Writes the same bytes as a binary literal in each backend's own syntax: ff0102 becomes
  // X'ff0102' for SQLite and decode('ff0102', 'hex') for Postgres.
  std::string blob(const std::string& hex) const {
    return GetParam() == Backend::Sqlite ? "X'" + hex + "'" : "decode('" + hex + "', 'hex')";
  }
};

TEST_P(CaStoreCleanup, EmptyStoreNeedsNothing) {
  EXPECT_EQ(cleanup(), 0) << errorText(store);
  // In these tests action 4 is logged when clean-up meets a row it can't handle, so a count of
  // zero means it ran without trouble.
  EXPECT_EQ(count("certLog", "action = 4"), 0);
}

TEST_P(CaStoreCleanup, UnissuedRequestsGo) {
  const int request = addRequest("Never Issued");
  EXPECT_EQ(cleanup(), 0) << errorText(store);
  EXPECT_EQ(count("certRequests"), 0);
  // The query's output ends each row with a newline, so this also proves there is exactly one such
  // row.
  EXPECT_EQ(sql("SELECT subjCertID FROM certLog WHERE action = 14"), storeID(request) + "\n");
  EXPECT_EQ(count("certLog", "action = 4"), 0);
}

TEST_P(CaStoreCleanup, UnconfirmedIssueIsReversed) {
  const int cert = pending("Unconfirmed");
  EXPECT_EQ(cleanup(), 0) << errorText(store);
  EXPECT_EQ(count("certificates"), 0);
  // Reversing an issue leaves a trace: the certificate row goes and a CRLs row takes its place.
  EXPECT_EQ(count("CRLs"), 1);
  EXPECT_EQ(sql("SELECT subjCertID FROM certLog WHERE action = 13"), storeID(cert) + "\n");
}

TEST_P(CaStoreCleanup, HalfRenewedCertificateIsCompleted) {
  const int cert = pending("Half Renewed");
  // The state between the two steps of a renewal: the row marked "##".
  ASSERT_EQ(sql("UPDATE certificates SET certID = '##' || substr(certID, 3), issuerID = '##' || "
                "substr(issuerID, 3), keyID = '##' || substr(keyID, 3)"),
            GetParam() == Backend::Sqlite ? "" : "UPDATE 1\n");
  EXPECT_EQ(cleanup(), 0) << errorText(store);
  // The first two characters were lost from the ID columns, so a match shows that clean-up
  // restored the full ID and not just removed the mark.
  EXPECT_EQ(sql("SELECT certID FROM certificates"), storeID(cert) + "\n");
  EXPECT_EQ(count("certLog", "action = 11"), 1);
}

TEST_P(CaStoreCleanup, UndecodablePartialRowIsDeletedAndLogged) {
  (void)pending("Broken Partial");
  // Three bytes that can't be decoded as a certificate replace the data, while the row keeps its
  // unfinished state.
  ASSERT_EQ(sql("UPDATE certificates SET certData = " + blob("ff0102") + ""),
            GetParam() == Backend::Sqlite ? "" : "UPDATE 1\n");
  EXPECT_EQ(cleanup(), 0) << errorText(store);
  EXPECT_EQ(count("certificates"), 0);
  EXPECT_EQ(count("certLog", "action = 4"), 1);
  // Unlike an ordinary reversal, this one adds no CRLs row; the broken row is simply deleted and
  // logged.
  EXPECT_EQ(count("CRLs"), 0);
}

TEST_P(CaStoreCleanup, PendingRevocationsAreCarriedOut) {
  const int kept = issue(addRequest("Revoked Later"));
  const int gone = issue(addRequest("Already Gone"));
  // The later steps need both certificates, so the test stops here if either was not issued.
  ASSERT_GT(kept, 0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(quilCAAddItem(store, keep(revocationRequest(kept))), 0) << errorText(store);
  ASSERT_EQ(quilCAAddItem(store, keep(revocationRequest(gone))), 0) << errorText(store);
  // The second certificate leaves the store behind its request's back.
  ASSERT_EQ(sql("DELETE FROM certificates WHERE certID = '" + storeID(gone) + "'"),
            GetParam() == Backend::Sqlite ? "" : "DELETE 1\n");
  // Must still succeed although one of the two requests has lost its certificate.
  EXPECT_EQ(cleanup(), 0) << errorText(store);
  EXPECT_EQ(count("certRequests"), 0);
  EXPECT_EQ(count("certificates"), 0);
  // Only the certificate still in the store is logged as revoked. The other request is removed
  // too, but leaves the action 4 record checked below.
  EXPECT_EQ(sql("SELECT subjCertID FROM certLog WHERE action = 15"), storeID(kept) + "\n");
  EXPECT_EQ(count("CRLs"), 1);
  const Bytes record = firstData("FROM certLog WHERE action = 4");
  EXPECT_NE(std::string(record.begin(), record.end()).find("non-present certificate"),
            std::string::npos);
}

TEST_P(CaStoreCleanup, ExpiryNeedsNothingToExpire) {
  (void)issue(addRequest("Still Valid"));
  // Calls the expiry action and not the general clean-up. Finding nothing to expire must count as
  // success and leave the valid certificate in place.
  EXPECT_EQ(manage(QUIL_CERTACTION_EXPIRE_CERT, QUIL_UNUSED, QUIL_UNUSED), 0) << errorText(store);
  EXPECT_EQ(count("certificates"), 1);
  EXPECT_EQ(count("certLog", "action = 4"), 0);
}

// Runs every test above once per backend, so each expectation has to hold for both.
INSTANTIATE_TEST_SUITE_P(CaStore, CaStoreCleanup,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres), backendName);

}  // namespace
}  // namespace qv::catest

// The CA store's life through the public calls, on SQLite and PostgreSQL: PKI users, openssl
// and CRMF requests, one-step issue checked by openssl verify, and the log rows behind it.
#include "tests/keysets/ca_test_support.h"

namespace qv::catest {
namespace {

using CaStoreLifecycle = CaStoreTest;

TEST_P(CaStoreLifecycle, UserRequestIssueAndLog) {
  const int user = addUser("Lifecycle User");
  const int request = addRequest("Lifecycle Leaf");
  EXPECT_EQ(count("certRequests"), 1);
  const int cert = issue(request);
  ASSERT_GT(cert, 0);
  EXPECT_TRUE(opensslVerify(cert));
  EXPECT_EQ(count("certRequests"), 0);
  EXPECT_EQ(count("certificates"), 1);
  const std::string userID = storeID(user), requestID = storeID(request), certID = storeID(cert);
  EXPECT_EQ(sql("SELECT certID FROM certLog WHERE action = 5"), userID + "\n");
  EXPECT_EQ(sql("SELECT certID FROM certLog WHERE action = 7"), requestID + "\n");
  EXPECT_EQ(sql("SELECT certID, reqCertID FROM certLog WHERE action = 16"),
            certID + "|" + requestID + "\n");
  // The stored certificate is the one handed back.
  int fetched = -1;
  EXPECT_EQ(quilGetPublicKey(store, &fetched, QUIL_KEYID_NAME, "Lifecycle Leaf"), 0)
      << errorText(store);
  if (fetched > 0) {
    EXPECT_EQ(exportObject(fetched), exportObject(cert));
    (void)quilDestroyCert(fetched);
  }
  // The PKI user reads back by name.
  int readUser = -1;
  EXPECT_EQ(quilCAGetItem(store, &readUser, QUIL_CERTTYPE_PKIUSER, QUIL_KEYID_NAME,
                          "Lifecycle User"),
            0)
      << errorText(store);
  if (readUser > 0) (void)quilDestroyCert(readUser);
}

TEST_P(CaStoreLifecycle, CrmfRequestIssues) {
  const int key = newRsaKey("crmf key");
  ASSERT_GE(key, 0);
  const int request = keep(crmfRequest(key, "Crmf Leaf"));
  ASSERT_EQ(quilCAAddItem(store, request), 0) << errorText(store);
  const int cert = issue(request);
  ASSERT_GT(cert, 0);
  EXPECT_TRUE(opensslVerify(cert));
  (void)quilDestroyContext(key);
}

TEST_P(CaStoreLifecycle, AddThenRevokeThroughThePublicCalls) {
  const int cert = issue(addRequest("Revoked Leaf"));
  ASSERT_GT(cert, 0);
  const int revocation = keep(revocationRequest(cert));
  ASSERT_EQ(quilCAAddItem(store, revocation), 0) << errorText(store);
  EXPECT_EQ(quilCACertManagement(nullptr, QUIL_CERTACTION_REVOKE_CERT, store, QUIL_UNUSED,
                                 revocation),
            0)
      << errorText(store);
  EXPECT_EQ(count("certificates"), 0);
  EXPECT_EQ(count("CRLs"), 1);
  EXPECT_EQ(count("certRequests"), 0);
  EXPECT_EQ(sql("SELECT reqCertID, subjCertID FROM certLog WHERE action = 18"),
            storeID(revocation) + "|" + storeID(cert) + "\n");
  // Revoked before: in the log, gone from the certificates.
  const int again = keep(revocationRequest(cert));
  EXPECT_EQ(quilCAAddItem(store, again), QUIL_ERROR_DUPLICATE);
}

INSTANTIATE_TEST_SUITE_P(CaStore, CaStoreLifecycle,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres), backendName);

}  // namespace
}  // namespace qv::catest

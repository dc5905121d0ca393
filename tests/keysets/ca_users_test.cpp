// PKI users and the requests they authorise: the walk from a certificate to its user, the
// one-issue-only rule, deletion by name, and the error rows and marker IDs of the log.
#include <thread>

#include "tests/keysets/ca_test_support.h"

namespace qv::catest {
namespace {

using CaStoreUsers = CaStoreTest;

// The certificate that authorised a request, as the CMP server records it.
void setAuthority(int request, int authority) {
  // Copies the authority's SHA-1 fingerprint into the request as its authorising certificate ID,
  // the link the store later follows to a user. An ASSERT in a helper returns from the helper
  // alone, so after a failure here the calling test still runs on.
  uint8_t fingerprint[20];
  MessageData msgData{fingerprint, 20};
  ASSERT_EQ(krnlSendMessage(authority, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                            QUIL_ATTR_CERT_FINGERPRINT_SHA1),
            0);
  ASSERT_EQ(krnlSendMessage(request, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                            QUIL_IATTR_AUTHCERTID),
            0);
}

TEST_P(CaStoreUsers, IssuingUserAndOneIssueOnly) {
  const int user = addUser("Authorising User");
  const int key = newRsaKey("authorised");
  ASSERT_GE(key, 0);
  const int request = keep(crmfRequest(key, "Authorised Leaf"));
  setAuthority(request, user);
  ASSERT_EQ(addWithFlags(request, KEYMGMT_ITEM_REQUEST, KEYMGMT_FLAG_INITIALOP), 0)
      << errorText(store);
  EXPECT_EQ(sql("SELECT reqCertID FROM certLog WHERE action = 7"), storeID(user) + "\n");
  const int cert = issue(request);
  ASSERT_GT(cert, 0);
  // Certificate, then its request, then the user who authorised it.
  uint8_t fingerprint[20];
  MessageData msgData{fingerprint, 20};
  ASSERT_EQ(krnlSendMessage(cert, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                            QUIL_ATTR_CERT_FINGERPRINT_SHA1),
            0);
  int found = -1;
  // Asking for a PKI user by a certificate's ID, with the issuing-user flag, makes the store walk
  // back from that certificate. The test destroys the handle it gets.
  ASSERT_EQ(dbtest::getByID(store, QUIL_IKEYID_CERTID, Bytes(fingerprint, fingerprint + 20), &found,
                            KEYMGMT_FLAG_ISSUINGUSER, KEYMGMT_ITEM_PKIUSER),
            0)
      << errorText(store);
  EXPECT_EQ(dbtest::internalCommonName(found), "Authorising User");
  dbtest::destroyInternal(found);
  // A second initial request on the same authority is refused and logged.
  const int second = keep(crmfRequest(key, "Second Leaf"));
  (void)quilDestroyContext(key);
  setAuthority(second, user);
  // The subject differs from the first request's, so the name isn't what makes this a duplicate.
  // Having issued the first certificate doesn't free the user for another initial request.
  EXPECT_EQ(addWithFlags(second, KEYMGMT_ITEM_REQUEST, KEYMGMT_FLAG_INITIALOP),
            QUIL_ERROR_DUPLICATE);
  // Zero covers both requests: issuing took the first out of the table, and the refused second
  // left no row.
  EXPECT_EQ(count("certRequests"), 0);
  EXPECT_EQ(count("certLog", "action = 7"), 1);
  const Bytes record =
      firstData("FROM certLog WHERE action = 4 AND reqCertID = '" + storeID(user) + "'");
  ASSERT_FALSE(record.empty());
  writeBytes(dir->file("error.der"), record);
  const std::string parsed = runCommand("openssl asn1parse -inform DER -in " + dir->file("error.der"));
  EXPECT_NE(parsed.find("INTEGER           :" ), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("Attempt to authorise additional certificate issue"), std::string::npos)
      << parsed;
}

// Eight connections race an initial request on one user's authority: the checks run inside
// each adding transaction, so exactly one request is added and the rest leave nothing.
TEST_P(CaStoreUsers, RacingInitialRequestsAddOne) {
  constexpr int kRacers = 8;
  const int user = addUser("Raced User");
  const int key = newRsaKey("raced");
  ASSERT_GE(key, 0);
  std::vector<int> requests, stores;
  // Everything but the add itself is prepared on this thread. The racers have their own subjects
  // and store connections, and share the key and the user's authority.
  for (int i = 0; i < kRacers; i++) {
    requests.push_back(keep(crmfRequest(key, "Racer " + std::to_string(i))));
    setAuthority(requests.back(), user);
    int handle = -1;
    ASSERT_EQ(quilKeysetOpen(&handle, QUIL_UNUSED, QUIL_KEYSET_ODBC_STORE, dsn.c_str(), 0), 0);
    stores.push_back(handle);
  }
  (void)quilDestroyContext(key);
  // 1 is neither success nor an accepted refusal, so a thread that stored no status would fail the
  // checks below.
  std::vector<int> results(kRacers, 1);
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; i++) {
    // i is captured by value because the loop goes on changing it. Each thread writes its own
    // element of results, so no lock is needed, and the join comes before any read.
    racers.emplace_back([&, i] {
      KeyMgmtInfo info{requests[i], 0, nullptr, 0, nullptr, 0, KEYMGMT_FLAG_INITIALOP};
      results[i] = krnlSendMessage(stores[i], internalMessage(MSG_KEY_SET_KEY), &info,
                                   KEYMGMT_ITEM_REQUEST);
    });
  }
  for (std::thread& racer : racers) racer.join();
  int added = 0, winner = -1;
  for (int i = 0; i < kRacers; i++) {
    if (results[i] == 0) {
      added++;
      winner = i;
    } else {
      EXPECT_TRUE(results[i] == QUIL_ERROR_DUPLICATE || results[i] == QUIL_ERROR_TIMEOUT)
          << results[i];
    }
    (void)quilKeysetClose(stores[i]);
  }
  EXPECT_EQ(added, 1);
  EXPECT_EQ(count("certRequests"), 1);
  EXPECT_EQ(count("certLog", "action = 7"), 1);
  // Stops before winner is used as an index: -1 cast to size_t would lie far outside the vector.
  ASSERT_GE(winner, 0);
  EXPECT_GT(issue(requests[static_cast<size_t>(winner)]), 0);
  EXPECT_EQ(count("certificates"), 1);
}

TEST_P(CaStoreUsers, RequestForAnUnknownUserIsRefused) {
  const int stranger = keep(pkiUser("Never Stored"));
  uint8_t data[MAX_CERT_SIZE];
  int32_t dataLength = 0;
  // The encoded bytes aren't used afterwards. The call is made for its effect on the user object,
  // which must have a fingerprint before setAuthority can read one.
  ASSERT_EQ(caCompleteObject(stranger, data, sizeof(data), &dataLength), 0);
  const int key = newRsaKey("orphan");
  ASSERT_GE(key, 0);
  const int request = keep(crmfRequest(key, "Orphan Leaf"));
  (void)quilDestroyContext(key);
  setAuthority(request, stranger);
  EXPECT_EQ(addWithFlags(request, KEYMGMT_ITEM_REQUEST, 0), QUIL_ERROR_PERMISSION);
  EXPECT_EQ(errorText(store), "Certificate request submitted for nonexistent PKI user");
  EXPECT_EQ(count("certRequests"), 0);
  EXPECT_EQ(count("certLog", "action = 4"), 1);
}

TEST_P(CaStoreUsers, DeleteByNameOnly) {
  const int user = addUser("Deleted User");
  const Bytes userID = {'x', 'y', 'z', 'w'};
  KeyMgmtInfo info{-1, QUIL_IKEYID_KEYID, userID.data(), 4, nullptr, 0, 0};
  // Deleting by key ID is refused, and the row must survive it, as the delete by name that follows
  // still has to find the user.
  EXPECT_EQ(krnlSendMessage(store, internalMessage(MSG_KEY_DELETE_KEY), &info, KEYMGMT_ITEM_PKIUSER),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(quilCADeleteItem(store, QUIL_CERTTYPE_PKIUSER, QUIL_KEYID_NAME, "Deleted User"), 0)
      << errorText(store);
  EXPECT_EQ(count("pkiUsers"), 0);
  EXPECT_EQ(sql("SELECT subjCertID FROM certLog WHERE action = 6"), storeID(user) + "\n");
  EXPECT_EQ(quilCADeleteItem(store, QUIL_CERTTYPE_PKIUSER, QUIL_KEYID_NAME, "Deleted User"),
            QUIL_ERROR_NOTFOUND);
}

TEST_P(CaStoreUsers, MarkerIDsOfTheLog) {
  // The creation row has 22 minus signs; open rows get nonce IDs that begin "----".
  EXPECT_EQ(sql("SELECT certID FROM certLog WHERE action = 1"), std::string(22, '-') + "\n");
  const std::string open = sql("SELECT certID FROM certLog WHERE action = 2");
  // 22 characters of ID and the newline make 23; a second row with action 2 would make it longer.
  ASSERT_EQ(open.size(), 23u) << open;
  EXPECT_EQ(open.substr(0, 4), "----");
  EXPECT_NE(open.substr(0, 22), std::string(22, '-'));
}

TEST(CaStoreErrorRecord, EncodesTheNegatedStatus) {
  struct Case {
    int32_t status;
    const char* message;
    Bytes object;
    Bytes expected;
  };
  // The status is stored with its sign dropped. 15 fits one byte, so the content is 3 bytes of
  // INTEGER and 3 of string, 0x06. 200 is 0xC8, whose top bit would read as a minus sign in DER,
  // so a zero byte goes first: 4 bytes of INTEGER, 2 of empty string and the 2-byte object make
  // 0x08.
  const Case cases[] = {
      {-15, "x", {}, {0x30, 0x06, 0x02, 0x01, 0x0F, 0x0C, 0x01, 'x'}},
      {-200, "", {0x05, 0x00}, {0x30, 0x08, 0x02, 0x02, 0x00, 0xC8, 0x0C, 0x00, 0x05, 0x00}},
  };
  for (const Case& c : cases) {
    uint8_t buffer[CA_ERROR_RECORD_SIZE];
    int32_t length = 0;
    ASSERT_EQ(makeErrorRecord(buffer, sizeof(buffer), &length, c.status, c.message,
                              c.object.empty() ? nullptr : c.object.data(),
                              static_cast<int32_t>(c.object.size())),
              0);
    EXPECT_EQ(Bytes(buffer, buffer + length), c.expected) << c.status;
  }
  // An object too large for the record gives the fixed record instead.
  const Bytes large(5000, 0x41);
  uint8_t buffer[CA_ERROR_RECORD_SIZE];
  int32_t length = 0;
  ASSERT_EQ(makeErrorRecord(buffer, sizeof(buffer), &length, -10, "big", large.data(),
                            static_cast<int32_t>(large.size())),
            0);
  const std::string fallback = "Error writing error information";
  // The SEQUENCE header takes 2 bytes and the one-byte INTEGER 3, then the string has a 2-byte
  // header and 31 characters: 38 in all, small enough for one-byte lengths.
  ASSERT_EQ(length, 5 + 2 + static_cast<int32_t>(fallback.size()));
  // Offset 4 is the INTEGER's value. It is 15 and not the 10 that was passed in, as the fixed
  // record replaces the status along with the message.
  EXPECT_EQ(buffer[4], 15);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer) + 7, fallback.size()), fallback);
  EXPECT_EQ(makeErrorRecord(buffer, sizeof(buffer), &length, 0, "ok", nullptr, 0),
            QUIL_ERROR_INTERNAL);
}

INSTANTIATE_TEST_SUITE_P(CaStore, CaStoreUsers,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres), backendName);

}  // namespace
}  // namespace qv::catest

// The signed attributes every enrolment message carries, built for a client and for a server
// and read back, and the numeric status values read from them.
#include <cstring>
#include <string>

#include "sessions/scep.h"
#include "tests/sessions/scep_test_support.h"
#include "tests/sessions/session_test_support.h"

namespace {

// Builds the attribute sets of enrolment messages through the internal functions and reads them
// back one by one, without any network traffic. A client set draws a new nonce and leaves it in
// the protocol info; a server set takes the nonce already there and returns it as the recipient
// nonce. The set is a separate object that the test must release after reading, and the protocol
// info is initialised before use.
class ScepAttributes : public sceptest::ScepFixture {
 protected:
  std::string readString(int object, int attribute) {
    char text[80] = {};
    // Offers 64 of the 80 bytes as capacity; on return the length is the actual size. A failed
    // read becomes "<absent>", so tests can compare missing and present attributes in the same
    // way.
    qv::MessageData msgData{text, 64};
    if (qv::krnlSendMessage(object, qv::internalMessage(qv::MSG_GET_ATTRIBUTE_STRING), &msgData,
                            attribute) != 0) {
      return "<absent>";
    }
    return std::string(text, static_cast<size_t>(msgData.length));
  }
  // Sets from createScepAttributes() aren't put in certs_, so the test drops its reference itself.
  // The handle is passed by value and the caller's variable keeps the old number.
  void release(int object) {
    (void)qv::krnlSendNotifier(object, qv::internalMessage(qv::MSG_DEC_REFCOUNT));
  }
};

TEST_F(ScepAttributes, ClientSendsFreshNonceAndKeepsIt) {
  const int session = newScepSession("client-id");
  qv::SessionInfo* record = sesstest::sessionRecord(session);
  ASSERT_NE(record, nullptr);
  qv::ScepProtocolInfo info;
  qv::initSCEPprotocolInfo(&info);
  int attributes = -1;
  ASSERT_EQ(qv::createScepAttributes(record, &info, &attributes, "19", 0), 0);
  EXPECT_EQ(readString(attributes, QUIL_ATTR_CMS_SCEP_TRANSACTIONID), "client-id");
  EXPECT_EQ(readString(attributes, QUIL_ATTR_CMS_SCEP_MESSAGETYPE), "19");
  EXPECT_EQ(readString(attributes, QUIL_ATTR_CMS_SCEP_PKISTATUS), "<absent>");
  ASSERT_EQ(info.nonceSize, qv::SCEP_NONCE_SIZE);
  // The nonce is raw bytes and may contain zeros, so both strings are built with an explicit
  // length. The copy in info is what a reply can later be compared with.
  EXPECT_EQ(readString(attributes, QUIL_ATTR_CMS_SCEP_SENDERNONCE),
            std::string(reinterpret_cast<const char*>(info.nonce), 16));
  int value = -1;
  EXPECT_EQ(qv::getScepStatusValue(attributes, QUIL_ATTR_CMS_SCEP_MESSAGETYPE, &value), 0);
  EXPECT_EQ(value, 19);
  // The transaction ID isn't one of the numeric status attributes, so asking for it counts as a
  // caller's mistake and not as bad data.
  EXPECT_EQ(qv::getScepStatusValue(attributes, QUIL_ATTR_CMS_SCEP_TRANSACTIONID, &value),
            QUIL_ERROR_INTERNAL);
  release(attributes);
  // A second message draws another nonce.
  const std::string first(reinterpret_cast<const char*>(info.nonce), 16);
  // The same info is passed again and its nonce is overwritten, which is why the first one was
  // copied beforehand.
  ASSERT_EQ(qv::createScepAttributes(record, &info, &attributes, "20", 0), 0);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(info.nonce), 16), first);
  release(attributes);
  qv::destroySCEPprotocolInfo(&info);
  // No user name, no attributes.
  const int bare = newScepSession("");
  qv::initSCEPprotocolInfo(&info);
  EXPECT_EQ(qv::createScepAttributes(sesstest::sessionRecord(bare), &info, &attributes, "19", 0),
            QUIL_ERROR_INTERNAL);
  // The variable still held the released handle before the call, so the -1 was written by
  // createScepAttributes() itself. A caller can't mistake the old number for a new set.
  EXPECT_EQ(attributes, -1);
}

TEST_F(ScepAttributes, ServerStatusAndFailInfo) {
  int session = -1;
  ASSERT_EQ(quilCreateSession(&session, QUIL_UNUSED, QUIL_SESSION_SCEP_SERVER), 0);
  sessions_.push_back(session);
  qv::SessionInfo* record = sesstest::sessionRecord(session);
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(qv::addSessionInfoS(record, QUIL_ATTR_SESS_USERNAME, "ABCDE-FGHIJ-KLMNO", 17), 0);
  // A successful status gives "0" and no failInfo. Any error listed gives "2" with a reason: "1"
  // for a bad signature and "2" for the other two.
  struct Case {
    int status;
    const char* pkiStatus;
    const char* failInfo;
  } cases[] = {{0, "0", "<absent>"},
               {QUIL_ERROR_SIGNATURE, "2", "1"},
               {QUIL_ERROR_WRONGKEY, "2", "2"},
               {QUIL_ERROR_BADDATA, "2", "2"}};
  for (const Case& c : cases) {
    qv::ScepProtocolInfo info;
    qv::initSCEPprotocolInfo(&info);
    // The text is exactly 16 bytes, so it is copied without a terminator. It stands for the nonce
    // a client sent, which the server must return unchanged.
    memcpy(info.nonce, "client nonce 123", 16);
    info.nonceSize = 16;
    int attributes = -1;
    ASSERT_EQ(qv::createScepAttributes(record, &info, &attributes, "3", c.status), 0) << c.status;
    EXPECT_EQ(readString(attributes, QUIL_ATTR_CMS_SCEP_PKISTATUS), c.pkiStatus);
    EXPECT_EQ(readString(attributes, QUIL_ATTR_CMS_SCEP_FAILINFO), c.failInfo);
    EXPECT_EQ(readString(attributes, QUIL_ATTR_CMS_SCEP_RECIPIENTNONCE), "client nonce 123");
    EXPECT_EQ(readString(attributes, QUIL_ATTR_CMS_SCEP_SENDERNONCE), "<absent>");
    EXPECT_EQ(readString(attributes, QUIL_ATTR_CMS_SCEP_TRANSACTIONID), "ABCDE-FGHIJ-KLMNO");
    release(attributes);
    qv::destroySCEPprotocolInfo(&info);
  }
  qv::ScepProtocolInfo info;
  qv::initSCEPprotocolInfo(&info);
  int attributes = -1;
  // Neither 1 nor -106 can be expressed as a status in a reply, so no set is built for them.
  EXPECT_EQ(qv::createScepAttributes(record, &info, &attributes, "3", 1), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(qv::createScepAttributes(record, &info, &attributes, "3", -106),
            QUIL_ERROR_INTERNAL);
}

TEST_F(ScepAttributes, StatusTextMustBeANumberUpTo20) {
  struct Case {
    const char* text;
    int status, value;
  } cases[] = {{"0", 0, 0}, {"3", 0, 3}, {"20", 0, 20}, {"21", QUIL_ERROR_BADDATA, 0},
               {"x", QUIL_ERROR_BADDATA, 0}};
  for (const Case& c : cases) {
    int attributes = -1;
    ASSERT_EQ(quilCreateCert(&attributes, QUIL_UNUSED, QUIL_CERTTYPE_CMS_ATTRIBUTES), 0);
    certs_.push_back(attributes);
    // Storing "21" or "x" succeeds; the limit is applied when the value is read as a number.
    ASSERT_EQ(quilSetAttributeString(attributes, QUIL_ATTR_CMS_SCEP_MESSAGETYPE, c.text,
                                     static_cast<int>(strlen(c.text))),
              0)
        << c.text;
    int value = -1;
    EXPECT_EQ(qv::getScepStatusValue(attributes, QUIL_ATTR_CMS_SCEP_MESSAGETYPE, &value), c.status)
        << c.text;
    // The value is compared only on success, since the table's 0 is just a filler for the failing
    // cases.
    if (c.status == 0) {
      EXPECT_EQ(value, c.value) << c.text;
    }
    // An attribute that isn't there gives a different error from one with unusable text, so
    // callers can tell the two apart.
    EXPECT_EQ(qv::getScepStatusValue(attributes, QUIL_ATTR_CMS_SCEP_PKISTATUS, &value),
              QUIL_ERROR_NOTFOUND);
  }
}

}  // namespace

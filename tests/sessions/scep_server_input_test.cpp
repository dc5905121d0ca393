// The enrolment server's PKI operation on outside data that is wrong in one way each, run on
// the fuzz targets' fixtures (fixed CA key, a store with one PKI user): every case gets its
// status and text, and the answer the client may hear - a bare HTTP error while the client is
// unknown, a signed failure CertRep once its transaction ID names a user.
#include <gtest/gtest.h>

#include "tests/sessions/scep_server_fuzz_support.h"

namespace {

using scepfuzz::Bytes;

// Holds a server session built afresh for each test, plus the seed request as a known good message
// to damage. Keys a test loads go into objects_, since release() knows only the fixture's own
// handles.
class ScepServerInput : public ::testing::Test {
 protected:
  void SetUp() override {
    // makeServer() has to run first: it sets up ODBC, then starts the library. Without the driver
    // it returns with ready false, so the skip comes before the assertion, which would otherwise
    // report a failure.
    fixture_ = scepfuzz::makeServer();
    if (!qv::dbtest::haveSqliteDriver()) GTEST_SKIP() << "needs the SQLite ODBC driver";
    ASSERT_TRUE(fixture_.ready);
    request_ = ocspfuzz::readFile(ocspfuzz::dataDir().parent_path() / "scep_server_request_corpus" /
                                  "ours_pkcsreq");
    // Catches a missing or cut seed here, and keeps the index size() - 10 used by the broken
    // signature case in range.
    ASSERT_GT(request_.size(), 1000u);
  }
  void TearDown() override {
    // GoogleTest runs this after a skip or a failed SetUp too. release() passes over handles still
    // at -1, so a half-built fixture can be torn down, and quilEnd() comes last because the
    // destroy calls need the library running.
    for (int key : objects_) (void)quilDestroyContext(key);
    scepfuzz::release(&fixture_);
    EXPECT_EQ(quilEnd(), 0);
  }
  struct Result {
    int32_t status, kind;
    std::string text;
  };
  Result process(const Bytes& message) {
    qv::SessionInfo* record = fixture_.record;
    EXPECT_TRUE(scepfuzz::loadMessage(record, message.data(), message.size()));
    // The record is reused from case to case, so an old error text could otherwise satisfy the
    // next case's search.
    qv::clearErrorString(&record->errorInfo);
    qv::ScepProtocolInfo info;
    qv::initSCEPprotocolInfo(&info);
    // Starting from NONE means a run that never chooses an answer matches neither kind the tests
    // expect.
    qv::ScepServerAnswer answer{qv::SCEP_ANSWER_NONE, 0};
    const int32_t status = qv::scepServerProcess(record, &info, &answer);
    qv::destroySCEPprotocolInfo(&info);
    scepfuzz::clearExchange(record);
    return {status, answer.kind,
            std::string(record->errorInfo.errorString,
                        static_cast<size_t>(record->errorInfo.errorStringLength))};
  }
  // Signed data over some bytes with the given SCEP attributes, signed by the fixed client key
  // with its self-signed certificate.
  Bytes signedMessage(const char* transID, const char* messageType, bool withNonce) {
    // Loaded on first use and shared by later messages of the same test; TearDown destroys it
    // through objects_.
    if (clientKey_ == -1) {
      clientKey_ = scepfuzz::loadKey(
          "scep_fuzz_client.key", ocspfuzz::readFile(ocspfuzz::dataDir() / "scep_fuzz_client.der"));
      objects_.push_back(clientKey_);
    }
    qv::CreateObjectInfo createInfo;
    qv::setMessageCreateObjectInfo(&createInfo, QUIL_CERTTYPE_CMS_ATTRIBUTES);
    EXPECT_EQ(qv::krnlSendMessage(qv::SYSTEM_DEVICE_HANDLE,
                                  qv::internalMessage(qv::MSG_DEV_CREATE_OBJECT), &createInfo,
                                  qv::OBJTYPE_CERTIFICATE),
              0);
    int32_t attributes = createInfo.objectHandle;
    // The cast is there because setMessageData takes a non-const pointer, for reading and writing
    // alike.
    const auto set = [attributes](int32_t attribute, const void* value, size_t length) {
      qv::MessageData msgData;
      qv::setMessageData(&msgData, const_cast<void*>(value), static_cast<int32_t>(length));
      EXPECT_EQ(qv::krnlSendMessage(attributes, qv::internalMessage(qv::MSG_SET_ATTRIBUTE_STRING),
                                    &msgData, attribute),
                0);
    };
    set(QUIL_ATTR_CMS_SCEP_TRANSACTIONID, transID, strlen(transID));
    set(QUIL_ATTR_CMS_SCEP_MESSAGETYPE, messageType, strlen(messageType));
    if (withNonce) set(QUIL_ATTR_CMS_SCEP_SENDERNONCE, "0123456789abcdef", 16);
    Bytes out(8192);
    // Plain bytes under a valid signature: the message gets through the signature and attribute
    // checks and fails only when the server tries to open the content as enveloped data.
    const Bytes content(64, 0x42);
    qv::ErrorInfo errorInfo;
    qv::clearErrorString(&errorInfo);
    int32_t length = 0;
    EXPECT_EQ(qv::envelopeSign(content.data(), static_cast<int32_t>(content.size()), out.data(),
                               static_cast<int32_t>(out.size()), &length, 0, clientKey_, attributes,
                               &errorInfo),
              0);
    qv::releaseScepHandle(&attributes);
    // Cuts the 8192-byte buffer to the message's real length, as trailing zeros would become part
    // of the request.
    out.resize(static_cast<size_t>(length));
    return out;
  }
  // The store's one user, as the seeds name it.
  std::string userID() {
    qv::ErrorInfo errorInfo;
    qv::clearErrorString(&errorInfo);
    // The signature check writes its output over its input, so it works on a copy and request_
    // stays intact for the test.
    Bytes scratch(request_);
    int32_t length = 0, sigResult = 0, attributes = -1;
    EXPECT_EQ(qv::envelopeSigCheck(scratch.data(), static_cast<int32_t>(scratch.size()),
                                   scratch.data(), static_cast<int32_t>(scratch.size()), &length,
                                   QUIL_UNUSED, &sigResult, nullptr, &attributes, &errorInfo),
              0);
    char id[64] = {};
    int32_t idLength = 0;
    (void)qv::scepGetString(attributes, QUIL_ATTR_CMS_SCEP_TRANSACTIONID, id, 64, &idLength);
    qv::releaseScepHandle(&attributes);
    // A failed read leaves idLength at 0 and gives an empty string, which the caller's length
    // check catches.
    return std::string(id, static_cast<size_t>(idLength));
  }

  scepfuzz::Fixture fixture_;
  Bytes request_;
  int clientKey_ = -1;
  std::vector<int> objects_;
};

TEST_F(ScepServerInput, EachFaultGetsItsStatusAndAnswer) {
  const std::string user = userID();
  ASSERT_EQ(user.size(), 17u);
  Bytes brokenSignature(request_);
  // Flips one bit in the tenth byte from the end, for 2000 bytes the one at index 1990. Lengths
  // and structure stay as they were, so only the signature check can object.
  brokenSignature[brokenSignature.size() - 10] ^= 0x01;
  // Read as DER, 'n' is a tag and 'o' (0x6F) a length of 111, but only 12 bytes follow.
  const Bytes notOneObject = {'n', 'o', 't', ' ', 'D', 'E', 'R', ' ', 'a', 't', ' ', 'a', 'l', 'l'};
  // A well-formed SEQUENCE of 6 bytes holding two INTEGERs of value 0. It passes the encoding
  // check and fails at the header, where an object identifier should come first.
  const Bytes badHeader = {0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00};
  const struct {
    const char* what;
    Bytes message;
    int32_t status, kind;  // status 0: any failure
    const char* text;
  } cases[] = {
      {"not one DER object", notOneObject, QUIL_ERROR_BADDATA, qv::SCEP_ANSWER_HTTPERROR,
       "Invalid PKI message encoding"},
      {"no ContentInfo and SignedData", badHeader, QUIL_ERROR_BADDATA, qv::SCEP_ANSWER_HTTPERROR,
       "Invalid SCEP request header"},
      {"a broken signature", brokenSignature, 0, qv::SCEP_ANSWER_HTTPERROR,
       "Bad signature on client request data"},
      {"no nonce", signedMessage(user.c_str(), "19", false), QUIL_ERROR_BADDATA,
       qv::SCEP_ANSWER_HTTPERROR, "Request is missing a nonce/transaction ID"},
      {"a CertRep sent as a request", signedMessage(user.c_str(), "3", true), QUIL_ERROR_BADDATA,
       qv::SCEP_ANSWER_CERTREP, "Incorrect SCEP message type 3"},
      {"content that isn't enveloped", signedMessage(user.c_str(), "19", true), QUIL_ERROR_BADDATA,
       qv::SCEP_ANSWER_CERTREP, "Couldn't decrypt CMS enveloped data in client request"},
  };
  // The cases share one session and record, so each also shows that the failure before it left
  // nothing that changes the next result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Result result = process(c.message);
    if (c.status != 0) {
      EXPECT_EQ(result.status, c.status) << result.text;
    }
    EXPECT_LT(result.status, 0);
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_NE(result.text.find(c.text), std::string::npos) << result.text;
  }
}

// A request enveloped for another CA's key can't be opened: a failure CertRep, signed.
TEST_F(ScepServerInput, RequestForAnotherKeyIsAnsweredSigned) {
  const int otherKey = scepfuzz::loadKey(
      "scep_fuzz_client.key", ocspfuzz::readFile(ocspfuzz::dataDir() / "scep_fuzz_client.der"));
  objects_.push_back(otherKey);
  qv::SessionInfo* record = fixture_.record;
  const int32_t caKey = record->privateKey;
  // The seed is enveloped for the CA key, so swapping the server's key makes decryption fail while
  // the signature and transaction ID stay good. That is why a CertRep is expected and not an HTTP
  // error.
  record->privateKey = otherKey;
  const Result result = process(request_);
  // Restored before any check, so the record names the fixture's CA key again when TearDown
  // destroys the session.
  record->privateKey = caKey;
  EXPECT_LT(result.status, 0);
  EXPECT_EQ(result.kind, qv::SCEP_ANSWER_CERTREP);
  EXPECT_NE(result.text.find("Couldn't decrypt CMS enveloped data in client request"),
            std::string::npos)
      << result.text;
}

}  // namespace

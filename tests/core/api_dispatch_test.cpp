// The exported interface's dispatchers and multi-message exports, run against recording test
// objects in a started library: which messages go out in which order, what the record says,
// and what the caller gets back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/api/arg_checks.h"
#include "core/api/command.h"
#include "core/kernel/kernel.h"

namespace qv {
namespace {

// Lives in the object data. Numeric reads are answered from the table, everything else with
// the scripted status.
struct Recorder {
  // Counts every message seen, even past the 32 that the two arrays can hold, so a reader must cap
  // it before using it as an array length.
  int32_t count;
  int32_t messages[32];
  int32_t values[32];
  int32_t algorithm, mode, blockSize, keySize, certType;
  int32_t ivStatus;       // answer to the IV length query
  int32_t actionStatus;   // answer to actions, pushes, pops, key messages and exports
  int32_t reportLength;   // for pushes and pops: the length left in the record
  int32_t lastLength;     // the length an action saw
  char lastKeyId[32];     // the key ID and aux data a key message carried
  int32_t lastKeyIdLength;
  char lastAux[32];
  int32_t lastAuxLength;
  int32_t lastKeyIdType;
  int32_t fetchedHandle;  // the object a get-key hands out
};

// Messages beyond the 32nd are counted but not stored, so a long sequence can't write past the
// arrays into the scripted answers that follow them.
void record(Recorder* r, int32_t message, int32_t value) {
  if (r->count < 32) {
    r->messages[r->count] = message;
    r->values[r->count] = value;
  }
  r->count++;
}

// These reads ignore actionStatus, so a test can script a failing action and still have the
// dispatcher learn the algorithm, mode and sizes on its way there.
int32_t answerNumber(const Recorder* r, int32_t attribute, int32_t* value) {
  switch (attribute) {
    case QUIL_ATTR_CTX_ALGO: *value = r->algorithm; return QUIL_OK;
    case QUIL_ATTR_CTX_MODE: *value = r->mode; return QUIL_OK;
    case QUIL_ATTR_CTX_BLOCKSIZE: *value = r->blockSize; return QUIL_OK;
    case QUIL_ATTR_CTX_KEYSIZE: *value = r->keySize; return QUIL_OK;
    case QUIL_ATTR_CERT_CERTTYPE:
      // A certType left at 0 makes the type read fail. Tests use this to play an object whose
      // certificate type can't be read.
      if (r->certType == 0) return QUIL_ERROR_NOTFOUND;
      *value = r->certType;
      return QUIL_OK;
    default: return QUIL_ERROR_NOTAVAIL;
  }
}

// Declared ahead because the two functions need each other: recorderFunction answers a get-key by
// calling createFetchedObject, which installs recorderFunction as the new object's handler.
int32_t recorderFunction(void* objectInfoPtr, int32_t message, void* messageDataPtr,
                         int32_t messageValue);

// What a keyset hands out: an internal certificate in its high state.
int32_t createFetchedObject() {
  int32_t handle = -1;
  void* data = nullptr;
  if (krnlCreateObject(&handle, &data, 1024, OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CERT, 0,
                       DEFAULT_USER_HANDLE, 0, recorderFunction) != QUIL_OK) {
    // The -1 is below 2, the lowest handle the get-key answer accepts, so a failed creation
    // reaches the dispatcher as a memory error.
    return -1;
  }
  // The messages take pointers to their values, hence the locals. Clearing the status makes the
  // object usable, and the second message puts it in the high state.
  int32_t zero = 0, unused = QUIL_UNUSED;
  (void)krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &zero, QUIL_IATTR_STATUS);
  (void)krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &unused,
                        QUIL_IATTR_INITIALISED);
  // Unlike makeObject, this leaves the object internal. Making it visible to the application is up
  // to the export under test.
  return handle;
}

// The type and lengths are stored whatever they are, but text is copied only when it is 1 to 31
// bytes long. No terminator is added and older bytes aren't cleared, so the text must be read back
// with its recorded length: "my key" is the first 6 bytes of lastKeyId.
void recordKeyInfo(Recorder* r, const KeyMgmtInfo* info) {
  r->lastKeyIdType = info->keyIDtype;
  r->lastKeyIdLength = info->keyIDlength;
  r->lastAuxLength = info->auxInfoLength;
  if (info->keyID != nullptr && info->keyIDlength > 0 && info->keyIDlength < 32) {
    std::memcpy(r->lastKeyId, info->keyID, static_cast<size_t>(info->keyIDlength));
  }
  if (info->auxInfo != nullptr && info->auxInfoLength > 0 && info->auxInfoLength < 32) {
    std::memcpy(r->lastAux, info->auxInfo, static_cast<size_t>(info->auxInfoLength));
  }
}

// Every message except the destroy is recorded before it is answered, so a message that gets an
// error still shows up in the sequence a test compares.
int32_t recorderFunction(void* objectInfoPtr, int32_t message, void* messageDataPtr,
                         int32_t messageValue) {
  auto* r = static_cast<Recorder*>(objectInfoPtr);
  if (message == MSG_DESTROY) return QUIL_OK;
  record(r, message, messageValue);
  switch (message) {
    case MSG_GET_ATTRIBUTE:
      return answerNumber(r, messageValue, static_cast<int32_t*>(messageDataPtr));
    case MSG_GET_ATTRIBUTE_STRING:
      // The IV is the one string attribute on offer. Its length of 16 is filled in even when
      // ivStatus is an error, so the caller has to go by the status.
      if (messageValue != QUIL_ATTR_CTX_IV) return QUIL_ERROR_NOTAVAIL;
      static_cast<MessageData*>(messageDataPtr)->length = 16;
      return r->ivStatus;
    case MSG_CTX_GEN_IV:
      // Generating an IV changes the script: a later IV query on this object succeeds, as it would
      // on a real context that has just been given one.
      r->ivStatus = QUIL_OK;
      return QUIL_OK;
    case MSG_ENV_PUSH_DATA:
    case MSG_ENV_POP_DATA:
      // The length is written before the status is returned, so a failing push or pop still
      // carries a count. PushAndPopCountsOnFailure depends on that.
      static_cast<MessageData*>(messageDataPtr)->length = r->reportLength;
      return r->actionStatus;
    case MSG_CTX_ENCRYPT:
    case MSG_CTX_DECRYPT:
    case MSG_CTX_HASH:
      r->lastLength = messageValue;
      return r->actionStatus;
    case MSG_KEY_GET_KEY:
    case MSG_KEY_GET_NEXT_CERT: {
      auto* info = static_cast<KeyMgmtInfo*>(messageDataPtr);
      // Recorded ahead of the scripted refusal, so a test can check which key ID was asked for
      // even when the keyset says no. A refusal creates no object, and so leaves nothing to
      // release.
      recordKeyInfo(r, info);
      if (statusError(r->actionStatus)) return r->actionStatus;
      info->objectHandle = createFetchedObject();
      r->fetchedHandle = info->objectHandle;
      return info->objectHandle >= 2 ? QUIL_OK : QUIL_ERROR_MEMORY;
    }
    case MSG_KEY_SET_KEY:
    case MSG_KEY_DELETE_KEY:
      recordKeyInfo(r, static_cast<KeyMgmtInfo*>(messageDataPtr));
      return r->actionStatus;
    default:
      return r->actionStatus;
  }
}

// Each test starts and stops the library itself, so handles and kernel state don't carry over from
// one test to the next.
class ApiDispatch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(quilInit(), QUIL_OK); }
  void TearDown() override {
    // Drops one reference for each listed handle before the library stops. The list must therefore
    // match what the test still holds: a fetched object has to be added to it, and one that was
    // already released has to be taken out.
    for (int32_t handle : handles_) (void)krnlSendNotifier(handle, MSG_DEC_REFCOUNT);
    EXPECT_EQ(quilEnd(), QUIL_OK);
  }

  // An application object (external, ready) of the type, answering through the recorder.
  int32_t makeObject(int32_t type, int32_t subtype, Recorder** recorder, bool highState = false,
                     int32_t permissions = 0) {
    int32_t handle = -1;
    void* data = nullptr;
    // Public-key contexts need at least 1 KiB of object data.
    static_assert(sizeof(Recorder) <= 1024);
    // Asks for a fixed 1024 bytes, more than a Recorder needs, so that the same call works for all
    // the object types used here. The kernel owns this memory, and the Recorder pointer is good
    // only while the object lives.
    EXPECT_EQ(krnlCreateObject(&handle, &data, 1024, type, subtype, 0,
                               DEFAULT_USER_HANDLE, permissions, recorderFunction),
              QUIL_OK);
    int32_t zero = 0;
    EXPECT_EQ(krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &zero,
                              QUIL_IATTR_STATUS),
              QUIL_OK);
    // The high state is optional because some tests want an object still being set up, such as the
    // PKI user in the set-key test.
    if (highState) {
      int32_t unused = QUIL_UNUSED;
      EXPECT_EQ(krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &unused,
                                QUIL_IATTR_INITIALISED),
                QUIL_OK);
    }
    EXPECT_EQ(makeObjectExternal(handle), QUIL_OK);
    // Listed for TearDown, after which the message count is cleared so that a test's sequence
    // starts with its own first call and holds nothing from this setup.
    handles_.push_back(handle);
    *recorder = static_cast<Recorder*>(data);
    (*recorder)->count = 0;
    return handle;
  }

  // Gives the stored messages in order, at most 32 of them, so comparing with an expected list
  // checks the order and the number together.
  static std::vector<int32_t> messagesOf(const Recorder* r) {
    return std::vector<int32_t>(r->messages, r->messages + (r->count < 32 ? r->count : 32));
  }

  // References the test still holds, oldest first. OwnerThreadCopyReleasesOnFailure relies on the
  // newest being last.
  std::vector<int32_t> handles_;
};

constexpr int32_t kCryptPermissions =
    mkActionPerm(MSG_CTX_ENCRYPT, ACTION_PERM_ALL) | mkActionPerm(MSG_CTX_DECRYPT, ACTION_PERM_ALL);

TEST(ApiKeyCommands, SetKeyItemChoice) {
  struct Case {
    bool caItem, password;
    int32_t typeStatus, certType, expected;
  };
  // For a CA item the certificate type decides, but only if its read succeeded; otherwise the item
  // is taken as a request, as in the fourth row, where the PKI user type is ignored. For other
  // items a password wins over everything, so even a CRL type gives a private key. Without one, a
  // CRL whose type was read goes to the revocation information and the rest are public keys.
  const Case cases[] = {
      {true, false, QUIL_OK, QUIL_CERTTYPE_PKIUSER, KEYMGMT_ITEM_PKIUSER},
      {true, false, QUIL_OK, QUIL_CERTTYPE_PKCS10_REQUEST, KEYMGMT_ITEM_REQUEST},
      {true, false, QUIL_OK, QUIL_CERTTYPE_REVOCATION_REQUEST, KEYMGMT_ITEM_REVREQUEST},
      {true, false, QUIL_ERROR_PARAM1, QUIL_CERTTYPE_PKIUSER, KEYMGMT_ITEM_REQUEST},
      {false, true, QUIL_OK, QUIL_CERTTYPE_CRL, KEYMGMT_ITEM_PRIVATEKEY},
      {false, false, QUIL_OK, QUIL_CERTTYPE_CRL, KEYMGMT_ITEM_REVOCATIONINFO},
      {false, false, QUIL_OK, QUIL_CERTTYPE_CERTIFICATE, KEYMGMT_ITEM_PUBLICKEY},
      {false, false, QUIL_ERROR_NOTAVAIL, QUIL_CERTTYPE_CRL, KEYMGMT_ITEM_PUBLICKEY},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(setKeyItemType(c.caItem, c.password, c.typeStatus, c.certType), c.expected)
        << c.caItem << c.password << c.typeStatus << " " << c.certType;
  }
}

// The dispatchers' own checks come before any message, so they hold with the library stopped.
TEST(ApiKeyCommands, ArgumentStatuses) {
  char keyId[] = "name";
  // Handle 5 names no object; it only has to be in range. Each step below spoils one argument and
  // repairs it before the next, so each status can be traced to a single cause.
  CommandInfo getKey = {CMD_GET_KEY, 0, 3, 2, {5, KEYMGMT_ITEM_PUBLICKEY, 0, 0}, {}, {}};
  getKey.arg[0] = 1;
  EXPECT_EQ(cmdGetKey(&getKey), QUIL_ARGERROR_OBJECT);
  getKey.arg[0] = 5;
  getKey.arg[1] = 7;
  EXPECT_EQ(cmdGetKey(&getKey), QUIL_ARGERROR_NUM1);
  getKey.arg[1] = KEYMGMT_ITEM_PUBLICKEY;
  getKey.arg[2] = 3;
  EXPECT_EQ(cmdGetKey(&getKey), QUIL_ARGERROR_NUM2);
  getKey.arg[2] = 0;
  getKey.strArg[0] = keyId;
  getKey.strArgLen[0] = 4;
  EXPECT_EQ(cmdGetKey(&getKey), QUIL_ARGERROR_NUM1);  // no ID may come with type 0
  getKey.arg[1] = KEYMGMT_ITEM_REQUEST;
  getKey.strArg[0] = nullptr;
  getKey.strArgLen[0] = 0;
  EXPECT_EQ(cmdGetKey(&getKey), QUIL_ARGERROR_NUM1);  // type 0 is for public keys only
  getKey.arg[2] = QUIL_KEYID_NAME;
  getKey.strArg[0] = keyId;
  // The text is still "name", but the stated length of 1 is what gets judged, and it is too short
  // for a key ID.
  getKey.strArgLen[0] = 1;
  EXPECT_EQ(cmdGetKey(&getKey), QUIL_ARGERROR_STR1);

  CommandInfo setKey = {CMD_SET_KEY, 0, 2, 1, {5, 6, 0, 0}, {}, {}};
  EXPECT_EQ(cmdSetKey(&setKey), QUIL_ARGERROR_STR1);  // a private key needs its password
  // The password is still absent here, and yet the status names the integer, so the integers are
  // checked before the string. The next step leaves this bad value in place as well, and the
  // object handle is reported first of all.
  setKey.arg[1] = QUIL_UNUSED;
  EXPECT_EQ(cmdSetKey(&setKey), QUIL_ARGERROR_NUM1);
  setKey.arg[0] = 0;
  EXPECT_EQ(cmdSetKey(&setKey), QUIL_ARGERROR_OBJECT);

  EXPECT_EQ(cmdDeleteKey(1, 1, 0, keyId, 4), QUIL_ARGERROR_OBJECT);
  EXPECT_EQ(cmdDeleteKey(5, 0, 0, keyId, 4), QUIL_ARGERROR_NUM1);
  for (int32_t kind : {1, 4, 6, 7, 12, 14}) {
    EXPECT_EQ(cmdDeleteKey(5, 1, kind, keyId, 4), QUIL_ARGERROR_NUM2) << kind;
  }
  // The text has only four characters. The stated 1024 alone causes the refusal, so no byte beyond
  // the small array needs to be read.
  EXPECT_EQ(cmdDeleteKey(5, 1, 13, keyId, 1024), QUIL_ARGERROR_STR1);

  // A length-only query carries no buffer. Object 1 is refused while 0 is let through, which is
  // why the second check can reach the algorithm number.
  CommandInfo query = {CMD_QUERY_CAPABILITY, CMD_FLAG_LENGTH_ONLY, 2, 0, {1, 8, 0, 0}, {}, {}};
  EXPECT_EQ(cmdQueryCapability(&query), QUIL_ARGERROR_OBJECT);
  query.arg[0] = 0;
  query.arg[1] = 305;
  EXPECT_EQ(cmdQueryCapability(&query), QUIL_ARGERROR_NUM1);
}

TEST_F(ApiDispatch, CapabilityCopiesExactlyTheRecord) {
  unsigned char buffer[96];
  // The fill marks bytes the query must not touch. The record takes bytes 0 to 79 of the 96, so
  // byte 80 must still hold 0xEE afterwards; a copy of the full buffer size would overwrite it.
  std::memset(buffer, 0xEE, sizeof(buffer));
  CommandInfo query = {CMD_QUERY_CAPABILITY, 0, 2, 1, {0, QUIL_ALGO_AES, 0, 0}, {buffer}, {}};
  ASSERT_EQ(cmdQueryCapability(&query), QUIL_OK);
  EXPECT_EQ(query.strArgLen[0], 80);
  EXPECT_EQ(buffer[80], 0xEE);
  // Copied out rather than cast, because a plain byte array needn't be aligned for the structure.
  QueryCapabilityInfo info;
  std::memcpy(&info, buffer, sizeof(info));
  EXPECT_EQ(info.blockSize, 16);
  // With no buffer there is no string length to report, so the 80 comes back in arg[0],
  // overwriting the object handle that was passed in there. A caller must set arg[0] again before
  // reusing the command.
  CommandInfo lengthOnly = {CMD_QUERY_CAPABILITY, CMD_FLAG_LENGTH_ONLY, 2, 0,
                            {0, QUIL_ALGO_AES, 0, 0}, {}, {}};
  ASSERT_EQ(cmdQueryCapability(&lengthOnly), QUIL_OK);
  EXPECT_EQ(lengthOnly.arg[0], 80);
}

// A set-key on a public item first reads the certificate type of the object to store; a private
// key doesn't.
TEST_F(ApiDispatch, SetKeyReadsTheTypeOnlyWhenItMatters) {
  Recorder* certificate = nullptr;
  Recorder* keyset = nullptr;
  const int32_t cert = makeObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CRL, &certificate, true);
  const int32_t store = makeObject(OBJTYPE_KEYSET, SUBTYPE_KEYSET_DBMS, &keyset);
  certificate->certType = QUIL_CERTTYPE_CRL;
  // No password is given, so the item to store could be a public key or revocation information.
  // That is the choice the certificate type has to settle.
  CommandInfo setKey = {CMD_SET_KEY, 0, 2, 0, {store, cert, 0, 0}, {}, {}};
  const int32_t status = cmdSetKey(&setKey);
  EXPECT_EQ(messagesOf(certificate), std::vector<int32_t>({MSG_GET_ATTRIBUTE}));
  EXPECT_EQ(certificate->values[0], QUIL_ATTR_CERT_CERTTYPE);
  EXPECT_EQ(status, QUIL_OK);
  EXPECT_EQ(messagesOf(keyset), std::vector<int32_t>({MSG_KEY_SET_KEY}));
  EXPECT_EQ(keyset->values[0], KEYMGMT_ITEM_REVOCATIONINFO);

  // CA items: a PKI user by its type, anything whose type can't be read as a request.
  Recorder* caStore = nullptr;
  Recorder* user = nullptr;
  Recorder* request = nullptr;
  const int32_t storeHandle = makeObject(OBJTYPE_KEYSET, SUBTYPE_KEYSET_DBMS_STORE, &caStore);
  const int32_t userHandle = makeObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_PKIUSER, &user);
  // This recorder's certType is never set, so the type read answers that nothing was found and the
  // item has to fall back to a request.
  const int32_t requestHandle =
      makeObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CRMFREQ, &request, true);
  user->certType = QUIL_CERTTYPE_PKIUSER;
  EXPECT_EQ(quilCAAddItem(storeHandle, userHandle), QUIL_OK);
  EXPECT_EQ(quilCAAddItem(storeHandle, requestHandle), QUIL_OK);  // its type read fails
  EXPECT_EQ(messagesOf(caStore), std::vector<int32_t>({MSG_KEY_SET_KEY, MSG_KEY_SET_KEY}));
  EXPECT_EQ(caStore->values[0], KEYMGMT_ITEM_PKIUSER);
  EXPECT_EQ(caStore->values[1], KEYMGMT_ITEM_REQUEST);

  // Starting the count again makes the final check exact: with a password present, the certificate
  // must not receive even one message. The command's own result doesn't matter here.
  certificate->count = 0;
  char password[] = "secret";
  CommandInfo setPrivate = {CMD_SET_KEY, 0, 2, 1, {store, cert, 0, 0}, {password}, {6}};
  (void)cmdSetKey(&setPrivate);
  EXPECT_EQ(certificate->count, 0);
}

// The key exports pass trimmed key IDs and passwords by pointer and length, choose the item,
// and hand back the fetched object.
TEST_F(ApiDispatch, KeyExportsThroughARecordingKeyset) {
  Recorder* keyset = nullptr;
  const int32_t file = makeObject(OBJTYPE_KEYSET, SUBTYPE_KEYSET_FILE, &keyset);
  int key = 0;
  // Only the outer blanks and the tab are trimmed. The space inside stays, leaving six characters.
  ASSERT_EQ(quilGetPublicKey(file, &key, QUIL_KEYID_NAME, "  my key \t"), QUIL_OK);
  EXPECT_EQ(messagesOf(keyset), std::vector<int32_t>({MSG_KEY_GET_KEY}));
  EXPECT_EQ(keyset->values[0], KEYMGMT_ITEM_PUBLICKEY);
  EXPECT_EQ(std::string(keyset->lastKeyId, static_cast<size_t>(keyset->lastKeyIdLength)),
            "my key");
  EXPECT_EQ(keyset->lastAuxLength, 0);
  // The caller gets the very object the keyset made, not a copy, and now holds a reference to it,
  // so the handle joins the list for TearDown.
  EXPECT_EQ(key, keyset->fetchedHandle);
  handles_.push_back(key);

  keyset->count = 0;
  ASSERT_EQ(quilGetPrivateKey(file, &key, QUIL_KEYID_URI, "id", " pass word "), QUIL_OK);
  EXPECT_EQ(keyset->values[0], KEYMGMT_ITEM_PRIVATEKEY);
  EXPECT_EQ(keyset->lastKeyIdType, QUIL_KEYID_URI);
  EXPECT_EQ(std::string(keyset->lastAux, static_cast<size_t>(keyset->lastAuxLength)),
            "pass word");
  handles_.push_back(key);

  // A keyset refusal leaves no handle behind.
  keyset->actionStatus = QUIL_ERROR_NOTFOUND;
  // Reset to 0 so that the -1 below can only have been written by the failing export.
  key = 0;
  EXPECT_EQ(quilGetKey(file, &key, QUIL_KEYID_NAME, "secret", nullptr), QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(key, -1);
  // The count wasn't cleared after the private key call, so the newest message is found from the
  // end instead of at index 0. This works while fewer than 33 messages have been recorded.
  EXPECT_EQ(keyset->values[keyset->count - 1], KEYMGMT_ITEM_SECRETKEY);

  keyset->actionStatus = QUIL_OK;
  keyset->count = 0;
  EXPECT_EQ(quilDeleteKey(file, QUIL_KEYID_NAME, " old "), QUIL_OK);
  EXPECT_EQ(messagesOf(keyset), std::vector<int32_t>({MSG_KEY_DELETE_KEY}));
  EXPECT_EQ(keyset->values[0], KEYMGMT_ITEM_PUBLICKEY);
  EXPECT_EQ(keyset->lastKeyIdLength, 3);
}

// An object fetched or created through another takes its thread binding; when the copy fails
// the object is released and no handle comes back.
TEST_F(ApiDispatch, OwnerThreadCopyReleasesOnFailure) {
  // objectRecorder is reused for both target objects and ends up pointing at the second one's
  // data. Once that object is released, the pointer must not be followed.
  Recorder* sourceRecorder = nullptr;
  Recorder* objectRecorder = nullptr;
  const int32_t source = makeObject(OBJTYPE_KEYSET, SUBTYPE_KEYSET_FILE, &sourceRecorder);
  // Unbound source: nothing to copy, nothing fails.
  const int32_t unboundObject =
      makeObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CERT, &objectRecorder, true);
  EXPECT_EQ(inheritOwnerThread(source, unboundObject), QUIL_OK);

  // Bind the source to this thread; a thread-private object takes no further binding.
  int32_t bind = TRUE_WORD;
  ASSERT_EQ(krnlSendMessage(source, MSG_SET_ATTRIBUTE, &bind, QUIL_ATTR_PROP_THREADPRIVATE),
            QUIL_OK);
  const int32_t object = makeObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CERT, &objectRecorder, true);
  ASSERT_EQ(krnlSendMessage(object, MSG_SET_ATTRIBUTE, &bind, QUIL_ATTR_PROP_THREADPRIVATE),
            QUIL_OK);
  const int32_t status = inheritOwnerThread(source, object);
  // The object was already bound by its own earlier call, so copying the source's binding to it is
  // refused. That refusal is the failure this test needs.
  EXPECT_EQ(status, QUIL_ERROR_PERMISSION);
  // Released: the handle no longer names an object the application holds.
  int32_t value = 0;
  EXPECT_EQ(krnlSendMessage(object, MSG_GET_ATTRIBUTE, &value, QUIL_ATTR_CERT_CERTTYPE),
            QUIL_ARGERROR_OBJECT);
  // The failed copy has already given up this object's reference. Leaving the handle in the list
  // would make TearDown drop it a second time. Erasing the last entry is right only because this
  // object was the last one made.
  handles_.erase(handles_.end() - 1);
}

// The refusal depends on what the certificate type read returns: one status for certificate-like
// types, another for types that have no such export, and a third when the type can't be read or
// the handle names nothing.
TEST_F(ApiDispatch, ExportRefusalByCertificateType) {
  Recorder* crl = nullptr;
  Recorder* ocsp = nullptr;
  Recorder* untyped = nullptr;
  const int32_t crlHandle = makeObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CRL, &crl, true);
  const int32_t ocspHandle = makeObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_OCSPRESP, &ocsp, true);
  const int32_t untypedHandle = makeObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CERT, &untyped, true);
  crl->certType = QUIL_CERTTYPE_CRL;
  ocsp->certType = QUIL_CERTTYPE_OCSP_RESPONSE;
  EXPECT_EQ(exportFormatRefusal(crlHandle), QUIL_ERROR_PARAM3);
  EXPECT_EQ(exportFormatRefusal(ocspHandle), QUIL_ERROR_PERMISSION);
  EXPECT_EQ(exportFormatRefusal(untypedHandle), QUIL_ERROR_PARAM5);  // the type read fails
  EXPECT_EQ(exportFormatRefusal(900), QUIL_ERROR_PARAM5);
  for (int32_t type : {1, 2, 3, 4}) {
    // The recorder looks up certType at each query, so changing the field turns the same object
    // into another type without creating a new one.
    crl->certType = type;
    EXPECT_EQ(exportFormatRefusal(crlHandle), QUIL_ERROR_PARAM3) << type;
  }
  for (int32_t type : {5, 6, 8, 13}) {
    crl->certType = type;
    EXPECT_EQ(exportFormatRefusal(crlHandle), QUIL_ERROR_PERMISSION) << type;
  }
}

// ivStatus scripts the answer to the IV length query, and messages lists everything the context
// should receive, including the reads made before a refusal.
struct CryptCase {
  const char* label;
  bool encrypt;
  int32_t algorithm, mode, ivStatus, length;
  std::vector<int32_t> messages;
  int32_t expected;
};

TEST_F(ApiDispatch, EncryptAndDecryptMessageSequences) {
  constexpr int32_t GET = MSG_GET_ATTRIBUTE;
  constexpr int32_t GETS = MSG_GET_ATTRIBUTE_STRING;
  // The lists show how far each call gets. ECB needs three reads and no IV query; CFB works on any
  // length, so it makes one numeric read fewer but does ask for the IV. A missing IV is generated
  // when encrypting, but when decrypting it ends the call, since a new IV couldn't recover the
  // data. Twenty bytes aren't a multiple of 16, so that CBC call stops before the IV query. RSA
  // data must match the key size of 128 exactly, so 64 is refused.
  const CryptCase cases[] = {
      {"ECB encrypt", true, QUIL_ALGO_AES, QUIL_MODE_ECB, QUIL_OK, 32,
       {GET, GET, GET, MSG_CTX_ENCRYPT}, QUIL_OK},
      {"CBC encrypt with IV", true, QUIL_ALGO_AES, QUIL_MODE_CBC, QUIL_OK, 32,
       {GET, GET, GET, GETS, MSG_CTX_ENCRYPT}, QUIL_OK},
      {"CBC encrypt without IV", true, QUIL_ALGO_AES, QUIL_MODE_CBC, QUIL_ERROR_NOTINITED, 32,
       {GET, GET, GET, GETS, MSG_CTX_GEN_IV, MSG_CTX_ENCRYPT}, QUIL_OK},
      {"CBC decrypt without IV", false, QUIL_ALGO_AES, QUIL_MODE_CBC, QUIL_ERROR_NOTINITED, 32,
       {GET, GET, GET, GETS}, QUIL_ERROR_NOTINITED},
      {"CFB encrypt", true, QUIL_ALGO_AES, QUIL_MODE_CFB, QUIL_OK, 5,
       {GET, GET, GETS, MSG_CTX_ENCRYPT}, QUIL_OK},
      {"CBC, bad multiple", true, QUIL_ALGO_AES, QUIL_MODE_CBC, QUIL_OK, 20, {GET, GET, GET},
       QUIL_ERROR_PARAM3},
      {"stream cipher skips the IV", true, QUIL_ALGO_RC4, QUIL_MODE_CFB, QUIL_ERROR_NOTINITED, 7,
       {GET, GET, MSG_CTX_ENCRYPT}, QUIL_OK},
      {"RSA, right length", true, QUIL_ALGO_RSA, 0, QUIL_OK, 128, {GET, GET, MSG_CTX_ENCRYPT},
       QUIL_OK},
      {"RSA, wrong length", true, QUIL_ALGO_RSA, 0, QUIL_OK, 64, {GET, GET}, QUIL_ERROR_PARAM3},
      {"RSA decrypt", false, QUIL_ALGO_RSA, 0, QUIL_OK, 128, {GET, GET, MSG_CTX_DECRYPT},
       QUIL_OK},
      {"cipher, zero length", true, QUIL_ALGO_AES, QUIL_MODE_ECB, QUIL_OK, 0, {GET, GET},
       QUIL_ERROR_PARAM3},
      {"decrypt on a hash", false, QUIL_ALGO_SHA2, 0, QUIL_OK, 32, {GET}, QUIL_ERROR_PARAM1},
  };
  for (const CryptCase& c : cases) {
    Recorder* r = nullptr;
    // The hash case gets no hash context here. That does no harm, because the dispatcher goes by
    // the algorithm the recorder reports, not by the subtype.
    const int32_t subtype = c.algorithm < 100 ? SUBTYPE_CTX_CONV : SUBTYPE_CTX_PKC;
    const int32_t context = makeObject(OBJTYPE_CONTEXT, subtype, &r, true, kCryptPermissions);
    r->algorithm = c.algorithm;
    r->mode = c.mode;
    r->blockSize = c.algorithm == QUIL_ALGO_RC4 ? 1 : 16;
    // Set for every case but decisive for RSA, where it is compared with the data length in bytes.
    // It also matches the size of the data buffer below, which has to cover the longest length in
    // the table.
    r->keySize = 128;
    r->ivStatus = c.ivStatus;
    unsigned char data[128] = {};
    const int32_t status = c.encrypt ? quilEncrypt(context, data, c.length)
                                     : quilDecrypt(context, data, c.length);
    EXPECT_EQ(status, c.expected) << c.label;
    // Checked for refused calls too: the right status isn't enough if an action message went out
    // before the refusal.
    EXPECT_EQ(messagesOf(r), c.messages) << c.label;
  }
}

// Hashes take read-only data and a zero length (completing the hash) through MSG_CTX_HASH.
TEST_F(ApiDispatch, HashTakesReadOnlyDataAndZeroLength) {
  Recorder* r = nullptr;
  const int32_t context = makeObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_HASH, &r, true,
                                     mkActionPerm(MSG_CTX_HASH, ACTION_PERM_ALL));
  r->algorithm = QUIL_ALGO_SHA2;
  static const char kText[] = "abc";
  EXPECT_EQ(quilEncrypt(context, const_cast<char*>(kText), 3), QUIL_OK);
  EXPECT_EQ(quilEncrypt(context, nullptr, 0), QUIL_OK);
  // Each call reads the algorithm again; nothing is remembered from the first call to the second.
  EXPECT_EQ(messagesOf(r), std::vector<int32_t>({MSG_GET_ATTRIBUTE, MSG_CTX_HASH,
                                                 MSG_GET_ATTRIBUTE, MSG_CTX_HASH}));
  EXPECT_EQ(r->lastLength, 0);
  // A cipher refuses the same read-only bytes before it is sent anything but the type read.
  Recorder* cipher = nullptr;
  const int32_t aes = makeObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, &cipher, true,
                                 kCryptPermissions);
  cipher->algorithm = QUIL_ALGO_AES;
  EXPECT_EQ(quilEncrypt(aes, const_cast<char*>(kText), 3), QUIL_ERROR_PARAM2);
  EXPECT_EQ(messagesOf(cipher), std::vector<int32_t>({MSG_GET_ATTRIBUTE}));
}

// Push and pop report the bytes moved also when the object fails; a refusal before the object
// saw the message moved nothing.
TEST_F(ApiDispatch, PushAndPopCountsOnFailure) {
  Recorder* r = nullptr;
  const int32_t envelope = makeObject(OBJTYPE_ENVELOPE, SUBTYPE_ENV_ENV, &r);
  unsigned char data[64] = {};
  // A count of -7 is impossible, so any other value afterwards must have been written by the
  // export.
  int copied = -7;
  r->reportLength = 24;
  // An error and a partial count together: 24 of the 64 bytes were taken before the envelope ran
  // out of room, and the caller needs that number to know where to resume.
  r->actionStatus = QUIL_ENVELOPE_RESOURCE;
  EXPECT_EQ(quilPushData(envelope, data, 64, &copied), QUIL_ENVELOPE_RESOURCE);
  EXPECT_EQ(copied, 24);
  r->actionStatus = QUIL_ERROR_OVERFLOW;
  r->reportLength = 10;
  std::memset(data, 0xAB, sizeof(data));
  EXPECT_EQ(quilPopData(envelope, data, 64, &copied), QUIL_ERROR_OVERFLOW);
  EXPECT_EQ(copied, 10);
  r->actionStatus = QUIL_OK;
  r->reportLength = 64;
  // A push may omit the count pointer, whereas the pop further down is refused without one.
  EXPECT_EQ(quilPushData(envelope, data, 64, nullptr), QUIL_OK);
  EXPECT_EQ(quilFlushData(envelope), QUIL_OK);
  // The flush is recognised by its last message carrying the value 0. It is read from the end
  // because the earlier pushes and pops are still in the record.
  EXPECT_EQ(r->values[r->count - 1], 0);
  // A pop clears the start of the buffer before anything else happens.
  std::memset(data, 0xAB, sizeof(data));
  // The call is refused for its missing count pointer, yet bytes 0 to 15 are already zero and byte
  // 16 is untouched. The clearing therefore comes before this argument check, and a caller can't
  // count on a refused pop leaving the buffer as it was.
  EXPECT_EQ(quilPopData(envelope, data, 64, nullptr), QUIL_ERROR_PARAM4);
  EXPECT_EQ(data[0], 0);
  EXPECT_EQ(data[15], 0);
  EXPECT_EQ(data[16], 0xAB);
  // Handle 900 names nothing: the kernel refuses and the count stays 0.
  copied = -7;
  EXPECT_EQ(quilPushData(900, data, 64, &copied), QUIL_ERROR_PARAM1);
  // The export replaced the -7 with 0 even though no object received the message, so a caller may
  // read the count after any of these failures.
  EXPECT_EQ(copied, 0);
  EXPECT_EQ(quilPopData(900, data, 64, &copied), QUIL_ERROR_PARAM1);
  EXPECT_EQ(copied, 0);
}

}  // namespace
}  // namespace qv

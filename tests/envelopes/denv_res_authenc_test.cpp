// Authenticated encryption on a de-envelope: the recovered generic secret gives the encryption
// and MAC keys, derived the way the library's own writers derive them, and the MAC starts
// with the parameters.
#include "keysets/pkcs15_keys.h"
#include "mechanisms/mechanism.h"
#include "tests/envelopes/denv_res_support.h"

namespace qv::envtest {
namespace {

// Holds contexts made through kernel messages, which are released by dropping a reference.
// Contexts made through the public calls go to keep() instead.
class DenvResAuthEnc : public DenvResTest {
 protected:
  // Returns the handle of a new context made by the system device. It returns a value, so it
  // checks with EXPECT, because a googletest ASSERT only works in a function returning void.
  int internalContext(int32_t algorithm) {
    CreateObjectInfo createInfo;
    setMessageCreateObjectInfo(&createInfo, algorithm);
    EXPECT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT), &createInfo,
                              OBJTYPE_CONTEXT),
              0);
    internal_.push_back(createInfo.objectHandle);
    return createInfo.objectHandle;
  }
  void TearDown() override {
    // These references are dropped before the base class tears down the rest.
    for (const int handle : internal_) (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
    DenvResTest::TearDown();
  }
  // Each handle in here owes one reference, so a context is added as soon as it exists and a later
  // failed assertion still gets it released.
  std::vector<int> internal_;
};

TEST_F(DenvResAuthEnc, GenericSecretGivesBothKeys) {
  // The sender's side: a generic secret, the two contexts derived from it and its parameters.
  const int secret = internalContext(QUIL_ALGO_GENERIC_SECRET);
  ASSERT_EQ(krnlSendNotifier(secret, internalMessage(MSG_CTX_GEN_KEY)), 0);
  int32_t encryption = -1, mac = -1;
  // The last argument picks the role: true derives the encryption context from the secret, false
  // the MAC context.
  ASSERT_EQ(createStrongAlgorithmContext(&encryption, DEFAULT_USER_HANDLE, secret, true), 0);
  internal_.push_back(encryption);
  ASSERT_EQ(createStrongAlgorithmContext(&mac, DEFAULT_USER_HANDLE, secret, false), 0);
  internal_.push_back(mac);
  // Both parameter sets have to be stored in the secret first, because the identifier below is
  // written from the secret alone.
  ASSERT_EQ(setAlgoParams(secret, encryption, QUIL_IATTR_ENCPARAMS), 0);
  ASSERT_EQ(setAlgoParams(secret, mac, QUIL_IATTR_MACPARAMS), 0);
  uint8_t identifier[256];
  Stream stream;
  sMemOpen(&stream, identifier, sizeof(identifier));
  ASSERT_EQ(writeQuilContextAlgoID(&stream, secret), 0);
  const int32_t identifierLength = stell(&stream);
  (void)sMemDisconnect(&stream);
  QueryInfo query{};
  sMemConnect(&stream, identifier, identifierLength);
  // Reading the identifier back gives the parameters in the form a format reader would hand on.
  // They are used twice: for the content item, and as the first input of the sender's MAC.
  ASSERT_EQ(readContextAlgoID(&stream, nullptr, &query, TAG_DEFAULT, ALGOID_KIND_AUTHENC), 0)
      << toHex(Bytes(identifier, identifier + identifierLength));
  (void)sMemDisconnect(&stream);

  // The generic secret travels under a password.
  int kek = -1;
  ASSERT_EQ(quilCreateContext(&kek, QUIL_UNUSED, QUIL_ALGO_AES), 0);
  keep(kek);
  ASSERT_EQ(quilSetAttribute(kek, QUIL_ATTR_CTX_MODE, QUIL_MODE_CBC), 0);
  ASSERT_EQ(quilSetAttributeString(kek, QUIL_ATTR_CTX_KEYING_VALUE, "authenc password", 16), 0);
  uint8_t record[1024];
  int32_t recordLength = 0;
  // Wraps the secret under the password context. The envelope later gets only this record and the
  // password, never the secret's handle.
  ASSERT_EQ(iQuilExportKey(record, sizeof(record), &recordLength, QUIL_FORMAT_QUILVANE, secret, kek), 0);

  const int envelope = deenvelope();
  withRecord(envelope, [&](EnvelopeInfo* env) {
    ASSERT_NE(addRecordItem(env, Bytes(record, record + recordLength), QUIL_FORMAT_QUILVANE), nullptr);
    ContentList* item = nullptr;
    // The item is made without an encoded record, so everything it knows is what the next lines
    // fill in.
    ASSERT_EQ(createContentListItem(&item, &env->memPoolState, CONTENT_AUTHENC, QUIL_FORMAT_QUILVANE,
                                    nullptr, 0),
              0);
    item->envInfo = QUIL_ATTR_ENV_SESSIONKEY;
    ContentAuthEncInfo& authEnc = item->info.authEncInfo;
    authEnc.authEncAlgo = QUIL_ALGO_GENERIC_SECRET;
    // The parameter bytes are copied whole because the MAC has to run over exactly these bytes.
    // The encryption and MAC parts are kept as a start and a length.
    std::memcpy(authEnc.authEncParamData, query.authEncParamData,
                static_cast<size_t>(query.authEncParamLength));
    authEnc.authEncParamLength = query.authEncParamLength;
    authEnc.encParamData = {query.encParamStart, query.encParamLength};
    authEnc.macParamData = {query.macParamStart, query.macParamLength};
    ASSERT_EQ(appendContentListItem(env, item), 0);
  });
  // This one call does the work under test: the password unwraps the secret, and the content item
  // says how to derive the two keys from it. The length 16 is the password without its terminating
  // zero.
  ASSERT_EQ(quilSetAttributeString(envelope, QUIL_ATTR_ENV_PASSWORD, "authenc password", 16), 0)
      << errorText(envelope);

  withRecord(envelope, [&](EnvelopeInfo* env) {
    EXPECT_EQ(countActions(env, ACTION_ENCRYPT), 1);
    ASSERT_EQ(countActions(env, ACTION_MAC), 1);
    EXPECT_TRUE(hasDataFlag(env, ENV_DATA_HASH_CIPHERTEXT));
    // The same cipher key and IV on both sides.
    Bytes ours(32, 0x5A), theirs(32, 0x5A);
    // Both buffers start with the same 32 bytes and are encrypted in place. Equal results need the
    // same key and also the same IV, so a lost parameter would show here.
    ASSERT_EQ(krnlSendMessage(env->iContentContext, internalMessage(MSG_CTX_ENCRYPT), ours.data(), 32), 0);
    ASSERT_EQ(krnlSendMessage(encryption, internalMessage(MSG_CTX_ENCRYPT), theirs.data(), 32), 0);
    EXPECT_EQ(toHex(ours), toHex(theirs));
    // The MAC key, over the parameters and then the data.
    const int ourMac = findAction(env, ACTION_MAC)->iActionContext;
    Bytes data = pattern(48, 3);
    for (const int context : {ourMac, mac}) {
      // Only the sender's MAC is given the parameters by hand. The envelope's MAC must have taken
      // them in already when its keys were derived; otherwise the two values would differ.
      if (context == mac) {
        ASSERT_EQ(krnlSendMessage(mac, internalMessage(MSG_CTX_HASH), query.authEncParamData,
                                  query.authEncParamLength),
                  0);
      }
      ASSERT_EQ(krnlSendMessage(context, internalMessage(MSG_CTX_HASH), data.data(), 48), 0);
      // A call with length zero ends the hashing, and the value can be read only after that.
      ASSERT_EQ(krnlSendMessage(context, internalMessage(MSG_CTX_HASH), data.data(), 0), 0);
    }
    EXPECT_EQ(toHex(hashValueOf(ourMac)), toHex(hashValueOf(mac)));
  });
}

}  // namespace
}  // namespace qv::envtest

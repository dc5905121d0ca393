// Helpers of the de-enveloping resource tests: content list items made from encoded records
// the way a format reader makes them, keys with certificates, and the envelope's actions.
#pragma once

#include <cstring>
#include <sstream>
#include <string>

#include "tests/contexts/rsa_key_text.h"
#include "tests/envelopes/denv_res_items.h"
#include "tests/envelopes/env_test_support.h"

namespace qv::envtest {

// A de-envelope whose resource slots are the real ones (the test format stands in only for
// the header and trailer).
class DenvResTest : public EnvelopeTest {
 protected:
  void TearDown() override {
    for (const int handle : handles_) (void)quilDestroyObject(handle);
    handles_.clear();
    EnvelopeTest::TearDown();
  }
  int keep(int handle) {
    handles_.push_back(handle);
    return handle;
  }
  int deenvelope() {
    const int envelope = keep(create(QUIL_FORMAT_AUTO));
    withRecord(envelope, [](EnvelopeInfo* env) { ASSERT_EQ(initDenvResourceHandling(env), 0); });
    return envelope;
  }
  // A conventional context with a fresh key.
  int secretKey(int32_t algo = QUIL_ALGO_AES, int32_t mode = QUIL_MODE_CBC) {
    int context = -1;
    EXPECT_EQ(quilCreateContext(&context, QUIL_UNUSED, algo), 0);
    keep(context);
    if (algo != QUIL_ALGO_RC4) {
      EXPECT_EQ(quilSetAttribute(context, QUIL_ATTR_CTX_MODE, mode), 0);
    }
    EXPECT_EQ(quilSetAttributeString(context, QUIL_ATTR_CTX_LABEL, "content key", 11), 0);
    EXPECT_EQ(quilGenerateKey(context), 0);
    return context;
  }
  // An exported key-exchange record.
  static Bytes exportKey(int format, int exportKey, int sessionKey) {
    int length = 0;
    EXPECT_EQ(quilExportKeyEx(nullptr, 0, &length, format, exportKey, sessionKey), 0);
    Bytes out(static_cast<size_t>(length));
    EXPECT_EQ(quilExportKeyEx(out.data(), length, &length, format, exportKey, sessionKey), 0);
    out.resize(static_cast<size_t>(length));
    return out;
  }

  // An RSA key pair from openssl with a self-signed certificate: the certificate (public key)
  // and the private key with the certificate attached.
  struct Recipient {
    int certificate = -1;
    int privateKey = -1;
  };
  Recipient recipient(const TempDir& dir, const std::string& name) {
    Recipient r;
    const std::string key = dir.file(name + ".key"), cert = dir.file(name + ".der");
    EXPECT_EQ(runShell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key +
                       " -outform DER -out " + cert + " -subj /CN=" + name + " -days 2 2>/dev/null"),
              0);
    const Bytes der = readFile(cert);
    EXPECT_EQ(quilImportCert(der.data(), static_cast<int>(der.size()), QUIL_UNUSED, &r.certificate), 0);
    keep(r.certificate);
    EXPECT_EQ(quilCreateContext(&r.privateKey, QUIL_UNUSED, QUIL_ALGO_RSA), 0);
    keep(r.privateKey);
    EXPECT_EQ(quilSetAttributeString(r.privateKey, QUIL_ATTR_CTX_LABEL, name.data(),
                                     static_cast<int>(name.size())),
              0);
    const RsaKeyComponents record = rsatest::makeRecord(rsatest::readKeyFile(key), false);
    EXPECT_EQ(quilSetAttributeString(r.privateKey, QUIL_ATTR_CTX_KEY_COMPONENTS, &record,
                                     sizeof(record)),
              0);
    CreateObjectInfo info;
    setMessageCreateObjectInfo(&info, QUIL_CERTTYPE_CERTIFICATE);
    info.intArg3 = 0x08;  // data only: the key is the private key it is attached to
    info.strArg1 = der.data();
    info.strArgLen1 = static_cast<int32_t>(der.size());
    EXPECT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT_INDIRECT),
                              &info, OBJTYPE_CERTIFICATE),
              0);
    int32_t attached = info.objectHandle;
    EXPECT_EQ(krnlSendMessage(r.privateKey, internalMessage(MSG_SET_DEPENDENT), &attached,
                              SETDEP_OPTION_INCREF),
              0);
    (void)krnlSendNotifier(attached, internalMessage(MSG_DEC_REFCOUNT));
    return r;
  }
 private:
  std::vector<int> handles_;
};

// A record as a new item at the end of the list; nullptr on failure.
inline ContentList* addRecordItem(EnvelopeInfo* env, const Bytes& record, int32_t format) {
  ContentList* item = nullptr;
  EXPECT_EQ(appendRecordItem(env, record.data(), static_cast<int32_t>(record.size()), format, &item), 0);
  return item;
}

// The encrypted-content description; nullptr on failure.
inline ContentList* addSessionKeyItem(EnvelopeInfo* env, int32_t algo, int32_t mode, const Bytes& iv) {
  EXPECT_EQ(appendSessionKeyItem(env, algo, mode, iv), 0);
  ContentList* item = env->contentList.get();
  for (int i = 0; item != nullptr && item->next.get() != nullptr && i < 100; i++) item = item->next.get();
  return item;
}

// The same description read from a DER AlgorithmIdentifier (as in EncryptedContentInfo).
inline ContentList* addSessionKeyItemFromAlgoID(EnvelopeInfo* env, const Bytes& algoID) {
  QueryInfo query{};
  Stream stream;
  sMemConnect(&stream, algoID.data(), static_cast<int32_t>(algoID.size()));
  const int32_t status = readContextAlgoID(&stream, nullptr, &query, TAG_DEFAULT, ALGOID_KIND_CIPHER);
  (void)sMemDisconnect(&stream);
  EXPECT_EQ(status, 0);
  if (status != 0) return nullptr;
  return addSessionKeyItem(env, query.keyAlgo, query.keyMode, Bytes(query.iv, query.iv + query.ivLength));
}

inline int32_t countActions(const EnvelopeInfo* env, int32_t type) {
  int32_t count = 0;
  for (const ActionList* action = env->actionList.get(); action != nullptr; action = action->next.get()) {
    if (action->type == type) count++;
  }
  return count;
}

inline int32_t countItems(const EnvelopeInfo* env) {
  int32_t count = 0;
  for (const ContentList* item = env->contentList.get(); item != nullptr; item = item->next.get()) count++;
  return count;
}

// The envelope's extended error text.
inline std::string errorText(int envelope) {
  char text[512];
  int length = 0;
  if (quilGetAttributeString(envelope, QUIL_ATTR_GEN_ERRORMESSAGE, text, &length) != 0) return "";
  return std::string(text, static_cast<size_t>(length));
}

// A finished hash or MAC value of an internal context.
inline Bytes hashValueOf(int32_t context) {
  Bytes value(64);
  MessageData msgData;
  setMessageData(&msgData, value.data(), 64);
  EXPECT_EQ(krnlSendMessage(context, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                            QUIL_ATTR_CTX_HASHVALUE),
            0);
  value.resize(static_cast<size_t>(std::max(msgData.length, 0)));
  return value;
}

// Encrypts one buffer with a context in place (a copy of the input is returned encrypted).
inline Bytes encryptWith(int context, Bytes data) {
  EXPECT_EQ(quilEncrypt(context, data.data(), static_cast<int>(data.size())), 0);
  return data;
}

}  // namespace qv::envtest

// Keys and certificates for the enveloping-resource tests: RSA keys and self-signed
// certificates made once by openssl, loaded as contexts with the certificate attached the way
// a keyset attaches it, and counts of what the action lists hold.
#pragma once

#include "envelopes/env_res.h"
#include "tests/contexts/rsa_key_text.h"
#include "tests/envelopes/env_test_support.h"

namespace qv::envtest {

struct SignerFiles {
  bool ready = false;
  std::string dir;
};

// Keys a..c (RSA 2048); a and b with certificates signed with SHA-256, c with SHA-1.
inline const SignerFiles& signerFiles() {
  static TempDir dir;
  static const SignerFiles files = [] {
    SignerFiles out;
    out.dir = dir.path.string();
    const struct {
      const char* name;
      const char* hash;
    } keys[] = {{"a", "sha256"}, {"b", "sha256"}, {"c", "sha1"}};
    out.ready = havePeer("openssl");
    for (const auto& key : keys) {
      if (!out.ready) break;
      const std::string base = out.dir + "/" + key.name;
      out.ready = runShell("openssl req -x509 -newkey rsa:2048 -nodes -" + std::string(key.hash) +
                           " -days 30 -subj /CN=" + key.name + " -keyout " + base +
                           ".key -outform DER -out " + base + ".der 2>/dev/null") == 0;
    }
    return out;
  }();
  return files;
}

// The named private key; with withCert its certificate attached.
inline int loadKey(const std::string& name, bool withCert) {
  const std::string base = signerFiles().dir + "/" + name;
  int key = -1;
  EXPECT_EQ(quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_RSA), QUIL_OK);
  const std::string label = "key " + name;
  EXPECT_EQ(quilSetAttributeString(key, QUIL_ATTR_CTX_LABEL, label.data(),
                                   static_cast<int>(label.size())),
            QUIL_OK);
  const RsaKeyComponents record = rsatest::makeRecord(rsatest::readKeyFile(base + ".key"), false);
  EXPECT_EQ(quilSetAttributeString(key, QUIL_ATTR_CTX_KEY_COMPONENTS, &record, sizeof(record)),
            QUIL_OK);
  if (!withCert) return key;
  const Bytes der = readFile(base + ".der");
  CreateObjectInfo info;
  setMessageCreateObjectInfo(&info, QUIL_CERTTYPE_CERTIFICATE);
  info.intArg3 = 0x08;  // data only: the key is the one it is attached to
  info.strArg1 = der.data();
  info.strArgLen1 = static_cast<int32_t>(der.size());
  EXPECT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT_INDIRECT),
                            &info, OBJTYPE_CERTIFICATE),
            QUIL_OK);
  int32_t cert = info.objectHandle;
  EXPECT_EQ(krnlSendMessage(key, internalMessage(MSG_SET_DEPENDENT), &cert, SETDEP_OPTION_INCREF),
            QUIL_OK);
  (void)krnlSendNotifier(cert, internalMessage(MSG_DEC_REFCOUNT));
  return key;
}

// What each list holds, as a string of action types ("7,7" for two hashes), for comparing a
// record before and after an addition.
inline std::string listTypes(const ActionList* action) {
  std::string out;
  for (int i = 0; action != nullptr && i < 60; i++, action = action->next.get()) {
    if (!out.empty()) out += ",";
    out += std::to_string(action->type);
  }
  return out;
}
inline std::string listsOf(const EnvelopeInfo* env) {
  return listTypes(env->preActionList.get()) + "|" + listTypes(env->actionList.get()) + "|" +
         listTypes(env->postActionList.get()) + "|" + std::to_string(env->usage) + "|" +
         std::to_string(env->defaultHash);
}

// A SHA-256 context over "abc", finished or not.
inline int sha256Context(bool finished) {
  int handle = -1;
  EXPECT_EQ(quilCreateContext(&handle, QUIL_UNUSED, QUIL_ALGO_SHA2), QUIL_OK);
  EXPECT_EQ(quilEncrypt(handle, const_cast<char*>("abc"), 3), QUIL_OK);
  if (finished) {
    EXPECT_EQ(quilEncrypt(handle, nullptr, 0), QUIL_OK);
  }
  return handle;
}
inline int aesContext() {
  int handle = -1;
  EXPECT_EQ(quilCreateContext(&handle, QUIL_UNUSED, QUIL_ALGO_AES), QUIL_OK);
  EXPECT_EQ(quilGenerateKey(handle), QUIL_OK);
  return handle;
}
// An envelope with the defaults its format sets up (the format modules aren't here).
inline int makeEnvelope(int format, int hash = QUIL_ALGO_SHA2) {
  int envelope = -1;
  EXPECT_EQ(quilCreateEnvelope(&envelope, QUIL_UNUSED, format), QUIL_OK);
  EXPECT_EQ(quilSetAttribute(envelope, QUIL_ATTR_OPT_HASH_ALGO, hash), QUIL_OK);
  EXPECT_EQ(quilSetAttribute(envelope, QUIL_ATTR_OPT_ENCR_ALGO, QUIL_ALGO_AES), QUIL_OK);
  return envelope;
}
inline int32_t readNumeric(int32_t object, int32_t attribute) {
  int32_t value = 0;
  EXPECT_EQ(krnlSendMessage(object, internalMessage(MSG_GET_ATTRIBUTE), &value, attribute),
            QUIL_OK);
  return value;
}
inline Bytes readString(int32_t object, int32_t attribute) {
  Bytes value(64);
  MessageData msgData;
  setMessageData(&msgData, value.data(), 64);
  EXPECT_EQ(krnlSendMessage(object, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                            attribute),
            QUIL_OK);
  value.resize(static_cast<size_t>(std::max(msgData.length, 0)));
  return value;
}
// The first block a context makes of zeros under a zero IV.
inline Bytes zeroBlock(int32_t context) {
  Bytes iv(16, 0), block(16, 0);
  MessageData msgData;
  setMessageData(&msgData, iv.data(), 16);
  EXPECT_EQ(krnlSendMessage(context, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                            QUIL_ATTR_CTX_IV),
            QUIL_OK);
  EXPECT_EQ(krnlSendMessage(context, internalMessage(MSG_CTX_ENCRYPT), block.data(), 16), QUIL_OK);
  return block;
}
// What a python3 script prints, trailing white space removed.
inline std::string runPython(const TempDir& dir, const std::string& script) {
  writeFile(dir.file("s.py"), Bytes(script.begin(), script.end()));
  const Bytes out = runFilter(dir, std::string(kPython) + " " + dir.file("s.py"), {});
  std::string text(out.begin(), out.end());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace qv::envtest

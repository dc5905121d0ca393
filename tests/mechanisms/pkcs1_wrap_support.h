// The PKCS #1 transport tests: a started library, an RSA context loaded from an openssl key's
// components, session-key contexts, the mechanisms reached through the kernel, and openssl's
// pkeyutl as the peer on the other side.
#pragma once

#include <cstring>
#include <string>

#include "mech_test_support.h"
#include "tests/contexts/rsa_key_text.h"

namespace qv::mechtest {

inline std::string rsaKeyPath(int bits) {
  return dataPath("../../contexts/data/rsa_openssl_" + std::to_string(bits) + ".pem");
}

// openssl pkeyutl over the bytes with the key file; the output bytes, *status its exit status.
inline Bytes pkeyutl(const std::string& arguments, const Bytes& input, int* status) {
  const std::string in = rsatest::tempPath("pkcs1_in.bin"), out = rsatest::tempPath("pkcs1_out.bin");
  rsatest::writeFile(in, input);
  std::remove(out.c_str());
  rsatest::run("openssl pkeyutl " + arguments + " -in " + in + " -out " + out, status);
  Bytes result = rsatest::readFile(out);
  std::remove(in.c_str());
  std::remove(out.c_str());
  return result;
}

class Pkcs1Library : public ::testing::Test {
 protected:
  void SetUp() override {
    created_.clear();
    ASSERT_EQ(quilInit(), QUIL_OK);
  }
  void TearDown() override {
    for (const int handle : created_) (void)quilDestroyContext(handle);
    EXPECT_EQ(quilEnd(), QUIL_OK);
  }
  static inline std::vector<int> created_;

  static int32_t rsaContext(int bits) {
    const rsatest::Components key = rsatest::readKeyFile(rsaKeyPath(bits));
    EXPECT_EQ(key.size(), 8u);
    const RsaKeyComponents record = rsatest::makeRecord(key, false);
    int handle = -1;
    EXPECT_EQ(quilCreateContext(&handle, QUIL_UNUSED, QUIL_ALGO_RSA), QUIL_OK);
    created_.push_back(handle);
    const std::string label = "pkcs1 recipient " + std::to_string(bits);
    EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_LABEL, label.data(),
                                     static_cast<int>(label.size())),
              QUIL_OK);
    EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_KEY_COMPONENTS, &record,
                                     static_cast<int>(sizeof(record))),
              QUIL_OK);
    return handle;
  }
  // A KEK of the algorithm, mode and size from a password through PBKDF2 with the given PRF.
  static int32_t pbkdf2Context(int32_t algo, int32_t mode, int32_t keySize, int32_t prf,
                               const std::string& password, const Bytes& salt,
                               int32_t iterations) {
    const int32_t kek = secretContext(algo, mode, {});
    EXPECT_EQ(quilSetAttribute(kek, QUIL_ATTR_CTX_KEYSIZE, keySize), QUIL_OK);
    EXPECT_EQ(quilSetAttribute(kek, QUIL_ATTR_CTX_KEYING_ALGO, prf), QUIL_OK);
    EXPECT_EQ(quilSetAttribute(kek, QUIL_ATTR_CTX_KEYING_ITERATIONS, iterations), QUIL_OK);
    EXPECT_EQ(quilSetAttributeString(kek, QUIL_ATTR_CTX_KEYING_SALT, salt.data(),
                                     static_cast<int>(salt.size())),
              QUIL_OK);
    EXPECT_EQ(quilSetAttributeString(kek, QUIL_ATTR_CTX_KEYING_VALUE, password.data(),
                                     static_cast<int>(password.size())),
              QUIL_OK);
    return kek;
  }
  // A context of the algorithm and mode, keyed when the key isn't empty.
  static int32_t secretContext(int32_t algo, int32_t mode, const Bytes& key) {
    int handle = -1;
    EXPECT_EQ(quilCreateContext(&handle, QUIL_UNUSED, algo), QUIL_OK);
    created_.push_back(handle);
    if (mode != 0) {
      EXPECT_EQ(quilSetAttribute(handle, QUIL_ATTR_CTX_MODE, mode), QUIL_OK);
    }
    if (!key.empty()) {
      EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_KEY, key.data(),
                                       static_cast<int>(key.size())),
                QUIL_OK);
    }
    return handle;
  }
  static MechanismWrapInfo wrapInfo(void* wrapped, int32_t wrappedLength, void* keyData,
                                    int32_t keyDataLength, int32_t keyContext,
                                    int32_t wrapContext) {
    return MechanismWrapInfo{wrapped, wrappedLength, keyData,     keyDataLength,
                             keyContext, wrapContext, QUIL_UNUSED, QUIL_UNUSED};
  }
  static int32_t exportVia(MechanismWrapInfo* info, int32_t mechanism) {
    return krnlSendMessage(info->wrapContext, internalMessage(MSG_DEV_EXPORT), info, mechanism);
  }
  static int32_t importVia(MechanismWrapInfo* info, int32_t mechanism) {
    return krnlSendMessage(info->wrapContext, internalMessage(MSG_DEV_IMPORT), info, mechanism);
  }
  // A numeric attribute of an internal object.
  static int32_t internalNumeric(int32_t handle, int32_t attribute) {
    int32_t value = -1;
    EXPECT_EQ(krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE), &value, attribute),
              QUIL_OK);
    return value;
  }
  // One ECB block under the context: two contexts with the same key agree.
  static Bytes encryptBlock(int32_t context) {
    Bytes block(16, 0x5A);
    EXPECT_EQ(quilEncrypt(context, block.data(), static_cast<int>(block.size())), QUIL_OK);
    return block;
  }
};

}  // namespace qv::mechtest

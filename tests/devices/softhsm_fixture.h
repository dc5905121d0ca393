// A real token for the token tests: SoftHSM2 with a token made in a temporary directory, bound
// through option 128 and opened by label, and the helpers the tests share.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/kernel/kernel.h"
#include "core/sync/sync.h"
#include "devices/pkcs11.h"

namespace qv {
namespace softhsm {

inline const char* const kModulePaths[] = {"/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so",
                                    "/usr/lib/softhsm/libsofthsm2.so"};
inline constexpr char kSoPin[] = "12345678";
inline constexpr char kUserPin[] = "1234";
inline constexpr char kAliceId[] = "a11ce0";
inline constexpr uint8_t kAliceIdBytes[] = {0xA1, 0x1C, 0xE0};

inline std::string modulePath() {
  for (const char* path : kModulePaths) {
    if (access(path, R_OK) == 0) return path;
  }
  return {};
}

inline int32_t setOption(int32_t option, const std::string& value) {
  MessageData msgData;
  setMessageData(&msgData, const_cast<char*>(value.data()), static_cast<int32_t>(value.size()));
  return krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                         option);
}

// SoftHSM2 can't be finalised and loaded again in one process, so the suite starts the library
// and binds the module once; the test that wipes the token runs last.
class SoftHsmToken : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    module_ = modulePath();
    if (module_.empty() || access("/usr/bin/softhsm2-util", X_OK) != 0) return;
    char pattern[] = "/tmp/qv-softhsm-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    if (mkdir((dir_ + "/tokens").c_str(), 0700) != 0) return;
    const std::string conf = dir_ + "/softhsm2.conf";
    FILE* file = std::fopen(conf.c_str(), "w");
    if (file == nullptr) return;
    std::fprintf(file, "directories.tokendir = %s/tokens\nobjectstore.backend = file\n"
                 "log.level = ERROR\n", dir_.c_str());
    std::fclose(file);
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    if (run("softhsm2-util --init-token --free --label quiltest --so-pin " +
            std::string(kSoPin) + " --pin " + kUserPin) != 0) {
      return;
    }
    // alice: a token RSA key pair imported from a software key, its public half kept as PEM.
    if (run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + dir_ +
            "/alice.pem") != 0 ||
        run("openssl pkey -in " + dir_ + "/alice.pem -pubout -out " + dir_ + "/alice.pub") != 0 ||
        run("softhsm2-util --import " + dir_ + "/alice.pem --token quiltest --label alice --id " +
            kAliceId + " --pin " + kUserPin) != 0) {
      return;
    }
    started_ = quilInit() == QUIL_OK;
  }
  static void TearDownTestSuite() {
    if (started_) (void)quilEnd();
    started_ = false;
    if (!dir_.empty()) (void)run("rm -rf " + dir_);
  }
  void SetUp() override {
    if (!started_) GTEST_SKIP() << "softhsm2 is not installed";
  }
  void TearDown() override {
    if (started_) (void)quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_PKCS11_HARDWAREONLY, 0);
  }

  static int run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
  }
  void bind() {
    // Start-up binds drivers on a thread of its own, and it reads the option too: two module
    // initialisations at once corrupt the module, so the test's bind waits for that one.
    ASSERT_EQ(krnlWaitSemaphore(SEMAPHORE_DRIVERBIND), TRUE_WORD);
    if (pkcs11DriversLoaded()) return;
    ASSERT_EQ(setOption(QUIL_ATTR_OPT_PKCS11_DRIVER1, module_), QUIL_OK);
    ASSERT_EQ(deviceInitPKCS11(), QUIL_OK);
  }
  int open(int* device, const char* name) {
    return quilDeviceOpen(device, QUIL_UNUSED, QUIL_DEVICE_PKCS11, name);
  }
  // The token opened by label with the user logged in.
  void openLoggedIn(int* device) {
    ASSERT_NO_FATAL_FAILURE(bind());
    ASSERT_EQ(open(device, "[Autodetect]::quiltest"), QUIL_OK);
    ASSERT_EQ(login(*device, kUserPin), QUIL_OK);
  }
  int login(int device, const char* pin) {
    return quilSetAttributeString(device, QUIL_ATTR_DEV_AUTHENT_USER, pin,
                                  static_cast<int>(std::strlen(pin)));
  }

  static inline std::string module_;
  static inline std::string dir_;
  static inline bool started_ = false;
};

// Token objects with a label, found through the module directly (the same login state).
inline int countObjects(int device, const char* label) {
  void* record = nullptr;
  if (krnlAcquireObject(device, OBJTYPE_DEVICE, &record, QUIL_ERROR_SIGNALLED) != QUIL_OK) {
    return -1;
  }
  Pkcs11Info* info = pkcs11InfoOf(static_cast<DeviceInfo*>(record));
  CK_ATTRIBUTE query[] = {{CKA_LABEL, const_cast<char*>(label), std::strlen(label)}};
  CK_OBJECT_HANDLE found[8];
  CK_ULONG count = 0;
  if (info->functionList->C_FindObjectsInit(info->hSession, query, 1) != CKR_OK) count = 99;
  (void)info->functionList->C_FindObjects(info->hSession, found, 8, &count);
  (void)info->functionList->C_FindObjectsFinal(info->hSession);
  (void)krnlReleaseObject(device);
  return static_cast<int>(count);
}

inline int32_t getKey(int device, int32_t itemType, int32_t keyIDtype, const void* id,
                      int32_t idLength, int32_t flags, int32_t* handle) {
  KeyMgmtInfo info{-1, keyIDtype, id, idLength, nullptr, 0, flags};
  const int32_t status =
      krnlSendMessage(device, internalMessage(MSG_KEY_GET_KEY), &info, itemType);
  *handle = info.objectHandle;
  return status;
}

inline std::vector<uint8_t> readFile(const std::string& path) {
  std::vector<uint8_t> data;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return data;
  uint8_t buffer[1024];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
    data.insert(data.end(), buffer, buffer + n);
  }
  std::fclose(file);
  return data;
}

inline void writeFile(const std::string& path, const uint8_t* data, size_t length) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(data, 1, length, file), length);
  std::fclose(file);
}

// Creates a token object directly through the module, for answers our own writers never give.
inline CK_OBJECT_HANDLE createRaw(int device, CK_ATTRIBUTE* attrs, CK_ULONG count) {
  void* record = nullptr;
  if (krnlAcquireObject(device, OBJTYPE_DEVICE, &record, QUIL_ERROR_SIGNALLED) != QUIL_OK) {
    return CK_INVALID_HANDLE_ALL_ONES;
  }
  Pkcs11Info* info = pkcs11InfoOf(static_cast<DeviceInfo*>(record));
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE_ALL_ONES;
  if (info->functionList->C_CreateObject(info->hSession, attrs, count, &object) != CKR_OK) {
    object = CK_INVALID_HANDLE_ALL_ONES;
  }
  (void)krnlReleaseObject(device);
  return object;
}

// A PKCS #1 type 1 block of 256 bytes over the SHA-256 DigestInfo of text; the digest goes to
// digest.
inline std::vector<uint8_t> sha256SignatureBlock(const char* text, uint8_t digest[32]) {
  static const uint8_t kDigestInfoPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                              0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                              0x01, 0x05, 0x00, 0x04, 0x20};
  unsigned int digestLength = 0;
  EVP_Digest(text, std::strlen(text), digest, &digestLength, EVP_sha256(), nullptr);
  std::vector<uint8_t> block(256, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  const size_t tail = sizeof(kDigestInfoPrefix) + 32;
  block[256 - tail - 1] = 0x00;
  std::memcpy(&block[256 - tail], kDigestInfoPrefix, sizeof(kDigestInfoPrefix));
  std::memcpy(&block[256 - 32], digest, 32);
  return block;
}

// A PKCS #1 type 2 block of 256 bytes around payload, as the key-transport mechanism builds it.
inline std::vector<uint8_t> encryptionBlock(const uint8_t* payload, size_t length) {
  std::vector<uint8_t> block(256, 0x5A);
  block[0] = 0x00;
  block[1] = 0x02;
  block[256 - length - 1] = 0x00;
  std::memcpy(&block[256 - length], payload, length);
  return block;
}

// An internally readable string attribute of an object, empty when it can't be read.
inline std::vector<uint8_t> readAttribute(int32_t handle, int32_t attribute) {
  std::vector<uint8_t> value(4096);
  MessageData msgData;
  setMessageData(&msgData, value.data(), static_cast<int32_t>(value.size()));
  if (krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData, attribute) !=
      QUIL_OK) {
    return {};
  }
  value.resize(static_cast<size_t>(msgData.length));
  return value;
}

}  // namespace softhsm
}  // namespace qv

// Helpers of the signature mechanism tests: RSA keys loaded from openssl key files through the
// library, completed hash contexts, and openssl's command line as the peer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/kernel/kernel.h"
#include "devices/devices.h"
#include "mechanisms/mechanism.h"
#include "tests/contexts/rsa_key_text.h"

namespace signtest {

using Bytes = std::vector<uint8_t>;
using rsatest::fromHex;
using rsatest::readFile;
using rsatest::run;
using rsatest::tempPath;
using rsatest::toHex;
using rsatest::writeFile;

inline std::string keyPath(int bits) {
  const char* dir = std::getenv("QV_TEST_DATA");
  return std::string(dir != nullptr ? dir : "tests/mechanisms/data") + "/sign_rsa_" +
         std::to_string(bits) + ".pem";
}

// Starts the library for the test and destroys what the test created.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int status = quilInit();
    ASSERT_TRUE(status == 0 || status == QUIL_ERROR_INITED) << status;
  }
  void TearDown() override {
    for (int handle : handles_) (void)quilDestroyContext(handle);
    (void)quilEnd();
  }
  int track(int handle) {
    handles_.push_back(handle);
    return handle;
  }
  // An RSA key (private unless isPublic) from a PEM file.
  int rsaKey(int bits, bool isPublic = false, int sideChannel = 1) {
    int handle = -1;
    EXPECT_EQ(quilCreateContext(&handle, QUIL_UNUSED, QUIL_ALGO_RSA), 0);
    track(handle);
    EXPECT_EQ(quilSetAttribute(handle, QUIL_ATTR_OPT_SIDECHANNELPROTECTION, sideChannel), 0);
    const std::string label = "sign " + std::to_string(handle);
    EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_LABEL, label.data(),
                                     static_cast<int>(label.size())),
              0);
    const RsaKeyComponents record =
        rsatest::makeRecord(rsatest::readKeyFile(keyPath(bits)), isPublic);
    EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_KEY_COMPONENTS, &record,
                                     sizeof(record)),
              0);
    return handle;
  }
  // A completed hash of data; size selects the SHA-2 variant (0: the algorithm's own).
  int hashOf(int algorithm, const Bytes& data, int size = 0) {
    int handle = -1;
    EXPECT_EQ(quilCreateContext(&handle, QUIL_UNUSED, algorithm), 0);
    track(handle);
    if (size != 0) {
      EXPECT_EQ(quilSetAttribute(handle, QUIL_ATTR_CTX_BLOCKSIZE, size), 0);
    }
    Bytes copy = data;
    EXPECT_EQ(quilEncrypt(handle, copy.data(), static_cast<int>(copy.size())), 0);
    EXPECT_EQ(quilEncrypt(handle, copy.data(), 0), 0);
    return handle;
  }
  std::vector<int> handles_;
};

// Sends a sign or check mechanism message to the key, as the signature layer does.
inline int32_t sendSign(int32_t message, int32_t mechanism, int key, int hash, int hash2,
                        Bytes* signature) {
  qv::MechanismSignInfo info{signature->empty() ? nullptr : signature->data(),
                             static_cast<int32_t>(signature->size()), hash, hash2, key};
  const int32_t target = message == qv::MSG_DEV_SIGN ? key : qv::SYSTEM_DEVICE_HANDLE;
  const int32_t status =
      qv::krnlSendMessage(target, qv::internalMessage(message), &info, mechanism);
  if (message == qv::MSG_DEV_SIGN && status == 0) {
    signature->resize(static_cast<size_t>(info.signatureLength));
  }
  return status;
}

// openssl pkeyutl over files; returns its output bytes and sets *exitStatus.
inline Bytes pkeyutl(const std::string& arguments, const Bytes& input, int* exitStatus = nullptr,
                     const Bytes* sigfile = nullptr) {
  const std::string in = tempPath("sign_in.bin"), out = tempPath("sign_out.bin"),
                    sig = tempPath("sign_sig.bin");
  writeFile(in, input);
  std::remove(out.c_str());
  std::string command = "openssl pkeyutl " + arguments + " -in " + in + " -out " + out;
  if (sigfile != nullptr) {
    writeFile(sig, *sigfile);
    command += " -sigfile " + sig;
  }
  run(command, exitStatus);
  Bytes result = readFile(out);
  std::remove(in.c_str());
  std::remove(out.c_str());
  std::remove(sig.c_str());
  return result;
}

// The public half of a key file, as PEM, for openssl's verifying commands.
inline std::string publicKeyFile(int bits) {
  const std::string path = tempPath("sign_pub_" + std::to_string(bits) + ".pem");
  run("openssl rsa -in " + keyPath(bits) + " -pubout -out " + path);
  return path;
}

}  // namespace signtest

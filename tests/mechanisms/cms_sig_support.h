// Helpers of the CMS signature tests: signing keys with their certificate attached as a keyset
// attaches it, certificates made by openssl, SignerInfos built and checked through the internal
// entries, and the python helper that takes openssl's messages apart.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "core/kernel/kernel.h"
#include "mechanisms/mechanism.h"
#include "tests/contexts/dlp_test_support.h"
#include "tests/mechanisms/sign_test_support.h"

namespace cmssigtest {

using signtest::Bytes;
using signtest::readFile;
using signtest::run;
using signtest::tempPath;
using signtest::toHex;
using signtest::writeFile;

inline std::string dataFile(const std::string& name) {
  const char* dir = std::getenv("QV_TEST_DATA");
  return std::string(dir != nullptr ? dir : "tests/mechanisms/data") + "/" + name;
}

// The helper script under Debian's own python, which has asn1crypto and cryptography.
inline std::string tool(const std::string& arguments, int* status = nullptr) {
  return run("/usr/bin/python3 " + dataFile("cms_sig_tool.py") + " " + arguments, status);
}

// A signing key of the fixtures and a self-signed certificate for it, made once per process.
struct SignerFiles {
  std::string key, certPem, certDer;
  int algorithm;
};
// keyName: "rsa_2048" or "dsa_2048_256"; tag tells two certificates of one key apart.
inline const SignerFiles& signerFiles(const std::string& keyName, const std::string& tag = "a") {
  // The files go when the program ends.
  static struct Made {
    std::map<std::string, SignerFiles> files;
    ~Made() {
      for (const auto& entry : files) {
        std::remove(entry.second.certPem.c_str());
        std::remove(entry.second.certDer.c_str());
      }
    }
  } madeFiles;
  std::map<std::string, SignerFiles>& made = madeFiles.files;
  const std::string id = keyName + "_" + tag;
  auto found = made.find(id);
  if (found != made.end()) return found->second;
  SignerFiles files;
  files.key = dataFile("sign_" + keyName + ".pem");
  files.algorithm = keyName.rfind("dsa", 0) == 0 ? QUIL_ALGO_DSA : QUIL_ALGO_RSA;
  files.certPem = tempPath("cms_" + id + ".pem");
  files.certDer = tempPath("cms_" + id + ".der");
  run("openssl req -x509 -new -sha256 -key " + files.key + " -subj /CN=cms-" + id +
      " -days 30 -out " + files.certPem);
  run("openssl x509 -in " + files.certPem + " -outform DER -out " + files.certDer);
  return made.emplace(id, files).first->second;
}

class CmsSigTest : public signtest::LibraryTest {
 protected:
  void TearDown() override {
    for (int cert : certs_) (void)quilDestroyCert(cert);
    signtest::LibraryTest::TearDown();
  }
  // The private key with its certificate attached as data only, as a keyset read does.
  int signingKey(const SignerFiles& files, bool withCert = true) {
    int handle = -1;
    EXPECT_EQ(quilCreateContext(&handle, QUIL_UNUSED, files.algorithm), 0);
    track(handle);
    const std::string label = "cms " + std::to_string(handle);
    EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_LABEL, label.data(),
                                     static_cast<int>(label.size())),
              0);
    if (files.algorithm == QUIL_ALGO_DSA) {
      const DlpKeyComponents record = dlptest::makeRecord(dlptest::readKeyFile(files.key), false);
      EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_KEY_COMPONENTS, &record,
                                       sizeof(record)),
                0);
    } else {
      const RsaKeyComponents record = rsatest::makeRecord(rsatest::readKeyFile(files.key), false);
      EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_KEY_COMPONENTS, &record,
                                       sizeof(record)),
                0);
    }
    if (withCert) attach(handle, readFile(files.certDer), QUIL_CERTTYPE_CERTIFICATE);
    return handle;
  }
  // An encoded certificate, or a chain (QUIL_CERTTYPE_CERTCHAIN), attached as data only.
  void attach(int key, const Bytes& der, int type) {
    qv::CreateObjectInfo info;
    qv::setMessageCreateObjectInfo(&info, type);
    info.intArg3 = 0x08;  // data only: its key is the private key it is attached to
    info.strArg1 = der.data();
    info.strArgLen1 = static_cast<int32_t>(der.size());
    EXPECT_EQ(qv::krnlSendMessage(qv::SYSTEM_DEVICE_HANDLE,
                                  qv::internalMessage(qv::MSG_DEV_CREATE_OBJECT_INDIRECT), &info,
                                  qv::OBJTYPE_CERTIFICATE),
              0);
    int32_t cert = info.objectHandle;
    EXPECT_EQ(qv::krnlSendMessage(key, qv::internalMessage(qv::MSG_SET_DEPENDENT), &cert,
                                  qv::SETDEP_OPTION_INCREF),
              0);
    (void)qv::krnlSendNotifier(cert, qv::internalMessage(qv::MSG_DEC_REFCOUNT));
  }
  // The checking certificate, imported as an application imports it.
  int certificate(const SignerFiles& files) {
    const Bytes der = readFile(files.certDer);
    int cert = -1;
    EXPECT_EQ(quilImportCert(der.data(), static_cast<int>(der.size()), QUIL_UNUSED, &cert), 0);
    certs_.push_back(cert);
    return cert;
  }
  // A SignerInfo through the internal entry: attrs -1 none, 0 the defaults, else that object.
  Bytes sign(int format, int key, int hash, int attrs, int* status, int tsp = -1,
             int* queried = nullptr) {
    const qv::SigParams params{attrs == 0 ? qv::TRUE_WORD : qv::FALSE_WORD,
                               attrs > 0 ? attrs : -1, tsp, 0, nullptr, 0, -1};
    int32_t length = 0;
    *status = qv::iQuilCreateSignature(nullptr, 0, &length, format, key, hash, &params);
    if (queried != nullptr) *queried = length;
    if (*status != 0) return {};
    Bytes out(static_cast<size_t>(length) + 64);
    *status = qv::iQuilCreateSignature(out.data(), static_cast<int32_t>(out.size()), &length,
                                       format, key, hash, &params);
    out.resize(*status == 0 ? static_cast<size_t>(length) : 0);
    return out;
  }
  // The check through the internal entry; the attributes object, if any, is released unless
  // the caller asks for it.
  int check(const Bytes& signerInfo, int cert, int hash, int32_t* attributes = nullptr,
            int format = QUIL_FORMAT_CMS) {
    int32_t local = -1;
    const int32_t status =
        qv::iQuilCheckSignature(signerInfo.data(), static_cast<int32_t>(signerInfo.size()),
                                format, cert, hash, QUIL_UNUSED, &local);
    if (status != 0) {
      EXPECT_EQ(local, -1) << "a failed check returned an attributes object";
    }
    if (attributes != nullptr) {
      *attributes = local;
    } else if (local >= 0) {
      (void)qv::krnlSendNotifier(local, qv::internalMessage(qv::MSG_DEC_REFCOUNT));
    }
    return status;
  }
  std::vector<int> certs_;
};

}  // namespace cmssigtest

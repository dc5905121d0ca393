// The fixture of the signing tests: the library started, RSA contexts from the shared key
// files, certificate objects with a key and a name, DER exports, and a signing key's certificate
// attached as a keyset read attaches it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/kernel/kernel.h"
#include "tests/certificates/checks_peer.h"

namespace checkstest {

using checkspeer::Bytes;
using checkspeer::Pki;

class SignFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(quilInit(), 0);
    int probe = -1;
    const int status = quilCreateCert(&probe, QUIL_UNUSED, QUIL_CERTTYPE_CERTIFICATE);
    if (status == 0) (void)quilDestroyCert(probe);
    available_ = status == 0;
    if (!available_) return;
    // Issuing needs the certificate writer; a body it can't write consistently is its fault.
    Pki pki;
    const int probe2 = newCert(QUIL_CERTTYPE_CERTIFICATE, rsaKey(pki.key("root"), true), "Probe",
                               true, true);
    writerStatus_ = quilSignCert(probe2, rsaKey(pki.key("root"), false));
  }
  void TearDown() override {
    for (int cert : certs_) (void)quilDestroyCert(cert);
    for (int key : contexts_) (void)quilDestroyContext(key);
    EXPECT_EQ(quilEnd(), 0);
  }
  int rsaKey(const std::string& keyFile, bool isPublic) {
    int handle = -1;
    EXPECT_EQ(quilCreateContext(&handle, QUIL_UNUSED, QUIL_ALGO_RSA), 0);
    contexts_.push_back(handle);
    const std::string label = "sign " + std::to_string(handle);
    EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_LABEL, label.data(),
                                     static_cast<int>(label.size())),
              0);
    const RsaKeyComponents record = rsatest::makeRecord(rsatest::readKeyFile(keyFile), isPublic);
    EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_KEY_COMPONENTS, &record, sizeof(record)),
              0);
    return handle;
  }
  // A certificate object of the type with a public key, a CN and, for CAs, CA extensions.
  int newCert(int type, int publicKey, const char* cn, bool isCa, bool selfSigned) {
    int cert = -1;
    EXPECT_EQ(quilCreateCert(&cert, QUIL_UNUSED, type), 0);
    certs_.push_back(cert);
    EXPECT_EQ(quilSetAttribute(cert, QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO, publicKey), 0);
    EXPECT_EQ(quilSetAttributeString(cert, QUIL_ATTR_DN_COUNTRYNAME, "NZ", 2), 0);
    EXPECT_EQ(quilSetAttributeString(cert, QUIL_ATTR_DN_COMMONNAME, cn,
                                     static_cast<int>(std::strlen(cn))),
              0);
    if (selfSigned) {
      EXPECT_EQ(quilSetAttribute(cert, QUIL_ATTR_CERT_SELFSIGNED, 1), 0);
    }
    if (isCa) {
      EXPECT_EQ(quilSetAttribute(cert, QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, 1), 0);
      EXPECT_EQ(quilSetAttribute(cert, QUIL_ATTR_EXT_KEYUSAGE, 0x60), 0);
    }
    return cert;
  }
  Bytes exportDer(int cert, int format = QUIL_CERTFORMAT_CERTIFICATE, size_t room = 65536) {
    Bytes out(room);
    int length = 0;
    EXPECT_EQ(quilExportCert(out.data(), static_cast<int>(out.size()), &length, format, cert), 0);
    out.resize(static_cast<size_t>(length));
    return out;
  }
  // The signing key's certificate, as a keyset read attaches it: a data-only copy, whose key
  // is the private key it is attached to.
  void attach(int privateKey, int cert) {
    attachEncoded(privateKey, exportDer(cert), QUIL_CERTTYPE_CERTIFICATE);
  }
  // The same for an encoded certificate or chain (type QUIL_CERTTYPE_CERTCHAIN for a set).
  void attachEncoded(int privateKey, const Bytes& der, int type) {
    qv::CreateObjectInfo info;
    qv::setMessageCreateObjectInfo(&info, type);
    info.intArg3 = 0x08;
    info.strArg1 = der.data();
    info.strArgLen1 = static_cast<int32_t>(der.size());
    ASSERT_EQ(qv::krnlSendMessage(qv::SYSTEM_DEVICE_HANDLE,
                                  qv::internalMessage(qv::MSG_DEV_CREATE_OBJECT_INDIRECT), &info,
                                  qv::OBJTYPE_CERTIFICATE),
              0);
    int32_t handle = info.objectHandle;
    ASSERT_EQ(qv::krnlSendMessage(privateKey, qv::internalMessage(qv::MSG_SET_DEPENDENT), &handle,
                                  qv::SETDEP_OPTION_INCREF),
              0);
    // The key holds the copy now.
    (void)qv::krnlSendNotifier(handle, qv::internalMessage(qv::MSG_DEC_REFCOUNT));
  }
  // A self-signed CA of ours, signed, its certificate attached to its private key; keyUsage
  // other than 0 replaces the CA usage newCert gives.
  int signedRoot(Pki& pki, const std::string& keyName, const char* cn, int keyUsage,
                 int* privateKey) {
    *privateKey = rsaKey(pki.key(keyName), false);
    const int root = newCert(QUIL_CERTTYPE_CERTIFICATE, rsaKey(pki.key(keyName), true), cn, true,
                             true);
    if (keyUsage != 0) {
      EXPECT_EQ(quilDeleteAttribute(root, QUIL_ATTR_EXT_KEYUSAGE), 0);
      EXPECT_EQ(quilSetAttribute(root, QUIL_ATTR_EXT_KEYUSAGE, keyUsage), 0);
    }
    EXPECT_EQ(quilSignCert(root, *privateKey), 0);
    attach(*privateKey, root);
    return root;
  }
  // A digitalSignature leaf named after its key, issued under issuerPrivate.
  int issuedLeaf(Pki& pki, const std::string& keyName, int issuerPrivate) {
    const int leaf = newCert(QUIL_CERTTYPE_CERTIFICATE, rsaKey(pki.key(keyName), true),
                             keyName.c_str(), false, false);
    EXPECT_EQ(quilSetAttribute(leaf, QUIL_ATTR_EXT_KEYUSAGE, 0x01), 0);
    EXPECT_EQ(quilSignCert(leaf, issuerPrivate), 0);
    return leaf;
  }
  bool available_ = false;
  int writerStatus_ = 0;
  std::vector<int> certs_, contexts_;
};

}  // namespace checkstest

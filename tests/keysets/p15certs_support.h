// Certificates for the key-file certificate tests: an openssl-made hierarchy shared by a suite,
// keys loaded from openssl's files, certificates imported, and the file read back by the schema
// script's independent dump.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "core/services/services.h"
#include "tests/certificates/chains_test_support.h"
#include "tests/contexts/rsa_key_text.h"
#include "tests/keysets/keyset_test_support.h"

namespace qv::kstest {

constexpr char kCertPassword[] = "certs password";

// One object of a written file: kind (privkey, pubkey, cert0, cert1), label, value in hex.
struct DumpedObject {
  std::string kind, label, value;
};

inline std::vector<DumpedObject> dumpFile(const std::string& file) {
  int status = -1;
  const std::string out = runCommand("/usr/bin/python3 " + dataPath("../pkcs15_schema.py") +
                                         " dump " + file + " 2>&1",
                                     &status);
  std::vector<DumpedObject> objects;
  EXPECT_EQ(status, 0) << out;
  std::istringstream lines(out);
  DumpedObject object;
  while (lines >> object.kind >> object.label >> object.value) objects.push_back(object);
  return objects;
}

inline int countKind(const std::vector<DumpedObject>& objects, const std::string& kind) {
  int count = 0;
  for (const DumpedObject& object : objects) count += object.kind == kind ? 1 : 0;
  return count;
}

class CertStoreTest : public KeysetTest {
 protected:
  static void SetUpTestSuite() {
    KeysetTest::SetUpTestSuite();
    certs = new chainstest::TempDir();
    using chainstest::certPlan;
    using chainstest::kCaExt;
    using chainstest::kLeafExt;
    ready = chainstest::makeBasicHierarchy(*certs) &&
            // The leaf's key again, in certificates that end earlier and later (within the
            // years the library keeps apart).
            chainstest::makeCert(*certs, certPlan("older", "/O=Quilvane Test/CN=chain leaf.example",
                                                  "int", kLeafExt, "-days 30", "leaf")) &&
            chainstest::makeCert(*certs, certPlan("middle", "/O=Quilvane Test/CN=chain leaf.example",
                                                  "int", kLeafExt, "-days 400", "leaf")) &&
            chainstest::makeCert(*certs, certPlan("newer", "/O=Quilvane Test/CN=chain leaf.example",
                                                  "int", kLeafExt, "-days 1500", "leaf")) &&
            chainstest::run("openssl crl2pkcs7 -nocrl -certfile " + certs->file("leaf.pem") +
                            " -certfile " + certs->file("int.pem") + " -certfile " +
                            certs->file("root.pem") + " -outform DER -out " +
                            certs->file("chain.p7b"));
  }
  static void TearDownTestSuite() {
    delete certs;
    certs = nullptr;
    KeysetTest::TearDownTestSuite();
  }
  void SetUp() override {
    KeysetTest::SetUp();
    KS_REQUIRE_PEER("openssl version", "openssl");
    KS_REQUIRE_PEER("/usr/bin/python3 -c 'import asn1crypto'", "python3-asn1crypto");
    ASSERT_TRUE(ready) << "openssl couldn't make the certificates";
  }

  static std::string certFile(const std::string& name) { return certs->file(name); }

  // The stem's openssl key in a new context with the label.
  static int loadKey(const std::string& stem, const std::string& label) {
    int handle = -1;
    EXPECT_EQ(quilCreateContext(&handle, QUIL_UNUSED, QUIL_ALGO_RSA), 0);
    EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_LABEL, label.data(),
                                     static_cast<int>(label.size())),
              0);
    const RsaKeyComponents record =
        rsatest::makeRecord(rsatest::readKeyFile(certs->file(stem + ".key")), false);
    EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_KEY_COMPONENTS, &record,
                                     sizeof(record)),
              0);
    return handle;
  }
  static int importCert(const std::string& name) {
    const Bytes data = readFile(certs->file(name));
    int cert = -1;
    EXPECT_EQ(quilImportCert(data.data(), static_cast<int>(data.size()), QUIL_UNUSED, &cert), 0)
        << name;
    return cert;
  }
  // The DER of a certificate, or of the one attached to a key; internal objects too.
  static Bytes exportCert(int cert) {
    DynBuf encoded;
    if (dynCreateCert(&encoded, cert, QUIL_CERTFORMAT_CERTIFICATE) != 0) return {};
    const auto* data = static_cast<const uint8_t*>(encoded.data);
    Bytes out(data, data + encoded.length);
    dynDestroy(&encoded);
    return out;
  }
  static std::string errorText(int object) {
    char text[256] = {};
    int length = 0;
    if (quilGetAttributeString(object, QUIL_ATTR_GEN_ERRORMESSAGE, text, &length) != 0) return "";
    return std::string(text, static_cast<size_t>(length));
  }
  static std::string derHex(const std::string& name) { return rsatest::toHex(readFile(certs->file(name))); }

  // A keyset holding the leaf's key stored under the password.
  int storeLeafKey(const std::string& file, const std::string& label = "leafkey") {
    int keyset = -1;
    EXPECT_EQ(open(file, QUIL_KEYOPT_CREATE, &keyset), 0);
    const int key = loadKey("leaf", label);
    EXPECT_EQ(quilAddPrivateKey(keyset, key, kCertPassword), 0);
    EXPECT_EQ(quilDestroyContext(key), 0);
    return keyset;
  }
  int addCert(int keyset, const std::string& name) {
    const int cert = importCert(name);
    const int status = quilAddPublicKey(keyset, cert);
    EXPECT_EQ(quilDestroyCert(cert), 0);
    return status;
  }

  static inline chainstest::TempDir* certs = nullptr;
  static inline bool ready = false;
};

}  // namespace qv::kstest

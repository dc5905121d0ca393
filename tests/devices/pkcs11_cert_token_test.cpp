// Certificates on a SoftHSM2 token: certificates that pkcs11-tool wrote come back by name, with
// their issuers, with the key they belong to; chains the library writes read back through
// pkcs11-tool and p11tool byte for byte; deletion by label takes a whole key pair or nothing.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devices/pkcs11_cert.h"
#include "tests/devices/softhsm_fixture.h"

namespace qv {
namespace softhsm {
namespace {

using Bytes = std::vector<uint8_t>;

std::string capture(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

// A certificate object made directly through the module, with values no writer of ours would
// give it; it lasts as long as the device's session.
CK_OBJECT_HANDLE rawCert(int device, const Bytes& value, const Bytes& id, const std::string& label,
                         const Bytes& issuer = {}, const Bytes& serial = {}) {
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE certType = CKC_X_509;
  // Tokens want a subject on every certificate; this one names nobody.
  static const uint8_t kSubject[] = {0x30, 0x00};
  CK_ATTRIBUTE attrs[8] = {
      {CKA_SUBJECT, const_cast<uint8_t*>(kSubject), sizeof(kSubject)},
      {CKA_CLASS, &certClass, sizeof(certClass)},
      {CKA_CERTIFICATE_TYPE, &certType, sizeof(certType)},
      {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()},
      {CKA_ID, const_cast<uint8_t*>(id.data()), id.size()},
      {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
  };
  CK_ULONG count = 6;
  if (!issuer.empty()) {
    attrs[count++] = {CKA_ISSUER, const_cast<uint8_t*>(issuer.data()), issuer.size()};
    attrs[count++] = {CKA_SERIAL_NUMBER, const_cast<uint8_t*>(serial.data()), serial.size()};
  }
  return createRaw(device, attrs, count);
}

void destroyRaw(int device, CK_OBJECT_HANDLE object) {
  void* record = nullptr;
  ASSERT_EQ(krnlAcquireObject(device, OBJTYPE_DEVICE, &record, QUIL_ERROR_SIGNALLED), QUIL_OK);
  Pkcs11Info* info = pkcs11InfoOf(static_cast<DeviceInfo*>(record));
  EXPECT_EQ(info->functionList->C_DestroyObject(info->hSession, object), CKR_OK);
  (void)krnlReleaseObject(device);
}

Bytes hexBytes(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

int32_t firstCert(int device, const Bytes& id, int32_t* state, int32_t* cert) {
  KeyMgmtInfo info{-1, QUIL_IKEYID_KEYID, id.data(), static_cast<int32_t>(id.size()), state, 4,
                   KEYMGMT_FLAG_CERT_DATAONLY};
  const int32_t status =
      krnlSendMessage(device, internalMessage(MSG_KEY_GET_FIRST_CERT), &info, KEYMGMT_ITEM_PUBLICKEY);
  *cert = info.objectHandle;
  return status;
}

// The token's certificates and keys, made by the peers in the suite's folder.
class Pkcs11CertToken : public SoftHsmToken {
 protected:
  // The peers are part of what these tests check: under CI their absence is a failure.
  void SetUp() override {
    const char* ci = std::getenv("CI");
    const bool peers = started_ && access("/usr/bin/pkcs11-tool", X_OK) == 0 &&
                       access("/usr/bin/p11tool", X_OK) == 0;
    if (!peers && ci != nullptr && std::string(ci) == "true") {
      FAIL() << "softhsm2, pkcs11-tool (opensc) or p11tool (gnutls-bin) is missing";
    }
    if (!peers) GTEST_SKIP() << "softhsm2, pkcs11-tool or p11tool is not installed";
  }
  // Every command of a chain quiet, not only the last.
  static int run(const std::string& command) { return SoftHsmToken::run("(" + command + ")"); }
  std::string path(const std::string& name) { return dir_ + "/" + name; }
  std::string tool(const std::string& args) {
    return "pkcs11-tool --module " + module_ + " --token-label quiltest --login --pin " +
           kUserPin + " " + args;
  }
  // A key made by openssl and imported to the token under the SHA-1 of its public key.
  std::string tokenKey(const std::string& name, const std::string& label) {
    const std::string key = path(name + ".key");
    EXPECT_EQ(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key), 0);
    std::string id = capture("openssl pkey -in " + key + " -pubout -outform DER | sha1sum");
    id.resize(40);
    EXPECT_EQ(run("softhsm2-util --import " + key + " --token quiltest --label " + label +
                  " --id " + id + " --pin " + kUserPin),
              0);
    return id;
  }
  // root -> intermediate -> leaf (the leaf over key <leaf>.key), each as PEM and DER.
  void makeChain(const std::string& leaf) {
    const std::string ca = path("ca.ext");
    FILE* file = std::fopen(ca.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fprintf(file, "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                       "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
    std::fclose(file);
    const std::string ee = path("ee.ext");
    file = std::fopen(ee.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fprintf(file, "keyUsage=critical,digitalSignature,keyEncipherment\n"
                       "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
    std::fclose(file);
    const std::string root = path(leaf + "-root"), inter = path(leaf + "-int");
    ASSERT_EQ(run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + root + ".key -subj "
                  "'/CN=" + leaf + " Root' -days 3650 -out " + root + ".pem -addext "
                  "basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"),
              0);
    ASSERT_EQ(run("openssl req -new -newkey rsa:2048 -nodes -keyout " + inter + ".key -subj "
                  "'/CN=" + leaf + " Intermediate' -out " + inter + ".csr && openssl x509 -req -in " +
                  inter + ".csr -CA " + root + ".pem -CAkey " + root + ".key -set_serial 2 -days "
                  "1000 -extfile " + ca + " -out " + inter + ".pem"),
              0);
    ASSERT_EQ(run("openssl req -new -key " + path(leaf + ".key") + " -subj /CN=" + leaf +
                  " -out " + path(leaf + ".csr") + " && openssl x509 -req -in " +
                  path(leaf + ".csr") + " -CA " + inter + ".pem -CAkey " + inter +
                  ".key -set_serial 3 -days 365 -extfile " + ee + " -out " + path(leaf + ".pem")),
              0);
    for (const std::string& name : {root, inter, path(leaf)}) {
      ASSERT_EQ(run("openssl x509 -in " + name + ".pem -outform DER -out " + name + ".der"), 0);
    }
  }
  void writeWithTool(const std::string& der, const std::string& id, const std::string& label) {
    ASSERT_EQ(run(tool("--write-object " + der + " --type cert --id " + id + " --label '" + label +
                       "'")),
              0);
  }
  static Bytes exportCert(int certificate, int format) {
    Bytes data(20000);
    int length = 0;
    if (quilExportCert(data.data(), static_cast<int>(data.size()), &length, format,
                       certificate) != QUIL_OK) {
      return {};
    }
    data.resize(static_cast<size_t>(length));
    return data;
  }
  // The subjects of a chain, leaf first, as openssl reads its PKCS #7 export.
  std::vector<std::string> chainSubjects(int certificate) {
    const Bytes chain = exportCert(certificate, QUIL_CERTFORMAT_CERTCHAIN);
    const std::string file = path("chain.p7");
    writeFile(file, chain.data(), chain.size());
    const std::string text =
        capture("openssl pkcs7 -inform DER -in " + file + " -print_certs -noout");
    std::vector<std::string> subjects;
    size_t at = 0;
    while ((at = text.find("subject=", at)) != std::string::npos) {
      const size_t end = text.find('\n', at);
      subjects.push_back(text.substr(at + 8, end - at - 8));
      at = end;
    }
    return subjects;
  }
  int importFile(const std::string& file) {
    const Bytes data = readFile(file);
    int certificate = -1;
    EXPECT_EQ(quilImportCert(data.data(), static_cast<int>(data.size()), QUIL_UNUSED,
                             &certificate),
              QUIL_OK)
        << file;
    return certificate;
  }
};

TEST_F(Pkcs11CertToken, ToolWrittenCertificateComesBackByName) {
  int device = -1;
  ASSERT_NO_FATAL_FAILURE(openLoggedIn(&device));
  const std::string id = tokenKey("bob", "bob");
  ASSERT_EQ(run("openssl req -x509 -key " + path("bob.key") + " -subj /CN=bob -days 30 -out " +
                path("bob.pem") + " && openssl x509 -in " + path("bob.pem") +
                " -outform DER -out " + path("bob.der")),
            0);
  writeWithTool(path("bob.der"), id, "bob");

  // The public key is the certificate with its key context.
  int cert = -1;
  ASSERT_EQ(quilGetPublicKey(device, &cert, QUIL_KEYID_NAME, "bob"), QUIL_OK);
  EXPECT_EQ(exportCert(cert, QUIL_CERTFORMAT_CERTIFICATE), readFile(path("bob.der")));
  int algorithm = 0;
  EXPECT_EQ(quilGetAttribute(cert, QUIL_ATTR_CTX_ALGO, &algorithm), QUIL_OK);
  EXPECT_EQ(algorithm, QUIL_ALGO_RSA);
  EXPECT_EQ(quilDestroyCert(cert), QUIL_OK);

  // The private key carries the certificate as data.
  int key = -1;
  ASSERT_EQ(quilGetPrivateKey(device, &key, QUIL_KEYID_NAME, "bob", nullptr), QUIL_OK);
  int certType = 0;
  EXPECT_EQ(quilGetAttribute(key, QUIL_ATTR_CERT_CERTTYPE, &certType), QUIL_OK);
  EXPECT_EQ(exportCert(key, QUIL_CERTFORMAT_CERTIFICATE), readFile(path("bob.der")));
  EXPECT_EQ(quilDestroyContext(key), QUIL_OK);

  // Found by its name, not its label: only the walk over the certificates finds it.
  const std::string hankID = tokenKey("hank", "hank-key");
  ASSERT_EQ(run("openssl req -x509 -key " + path("hank.key") + " -subj /CN=hank -days 30 "
                "-outform DER -out " + path("hank.der")),
            0);
  writeWithTool(path("hank.der"), hankID, "not-hank");
  ASSERT_EQ(quilGetPublicKey(device, &cert, QUIL_KEYID_NAME, "hank"), QUIL_OK);
  EXPECT_EQ(exportCert(cert, QUIL_CERTFORMAT_CERTIFICATE), readFile(path("hank.der")));
  EXPECT_EQ(quilDestroyCert(cert), QUIL_OK);
  EXPECT_EQ(quilDeviceClose(device), QUIL_OK);
}

// alice's token key has CKA_ID a11ce0, which is not the SHA-1 of its public key.
TEST_F(Pkcs11CertToken, CertificateUnderAnotherIDServesOnlyAsData) {
  int device = -1;
  ASSERT_NO_FATAL_FAILURE(openLoggedIn(&device));
  ASSERT_EQ(run("openssl req -x509 -key " + path("alice.pem") + " -subj /CN=alice -days 30 "
                "-outform DER -out " + path("alice.der")),
            0);
  writeWithTool(path("alice.der"), kAliceId, "alice");
  // As a public key its certificate would claim a key it doesn't name: the import refuses it.
  int cert = -1;
  EXPECT_EQ(quilGetPublicKey(device, &cert, QUIL_KEYID_NAME, "alice"), QUIL_ERROR_INVALID);
  EXPECT_EQ(cert, -1);
  int key = -1;
  ASSERT_EQ(quilGetPrivateKey(device, &key, QUIL_KEYID_NAME, "alice", nullptr), QUIL_OK);
  EXPECT_EQ(exportCert(key, QUIL_CERTFORMAT_CERTIFICATE), readFile(path("alice.der")));
  EXPECT_EQ(quilDestroyContext(key), QUIL_OK);
  ASSERT_EQ(run(tool("--delete-object --type cert --label alice")), 0);
  EXPECT_EQ(quilDeviceClose(device), QUIL_OK);
}

TEST_F(Pkcs11CertToken, ToolWrittenIssuersAreWalked) {
  int device = -1;
  ASSERT_NO_FATAL_FAILURE(openLoggedIn(&device));
  const std::string id = tokenKey("carol", "carol");
  ASSERT_NO_FATAL_FAILURE(makeChain("carol"));
  writeWithTool(path("carol-root.der"), "c0", "carol root");
  writeWithTool(path("carol-int.der"), "c1", "carol intermediate");
  writeWithTool(path("carol.der"), id, "carol");
  int chain = -1;
  ASSERT_EQ(quilGetPublicKey(device, &chain, QUIL_KEYID_NAME, "carol"), QUIL_OK);
  const std::vector<std::string> expected = {"CN = carol", "CN = carol Intermediate",
                                             "CN = carol Root"};
  EXPECT_EQ(chainSubjects(chain), expected);
  // The cursor walks leaf, intermediate, root, and no further.
  EXPECT_EQ(quilSetAttribute(chain, QUIL_ATTR_CERT_CERTCURSOR, QUIL_CURSOR_FIRST), QUIL_OK);
  for (const char* name : {"carol.der", "carol-int.der", "carol-root.der"}) {
    EXPECT_EQ(exportCert(chain, QUIL_CERTFORMAT_CERTIFICATE), readFile(path(name))) << name;
    (void)quilSetAttribute(chain, QUIL_ATTR_CERT_CERTCURSOR, QUIL_CURSOR_NEXT);
  }
  EXPECT_NE(quilSetAttribute(chain, QUIL_ATTR_CERT_CERTCURSOR, QUIL_CURSOR_NEXT), QUIL_OK);
  EXPECT_EQ(quilDestroyCert(chain), QUIL_OK);

  // The enumeration by itself: first by key ID, then issuer by issuer, then the end.
  Bytes keyID(20);
  for (size_t i = 0; i < 20; i++) keyID[i] = static_cast<uint8_t>(std::stoi(id.substr(2 * i, 2), nullptr, 16));
  int32_t state = -1;
  KeyMgmtInfo first{-1, QUIL_IKEYID_KEYID, keyID.data(), 20, &state, 4, KEYMGMT_FLAG_CERT_DATAONLY};
  ASSERT_EQ(krnlSendMessage(device, internalMessage(MSG_KEY_GET_FIRST_CERT), &first,
                            KEYMGMT_ITEM_PUBLICKEY),
            QUIL_OK);
  EXPECT_EQ(state, first.objectHandle);
  std::vector<int32_t> walked = {first.objectHandle};
  int32_t status = QUIL_OK;
  for (int i = 0; i < 4 && status == QUIL_OK; i++) {
    KeyMgmtInfo next{-1, 0, nullptr, 0, &state, 4, KEYMGMT_FLAG_CERT_DATAONLY};
    status = krnlSendMessage(device, internalMessage(MSG_KEY_GET_NEXT_CERT), &next,
                             KEYMGMT_ITEM_PUBLICKEY);
    if (status == QUIL_OK) walked.push_back(next.objectHandle);
  }
  // The self-signed root finds itself again; the import stops there, the enumeration doesn't.
  ASSERT_GE(walked.size(), 3u);
  for (size_t i = 0; i < walked.size(); i++) {
    (void)krnlSendNotifier(walked[i], internalMessage(MSG_DEC_REFCOUNT));
  }
  EXPECT_EQ(quilDeviceClose(device), QUIL_OK);
}

TEST_F(Pkcs11CertToken, LibraryWrittenChainReadsBackThroughThePeers) {
  int device = -1;
  ASSERT_NO_FATAL_FAILURE(openLoggedIn(&device));
  const std::string id = tokenKey("dave", "dave-key");
  ASSERT_NO_FATAL_FAILURE(makeChain("dave"));
  ASSERT_EQ(run("cat " + path("dave.pem") + " " + path("dave-int.pem") + " " +
                path("dave-root.pem") + " > " + path("dave-chain.pem") +
                " && openssl crl2pkcs7 -nocrl -certfile " + path("dave-chain.pem") +
                " -outform DER -out " + path("dave-chain.p7")),
            0);
  const int chain = importFile(path("dave-chain.p7"));
  ASSERT_GE(chain, 0);
  ASSERT_EQ(quilAddPublicKey(device, chain), QUIL_OK);
  // Everything is on the token now.
  EXPECT_EQ(quilAddPublicKey(device, chain), QUIL_ERROR_DUPLICATE);

  const struct { const char* label; const char* file; } written[] = {
      {"dave", "dave.der"}, {"dave Intermediate", "dave-int.der"}, {"dave Root", "dave-root.der"}};
  for (const auto& w : written) {
    const std::string out = path("read.der");
    EXPECT_EQ(run(tool("--read-object --type cert --label '" + std::string(w.label) +
                       "' --output-file " + out)),
              0)
        << w.label;
    EXPECT_EQ(readFile(out), readFile(path(w.file))) << w.label;
  }
  // The leaf went under its key's ID, so the key now comes with it.
  const std::string listing = capture(tool("--list-objects --type cert"));
  EXPECT_NE(listing.find("ID:         " + id), std::string::npos) << listing;
  const std::string p11 = capture("p11tool --provider " + module_ +
                                  " --list-all-certs 'pkcs11:token=quiltest'");
  const std::string expires = capture("openssl x509 -in " + path("dave.pem") + " -noout -enddate");
  EXPECT_NE(p11.find("Label: dave\n"), std::string::npos) << p11;
  EXPECT_NE(p11.find("Label: dave Root"), std::string::npos) << p11;
  // p11tool reads the leaf's dates from the certificate itself: its year is openssl's.
  EXPECT_NE(p11.find(expires.substr(expires.size() - 9, 4)), std::string::npos) << p11;

  int key = -1;
  ASSERT_EQ(quilGetPrivateKey(device, &key, QUIL_KEYID_NAME, "dave-key", nullptr), QUIL_OK);
  EXPECT_EQ(exportCert(key, QUIL_CERTFORMAT_CERTIFICATE), readFile(path("dave.der")));
  EXPECT_EQ(quilDestroyContext(key), QUIL_OK);
  EXPECT_EQ(quilDestroyCert(chain), QUIL_OK);
  EXPECT_EQ(quilDeviceClose(device), QUIL_OK);
}

TEST_F(Pkcs11CertToken, CertificateWithoutTokenKeyNeedsImplicitTrust) {
  int device = -1;
  ASSERT_NO_FATAL_FAILURE(openLoggedIn(&device));
  ASSERT_EQ(run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + path("erin.key") +
                " -subj /CN=erin -days 30 -outform DER -out " + path("erin.der")),
            0);
  const int cert = importFile(path("erin.der"));
  ASSERT_GE(cert, 0);
  EXPECT_EQ(quilAddPublicKey(device, cert), QUIL_ERROR_PARAM2);  // no key of its own here
  EXPECT_EQ(countObjects(device, "erin"), 0);
  ASSERT_EQ(quilSetAttribute(cert, QUIL_ATTR_CERT_TRUSTED_IMPLICIT, 1), QUIL_OK);
  EXPECT_EQ(quilAddPublicKey(device, cert), QUIL_OK);
  EXPECT_EQ(countObjects(device, "erin"), 1);
  // A certificate still open for changes can't go on a token.
  int blank = -1;
  ASSERT_EQ(quilCreateCert(&blank, QUIL_UNUSED, QUIL_CERTTYPE_CERTIFICATE), QUIL_OK);
  EXPECT_EQ(quilAddPublicKey(device, blank), QUIL_ERROR_PARAM2);
  EXPECT_EQ(quilDestroyCert(blank), QUIL_OK);
  EXPECT_EQ(quilDestroyCert(cert), QUIL_OK);
  EXPECT_EQ(quilDeviceClose(device), QUIL_OK);
}

TEST_F(Pkcs11CertToken, DeleteByLabelTakesAllOrNothing) {
  int device = -1;
  ASSERT_NO_FATAL_FAILURE(openLoggedIn(&device));
  const std::string id = tokenKey("frank", "frank");
  ASSERT_EQ(run("openssl req -x509 -key " + path("frank.key") + " -subj /CN=frank -days 30 "
                "-outform DER -out " + path("frank.der")),
            0);
  writeWithTool(path("frank.der"), id, "frank");
  EXPECT_EQ(countObjects(device, "frank"), 3);
  EXPECT_EQ(quilDeleteKey(device, QUIL_KEYID_NAME, "frank"), QUIL_OK);
  EXPECT_EQ(countObjects(device, "frank"), 0);
  EXPECT_EQ(capture(tool("--list-objects")).find(id), std::string::npos);
  EXPECT_EQ(quilDeleteKey(device, QUIL_KEYID_NAME, "frank"), QUIL_ERROR_NOTFOUND);

  // Two key pairs under one label: which halves belong together is anyone's guess.
  (void)tokenKey("twin1", "twin");
  (void)tokenKey("twin2", "twin");
  EXPECT_EQ(countObjects(device, "twin"), 4);
  EXPECT_EQ(quilDeleteKey(device, QUIL_KEYID_NAME, "twin"), QUIL_ERROR_DUPLICATE);
  EXPECT_EQ(countObjects(device, "twin"), 4);

  // A name that only a secret key has takes that key alone.
  ASSERT_EQ(run(tool("--keygen --key-type AES:16 --label gina")), 0);
  EXPECT_EQ(countObjects(device, "gina"), 1);
  EXPECT_EQ(quilDeleteKey(device, QUIL_KEYID_NAME, "gina"), QUIL_OK);
  EXPECT_EQ(countObjects(device, "gina"), 0);
  EXPECT_EQ(quilDeviceClose(device), QUIL_OK);
}

// Token objects no writer of ours makes: the answers of the reading side to each.
TEST_F(Pkcs11CertToken, OddTokenObjects) {
  int device = -1;
  ASSERT_NO_FATAL_FAILURE(openLoggedIn(&device));
  const std::string idHex = tokenKey("ivan", "ivan");
  const Bytes id = hexBytes(idHex);
  ASSERT_EQ(run("openssl req -x509 -key " + path("ivan.key") + " -subj /CN=ivan -days 30 "
                "-outform DER -out " + path("ivan.der")),
            0);
  const Bytes der = readFile(path("ivan.der"));
  int32_t state = 0;
  int32_t cert = -1;

  // No certificate yet: the issuer walk ends at once without asking the token.
  state = -1;
  KeyMgmtInfo next{-1, 0, nullptr, 0, &state, 4, 0};
  EXPECT_EQ(krnlSendMessage(device, internalMessage(MSG_KEY_GET_NEXT_CERT), &next,
                            KEYMGMT_ITEM_PUBLICKEY),
            QUIL_ERROR_NOTFOUND);

  // Values too large for any certificate, and values that are no certificate.
  const CK_OBJECT_HANDLE huge = rawCert(device, Bytes(17000, 0x30), id, "odd");
  ASSERT_NE(huge, CK_INVALID_HANDLE_ALL_ONES);
  EXPECT_EQ(firstCert(device, id, &state, &cert), QUIL_ERROR_OVERFLOW);
  EXPECT_EQ(state, -1);
  int key = -1;
  EXPECT_EQ(quilGetPrivateKey(device, &key, QUIL_KEYID_NAME, "ivan", nullptr), QUIL_ERROR_OVERFLOW);
  EXPECT_EQ(key, -1);
  destroyRaw(device, huge);
  const CK_OBJECT_HANDLE garbage = rawCert(device, Bytes(300, 0x5A), id, "odd");
  ASSERT_NE(garbage, CK_INVALID_HANDLE_ALL_ONES);
  EXPECT_EQ(firstCert(device, id, &state, &cert), QUIL_ERROR_BADDATA);
  EXPECT_EQ(quilGetPrivateKey(device, &key, QUIL_KEYID_NAME, "ivan", nullptr), QUIL_ERROR_BADDATA);

  // Two certificates under one ID: the enumeration can't choose; the walk finds both.
  destroyRaw(device, garbage);
  ASSERT_NE(rawCert(device, der, id, "first"), CK_INVALID_HANDLE_ALL_ONES);
  ASSERT_NE(rawCert(device, der, id, "second"), CK_INVALID_HANDLE_ALL_ONES);
  EXPECT_EQ(firstCert(device, id, &state, &cert), QUIL_ERROR_INTERNAL);
  int32_t handle = -1;
  EXPECT_EQ(getKey(device, KEYMGMT_ITEM_PUBLICKEY, QUIL_IKEYID_KEYID, id.data(), 20, 0, &handle),
            QUIL_ERROR_DUPLICATE);
  // An ambiguous label destroys nothing, and a key ID names nothing to delete.
  KeyMgmtInfo byID{-1, QUIL_IKEYID_KEYID, id.data(), 20, nullptr, 0, 0};
  EXPECT_EQ(krnlSendMessage(device, internalMessage(MSG_KEY_DELETE_KEY), &byID,
                            KEYMGMT_ITEM_PUBLICKEY),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(quilDeleteKey(device, QUIL_KEYID_NAME, "first"), QUIL_OK);
  EXPECT_EQ(countObjects(device, "ivan"), 0);  // the pair went with the certificate
  EXPECT_EQ(quilDeleteKey(device, QUIL_KEYID_NAME, "second"), QUIL_OK);

  // A CKA_ID too long to look the issuers up by: the certificate comes alone.
  ASSERT_NE(rawCert(device, der, Bytes(1100, 0x77), "long-id"), CK_INVALID_HANDLE_ALL_ONES);
  ASSERT_EQ(quilGetPublicKey(device, &key, QUIL_KEYID_NAME, "long-id"), QUIL_OK);
  EXPECT_EQ(exportCert(key, QUIL_CERTFORMAT_CERTIFICATE), der);
  EXPECT_EQ(quilDestroyCert(key), QUIL_OK);
  EXPECT_EQ(quilDeleteKey(device, QUIL_KEYID_NAME, "long-id"), QUIL_OK);

  // issuerAndSerialNumber: tokens that keep the serial's INTEGER whole and ones that keep only
  // its contents are both found.
  const int imported = importFile(path("ivan.der"));
  ASSERT_GE(imported, 0);
  const Bytes iAndS = readAttribute(imported, QUIL_IATTR_ISSUERANDSERIALNUMBER);
  EXPECT_EQ(quilDestroyCert(imported), QUIL_OK);
  ASSERT_GT(iAndS.size(), 10u);
  // SEQUENCE { issuer Name, serialNumber INTEGER }, both with short headers here.
  const size_t issuerAt = 2, issuerSize = 2 + iAndS[3];
  const Bytes issuer(iAndS.begin() + issuerAt, iAndS.begin() + issuerAt + issuerSize);
  const Bytes serial(iAndS.begin() + issuerAt + issuerSize, iAndS.end());
  const Bytes serialContents(serial.begin() + 2, serial.end());
  for (const Bytes& stored : {serial, serialContents}) {
    ASSERT_NE(rawCert(device, der, Bytes{0x01}, "by-iands", issuer, stored),
              CK_INVALID_HANDLE_ALL_ONES);
    handle = -1;
    EXPECT_EQ(getKey(device, KEYMGMT_ITEM_PUBLICKEY, QUIL_IKEYID_ISSUERANDSERIALNUMBER,
                     iAndS.data(), static_cast<int32_t>(iAndS.size()), KEYMGMT_FLAG_EXISTS_ONLY,
                     &handle),
              QUIL_OK)
        << stored.size();
    EXPECT_EQ(quilDeleteKey(device, QUIL_KEYID_NAME, "by-iands"), QUIL_OK);
  }
  EXPECT_EQ(quilDeviceClose(device), QUIL_OK);
}

}  // namespace
}  // namespace softhsm
}  // namespace qv

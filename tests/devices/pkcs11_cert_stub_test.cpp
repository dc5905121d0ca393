// The token certificate code against a module of the test's own, for answers a real token won't
// give on demand: the walk's bound of 256 certificates, certificate templates a token refuses
// entry by entry, and a destroy that fails halfway through a deletion.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/kernel/kernel.h"
#include "devices/pkcs11_cert.h"

namespace qv {
namespace {

using Bytes = std::vector<uint8_t>;

// What the stub module holds and what it was asked.
struct StubToken {
  std::map<CK_OBJECT_CLASS, std::vector<CK_OBJECT_HANDLE>> byClass;  // search results
  std::map<CK_OBJECT_HANDLE, Bytes> values;                          // CKA_VALUE
  std::map<CK_OBJECT_HANDLE, Bytes> ids;                             // CKA_ID
  std::vector<CK_OBJECT_HANDLE> found;                               // the running search
  // Index into found of the next handle to give out. It carries over between calls to find, so a
  // search can be read in several pieces, and findInit sets it back to 0.
  size_t next = 0;
  int findCalls = 0;
  int finalCalls = 0;
  CK_ULONG createLimit = 64;  // templates with more entries are refused
  CK_RV createRefusal = CKR_TEMPLATE_INCONSISTENT;
  std::vector<CK_ULONG> createAttempts;
  Bytes startDate;
  // The handle whose destroy answers CKR_DEVICE_ERROR. At 0 no destroy fails, since the tests
  // number their objects from 1 up.
  CK_OBJECT_HANDLE failDestroy = 0;
  std::vector<CK_OBJECT_HANDLE> destroyed;
};
// PKCS#11 functions take no user pointer, so the stub functions can reach their state only through
// a global. SetUp replaces it before each test, and table-driven tests replace it again for each
// row.
StubToken stub;

// Only the class in the template selects objects. A label or ID in it is ignored, so a test must
// list in byClass exactly what a search should return. A template without a class finds nothing.
CK_RV findInit(CK_SESSION_HANDLE, CK_ATTRIBUTE* attrs, CK_ULONG count) {
  stub.found.clear();
  stub.next = 0;
  for (CK_ULONG i = 0; i < count; i++) {
    if (attrs[i].type == CKA_CLASS) {
      CK_OBJECT_CLASS objectClass = 0;
      std::memcpy(&objectClass, attrs[i].pValue, sizeof(objectClass));
      stub.found = stub.byClass[objectClass];
    }
  }
  return CKR_OK;
}
// Copies out at most room handles and moves on by that many. Running out isn't an error: with {12,
// 13} found and room for one, three calls give 12, then 13, then a count of 0 with CKR_OK.
CK_RV find(CK_SESSION_HANDLE, CK_OBJECT_HANDLE* objects, CK_ULONG room, CK_ULONG* count) {
  stub.findCalls++;
  *count = 0;
  while (*count < room && stub.next < stub.found.size()) objects[(*count)++] = stub.found[stub.next++];
  return CKR_OK;
}
CK_RV findFinal(CK_SESSION_HANDLE) {
  stub.finalCalls++;
  return CKR_OK;
}
// Follows the two-step PKCS#11 convention: a null pValue asks for the length alone, and a second
// call with a buffer gets the bytes. Any type but CKA_VALUE and CKA_ID is refused, as is an object
// with no entry in the table, and the attributes after it are left untouched.
CK_RV getAttribute(CK_SESSION_HANDLE, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attrs, CK_ULONG count) {
  for (CK_ULONG i = 0; i < count; i++) {
    const auto& table = attrs[i].type == CKA_VALUE ? stub.values : stub.ids;
    const auto value = table.find(object);
    if ((attrs[i].type != CKA_VALUE && attrs[i].type != CKA_ID) || value == table.end()) {
      return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    if (attrs[i].pValue != nullptr) {
      // Checked before the copy, so a short buffer is never overrun and its ulValueLen stays as
      // the caller set it.
      if (attrs[i].ulValueLen < value->second.size()) return CKR_GENERAL_ERROR;
      std::memcpy(attrs[i].pValue, value->second.data(), value->second.size());
    }
    attrs[i].ulValueLen = value->second.size();
  }
  return CKR_OK;
}
CK_RV create(CK_SESSION_HANDLE, CK_ATTRIBUTE* attrs, CK_ULONG count, CK_OBJECT_HANDLE* object) {
  // Recorded before the limit is tested, so refused attempts count too. With a limit of 11,
  // templates of 12 and then 11 entries leave {12, 11}, and only the second gets an object.
  stub.createAttempts.push_back(count);
  if (count > stub.createLimit) return stub.createRefusal;
  for (CK_ULONG i = 0; i < count; i++) {
    if (attrs[i].type == 0x110) {
      const auto* date = static_cast<const uint8_t*>(attrs[i].pValue);
      stub.startDate.assign(date, date + attrs[i].ulValueLen);
    }
  }
  *object = 99;
  return CKR_OK;
}
CK_RV destroy(CK_SESSION_HANDLE, CK_OBJECT_HANDLE object) {
  // Noted before the answer is chosen, so the list holds attempts, including the one that fails.
  stub.destroyed.push_back(object);
  return object == stub.failDestroy ? CKR_DEVICE_ERROR : CKR_OK;
}

class Pkcs11CertStub : public ::testing::Test {
 protected:
  // Certificates and library are set up once for the suite, because generating RSA keys is slow.
  // Any early return leaves started_ false, which makes SetUp skip every test. dir_ is set before
  // the first certificate is made, so the teardown removes the directory even then.
  static void SetUpTestSuite() {
    // Must be a writable array: mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/qv-p11stub-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    for (const char* name : {"decoy", "target"}) {
      if (!makeCert(name, "")) return;
    }
    if (!makeCert("linked", "-addext subjectAltName=URI:http://linked.example/")) return;
    started_ = quilInit() == QUIL_OK;
  }
  static void TearDownTestSuite() {
    if (started_) (void)quilEnd();
    if (!dir_.empty()) (void)std::system(("rm -rf " + dir_).c_str());
  }
  void SetUp() override {
    if (!started_) GTEST_SKIP() << "openssl is not available";
    stub = StubToken{};
    // Slots not assigned below stay null, so code under test that calls another PKCS#11 function
    // needs a stub added here.
    functions_ = CK_FUNCTION_LIST{};
    functions_.C_FindObjectsInit = findInit;
    functions_.C_FindObjects = find;
    functions_.C_FindObjectsFinal = findFinal;
    functions_.C_GetAttributeValue = getAttribute;
    functions_.C_CreateObject = create;
    functions_.C_DestroyObject = destroy;
    info_ = Pkcs11Info{};
    info_.functionList = &functions_;
    info_.hSession = 1;
    device_ = DeviceInfo{};
    device_.type = QUIL_DEVICE_PKCS11;
    device_.deviceSpecific = &info_;
  }
  // Both arguments go into a shell command unquoted. The spaces in extra have to split it into
  // separate options.
  static bool makeCert(const std::string& name, const std::string& extra) {
    const std::string base = dir_ + "/" + name;
    return std::system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + base + ".key -subj /CN=" +
                        name + " -days 30 " + extra + " -outform DER -out " + base +
                        ".der >/dev/null 2>&1")
                           .c_str()) == 0;
  }
  static Bytes der(const std::string& name) {
    std::ifstream in(dir_ + "/" + name + ".der", std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // n certificate objects 1..n, each a decoy but the one at target.
  void certificates(CK_OBJECT_HANDLE n, CK_OBJECT_HANDLE target, CK_OBJECT_HANDLE second = 0) {
    const Bytes decoy = der("decoy"), wanted = der("target");
    // Handles run from 1 in search order, so a handle is also the certificate's place in the walk,
    // and a target or second of 0 matches none.
    for (CK_OBJECT_HANDLE h = 1; h <= n; h++) {
      stub.byClass[CKO_CERTIFICATE].push_back(h);
      stub.values[h] = (h == target || h == second) ? wanted : decoy;
    }
  }
  // Returns -1 if the import set no handle, so callers check before use. The caller must destroy
  // the certificate.
  static int importCert(const Bytes& data) {
    int certificate = -1;
    EXPECT_EQ(quilImportCert(data.data(), static_cast<int>(data.size()), QUIL_UNUSED,
                             &certificate),
              QUIL_OK);
    return certificate;
  }

  static inline std::string dir_;
  static inline bool started_ = false;
  CK_FUNCTION_LIST functions_{};
  Pkcs11Info info_{};
  DeviceInfo device_{};
};

TEST_F(Pkcs11CertStub, WalkLooksAtNoMoreThan256Certificates) {
  // 256 is the last place the walk reaches and 257 the first it doesn't. The third row matches at
  // 3 and 10, so the walk can't stop at its first match.
  const struct {
    CK_OBJECT_HANDLE count, target, second;
    int32_t status;
  } cases[] = {
      {300, 256, 0, QUIL_OK},
      {300, 257, 0, QUIL_ERROR_NOTFOUND},
      {20, 3, 10, QUIL_ERROR_DUPLICATE},
      {20, 0, 0, QUIL_ERROR_NOTFOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + "/" + std::to_string(c.target));
    stub = StubToken{};
    certificates(c.count, c.target, c.second);
    CK_OBJECT_HANDLE object = 0;
    EXPECT_EQ(searchDeviceObjects(&info_, nullptr, &object, QUIL_KEYID_NAME, "target", 6),
              c.status);
    if (c.status == QUIL_OK) {
      EXPECT_EQ(object, c.target);
    }
    EXPECT_LE(stub.findCalls, PKCS11_CERT_WALK_MAX + 1);
    // Only the row with its target at 257 gets here: the walk must stop without asking for the
    // handle that would match.
    if (c.count > PKCS11_CERT_WALK_MAX && c.status != QUIL_OK) {
      EXPECT_EQ(stub.findCalls, PKCS11_CERT_WALK_MAX);
    }
    EXPECT_EQ(stub.finalCalls, 1);  // every search ends, whatever ended it
  }
}

// Each refusal over the template's content leads to a smaller template until one fits or the
// smallest, 9 entries, is refused too. CKR_DEVICE_ERROR isn't about the template, so the last row
// expects a single attempt.
TEST_F(Pkcs11CertStub, RefusedTemplatesAreRetriedWithFewerEntries) {
  // With a holder name and a URL the counts are 12, 11 and 9; without the URL 11 and 9.
  const struct {
    const char* name;
    CK_ULONG limit;
    CK_RV refusal;
    std::vector<CK_ULONG> attempts;
    bool written;
  } cases[] = {
      {"linked", 12, CKR_TEMPLATE_INCONSISTENT, {12}, true},
      {"linked", 11, CKR_ATTRIBUTE_TYPE_INVALID, {12, 11}, true},
      {"linked", 9, CKR_TEMPLATE_INCONSISTENT, {12, 11, 9}, true},
      {"linked", 8, CKR_TEMPLATE_INCONSISTENT, {12, 11, 9}, false},
      {"target", 9, CKR_ATTRIBUTE_TYPE_INVALID, {11, 9}, true},
      {"target", 10, CKR_DEVICE_ERROR, {11}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " limit " + std::to_string(c.limit));
    stub = StubToken{};
    stub.createLimit = c.limit;
    stub.createRefusal = c.refusal;
    const int cert = importCert(der(c.name));
    ASSERT_GE(cert, 0);
    // Implicitly trusted (since an earlier row, perhaps): it needs no key on the token.
    const int trust = quilSetAttribute(cert, QUIL_ATTR_CERT_TRUSTED_IMPLICIT, 1);
    ASSERT_TRUE(trust == QUIL_OK || trust == QUIL_ERROR_DUPLICATE) << trust;
    const int32_t status = updateCertChain(&info_, cert);
    EXPECT_EQ(stub.createAttempts, c.attempts);
    EXPECT_EQ(status == QUIL_OK, c.written) << status;
    // Only rows where a template of 11 or 12 entries was accepted have their start date compared.
    if (c.written && c.limit >= 11) {
      // The start date as openssl reads it from the certificate: YYYYMMDD.
      const std::string file = dir_ + "/" + c.name + ".der";
      FILE* pipe = popen(("openssl x509 -inform DER -in " + file +
                          " -noout -startdate -dateopt iso_8601").c_str(), "r");
      char line[64] = {};
      ASSERT_NE(pipe, nullptr);
      ASSERT_NE(std::fgets(line, sizeof(line), pipe), nullptr);
      pclose(pipe);
      const std::string iso(line + std::strlen("notBefore="));
      // Joins year, month and day from offsets 0, 5 and 8, dropping the hyphens at 4 and 7 and the
      // time after them.
      const std::string expected = iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2);
      EXPECT_EQ(std::string(stub.startDate.begin(), stub.startDate.end()), expected);
    }
    EXPECT_EQ(quilDestroyCert(cert), QUIL_OK);
  }
  // Times GeneralizedTime can't hold give the eight zero bytes.
  CK_DATE date;
  // The filler makes sure the zeros compared below were written by convertDate.
  std::memset(&date, 'x', sizeof(date));
  convertDate(&date, -1);
  EXPECT_EQ(std::memcmp(&date, "\0\0\0\0\0\0\0\0", 8), 0);
}

TEST_F(Pkcs11CertStub, DeletionTriesEveryObject) {
  stub.byClass[CKO_CERTIFICATE] = {10};
  stub.byClass[CKO_PUBLIC_KEY] = {11};
  stub.byClass[CKO_PRIVATE_KEY] = {12};
  stub.ids[10] = {0xAB};
  // The middle object fails, so finding 12 in the list below proves the deletion went on after the
  // error, which is still reported.
  stub.failDestroy = 11;
  EXPECT_EQ(pkcs11DeleteItem(&device_, KEYMGMT_ITEM_PRIVATEKEY, QUIL_KEYID_NAME, "pair", 4),
            QUIL_ERROR_SIGNALLED);
  EXPECT_EQ(stub.destroyed, (std::vector<CK_OBJECT_HANDLE>{10, 11, 12}));

  // Two private keys under the label: nothing at all is destroyed.
  stub.destroyed.clear();
  stub.byClass[CKO_PRIVATE_KEY] = {12, 13};
  EXPECT_EQ(pkcs11DeleteItem(&device_, KEYMGMT_ITEM_PUBLICKEY, QUIL_KEYID_NAME, "pair", 4),
            QUIL_ERROR_DUPLICATE);
  EXPECT_TRUE(stub.destroyed.empty());
  // Both private keys are still there, so this answer instead of QUIL_ERROR_DUPLICATE shows that
  // the key ID type is what gets refused.
  EXPECT_EQ(pkcs11DeleteItem(&device_, KEYMGMT_ITEM_PUBLICKEY, QUIL_IKEYID_KEYID, "pair", 4),
            QUIL_ERROR_INTERNAL);
  stub.byClass.clear();
  EXPECT_EQ(pkcs11DeleteItem(&device_, KEYMGMT_ITEM_SECRETKEY, QUIL_KEYID_NAME, "none", 4),
            QUIL_ERROR_NOTFOUND);
}

}  // namespace
}  // namespace qv

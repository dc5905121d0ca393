// Creating certificate objects: every public type through the exported call and the system
// device, the records they start with, and the constructors' argument rules.
#include "certificates/cert_io.h"
#include "core/api/command.h"
#include "object_test_support.h"

namespace qv {
namespace objtest {
namespace {

using ObjectCreate = CertObjects;

// What a new record of one public type should look like. hasTypeInfo tells whether the type has a
// part of its own behind the common record.
struct TypeCase {
  int32_t type;
  int32_t subtype;
  int32_t version;
  bool hasTypeInfo;
};
// Certificates and chains start at version 3, attribute certificates at 2 and the rest at 1. PKCS
// #10 requests and CMS attributes are the two without a part of their own. A new public type needs
// a row here to be tested.
constexpr TypeCase kTypes[] = {
    {QUIL_CERTTYPE_CERTIFICATE, SUBTYPE_CERT_CERT, 3, true},
    {QUIL_CERTTYPE_ATTRIBUTE_CERT, SUBTYPE_CERT_ATTRCERT, 2, true},
    {QUIL_CERTTYPE_CERTCHAIN, SUBTYPE_CERT_CERTCHAIN, 3, true},
    {QUIL_CERTTYPE_PKCS10_REQUEST, SUBTYPE_CERT_PKCS10REQ, 1, false},
    {QUIL_CERTTYPE_CRMF_REQUEST, SUBTYPE_CERT_CRMFREQ, 1, true},
    {QUIL_CERTTYPE_REVOCATION_REQUEST, SUBTYPE_CERT_REVREQ, 1, true},
    {QUIL_CERTTYPE_CRL, SUBTYPE_CERT_CRL, 1, true},
    {QUIL_CERTTYPE_CMS_ATTRIBUTES, SUBTYPE_CERT_CMSATTR, 1, false},
    {QUIL_CERTTYPE_RTCS_REQUEST, SUBTYPE_CERT_RTCSREQ, 1, true},
    {QUIL_CERTTYPE_RTCS_RESPONSE, SUBTYPE_CERT_RTCSRESP, 1, true},
    {QUIL_CERTTYPE_OCSP_REQUEST, SUBTYPE_CERT_OCSPREQ, 1, true},
    {QUIL_CERTTYPE_OCSP_RESPONSE, SUBTYPE_CERT_OCSPRESP, 1, true},
    {QUIL_CERTTYPE_PKIUSER, SUBTYPE_CERT_PKIUSER, 1, true},
};

TEST_F(ObjectCreate, EveryPublicTypeStartsEmptyWithItsOwnPart) {
  for (const TypeCase& c : kTypes) {
    int certificate = -1;
    ASSERT_EQ(quilCreateCert(&certificate, QUIL_UNUSED, c.type), QUIL_OK) << c.type;
    int32_t subtype = 0;
    EXPECT_EQ(krnlSendMessage(certificate, internalMessage(MSG_GET_ATTRIBUTE), &subtype,
                              QUIL_IATTR_SUBTYPE),
              QUIL_OK);
    EXPECT_EQ(subtype, c.subtype) << c.type;
    {
      // The block releases the record before quilDestroyCert is called on the same object.
      HeldCert record(certificate);
      ASSERT_TRUE(record.held());
      EXPECT_TRUE(sanityCheckCert(record.get())) << c.type;
      EXPECT_EQ(record->type, c.type);
      EXPECT_EQ(record->version, c.version) << c.type;
      EXPECT_EQ(record->typeInfo.get() != nullptr, c.hasTypeInfo) << c.type;
      EXPECT_EQ(record->objectHandle, certificate);
      EXPECT_EQ(record->ownerHandle, DEFAULT_USER_HANDLE);
      EXPECT_EQ(record->keyContext, -1);
      // This pointer leads back into the record itself, so a record copied byte for byte to
      // another address would still select the old one's subject.
      EXPECT_EQ(record->selection.dnList, &record->subjectDn);
      EXPECT_EQ(record->encodedObject, nullptr);
      // The part lies inside the record's own allocation, right behind it.
      if (c.hasTypeInfo) {
        const auto* base = reinterpret_cast<const uint8_t*>(record.get());
        const auto* part = static_cast<const uint8_t*>(record->typeInfo.get());
        EXPECT_GE(part, base + sizeof(CertificateInfo));
        // The 64 bytes leave room for alignment padding between the record and its part, so the
        // test doesn't fix an exact offset.
        EXPECT_LT(part, base + sizeof(CertificateInfo) + 64);
      }
      // The three lookups give null for a type without that part, so each block runs only for the
      // types that have it.
      if (const CertCertInfo* cert = certCertInfo(record.get())) {
        EXPECT_EQ(cert->trustedUsage, -1);
        EXPECT_EQ(cert->chainPos, -1);
        EXPECT_EQ(cert->chainEnd, 0);
      }
      if (const CertRevInfo* rev = certRevInfo(record.get())) {
        // An empty list has to be null and still valid. isValid is asked separately because a null
        // pointer alone wouldn't show that the pointer's own check holds.
        EXPECT_TRUE(rev->revocations.isValid());
        EXPECT_EQ(rev->revocations.get(), nullptr);
      }
      if (const CertValInfo* val = certValInfo(record.get())) {
        EXPECT_TRUE(val->validities.isValid());
        EXPECT_EQ(val->validities.get(), nullptr);
      }
    }
    EXPECT_EQ(quilDestroyCert(certificate), QUIL_OK);
  }
}

TEST_F(ObjectCreate, ImportOnlyTypesAreRefused) {
  // Walks the internal types by number, so these constants have to stay consecutive.
  for (int32_t type = QUIL_ICERTTYPE_CMS_CERTSET; type <= QUIL_ICERTTYPE_REVINFO; type++) {
    int certificate = 99;
    // The layers refuse the same type in different ways: the exported call blames its third
    // parameter, while the system device and the constructor answer QUIL_ERROR_NOTAVAIL.
    EXPECT_EQ(quilCreateCert(&certificate, QUIL_UNUSED, type), QUIL_ERROR_PARAM3) << type;
    CreateObjectInfo info;
    setMessageCreateObjectInfo(&info, type);
    EXPECT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT), &info,
                              OBJTYPE_CERTIFICATE),
              QUIL_ERROR_NOTAVAIL)
        << type;
    EXPECT_EQ(info.objectHandle, -1);
    CertificateInfo* record = nullptr;
    EXPECT_EQ(createCertificateInfo(&record, DEFAULT_USER_HANDLE, type), QUIL_ERROR_NOTAVAIL);
    EXPECT_EQ(record, nullptr);
  }
}

TEST_F(ObjectCreate, ConstructorsCheckTheirArguments) {
  CertificateInfo* record = nullptr;
  EXPECT_EQ(createCertificateInfo(&record, 0, QUIL_CERTTYPE_CERTIFICATE), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(createCertificateInfo(&record, DEFAULT_USER_HANDLE, 0), QUIL_ERROR_INTERNAL);
  // 17 lies outside the known types and gives QUIL_ERROR_INTERNAL, unlike an import-only type,
  // which is known but can't be created.
  EXPECT_EQ(createCertificateInfo(&record, DEFAULT_USER_HANDLE, 17), QUIL_ERROR_INTERNAL);

  struct Case {
    const char* what;
    int32_t intArg1, intArg2;
    const void* strArg1;
    int32_t strArgLen1;
    const void* auxData;
    int32_t auxValue;
  };
  static const uint8_t data[64] = {0x30};
  // Apart from the two type rows, each starts from type 1 with the rest empty and sets what its
  // label names. A length without a pointer is refused just as data with one is.
  const Case cases[] = {
      {"type 0", 0, 0, nullptr, 0, nullptr, 0},      {"type 17", 17, 0, nullptr, 0, nullptr, 0},
      {"intArg2", 1, 3, nullptr, 0, nullptr, 0},     {"encoded data", 1, 0, data, 64, nullptr, 0},
      {"data length", 1, 0, nullptr, 4, nullptr, 0}, {"aux data", 1, 0, nullptr, 0, data, 0},
      {"aux value", 1, 0, nullptr, 0, nullptr, 1},
  };
  for (const Case& c : cases) {
    CreateObjectInfo info;
    setMessageCreateObjectInfo(&info, c.intArg1);
    // An owner of 0 is refused on its own, as shown above. A real owner makes sure that a row
    // fails because of its own argument.
    info.ownerHandle = DEFAULT_USER_HANDLE;
    info.intArg2 = c.intArg2;
    info.strArg1 = c.strArg1;
    info.strArgLen1 = c.strArgLen1;
    EXPECT_EQ(createCertificate(&info, c.auxData, c.auxValue), QUIL_ERROR_INTERNAL) << c.what;
    EXPECT_EQ(info.objectHandle, -1) << c.what;
  }
}

TEST_F(ObjectCreate, IndirectCreationTakesOptionsOrAKeyId) {
  TempDir dir;
  // A failing openssl fails this test instead of skipping it, since ObjectCreate has no check for
  // a usable certificate in its SetUp.
  ASSERT_TRUE(runCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir.file("k.pem") +
                         " -outform DER -out " + dir.file("c.der") +
                         " -subj '/C=US/CN=indirect' -days 30"));
  const Bytes der = readFile(dir.file("c.der"));
  static const uint8_t keyId[20] = {1, 2, 3};
  // keyIdType goes into intArg2, options into intArg3 and id into strArg2. The order matters,
  // because an option put into intArg2 is taken for a key-ID type.
  struct Case {
    const char* what;
    int32_t type, keyIdType, options;
    int32_t encodedLength;  // of the certificate's DER; 0 for none
    const void* id;
    int32_t idLength;
    int32_t expected;
  };
  const int32_t n = static_cast<int32_t>(der.size());
  // Type 0 leaves it to the import to recognise the certificate. 0x208 is 0x200 plus the accepted
  // 0x08, so a good bit doesn't excuse one above 511. The 16-byte row points at real DER and is
  // refused for its length.
  const Case cases[] = {
      {"type recognised", 0, 0, 0, n, nullptr, 0, QUIL_OK},
      {"certificate, key as data", 1, 0, 0x08, n, nullptr, 0, QUIL_OK},
      {"certificate for encryption", 1, 0, 0x20, n, nullptr, 0, QUIL_OK},
      // Options in intArg2 read as a key-ID type without an ID.
      {"options in intArg2", 1, 8, 0, n, nullptr, 0, QUIL_ERROR_INTERNAL},
      {"unknown option bit", 1, 0, 0x01, n, nullptr, 0, QUIL_ERROR_INTERNAL},
      {"option above 511", 1, 0, 0x208, n, nullptr, 0, QUIL_ERROR_INTERNAL},
      {"options beside a key ID", 14, 3, 0x08, n, keyId, 20, QUIL_ERROR_INTERNAL},
      {"key ID too short", 14, 3, 0, n, keyId, 2, QUIL_ERROR_INTERNAL},
      {"key ID without key-ID type", 1, 0, 0, n, keyId, 20, QUIL_ERROR_INTERNAL},
      {"other key-ID type", 14, QUIL_IKEYID_CERTID, 0, n, keyId, 20, QUIL_ERROR_INTERNAL},
      {"no data", 1, 0, 0, 0, nullptr, 0, QUIL_ERROR_INTERNAL},
      {"16 bytes of data", 1, 0, 0, 16, nullptr, 0, QUIL_ERROR_INTERNAL},
      {"type 17", 17, 0, 0, n, nullptr, 0, QUIL_ERROR_INTERNAL},
  };
  for (const Case& c : cases) {
    CreateObjectInfo info;
    setMessageCreateObjectInfo(&info, c.type);
    info.ownerHandle = DEFAULT_USER_HANDLE;
    info.intArg2 = c.keyIdType;
    info.intArg3 = c.options;
    info.strArg1 = c.encodedLength > 0 ? der.data() : nullptr;
    info.strArgLen1 = c.encodedLength;
    info.strArg2 = c.id;
    info.strArgLen2 = c.idLength;
    EXPECT_EQ(createCertificateIndirect(&info, nullptr, 0), c.expected) << c.what;
    // A refused call must leave no handle behind. There is no object to look at or release then,
    // so the loop moves on.
    if (c.expected != QUIL_OK) {
      EXPECT_EQ(info.objectHandle, -1) << c.what;
      continue;
    }
    // An imported object holds the encoding it came from, and the key-as-data option shows.
    {
      HeldCert record(info.objectHandle);
      ASSERT_TRUE(record.held()) << c.what;
      EXPECT_EQ(record->type, QUIL_CERTTYPE_CERTIFICATE);
      EXPECT_EQ(Bytes(record->encodedObject, record->encodedObject + record->encodedObjectLength),
                der);
      // Checked in both directions: the row with 0x20 has to leave the flag clear, so it can't be
      // set by just any option.
      EXPECT_EQ(certHasFlag(record.get(), CERTFLAG_KEY_AS_DATA), (c.options & 0x08) != 0);
    }
    // Drops the reference the constructor left with the caller, once the block above has let go of
    // the record.
    EXPECT_EQ(krnlSendNotifier(info.objectHandle, internalMessage(MSG_DEC_REFCOUNT)), QUIL_OK);
  }
  CreateObjectInfo info;
  setMessageCreateObjectInfo(&info, 0);
  info.strArg1 = der.data();
  info.strArgLen1 = n;
  EXPECT_EQ(createCertificateIndirect(&info, der.data(), 0), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(createCertificateIndirect(&info, nullptr, 1), QUIL_ERROR_INTERNAL);
}

TEST_F(ObjectCreate, ChainFetchChecksItsArgumentsFirst) {
  static const uint8_t keyId[20] = {9};
  int hash = -1;
  // A hash context is a valid handle but holds no certificates. With it as the source, each
  // refused row has only the one bad argument it names.
  ASSERT_EQ(quilCreateContext(&hash, QUIL_UNUSED, QUIL_ALGO_SHA2), QUIL_OK);
  struct Case {
    const char* what;
    int32_t source, keyIdType, length, options;
  };
  // keyId has only 20 bytes, so the row with 16384 also needs the length to be refused before any
  // of the ID is read.
  const Case refused[] = {
      {"source 1", 1, QUIL_IKEYID_KEYID, 20, 0},
      {"source 1024", 1024, QUIL_IKEYID_KEYID, 20, 0},
      {"key-ID type 0", hash, 0, 20, 0},
      {"key-ID type 9", hash, 9, 20, 0},
      {"empty key ID", hash, QUIL_IKEYID_KEYID, 0, 0},
      {"key ID of 16384 bytes", hash, QUIL_IKEYID_KEYID, 16384, 0},
      {"option bit 0x04", hash, QUIL_IKEYID_KEYID, 20, 0x04},
      {"options of 512", hash, QUIL_IKEYID_KEYID, 20, 0x200},
  };
  for (const Case& c : refused) {
    int32_t handle = 99;
    EXPECT_EQ(iQuilImportCertIndirect(&handle, c.source, c.keyIdType, keyId, c.length, c.options),
              QUIL_ERROR_INTERNAL)
        << c.what;
  }
  // Good arguments reach the chain assembly, which finds no certificates in a hash context.
  int32_t handle = 99;
  const int32_t status =
      iQuilImportCertIndirect(&handle, hash, QUIL_IKEYID_KEYID, keyId, 20, 0x08 | 0x40);
  // The exact status is left open. It has to be an error, but not QUIL_ERROR_INTERNAL, which would
  // mean that the arguments themselves were refused.
  EXPECT_LT(status, 0);
  EXPECT_NE(status, QUIL_ERROR_INTERNAL);
  // handle went in as 99, so -1 shows that the call resets it when the fetch fails.
  EXPECT_EQ(handle, -1);
  EXPECT_EQ(quilDestroyContext(hash), QUIL_OK);
}

}  // namespace
}  // namespace objtest
}  // namespace qv

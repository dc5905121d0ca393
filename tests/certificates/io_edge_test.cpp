// The readers' edge cases on openssl objects changed one field at a time: what is refused, on
// which field, and what an accepted one reads as.
#include <cstdlib>
#include <cstring>

#include "certificates/cert_io.h"
#include "certificates/entries.h"
#include "core/services/object_stream.h"
#include "encodings/asn1.h"
#include "tests/certificates/io_test_support.h"

namespace qv::iotest {
namespace {

// Runs prepared objects through the import call and through the body readers beneath it, and
// checks status, error locus and the values read. Import takes raw bytes and gives back a handle,
// whose fields are fetched by kernel messages or by acquiring the object. The direct path builds a
// record by hand, gives it a copy of the data and calls the reader for its type, because a refused
// import leaves no object to inspect. Several tests compare the count of live objects before and
// after, so every path has to release what it made.
class IoEdge : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // A trial creation finds out whether certificate objects are available. The pointer stays null
    // when nothing was created, so the object is discarded only if there is one.
    CertificateInfo* probe = nullptr;
    if (createCertificateInfo(&probe, DEFAULT_USER_HANDLE, QUIL_CERTTYPE_CERTIFICATE) ==
        QUIL_ERROR_NOTAVAIL) {
      GTEST_SKIP() << "the certificate object isn't built yet";
    }
    if (probe != nullptr) discard(probe->objectHandle);
  }
  // For records that come straight from createCertificateInfo. Handles given out by import are
  // released with MSG_DEC_REFCOUNT instead.
  static void discard(int32_t handle) {
    int32_t zero = 0;
    (void)krnlSendNotifier(handle, internalMessage(MSG_DESTROY));
    (void)krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &zero, QUIL_IATTR_STATUS);
  }
  // The body reader run on a record of its own, so the locus it leaves can be seen.
  static int32_t readDirect(const Bytes& der, int32_t type, int32_t* locus) {
    CertificateInfo* certInfo = nullptr;
    int32_t status = createCertificateInfo(&certInfo, DEFAULT_USER_HANDLE, type);
    // No record exists at this point, so the caller's locus is left as it was.
    if (statusError(status)) return status;
    // The record gets its own heap copy, and the stream below reads from that copy and not from
    // the caller's vector. The copy stays with the record and isn't freed here.
    certInfo->encodedObject = static_cast<uint8_t*>(std::malloc(der.size()));
    std::memcpy(certInfo->encodedObject, der.data(), der.size());
    certInfo->encodedObjectLength = static_cast<int32_t>(der.size());
    Stream stream;
    sMemConnect(&stream, certInfo->encodedObject, certInfo->encodedObjectLength);
    int32_t length = 0;
    // The reader expects to start inside the object, so the outer SEQUENCE header is consumed
    // first. If that fails the reader isn't run.
    status = readLongSequence(&stream, &length);
    if (statusOK(status)) status = getCertReadFunction(type)(&stream, certInfo);
    (void)sMemDisconnect(&stream);
    *locus = certInfo->errorLocus;
    // Reading a public key may have created a context, and -1 means there is none. It is an object
    // of its own, so without this release the live count in the callers would not return to its
    // start. The locus has been copied out already because the record is gone after discard.
    if (certInfo->keyContext != -1) {
      (void)krnlSendNotifier(certInfo->keyContext, internalMessage(MSG_DEC_REFCOUNT));
    }
    discard(certInfo->objectHandle);
    return status;
  }
  static int32_t import(const Bytes& data, int32_t* handle, int32_t type = 0) {
    return importCert(data.data(), static_cast<int32_t>(data.size()), handle, DEFAULT_USER_HANDLE,
                      0, nullptr, 0, 0, type);
  }
  // Returns an empty vector on failure, so comparing with a non-empty expected value also catches
  // a failed read. Values longer than 256 bytes don't fit.
  static Bytes attributeString(int32_t handle, int32_t attribute) {
    Bytes value(256);
    MessageData msg{value.data(), static_cast<int32_t>(value.size())};
    if (statusError(krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msg,
                                    attribute))) {
      return {};
    }
    // The call replaces the buffer size in msg.length with the length of the value, and the vector
    // is cut to that.
    value.resize(static_cast<size_t>(msg.length));
    return value;
  }
  // The status is dropped, and -1 is what remains if the call writes nothing.
  static int32_t attribute(int32_t handle, int32_t attribute) {
    int32_t value = -1;
    (void)krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE), &value, attribute);
    return value;
  }
};

TEST_F(IoEdge, RefusedOnTheirField) {
  const struct {
    const char* file;
    int32_t type;
    int32_t status;
    int32_t locus;
  } cases[] = {
      {"cert_version3.der", QUIL_CERTTYPE_CERTIFICATE, QUIL_ERROR_BADDATA, QUIL_ATTR_CERT_VERSION},
      {"cert_serial_65.der", QUIL_CERTTYPE_CERTIFICATE, QUIL_ERROR_BADDATA,
       QUIL_ATTR_CERT_SERIALNUMBER},
      {"crl_gentime.der", QUIL_CERTTYPE_CRL, QUIL_ERROR_BADDATA, QUIL_ATTR_CERT_THISUPDATE},
      {"csr_version1.der", QUIL_CERTTYPE_PKCS10_REQUEST, QUIL_ERROR_BADDATA, QUIL_ATTR_CERT_VERSION},
      {"crmf_junk9.der", QUIL_CERTTYPE_CRMF_REQUEST, QUIL_ERROR_BADDATA, 0},
      {"crmf_raverified.der", QUIL_CERTTYPE_CRMF_REQUEST, QUIL_ERROR_BADDATA, 0},
  };
  // Taken before any object is made, so the comparison at the end covers both the direct reads and
  // the imports.
  const int32_t before = liveObjects();
  for (const auto& c : cases) {
    const Bytes der = object(c.file);
    ASSERT_FALSE(der.empty()) << c.file;
    int32_t locus = 0;
    EXPECT_EQ(readDirect(der, c.type, &locus), c.status) << c.file;
    // A zero locus in the table means that the field isn't compared, not that it must be zero.
    if (c.locus != 0) {
      EXPECT_EQ(locus, c.locus) << c.file;
    }
    // Through import: the same refusal, and nothing left behind.
    int32_t handle = 0;
    // The handle starts at 0, so finding -1 afterwards shows that import itself reset it on
    // refusal.
    EXPECT_EQ(import(der, &handle), c.status) << c.file;
    EXPECT_EQ(handle, -1) << c.file;
  }
  EXPECT_EQ(liveObjects(), before);
}

TEST_F(IoEdge, AcceptedAndHowTheyRead) {
  const int32_t before = liveObjects();
  // A value of -1 for version or selfSigned leaves that check out, as an empty serial does. The
  // serials are the content bytes of the INTEGER, so 255 keeps its leading zero: 00 FF.
  const struct {
    const char* file;
    Bytes serial;  // empty: not compared
    int32_t version;
    int32_t selfSigned;
  } cases[] = {
      {"v1.der", {0x12, 0x34}, 1, FALSE_WORD},
      {"cert_serial_zero.der", {0x00}, 3, FALSE_WORD},
      // The sign stays: -1 and 255 are different serials.
      {"cert_serial_minus1.der", {0xFF}, 3, FALSE_WORD},
      {"cert_serial_255.der", {0x00, 0xFF}, 3, FALSE_WORD},
      {"cert_serial_64.der", {}, 3, FALSE_WORD},
      {"ca.der", {}, 3, TRUE_WORD},
      {"csr_sha1_outer.der", {}, -1, TRUE_WORD},
      {"crmf_junk7.der", {}, -1, -1},
      {"crl_empty.der", {}, 2, -1},  // crlNumber makes it v2
  };
  for (const auto& c : cases) {
    int32_t handle = -1;
    ASSERT_EQ(import(object(c.file), &handle), QUIL_OK) << c.file;
    if (!c.serial.empty()) {
      EXPECT_EQ(attributeString(handle, QUIL_ATTR_CERT_SERIALNUMBER), c.serial) << c.file;
    }
    if (c.version > 0) {
      EXPECT_EQ(attribute(handle, QUIL_ATTR_CERT_VERSION), c.version) << c.file;
    }
    if (c.selfSigned != -1) {
      // Compared as true or false, so any non-zero answer counts as self-signed.
      EXPECT_EQ(attribute(handle, QUIL_ATTR_CERT_SELFSIGNED) != FALSE_WORD,
                c.selfSigned == TRUE_WORD)
          << c.file;
    }
    (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
  }
  EXPECT_EQ(liveObjects(), before);
}

// An INTEGER without content is no DER, so import's strict check refuses it first; the reader
// itself, as import at compliance level 0 runs it, makes it a single zero byte.
TEST_F(IoEdge, EmptySerialReadsAsZero) {
  const Bytes der = object("cert_serial_empty.der");
  int32_t handle = 0;
  // The strict path. The rest of the test gives the same bytes to the reader directly.
  EXPECT_EQ(import(der, &handle), QUIL_ERROR_BADDATA);
  CertificateInfo* certInfo = nullptr;
  // The same steps as readDirect, written out because the record has to stay alive while its
  // fields are checked.
  ASSERT_EQ(createCertificateInfo(&certInfo, DEFAULT_USER_HANDLE, QUIL_CERTTYPE_CERTIFICATE),
            QUIL_OK);
  certInfo->encodedObject = static_cast<uint8_t*>(std::malloc(der.size()));
  std::memcpy(certInfo->encodedObject, der.data(), der.size());
  certInfo->encodedObjectLength = static_cast<int32_t>(der.size());
  Stream stream;
  sMemConnect(&stream, certInfo->encodedObject, certInfo->encodedObjectLength);
  int32_t length = 0;
  ASSERT_EQ(readLongSequence(&stream, &length), QUIL_OK);
  EXPECT_EQ(getCertReadFunction(QUIL_CERTTYPE_CERTIFICATE)(&stream, certInfo), QUIL_OK);
  (void)sMemDisconnect(&stream);
  // Points into the record, so it may be used only until the discard at the end.
  const CertCertInfo* certPart = certCertInfo(certInfo);
  ASSERT_NE(certPart, nullptr);
  // The empty INTEGER has become one byte of value 0, so later code finds a serial with a length
  // of at least 1.
  ASSERT_EQ(certPart->serialNumberLength, 1);
  EXPECT_EQ(certPart->serialNumber[0], 0);
  EXPECT_EQ(certInfo->version, 1);
  if (certInfo->keyContext != -1) {
    (void)krnlSendNotifier(certInfo->keyContext, internalMessage(MSG_DEC_REFCOUNT));
  }
  discard(certInfo->objectHandle);
}

// Option 8 through the stream helper: the certificate keeps its key as data, with no context.
TEST_F(IoEdge, DataOnlyFromStream) {
  const Bytes der = object("v3.der");
  Stream stream;
  sMemConnect(&stream, der.data(), static_cast<int32_t>(der.size()));
  int32_t handle = -1;
  // Counted before the import. A key context would be a second object, so a rise of exactly one
  // proves that none was made.
  const int32_t before = liveObjects();
  ASSERT_EQ(importCertFromStream(&stream, &handle, DEFAULT_USER_HANDLE, QUIL_CERTTYPE_CERTIFICATE,
                                 static_cast<int32_t>(der.size()), CERTSTREAM_OPTION_DATAONLY),
            QUIL_OK);
  (void)sMemDisconnect(&stream);
  EXPECT_EQ(liveObjects(), before + 1);  // the certificate alone
  void* objectPtr = nullptr;
  // Acquiring gives direct access to the record, and the pointer is used only until the matching
  // release below. The release comes before the reference is dropped.
  ASSERT_EQ(krnlAcquireObject(handle, OBJTYPE_CERTIFICATE, &objectPtr, QUIL_ERROR_INTERNAL), 0);
  const auto* certInfo = static_cast<const CertificateInfo*>(objectPtr);
  // No context, yet the algorithm is known: the reader still identified the key and the flag
  // records that it is held as data.
  EXPECT_EQ(certInfo->keyContext, -1);
  EXPECT_EQ(certInfo->keyAlgorithm, QUIL_ALGO_RSA);
  EXPECT_TRUE(certHasFlag(certInfo, CERTFLAG_KEY_AS_DATA));
  EXPECT_EQ(krnlReleaseObject(handle), 0);
  (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
  EXPECT_EQ(liveObjects(), before);
}

// Below 256 bytes only a named type imports; detection needs more.
TEST_F(IoEdge, ShortObjectsNeedTheirType) {
  const Bytes request = object("ocsp_req.der");
  // Guards the premise of the test: a request of 256 bytes or more would not reach the underflow
  // answer.
  ASSERT_LT(request.size(), 256u);
  int32_t handle = -1;
  EXPECT_EQ(import(request, &handle), QUIL_ERROR_UNDERFLOW);
  EXPECT_EQ(handle, -1);
  // The same bytes with the type named, so the earlier refusal was about detection and not about
  // the content.
  ASSERT_EQ(import(request, &handle, QUIL_CERTTYPE_OCSP_REQUEST), QUIL_OK);
  (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
}

// Serial, names and dates as openssl prints them.
TEST_F(IoEdge, FieldsAgreeWithOpenssl) {
  for (const char* name : {"v1", "v3", "rsa4096", "dsa"}) {
    int32_t handle = -1;
    ASSERT_EQ(import(object(std::string(name) + ".der"), &handle), QUIL_OK) << name;
    // import reads the DER file and openssl the PEM file of the same name, so the two must hold
    // the same certificate.
    const std::string serialLine =
        runCommand("openssl x509 -noout -serial -in " + objectDir() + "/" + name + ".pem");
    const Bytes serial = attributeString(handle, QUIL_ATTR_CERT_SERIALNUMBER);
    std::string hex;
    // Two upper-case digits for each byte, high half first, to match openssl's spelling: 12 34
    // gives the line serial=1234.
    for (const uint8_t b : serial) {
      static const char* digits = "0123456789ABCDEF";
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    EXPECT_EQ("serial=" + hex + "\n", serialLine) << name;
    const std::string dates = runCommand("openssl x509 -noout -startdate -enddate -dateopt iso_8601 -in " +
                                         objectDir() + "/" + name + ".pem");
    // The time arrives as a 64-bit count of seconds through the string message, so the message
    // describes the variable as an 8-byte buffer.
    int64_t from = 0;
    MessageData msg{&from, sizeof(from)};
    ASSERT_EQ(krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msg,
                              QUIL_ATTR_CERT_VALIDFROM),
              QUIL_OK);
    char text[32];
    const time_t t = static_cast<time_t>(from);
    struct tm tmValue;
    // Converted in UTC, because openssl's line ends in Z. Local time would fail wherever the zone
    // differs.
    gmtime_r(&t, &tmValue);
    // Spells the time as -dateopt iso_8601 does. Zero seconds would give 1970-01-01 00:00:00Z, 20
    // characters, which fits the buffer.
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%SZ", &tmValue);
    EXPECT_NE(dates.find(std::string("notBefore=") + text), std::string::npos) << name << dates;
    (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
  }
}

TEST_F(IoEdge, LongCrlImportsWholeButNotAsText) {
  const Bytes der = object("crl_10000.der");
  // The object must be beyond 16 KB for the test to mean anything, as shorter ones don't meet the
  // limit.
  ASSERT_GT(der.size(), 16384u);
  int32_t handle = -1;
  ASSERT_EQ(import(der, &handle), QUIL_OK);
  // Every entry is there.
  void* objectPtr = nullptr;
  ASSERT_EQ(krnlAcquireObject(handle, OBJTYPE_CERTIFICATE, &objectPtr, QUIL_ERROR_INTERNAL),
            QUIL_OK);
  const CertRevInfo* revPart = certRevInfo(static_cast<CertificateInfo*>(objectPtr));
  ASSERT_NE(revPart, nullptr);
  int32_t count = 0;
  // The bound of 20000 ends the loop if the list were ever linked into a circle; the count would
  // then be wrong and not hang the test.
  for (const RevocationInfo* entry = revPart->revocations.get(); entry != nullptr && count < 20000;
       entry = entry->next.get()) {
    count++;
  }
  EXPECT_EQ(krnlReleaseObject(handle), QUIL_OK);
  EXPECT_EQ(count, 10000);
  (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
  // Its text form decodes to more than 16383 bytes.
  EXPECT_EQ(import(toBytes(pemOf(der, "X509 CRL")), &handle), QUIL_ERROR_OVERFLOW);
  // The handle still held the released CRL's value, so -1 shows that the refused import overwrote
  // it.
  EXPECT_EQ(handle, -1);
  // Other types beyond 16 KB are refused.
  Bytes longCert = der;
  // These are still the CRL's bytes. With the certificate type named they are refused for their
  // size, so the allowance for long objects depends on the requested type.
  EXPECT_EQ(import(longCert, &handle, QUIL_CERTTYPE_CERTIFICATE), QUIL_ERROR_OVERFLOW);
}

}  // namespace
}  // namespace qv::iotest

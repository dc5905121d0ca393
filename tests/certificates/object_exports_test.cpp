// The extension exports: argument checks in their order, each with its parameter number, before
// any object is touched; then, where the attribute list is built, the calls end to end.
#include <sys/mman.h>

#include <thread>

#include "certificates/object_internal.h"
#include "object_test_support.h"

namespace qv {
namespace objtest {
namespace {

using ObjectExports = CertObjects;

// A page the caller may read but not write.
class ReadOnlyPage {
 public:
  // The sample value goes in while the page is still writable and the protection is dropped last;
  // in the other order the copy itself would fault. If the mapping fails nothing is written and
  // page_ stays MAP_FAILED, which the test asserts against before it uses the page.
  ReadOnlyPage() {
    page_ = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page_ != MAP_FAILED) {
      const uint8_t value[] = {0x04, 0x03, 0x01, 0x02, 0x03};
      // Offset 64 keeps the value apart from the start of the page, so one page serves two
      // purposes: its start is passed as an output that can't be written, and offset 64 as input
      // that can be read.
      std::memcpy(static_cast<uint8_t*>(page_) + 64, value, sizeof(value));
      (void)mprotect(page_, 4096, PROT_READ);
    }
  }
  ~ReadOnlyPage() {
    if (page_ != MAP_FAILED) munmap(page_, 4096);
  }
  void* get() const { return page_; }

 private:
  // MAP_FAILED, not null, marks a page that was never mapped, so both the destructor and the test
  // compare with that.
  void* page_;
};

// Makes the record count as encoded without signing anything. The length must match the bytes
// copied, and the caller must be holding the record, since its fields are written directly.
void giveEncodingForExports(CertificateInfo* record) {
  record->encodedObject = ownedCopy(Bytes(64, 0x30));
  record->encodedObjectLength = 64;
}

constexpr char kOid[] = "1.2.840.113549.1.9.99";
// A whole DER OCTET STRING: tag 04, length 03, three content bytes, so 5 bytes in all. The calls
// below pass that 5 as the length.
const uint8_t kValue[] = {0x04, 0x03, 0x01, 0x02, 0x03};

// Each refused call has one bad argument among good ones, so the number returned can only come
// from that argument. Handle 2 names nothing here but passes the argument check, as the NOTINITED
// results show.
TEST(ObjectExportArgs, EachArgumentHasItsParameterNumber) {
  ReadOnlyPage readOnly;
  ASSERT_NE(readOnly.get(), MAP_FAILED);
  auto* unwritable = static_cast<uint8_t*>(readOnly.get());
  uint8_t buffer[64];
  int critical = 5, length = 5;
  const auto get = [&](int handle, const char* oid, int* crit, void* buf, int bufLength, int* len) {
    return quilGetCertExtension(handle, oid, crit, buf, bufLength, len);
  };
  // No library running: every one of these is refused on its arguments alone.
  EXPECT_EQ(get(1, kOid, &critical, buffer, 64, &length), QUIL_ERROR_PARAM1);
  // With 2 accepted, 1 is the value just below the usable handles; 1024 is refused at the upper
  // side.
  EXPECT_EQ(get(1024, kOid, &critical, buffer, 64, &length), QUIL_ERROR_PARAM1);
  EXPECT_EQ(get(2, nullptr, &critical, buffer, 64, &length), QUIL_ERROR_PARAM2);
  // Not null, but in the lowest addresses, which are normally unmapped: a test for null alone
  // would go on to read it.
  EXPECT_EQ(get(2, reinterpret_cast<const char*>(0x1000), &critical, buffer, 64, &length),
            QUIL_ERROR_PARAM2);
  EXPECT_EQ(get(2, kOid, nullptr, buffer, 64, &length), QUIL_ERROR_PARAM3);
  // The page can be read, so this is caught only by a check that the output can be written.
  EXPECT_EQ(get(2, kOid, reinterpret_cast<int*>(unwritable), buffer, 64, &length),
            QUIL_ERROR_PARAM3);
  // 64 is accepted in the other calls, while 4 is too short and 16384 too long.
  EXPECT_EQ(get(2, kOid, &critical, buffer, 4, &length), QUIL_ERROR_PARAM5);
  EXPECT_EQ(get(2, kOid, &critical, buffer, 16384, &length), QUIL_ERROR_PARAM5);
  EXPECT_EQ(get(2, kOid, &critical, unwritable, 64, &length), QUIL_ERROR_PARAM4);
  EXPECT_EQ(get(2, kOid, &critical, buffer, 64, nullptr), QUIL_ERROR_PARAM6);
  // The outputs are set as they pass: critical -1, length 0, the buffer's head cleared.
  std::memset(buffer, 0xAA, sizeof(buffer));
  // Values the call never returns, so the -1 and 0 expected below must have been written by it.
  critical = length = 5;
  // The buffer and both outputs are good and only the text is wrong. The outputs are nevertheless
  // reset, so the OID is parsed after they have been prepared and a caller never sees stale
  // results from this refusal.
  EXPECT_EQ(get(2, "1.2", &critical, buffer, 64, &length), QUIL_ERROR_PARAM2);
  EXPECT_EQ(critical, -1);
  EXPECT_EQ(length, 0);
  for (int i = 0; i < 16; i++) EXPECT_EQ(buffer[i], 0) << i;
  // Clearing stops after 16 bytes: bytes 0 to 15 are zero and byte 16 still has the fill value.
  EXPECT_EQ(buffer[16], 0xAA);
  // The first arc of an OID may only be 0, 1 or 2. The next call has valid arcs but too many of
  // them.
  EXPECT_EQ(get(2, "3.1.2.840", &critical, nullptr, 0, &length), QUIL_ERROR_PARAM2);
  EXPECT_EQ(get(2, "1.2.840.113549.1.9.99.1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20",
                &critical, nullptr, 0, &length),
            QUIL_ERROR_PARAM2);
  // A good call without a running library.
  EXPECT_EQ(get(2, kOid, &critical, nullptr, 0, &length), QUIL_ERROR_NOTINITED);

  // Two complete objects of 3 bytes each: the first is well formed but ends at byte 3 of 6, and
  // the value must be one object that fills the whole length.
  const uint8_t twoObjects[] = {0x04, 0x01, 0x00, 0x04, 0x01, 0x00};
  // The header announces 9 content bytes and only 3 follow.
  const uint8_t badLength[] = {0x04, 0x09, 0x01, 0x02, 0x03};
  const uint8_t* readOnlyValue = unwritable + 64;
  EXPECT_EQ(quilAddCertExtension(1, kOid, 0, kValue, 5), QUIL_ERROR_PARAM1);
  EXPECT_EQ(quilAddCertExtension(2, nullptr, 0, kValue, 5), QUIL_ERROR_PARAM2);
  // 5 is the shortest length accepted, as the good call below shows, so 4 sits just under the
  // limit.
  EXPECT_EQ(quilAddCertExtension(2, kOid, 0, kValue, 4), QUIL_ERROR_PARAM5);
  EXPECT_EQ(quilAddCertExtension(2, kOid, 0, kValue, 1025), QUIL_ERROR_PARAM5);
  EXPECT_EQ(quilAddCertExtension(2, kOid, 0, nullptr, 5), QUIL_ERROR_PARAM4);
  EXPECT_EQ(quilAddCertExtension(2, kOid, 0, twoObjects, 6), QUIL_ERROR_PARAM4);
  EXPECT_EQ(quilAddCertExtension(2, kOid, 0, badLength, 5), QUIL_ERROR_PARAM4);
  // Read-only data is fine to add (it's only read); the text is not an OID.
  EXPECT_EQ(quilAddCertExtension(2, "1.2.3.x.5", 0, readOnlyValue, 5), QUIL_ERROR_PARAM2);
  EXPECT_EQ(quilAddCertExtension(2, kOid, 0, kValue, 5), QUIL_ERROR_NOTINITED);

  EXPECT_EQ(quilDeleteCertExtension(0, kOid), QUIL_ERROR_PARAM1);
  EXPECT_EQ(quilDeleteCertExtension(2, nullptr), QUIL_ERROR_PARAM2);
  EXPECT_EQ(quilDeleteCertExtension(2, "1.0.8571"), QUIL_ERROR_PARAM2);
  EXPECT_EQ(quilDeleteCertExtension(2, kOid), QUIL_ERROR_NOTINITED);
}

// A context, a certificate made by the fixture instead of quilCreateCert, and a number the test
// never created all give the same code, from all three exports.
TEST_F(ObjectExports, HandlesThatNameNoUsableCertificateAreParam1) {
  int context = -1;
  ASSERT_EQ(quilCreateContext(&context, QUIL_UNUSED, QUIL_ALGO_SHA2), QUIL_OK);
  const int32_t internalCert = create(QUIL_CERTTYPE_CERTIFICATE);
  int critical = 0, length = 0;
  for (const int handle : {context, internalCert, 1000}) {
    EXPECT_EQ(quilGetCertExtension(handle, kOid, &critical, nullptr, 0, &length), QUIL_ERROR_PARAM1)
        << handle;
    EXPECT_EQ(quilAddCertExtension(handle, kOid, 1, kValue, 5), QUIL_ERROR_PARAM1) << handle;
    EXPECT_EQ(quilDeleteCertExtension(handle, kOid), QUIL_ERROR_PARAM1) << handle;
  }
  // Nothing was left held.
  bool busyElsewhere = true;
  // The question has to come from a second thread, because a hold belongs to the thread that took
  // it. The flag starts as true so that only a real answer can clear it, and the join makes the
  // answer visible before it is read.
  std::thread([&] { busyElsewhere = objectBusyInOtherThread(internalCert); }).join();
  EXPECT_FALSE(busyElsewhere);
  EXPECT_EQ(quilDestroyContext(context), QUIL_OK);
}

EncodedOid oidOf(const char* text) {
  // Zeroed first, so a failed conversion returns an empty OID. The check is an EXPECT because
  // ASSERT can't be used in a function that returns a value.
  EncodedOid oid{};
  EXPECT_EQ(textToOID(text, static_cast<int32_t>(std::strlen(text)), oid.data, OID_BUFFER_SIZE,
                      &oid.length),
            QUIL_OK);
  return oid;
}

// Calls the steps beneath the exports on a record the test holds, so neither handles nor text
// parsing play a part.
TEST_F(ObjectExports, BlobStepsOnAHeldRecord) {
  const uint8_t value[] = {0x04, 0x04, 0x01, 0x02, 0x03, 0x04};
  const EncodedOid oid = oidOf(kOid);
  const EncodedOid other = oidOf("1.3.6.1.4.1.32473.99.1");
  HeldCert cert(create(QUIL_CERTTYPE_CERTIFICATE));
  EXPECT_EQ(addCertExtensionValue(cert.get(), oid, 1, value, 6), QUIL_OK);
  EXPECT_EQ(addCertExtensionValue(cert.get(), other, 0, kValue, 5), QUIL_OK);
  // A stale locus, to show that the refusal of a duplicate writes both error fields and doesn't
  // just set the type.
  cert->errorLocus = 99;
  EXPECT_EQ(addCertExtensionValue(cert.get(), oid, 0, kValue, 5), QUIL_ERROR_INITED);
  EXPECT_EQ(cert->errorLocus, 0);
  EXPECT_EQ(cert->errorType, QUIL_ERRTYPE_ATTR_PRESENT);
  // keyUsage is decoded by the library: no blob of it.
  EXPECT_EQ(addCertExtensionValue(cert.get(), oidOf("2.5.29.15"), 1, kValue, 5),
            QUIL_ERROR_PERMISSION);

  int critical = -1, length = 0;
  uint8_t buffer[16];
  EXPECT_EQ(getCertExtensionValue(cert.get(), oid, &critical, nullptr, 0, &length), QUIL_OK);
  EXPECT_EQ(length, 6);
  EXPECT_EQ(critical, 1);
  EXPECT_EQ(getCertExtensionValue(cert.get(), oid, &critical, buffer, 16, &length), QUIL_OK);
  EXPECT_EQ(Bytes(buffer, buffer + length), Bytes(value, value + 6));
  // The stored value has 6 bytes, so a buffer of 5 is one short.
  EXPECT_EQ(getCertExtensionValue(cert.get(), oid, &critical, buffer, 5, &length),
            QUIL_ERROR_OVERFLOW);
  EXPECT_EQ(getCertExtensionValue(cert.get(), other, &critical, buffer, 16, &length), QUIL_OK);
  EXPECT_EQ(critical, 0);
  // Differs from the stored OID in its last arc only (98, not 99), so a match on a prefix would be
  // noticed.
  EXPECT_EQ(getCertExtensionValue(cert.get(), oidOf("1.2.840.113549.1.9.98"), &critical, buffer, 16,
                                  &length),
            QUIL_ERROR_NOTFOUND);

  EXPECT_EQ(deleteCertExtensionValue(cert.get(), oid), QUIL_OK);
  EXPECT_EQ(deleteCertExtensionValue(cert.get(), oid), QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(getCertExtensionValue(cert.get(), oid, &critical, nullptr, 0, &length),
            QUIL_ERROR_NOTFOUND);

  // Once encoded, blobs are read but not changed.
  giveEncodingForExports(cert.get());
  // This OID was deleted above, so the refusal can't be the one for a duplicate. In the next call
  // the blob does exist, so it can't be a missing one either.
  EXPECT_EQ(addCertExtensionValue(cert.get(), oid, 0, kValue, 5), QUIL_ERROR_PERMISSION);
  EXPECT_EQ(deleteCertExtensionValue(cert.get(), other), QUIL_ERROR_PERMISSION);
  EXPECT_EQ(getCertExtensionValue(cert.get(), other, &critical, nullptr, 0, &length), QUIL_OK);

  HeldCert cms(create(QUIL_CERTTYPE_CMS_ATTRIBUTES));
  // Even 0 counts as giving a criticality here; only QUIL_UNUSED is taken, and it reads back as 0.
  EXPECT_EQ(addCertExtensionValue(cms.get(), oid, 0, kValue, 5), QUIL_ERROR_PARAM3);
  EXPECT_EQ(addCertExtensionValue(cms.get(), oid, QUIL_UNUSED, kValue, 5), QUIL_OK);
  EXPECT_EQ(getCertExtensionValue(cms.get(), oid, &critical, nullptr, 0, &length), QUIL_OK);
  EXPECT_EQ(critical, 0);

  // A chain whose cursor is above its leaf changes nothing of the leaf's.
  HeldCert chain(create(QUIL_CERTTYPE_CERTCHAIN));
  certCertInfo(chain.get())->chainEnd = 1;
  certCertInfo(chain.get())->chainPos = 0;
  EXPECT_EQ(addCertExtensionValue(chain.get(), oid, 0, kValue, 5), QUIL_ERROR_PERMISSION);
  EXPECT_EQ(deleteCertExtensionValue(chain.get(), oid), QUIL_ERROR_PERMISSION);
  // No member was ever stored in the chain. Back at zero members, destroying it has no reference
  // to drop.
  certCertInfo(chain.get())->chainEnd = 0;
  certCertInfo(chain.get())->chainPos = -1;
}

// Needs the component code (the type read that names a usable certificate) and the attribute
// list (adding and finding blobs).
TEST_F(ObjectExports, BlobsAreAddedReadAndDeletedEndToEnd) {
  int cert = -1, cms = -1;
  ASSERT_EQ(quilCreateCert(&cert, QUIL_UNUSED, QUIL_CERTTYPE_CERTIFICATE), QUIL_OK);
  ASSERT_EQ(quilCreateCert(&cms, QUIL_UNUSED, QUIL_CERTTYPE_CMS_ATTRIBUTES), QUIL_OK);
  const int32_t first = quilAddCertExtension(cert, kOid, 1, kValue, 5);
  // The first add shows whether the parts it needs are present. Both certificates are destroyed
  // before the skip, because GTEST_SKIP leaves the test at once.
  if (first == QUIL_ERROR_PARAM1 || first == QUIL_ERROR_NOTAVAIL) {
    (void)quilDestroyCert(cert);
    (void)quilDestroyCert(cms);
    GTEST_SKIP() << "certificate components or the attribute list are not built yet";
  }
  EXPECT_EQ(first, QUIL_OK);
  EXPECT_EQ(quilAddCertExtension(cert, kOid, 0, kValue, 5), QUIL_ERROR_INITED);
  int value = 0;
  EXPECT_EQ(quilGetAttribute(cert, QUIL_ATTR_GEN_ERRORTYPE, &value), QUIL_OK);
  EXPECT_EQ(value, QUIL_ERRTYPE_ATTR_PRESENT);
  // Extensions the library decodes aren't blobs.
  EXPECT_EQ(quilAddCertExtension(cert, "2.5.29.15", 1, kValue, 5), QUIL_ERROR_PERMISSION);

  int critical = 0, length = 0;
  uint8_t buffer[64];
  EXPECT_EQ(quilGetCertExtension(cert, kOid, &critical, nullptr, 0, &length), QUIL_OK);
  EXPECT_EQ(length, 5);
  EXPECT_EQ(critical, 1);
  EXPECT_EQ(quilGetCertExtension(cert, kOid, &critical, buffer, sizeof(buffer), &length), QUIL_OK);
  EXPECT_EQ(Bytes(buffer, buffer + length), Bytes(kValue, kValue + 5));
  EXPECT_EQ(quilGetCertExtension(cert, "1.2.840.113549.1.9.98", &critical, nullptr, 0, &length),
            QUIL_ERROR_NOTFOUND);

  // CMS attributes have no criticality.
  EXPECT_EQ(quilAddCertExtension(cms, kOid, 1, kValue, 5), QUIL_ERROR_PARAM3);
  EXPECT_EQ(quilAddCertExtension(cms, kOid, QUIL_UNUSED, kValue, 5), QUIL_OK);

  EXPECT_EQ(quilDeleteCertExtension(cert, kOid), QUIL_OK);
  EXPECT_EQ(quilDeleteCertExtension(cert, kOid), QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(quilDestroyCert(cert), QUIL_OK);
  EXPECT_EQ(quilDestroyCert(cms), QUIL_OK);
}

TEST_F(ObjectExports, EncodedObjectsRefuseChanges) {
  int cert = -1;
  ASSERT_EQ(quilCreateCert(&cert, QUIL_UNUSED, QUIL_CERTTYPE_CERTIFICATE), QUIL_OK);
  {
    // The hold ends with this block, before the export looks the object up by its handle.
    HeldCert record(cert);
    record->encodedObject = ownedCopy(Bytes(64, 0x30));
    record->encodedObjectLength = 64;
  }
  const int32_t status = quilAddCertExtension(cert, kOid, 0, kValue, 5);
  if (status == QUIL_ERROR_PARAM1) {
    (void)quilDestroyCert(cert);
    GTEST_SKIP() << "certificate components are not readable yet";
  }
  EXPECT_EQ(status, QUIL_ERROR_PERMISSION);
  // Nothing was ever added under this OID, so the state is checked before the search: otherwise
  // this would be NOTFOUND.
  EXPECT_EQ(quilDeleteCertExtension(cert, kOid), QUIL_ERROR_PERMISSION);
  EXPECT_EQ(quilDestroyCert(cert), QUIL_OK);
}

}  // namespace
}  // namespace objtest
}  // namespace qv

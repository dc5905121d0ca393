// The three exports for extensions and CMS attributes the library doesn't decode, kept on the
// object as blobs named by their OID. Every argument is checked before anything is acquired, and
// every path releases what it acquired.
#include <cstring>

#include "certificates/attributes.h"
#include "certificates/cert.h"
#include "certificates/object_internal.h"
#include "core/api/api.h"
#include "core/api/arg_checks.h"
#include "core/services/services.h"
#include "encodings/asn1.h"

namespace qv {
namespace {

// Reads, adds and deletes undecoded extensions by OID. Each export turns its text OID into encoded
// form, checks that the library is initialised, confirms the handle is a certificate, acquires the
// object, calls the matching function in qv and releases the hold. Those inner functions work on
// the object's attribute list and take no hold themselves, so the object must be held when they
// are called. When a chain's cursor is on a certificate above the leaf, reading moves to that
// certificate, while adding and deleting are refused.
inline constexpr int32_t MIN_OID_TEXT = 7;
inline constexpr int32_t MAX_OID_TEXT = 64;
inline constexpr int32_t MIN_EXTENSION_SIZE = 5;
inline constexpr int32_t MAX_EXTENSION_GET_SIZE = MAX_INTLENGTH_SHORT;
inline constexpr int32_t MAX_EXTENSION_ADD_SIZE = 1024;

// The OID text: 7..64 characters that convert.
[[nodiscard]] bool convertOidText(const char* text, EncodedOid* oid) noexcept {
  oid->length = 0;
  // This has to come before strlen: the exports have only checked that the first 7 characters are
  // readable, and it bounds the text to 64.
  if (checkInputString(text, MIN_OID_TEXT, MAX_OID_TEXT) != StringCheck::ok) return false;
  const auto textLength = static_cast<int32_t>(std::strlen(text));
  return statusOK(textToOID(text, textLength, oid->data, OID_BUFFER_SIZE, &oid->length));
}

// The handle names a certificate the caller may use.
[[nodiscard]] int32_t readCertType(int32_t handle, int32_t* certType) noexcept {
  *certType = 0;
  // Every failure becomes PARAM1, since the handle is the first argument of all three exports.
  return statusError(krnlSendMessage(handle, MSG_GET_ATTRIBUTE, certType, QUIL_ATTR_CERT_CERTTYPE))
             ? QUIL_ERROR_PARAM1
             : QUIL_OK;
}

// The object held for direct access. Whatever goes wrong is PARAM1.
[[nodiscard]] int32_t acquireCertificate(int32_t handle, CertificateInfo** certInfo) noexcept {
  *certInfo = nullptr;
  int32_t value = 0;
  void* objectPtr = nullptr;
  // On success the caller owns the hold and must release it; on failure certInfo stays null and
  // nothing is held.
  const int32_t status =
      krnlAcquireObject(handle, OBJTYPE_CERTIFICATE, &objectPtr, QUIL_ERROR_PARAM1);
  if (statusError(status)) return status;
  // The property read fails for an object the caller may not use from this thread.
  if (statusError(krnlSendMessage(handle, MSG_GET_ATTRIBUTE, &value, QUIL_ATTR_PROP_LOCKED))) {
    (void)krnlReleaseObject(handle);
    return QUIL_ERROR_PARAM1;
  }
  *certInfo = static_cast<CertificateInfo*>(objectPtr);
  return QUIL_OK;
}

[[nodiscard]] bool aboveLeafSelected(const CertificateInfo* certInfo) noexcept {
  const CertCertInfo* certCert = certCertInfo(certInfo);
  // A negative position means the leaf, which is the chain object itself. Position 0 is the first
  // certificate above it, chain[0].
  return certInfo->type == QUIL_CERTTYPE_CERTCHAIN && certCert != nullptr &&
         certCert->chainPos >= 0;
}

// Moves the hold from a chain to the member under its cursor.
[[nodiscard]] int32_t selectChainMember(int32_t* handle, CertificateInfo** certInfo) noexcept {
  const CertCertInfo* certCert = certCertInfo(*certInfo);
  // The caller must have seen aboveLeafSelected return true, so the info pointer is set and the
  // position isn't negative; only the upper bounds are left to check. With chainEnd 2, positions 0
  // and 1 pass and 2 is refused.
  if (certCert->chainPos >= certCert->chainEnd || certCert->chainPos >= MAX_CHAIN_ENTRIES) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t member = certCert->chain[certCert->chainPos];
  void* memberPtr = nullptr;
  // The member is acquired before the chain is let go. If this fails, handle and certInfo still
  // name the held chain, and the caller releases that.
  const int32_t status =
      krnlAcquireObject(member, OBJTYPE_CERTIFICATE, &memberPtr, QUIL_ERROR_PARAM1);
  if (statusError(status)) return status;
  (void)krnlReleaseObject(*handle);
  *handle = member;
  *certInfo = static_cast<CertificateInfo*>(memberPtr);
  return QUIL_OK;
}

[[nodiscard]] AttrList findBlob(const CertificateInfo* certInfo, const EncodedOid& oid) noexcept {
  return findAttributeByOID(certInfo->attributes, oid.data, oid.length);
}

}  // namespace

int32_t getCertExtensionValue(CertificateInfo* certInfo, const EncodedOid& oid, int* critical,
                              void* buffer, int bufferLength, int* length) noexcept {
  const AttrList item = findBlob(certInfo, oid);
  // A missing extension is reported before any of the outputs are touched.
  if (item.get() == nullptr) return QUIL_ERROR_NOTFOUND;
  void* value = nullptr;
  int32_t valueLength = 0;
  int32_t status = getBlobAttributeDataPtr(item, &value, &valueLength);
  if (statusError(status)) return status;
  *critical = checkAttributeProperty(item, ATTRPROP_CRITICAL) ? 1 : 0;
  int32_t copied = 0;
  // A null buffer goes in with a maximum of 0, whatever bufferLength says, which makes this a
  // length query. The length is stored only when the copy succeeds, but critical is already set by
  // then.
  status = attributeCopyParams(buffer, buffer != nullptr ? bufferLength : 0, &copied, value,
                               valueLength);
  if (statusOK(status)) *length = copied;
  return status;
}

int32_t addCertExtensionValue(CertificateInfo* certInfo, const EncodedOid& oid, int critical,
                              const void* data, int length) noexcept {
  // Once an encoding exists, the attribute list must keep matching it, so nothing can be added. A
  // selected chain member is refused here rather than letting the change land on the leaf by
  // mistake.
  if (certInfo->encodedObject != nullptr || aboveLeafSelected(certInfo)) {
    return QUIL_ERROR_PERMISSION;
  }
  int32_t table = ATTRIBUTE_TABLE_EXTENSIONS;
  if (certInfo->type == QUIL_CERTTYPE_CMS_ATTRIBUTES) {
    // The add export makes the same test earlier; this one covers calls that come straight to this
    // function.
    if (critical != QUIL_UNUSED) return QUIL_ERROR_PARAM3;
    table = ATTRIBUTE_TABLE_CMS;
  }
  // Any nonzero critical counts as true for an extension. For CMS attributes the flag is forced to
  // false, so the QUIL_UNUSED marker is never read as critical.
  const int32_t status =
      addAttribute(table, &certInfo->attributes, oid.data, oid.length,
                   table == ATTRIBUTE_TABLE_EXTENSIONS && critical != 0, data, length, 0);
  // A second blob under the same OID is not replaced: the object records that the attribute is
  // present and the caller gets the error. To change a value, delete it first.
  if (status == QUIL_ERROR_INITED) {
    return setCertError(certInfo, 0, QUIL_ERRTYPE_ATTR_PRESENT, status);
  }
  return status;
}

int32_t deleteCertExtensionValue(CertificateInfo* certInfo, const EncodedOid& oid) noexcept {
  if (certInfo->encodedObject != nullptr || aboveLeafSelected(certInfo)) {
    return QUIL_ERROR_PERMISSION;
  }
  const AttrList item = findBlob(certInfo, oid);
  if (item.get() == nullptr) return QUIL_ERROR_NOTFOUND;
  // The cursor goes along because it may be on the item being removed.
  return deleteAttribute(&certInfo->attributes, &certInfo->attributeCursor, item, nullptr);
}

}  // namespace qv

using namespace qv;

QUIL_EXPORT int quilGetCertExtension(int certificate, const char* oid, int* critical, void* buffer,
                                     int bufferLength, int* length) {
  if (!isAppHandle(certificate)) return QUIL_ERROR_PARAM1;
  if (!isReadableBuffer(oid, MIN_OID_TEXT)) return QUIL_ERROR_PARAM2;
  if (!checkOutputPointer(critical, -1)) return QUIL_ERROR_PARAM3;
  // With no buffer the call asks only for the length, and bufferLength is ignored.
  if (buffer != nullptr) {
    if (!isInRange(bufferLength, MIN_EXTENSION_SIZE, MAX_EXTENSION_GET_SIZE)) {
      return QUIL_ERROR_PARAM5;
    }
    if (!isWritableBuffer(buffer, bufferLength)) return QUIL_ERROR_PARAM4;
    // Clears at most the first 16 bytes, so a later failure doesn't leave old data at the start: a
    // 5-byte buffer is cleared whole, a 4000-byte one only in part. It must follow the range and
    // write checks, since it is the first write to the buffer.
    std::memset(buffer, 0, static_cast<size_t>(bufferLength < 16 ? bufferLength : 16));
  }
  if (!checkOutputPointer(length, 0)) return QUIL_ERROR_PARAM6;
  EncodedOid encodedOid;
  if (!convertOidText(oid, &encodedOid)) return QUIL_ERROR_PARAM2;
  if (!isInitCalled()) return QUIL_ERROR_NOTINITED;

  // A copy of the caller's handle, because selecting a chain member replaces it; every release
  // below must use this variable and not the argument.
  int32_t handle = certificate, certType = 0;
  CertificateInfo* certInfo = nullptr;
  // Only the success of this read matters here; the type itself isn't used.
  int32_t status = readCertType(handle, &certType);
  if (statusOK(status)) status = acquireCertificate(handle, &certInfo);
  if (statusError(status)) return status;
  if (aboveLeafSelected(certInfo)) {
    status = selectChainMember(&handle, &certInfo);
    if (statusError(status)) {
      (void)krnlReleaseObject(handle);
      return status;
    }
  }
  status = getCertExtensionValue(certInfo, encodedOid, critical, buffer, bufferLength, length);
  (void)krnlReleaseObject(handle);
  return status;
}

QUIL_EXPORT int quilAddCertExtension(int certificate, const char* oid, int critical,
                                     const void* data, int length) {
  if (!isAppHandle(certificate)) return QUIL_ERROR_PARAM1;
  if (!isReadableBuffer(oid, MIN_OID_TEXT)) return QUIL_ERROR_PARAM2;
  // The range check comes first because the length is then used to test the data pointer.
  if (!isInRange(length, MIN_EXTENSION_SIZE, MAX_EXTENSION_ADD_SIZE)) return QUIL_ERROR_PARAM5;
  int32_t objectLength = 0;
  // The data must be exactly one encoded object: a 20-byte buffer whose object ends after 18 bytes
  // is refused, as trailing bytes would otherwise end up inside the extension.
  if (!isReadableBuffer(data, length) ||
      statusError(checkCertObjectEncodingLength(data, length, &objectLength)) ||
      objectLength != length) {
    return QUIL_ERROR_PARAM4;
  }
  EncodedOid encodedOid;
  if (!convertOidText(oid, &encodedOid)) return QUIL_ERROR_PARAM2;
  if (!isInitCalled()) return QUIL_ERROR_NOTINITED;

  // CMS attributes have no criticality: refused before the object is held.
  int32_t certType = 0;
  int32_t status = readCertType(certificate, &certType);
  if (statusError(status)) return status;
  if (certType == QUIL_CERTTYPE_CMS_ATTRIBUTES && critical != QUIL_UNUSED) return QUIL_ERROR_PARAM3;
  CertificateInfo* certInfo = nullptr;
  status = acquireCertificate(certificate, &certInfo);
  if (statusError(status)) return status;
  // The type is tested again inside, now on the held object, and the result is kept so that the
  // hold is released whatever it is.
  status = addCertExtensionValue(certInfo, encodedOid, critical, data, length);
  (void)krnlReleaseObject(certificate);
  return status;
}

QUIL_EXPORT int quilDeleteCertExtension(int certificate, const char* oid) {
  if (!isAppHandle(certificate)) return QUIL_ERROR_PARAM1;
  if (!isReadableBuffer(oid, MIN_OID_TEXT)) return QUIL_ERROR_PARAM2;
  EncodedOid encodedOid;
  if (!convertOidText(oid, &encodedOid)) return QUIL_ERROR_PARAM2;
  if (!isInitCalled()) return QUIL_ERROR_NOTINITED;

  int32_t certType = 0;
  CertificateInfo* certInfo = nullptr;
  int32_t status = readCertType(certificate, &certType);
  if (statusOK(status)) status = acquireCertificate(certificate, &certInfo);
  if (statusError(status)) return status;
  // Deleting an OID that isn't there gives NOTFOUND, so a repeated delete doesn't succeed
  // silently.
  status = deleteCertExtensionValue(certInfo, encodedOid);
  (void)krnlReleaseObject(certificate);
  return status;
}

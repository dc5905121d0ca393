// The certificate record's invariants, checked on entry to every operation on it.
#include "certificates/entries.h"
#include "core/services/services.h"

namespace qv {
namespace {

// The hash and public-key ranges don't overlap, so an algorithm of one kind stored in a field for
// the other is caught. Zero lies outside both and stands for none.
inline constexpr int32_t MIN_HASH_ALGO = 200;
inline constexpr int32_t MAX_HASH_ALGO = 299;
inline constexpr int32_t MIN_PKC_ALGO = 100;
inline constexpr int32_t MAX_PKC_ALGO = 199;
// Enough for any list a record can hold; reaching it means a loop in the links.
inline constexpr int32_t MAX_LIST_ENTRIES = FAILSAFE_ITERATIONS_LARGE;

// Only the two defined words pass. A value that C++ would merely treat as true is rejected as
// damage.
[[nodiscard]] bool isBoolean(int32_t value) noexcept {
  return value == TRUE_WORD || value == FALSE_WORD;
}

[[nodiscard]] bool isHashAlgoOrNone(int32_t algo) noexcept {
  return algo == 0 || (algo >= MIN_HASH_ALGO && algo <= MAX_HASH_ALGO);
}

// An absent or empty buffer can't contain anything, so that is ruled out before the bounds check
// is made.
[[nodiscard]] bool insideBuffer(const void* buffer, int32_t bufferLength, const void* part,
                                int32_t partLength) noexcept {
  return buffer != nullptr && bufferLength > 0 &&
         pointerBoundsCheck(buffer, bufferLength, part, partLength) == TRUE_WORD;
}

// An encoded part lies wholly inside the encoding or is the record's own copy.
[[nodiscard]] bool partPlaced(const CertificateInfo* certInfo, const uint8_t* part,
                              int32_t partLength, const uint8_t* copy) noexcept {
  // An absent part has no place to check. Whether its length agrees with the null pointer is
  // tested separately by the callers' other checks.
  if (part == nullptr) return true;
  return part == copy ||
         insideBuffer(certInfo->encodedObject, certInfo->encodedObjectLength, part, partLength);
}

// A DN encoding: absent with length 0, else 13..16383 bytes with a name list or encoding behind.
[[nodiscard]] bool dnEncodingValid(const uint8_t* encoding, int32_t length, const uint8_t* copy,
                                   const DnList& list) noexcept {
  if (!list.isValid()) return false;
  // With length 0 neither an encoding nor a copy may exist, though a name list may.
  if (length == 0) return encoding == nullptr && copy == nullptr;
  if (length < MIN_DN_ENCODING_SIZE || length > MAX_INTLENGTH_SHORT) return false;
  // A null encoding with a nonzero length is accepted as long as the name list is there.
  return encoding != nullptr || list.get() != nullptr;
}

// The length decides where the serial number must be stored. One of exactly SERIALNO_INLINE_SIZE
// bytes must be in the record's inline buffer; one byte longer, it must be somewhere else. Length
// 0 goes only with a null pointer.
[[nodiscard]] bool serialValid(const uint8_t* inlineBuffer, const uint8_t* serial,
                               int32_t length) noexcept {
  if (length < 0 || length > MAX_SERIALNO_SIZE) return false;
  if (length == 0) return serial == nullptr;
  if (serial == nullptr) return false;
  return (length <= SERIALNO_INLINE_SIZE) ? serial == inlineBuffer : serial != inlineBuffer;
}

// A missing URL must have length 0, and one that is present must be within the size limits, so the
// pointer and length can't disagree.
[[nodiscard]] bool urlValid(const char* url, int32_t length) noexcept {
  if (url == nullptr) return length == 0;
  return length >= MIN_URL_SIZE && length <= MAX_URL_SIZE;
}

// Walks the list from its head, with the per-entry check passed in so that revocation and validity
// entries share the code.
template <typename Entry>
[[nodiscard]] bool listValid(const CheckedPtr<Entry*>& head, const CheckedPtr<Entry*>& current,
                             bool (*checkEntry)(const Entry*) noexcept) noexcept {
  if (!head.isValid() || !current.isValid()) return false;
  const Entry* entry = head.get();
  for (int32_t i = 0; entry != nullptr; i++) {
    // Each link is checked before it is followed. A list of exactly MAX_LIST_ENTRIES entries still
    // passes, because the walk meets the null link before the count is tested again.
    if (i >= MAX_LIST_ENTRIES || !checkEntry(entry) || !entry->next.isValid()) return false;
    entry = entry->next.get();
  }
  return true;
}

[[nodiscard]] bool typeInfoValid(const CertificateInfo* certInfo) noexcept {
  const int32_t type = certInfo->type;
  if (!certInfo->typeInfo.isValid()) return false;
  // These two types have no data of their own, so a non-null pointer here is as wrong as a missing
  // one is for the types below.
  if (type == QUIL_CERTTYPE_PKCS10_REQUEST || type == QUIL_CERTTYPE_CMS_ATTRIBUTES) {
    return certInfo->typeInfo.get() == nullptr;
  }
  // The import-only types never make it into a record of their own.
  if (type > QUIL_CERTTYPE_PKIUSER) return true;
  if (certInfo->typeInfo.get() == nullptr) return false;
  // The accessors double as type tests: a null result means the record holds another kind of data
  // and the next one is tried.
  if (const CertCertInfo* cert = certCertInfo(certInfo)) {
    // The chain position may be -1, one below the first index, but may not pass the end. With
    // chainEnd 0, positions -1 and 0 are valid and 1 is not.
    return serialValid(cert->serialNumberBuffer, cert->serialNumber, cert->serialNumberLength) &&
           cert->maxCheckLevel >= 0 && cert->maxCheckLevel <= 4 && cert->chainEnd >= 0 &&
           cert->chainEnd <= MAX_CHAIN_ENTRIES && cert->chainPos >= -1 &&
           cert->chainPos <= cert->chainEnd && isHashAlgoOrNone(cert->hashAlgorithm);
  }
  if (const CertRequestInfo* request = certRequestInfo(certInfo)) {
    return serialValid(request->serialNumberBuffer, request->serialNumber,
                       request->serialNumberLength) &&
           isBoolean(request->requestFromRa);
  }
  // Plain fields come first and the list walk last, so the costly part runs only on a record that
  // has passed the rest.
  if (const CertRevInfo* rev = certRevInfo(certInfo)) {
    return urlValid(rev->responderUrl, rev->responderUrlLength) &&
           isHashAlgoOrNone(rev->hashAlgorithm) && rev->signerCertsIncluded >= 0 &&
           rev->signerCertsIncluded <= 2 && sanityCheckRevocationIndex(&rev->revocationIndex) &&
           listValid(rev->revocations, rev->currentRevocation, sanityCheckRevInfo);
  }
  if (const CertValInfo* val = certValInfo(certInfo)) {
    return urlValid(val->responderUrl, val->responderUrlLength) && val->responseType >= 0 &&
           val->responseType <= 2 &&
           listValid(val->validities, val->currentValidity, sanityCheckValInfo);
  }
  if (const CertPkiUserInfo* user = certPkiUserInfo(certInfo)) return isBoolean(user->isRa);
  // Reached when none of the accessors recognised the type data.
  return false;
}

}  // namespace

// The readers call this first and return QUIL_ERROR_INTERNAL when it fails. The checks run from
// simple ranges to those that depend on them, and the first failure ends it. Version 0 is allowed,
// as are null pointers for parts that aren't there yet, so a record passes before anything has
// been read into it.
bool sanityCheckCert(const CertificateInfo* certInfo) noexcept {
  if (certInfo == nullptr || certInfo->type < QUIL_CERTTYPE_CERTIFICATE ||
      certInfo->type > QUIL_CERTTYPE_LAST || !certInfo->flags.isValid() ||
      certInfo->flags.value < 0 || certInfo->flags.value > CERTFLAG_MAX || certInfo->version < 0 ||
      certInfo->version > 3) {
    return false;
  }
  const int32_t encodedLength = certInfo->encodedObjectLength;
  const int32_t minEncodedLength = certInfo->type == QUIL_CERTTYPE_RTCS_RESPONSE
                                       ? MIN_ENCODED_RTCS_RESPONSE_SIZE
                                       : MIN_ENCODED_OBJECT_SIZE;
  // The pointer and length must agree: no encoding means length 0, and an encoding must be within
  // the limits. RTCS responses have a minimum of their own.
  if (certInfo->encodedObject == nullptr
          ? encodedLength != 0
          : (encodedLength < minEncodedLength || encodedLength > MAX_ENCODED_OBJECT_SIZE)) {
    return false;
  }
  if (!certInfo->attributes.isValid() || !certInfo->attributeCursor.isValid() ||
      !certInfo->savedAttributeCursor.isValid()) {
    return false;
  }
  // A key context of -1 means there is none. Any other value must lie strictly between the default
  // user handle and the handle limit.
  if (certInfo->keyContext != -1 &&
      (certInfo->keyContext <= DEFAULT_USER_HANDLE || certInfo->keyContext >= MAX_NO_OBJECTS)) {
    return false;
  }
  if (certInfo->keyAlgorithm != 0 &&
      (certInfo->keyAlgorithm < MIN_PKC_ALGO || certInfo->keyAlgorithm > MAX_PKC_ALGO)) {
    return false;
  }
  // The first comparison is true when just one of pointer and length is empty, which catches a key
  // without a length and a length without a key.
  if ((certInfo->keyInfo == nullptr) != (certInfo->keyInfoLength == 0) ||
      (certInfo->keyInfo != nullptr && (certInfo->keyInfoLength < MIN_KEYINFO_SIZE ||
                                        certInfo->keyInfoLength > MAX_INTLENGTH_SHORT))) {
    return false;
  }
  if (!dnEncodingValid(certInfo->subjectDnEncoding, certInfo->subjectDnEncodingLength,
                       certInfo->subjectDnCopy, certInfo->subjectDn) ||
      !dnEncodingValid(certInfo->issuerDnEncoding, certInfo->issuerDnEncodingLength,
                       certInfo->issuerDnCopy, certInfo->issuerDn)) {
    return false;
  }
  // Comes after the length checks, so the bounds checks work with lengths already known to be in
  // range. Without an encoded object, each part that is present must be the record's own copy.
  if (!partPlaced(certInfo, certInfo->subjectDnEncoding, certInfo->subjectDnEncodingLength,
                  certInfo->subjectDnCopy) ||
      !partPlaced(certInfo, certInfo->issuerDnEncoding, certInfo->issuerDnEncodingLength,
                  certInfo->issuerDnCopy) ||
      !partPlaced(certInfo, certInfo->keyInfo, certInfo->keyInfoLength, certInfo->keyInfoCopy)) {
    return false;
  }
  // Parts held inside the encoding must leave room for its own framing. A request may keep its
  // subject as a copy beside the encoding, which then doesn't count.
  if (certInfo->encodedObject != nullptr) {
    const bool subjectInside = certInfo->subjectDnEncoding != nullptr &&
                               certInfo->subjectDnEncoding != certInfo->subjectDnCopy;
    // For a subject of 100 bytes, an issuer of 100 and a key of 300, the encoding must have at
    // least 100 + 100 + 300 + 16 = 516 bytes; 515 fails.
    const int64_t partsLength =
        static_cast<int64_t>(subjectInside ? certInfo->subjectDnEncodingLength : 0) +
        certInfo->issuerDnEncodingLength + certInfo->keyInfoLength + 16;
    if (subjectInside && certInfo->encodedObjectLength < partsLength) return false;
  }
  // The limits differ at the lower end: the owner may be the default user itself, but the object's
  // own handle must be above it.
  if (certInfo->objectHandle <= DEFAULT_USER_HANDLE || certInfo->objectHandle >= MAX_NO_OBJECTS ||
      certInfo->ownerHandle < DEFAULT_USER_HANDLE || certInfo->ownerHandle >= MAX_NO_OBJECTS) {
    return false;
  }
  // Left to the end because it picks its checks by the type, which has been range-checked above.
  return typeInfoValid(certInfo);
}

}  // namespace qv

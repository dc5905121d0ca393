// The two direct entry points keysets and devices use: confirming that a key identifier names the
// object a lookup found, and fetching a certificate with its issuers as a chain.
#include <cstring>

#include "certificates/cert_io.h"
#include "certificates/certificates.h"
#include "certificates/chain.h"
#include "core/kernel/kernel.h"
#include "core/services/services.h"

namespace qv {
namespace {

// The shortest output length, in bytes, for which hashData delivers a hash; verifyHashedId refuses
// shorter IDs.
inline constexpr int32_t MIN_HASHED_ID_SIZE = 16;
// Leaves ample room for the 20 bytes of a SHA-1 fingerprint.
inline constexpr int32_t FINGERPRINT_BUFFER_SIZE = 64;

// Turns a comparison into the status all ID checks share: a key identifier that does not fit the
// object is QUIL_ERROR_INVALID.
[[nodiscard]] int32_t matchOrInvalid(bool match) noexcept {
  return match ? QUIL_OK : QUIL_ERROR_INVALID;
}

// Only QUIL_OK counts as a match. An object that cannot do the comparison, or fails during it, is
// treated the same as one whose ID differs.
[[nodiscard]] bool compareWith(int32_t objectHandle, int32_t compareType, const void* keyId,
                               int32_t keyIdLength) noexcept {
  MessageData msgData;
  setMessageData(&msgData, const_cast<void*>(keyId), keyIdLength);
  return krnlSendMessage(objectHandle, internalMessage(MSG_COMPARE), &msgData, compareType) ==
         QUIL_OK;
}

// Any other length than a whole SHA-1 is a prefix of the fingerprint.
[[nodiscard]] int32_t verifyCertId(int32_t objectHandle, const void* keyId,
                                   int32_t keyIdLength) noexcept {
  // A full-length ID is compared by the object itself, so the fingerprint need not be fetched.
  if (keyIdLength == KEYID_SIZE) {
    return matchOrInvalid(
        compareWith(objectHandle, MSG_COMPARE_FINGERPRINT_SHA1, keyId, keyIdLength));
  }
  uint8_t fingerprint[FINGERPRINT_BUFFER_SIZE];
  MessageData msgData;
  setMessageData(&msgData, fingerprint, FINGERPRINT_BUFFER_SIZE);
  const int32_t status = krnlSendMessage(objectHandle, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                         &msgData, QUIL_ATTR_CERT_FINGERPRINT_SHA1);
  // An ID longer than the fingerprint cannot be a prefix of it. With a 20-byte fingerprint a
  // 32-byte ID stops here, where memcmp would otherwise read beyond the bytes received; an 8-byte
  // ID goes on and is compared with the first 8. A failed read also counts as no match.
  if (statusError(status) || msgData.length < keyIdLength) return QUIL_ERROR_INVALID;
  return matchOrInvalid(std::memcmp(fingerprint, keyId, static_cast<size_t>(keyIdLength)) == 0);
}

// The SHA-1 of the subject name or issuerAndSerialNumber, compared over at most 20 bytes.
[[nodiscard]] int32_t verifyHashedId(int32_t objectHandle, int32_t attribute, const void* keyId,
                                     int32_t keyIdLength) noexcept {
  DynBuf value;
  const int32_t status = dynCreate(&value, objectHandle, attribute);
  // A failed read of the attribute returns its own status here, whereas verifyCertId reports it as
  // a mismatch.
  if (statusError(status)) return status;
  // A 16-byte ID is compared over 16 bytes, and a 32-byte one over its first 20 only.
  const int32_t compareLength = keyIdLength < KEYID_SIZE ? keyIdLength : KEYID_SIZE;
  uint8_t hash[KEYID_SIZE] = {};
  hashData(hash, compareLength, value.data, value.length);
  // The hash is all that is needed from here on, so the buffer is released before the returns
  // below and none of them has to do it.
  dynDestroy(&value);
  // hashData gives nothing for an output below 16 bytes: such an ID never matches.
  if (compareLength < MIN_HASHED_ID_SIZE) return QUIL_ERROR_INVALID;
  return matchOrInvalid(std::memcmp(hash, keyId, static_cast<size_t>(compareLength)) == 0);
}

}  // namespace

// Gives QUIL_OK for a match and QUIL_ERROR_INVALID for a mismatch. Arguments out of range,
// including an ID shorter than 2 bytes, are an internal error and no message is sent.
int32_t iQuilVerifyID(int32_t objectHandle, int32_t keyIdType, const void* keyId,
                      int32_t keyIdLength) noexcept {
  if (objectHandle <= DEFAULT_USER_HANDLE || objectHandle >= MAX_NO_OBJECTS ||
      keyIdType < QUIL_KEYID_NAME || keyIdType > QUIL_IKEYID_ISSUERANDSERIALNUMBER ||
      keyId == nullptr || keyIdLength < 2 || keyIdLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  switch (keyIdType) {
    case QUIL_KEYID_NAME:
    case QUIL_KEYID_URI:
      // The keyset's own lookup by name or URI is the check.
      return QUIL_OK;
    case QUIL_IKEYID_KEYID:
      return matchOrInvalid(compareWith(objectHandle, MSG_COMPARE_KEYID, keyId, keyIdLength));
    case QUIL_IKEYID_PGPKEYID:
      // A PGP key can be known by either of two kinds of key ID, and the caller does not say which
      // it has. The second comparison is made only when the first fails.
      return matchOrInvalid(
          compareWith(objectHandle, MSG_COMPARE_KEYID_PGP, keyId, keyIdLength) ||
          compareWith(objectHandle, MSG_COMPARE_KEYID_OPENPGP, keyId, keyIdLength));
    case QUIL_IKEYID_CERTID:
      return verifyCertId(objectHandle, keyId, keyIdLength);
    case QUIL_IKEYID_SUBJECTID:
      return verifyHashedId(objectHandle, QUIL_IATTR_SUBJECT, keyId, keyIdLength);
    case QUIL_IKEYID_ISSUERID:
      return verifyHashedId(objectHandle, QUIL_IATTR_ISSUERANDSERIALNUMBER, keyId, keyIdLength);
    case QUIL_IKEYID_ISSUERANDSERIALNUMBER:
      return matchOrInvalid(
          compareWith(objectHandle, MSG_COMPARE_ISSUERANDSERIALNUMBER, keyId, keyIdLength));
    // Reached by a type inside the accepted range that has no case of its own.
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

int32_t iQuilImportCertIndirect(int32_t* certHandle, int32_t keysetHandle, int32_t keyIdType,
                                const void* keyId, int32_t keyIdLength, int32_t options) noexcept {
  // The mask matters beside the range test: a value below IMPORT_OPTION_MAX can still carry a bit
  // that is not one of these four.
  constexpr int32_t allowedOptions = IMPORT_OPTION_DATAONLY | IMPORT_OPTION_CERTSET |
                                     IMPORT_OPTION_USAGE_ENCRYPT | IMPORT_OPTION_USAGE_SIGN;
  // Unlike iQuilVerifyID, a one-byte ID is accepted. On a bad argument the function returns before
  // *certHandle is touched, so the caller's value stays; after that point a failure leaves
  // whatever assembleCertChain made of the -1.
  if (certHandle == nullptr || keysetHandle <= DEFAULT_USER_HANDLE ||
      keysetHandle >= MAX_NO_OBJECTS || keyIdType < QUIL_KEYID_NAME ||
      keyIdType > QUIL_IKEYID_ISSUERANDSERIALNUMBER || keyId == nullptr || keyIdLength < 1 ||
      keyIdLength > MAX_INTLENGTH_SHORT || options < 0 || options > IMPORT_OPTION_MAX ||
      (options & ~allowedOptions) != 0) {
    return QUIL_ERROR_INTERNAL;
  }
  *certHandle = -1;
  return assembleCertChain(certHandle, keysetHandle, keyIdType, keyId, keyIdLength, options);
}

}  // namespace qv

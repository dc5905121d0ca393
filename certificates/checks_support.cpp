// Small readers shared by the compliance, checking and signing code: the owner's compliance
// level, attribute fields of an object, the key class of its algorithm.
#include "certificates/attributes.h"
#include "certificates/checks_internal.h"

namespace qv {

namespace {
// Gives the checking code uniform access to the compliance level, attribute fields and key
// classes. The field readers fold a missing attribute list, a missing field and a failed read into
// false, so callers need only one test. isCaCert builds on getFieldValue, and getCheckLevel falls
// back on getComplianceLevel for encoded objects.
constexpr int32_t kNoSubField = 0;
}  // namespace

// The output is set to the standard level before the owner is asked, so it holds a usable value
// even when an error is returned.
int32_t getComplianceLevel(const CertificateInfo* certInfo, int32_t* complianceLevel) noexcept {
  if (certInfo == nullptr || complianceLevel == nullptr) return QUIL_ERROR_INTERNAL;
  *complianceLevel = COMPLIANCELEVEL_STANDARD;
  int32_t value = 0;
  const int32_t status =
      krnlSendMessage(certInfo->ownerHandle, internalMessage(MSG_GET_ATTRIBUTE), &value,
                      QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL);
  if (statusError(status)) return status;
  if (value < COMPLIANCELEVEL_OBLIVIOUS || value > COMPLIANCELEVEL_PKIX_FULL) {
    return QUIL_ERROR_INTERNAL;
  }
  *complianceLevel = value;
  return QUIL_OK;
}

// An object not yet encoded is held to the strictest level whatever the owner has set; an encoded
// one gets the owner's level.
int32_t getCheckLevel(const CertificateInfo* certInfo, int32_t* level) noexcept {
  if (certInfo == nullptr || level == nullptr) return QUIL_ERROR_INTERNAL;
  if (certInfo->encodedObject == nullptr) {
    *level = COMPLIANCELEVEL_PKIX_FULL;
    return QUIL_OK;
  }
  return getComplianceLevel(certInfo, level);
}

// The result tells an absent field from one that is present with value 0, since both leave 0 in
// the output. Neither pointer may be null.
bool getFieldValue(const CertificateInfo* certInfo, int32_t fieldId, int32_t* value) noexcept {
  *value = 0;
  if (certInfo->attributes.get() == nullptr) return false;
  int32_t fieldValue = 0;
  if (statusError(getAttributeFieldValue(certInfo->attributes, fieldId, kNoSubField,
                                         &fieldValue))) {
    return false;
  }
  *value = fieldValue;
  return true;
}

bool fieldPresent(const CertificateInfo* certInfo, int32_t fieldId) noexcept {
  if (certInfo->attributes.get() == nullptr) return false;
  return findAttributeField(certInfo->attributes, fieldId, kNoSubField).get() != nullptr;
}

bool isCaCert(const CertificateInfo* certInfo) noexcept {
  int32_t value = 0;
  // The field being present is not enough: a stated value of 0 means not a CA.
  return getFieldValue(certInfo, QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, &value) && value != 0;
}

bool getFieldString(const CertificateInfo* certInfo, int32_t fieldId, uint8_t* buffer,
                    int32_t maxLength, int32_t* length) noexcept {
  *length = 0;
  if (certInfo->attributes.get() == nullptr) return false;
  const AttrList field = findAttributeField(certInfo->attributes, fieldId, kNoSubField);
  if (field.get() == nullptr) return false;
  void* data = nullptr;
  int32_t dataLength = 0;
  // Data that does not fit is refused, not cut short: 20 bytes for a 16-byte buffer give false,
  // length 0 and an untouched buffer. No terminator is added.
  if (statusError(getAttributeDataPtr(field, &data, &dataLength)) || data == nullptr ||
      dataLength < 1 || dataLength > maxLength) {
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (int32_t i = 0; i < dataLength; i++) buffer[i] = bytes[i];
  *length = dataLength;
  return true;
}

int32_t keyClassOf(int32_t keyAlgorithm) noexcept {
  switch (keyAlgorithm) {
    case QUIL_ALGO_DH:
    case QUIL_ALGO_ECDH:
      return KEYCLASS_AGREE;
    case QUIL_ALGO_RSA:
      // The one algorithm here with two classes, so callers must test bits and not compare for
      // equality.
      return KEYCLASS_SIGN | KEYCLASS_ENCRYPT;
    case QUIL_ALGO_DSA:
    case QUIL_ALGO_ECDSA:
      return KEYCLASS_SIGN;
    case QUIL_ALGO_ELGAMAL:
      return KEYCLASS_ENCRYPT;
    default:
      // No class bits at all; callers take this as an unknown algorithm.
      return 0;
  }
}

void wipeCertData(void* buffer, int32_t length) noexcept {
  if (buffer == nullptr || length <= 0) return;
  // Volatile stores keep the compiler from dropping the wipe of a buffer that is not read again.
  volatile auto* bytes = static_cast<volatile uint8_t*>(buffer);
  for (int32_t i = 0; i < length; i++) bytes[i] = 0;
}

}  // namespace qv

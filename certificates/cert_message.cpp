// The certificate object's message handler: which messages it answers, chain routing of
// attribute messages, and the rule for what may still be set once the object is encoded.
#include <iterator>

#include "certificates/components.h"
#include "certificates/object_internal.h"

namespace qv {
namespace {

using CertMessageHandler = int32_t (*)(CertificateInfo* certInfo, int32_t message,
                                       void* messageDataPtr, int32_t messageValue) noexcept;

// These three describe the chain itself, never the member under its cursor.
[[nodiscard]] bool staysWithChain(int32_t message, int32_t attribute) noexcept {
  // The direction counts: setting the cursor stays with the chain, while reading the same
  // attribute goes to the selected member.
  if (message == MSG_SET_ATTRIBUTE) return attribute == QUIL_ATTR_CERT_CERTCURSOR;
  if (message == MSG_GET_ATTRIBUTE) {
    return attribute == QUIL_ATTR_CERT_CERTTYPE || attribute == QUIL_ATTR_CERT_SELFSIGNED;
  }
  return false;
}

// The attribute number is checked before routing, so an invalid one is refused without a member
// being looked up.
[[nodiscard]] int32_t handleAttribute(CertificateInfo* certInfo, int32_t message, void* data,
                                      int32_t attribute) noexcept {
  if (!isCertAttributeNumber(attribute)) return QUIL_ERROR_INTERNAL;
  if (staysWithChain(message, attribute)) {
    return processCertAttribute(certInfo, message, data, attribute);
  }
  // The lambda runs on the certificate that withSelectedCert passes in, which may be a different
  // record from certInfo; its status becomes the result of the message.
  return withSelectedCert(certInfo, [&](CertificateInfo* target) noexcept {
    return processCertAttribute(target, message, data, attribute);
  });
}

[[nodiscard]] int32_t handleDestroy(CertificateInfo* certInfo, int32_t, void*, int32_t) noexcept {
  return destroyCertInfo(certInfo);
}

// Takes two kinds of data: a certificate handle for MSG_COMPARE_CERTOBJ, and a MessageData with
// pointer and length for the other comparisons. Whichever is not in use is passed on as null with
// length 0, or as QUIL_UNUSED.
[[nodiscard]] int32_t handleCompare(CertificateInfo* certInfo, int32_t, void* data,
                                    int32_t compareType) noexcept {
  if (compareType == MSG_COMPARE_CERTOBJ) {
    if (data == nullptr) return -1;
    return compareCertInfo(certInfo, compareType, nullptr, 0, *static_cast<const int32_t*>(data));
  }
  const auto* msgData = static_cast<const MessageData*>(data);
  if (msgData == nullptr) return -1;
  return compareCertInfo(certInfo, compareType, msgData->data, msgData->length, QUIL_UNUSED);
}

[[nodiscard]] int32_t handleCheck(CertificateInfo* certInfo, int32_t, void*,
                                  int32_t checkType) noexcept {
  return checkCertUsage(certInfo, checkType);
}

[[nodiscard]] int32_t handleChangeNotify(CertificateInfo* certInfo, int32_t, void* data,
                                         int32_t notifyType) noexcept {
  // Only the lock notification is answered, and its data carries the new lock value, so a null
  // pointer cannot be accepted.
  if (notifyType != MSG_CHANGENOTIFY_LOCKED || data == nullptr) return QUIL_ERROR_INTERNAL;
  return notifyCertLock(certInfo, *static_cast<const int32_t*>(data));
}

[[nodiscard]] int32_t handleSign(CertificateInfo* certInfo, int32_t, void*,
                                 int32_t signContext) noexcept {
  return processCertSign(certInfo, signContext);
}

[[nodiscard]] int32_t handleSigCheck(CertificateInfo* certInfo, int32_t, void*,
                                     int32_t checkObject) noexcept {
  return processCertSigCheck(certInfo, checkObject);
}

[[nodiscard]] int32_t handleExport(CertificateInfo* certInfo, int32_t, void* data,
                                   int32_t format) noexcept {
  return processCertExport(certInfo, data, format);
}

// The number is stored beside its handler only so that messageTableInOrder can verify the
// position; dispatch itself uses the index.
struct CertMessageInfo {
  int32_t message;
  CertMessageHandler handler;  // nullptr: not answered
};

// One row per kernel message, indexed by message number.
constexpr CertMessageInfo kMessageTable[] = {
    {MSG_NONE, nullptr},
    {MSG_DESTROY, handleDestroy},
    {MSG_INC_REFCOUNT, nullptr},
    {MSG_DEC_REFCOUNT, nullptr},
    {MSG_GET_DEPENDENT, nullptr},
    {MSG_SET_DEPENDENT, nullptr},
    {MSG_CLONE, nullptr},
    {MSG_GET_ATTRIBUTE, handleAttribute},
    {MSG_GET_ATTRIBUTE_STRING, handleAttribute},
    {MSG_SET_ATTRIBUTE, handleAttribute},
    {MSG_SET_ATTRIBUTE_STRING, handleAttribute},
    {MSG_DELETE_ATTRIBUTE, handleAttribute},
    {MSG_COMPARE, handleCompare},
    {MSG_CHECK, handleCheck},
    {MSG_SELF_TEST, nullptr},
    {MSG_CHANGE_NOTIFY, handleChangeNotify},
    {MSG_CTX_ENCRYPT, nullptr},
    {MSG_CTX_DECRYPT, nullptr},
    {MSG_CTX_SIGN, nullptr},
    {MSG_CTX_SIG_CHECK, nullptr},
    {MSG_CTX_HASH, nullptr},
    {MSG_CTX_GEN_KEY, nullptr},
    {MSG_CTX_GEN_IV, nullptr},
    {MSG_CERT_SIGN, handleSign},
    {MSG_CERT_SIG_CHECK, handleSigCheck},
    {MSG_CERT_EXPORT, handleExport},
};
// Fails the build when a message is added at the end of the kernel's list without a row here.
static_assert(std::size(kMessageTable) == MSG_CERT_EXPORT + 1);

// The size check alone would miss two swapped rows. This finds them at compile time, where a swap
// would otherwise send a message to another message's handler.
consteval bool messageTableInOrder() {
  for (size_t i = 0; i < std::size(kMessageTable); i++) {
    if (kMessageTable[i].message != static_cast<int32_t>(i)) return false;
  }
  return true;
}
static_assert(messageTableInOrder());

// These attributes move a selection or cursor rather than change certificate content, which is why
// isSettableWhenEncoded lets them through on a finished object.
[[nodiscard]] bool isSelectionAttribute(int32_t attribute) noexcept {
  switch (attribute) {
    case QUIL_ATTR_CERT_ISSUERNAME:
    case QUIL_ATTR_CERT_SUBJECTNAME:
    case QUIL_ATTR_DN_DIRECTORYNAME:
    case QUIL_ATTR_CERT_CERTCURSOR:
    case QUIL_ATTR_GEN_CURRENT_GROUP:
    case QUIL_ATTR_GEN_CURRENT:
    case QUIL_ATTR_GEN_CURRENT_INSTANCE:
      return true;
    default:
      return false;
  }
}

// The range depends on the object's type: CMS attribute numbers count as its own only for a CMS
// attributes object, and extension numbers only for the other types.
[[nodiscard]] bool isOwnRange(const CertificateInfo* certInfo, int32_t attribute) noexcept {
  if (certInfo->type == QUIL_CERTTYPE_CMS_ATTRIBUTES) {
    return attribute >= CERT_CMSATTR_FIRST && attribute <= CERT_CMSATTR_LAST;
  }
  return attribute >= CERT_EXT_FIRST && attribute <= CERT_EXT_LAST;
}

// What may still change once the object is encoded: selections and cursors, trust settings, the
// PKI-user application, and the marker the CMP server puts on a request an RA sent.
[[nodiscard]] bool isSettableWhenEncoded(int32_t attribute) noexcept {
  return isSelectionAttribute(attribute) || isGeneralNameSelectionComponent(attribute) ||
         attribute == QUIL_ATTR_CERT_TRUSTED_USAGE ||
         attribute == QUIL_ATTR_CERT_TRUSTED_IMPLICIT || attribute == QUIL_IATTR_PKIUSERINFO ||
         attribute == QUIL_IATTR_REQFROMRA;
}

[[nodiscard]] int32_t setNumericComponent(CertificateInfo* certInfo, int32_t attribute,
                                          int32_t value) noexcept {
  // Accepted without any effect, and before the rule is applied: an imported object already has
  // its encoding when this attribute is set, so checkCertSetRule would refuse it.
  if (attribute == QUIL_IATTR_INITIALISED) return QUIL_OK;
  const int32_t status = checkCertSetRule(certInfo, attribute, value);
  if (statusError(status)) return status;
  return addCertComponent(certInfo, attribute, value);
}

}  // namespace

// Judges a numeric set in two steps: first whether the attribute may change at all in the object's
// present state, then whether the value is acceptable. It changes nothing itself.
int32_t checkCertSetRule(const CertificateInfo* certInfo, int32_t attribute,
                         int32_t value) noexcept {
  // The presence of an encoding is what freezes an object. Changing a field afterwards would leave
  // the record out of step with the encoded bytes.
  const bool encoded = certInfo->encodedObject != nullptr;
  if (encoded && !isSettableWhenEncoded(attribute)) return QUIL_ERROR_INTERNAL;
  // For these attributes a negative number is passed on as an ordinary value. Once the object is
  // encoded, its own range keeps this freedom only for components of a general name selection.
  const bool anyValue =
      attribute == QUIL_ATTR_CERT_SELFSIGNED ||
      (isOwnRange(certInfo, attribute) && (!encoded || isGeneralNameSelectionComponent(attribute)));
  // Cursor codes are negative and run downwards, so QUIL_CURSOR_LAST is the smallest of them and
  // the range is closed at both ends.
  const bool cursorMove = value <= QUIL_CURSOR_FIRST && value >= QUIL_CURSOR_LAST;
  // A negative value passes only if the attribute takes any value, if it is QUIL_UNUSED, or if it
  // is a cursor code. Zero and positive values are not limited here.
  if (!anyValue && value < 0 && value != QUIL_UNUSED && !cursorMove) return QUIL_ARGERROR_NUM1;
  return QUIL_OK;
}

// Translates an attribute message into the matching component call. The record is checked again,
// although the message handler did so, because the target may be a chain member other than the
// object that was addressed.
int32_t processCertAttribute(CertificateInfo* certInfo, int32_t message, void* messageDataPtr,
                             int32_t attribute) noexcept {
  // Only a delete comes without data.
  if (certInfo == nullptr || !sanityCheckCert(certInfo) || !isCertAttributeNumber(attribute) ||
      (messageDataPtr == nullptr && message != MSG_DELETE_ATTRIBUTE)) {
    return QUIL_ERROR_INTERNAL;
  }
  switch (message) {
    case MSG_GET_ATTRIBUTE: {
      auto* value = static_cast<int32_t*>(messageDataPtr);
      // The error details are read straight from the record. They do not stay with the chain, so
      // for a chain they come from the selected member.
      if (attribute == QUIL_ATTR_GEN_ERRORTYPE) {
        *value = certInfo->errorType;
        return QUIL_OK;
      }
      if (attribute == QUIL_ATTR_GEN_ERRORLOCUS) {
        *value = certInfo->errorLocus;
        return QUIL_OK;
      }
      return getCertComponent(certInfo, attribute, value);
    }
    case MSG_GET_ATTRIBUTE_STRING: {
      auto* msgData = static_cast<MessageData*>(messageDataPtr);
      int32_t length = 0;
      const int32_t status =
          getCertComponentString(certInfo, attribute, msgData->data, msgData->length, &length);
      // On failure the length is set to 0, so the caller cannot mistake its own buffer size for
      // the length of a result.
      msgData->length = statusError(status) ? 0 : length;
      return status;
    }
    case MSG_SET_ATTRIBUTE:
      // Only numeric sets pass through checkCertSetRule; string values go directly to
      // addCertComponentString.
      return setNumericComponent(certInfo, attribute, *static_cast<const int32_t*>(messageDataPtr));
    case MSG_SET_ATTRIBUTE_STRING: {
      const auto* msgData = static_cast<const MessageData*>(messageDataPtr);
      return addCertComponentString(certInfo, attribute, msgData->data, msgData->length);
    }
    case MSG_DELETE_ATTRIBUTE:
      return deleteCertComponent(certInfo, attribute);
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

// Entry point for every message to a certificate object. It bounds the message number, finds the
// handler in the table and checks the record before the handler runs.
int32_t certificateMessageFunction(void* objectInfoPtr, int32_t message, void* messageDataPtr,
                                   int32_t messageValue) noexcept {
  auto* certInfo = static_cast<CertificateInfo*>(objectInfoPtr);
  // Both bounds are needed because message indexes kMessageTable below. MSG_NONE has a row only to
  // keep the index equal to the message number.
  if (certInfo == nullptr || message <= MSG_NONE ||
      message >= static_cast<int32_t>(std::size(kMessageTable)) ||
      messageValue > MAX_CERT_MESSAGE_VALUE) {
    return QUIL_ERROR_INTERNAL;
  }
  const CertMessageHandler handler = kMessageTable[message].handler;
  // Messages with an empty row end here as an internal error, before the record is looked at.
  if (handler == nullptr) return QUIL_ERROR_INTERNAL;
  // A record that fails its check is still torn down, as far as it can be trusted.
  if (message != MSG_DESTROY && !sanityCheckCert(certInfo)) return QUIL_ERROR_INTERNAL;
  // Each handler gets all four arguments and gives messageValue its own meaning: an attribute, a
  // compare, check or notify type, an export format, or the handle of a signing context or check
  // object.
  return handler(certInfo, message, messageDataPtr, messageValue);
}

}  // namespace qv

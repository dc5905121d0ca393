// Checks the protocols call: attributes that exclude one another, whether a server certificate is
// currently valid, and the padded size of the stream protocols' packets.
#include <iterator>

#include "sessions/session.h"

namespace qv {
namespace {

constexpr int32_t kComplianceLevelStandard = 2;

// What is already there, in the order the checks look.
enum ExclusionBits : int32_t {
  // Separate bits, so that a table row can name several obstacles in one mask.
  EXCLUDE_REQUEST = 0x01,
  EXCLUDE_PRIVKEYSTORE = 0x02,
  EXCLUDE_CACERT = 0x04,
  EXCLUDE_FINGERPRINT = 0x08,
};

// One row per attribute to be added: it is refused when any state in exclusions is already there.
struct ExcludedAttr {
  int32_t attribute;
  int32_t exclusions;
};
// A row that holds its own attribute's bit also prevents setting it twice. A request is blocked by
// an earlier request or a private key store, whereas a private key is blocked by the store alone.
// CA certificate and fingerprint exclude each other in both directions. The -1 row ends the
// search.
constexpr ExcludedAttr kExcludedAttrTbl[] = {
    {QUIL_ATTR_SESS_REQUEST, EXCLUDE_REQUEST | EXCLUDE_PRIVKEYSTORE},
    {QUIL_ATTR_SESS_PRIVATEKEY, EXCLUDE_PRIVKEYSTORE},
    {QUIL_ATTR_SESS_CACERTIFICATE, EXCLUDE_CACERT | EXCLUDE_FINGERPRINT},
    {QUIL_ATTR_SESS_SERVER_FINGERPRINT, EXCLUDE_CACERT | EXCLUDE_FINGERPRINT},
    {-1, 0}};

// Ties a bit to the attribute named in the error. The private key store is reported as
// QUIL_ATTR_SESS_PRIVKEYSET.
struct PresenceCheck {
  int32_t bit;
  int32_t locus;
};
// The order decides which obstacle is reported when there are several: a new request that meets
// both an old request and a key store is blamed on the old request.
constexpr PresenceCheck kPresenceOrder[] = {
    {EXCLUDE_REQUEST, QUIL_ATTR_SESS_REQUEST},
    {EXCLUDE_PRIVKEYSTORE, QUIL_ATTR_SESS_PRIVKEYSET},
    {EXCLUDE_CACERT, QUIL_ATTR_SESS_CACERTIFICATE},
    {EXCLUDE_FINGERPRINT, QUIL_ATTR_SESS_SERVER_FINGERPRINT}};

// Objects are held as handles with -1 for none, while the fingerprint lives in the attribute list
// and has to be searched for. An unknown bit counts as present, so it leads to a refusal.
[[nodiscard]] bool isPresent(const SessionInfo* sessionInfo, int32_t bit) noexcept {
  switch (bit) {
    case EXCLUDE_REQUEST:
      return sessionInfo->requestObject != -1;
    case EXCLUDE_PRIVKEYSTORE:
      return sessionInfo->privKeyStore != -1;
    case EXCLUDE_CACERT:
      // The PKI protocols keep the CA certificate in the read-MAC slot.
      return sessionInfo->readMacContext != -1;
    case EXCLUDE_FINGERPRINT:
      return findSessionInfo(sessionInfo, QUIL_ATTR_SESS_SERVER_FINGERPRINT) != nullptr;
    default:
      return true;
  }
}

[[nodiscard]] int32_t readNumber(int32_t handle, int32_t attribute, int32_t* value) noexcept {
  *value = 0;
  return krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE), value, attribute);
}

// The certificate itself, or the one attached to a key (one reference, released by the caller).
[[nodiscard]] int32_t getCertificate(int32_t handle, int32_t* certificate) noexcept {
  int32_t type = 0;
  int32_t status = readNumber(handle, QUIL_IATTR_TYPE, &type);
  if (statusError(status)) return status;
  if (type == OBJTYPE_CERTIFICATE) {
    // The handle is the certificate already, but it still gets an extra reference, so that the
    // caller can release the result in the same way in both cases.
    status = krnlSendNotifier(handle, internalMessage(MSG_INC_REFCOUNT));
    *certificate = statusOK(status) ? handle : -1;
    return status;
  }
  // The dependent comes without a reference of its own: take one, so that the caller's release
  // leaves the key's certificate in place.
  *certificate = -1;
  status = krnlSendMessage(handle, internalMessage(MSG_GET_DEPENDENT), certificate,
                           OBJTYPE_CERTIFICATE);
  if (statusOK(status)) status = krnlSendNotifier(*certificate, internalMessage(MSG_INC_REFCOUNT));
  if (statusError(status)) *certificate = -1;
  return status;
}

// Turns a failed validity check into a message. A certificate that can't be reached gives the
// general text, since there is no locus or type to explain it with.
[[nodiscard]] int32_t reportInvalidCert(int32_t handle, ErrorInfo* errorInfo) noexcept {
  int32_t certificate = -1, locus = 0, type = 0;
  if (statusError(getCertificate(handle, &certificate))) {
    return describeServerCertError(false, 0, 0, errorInfo);
  }
  // Both values are read before the reference is given back. If the first read fails the second is
  // skipped, and readable is false in either case.
  const bool readable = statusOK(readNumber(certificate, QUIL_ATTR_GEN_ERRORLOCUS, &locus)) &&
                        statusOK(readNumber(certificate, QUIL_ATTR_GEN_ERRORTYPE, &type));
  (void)krnlSendNotifier(certificate, internalMessage(MSG_DEC_REFCOUNT));
  return describeServerCertError(readable, locus, type, errorInfo);
}

}  // namespace

// False means either a conflict, with the error locus set to the attribute in the way, or an
// attribute without a table row or an unsound session, where no locus is set. Callers should
// therefore ask only about the four attributes in the table.
bool checkAttributesConsistent(SessionInfo* sessionInfo, int32_t attribute) noexcept {
  const ExcludedAttr* row = nullptr;
  for (const ExcludedAttr& entry : kExcludedAttrTbl) {
    if (entry.attribute == -1) break;
    if (entry.attribute == attribute) row = &entry;
  }
  if (row == nullptr || !sanityCheckSession(sessionInfo)) return false;
  for (const PresenceCheck& check : kPresenceOrder) {
    if ((row->exclusions & check.bit) != 0 && isPresent(sessionInfo, check.bit)) {
      (void)setSessionErrorLocus(sessionInfo, check.locus, QUIL_ERRTYPE_ATTR_PRESENT, 0);
      return false;
    }
  }
  return true;
}

int32_t checkServerCertValid(int32_t certificate, ErrorInfo* errorInfo) noexcept {
  if (certificate <= DEFAULT_USER_HANDLE || certificate >= MAX_NO_OBJECTS || errorInfo == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  // The level belongs to the certificate object, which others may be using, so the owner's setting
  // is saved here and put back after the check. If it can't be read, the check stops before
  // changing anything.
  int32_t savedLevel = 0;
  if (statusError(readNumber(certificate, QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL, &savedLevel))) {
    retExt(QUIL_ERROR_INVALID, errorInfo, "Server certificate is invalid");
  }
  // Validity is judged at the standard level whatever the owner has chosen.
  int32_t level = kComplianceLevelStandard;
  (void)krnlSendMessage(certificate, internalMessage(MSG_SET_ATTRIBUTE), &level,
                        QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL);
  const int32_t status =
      krnlSendMessage(certificate, internalMessage(MSG_CHECK), nullptr, MSG_CHECK_CERT_VALIDITY);
  (void)krnlSendMessage(certificate, internalMessage(MSG_SET_ATTRIBUTE), &savedLevel,
                        QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL);
  // The result is looked at only after the saved level is back, so success and failure both leave
  // the owner's setting restored.
  if (statusOK(status)) return QUIL_OK;
  return reportInvalidCert(certificate, errorInfo);
}

int32_t describeServerCertError(bool readable, int32_t locus, int32_t type,
                                ErrorInfo* errorInfo) noexcept {
  if (!readable) retExt(QUIL_ERROR_INVALID, errorInfo, "Server certificate is invalid");
  // Only constraint errors have their own texts; the same locus with another error type falls
  // through to the numeric message at the end.
  if (type == QUIL_ERRTYPE_CONSTRAINT) {
    switch (locus) {
      case QUIL_ATTR_CERT_VALIDFROM:
        // retExt returns from the function, so no case runs on into the next.
        retExt(QUIL_ERROR_INVALID, errorInfo, "Server certificate is not valid yet");
      case QUIL_ATTR_CERT_VALIDTO:
        retExt(QUIL_ERROR_INVALID, errorInfo, "Server certificate has expired");
      case QUIL_ATTR_EXT_KEYUSAGE:
        retExt(QUIL_ERROR_INVALID, errorInfo,
               "Server certificate's keyUsage doesn't allow it to be used");
      default:
        break;
    }
  }
  retExt(QUIL_ERROR_INVALID, errorInfo,
         "Server certificate is invalid, error type %d, error locus %d", type, locus);
}

// Rounds up to a multiple of 16, 64 or 128 bytes, with coarser steps for longer packets so that
// the padded size tells less about the real one. 50 becomes 64, 65 becomes 128, 1000 becomes 1024
// and 1025 becomes 1152. Exact multiples, 0 included, stay as they are.
int32_t getPaddedSize(int32_t length) noexcept {
  if (length < 0 || length > MAX_BUFFER_SIZE) return QUIL_ERROR_INTERNAL;
  const int32_t unit = length <= 64 ? 16 : length <= 1024 ? 64 : 128;
  return (length + unit - 1) / unit * unit;
}

}  // namespace qv

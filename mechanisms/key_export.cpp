// iQuilExportKey: the wrapping key's kind picks the driver, the data format the record type. A
// CMS key-transport record names its recipient by the certificate's issuerAndSerialNumber.
#include "core/kernel/kernel.h"
#include "core/services/services.h"
#include "mechanisms/key_exchange.h"
#include "mechanisms/keyex_records.h"
#include "mechanisms/mechanism.h"

namespace qv {

namespace {

[[nodiscard]] bool isPkcAlgo(int32_t algo) noexcept { return algo >= 100 && algo <= 199; }

[[nodiscard]] int32_t exportRecordType(int32_t formatType) noexcept {
  if (formatType == QUIL_FORMAT_QUILVANE) return KEYEX_QUILVANE;
  if (formatType == QUIL_FORMAT_PGP) return KEYEX_PGP;
  return (formatType >= QUIL_FORMAT_AUTO && formatType <= 8) ? KEYEX_CMS : KEYEX_NONE;
}

// The certificate behind the key stays as it is (locked, at its leaf) while its
// issuerAndSerialNumber is read and the record written. A bare context has none.
[[nodiscard]] int32_t exportForCertificate(void* buffer, int32_t maxLength, int32_t* length,
                                           int32_t sessionKey, int32_t exportKey) noexcept {
  if (statusError(setKeyexLocked(exportKey, true))) return QUIL_ERROR_PARAM5;
  int32_t cursor = QUIL_CURSOR_FIRST;
  DynBuf iAndS;
  int32_t status = krnlSendMessage(exportKey, internalMessage(MSG_SET_ATTRIBUTE), &cursor,
                                   QUIL_ATTR_CERT_CERTCURSOR);
  if (statusOK(status)) status = dynCreate(&iAndS, exportKey, QUIL_IATTR_ISSUERANDSERIALNUMBER);
  if (statusError(status)) {
    dynDestroy(&iAndS);
    (void)setKeyexLocked(exportKey, false);
    return QUIL_ERROR_PARAM5;
  }
  status = exportPublicKey(buffer, maxLength, length, sessionKey, exportKey, iAndS.data,
                           iAndS.length, KEYEX_CMS);
  const int32_t unlockStatus = setKeyexLocked(exportKey, false);
  dynDestroy(&iAndS);
  return statusOK(status) ? unlockStatus : status;
}

}  // namespace

int32_t iQuilExportKey(void* buffer, int32_t maxLength, int32_t* length, int32_t formatType,
                       int32_t sessionKey, int32_t exportKey) noexcept {
  if (length == nullptr) return QUIL_ERROR_INTERNAL;
  *length = 0;
  const int32_t keyexType = exportRecordType(formatType);
  if (keyexType == KEYEX_NONE) return QUIL_ERROR_INTERNAL;
  // Without a buffer a non-zero maximum must still be a sound one; it then counts as none.
  if (buffer != nullptr || maxLength != 0) {
    if (maxLength < KEYEX_MIN_BUFFER || maxLength > MAX_BUFFER_SIZE) return QUIL_ERROR_INTERNAL;
    if (buffer == nullptr) maxLength = 0;
  }
  const bool bareSessionKey = sessionKey == QUIL_UNUSED && formatType == QUIL_FORMAT_PGP;
  if ((!isKeyexHandle(sessionKey) && !bareSessionKey) || !isKeyexHandle(exportKey)) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t algo = 0;
  const int32_t status = getKeyexNumeric(exportKey, QUIL_ATTR_CTX_ALGO, &algo);
  if (statusError(status)) return isArgError(status) ? QUIL_ARGERROR_NUM2 : status;
  if (!isPkcAlgo(algo)) {
    return exportConventionalKey(buffer, maxLength, length, sessionKey, exportKey, keyexType);
  }
  if (!isKeyexHandle(sessionKey)) return QUIL_ERROR_INTERNAL;
  if (formatType == QUIL_FORMAT_CMS || formatType == QUIL_FORMAT_SMIME) {
    return exportForCertificate(buffer, maxLength, length, sessionKey, exportKey);
  }
  return exportPublicKey(buffer, maxLength, length, sessionKey, exportKey, nullptr, 0, keyexType);
}

}  // namespace qv

// The CA store's management dispatcher: which action runs with which CA key and request, the
// checks before any of them, and the keyset message that leads here.
#include "keysets/ca.h"

namespace qv {
namespace {

// Decides which CA action runs and refuses combinations of CA key and request that the action
// can't use. keysetCertMgmtMessage checks the message and the keyset's state, then calls through
// the function pointer that initDBMSCA must have set beforehand. certMgmtFunction handles the
// actions with fixed argument patterns first and returns from each. What remains, issuing and
// revoking, also needs a request that passes checkRequest and is stored in certRequests.
constexpr int32_t KEYUSAGE_CRLSIGN_BIT = 0x40;

[[nodiscard]] bool isHandle(int32_t handle) noexcept {
  return handle >= 2 && handle < MAX_NO_OBJECTS;
}

[[nodiscard]] int32_t certMgmtFunction(KeysetInfo* keysetInfo, int32_t* result, int32_t caKey,
                                       int32_t request, int32_t action) noexcept {
  DbmsInfo* dbmsInfo = dbmsInfoOf(keysetInfo);
  if (dbmsInfo == nullptr || action < QUIL_CERTACTION_CREATE || action > QUIL_CERTACTION_CLEANUP ||
      (caKey != QUIL_UNUSED && !isHandle(caKey)) ||
      (request != QUIL_UNUSED && !isHandle(request))) {
    return QUIL_ERROR_INTERNAL;
  }
  // A failed action thus leaves -1 with the caller and not a stale handle.
  if (result != nullptr) *result = -1;
  // These two actions hand an object back, so they need somewhere to put it.
  if ((action == QUIL_CERTACTION_ISSUE_PENDING || action == QUIL_CERTACTION_ISSUE_CRL) &&
      result == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  ErrorInfo* errorInfo = &keysetInfo->errorInfo;
  const bool noCaKey = caKey == QUIL_UNUSED;
  const bool noRequest = request == QUIL_UNUSED;
  if (action == QUIL_CERTACTION_EXPIRE_CERT || action == QUIL_CERTACTION_CLEANUP) {
    if (!noCaKey || !noRequest) return QUIL_ERROR_INTERNAL;
    return caCleanup(dbmsInfo, action, errorInfo);
  }
  // The range test relies on the completing actions having consecutive values. They work from the
  // request alone, so a CA key is refused.
  if (action >= QUIL_CERTACTION_ISSUE_COMPLETE && action <= QUIL_CERTACTION_ISSUE_REVERSE) {
    if (!noCaKey || noRequest) return QUIL_ERROR_INTERNAL;
    return caIssueCertComplete(dbmsInfo, request, action, errorInfo);
  }
  if (action == QUIL_CERTACTION_ISSUE_CRL) {
    if (noCaKey || !noRequest) return QUIL_ERROR_INTERNAL;
    int32_t keyUsage = 0;
    const int32_t status = krnlSendMessage(caKey, internalMessage(MSG_GET_ATTRIBUTE), &keyUsage,
                                           QUIL_ATTR_EXT_KEYUSAGE);
    // A certificate whose key usage can't be read is turned down just like one without the
    // CRL-signing bit.
    if (statusError(status) || (keyUsage & KEYUSAGE_CRLSIGN_BIT) == 0) {
      retExtArg(QUIL_ARGERROR_NUM1, errorInfo, "CA certificate isn't valid for CRL signing");
    }
    return caIssueCRL(dbmsInfo, result, caKey, errorInfo);
  }
  // Revocation is exempt because it runs without a CA key; the other actions that get this far
  // must bring one that can sign certificates.
  if (action != QUIL_CERTACTION_REVOKE_CERT) {
    if (noCaKey ||
        statusError(krnlSendMessage(caKey, internalMessage(MSG_CHECK), nullptr, MSG_CHECK_CA_SIGN))) {
      retExtArg(QUIL_ARGERROR_NUM1, errorInfo,
                "CA certificate isn't valid for certificate signing");
    }
  }
  if (!noRequest) {
    if (!checkRequest(request, action)) {
      retExtArg(QUIL_ARGERROR_NUM2, errorInfo,
                "Certificate request information inconsistent/invalid");
    }
    char certID[ENCODED_DBXKEYID_SIZE + 1];
    int32_t status = caObjectID(request, QUIL_ATTR_CERT_FINGERPRINT_SHA1, certID);
    if (statusOK(status)) {
      // The request object alone isn't enough: its fingerprint must match a row in certRequests.
      // Any failure of this lookup is reported as QUIL_ERROR_NOTFOUND.
      status = caQueryCheck(dbmsInfo, "SELECT certData FROM certRequests WHERE certID = ?", certID,
                            ENCODED_DBXKEYID_SIZE);
    }
    resetErrorInfo(dbmsInfo);
    if (statusError(status)) {
      retExt(QUIL_ERROR_NOTFOUND, errorInfo,
             "Certificate request doesn't correspond to any existing request in the certificate "
             "store");
    }
    if (action == QUIL_CERTACTION_REVOKE_CERT && noCaKey) {
      return caRevokeCert(dbmsInfo, request, QUIL_UNUSED, action, errorInfo);
    }
    if ((action == QUIL_CERTACTION_ISSUE_PENDING || action == QUIL_CERTACTION_ISSUE_CERT) &&
        !noCaKey) {
      return caIssueCert(dbmsInfo, result, caKey, request, action, errorInfo);
    }
  }
  // Reached by what no branch accepts, such as issuing without a request or revoking with a CA
  // key.
  return QUIL_ERROR_INTERNAL;
}

}  // namespace

int32_t initDBMSCA(KeysetInfo* keysetInfo) noexcept {
  DbmsInfo* dbmsInfo = dbmsInfoOf(keysetInfo);
  if (dbmsInfo == nullptr) return QUIL_ERROR_INTERNAL;
  dbmsInfo->certMgmtFunction = certMgmtFunction;
  return QUIL_OK;
}

int32_t keysetCertMgmtMessage(KeysetInfo* keysetInfo, CertMgmtInfo* certMgmtInfo,
                              int32_t action) noexcept {
  if (keysetInfo == nullptr || certMgmtInfo == nullptr ||
      action < QUIL_CERTACTION_ISSUE_PENDING || action > QUIL_CERTACTION_CLEANUP) {
    return QUIL_ERROR_INTERNAL;
  }
  DbmsInfo* dbmsInfo = dbmsInfoOf(keysetInfo);
  if (dbmsInfo == nullptr || dbmsInfo->certMgmtFunction == nullptr) return QUIL_ERROR_INTERNAL;
  clearErrorString(&keysetInfo->errorInfo);
  // The busy callback is optional. While it reports work in progress, nothing is started and
  // QUIL_ERROR_INCOMPLETE goes back.
  const KeysetIsBusyFunction busy = keysetInfo->isBusyFunction.get();
  if (busy != nullptr && busy(keysetInfo) == TRUE_WORD) return QUIL_ERROR_INCOMPLETE;
  // certHandle serves both ways: QUIL_UNUSED on entry says that no object is wanted, anything else
  // is overwritten with the result.
  int32_t* result = certMgmtInfo->certHandle == QUIL_UNUSED ? nullptr : &certMgmtInfo->certHandle;
  const int32_t status = dbmsInfo->certMgmtFunction(keysetInfo, result, certMgmtInfo->caKey,
                                                    certMgmtInfo->request, action);
  // Marked only after success, so a refused action doesn't make the keyset look changed.
  if (statusOK(status)) keysetSetFlag(keysetInfo, KEYSET_DIRTY);
  return status;
}

}  // namespace qv

// The session's private key: the checks the protocol's needs ask for, in order, ending with the
// protocol's own check, which may take the key itself.
#include "contexts/context.h"
#include "sessions/session.h"

namespace qv {
namespace {

// Decides whether a private key may serve a session and, if so, takes a reference to it. The key's
// kernel object is queried by messages: its usage, its certificate state and its CA rights are
// each checked only if the client or server requirement flags ask for them. setSessionPrivateKey
// runs these checks first, then the protocol's own, and changes the session's key only after both
// have passed.
[[nodiscard]] bool passesCheck(int32_t handle, int32_t checkType) noexcept {
  return statusOK(krnlSendMessage(handle, internalMessage(MSG_CHECK), nullptr, checkType));
}

[[nodiscard]] int32_t readNumber(int32_t handle, int32_t attribute, int32_t* value) noexcept {
  *value = 0;
  return krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE), value, attribute);
}

// A finished certificate or chain comes with the key.
[[nodiscard]] bool carriesFinishedCert(int32_t privateKey) noexcept {
  // The tests short-circuit, so the type is read only for an immutable object. A failed read
  // counts as no certificate, not as an error.
  int32_t immutable = 0, certType = 0;
  return statusOK(readNumber(privateKey, QUIL_ATTR_CERT_IMMUTABLE, &immutable)) &&
         immutable != FALSE_WORD &&
         statusOK(readNumber(privateKey, QUIL_ATTR_CERT_CERTTYPE, &certType)) &&
         (certType == QUIL_CERTTYPE_CERTIFICATE || certType == QUIL_CERTTYPE_CERTCHAIN);
}

// The handle must be in the range of user objects and able to act as a private key, whatever the
// flags say. With SIGN and CERT needed, for example, the key must then pass the signing check,
// carry a finished certificate, and pass checkServerCertValid.
[[nodiscard]] int32_t checkKeyForSession(SessionInfo* sessionInfo, int32_t privateKey) noexcept {
  if (privateKey <= DEFAULT_USER_HANDLE || privateKey >= MAX_NO_OBJECTS ||
      !checkContextCapability(privateKey, MSG_CHECK_PKC_PRIVATE)) {
    return QUIL_ARGERROR_NUM1;
  }
  const int32_t needs = isServerSession(sessionInfo) ? sessionInfo->serverReqAttrFlags
                                                     : sessionInfo->clientReqAttrFlags;
  // A usage mismatch is the one refusal for which this function itself sets an error locus.
  if (((needs & REQATTR_PRIVKEY_SIGN) != 0 && !passesCheck(privateKey, MSG_CHECK_PKC_SIGN)) ||
      ((needs & REQATTR_PRIVKEY_DECRYPT) != 0 && !passesCheck(privateKey, MSG_CHECK_PKC_DECRYPT))) {
    return setSessionErrorLocus(sessionInfo, QUIL_ATTR_EXT_KEYUSAGE, QUIL_ERRTYPE_ATTR_VALUE,
                                QUIL_ARGERROR_NUM1);
  }
  if ((needs & REQATTR_PRIVKEY_CERT) != 0 && !carriesFinishedCert(privateKey)) {
    return QUIL_ARGERROR_NUM1;
  }
  if ((needs & REQATTR_PRIVKEY_CA) != 0 && !passesCheck(privateKey, MSG_CHECK_CA_SIGN)) {
    return QUIL_ARGERROR_NUM1;
  }
  // Either flag leads here, so a key needed only for CA signing has its certificate's validity
  // checked too.
  if ((needs & (REQATTR_PRIVKEY_CERT | REQATTR_PRIVKEY_CA)) != 0 &&
      statusError(checkServerCertValid(privateKey, &sessionInfo->errorInfo))) {
    return QUIL_ARGERROR_NUM1;
  }
  return QUIL_OK;
}

}  // namespace

int32_t setSessionPrivateKey(SessionInfo* sessionInfo, int32_t privateKey) noexcept {
  if (!sanityCheckSession(sessionInfo)) return QUIL_ERROR_INTERNAL;
  int32_t status = checkKeyForSession(sessionInfo, privateKey);
  if (statusError(status)) return status;
  const auto checkFunction =
      sessionSlot<SessionSetAttributeFunction>(sessionInfo->checkAttributeFunction);
  if (checkFunction != nullptr) {
    status = checkFunction(sessionInfo, &privateKey, QUIL_ATTR_SESS_PRIVATEKEY);
    // QUIL_STATUS_SPECIAL means the protocol has taken the key itself, so no reference is added
    // here and sessionInfo->privateKey stays as it was.
    if (status == QUIL_STATUS_SPECIAL) return QUIL_OK;
    if (statusError(status)) return status;
  }
  // The new reference is taken before the old one is dropped. If the same key is set again with
  // one reference held, the count goes 1, 2, 1 and never reaches 0; and if the increment fails,
  // the old key is still in place.
  status = krnlSendNotifier(privateKey, internalMessage(MSG_INC_REFCOUNT));
  if (statusError(status)) return status;
  // A key set again (CMP re-keys in the high state) replaces the held one and its reference.
  if (sessionInfo->privateKey != -1) {
    (void)krnlSendNotifier(sessionInfo->privateKey, internalMessage(MSG_DEC_REFCOUNT));
  }
  sessionInfo->privateKey = privateKey;
  return QUIL_OK;
}

}  // namespace qv

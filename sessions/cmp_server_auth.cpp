// How a CMP server learns who its client is, on the first read of a transaction: by the PKI
// user whose ID came as senderKID (MAC protection), or by the user to whom the store issued the
// signing certificate named in generalInfo (signature protection).
#include <cstring>

#include "encodings/encodings.h"
#include "sessions/cmp.h"

namespace qv {
namespace {

// Ties a transaction to a PKI user held in the session's certificate store. Both server-side
// routines prepare the transaction record, drop the user of an earlier lookup, fetch the new one
// and copy one of its text values into the session's attributes. The MAC path adds a second key
// when the user has a revocation password; the signature path ends with the client's certificate
// in readMacContext. userID or certID must be in the record before the call.
inline constexpr int32_t PKIUSER_TEXT_MAX = 32;

// text must have room for PKIUSER_TEXT_MAX bytes. No terminator is added here, so callers go by
// length, which is 0 after a failure.
[[nodiscard]] int32_t readText(int32_t object, int32_t attribute, char* text,
                               int32_t* length) noexcept {
  MessageData msgData;
  setMessageData(&msgData, text, PKIUSER_TEXT_MAX);
  const int32_t status =
      krnlSendMessage(object, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData, attribute);
  *length = statusOK(status) ? msgData.length : 0;
  return status;
}

// Replaces the session's user name or password by a value in PKI-user text form.
[[nodiscard]] int32_t replaceCredential(SessionInfo* sessionInfo, int32_t attribute,
                                        const char* text, int32_t length) noexcept {
  // Each pass removes one matching item and searches afresh. With one old item, pass 0 deletes it
  // and pass 1 finds none and adds the new text. The bound stops the loop should an item refuse to
  // go away.
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_SMALL; i++) {
    const SessionAttributeItem* item = findSessionInfo(sessionInfo, attribute);
    if (item == nullptr) {
      // ATTR_FLAG_ENCODEDVALUE makes getCmpCredential decode the text into binary when the value
      // is fetched later.
      return addSessionInfoEx(sessionInfo, attribute, text, length, ATTR_FLAG_ENCODEDVALUE);
    }
    const int32_t status = deleteSessionInfo(sessionInfo, const_cast<SessionAttributeItem*>(item));
    if (statusError(status)) return status;
  }
  return QUIL_ERROR_INTERNAL;
}

void wipeText(char* text) noexcept {
  // Writing through a volatile pointer keeps the compiler from dropping stores to a buffer that is
  // not read again.
  volatile char* wipe = text;
  for (int32_t i = 0; i < PKIUSER_TEXT_MAX; i++) wipe[i] = 0;
}

[[nodiscard]] int32_t getStoreItem(SessionInfo* sessionInfo, int32_t itemType, int32_t keyIDtype,
                                   const void* keyID, int32_t keyIDlength, int32_t flags,
                                   int32_t* object) noexcept {
  *object = -1;
  KeyMgmtInfo getInfo{-1, keyIDtype, keyID, keyIDlength, nullptr, 0, flags};
  const int32_t status = krnlSendMessage(sessionInfo->certKeyset,
                                         internalMessage(MSG_KEY_GET_KEY), &getInfo, itemType);
  if (statusOK(status)) *object = getInfo.objectHandle;
  return status;
}

}  // namespace

int32_t initServerAuthentMAC(SessionInfo* sessionInfo, CmpProtocolInfo* protocolInfo) noexcept {
  CmpInfo* info = cmpInfo(sessionInfo);
  if (info == nullptr) return QUIL_ERROR_INTERNAL;
  // The null user ID leaves protocolInfo->userID as it was. CMPINIT_FLAG_MACCTX needs macContext
  // to be -1 on entry and switches MAC protection on for both directions.
  int32_t status = setCMPprotocolInfo(protocolInfo, nullptr, 0, CMPINIT_FLAG_MACCTX, false);
  if (statusError(status)) return status;
  releaseCmpHandle(&info->userInfo);
  protocolInfo->altMacKeySize = 0;
  protocolInfo->userIsRA = false;

  int32_t userInfo = -1;
  status = getStoreItem(sessionInfo, KEYMGMT_ITEM_PKIUSER, QUIL_IKEYID_KEYID, protocolInfo->userID,
                        protocolInfo->userIDsize, 0, &userInfo);
  if (statusError(status)) {
    protocolInfo->pkiFailInfo = 0x100000;
    const SessionAttributeItem* name = findSessionInfo(sessionInfo, QUIL_ATTR_SESS_USERNAME);
    char shown[PKIUSER_TEXT_MAX + 1] = "the requested user";
    // The name is shown only if it is in encoded form and fits: 32 characters plus the NUL fill
    // the array exactly. Otherwise the stock phrase stays.
    if (name != nullptr && name->flags.isValid() &&
        (name->flags.value & ATTR_FLAG_ENCODEDVALUE) && name->valueLength <= PKIUSER_TEXT_MAX) {
      memcpy(shown, name->value, static_cast<size_t>(name->valueLength));
      shown[name->valueLength] = '\0';
    }
    return retExtObjFn(status, &sessionInfo->errorInfo, sessionInfo->certKeyset,
                       "Couldn't find PKI user information for %s", shown);
  }
  // From here the session record holds the handle, so a later failure leaves its release to
  // shutdownCMP or the next lookup.
  info->userInfo = userInfo;

  char text[PKIUSER_TEXT_MAX];
  int32_t textLength = 0;
  status = readText(userInfo, QUIL_ATTR_CERT_PKIUSER_ISSUEPASSWORD, text, &textLength);
  if (statusOK(status)) {
    status = replaceCredential(sessionInfo, QUIL_ATTR_SESS_PASSWORD, text, textLength);
  }
  // Wiped before the status check, so the password leaves the stack after a failed copy too.
  wipeText(text);
  if (statusError(status)) {
    retExt(status, &sessionInfo->errorInfo,
           "Couldn't copy PKI user data from PKI user object to session object");
  }
  // Revocation requests are MAC'd with the revocation password when the user has one.
  if (statusOK(readText(userInfo, QUIL_ATTR_CERT_PKIUSER_REVPASSWORD, text, &textLength))) {
    // A failed read above is no error; altMacKeySize then stays at the 0 set earlier.
    status = decodePKIUserValue(protocolInfo->altMacKey, CMP_MAX_ID_SIZE,
                                &protocolInfo->altMacKeySize, text, textLength);
    wipeText(text);
    if (statusError(status)) return QUIL_ERROR_INTERNAL;
  }
  return QUIL_OK;
}

int32_t initServerAuthentSign(SessionInfo* sessionInfo, CmpProtocolInfo* protocolInfo) noexcept {
  CmpInfo* info = cmpInfo(sessionInfo);
  if (info == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t status = setCMPprotocolInfo(protocolInfo, nullptr, 0, CMPINIT_FLAG_NONE, false);
  if (statusError(status)) return status;
  releaseCmpHandle(&info->userInfo);
  protocolInfo->userIsRA = false;

  int32_t userInfo = -1;
  // certID names a certificate, not a user; KEYMGMT_FLAG_ISSUINGUSER asks for the user it was
  // issued to.
  status = getStoreItem(sessionInfo, KEYMGMT_ITEM_PKIUSER, QUIL_IKEYID_CERTID, protocolInfo->certID,
                        protocolInfo->certIDsize, KEYMGMT_FLAG_ISSUINGUSER, &userInfo);
  if (statusError(status)) {
    protocolInfo->pkiFailInfo = 0x100000;
    return retExtObjFn(status, &sessionInfo->errorInfo, sessionInfo->certKeyset,
                       "Couldn't find PKI user information for owner of requesting certificate");
  }
  info->userInfo = userInfo;
  char text[PKIUSER_TEXT_MAX];
  int32_t textLength = 0;
  status = readText(userInfo, QUIL_ATTR_CERT_PKIUSER_ID, text, &textLength);
  if (statusOK(status)) {
    status = replaceCredential(sessionInfo, QUIL_ATTR_SESS_USERNAME, text, textLength);
  }
  if (statusError(status)) {
    retExt(status, &sessionInfo->errorInfo,
           "Couldn't copy PKI user data from PKI user object to session object");
  }
  int32_t isRA = 0;
  // userIsRA was cleared above, so a failed read leaves the user without RA standing.
  if (statusOK(krnlSendMessage(userInfo, internalMessage(MSG_GET_ATTRIBUTE), &isRA,
                               QUIL_ATTR_CERT_PKIUSER_RA)) &&
      isRA != 0) {
    protocolInfo->userIsRA = true;
  }

  int32_t certificate = -1;
  status = getStoreItem(sessionInfo, KEYMGMT_ITEM_PUBLICKEY, QUIL_IKEYID_CERTID,
                        protocolInfo->certID, protocolInfo->certIDsize, KEYMGMT_FLAG_SIGNUSAGE,
                        &certificate);
  if (statusError(status)) {
    protocolInfo->pkiFailInfo = 0x100000;
    return retExtObjFn(status, &sessionInfo->errorInfo, sessionInfo->certKeyset,
                       "Couldn't find certificate for requested user");
  }
  // readMacContext carries a certificate here, not a MAC context. The old handle is released only
  // after the new lookup succeeded, so a failed one leaves the old certificate in place.
  releaseCmpHandle(&sessionInfo->readMacContext);
  sessionInfo->readMacContext = certificate;
  return QUIL_OK;
}

}  // namespace qv

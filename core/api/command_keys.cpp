// The key dispatchers: storing, fetching and deleting items in keysets and devices.
#include "core/api/arg_checks.h"
#include "core/api/command.h"
#include "core/kernel/kernel.h"

namespace qv {
namespace {

// One bound serves key IDs and passwords. Lengths 0 and 1 fail it, so a missing string is refused
// here too.
[[nodiscard]] bool isKeyIdLength(int32_t length) noexcept {
  return isInRange(length, 2, API_STRING_MAX);
}

// External read of the certificate type; the status decides whether the value counts.
[[nodiscard]] int32_t readCertType(int32_t object, int32_t* certType) noexcept {
  *certType = 0;
  return krnlSendMessage(object, MSG_GET_ATTRIBUTE, certType, QUIL_ATTR_CERT_CERTTYPE);
}

}  // namespace

// The order of the tests is the rule: the CA flag wins over a password, and a password wins over
// the certificate type. certType counts only when its read succeeded. A CA item of unreadable type
// is therefore a request, and a public item of unreadable type a public key.
int32_t setKeyItemType(bool isCaItem, bool hasPassword, int32_t certTypeStatus,
                       int32_t certType) noexcept {
  const bool typeKnown = statusOK(certTypeStatus);
  if (isCaItem) {
    // A revocation request is its own item: the request item takes certificate requests only.
    if (typeKnown && certType == QUIL_CERTTYPE_PKIUSER) return KEYMGMT_ITEM_PKIUSER;
    if (typeKnown && certType == QUIL_CERTTYPE_REVOCATION_REQUEST) return KEYMGMT_ITEM_REVREQUEST;
    return KEYMGMT_ITEM_REQUEST;
  }
  if (hasPassword) return KEYMGMT_ITEM_PRIVATEKEY;
  return typeKnown && certType == QUIL_CERTTYPE_CRL ? KEYMGMT_ITEM_REVOCATIONINFO
                                                     : KEYMGMT_ITEM_PUBLICKEY;
}

int32_t cmdSetKey(CommandInfo* cmd) noexcept {
  if (cmd == nullptr) return QUIL_ERROR_INTERNAL;
  const int32_t keyset = cmd->arg[0];
  const int32_t object = cmd->arg[1];
  if (!isAppHandle(keyset)) return QUIL_ARGERROR_OBJECT;
  if (!isAppHandle(object)) return QUIL_ARGERROR_NUM1;
  // The count decides, not the pointer. A caller that announces a password but has none gets STR1,
  // and the object isn't quietly stored as a public item.
  const bool hasPassword = cmd->noStrArgs == 1;
  if (hasPassword && !isKeyIdLength(cmd->strArgLen[0])) return QUIL_ARGERROR_STR1;
  const bool isCaItem = cmd->noArgs == 3 && cmd->arg[2] == TRUE_WORD;

  // A private key needs no type read: only a CA item or a public item depends on it.
  int32_t certType = 0;
  // Starts as a failure, so that a skipped read counts as an unknown type.
  int32_t certTypeStatus = QUIL_ERROR_NOTAVAIL;
  // A failed read isn't returned to the caller: an object without a certificate type can still be
  // stored, as the default item of its branch.
  if (isCaItem || !hasPassword) certTypeStatus = readCertType(object, &certType);
  const int32_t itemType = setKeyItemType(isCaItem, hasPassword, certTypeStatus, certType);

  KeyMgmtInfo keyInfo = {object, 0, nullptr, 0, nullptr, 0, 0};
  if (hasPassword) {
    keyInfo.auxInfo = cmd->strArg[0];
    keyInfo.auxInfoLength = cmd->strArgLen[0];
  }
  return krnlSendMessage(keyset, MSG_KEY_SET_KEY, &keyInfo, itemType);
}

int32_t cmdGetKey(CommandInfo* cmd) noexcept {
  if (cmd == nullptr) return QUIL_ERROR_INTERNAL;
  const int32_t keyset = cmd->arg[0];
  const int32_t itemType = cmd->arg[1];
  const int32_t keyIDtype = cmd->arg[2];
  if (!isAppHandle(keyset)) return QUIL_ARGERROR_OBJECT;
  if (!isInRange(itemType, KEYMGMT_ITEM_PUBLICKEY, KEYMGMT_ITEM_PKIUSER)) {
    return QUIL_ARGERROR_NUM1;
  }
  if (!isInRange(keyIDtype, 0, API_KEYID_TYPE_MAX)) return QUIL_ARGERROR_NUM2;

  KeyMgmtInfo keyInfo = {-1, keyIDtype, nullptr, 0, nullptr, 0, 0};
  int32_t message = MSG_KEY_GET_KEY;
  // Key-ID type 0 changes the message as well as the arguments. It is accepted only for the
  // public-key item with a null ID of length 0; any other combination gives NUM1.
  if (keyIDtype == 0) {
    // No ID: the next certificate of a query the application started.
    if (itemType != KEYMGMT_ITEM_PUBLICKEY || cmd->strArg[0] != nullptr ||
        cmd->strArgLen[0] != 0) {
      return QUIL_ARGERROR_NUM1;
    }
    message = MSG_KEY_GET_NEXT_CERT;
  } else {
    if (!isKeyIdLength(cmd->strArgLen[0])) return QUIL_ARGERROR_STR1;
    keyInfo.keyID = cmd->strArg[0];
    keyInfo.keyIDlength = cmd->strArgLen[0];
  }
  // The length alone says whether there is a password; it isn't held to the minimum that applies
  // to key IDs.
  if (cmd->strArgLen[1] != 0) {
    keyInfo.auxInfo = cmd->strArg[1];
    keyInfo.auxInfoLength = cmd->strArgLen[1];
  }
  int32_t status = krnlSendMessage(keyset, message, &keyInfo, itemType);
  if (statusError(status)) return status;
  // A failure here has already released the fetched object, so there is nothing to clean up.
  // arg[0] then still holds the keyset, because the new handle is stored only after this step.
  status = inheritOwnerThread(keyset, keyInfo.objectHandle);
  if (statusError(status)) return status;
  cmd->arg[0] = keyInfo.objectHandle;
  return QUIL_OK;
}

int32_t cmdDeleteKey(int32_t keyset, int32_t keyIDtype, int32_t kind, const void* keyID,
                     int32_t keyIDlength) noexcept {
  if (!isAppHandle(keyset)) return QUIL_ARGERROR_OBJECT;
  // Deletion has no form without an ID, so the range starts at the name type and not at 0 as in
  // cmdGetKey, and the length check below is unconditional.
  if (!isInRange(keyIDtype, QUIL_KEYID_NAME, API_KEYID_TYPE_MAX)) return QUIL_ARGERROR_NUM1;
  int32_t itemType = KEYMGMT_ITEM_NONE;
  // Each kind stands for a whole item type. A caller must fold its certificate types first, as
  // quilCADeleteItem does; a PKCS #10 request type passed unfolded ends in NUM2.
  switch (kind) {
    case 0:
      itemType = KEYMGMT_ITEM_PUBLICKEY;
      break;
    case QUIL_CERTTYPE_CRMF_REQUEST:
      itemType = KEYMGMT_ITEM_REQUEST;
      break;
    case QUIL_CERTTYPE_PKIUSER:
      itemType = KEYMGMT_ITEM_PKIUSER;
      break;
    default:
      return QUIL_ARGERROR_NUM2;
  }
  if (!isKeyIdLength(keyIDlength)) return QUIL_ARGERROR_STR1;
  KeyMgmtInfo keyInfo = {-1, keyIDtype, keyID, keyIDlength, nullptr, 0, 0};
  return krnlSendMessage(keyset, MSG_KEY_DELETE_KEY, &keyInfo, itemType);
}

}  // namespace qv

// The CA store: items (PKI users and requests) and the CA's certificate actions.
#include "core/api/api.h"
#include "core/api/arg_checks.h"
#include "core/api/command.h"
#include "core/api/error_maps.h"
#include "core/kernel/kernel.h"

namespace qv {
namespace {

// cmdSetKey sees a CA item only when noArgs is 3 and arg[2] is TRUE_WORD. If either were changed,
// a request would be stored as a public key.
constexpr CommandInfo kCAAddItemTemplate = {
    CMD_SET_KEY, CMD_FLAG_NONE, 3, 0, {0, 0, TRUE_WORD, 0}, {}, {}};
constexpr CommandInfo kCAGetItemTemplate = {CMD_GET_KEY, CMD_FLAG_NONE, 3, 1, {}, {}, {}};

// Certificate types 1..3 are public keys, 4..6 requests, 13 PKI users; 0 for anything else.
[[nodiscard]] constexpr int32_t caItemType(int32_t certType) noexcept {
  // The range tests depend on the certificate types keeping their consecutive order.
  if (certType >= QUIL_CERTTYPE_CERTIFICATE && certType <= QUIL_CERTTYPE_CERTCHAIN) {
    return KEYMGMT_ITEM_PUBLICKEY;
  }
  if (certType >= QUIL_CERTTYPE_PKCS10_REQUEST && certType <= QUIL_CERTTYPE_REVOCATION_REQUEST) {
    return KEYMGMT_ITEM_REQUEST;
  }
  return certType == QUIL_CERTTYPE_PKIUSER ? KEYMGMT_ITEM_PKIUSER : KEYMGMT_ITEM_NONE;
}

// The deletion kinds: 0 public key for certificates, 5 for every request, 13 PKI user; -1 for a
// type the store can't delete.
[[nodiscard]] constexpr int32_t caDeleteKind(int32_t certType) noexcept {
  // Narrower than caItemType: of the types 1..3 only the single certificate can be deleted. The
  // failure value is negative because 0 is a valid kind.
  switch (certType) {
    case QUIL_CERTTYPE_CERTIFICATE:
      return 0;
    case QUIL_CERTTYPE_PKCS10_REQUEST:
    case QUIL_CERTTYPE_CRMF_REQUEST:
    case QUIL_CERTTYPE_REVOCATION_REQUEST:
      return QUIL_CERTTYPE_CRMF_REQUEST;
    case QUIL_CERTTYPE_PKIUSER:
      return QUIL_CERTTYPE_PKIUSER;
    default:
      return -1;
  }
}

// The CA key may be absent for expiry, clean-up and revocation from a request (the kernel's
// row for revocation takes no CA key); with a CA key the request may be absent for a CRL,
// expiry and clean-up.
[[nodiscard]] constexpr bool caKeyMayBeUnused(int32_t action) noexcept {
  return action == QUIL_CERTACTION_EXPIRE_CERT || action == QUIL_CERTACTION_CLEANUP ||
         action == QUIL_CERTACTION_REVOKE_CERT;
}
[[nodiscard]] constexpr bool requestMayBeUnused(int32_t action, int32_t caKey) noexcept {
  // The first test relies on quilCACertManagement checking the CA key before the request. An
  // action that needs a CA key has been refused by then, so an unused key here means the action
  // allows it.
  return caKey == QUIL_UNUSED || action == QUIL_CERTACTION_ISSUE_CRL || caKeyMayBeUnused(action);
}

}  // namespace
}  // namespace qv

using namespace qv;

QUIL_EXPORT int quilCAAddItem(int keyset, int item) {
  if (!isAppHandle(keyset)) return QUIL_ERROR_PARAM1;
  if (!isAppHandle(item)) return QUIL_ERROR_PARAM2;
  CommandInfo cmd = kCAAddItemTemplate;
  cmd.arg[0] = keyset;
  cmd.arg[1] = item;
  return mapError(maps::kObjectNumberMap, cmdSetKey(&cmd));
}

QUIL_EXPORT int quilCAGetItem(int keyset, int* item, int certType, int keyIdType,
                              const char* keyId) {
  if (!isAppHandle(keyset)) return QUIL_ERROR_PARAM1;
  if (!checkOutputPointer(item, -1)) return QUIL_ERROR_PARAM2;
  // The dispatcher expects an item type, not a certificate type, so the translation comes first
  // and its 0 is reported as the certificate type's parameter.
  const int32_t itemType = caItemType(certType);
  if (itemType == KEYMGMT_ITEM_NONE) return QUIL_ERROR_PARAM3;
  if (!isInRange(keyIdType, 0, API_KEYID_TYPE_MAX)) return QUIL_ERROR_PARAM4;
  TrimmedString trimmed = {nullptr, 0};
  // Type 0 continues a query and takes no key ID. cmdGetKey narrows this further: a PKI user with
  // type 0 passes here, gets NUM1 there, and leaves as PARAM3 because the first numeric entry of
  // the map O, X, N, N, S is the third.
  if (keyIdType == 0) {
    if (keyId != nullptr) return QUIL_ERROR_PARAM5;
  } else if (!takeInputString(keyId, &trimmed)) {
    return QUIL_ERROR_PARAM5;
  }
  CommandInfo cmd = kCAGetItemTemplate;
  cmd.arg[0] = keyset;
  cmd.arg[1] = itemType;
  cmd.arg[2] = keyIdType;
  cmd.strArg[0] = const_cast<char*>(trimmed.text);
  cmd.strArgLen[0] = trimmed.length;
  const int32_t status = cmdGetKey(&cmd);
  if (statusError(status)) return mapError(maps::kCAGetItemMap, status);
  *item = cmd.arg[0];
  return QUIL_OK;
}

QUIL_EXPORT int quilCADeleteItem(int keyset, int certType, int keyIdType, const char* keyId) {
  if (!isAppHandle(keyset)) return QUIL_ERROR_PARAM1;
  // The result is one of the three kinds that cmdDeleteKey accepts, so its NUM2 status doesn't
  // arise from this call.
  const int32_t kind = caDeleteKind(certType);
  if (kind < 0) return QUIL_ERROR_PARAM2;
  // This check has to come before the dispatcher. The shared map O, N, S has no entry for the
  // key-ID type, so the NUM1 that cmdDeleteKey returns for it would leave as PARAM2 and not
  // PARAM3.
  if (!isInRange(keyIdType, QUIL_KEYID_NAME, API_KEYID_TYPE_MAX)) return QUIL_ERROR_PARAM3;
  TrimmedString trimmed = {nullptr, 0};
  // The same holds for the key ID: an STR1 from the dispatcher would be mapped to PARAM3, while
  // this check names parameter 4.
  if (!takeInputString(keyId, &trimmed)) return QUIL_ERROR_PARAM4;
  return mapError(maps::kObjectNumberStringMap,
                  cmdDeleteKey(keyset, keyIdType, kind, trimmed.text, trimmed.length));
}

QUIL_EXPORT int quilCACertManagement(int* certificate, int action, int keyset, int caKey,
                                     int request) {
  // The certificate pointer is optional: a caller may run an action without taking the resulting
  // certificate.
  if (certificate != nullptr && !checkOutputPointer(certificate, -1)) return QUIL_ERROR_PARAM1;
  if (!isInRange(action, API_CERTACTION_MIN, API_CERTACTION_MAX)) return QUIL_ERROR_PARAM2;
  if (!isAppHandle(keyset)) return QUIL_ERROR_PARAM3;
  if (!isAppHandle(caKey) && !(caKey == QUIL_UNUSED && caKeyMayBeUnused(action))) {
    return QUIL_ERROR_PARAM4;
  }
  // Must follow the check of the CA key, on whose outcome requestMayBeUnused depends.
  if (!isAppHandle(request) && !(request == QUIL_UNUSED && requestMayBeUnused(action, caKey))) {
    return QUIL_ERROR_PARAM5;
  }
  // QUIL_UNUSED in the first field marks that no certificate is wanted; -1 is only a start value
  // that the kernel's handle replaces.
  CertMgmtInfo certInfo = {certificate != nullptr ? -1 : QUIL_UNUSED, caKey, request};
  const int32_t status = krnlSendMessage(keyset, MSG_KEY_CERT_MGMT, &certInfo, action);
  // The action travels as the message's numeric value, so a VALUE status becomes PARAM2. A NUM2
  // status is the second numeric entry and becomes PARAM5, the request.
  if (statusError(status)) return mapError(maps::kCACertManagementMap, status);
  if (certificate != nullptr) *certificate = certInfo.certHandle;
  return QUIL_OK;
}

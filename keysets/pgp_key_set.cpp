// Storing keys in a newly created public ring: an optional encryption key first, kept as the
// subkey-to-be, then one signing key that holds its private key, which writes the ring. Private
// keys themselves are never stored.
#include <cstdlib>
#include <cstring>

#include "keysets/pgp.h"

namespace qv {
namespace {

// Builds a new ring over separate calls, with PgpInfo carrying the state between them. pgpSetItem
// screens the arguments, the handle, its algorithm and its label, then takes one of two paths.
// storeSubkey leaves an encryption key's packet body in entry->keyData; pgpWritePubkey later reads
// that body back and puts the finished ring in its place. A signing key closes the ring, so an
// encryption key that comes after it is refused.
constexpr int32_t kMaxSubkeyData = 16384;
constexpr int32_t kKeyIDSize = 20;
constexpr int32_t kLabelSize = 64;

// A failed message of whatever kind reads as false, so an error while asking for a private key
// counts as having none.
[[nodiscard]] bool passesCheck(int32_t handle, int32_t checkType) noexcept {
  return statusOK(krnlSendMessage(handle, internalMessage(MSG_CHECK), nullptr, checkType));
}

// Refuses a label that occurs anywhere inside a recorded user ID, not just an equal one: "Test"
// clashes with "Test key 2".
[[nodiscard]] int32_t checkLabelFree(const PgpInfo* entry, int32_t handle,
                                     ErrorInfo* errorInfo) noexcept {
  char label[kLabelSize + 8];
  int32_t length = 0;
  if (statusError(pgpReadString(handle, QUIL_ATTR_CTX_LABEL, label, kLabelSize, &length))) {
    return QUIL_OK;  // nothing to clash with
  }
  for (int32_t i = 0; i < entry->userIDcount && i < PGP_MAX_USERIDS; i++) {
    if (entry->userIDlen[i] >= length &&
        strFindStr(reinterpret_cast<const char*>(entry->userID[i]), entry->userIDlen[i], label,
                   length) >= 0) {
      retExt(QUIL_ERROR_DUPLICATE, errorInfo, "Item with label '%s' is already present",
             sanitiseString(label, sizeof(label), length));
    }
  }
  return QUIL_OK;
}

// The stored subkey-to-be as a key record, so that lookups by key ID see it.
[[nodiscard]] int32_t storeSubkey(PgpInfo* entry, int32_t handle, int32_t algorithm) noexcept {
  auto* data = static_cast<uint8_t*>(std::malloc(kMaxSubkeyData));
  if (data == nullptr) return QUIL_ERROR_MEMORY;
  int32_t length = 0;
  const int32_t status = pgpReadString(handle, QUIL_IATTR_KEY_PGP, data, kMaxSubkeyData, &length);
  if (statusError(status) || length < 1) {
    std::free(data);
    return statusError(status) ? status : QUIL_ERROR_INTERNAL;
  }
  // The entry owns the buffer from here on. publicData below points into the same bytes, so subKey
  // goes stale once keyData is freed.
  entry->keyData = data;
  entry->keyDataLen = length;
  // Records the 16384 bytes allocated, not the length used. The size also differs from the
  // 8192-byte read buffer, so pgpSetItem still accepts the signing key that follows.
  entry->keyDataAlloc = kMaxSubkeyData;
  std::memset(&entry->subKey, 0, sizeof(PgpKeyInfo));
  entry->subKey.algorithm = algorithm;
  entry->subKey.usage = KEYMGMT_FLAG_ENCRUSAGE;
  entry->subKey.publicData = data;
  entry->subKey.publicDataLen = length;
  return QUIL_OK;
}

}  // namespace

int32_t pgpSetItem(KeysetInfo* keysetInfo, int32_t objectHandle, int32_t itemType,
                   const void* password, int32_t passwordLength, int32_t flags) noexcept {
  auto* entry = static_cast<PgpInfo*>(keysetInfo->keyData.get());
  if (entry == nullptr || keysetInfo->subType != KEYSET_SUBTYPE_PGP_PUBLIC || flags != 0 ||
      (itemType != KEYMGMT_ITEM_PUBLICKEY && itemType != KEYMGMT_ITEM_PRIVATEKEY) ||
      (password != nullptr && (passwordLength < 2 || passwordLength > 1023)) ||
      (password == nullptr && passwordLength != 0)) {
    return QUIL_ERROR_INTERNAL;
  }
  ErrorInfo* errorInfo = &keysetInfo->errorInfo;
  // Only a created ring takes keys; an existing one is only scanned.
  if (entry->keyDataAlloc == PGP_READ_BUFFER_SIZE && entry->isComplete != TRUE_WORD) {
    // A ring opened for scanning is known by an allocation of exactly PGP_READ_BUFFER_SIZE. A
    // finished ring may happen to have that size too, so isComplete lets it through to the
    // QUIL_ERROR_COMPLETE answer below.
    return QUIL_ERROR_PERMISSION;
  }
  const int32_t check = krnlSendMessage(objectHandle, internalMessage(MSG_CHECK), nullptr,
                                        MSG_CHECK_PKC);
  if (statusError(check)) return check == QUIL_ARGERROR_OBJECT ? QUIL_ARGERROR_NUM1 : check;
  uint8_t keyID[kKeyIDSize];
  int32_t keyIDlength = 0;
  int32_t status = pgpReadString(objectHandle, QUIL_IATTR_KEYID, keyID, kKeyIDSize, &keyIDlength);
  if (statusError(status)) return status;
  const PgpKeyMatch match{QUIL_IKEYID_KEYID, keyID, keyIDlength, 0};
  if (entry->subKey.algorithm != 0 && pgpMatchKey(entry, &entry->subKey, &match)) {
    retExt(QUIL_ERROR_DUPLICATE, errorInfo, "Item is already present in keyset");
  }
  int32_t algorithm = 0;
  status = p15GetNumeric(objectHandle, QUIL_ATTR_CTX_ALGO, &algorithm);
  if (statusError(status)) return status;
  bool isSigningKey = false;
  switch (algorithm) {
    // RSA counts as a signing key only: without its private key it is refused further down and
    // never becomes the subkey.
    case QUIL_ALGO_RSA:
    case QUIL_ALGO_DSA:
    case QUIL_ALGO_ECDSA:
      isSigningKey = true;
      break;
    case QUIL_ALGO_ELGAMAL:
    case QUIL_ALGO_ECDH:
      break;
    default:
      retExtArg(QUIL_ARGERROR_NUM1, errorInfo, "Key algorithm can't be stored in a PGP key ring");
  }
  const bool isPrivate = itemType == KEYMGMT_ITEM_PRIVATEKEY;
  const bool hasPrivateKey = passesCheck(objectHandle, MSG_CHECK_PKC_PRIVATE);
  if (!isPrivate && password != nullptr) return QUIL_ARGERROR_STR1;
  if (isPrivate && !hasPrivateKey) {
    retExtArg(QUIL_ARGERROR_NUM1, errorInfo, "Item being added doesn't contain a private key");
  }
  if (isPrivate && password == nullptr) return QUIL_ARGERROR_STR1;
  if (isPrivate || hasPrivateKey) {
    status = checkLabelFree(entry, objectHandle, errorInfo);
    if (statusError(status)) return status;
  }
  if (isPrivate) {
    retExt(QUIL_ERROR_NOTAVAIL, errorInfo, "Storing private keys in PGP format isn't supported");
  }
  if (entry->isComplete == TRUE_WORD) {
    retExt(QUIL_ERROR_COMPLETE, errorInfo, "No further keys can be added for this entry");
  }
  if (isSigningKey) {
    if (!hasPrivateKey) {
      retExt(QUIL_ERROR_FAILED, errorInfo,
             "Key must be a private key in order to sign public keyring data");
    }
    status = pgpWritePubkey(entry, objectHandle);
    if (statusError(status)) return status;
    // pgpWritePubkey has freed the buffer that subKey.publicData points into, so the record must
    // be cleared. When it fails, the entry is untouched and the stored subkey is still there for
    // another try.
    std::memset(&entry->subKey, 0, sizeof(PgpKeyInfo));
    entry->isComplete = TRUE_WORD;
    return QUIL_OK;
  }
  // storeSubkey overwrites keyData without freeing it, so a second encryption key has to stop
  // here.
  if (entry->subKey.algorithm != 0) {
    retExt(QUIL_ERROR_DUPLICATE, errorInfo, "This entry already contains an encryption key");
  }
  return storeSubkey(entry, objectHandle, algorithm);
}

}  // namespace qv

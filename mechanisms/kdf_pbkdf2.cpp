// One PBKDF2 iteration from a generic secret's bytes into a context's key.
#include "core/kernel/kernel.h"
#include "core/kernel/key_access.h"
#include "mechanisms/mechanism.h"
#include "mechanisms/mechanism_internal.h"

namespace qv {

namespace {

// Carries key material from one context to another: the master key is extracted into a stack
// buffer, stretched, and the result loaded into the target. Both lengths come from the contexts
// themselves, so the target must already report the key size it wants, which decides how many
// bytes are derived.
[[nodiscard]] int32_t readKeySize(int32_t handle, int32_t* keySize) noexcept {
  *keySize = 0;
  return krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE), keySize,
                         QUIL_ATTR_CTX_KEYSIZE);
}

}  // namespace

int32_t kdfPBKDF2(void* /*deviceInfo*/, void* mechanismInfo) noexcept {
  const auto* info = static_cast<const MechanismKdfInfo*>(mechanismInfo);
  if (info == nullptr) return QUIL_ERROR_INTERNAL;
  HashSelection hash;
  int32_t status = selectPrf(info->hashAlgo, info->hashParam, &hash);
  if (statusError(status)) return status;
  int32_t masterKeySize = 0, keySize = 0;
  status = readKeySize(info->masterKeyContext, &masterKeySize);
  if (statusOK(status)) status = readKeySize(info->keyContext, &keySize);
  if (statusError(status)) return status;
  // Both sizes index stack buffers of MAX_KEYSIZE bytes, so they are checked before anything is
  // extracted.
  if (masterKeySize < 1 || masterKeySize > MAX_KEYSIZE || keySize < 1 || keySize > MAX_KEYSIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  uint8_t masterKey[MAX_KEYSIZE];
  uint8_t key[MAX_KEYSIZE];
  status = extractKeyData(info->masterKeyContext, masterKey, MAX_KEYSIZE, KEYDATA_ACCESS_TAG,
                          KEYDATA_ACCESS_TAG_LENGTH);
  if (statusOK(status)) {
    status = pbkdf2(hash, masterKey, masterKeySize, info->salt, info->saltLength, 1, key,
                    keySize);
  }
  // The master key is not needed past this point, and is wiped whether or not the derivation
  // worked.
  wipeBuffer(masterKey, sizeof(masterKey));
  if (statusOK(status)) {
    // msgData points at the local key buffer, so the wipe has to wait until the message has been
    // sent.
    MessageData msgData{key, keySize};
    status = krnlSendMessage(info->keyContext, internalMessage(MSG_SET_ATTRIBUTE_STRING),
                             &msgData, QUIL_ATTR_CTX_KEY);
  }
  wipeBuffer(key, sizeof(key));
  return status;
}

}  // namespace qv

// Consistency rules every capability record satisfies, the list walk and the public description.
#include <cstring>

#include "contexts/ctx_internal.h"

namespace qv {

namespace {

[[nodiscard]] bool pairComplete(CryptFunction first, CryptFunction second) noexcept {
  return first != nullptr && second != nullptr;
}
// Lets a record leave out a pair but never fill half of one: both slots null or both set passes,
// one of each fails. pairComplete is the stricter test, for pairs a type can't do without.
[[nodiscard]] bool pairConsistent(CryptFunction first, CryptFunction second) noexcept {
  return (first == nullptr) == (second == nullptr);
}
// One filled slot is enough, so the types that must have no modes also reject a half-filled pair.
[[nodiscard]] bool hasModeSlot(const CapabilityInfo* cap) noexcept {
  return cap->encryptCBCFunction != nullptr || cap->decryptCBCFunction != nullptr ||
         cap->encryptCFBFunction != nullptr || cap->decryptCFBFunction != nullptr ||
         cap->encryptGCMFunction != nullptr || cap->decryptGCMFunction != nullptr;
}
[[nodiscard]] bool hasSignSlot(const CapabilityInfo* cap) noexcept {
  return cap->signFunction != nullptr || cap->sigCheckFunction != nullptr;
}
// Both ends are inclusive and three zeros pass, so callers that need a real key add their own
// bounds.
[[nodiscard]] bool keySizesOrdered(const CapabilityInfo* cap) noexcept {
  return cap->minKeySize <= cap->keySize && cap->keySize <= cap->maxKeySize;
}

// A generic secret only stores key material, so every operation slot must be null and the block
// size 0; a way to load the key is still required.
[[nodiscard]] bool checkGenericSecret(const CapabilityInfo* cap) noexcept {
  return cap->encryptFunction == nullptr && cap->decryptFunction == nullptr &&
         !hasModeSlot(cap) && !hasSignSlot(cap) && keySizesOrdered(cap) &&
         cap->blockSize == 0 && cap->minKeySize >= 16 && cap->maxKeySize <= MAX_KEYSIZE &&
         cap->initKeyFunction != nullptr;
}

// keySize is the default size and must fit MAX_KEYSETUP_SIZE (32), while maxKeySize may go up to
// MAX_KEYSIZE (256). CAST-128, with sizes 8, 16, 16 and block size 8, meets every bound here.
[[nodiscard]] bool checkConventional(const CapabilityInfo* cap) noexcept {
  if (hasSignSlot(cap) || !keySizesOrdered(cap) || cap->maxKeySize > MAX_KEYSIZE ||
      cap->minKeySize < 8 || cap->keySize > MAX_KEYSETUP_SIZE) {
    return false;
  }
  // The caller has already found one complete pair; this catches a half-filled one beside it. A
  // record with both CBC slots and only the CFB encrypt slot passes the caller's test and fails
  // here.
  if (!pairConsistent(cap->encryptCBCFunction, cap->decryptCBCFunction) ||
      !pairConsistent(cap->encryptCFBFunction, cap->decryptCFBFunction) ||
      !pairConsistent(cap->encryptGCMFunction, cap->decryptGCMFunction) ||
      !pairConsistent(cap->encryptFunction, cap->decryptFunction)) {
    return false;
  }
  if (cap->blockSize < 1 || cap->blockSize > MAX_IVSIZE) return false;
  // RC4 alone may have a block size below 8, but then it needs both plain slots and no mode slots.
  if (cap->algo == QUIL_ALGO_RC4) {
    if (!pairComplete(cap->encryptFunction, cap->decryptFunction) || hasModeSlot(cap)) {
      return false;
    }
  } else if (cap->blockSize < 8) {
    return false;
  }
  return cap->initParamsFunction != nullptr && cap->initKeyFunction != nullptr;
}

// Sizes are in bytes: 126 to 512 is 1008 to 4096 bits, and the elliptic-curve algorithms may start
// at 30 bytes, or 240 bits.
[[nodiscard]] bool checkPublicKey(const CapabilityInfo* cap) noexcept {
  const bool isECC = cap->algo == QUIL_ALGO_ECDSA || cap->algo == QUIL_ALGO_ECDH;
  if (hasModeSlot(cap) || !keySizesOrdered(cap) || cap->blockSize != 0 ||
      cap->maxKeySize > 512 || cap->minKeySize < (isECC ? 30 : 126)) {
    return false;
  }
  if (cap->encryptFunction == nullptr && cap->decryptFunction == nullptr &&
      cap->signFunction == nullptr && cap->sigCheckFunction == nullptr) {
    return false;
  }
  return cap->initKeyFunction != nullptr && cap->generateKeyFunction != nullptr;
}

// A hash works through the plain encrypt and decrypt slots and takes no key, so all three key
// sizes must be 0. The upper block size limit is also the size of hashValue in HashInfo.
[[nodiscard]] bool checkHash(const CapabilityInfo* cap) noexcept {
  return pairComplete(cap->encryptFunction, cap->decryptFunction) && !hasModeSlot(cap) &&
         !hasSignSlot(cap) && cap->blockSize >= 16 && cap->blockSize <= MAX_HASHSIZE &&
         cap->minKeySize == 0 && cap->keySize == 0 && cap->maxKeySize == 0;
}

[[nodiscard]] bool checkMac(const CapabilityInfo* cap) noexcept {
  return pairComplete(cap->encryptFunction, cap->decryptFunction) && !hasModeSlot(cap) &&
         !hasSignSlot(cap) && keySizesOrdered(cap) && cap->maxKeySize <= MAX_KEYSIZE &&
         cap->minKeySize >= 8 && cap->keySize <= MAX_KEYSETUP_SIZE && cap->blockSize >= 16 &&
         cap->blockSize <= MAX_HASHSIZE && cap->initKeyFunction != nullptr;
}

}  // namespace

// The null test must come first, since the tests after it in the same condition read through cap.
// Fields common to all records are checked before the rules for the record's own type.
bool sanityCheckCapability(const CapabilityInfo* cap) noexcept {
  if (cap == nullptr || cap->algo < 1 || cap->algo > QUIL_ALGO_GENERIC_SECRET ||
      cap->algoName == nullptr || cap->algoNameLen < 3 ||
      cap->algoNameLen > MAX_CAPABILITY_NAMELEN || cap->selfTestFunction == nullptr ||
      cap->getInfoFunction == nullptr) {
    return false;
  }
  // This has to come before the operation test below, which a generic secret, with no operations,
  // would fail.
  if (cap->algo == QUIL_ALGO_GENERIC_SECRET) return checkGenericSecret(cap);

  // Everything else can do something: an ECB pair or one complete mode or signature pair.
  if (!pairComplete(cap->encryptFunction, cap->decryptFunction) &&
      !pairComplete(cap->encryptCBCFunction, cap->decryptCBCFunction) &&
      !pairComplete(cap->encryptCFBFunction, cap->decryptCFBFunction) &&
      !pairComplete(cap->encryptGCMFunction, cap->decryptGCMFunction) &&
      !(cap->signFunction != nullptr && cap->sigCheckFunction != nullptr)) {
    return false;
  }
  // The type comes from the algorithm number's range, such as 200 to 299 for hashes; a number in
  // no range gives CTXTYPE_NONE and is rejected.
  switch (contextTypeOfAlgo(cap->algo)) {
    case CTXTYPE_CONV:
      return checkConventional(cap);
    case CTXTYPE_PKC:
      return checkPublicKey(cap);
    case CTXTYPE_HASH:
      return checkHash(cap);
    case CTXTYPE_MAC:
      return checkMac(cap);
    default:
      return false;
  }
}

// Null means either not found or a damaged list: a bad node ends the walk even if a later one
// would match. The iteration limit stops a list that loops back on itself.
const CapabilityInfo* findCapabilityInfo(const CapabilityListEntry* list, int32_t algo) noexcept {
  const CapabilityListEntry* node = list;
  for (int32_t i = 0; node != nullptr && i < FAILSAFE_ITERATIONS_SMALL; i++) {
    if (!checkedValid(node->info)) return nullptr;
    const CapabilityInfo* info = checkedGet(node->info);
    if (!sanityCheckCapability(info)) return nullptr;
    if (info->algo == algo) return info;
    if (!checkedValid(node->next)) return nullptr;
    node = checkedGet(node->next);
  }
  return nullptr;
}

// Clearing the record first means an unusable capability gives all zeros rather than stale data.
void getCapabilityInfo(QueryCapabilityInfo* info, const CapabilityInfo* cap) noexcept {
  std::memset(info, 0, sizeof(QueryCapabilityInfo));
  constexpr int32_t kNameField = static_cast<int32_t>(sizeof(info->algoName));
  if (cap == nullptr || cap->algoName == nullptr || cap->algoNameLen < 1 ||
      cap->algoNameLen > kNameField) {
    return;
  }
  std::memcpy(info->algoName, cap->algoName, static_cast<size_t>(cap->algoNameLen));
  // A name that fills the field exactly gets no terminator, so readers must also stop at the
  // field's size.
  if (cap->algoNameLen < kNameField) info->algoName[cap->algoNameLen] = '\0';
  info->blockSize = cap->blockSize;
  info->minKeySize = cap->minKeySize;
  info->keySize = cap->keySize;
  info->maxKeySize = cap->maxKeySize;
}

// A longer buffer is accepted, but only four bytes are written; memcpy avoids any alignment demand
// on data.
int32_t writeInfoValue(void* data, int32_t length, int32_t value) noexcept {
  if (data == nullptr || length < static_cast<int32_t>(sizeof(int32_t))) {
    return QUIL_ERROR_INTERNAL;
  }
  std::memcpy(data, &value, sizeof(value));
  return QUIL_OK;
}

// The context is optional, but one that is given must pass its sanity check. Kinds without a
// default, INFO_ICV among them, are errors.
int32_t getDefaultInfo(int32_t kind, ContextInfo* context, void* data, int32_t length) noexcept {
  if (context != nullptr && !sanityCheckContext(context)) return QUIL_ERROR_INTERNAL;
  switch (kind) {
    case INFO_STATE_SIZE:
      return writeInfoValue(data, length, 0);
    case INFO_STATE_ALIGNMENT:
      return writeInfoValue(data, length, 8);
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

// Only the state size is answered here, without looking at the context; castGetInfo passes
// sizeof(CAST_KEY) this way.
int32_t getInfoWithStateSize(int32_t stateSize, int32_t kind, ContextInfo* context, void* data,
                             int32_t length) noexcept {
  if (kind != INFO_STATE_SIZE) return getDefaultInfo(kind, context, data, length);
  return writeInfoValue(data, length, stateSize);
}

// The value is zeroed before any check, so a call that fails without writing leaves 0 behind.
int32_t capabilityInfoValue(const CapabilityInfo* capability, int32_t kind, ContextInfo* context,
                            int32_t* value) noexcept {
  *value = 0;
  if (capability == nullptr || capability->getInfoFunction == nullptr) return QUIL_ERROR_INTERNAL;
  return capability->getInfoFunction(kind, context, value, sizeof(int32_t));
}

}  // namespace qv

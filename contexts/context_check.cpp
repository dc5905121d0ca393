// The context record's consistency check, run on entry to every context function.
#include <cstring>

#include "contexts/ctx_internal.h"

namespace qv {

namespace {

// A length of 0 must go with an untouched buffer.
[[nodiscard]] bool isEmptyPrefix(const void* data) noexcept {
  // The comparison reads eight bytes whatever the length field says, so a buffer checked here must
  // be at least eight bytes long.
  static constexpr uint8_t kZero[8] = {};
  return std::memcmp(data, kZero, sizeof(kZero)) == 0;
}

// Works only for a power-of-two alignment, because the mask clears the low bits. With alignment 8,
// 0x1005 becomes 0x100C and then 0x1008, while 0x1008 stays as it is.
[[nodiscard]] uintptr_t alignUp(uintptr_t address, uintptr_t alignment) noexcept {
  return (address + alignment - 1) & ~(alignment - 1);
}

[[nodiscard]] bool isAligned(const void* pointer, uintptr_t alignment) noexcept {
  return (reinterpret_cast<uintptr_t>(pointer) & (alignment - 1)) == 0;
}

// An object's state sits at the first aligned address after its per-type record.
[[nodiscard]] bool stateFollows(const void* record, size_t recordSize, const void* state,
                                uintptr_t alignment) noexcept {
  const uintptr_t end = reinterpret_cast<uintptr_t>(record) + recordSize;
  return reinterpret_cast<uintptr_t>(state) == alignUp(end, alignment);
}

// An algorithm of 0 passes as "not set"; otherwise it must lie in the caller's range, both ends
// included. Zero iterations and an empty salt are accepted too.
[[nodiscard]] bool checkKeying(int32_t saltLength, int32_t iterations, int32_t keyingAlgo,
                               int32_t algoLow, int32_t algoHigh) noexcept {
  return saltLength >= 0 && saltLength <= MAX_SALTSIZE && iterations >= 0 &&
         iterations <= MAX_KEYING_ITERATIONS &&
         (keyingAlgo == 0 || (keyingAlgo >= algoLow && keyingAlgo <= algoHigh));
}

[[nodiscard]] bool checkConv(const ConvInfo* conv, bool isObject) noexcept {
  if (conv->keyState == nullptr || !isAligned(conv->keyState, 8)) return false;
  // The record does not say which alignment its state was placed with, so either of the two that
  // initContextStorage accepts for this type will do. A static context skips this test, since its
  // state may lie elsewhere.
  if (isObject && !stateFollows(conv, sizeof(ConvInfo), conv->keyState, 8) &&
      !stateFollows(conv, sizeof(ConvInfo), conv->keyState, 16)) {
    return false;
  }
  // ivCount must stay strictly below MAX_IVSIZE, whereas ivLength may equal it.
  return conv->mode >= 0 && conv->mode <= QUIL_MODE_GCM &&
         checkDataItem(conv->userKey, conv->userKeyLength, MAX_KEYSIZE) &&
         checkDataItem(conv->iv, conv->ivLength, MAX_IVSIZE) && conv->ivCount >= 0 &&
         conv->ivCount < MAX_IVSIZE && checkDataItem(conv->salt, conv->saltLength, MAX_SALTSIZE) &&
         checkKeying(conv->saltLength, conv->keyingIterations, conv->keyingAlgo, 200, 399);
}

[[nodiscard]] bool checkMac(const MacInfo* mac, bool isObject) noexcept {
  if (mac->macState == nullptr || !isAligned(mac->macState, 8)) return false;
  if (isObject && !stateFollows(mac, sizeof(MacInfo), mac->macState, 8)) return false;
  return checkDataItem(mac->userKey, mac->userKeyLength, MAX_KEYSIZE) &&
         checkDataItem(mac->salt, mac->saltLength, MAX_SALTSIZE) &&
         checkKeying(mac->saltLength, mac->keyingIterations, mac->keyingAlgo, 300, 399);
}

[[nodiscard]] bool checkHash(const HashInfo* hash, bool isObject) noexcept {
  if (hash->hashState == nullptr || !isAligned(hash->hashState, 8)) return false;
  return !isObject || stateFollows(hash, sizeof(HashInfo), hash->hashState, 8);
}

// Takes no isObject argument because this record has no separate state block whose position could
// be tested.
[[nodiscard]] bool checkGeneric(const GenericInfo* generic) noexcept {
  return checkDataItem(generic->secret, generic->secretLength, MAX_KEYSIZE) &&
         checkDataItem(generic->kdfParams, generic->kdfParamsLength, MAX_PARAMSIZE) &&
         checkDataItem(generic->encParams, generic->encParamsLength, MAX_PARAMSIZE) &&
         checkDataItem(generic->macParams, generic->macParamsLength, MAX_PARAMSIZE);
}

}  // namespace

// A null pointer fails even when the length is 0, and a negative length fails the lower bound.
// With maximum 32, lengths 1 to 32 pass without the contents being looked at.
bool checkDataItem(const void* data, int32_t length, int32_t maximum) noexcept {
  if (data == nullptr) return false;
  if (length == 0) return isEmptyPrefix(data);
  return length >= 1 && length <= maximum;
}

bool sanityCheckContext(const ContextInfo* context) noexcept {
  // The null test has to come first and short-circuit, since every later test reads through the
  // pointer.
  if (context == nullptr || context->ctxType < CTXTYPE_CONV || context->ctxType > CTXTYPE_LAST ||
      !contextFlagsValid(context) || contextCapability(context) == nullptr ||
      context->typeInfo == nullptr) {
    return false;
  }
  const bool isStatic = (context->flags.value & CTXFLAG_STATIC) != 0;
  if (isStatic) {
    // A static context is not a kernel object, so a non-zero handle in either field means the
    // record is damaged.
    if (context->objectHandle != 0 || context->ownerHandle != 0) return false;
  } else {
    if (context->objectHandle < 2 || context->objectHandle >= MAX_NO_OBJECTS ||
        context->ownerHandle < 1 || context->ownerHandle >= MAX_NO_OBJECTS) {
      return false;
    }
    // For a kernel object the per-type record must start directly after the header in the same
    // block. A block that was copied but not yet passed through initContextStorage still points at
    // the source's record and fails here.
    const auto* ownStorage = reinterpret_cast<const uint8_t*>(context) + sizeof(ContextInfo);
    if (context->typeInfo != ownStorage) return false;
  }
  if (context->labelSize < 0 || context->labelSize > MAX_LABELSIZE) return false;
  // The common fields have passed by now, so the type can be used to choose the record's own
  // check.
  switch (context->ctxType) {
    case CTXTYPE_CONV:
      return checkConv(convInfo(context), !isStatic);
    case CTXTYPE_HASH:
      return checkHash(hashInfo(context), !isStatic);
    case CTXTYPE_MAC:
      return checkMac(macInfo(context), !isStatic);
    case CTXTYPE_GENERIC:
      return checkGeneric(genericInfo(context));
    case CTXTYPE_PKC:
      return sanityCheckPKCInfo(pkcInfo(context));
    default:
      return false;
  }
}

bool isConvContext(const ContextInfo* context) noexcept {
  return sanityCheckContext(context) && context->ctxType == CTXTYPE_CONV;
}

}  // namespace qv

// Creating a context object: permissions from the capability, one block holding header,
// per-type record and aligned state, default mode, key handling slots.
#include <cstring>
#include <iterator>

#include "contexts/ctx_internal.h"

namespace qv {

namespace {

// Indexed directly by ctxType, so the order of entries must follow the CTXTYPE values. The
// assertion below catches a missing entry but not two swapped ones; slot 0 is there only to keep
// the indexes in step.
constexpr int32_t kPerTypeSizes[] = {
    0,
    sizeof(ConvInfo),
    sizeof(PkcInfo),
    sizeof(HashInfo),
    sizeof(MacInfo),
    sizeof(GenericInfo),
};
static_assert(std::size(kPerTypeSizes) == CTXTYPE_LAST + 1);

constexpr int32_t kSubtypes[] = {SUBTYPE_NONE, SUBTYPE_CTX_CONV, SUBTYPE_CTX_PKC,
                                 SUBTYPE_CTX_HASH, SUBTYPE_CTX_MAC, SUBTYPE_CTX_GENERIC};
static_assert(std::size(kSubtypes) == CTXTYPE_LAST + 1);

// An absent function contributes 0, which leaves the combined mask unchanged when the results are
// ORed together.
[[nodiscard]] int32_t permissionIf(bool present, int32_t action, int32_t level) noexcept {
  return present ? mkActionPerm(action, level) : 0;
}

[[nodiscard]] int32_t actionPermissions(const CapabilityInfo* cap, int32_t ctxType) noexcept {
  switch (ctxType) {
    case CTXTYPE_CONV: {
      // One function in any mode is enough to grant the action. Whether a usable pair exists is
      // settled later by requiredSlotsPresent.
      const bool encrypt = cap->encryptFunction || cap->encryptCBCFunction ||
                           cap->encryptCFBFunction || cap->encryptGCMFunction;
      const bool decrypt = cap->decryptFunction || cap->decryptCBCFunction ||
                           cap->decryptCFBFunction || cap->decryptGCMFunction;
      return permissionIf(encrypt, MSG_CTX_ENCRYPT, ACTION_PERM_ALL) |
             permissionIf(decrypt, MSG_CTX_DECRYPT, ACTION_PERM_ALL) |
             mkActionPerm(MSG_CTX_GEN_KEY, ACTION_PERM_ALL);
    }
    case CTXTYPE_PKC: {
      // Only RSA is open to applications; the discrete-log algorithms serve mechanisms.
      const int32_t level = cap->algo == QUIL_ALGO_RSA ? ACTION_PERM_ALL : ACTION_PERM_INTERNAL;
      return permissionIf(cap->encryptFunction != nullptr, MSG_CTX_ENCRYPT, level) |
             permissionIf(cap->decryptFunction != nullptr, MSG_CTX_DECRYPT, level) |
             permissionIf(cap->signFunction != nullptr, MSG_CTX_SIGN, level) |
             permissionIf(cap->sigCheckFunction != nullptr, MSG_CTX_SIG_CHECK, level) |
             mkActionPerm(MSG_CTX_GEN_KEY, ACTION_PERM_ALL);
    }
    case CTXTYPE_HASH:
      return mkActionPerm(MSG_CTX_HASH, ACTION_PERM_ALL);
    case CTXTYPE_MAC:
      return mkActionPerm(MSG_CTX_HASH, ACTION_PERM_ALL) |
             mkActionPerm(MSG_CTX_GEN_KEY, ACTION_PERM_ALL);
    case CTXTYPE_GENERIC:
      return mkActionPerm(MSG_CTX_GEN_KEY, ACTION_PERM_INTERNAL);
    default:
      return 0;
  }
}

// Returns the address of the state pointer, not its value, so that initContextStorage can both
// read the old pointer and store the new one. Null means the type keeps no separate state, as with
// PKC and generic contexts.
[[nodiscard]] void** statePointer(ContextInfo* context) noexcept {
  switch (context->ctxType) {
    case CTXTYPE_CONV:
      return &convInfo(context)->keyState;
    case CTXTYPE_HASH:
      return &hashInfo(context)->hashState;
    case CTXTYPE_MAC:
      return &macInfo(context)->macState;
    default:
      return nullptr;
  }
}

template <typename T>
[[nodiscard]] bool slotPresent(const CheckedPair<T>& slot) noexcept {
  return checkedValid(slot) && slot.value != 0;
}

// The slots each type needs before it may go into service.
[[nodiscard]] bool requiredSlotsPresent(const ContextInfo* context) noexcept {
  // The key slots, and the read and write slots of a PKC context, are filled by the init calls in
  // createContextFromCapability, and the encrypt and decrypt slots by installActionSlots. This
  // test is therefore meaningful only after both have run.
  const CapabilityInfo* cap = contextCapability(context);
  const bool keySlots =
      slotPresent(context->loadKeyFunction) && slotPresent(context->generateKeyFunction);
  const bool cryptSlots =
      slotPresent(context->encryptFunction) && slotPresent(context->decryptFunction);
  switch (context->ctxType) {
    case CTXTYPE_CONV:
    case CTXTYPE_MAC:
      return keySlots && cryptSlots;
    case CTXTYPE_GENERIC:
      return keySlots;
    case CTXTYPE_HASH:
      return cryptSlots;
    case CTXTYPE_PKC: {
      const PkcInfo* pkc = pkcInfo(context);
      // The sign functions are looked up in the capability because installActionSlots copies only
      // the encrypt and decrypt pair into the context.
      const bool signSlots = cap->signFunction != nullptr && cap->sigCheckFunction != nullptr;
      // The encrypt and decrypt pair is the default demand. RSA may offer either pair, while DSA
      // and ECDSA must offer the signing pair and need no encryption functions.
      bool actions = cryptSlots;
      if (cap->algo == QUIL_ALGO_RSA) actions = cryptSlots || signSlots;
      if (cap->algo == QUIL_ALGO_DSA || cap->algo == QUIL_ALGO_ECDSA) actions = signSlots;
      return keySlots && actions && slotPresent(pkc->readPublicKeyFunction) &&
             slotPresent(pkc->readPrivateKeyFunction) &&
             slotPresent(pkc->writePublicKeyFunction) &&
             slotPresent(pkc->writePrivateKeyFunction);
    }
    default:
      return false;
  }
}

// Conventional contexts start in CBC, else CFB, else ECB.
void installActionSlots(ContextInfo* context) noexcept {
  const CapabilityInfo* cap = contextCapability(context);
  if (context->ctxType != CTXTYPE_CONV) {
    setChecked(context->encryptFunction, cap->encryptFunction);
    setChecked(context->decryptFunction, cap->decryptFunction);
    return;
  }
  ConvInfo* conv = convInfo(context);
  // A mode is chosen only when both directions exist. A capability with CBC encryption but no CBC
  // decryption moves on to the CFB test, so the two slots never hold different modes.
  if (cap->encryptCBCFunction != nullptr && cap->decryptCBCFunction != nullptr) {
    conv->mode = QUIL_MODE_CBC;
    setChecked(context->encryptFunction, cap->encryptCBCFunction);
    setChecked(context->decryptFunction, cap->decryptCBCFunction);
  } else if (cap->encryptCFBFunction != nullptr && cap->decryptCFBFunction != nullptr) {
    conv->mode = QUIL_MODE_CFB;
    setChecked(context->encryptFunction, cap->encryptCFBFunction);
    setChecked(context->decryptFunction, cap->decryptCFBFunction);
  } else {
    // The fallback installs the pair without testing it. A null function leaves an empty slot,
    // which requiredSlotsPresent then turns into a failed creation.
    conv->mode = QUIL_MODE_ECB;
    setChecked(context->encryptFunction, cap->encryptFunction);
    setChecked(context->decryptFunction, cap->decryptFunction);
  }
}

}  // namespace

int32_t perTypeRecordSize(int32_t ctxType) noexcept {
  // The range test also guards the table index. A result of 0 stands for an unknown type.
  if (ctxType < CTXTYPE_CONV || ctxType > CTXTYPE_LAST) return 0;
  return kPerTypeSizes[ctxType];
}

// Both offsets count from storage, the start of the per-type record, not from the context header.
// The state pointer is not updated here; the caller does that after success.
int32_t fixupContextStorage(ContextInfo* context, void* storage, int32_t oldOffset,
                            int32_t newOffset, int32_t stateSize) noexcept {
  if (context == nullptr || storage == nullptr || oldOffset < 1 ||
      oldOffset > MAX_INTLENGTH_SHORT || newOffset < 1 || newOffset > MAX_INTLENGTH_SHORT ||
      stateSize < 0 || stateSize > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  auto* base = static_cast<uint8_t*>(storage);
  // The ranges can overlap, so memcpy would not do: moving 256 bytes from offset 104 to 112 shifts
  // them by only 8.
  std::memmove(base + newOffset, base + oldOffset, static_cast<size_t>(stateSize));
  return QUIL_OK;
}

// Serves both a new block and one copied from another context. It points typeInfo at this block's
// own record, works out where the state belongs, and moves the state bytes if the copy left them
// at a different offset.
int32_t initContextStorage(ContextInfo* context, int32_t alignment) noexcept {
  if (context == nullptr || context->ctxType < CTXTYPE_CONV || context->ctxType > CTXTYPE_LAST) {
    return QUIL_ERROR_INTERNAL;
  }
  // PKC contexts must pass 0 because they have no aligned state. The accepted values match the
  // positions that checkConv, checkHash and checkMac look for.
  const bool alignmentOK = context->ctxType == CTXTYPE_CONV  ? (alignment == 8 || alignment == 16)
                           : context->ctxType == CTXTYPE_PKC ? alignment == 0
                                                             : alignment == 8;
  if (!alignmentOK) return QUIL_ERROR_INTERNAL;
  auto* storage = reinterpret_cast<uint8_t*>(context) + sizeof(ContextInfo);
  // Kept before typeInfo is overwritten, since the old state offset can only be measured from the
  // source's record.
  const auto* oldTypeInfo = static_cast<const uint8_t*>(context->typeInfo);
  context->typeInfo = storage;
  void** state = statePointer(context);
  if (state == nullptr) return QUIL_OK;
  const int32_t recordSize = perTypeRecordSize(context->ctxType);
  const uintptr_t end = reinterpret_cast<uintptr_t>(storage) + static_cast<uintptr_t>(recordSize);
  const uintptr_t aligned = (end + static_cast<uintptr_t>(alignment) - 1) &
                            ~(static_cast<uintptr_t>(alignment) - 1);
  // The offset depends on the block's address. With a record of 0x68 bytes and alignment 16,
  // storage at 0x1008 gives 0x68, but storage at 0x2000 ends at 0x2068, rounds up to 0x2070 and
  // gives 0x70.
  const auto newOffset = static_cast<int32_t>(aligned - reinterpret_cast<uintptr_t>(storage));
  // A copied block still carries the source's pointers: its state sits at the source's offset.
  if (*state != nullptr && oldTypeInfo != nullptr && oldTypeInfo != storage) {
    // Both pointers refer to the source block, but only their difference is used, so the source's
    // memory is not read. The bytes to move are the ones already copied into this block.
    const auto oldOffset = static_cast<int32_t>(static_cast<const uint8_t*>(*state) - oldTypeInfo);
    if (oldOffset != newOffset) {
      int32_t stateSize = 0;
      const int32_t status = capabilityInfoValue(contextCapability(context), INFO_STATE_SIZE,
                                                 nullptr, &stateSize);
      if (statusError(status)) return status;
      const int32_t fixStatus =
          fixupContextStorage(context, storage, oldOffset, newOffset, stateSize);
      if (statusError(fixStatus)) return fixStatus;
    }
  }
  *state = reinterpret_cast<void*>(aligned);
  return QUIL_OK;
}

// Runs in a fixed order: check arguments, size and create the block, lay it out, fill the slots,
// verify them, then tell the kernel the object is ready. The handle is written only at the very
// end, so after a failure the caller sees -1.
int32_t createContextFromCapability(int32_t* handle, int32_t ownerHandle,
                                    const CapabilityInfo* capability,
                                    int32_t createFlags) noexcept {
  if (handle == nullptr) return QUIL_ERROR_INTERNAL;
  *handle = -1;
  // A null capability is given type 0, so the one test below covers it together with an algorithm
  // that has no context type.
  const int32_t ctxType = capability != nullptr ? contextTypeOfAlgo(capability->algo) : 0;
  if (ctxType == CTXTYPE_NONE || ownerHandle < 1 || ownerHandle >= MAX_NO_OBJECTS ||
      createFlags < 0 || createFlags > CTXCREATE_MAX) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t sideChannel = 0;
  // Asked of the owner before anything is created, so a failure here leaves nothing to undo.
  int32_t status = krnlSendMessage(ownerHandle, internalMessage(MSG_GET_ATTRIBUTE), &sideChannel,
                                   QUIL_ATTR_OPT_SIDECHANNELPROTECTION);
  if (statusError(status)) return status;

  int32_t stateSize = 0, alignment = 0;
  if (ctxType != CTXTYPE_PKC) {
    status = capabilityInfoValue(capability, INFO_STATE_SIZE, nullptr, &stateSize);
    if (statusOK(status)) {
      status = capabilityInfoValue(capability, INFO_STATE_ALIGNMENT, nullptr, &alignment);
    }
    if (statusError(status)) return status;
    // This is only a coarse bound to keep the block size sum sensible; initContextStorage enforces
    // the exact alignment for the type.
    if (stateSize < 0 || stateSize > MAX_INTLENGTH_SHORT || alignment < 1 || alignment > 16) {
      return QUIL_ERROR_INTERNAL;
    }
  }
  // These are the types whose records hold a raw key or secret directly, in userKey or secret.
  const bool secure =
      ctxType == CTXTYPE_CONV || ctxType == CTXTYPE_MAC || ctxType == CTXTYPE_GENERIC;
  // Adding the whole alignment leaves room for the padding before the state, which is at most
  // alignment - 1 bytes: 15 for an alignment of 16. For PKC both stateSize and alignment are still
  // 0.
  const int32_t blockSize =
      static_cast<int32_t>(sizeof(ContextInfo)) + perTypeRecordSize(ctxType) + stateSize + alignment;
  void* block = nullptr;
  int32_t newHandle = -1;
  status = krnlCreateObject(&newHandle, &block, blockSize, OBJTYPE_CONTEXT, kSubtypes[ctxType],
                            (createFlags & (CTXCREATE_DEVICE_KEY | CTXCREATE_PERSISTENT)) |
                                (secure ? OBJECT_CREATE_SECURE : 0),
                            ownerHandle, actionPermissions(capability, ctxType),
                            contextMessageFunction);
  if (statusError(status)) return status;

  auto* context = static_cast<ContextInfo*>(block);
  // Value and complement must be exact inverses, so an empty flag set is 0 paired with ~0. This
  // has to precede the setContextFlag calls below.
  context->flags = CheckedFlags{0, ~0};
  setChecked(context->capabilityInfo, capability);
  // The type must be stored before initContextStorage, which rejects an unknown type and uses it
  // to find the state pointer.
  context->ctxType = ctxType;
  context->deviceObject = context->altDeviceObject = -1;
  context->objectHandle = newHandle;
  context->ownerHandle = ownerHandle;
  status = initContextStorage(context, ctxType == CTXTYPE_PKC ? 0 : alignment);
  // The kernel object exists from here on, so a setup failure has to go through abandonNewObject
  // with the new handle instead of a plain return.
  if (statusError(status)) return abandonNewObject(newHandle, status);

  if (sideChannel > 0) setContextFlag(context, CTXFLAG_SIDECHANNEL);
  if (createFlags & CTXCREATE_DEVICE_KEY) setContextFlag(context, CTXFLAG_DEVICE_KEY);
  if (createFlags & CTXCREATE_PERSISTENT) setContextFlag(context, CTXFLAG_PERSISTENT);

  if (ctxType == CTXTYPE_PKC) {
    PkcInfo* pkc = pkcInfo(context);
    pkc->flags.complement = ~0;
    // The PKC record has its own flag pair beside the context's, so the device-key mark is set in
    // both. Such a context also skips the bignum setup.
    if (createFlags & CTXCREATE_DEVICE_KEY) {
      pkc->flags.value = PKCINFO_FLAG_DEVICEKEY;
      pkc->flags.complement = ~PKCINFO_FLAG_DEVICEKEY;
    } else {
      const bool isECC =
          capability->algo == QUIL_ALGO_ECDSA || capability->algo == QUIL_ALGO_ECDH;
      status = initContextBignums(pkc, isECC ? TRUE_WORD : FALSE_WORD);
      if (statusError(status)) return abandonNewObject(newHandle, status);
    }
  }
  installActionSlots(context);
  // Hash contexts have no key, and requiredSlotsPresent asks no key slots of them. Each later init
  // call runs only if the one before succeeded, so status keeps the first error.
  if (ctxType != CTXTYPE_HASH) {
    status = initKeyHandling(context);
    if (statusOK(status) && ctxType == CTXTYPE_PKC) {
      status = initKeyID(context);
      if (statusOK(status)) status = initPubKeyRead(context);
      if (statusOK(status)) status = initPrivKeyRead(context);
      if (statusOK(status)) status = initKeyWrite(context);
    }
    if (statusError(status)) return abandonNewObject(newHandle, status);
  }
  // Last test before the object is announced as ready: a gap in the capability or in the slot
  // setup ends creation here.
  if (!requiredSlotsPresent(context)) return abandonNewObject(newHandle, QUIL_ERROR_INTERNAL);

  int32_t ok = QUIL_OK;
  status = krnlSendMessage(newHandle, internalMessage(MSG_SET_ATTRIBUTE), &ok, QUIL_IATTR_STATUS);
  if (statusOK(status) && ctxType == CTXTYPE_HASH) {
    // A hash needs no key: straight to the high state.
    int32_t unused = QUIL_UNUSED;
    status = krnlSendMessage(newHandle, internalMessage(MSG_SET_ATTRIBUTE), &unused,
                             QUIL_IATTR_INITIALISED);
  }
  if (statusError(status)) return status;
  *handle = newHandle;
  return QUIL_OK;
}

// Finds the capability by algorithm number and leaves the rest to createContextFromCapability. An
// argument out of range is an internal error, while a valid number with no list entry gives
// QUIL_ERROR_NOTAVAIL.
int32_t createContext(CreateObjectInfo* createInfo, const void* capabilityList,
                      int32_t createFlags) noexcept {
  if (createInfo == nullptr || createFlags < 0 || createFlags > CTXCREATE_MAX ||
      createInfo->intArg1 < 1 || createInfo->intArg1 > QUIL_ALGO_GENERIC_SECRET) {
    return QUIL_ERROR_INTERNAL;
  }
  const CapabilityInfo* capability = findCapabilityInfo(
      static_cast<const CapabilityListEntry*>(capabilityList), createInfo->intArg1);
  if (capability == nullptr) return QUIL_ERROR_NOTAVAIL;
  int32_t handle = -1;
  const int32_t status =
      createContextFromCapability(&handle, createInfo->ownerHandle, capability, createFlags);
  if (statusError(status)) return status;
  // Written only on success, so after a failure createInfo keeps the handle value it came in with.
  createInfo->objectHandle = handle;
  return QUIL_OK;
}

}  // namespace qv

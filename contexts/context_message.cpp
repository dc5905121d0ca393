// The context's message handler: every message the kernel delivers to a context.
#include <cstring>

#include "contexts/ctx_internal.h"

namespace qv {

namespace {

// Accepts two inclusive ranges, the public attributes from 1 and the internal ones, so zero,
// negative numbers and values between the ranges fail. The get, set and delete messages all pass
// through this test before an attribute handler sees the number.
[[nodiscard]] bool isAttributeNumber(int32_t attribute) noexcept {
  return (attribute >= 1 && attribute <= QUIL_ATTR_LAST_PUBLIC) ||
         (attribute >= QUIL_IATTR_FIRST && attribute <= QUIL_IATTR_LAST);
}

[[nodiscard]] int32_t destroyContext(ContextInfo* context, const void* data,
                                     int32_t value) noexcept {
  // A destroy message carries no arguments, so one that does is refused before anything is torn
  // down.
  if (data != nullptr || value != 0) return QUIL_ERROR_INTERNAL;
  const CapabilityInfo* cap = contextCapability(context);
  // The end function's status is dropped on purpose of progress: a failure there must not keep the
  // bignums below from being ended.
  if (cap != nullptr && cap->endFunction != nullptr) (void)cap->endFunction(context);
  if (context->ctxType == CTXTYPE_PKC) {
    endContextBignums(pkcInfo(context),
                      hasContextFlag(context, CTXFLAG_DEVICE_KEY) ? TRUE_WORD : FALSE_WORD);
  }
  return QUIL_OK;
}

// Answers 0 for a match and -1 for a mismatch, while error codes mean that the question itself was
// unusable, such as a null buffer or a kind that doesn't fit the context type. Callers must keep
// the two apart.
[[nodiscard]] int32_t compareContext(ContextInfo* context, const MessageData* msgData,
                                     int32_t kind) noexcept {
  if (msgData == nullptr || msgData->data == nullptr || msgData->length < 1 ||
      msgData->length > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  const CapabilityInfo* cap = contextCapability(context);
  switch (kind) {
    case MSG_COMPARE_HASH: {
      if (context->ctxType != CTXTYPE_HASH && context->ctxType != CTXTYPE_MAC) {
        return QUIL_ERROR_INTERNAL;
      }
      // Until the hash is finished the stored value isn't the final one, so this reports an
      // incomplete state instead of a mismatch.
      if (!hasContextFlag(context, CTXFLAG_HASH_DONE)) return QUIL_ERROR_INCOMPLETE;
      // For hash and MAC records blockSize serves as the length of the result. With a blockSize of
      // 32, a 20-byte value gets -1 here without a byte being compared, so a matching prefix never
      // counts.
      if (msgData->length != cap->blockSize) return -1;
      const uint8_t* value = context->ctxType == CTXTYPE_HASH ? hashInfo(context)->hashValue
                                                              : macInfo(context)->macValue;
      // The comparison takes constant time so that its duration doesn't tell how many leading
      // bytes agreed. It returns 1 for equality, which is turned into this function's 0.
      return compareDataConstTime(value, msgData->data, msgData->length) == 1 ? 0 : -1;
    }
    case MSG_COMPARE_TLS_MAC:
      // The exact size test has to come before the cast, because the data is then used as a
      // TlsMacCheckInfo. The return value is the status of the check; the verdict itself lands in
      // matchMask.
      if (context->ctxType != CTXTYPE_MAC || msgData->length != sizeof(TlsMacCheckInfo)) {
        return QUIL_ERROR_INTERNAL;
      }
      return hmacCheckTlsRecord(context, static_cast<TlsMacCheckInfo*>(msgData->data));
    case MSG_COMPARE_ICV:
      // No capability offers GCM.
      if (context->ctxType != CTXTYPE_CONV) return QUIL_ERROR_INTERNAL;
      return QUIL_ERROR_NOTAVAIL;
    case MSG_COMPARE_KEYID:
      if (context->ctxType != CTXTYPE_PKC) return QUIL_ERROR_INTERNAL;
      if (msgData->length != KEYID_SIZE) return -1;
      return std::memcmp(pkcInfo(context)->keyID, msgData->data, KEYID_SIZE) == 0 ? 0 : -1;
    case MSG_COMPARE_KEYID_PGP:
    case MSG_COMPARE_KEYID_OPENPGP: {
      if (context->ctxType != CTXTYPE_PKC) return QUIL_ERROR_INTERNAL;
      const PkcInfo* pkc = pkcInfo(context);
      const bool isPgp2 = kind == MSG_COMPARE_KEYID_PGP;
      const int32_t flag = isPgp2 ? PKCINFO_FLAG_PGPKEYID : PKCINFO_FLAG_OPENPGPKEYID;
      // A key without the flag has no ID of this format, which counts as a mismatch and not as an
      // error; the ID field is not read in that case.
      if ((pkc->flags.value & flag) == 0 || msgData->length != PGP_KEYID_SIZE) return -1;
      const uint8_t* id = isPgp2 ? pkc->pgp2KeyID : pkc->openPgpKeyID;
      return std::memcmp(id, msgData->data, PGP_KEYID_SIZE) == 0 ? 0 : -1;
    }
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

// Works from the general to the specific: key generation, kinds that need no key, presence of a
// key, then what the algorithm and the key's public or private form permit. The order matters,
// since each later step relies on the earlier ones having filtered their kinds out.
[[nodiscard]] int32_t checkContext(const ContextInfo* context, int32_t kind) noexcept {
  if (kind < MSG_CHECK_PKC || kind >= MSG_CHECK_LAST) return QUIL_ERROR_INTERNAL;
  // Key generation needs the opposite state from the other uses, an empty context, so it must be
  // settled before the test below that demands a loaded key.
  if (kind == MSG_CHECK_KEYGEN) {
    if (hasContextFlag(context, CTXFLAG_KEY_SET)) return QUIL_ERROR_INITED;
    return checkedGet(context->generateKeyFunction) != nullptr ? QUIL_OK : QUIL_ERROR_NOTAVAIL;
  }
  if (kind == MSG_CHECK_CONV_NOKEY || kind == MSG_CHECK_MAC_NOKEY) return QUIL_OK;
  // Hash contexts never load a key, so they are exempt; without the exemption each hash check
  // would fail as not initialised.
  if (context->ctxType != CTXTYPE_HASH && !hasContextFlag(context, CTXFLAG_KEY_SET)) {
    return QUIL_ERROR_NOTINITED;
  }
  switch (kind) {
    case MSG_CHECK_PKC:
    case MSG_CHECK_CONV:
    case MSG_CHECK_HASH:
    case MSG_CHECK_MAC:
      return QUIL_OK;
    default:
      break;
  }
  const int32_t algo = contextCapability(context)->algo;
  // A key-agreement key still holds a private value that key stores must be able to tell apart.
  if ((algo == QUIL_ALGO_DH || algo == QUIL_ALGO_ECDH) && kind != MSG_CHECK_PKC_PRIVATE) {
    return kind == MSG_CHECK_PKC_KA_EXPORT || kind == MSG_CHECK_PKC_KA_IMPORT
               ? QUIL_OK
               : QUIL_ARGERROR_OBJECT;
  }
  // DH and ECDH keys reach this switch only for MSG_CHECK_PKC_PRIVATE, where a public-only key is
  // refused like that of any other algorithm. A DH key asked about signing has already been turned
  // away above.
  switch (kind) {
    case MSG_CHECK_PKC_PRIVATE:
    case MSG_CHECK_PKC_DECRYPT:
    case MSG_CHECK_PKC_SIGN:
      return hasContextFlag(context, CTXFLAG_PUBLIC_ONLY) ? QUIL_ARGERROR_OBJECT : QUIL_OK;
    case MSG_CHECK_PKC_ENCRYPT:
    case MSG_CHECK_PKC_SIGCHECK:
    case MSG_CHECK_CA_SIGCHECK:
    case MSG_CHECK_CA_SIGN:
    case MSG_CHECK_CERT_VALIDITY:
      return QUIL_OK;
    case MSG_CHECK_PKC_KA_EXPORT:
    case MSG_CHECK_PKC_KA_IMPORT:
      return QUIL_ARGERROR_OBJECT;
    default:
      // The any-state kinds belong to certificates and key stores.
      return QUIL_ERROR_INTERNAL;
  }
}

[[nodiscard]] int32_t generateKey(ContextInfo* context) noexcept {
  // The stored pointer is validated before it is fetched and called, so a damaged slot ends in an
  // error and not in a jump to a wrong address.
  if (!checkedValid(context->generateKeyFunction)) return QUIL_ERROR_INTERNAL;
  const GenerateKeyFunction generate = checkedGet(context->generateKeyFunction);
  if (context->ctxType == CTXTYPE_HASH || generate == nullptr ||
      hasContextFlag(context, CTXFLAG_KEY_SET)) {
    return QUIL_ERROR_INTERNAL;
  }
  const bool needsLabel = context->ctxType == CTXTYPE_PKC ||
                          hasContextFlag(context, CTXFLAG_PERSISTENT);
  // Public-key and persistent contexts must be labelled before generation; a missing label is
  // reported as not initialised, which the caller can correct and then try again.
  if (needsLabel && context->labelSize <= 0) return QUIL_ERROR_NOTINITED;
  const int32_t status = generate(context);
  if (statusError(status)) return status;
  // Set only after the generator succeeds, so a failed attempt leaves the context still marked as
  // having no key.
  setContextFlag(context, CTXFLAG_KEY_SET);
  // No second key generation: the permission goes (the kernel only tightens).
  int32_t permissions = 0x3FF;
  // The context sends this to its own handle because the kernel holds the permissions. The
  // message's status becomes the result, so an error here can be returned although the key is
  // already generated and flagged.
  return krnlSendMessage(context->objectHandle, internalMessage(MSG_SET_ATTRIBUTE), &permissions,
                         QUIL_IATTR_ACTIONPERMS);
}

// The kernel copied this block from another context into a new object.
[[nodiscard]] int32_t cloneNotify(ContextInfo* context, const void* data) noexcept {
  if (data == nullptr || !contextFlagsValid(context) || contextCapability(context) == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  // Public-key contexts are not accepted for cloning; only the conventional, hash and MAC types go
  // on to the storage fix-up.
  if (context->ctxType != CTXTYPE_CONV && context->ctxType != CTXTYPE_HASH &&
      context->ctxType != CTXTYPE_MAC) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t newHandle = 0;
  std::memcpy(&newHandle, data, sizeof(newHandle));
  // The new handle must differ from the one in the copied block, which still belongs to the source
  // context.
  if (newHandle < 2 || newHandle >= MAX_NO_OBJECTS || newHandle == context->objectHandle) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t alignment = 0;
  int32_t status =
      capabilityInfoValue(contextCapability(context), INFO_STATE_ALIGNMENT, nullptr, &alignment);
  if (statusError(status)) return status;
  context->objectHandle = newHandle;
  // Repoints the type record and state into this block, moving the state if its aligned offset
  // changed. Until this succeeds the copied pointers lead into the source, so nothing before it
  // may follow them.
  status = initContextStorage(context, alignment);
  if (statusError(status)) return status;
  // Makes up for the sanity check that contextMessageFunction had to skip for this message.
  return sanityCheckContext(context) ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

[[nodiscard]] int32_t changeNotify(ContextInfo* context, const void* data,
                                   int32_t value) noexcept {
  switch (value) {
    case MSG_CHANGENOTIFY_LOCKED:
      return QUIL_OK;
    case MSG_CHANGENOTIFY_CLONE:
      return cloneNotify(context, data);
    case MSG_CHANGENOTIFY_OWNER: {
      if (data == nullptr) return QUIL_ERROR_INTERNAL;
      int32_t owner = 0;
      std::memcpy(&owner, data, sizeof(owner));
      if (owner < 2 || owner >= MAX_NO_OBJECTS) return QUIL_ERROR_INTERNAL;
      context->ownerHandle = owner;
      return QUIL_OK;
    }
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

[[nodiscard]] int32_t generateIV(ContextInfo* context) noexcept {
  if (context->ctxType != CTXTYPE_CONV) return QUIL_ERROR_INTERNAL;
  const CapabilityInfo* cap = contextCapability(context);
  const int32_t mode = convInfo(context)->mode;
  // ECB uses no IV, and RC4 is refused whatever its mode says.
  if ((mode != QUIL_MODE_CBC && mode != QUIL_MODE_CFB && mode != QUIL_MODE_GCM) ||
      cap->algo == QUIL_ALGO_RC4) {
    return QUIL_ERROR_NOTAVAIL;
  }
  uint8_t nonce[MAX_IVSIZE];
  // Asks for one block of random nonce: 8 bytes for a cipher with 8-byte blocks, 16 for AES. The
  // block size must not exceed MAX_IVSIZE, the size of the buffer.
  MessageData msgData{nonce, cap->blockSize};
  const int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE,
                                         internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                                         QUIL_IATTR_RANDOM_NONCE);
  if (statusError(status)) return status;
  if (cap->initParamsFunction == nullptr) return QUIL_ERROR_INTERNAL;
  // Loading through the cipher's own slot keeps a generated IV on the same path as one set by
  // INITPARAM_IV elsewhere, including the reset of the chaining state.
  return cap->initParamsFunction(context, INITPARAM_IV, nonce, cap->blockSize);
}

// The type behind data depends on the message: a plain integer for the numeric forms, a
// MessageData for the string forms. The message must therefore be matched before the pointer is
// cast.
[[nodiscard]] int32_t attributeMessage(ContextInfo* context, int32_t message, void* data,
                                       int32_t attribute) noexcept {
  if (!isAttributeNumber(attribute) || data == nullptr) return QUIL_ERROR_INTERNAL;
  switch (message) {
    case MSG_GET_ATTRIBUTE:
      return getContextAttribute(context, static_cast<int32_t*>(data), attribute);
    case MSG_GET_ATTRIBUTE_STRING:
      return getContextAttributeS(context, static_cast<MessageData*>(data), attribute);
    case MSG_SET_ATTRIBUTE: {
      int32_t value = 0;
      std::memcpy(&value, data, sizeof(value));
      // Acknowledged without changing the context, and kept away from setContextAttribute.
      if (attribute == QUIL_IATTR_INITIALISED) return QUIL_OK;
      return setContextAttribute(context, value, attribute);
    }
    case MSG_SET_ATTRIBUTE_STRING: {
      const auto* msgData = static_cast<const MessageData*>(data);
      return setContextAttributeS(context, msgData->data, msgData->length, attribute);
    }
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace

// The meaning of value follows the message: an attribute number, a compare or check kind, a
// notification type, or a data length for the action messages. Handlers may assume a non-null
// capability, and for messages other than destroy and clone also a context that passed the sanity
// check.
int32_t contextMessageFunction(void* objectInfo, int32_t message, void* data,
                               int32_t value) noexcept {
  auto* context = static_cast<ContextInfo*>(objectInfo);
  if (context == nullptr) return QUIL_ERROR_INTERNAL;
  // A fresh copy's pointers still name its source, so it is checked after the fix-up.
  if (message == MSG_CHANGE_NOTIFY && value == MSG_CHANGENOTIFY_CLONE) {
    return changeNotify(context, data, value);
  }
  if (value > MAX_INTLENGTH || !checkedValid(context->capabilityInfo) ||
      contextCapability(context) == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  // Destroy is exempt from the sanity check so that a damaged context can still be cleaned up.
  if (message != MSG_DESTROY &&
      (!sanityCheckContext(context) || message < MSG_DESTROY || message >= MSG_LAST)) {
    return QUIL_ERROR_INTERNAL;
  }
  switch (message) {
    case MSG_DESTROY:
      return destroyContext(context, data, value);
    case MSG_GET_ATTRIBUTE:
    case MSG_GET_ATTRIBUTE_STRING:
    case MSG_SET_ATTRIBUTE:
    case MSG_SET_ATTRIBUTE_STRING:
      return attributeMessage(context, message, data, value);
    case MSG_DELETE_ATTRIBUTE:
      if (!isAttributeNumber(value)) return QUIL_ERROR_INTERNAL;
      return deleteContextAttribute(context, value);
    case MSG_COMPARE:
      return compareContext(context, static_cast<const MessageData*>(data), value);
    case MSG_CHECK:
      return checkContext(context, value);
    case MSG_CTX_ENCRYPT:
    case MSG_CTX_DECRYPT:
    case MSG_CTX_SIGN:
    case MSG_CTX_SIG_CHECK:
    case MSG_CTX_HASH:
      return processActionMessage(context, message, data, value);
    case MSG_CTX_GEN_KEY:
      return generateKey(context);
    case MSG_CHANGE_NOTIFY:
      return changeNotify(context, data, value);
    case MSG_CTX_GEN_IV:
      return generateIV(context);
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

// Asks the object through the kernel, which for a context ends in checkContext. Only an exact
// QUIL_OK counts, so a missing key, an unsuitable algorithm and a failed delivery all come back as
// false.
bool checkContextCapability(int32_t handle, int32_t checkType) noexcept {
  if (handle < 2 || handle >= MAX_NO_OBJECTS || checkType < MSG_CHECK_PKC ||
      checkType >= MSG_CHECK_LAST) {
    return false;
  }
  return krnlSendMessage(handle, internalMessage(MSG_CHECK), nullptr, checkType) == QUIL_OK;
}

}  // namespace qv

// Setting and deleting context attributes. The kernel has applied the access rows already; what
// is decided here is what only the context knows (present, absent, still settable).
#include <cstring>
#include <initializer_list>

#include "contexts/ctx_internal.h"
#include "contexts/key_formats.h"

namespace qv {

namespace {

// Sets and deletes context attributes, with separate entry points for numbers, byte strings and
// deletion. Many values may be set only once: a non-zero field or length means present, a second
// set is refused, and where deletion is supported it returns the field to zero so that it can be
// set again. The helpers record such refusals in the context's error fields. Key-related
// attributes depend on order: a persistent context needs its label before a key is loaded, and a
// device object needs a described key. Work that depends on the algorithm goes to the capability's
// initParamsFunction or to the key loading and derivation code.
[[nodiscard]] int32_t present(ContextInfo* context, int32_t locus) noexcept {
  return setContextError(context, locus, QUIL_ERRTYPE_ATTR_PRESENT, QUIL_ERROR_INITED);
}
// Reports a value that must exist before the request can proceed, with the not-initialised status;
// deletion uses absentOnDelete and its not-found status.
[[nodiscard]] int32_t absentOnRead(ContextInfo* context, int32_t locus) noexcept {
  return setContextError(context, locus, QUIL_ERRTYPE_ATTR_ABSENT, QUIL_ERROR_NOTINITED);
}
[[nodiscard]] int32_t absentOnDelete(ContextInfo* context, int32_t locus) noexcept {
  return setContextError(context, locus, QUIL_ERRTYPE_ATTR_ABSENT, QUIL_ERROR_NOTFOUND);
}
[[nodiscard]] bool isConvOrMac(const ContextInfo* context) noexcept {
  return context->ctxType == CTXTYPE_CONV || context->ctxType == CTXTYPE_MAC;
}

// Returns a pointer into the record so that callers can both test and set the length in bytes.
// Hash and public-key contexts give null; public-key sizes are kept in bits in PkcInfo and handled
// separately.
[[nodiscard]] int32_t* keyLengthField(ContextInfo* context) noexcept {
  switch (context->ctxType) {
    case CTXTYPE_CONV:
      return &convInfo(context)->userKeyLength;
    case CTXTYPE_MAC:
      return &macInfo(context)->userKeyLength;
    case CTXTYPE_GENERIC:
      return &genericInfo(context)->secretLength;
    default:
      return nullptr;
  }
}

[[nodiscard]] int32_t setKeyingAlgo(ContextInfo* context, int32_t value,
                                    int32_t attribute) noexcept {
  if (!isConvOrMac(context)) return QUIL_ERROR_INTERNAL;
  // A MAC is keyed through a MAC: a bare hash would leave the record inconsistent.
  if (context->ctxType == CTXTYPE_MAC && (value < 300 || value > 399)) {
    return setContextError(context, attribute, QUIL_ERRTYPE_ATTR_VALUE, QUIL_ARGERROR_NUM1);
  }
  // A conventional context accepts 200 to 399, which includes the MAC range. A value of 250
  // therefore passes here but is refused above for a MAC context.
  if (context->ctxType == CTXTYPE_CONV && (value < 200 || value > 399)) {
    return setContextError(context, attribute, QUIL_ERRTYPE_ATTR_VALUE, QUIL_ARGERROR_NUM1);
  }
  // The answer is compared with TRUE_WORD exactly, so any other non-zero result counts as
  // unavailable.
  if (algoAvailable(value) != TRUE_WORD) {
    return setContextError(context, attribute, QUIL_ERRTYPE_ATTR_VALUE, QUIL_ERROR_NOTAVAIL);
  }
  const KeyingFields keying = keyingOf(context);
  // The value is validated before this test, so a bad value is reported as such even when an
  // algorithm is already set.
  if (*keying.algo != 0) return present(context, attribute);
  *keying.algo = value;
  return QUIL_OK;
}

// Fixes the size of a key that does not exist yet. The value is in bytes and must lie within the
// capability's limits; once a size is set, whether from here or from a loaded key, it cannot be
// changed by this route.
[[nodiscard]] int32_t setKeySize(ContextInfo* context, int32_t value) noexcept {
  const CapabilityInfo* cap = contextCapability(context);
  if (context->ctxType == CTXTYPE_HASH) return QUIL_ERROR_INTERNAL;
  if (value < cap->minKeySize || value > cap->maxKeySize) return QUIL_ARGERROR_NUM1;
  if (context->ctxType == CTXTYPE_PKC) {
    PkcInfo* pkc = pkcInfo(context);
    if (pkc->keySize != 0) return present(context, QUIL_ATTR_CTX_KEYSIZE);
    // PkcInfo counts in bits, so 256 bytes are stored as 2048; keySizeOf converts back when the
    // attribute is read.
    pkc->keySize = value * 8;
    return QUIL_OK;
  }
  int32_t* length = keyLengthField(context);
  // The types are handled one by one above, and this test stops any type without a length field
  // before the pointer is used.
  if (length == nullptr) return QUIL_ERROR_INTERNAL;
  if (*length != 0) return present(context, QUIL_ATTR_CTX_KEYSIZE);
  // The length a later key generation uses.
  *length = value < MAX_KEYSETUP_SIZE ? value : MAX_KEYSETUP_SIZE;
  return QUIL_OK;
}

// Links the context to an object in a device and marks the key as set, although no key is loaded
// here. The record must already describe that key, so the size, and for public-key contexts the
// encoded key too, has to be set first.
[[nodiscard]] int32_t setDeviceObject(ContextInfo* context, int32_t value) noexcept {
  bool describesKey = false;
  switch (context->ctxType) {
    // A hash has no key to describe, so it qualifies without further conditions.
    case CTXTYPE_HASH:
      describesKey = true;
      break;
    case CTXTYPE_PKC:
      describesKey = pkcInfo(context)->keySize > 0 && pkcInfo(context)->encodedKey != nullptr;
      break;
    default: {
      const int32_t* length = keyLengthField(context);
      describesKey = length != nullptr && *length > 0;
      break;
    }
  }
  if (!describesKey) return QUIL_ERROR_INTERNAL;
  // From here on loadKeyAttribute refuses to load a key, because it tests this flag.
  setContextFlag(context, CTXFLAG_KEY_SET);
  context->deviceObject = value;
  return QUIL_OK;
}

[[nodiscard]] int32_t setLabel(ContextInfo* context, const void* data, int32_t length) noexcept {
  if (length > MAX_LABELSIZE) return QUIL_ERROR_INTERNAL;
  if (context->labelSize > 0) return present(context, QUIL_ATTR_CTX_LABEL);
  // The whole buffer is cleared before the copy, so the bytes after a short label are zero and not
  // left from earlier use.
  std::memset(context->label, 0, sizeof(context->label));
  std::memcpy(context->label, data, static_cast<size_t>(length));
  context->labelSize = length;
  return QUIL_OK;
}

// A device other than the system device may already hold a key of that name.
[[nodiscard]] int32_t checkLabelUnused(const ContextInfo* context, const void* label,
                                       int32_t length) noexcept {
  if (length > MAX_LABELSIZE) return QUIL_ERROR_INTERNAL;
  // The context's own device is looked up. If there is none, or it is the system device, there is
  // no store to search and the label is accepted.
  int32_t device = -1;
  if (statusError(krnlSendMessage(context->objectHandle, internalMessage(MSG_GET_DEPENDENT),
                                  &device, OBJTYPE_DEVICE)) ||
      device == SYSTEM_DEVICE_HANDLE) {
    return QUIL_OK;
  }
  // Secret, public and private keys are looked up separately, so a label used by any one of the
  // three kinds is refused.
  for (int32_t item : {KEYMGMT_ITEM_SECRETKEY, KEYMGMT_ITEM_PUBLICKEY, KEYMGMT_ITEM_PRIVATEKEY}) {
    // Existence check only (flag 1): nothing is fetched.
    KeyMgmtInfo query{-1, QUIL_KEYID_NAME, label, length, nullptr, 0, 1};
    // QUIL_OK means that a key was found, so success of the query is the failure case here.
    if (krnlSendMessage(device, internalMessage(MSG_KEY_GET_KEY), &query, item) == QUIL_OK) {
      return QUIL_ERROR_DUPLICATE;
    }
  }
  return QUIL_OK;
}

[[nodiscard]] int32_t loadKeyAttribute(ContextInfo* context, const void* data,
                                       int32_t length) noexcept {
  if (context->ctxType != CTXTYPE_CONV && context->ctxType != CTXTYPE_MAC &&
      context->ctxType != CTXTYPE_GENERIC) {
    return QUIL_ERROR_INTERNAL;
  }
  const LoadKeyFunction load =
      checkedValid(context->loadKeyFunction) ? checkedGet(context->loadKeyFunction) : nullptr;
  // A key can be loaded only once: CTXFLAG_KEY_SET blocks a second load, so a key in use is never
  // replaced through this path.
  if (load == nullptr || hasContextFlag(context, CTXFLAG_KEY_SET)) return QUIL_ERROR_INTERNAL;
  // A persistent key is found by its label, so the label has to be in place before the key. The
  // error names the label and not the key.
  if (hasContextFlag(context, CTXFLAG_PERSISTENT) && context->labelSize <= 0) {
    return absentOnRead(context, QUIL_ATTR_CTX_LABEL);
  }
  const CapabilityInfo* cap = contextCapability(context);
  // Lengths are in bytes and both limits are inclusive. The test comes before load, so a key of
  // the wrong size does not touch the record.
  if (length < cap->minKeySize || length > cap->maxKeySize) return QUIL_ARGERROR_NUM1;
  const int32_t status = load(context, data, length);
  if (statusError(status)) return status;
  // The flag is set only after load succeeds. Setting it earlier would make a failed load look
  // like a usable key and block another attempt.
  setContextFlag(context, CTXFLAG_KEY_SET);
  return QUIL_OK;
}

[[nodiscard]] int32_t setIVAttribute(ContextInfo* context, const void* data,
                                     int32_t length) noexcept {
  if (context->ctxType != CTXTYPE_CONV) return QUIL_ERROR_INTERNAL;
  const CapabilityInfo* cap = contextCapability(context);
  const int32_t mode = convInfo(context)->mode;
  // Both cases work without an IV, matching the condition in convEncrypt that lets them run
  // without one.
  if (mode == QUIL_MODE_ECB || cap->algo == QUIL_ALGO_RC4) return QUIL_ERROR_NOTAVAIL;
  // GCM accepts a range and the other modes one exact length. With a 16-byte block, 12 bytes pass
  // for GCM but are refused for CBC, which needs all 16.
  const bool lengthOK = mode == QUIL_MODE_GCM ? (length >= 8 && length <= cap->blockSize)
                                              : length == cap->blockSize;
  if (!lengthOK) return QUIL_ARGERROR_NUM1;
  if (cap->initParamsFunction == nullptr) return QUIL_ERROR_INTERNAL;
  return cap->initParamsFunction(context, INITPARAM_IV, data, length);
}

// Unlike the salt and the label, these blocks may be set repeatedly, and the newest value replaces
// the old one.
[[nodiscard]] int32_t setParamsBlock(GenericInfo* generic, int32_t attribute, const void* data,
                                     int32_t length) noexcept {
  if (length > MAX_PARAMSIZE) return QUIL_ERROR_INTERNAL;
  uint8_t* block = attribute == QUIL_IATTR_KDFPARAMS   ? generic->kdfParams
                   : attribute == QUIL_IATTR_ENCPARAMS ? generic->encParams
                                                       : generic->macParams;
  int32_t* blockLength = attribute == QUIL_IATTR_KDFPARAMS   ? &generic->kdfParamsLength
                         : attribute == QUIL_IATTR_ENCPARAMS ? &generic->encParamsLength
                                                             : &generic->macParamsLength;
  // Clearing all MAX_PARAMSIZE bytes first matters when a shorter block replaces a longer one: 20
  // bytes written over 50 would otherwise leave 30 old bytes behind.
  std::memset(block, 0, MAX_PARAMSIZE);
  std::memcpy(block, data, static_cast<size_t>(length));
  *blockLength = length;
  return QUIL_OK;
}

}  // namespace

int32_t setContextAttribute(ContextInfo* context, int32_t value, int32_t attribute) noexcept {
  // The general range test would refuse negative numbers, so the device object is exempt and
  // reaches setDeviceObject unchecked by it.
  if (!sanityCheckContext(context) ||
      (attribute != QUIL_IATTR_DEVICEOBJECT && (value < 0 || value >= 0x7FEFFFFF))) {
    return QUIL_ERROR_INTERNAL;
  }
  const CapabilityInfo* cap = contextCapability(context);
  switch (attribute) {
    case QUIL_ATTR_OPT_KEYING_ALGO:
    case QUIL_ATTR_CTX_KEYING_ALGO:
      return setKeyingAlgo(context, value, attribute);
    case QUIL_ATTR_OPT_KEYING_ITERATIONS:
    case QUIL_ATTR_CTX_KEYING_ITERATIONS: {
      if (!isConvOrMac(context)) return QUIL_ERROR_INTERNAL;
      const KeyingFields keying = keyingOf(context);
      // The present test comes before the range test, so a second set reports the existing value
      // even if the new number is out of range.
      if (*keying.iterations != 0) return present(context, QUIL_ATTR_CTX_KEYING_ITERATIONS);
      if (value < 1 || value > MAX_KEYING_ITERATIONS) return QUIL_ARGERROR_NUM1;
      *keying.iterations = value;
      return QUIL_OK;
    }
    case QUIL_ATTR_OPT_SIDECHANNELPROTECTION:
      // The value is treated as a switch: 0 clears the flag and any larger number sets it, with no
      // levels in between.
      if (value < 1) {
        clearContextFlag(context, CTXFLAG_SIDECHANNEL);
      } else {
        setContextFlag(context, CTXFLAG_SIDECHANNEL);
      }
      return QUIL_OK;
    case QUIL_ATTR_CTX_MODE: {
      if (context->ctxType != CTXTYPE_CONV) return QUIL_ERROR_INTERNAL;
      // CBC counts as the starting mode that may still be replaced. Once the mode has become CFB,
      // for example, another change is refused as already present; RC4 has no selectable mode at
      // all.
      if (convInfo(context)->mode != QUIL_MODE_CBC || cap->algo == QUIL_ALGO_RC4) {
        return present(context, QUIL_ATTR_CTX_MODE);
      }
      if (cap->initParamsFunction == nullptr) return QUIL_ERROR_INTERNAL;
      // For numeric parameters the value travels in the length argument and the data pointer is
      // null.
      return cap->initParamsFunction(context, INITPARAM_MODE, nullptr, value);
    }
    case QUIL_ATTR_CTX_KEYSIZE:
      return setKeySize(context, value);
    case QUIL_ATTR_CTX_BLOCKSIZE:
      if (context->ctxType != CTXTYPE_HASH && context->ctxType != CTXTYPE_MAC) {
        return QUIL_ERROR_INTERNAL;
      }
      if (cap->initParamsFunction == nullptr) return QUIL_ERROR_NOTAVAIL;
      return cap->initParamsFunction(context, INITPARAM_BLOCKSIZE, nullptr, value);
    case QUIL_ATTR_CTX_PERSISTENT:
      // Persistence can be dropped at any time but granted only to a device key, so this flag test
      // applies only when turning it on.
      if (value == 0) {
        clearContextFlag(context, CTXFLAG_PERSISTENT);
        return QUIL_OK;
      }
      if (!hasContextFlag(context, CTXFLAG_DEVICE_KEY)) return QUIL_ERROR_PERMISSION;
      setContextFlag(context, CTXFLAG_PERSISTENT);
      return QUIL_OK;
    case QUIL_IATTR_KEYSIZE: {
      // The access row's range holds here too: a direct caller could otherwise leave a key
      // length the record's own check refuses.
      if (value < MIN_DEVICE_KEYSIZE || value > MAX_DEVICE_KEYSIZE) return QUIL_ARGERROR_NUM1;
      // Public-key contexts always need a label first; the other types need one only when
      // persistent.
      const bool needsLabel = context->ctxType == CTXTYPE_PKC ||
                              hasContextFlag(context, CTXFLAG_PERSISTENT);
      if (needsLabel && context->labelSize <= 0) return QUIL_ERROR_INTERNAL;
      if (context->ctxType == CTXTYPE_PKC) {
        // This internal form overwrites an existing size, while QUIL_ATTR_CTX_KEYSIZE refuses to.
        // The conversion to bits is the same.
        pkcInfo(context)->keySize = value * 8;
        return QUIL_OK;
      }
      int32_t* length = keyLengthField(context);
      // The device range above may be wider than the key field allows, so MAX_KEYSIZE is tested
      // separately for non-public-key contexts.
      if (length == nullptr || value > MAX_KEYSIZE) return QUIL_ERROR_INTERNAL;
      *length = value;
      return QUIL_OK;
    }
    case QUIL_IATTR_DH_FIXEDPARAMS: {
      if (context->ctxType != CTXTYPE_PKC) return QUIL_ERROR_INTERNAL;
      // The value selects the fixed parameters. They must be loaded before completeKeyLoad runs,
      // so a failure here returns without completing the key.
      const int32_t status = loadDHparams(context, value);
      if (statusError(status)) return status;
      return completeKeyLoad(context, false);
    }
    case QUIL_IATTR_DEVICEOBJECT:
      return setDeviceObject(context, value);
    case QUIL_IATTR_KEYING_ALGOPARAM: {
      if (!isConvOrMac(context)) return QUIL_ERROR_INTERNAL;
      const KeyingFields keying = keyingOf(context);
      // Zero means unset, so setting 0 is accepted but leaves the parameter open for a later
      // value.
      if (*keying.algoParam != 0) return present(context, QUIL_IATTR_KEYING_ALGOPARAM);
      *keying.algoParam = value;
      return QUIL_OK;
    }
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

int32_t setContextAttributeS(ContextInfo* context, const void* data, int32_t length,
                             int32_t attribute) noexcept {
  // Empty input is refused for every attribute, which lets a stored length of 0 mean absent
  // throughout the record.
  if (!sanityCheckContext(context) || data == nullptr || length < 1 || length > MAX_INTLENGTH) {
    return QUIL_ERROR_INTERNAL;
  }
  switch (attribute) {
    case QUIL_ATTR_CTX_KEYING_SALT: {
      if (!isConvOrMac(context) || length > MAX_SALTSIZE) return QUIL_ERROR_INTERNAL;
      const KeyingFields keying = keyingOf(context);
      if (*keying.saltLength != 0) return present(context, QUIL_ATTR_CTX_KEYING_SALT);
      std::memcpy(keying.salt, data, static_cast<size_t>(length));
      *keying.saltLength = length;
      return QUIL_OK;
    }
    case QUIL_ATTR_CTX_KEYING_VALUE:
      // The value is not stored as an attribute: it is passed to deriveKey as the input for
      // producing the key.
      return deriveKey(context, data, length);
    case QUIL_ATTR_CTX_KEY:
      return loadKeyAttribute(context, data, length);
    case QUIL_ATTR_CTX_KEY_COMPONENTS:
      return setKeyComponents(context, data, length);
    case QUIL_ATTR_CTX_IV:
      return setIVAttribute(context, data, length);
    case QUIL_ATTR_CTX_LABEL: {
      // setLabel makes the same test, but doing it here first avoids querying the device for a
      // label that would be refused anyway.
      if (context->labelSize > 0) return present(context, QUIL_ATTR_CTX_LABEL);
      const int32_t status = checkLabelUnused(context, data, length);
      if (statusError(status)) return status;
      return setLabel(context, data, length);
    }
    case QUIL_IATTR_EXISTINGLABEL:
      // This route skips checkLabelUnused, because the label is expected to belong to a key the
      // device already holds.
      return setLabel(context, data, length);
    case QUIL_IATTR_KEYID_OPENPGP: {
      const int32_t algo = contextCapability(context)->algo;
      if (context->ctxType != CTXTYPE_PKC || length != PGP_KEYID_SIZE ||
          (algo != QUIL_ALGO_RSA && algo != QUIL_ALGO_DSA && algo != QUIL_ALGO_ELGAMAL &&
           algo != QUIL_ALGO_ECDSA)) {
        return QUIL_ERROR_INTERNAL;
      }
      PkcInfo* pkc = pkcInfo(context);
      std::memcpy(pkc->openPgpKeyID, data, PGP_KEYID_SIZE);
      // New bits are added to the present flags, so presence bits set earlier are kept.
      int32_t flags = pkc->flags.value | PKCINFO_FLAG_OPENPGPKEYID;
      // For the other algorithms the same ID is stored in both fields. An RSA key can have a
      // separate PGP 2 ID, so that field is left untouched.
      if (algo != QUIL_ALGO_RSA) {
        std::memcpy(pkc->pgp2KeyID, data, PGP_KEYID_SIZE);
        flags |= PKCINFO_FLAG_PGPKEYID;
      }
      // The flags are stored beside their bitwise complement, and both halves must be written
      // together: changing only one breaks the pairing that a consistency check relies on.
      pkc->flags = CheckedFlags{flags, ~flags};
      return QUIL_OK;
    }
    case QUIL_IATTR_DEVICESTORAGEID:
      // The ID is accepted but not stored; reading this attribute returns QUIL_ERROR_NOTFOUND.
      return QUIL_OK;
    case QUIL_IATTR_KEY_SPKI:
    case QUIL_IATTR_KEY_PGP:
    case QUIL_IATTR_KEY_SSH:
    case QUIL_IATTR_KEY_SSL:
    case QUIL_IATTR_KEY_SSL_EXT:
    case QUIL_IATTR_KEY_SPKI_DATAONLY:
    case QUIL_IATTR_KEY_PGP_DATAONLY:
      if (context->ctxType != CTXTYPE_PKC) return QUIL_ERROR_INTERNAL;
      return setEncodedKey(context, attribute, data, length);
    case QUIL_IATTR_PGP_CREATIONTIME:
      if (context->ctxType != CTXTYPE_PKC ||
          length != static_cast<int32_t>(sizeof(int64_t))) {
        return QUIL_ERROR_INTERNAL;
      }
    {
      PkcInfo* pkc = pkcInfo(context);
      // The old time is kept for two uses: it is passed to updateOpenPgpKeyID, and it is put back
      // if that update fails, so a loaded key does not keep a new time after a failed update.
      const int64_t previousTime = pkc->pgpCreationTime;
      std::memcpy(&pkc->pgpCreationTime, data, sizeof(int64_t));
      // The version 4 key ID hashes the creation time: a loaded key's ID follows it.
      if (!hasContextFlag(context, CTXFLAG_KEY_SET)) return QUIL_OK;
      const int32_t status = updateOpenPgpKeyID(context, previousTime);
      if (statusError(status)) pkc->pgpCreationTime = previousTime;
      return status;
    }
    case QUIL_IATTR_KDFPARAMS:
    case QUIL_IATTR_ENCPARAMS:
    case QUIL_IATTR_MACPARAMS:
      if (context->ctxType != CTXTYPE_GENERIC) return QUIL_ERROR_INTERNAL;
      return setParamsBlock(genericInfo(context), attribute, data, length);
    case QUIL_IATTR_AAD:
      if (context->ctxType != CTXTYPE_CONV) return QUIL_ERROR_INTERNAL;
      return QUIL_ERROR_NOTAVAIL;  // no GCM capability
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

int32_t deleteContextAttribute(ContextInfo* context, int32_t attribute) noexcept {
  if (!sanityCheckContext(context)) return QUIL_ERROR_INTERNAL;
  // Only the CTX names of the keying attributes can be deleted; the OPT names fall through to the
  // default and are refused.
  switch (attribute) {
    case QUIL_ATTR_CTX_KEYING_ALGO:
    case QUIL_ATTR_CTX_KEYING_ITERATIONS: {
      if (!isConvOrMac(context)) return QUIL_ERROR_INTERNAL;
      const KeyingFields keying = keyingOf(context);
      // Returning the field to zero is what allows it to be set again, since the setters take any
      // other value as present.
      int32_t* field = attribute == QUIL_ATTR_CTX_KEYING_ALGO ? keying.algo : keying.iterations;
      if (*field == 0) return absentOnDelete(context, attribute);
      *field = 0;
      return QUIL_OK;
    }
    case QUIL_ATTR_CTX_KEYING_SALT: {
      if (!isConvOrMac(context)) return QUIL_ERROR_INTERNAL;
      const KeyingFields keying = keyingOf(context);
      if (*keying.saltLength == 0) return absentOnDelete(context, attribute);
      // The full salt buffer is cleared, not just the bytes in use, and the length goes to zero
      // with it so that the salt reads as absent.
      std::memset(keying.salt, 0, MAX_SALTSIZE);
      *keying.saltLength = 0;
      return QUIL_OK;
    }
    case QUIL_ATTR_CTX_IV: {
      if (context->ctxType != CTXTYPE_CONV) return QUIL_ERROR_INTERNAL;
      ConvInfo* conv = convInfo(context);
      const bool hasIV = (conv->mode == QUIL_MODE_CBC || conv->mode == QUIL_MODE_CFB ||
                          conv->mode == QUIL_MODE_GCM) &&
                         contextCapability(context)->algo != QUIL_ALGO_RC4;
      // The test covers the mode and not whether an IV was set, so deleting an IV that was never
      // set succeeds.
      if (!hasIV) return absentOnDelete(context, attribute);
      // The buffer goes back to all zero so that the empty item stays consistent.
      std::memset(conv->iv, 0, sizeof(conv->iv));
      conv->ivLength = 0;
      conv->ivCount = 0;
      // Without this, convEncrypt would accept the cleared buffer as a valid IV. Encryption in
      // these modes now waits for a new one.
      clearContextFlag(context, CTXFLAG_IV_SET);
      return QUIL_OK;
    }
    case QUIL_ATTR_CTX_HASHVALUE: {
      if (context->ctxType != CTXTYPE_HASH && context->ctxType != CTXTYPE_MAC) {
        return QUIL_ERROR_INTERNAL;
      }
      uint8_t* value = context->ctxType == CTXTYPE_HASH ? hashInfo(context)->hashValue
                                                        : macInfo(context)->macValue;
      // The result is cleared together with both flags. If DONE stayed set, hashAction would keep
      // refusing data and a read would return the zeroed buffer as a finished hash.
      std::memset(value, 0, MAX_HASHSIZE);
      clearContextFlag(context, CTXFLAG_HASH_STARTED | CTXFLAG_HASH_DONE);
      return QUIL_OK;
    }
    case QUIL_ATTR_CTX_LABEL:
      if (context->labelSize <= 0) return absentOnDelete(context, attribute);
      std::memset(context->label, 0, sizeof(context->label));
      // The size decides whether a label exists, so clearing it lets setLabel accept a new one.
      context->labelSize = 0;
      return QUIL_OK;
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace qv

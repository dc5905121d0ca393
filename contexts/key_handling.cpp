// Getting key material into a context: raw keys, generated keys and password-derived keys.
#include <cstring>
#include <iterator>

#include <openssl/crypto.h>

#include "contexts/ctx_internal.h"
#include "devices/devices.h"

namespace qv {

namespace {

// The sanity check comes first so that ctxType is read only from a context that passed it.
[[nodiscard]] bool isType(const ContextInfo* context, int32_t ctxType) noexcept {
  return sanityCheckContext(context) && context->ctxType == ctxType;
}

// Runs the capability's key setup, then records what depends on it: whether an IV is still owed,
// and the size and checksum of the expanded key state. Setting CTXFLAG_KEY_SET is left to the
// caller, as deriveKey does.
int32_t loadKeyConvFunction(ContextInfo* context, const void* key, int32_t keyLength) noexcept {
  if (!isType(context, CTXTYPE_CONV) || key == nullptr || keyLength < 8 ||
      keyLength > MAX_KEYSIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  const CapabilityInfo* cap = contextCapability(context);
  ConvInfo* conv = convInfo(context);
  // ECB and the stream cipher need no IV.
  const bool needsIV = (conv->mode == QUIL_MODE_CBC || conv->mode == QUIL_MODE_CFB ||
                        conv->mode == QUIL_MODE_GCM) &&
                       cap->algo != QUIL_ALGO_RC4;
  int32_t stateSize = 0;
  // The size is fetched before the key setup, so a failed query returns with no key loaded.
  int32_t status = capabilityInfoValue(cap, INFO_STATE_SIZE, nullptr, &stateSize);
  if (statusOK(status)) status = cap->initKeyFunction(context, key, keyLength);
  if (statusError(status)) return status;
  // Modes without an IV get the flag at once, so that a test for a missing IV doesn't hold them
  // back. RC4 counts as one of them whatever its mode field says.
  if (!needsIV) setContextFlag(context, CTXFLAG_IV_SET);
  // With the key in a device, the local key state is not sized or checksummed.
  if (hasContextFlag(context, CTXFLAG_DEVICE_KEY)) return QUIL_OK;
  conv->keyStateSize = stateSize;
  // The checksum has to follow the key setup, which fills the state. The size is stored beside it
  // so that the same bytes can be summed again.
  conv->keyStateChecksum = keyStateChecksum(conv->keyState, stateSize);
  return QUIL_OK;
}

int32_t loadKeyMacFunction(ContextInfo* context, const void* key, int32_t keyLength) noexcept {
  if (!isType(context, CTXTYPE_MAC) || key == nullptr || keyLength < 8 ||
      keyLength > MAX_KEYSIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  return contextCapability(context)->initKeyFunction(context, key, keyLength);
}

// The lower limit is 16 bytes here, against 8 for conventional and MAC keys.
int32_t loadKeyGenericFunction(ContextInfo* context, const void* key,
                               int32_t keyLength) noexcept {
  if (!isType(context, CTXTYPE_GENERIC) || key == nullptr || keyLength < 16 ||
      keyLength > MAX_KEYSIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  return contextCapability(context)->initKeyFunction(context, key, keyLength);
}

// Checks the numbers a reader or a component record put in place; the component records' own
// rules come with the key-format code.
int32_t loadKeyPKCFunction(ContextInfo* context, const void* record, int32_t length) noexcept {
  // A null record means the numbers are already in the context, and length is then passed on
  // unchecked. With a record, length must be at least 17.
  if (!isType(context, CTXTYPE_PKC)) return QUIL_ERROR_INTERNAL;
  if (record != nullptr && (length < 17 || length > MAX_INTLENGTH_SHORT)) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t status = contextCapability(context)->initKeyFunction(context, record, length);
  // The temporaries are cleared whether or not the load worked, so a refused key leaves no
  // intermediate values in them.
  if (!hasContextFlag(context, CTXFLAG_DEVICE_KEY)) clearTempBignums(pkcInfo(context));
  return status;
}

// Random key bytes straight into the key field, then the ordinary key load.
[[nodiscard]] int32_t generateSymmetricKey(ContextInfo* context, uint8_t* keyField,
                                           int32_t* keyLengthField) noexcept {
  const CapabilityInfo* cap = contextCapability(context);
  // A length already set in the context wins over the capability's default key size.
  const int32_t length = *keyLengthField > 0 ? *keyLengthField : cap->keySize;
  if (length < 1 || length > MAX_KEYSIZE) return QUIL_ERROR_INTERNAL;
  // A capability with its own generator takes over completely. It is given bits, so 16 bytes is
  // passed as 128, and this function then leaves the key field and its length alone.
  if (cap->generateKeyFunction != nullptr) return cap->generateKeyFunction(context, length * 8);
  const LoadKeyFunction load = checkedGet(context->loadKeyFunction);
  if (load == nullptr) return QUIL_ERROR_INTERNAL;
  // The random bytes go directly into the context's key field, so the load below gets that same
  // field as its source. A key setup that also stores the key there must cope with source and
  // destination being equal.
  MessageData msgData{keyField, length};
  int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                   &msgData, QUIL_IATTR_RANDOM);
  if (statusOK(status)) {
    *keyLengthField = length;
    status = load(context, keyField, length);
  }
  // Clears the whole field and not just length bytes, so keyField must be MAX_KEYSIZE long. Bytes
  // and length are reset together, because a key without its length would make the record
  // inconsistent.
  if (statusError(status)) {
    std::memset(keyField, 0, MAX_KEYSIZE);
    *keyLengthField = 0;
  }
  return status;
}

int32_t generateKeyConvFunction(ContextInfo* context) noexcept {
  if (!isType(context, CTXTYPE_CONV)) return QUIL_ERROR_INTERNAL;
  ConvInfo* conv = convInfo(context);
  return generateSymmetricKey(context, conv->userKey, &conv->userKeyLength);
}
int32_t generateKeyMacFunction(ContextInfo* context) noexcept {
  if (!isType(context, CTXTYPE_MAC)) return QUIL_ERROR_INTERNAL;
  MacInfo* mac = macInfo(context);
  return generateSymmetricKey(context, mac->userKey, &mac->userKeyLength);
}
int32_t generateKeyGenericFunction(ContextInfo* context) noexcept {
  if (!isType(context, CTXTYPE_GENERIC)) return QUIL_ERROR_INTERNAL;
  GenericInfo* generic = genericInfo(context);
  return generateSymmetricKey(context, generic->secret, &generic->secretLength);
}

int32_t generateKeyPKCFunction(ContextInfo* context) noexcept {
  if (!isType(context, CTXTYPE_PKC)) return QUIL_ERROR_INTERNAL;
  const CapabilityInfo* cap = contextCapability(context);
  PkcInfo* pkc = pkcInfo(context);
  // Rounds the bit size up to whole bytes: 1023 bits gives (1023 + 7) / 8 = 128 bytes, so 1024
  // bits are asked for below.
  const int32_t bytes = pkc->keySize > 0 ? (pkc->keySize + 7) / 8 : cap->keySize;
  if (cap->generateKeyFunction == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t status = cap->generateKeyFunction(context, bytes * 8);
  if (!hasContextFlag(context, CTXFLAG_DEVICE_KEY)) clearTempBignums(pkc);
  if (statusError(status)) return status;
  // The key ID is computed from the new key's numbers, so it can only follow generation. A missing
  // handler is reported as an error even though the key exists by then.
  const CalculateKeyIDFunction keyID = checkedGet(pkc->calculateKeyIDFunction);
  return keyID != nullptr ? keyID(context) : QUIL_ERROR_INTERNAL;
}

struct KeyHandlers {
  int32_t ctxType;
  LoadKeyFunction load;
  GenerateKeyFunction generate;
};
// Indexed directly by context type, so the rows must stay in the order of the CTXTYPE values.
// Types without keys hold null handlers to keep the later rows in place.
constexpr KeyHandlers kKeyHandlers[] = {
    {CTXTYPE_NONE, nullptr, nullptr},
    {CTXTYPE_CONV, loadKeyConvFunction, generateKeyConvFunction},
    {CTXTYPE_PKC, loadKeyPKCFunction, generateKeyPKCFunction},
    {CTXTYPE_HASH, nullptr, nullptr},
    {CTXTYPE_MAC, loadKeyMacFunction, generateKeyMacFunction},
    {CTXTYPE_GENERIC, loadKeyGenericFunction, generateKeyGenericFunction},
};
// Stops the build when a context type is added without a row here.
static_assert(std::size(kKeyHandlers) == CTXTYPE_LAST + 1);

// The owner's default hash maps to its MAC, which is the PRF.
[[nodiscard]] int32_t defaultPrf(const ContextInfo* context, int32_t* prf) noexcept {
  // Asks the owner object, not the context, because the default hash is one of the owner's
  // options.
  int32_t hashAlgo = 0;
  const int32_t status = krnlSendMessage(context->ownerHandle, internalMessage(MSG_GET_ATTRIBUTE),
                                         &hashAlgo, QUIL_ATTR_OPT_HASH_ALGO);
  if (statusError(status)) return status;
  if (hashAlgo == QUIL_ALGO_SHA1) {
    *prf = QUIL_ALGO_HMAC_SHA1;
  } else if (hashAlgo == QUIL_ALGO_SHA2) {
    *prf = QUIL_ALGO_HMAC_SHA2;
  } else {
    return QUIL_ERROR_NOTAVAIL;
  }
  return QUIL_OK;
}

}  // namespace

int32_t initKeyHandling(ContextInfo* context) noexcept {
  if (!sanityCheckContext(context)) return QUIL_ERROR_INTERNAL;
  // The type stored in the row is compared with the index as well, which catches rows that are out
  // of order; the static_assert checks only their number.
  const KeyHandlers& handlers = kKeyHandlers[context->ctxType];
  if (handlers.ctxType != context->ctxType) return QUIL_ERROR_INTERNAL;
  // Stored through setChecked because the readers use checkedGet and treat a null result as an
  // internal error. A hash context gets null handlers and still returns QUIL_OK.
  setChecked(context->loadKeyFunction, handlers.load);
  setChecked(context->generateKeyFunction, handlers.generate);
  return QUIL_OK;
}

// Takes the PRF, iteration count and salt from the context where they are set and fills in the
// rest, derives the key with PBKDF2 and hands it to the type's load handler. It refuses a context
// that already has a key.
int32_t deriveKey(ContextInfo* context, const void* password, int32_t passwordLength) noexcept {
  if (!sanityCheckContext(context) ||
      (context->ctxType != CTXTYPE_CONV && context->ctxType != CTXTYPE_MAC) ||
      hasContextFlag(context, CTXFLAG_KEY_SET) || password == nullptr || passwordLength < 1 ||
      passwordLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  // A persistent context needs its label before its key, and the separate error code tells the
  // caller that a setting is missing.
  if (hasContextFlag(context, CTXFLAG_PERSISTENT) && context->labelSize <= 0) {
    return QUIL_ERROR_NOTINITED;
  }
  const LoadKeyFunction load = checkedGet(context->loadKeyFunction);
  if (load == nullptr) return QUIL_ERROR_INTERNAL;
  // Everything is worked out first and kept only once the key is in place, so that a refusal
  // leaves the context as it was.
  const KeyingFields keying = keyingOf(context);
  // Zero means unset for the PRF, the iteration count and the salt length alike.
  int32_t prf = *keying.algo;
  if (prf == 0) {
    const int32_t status = defaultPrf(context, &prf);
    if (statusError(status)) return status;
  }
  int32_t iterations = *keying.iterations;
  if (iterations == 0) {
    const int32_t status =
        krnlSendMessage(context->ownerHandle, internalMessage(MSG_GET_ATTRIBUTE), &iterations,
                        QUIL_ATTR_OPT_KEYING_ITERATIONS);
    if (statusError(status)) return status;
    // Only a count fetched from the owner is checked here; one already in the context is used as
    // it stands.
    if (iterations < 1 || iterations > MAX_KEYING_ITERATIONS) return QUIL_ERROR_INTERNAL;
  }
  uint8_t salt[MAX_SALTSIZE] = {};
  int32_t saltLength = *keying.saltLength;
  if (saltLength == 0) {
    // A salt made here is 8 bytes long. It is asked for as a nonce and not as key-grade random
    // data, since a salt is not secret.
    MessageData msgData{salt, 8};
    const int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE,
                                           internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                                           QUIL_IATTR_RANDOM_NONCE);
    if (statusError(status)) return status;
    saltLength = 8;
  } else {
    // The stored length must not exceed MAX_SALTSIZE, the size of the local copy; nothing here
    // checks it again.
    std::memcpy(salt, keying.salt, static_cast<size_t>(saltLength));
  }
  const int32_t* keyLength = context->ctxType == CTXTYPE_CONV ? &convInfo(context)->userKeyLength
                                                              : &macInfo(context)->userKeyLength;
  const int32_t length = *keyLength > 0 ? *keyLength : contextCapability(context)->keySize;
  // Derived into a local block: the key field is the load's to fill, and a record holding key
  // bytes without their length would fail its own check.
  uint8_t derived[MAX_KEYSIZE];
  MechanismDeriveInfo derive{derived, length, password, passwordLength, prf, 0,
                             salt, saltLength, iterations};
  int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_DERIVE), &derive,
                                   MECHANISM_DERIVE_PBKDF2);
  if (statusOK(status)) status = load(context, derived, length);
  // Runs before the status is tested, so the derived key is wiped on failure too. OPENSSL_cleanse
  // is used because a compiler may drop a plain memset on a buffer that is not read again.
  OPENSSL_cleanse(derived, sizeof(derived));
  if (statusError(status)) return status;
  *keying.algo = prf;
  *keying.iterations = iterations;
  // The values used are written back so that the same password can give the same key again. Where
  // a salt was already set, this copies the same bytes over themselves.
  std::memcpy(keying.salt, salt, static_cast<size_t>(saltLength));
  *keying.saltLength = saltLength;
  // Set last, once the key and all its parameters are in place; from then on a second call is
  // refused.
  setContextFlag(context, CTXFLAG_KEY_SET);
  return QUIL_OK;
}

}  // namespace qv

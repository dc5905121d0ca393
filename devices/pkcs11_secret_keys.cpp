// Conventional and MAC contexts whose keys live on the token: loading, generation, ECB and CBC
// with IV chaining, multi-part HMAC, and removing the key object when the context ends.
#include <cstring>

#include "core/kernel/kernel.h"
#include "devices/pkcs11.h"

namespace qv {
namespace {

// Keeps conventional and MAC keys as token objects and runs their operations through the handle in
// deviceObject. Loading and generation share one attribute template and differ in its value entry.
// The capability record supplies the key type, the generation mechanism and the CBC or HMAC
// mechanism. Encryption and decryption finish within one call and carry the chaining state forward
// in currentIV. A MAC spans several calls, so it claims the session through hActiveObject until a
// zero-length call finishes it or the context ends.
inline constexpr int32_t SECRET_TEMPLATE_SIZE = 9;
inline constexpr int32_t VALUE_ENTRY = 7;  // the 8th entry: CKA_VALUE or CKA_VALUE_LEN
// Upper bound for the parity loop, whatever length is passed in.
inline constexpr int32_t DES_PARITY_MAX = FAILSAFE_ITERATIONS_SMALL;

// The attribute entries point at the other fields of the same structure. It must therefore not be
// copied once built, because the copy's entries would still point into the original, and it must
// stay alive until the token call has returned.
struct SecretTemplate {
  CK_ATTRIBUTE entries[SECRET_TEMPLATE_SIZE];
  int32_t count;
  CK_OBJECT_CLASS keyClass;
  CK_KEY_TYPE keyType;
  CK_BBOOL isToken;
  CK_BBOOL trueValue;
  CK_ULONG valueLength;
};

// Entries 1-7 and 9 of the secret-key template; entry 8 is filled by the caller.
void buildTemplate(SecretTemplate* keyTemplate, ContextInfo* context, bool isMac) noexcept {
  // The capability isn't tested here; initKey and generateKey have both refused a null one before
  // calling.
  const CapabilityInfo* cap = contextCapability(context);
  const bool persistent = hasContextFlag(context, CTXFLAG_PERSISTENT);
  keyTemplate->keyClass = CKO_SECRET_KEY;
  keyTemplate->keyType = static_cast<CK_KEY_TYPE>(cap->param1);
  // Only a persistent context gets a permanent token object. Otherwise it is a session object,
  // which genericEndFunction destroys.
  keyTemplate->isToken = persistent ? CK_TRUE : CK_FALSE;
  keyTemplate->trueValue = CK_TRUE;
  CK_ATTRIBUTE* e = keyTemplate->entries;
  e[0] = {CKA_CLASS, &keyTemplate->keyClass, sizeof(CK_OBJECT_CLASS)};
  e[1] = {CKA_KEY_TYPE, &keyTemplate->keyType, sizeof(CK_KEY_TYPE)};
  e[2] = {CKA_TOKEN, &keyTemplate->isToken, sizeof(CK_BBOOL)};
  e[3] = {CKA_PRIVATE, &keyTemplate->trueValue, sizeof(CK_BBOOL)};
  // Marks the key sensitive, so the token won't reveal its value in plain form afterwards.
  e[4] = {CKA_SENSITIVE, &keyTemplate->trueValue, sizeof(CK_BBOOL)};
  e[5] = {isMac ? CKA_SIGN : CKA_ENCRYPT, &keyTemplate->trueValue, sizeof(CK_BBOOL)};
  e[6] = {isMac ? CKA_VERIFY : CKA_DECRYPT, &keyTemplate->trueValue, sizeof(CK_BBOOL)};
  // A placeholder that keeps slot 7 in the count. Sent as it is, it would describe an empty key.
  e[7] = {CKA_VALUE, nullptr, 0};
  keyTemplate->count = 8;
  // The label is optional and comes last, so leaving it out only lowers the count from 9 to 8 and
  // opens no gap in the array.
  if (persistent && context->labelSize > 0 && context->labelSize <= MAX_LABELSIZE) {
    e[8] = {CKA_LABEL, context->label, static_cast<CK_ULONG>(context->labelSize)};
    keyTemplate->count = 9;
  }
}

[[nodiscard]] bool storeObjectHandle(ContextInfo* context, CK_OBJECT_HANDLE object) noexcept {
  // The context keeps handles as int32_t with -1 for none. A token handle above INT32_MAX, such as
  // 0x80000000, would turn negative in the cast and later name the wrong object, so it is refused
  // and the context stays unchanged.
  if (object == CK_INVALID_HANDLE_ALL_ONES || object > static_cast<CK_OBJECT_HANDLE>(INT32_MAX)) {
    return false;
  }
  context->deviceObject = static_cast<int32_t>(object);
  return true;
}

void setOddParity(uint8_t* key, int32_t length) noexcept {
  for (int32_t i = 0; i < length && i < DES_PARITY_MAX; i++) {
    uint8_t bits = key[i];
    // The three shifts fold the byte until bit 0 is the XOR of all eight bits. For 0x03 the steps
    // give 0x03, 0x03 and 0x02; bit 0 is clear, so the count of ones is even and the key byte
    // becomes 0x02, which has a single one.
    bits ^= bits >> 4;
    bits ^= bits >> 2;
    bits ^= bits >> 1;
    if (!(bits & 1)) key[i] ^= 1;
  }
}

// Puts a caller's key on the token and also keeps it in the context. The token gets a separate
// working copy, because DES and triple DES keys are expanded and given parity first, while the
// context keeps the bytes as they were passed in.
[[nodiscard]] int32_t initKey(ContextInfo* context, const void* key, int32_t keyLength,
                              bool isMac) noexcept {
  const CapabilityInfo* cap = contextCapability(context);
  if (cap == nullptr || key == nullptr || keyLength < 1 || keyLength > MAX_KEYSIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  // Two- and three-key triple DES only: the token never gets a byte that isn't key.
  if (cap->algo == QUIL_ALGO_3DES && keyLength != 16 && keyLength != 24) {
    return QUIL_ARGERROR_NUM1;
  }
  uint8_t* keyBuffer = nullptr;
  int32_t* keyLengthField = nullptr;
  // The context type and isMac must agree, since typeInfo is cast according to them. A mismatch is
  // refused before anything is written.
  if (context->ctxType == CTXTYPE_CONV && !isMac) {
    auto* conv = static_cast<ConvInfo*>(context->typeInfo);
    keyBuffer = conv->userKey;
    keyLengthField = &conv->userKeyLength;
  } else if (context->ctxType == CTXTYPE_MAC && isMac) {
    auto* mac = static_cast<MacInfo*>(context->typeInfo);
    keyBuffer = mac->userKey;
    keyLengthField = &mac->userKeyLength;
  } else {
    return QUIL_ERROR_INTERNAL;
  }
  // The device is obtained before the key is copied, so when it isn't available the context's key
  // fields stay as they were.
  HeldDevice device(context);
  if (statusError(device.status())) return device.status();
  Pkcs11Info* info = device.info();
  std::memcpy(keyBuffer, key, static_cast<size_t>(keyLength));
  *keyLengthField = keyLength;

  uint8_t tokenKey[MAX_KEYSIZE];
  std::memcpy(tokenKey, key, static_cast<size_t>(keyLength));
  int32_t tokenKeyLength = keyLength;
  if (cap->algo == QUIL_ALGO_3DES) {
    // A 16-byte key becomes 24 bytes by repeating bytes 0 to 7 at offset 16, the form a three-key
    // triple DES object needs.
    if (keyLength == 16) std::memcpy(tokenKey + 16, tokenKey, 8);  // K1 K2 K1
    tokenKeyLength = 24;
  } else if (cap->algo == QUIL_ALGO_DES) {
    tokenKeyLength = cap->keySize;
  }
  if (cap->algo == QUIL_ALGO_DES || cap->algo == QUIL_ALGO_3DES) {
    // DES uses the low bit of each key byte for parity, and tokens may reject a key whose parity
    // is wrong. The bit isn't part of the effective key, so setting it doesn't change the
    // encryption.
    setOddParity(tokenKey, tokenKeyLength);
  }
  SecretTemplate keyTemplate;
  buildTemplate(&keyTemplate, context, isMac);
  keyTemplate.entries[VALUE_ENTRY] = {CKA_VALUE, tokenKey, static_cast<CK_ULONG>(tokenKeyLength)};
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE_ALL_ONES;
  const CK_RV result = info->functionList->C_CreateObject(
      info->hSession, keyTemplate.entries, static_cast<CK_ULONG>(keyTemplate.count), &object);
  // The clearing waits until C_CreateObject has returned, because the template points at tokenKey,
  // and comes before the result is tested so that both outcomes go through it.
  std::memset(tokenKey, 0, sizeof(tokenKey));
  std::memset(&keyTemplate, 0, sizeof(keyTemplate));
  if (result != CKR_OK) {
    // Without a token object the context must not look as if it had a key, so the copy made above
    // is removed.
    std::memset(keyBuffer, 0, MAX_KEYSIZE);
    *keyLengthField = 0;
    return pkcs11MapError(result, QUIL_ERROR_FAILED);
  }
  return storeObjectHandle(context, object) ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

// Has the token create the key, so its value never appears in this process; only the handle comes
// back. In contrast to initKey, userKey isn't filled.
[[nodiscard]] int32_t generateKey(ContextInfo* context, int32_t keySizeBits, bool isMac) noexcept {
  const CapabilityInfo* cap = contextCapability(context);
  if (cap == nullptr || keySizeBits < 64 || keySizeBits > 2048) return QUIL_ERROR_INTERNAL;
  HeldDevice device(context);
  if (statusError(device.status())) return device.status();
  Pkcs11Info* info = device.info();
  SecretTemplate keyTemplate;
  buildTemplate(&keyTemplate, context, isMac);
  // Rounds up to whole bytes: 128 bits give 16 and 129 bits give 17.
  keyTemplate.valueLength = static_cast<CK_ULONG>((keySizeBits + 7) / 8);
  keyTemplate.entries[VALUE_ENTRY] = {CKA_VALUE_LEN, &keyTemplate.valueLength, sizeof(CK_ULONG)};
  // Triple DES generation fixes its own length.
  int32_t count = keyTemplate.count;
  if (cap->algo == QUIL_ALGO_3DES || cap->algo == QUIL_ALGO_DES) {
    // The length entry is dropped by moving the label into its slot, which turns 9 entries into 8.
    // Without a label the length entry is the last one, so lowering the count from 8 to 7 is
    // enough.
    if (count == 9) keyTemplate.entries[VALUE_ENTRY] = keyTemplate.entries[8];
    count--;
  }
  CK_MECHANISM mechanism{static_cast<CK_MECHANISM_TYPE>(cap->param2), nullptr, 0};
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE_ALL_ONES;
  const CK_RV result = info->functionList->C_GenerateKey(
      info->hSession, &mechanism, keyTemplate.entries, static_cast<CK_ULONG>(count), &object);
  std::memset(&keyTemplate, 0, sizeof(keyTemplate));
  if (result != CKR_OK) return pkcs11MapError(result, QUIL_ERROR_FAILED);
  return storeObjectHandle(context, object) ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

// Any other mode, ECB among them, gets no mechanism parameter and leaves currentIV alone.
[[nodiscard]] bool usesIV(int32_t mode) noexcept {
  return mode == QUIL_MODE_CBC || mode == QUIL_MODE_CFB || mode == QUIL_MODE_GCM;
}

// Processes the data in place with a single init and a single operation. The mechanism comes from
// the caller, but whether an IV is passed and updated depends on the context's mode.
[[nodiscard]] int32_t cipherCrypt(ContextInfo* context, void* data, int32_t length,
                                  CK_MECHANISM_TYPE mechanismType, bool encrypt) noexcept {
  const CapabilityInfo* cap = contextCapability(context);
  if (cap == nullptr || data == nullptr || length < 1 || length > MAX_INTLENGTH ||
      context->ctxType != CTXTYPE_CONV || mechanismType == PKCS11_NO_MECHANISM) {
    return QUIL_ERROR_INTERNAL;
  }
  auto* conv = static_cast<ConvInfo*>(context->typeInfo);
  const int32_t blockSize = cap->blockSize;
  // RC4 is a stream cipher and has no IV, whatever mode the context names.
  const bool chained = usesIV(conv->mode) && cap->algo != QUIL_ALGO_RC4;
  // The copies below need these limits: a block must fit in lastBlock, and the data must contain
  // at least one whole block to take the next IV from.
  if (chained && (blockSize < 1 || blockSize > MAX_IVSIZE || length < blockSize)) {
    return QUIL_ERROR_INTERNAL;
  }
  CK_MECHANISM mechanism{mechanismType, nullptr, 0};
  if (chained) {
    mechanism.pParameter = conv->currentIV;
    mechanism.ulParameterLen = static_cast<CK_ULONG>(blockSize);
  }
  uint8_t lastBlock[MAX_IVSIZE];
  auto* bytes = static_cast<CK_BYTE*>(data);
  // The next IV for decryption is the last ciphertext block, and decrypting in place overwrites
  // it, so it is saved first. With 16-byte blocks and 64 bytes of data, that is bytes 48 to 63.
  if (chained && !encrypt) std::memcpy(lastBlock, bytes + length - blockSize, blockSize);

  HeldDevice device(context);
  if (statusError(device.status())) return device.status();
  Pkcs11Info* info = device.info();
  CK_ULONG outLength = static_cast<CK_ULONG>(length);
  const CK_OBJECT_HANDLE key = static_cast<CK_OBJECT_HANDLE>(context->deviceObject);
  CK_RV result = encrypt ? info->functionList->C_EncryptInit(info->hSession, &mechanism, key)
                         : info->functionList->C_DecryptInit(info->hSession, &mechanism, key);
  if (result == CKR_OK) {
    result = encrypt ? info->functionList->C_Encrypt(info->hSession, bytes,
                                                     static_cast<CK_ULONG>(length), bytes,
                                                     &outLength)
                     : info->functionList->C_Decrypt(info->hSession, bytes,
                                                     static_cast<CK_ULONG>(length), bytes,
                                                     &outLength);
  }
  if (result != CKR_OK) return pkcs11MapError(result, QUIL_ERROR_FAILED);
  // These operations must not change the length. A token that returns fewer bytes has not
  // processed all of the data, so the call fails and currentIV isn't advanced.
  if (outLength != static_cast<CK_ULONG>(length)) return QUIL_ERROR_FAILED;
  if (chained) {
    // After encryption the last ciphertext block is already in the buffer. Carrying it over lets a
    // message split over several calls give the same result as one long call.
    std::memcpy(conv->currentIV, encrypt ? bytes + length - blockSize : lastBlock, blockSize);
  }
  return QUIL_OK;
}

// Triple DES and AES are named here because their capability records carry the CBC mechanism in
// param3; other algorithms are looked up with getMechanism.
[[nodiscard]] CK_MECHANISM_TYPE ecbMechanism(int32_t algo) noexcept {
  if (algo == QUIL_ALGO_3DES) return CKM_DES3_ECB;
  if (algo == QUIL_ALGO_AES) return CKM_AES_ECB;
  return getMechanism(algo);
}

// A missing capability gives PKCS11_NO_MECHANISM, which cipherCrypt refuses, so the short wrappers
// below need no check of their own. contextCbc works the same way.
[[nodiscard]] CK_MECHANISM_TYPE contextEcb(const ContextInfo* context) noexcept {
  const CapabilityInfo* cap = contextCapability(context);
  return (cap == nullptr) ? PKCS11_NO_MECHANISM : ecbMechanism(cap->algo);
}
[[nodiscard]] CK_MECHANISM_TYPE contextCbc(const ContextInfo* context) noexcept {
  const CapabilityInfo* cap = contextCapability(context);
  return (cap == nullptr) ? PKCS11_NO_MECHANISM : static_cast<CK_MECHANISM_TYPE>(cap->param3);
}

}  // namespace

// Finds the device a context depends on and acquires it. On success the device object is still
// held and the caller must release deviceHandle. On failure nothing stays held, and the outputs
// are -1 and null.
int32_t getContextDeviceInfo(int32_t contextHandle, int32_t* deviceHandle,
                             Pkcs11Info** info) noexcept {
  *deviceHandle = -1;
  *info = nullptr;
  if (contextHandle < 2 || contextHandle >= MAX_NO_OBJECTS) return QUIL_ERROR_INTERNAL;
  int32_t handle = -1;
  int32_t status = krnlSendMessage(contextHandle, internalMessage(MSG_GET_DEPENDENT), &handle,
                                   OBJTYPE_DEVICE);
  if (statusError(status)) return status;
  void* objectData = nullptr;
  status = krnlAcquireObject(handle, OBJTYPE_DEVICE, &objectData, QUIL_ERROR_SIGNALLED);
  if (statusError(status)) return status;
  Pkcs11Info* pkcs11 = pkcs11InfoOf(static_cast<DeviceInfo*>(objectData));
  // The object is already acquired here, so this exit has to release it, unlike the earlier ones.
  if (pkcs11 == nullptr || pkcs11->functionList == nullptr) {
    (void)krnlReleaseObject(handle);
    return QUIL_ERROR_INTERNAL;
  }
  *deviceHandle = handle;
  *info = pkcs11;
  return QUIL_OK;
}

// Ends the token side of a context; one that never received a key has nothing to do. Failures to
// destroy an object are ignored, so the context can still be torn down.
int32_t genericEndFunction(ContextInfo* context) noexcept {
  if (context->deviceObject == -1) return QUIL_OK;
  HeldDevice device(context);
  if (statusError(device.status())) return device.status();
  Pkcs11Info* info = device.info();
  // A context can end in the middle of a MAC. Without this reset its handle would keep the session
  // claimed, and hmac and rsaVerify would go on refusing other contexts.
  if (info->hActiveObject == context->deviceObject) info->hActiveObject = -1;
  // Persistent keys stay on the token.
  if (!hasContextFlag(context, CTXFLAG_PERSISTENT)) {
    (void)info->functionList->C_DestroyObject(
        info->hSession, static_cast<CK_OBJECT_HANDLE>(context->deviceObject));
    // The second object exists only for key pairs; it is -1 when there is none.
    if (context->altDeviceObject != -1) {
      (void)info->functionList->C_DestroyObject(
          info->hSession, static_cast<CK_OBJECT_HANDLE>(context->altDeviceObject));
    }
  }
  return QUIL_OK;
}

// The public entry points from here on only choose the key kind, the mechanism and the direction.
// The checks and the work are in initKey, generateKey and cipherCrypt.
int32_t cipherInitKey(ContextInfo* context, const void* key, int32_t keyLength) noexcept {
  return initKey(context, key, keyLength, false);
}
int32_t hmacInitKey(ContextInfo* context, const void* key, int32_t keyLength) noexcept {
  return initKey(context, key, keyLength, true);
}
int32_t cipherGenerateKey(ContextInfo* context, int32_t keySizeBits) noexcept {
  return generateKey(context, keySizeBits, false);
}
int32_t hmacGenerateKey(ContextInfo* context, int32_t keySizeBits) noexcept {
  return generateKey(context, keySizeBits, true);
}
int32_t cipherEncryptECB(ContextInfo* context, void* data, int32_t length) noexcept {
  return cipherCrypt(context, data, length, contextEcb(context), true);
}
int32_t cipherDecryptECB(ContextInfo* context, void* data, int32_t length) noexcept {
  return cipherCrypt(context, data, length, contextEcb(context), false);
}
int32_t cipherEncryptCBC(ContextInfo* context, void* data, int32_t length) noexcept {
  return cipherCrypt(context, data, length, contextCbc(context), true);
}
int32_t cipherDecryptCBC(ContextInfo* context, void* data, int32_t length) noexcept {
  return cipherCrypt(context, data, length, contextCbc(context), false);
}

// Called repeatedly: the first call starts the MAC, each call with data adds to it, and a call
// with length 0 finishes it and writes macValue. Even an empty message needs that last call, which
// then starts and finishes the MAC at once.
int32_t hmac(ContextInfo* context, void* data, int32_t length) noexcept {
  const CapabilityInfo* cap = contextCapability(context);
  if (cap == nullptr || length < 0 || length > MAX_INTLENGTH || context->ctxType != CTXTYPE_MAC ||
      (length > 0 && data == nullptr)) {
    return QUIL_ERROR_INTERNAL;
  }
  auto* mac = static_cast<MacInfo*>(context->typeInfo);
  CK_MECHANISM mechanism{static_cast<CK_MECHANISM_TYPE>(cap->param3), nullptr, 0};
  HeldDevice device(context);
  if (statusError(device.status())) return device.status();
  Pkcs11Info* info = device.info();
  // One MAC at a time holds the session.
  if (info->hActiveObject != -1 && info->hActiveObject != context->deviceObject) {
    return QUIL_ERROR_INCOMPLETE;
  }
  const CK_OBJECT_HANDLE key = static_cast<CK_OBJECT_HANDLE>(context->deviceObject);
  CK_RV result = CKR_OK;
  if (!hasContextFlag(context, CTXFLAG_HASH_STARTED)) {
    result = info->functionList->C_SignInit(info->hSession, &mechanism, key);
    if (result != CKR_OK) return pkcs11MapError(result, QUIL_ERROR_FAILED);
    // The flag and the claim on the session are set only after C_SignInit has succeeded, so a
    // failed start leaves the session free and the next call tries again.
    setContextFlag(context, CTXFLAG_HASH_STARTED);
    info->hActiveObject = context->deviceObject;
  }
  if (length > 0) {
    result = info->functionList->C_SignUpdate(info->hSession, static_cast<CK_BYTE*>(data),
                                              static_cast<CK_ULONG>(length));
  } else {
    // Goes in as the room in macValue and comes back as the MAC's size.
    CK_ULONG macLength = MAX_HASHSIZE;
    result = info->functionList->C_SignFinal(info->hSession, mac->macValue, &macLength);
    // Reset whether or not C_SignFinal succeeded, so a failed finish doesn't block the session for
    // other contexts.
    info->hActiveObject = -1;
  }
  return pkcs11MapError(result, QUIL_ERROR_FAILED);
}

}  // namespace qv

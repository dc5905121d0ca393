// RSA contexts whose keys live on the token: loading, generation and the four operations. Public
// operations use the public object (a private-key object is refused by conforming tokens), or,
// when the token has none, run in software on the token's public values.
#include <openssl/bn.h>

#include <cstring>

#include "contexts/key_formats.h"
#include "core/kernel/kernel.h"
#include "devices/pkcs11.h"

namespace qv {
namespace {

// Runs RSA for contexts whose key is an object on a PKCS #11 token. Loading and generation create
// the token objects, copy the public values back into the context, store the handles and hand the
// status to completeTokenKey. The four operations work in place on one block that must be as long
// as the token's modulus. Signing and decryption use deviceObject. Verification and encryption
// first look for a public object and otherwise do the modular exponentiation with OpenSSL. Callers
// pass and receive fully padded blocks, so padding is stripped or rebuilt wherever the token
// mechanism handles it itself.
inline constexpr int32_t SPKI_BUFFER = 1024;
// rsaSign and rsaEncrypt test the length against this minimum. In rsaSign the test comes before
// the header check, which reads bytes 0 to 2.
inline constexpr int32_t MIN_RSA_BLOCK = 3;
inline constexpr CK_ULONG RSA_EXPONENT_BYTES = 3;
// Big-endian, as PKCS #11 expects big integers: 01 00 01 is 65537.
inline constexpr CK_BYTE RSA_EXPONENT[RSA_EXPONENT_BYTES] = {0x01, 0x00, 0x01};

// Both numbers are big-endian, and the lengths count the bytes in use. The contents are meaningful
// only after readPublicValues has returned an OK status.
struct RsaPublicValues {
  uint8_t n[PKCS11_VALUE_BUFFER];
  int32_t nLength;
  uint8_t e[PKCS11_VALUE_BUFFER];
  int32_t eLength;
};

// Works on a public or a private key object, as long as the token lets both attributes be read
// from it. That is what lets a context with only a private object still run the public operation
// in software.
[[nodiscard]] int32_t readPublicValues(const Pkcs11Info* info, CK_OBJECT_HANDLE object,
                                       RsaPublicValues* values) noexcept {
  int32_t status = readAttributeValue(info, object, CKA_MODULUS, values->n, &values->nLength);
  if (statusOK(status)) {
    status = readAttributeValue(info, object, CKA_PUBLIC_EXPONENT, values->e, &values->eLength);
  }
  // The lengths are looked at only when both reads succeeded, since a failed read may leave them
  // unset. An empty modulus or exponent counts as bad data.
  if (statusOK(status) && (values->nLength < 1 || values->eLength < 1)) status = QUIL_ERROR_BADDATA;
  return status;
}

// The key's byte length from the token's modulus.
[[nodiscard]] int32_t keyLength(const Pkcs11Info* info, const ContextInfo* context,
                                int32_t* length) noexcept {
  // The modulus is asked of the token on each call, so the block checks in the four operations
  // rest on the object itself and not on a size kept in the context. On failure the length is 0.
  RsaPublicValues values;
  const int32_t status =
      readPublicValues(info, static_cast<CK_OBJECT_HANDLE>(context->deviceObject), &values);
  *length = statusOK(status) ? values.nLength : 0;
  return status;
}

// The public object of the key: the context's own object for a public key, the generated
// public object, or the sibling with the same CKA_ID; false when the token holds none.
[[nodiscard]] bool findPublicObject(const Pkcs11Info* info, const ContextInfo* context,
                                    CK_OBJECT_HANDLE* object) noexcept {
  // The order matters: a public-only context has its public key in deviceObject, while for a
  // private key that handle would be the wrong object. The token search comes last because it is
  // needed only when no handle is at hand.
  if (hasContextFlag(context, CTXFLAG_PUBLIC_ONLY)) {
    *object = static_cast<CK_OBJECT_HANDLE>(context->deviceObject);
    return true;
  }
  // -1 marks an unused handle field.
  if (context->altDeviceObject != -1) {
    *object = static_cast<CK_OBJECT_HANDLE>(context->altDeviceObject);
    return true;
  }
  return statusOK(findObjectFromObject(info, static_cast<CK_OBJECT_HANDLE>(context->deviceObject),
                                       CKO_PUBLIC_KEY, object));
}

// block := block^e mod n, for a token without a public object.
[[nodiscard]] int32_t softwarePublicOperation(const Pkcs11Info* info, const ContextInfo* context,
                                              uint8_t* block, int32_t length) noexcept {
  // The block is read as one big-endian number and overwritten with the result, which has the same
  // length. The caller has already checked that the length equals the modulus length.
  RsaPublicValues values;
  int32_t status =
      readPublicValues(info, static_cast<CK_OBJECT_HANDLE>(context->deviceObject), &values);
  if (statusError(status)) return status;
  // The allocations aren't checked one by one. The condition below tests them together, and the
  // OpenSSL free functions accept null, so one cleanup path serves every outcome.
  BN_CTX* bnContext = ::BN_CTX_new();
  BIGNUM* m = ::BN_bin2bn(block, length, nullptr);
  BIGNUM* n = ::BN_bin2bn(values.n, values.nLength, nullptr);
  BIGNUM* e = ::BN_bin2bn(values.e, values.eLength, nullptr);
  BIGNUM* r = ::BN_new();
  // Failure is the default; only a completed chain of tests changes it.
  status = QUIL_ERROR_FAILED;
  // The order of the tests is needed: the null checks protect the calls after them, and m must be
  // below n because RSA is defined only for values smaller than the modulus. BN_bn2binpad writes
  // leading zeros, so a result that needs 127 bytes still fills a 128-byte block, and it comes
  // last so that the block changes only after the exponentiation has worked.
  if (bnContext != nullptr && m != nullptr && n != nullptr && e != nullptr && r != nullptr &&
      ::BN_cmp(m, n) < 0 && ::BN_mod_exp(r, m, e, n, bnContext) == 1 &&
      ::BN_bn2binpad(r, block, length) == length) {
    status = QUIL_OK;
  }
  ::BN_free(r);
  ::BN_free(e);
  ::BN_free(n);
  ::BN_free(m);
  ::BN_CTX_free(bnContext);
  return status;
}

// Every data fault of a token decryption (tokens report a bad padding in several ways) is the
// one status the software path gives; session, login and memory faults keep their own.
[[nodiscard]] int32_t mapDecryptError(CK_RV result) noexcept {
  // QUIL_ERROR_FAILED is also the fallback handed to the mapping, so a token code without a
  // mapping of its own ends up as QUIL_ERROR_BADDATA too.
  const int32_t status = pkcs11MapError(result, QUIL_ERROR_FAILED);
  return (status == QUIL_ERROR_FAILED || status == QUIL_ERROR_OVERFLOW) ? QUIL_ERROR_BADDATA
                                                                       : status;
}

// The unpadded payload back into a PKCS #1 type 2 block of the key's length.
[[nodiscard]] int32_t rebuildType2Block(uint8_t* block, int32_t length,
                                        int32_t payloadLength) noexcept {
  // The 11 bytes are the two header bytes, at least eight bytes of padding and the zero separator.
  // A 128-byte block therefore holds at most 117 payload bytes. An empty payload is refused as
  // well.
  if (payloadLength < 1 || payloadLength > length - 11) return QUIL_ERROR_INTERNAL;
  // The payload moves to the end before the padding is written, because it starts at offset 0
  // where the header goes. The two ranges can overlap, hence memmove.
  std::memmove(block + length - payloadLength, block, static_cast<size_t>(payloadLength));
  // Index of the zero separator. With length 128 and a payload of 20, the payload starts at 108,
  // padEnd is 107 and the padding fills bytes 2 to 106.
  const int32_t padEnd = length - payloadLength - 1;
  MessageData msgData;
  setMessageData(&msgData, block + 2, padEnd - 2);
  // The status is kept and returned at the end, so a caller sees a failed request for padding
  // bytes even though the block is still laid out in full.
  const int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE,
                                         internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                                         QUIL_IATTR_RANDOM_NONCE);
  block[0] = 0x00;
  block[1] = 0x02;
  // Padding must not contain a zero, or payloadStart and any other parser would take it for the
  // separator and find the payload too early.
  for (int32_t i = 2; i < padEnd; i++) {
    if (block[i] != 0) continue;
    // The substitute depends on the position. It is zero itself when the low byte of i is 0xAA,
    // for example at i = 170, and 0x21 is used there instead.
    const auto replacement = static_cast<uint8_t>(i ^ 0xAA);
    block[i] = (replacement != 0) ? replacement : 0x21;
  }
  block[padEnd] = 0x00;
  return status;
}

// C_Encrypt of length bytes at the block's start with the public object; the result is
// right-aligned in the key-length block, as the software operation leaves it.
[[nodiscard]] int32_t publicEncrypt(const Pkcs11Info* info, CK_OBJECT_HANDLE publicObject,
                                    CK_MECHANISM_TYPE mechanismType, CK_BYTE* block,
                                    int32_t inputLength, int32_t length) noexcept {
  // Neither RSA mechanism used here takes a parameter. Input and output share the block, so
  // outLength goes in as the full block capacity and comes back as the number of bytes written.
  CK_MECHANISM mechanism{mechanismType, nullptr, 0};
  CK_RV result = info->functionList->C_EncryptInit(info->hSession, &mechanism, publicObject);
  CK_ULONG outLength = static_cast<CK_ULONG>(length);
  if (result == CKR_OK) {
    result = info->functionList->C_Encrypt(info->hSession, block,
                                           static_cast<CK_ULONG>(inputLength), block, &outLength);
  }
  if (result != CKR_OK) return pkcs11MapError(result, QUIL_ERROR_FAILED);
  // Checked before the subtraction below, which would otherwise give a negative shift.
  if (outLength > static_cast<CK_ULONG>(length)) return QUIL_ERROR_OVERFLOW;
  // A token may drop leading zeros. If it returns 127 bytes for a 128-byte key, they move up by
  // one and byte 0 becomes zero, which leaves the number unchanged.
  if (outLength < static_cast<CK_ULONG>(length)) {
    const int32_t shortBy = length - static_cast<int32_t>(outLength);
    std::memmove(block + shortBy, block, outLength);
    std::memset(block, 0, static_cast<size_t>(shortBy));
  }
  return QUIL_OK;
}

// The offset of the payload after a PKCS #1 block's padding, -1 when there is none.
[[nodiscard]] int32_t payloadStart(const uint8_t* block, int32_t length) noexcept {
  // The scan starts at 2 because byte 0 of a block is itself zero. In 00 01 FF 00 30 the separator
  // is at index 3 and the result is 4. A separator in the last position leaves no payload and
  // gives -1.
  for (int32_t i = 2; i < length; i++) {
    if (block[i] == 0x00) return (i + 1 < length) ? i + 1 : -1;
  }
  return -1;
}

}  // namespace

// Gives the context its public key by reading the values back from the token object, encoding them
// as a flat public key and sending that as an attribute. This way loading and generation share one
// path, and the context holds what the token really stored.
int32_t rsaSetPublicComponents(const Pkcs11Info* info, int32_t contextHandle,
                               CK_OBJECT_HANDLE object, bool fullLoad) noexcept {
  RsaPublicValues values;
  int32_t status = readPublicValues(info, object, &values);
  if (statusError(status)) return status;
  uint8_t spki[SPKI_BUFFER];
  int32_t spkiLength = 0;
  status = writeFlatPublicKey(spki, SPKI_BUFFER, &spkiLength, QUIL_ALGO_RSA, 0, values.n,
                              values.nLength, values.e, values.eLength, nullptr, 0, nullptr, 0);
  if (statusError(status)) return status;
  MessageData msgData;
  setMessageData(&msgData, spki, spkiLength);
  // fullLoad selects which attribute the context receives. rsaInitKey and rsaGenerateKey pass
  // false, because they go on to store the handles and complete the key themselves.
  return krnlSendMessage(contextHandle, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                         fullLoad ? QUIL_IATTR_KEY_SPKI : QUIL_IATTR_KEY_SPKI_DATAONLY);
}

// Stores the handles in the context and then writes the key ID to the token objects; if storing
// fails, the objects aren't touched. rsaInitKey and rsaGenerateKey call it only after
// rsaSetPublicComponents has succeeded. findPublicObject may later rely on a matching CKA_ID to
// find the public half.
int32_t rsaSetKeyInfo(const Pkcs11Info* info, ContextInfo* context, CK_OBJECT_HANDLE object,
                      CK_OBJECT_HANDLE second) noexcept {
  const int32_t status = storeKeyObjects(context, object, second);
  if (statusError(status)) return status;
  return writeKeyIDToObjects(info, context->objectHandle, object, second);
}

// Takes a complete PKCS #1 type 1 block and replaces it with the signature. CKM_RSA_PKCS adds that
// padding on the token, so only the payload is sent. With a 128-byte key and a 51-byte payload,
// the separator is at 76 and the payload starts at 77.
int32_t rsaSign(ContextInfo* context, void* buffer, int32_t length) noexcept {
  HeldDevice device(context);
  if (statusError(device.status())) return device.status();
  Pkcs11Info* info = device.info();
  int32_t keyBytes = 0;
  int32_t status = keyLength(info, context, &keyBytes);
  if (statusError(status)) return status;
  auto* block = static_cast<uint8_t*>(buffer);
  // A block that isn't type 1 is refused here, since stripping it and letting the token pad again
  // would sign something other than what the caller built.
  if (block == nullptr || length != keyBytes || length < MIN_RSA_BLOCK || block[0] != 0x00 ||
      block[1] != 0x01 || block[2] != 0xFF) {
    return QUIL_ERROR_INTERNAL;
  }
  // The payload follows the zero after the padding; the scan stays inside the block.
  const int32_t start = payloadStart(block, length);
  if (start < 0) return QUIL_ERROR_INTERNAL;
  // A separate copy keeps the input apart from the block, which receives the signature.
  uint8_t payload[PKCS11_VALUE_BUFFER];
  const int32_t payloadLength = length - start;
  std::memcpy(payload, block + start, static_cast<size_t>(payloadLength));
  int32_t written = 0;
  status = genericSign(info, context, CKM_RSA_PKCS, payload, payloadLength, block, length,
                       &written);
  // A shorter signature is treated as a failure, because callers read the whole block.
  if (statusOK(status) && written != length) status = QUIL_ERROR_FAILED;
  return status;
}

// Applies the public key to a signature and leaves the recovered padded block in the buffer. It
// compares nothing itself, so an OK status means only that the operation ran.
int32_t rsaVerify(ContextInfo* context, void* buffer, int32_t length) noexcept {
  HeldDevice device(context);
  if (statusError(device.status())) return device.status();
  Pkcs11Info* info = device.info();
  int32_t keyBytes = 0;
  int32_t status = keyLength(info, context, &keyBytes);
  if (statusError(status)) return status;
  if (buffer == nullptr || length != keyBytes) return QUIL_ERROR_INTERNAL;
  // hActiveObject is set while a multi-part MAC is using the session. Verification is refused
  // until that MAC ends.
  if (info->hActiveObject != -1) return QUIL_ERROR_INCOMPLETE;
  auto* block = static_cast<CK_BYTE*>(buffer);
  CK_OBJECT_HANDLE publicObject = CK_INVALID_HANDLE_ALL_ONES;
  if (!findPublicObject(info, context, &publicObject)) {
    return softwarePublicOperation(info, context, block, length);
  }
  // The raw public operation gives the block the signature check compares.
  return publicEncrypt(info, publicObject, CKM_RSA_X_509, block, length, length);
}

// Takes a block already padded by the caller. The software path encrypts it as it stands, while
// the token path sends only the payload because CKM_RSA_PKCS adds fresh padding. The ciphertexts
// differ for that reason, but both decrypt to the same payload.
int32_t rsaEncrypt(ContextInfo* context, void* buffer, int32_t length) noexcept {
  HeldDevice device(context);
  if (statusError(device.status())) return device.status();
  Pkcs11Info* info = device.info();
  int32_t keyBytes = 0;
  int32_t status = keyLength(info, context, &keyBytes);
  if (statusError(status)) return status;
  auto* block = static_cast<CK_BYTE*>(buffer);
  if (block == nullptr || length != keyBytes || length < MIN_RSA_BLOCK) return QUIL_ERROR_INTERNAL;
  CK_OBJECT_HANDLE publicObject = CK_INVALID_HANDLE_ALL_ONES;
  if (!findPublicObject(info, context, &publicObject)) {
    return softwarePublicOperation(info, context, block, length);
  }
  const int32_t start = payloadStart(block, length);
  if (start < 0) return QUIL_ERROR_INTERNAL;
  const int32_t payloadLength = length - start;
  // With a 128-byte block and a 32-byte payload, bytes 96 to 127 move to the front, and
  // publicEncrypt then overwrites the whole block. A longer payload can overlap its destination,
  // hence memmove.
  std::memmove(block, block + start, static_cast<size_t>(payloadLength));
  return publicEncrypt(info, publicObject, CKM_RSA_PKCS, block, payloadLength, length);
}

// Decrypts in place and returns a padded type 2 block, although the token has already removed the
// padding. Callers can so parse the result just as they would after a software decryption.
int32_t rsaDecrypt(ContextInfo* context, void* buffer, int32_t length) noexcept {
  HeldDevice device(context);
  if (statusError(device.status())) return device.status();
  Pkcs11Info* info = device.info();
  int32_t keyBytes = 0;
  int32_t status = keyLength(info, context, &keyBytes);
  if (statusError(status)) return status;
  auto* block = static_cast<CK_BYTE*>(buffer);
  if (block == nullptr || length != keyBytes || length < 1 || length > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  const auto key = static_cast<CK_OBJECT_HANDLE>(context->deviceObject);
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  CK_ULONG outLength = static_cast<CK_ULONG>(length);
  CK_RV result = info->functionList->C_DecryptInit(info->hSession, &mechanism, key);
  // Set once C_DecryptInit has succeeded, so only a failure from C_Decrypt itself goes through
  // mapDecryptError. A key the token refuses to start with keeps its own error.
  bool decrypting = false;
  if (result == CKR_OK) {
    decrypting = true;
    result = info->functionList->C_Decrypt(info->hSession, block, static_cast<CK_ULONG>(length),
                                           block, &outLength);
  }
  if (result == CKR_KEY_FUNCTION_NOT_PERMITTED) {
    // A key that may only unwrap still yields the value as a temporary secret object. No
    // CKA_VALUE_LEN: the payload's length isn't known in advance.
    static constexpr CK_OBJECT_CLASS kClass = CKO_SECRET_KEY;
    static constexpr CK_KEY_TYPE kType = CKK_GENERIC_SECRET;
    // The secret must be extractable and not sensitive, or its value couldn't be read back. With
    // CKA_TOKEN false it is a session object and is not stored permanently.
    CK_BBOOL trueValue = CK_TRUE;
    CK_BBOOL falseValue = CK_FALSE;
    CK_ATTRIBUTE secretTemplate[] = {
        {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&kClass), sizeof(CK_OBJECT_CLASS)},
        {CKA_KEY_TYPE, const_cast<CK_KEY_TYPE*>(&kType), sizeof(CK_KEY_TYPE)},
        {CKA_EXTRACTABLE, &trueValue, sizeof(CK_BBOOL)},
        {CKA_TOKEN, &falseValue, sizeof(CK_BBOOL)},
        {CKA_SENSITIVE, &falseValue, sizeof(CK_BBOOL)},
    };
    CK_OBJECT_HANDLE secret = CK_INVALID_HANDLE_ALL_ONES;
    result = info->functionList->C_UnwrapKey(info->hSession, &mechanism, key, block,
                                             static_cast<CK_ULONG>(length), secretTemplate, 5,
                                             &secret);
    if (result == CKR_OK) {
      int32_t valueLength = 0;
      // The object is destroyed before this status is looked at, so a failed read doesn't leave
      // the temporary secret behind.
      status = readAttributeValue(info, secret, CKA_VALUE, block, &valueLength);
      (void)info->functionList->C_DestroyObject(info->hSession, secret);
      if (statusError(status)) return status;
      if (valueLength > length) return QUIL_ERROR_OVERFLOW;
      outLength = static_cast<CK_ULONG>(valueLength);
    }
  }
  if (result != CKR_OK) {
    return decrypting ? mapDecryptError(result) : pkcs11MapError(result, QUIL_ERROR_FAILED);
  }
  return rebuildType2Block(block, length, static_cast<int32_t>(outLength));
}

// Creates a public or private key object on the token from the given components, then completes
// the context from that object. The handle is passed as the only one, because loading never
// creates a second object.
int32_t rsaInitKey(ContextInfo* context, const void* key, int32_t keyLength) noexcept {
  // Public values already read into the context (a key ID worked out from an encoded key) are
  // completed in software: there is nothing to put on the token.
  if (key == nullptr && keyLength == 0) {
    const CapabilityInfo* software = getRSACapability();
    return (software == nullptr || software->initKeyFunction == nullptr)
               ? QUIL_ERROR_INTERNAL
               : software->initKeyFunction(context, nullptr, 0);
  }
  const CapabilityInfo* cap = contextCapability(context);
  // The size must match exactly because the pointer is then read as an RsaKeyComponents structure;
  // raw key bytes of another length are refused.
  if (cap == nullptr || key == nullptr ||
      keyLength != static_cast<int32_t>(sizeof(RsaKeyComponents))) {
    return QUIL_ERROR_INTERNAL;
  }
  const auto* rsa = static_cast<const RsaKeyComponents*>(key);
  HeldDevice device(context);
  if (statusError(device.status())) return device.status();
  Pkcs11Info* info = device.info();
  // Component lengths are kept in bits and PKCS #11 wants bytes, so the value is rounded up: 17
  // bits become 3 bytes and 1024 bits become 128.
  const auto bytes = [](int bits) { return static_cast<CK_ULONG>((bits + 7) / 8); };
  const bool isPublic = rsa->isPublicKey != 0;
  CK_OBJECT_CLASS keyClass = isPublic ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY;
  CK_KEY_TYPE keyType = CKK_RSA;
  Pkcs11Template keyTemplate{};
  setTemplateEntry(&keyTemplate, CKA_CLASS, &keyClass, sizeof(CK_OBJECT_CLASS));
  setTemplateEntry(&keyTemplate, CKA_KEY_TYPE, &keyType, sizeof(CK_KEY_TYPE));
  setTemplateBoolean(&keyTemplate, CKA_TOKEN, true);
  if (isPublic) {
    setTemplateBoolean(&keyTemplate, CKA_VERIFY, true);
    setTemplateBoolean(&keyTemplate, CKA_ENCRYPT, true);
  } else {
    setTemplateBoolean(&keyTemplate, CKA_PRIVATE, true);
    setTemplateBoolean(&keyTemplate, CKA_SIGN, true);
    setTemplateBoolean(&keyTemplate, CKA_DECRYPT, true);
    // A private key put on a token never leaves it.
    setTemplateBoolean(&keyTemplate, CKA_SENSITIVE, true);
    setTemplateBoolean(&keyTemplate, CKA_EXTRACTABLE, false);
  }
  setTemplateEntry(&keyTemplate, CKA_LABEL, context->label,
                   static_cast<CK_ULONG>(context->labelSize));
  setTemplateEntry(&keyTemplate, CKA_MODULUS, rsa->n, bytes(rsa->nLen));
  setTemplateEntry(&keyTemplate, CKA_PUBLIC_EXPONENT, rsa->e, bytes(rsa->eLen));
  if (!isPublic) {
    setTemplateEntry(&keyTemplate, CKA_PRIVATE_EXPONENT, rsa->d, bytes(rsa->dLen));
    setTemplateEntry(&keyTemplate, CKA_PRIME_1, rsa->p, bytes(rsa->pLen));
    setTemplateEntry(&keyTemplate, CKA_PRIME_2, rsa->q, bytes(rsa->qLen));
    setTemplateEntry(&keyTemplate, CKA_EXPONENT_1, rsa->e1, bytes(rsa->e1Len));
    setTemplateEntry(&keyTemplate, CKA_EXPONENT_2, rsa->e2, bytes(rsa->e2Len));
    setTemplateEntry(&keyTemplate, CKA_COEFFICIENT, rsa->u, bytes(rsa->uLen));
  }
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE_ALL_ONES;
  const CK_RV result = info->functionList->C_CreateObject(info->hSession, keyTemplate.entries,
                                                          keyTemplate.count, &object);
  // Done before the result is tested, so success and failure both pass through it. It can't come
  // earlier, since C_CreateObject reads the entries.
  wipeTemplate(&keyTemplate);
  if (result != CKR_OK) {
    // When the capability offers neither encryption nor signature checking, a refused public key
    // is reported as not available instead of as a token failure.
    if (isPublic && cap->encryptFunction == nullptr && cap->sigCheckFunction == nullptr) {
      return QUIL_ERROR_NOTAVAIL;
    }
    return pkcs11MapError(result, QUIL_ERROR_FAILED);
  }
  // findPublicObject reads this flag to know that deviceObject is already the public key.
  if (isPublic) setContextFlag(context, CTXFLAG_PUBLIC_ONLY);
  int32_t status = rsaSetPublicComponents(info, context->objectHandle, object, false);
  if (statusOK(status)) status = rsaSetKeyInfo(info, context, object, CK_INVALID_HANDLE_ALL_ONES);
  // Reached with a failed status too, together with the new object's handle, so the outcome of the
  // steps above is settled in one place.
  return completeTokenKey(info, context, status, QUIL_ALGO_RSA, !isPublic, object,
                          CK_INVALID_HANDLE_ALL_ONES);
}

// Generates both halves on the token, so the private values never pass through this code. The
// context's public values are then read back from the new public object.
int32_t rsaGenerateKey(ContextInfo* context, int32_t keySizeBits) noexcept {
  if (keySizeBits < 1008 || keySizeBits > 4096) return QUIL_ERROR_INTERNAL;
  HeldDevice device(context);
  if (statusError(device.status())) return device.status();
  Pkcs11Info* info = device.info();
  CK_ULONG bits = static_cast<CK_ULONG>(keySizeBits);
  const auto labelLength = static_cast<CK_ULONG>(context->labelSize);
  Pkcs11Template publicTemplate{};
  setTemplateBoolean(&publicTemplate, CKA_TOKEN, true);
  setTemplateEntry(&publicTemplate, CKA_LABEL, context->label, labelLength);
  setTemplateBoolean(&publicTemplate, CKA_ENCRYPT, true);
  setTemplateBoolean(&publicTemplate, CKA_VERIFY, true);
  setTemplateEntry(&publicTemplate, CKA_PUBLIC_EXPONENT, RSA_EXPONENT, RSA_EXPONENT_BYTES);
  // Only the size is given here; the token works out the modulus itself, and
  // rsaSetPublicComponents fetches it afterwards.
  setTemplateEntry(&publicTemplate, CKA_MODULUS_BITS, &bits, sizeof(CK_ULONG));
  Pkcs11Template privateTemplate{};
  setPrivateKeyEntries(&privateTemplate, context, true);
  setTemplateBoolean(&privateTemplate, CKA_DECRYPT, true);
  setTemplateBoolean(&privateTemplate, CKA_SIGN, true);
  // Left unset on purpose: both handles are read only after generateKeyPair has reported success.
  CK_OBJECT_HANDLE publicKey, privateKey;
  int32_t status = generateKeyPair(info, CKM_RSA_PKCS_KEY_PAIR_GEN, &publicTemplate,
                                   &privateTemplate, &publicKey, &privateKey);
  if (statusError(status)) return status;
  status = rsaSetPublicComponents(info, context->objectHandle, publicKey, false);
  // The private handle goes first, since signing and decryption need it as the main object. The
  // public one goes second, which spares findPublicObject a search on the token.
  if (statusOK(status)) status = rsaSetKeyInfo(info, context, privateKey, publicKey);
  return completeTokenKey(info, context, status, QUIL_ALGO_RSA, true, privateKey, publicKey);
}

}  // namespace qv

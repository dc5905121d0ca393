// DSA contexts whose keys live on the token: loading, generation and signing. Signatures are
// checked in software, never with the token key.
#include <cstring>

#include "contexts/key_formats.h"
#include "contexts/pkc_numbers.h"
#include "core/kernel/kernel.h"
#include "devices/pkcs11.h"

namespace qv {
namespace pkcs11 {
namespace {

// Ties DSA contexts to key objects on a token and has the token sign hashes. Loading and
// generation end alike: the public values are encoded and sent to the context, the object handles
// are stored, an ID is written to the objects, and completeTokenKey receives the outcome. The
// values travel between these steps in one DlpPublicValues indexed by DsaValue. Signing checks its
// parameters first, then holds the device, and turns the token's raw 40 bytes into the encoding
// the caller asked for.
inline constexpr int32_t SPKI_BUFFER = 1536;
// Also the width of r and of s, so a token signature is 2 * 20 = 40 bytes and s starts at offset
// 20.
inline constexpr int32_t DSA_HASH_SIZE = 20;
inline constexpr int32_t DSA_SIGNATURE_SIZE = 2 * DSA_HASH_SIZE;  // r || s from the token
inline constexpr int32_t MIN_SIGNATURE_BUFFER = 44;
// Floor for y on the private load and generation paths, and the lower bound handed to importBignum
// for r and s.
inline constexpr int32_t MIN_VALUE_BYTES = 16;
inline constexpr int32_t KEY_RECORD_SIZE = static_cast<int32_t>(sizeof(DlpKeyComponents));
// The numbers index DlpPublicValues and also line up with kTypes and kDomainTypes below, so
// reordering them would pair values with the wrong attributes.
enum DsaValue : int32_t { DSA_P = 0, DSA_Q = 1, DSA_G = 2, DSA_Y = 3 };

// Rounds up, so a value of 1023 or 1024 bits takes 128 bytes and one of 1025 bits takes 129.
[[nodiscard]] CK_ULONG bytesOf(int32_t bits) noexcept {
  return static_cast<CK_ULONG>((bits + 7) / 8);
}

// The encoded public key; with fullLoad a complete software key, else the description of a key
// that stays on the token: then the key object becomes the context's and both objects get its ID.
[[nodiscard]] int32_t dsaSetKeyInfo(const Pkcs11Info* info, ContextInfo* context,
                                    int32_t contextHandle, CK_OBJECT_HANDLE object,
                                    CK_OBJECT_HANDLE second, const DlpPublicValues& values,
                                    bool fullLoad) noexcept {
  uint8_t spki[SPKI_BUFFER];
  int32_t spkiLength = 0;
  int32_t status = writeFlatPublicKey(
      spki, SPKI_BUFFER, &spkiLength, QUIL_ALGO_DSA, 0, values.value[DSA_P], values.length[DSA_P],
      values.value[DSA_Q], values.length[DSA_Q], values.value[DSA_G], values.length[DSA_G],
      values.value[DSA_Y], values.length[DSA_Y]);
  if (statusError(status)) return status;
  MessageData msgData;
  setMessageData(&msgData, spki, spkiLength);
  // fullLoad chooses the attribute: one makes the context a working software key, the other only
  // records the encoded key as data beside the token object.
  status = krnlSendMessage(contextHandle, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                           fullLoad ? QUIL_IATTR_KEY_SPKI : QUIL_IATTR_KEY_SPKI_DATAONLY);
  // A null context stops here with the public key set. dsaSetPublicComponents relies on this,
  // since it passes no real object handles that could be stored or given an ID.
  if (statusError(status) || context == nullptr) return status;
  // The handles are stored before the ID is written, so a failure in the ID step leaves the
  // context already pointing at its objects.
  status = storeKeyObjects(context, object, second);
  if (statusError(status)) return status;
  return writeKeyIDToObjects(info, contextHandle, object, second);
}

// Domain parameters and the public value, each no longer than the work buffer.
[[nodiscard]] int32_t readTokenValues(const Pkcs11Info* info, CK_OBJECT_HANDLE object,
                                      DlpPublicValues* values) noexcept {
  // Same order as DsaValue, because the loop index picks both the attribute and the slot it fills.
  static constexpr CK_ATTRIBUTE_TYPE kTypes[] = {CKA_PRIME, CKA_SUBPRIME, CKA_BASE, CKA_VALUE};
  for (int32_t i = 0; i < 4; i++) {
    const int32_t status =
        readAttributeValue(info, object, kTypes[i], values->value[i], &values->length[i]);
    if (statusError(status)) return status;
    // readAttributeValue reports success for an empty attribute, so a zero length has to be
    // refused here.
    if (values->length[i] < 1) return QUIL_ERROR_BADDATA;
  }
  return QUIL_OK;
}

// The token's failure to create a public key it could never use anyway says so.
[[nodiscard]] int32_t createFailure(CK_RV result, bool isPublic,
                                    const CapabilityInfo* cap) noexcept {
  // Without a software check function a public DSA key has no use, so NOTAVAIL replaces the
  // token's own error. Private keys get the mapped token error.
  if (isPublic && cap->sigCheckFunction == nullptr) return QUIL_ERROR_NOTAVAIL;
  return pkcs11MapError(result, QUIL_ERROR_FAILED);
}

}  // namespace

// Reads p, q, g and y from an existing object and gives them to the context. The caller supplies
// the info, so this function holds no device itself.
int32_t dsaSetPublicComponents(const Pkcs11Info* info, int32_t contextHandle,
                               CK_OBJECT_HANDLE object, bool fullLoad) noexcept {
  DlpPublicValues values;
  const int32_t status = readTokenValues(info, object, &values);
  if (statusError(status)) return status;
  // A key found on the token is described, not rewritten: its CKA_ID stays what it was.
  return dsaSetKeyInfo(info, nullptr, contextHandle, CK_INVALID_HANDLE_ALL_ONES,
                       CK_INVALID_HANDLE_ALL_ONES, values, fullLoad);
}

// Creates a token object from a complete DlpKeyComponents record, whose component lengths are in
// bits. The private record is first run through softwareDlpValues to obtain y, which the encoded
// public key needs but the token's private object isn't given.
int32_t dsaInitKey(ContextInfo* context, const void* key, int32_t keyLength) noexcept {
  const CapabilityInfo* cap = contextCapability(context);
  if (cap == nullptr || key == nullptr || keyLength != KEY_RECORD_SIZE) return QUIL_ERROR_INTERNAL;
  const auto* dsa = static_cast<const DlpKeyComponents*>(key);
  const bool isPublic = dsa->isPublicKey != 0;
  DlpPublicValues values{};
  if (isPublic) {
    std::memcpy(values.value[DSA_Y], dsa->y, bytesOf(dsa->yLen));
    values.length[DSA_Y] = static_cast<int32_t>(bytesOf(dsa->yLen));
  } else {
    // y goes into the encoded public key; a software context works it out and checks the key.
    const int32_t status = softwareDlpValues(QUIL_ALGO_DSA, dsa, &values);
    if (statusError(status)) return status;
    if (values.length[DSA_Y] < MIN_VALUE_BYTES) return QUIL_ERROR_INTERNAL;
  }
  // For both kinds of key p, q and g are taken from the caller's record, replacing whatever
  // softwareDlpValues left in those slots.
  std::memcpy(values.value[DSA_P], dsa->p, bytesOf(dsa->pLen));
  values.length[DSA_P] = static_cast<int32_t>(bytesOf(dsa->pLen));
  std::memcpy(values.value[DSA_Q], dsa->q, bytesOf(dsa->qLen));
  values.length[DSA_Q] = static_cast<int32_t>(bytesOf(dsa->qLen));
  std::memcpy(values.value[DSA_G], dsa->g, bytesOf(dsa->gLen));
  values.length[DSA_G] = static_cast<int32_t>(bytesOf(dsa->gLen));
  // The device is asked for only after the software arithmetic, so a key that fails there causes
  // no token work.
  HeldDevice device(context);
  if (statusError(device.status())) return device.status();
  Pkcs11Info* info = device.info();
  CK_OBJECT_CLASS keyClass = isPublic ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY;
  CK_KEY_TYPE keyType = CKK_DSA;
  Pkcs11Template keyTemplate{};
  setTemplateEntry(&keyTemplate, CKA_CLASS, &keyClass, sizeof(CK_OBJECT_CLASS));
  setTemplateEntry(&keyTemplate, CKA_KEY_TYPE, &keyType, sizeof(CK_KEY_TYPE));
  if (isPublic) {
    setTemplateBoolean(&keyTemplate, CKA_TOKEN, true);
    setTemplateBoolean(&keyTemplate, CKA_VERIFY, true);
    setTemplateEntry(&keyTemplate, CKA_LABEL, context->label,
                     static_cast<CK_ULONG>(context->labelSize));
  } else {
    setPrivateKeyEntries(&keyTemplate, context, true);
    setTemplateBoolean(&keyTemplate, CKA_SIGN, true);
  }
  setTemplateEntry(&keyTemplate, CKA_PRIME, dsa->p, bytesOf(dsa->pLen));
  setTemplateEntry(&keyTemplate, CKA_SUBPRIME, dsa->q, bytesOf(dsa->qLen));
  setTemplateEntry(&keyTemplate, CKA_BASE, dsa->g, bytesOf(dsa->gLen));
  // CKA_VALUE has two meanings in PKCS #11: y in a public key object and x in a private one. The
  // class entry set above must agree with this choice.
  if (isPublic) {
    setTemplateEntry(&keyTemplate, CKA_VALUE, dsa->y, bytesOf(dsa->yLen));
  } else {
    setTemplateEntry(&keyTemplate, CKA_VALUE, dsa->x, bytesOf(dsa->xLen));
  }
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE_ALL_ONES;
  const CK_RV result = info->functionList->C_CreateObject(info->hSession, keyTemplate.entries,
                                                          keyTemplate.count, &object);
  // Wiped before the result is examined, so the template that described x is gone on the failure
  // path too.
  wipeTemplate(&keyTemplate);
  if (result != CKR_OK) return createFailure(result, isPublic, cap);
  if (isPublic) setContextFlag(context, CTXFLAG_PUBLIC_ONLY);
  int32_t status = dsaSetKeyInfo(info, context, context->objectHandle, object,
                                 CK_INVALID_HANDLE_ALL_ONES, values, false);
  // By now the object exists on the token, so an error from dsaSetKeyInfo isn't returned directly
  // but handed to completeTokenKey together with the handle.
  return completeTokenKey(info, context, status, QUIL_ALGO_DSA, !isPublic, object,
                          CK_INVALID_HANDLE_ALL_ONES);
}

// Has the token make a key pair over domain parameters prepared in software, then reads y back to
// build the encoded public key. Sizes from 1008 to 4096 bits inclusive are accepted.
int32_t dsaGenerateKey(ContextInfo* context, int32_t keySizeBits) noexcept {
  if (keySizeBits < 1008 || keySizeBits > 4096) return QUIL_ERROR_INTERNAL;
  // The domain parameters come from a software key of the default size, whatever was asked.
  DlpPublicValues values;
  int32_t status = softwareDlpValues(QUIL_ALGO_DSA, nullptr, &values);
  if (statusError(status)) return status;
  HeldDevice device(context);
  if (statusError(device.status())) return device.status();
  Pkcs11Info* info = device.info();
  Pkcs11Template publicTemplate{};
  setTemplateBoolean(&publicTemplate, CKA_TOKEN, true);
  setTemplateEntry(&publicTemplate, CKA_LABEL, context->label,
                   static_cast<CK_ULONG>(context->labelSize));
  setTemplateBoolean(&publicTemplate, CKA_VERIFY, true);
  static constexpr CK_ATTRIBUTE_TYPE kDomainTypes[] = {CKA_PRIME, CKA_SUBPRIME, CKA_BASE};
  // Runs over indices 0 to 2 only: y is the result of generation and can't be part of the request.
  for (int32_t i = DSA_P; i <= DSA_G; i++) {
    setTemplateEntry(&publicTemplate, kDomainTypes[i], values.value[i],
                     static_cast<CK_ULONG>(values.length[i]));
  }
  Pkcs11Template privateTemplate{};
  setPrivateKeyEntries(&privateTemplate, context, true);
  setTemplateBoolean(&privateTemplate, CKA_SIGN, true);
  CK_OBJECT_HANDLE publicKey, privateKey;
  status = generateKeyPair(info, CKM_DSA_KEY_PAIR_GEN, &publicTemplate, &privateTemplate,
                           &publicKey, &privateKey);
  // A failed generation returns at once because there are no handles to hand on. Later failures go
  // through completeTokenKey instead.
  if (statusError(status)) return status;
  // The token has just chosen y, so it is fetched from the new public object and overwrites that
  // slot before the public key is encoded.
  status =
      readAttributeValue(info, publicKey, CKA_VALUE, values.value[DSA_Y], &values.length[DSA_Y]);
  if (statusOK(status) && values.length[DSA_Y] < MIN_VALUE_BYTES) status = QUIL_ERROR_BADDATA;
  if (statusOK(status)) {
    // The private key goes first as the context's main object, with the public key second.
    // dsaInitKey passes an invalid handle in that second place.
    status =
        dsaSetKeyInfo(info, context, context->objectHandle, privateKey, publicKey, values, false);
  }
  return completeTokenKey(info, context, status, QUIL_ALGO_DSA, true, privateKey, publicKey);
}

// Signs exactly one 20-byte hash. On entry outputLength is the room in output, and after a
// successful encode it is the length of the signature written there.
int32_t dsaSign(ContextInfo* context, void* buffer, int32_t length) noexcept {
  if (context == nullptr || context->typeInfo == nullptr || buffer == nullptr ||
      length != static_cast<int32_t>(sizeof(DlpParams))) {
    return QUIL_ERROR_INTERNAL;
  }
  auto* params = static_cast<DlpParams*>(buffer);
  const EncodeDLValuesFunction encode = checkedGet(pkcInfo(context)->encodeDLValuesFunction);
  // A second input is refused outright, and the hash length must match exactly, since
  // DSA_HASH_SIZE is what the token call is given.
  if (params->input1 == nullptr || params->input1Length != DSA_HASH_SIZE ||
      params->input2 != nullptr || params->input2Length != 0 || params->output == nullptr ||
      params->outputLength < MIN_SIGNATURE_BUFFER || params->outputLength > MAX_INTLENGTH_SHORT ||
      encode == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  HeldDevice device(context);
  if (statusError(device.status())) return device.status();
  uint8_t signature[DSA_SIGNATURE_SIZE];
  int32_t written = 0;
  int32_t status = genericSign(device.info(), context, CKM_DSA, params->input1, DSA_HASH_SIZE,
                               signature, DSA_SIGNATURE_SIZE, &written);
  // Anything but 40 bytes would put the split between r and s in the wrong place, so a short
  // answer is an error even when the token reports success.
  if (statusOK(status) && written != DSA_SIGNATURE_SIZE) status = QUIL_ERROR_BADDATA;
  if (statusError(status)) return status;
  // Set up only after the last early return, so each path from here on reaches the BN_clear calls
  // at the end.
  Bignum r, s;
  BN_init(&r);
  BN_init(&s);
  status = importBignum(&r, signature, DSA_HASH_SIZE, MIN_VALUE_BYTES, DSA_HASH_SIZE, nullptr,
                        KEYSIZE_CHECK_NONE);
  if (statusOK(status)) {
    status = importBignum(&s, signature + DSA_HASH_SIZE, DSA_HASH_SIZE, MIN_VALUE_BYTES,
                          DSA_HASH_SIZE, nullptr, KEYSIZE_CHECK_NONE);
  }
  // Runs only when both halves were imported. The output size is passed by value as the limit and
  // by address for the result.
  if (statusOK(status)) {
    status = encode(static_cast<uint8_t*>(params->output), params->outputLength,
                    &params->outputLength, &r, &s, params->formatType);
  }
  BN_clear(&r);
  BN_clear(&s);
  return status;
}

// Fills the check slot of the DSA row in kMechanismInfoPKC and refuses each call.
int32_t dsaVerify(ContextInfo*, void*, int32_t) noexcept {
  return QUIL_ERROR_INTERNAL;  // DSA signatures are checked in software
}

}  // namespace pkcs11
}  // namespace qv

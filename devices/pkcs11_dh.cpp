// Diffie-Hellman contexts whose key pair lives on the token as session objects: the pair made
// from domain parameters, the own public value, and the agreement, which the token derives.
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstring>

#include "contexts/key_formats.h"
#include "core/kernel/kernel.h"
#include "devices/pkcs11.h"

namespace qv {
namespace pkcs11 {
namespace {

// Creates Diffie-Hellman key pairs inside the token and runs key agreement with them.
// dhGenerateKey collects domain parameters in a record for dhInitKey, which has the token make the
// pair, loads the public part into the context through dhSetPublicComponents and stores the two
// object handles. dhEncrypt then supplies this side's public value, and dhDecrypt combines the
// peer's value with the private key. Both work on a KeyAgreeParams buffer owned by the caller. The
// private value is never read here; what leaves the token is the derived secret.
inline constexpr int32_t SPKI_BUFFER = 1536;
// In bytes: 126 * 8 = 1008 bits, the smallest key size dhGenerateKey accepts.
inline constexpr int32_t MIN_PEER_VALUE = 126;
inline constexpr int32_t KEY_RECORD_SIZE = static_cast<int32_t>(sizeof(DlpKeyComponents));
// These index the arrays in DlpPublicValues. DH_P and DH_G also index kTypes in
// dhSetPublicComponents, so they must stay 0 and 1.
enum DhValue : int32_t { DH_P = 0, DH_G = 1, DH_Q = 2, DH_Y = 3 };

// The length must match the structure exactly; callers turn the nullptr into QUIL_ERROR_INTERNAL.
[[nodiscard]] KeyAgreeParams* agreeParams(void* buffer, int32_t length) noexcept {
  if (buffer == nullptr || length != static_cast<int32_t>(sizeof(KeyAgreeParams))) return nullptr;
  return static_cast<KeyAgreeParams*>(buffer);
}

// The bit length of a big-endian value.
[[nodiscard]] int32_t bitsOf(const uint8_t* value, int32_t length) noexcept {
  int32_t start = 0;
  while (start < length && value[start] == 0) start++;
  if (start == length) return 0;
  // For the bytes 00 1F, start is 1 and bits begins at 8; three shifts turn 1F into F8 and leave
  // 5. The loop ends because value[start] is not zero, which the return above ensures.
  int32_t bits = (length - start) * 8;
  for (uint8_t top = value[start]; !(top & 0x80); top = static_cast<uint8_t>(top << 1)) bits--;
  return bits;
}

// The length is stored in bits, as dhInitKey expects, while the value itself starts at the first
// byte of the field. At most 512 bytes fit.
void setRecordValue(unsigned char (&field)[512], int* fieldBits, const DlpPublicValues& values,
                    int32_t index) noexcept {
  std::memcpy(field, values.value[index], static_cast<size_t>(values.length[index]));
  *fieldBits = bitsOf(values.value[index], values.length[index]);
}

// The peer's value must lie in [2, p - 2]: 1 and p - 1 force a secret anybody knows.
[[nodiscard]] int32_t checkPeerValue(const uint8_t* prime, int32_t primeLength,
                                     const KeyAgreeParams* params) noexcept {
  BIGNUM* p = ::BN_bin2bn(prime, primeLength, nullptr);
  BIGNUM* peer = ::BN_bin2bn(params->publicValue, params->publicValueLength, nullptr);
  int32_t status = QUIL_ERROR_MEMORY;
  // Subtracting 1 from p lets the strict comparisons below give the wanted range: for p = 23, 2 to
  // 21 pass while 1 and 22 fail. If an allocation or the subtraction fails, the status stays
  // QUIL_ERROR_MEMORY.
  if (p != nullptr && peer != nullptr && ::BN_sub_word(p, 1) == 1) {
    status = (::BN_cmp(peer, ::BN_value_one()) > 0 && ::BN_cmp(peer, p) < 0) ? QUIL_OK
                                                                             : QUIL_ERROR_BADDATA;
  }
  ::BN_free(peer);
  ::BN_free(p);
  return status;
}

// The secret the token derives, read from a temporary session object of the prime's length;
// leading zeros are dropped, as the software agreement gives the value.
[[nodiscard]] int32_t deriveSecret(const Pkcs11Info* info, CK_OBJECT_HANDLE privateKey,
                                   KeyAgreeParams* params, CK_ULONG primeLength) noexcept {
  static constexpr CK_OBJECT_CLASS kClass = CKO_SECRET_KEY;
  static constexpr CK_KEY_TYPE kType = CKK_GENERIC_SECRET;
  Pkcs11Template secretTemplate{};
  setTemplateEntry(&secretTemplate, CKA_CLASS, &kClass, sizeof(CK_OBJECT_CLASS));
  setTemplateEntry(&secretTemplate, CKA_KEY_TYPE, &kType, sizeof(CK_KEY_TYPE));
  // The secret must be extractable and not sensitive, or the token would refuse to reveal
  // CKA_VALUE when it is read below.
  setTemplateBoolean(&secretTemplate, CKA_EXTRACTABLE, true);
  setTemplateBoolean(&secretTemplate, CKA_SENSITIVE, false);
  setTemplateBoolean(&secretTemplate, CKA_TOKEN, false);
  setTemplateEntry(&secretTemplate, CKA_VALUE_LEN, &primeLength, sizeof(CK_ULONG));
  // This mechanism takes the peer's public value itself as its parameter.
  CK_MECHANISM mechanism{CKM_DH_PKCS_DERIVE, params->publicValue,
                         static_cast<CK_ULONG>(params->publicValueLength)};
  CK_OBJECT_HANDLE secret = CK_INVALID_HANDLE_ALL_ONES;
  const CK_RV result =
      info->functionList->C_DeriveKey(info->hSession, &mechanism, privateKey,
                                      secretTemplate.entries, secretTemplate.count, &secret);
  if (result != CKR_OK) return pkcs11MapError(result, QUIL_ERROR_FAILED);
  uint8_t value[PKCS11_VALUE_BUFFER];
  int32_t valueLength = 0;
  // The status is examined only after the object has been destroyed, so a failed read doesn't
  // leave the secret in the session.
  int32_t status = readAttributeValue(info, secret, CKA_VALUE, value, &valueLength);
  (void)info->functionList->C_DestroyObject(info->hSession, secret);
  if (statusOK(status) && valueLength < 1) status = QUIL_ERROR_BADDATA;
  if (statusOK(status)) {
    // The loop stops one byte short of the end, so at least one byte remains: 00 00 12 becomes 12,
    // and 00 00 becomes a single 00.
    int32_t start = 0;
    while (start < valueLength - 1 && value[start] == 0) start++;
    params->agreedValueLength = valueLength - start;
    std::memcpy(params->agreedValue, value + start, static_cast<size_t>(valueLength - start));
  }
  // Wipes the local copy of the secret whether or not it was handed over.
  OPENSSL_cleanse(value, sizeof(value));
  return status;
}

}  // namespace

// Prime, base and public value are read back from the token object, but q comes from the caller
// because a PKCS #11 Diffie-Hellman public key has no attribute for it. The parts are joined into
// one encoded public key, which a kernel message sets in the context.
int32_t dhSetPublicComponents(const Pkcs11Info* info, int32_t contextHandle,
                              CK_OBJECT_HANDLE object, const uint8_t* q, int32_t qLength) noexcept {
  if (q == nullptr || qLength < 1 || qLength > PKCS11_VALUE_BUFFER) return QUIL_ERROR_INTERNAL;
  DlpPublicValues values;
  static constexpr CK_ATTRIBUTE_TYPE kTypes[] = {CKA_PRIME, CKA_BASE};
  for (int32_t i = DH_P; i <= DH_G; i++) {
    const int32_t status =
        readAttributeValue(info, object, kTypes[i], values.value[i], &values.length[i]);
    if (statusError(status)) return status;
  }
  int32_t status =
      readAttributeValue(info, object, CKA_VALUE, values.value[DH_Y], &values.length[DH_Y]);
  if (statusError(status)) return status;
  uint8_t spki[SPKI_BUFFER];
  int32_t spkiLength = 0;
  status = writeFlatPublicKey(spki, SPKI_BUFFER, &spkiLength, QUIL_ALGO_DH, 0, values.value[DH_P],
                              values.length[DH_P], q, qLength, values.value[DH_G],
                              values.length[DH_G], values.value[DH_Y], values.length[DH_Y]);
  if (statusError(status)) return status;
  MessageData msgData;
  setMessageData(&msgData, spki, spkiLength);
  return krnlSendMessage(contextHandle, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                         QUIL_IATTR_KEY_SPKI_DATAONLY);
}

// The token makes both halves of the pair, so the record only has to supply p, g and q; p and g go
// into the public template and q is used for the context's copy.
int32_t dhInitKey(ContextInfo* context, const void* key, int32_t keyLength) noexcept {
  if (contextCapability(context) == nullptr || key == nullptr || keyLength != KEY_RECORD_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  const auto* dh = static_cast<const DlpKeyComponents*>(key);
  HeldDevice device(context);
  if (statusError(device.status())) return device.status();
  Pkcs11Info* info = device.info();
  // Session objects: the pair lasts as long as the session.
  Pkcs11Template publicTemplate{};
  setTemplateEntry(&publicTemplate, CKA_LABEL, context->label,
                   static_cast<CK_ULONG>(context->labelSize));
  setTemplateBoolean(&publicTemplate, CKA_DERIVE, true);
  // Record lengths are in bits, and adding 7 rounds up to whole bytes: 1021 bits give 1028 / 8 =
  // 128 bytes.
  setTemplateEntry(&publicTemplate, CKA_PRIME, dh->p, static_cast<CK_ULONG>((dh->pLen + 7) / 8));
  setTemplateEntry(&publicTemplate, CKA_BASE, dh->g, static_cast<CK_ULONG>((dh->gLen + 7) / 8));
  Pkcs11Template privateTemplate{};
  setPrivateKeyEntries(&privateTemplate, context, false);
  setTemplateBoolean(&privateTemplate, CKA_DERIVE, true);
  CK_OBJECT_HANDLE publicKey, privateKey;
  int32_t status = generateKeyPair(info, CKM_DH_PKCS_KEY_PAIR_GEN, &publicTemplate,
                                   &privateTemplate, &publicKey, &privateKey);
  if (statusError(status)) return status;
  status = dhSetPublicComponents(info, context->objectHandle, publicKey, dh->q, (dh->qLen + 7) / 8);
  // The private handle goes first here, but second in generateKeyPair and destroyKeyObjects. Both
  // have the same type, so the compiler won't notice a swap.
  if (statusOK(status)) status = storeKeyObjects(context, privateKey, publicKey);
  // Once the pair exists, any failure must remove both objects, or they would stay in the session
  // until it closes.
  if (statusError(status)) destroyKeyObjects(info, context, publicKey, privateKey);
  return status;
}

int32_t dhGenerateKey(ContextInfo* context, int32_t keySizeBits) noexcept {
  if (keySizeBits < 1008 || keySizeBits > 4096) return QUIL_ERROR_INTERNAL;
  DlpPublicValues values;
  const int32_t status = softwareDlpValues(QUIL_ALGO_DH, nullptr, &values);
  if (statusError(status)) return status;
  // The record starts zeroed and receives only domain parameters. DH_Y is not copied, as the token
  // generates its own public value.
  DlpKeyComponents record{};
  record.isPublicKey = 1;
  setRecordValue(record.p, &record.pLen, values, DH_P);
  setRecordValue(record.g, &record.gLen, values, DH_G);
  setRecordValue(record.q, &record.qLen, values, DH_Q);
  return dhInitKey(context, &record, KEY_RECORD_SIZE);
}

// The public value is read from the object in altDeviceObject, so a context where that is -1 has
// none to offer and is refused.
int32_t dhEncrypt(ContextInfo* context, void* buffer, int32_t length) noexcept {
  KeyAgreeParams* params = agreeParams(buffer, length);
  if (params == nullptr || context->altDeviceObject == -1) return QUIL_ERROR_INTERNAL;
  HeldDevice device(context);
  if (statusError(device.status())) return device.status();
  return readAttributeValue(device.info(), static_cast<CK_OBJECT_HANDLE>(context->altDeviceObject),
                            CKA_VALUE, params->publicValue, &params->publicValueLength);
}

int32_t dhDecrypt(ContextInfo* context, void* buffer, int32_t length) noexcept {
  KeyAgreeParams* params = agreeParams(buffer, length);
  if (params == nullptr || params->publicValueLength < MIN_PEER_VALUE ||
      params->publicValueLength > PKCS11_VALUE_BUFFER) {
    return QUIL_ERROR_INTERNAL;
  }
  HeldDevice device(context);
  if (statusError(device.status())) return device.status();
  const Pkcs11Info* info = device.info();
  // The secret is as long as the prime, whatever the length of the peer's value.
  const int32_t primeHolder =
      (context->altDeviceObject != -1) ? context->altDeviceObject : context->deviceObject;
  // The prime is read from the token, so the peer's value is checked against the parameters the
  // key really uses.
  uint8_t prime[PKCS11_VALUE_BUFFER];
  int32_t primeLength = 0;
  int32_t status = readAttributeValue(info, static_cast<CK_OBJECT_HANDLE>(primeHolder), CKA_PRIME,
                                      prime, &primeLength);
  if (statusOK(status) && primeLength < 1) status = QUIL_ERROR_BADDATA;
  // The check comes before the derivation, so a rejected value is never combined with the private
  // key.
  if (statusOK(status)) status = checkPeerValue(prime, primeLength, params);
  if (statusOK(status)) {
    status = deriveSecret(info, static_cast<CK_OBJECT_HANDLE>(context->deviceObject), params,
                          static_cast<CK_ULONG>(primeLength));
  }
  // After any failure in these steps the agreed value is wiped and its length is 0, so no partial
  // or earlier secret can be taken for a result.
  if (statusError(status)) {
    OPENSSL_cleanse(params->agreedValue, sizeof(params->agreedValue));
    params->agreedValueLength = 0;
  }
  return status;
}

}  // namespace pkcs11
}  // namespace qv

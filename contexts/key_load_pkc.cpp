// Public-key loading: component records, encoded public keys, and the completion that checks the
// key, limits its use and computes its identifiers.
#include <cstdlib>
#include <cstring>

#include "contexts/key_read_internal.h"

namespace qv {

namespace {

// Turns a public key, given as a component record or as an encoding, into a context that is
// loaded, restricted and identified. An encoding goes through the context's reader and then
// completeKeyLoad; a record is shape-checked and handed straight to the algorithm's load function;
// a device-held key is only stored as bytes. The load, the permission change and the identifier
// calculation run in that order, because the later steps work on what the earlier ones left in the
// context.
constexpr int32_t PERMS_COMPONENTS_PUBLIC = 0xC3;  // encrypt and check for everybody
constexpr int32_t PERMS_PGP = 0xC3;
constexpr int32_t PERMS_DH = 0xAAA;                // every action internal only
// Each action takes two bits, 3 for everybody and 2 for internal only: 0xC3 is 11 00 00 11 and
// 0x82 is 10 00 00 10, so both name the same two actions at different levels.
constexpr int32_t PERMS_ENCODED = 0x82;            // encrypt and check internal only
constexpr int32_t MIN_DEVICE_ENCODED_KEY = 64;

// A static context gets QUIL_OK here without any permission change, since completePubkeyRead sends
// it no message.
[[nodiscard]] int32_t tightenPermissions(ContextInfo* context, int32_t permissions) noexcept {
  return completePubkeyRead(context, permissions);
}

[[nodiscard]] int32_t runKeyIDCalculation(ContextInfo* context) noexcept {
  const CalculateKeyIDFunction keyID = checkedGet(pkcInfo(context)->calculateKeyIDFunction);
  return keyID != nullptr ? keyID(context) : QUIL_ERROR_INTERNAL;
}

// Only rules out lengths that fit no record type; whether the record suits the algorithm is
// decided later by checkKeyComponents, with a different error.
[[nodiscard]] bool isRecordLength(int32_t length) noexcept {
  return length == static_cast<int32_t>(sizeof(RsaKeyComponents)) ||
         length == static_cast<int32_t>(sizeof(DlpKeyComponents)) ||
         length == static_cast<int32_t>(sizeof(EccKeyComponents));
}

[[nodiscard]] bool isDeviceEncodingAttribute(int32_t attribute) noexcept {
  return attribute == QUIL_IATTR_KEY_SPKI || attribute == QUIL_IATTR_KEY_SPKI_DATAONLY;
}

// A device-held key keeps only its encoding, from which its identifiers come.
int32_t setDeviceEncodedKey(ContextInfo* context, int32_t attribute, const void* data,
                            int32_t length) noexcept {
  if (!isDeviceEncodingAttribute(attribute)) return QUIL_ERROR_INTERNAL;
  if (length < MIN_DEVICE_ENCODED_KEY) return QUIL_ERROR_BADDATA;
  PkcInfo* pkc = pkcInfo(context);
  // The copy is made before the old encoding is released, so running out of memory leaves the
  // previous one in place.
  void* copy = std::malloc(static_cast<size_t>(length));
  if (copy == nullptr) return QUIL_ERROR_MEMORY;
  std::memcpy(copy, data, static_cast<size_t>(length));
  if (pkc->encodedKey != nullptr) {
    std::memset(pkc->encodedKey, 0, static_cast<size_t>(pkc->encodedKeyLength));
    std::free(pkc->encodedKey);
  }
  pkc->encodedKey = copy;
  pkc->encodedKeyLength = length;
  return runKeyIDCalculation(context);
}

}  // namespace

int32_t completeKeyLoad(ContextInfo* context, bool pgp) noexcept {
  const int32_t algo = pkcContextAlgo(context);
  if (algo == 0 || !sanityCheckContext(context)) return QUIL_ERROR_INTERNAL;
  const LoadKeyFunction load = checkedGet(context->loadKeyFunction);
  if (load == nullptr) return QUIL_ERROR_INTERNAL;
  // If the load fails, discardKeyComponents takes this flag off again; left on, it would make
  // readContextPrivateKey refuse the context.
  setContextFlag(context, CTXFLAG_PUBLIC_ONLY);
  int32_t status = load(context, nullptr, 0);
  // The values came from an encoding, not from arguments, so an argument error would mislead the
  // caller.
  if (isArgError(status)) status = QUIL_ERROR_BADDATA;
  if (statusError(status)) {
    discardKeyComponents(context);
    return status;
  }
  setContextFlag(context, CTXFLAG_KEY_SET);
  // The PGP case is tested first and wins over the algorithm. Otherwise an ECDH key gets 0xAAA and
  // an RSA key 0x82.
  const int32_t permissions =
      pgp ? PERMS_PGP : (algo == QUIL_ALGO_DH || algo == QUIL_ALGO_ECDH) ? PERMS_DH : PERMS_ENCODED;
  status = tightenPermissions(context, permissions);
  if (statusError(status)) return status;
  return runKeyIDCalculation(context);
}

int32_t setKeyComponents(ContextInfo* context, const void* record, int32_t length) noexcept {
  const int32_t algo = pkcContextAlgo(context);
  if (algo == 0 || !sanityCheckContext(context) || hasContextFlag(context, CTXFLAG_KEY_SET) ||
      record == nullptr || !isRecordLength(length)) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t isPublicKey = 0;
  // Read before the record type is matched to the algorithm, so every record type must keep
  // isPublicKey as its first member.
  std::memcpy(&isPublicKey, record, sizeof(isPublicKey));
  // Any value but 1 counts as private here and needs a label; a 2 with a label gets past this test
  // and is refused by checkKeyComponents.
  if ((isPublicKey != 1 || hasContextFlag(context, CTXFLAG_DEVICE_KEY)) &&
      context->labelSize < 1) {
    return QUIL_ERROR_NOTINITED;
  }
  const LoadKeyFunction load = checkedGet(context->loadKeyFunction);
  if (load == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t status = checkKeyComponents(algo, record, length);
  if (statusOK(status)) status = load(context, record, length);
  if (statusError(status)) return status;
  setContextFlag(context, CTXFLAG_KEY_SET | CTXFLAG_FROM_COMPONENTS);
  if (hasContextFlag(context, CTXFLAG_PUBLIC_ONLY) && algo != QUIL_ALGO_DH) {
    status = tightenPermissions(context, PERMS_COMPONENTS_PUBLIC);
    if (statusError(status)) return status;
  }
  return runKeyIDCalculation(context);
}

int32_t setEncodedKey(ContextInfo* context, int32_t attribute, const void* data,
                      int32_t length) noexcept {
  if (pkcContextAlgo(context) == 0 || !sanityCheckContext(context) || data == nullptr ||
      length < 2 || length > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  const bool isDeviceKey = hasContextFlag(context, CTXFLAG_DEVICE_KEY);
  if (hasContextFlag(context, CTXFLAG_KEY_SET) && !isDeviceKey) return QUIL_ERROR_INTERNAL;
  // A device context may be given an encoding again even when its key is set; the new one replaces
  // the old.
  if (isDeviceKey) return setDeviceEncodedKey(context, attribute, data, length);
  int32_t format = KEYFORMAT_NONE;
  int32_t status = attributeToFormatType(attribute, &format);
  if (statusError(status)) return status;
  const ReadKeyFunction read = checkedGet(pkcInfo(context)->readPublicKeyFunction);
  if (read == nullptr) return QUIL_ERROR_INTERNAL;
  Stream stream;
  sMemConnect(&stream, data, length);
  status = read(&stream, context, format, FALSE_WORD);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) {
    discardKeyComponents(context);
    return status;
  }
  // Data-only keys stop here: components and identifiers are filled in, but the load is not run,
  // CTXFLAG_KEY_SET stays off and permissions are untouched.
  if (attribute == QUIL_IATTR_KEY_SPKI_DATAONLY || attribute == QUIL_IATTR_KEY_PGP_DATAONLY) {
    return runKeyIDCalculation(context);
  }
  return completeKeyLoad(context, attribute == QUIL_IATTR_KEY_PGP);
}

}  // namespace qv

// A key-transport record unwrapped with the recipient's private key, once the record is shown
// to name that key.
#include "core/kernel/kernel.h"
#include "devices/devices.h"
#include "mechanisms/key_exchange.h"
#include "mechanisms/keyex_records.h"
#include "mechanisms/mechanism_internal.h"

namespace qv {

namespace {

// Recovers a session key with a private key in three steps: parse the record into a QueryInfo,
// check that it names this key, then have the key's own object unwrap the encrypted part.
// importPublicKey drives the sequence, isRecipient picks the comparison that suits the record
// type, and compares puts the question to the key object. A comparison message that fails for
// whatever reason counts as no match, and so does an empty identifier. Offsets in the QueryInfo
// are applied to data directly, so the record has to begin at its first byte.
[[nodiscard]] bool compares(int32_t privateKey, const uint8_t* value, int32_t length,
                            int32_t compareType) noexcept {
  if (length < 1) return false;
  MessageData msgData;
  setMessageData(&msgData, const_cast<uint8_t*>(value), length);
  return statusOK(krnlSendMessage(privateKey, internalMessage(MSG_COMPARE), &msgData, compareType));
}

// ORs the bytes together, so a single nonzero byte gives false. Eight bytes are read regardless,
// which is why the caller tests keyIDlength first.
[[nodiscard]] bool isZeroKeyID(const uint8_t* keyID) noexcept {
  uint8_t any = 0;
  for (int32_t i = 0; i < 8; i++) any |= keyID[i];
  return any == 0;
}

// The record names this key: by key ID or subject key identifier (own), issuerAndSerialNumber
// (CMS), or an OpenPGP key ID in the form the packet version implies.
[[nodiscard]] bool isRecipient(int32_t privateKey, const uint8_t* data, int32_t dataLength,
                               const QueryInfo& query, int32_t keyexType) noexcept {
  switch (keyexType) {
    case KEYEX_QUILVANE:
      return compares(privateKey, query.keyID, query.keyIDlength, MSG_COMPARE_KEYID) ||
             compares(privateKey, query.keyID, query.keyIDlength, MSG_COMPARE_SUBJECTKEYIDENTIFIER);
    case KEYEX_CMS:
      // The range test subtracts instead of adding, so it cannot overflow: with dataLength 300 and
      // iAndSStart 10, lengths up to 290 pass. Offset 0 is refused because the record's own header
      // sits there.
      if (query.iAndSStart <= 0 || query.iAndSLength <= 0 || query.iAndSStart >= dataLength ||
          query.iAndSLength > dataLength - query.iAndSStart) {
        return false;
      }
      return compares(privateKey, data + query.iAndSStart, query.iAndSLength,
                      MSG_COMPARE_ISSUERANDSERIALNUMBER);
    case KEYEX_PGP:
      // RFC 4880 5.1: an all-zero key ID names no key (the sender hid it); any key may try.
      if (query.keyIDlength == 8 && isZeroKeyID(query.keyID)) return true;
      // Version 2 packets get the PGP comparison alone; other versions try the OpenPGP form first
      // and fall back to the PGP one.
      if (query.version == 2) {
        return compares(privateKey, query.keyID, query.keyIDlength, MSG_COMPARE_KEYID_PGP);
      }
      return compares(privateKey, query.keyID, query.keyIDlength, MSG_COMPARE_KEYID_OPENPGP) ||
             compares(privateKey, query.keyID, query.keyIDlength, MSG_COMPARE_KEYID_PGP);
    default:
      return false;
  }
}

}  // namespace

int32_t importPublicKey(const void* data, int32_t dataLength, int32_t sessionKey,
                        int32_t privateKey, int32_t* createdContext, int32_t keyexType) noexcept {
  const bool createsContext = keyexType == KEYEX_PGP && sessionKey == QUIL_UNUSED;
  if (data == nullptr || dataLength < KEYEX_MIN_BUFFER || dataLength > MAX_BUFFER_SIZE ||
      !isKeyexHandle(privateKey)) {
    return QUIL_ERROR_INTERNAL;
  }
  if (createsContext) {
    if (createdContext == nullptr) return QUIL_ERROR_INTERNAL;
    *createdContext = -1;
  } else if (keyexType < KEYEX_CMS || keyexType > KEYEX_QUILVANE || !isKeyexHandle(sessionKey) ||
             createdContext != nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  const ReadKeyexFunction read = getReadKeytransFunction(keyexType);
  if (read == nullptr) return QUIL_ERROR_NOTAVAIL;
  QueryInfo query;
  int32_t status = readKeyexRecord(read, data, dataLength, &query);
  if (statusError(status)) return status;
  if (query.dataLength == 0) return QUIL_ERROR_INTERNAL;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Done before the private key operation, so a record meant for another key ends in
  // QUIL_ERROR_WRONGKEY and not in a failed decryption.
  if (!isRecipient(privateKey, bytes, dataLength, query, keyexType)) return QUIL_ERROR_WRONGKEY;
  MechanismWrapInfo info =
      keyexWrapInfo(const_cast<uint8_t*>(bytes) + query.dataStart, query.dataLength,
                    createsContext ? QUIL_UNUSED : sessionKey, privateKey);
  const int32_t mechanism = keyexType == KEYEX_PGP ? MECHANISM_ENC_PKCS1_PGP : MECHANISM_ENC_PKCS1;
  status = krnlSendMessage(privateKey, internalMessage(MSG_DEV_IMPORT), &info, mechanism);
  // The new handle has to be copied out before info is wiped. The wipe runs after a failed unwrap
  // as well.
  if (statusOK(status) && createsContext) *createdContext = info.keyContext;
  wipeBuffer(&info, sizeof(info));
  return status;
}

}  // namespace qv

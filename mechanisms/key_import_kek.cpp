// A KEK record unwrapped: the record must name the KEK's cipher and mode, the KEK takes the
// record's IV and stays locked until the mechanism has run with it.
#include <cstring>

#include "core/kernel/kernel.h"
#include "devices/devices.h"
#include "mechanisms/key_exchange.h"
#include "mechanisms/keyex_records.h"
#include "mechanisms/mechanism_internal.h"

namespace qv {

namespace {

// What the RFC 3211 unwrap takes: two blocks of the smallest cipher up to the working buffer.
inline constexpr int32_t MIN_CMS_WRAPPED = 16;

struct KekParams {
  int32_t algo;
  int32_t mode;
  int32_t keySize;
};

// The record describes this KEK: an OpenPGP packet always means CFB, and its AES ID fixes the
// key size.
[[nodiscard]] bool recordMatchesKek(const QueryInfo& query, const KekParams& kek,
                                    int32_t keyexType) noexcept {
  if (query.keyAlgo != kek.algo) return false;
  if (keyexType != KEYEX_PGP) return query.keyMode == kek.mode;
  return kek.mode == QUIL_MODE_CFB && (query.keySize == 0 || query.keySize == kek.keySize);
}

[[nodiscard]] int32_t unwrapLocked(const uint8_t* data, const QueryInfo& query,
                                   const KekParams& params, int32_t sessionKey, int32_t kek,
                                   int32_t keyexType, int32_t* keyContext) noexcept {
  int32_t status = QUIL_OK;
  const bool hasIV =
      params.mode == QUIL_MODE_CBC || params.mode == QUIL_MODE_CFB || params.mode == QUIL_MODE_GCM;
  if (keyexType != KEYEX_PGP && hasIV) {
    MessageData msgData;
    setMessageData(&msgData, const_cast<uint8_t*>(query.iv), query.ivLength);
    status =
        krnlSendMessage(kek, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData, QUIL_ATTR_CTX_IV);
    if (statusError(status)) return isArgError(status) ? QUIL_ERROR_BADDATA : status;
  }
  MechanismWrapInfo info = keyexWrapInfo(const_cast<uint8_t*>(data) + query.dataStart,
                                         query.dataLength, sessionKey, kek);
  const int32_t mechanism = keyexType == KEYEX_PGP ? MECHANISM_ENC_PGP_KEK : MECHANISM_ENC_CMS;
  status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_IMPORT), &info, mechanism);
  if (statusOK(status)) *keyContext = info.keyContext;
  wipeBuffer(&info, sizeof(info));
  return status;
}

}  // namespace

int32_t importConventionalKey(const void* data, int32_t dataLength, int32_t sessionKey, int32_t kek,
                              int32_t* createdContext, int32_t keyexType) noexcept {
  const bool createsContext = keyexType == KEYEX_PGP && sessionKey == QUIL_UNUSED;
  if (data == nullptr || dataLength < KEYEX_MIN_BUFFER || dataLength > MAX_BUFFER_SIZE ||
      !isKeyexHandle(kek) || keyexType < KEYEX_CMS || keyexType > KEYEX_PGP ||
      (createsContext ? createdContext == nullptr
                      : (!isKeyexHandle(sessionKey) || createdContext != nullptr))) {
    return QUIL_ERROR_INTERNAL;
  }
  // An OpenPGP session key always comes out as a new context.
  if (keyexType == KEYEX_PGP && !createsContext) return QUIL_ERROR_INTERNAL;
  if (createsContext) *createdContext = -1;
  const ReadKeyexFunction read = getReadKekFunction(keyexType);
  if (read == nullptr) return QUIL_ERROR_NOTAVAIL;
  KekParams params{};
  int32_t status = getKeyexNumeric(kek, QUIL_ATTR_CTX_ALGO, &params.algo);
  if (statusOK(status)) status = getKeyexNumeric(kek, QUIL_ATTR_CTX_MODE, &params.mode);
  if (statusOK(status)) status = getKeyexNumeric(kek, QUIL_ATTR_CTX_KEYSIZE, &params.keySize);
  if (statusError(status)) return isArgError(status) ? QUIL_ARGERROR_NUM2 : status;

  QueryInfo query;
  status = readKeyexRecord(read, data, dataLength, &query);
  if (statusError(status)) return status;
  if (!recordMatchesKek(query, params, keyexType)) return QUIL_ARGERROR_NUM1;
  // A password packet without an encrypted key has nothing to unwrap: its S2K key is the
  // session key.
  if (query.dataLength == 0)
    return keyexType == KEYEX_PGP ? QUIL_ERROR_NOTAVAIL : QUIL_ERROR_INTERNAL;
  if (keyexType != KEYEX_PGP) {
    if (query.dataLength < MIN_CMS_WRAPPED) return QUIL_ERROR_UNDERFLOW;
    if (query.dataLength > KEYEX_KEK_BUFFER) return QUIL_ERROR_OVERFLOW;
  }

  status = setKeyexLocked(kek, true);
  if (statusError(status)) return status;
  int32_t keyContext = QUIL_UNUSED;
  status = unwrapLocked(static_cast<const uint8_t*>(data), query, params, sessionKey, kek,
                        keyexType, &keyContext);
  const int32_t unlockStatus = setKeyexLocked(kek, false);
  if (statusOK(status) && statusError(unlockStatus)) {
    if (createsContext) (void)krnlSendNotifier(keyContext, internalMessage(MSG_DEC_REFCOUNT));
    return unlockStatus;
  }
  if (statusOK(status) && createsContext) *createdContext = keyContext;
  return status;
}

}  // namespace qv

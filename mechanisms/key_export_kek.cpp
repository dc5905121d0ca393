// A session key wrapped under a conventional KEK: the mechanism wraps it in a local buffer, the
// record writer frames it. The KEK stays locked from its IV set-up until the record holds that
// IV, so no other thread changes the IV in between.
#include <cstring>

#include "core/kernel/kernel.h"
#include "devices/devices.h"
#include "mechanisms/key_exchange.h"
#include "mechanisms/keyex_records.h"
#include "mechanisms/mechanism_internal.h"

namespace qv {

namespace {

// Runs the writer over the caller's buffer, or a null stream when measuring.
[[nodiscard]] int32_t writeKekRecord(WriteKekFunction write, void* buffer, int32_t maxLength,
                                     int32_t* length, int32_t kek, const void* wrapped,
                                     int32_t wrappedLength) noexcept {
  Stream stream;
  sMemOpenOpt(&stream, buffer, maxLength);
  int32_t status = write(&stream, kek, wrapped, wrappedLength);
  if (statusOK(status)) *length = stell(&stream);
  const int32_t closeStatus = buffer != nullptr ? sMemDisconnect(&stream) : sMemClose(&stream);
  if (statusOK(status) && statusError(closeStatus)) status = closeStatus;
  if (statusError(status)) {
    *length = 0;
    wipeRecordBuffer(buffer, maxLength);
  }
  return status;
}

// The wrap and the record, with the KEK already locked.
[[nodiscard]] int32_t wrapAndWrite(WriteKekFunction write, void* buffer, int32_t maxLength,
                                   int32_t* length, int32_t sessionKey, int32_t kek,
                                   int32_t keyexType, int32_t ivSize) noexcept {
  // OpenPGP restarts the KEK from a zero IV inside the mechanism; the others take a fresh IV.
  if (ivSize > 0 && keyexType != KEYEX_PGP) {
    const int32_t status = krnlSendNotifier(kek, internalMessage(MSG_CTX_GEN_IV));
    if (statusError(status)) return status;
  }
  uint8_t wrapped[KEYEX_KEK_BUFFER];
  MechanismWrapInfo info = keyexWrapInfo(buffer != nullptr ? wrapped : nullptr,
                                         buffer != nullptr ? KEYEX_KEK_BUFFER : 0, sessionKey, kek);
  const int32_t mechanism = keyexType == KEYEX_PGP ? MECHANISM_ENC_PGP_KEK : MECHANISM_ENC_CMS;
  int32_t status =
      krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_EXPORT), &info, mechanism);
  const int32_t wrappedLength = info.wrappedDataLength;
  if (statusOK(status) && (wrappedLength < 1 || wrappedLength > KEYEX_KEK_BUFFER)) {
    status = QUIL_ERROR_INTERNAL;
  }
  if (statusOK(status)) {
    // Measuring: stand-in bytes of the wrapped length give the record's size.
    if (buffer == nullptr) std::memset(wrapped, 0x01, static_cast<size_t>(wrappedLength));
    status = writeKekRecord(write, buffer, maxLength, length, kek, wrapped, wrappedLength);
  }
  wipeBuffer(wrapped, sizeof(wrapped));
  wipeBuffer(&info, sizeof(info));
  return status;
}

}  // namespace

int32_t exportConventionalKey(void* buffer, int32_t maxLength, int32_t* length, int32_t sessionKey,
                              int32_t kek, int32_t keyexType) noexcept {
  if (length == nullptr) return QUIL_ERROR_INTERNAL;
  *length = 0;
  const WriteKekFunction write = getWriteKekFunction(keyexType);
  if ((buffer != nullptr && (maxLength < KEYEX_MIN_BUFFER || maxLength > MAX_BUFFER_SIZE)) ||
      (buffer == nullptr && maxLength != 0) || !isKeyexHandle(kek)) {
    return QUIL_ERROR_INTERNAL;
  }
  // RFC 4880 5.3: without a session key the password's key is the session key itself.
  if (keyexType == KEYEX_PGP && sessionKey == QUIL_UNUSED) {
    if (write == nullptr) return QUIL_ERROR_NOTAVAIL;
    return writeKekRecord(write, buffer, maxLength, length, kek, nullptr, 0);
  }
  if (keyexType < KEYEX_CMS || keyexType > KEYEX_PGP || !isKeyexHandle(sessionKey)) {
    return QUIL_ERROR_INTERNAL;
  }
  if (write == nullptr) return QUIL_ERROR_NOTAVAIL;
  int32_t keySize = 0, ivSize = 0;
  int32_t status = getKeyexNumeric(sessionKey, QUIL_ATTR_CTX_KEYSIZE, &keySize);
  if (statusError(status)) return isArgError(status) ? QUIL_ARGERROR_NUM1 : status;
  if (statusError(getKeyexNumeric(kek, QUIL_ATTR_CTX_IVSIZE, &ivSize))) ivSize = 0;

  status = setKeyexLocked(kek, true);
  if (statusError(status)) return status;
  status = wrapAndWrite(write, buffer, maxLength, length, sessionKey, kek, keyexType, ivSize);
  const int32_t unlockStatus = setKeyexLocked(kek, false);
  if (statusOK(status) && statusError(unlockStatus)) status = unlockStatus;
  if (statusError(status)) *length = 0;
  return status;
}

}  // namespace qv

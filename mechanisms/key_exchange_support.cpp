// The small kernel steps the key export and import drivers share.
#include "core/kernel/kernel.h"
#include "mechanisms/key_exchange.h"
#include "mechanisms/mechanism_internal.h"
#include "streams/stream.h"

namespace qv {

// Wraps the kernel messages, buffer clean-up and record checks that the drivers would otherwise
// repeat. The functions keep no state of their own, and hand failures back as status codes for the
// driver to translate.
int32_t getKeyexNumeric(int32_t object, int32_t attribute, int32_t* value) noexcept {
  *value = 0;
  return krnlSendMessage(object, internalMessage(MSG_GET_ATTRIBUTE), value, attribute);
}

void wipeRecordBuffer(void* buffer, int32_t maxLength) noexcept {
  if (buffer == nullptr || maxLength < 1) return;
  // The cap matters because callers may state a maximum as large as MAX_BUFFER_SIZE.
  wipeBuffer(buffer, maxLength < MAX_INTLENGTH_SHORT + 1 ? maxLength : MAX_INTLENGTH_SHORT + 1);
}

MechanismWrapInfo keyexWrapInfo(void* wrapped, int32_t wrappedLength, int32_t keyContext,
                                int32_t wrapContext) noexcept {
  // A null buffer with length 0 asks only for the size, which callers read back from
  // wrappedDataLength.
  return MechanismWrapInfo{wrapped,    wrappedLength, nullptr,     0,
                           keyContext, wrapContext,   QUIL_UNUSED, QUIL_UNUSED};
}

int32_t readKeyexRecord(ReadKeyexFunction read, const void* data, int32_t dataLength,
                        QueryInfo* query) noexcept {
  Stream stream;
  sMemConnect(&stream, data, dataLength);
  const int32_t status = read(&stream, query);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  // A password packet without an encrypted key has none to locate.
  if (query->dataStart == 0 && query->dataLength == 0) return QUIL_OK;
  // Subtracting avoids overflow in a sum: in 100 bytes of data, a start of 90 allows a length of
  // 10 but not 11.
  if (query->dataStart <= 0 || query->dataLength <= 0 || query->dataStart >= dataLength ||
      query->dataLength > dataLength - query->dataStart) {
    return QUIL_ERROR_INTERNAL;
  }
  return QUIL_OK;
}

// Each successful lock needs an unlock on every later path, errors included.
int32_t setKeyexLocked(int32_t object, bool locked) noexcept {
  int32_t value = locked ? TRUE_WORD : FALSE_WORD;
  return krnlSendMessage(object, internalMessage(MSG_SET_ATTRIBUTE), &value, QUIL_IATTR_LOCKED);
}

}  // namespace qv

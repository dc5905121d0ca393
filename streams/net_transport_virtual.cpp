// The virtual transport: the caller's own read and write callbacks in place of a socket.
#include "streams/net_internal.h"

namespace qv {

namespace {

// Implements the six transport slots on top of callbacks supplied by the caller, so no socket is
// opened or closed here. Reads and writes fetch the callback and its context from the record,
// check the count it reports and pass that count on. When a callback fails, virtualFailure gives
// the caller's error function a chance to fill in the record's errorInfo before the status is
// returned.
int32_t virtualConnect(NetStreamInfo* /*netStream*/, const char* host, int32_t hostLength,
                       int32_t port) noexcept {
  const bool hostOK = (host == nullptr && hostLength == 0) ||
                      (host != nullptr && hostLength >= 1 && hostLength <= MAX_HOST_SIZE);
  if (!hostOK || port < MIN_PORT_NUMBER || port > MAX_TRANSPORT_PORT) return QUIL_ERROR_INTERNAL;
  return QUIL_OK;  // the caller's channel is already open
}

// The channel belongs to the caller, so it stays open; the function exists because the record's
// check demands a disconnect slot.
void virtualDisconnect(NetStreamInfo* /*netStream*/, bool /*fullDisconnect*/) noexcept {}

bool virtualOK() noexcept { return true; }

int32_t virtualCheck(NetStreamInfo* netStream) noexcept {
  return sanityCheckNetStreamInfo(netStream) ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

// A failed callback leaves the caller's explanation in the record.
int32_t virtualFailure(NetStreamInfo* netStream, int32_t status) noexcept {
  // The callback's own status is returned unchanged, with or without an error function.
  const auto errorFunction = checkedWordGet<VirtualErrorFunction>(netStream->virtualError);
  if (errorFunction != nullptr) {
    errorFunction(checkedWordGet<void*>(netStream->virtualContext), &netStream->errorInfo);
  }
  return status;
}

int32_t virtualRead(NetStreamInfo* netStream, uint8_t* buffer, int32_t length, int32_t* bytesRead,
                    int32_t flags) noexcept {
  *bytesRead = 0;
  if (flags != TRANSPORT_FLAG_NONE && flags != TRANSPORT_FLAG_NONBLOCKING &&
      flags != TRANSPORT_FLAG_BLOCKING) {
    return QUIL_ERROR_INTERNAL;
  }
  // The read callback has no argument that says "don't wait", so a non-blocking read reports
  // success with 0 bytes instead of risking a call that blocks.
  if (flags == TRANSPORT_FLAG_NONBLOCKING) return QUIL_OK;
  const auto readFunction = checkedWordGet<VirtualReadFunction>(netStream->virtualRead);
  if (readFunction == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t count = 0;
  const int32_t status =
      readFunction(checkedWordGet<void*>(netStream->virtualContext), buffer, length, &count);
  if (status < 0) return virtualFailure(netStream, status);
  // The count comes from outside code. One above length would make callers treat bytes beyond the
  // filled buffer as data, so it is refused and bytesRead stays 0.
  if (count < 0 || count > length) return QUIL_ERROR_INTERNAL;
  *bytesRead = count;
  return QUIL_OK;
}

int32_t virtualWrite(NetStreamInfo* netStream, const uint8_t* data, int32_t length,
                     int32_t* bytesWritten, int32_t flags) noexcept {
  *bytesWritten = 0;
  if (flags != TRANSPORT_FLAG_NONE && flags != TRANSPORT_FLAG_FLUSH) return QUIL_ERROR_INTERNAL;
  const auto writeFunction = checkedWordGet<VirtualWriteFunction>(netStream->virtualWrite);
  if (writeFunction == nullptr) return QUIL_ERROR_INTERNAL;
  void* context = checkedWordGet<void*>(netStream->virtualContext);
  int32_t count = 0;
  int32_t status = writeFunction(context, data, length, &count);
  if (status < 0) return virtualFailure(netStream, status);
  // A count below length is a valid partial write, which the caller sees in bytesWritten.
  if (count < 0 || count > length) return QUIL_ERROR_INTERNAL;
  if (flags == TRANSPORT_FLAG_FLUSH) {
    int32_t flushCount = 0;
    // Null data with length 0 is the flush signal, so a write callback must accept that pair.
    status = writeFunction(context, nullptr, 0, &flushCount);
    if (status < 0) return virtualFailure(netStream, status);
    // A flush may report bytes it has only now sent, but the sum must not pass length. With length
    // 100 and 60 written, a flush count of 40 gives 100, while 41 is ignored and 60 is reported.
    if (flushCount > 0 && flushCount <= length - count) count += flushCount;
  }
  *bytesWritten = count;
  return QUIL_OK;
}

}  // namespace

// Leaves the virtual callback slots alone; they must be set as well, or virtualRead and
// virtualWrite return QUIL_ERROR_INTERNAL.
void setAccessMethodTransportVirtual(NetStreamInfo* netStream) noexcept {
  netStream->transportConnectFunction = makeCheckedWord(&virtualConnect);
  netStream->transportDisconnectFunction = makeCheckedWord(&virtualDisconnect);
  netStream->transportReadFunction = makeCheckedWord(&virtualRead);
  netStream->transportWriteFunction = makeCheckedWord(&virtualWrite);
  netStream->transportOKFunction = makeCheckedWord(&virtualOK);
  netStream->transportCheckFunction = makeCheckedWord(&virtualCheck);
}

}  // namespace qv

// The direct stream layer: sread and swrite pass straight to the transport.
#include "streams/net_internal.h"
#include "streams/stream_internal.h"

namespace qv {

namespace {

// Connects sread and swrite to the transport with no buffering or framing in between. Each call
// validates the record and the length, then hands the caller's buffer to the transport slot, whose
// status and byte count come back unchanged.
int32_t transportDirectReadFunction(Stream* stream, void* buffer, int32_t length,
                                    int32_t* bytesRead) noexcept {
  *bytesRead = 0;
  NetStreamInfo* netStream = getNetStream(stream);
  // Only this misuse is latched here; an error from the transport is returned without being
  // latched by this function.
  if (netStream == nullptr || !isValidLength(length)) {
    return latchStatus(stream, QUIL_ERROR_INTERNAL);
  }
  return callTransportRead(netStream, static_cast<uint8_t*>(buffer), length, bytesRead,
                           TRANSPORT_FLAG_NONE);
}

int32_t transportDirectWriteFunction(Stream* stream, const void* data, int32_t length,
                                     int32_t* bytesWritten) noexcept {
  *bytesWritten = 0;
  NetStreamInfo* netStream = getNetStream(stream);
  if (netStream == nullptr || !isValidLength(length)) {
    return latchStatus(stream, QUIL_ERROR_INTERNAL);
  }
  return callTransportWrite(netStream, static_cast<const uint8_t*>(data), length, bytesWritten,
                            TRANSPORT_FLAG_NONE);
}

}  // namespace

// Sets just the stream layer's two slots. The six transport slots are filled separately, and
// getNetStream refuses the record until both setters have run.
void setStreamLayerDirect(NetStreamInfo* netStream) noexcept {
  netStream->readFunction = makeCheckedWord(&transportDirectReadFunction);
  netStream->writeFunction = makeCheckedWord(&transportDirectWriteFunction);
}

}  // namespace qv

/*
 * Sets or clears a stream's latched status and recognises null streams, testing just the pointer
 * so that it also works on a stream in error.
 */
#include "streams/stream_internal.h"

namespace qv {

int32_t sSetError(Stream* stream, int32_t status) noexcept {
  if (!isValidPointer(stream)) return QUIL_ERROR_INTERNAL;
  // A status that isn't an error is stored as QUIL_ERROR_INTERNAL; an error latched earlier is
  // kept and returned.
  return latchStatus(stream, statusError(status) ? status : QUIL_ERROR_INTERNAL);
}

void sClearError(Stream* stream) noexcept {
  if (!isValidPointer(stream)) return;
  stream->status = QUIL_OK;
}

int32_t sIsNullStream(const Stream* stream) noexcept {
  return (isValidPointer(stream) && stream->type == STREAM_TYPE_NULL) ? TRUE_WORD : FALSE_WORD;
}

}  // namespace qv

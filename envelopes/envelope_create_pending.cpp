// Stands in for the envelope constructor until the envelope object is built.
#include "envelopes/envelopes.h"

#include "core/common.h"

namespace qv {

int32_t createEnvelope(CreateObjectInfo*, const void*, int32_t) noexcept {
  return QUIL_ERROR_NOTAVAIL;
}

}  // namespace qv

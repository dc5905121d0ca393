// The hash and attribute-copy services the component reads use, kept apart from the certificate
// record, whose header defines some of the same limits.
#include "contexts/context.h"
#include "core/services/services.h"

namespace qv {

int32_t copyAttributeValue(void* dest, int32_t destMaxLength, int32_t* destLength,
                           const void* source, int32_t sourceLength) noexcept {
  return attributeCopyParams(dest, destMaxLength, destLength, source, sourceLength);
}

int32_t getHashSize(int32_t algorithm, int32_t* hashSize) noexcept {
  HashFunctionAtomic function = nullptr;
  return getHashAtomicParameters(algorithm, 0, &function, hashSize);
}

int32_t hashData(int32_t algorithm, uint8_t* output, int32_t outputSize, const void* data,
                 int32_t dataLength) noexcept {
  HashFunctionAtomic function = nullptr;
  int32_t size = 0;
  const int32_t status = getHashAtomicParameters(algorithm, 0, &function, &size);
  if (statusError(status)) return status;
  if (function == nullptr || size != outputSize) return QUIL_ERROR_INTERNAL;
  function(output, outputSize, data, dataLength);
  return QUIL_OK;
}

}  // namespace qv

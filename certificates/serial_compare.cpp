// Serial numbers compared as the positive INTEGERs they are: a DER leading zero on either side
// doesn't change the number.
#include <cstring>

#include "certificates/components.h"

namespace qv {

int32_t compareSerialNumber(const void* canonSerialNumber, int32_t canonSerialNumberLength,
                            const void* serialNumber, int32_t serialNumberLength) noexcept {
  if (canonSerialNumber == nullptr || serialNumber == nullptr || canonSerialNumberLength < 1 ||
      canonSerialNumberLength > MAX_INTLENGTH_SHORT || serialNumberLength < 1 ||
      serialNumberLength > MAX_INTLENGTH_SHORT) {
    return FALSE_WORD;
  }
  const auto* canon = static_cast<const uint8_t*>(canonSerialNumber);
  const auto* other = static_cast<const uint8_t*>(serialNumber);
  // The stored value is canonical: at most the one zero that keeps its top bit clear.
  int32_t canonLength = canonSerialNumberLength;
  if (canonLength > 1 && canon[0] == 0) {
    canon++;
    canonLength--;
    if (canon[0] == 0) return FALSE_WORD;
  }
  int32_t otherLength = serialNumberLength;
  for (int32_t i = 0; otherLength > 1 && other[0] == 0; i++) {
    if (i >= FAILSAFE_ITERATIONS_MED - 1) return QUIL_ERROR_INTERNAL;  // a 1000th zero
    other++;
    otherLength--;
  }
  return (canonLength == otherLength &&
          std::memcmp(canon, other, static_cast<size_t>(canonLength)) == 0)
             ? TRUE_WORD
             : FALSE_WORD;
}

}  // namespace qv

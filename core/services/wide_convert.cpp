// UTF-8 <-> UTF-16 through the platform's strict conversion, never the locale: a Windows wchar_t
// is a UTF-16 code unit, whatever this machine's wchar_t is.
#include <cstring>

#include "core/services/services.h"
#include "platform/platform.h"

namespace qv {

namespace {

bool isValidConversion(const void* convertedCount, const void* dest, int32_t destSize,
                       const void* source, int32_t count) noexcept {
  return convertedCount != nullptr && dest != nullptr && source != nullptr && destSize >= 1 &&
         destSize <= MAX_INTLENGTH_SHORT && count >= 1 && count <= destSize;
}

// The units before the first NUL, as the C conversions stop there.
template <typename Unit>
int32_t lengthToNul(const Unit* source, int32_t count) noexcept {
  int32_t length = 0;
  while (length < count && source[length] != Unit{0}) {
    length++;
  }
  return length;
}

// Clears a failed result; terminates a good one when room remains.
template <typename Unit>
int32_t finishConversion(int32_t* convertedCount, Unit* dest, int32_t destSize,
                         int32_t converted) noexcept {
  if (converted < 1) {
    std::memset(dest, 0, static_cast<size_t>(destSize) * sizeof(Unit));
    return -1;
  }
  if (converted < destSize) {
    dest[converted] = Unit{0};
  }
  *convertedCount = converted;
  return QUIL_OK;
}

}  // namespace

namespace {

template <typename In, typename Out>
int32_t convertText(int32_t* convertedCount, Out* dest, int32_t destSize, const In* source,
                    int32_t count,
                    int32_t (*convert)(Out*, int32_t, const In*, int32_t) noexcept) noexcept {
  if (!isValidConversion(convertedCount, dest, destSize, source, count)) {
    return -1;
  }
  *convertedCount = 0;
  const int32_t converted = convert(dest, destSize, source, lengthToNul(source, count));
  return finishConversion(convertedCount, dest, destSize, converted);
}

}  // namespace

int32_t mbstowcs_s(int32_t* convertedCount, char16_t* dest, int32_t destSize, const char* source,
                   int32_t count) noexcept {
  if (dest == nullptr && destSize == 0) {
    // Count only: the units the text converts to.
    if (convertedCount == nullptr || source == nullptr || count < 1 || count > MAX_INTLENGTH_SHORT) {
      return -1;
    }
    *convertedCount = 0;
    const int32_t converted = platform::utf8ToUtf16(nullptr, 0, source, lengthToNul(source, count));
    if (converted < 1) return -1;
    *convertedCount = converted;
    return QUIL_OK;
  }
  return convertText(convertedCount, dest, destSize, source, count, platform::utf8ToUtf16);
}

int32_t wcstombs_s(int32_t* convertedCount, char* dest, int32_t destSize, const char16_t* source,
                   int32_t count) noexcept {
  return convertText(convertedCount, dest, destSize, source, count, platform::utf16ToUtf8);
}

}  // namespace qv

// Fuzz target: the bounded string functions and the UTF-8 / UTF-16 conversions. The first byte
// picks the function, the next two give its numeric arguments, the rest is the text, copied into
// a block of exactly its length so that any read past it is caught. Every result must be in range.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/services/services.h"
#include "encodings_fuzz_driver.h"

namespace {

using namespace qv;

void require(bool condition) {
  if (!condition) std::abort();
}

bool isPositionOrAbsent(int32_t result, int32_t length) {
  return result == -1 || (result >= 0 && result < length);
}

// An argument error is allowed only where the lengths call for it.
void checkSearch(int32_t result, int32_t length) {
  // Empty text counts as an argument error here, so a length of 0 must give QUIL_ERROR_INTERNAL
  // and not -1.
  if (length < 1 || length > MAX_INTLENGTH_SHORT) {
    require(result == QUIL_ERROR_INTERNAL);
  } else {
    // The length itself, one past the last character, is accepted too; isPositionOrAbsent alone
    // would refuse it.
    require(isPositionOrAbsent(result, length) || result == length);
  }
}

void fuzzStrings(const uint8_t* data, size_t size) {
  if (size < 3 || size > 4096) return;
  const int32_t selector = data[0] % 12;
  const int32_t param1 = data[1];
  const int32_t param2 = data[2];
  const int32_t length = static_cast<int32_t>(size - 3);
  std::vector<char> text(data + 3, data + size);
  // The data pointer of an empty vector may be null, so a literal stands in and the functions get
  // a valid pointer with length 0.
  const char* textPtr = text.empty() ? "" : text.data();

  switch (selector) {
    case 0:
      checkSearch(strFindCh(textPtr, length, param1 & 0x7F), length);
      break;
    case 1: {
      // Cuts the text in two: the front is searched for the back. With 10 characters and param1 14
      // the split is 3, so 3 characters are searched for a pattern of 7. Either part can be empty.
      const int32_t split = (length > 0) ? param1 % (length + 1) : 0;
      std::vector<char> pattern(text.begin() + split, text.end());
      const int32_t patternLength = length - split;
      const int32_t result =
          strFindStr(textPtr, split, pattern.empty() ? "" : pattern.data(), patternLength);
      require(result == QUIL_ERROR_INTERNAL || isPositionOrAbsent(result, split));
      // The whole match must fit in the searched part, not just its first character.
      if (result >= 0) require(result + patternLength <= split);
      break;
    }
    case 2:
      checkSearch(strSkipWhitespace(textPtr, length), length);
      break;
    case 3:
      checkSearch(strSkipNonWhitespace(textPtr, length), length);
      break;
    case 4:
    case 5: {
      const char* start = nullptr;
      // Only strExtract takes an offset. It may equal the length, which leaves nothing to extract.
      // For strStripWhitespace it stays 0, so the check below serves both.
      const int32_t offset = (selector == 5 && length > 0) ? param1 % (length + 1) : 0;
      const int32_t result = (selector == 4) ? strStripWhitespace(&start, textPtr, length)
                                             : strExtract(&start, textPtr, offset, length);
      if (result > 0) {
        // The result points into the caller's text and is not a copy, so it must lie between the
        // offset and the end.
        require(start >= textPtr + offset && start + result <= textPtr + length);
      } else {
        // Zero is not a valid result: when nothing is left the function reports -1 and clears the
        // pointer.
        require(start == nullptr && (result == -1 || result == QUIL_ERROR_INTERNAL));
      }
      break;
    }
    case 6:
    case 7: {
      int32_t value = -1;
      const int32_t minValue = param1;
      // Keeps the maximum above the minimum. With param1 5 and param2 2 the range is 5 to 1960.
      const int32_t maxValue = minValue + 1 + param2 * 977;
      const auto function = (selector == 6) ? strGetNumeric : strGetHex;
      const int32_t result = function(textPtr, length, &value, minValue, maxValue);
      if (result == QUIL_OK) {
        require(value >= minValue && value <= maxValue);
      } else {
        // The value started at -1, so zero shows that the function cleared it on failure.
        require(value == 0 && (result == QUIL_ERROR_BADDATA || result == QUIL_ERROR_INTERNAL));
      }
      break;
    }
    case 8: {
      const int32_t result = strIsPrintable(textPtr, length);
      require(result == TRUE_WORD || result == FALSE_WORD);
      break;
    }
    case 9: {
      // The buffer is exactly its stated size.
      const int32_t bufferSize = 1 + (param1 | (param2 << 8)) % 64;
      std::vector<char> buffer(static_cast<size_t>(bufferSize));
      std::memcpy(buffer.data(), textPtr, std::min<size_t>(buffer.size(), text.size()));
      // Runs from 1 to 80 while the buffer holds at most 64, so the stated string can be longer
      // than its buffer.
      const int32_t stringLength = 1 + param2 % 80;
      const char* result = sanitiseString(buffer.data(), bufferSize, stringLength);
      // The function may return some other string. Only when it hands back the buffer must a
      // terminator lie inside it.
      if (result == buffer.data()) {
        require(std::memchr(buffer.data(), '\0', buffer.size()) != nullptr);
      }
      break;
    }
    case 10: {
      const int32_t destSize = 1 + param1 % 64;
      std::vector<char16_t> dest(static_cast<size_t>(destSize));
      int32_t converted = -1;
      // The count never exceeds the destination size, but it can be 0 for empty text.
      const int32_t count = std::min(length, destSize);
      const int32_t result = mbstowcs_s(&converted, dest.data(), destSize, textPtr, count);
      require(result == -1 || (result == QUIL_OK && converted >= 1 && converted <= destSize));
      break;
    }
    default: {
      // An odd last byte is dropped.
      const int32_t units = length / 2;
      std::vector<char16_t> wide(static_cast<size_t>(units));
      for (int32_t i = 0; i < units; i++) {
        // Builds each unit low byte first, so bytes 3D D8 become 0xD83D and unpaired surrogates
        // can occur. The casts to uint8_t matter: where char is signed, a low byte of 0x80 or more
        // would otherwise set the high bits too.
        wide[i] = static_cast<char16_t>(static_cast<uint8_t>(text[2 * i]) |
                                        (static_cast<uint8_t>(text[2 * i + 1]) << 8));
      }
      const int32_t destSize = 1 + param1 % 128;
      std::vector<char> dest(static_cast<size_t>(destSize));
      int32_t converted = -1;
      // Counts units, not bytes. One unit can need three bytes in UTF-8, so the destination may
      // still be too small, and -1 is accepted for that.
      const int32_t count = std::min(units, destSize);
      const int32_t result =
          wcstombs_s(&converted, dest.data(), destSize, wide.empty() ? u"" : wide.data(), count);
      require(result == -1 || (result == QUIL_OK && converted >= 1 && converted <= destSize));
      break;
    }
  }
}

}  // namespace

QV_FUZZ_TARGET(StringsFuzz, "strings_corpus", fuzzStrings)

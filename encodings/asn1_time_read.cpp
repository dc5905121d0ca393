// UTCTime and GeneralizedTime readers: "YYMMDDHHMMSSZ" and "YYYYMMDDHHMMSSZ" only (the DER forms of
// X.690 11.7 and 11.8: no fractions, no offsets), converted directly as UTC.
#include "encodings/asn1_internal.h"

namespace qv {

namespace {

constexpr int32_t kUtcTimeLength = 13;
constexpr int32_t kGeneralizedTimeLength = 15;

// The value of two decimal digits within minimum..maximum, or -1. (A bounded stand-in for the
// string service's numeric parser, which arrives with the string functions.)
[[nodiscard]] int32_t digitPair(const uint8_t* text, int32_t minimum, int32_t maximum) noexcept {
  if (text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') return -1;
  const int32_t value = (text[0] - '0') * 10 + (text[1] - '0');
  return (value >= minimum && value <= maximum) ? value : -1;
}

[[nodiscard]] int32_t readTime(Stream* stream, int64_t* timeValue, bool isUTCTime) noexcept {
  const int32_t expectedLength = isUTCTime ? kUtcTimeLength : kGeneralizedTimeLength;
  const int32_t length = sgetc(stream);
  if (statusError(length)) return length;
  if (length != expectedLength) return asn1Fault(stream, QUIL_ERROR_BADDATA);
  uint8_t text[kGeneralizedTimeLength];
  const int32_t status = sread(stream, text, length);
  if (statusError(status)) return status;
  for (int32_t i = 0; i < length - 1; i++) {
    if (text[i] < '0' || text[i] > '9') return asn1Fault(stream, QUIL_ERROR_BADDATA);
  }
  if (text[length - 1] != 'Z') return asn1Fault(stream, QUIL_ERROR_BADDATA);
  const uint8_t* fields = text;
  int64_t year;
  if (isUTCTime) {
    const int32_t shortYear = digitPair(fields, 0, 99);
    year = (shortYear < 50) ? 2000 + shortYear : 1900 + shortYear;
    fields += 2;
  } else {
    const int32_t century = digitPair(fields, 19, 20);
    const int32_t shortYear = digitPair(fields + 2, 0, 99);
    if (century < 0 || shortYear < 0) return asn1Fault(stream, QUIL_ERROR_BADDATA);
    year = century * 100 + shortYear;
    fields += 4;
  }
  const int32_t month = digitPair(fields, 1, 12);
  const int32_t day = digitPair(fields + 2, 1, 31);
  const int32_t hour = digitPair(fields + 4, 0, 23);
  const int32_t minute = digitPair(fields + 6, 0, 59);
  const int32_t second = digitPair(fields + 8, 0, 59);
  if (month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) {
    return asn1Fault(stream, QUIL_ERROR_BADDATA);
  }
  const int64_t result = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  if (result < MIN_ENCODED_TIME) return asn1Fault(stream, QUIL_ERROR_BADDATA);
  *timeValue = (result > MAX_ENCODED_TIME) ? MAX_ENCODED_TIME : result;
  return QUIL_OK;
}

[[nodiscard]] int32_t readTimeTag(Stream* stream, int64_t* timeValue, int32_t tag,
                                  bool isUTCTime) noexcept {
  if (timeValue == nullptr) return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  *timeValue = 0;
  const int32_t status =
      readPrimitiveTag(stream, tag, isUTCTime ? BER_TIME_UTC : BER_TIME_GENERALIZED);
  if (statusError(status)) return status;
  return readTime(stream, timeValue, isUTCTime);
}

}  // namespace

int32_t readUTCTimeTag(Stream* stream, int64_t* timeValue, int32_t tag) noexcept {
  return readTimeTag(stream, timeValue, tag, true);
}

int32_t readGeneralizedTimeTag(Stream* stream, int64_t* timeValue, int32_t tag) noexcept {
  return readTimeTag(stream, timeValue, tag, false);
}

}  // namespace qv

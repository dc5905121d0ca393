// UTCTime and GeneralizedTime writers. RFC 5280 4.1.2.5: UTCTime through 2049, GeneralizedTime
// from 2050, so that no reader takes 2050 for 1950.
#include <cstdio>

#include "encodings/asn1_internal.h"

namespace qv {

namespace {

// Turns a time in seconds into a DER time element: a tag byte, one length byte, then ASCII digits
// ending in Z. Callers can pick the form with timeTagForDate; both writers go through writeTime,
// which checks the tag and range, splits the value with breakDown and formats it. These checks
// come before the first byte goes out, so a refused value leaves no half-written element.
constexpr int64_t kMaxGeneralizedYear = 9999;

struct Civil {
  int64_t year;
  int32_t month, day, hour, minute, second;
};

// Truncating division needs timeValue >= 0 to keep the time of day in range: 90061 gives day 1 and
// 3661 seconds, so 01:01:01.
[[nodiscard]] Civil breakDown(int64_t timeValue) noexcept {
  Civil civil{};
  const int64_t days = timeValue / 86400;
  const int64_t seconds = timeValue % 86400;
  civilFromDays(days, &civil.year, &civil.month, &civil.day);
  civil.hour = static_cast<int32_t>(seconds / 3600);
  civil.minute = static_cast<int32_t>(seconds / 60 % 60);
  civil.second = static_cast<int32_t>(seconds % 60);
  return civil;
}

[[nodiscard]] int32_t writeTime(Stream* stream, int64_t timeValue, int32_t tag,
                                bool isUTCTime) noexcept {
  int32_t tagByte = isUTCTime ? BER_TIME_UTC : BER_TIME_GENERALIZED;
  if (tag != TAG_DEFAULT) {
    if (tag < 0 || tag > MAX_CTAG_VALUE) return asn1Fault(stream, QUIL_ERROR_INTERNAL);
    tagByte = makeCtagPrimitive(tag);
  }
  if (timeValue < MIN_ENCODED_TIME || (isUTCTime && timeValue >= UTCTIME_LIMIT)) {
    return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  }
  const Civil civil = breakDown(timeValue);
  // A five-digit year would make the text 16 characters and break the fixed length.
  if (civil.year > kMaxGeneralizedYear) return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  char text[24];
  const int written =
      isUTCTime ? snprintf(text, sizeof(text), "%02d%02d%02d%02d%02d%02dZ",
                           static_cast<int>(civil.year % 100), civil.month, civil.day, civil.hour,
                           civil.minute, civil.second)
                : snprintf(text, sizeof(text), "%04d%02d%02d%02d%02d%02dZ",
                           static_cast<int>(civil.year), civil.month, civil.day, civil.hour,
                           civil.minute, civil.second);
  // Six digit pairs and Z, or a four-digit year, five pairs and Z. Both are below 128, so one
  // length byte is enough.
  const int expected = isUTCTime ? 13 : 15;
  if (written != expected) return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  int32_t status = sputc(stream, tagByte);
  if (statusOK(status)) status = sputc(stream, expected);
  if (statusOK(status)) status = swrite(stream, text, expected);
  return status;
}

}  // namespace

int32_t timeTagForDate(int64_t timeValue) noexcept {
  return (timeValue < UTCTIME_LIMIT) ? BER_TIME_UTC : BER_TIME_GENERALIZED;
}

int32_t writeUTCTime(Stream* stream, int64_t timeValue, int32_t tag) noexcept {
  return writeTime(stream, timeValue, tag, true);
}

// Dates before UTCTIME_LIMIT are accepted too, so the choice of form rests with the caller.
int32_t writeGeneralizedTime(Stream* stream, int64_t timeValue, int32_t tag) noexcept {
  return writeTime(stream, timeValue, tag, false);
}

}  // namespace qv

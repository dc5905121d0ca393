// The token's clock: its 16-character utcTime read through the DER time reader, so the
// library's valid time range applies to it as to any encoded time.
#include <cstring>

#include "core/services/services.h"
#include "devices/pkcs11.h"
#include "encodings/asn1.h"
#include "streams/stream.h"

namespace qv {
namespace {

inline constexpr int32_t TIME_BUFFER_SIZE = 32;
inline constexpr int32_t TIME_DIGITS = 14;   // YYYYMMDDhhmmss
inline constexpr int32_t TIME_DIGITS_AT = 2;  // after the tag and length bytes

}  // namespace

int64_t getTokenTime(const CK_TOKEN_INFO* tokenInfo) noexcept {
  if (tokenInfo == nullptr) return 0;
  for (int32_t i = 0; i < TIME_DIGITS; i++) {
    if (tokenInfo->utcTime[i] < '0' || tokenInfo->utcTime[i] > '9') return 0;
  }
  uint8_t buffer[TIME_BUFFER_SIZE] = {};
  Stream stream;
  sMemOpen(&stream, buffer, TIME_BUFFER_SIZE);
  int32_t status = writeGeneralizedTime(&stream, MIN_TIME_VALUE, TAG_DEFAULT);
  const int32_t length = stell(&stream);
  (void)sMemDisconnect(&stream);
  if (statusError(status) || length != TIME_DIGITS_AT + TIME_DIGITS + 1) return 0;
  std::memcpy(buffer + TIME_DIGITS_AT, tokenInfo->utcTime, TIME_DIGITS);
  int64_t timeValue = 0;
  sMemConnect(&stream, buffer, length);
  status = readGeneralizedTimeTag(&stream, &timeValue, TAG_DEFAULT);
  (void)sMemDisconnect(&stream);
  return statusOK(status) ? timeValue : 0;
}

}  // namespace qv

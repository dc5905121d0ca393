// The text form of an OID-valued field: decimal arcs separated by single blanks.
#include <cstdio>

#include "certificates/comp_get_internal.h"

namespace qv {

namespace {

constexpr int32_t kMaxTextLength = 128;
// An arc is appended only while the text so far is at most this long.
constexpr int32_t kMaxTextBeforeArc = 107;
constexpr int64_t kMaxArcValue = 0xFFFFFF;

int32_t appendArc(char* text, int32_t* length, int64_t arc, bool first) noexcept {
  if (*length > kMaxTextBeforeArc) return QUIL_ERROR_BADDATA;
  char arcText[24];
  const int written = std::snprintf(arcText, sizeof(arcText), first ? "%lld" : " %lld",
                                    static_cast<long long>(arc));
  if (written <= 0 || *length + written > kMaxTextLength) return QUIL_ERROR_BADDATA;
  std::memcpy(text + *length, arcText, static_cast<size_t>(written));
  *length += written;
  return QUIL_OK;
}

}  // namespace

int32_t oidToText(const uint8_t* oid, int32_t oidLength, char* text, int32_t textMaxLength,
                  int32_t* textLength) noexcept {
  *textLength = 0;
  if (oid == nullptr || text == nullptr || textMaxLength < kMaxTextLength || oidLength < 5 ||
      oidLength > MAX_OID_SIZE || oid[0] != BER_OBJECT_IDENTIFIER || oid[1] != oidLength - 2) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t length = 0;
  int64_t arc = 0;
  bool firstArc = true;
  bool inArc = false;
  for (int32_t index = 2; index < oidLength; index++) {
    const uint8_t octet = oid[index];
    // X.690 8.19.2: no leading 0x80 in a subidentifier.
    if (!inArc && octet == 0x80) return QUIL_ERROR_BADDATA;
    arc = (arc << 7) | (octet & 0x7F);
    if (arc > kMaxArcValue) return QUIL_ERROR_BADDATA;
    inArc = (octet & 0x80) != 0;
    if (inArc) continue;
    int32_t status = QUIL_OK;
    if (firstArc) {
      // The first subidentifier holds two arcs: 40 * x + y, x in 0..2.
      int64_t top = arc / 40, second = arc % 40;
      if (arc >= 120) {
        top = 2;
        second = arc - 80;
        if (second > 50 && second != 100) return QUIL_ERROR_BADDATA;
      }
      status = appendArc(text, &length, top, true);
      if (statusOK(status)) status = appendArc(text, &length, second, false);
      firstArc = false;
    } else {
      status = appendArc(text, &length, arc, false);
    }
    if (statusError(status)) return status;
    arc = 0;
  }
  if (inArc) return QUIL_ERROR_BADDATA;  // the last arc was cut short
  *textLength = length;
  return QUIL_OK;
}

}  // namespace qv

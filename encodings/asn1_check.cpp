// The recursive encoding checker: every header, every primitive's content rule, depth and item
// counts bounded, encapsulated objects inside BIT and OCTET STRINGs walked as well.
#include <cstring>

#include "encodings/asn1_check_internal.h"

namespace qv {

namespace {

// Walks BER data item by item and either accepts it or reports a bad-data fault on the stream.
// checkASN1 loops over the items of one content and hands each header to checkItem, which recurses
// into constructed content or sends universal primitives to checkPrimitive. Some BIT and OCTET
// STRINGs are first probed for an encapsulated object and, if one is found, walked deeper. The
// state left by one item steers how the next is judged, so the order of items matters as well as
// their form. Each descent raises the level, and the limits below bound both depth and work.
constexpr int32_t kMaxWalkLevel = 50;
// With content checks on, a walk at level 49 stops at its first item, so level 48 is the deepest
// at which an item can be accepted.
constexpr int32_t kMaxItemLevel = 49;
constexpr int32_t kMaxPrimitiveLevel = 48;
// Counted per content, not over the whole encoding. The end-of-contents pair takes a turn too, so
// indefinite content holds at most 998 items before it.
constexpr int32_t kMaxItems = 999;
// Content at level 6 (a CRL's revoked entries) may hold more items, bounded by its length: 20
// bytes is the smallest entry (serial of one byte, UTCTime), so no well-formed list is refused.
constexpr int32_t kLargeContentLevel = 6;
constexpr int32_t kBytesPerItem = 20;
constexpr int32_t kMaxPosition = MAX_INTLENGTH;
constexpr int32_t kMaxDefiniteLength = 0xFFFFFFD;
constexpr int32_t kMinEmptyOctetStringLevel = 14;
constexpr int32_t kMaxEmptyOctetStringLevel = 28;
constexpr int32_t kMaxFlagStringLength = 4;
constexpr int32_t kMinOidContent = 3;
constexpr int32_t kMaxOidContent = 30;
constexpr int32_t kMaxLongOidContent = 47;
// 1.3.6.1.4.1.311.21.8: certificate-template OIDs under this arc run long.
constexpr uint8_t kLongOidArc[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x15, 0x08};
constexpr int32_t kLevelIncrementContent = CHECK_LEVEL_INCREMENT_CONTENT;
// One more than a step into constructed content: a string met at level 4 has its encapsulated
// object walked at level 7. The level thresholds in checkPrimitive depend on these step sizes.
constexpr int32_t kLevelIncrementEncapsulated = 3;

// Key is used for BIT STRINGs and wants a SEQUENCE that opens with an INTEGER. General is used for
// OCTET STRINGs and accepts a few small shapes.
enum class ProbeKind { Key, General };

[[nodiscard]] int32_t fail(Stream* stream) noexcept { return asn1Fault(stream, QUIL_ERROR_BADDATA); }

[[nodiscard]] bool isUniversal(int32_t tag) noexcept { return (tag & BER_CLASS_MASK) == 0; }
[[nodiscard]] bool isConstructed(int32_t tag) noexcept { return (tag & BER_CONSTRUCTED) != 0; }

// Does the content at the position hold exactly one object of the kind the probe looks for?
[[nodiscard]] bool probeEncapsulated(Stream* stream, int32_t length, ProbeKind probe) noexcept {
  const int32_t start = stell(stream);
  const int32_t tag = peekTag(stream);
  int32_t innerLength = 0;
  // Header and content must fill the string exactly. A 10-byte string may open with 30 08 (2 + 8),
  // but 30 07 leaves a byte over and the string counts as opaque.
  if (statusError(tag) ||
      statusError(readHeader(stream, &innerLength,
                             {TAG_ANY, false, false, false, 1, MAX_INTLENGTH_SHORT})) ||
      stell(stream) - start + innerLength != length) {
    return false;
  }
  if (probe == ProbeKind::Key) {
    // SubjectPublicKeyInfo's key: SEQUENCE { INTEGER ... }.
    int32_t integerLength = 0;
    // With two-byte headers the INTEGER can hold at most length - 4 bytes, so in a 10-byte string
    // a length of 6 passes and 7, which would overrun, does not.
    return tag == BER_SEQUENCE &&
           statusOK(readHeader(stream, &integerLength,
                               {BER_INTEGER, false, false, false, 1, MAX_INTLENGTH_SHORT})) &&
           integerLength < length - 3;
  }
  switch (tag) {
    case BER_BITSTRING: {
      // Leaves room for the unused-bits octet and one data byte, as in the short flag list 03 02
      // 05 A0.
      if (innerLength > 2) return false;
      const int32_t unusedBits = sgetc(stream);
      return statusOK(unusedBits) && unusedBits <= 7;
    }
    case BER_OCTETSTRING:
      return innerLength >= 2 && innerLength <= 256;
    case BER_SEQUENCE: {
      int32_t firstLength = 0;
      return statusOK(readHeader(stream, &firstLength,
                                 {TAG_ANY, false, false, false, 0, MAX_INTLENGTH_SHORT}));
    }
    // Not a fault: the caller then skips the string as plain bytes, whatever it holds.
    default:
      return false;
  }
}

// Walks the content as an encapsulated object when the probe accepts it, else skips it whole.
[[nodiscard]] int32_t checkPossiblyEncapsulated(Stream* stream, int32_t length, int32_t level,
                                                ProbeKind probe, const CheckWalk& walk) noexcept {
  const int32_t start = stell(stream);
  const bool encapsulated = probeEncapsulated(stream, length, probe);
  // A failed probe may leave an error on the stream and has moved the position. Both are undone
  // before the walk or skip, which must begin at the string's first content byte.
  sClearError(stream);
  if (statusError(sseek(stream, start))) return fail(stream);
  if (!encapsulated) return statusError(skipContent(stream, length)) ? fail(stream) : QUIL_OK;
  // Once the probe has accepted, a fault in this walk fails the whole encoding; there is no return
  // to treating the string as opaque. The final inner state is dropped so that it can't affect the
  // items after the string.
  const int32_t state =
      checkASN1(stream, length, false, level + kLevelIncrementEncapsulated, CHECK_STATE_NONE, walk);
  return statusError(state) ? state : QUIL_OK;
}

// Digits followed by a closing Z. The length must be 1 to 15 to fit the buffer, which the caller
// ensures by comparing it with 13 or 15 before calling.
[[nodiscard]] bool isTimeText(Stream* stream, int32_t length) noexcept {
  uint8_t text[15];
  if (statusError(sread(stream, text, length))) return false;
  for (int32_t i = 0; i < length - 1; i++) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return text[length - 1] == 'Z';
}

// A universal primitive item with definite content of length bytes at the position.
[[nodiscard]] int32_t checkPrimitive(Stream* stream, int32_t tag, int32_t length, int32_t level,
                                     int32_t state, const CheckWalk& walk) noexcept {
  switch (tag) {
    case BER_BOOLEAN:
      if (length != 1 || statusError(skipContent(stream, 1))) return fail(stream);
      // A BOOLEAN right after the OID keeps the chain going, as an extension's critical flag
      // stands between its OID and its OCTET STRING. Elsewhere it resets the state.
      return (state == CHECK_STATE_OID) ? CHECK_STATE_BOOLEAN : CHECK_STATE_NONE;
    case BER_INTEGER:
    case BER_ENUMERATED:
      if (length < 1 || length > MAX_INTLENGTH_SHORT || statusError(skipContent(stream, length))) {
        return fail(stream);
      }
      return CHECK_STATE_NONE;
    case BER_BITSTRING: {
      if (length < 1 || length - 1 > MAX_INTLENGTH_SHORT) return fail(stream);
      const int32_t unusedBits = sgetc(stream);
      if (statusError(unusedBits) || unusedBits > 7) return fail(stream);
      // An empty bit string (a named-bit list with no bits set) is its unused-bits octet, 0.
      if (length == 1) return (unusedBits == 0) ? CHECK_STATE_NONE : fail(stream);
      const int32_t dataLength = length - 1;
      // Up to four data bytes are taken for flags and not probed. Longer strings are probed at any
      // level in a certificate, but only from level 5 down in a message.
      const bool probe = dataLength > kMaxFlagStringLength &&
                         (walk.kind == ENCODING_CHECK_CERTIFICATE ||
                          (walk.kind == ENCODING_CHECK_MESSAGE && level >= 5));
      if (!probe) return statusError(skipContent(stream, dataLength)) ? fail(stream) : CHECK_STATE_NONE;
      const int32_t status = checkPossiblyEncapsulated(stream, dataLength, level, ProbeKind::Key, walk);
      return statusError(status) ? status : CHECK_STATE_NONE;
    }
    case BER_OCTETSTRING: {
      const bool afterOid = (state == CHECK_STATE_OID || state == CHECK_STATE_BOOLEAN);
      // In a message, levels 3 to 6 probe only strings over 256 bytes, and level 7 and deeper
      // probe any size. At level 5, 100 bytes are skipped whole and 300 are probed.
      const bool probe = afterOid && (walk.kind == ENCODING_CHECK_CERTIFICATE ||
                                      (walk.kind == ENCODING_CHECK_MESSAGE &&
                                       (level >= 7 || (level >= 3 && length > 256))));
      if (!probe) return statusError(skipContent(stream, length)) ? fail(stream) : CHECK_STATE_NONE;
      const int32_t status =
          checkPossiblyEncapsulated(stream, length, level, ProbeKind::General, walk);
      return statusError(status) ? status : CHECK_STATE_NONE;
    }
    case BER_OBJECT_IDENTIFIER: {
      if (length >= kMinOidContent && length <= kMaxOidContent) {
        if (statusError(skipContent(stream, length))) return fail(stream);
        // Only an OID that opens a SEQUENCE makes a following OCTET STRING a candidate for
        // probing; an OID in any other place resets the state.
        return (state == CHECK_STATE_SEQUENCE) ? CHECK_STATE_OID : CHECK_STATE_NONE;
      }
      // From 31 to 47 bytes an OID passes only as the first item of a SEQUENCE and only under
      // kLongOidArc. The arc's 9 bytes are read and compared, then the rest is skipped: 22 bytes
      // for a length of 31.
      if (length <= kMaxOidContent || length > kMaxLongOidContent || state != CHECK_STATE_SEQUENCE) {
        return fail(stream);
      }
      uint8_t arc[sizeof(kLongOidArc)];
      if (statusError(sread(stream, arc, sizeof(arc))) || memcmp(arc, kLongOidArc, sizeof(arc)) != 0 ||
          statusError(skipContent(stream, length - static_cast<int32_t>(sizeof(arc))))) {
        return fail(stream);
      }
      return CHECK_STATE_OID;
    }
    case BER_STRING_UTF8:
    case BER_STRING_NUMERIC:
    case BER_STRING_PRINTABLE:
    case BER_STRING_T61:
    case BER_STRING_IA5:
    case BER_STRING_ISO646:
    case BER_STRING_GENERAL:
    case BER_STRING_BMP:
      return statusError(skipContent(stream, length)) ? fail(stream) : CHECK_STATE_NONE;
    case BER_TIME_UTC:
    case BER_TIME_GENERALIZED:
      if (length != ((tag == BER_TIME_UTC) ? 13 : 15) || !isTimeText(stream, length)) {
        return fail(stream);
      }
      return CHECK_STATE_NONE;
    default:
      return fail(stream);
  }
}

// One item whose header (tag, length) has been read; returns the new state.
[[nodiscard]] int32_t checkItem(Stream* stream, int32_t tag, int32_t length, int32_t level,
                                int32_t state, const CheckWalk& walk) noexcept {
  const bool indefinite = (length == LENGTH_INDEFINITE);
  const int32_t innerLevel = level + kLevelIncrementContent;
  // The level window applies to both uses below: an OCTET STRING of zero length in a content
  // check, and one with the indefinite form in either mode.
  const bool emptyOrIndefinitePrimitiveAllowed =
      tag == BER_OCTETSTRING && level >= kMinEmptyOctetStringLevel && level <= kMaxEmptyOctetStringLevel;
  if (!walk.checkContent) {
    // The length finder trusts a definite length and jumps over the content unread. Only
    // indefinite content has to be walked, since its end is known only from its end-of-contents.
    if (!indefinite) return statusError(skipContent(stream, length)) ? fail(stream) : CHECK_STATE_NONE;
    if (!isConstructed(tag) && !(isUniversal(tag) && emptyOrIndefinitePrimitiveAllowed)) {
      return fail(stream);
    }
    const int32_t inner = checkASN1(stream, 0, true, innerLevel, CHECK_STATE_NONE, walk);
    return statusError(inner) ? inner : CHECK_STATE_NONE;
  }
  if (state >= CHECK_STATE_ERROR) return fail(stream);
  if (!isUniversal(tag)) {
    // Context-specific: walk constructed content; an empty item only for [0]..[3].
    if (indefinite && !isConstructed(tag)) return fail(stream);
    if (!indefinite && length == 0) {
      return ((tag & BER_SHORT_ID_MASK) <= 3) ? CHECK_STATE_NONE : fail(stream);
    }
    // The meaning of a primitive with a non-universal tag depends on the enclosing type, so its
    // content is passed over without a check.
    if (!isConstructed(tag)) return statusError(skipContent(stream, length)) ? fail(stream) : CHECK_STATE_NONE;
    const int32_t inner = checkASN1(stream, indefinite ? 0 : length, indefinite, innerLevel,
                                    CHECK_STATE_NONE, walk);
    return statusError(inner) ? inner : CHECK_STATE_NONE;
  }
  if (isConstructed(tag)) {
    if (!indefinite && length == 0) return CHECK_STATE_NONE;
    // Unlike in the branch above, the inner walk's last state is handed on. A definite-length
    // SEQUENCE holding just an OID leaves CHECK_STATE_OID, so an OCTET STRING next to it counts as
    // following an OID.
    return checkASN1(stream, indefinite ? 0 : length, indefinite, innerLevel,
                     (tag == BER_SEQUENCE) ? CHECK_STATE_SEQUENCE : CHECK_STATE_NONE, walk);
  }
  // Constructed items have returned by now, so this limit stops universal primitives alone.
  if (level >= kMaxPrimitiveLevel) return fail(stream);
  if (indefinite || length == 0) {
    if (!emptyOrIndefinitePrimitiveAllowed) return fail(stream);
    if (!indefinite) return CHECK_STATE_NONE;
    const int32_t inner = checkASN1(stream, 0, true, innerLevel, CHECK_STATE_NONE, walk);
    return statusError(inner) ? inner : CHECK_STATE_NONE;
  }
  return checkPrimitive(stream, tag, length, level, state, walk);
}

[[nodiscard]] int32_t maxItemsFor(int32_t length, int32_t level) noexcept {
  // At level 6, 100000 bytes allow 5000 items, subject to the failsafe cap, while 10000 bytes give
  // 500 and so keep the usual 999. Indefinite content comes with length 0 and keeps 999 too.
  if (level == kLargeContentLevel && length / kBytesPerItem > kMaxItems) {
    const int32_t limit = length / kBytesPerItem;
    return (limit < FAILSAFE_ITERATIONS_LARGE) ? limit : FAILSAFE_ITERATIONS_LARGE;
  }
  return kMaxItems;
}

// Reads 00 00 or 05 00; anything else after the first byte is a fault.
[[nodiscard]] bool readEmptyItem(Stream* stream) noexcept {
  uint8_t pair[2];
  return statusOK(sread(stream, pair, 2)) && pair[1] == 0;
}

}  // namespace

int32_t checkASN1(Stream* stream, int32_t length, bool isIndefinite, int32_t level, int32_t state,
                  const CheckWalk& walk) noexcept {
  // Definite content of length 0 must be handled before the call, as checkItem does: the loop
  // reads an item first and would then find it overran.
  if (level >= kMaxWalkLevel || length < 0 || length > MAX_BUFFER_SIZE) return fail(stream);
  const bool isTopLevel = (level == 0);
  const int32_t maxItems = maxItemsFor(length, level);
  // Inside indefinite content every item is checked in the state the content began with.
  const int32_t initialState = state;
  int32_t remaining = length;
  for (int32_t items = 0; items < maxItems; items++) {
    const int32_t start = stell(stream);
    if (start > kMaxPosition) return fail(stream);
    if (walk.checkContent && level >= kMaxItemLevel) return fail(stream);
    const int32_t tag = sPeek(stream);
    if (statusError(tag)) return fail(stream);
    // Both pairs are dealt with here, so checkPrimitive has no case for NULL. In definite content
    // 00 00 is an ordinary item and ends nothing.
    if (tag == BER_EOC || tag == BER_NULL) {
      if (!readEmptyItem(stream)) return fail(stream);
      if (tag == BER_EOC && isIndefinite) return CHECK_STATE_NONE;
      state = CHECK_STATE_NONE;
    } else {
      if (statusError(readTag(stream))) return fail(stream);
      const int32_t itemLength = readLengthValue(stream, LengthKind::LongIndefinite);
      // LENGTH_INDEFINITE is a marker and not a size, so it is let through before the error and
      // range tests.
      if (itemLength != LENGTH_INDEFINITE &&
          (statusError(itemLength) || itemLength > kMaxDefiniteLength)) {
        return fail(stream);
      }
      state = checkItem(stream, tag, itemLength, level, state, walk);
      if (statusError(state)) return state;
    }
    // One object is enough at the top: what follows it is not looked at, and the position now
    // marks its end, which the front ends use as its length.
    if (isTopLevel) return CHECK_STATE_NONE;
    if (isIndefinite) {
      // The state never carries over here, so an OCTET STRING directly inside indefinite content
      // is not probed even when an OID precedes it.
      state = initialState;
      continue;
    }
    // Counts header and content. In 10 bytes, items of 4 and 6 bring this to 6 and then 0, which
    // ends the walk; items of 4 and 7 give -1, an item that overran its container.
    remaining -= stell(stream) - start;
    if (remaining < 0) return fail(stream);
    if (remaining == 0) return state;
  }
  // The item limit was reached with content still left or no end-of-contents seen.
  return fail(stream);
}

}  // namespace qv

// ASN.1: the DER/BER reader, the DER writer with its size functions, and the encoding checker.
// Readers take one element per call from a Stream and latch every data fault in it, so a caller
// reads a whole structure and tests the status once; writers emit minimal DER; the checker vets a
// whole outside object before any parser touches it. What the rest of the library may call.
#pragma once

#include <cstdint>

#include "core/common.h"
#include "streams/stream.h"

namespace qv {

struct Bignum;  // bignum/bignum.h

// ---- Tags --------------------------------------------------------------------------------------

// The tag argument of the typed readers and writers: 0..30 a context-specific tag [n] (IMPLICIT),
// or one of these.
inline constexpr int32_t TAG_DEFAULT = -1;  // the element's universal tag
inline constexpr int32_t TAG_NONE = -2;     // the caller has already read the tag
inline constexpr int32_t TAG_ANY = -3;      // header readers: any tag of the any set
inline constexpr int32_t MAX_CTAG_VALUE = 30;

inline constexpr int32_t BER_EOC = 0x00;
inline constexpr int32_t BER_BOOLEAN = 0x01;
inline constexpr int32_t BER_INTEGER = 0x02;
inline constexpr int32_t BER_BITSTRING = 0x03;
inline constexpr int32_t BER_OCTETSTRING = 0x04;
inline constexpr int32_t BER_NULL = 0x05;
inline constexpr int32_t BER_OBJECT_IDENTIFIER = 0x06;
inline constexpr int32_t BER_ENUMERATED = 0x0A;
inline constexpr int32_t BER_STRING_UTF8 = 0x0C;
inline constexpr int32_t BER_STRING_NUMERIC = 0x12;
inline constexpr int32_t BER_STRING_PRINTABLE = 0x13;
inline constexpr int32_t BER_STRING_T61 = 0x14;
inline constexpr int32_t BER_STRING_IA5 = 0x16;
inline constexpr int32_t BER_TIME_UTC = 0x17;
inline constexpr int32_t BER_TIME_GENERALIZED = 0x18;
inline constexpr int32_t BER_STRING_ISO646 = 0x1A;  // VisibleString
inline constexpr int32_t BER_STRING_GENERAL = 0x1B;
inline constexpr int32_t BER_STRING_BMP = 0x1E;
inline constexpr int32_t BER_CONSTRUCTED = 0x20;
inline constexpr int32_t BER_OCTETSTRING_CONSTRUCTED = 0x24;
inline constexpr int32_t BER_SEQUENCE = 0x30;
inline constexpr int32_t BER_SET = 0x31;
inline constexpr int32_t BER_CONTEXT_SPECIFIC = 0x80;
inline constexpr int32_t BER_CLASS_MASK = 0xC0;
inline constexpr int32_t BER_SHORT_ID_MASK = 0x1F;

// The context-specific tag bytes [n]: primitive 0x80 | n, constructed 0xA0 | n.
[[nodiscard]] constexpr int32_t makeCtagPrimitive(int32_t number) noexcept {
  return BER_CONTEXT_SPECIFIC | number;
}
[[nodiscard]] constexpr int32_t makeCtag(int32_t number) noexcept {
  return BER_CONTEXT_SPECIFIC | BER_CONSTRUCTED | number;
}

// The indefinite length, as the header readers report it.
inline constexpr int32_t LENGTH_INDEFINITE = QUIL_UNUSED;

// Length checks of the constructed-header readers.
inline constexpr int32_t LENGTH_CHECK_NONE = 0;
inline constexpr int32_t LENGTH_ZERO_ALLOWED = 1;           // content length 0 accepted
inline constexpr int32_t LENGTH_NONZERO = 2;                // at least 1
inline constexpr int32_t LENGTH_NONZERO_INDEF_ALLOWED = 3;  // at least 1, or indefinite
inline constexpr int32_t LENGTH_CHECK_LAST = 4;

// Limits.
inline constexpr int32_t MAX_OID_SIZE = 32;            // an encoded OID with its tag and length
inline constexpr int32_t MAX_BIGNUM_CONTENT = 512;     // big integers, after leading zeros
inline constexpr int32_t MAX_LONG_CONTENT = 0xFFFFFFE;  // long headers
inline constexpr int32_t MAX_OID_TABLE_SIZE = 50;

// ---- OID tables --------------------------------------------------------------------------------

// One row of a caller's OID table; a table ends with a row whose oid is null.
struct OidInfo {
  const uint8_t* oid;     // encoded OBJECT IDENTIFIER, tag and length included
  int32_t selection;      // returned when the row matches
  const void* extraInfo;  // row-specific data
};

// As a table's last row before the end row: matches any well-formed OID.
inline constexpr uint8_t CATCHALL_OID[16] = {0xFF, 0x0E, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00,
                                             0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};
// The row readOIDEx hands back before a match is known.
inline constexpr OidInfo nullOidSelection = {nullptr, -1, nullptr};

// ---- Times -------------------------------------------------------------------------------------

inline constexpr int64_t MIN_ENCODED_TIME = 788400000;   // 1994-12-26 00:00:00 UTC
inline constexpr int64_t MAX_ENCODED_TIME = 2081375999;  // 2035-12-15 23:59:59 UTC (clamp)
inline constexpr int64_t UTCTIME_LIMIT = 2524608000;     // 2050-01-01 00:00:00 UTC

// The form a time takes in an X.509 Time (RFC 5280): BER_TIME_UTC for 1950..2049,
// BER_TIME_GENERALIZED from 2050 on. Its size is sizeofObject(13) or sizeofObject(15).
[[nodiscard]] int32_t timeTagForDate(int64_t timeValue) noexcept;

// ---- Reading: tags and structure ---------------------------------------------------------------
// Every reader returns 0 (or the value said) or a negative status; data faults are latched.
// Output integers are set to 0 and the first min(size, 16) bytes of output buffers zeroed first.

[[nodiscard]] int32_t readTag(Stream* stream) noexcept;
[[nodiscard]] int32_t peekTag(Stream* stream) noexcept;
// TRUE_WORD (00 00 consumed) or FALSE_WORD (nothing consumed), or an error.
[[nodiscard]] int32_t checkEOC(Stream* stream) noexcept;
// Skips one whole small object (with its tag / without it).
[[nodiscard]] int32_t readUniversal(Stream* stream) noexcept;
[[nodiscard]] int32_t readUniversalData(Stream* stream) noexcept;
// Copies a small object (tag unless TAG_NONE, length 1..255, content) into buffer (3..16383).
[[nodiscard]] int32_t readRawObject(Stream* stream, uint8_t* buffer, int32_t bufferMaxLength,
                                    int32_t* bufferLength, int32_t tag) noexcept;
// Reads one whole object of minLength..maxLength bytes into a new heap buffer that passed
// checkObjectEncoding; the caller frees it with free().
[[nodiscard]] int32_t readRawObjectAlloc(Stream* stream, void** objectPtrPtr,
                                         int32_t* objectLengthPtr, int32_t minLength,
                                         int32_t maxLength) noexcept;

// ---- Reading: constructed headers (content length through length; LENGTH_INDEFINITE) -----------

[[nodiscard]] int32_t readSequenceExt(Stream* stream, int32_t* length, int32_t lengthCheck) noexcept;
[[nodiscard]] int32_t readSetExt(Stream* stream, int32_t* length, int32_t lengthCheck) noexcept;
[[nodiscard]] int32_t readConstructedExt(Stream* stream, int32_t* length, int32_t tag,
                                         int32_t lengthCheck) noexcept;
[[nodiscard]] int32_t readLongSequence(Stream* stream, int32_t* length) noexcept;
[[nodiscard]] int32_t readLongSet(Stream* stream, int32_t* length) noexcept;
[[nodiscard]] int32_t readLongConstructed(Stream* stream, int32_t* length, int32_t tag) noexcept;
// tag: the exact tag byte 1..190, or TAG_DEFAULT for any tag of the any set.
[[nodiscard]] int32_t readGenericHoleExt(Stream* stream, int32_t* length, int32_t minLength,
                                         int32_t tag, int32_t lengthCheck) noexcept;
[[nodiscard]] int32_t readLongGenericHoleExt(Stream* stream, int32_t* length, int32_t tag,
                                             int32_t lengthCheck) noexcept;
// Any any-set element, INTEGER included; isLong TRUE_WORD or FALSE_WORD.
[[nodiscard]] int32_t readGenericObjectHeader(Stream* stream, int32_t* length,
                                              int32_t isLong) noexcept;
[[nodiscard]] int32_t readOctetStringHole(Stream* stream, int32_t* length, int32_t minLength,
                                          int32_t tag) noexcept;
// The content length given back excludes the unused-bits byte.
[[nodiscard]] int32_t readBitStringHole(Stream* stream, int32_t* length, int32_t minLength,
                                        int32_t tag) noexcept;

// ---- Reading: primitive values -----------------------------------------------------------------

// Unsigned, at most 0x7FEFFFFE.
[[nodiscard]] int32_t readShortIntegerTag(Stream* stream, int32_t* value, int32_t tag) noexcept;
// 0..1000.
[[nodiscard]] int32_t readEnumeratedTag(Stream* stream, int32_t* value, int32_t tag) noexcept;
// Leading zeros stripped; content beyond bufferMaxLength is skipped; a null buffer skips it all.
[[nodiscard]] int32_t readIntegerTag(Stream* stream, uint8_t* buffer, int32_t bufferMaxLength,
                                     int32_t* length, int32_t tag) noexcept;
// An INTEGER into a big number of minLength..maxLength bytes (0 < min <= max <= 512), below
// upperBound when one is given; an empty or all-zero INTEGER reads as 0 without the checks.
[[nodiscard]] int32_t readBignumTag(Stream* stream, Bignum* bignum, int32_t minLength,
                                    int32_t maxLength, const Bignum* upperBound,
                                    int32_t tag) noexcept;
// The same with the universal tag and the public-key short-key check: a value of 63..125 bytes
// gives QUIL_ERROR_NOSECURE, returned unlatched.
[[nodiscard]] int32_t readBignumChecked(Stream* stream, Bignum* bignum, int32_t minLength,
                                        int32_t maxLength, const Bignum* upperBound) noexcept;
// Reads the INTEGER in place from a memory stream and compares it with the value held (the
// bounds are not used): QUIL_ERROR_FAILED, unlatched, when it differs.
[[nodiscard]] int32_t checkBignumRead(Stream* stream, const Bignum* bignum, int32_t minLength,
                                      int32_t maxLength, const Bignum* upperBound,
                                      int32_t tag) noexcept;
[[nodiscard]] int32_t readNullTag(Stream* stream, int32_t tag) noexcept;
// *value TRUE_WORD or FALSE_WORD.
[[nodiscard]] int32_t readBooleanTag(Stream* stream, int32_t* value, int32_t tag) noexcept;
// Content of minLength..maxLength bytes into buffer (maxLength bytes).
[[nodiscard]] int32_t readOctetStringTag(Stream* stream, uint8_t* buffer, int32_t* length,
                                         int32_t minLength, int32_t maxLength, int32_t tag) noexcept;
// A string with universal tag number stringTag; longer content is cut to bufferMaxLength.
[[nodiscard]] int32_t readCharacterString(Stream* stream, void* buffer, int32_t bufferMaxLength,
                                          int32_t* length, int32_t stringTag) noexcept;
// A named-bit BIT STRING: bit 0 of *flags is the first bit of the content.
[[nodiscard]] int32_t readBitStringTag(Stream* stream, int32_t* flags, int32_t tag) noexcept;
// Seconds since 1970 (UTC); before 1994-12-26 refused, after 2035-12-15 23:59:59 clamped.
[[nodiscard]] int32_t readUTCTimeTag(Stream* stream, int64_t* timeValue, int32_t tag) noexcept;
[[nodiscard]] int32_t readGeneralizedTimeTag(Stream* stream, int64_t* timeValue, int32_t tag) noexcept;
// The selection of the matching row of table (tableSize rows, 1..50); -1 until a match.
[[nodiscard]] int32_t readOID(Stream* stream, const OidInfo* table, int32_t tableSize,
                              int32_t* selection) noexcept;
// The matching row itself (&nullOidSelection until a match).
[[nodiscard]] int32_t readOIDEx(Stream* stream, const OidInfo* table, int32_t tableSize,
                                const OidInfo** oidInfo) noexcept;
// The OID read must equal oid (5..32 bytes, tag and length included).
[[nodiscard]] int32_t readFixedOID(Stream* stream, const uint8_t* oid, int32_t oidLength) noexcept;
// An OID as raw bytes; tag BER_OBJECT_IDENTIFIER or TAG_NONE.
[[nodiscard]] int32_t readEncodedOID(Stream* stream, uint8_t* buffer, int32_t bufferMaxLength,
                                     int32_t* length, int32_t tag) noexcept;

// ---- Sizes -------------------------------------------------------------------------------------

// Tag, length octets and content; 0 for a length above 0x7FEFFFEF or below 0.
[[nodiscard]] int32_t sizeofObject(int64_t length) noexcept;
// The same for lengths up to 16368; 0 above.
[[nodiscard]] int32_t sizeofShortObject(int64_t length) noexcept;
// Content bytes of a big number as a DER INTEGER: its byte length, plus one when its top bit is
// set; 0 for an unusable record.
[[nodiscard]] int32_t signedBignumSize(const Bignum* bignum) noexcept;

// ---- Writing -----------------------------------------------------------------------------------
// Each returns the status of its last stream call; bad arguments latch QUIL_ERROR_INTERNAL.

[[nodiscard]] int32_t writeLength(Stream* stream, int64_t length) noexcept;
[[nodiscard]] int32_t writeSequence(Stream* stream, int64_t length) noexcept;
[[nodiscard]] int32_t writeSet(Stream* stream, int64_t length) noexcept;  // length <= 16383
[[nodiscard]] int32_t writeConstructed(Stream* stream, int64_t length, int32_t tag) noexcept;
[[nodiscard]] int32_t writeOctetStringHole(Stream* stream, int64_t length, int32_t tag) noexcept;
[[nodiscard]] int32_t writeBitStringHole(Stream* stream, int64_t length, int32_t tag) noexcept;
// tag: a universal tag number 0..30, written as the byte itself.
[[nodiscard]] int32_t writeGenericHole(Stream* stream, int64_t length, int32_t tag) noexcept;
[[nodiscard]] int32_t writeShortInteger(Stream* stream, int64_t value, int32_t tag) noexcept;
[[nodiscard]] int32_t writeEnumerated(Stream* stream, int32_t value, int32_t tag) noexcept;  // 0..999
// An unsigned big-endian byte string, a leading 0x00 added when the top bit is set.
[[nodiscard]] int32_t writeInteger(Stream* stream, const uint8_t* integer, int32_t integerLength,
                                   int32_t tag) noexcept;
// A non-zero big number; on a null stream only its size is skipped.
[[nodiscard]] int32_t writeBignumTag(Stream* stream, const Bignum* bignum, int32_t tag) noexcept;
[[nodiscard]] int32_t writeNull(Stream* stream, int32_t tag) noexcept;
// value TRUE_WORD or FALSE_WORD.
[[nodiscard]] int32_t writeBoolean(Stream* stream, int32_t value, int32_t tag) noexcept;
[[nodiscard]] int32_t writeOctetString(Stream* stream, const uint8_t* string, int32_t length,
                                       int32_t tag) noexcept;
// tag: the whole tag byte, a universal string tag 12..30 or a context-specific 0x80..0x9E.
[[nodiscard]] int32_t writeCharacterString(Stream* stream, const void* string, int32_t length,
                                           int32_t tag) noexcept;
// A named-bit BIT STRING from flags 0..0x7FFFFFFE, flag bit 0 first.
[[nodiscard]] int32_t writeBitString(Stream* stream, int32_t flags, int32_t tag) noexcept;
// UTCTime only for times before 2050 (RFC 5280); GeneralizedTime up to the year 9999.
[[nodiscard]] int32_t writeUTCTime(Stream* stream, int64_t timeValue, int32_t tag) noexcept;
[[nodiscard]] int32_t writeGeneralizedTime(Stream* stream, int64_t timeValue, int32_t tag) noexcept;

// ---- Checking outside objects ------------------------------------------------------------------

inline constexpr int32_t ENCODING_CHECK_NORMAL = 0;       // content rules only
inline constexpr int32_t ENCODING_CHECK_CERTIFICATE = 1;  // also inside key BIT STRINGs, OID'd OCTET STRINGs
inline constexpr int32_t ENCODING_CHECK_MESSAGE = 2;      // looks inside only deeper down

// The first object at the start of buffer (length 1..0xFFFFFFE); bytes after it aren't examined.
// 0 or QUIL_ERROR_BADDATA.
[[nodiscard]] int32_t checkObjectEncoding(const void* buffer, int32_t length) noexcept;
[[nodiscard]] int32_t checkCertObjectEncoding(const void* buffer, int32_t length) noexcept;
// A to-be-signed body (all of length), checked as it will sit inside its signed object.
[[nodiscard]] int32_t checkSignedBodyEncoding(const void* buffer, int32_t length) noexcept;
// The same, giving the first object's total length.
[[nodiscard]] int32_t checkObjectEncodingLength(const void* buffer, int32_t length,
                                                int32_t* objectLength) noexcept;
[[nodiscard]] int32_t checkCertObjectEncodingLength(const void* buffer, int32_t length,
                                                    int32_t* objectLength) noexcept;
// Total length (tag, length octets, content) of the object at the position, which is left as it
// was; QUIL_ERROR_UNDERFLOW when the data ends early. Short forms: at most 16384 bytes.
[[nodiscard]] int32_t getStreamObjectLength(Stream* stream, int32_t* length) noexcept;
[[nodiscard]] int32_t getLongStreamObjectLength(Stream* stream, int32_t* length) noexcept;
[[nodiscard]] int32_t getObjectLength(const void* buffer, int32_t length,
                                      int32_t* objectLength) noexcept;
[[nodiscard]] int32_t getLongObjectLength(const void* buffer, int32_t length,
                                          int32_t* objectLength) noexcept;

}  // namespace qv

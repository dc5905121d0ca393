// The ASN.1 reader: one table, one line per case with its bytes, exact status, whether it is
// latched, and the value read.
#include <cstring>
#include <string>

#include "tests/encodings/asn1_test_util.h"

namespace qv {
namespace {

using asn1test::Bytes;
using asn1test::hexBytes;

// Each reader call is wrapped to give one number back: the value read (or length).
using ReadCall = int32_t (*)(Stream* stream, int64_t* value);

// One row serves two tests: Table checks the outcome on the full bytes, and
// StrictPrefixesUnderflow cuts the bytes of the successful rows short. {"[0] small", "80 01 05",
// callShortIntegerCtx0, QUIL_OK, kNotLatched, 5} expects success, a clean stream status and the
// value 5.
struct ReaderCase {
  const char* name;
  const char* hex;
  ReadCall read;
  int32_t status;     // expected result (0 or a status; for readTag the tag)
  bool latched;       // the status is also latched in the stream
  int64_t value;      // compared when the call succeeds
};

// Not every error is latched: an unknown check kind is returned to the caller while the stream
// stays usable, as "check kind 5" shows. A tag argument of 31, by contrast, gives the same status
// and does latch it.
constexpr bool kLatched = true;
constexpr bool kNotLatched = false;

// The two OIDs differ in their last byte alone, so telling them apart takes a comparison of the
// full encoding.
const uint8_t kOidA[] = {0x06, 0x03, 0x2A, 0x03, 0x04};
const uint8_t kOidB[] = {0x06, 0x03, 0x2A, 0x03, 0x05};
// The catch-all stands last before the null row, so OID A and OID B still get their own selections
// and anything else gives 99.
const OidInfo kWellPlacedTable[] = {
    {kOidA, 1, nullptr}, {kOidB, 2, nullptr}, {CATCHALL_OID, 99, nullptr}, {nullptr, 0, nullptr}};
// Here a real OID follows the catch-all. An unknown OID that reaches it gives QUIL_ERROR_INTERNAL,
// since the table itself is at fault and not the data.
const OidInfo kMisplacedTable[] = {
    {kOidA, 1, nullptr}, {CATCHALL_OID, 99, nullptr}, {kOidB, 2, nullptr}, {nullptr, 0, nullptr}};
const OidInfo kPlainTable[] = {{kOidA, 1, nullptr}, {kOidB, 2, nullptr}, {nullptr, 0, nullptr}};

// Readers of the form f(stream): the value is the position afterwards.
template <auto kRead>
int32_t callPosition(Stream* s, int64_t* v) {
  // The reader must run before stell is asked, so that the position shows how far it went. For the
  // single byte 30, readTag would end at 1, while peekTag ends at 0.
  const int32_t r = kRead(s);
  *v = stell(s);
  // The plain result goes back as well, because readTag returns the tag itself and checkEOC a
  // truth value, both compared as the row's status.
  return r;
}
// Fixing the reader as a template argument turns each one into a plain function with the ReadCall
// signature, so that a table row can point to it.
constexpr ReadCall callReadTag = callPosition<readTag>;
constexpr ReadCall callPeekTag = callPosition<peekTag>;
// The position moves by 2 when the 00 00 pair is found and stays at 0 when other data, such as 05
// 00, comes next.
constexpr ReadCall callEOC = callPosition<checkEOC>;
constexpr ReadCall callUniversal = callPosition<readUniversal>;

// Readers of the form f(stream, &out, args...): the value is what they put in out.
template <auto kRead, auto... kArgs>
int32_t callOut(Stream* s, int64_t* v) {
  // No row expects -7, so a reader that reports success without setting its output is caught.
  int32_t out = -7;
  // The extra template arguments follow &out in the order given, so they must match the reader's
  // own parameter order.
  const int32_t r = kRead(s, &out, kArgs...);
  *v = out;
  return r;
}
// The check kind decides which lengths pass. Whatever the kind, these short readers stop at 82 3F
// FF (16383): 82 40 00 is an overflow, and a three-byte length is bad data.
template <int32_t kCheck>
constexpr ReadCall callSequence = callOut<readSequenceExt, kCheck>;
// The long form takes lengths up to 0x0FFFFFFE and allows leading zeros in up to eight length
// bytes. It also accepts an indefinite length, reported as QUIL_UNUSED, but refuses zero.
constexpr ReadCall callLongSequence = callOut<readLongSequence>;
// The argument is the bare context number: 1 matches the byte A1, which is 80 for the context
// class, 20 for constructed, plus 1.
template <int32_t kTag>
constexpr ReadCall callConstructed = callOut<readConstructedExt, kTag, LENGTH_NONZERO>;
// TAG_DEFAULT here stands for a set of tags and not for one: OCTET STRING and [5] pass, INTEGER
// and OID do not.
constexpr ReadCall callAnyHole = callOut<readGenericHoleExt, 1, TAG_DEFAULT, LENGTH_NONZERO>;
constexpr ReadCall callObjectHeader = callOut<readGenericObjectHeader, FALSE_WORD>;
// The length given back leaves out the unused-bits byte: 03 05 00 yields 4. That byte is read as
// part of the header, and 8 unused bits are refused.
constexpr ReadCall callBitHole = callOut<readBitStringHole, 1, TAG_DEFAULT>;
// The 4 is the smallest length allowed, so the header 04 03 is refused before any content is
// looked at.
constexpr ReadCall callOctetHole = callOut<readOctetStringHole, 4, TAG_DEFAULT>;
// Values are read as unsigned, so 02 01 FF is 255 and not -1. Empty content counts as 0, and
// leading zeros are allowed within eight content bytes. The largest value accepted is 0x7FEFFFFE;
// one more is bad data.
constexpr ReadCall callShortInteger = callOut<readShortIntegerTag, TAG_DEFAULT>;
// Tag 0 replaces the universal INTEGER tag, so the element must begin with 80, and a plain 02 is
// refused.
constexpr ReadCall callShortIntegerCtx0 = callOut<readShortIntegerTag, 0>;
// Enumerated values have a much lower limit than integers: 03 E8 (1000) passes and 03 E9 (1001)
// does not.
constexpr ReadCall callEnumerated = callOut<readEnumeratedTag, TAG_DEFAULT>;
// FF and 01 both read as TRUE_WORD, so the reader is looser here than DER, which allows FF alone
// for true.
constexpr ReadCall callBoolean = callOut<readBooleanTag, TAG_DEFAULT>;
// The first bit of the string becomes bit 0 of the number, so each byte is mirrored: A5 F0 turns
// into A5 and 0F, which gives 0x0FA5 = 4005.
constexpr ReadCall callBitString = callOut<readBitStringTag, TAG_DEFAULT>;
// Value: the length, times 1000, plus the first byte kept; the position checks the skip.
int32_t callInteger(Stream* s, int64_t* v) {
  // The buffer is small on purpose, to show that a longer number is cut but still passed over
  // whole. 02 04 01 02 03 04 ends at position 6 with 2 bytes kept, the first being 1, so the value
  // is 6002001. The EE filling shows whether the first byte was really written.
  uint8_t buffer[2] = {0xEE, 0xEE};
  int32_t length = -7;
  const int32_t r = readIntegerTag(s, buffer, 2, &length, TAG_DEFAULT);
  *v = length * 1000 + buffer[0] + stell(s) * 1000000;
  return r;
}
int32_t callNull(Stream* s, int64_t* v) {
  *v = 0;
  // A NULL has nothing to give back, so the value is a fixed 0 and the status carries the whole
  // result.
  return readNullTag(s, TAG_DEFAULT);
}
int32_t callNullCtx0(Stream* s, int64_t* v) {
  *v = 0;
  return readNullTag(s, 0);
}
template <int32_t kMin, int32_t kMax>
int32_t callOctetString(Stream* s, int64_t* v) {
  // The buffer is larger than the highest kMax used in the table, which is 10, so a wrong bounds
  // check shows up as a wrong status and not as a write past the end.
  uint8_t buffer[16];
  // Filling with a non-zero byte lets the check below tell a cleared buffer from one that was left
  // alone.
  memset(buffer, 0xEE, sizeof(buffer));
  int32_t length = -7;
  const int32_t r = readOctetStringTag(s, buffer, &length, kMin, kMax, TAG_DEFAULT);
  // A failed read leaves the output cleared.
  if (r < 0 && (buffer[0] != 0 || length != 0)) return 999;
  *v = length;
  return r;
}
int32_t callPrintable(Stream* s, int64_t* v) {
  // With room for 10 characters, a string of 20 is cut to 10 while the stream still moves past all
  // 22 bytes, giving 10022.
  char buffer[10];
  int32_t length = -7;
  const int32_t r = readCharacterString(s, buffer, 10, &length, BER_STRING_PRINTABLE);
  *v = length * 1000 + stell(s);
  return r;
}
// The time is an int64_t, so it goes straight into the value. The accepted range starts at
// 788400000 (1994-12-26 00:00:00), and a later time than 2081375999 (2035-12-15 23:59:59) is
// brought down to that. The year 50 means 1950 and so falls below the start.
int32_t callUTCTime(Stream* s, int64_t* v) { return readUTCTimeTag(s, v, TAG_DEFAULT); }
// The day is not checked against the month: 31 February 2030 rolls over to 3 March, 1898726400.
// Month 13 and a year outside the century 20 are refused.
int32_t callGeneralizedTime(Stream* s, int64_t* v) { return readGeneralizedTimeTag(s, v, TAG_DEFAULT); }
int32_t callOidWellPlaced(Stream* s, int64_t* v) {
  int32_t selection = -7;
  // The count of 4 includes the closing null row, as it does for the other tables.
  const int32_t r = readOID(s, kWellPlacedTable, 4, &selection);
  *v = selection;
  return r;
}
int32_t callOidMisplaced(Stream* s, int64_t* v) {
  int32_t selection = -7;
  const int32_t r = readOID(s, kMisplacedTable, 4, &selection);
  *v = selection;
  return r;
}
int32_t callOidPlain(Stream* s, int64_t* v) {
  int32_t selection = -7;
  // Without a catch-all, an OID that is not in the table is bad data.
  const int32_t r = readOID(s, kPlainTable, 3, &selection);
  *v = selection;
  return r;
}
int32_t callFixedOid(Stream* s, int64_t* v) {
  *v = 0;
  // Equality is the whole result here. The size covers tag and length too, because kOidA holds the
  // full encoding.
  return readFixedOID(s, kOidA, sizeof(kOidA));
}
int32_t callEncodedOid(Stream* s, int64_t* v) {
  uint8_t buffer[32];
  int32_t length = -7;
  // What is stored is the full encoding, so 06 03 2A 03 04 gives 5 and not 3.
  const int32_t r = readEncodedOID(s, buffer, sizeof(buffer), &length, BER_OBJECT_IDENTIFIER);
  *v = length;
  return r;
}
template <int32_t kSize>
int32_t callRawObject(Stream* s, int64_t* v) {
  // The array is exactly as big as the limit passed to the reader. callRawObject<4> is therefore
  // one byte too small for 04 03 61 62 63, which takes five with its header.
  uint8_t buffer[kSize];
  int32_t length = -7;
  const int32_t r = readRawObject(s, buffer, kSize, &length, BER_OCTETSTRING);
  *v = length;
  return r;
}

// A new row that succeeds and uses up all its bytes is also run by StrictPrefixesUnderflow, so
// every shorter cut of it must give UNDERFLOW. Rows about headers need no content: 30 7F stands
// alone, because the reader returns the length without looking further. In a failing row the value
// is a filler that is not compared.
const ReaderCase kReaderCases[] = {
    // Tags: one byte, no application class, context numbers up to 29; 1F and 3F are plain bytes.
    {"tag 00", "00", callReadTag, QUIL_ERROR_BADDATA, kLatched, 0},
    {"tag 41", "41", callReadTag, QUIL_ERROR_BADDATA, kLatched, 0},
    {"tag 7F", "7F", callReadTag, QUIL_ERROR_BADDATA, kLatched, 0},
    {"tag 9E", "9E", callReadTag, QUIL_ERROR_BADDATA, kLatched, 0},
    {"tag 9F", "9F", callReadTag, QUIL_ERROR_BADDATA, kLatched, 0},
    {"tag BE", "BE", callReadTag, QUIL_ERROR_BADDATA, kLatched, 0},
    {"tag BF", "BF", callReadTag, QUIL_ERROR_BADDATA, kLatched, 0},
    {"tag C0", "C0", callReadTag, QUIL_ERROR_BADDATA, kLatched, 0},
    {"tag 1F", "1F", callReadTag, 0x1F, kNotLatched, 1},
    {"tag 3F", "3F", callReadTag, 0x3F, kNotLatched, 1},
    {"tag 9D", "9D", callReadTag, 0x9D, kNotLatched, 1},
    {"peek leaves the byte", "30", callPeekTag, 0x30, kNotLatched, 0},
    {"EOC pair", "00 00", callEOC, TRUE_WORD, kNotLatched, 2},
    {"not EOC", "05 00", callEOC, FALSE_WORD, kNotLatched, 0},
    {"00 then non-zero", "00 01", callEOC, QUIL_ERROR_BADDATA, kLatched, 0},
    {"universal skipped", "04 02 AA BB", callUniversal, QUIL_OK, kNotLatched, 4},
    {"universal indefinite", "30 80 00 00", callUniversal, QUIL_ERROR_BADDATA, kLatched, 0},
    // Lengths.
    {"short 7F", "30 7F", callSequence<LENGTH_NONZERO>, QUIL_OK, kNotLatched, 127},
    {"81 80", "30 81 80", callSequence<LENGTH_NONZERO>, QUIL_OK, kNotLatched, 128},
    {"81 00", "30 81 00", callSequence<LENGTH_ZERO_ALLOWED>, QUIL_ERROR_BADDATA, kLatched, 0},
    {"82 00 00 reads as 0", "30 82 00 00", callSequence<LENGTH_ZERO_ALLOWED>, QUIL_OK, kNotLatched, 0},
    {"zero where non-zero", "30 00", callSequence<LENGTH_NONZERO>, QUIL_ERROR_BADDATA, kLatched, 0},
    {"82 3F FF short", "30 82 3F FF", callSequence<LENGTH_NONZERO>, QUIL_OK, kNotLatched, 16383},
    {"82 40 00 short", "30 82 40 00", callSequence<LENGTH_NONZERO>, QUIL_ERROR_OVERFLOW, kLatched, 0},
    {"82 40 00 long", "30 82 40 00", callLongSequence, QUIL_OK, kNotLatched, 16384},
    {"83 01 00 00 short", "30 83 01 00 00", callSequence<LENGTH_NONZERO>, QUIL_ERROR_BADDATA, kLatched, 0},
    {"83 01 00 00 long", "30 83 01 00 00", callLongSequence, QUIL_OK, kNotLatched, 65536},
    {"88 leading zeros long", "30 88 00 00 00 00 00 01 00 00", callLongSequence, QUIL_OK, kNotLatched, 65536},
    {"84 0F FF FF FE long", "30 84 0F FF FF FE", callLongSequence, QUIL_OK, kNotLatched, 0xFFFFFFE},
    {"84 0F FF FF FF long", "30 84 0F FF FF FF", callLongSequence, QUIL_ERROR_BADDATA, kLatched, 0},
    {"84 7F EF FF FF long", "30 84 7F EF FF FF", callLongSequence, QUIL_ERROR_BADDATA, kLatched, 0},
    {"85 five bytes long", "30 85 01 00 00 00 00", callLongSequence, QUIL_ERROR_BADDATA, kLatched, 0},
    {"89", "30 89 00 00 00 00 00 00 00 00 01", callLongSequence, QUIL_ERROR_BADDATA, kLatched, 0},
    {"FF", "30 FF", callSequence<LENGTH_NONZERO>, QUIL_ERROR_BADDATA, kLatched, 0},
    {"long zero refused", "30 00", callLongSequence, QUIL_ERROR_BADDATA, kLatched, 0},
    // Indefinite lengths by check kind.
    {"indefinite kind 3", "30 80", callSequence<LENGTH_NONZERO_INDEF_ALLOWED>, QUIL_OK, kNotLatched, QUIL_UNUSED},
    {"indefinite kind 1", "30 80", callSequence<LENGTH_ZERO_ALLOWED>, QUIL_ERROR_BADDATA, kLatched, 0},
    {"indefinite kind 2", "30 80", callSequence<LENGTH_NONZERO>, QUIL_ERROR_BADDATA, kLatched, 0},
    {"indefinite long", "30 80", callLongSequence, QUIL_OK, kNotLatched, QUIL_UNUSED},
    {"check kind 5", "30 03", callSequence<5>, QUIL_ERROR_INTERNAL, kNotLatched, 0},
    {"wrong tag for sequence", "31 03", callSequence<LENGTH_NONZERO>, QUIL_ERROR_BADDATA, kLatched, 0},
    // Constructed and hole headers.
    {"[1] as [1]", "A1 03", callConstructed<1>, QUIL_OK, kNotLatched, 3},
    {"[1] as [2]", "A1 03", callConstructed<2>, QUIL_ERROR_BADDATA, kLatched, 0},
    {"tag 31 argument", "A1 03", callConstructed<31>, QUIL_ERROR_INTERNAL, kLatched, 0},
    {"any set: OCTET STRING", "04 05", callAnyHole, QUIL_OK, kNotLatched, 5},
    {"any set: [5] primitive", "85 02", callAnyHole, QUIL_OK, kNotLatched, 2},
    {"any set: INTEGER not asked", "02 01", callAnyHole, QUIL_ERROR_BADDATA, kLatched, 0},
    {"any set: OID", "06 03", callAnyHole, QUIL_ERROR_BADDATA, kLatched, 0},
    {"object header: INTEGER", "02 01", callObjectHeader, QUIL_OK, kNotLatched, 1},
    {"bit string hole", "03 05 00", callBitHole, QUIL_OK, kNotLatched, 4},
    {"bit string hole, 8 unused", "03 05 08", callBitHole, QUIL_ERROR_BADDATA, kLatched, 0},
    {"octet string hole below min", "04 03", callOctetHole, QUIL_ERROR_BADDATA, kLatched, 0},
    // Integers.
    {"02 01 00 small", "02 01 00", callShortInteger, QUIL_OK, kNotLatched, 0},
    {"02 00 small", "02 00", callShortInteger, QUIL_OK, kNotLatched, 0},
    {"02 01 FF is 255", "02 01 FF", callShortInteger, QUIL_OK, kNotLatched, 255},
    {"02 05 00 FF FF FF FF", "02 05 00 FF FF FF FF", callShortInteger, QUIL_ERROR_BADDATA, kLatched, 0},
    {"02 04 7F EF FF FE", "02 04 7F EF FF FE", callShortInteger, QUIL_OK, kNotLatched, 0x7FEFFFFE},
    {"02 04 7F EF FF FF", "02 04 7F EF FF FF", callShortInteger, QUIL_ERROR_BADDATA, kLatched, 0},
    {"02 08 zeros then 4 bytes", "02 08 00 00 00 00 01 02 03 04", callShortInteger, QUIL_OK, kNotLatched, 0x01020304},
    {"02 09 small", "02 09 00 00 00 00 00 00 00 00 01", callShortInteger, QUIL_ERROR_BADDATA, kLatched, 0},
    {"[0] small", "80 01 05", callShortIntegerCtx0, QUIL_OK, kNotLatched, 5},
    {"universal where [0] wanted", "02 01 05", callShortIntegerCtx0, QUIL_ERROR_BADDATA, kLatched, 0},
    {"ENUMERATED 1000", "0A 02 03 E8", callEnumerated, QUIL_OK, kNotLatched, 1000},
    {"ENUMERATED 1001", "0A 02 03 E9", callEnumerated, QUIL_ERROR_BADDATA, kLatched, 0},
    {"INTEGER 02 01 00 bytes", "02 01 00", callInteger, QUIL_OK, kNotLatched, 3000000 + 0 * 1000 + 0},
    {"INTEGER 8 zeros", "02 08 00 00 00 00 00 00 00 00", callInteger, QUIL_ERROR_BADDATA, kLatched, 0},
    {"INTEGER 7 zeros then 1", "02 08 00 00 00 00 00 00 00 01", callInteger, QUIL_OK, kNotLatched, 10000000 + 1000 + 1},
    {"INTEGER cut to buffer", "02 04 01 02 03 04", callInteger, QUIL_OK, kNotLatched, 6000000 + 2000 + 1},
    {"INTEGER 00 80", "02 02 00 80", callInteger, QUIL_OK, kNotLatched, 4000000 + 1000 + 0x80},
    // Simple values.
    {"BOOLEAN FF", "01 01 FF", callBoolean, QUIL_OK, kNotLatched, TRUE_WORD},
    {"BOOLEAN 01", "01 01 01", callBoolean, QUIL_OK, kNotLatched, TRUE_WORD},
    {"BOOLEAN 00", "01 01 00", callBoolean, QUIL_OK, kNotLatched, FALSE_WORD},
    {"BOOLEAN length 2", "01 02 00 00", callBoolean, QUIL_ERROR_BADDATA, kLatched, 0},
    {"NULL", "05 00", callNull, QUIL_OK, kNotLatched, 0},
    {"NULL with content", "05 01 00", callNull, QUIL_ERROR_BADDATA, kLatched, 0},
    {"NULL as [0]", "80 00", callNullCtx0, QUIL_OK, kNotLatched, 0},
    {"OCTET STRING in bounds", "04 03 61 62 63", callOctetString<1, 10>, QUIL_OK, kNotLatched, 3},
    {"OCTET STRING under min", "04 03 61 62 63", callOctetString<4, 10>, QUIL_ERROR_UNDERFLOW, kLatched, 0},
    {"OCTET STRING over max", "04 03 61 62 63", callOctetString<1, 2>, QUIL_ERROR_OVERFLOW, kLatched, 0},
    {"OCTET STRING data ends", "04 05 61 62 63", callOctetString<1, 10>, QUIL_ERROR_UNDERFLOW, kLatched, 0},
    {"string cut to 10", "13 14 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 52 53 54",
     callPrintable, QUIL_OK, kNotLatched, 10 * 1000 + 22},
    {"string with other tag", "0C 01 41", callPrintable, QUIL_ERROR_BADDATA, kLatched, 0},
    {"empty string", "13 00", callPrintable, QUIL_ERROR_BADDATA, kLatched, 0},
    // Named-bit BIT STRINGs.
    {"bits 03 02 07 80", "03 02 07 80", callBitString, QUIL_OK, kNotLatched, 1},
    {"bits 03 03 07 80 00", "03 03 07 80 00", callBitString, QUIL_OK, kNotLatched, 1},
    {"bits 03 01 00", "03 01 00", callBitString, QUIL_OK, kNotLatched, 0},
    {"bits 03 02 08 00", "03 02 08 00", callBitString, QUIL_ERROR_BADDATA, kLatched, 0},
    {"bits A5 F0", "03 03 00 A5 F0", callBitString, QUIL_OK, kNotLatched, 4005},
    {"bits length 6", "03 06 00 01 02 03 04 05", callBitString, QUIL_ERROR_BADDATA, kLatched, 0},
    {"bits 7F708F", "03 05 00 7F 70 8F 00", callBitString, QUIL_OK, kNotLatched, 0x00F10EFE},
    {"bits 7F7090", "03 05 00 7F 70 90 00", callBitString, QUIL_ERROR_BADDATA, kLatched, 0},
    // Times.
    {"UTC 491231235959Z clamps", "17 0D 34 39 31 32 33 31 32 33 35 39 35 39 5A", callUTCTime, QUIL_OK, kNotLatched, 2081375999},
    {"UTC 500101000000Z is 1950", "17 0D 35 30 30 31 30 31 30 30 30 30 30 30 5A", callUTCTime, QUIL_ERROR_BADDATA, kLatched, 0},
    {"UTC 941225235959Z", "17 0D 39 34 31 32 32 35 32 33 35 39 35 39 5A", callUTCTime, QUIL_ERROR_BADDATA, kLatched, 0},
    {"UTC 941226000000Z", "17 0D 39 34 31 32 32 36 30 30 30 30 30 30 5A", callUTCTime, QUIL_OK, kNotLatched, 788400000},
    {"UTC fraction", "17 0D 39 34 31 32 32 36 30 30 30 30 2E 35 5A", callUTCTime, QUIL_ERROR_BADDATA, kLatched, 0},
    {"UTC offset", "17 11 39 34 31 32 32 36 30 30 30 30 30 30 2B 30 31 30 30", callUTCTime, QUIL_ERROR_BADDATA, kLatched, 0},
    {"UTC without Z", "17 0D 39 34 31 32 32 36 30 30 30 30 30 30 30", callUTCTime, QUIL_ERROR_BADDATA, kLatched, 0},
    {"UTC hour 24", "17 0D 33 30 30 31 30 31 32 34 30 30 30 30 5A", callUTCTime, QUIL_ERROR_BADDATA, kLatched, 0},
    {"UTC long-form length", "17 81 0D 33 30 30 31 30 31 30 30 30 30 30 30 5A", callUTCTime, QUIL_ERROR_BADDATA, kLatched, 0},
    {"GT 20300101000000Z", "18 0F 32 30 33 30 30 31 30 31 30 30 30 30 30 30 5A", callGeneralizedTime, QUIL_OK, kNotLatched, 1893456000},
    {"GT Feb 31 rolls over", "18 0F 32 30 33 30 30 32 33 31 30 30 30 30 30 30 5A", callGeneralizedTime, QUIL_OK, kNotLatched, 1898726400},
    {"GT century 21", "18 0F 32 31 30 30 30 31 30 31 30 30 30 30 30 30 5A", callGeneralizedTime, QUIL_ERROR_BADDATA, kLatched, 0},
    {"GT month 13", "18 0F 32 30 33 30 31 33 30 31 30 30 30 30 30 30 5A", callGeneralizedTime, QUIL_ERROR_BADDATA, kLatched, 0},
    {"GT fraction", "18 13 32 30 33 30 30 31 30 31 30 30 30 30 30 30 2E 31 32 33 5A", callGeneralizedTime, QUIL_ERROR_BADDATA, kLatched, 0},
    {"GT 2050 clamps", "18 0F 32 30 35 30 30 31 30 31 30 30 30 30 30 30 5A", callGeneralizedTime, QUIL_OK, kNotLatched, 2081375999},
    // OIDs.
    {"OID A, well-placed catch-all", "06 03 2A 03 04", callOidWellPlaced, QUIL_OK, kNotLatched, 1},
    {"OID B, well-placed catch-all", "06 03 2A 03 05", callOidWellPlaced, QUIL_OK, kNotLatched, 2},
    {"unknown OID to the catch-all", "06 03 2A 03 06", callOidWellPlaced, QUIL_OK, kNotLatched, 99},
    {"misplaced catch-all", "06 03 2A 03 06", callOidMisplaced, QUIL_ERROR_INTERNAL, kLatched, 0},
    {"unknown OID, no catch-all", "06 03 2A 03 06", callOidPlain, QUIL_ERROR_BADDATA, kLatched, 0},
    {"OID in 0x81 form", "06 81 03 2A 03 04", callOidPlain, QUIL_ERROR_BADDATA, kLatched, 0},
    {"OID too long for a table", "06 1F 2A 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F 20",
     callOidPlain, QUIL_ERROR_OVERFLOW, kLatched, 0},
    {"fixed OID equal", "06 03 2A 03 04", callFixedOid, QUIL_OK, kNotLatched, 0},
    {"fixed OID different", "06 03 2A 03 05", callFixedOid, QUIL_ERROR_BADDATA, kLatched, 0},
    {"encoded OID", "06 03 2A 03 04", callEncodedOid, QUIL_OK, kNotLatched, 5},
    {"encoded OID too short", "06 02 2A 03", callEncodedOid, QUIL_ERROR_BADDATA, kLatched, 0},
    // Raw objects.
    {"raw object", "04 03 61 62 63", callRawObject<16>, QUIL_OK, kNotLatched, 5},
    {"raw object 81 form", "04 81 02 61 62", callRawObject<16>, QUIL_OK, kNotLatched, 5},
    {"raw object too big", "04 03 61 62 63", callRawObject<4>, QUIL_ERROR_OVERFLOW, kLatched, 0},
    {"raw object empty", "04 00", callRawObject<16>, QUIL_ERROR_BADDATA, kLatched, 0},
    {"raw object other tag", "03 02 00 61", callRawObject<16>, QUIL_ERROR_BADDATA, kLatched, 0},
};

TEST(Asn1Reader, Table) {
  for (const ReaderCase& readerCase : kReaderCases) {
    // The trace names the row and its bytes in the failure message, since all rows share the same
    // check lines.
    SCOPED_TRACE(std::string(readerCase.name) + ": " + readerCase.hex);
    const Bytes bytes = hexBytes(readerCase.hex);
    Stream stream;
    sMemConnect(&stream, bytes.data(), static_cast<int32_t>(bytes.size()));
    int64_t value = -1;
    const int32_t result = readerCase.read(&stream, &value);
    EXPECT_EQ(result, readerCase.status);
    // Checks both directions: a latched row must leave its own status in the stream, and a row
    // that is not latched must leave the stream at QUIL_OK even when the call itself returned an
    // error.
    EXPECT_EQ(stream.status, readerCase.latched ? readerCase.status : QUIL_OK);
    // A test on the sign and not on QUIL_OK, because tags and TRUE_WORD are successes above zero.
    if (result >= 0) {
      EXPECT_EQ(value, readerCase.value);
    }
    (void)sMemDisconnect(&stream);
  }
}

// Every strict prefix of what a reader consumes whole ends in the stream's own UNDERFLOW.
TEST(Asn1Reader, StrictPrefixesUnderflow) {
  for (const ReaderCase& readerCase : kReaderCases) {
    const Bytes bytes = hexBytes(readerCase.hex);
    // A failing row may already fail on its first bytes, so cutting it short says nothing about
    // running out of data.
    if (readerCase.status < 0) continue;
    Stream stream;
    sMemConnect(&stream, bytes.data(), static_cast<int32_t>(bytes.size()));
    int64_t value = 0;
    (void)readerCase.read(&stream, &value);
    // The first run on the full bytes finds out how far the reader goes. A reader that stops
    // early, like peekTag, could succeed on a shorter input as well.
    const bool consumedAll = stell(&stream) == static_cast<int32_t>(bytes.size());
    (void)sMemDisconnect(&stream);
    if (!consumedAll) continue;
    // Cuts run from one byte to one less than the whole: 30 81 80 is tried as 30 and as 30 81.
    // Rows of a single byte have no such cut.
    for (size_t prefix = 1; prefix < bytes.size(); prefix++) {
      SCOPED_TRACE(std::string(readerCase.name) + " cut to " + std::to_string(prefix));
      // Connecting again for every cut gives a stream without the fault latched by the one before.
      sMemConnect(&stream, bytes.data(), static_cast<int32_t>(prefix));
      EXPECT_EQ(readerCase.read(&stream, &value), QUIL_ERROR_UNDERFLOW);
      // The fault must be latched as well as returned, so that later reads in a longer sequence
      // would also see it.
      EXPECT_EQ(stream.status, QUIL_ERROR_UNDERFLOW);
      (void)sMemDisconnect(&stream);
    }
  }
}

TEST(Asn1Reader, RawObjectAllocChecksAndFrees) {
  // SEQUENCE { OCTET STRING (20 bytes) }: 24 bytes.
  const Bytes good = hexBytes("30 16 04 14 000102030405060708090A0B0C0D0E0F10111213");
  Stream stream;
  void* object = nullptr;
  int32_t length = 0;
  sMemConnect(&stream, good.data(), static_cast<int32_t>(good.size()));
  // 16 and 100 are the least and greatest size accepted, and 24 lies between them.
  ASSERT_EQ(readRawObjectAlloc(&stream, &object, &length, 16, 100), QUIL_OK);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(length, 24);
  EXPECT_EQ(memcmp(object, good.data(), 24), 0);
  // The reader allocates the object and hands it over, so the caller has to free it.
  free(object);
  (void)sMemDisconnect(&stream);
  struct AllocCase {
    const char* name;
    const char* hex;
    int32_t minLength, maxLength, status;
  };
  // In the first case the outer length fits but the inner 15 claims 21 bytes where 20 remain, so
  // the fault is found by checking the encoding inside. In "data ends" the outer 20 promises 32
  // bytes and 22 follow. Equal bounds, 16 and 16, count as a caller's mistake and give
  // QUIL_ERROR_INTERNAL.
  const AllocCase cases[] = {
      {"bad inner encoding", "30 16 04 15 000102030405060708090A0B0C0D0E0F10111213", 16, 100, QUIL_ERROR_BADDATA},
      {"above max", "30 16 04 14 000102030405060708090A0B0C0D0E0F10111213", 16, 20, QUIL_ERROR_BADDATA},
      {"below min", "30 16 04 14 000102030405060708090A0B0C0D0E0F10111213", 30, 100, QUIL_ERROR_BADDATA},
      {"data ends", "30 20 04 1E 000102030405060708090A0B0C0D0E0F10111213", 16, 100, QUIL_ERROR_UNDERFLOW},
      {"INTEGER is not in the any set", "02 16 04 14 000102030405060708090A0B0C0D0E0F10111213", 16, 100, QUIL_ERROR_BADDATA},
      {"bad bounds", "30 16 04 14 000102030405060708090A0B0C0D0E0F10111213", 16, 16, QUIL_ERROR_INTERNAL},
  };
  for (const AllocCase& allocCase : cases) {
    SCOPED_TRACE(allocCase.name);
    const Bytes bytes = hexBytes(allocCase.hex);
    sMemConnect(&stream, bytes.data(), static_cast<int32_t>(bytes.size()));
    // A marker that is not null and is not followed. It proves that the failing call itself clears
    // the pointer, whatever stood there before.
    object = reinterpret_cast<void*>(1);
    EXPECT_EQ(readRawObjectAlloc(&stream, &object, &length, allocCase.minLength, allocCase.maxLength),
              allocCase.status);
    // After a failure there is nothing for the caller to free, even when the fault shows up late,
    // in the inner encoding.
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(length, 0);
    (void)sMemDisconnect(&stream);
  }
}

// Once a fault is latched, every later read returns it, whatever the bytes.
TEST(Asn1Reader, LatchedFaultSticks) {
  // The first INTEGER is too large for a small integer. The second, 02 01 05, would read as 5 on a
  // fresh stream.
  const Bytes bytes = hexBytes("02 05 00 FF FF FF FF 02 01 05");
  Stream stream;
  sMemConnect(&stream, bytes.data(), static_cast<int32_t>(bytes.size()));
  int32_t value = -1;
  EXPECT_EQ(readShortIntegerTag(&stream, &value, TAG_DEFAULT), QUIL_ERROR_BADDATA);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(readShortIntegerTag(&stream, &value, TAG_DEFAULT), QUIL_ERROR_BADDATA);
  // The output is cleared on the repeated failure too, so a caller that checks the status late
  // does not work with an old number.
  EXPECT_EQ(value, 0);
  (void)sMemDisconnect(&stream);
}

}  // namespace
}  // namespace qv

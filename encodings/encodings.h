// Wire and text encodings: base64 and PEM, PKI-user text, text lines, SSH/TLS/PGP numbers,
// strings and integers, OpenPGP packet framing. This header is what the rest of the library may
// call; the ASN.1 reader and writer have encodings/asn1.h.
//
// Readers latch malformed data as QUIL_ERROR_BADDATA in the stream, so a caller reads a whole
// structure and tests the status once. QUIL_ERROR_NOSECURE (a too-short key) is returned without
// latching so that the caller can report it.
#pragma once

#include <cstdint>
#include <ctime>

#include "core/common.h"
#include "streams/stream.h"

namespace qv {

struct Bignum;

// ---- Base64 and PEM ----------------------------------------------------------------------------

// Text forms: the detection result and the decoder's mode. Other values up to 11 decode like
// BASE64_FORMAT_TEXT without its END-line rule.
inline constexpr int32_t BASE64_FORMAT_NONE = 0;         // binary DER / bare base64, no breaks
inline constexpr int32_t BASE64_FORMAT_BINARY_MIME = 1;  // MIME body with binary encoding
inline constexpr int32_t BASE64_FORMAT_TEXT = 3;         // lines, maybe PEM/SSH/PGP armour
inline constexpr int32_t BASE64_FORMAT_MIME = 11;        // MIME body: a blank line ends it
inline constexpr int32_t BASE64_FORMAT_LAST = 11;

// The base64encode type whose lines are those of a PKCS #7 certificate set.
inline constexpr int32_t BASE64_CERTTYPE_PKCS7 = 14;

// Detection needs at least this much data.
inline constexpr int32_t BASE64_MIN_CHECK_LENGTH = 256;

// Finds the form of data (256..0xFFFFFFE bytes) and where the encoded part starts. Binary DER is
// 0 with BASE64_FORMAT_NONE; no known form is QUIL_ERROR_BADDATA.
[[nodiscard]] int32_t base64checkHeader(const void* data, int32_t dataLength, int32_t* format,
                                        int32_t* startPos) noexcept;

// Bytes that the base64 text (10..0xFFFFFFE characters) decodes to, counted up to the first "="
// or invalid character.
[[nodiscard]] int32_t base64decodeLen(const char* text, int32_t textLength,
                                      int32_t* dataLength) noexcept;

// Decodes text in the given format (0..11) into buffer (11..0xFFFFFFE bytes). On failure nothing
// decoded is left in buffer.
[[nodiscard]] int32_t base64decode(void* buffer, int32_t bufferSize, int32_t* dataLength,
                                   const char* text, int32_t textLength, int32_t format) noexcept;

// The buffer that base64encode needs: the padded length for certType 0, else the exact PEM length.
[[nodiscard]] int32_t base64encodeLen(int32_t dataLength, int32_t* textLength,
                                      int32_t certType) noexcept;

// Raw base64 without padding or breaks (certType 0), or PEM with 64-character CR LF lines and
// the type's header and trailer. The text is not NUL-terminated.
[[nodiscard]] int32_t base64encode(char* buffer, int32_t bufferSize, int32_t* textLength,
                                   const void* data, int32_t dataLength, int32_t certType) noexcept;

// ---- PKI-user text -----------------------------------------------------------------------------

inline constexpr int32_t PKIUSER_TEXT_LENGTH_3 = 17;  // 3 groups: a 9-byte user ID
inline constexpr int32_t PKIUSER_TEXT_LENGTH_4 = 23;  // 4 groups: a 12-byte password

// Writes groups (3 or 4) of five check-summed characters for the first 9 or 12 bytes of value.
[[nodiscard]] int32_t encodePKIUserValue(char* buffer, int32_t bufferSize, int32_t* textLength,
                                         const void* value, int32_t valueLength,
                                         int32_t groups) noexcept;
// TRUE_WORD when text has the form of such a value, else FALSE_WORD.
[[nodiscard]] int32_t isPKIUserValue(const char* text, int32_t textLength) noexcept;
// The 9 or 12 bytes of such a text.
[[nodiscard]] int32_t decodePKIUserValue(void* buffer, int32_t bufferSize, int32_t* valueLength,
                                         const char* text, int32_t textLength) noexcept;

// ---- Text lines --------------------------------------------------------------------------------

// Returns the next byte 0..255 of the stream or a negative status.
using ReadCharFunction = int32_t (*)(Stream* stream);

inline constexpr int32_t TEXTLINE_MAX_LENGTH = 4096;  // characters consumed by one line

// The ReadCharFunction of memory and file streams.
[[nodiscard]] int32_t readCharFunction(Stream* stream) noexcept;

// Reads one logical line (blanks collapsed, CR dropped, ';' continuation when allowed) into
// buffer (16..16383 bytes, not NUL-terminated). With errorFlag, a refusal sets it to TRUE_WORD and
// leaves its text in the stream's error information.
[[nodiscard]] int32_t readTextLine(ReadCharFunction readChar, Stream* stream, char* buffer,
                                   int32_t bufferSize, int32_t* lineLength, int32_t* errorFlag,
                                   int32_t allowContinuation) noexcept;

// ---- SSH/TLS/PGP numbers and strings -----------------------------------------------------------

inline constexpr int32_t UINT16_SIZE = 2;
inline constexpr int32_t UINT32_SIZE = 4;
inline constexpr int32_t UINT64_SIZE = 8;

// 32-bit times read from 1994-12-26 to 2035-12-15 23:59:59 and written from 2024-09-16 on.
inline constexpr int32_t MIN_TIME_VALUE_READ = 788400000;
inline constexpr int32_t MAX_TIME_VALUE_READ = 2081375999;
inline constexpr int32_t MIN_TIME_VALUE_WRITE = 1726444800;

// Big-endian numbers. The readers return the value or a status.
[[nodiscard]] int32_t readUint16(Stream* stream) noexcept;
[[nodiscard]] int32_t readUint32(Stream* stream) noexcept;  // at most 0x7FEFFFFE
[[nodiscard]] int32_t readUint32Time(Stream* stream, time_t* timeValue) noexcept;
[[nodiscard]] int32_t writeUint16(Stream* stream, int32_t value) noexcept;
[[nodiscard]] int32_t writeUint32(Stream* stream, int32_t value) noexcept;
[[nodiscard]] int32_t writeUint64(Stream* stream, int32_t value) noexcept;
[[nodiscard]] int32_t writeUint32Time(Stream* stream, time_t timeValue) noexcept;

// Strings with a 32-bit length: 1..bufferSize bytes (readString32Opt also takes an empty one).
[[nodiscard]] int32_t readString32(Stream* stream, void* buffer, int32_t bufferSize,
                                   int32_t* length) noexcept;
[[nodiscard]] int32_t readString32Opt(Stream* stream, void* buffer, int32_t bufferSize,
                                      int32_t* length) noexcept;
// As readString32 with the 4-byte length kept in front of the string.
[[nodiscard]] int32_t readRawObject32(Stream* stream, void* buffer, int32_t bufferSize,
                                      int32_t* length) noexcept;
// Skip a 16- or 32-bit length and that many bytes (at most 16383).
[[nodiscard]] int32_t readUniversal16(Stream* stream) noexcept;
[[nodiscard]] int32_t readUniversal32(Stream* stream) noexcept;
[[nodiscard]] int32_t writeString32(Stream* stream, const void* data, int32_t length) noexcept;

// ---- SSH/TLS/PGP integers ----------------------------------------------------------------------

inline constexpr int32_t INTEGER_FORMAT_16U = 1;      // TLS: 16-bit byte count
inline constexpr int32_t INTEGER_FORMAT_16UBITS = 2;  // OpenPGP MPI: 16-bit bit count
inline constexpr int32_t INTEGER_FORMAT_32 = 3;       // SSH mpint: 32-bit length, sign byte

inline constexpr int32_t MAX_INTEGER_SIZE = 512;  // bytes of magnitude

// Integers as byte strings of minLength..maxLength bytes (0 < minLength < maxLength <= 512) with
// leading zeros dropped; buffer (maxLength bytes) may be null to skip the value. The Checked forms
// answer a too-short public value with QUIL_ERROR_NOSECURE; readInteger32Checked with the bounds
// 61..145 checks an encoded elliptic-curve point.
[[nodiscard]] int32_t readInteger16U(Stream* stream, void* buffer, int32_t* length,
                                     int32_t minLength, int32_t maxLength) noexcept;
[[nodiscard]] int32_t readInteger16Ubits(Stream* stream, void* buffer, int32_t* length,
                                         int32_t minLength, int32_t maxLength) noexcept;
[[nodiscard]] int32_t readInteger32(Stream* stream, void* buffer, int32_t* length,
                                    int32_t minLength, int32_t maxLength) noexcept;
[[nodiscard]] int32_t readInteger16UChecked(Stream* stream, void* buffer, int32_t* length,
                                            int32_t minLength, int32_t maxLength) noexcept;
[[nodiscard]] int32_t readInteger32Checked(Stream* stream, void* buffer, int32_t* length,
                                           int32_t minLength, int32_t maxLength) noexcept;

// Writers of 1..512 bytes; leading zeros are dropped and an all-zero value is refused.
[[nodiscard]] int32_t writeInteger16U(Stream* stream, const void* data, int32_t length) noexcept;
[[nodiscard]] int32_t writeInteger16Ubits(Stream* stream, const void* data,
                                          int32_t length) noexcept;
[[nodiscard]] int32_t writeInteger32(Stream* stream, const void* data, int32_t length) noexcept;

// The same integers as big numbers: the bytes are read as above, then imported with the bounds
// (bytes; bits for the 16Ubits forms, rounded up) and an optional exclusive upper bound. The
// Checked forms apply the short-key check and take no upper bound.
[[nodiscard]] int32_t readBignumInteger16U(Stream* stream, Bignum* bignum, int32_t minLength,
                                           int32_t maxLength, const Bignum* upperBound) noexcept;
[[nodiscard]] int32_t readBignumInteger32(Stream* stream, Bignum* bignum, int32_t minLength,
                                          int32_t maxLength, const Bignum* upperBound) noexcept;
[[nodiscard]] int32_t readBignumInteger16Ubits(Stream* stream, Bignum* bignum, int32_t minBits,
                                               int32_t maxBits, const Bignum* upperBound) noexcept;
[[nodiscard]] int32_t readBignumInteger16UChecked(Stream* stream, Bignum* bignum, int32_t minLength,
                                                  int32_t maxLength) noexcept;
[[nodiscard]] int32_t readBignumInteger32Checked(Stream* stream, Bignum* bignum, int32_t minLength,
                                                 int32_t maxLength) noexcept;
[[nodiscard]] int32_t readBignumInteger16UbitsChecked(Stream* stream, Bignum* bignum,
                                                      int32_t minBits, int32_t maxBits) noexcept;
// Writers of a non-zero big number of at most 512 bytes.
[[nodiscard]] int32_t writeBignumInteger16U(Stream* stream, const Bignum* bignum) noexcept;
[[nodiscard]] int32_t writeBignumInteger16Ubits(Stream* stream, const Bignum* bignum) noexcept;
[[nodiscard]] int32_t writeBignumInteger32(Stream* stream, const Bignum* bignum) noexcept;
// Encoded size of a big number in the SSH mpint form: length, sign byte when needed, magnitude.
[[nodiscard]] int32_t sizeofBignumInteger32(const Bignum* bignum) noexcept;

// ---- OpenPGP packet framing --------------------------------------------------------------------

inline constexpr int32_t PGP_CTB_COMPRESSED_INDEF = 0xA3;  // the one indefinite old-format CTB

// A packet header with a definite length in minLength..maxLength (maxLength <= 0x7FEFFFFE,
// minLength <= 16383); ctb and length may be null.
[[nodiscard]] int32_t pgpReadPacketHeader(Stream* stream, int32_t* ctb, int32_t* length,
                                          int32_t minLength, int32_t maxLength) noexcept;
// As above up to 0x7FEFFFFE, with partial lengths for compressed, encrypted, literal and
// integrity-protected data: QUIL_STATUS_SPECIAL with the first partial length.
[[nodiscard]] int32_t pgpReadPacketHeaderI(Stream* stream, int32_t* ctb, int32_t* length,
                                           int32_t minLength) noexcept;
// The next length inside a partial-length body; QUIL_STATUS_SPECIAL while partial.
[[nodiscard]] int32_t pgpReadPartialLength(Stream* stream, int32_t* length) noexcept;
// The length octets of an already-read CTB, for bodies of at most 16384 bytes.
[[nodiscard]] int32_t pgpReadShortLength(Stream* stream, int32_t* length, int32_t ctb) noexcept;
// New-format length octets of 1..0x7FEFFFFE.
[[nodiscard]] int32_t pgpWriteLength(Stream* stream, int32_t length) noexcept;
// New-format header of a packet type 1..19.
[[nodiscard]] int32_t pgpWritePacketHeader(Stream* stream, int32_t packetType,
                                           int32_t length) noexcept;

}  // namespace qv

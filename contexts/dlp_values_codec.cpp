// The (r, s) value pairs of DSA signatures and Elgamal ciphertexts in their three forms: a DER
// SEQUENCE of two INTEGERs, two OpenPGP MPIs, and SSH's fixed 20 + 20 bytes. Values read are
// bounded by value (0 < v < bound), never by length, so that short valid values pass.
#include <cstring>
#include <initializer_list>

#include "contexts/dlp_internal.h"
#include "encodings/asn1.h"
#include "encodings/encodings.h"
#include "streams/stream.h"

namespace qv {

namespace {

// Converts an (r, s) pair to bytes and back. encodeDLValues and decodeDLValues check their
// arguments, then branch on the format: DER and PGP go through a memory stream, SSH works directly
// on the bytes. Whatever the format, a value read is accepted through acceptValue, where its range
// is enforced. A decoder can fill r and then fail on s, so decodeDLValues clears both on error.
// installDLValuesCodec puts the two functions into a PkcInfo, from which the DSA and Elgamal code
// fetches them at run time.
constexpr int32_t SSH_VALUE_SIZE = 20;
constexpr int32_t SSH_PAIR_SIZE = 2 * SSH_VALUE_SIZE;
// Demanded for every format, so the eight bytes that encodeDLValues clears up front are there.
constexpr int32_t MIN_ENCODE_BUFFER = 40;
// A coarse floor applied before the format is looked at; the decoders then hold the exact length
// rules, such as 40 bytes for SSH.
constexpr int32_t MIN_DECODE_LENGTH = 32;
// Sizes the stack arrays below as well as limiting lengths, so a length must be compared with it
// before any read into them.
constexpr int32_t MAX_VALUE_BYTES = MAX_PKCSIZE;

// Names the formats one by one, because a range test would also admit any other number between
// them. encodeDLValues relies on this: what is neither SSH nor QUILVANE is written as PGP.
[[nodiscard]] bool isKnownFormat(int32_t format) noexcept {
  return format == QUIL_FORMAT_QUILVANE || format == QUIL_FORMAT_PGP || format == QUIL_IFORMAT_SSH;
}

// The value from big-endian bytes, refused unless 0 < v < bound.
[[nodiscard]] int32_t acceptValue(Bignum* value, const uint8_t* bytes, int32_t length,
                                  const Bignum* bound) noexcept {
  if (length < 1 || length > MAX_VALUE_BYTES) return QUIL_ERROR_BADDATA;
  if (BN_bin2bn(bytes, length, value) == nullptr) return QUIL_ERROR_INTERNAL;
  // The bound itself is refused: with bound q, the value q - 1 passes and q does not.
  if (BN_is_zero(value) || BN_ucmp(value, bound) >= 0) return QUIL_ERROR_BADDATA;
  return QUIL_OK;
}

// X.690 8.3.2: the content of an INTEGER is minimal, and a DSA or Elgamal value is positive.
[[nodiscard]] int32_t readDerValue(Stream* stream, Bignum* value, const Bignum* bound) noexcept {
  //   INTEGER
  int32_t length = 0;
  // Kept so that the size of the tag and length octets can be measured. For 20 content bytes
  // sizeofObject gives 22, so the header must be 2 bytes; a length written as 81 14 makes it 3 and
  // is refused.
  const int32_t start = stell(stream);
  int32_t status = readGenericHoleExt(stream, &length, 1, BER_INTEGER, LENGTH_NONZERO);
  if (statusError(status)) return QUIL_ERROR_BADDATA;
  // One byte more than the largest value, since a full-size value with its top bit set carries a
  // leading zero octet.
  if (length < 1 || length > MAX_VALUE_BYTES + 1) return QUIL_ERROR_BADDATA;
  // X.690 10.1: the length in the fewest octets.
  if (stell(stream) - start != sizeofObject(length) - length) return QUIL_ERROR_BADDATA;
  uint8_t bytes[MAX_VALUE_BYTES + 1];
  status = sread(stream, bytes, length);
  if (statusError(status)) return QUIL_ERROR_BADDATA;
  const bool negative = (bytes[0] & 0x80) != 0;
  // A leading zero is allowed just where it keeps the number positive: 00 80 is kept, 00 7F is
  // refused because 7F alone says the same.
  const bool padded = length > 1 && bytes[0] == 0 && (bytes[1] & 0x80) == 0;
  if (negative || padded) return QUIL_ERROR_BADDATA;
  // The sign octet is dropped before the import. Content of a single 00 becomes length 0 here,
  // which acceptValue refuses, so zero needs no test of its own.
  return bytes[0] == 0 ? acceptValue(value, bytes + 1, length - 1, bound)
                       : acceptValue(value, bytes, length, bound);
}

[[nodiscard]] int32_t decodeDer(const uint8_t* data, int32_t length, Bignum* r, Bignum* s,
                                const Bignum* bound) noexcept {
  Stream stream;
  sMemConnect(&stream, data, length);
  //   Dss-Sig-Value ::= SEQUENCE { r INTEGER, s INTEGER }  (RFC 3279 2.2.2)
  int32_t content = 0;
  int32_t status = readSequenceExt(&stream, &content, LENGTH_NONZERO);
  // The SEQUENCE must fill the data exactly and have a minimal header. With 46 content bytes the
  // whole input must be 48 bytes long.
  if (statusOK(status) &&
      (content != sMemDataLeft(&stream) || sizeofObject(content) != length)) {
    status = QUIL_ERROR_BADDATA;
  }
  if (statusOK(status)) status = readDerValue(&stream, r, bound);
  if (statusOK(status)) status = readDerValue(&stream, s, bound);
  // Nothing may follow the pair.
  if (statusOK(status) && sMemDataLeft(&stream) != 0) status = QUIL_ERROR_BADDATA;
  (void)sMemDisconnect(&stream);
  // Every failure is reported as bad data, an internal one from acceptValue included.
  return statusError(status) ? QUIL_ERROR_BADDATA : QUIL_OK;
}

// RFC 4880 3.2: an MPI is a two-octet bit count, then exactly the octets of a value of that
// many bits; a count that overstates the value is refused, so each pair has one encoding.
[[nodiscard]] int32_t readPgpValue(Stream* stream, Bignum* value, const Bignum* bound) noexcept {
  //   MPI: uint16 bit count, then the magnitude
  const int32_t high = sgetc(stream);
  const int32_t low = sgetc(stream);
  if (statusError(high) || statusError(low)) return QUIL_ERROR_BADDATA;
  const int32_t bits = (high << 8) | low;
  // Rounds up to whole octets: a count of 157 bits takes 20. The count can reach 65535, or 8192
  // octets, so the length is checked before the read into the stack array.
  const int32_t length = (bits + 7) / 8;
  if (bits < 1 || length > MAX_VALUE_BYTES) return QUIL_ERROR_BADDATA;
  uint8_t bytes[MAX_VALUE_BYTES];
  if (statusError(sread(stream, bytes, length))) return QUIL_ERROR_BADDATA;
  // The first octet must have just the bits left over from the full octets. For 157 bits that is
  // (157 - 1) % 8 + 1 = 5, so it lies in 10 to 1F hex; the same octet under a count of 160 is
  // refused.
  if (BN_num_bits_word(bytes[0]) != (bits - 1) % 8 + 1) return QUIL_ERROR_BADDATA;
  return acceptValue(value, bytes, length, bound);
}

[[nodiscard]] int32_t decodePgp(const uint8_t* data, int32_t length, Bignum* r, Bignum* s,
                                const Bignum* bound) noexcept {
  Stream stream;
  sMemConnect(&stream, data, length);
  int32_t status = QUIL_OK;
  // r comes first in the data, so the order of this list matters. After a failure the loop reads
  // nothing more and the first error stands.
  for (Bignum* value : {r, s}) {
    if (statusOK(status)) status = readPgpValue(&stream, value, bound);
  }
  if (statusOK(status) && sMemDataLeft(&stream) != 0) status = QUIL_ERROR_BADDATA;
  (void)sMemDisconnect(&stream);
  return statusError(status) ? QUIL_ERROR_BADDATA : QUIL_OK;
}

[[nodiscard]] int32_t decodeSsh(const uint8_t* data, int32_t length, Bignum* r, Bignum* s,
                                const Bignum* bound) noexcept {
  //   string "ssh-dss" signature blob: r || s, 20 bytes each (RFC 4253 6.6)
  if (length != SSH_PAIR_SIZE) return QUIL_ERROR_INTERNAL;
  // The halves have fixed width, so a short value arrives with leading zero bytes, which the
  // import to a number drops.
  int32_t status = acceptValue(r, data, SSH_VALUE_SIZE, bound);
  if (statusOK(status)) status = acceptValue(s, data + SSH_VALUE_SIZE, SSH_VALUE_SIZE, bound);
  return status;
}

[[nodiscard]] int32_t encodeDer(Stream* stream, const Bignum* r, const Bignum* s) noexcept {
  uint8_t bytes[2][MAX_VALUE_BYTES];
  int32_t lengths[2] = {};
  const Bignum* values[2] = {r, s};
  for (int32_t i = 0; i < 2; i++) {
    // BN_bn2bin is given no array size, so r and s must fit in MAX_VALUE_BYTES.
    lengths[i] = BN_bn2bin(values[i], bytes[i]);
    if (lengths[i] < 1) return QUIL_ERROR_INTERNAL;
  }
  // The SEQUENCE header is written before its content, so the size is worked out beforehand, with
  // room for sign octets. Two 160-bit values with the top bit set take 21 bytes each, 23 with
  // header, so content is 46.
  const int32_t content = sizeofObject(signedBignumSize(r)) + sizeofObject(signedBignumSize(s));
  int32_t status = writeSequence(stream, content);
  for (int32_t i = 0; i < 2 && statusOK(status); i++) {
    status = writeInteger(stream, bytes[i], lengths[i], TAG_DEFAULT);
  }
  std::memset(bytes, 0, sizeof(bytes));
  return status;
}

[[nodiscard]] int32_t encodeSsh(uint8_t* buffer, int32_t bufferSize, const Bignum* r,
                                const Bignum* s) noexcept {
  if (bufferSize < SSH_PAIR_SIZE) return QUIL_ERROR_OVERFLOW;
  const Bignum* values[2] = {r, s};
  for (int32_t i = 0; i < 2; i++) {
    const int32_t bytes = (BN_num_bits(values[i]) + 7) / 8;
    // SSH's DSA signatures carry 160-bit values only.
    if (bytes < 1 || bytes > SSH_VALUE_SIZE) return QUIL_ERROR_INTERNAL;
    // Each value is right-aligned in its half. One of 19 bytes starts at offset 1, after a zero
    // byte; without this padding the reader could not tell where s begins.
    uint8_t* half = buffer + i * SSH_VALUE_SIZE;
    std::memset(half, 0, SSH_VALUE_SIZE);
    if (BN_bn2bin(values[i], half + (SSH_VALUE_SIZE - bytes)) != bytes) return QUIL_ERROR_INTERNAL;
  }
  return QUIL_OK;
}

}  // namespace

int32_t encodeDLValues(uint8_t* buffer, int32_t bufferSize, int32_t* length, const Bignum* r,
                       const Bignum* s, int32_t format) noexcept {
  // Zeroed before the checks, so a caller finds length 0 after any failure. Callers may pass the
  // variable that also supplied bufferSize, as that was passed by value.
  if (length != nullptr) *length = 0;
  if (buffer == nullptr || length == nullptr || bufferSize < MIN_ENCODE_BUFFER ||
      bufferSize > MAX_INTLENGTH_SHORT || format < 1 || format > QUIL_IFORMAT_SSH ||
      !isKnownFormat(format) || !sanityCheckBignum(r) || !sanityCheckBignum(s) ||
      BN_is_zero(r) || BN_is_zero(s)) {
    return QUIL_ERROR_INTERNAL;
  }
  std::memset(buffer, 0, 8);
  if (format == QUIL_IFORMAT_SSH) {
    const int32_t status = encodeSsh(buffer, bufferSize, r, s);
    if (statusOK(status)) *length = SSH_PAIR_SIZE;
    return status;
  }
  Stream stream;
  sMemOpen(&stream, buffer, bufferSize);
  // DER writes both values in one call; for PGP this writes r, and s follows below if that
  // succeeded.
  int32_t status = format == QUIL_FORMAT_QUILVANE ? encodeDer(&stream, r, s)
                                                  : writeBignumInteger16Ubits(&stream, r);
  if (statusOK(status) && format == QUIL_FORMAT_PGP) {
    status = writeBignumInteger16Ubits(&stream, s);
  }
  // The position is read while the stream is still connected, and becomes the encoded length.
  if (statusOK(status)) *length = stell(&stream);
  (void)sMemDisconnect(&stream);
  return status;
}

int32_t decodeDLValues(const uint8_t* data, int32_t length, Bignum* r, Bignum* s,
                       const Bignum* upperBound, int32_t format) noexcept {
  if (data == nullptr || length < MIN_DECODE_LENGTH || length > MAX_INTLENGTH_SHORT ||
      format < 1 || format > QUIL_IFORMAT_SSH || !isKnownFormat(format) ||
      !sanityCheckBignum(r) || !sanityCheckBignum(s) || !sanityCheckBignum(upperBound) ||
      BN_is_zero(upperBound)) {
    return QUIL_ERROR_INTERNAL;
  }
  // Old contents are dropped before decoding, so r and s never mix an earlier pair with a new one.
  BN_clear(r);
  BN_clear(s);
  int32_t status = QUIL_ERROR_INTERNAL;
  switch (format) {
    case QUIL_FORMAT_QUILVANE:
      status = decodeDer(data, length, r, s, upperBound);
      break;
    case QUIL_FORMAT_PGP:
      status = decodePgp(data, length, r, s, upperBound);
      break;
    case QUIL_IFORMAT_SSH:
      status = decodeSsh(data, length, r, s, upperBound);
      break;
    default:
      break;
  }
  if (statusError(status)) {
    BN_clear(r);
    BN_clear(s);
  }
  return status;
}

// Fills a slot only if it is empty, and looks at the two separately, so a function already
// installed stays in place.
void installDLValuesCodec(PkcInfo* pkc) noexcept {
  if (pkc == nullptr) return;
  if (checkedGet(pkc->encodeDLValuesFunction) == nullptr) {
    setChecked(pkc->encodeDLValuesFunction, encodeDLValues);
  }
  if (checkedGet(pkc->decodeDLValuesFunction) == nullptr) {
    setChecked(pkc->decodeDLValuesFunction, decodeDLValues);
  }
}

}  // namespace qv

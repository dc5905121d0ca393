// OpenPGP signature records (RFC 4880 5.2, 5.4): the value MPIs written for the packet that the
// OpenPGP layer builds, the whole signature packet read with both subpacket areas, and the
// one-pass signature packet.
#include <cstring>

#include "encodings/algoid.h"
#include "encodings/encodings.h"
#include "mechanisms/keyex_records.h"
#include "mechanisms/sig_record.h"

namespace qv {
namespace {

// Parses signature and one-pass signature packets into a query record, and writes bare signature
// values. Both readers go through beginPacket, which clears the record, reads the header and fixes
// the packet's size; at the end they require the stream to stand exactly at that size. For a full
// signature the version byte selects the header parser, which must set the key algorithm before
// readSignatureValues can choose a value layout. Positions are stored relative to the packet's
// first byte. One SubpacketState spans the hashed and the unhashed area, so the order in which
// they are read matters.
constexpr int32_t PGP_PACKET_SIGNATURE = 2;
constexpr int32_t PGP_PACKET_ONEPASS_SIG = 4;
constexpr int32_t PGP_KEYID_SIZE = 8;
constexpr int32_t kMaxSubpacketArea = 2048;
constexpr int32_t kMaxSubpackets = 29;
// In bytes, after skipMpi has rounded the bit count up. The smallest RSA value that passes has
// 1001 bits: (1001 + 7) / 8 = 126, while 1000 bits give 125.
constexpr int32_t kMinRsaValue = 126, kMaxRsaValue = 512;
// DSA r and s are as long as q: 20 bytes for a 160-bit q, 32 for the 256-bit q of larger keys.
constexpr int32_t kMinDlpValue = 16, kMaxDlpValue = 32;

// Subpacket types (RFC 4880 5.2.3.1).
constexpr int32_t SUBPACKET_CREATION_TIME = 2;
constexpr int32_t SUBPACKET_ISSUER = 16;
constexpr int32_t SUBPACKET_NOTATION = 20;
constexpr int32_t SUBPACKET_CRITICAL = 0x80;
constexpr char kIAndSName[] = "issuerAndSerialNumber";
constexpr int32_t kIAndSNameLength = sizeof(kIAndSName) - 1;
constexpr int32_t kMinIAndS = 16, kMaxIAndS = 2048;

// What a packet header gives: its kind, and the packet's end.
struct PgpPacket {
  int32_t type;
  int32_t version;  // 4 for a new-format header, else 2
  int32_t size;     // header and body
};

// Clears the query record and reads the header of a packet of the expected type.
[[nodiscard]] int32_t beginPacket(Stream* stream, QueryInfo* queryInfo, int32_t expectedType,
                                  int32_t* start, PgpPacket* packet) noexcept {
  int32_t status = beginSigRead(stream, queryInfo, start);
  if (statusError(status)) return status;
  int32_t ctb = 0, length = 0;
  status = pgpReadPacketHeader(stream, &ctb, &length, 8, MAX_INTLENGTH);
  if (statusError(status)) return status;
  packet->type = pgpPacketTag(ctb);
  // A new-format header byte has both top bits set, an old-format one only the highest.
  packet->version = (ctb & 0xC0) == 0xC0 ? 4 : 2;
  // The whole body must already be in the stream. This test precedes the type test, so a truncated
  // packet of another type reports underflow, not bad data.
  if (sMemDataLeft(stream) < length) return QUIL_ERROR_UNDERFLOW;
  // The stream now stands after the header, so the difference from start is the header's size. A
  // 2-byte header and a 70-byte body give 72.
  packet->size = stell(stream) - *start + length;
  if (packet->type != expectedType) return sSetError(stream, QUIL_ERROR_BADDATA);
  queryInfo->formatType = QUIL_FORMAT_PGP;
  queryInfo->objectSize = packet->size;
  return QUIL_OK;
}

// A subpacket length (RFC 4880 5.2.3.1): one, two or five octets; it counts the type byte.
[[nodiscard]] int32_t readSubpacketLength(Stream* stream, int32_t* length) noexcept {
  const int32_t first = sgetc(stream);
  if (statusError(first)) return first;
  if (first < 192) {
    *length = first;
  } else if (first < 255) {
    const int32_t second = sgetc(stream);
    if (statusError(second)) return second;
    *length = ((first - 192) << 8) + second + 192;
  } else {
    *length = readUint32(stream);
    if (statusError(*length)) return *length;
  }
  // Zero is refused because the type byte is counted, which also keeps the caller's length - 1
  // from going negative.
  return *length > 0 ? QUIL_OK : sSetError(stream, QUIL_ERROR_BADDATA);
}

// What has been found so far in both areas together. readV4Header requires both flags once the
// second area is read.
struct SubpacketState {
  bool creationTime;
  bool keyID;
};

// Notation data: flags(4), name length(2), value length(2), name, value. Returns whether the
// name is the issuerAndSerialNumber one, after noting its value.
[[nodiscard]] int32_t readNotation(Stream* stream, int32_t bodyLength, int32_t start,
                                   QueryInfo* queryInfo, bool* isIAndS) noexcept {
  *isIAndS = false;
  uint8_t flags[4];
  int32_t status = sread(stream, flags, 4);
  if (statusError(status)) return status;
  const int32_t nameLength = readUint16(stream);
  const int32_t valueLength = readUint16(stream);
  if (statusError(nameLength)) return nameLength;
  if (statusError(valueLength)) return valueLength;
  // The 8 fixed bytes, the name and the value must fill the body exactly. The 21-byte
  // issuerAndSerialNumber name with a 100-byte value needs a body of 129. The 255 limit also keeps
  // the name inside its buffer.
  if (nameLength < 1 || nameLength > 255 || valueLength < 1 ||
      valueLength > MAX_INTLENGTH_SHORT || 8 + nameLength + valueLength != bodyLength) {
    return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  char name[255];
  status = sread(stream, name, nameLength);
  if (statusError(status)) return status;
  *isIAndS = nameLength == kIAndSNameLength && std::memcmp(name, kIAndSName, kIAndSNameLength) == 0;
  // Only the position and length are noted, not the bytes. A value outside 16..2048 is passed over
  // without being recorded.
  if (*isIAndS && valueLength >= kMinIAndS && valueLength <= kMaxIAndS) {
    queryInfo->iAndSStart = stell(stream) - start;
    queryInfo->iAndSLength = valueLength;
  }
  // The value is skipped whether or not the name matched, so the stream ends at the next
  // subpacket.
  return sSkip(stream, valueLength, MAX_INTLENGTH_SHORT);
}

// One subpacket area. A critical subpacket that isn't understood rejects the signature (RFC 4880
// 5.2.3.1): skipping a critical expiry or policy would let it constrain nothing.
[[nodiscard]] int32_t readSignatureSubpackets(Stream* stream, int32_t areaLength, bool hashed,
                                              int32_t start, QueryInfo* queryInfo,
                                              SubpacketState* state) noexcept {
  // An area of length 0 is valid here: the loop doesn't run and the closing position check holds.
  const int32_t end = stell(stream) + areaLength;
  int32_t count = 0;
  while (stell(stream) < end) {
    // The limit applies to each area separately, since count restarts with every call. The 30th
    // subpacket is refused.
    if (++count > kMaxSubpackets) return sSetError(stream, QUIL_ERROR_BADDATA);
    int32_t length = 0;
    int32_t status = readSubpacketLength(stream, &length);
    if (statusError(status)) return status;
    // A subpacket may not run past its own area. Without this, a length in the hashed area could
    // take in bytes of the unhashed area or of the signature values.
    if (length > end - stell(stream)) return sSetError(stream, QUIL_ERROR_BADDATA);
    const int32_t typeByte = sgetc(stream);
    if (statusError(typeByte)) return typeByte;
    // The top bit of the type byte is the critical flag, so 0x90 is a critical issuer subpacket,
    // type 16.
    const int32_t type = typeByte & ~SUBPACKET_CRITICAL;
    const bool critical = (typeByte & SUBPACKET_CRITICAL) != 0;
    const int32_t bodyLength = length - 1;
    switch (type) {
      case SUBPACKET_CREATION_TIME:
        if (bodyLength != 4) return sSetError(stream, QUIL_ERROR_BADDATA);
        status = sSkip(stream, 4, 4);
        // A creation time counts only in the hashed area, because the signature doesn't cover the
        // unhashed one. One found there is still checked for length and skipped.
        if (hashed) state->creationTime = true;
        break;
      case SUBPACKET_ISSUER:
        if (bodyLength != PGP_KEYID_SIZE) return sSetError(stream, QUIL_ERROR_BADDATA);
        // The first issuer wins. As the hashed area is read first, an unhashed issuer can't
        // replace a key ID that the signature covers.
        if (state->keyID) {
          status = sSkip(stream, PGP_KEYID_SIZE, PGP_KEYID_SIZE);
        } else {
          status = sread(stream, queryInfo->keyID, PGP_KEYID_SIZE);
          queryInfo->keyIDlength = PGP_KEYID_SIZE;
          state->keyID = true;
        }
        break;
      case SUBPACKET_NOTATION: {
        bool isIAndS = false;
        status = readNotation(stream, bodyLength, start, queryInfo, &isIAndS);
        // The name is known only after the notation has been read, so the critical test comes here
        // and not before the call.
        if (statusOK(status) && critical && !isIAndS) status = QUIL_ERROR_NOTAVAIL;
        break;
      }
      default:
        if (critical) return QUIL_ERROR_NOTAVAIL;
        // A subpacket may be its type byte alone.
        if (bodyLength > 0) status = sSkip(stream, bodyLength, MAX_INTLENGTH_SHORT);
        break;
    }
    if (statusError(status)) return status;
  }
  return stell(stream) == end ? QUIL_OK : sSetError(stream, QUIL_ERROR_BADDATA);
}

// Key algorithm first, then hash, as in version 2 to 4 signatures. The one-pass packet has them
// the other way round, so its reader can't use this.
[[nodiscard]] int32_t readAlgorithms(Stream* stream, QueryInfo* queryInfo) noexcept {
  int32_t status = readPgpAlgo(stream, &queryInfo->keyAlgo, &queryInfo->keyAlgoParam,
                               PGP_CLASS_SIGNATURE);
  if (statusOK(status)) {
    status = readPgpAlgo(stream, &queryInfo->hashAlgo, &queryInfo->hashAlgoParam, PGP_CLASS_HASH);
  }
  return status;
}

// Version 4: type, algorithms, the hashed area (which the hash covers from the version byte on),
// the unhashed area, the 2-byte check value.
[[nodiscard]] int32_t readV4Header(Stream* stream, int32_t start, QueryInfo* queryInfo) noexcept {
  queryInfo->version = 4;
  // readPgpSignature has already consumed the version byte, so the 1 steps back to include it.
  queryInfo->attributeStart = stell(stream) - start - 1;
  int32_t status = sgetc(stream);  // signature type
  if (statusOK(status)) status = readAlgorithms(stream, queryInfo);
  if (statusError(status)) return status;
  SubpacketState state{false, false};
  const int32_t hashedLength = readUint16(stream);
  if (statusError(hashedLength)) return hashedLength;
  if (hashedLength > kMaxSubpacketArea) return sSetError(stream, QUIL_ERROR_BADDATA);
  // The 6 bytes are version, type, two algorithms and the 2-byte area length. After a 2-byte
  // packet header, an area of 6 bytes gives attributeStart 2 and attributeLength 12, and the
  // unhashed part starts at 14.
  queryInfo->attributeLength = 6 + hashedLength;
  status = readSignatureSubpackets(stream, hashedLength, true, start, queryInfo, &state);
  if (statusError(status)) return status;
  queryInfo->unauthAttributeStart = stell(stream) - start;
  const int32_t unhashedLength = readUint16(stream);
  if (statusError(unhashedLength)) return unhashedLength;
  if (unhashedLength > kMaxSubpacketArea) return sSetError(stream, QUIL_ERROR_BADDATA);
  // The range starts at the area's length field, so its 2 bytes are counted too.
  queryInfo->unauthAttributeLength = unhashedLength + 2;
  status = readSignatureSubpackets(stream, unhashedLength, false, start, queryInfo, &state);
  if (statusError(status)) return status;
  // Can be tested only now, since the key ID may come from either area. The packet is well formed
  // at this point, so the status is QUIL_ERROR_INVALID and not bad data.
  if (!state.creationTime || !state.keyID) return QUIL_ERROR_INVALID;
  return sSkip(stream, 2, 2);
}

// Versions 2 and 3: the 5 hashed bytes (type, creation time), key ID, algorithms, check value.
[[nodiscard]] int32_t readV3Header(Stream* stream, int32_t start, QueryInfo* queryInfo) noexcept {
  // Version 3 packets are recorded as 2 as well, so a caller can't tell the two apart from this
  // field.
  queryInfo->version = 2;
  // This byte is the length of the hashed material, which is fixed at 5. It isn't hashed itself,
  // so attributeStart is taken after it.
  if (sgetc(stream) != 5) return sSetError(stream, QUIL_ERROR_BADDATA);
  queryInfo->attributeStart = stell(stream) - start;
  queryInfo->attributeLength = 5;
  int32_t status = sSkip(stream, 5, 5);
  if (statusOK(status)) status = sread(stream, queryInfo->keyID, PGP_KEYID_SIZE);
  if (statusOK(status)) {
    queryInfo->keyIDlength = PGP_KEYID_SIZE;
    status = readAlgorithms(stream, queryInfo);
  }
  if (statusOK(status)) status = sSkip(stream, 2, 2);
  return status;
}

// An MPI's bit count, then value bytes in min..max.
[[nodiscard]] int32_t skipMpi(Stream* stream, int32_t minLength, int32_t maxLength,
                              int32_t* valueLength) noexcept {
  const int32_t bits = readUint16(stream);
  if (statusError(bits)) return bits;
  *valueLength = (bits + 7) / 8;
  if (*valueLength < minLength || *valueLength > maxLength) {
    return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  return sSkip(stream, *valueLength, maxLength);
}

[[nodiscard]] int32_t readSignatureValues(Stream* stream, int32_t start,
                                          QueryInfo* queryInfo) noexcept {
  int32_t length = 0, second = 0;
  // Taken before any bit count is read, since the two layouts below measure from it differently.
  const int32_t mpiStart = stell(stream) - start;
  int32_t status = QUIL_OK;
  switch (queryInfo->keyAlgo) {
    case QUIL_ALGO_RSA:
      status = skipMpi(stream, kMinRsaValue, kMaxRsaValue, &length);
      // For RSA the recorded value leaves out the 2-byte bit count and is the bare integer.
      queryInfo->dataStart = mpiStart + 2;
      queryInfo->dataLength = length;
      return status;
    case QUIL_ALGO_DSA:
      status = skipMpi(stream, kMinDlpValue, kMaxDlpValue, &length);
      if (statusOK(status)) status = skipMpi(stream, kMinDlpValue, kMaxDlpValue, &second);
      queryInfo->dataStart = mpiStart;
      // For DSA the range covers both MPIs with their bit counts, the form in which
      // writePgpSignature takes such values. Two 20-byte numbers give 2 + 20 + 2 + 20 = 44.
      queryInfo->dataLength = stell(stream) - start - mpiStart;
      return status;
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace

int32_t writePgpSignature(Stream* stream, int32_t /*key*/, int32_t /*hashAlgo*/,
                          int32_t /*hashSize*/, int32_t sigAlgo, const uint8_t* signature,
                          int32_t signatureLength) noexcept {
  // Public-key algorithms lie in 100..199. The key and hash arguments are ignored, because only
  // the value is written here.
  if (sigAlgo < 100 || sigAlgo > 199 ||
      !validSigValue(signature, signatureLength, SIG_MIN_PGP_VALUE)) {
    return QUIL_ERROR_INTERNAL;
  }
  // Discrete-log values already come as the two MPIs.
  if (sigAlgo != QUIL_ALGO_RSA) return swrite(stream, signature, signatureLength);
  // An RSA value comes as bare bytes and gets its bit count here, matching what skipMpi reads
  // back.
  return writeInteger16Ubits(stream, signature, signatureLength);
}

int32_t readPgpSignature(Stream* stream, QueryInfo* queryInfo) noexcept {
  int32_t start = 0;
  PgpPacket packet{};
  int32_t status = beginPacket(stream, queryInfo, PGP_PACKET_SIGNATURE, &start, &packet);
  if (statusError(status)) return status;
  const int32_t version = sgetc(stream);
  if (statusError(version)) return version;
  if (version < 2 || version > 4) return sSetError(stream, QUIL_ERROR_BADDATA);
  queryInfo->objectType = QUIL_OBJECT_SIGNATURE;
  // Versions 2 and 3 share one layout. Both parsers leave the stream at the first MPI.
  status = version == 4 ? readV4Header(stream, start, queryInfo)
                        : readV3Header(stream, start, queryInfo);
  if (statusOK(status)) status = readSignatureValues(stream, start, queryInfo);
  if (statusError(status)) return status;
  // Bytes left over between the last MPI and the packet's declared end make the packet malformed.
  return stell(stream) - start == packet.size ? QUIL_OK : sSetError(stream, QUIL_ERROR_BADDATA);
}

int32_t readPgpOnepassSigPacket(Stream* stream, QueryInfo* queryInfo) noexcept {
  int32_t start = 0;
  PgpPacket packet{};
  int32_t status = beginPacket(stream, queryInfo, PGP_PACKET_ONEPASS_SIG, &start, &packet);
  if (statusError(status)) return status;
  //   version(1) = 3, type(1), hash algorithm(1), public-key algorithm(1), key ID(8), nested(1)
  if (sgetc(stream) != 3) return sSetError(stream, QUIL_ERROR_BADDATA);
  // The packet's own version byte is 3, but the record gets 4.
  queryInfo->version = 4;
  status = sgetc(stream);
  if (statusOK(status)) {
    status = readPgpAlgo(stream, &queryInfo->hashAlgo, &queryInfo->hashAlgoParam, PGP_CLASS_HASH);
  }
  if (statusOK(status)) {
    status = readPgpAlgo(stream, &queryInfo->keyAlgo, &queryInfo->keyAlgoParam,
                         PGP_CLASS_SIGNATURE);
  }
  queryInfo->objectType = QUIL_OBJECT_SIGNATURE;
  if (statusOK(status)) status = sread(stream, queryInfo->keyID, PGP_KEYID_SIZE);
  if (statusError(status)) return status;
  queryInfo->keyIDlength = PGP_KEYID_SIZE;
  // Only a nested flag of 1 is accepted, so a one-pass packet followed by another for the same
  // data is refused.
  if (sgetc(stream) != 1) return sSetError(stream, QUIL_ERROR_BADDATA);
  return stell(stream) - start == packet.size ? QUIL_OK : sSetError(stream, QUIL_ERROR_BADDATA);
}

}  // namespace qv

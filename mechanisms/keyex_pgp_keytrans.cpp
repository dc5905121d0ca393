// The OpenPGP public-key session key packet, RFC 4880 5.1:
//   version (3), 8-byte key ID, public-key algorithm, then RSA m^e mod n as one MPI, or
//   Elgamal g^k and m * y^k as two MPIs.
#include <cstring>

#include "core/kernel/kernel.h"
#include "encodings/algoid.h"
#include "encodings/encodings.h"
#include "mechanisms/keyex_records.h"

namespace qv {

namespace {

// Writes and reads the OpenPGP packet that carries a session key encrypted under an RSA or Elgamal
// public key. The writer gets the algorithm and key ID from the context, then emits header, fixed
// fields and wrapped value in body order. The reader consumes the same order and records where the
// value lies, as offsets from the packet's first byte, without copying it. RSA and Elgamal differ
// in who supplies the MPI bit counts, so both directions branch on the algorithm.
inline constexpr int32_t PGP_PACKET_PKESK = 1;
inline constexpr int32_t PKESK_VERSION = 3;
inline constexpr int32_t PKESK_OLD_VERSION = 2;
inline constexpr int32_t PGP_KEYID_SIZE = 8;
inline constexpr int32_t PKESK_FIXED = 1 + PGP_KEYID_SIZE + 1;
inline constexpr int32_t MIN_MPI = 126;
inline constexpr int32_t MAX_MPI = 512;

// The number of significant bits of a big-endian value.
[[nodiscard]] int32_t bitCount(const uint8_t* value, int32_t length) noexcept {
  // Leading zero bytes don't count: 01 00 gives (2 - 0 - 1) * 8 + 1 = 9 bits, and an all-zero or
  // empty value gives 0.
  int32_t i = 0;
  while (i < length && value[i] == 0) i++;
  if (i == length) return 0;
  int32_t bits = 0;
  for (int32_t top = value[i]; top != 0; top >>= 1) bits++;
  return (length - i - 1) * 8 + bits;
}

// One MPI of MIN_MPI..MAX_MPI value bytes; *valueStart is where its value begins.
[[nodiscard]] int32_t readMpi(Stream* stream, int32_t* valueStart, int32_t* valueLength) noexcept {
  const int32_t high = sgetc(stream);
  const int32_t low = sgetc(stream);
  if (statusError(high)) return high;
  if (statusError(low)) return low;
  // The prefix counts bits, so it is rounded up to bytes. 256 is a multiple of 8, so the low byte
  // alone decides the remainder: 03 F9 is 1017 bits, 127 whole bytes plus one, 128.
  const int32_t length = ((high << 8) | low) / 8 + ((low & 7) != 0 ? 1 : 0);
  if (length < MIN_MPI || length > MAX_MPI) return sSetError(stream, QUIL_ERROR_BADDATA);
  *valueStart = stell(stream);
  *valueLength = length;
  return sSkip(stream, length, MAX_MPI);
}

}  // namespace

int32_t writePgpKeytrans(Stream* stream, int32_t pkcContext, const void* wrapped,
                         int32_t wrappedLength, const void* iAndS, int32_t iAndSLength) noexcept {
  // The issuer-and-serial pair is there only to fit WriteKeytransFunction; this packet names its
  // key by key ID, so passing one is a caller error.
  if (pkcContext < 2 || pkcContext >= MAX_NO_OBJECTS || wrapped == nullptr ||
      wrappedLength < KEYEX_MIN_PKC_WRAPPED || wrappedLength > MAX_INTLENGTH_SHORT ||
      iAndS != nullptr || iAndSLength != 0) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  int32_t algo = 0, pgpAlgo = 0;
  int32_t status = krnlSendMessage(pkcContext, internalMessage(MSG_GET_ATTRIBUTE), &algo,
                                   QUIL_ATTR_CTX_ALGO);
  // Both context queries come before the first write, so a failure here leaves no partial packet
  // in the stream.
  if (statusError(status)) return status;
  uint8_t keyID[PGP_KEYID_SIZE];
  MessageData msgData;
  setMessageData(&msgData, keyID, PGP_KEYID_SIZE);
  status = krnlSendMessage(pkcContext, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                           QUIL_IATTR_KEYID_OPENPGP);
  if (statusError(status)) return status;
  if ((algo != QUIL_ALGO_RSA && algo != QUIL_ALGO_ELGAMAL) ||
      statusError(quilvaneToPgpAlgo(algo, 0, &pgpAlgo))) {
    return QUIL_ERROR_INTERNAL;
  }
  const auto* value = static_cast<const uint8_t*>(wrapped);
  const bool rsa = algo == QUIL_ALGO_RSA;
  // An RSA wrap is a bare number and needs two more bytes for its bit count: 256 bytes give a body
  // of 10 + 256 + 2 = 268. An Elgamal wrap already contains both counts.
  status = pgpWritePacketHeader(stream, PGP_PACKET_PKESK,
                                PKESK_FIXED + wrappedLength + (rsa ? 2 : 0));
  if (statusOK(status)) status = sputc(stream, PKESK_VERSION);
  if (statusOK(status)) status = swrite(stream, keyID, PGP_KEYID_SIZE);
  if (statusOK(status)) status = sputc(stream, pgpAlgo);
  if (statusOK(status) && rsa) {
    const int32_t bits = bitCount(value, wrappedLength);
    status = sputc(stream, (bits >> 8) & 0xFF);
    if (statusOK(status)) status = sputc(stream, bits & 0xFF);
  }
  if (statusOK(status)) status = swrite(stream, value, wrappedLength);
  return status;
}

int32_t readPgpKeytrans(Stream* stream, QueryInfo* queryInfo) noexcept {
  std::memset(queryInfo, 0, sizeof(QueryInfo));
  const int32_t start = stell(stream);
  if (start < 0 || start > MAX_BUFFER_SIZE) return sSetError(stream, QUIL_ERROR_INTERNAL);
  int32_t ctb = 0, length = 0;
  // The smallest body is the 10 fixed bytes, a 2-byte bit count and the shortest MPI, 138 in all.
  int32_t status = pgpReadPacketHeader(stream, &ctb, &length, PKESK_FIXED + 2 + MIN_MPI,
                                       KEYEX_MAX_SKIP);
  if (statusError(status)) return status;
  // Either header format passes: C1 and 84 both yield tag 1.
  if (pgpPacketTag(ctb) != PGP_PACKET_PKESK) return sSetError(stream, QUIL_ERROR_BADDATA);
  const int32_t bodyStart = stell(stream);
  queryInfo->formatType = QUIL_FORMAT_PGP;
  queryInfo->objectSize = bodyStart - start + length;
  const int32_t version = sgetc(stream);
  if (statusError(version)) return version;
  if (version != PKESK_VERSION && version != PKESK_OLD_VERSION) {
    return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  // This isn't the packet's own number: packet version 2 is reported as 2, packet version 3 as 4.
  queryInfo->version = version == PKESK_OLD_VERSION ? 2 : 4;
  status = sread(stream, queryInfo->keyID, PGP_KEYID_SIZE);
  if (statusError(status)) return status;
  queryInfo->keyIDlength = PGP_KEYID_SIZE;
  status = readPgpAlgo(stream, &queryInfo->keyAlgo, nullptr, PGP_CLASS_ENCRYPTION);
  if (statusError(status)) return status;
  int32_t valueStart = 0, valueLength = 0;
  if (queryInfo->keyAlgo == QUIL_ALGO_RSA) {
    status = readMpi(stream, &valueStart, &valueLength);
    // RSA data starts after the bit count, so the range holds just the number.
    queryInfo->dataStart = valueStart - start;
    queryInfo->dataLength = valueLength;
  } else if (queryInfo->keyAlgo == QUIL_ALGO_ELGAMAL) {
    const int32_t first = stell(stream);
    status = readMpi(stream, &valueStart, &valueLength);
    // The second call overwrites the first MPI's position; the calls serve to check and step over
    // both. The range reported runs from the first bit count to the end, so two 128-byte values
    // give 260.
    if (statusOK(status)) status = readMpi(stream, &valueStart, &valueLength);
    queryInfo->dataStart = first - start;
    queryInfo->dataLength = stell(stream) - first;
  } else {
    // An algorithm that readPgpAlgo accepted but no branch handles is an internal error, not bad
    // data.
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  if (statusError(status)) return status;
  // RFC 4880 5.1: the MPIs fill the body exactly.
  if (stell(stream) - bodyStart != length) return sSetError(stream, QUIL_ERROR_BADDATA);
  return QUIL_OK;
}

}  // namespace qv

// The signed part of a version 4 signature packet: type and algorithms, then the hashed area with
// the creation time, the issuer key ID, the caller's subpackets and, when the key has one, its
// issuerAndSerialNumber as a notation; the unhashed area stays empty.
#include <cstring>

#include "core/kernel/kernel.h"
#include "core/services/services.h"
#include "encodings/algoid.h"
#include "encodings/encodings.h"
#include "mechanisms/sig_pgp.h"
#include "mechanisms/sig_record.h"
#include "mechanisms/sig_sign.h"

namespace qv {
namespace {

constexpr int32_t kSigVersion = 4;
constexpr int32_t kMaxSigType = 80;
constexpr int32_t kKeyIDSize = 8;
constexpr int32_t SUBPACKET_CREATION_TIME = 2;
constexpr int32_t SUBPACKET_ISSUER = 16;
constexpr int32_t SUBPACKET_NOTATION = 20;
// 6 is a length byte, a type byte and a four-byte time; 2 is the issuer subpacket's length and
// type bytes. The sum is 16 and must match what writePgpSigPacketHeader writes.
constexpr int32_t kFixedSubpackets = 6 + 2 + kKeyIDSize;  // creation time, issuer
constexpr char kIAndSName[] = "issuerAndSerialNumber";
// Leaves out the terminating NUL, giving 21; the packet carries the name by length alone.
constexpr int32_t kIAndSNameLength = sizeof(kIAndSName) - 1;
// type, flags, name and value lengths, name
constexpr int32_t kNotationFixed = 1 + 4 + 2 + 2 + kIAndSNameLength;
// 5 is the longest form of a subpacket length, so 5 + 30 = 35 bytes hold the header for a value of
// whatever size.
constexpr int32_t kNotationHeaderMax = 5 + kNotationFixed;

// The notation subpacket up to its value, whose length is m.
[[nodiscard]] int32_t writeNotationHeader(uint8_t* buffer, int32_t iAndSLength,
                                          int32_t* length) noexcept {
  Stream stream;
  sMemOpen(&stream, buffer, kNotationHeaderMax);
  // The length counts everything after itself, value included: for a 100-byte value it is 30 + 100
  // = 130, which takes one byte, so this header is 31 bytes.
  int32_t status = pgpWriteLength(&stream, kNotationFixed + iAndSLength);
  if (statusOK(status)) status = sputc(&stream, SUBPACKET_NOTATION);
  if (statusOK(status)) status = writeUint32(&stream, 0);  // flags: not human-readable
  if (statusOK(status)) status = writeUint16(&stream, kIAndSNameLength);
  if (statusOK(status)) status = writeUint16(&stream, iAndSLength);
  if (statusOK(status)) status = swrite(&stream, kIAndSName, kIAndSNameLength);
  *length = stell(&stream);
  (void)sMemDisconnect(&stream);
  return status;
}

struct PgpSigAlgos {
  int32_t pgpKeyAlgo, pgpHashAlgo;
};

// Maps the hash and the key to their OpenPGP algorithm numbers. Argument faults name the context
// at fault: NUM1 for the signing key, NUM2 for the hash, as does an algorithm that has no OpenPGP
// number.
[[nodiscard]] int32_t getPgpSigAlgos(int32_t signContext, int32_t hashContext,
                                     PgpSigAlgos* algos) noexcept {
  int32_t hashAlgo = 0, hashSize = 0;
  int32_t status = getSigHashParams(hashContext, &hashAlgo, &hashSize);
  if (statusError(status)) return isArgError(status) ? QUIL_ARGERROR_NUM2 : status;
  // Only SHA-2 needs its size to pick a number; the others pass 0.
  if (statusError(quilvaneToPgpAlgo(hashAlgo, hashAlgo == QUIL_ALGO_SHA2 ? hashSize : 0,
                                    &algos->pgpHashAlgo))) {
    return QUIL_ARGERROR_NUM2;
  }
  int32_t keyAlgo = 0;
  status = krnlSendMessage(signContext, internalMessage(MSG_GET_ATTRIBUTE), &keyAlgo,
                           QUIL_ATTR_CTX_ALGO);
  if (statusError(status)) return isArgError(status) ? QUIL_ARGERROR_NUM1 : status;
  if (statusError(quilvaneToPgpAlgo(keyAlgo, 0, &algos->pgpKeyAlgo))) return QUIL_ARGERROR_NUM1;
  return QUIL_OK;
}

// The issuerAndSerialNumber value read from the key straight into its place in the packet.
[[nodiscard]] int32_t writeIAndSValue(Stream* stream, int32_t signContext,
                                      int32_t iAndSLength) noexcept {
  // In a length query there is no memory to read into, so the position just moves on by the
  // value's size.
  if (sIsNullStream(stream) == TRUE_WORD) return sSkip(stream, iAndSLength, MAX_INTLENGTH_SHORT);
  void* value = nullptr;
  // Gives a pointer to the next iAndSLength bytes without moving the position, hence the skip at
  // the end.
  int32_t status = sMemGetDataBlock(stream, &value, iAndSLength);
  if (statusError(status)) return status;
  MessageData msgData;
  setMessageData(&msgData, value, iAndSLength);
  status = krnlSendMessage(signContext, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                           QUIL_IATTR_ISSUERANDSERIALNUMBER);
  // The lengths already written ahead of the value rest on iAndSLength, so a value of another size
  // would make the packet inconsistent.
  if (statusOK(status) && msgData.length != iAndSLength) status = QUIL_ERROR_INTERNAL;
  if (statusError(status)) return status;
  return sSkip(stream, iAndSLength, MAX_INTLENGTH_SHORT);
}

}  // namespace

// Runs the same steps for a length query and a real write, so both give the same length as long as
// the arguments are the same. *length stays 0 on failure.
int32_t writePgpSigPacketHeader(uint8_t* buffer, int32_t maxLength, int32_t* length,
                                int32_t signContext, int32_t hashContext, const void* extra,
                                int32_t extraLength, int32_t sigType,
                                int32_t iAndSLength) noexcept {
  if (length == nullptr) return QUIL_ERROR_INTERNAL;
  *length = 0;
  if ((buffer != nullptr && (maxLength < MIN_SIGNATURE_BUFFER || maxLength > PGP_SIG_MAX_HEADER)) ||
      (buffer == nullptr && maxLength != 0) || !validSigKey(signContext) || !validSigKey(hashContext) ||
      (extra == nullptr) != (extraLength == 0) || extraLength < 0 ||
      extraLength > PGP_SIG_MAX_HEADER || sigType < 0 || sigType > kMaxSigType ||
      iAndSLength < 0 || iAndSLength > PGP_SIG_MAX_HEADER) {
    return QUIL_ERROR_INTERNAL;
  }
  PgpSigAlgos algos{0, 0};
  int32_t status = getPgpSigAlgos(signContext, hashContext, &algos);
  if (statusError(status)) return status;
  uint8_t keyID[kKeyIDSize];
  MessageData msgData;
  setMessageData(&msgData, keyID, kKeyIDSize);
  status = krnlSendMessage(signContext, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                           QUIL_IATTR_KEYID_OPENPGP);
  if (statusError(status)) return isArgError(status) ? QUIL_ARGERROR_NUM1 : status;

  uint8_t notation[kNotationHeaderMax];
  int32_t notationLength = 0;
  // Built ahead of the packet because its own size varies with the value's, and the hashed area's
  // length is written before its contents.
  if (iAndSLength > 0) {
    status = writeNotationHeader(notation, iAndSLength, &notationLength);
    if (statusError(status)) return status;
  }
  // With no extra data and a 100-byte issuerAndSerialNumber this is 16 + 31 + 100 = 147.
  const int32_t hashedLength =
      kFixedSubpackets + extraLength + (iAndSLength > 0 ? notationLength + iAndSLength : 0);
  // The packet holds this length in two bytes.
  if (hashedLength > 0xFFFF) return QUIL_ERROR_OVERFLOW;

  Stream stream;
  sMemOpenOpt(&stream, buffer, maxLength);
  status = sputc(&stream, kSigVersion);
  if (statusOK(status)) status = sputc(&stream, sigType);
  if (statusOK(status)) status = sputc(&stream, algos.pgpKeyAlgo);
  if (statusOK(status)) status = sputc(&stream, algos.pgpHashAlgo);
  if (statusOK(status)) status = writeUint16(&stream, hashedLength);
  // One type byte and the four-byte time; the length byte itself isn't counted.
  if (statusOK(status)) status = sputc(&stream, 5);
  if (statusOK(status)) status = sputc(&stream, SUBPACKET_CREATION_TIME);
  if (statusOK(status)) status = writeUint32Time(&stream, static_cast<time_t>(getApproxTime()));
  if (statusOK(status)) status = sputc(&stream, 1 + kKeyIDSize);
  if (statusOK(status)) status = sputc(&stream, SUBPACKET_ISSUER);
  if (statusOK(status)) status = swrite(&stream, keyID, kKeyIDSize);
  if (statusOK(status) && extraLength > 0) status = swrite(&stream, extra, extraLength);
  if (statusOK(status) && iAndSLength > 0) {
    status = swrite(&stream, notation, notationLength);
    if (statusOK(status)) status = writeIAndSValue(&stream, signContext, iAndSLength);
  }
  // These two bytes are outside the signed part: hashHeader in the create code hashes headerLength
  // - 2 bytes, so whatever is written after the hashed area has to stay in step with it.
  if (statusOK(status)) status = writeUint16(&stream, 0);  // no unhashed subpackets
  if (statusOK(status)) *length = stell(&stream);
  (void)sMemDisconnect(&stream);
  return status;
}

}  // namespace qv

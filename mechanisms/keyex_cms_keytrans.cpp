// KeyTransRecipientInfo, RFC 5652 6.2.1:
//   SEQUENCE { version CMSVersion,           -- 0 with issuerAndSerialNumber, 2 with a key ID
//              rid RecipientIdentifier,      -- issuerAndSerialNumber | [0] SubjectKeyIdentifier
//              keyEncryptionAlgorithm AlgorithmIdentifier,
//              encryptedKey OCTET STRING }
#include <cstring>

#include "core/kernel/kernel.h"
#include "encodings/algoid.h"
#include "encodings/asn1.h"
#include "mechanisms/keyex_records.h"

namespace qv {

namespace {

// Writes and reads the key-transport record in two variants that differ in version and recipient
// identifier. The writers each prepare an encoded identifier and pass it to writeKeytrans, which
// emits the whole SEQUENCE. The readers mirror this: readKeytransHead opens the record and checks
// the version, the reader takes the identifier itself, and readKeytransTail finishes with the
// algorithm and encrypted key. The start and end positions found by the head are carried to the
// tail, where they turn stream positions into record offsets and show that the record ends where
// it claims.
inline constexpr int32_t KTRI_V0 = 0;
inline constexpr int32_t KTRI_V2 = 2;
inline constexpr int32_t PKCS1_ENCODING = 501;  // the key-transport form of the identifier
inline constexpr int32_t NEUTRAL_ENCODING = 500;
inline constexpr int32_t MIN_KEYID = 8;
// Has to stay at 32 or more, since getCmsKeyIdentifier refuses a smaller buffer.
inline constexpr int32_t KEYID_BUFFER = 128;

// The checks common to both writers. Each adds its own rule for iAndS, which writeCmsKeytrans
// requires and writeQuilvaneKeytrans forbids.
[[nodiscard]] bool argumentsValid(int32_t pkcContext, const void* wrapped,
                                  int32_t wrappedLength) noexcept {
  return pkcContext >= 2 && pkcContext < MAX_NO_OBJECTS && wrapped != nullptr &&
         wrappedLength >= KEYEX_MIN_PKC_WRAPPED && wrappedLength <= MAX_INTLENGTH_SHORT;
}

// version, then the recipient identifier as already encoded, then the algorithm and key.
[[nodiscard]] int32_t writeKeytrans(Stream* stream, int32_t pkcContext, int32_t version,
                                    const uint8_t* rid, int32_t ridLength, const void* wrapped,
                                    int32_t wrappedLength) noexcept {
  // Needed before the first write, because the SEQUENCE header carries the total length. A failure
  // here leaves the stream untouched.
  const int32_t algoLength = sizeofContextAlgoID(pkcContext, PKCS1_ENCODING, 0);
  if (statusError(algoLength)) return algoLength;
  // This sum has to equal what the writes below emit. sizeofObject counts tag, length and content,
  // so the version takes 3 bytes and a 256-byte wrapped key takes 260; ridLength is added as it is
  // because rid already includes its header.
  int32_t status = writeSequence(stream, sizeofObject(1) + ridLength + algoLength +
                                             sizeofObject(wrappedLength));
  if (statusOK(status)) status = writeShortInteger(stream, version, TAG_DEFAULT);
  if (statusOK(status)) status = swrite(stream, rid, ridLength);
  if (statusOK(status)) status = writeContextAlgoIDex(stream, pkcContext, PKCS1_ENCODING, 0);
  if (statusOK(status)) {
    status = writeOctetString(stream, static_cast<const uint8_t*>(wrapped), wrappedLength,
                              TAG_DEFAULT);
  }
  return status;
}

// The algorithm and encryptedKey, shared by both versions; `start` is the record's first byte.
[[nodiscard]] int32_t readKeytransTail(Stream* stream, QueryInfo* queryInfo, int32_t start,
                                       int32_t end, int32_t minWrapped) noexcept {
  int32_t parameter = 0;
  int32_t status = readAlgoIDex(stream, &queryInfo->keyAlgo, nullptr, &parameter, ALGOID_KIND_PKC);
  if (statusError(status)) return status;
  // For the neutral value the field keeps the zero from the reader's memset; otherwise it records
  // the encoding that the identifier named.
  if (parameter != NEUTRAL_ENCODING) queryInfo->keyAlgoEncoding = parameter;
  return readEncryptedKey(stream, queryInfo, start, end, minWrapped);
}

// Leaves the stream at the recipient identifier and returns the record's bounds: start is the
// position of the SEQUENCE header, end the position just past the content. With start 0, a 4-byte
// header and 300 content bytes, end is 304. A record of the other version is bad data.
[[nodiscard]] int32_t readKeytransHead(Stream* stream, int32_t expectedVersion, int32_t* start,
                                       int32_t* end) noexcept {
  *start = stell(stream);
  if (*start < 0 || *start > MAX_BUFFER_SIZE) return sSetError(stream, QUIL_ERROR_INTERNAL);
  int32_t length = 0, version = -1;
  int32_t status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  *end = stell(stream) + length;
  if (statusOK(status)) status = readShortIntegerTag(stream, &version, TAG_DEFAULT);
  if (statusError(status)) return status;
  return version == expectedVersion ? QUIL_OK : sSetError(stream, QUIL_ERROR_BADDATA);
}

}  // namespace

// Prefers the subjectKeyIdentifier and falls back to the key ID attribute when that query fails
// for any reason. If both fail, *length stays 0 and the second error is returned.
int32_t getCmsKeyIdentifier(int32_t context, void* buffer, int32_t bufferSize,
                            int32_t* length) noexcept {
  *length = 0;
  if (buffer == nullptr || bufferSize < 32 || bufferSize > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  MessageData msgData;
  setMessageData(&msgData, buffer, bufferSize);
  int32_t status = krnlSendMessage(context, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                                   QUIL_ATTR_EXT_SUBJECTKEYIDENTIFIER);
  if (statusError(status)) {
    // Set up afresh so that the second query sees the full buffer size, whatever the failed one
    // left in msgData.
    setMessageData(&msgData, buffer, bufferSize);
    status = krnlSendMessage(context, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                             QUIL_IATTR_KEYID);
  }
  if (statusError(status)) return status;
  *length = msgData.length;
  return QUIL_OK;
}

int32_t writeCmsKeytrans(Stream* stream, int32_t pkcContext, const void* wrapped,
                         int32_t wrappedLength, const void* iAndS, int32_t iAndSLength) noexcept {
  if (!argumentsValid(pkcContext, wrapped, wrappedLength) || iAndS == nullptr ||
      iAndSLength < 1 || iAndSLength > MAX_INTLENGTH_SHORT) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  return writeKeytrans(stream, pkcContext, KTRI_V0, static_cast<const uint8_t*>(iAndS),
                       iAndSLength, wrapped, wrappedLength);
}

int32_t writeQuilvaneKeytrans(Stream* stream, int32_t pkcContext, const void* wrapped,
                              int32_t wrappedLength, const void* iAndS,
                              int32_t iAndSLength) noexcept {
  if (!argumentsValid(pkcContext, wrapped, wrappedLength) || iAndS != nullptr ||
      iAndSLength != 0) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  uint8_t keyID[KEYID_BUFFER];
  int32_t keyIDLength = 0;
  int32_t status = getCmsKeyIdentifier(pkcContext, keyID, KEYID_BUFFER, &keyIDLength);
  if (statusError(status)) return status;
  // rid [0] IMPLICIT SubjectKeyIdentifier
  uint8_t rid[KEYID_BUFFER + 4];
  // The largest key ID, 128 bytes, needs a tag byte and a two-byte length in front: 131 bytes,
  // which fits the 132 of rid.
  Stream ridStream;
  sMemOpen(&ridStream, rid, sizeof(rid));
  status = writeOctetString(&ridStream, keyID, keyIDLength, 0);
  // The position is the encoded length and has to be read while the stream is still connected. The
  // write status is tested only after the disconnect, so the stream is closed on failure too.
  const int32_t ridLength = stell(&ridStream);
  (void)sMemDisconnect(&ridStream);
  if (statusError(status)) return status;
  return writeKeytrans(stream, pkcContext, KTRI_V2, rid, ridLength, wrapped, wrappedLength);
}

int32_t readCmsKeytrans(Stream* stream, QueryInfo* queryInfo) noexcept {
  std::memset(queryInfo, 0, sizeof(QueryInfo));
  int32_t start = 0, end = 0;
  int32_t status = readKeytransHead(stream, KTRI_V0, &start, &end);
  if (statusError(status)) return status;
  // issuerAndSerialNumber, kept as encoded for the caller's certificate match.
  int32_t length = 0;
  status = getStreamObjectLength(stream, &length);
  if (statusError(status)) return status;
  if (length < 1 || length > MAX_INTLENGTH_SHORT) return sSetError(stream, QUIL_ERROR_BADDATA);
  // Relative to the record, not the stream: a 4-byte SEQUENCE header and the 3-byte version give
  // 7. The length covers the element with its header, so skipping it lands on the algorithm
  // identifier.
  queryInfo->iAndSStart = stell(stream) - start;
  queryInfo->iAndSLength = length;
  status = sSkip(stream, length, MAX_INTLENGTH_SHORT);
  if (statusError(status)) return status;
  queryInfo->version = KTRI_V0;
  return readKeytransTail(stream, queryInfo, start, end, KEYEX_MIN_PKC_WRAPPED);
}

int32_t readQuilvaneKeytrans(Stream* stream, QueryInfo* queryInfo) noexcept {
  std::memset(queryInfo, 0, sizeof(QueryInfo));
  int32_t start = 0, end = 0;
  int32_t status = readKeytransHead(stream, KTRI_V2, &start, &end);
  if (statusError(status)) return status;
  // Unlike issuerAndSerialNumber, the key ID is copied into the query. The upper bound keeps the
  // copy within keyID.
  status = readOctetStringTag(stream, queryInfo->keyID, &queryInfo->keyIDlength, MIN_KEYID,
                              QUERYINFO_KEYID_SIZE, 0);
  if (statusError(status)) return status;
  queryInfo->version = KTRI_V2;
  return readKeytransTail(stream, queryInfo, start, end, KEYEX_MIN_WRAPPED);
}

}  // namespace qv

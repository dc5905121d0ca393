// createSignaturePGP: the signed header and the trailer go into the caller's hash, the completed
// hash is signed, and the packet is the header, the hash's first two bytes and the value MPIs.
// The length is known before the hash is touched, so a short buffer leaves the hash as it was.
#include <cstdlib>
#include <cstring>

#include "core/kernel/kernel.h"
#include "encodings/encodings.h"
#include "mechanisms/mechanism_internal.h"
#include "mechanisms/sig_pgp.h"
#include "mechanisms/sig_record.h"
#include "mechanisms/sig_sign.h"

namespace qv {
namespace {

constexpr int32_t PGP_PACKET_SIGNATURE = 2;
constexpr int32_t kLocalHeader = 1024;
constexpr int32_t kHeaderSlack = 128;  // everything in the header but the variable parts
constexpr int32_t kSigValueBuffer = 640;
constexpr int32_t kHashCheckSize = 2;

// A new-format header: one length byte below 192, two up to 8383, else five.
[[nodiscard]] constexpr int32_t packetHeaderSize(int32_t bodyLength) noexcept {
  return bodyLength < 192 ? 2 : bodyLength <= 8383 ? 3 : 5;
}

// The issuerAndSerialNumber length of the signing key, 0 when it has none.
[[nodiscard]] int32_t iAndSLengthOf(int32_t signContext) noexcept {
  MessageData msgData;
  setMessageData(&msgData, nullptr, 0);
  const int32_t status = krnlSendMessage(signContext, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                         &msgData, QUIL_IATTR_ISSUERANDSERIALNUMBER);
  if (statusError(status) || msgData.length < 1 || msgData.length > PGP_SIG_MAX_HEADER) return 0;
  return msgData.length;
}

// The signed header without the unhashed-area length, the trailer and completion; gives the
// hash's first two bytes.
[[nodiscard]] int32_t hashHeader(int32_t hashContext, const uint8_t* header, int32_t headerLength,
                                 uint8_t* hashCheck) noexcept {
  int32_t status = hashPgpSigPart(hashContext, header, headerLength - 2, true);
  if (statusError(status)) return status;
  uint8_t hash[64];
  MessageData msgData;
  setMessageData(&msgData, hash, sizeof(hash));
  status = krnlSendMessage(hashContext, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                           QUIL_ATTR_CTX_HASHVALUE);
  if (statusOK(status) && msgData.length < kHashCheckSize) status = QUIL_ERROR_INTERNAL;
  if (statusOK(status)) std::memcpy(hashCheck, hash, kHashCheckSize);
  return isArgError(status) ? QUIL_ARGERROR_NUM2 : status;
}

struct PgpSigRequest {
  void* signature;
  int32_t sigMaxLength;
  int32_t signContext, hashContext;
  const void* extra;
  int32_t extraLength, sigType, iAndSLength;
};

// Header built in `header`, hashed and signed, the packet written to the caller's buffer.
[[nodiscard]] int32_t buildPacket(const PgpSigRequest& request, uint8_t* header,
                                  int32_t headerMax, int32_t* sigLength) noexcept {
  int32_t headerLength = 0;
  int32_t status = writePgpSigPacketHeader(
      header, headerMax, &headerLength, request.signContext, request.hashContext, request.extra,
      request.extraLength, request.sigType, request.iAndSLength);
  if (statusError(status)) return status;
  uint8_t hashCheck[kHashCheckSize];
  status = hashHeader(request.hashContext, header, headerLength, hashCheck);
  if (statusError(status)) return status;
  uint8_t value[kSigValueBuffer];
  int32_t valueLength = 0;
  status = createSignature(value, kSigValueBuffer, &valueLength, request.signContext,
                           request.hashContext, QUIL_UNUSED, SIGNATURE_PGP);
  if (statusOK(status)) {
    const int32_t bodyLength = headerLength + kHashCheckSize + valueLength;
    Stream stream;
    sMemOpen(&stream, request.signature, request.sigMaxLength);
    status = pgpWritePacketHeader(&stream, PGP_PACKET_SIGNATURE, bodyLength);
    if (statusOK(status)) status = swrite(&stream, header, headerLength);
    if (statusOK(status)) status = swrite(&stream, hashCheck, kHashCheckSize);
    if (statusOK(status)) status = swrite(&stream, value, valueLength);
    if (statusOK(status)) *sigLength = stell(&stream);
    (void)sMemDisconnect(&stream);
    if (statusError(status)) wipeBuffer(request.signature, request.sigMaxLength);
  }
  wipeBuffer(value, sizeof(value));
  return status;
}

}  // namespace

int32_t createSignaturePGP(void* signature, int32_t sigMaxLength, int32_t* sigLength,
                           int32_t signContext, int32_t hashContext, const void* extra,
                           int32_t extraLength, int32_t sigType) noexcept {
  if (sigLength == nullptr) return QUIL_ERROR_INTERNAL;
  *sigLength = 0;
  if ((signature != nullptr &&
       (sigMaxLength < MIN_SIGNATURE_BUFFER || sigMaxLength > MAX_BUFFER_SIZE)) ||
      (signature == nullptr && sigMaxLength != 0) || !validSigKey(signContext) ||
      !validSigKey(hashContext) || (extra == nullptr) != (extraLength == 0) || extraLength < 0 ||
      extraLength > PGP_SIG_MAX_HEADER || sigType < 0 || sigType > 80) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t iAndSLength = iAndSLengthOf(signContext);
  const int32_t headerMax = extraLength + iAndSLength + kHeaderSlack;
  if (headerMax > PGP_SIG_MAX_HEADER) return QUIL_ERROR_OVERFLOW;  // no checker would take it

  // The length, from the same header and record writers as the real packet.
  int32_t headerLength = 0, valueLength = 0;
  int32_t status = writePgpSigPacketHeader(nullptr, 0, &headerLength, signContext, hashContext,
                                           extra, extraLength, sigType, iAndSLength);
  if (statusOK(status)) {
    status = createSignature(nullptr, 0, &valueLength, signContext, hashContext, QUIL_UNUSED,
                             SIGNATURE_PGP);
  }
  if (statusError(status)) return status;
  const int32_t bodyLength = headerLength + kHashCheckSize + valueLength;
  const int32_t packetLength = packetHeaderSize(bodyLength) + bodyLength;
  if (signature == nullptr) {
    *sigLength = packetLength;
    return QUIL_OK;
  }
  std::memset(signature, 0, static_cast<size_t>(sigMaxLength < 16 ? sigMaxLength : 16));
  if (sigMaxLength < packetLength) return QUIL_ERROR_OVERFLOW;

  uint8_t localHeader[kLocalHeader];
  uint8_t* header = localHeader;
  int32_t headerBuffer = kLocalHeader;
  if (headerMax > kLocalHeader) {
    header = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(headerMax)));
    if (header == nullptr) return QUIL_ERROR_MEMORY;
    headerBuffer = headerMax;
  }
  const PgpSigRequest request{signature, sigMaxLength, signContext, hashContext,
                              extra,     extraLength,  sigType,     iAndSLength};
  status = buildPacket(request, header, headerBuffer, sigLength);
  if (header != localHeader) std::free(header);
  return status;
}

}  // namespace qv

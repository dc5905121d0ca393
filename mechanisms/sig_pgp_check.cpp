// checkSignaturePGP: the packet's hashed part goes into the caller's hash, with the version 4
// trailer (a version 3 packet hashes its type and creation time alone), and the completed hash is checked against the value through the record reader.
#include "core/kernel/kernel.h"
#include "encodings/query_info.h"
#include "mechanisms/sig_pgp.h"
#include "mechanisms/sig_record.h"
#include "mechanisms/sig_sign.h"

namespace qv {
namespace {

[[nodiscard]] int32_t hashData(int32_t hashContext, const void* data, int32_t length) noexcept {
  const int32_t status = krnlSendMessage(hashContext, internalMessage(MSG_CTX_HASH),
                                         const_cast<void*>(data), length);
  return status == QUIL_ERROR_COMPLETE || isArgError(status) ? QUIL_ARGERROR_NUM2 : status;
}

}  // namespace

int32_t hashPgpSigPart(int32_t hashContext, const uint8_t* hashed, int32_t hashedLength,
                       bool isV4) noexcept {
  int32_t status = hashData(hashContext, hashed, hashedLength);
  if (statusOK(status) && isV4) {
    const uint8_t trailer[6] = {4, 0xFF, static_cast<uint8_t>(hashedLength >> 24),
                                static_cast<uint8_t>(hashedLength >> 16),
                                static_cast<uint8_t>(hashedLength >> 8),
                                static_cast<uint8_t>(hashedLength)};
    status = hashData(hashContext, trailer, sizeof(trailer));
  }
  if (statusOK(status)) status = hashData(hashContext, "", 0);
  return status;
}

int32_t checkSignaturePGP(const void* signature, int32_t sigLength, int32_t sigCheckContext,
                          int32_t hashContext) noexcept {
  if (signature == nullptr || sigLength < MIN_CHECK_LENGTH || sigLength > MAX_BUFFER_SIZE ||
      !validSigKey(sigCheckContext) || !validSigKey(hashContext)) {
    return QUIL_ERROR_INTERNAL;
  }
  QueryInfo info{};
  Stream stream;
  sMemConnect(&stream, signature, sigLength);
  int32_t status = readPgpSignature(&stream, &info);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  if (info.attributeStart <= 0 || info.attributeLength <= 0 || info.attributeStart > sigLength ||
      info.attributeLength > sigLength - info.attributeStart) {
    return QUIL_ERROR_INTERNAL;
  }
  const auto* packet = static_cast<const uint8_t*>(signature);
  status = hashPgpSigPart(hashContext, packet + info.attributeStart, info.attributeLength,
                          info.version == 4);
  if (statusError(status)) return status;
  // The two hash-check bytes are a quick filter for the honest case and prove nothing.
  status = checkSignature(signature, sigLength, sigCheckContext, hashContext, QUIL_UNUSED,
                          SIGNATURE_PGP);
  // The packet has been read whole already: a malformed block under the key is a value that
  // doesn't verify, not a damaged packet.
  return status == QUIL_ERROR_BADDATA ? QUIL_ERROR_SIGNATURE : status;
}

}  // namespace qv

// checkSignaturePGP: the packet's hashed part goes into the caller's hash, with the version 4
// trailer (a version 3 packet hashes its type and creation time alone), and the completed hash is checked against the value through the record reader.
#include "core/kernel/kernel.h"
#include "encodings/query_info.h"
#include "mechanisms/sig_pgp.h"
#include "mechanisms/sig_record.h"
#include "mechanisms/sig_sign.h"

namespace qv {
namespace {

[[nodiscard]] bool isHandle(int32_t handle) noexcept {
  return handle >= 2 && handle < MAX_NO_OBJECTS;
}

[[nodiscard]] int32_t hashData(int32_t hashContext, const void* data, int32_t length) noexcept {
  return krnlSendMessage(hashContext, internalMessage(MSG_CTX_HASH), const_cast<void*>(data),
                         length);
}

}  // namespace

int32_t checkSignaturePGP(const void* signature, int32_t sigLength, int32_t sigCheckContext,
                          int32_t hashContext) noexcept {
  if (signature == nullptr || sigLength < MIN_CHECK_LENGTH || sigLength > MAX_BUFFER_SIZE ||
      !isHandle(sigCheckContext) || !isHandle(hashContext)) {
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
  status = hashData(hashContext, packet + info.attributeStart, info.attributeLength);
  if (statusOK(status) && info.version == 4) {
    const int32_t length = info.attributeLength;
    const uint8_t trailer[6] = {4, 0xFF, static_cast<uint8_t>(length >> 24),
                                static_cast<uint8_t>(length >> 16),
                                static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    status = hashData(hashContext, trailer, sizeof(trailer));
  }
  if (statusOK(status)) status = hashData(hashContext, "", 0);
  if (statusError(status)) return isArgError(status) ? QUIL_ARGERROR_NUM2 : status;
  // The two hash-check bytes are a quick filter for the honest case and prove nothing.
  status = checkSignature(signature, sigLength, sigCheckContext, hashContext, QUIL_UNUSED,
                          SIGNATURE_PGP);
  // The packet has been read whole already: a malformed block under the key is a value that
  // doesn't verify, not a damaged packet.
  return status == QUIL_ERROR_BADDATA ? QUIL_ERROR_SIGNATURE : status;
}

}  // namespace qv

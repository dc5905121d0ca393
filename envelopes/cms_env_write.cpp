// Small writers shared by the CMS header and trailer: the signed-data header, closing
// end-of-contents octets, and moving an oversized trailer piece out of the aux buffer.
#include <cstring>

#include "encodings/algoid.h"
#include "encodings/asn1.h"
#include "envelopes/cms_env.h"
#include "streams/stream.h"

namespace qv {
namespace {

// The SET OF DigestAlgorithmIdentifier contents: one per hash action.
int32_t digestAlgorithmsSize(const EnvelopeInfo* env, int32_t* size) noexcept {
  // The list has to hold at least one action, and each one must pass its sanity check and be a
  // hash, or the sum is refused. An empty list leaves total at 0 and fails the range test at the
  // end.
  int64_t total = 0;
  const ActionList* action = env->actionList.get();
  int32_t i = 0;
  for (; action != nullptr && i < FAILSAFE_ITERATIONS_SMALL; i++) {
    if (sanityCheckActionList(action) != TRUE_WORD || action->type != ACTION_HASH) {
      return QUIL_ERROR_INTERNAL;
    }
    const int32_t length = sizeofContextAlgoID(action->iActionContext, 0, 0);
    if (length <= 0) return length < 0 ? length : QUIL_ERROR_INTERNAL;
    total += length;
    action = action->next.get();
  }
  // Reaching the iteration limit means the list is too long or loops back on itself, so its
  // partial sum can't be used.
  if (i >= FAILSAFE_ITERATIONS_SMALL || total < 1 || total > 16383) return QUIL_ERROR_INTERNAL;
  *size = static_cast<int32_t>(total);
  return QUIL_OK;
}

}  // namespace

// Returns the size of the whole SEQUENCE, payload included, by working outwards from the OCTET
// STRING to the [0] tag and then the SEQUENCE. With an 11-byte OID and 100 payload bytes that is
// 102, 104, 11 + 104 = 115, and 117 in all. Without content only the OID is wrapped, giving 13.
// The OID length already counts its own tag and length bytes.
int32_t sizeofContentHeader(int32_t contentType, int32_t payloadSize, bool withContent) noexcept {
  const int32_t oidLength = cmsContentOidLength(contentType);
  if (oidLength == 0 || payloadSize < 0) return QUIL_ERROR_INTERNAL;
  if (!withContent) return sizeofObject(oidLength);
  return sizeofObject(oidLength + sizeofObject(sizeofObject(payloadSize)));
}

// The smaller of the room left in the main buffer and the caller's limit: 500 free bytes with a
// limit of 200 give 200.
int32_t envFreeSpace(const EnvelopeInfo* env, int32_t limit) noexcept {
  const int32_t space = env->bufSize - env->bufPos;
  return space < limit ? space : limit;
}

// Writes the outer header, the version, the digest algorithm set and the inner content header, in
// that order. The sizes are worked out first because the outer header states the length of
// everything that follows it, including the certificates and signer records that are written
// later.
int32_t writeSignedDataHeader(Stream* stream, const EnvelopeInfo* env) noexcept {
  const uint8_t* contentOid = cmsContentOid(env->contentType);
  const int32_t contentOidLength = cmsContentOidLength(env->contentType);
  const uint8_t* signedOid = cmsContentOid(2);
  if (contentOid == nullptr || signedOid == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t algoSize = 0;
  int32_t status = digestAlgorithmsSize(env, &algoSize);
  if (statusError(status)) return status;
  // Version 3 whenever the content isn't data or a signer is identified by key identifier,
  // which the own format's signer records are.
  const int32_t version =
      (env->contentType != 1 || env->format == QUIL_FORMAT_QUILVANE) ? 3 : 1;

  // Signed attributes alone carry no content at all, like a detached signature.
  const bool noContent =
      hasEnvFlag(env, ENV_FLAG_DETACHED_SIG) || hasEnvFlag(env, ENV_FLAG_ATTRIBUTES_ONLY);
  // The size stays QUIL_UNUSED unless the payload size and the trailer size are both known and
  // indefinite-length signatures aren't asked for. One unknown part makes the total unknown.
  int32_t signedDataSize = QUIL_UNUSED;
  if (env->payloadSize != ENV_SIZE_UNKNOWN && !hasDataFlag(env, ENV_DATA_INDEF_SIGNATURES) &&
      env->postActionSize != ENV_SIZE_UNKNOWN) {
    // The leading 3 is the version INTEGER: tag, length and one value byte. Being 64 bits wide, it
    // also makes the additions after it 64-bit, so the range check sees the true sum. The
    // certificate chain size is added as it stands, while the signer records still need their SET
    // wrapper counted.
    const int64_t total = int64_t{3} +
                          sizeofObject(algoSize) +
                          sizeofContentHeader(env->contentType, env->payloadSize, !noContent) +
                          env->certChainSize + sizeofObject(env->postActionSize);
    if (total < 64 || total > 0xFFFFFFE) return QUIL_ERROR_INTERNAL;
    signedDataSize = static_cast<int32_t>(total);
  }
  status = writeCMSheader(stream, signedOid, cmsContentOidLength(2), signedDataSize, FALSE_WORD);
  if (statusOK(status)) status = writeShortInteger(stream, version, TAG_DEFAULT);
  if (statusOK(status)) status = writeSet(stream, algoSize);
  const ActionList* action = env->actionList.get();
  // The list was checked in full by digestAlgorithmsSize, so this walk just writes. It must emit
  // the same identifiers that were measured there, or the SET length written above would be wrong.
  for (int32_t i = 0; statusOK(status) && action != nullptr && i < FAILSAFE_ITERATIONS_SMALL;
       i++) {
    status = writeContextAlgoID(stream, action->iActionContext);
    action = action->next.get();
  }
  if (statusError(status)) return status;
  // A size of 0 goes straight to writeCMSheader here, because writeContentHeader answers 0 with an
  // empty octet string and the message would then carry content.
  if (noContent) return writeCMSheader(stream, contentOid, contentOidLength, 0, TRUE_WORD);
  return writeContentHeader(stream, env->contentType, env->payloadSize);
}

int32_t writeContentHeader(Stream* stream, int32_t contentType, int32_t payloadSize) noexcept {
  const uint8_t* oid = cmsContentOid(contentType);
  const int32_t oidLength = cmsContentOidLength(contentType);
  if (oid == nullptr) return QUIL_ERROR_INTERNAL;
  if (payloadSize != 0) return writeCMSheader(stream, oid, oidLength, payloadSize, TRUE_WORD);
  // Empty content is still content: without it the message would read as detached.
  static constexpr uint8_t kEmptyContent[] = {0xA0, 0x02, 0x04, 0x00};
  // The SEQUENCE covers the OID and the four fixed bytes, which are a [0] tag around a zero-length
  // OCTET STRING. This agrees with sizeofContentHeader for a payload of 0: an 11-byte OID gives 2
  // + 11 + 4 = 17 in both.
  int32_t status = writeSequence(stream, oidLength + static_cast<int32_t>(sizeof(kEmptyContent)));
  if (statusOK(status)) status = swrite(stream, oid, oidLength);
  return statusOK(status) ? swrite(stream, kEmptyContent, sizeof(kEmptyContent)) : status;
}

// Each end-of-contents marker is two zero bytes and closes one indefinite-length object, so a
// count of 3 adds 6 bytes. They are written all together or not at all: on overflow bufPos is
// unchanged and the call can be repeated once there is room.
int32_t writeEOCs(EnvelopeInfo* env, int32_t count) noexcept {
  if (count < 1 || count > 8) return QUIL_ERROR_INTERNAL;
  const int32_t length = count * 2;
  if (env->bufSize - env->bufPos < length) return QUIL_ERROR_OVERFLOW;
  std::memset(env->buffer + env->bufPos, 0, static_cast<size_t>(length));
  env->bufPos += length;
  return QUIL_OK;
}

int32_t copyFromAuxBuffer(EnvelopeInfo* env) noexcept {
  if (env->auxBuffer == nullptr || env->auxBufPos < 0 || env->auxBufPos > env->auxBufSize) {
    return QUIL_ERROR_INTERNAL;
  }
  // Moves as much as fits and keeps the rest for another call. With 300 bytes waiting and room for
  // 100, it copies 100, shifts the other 200 to the front of the aux buffer and returns
  // QUIL_ERROR_OVERFLOW. QUIL_OK means the aux buffer is empty.
  const int32_t space = env->bufSize - env->bufPos;
  const int32_t length = env->auxBufPos < space ? env->auxBufPos : space;
  if (length > 0) {
    std::memcpy(env->buffer + env->bufPos, env->auxBuffer, static_cast<size_t>(length));
    env->bufPos += length;
    // The remaining bytes move down within the same buffer and may overlap their old place, which
    // memmove allows and memcpy doesn't.
    std::memmove(env->auxBuffer, env->auxBuffer + length,
                 static_cast<size_t>(env->auxBufPos - length));
    env->auxBufPos -= length;
  }
  // Set even when nothing was moved, so the segment end matches the buffer position on both return
  // paths.
  env->segmentDataEnd = env->bufPos;
  return env->auxBufPos > 0 ? QUIL_ERROR_OVERFLOW : QUIL_OK;
}

}  // namespace qv

// OpenPGP enveloping: the defaults taken from the owner's options, the slots, and the check
// of nested content's first packet against the content type the caller declared.
#include "encodings/algoid.h"
#include "encodings/encodings.h"
#include "envelopes/env_res.h"
#include "envelopes/pgp_env.h"
#include "streams/stream.h"

namespace qv {
namespace {

// One row of the lookup from an OpenPGP packet type to the content type number that is compared
// with env->contentType. Several packet types may share one content type, so the lookup works only
// in this direction.
struct PacketContentType {
  int32_t packetType;
  int32_t contentType;
};
constexpr PacketContentType kTypeMap[] = {
    {PGP_PACKET_COPR, 7},
    {PGP_PACKET_ENCR, 6},
    {PGP_PACKET_ENCR_MDC, 6},
    {PGP_PACKET_SKE, 6},
    {PGP_PACKET_PKE, 3},
    {PGP_PACKET_SIGNATURE, 2},
    {PGP_PACKET_SIGNATURE_ONEPASS, 2},
};

// The owner's option when OpenPGP can name it, else the fallback.
int32_t ownerPgpDefault(const EnvelopeInfo* env, int32_t option, int32_t fallback) noexcept {
  int32_t value = 0;
  if (statusError(
          krnlSendMessage(env->ownerHandle, internalMessage(MSG_GET_ATTRIBUTE), &value, option))) {
    // An option that can't be read is no error; the fallback stands in.
    return fallback;
  }
  // Values 1 to 99 are checked together with CFB mode, all others with mode 0.
  const int32_t mode = (value >= 1 && value <= 99) ? QUIL_MODE_CFB : 0;
  return pgpCheckAlgo(value, mode) == TRUE_WORD ? value : fallback;
}

// The first pushed bytes of nested content must be the packet its content type says.
int32_t copyToEnvelopeAlt(EnvelopeInfo* env, const uint8_t* data, int32_t length) noexcept {
  // pgpEmitPostamble flushes with null data and length 0, so null here means that the envelope is
  // being finished before any content was accepted.
  if (data == nullptr) {
    return retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo,
                    "Envelope marked as having nested content type %d can't contain no content",
                    env->contentType);
  }
  if (length < 1) return QUIL_ERROR_INTERNAL;
  // A single byte is judged as it stands; it also remains the value to judge if the header read
  // below fails outright.
  int32_t ctb = data[0];
  if (length > 1) {
    Stream stream;
    sMemConnect(&stream, data, length);
    int32_t headerCtb = 0;
    const int32_t status = pgpReadPacketHeaderI(&stream, &headerCtb, nullptr, 0);
    (void)sMemDisconnect(&stream);
    // An incomplete header still has its first byte.
    if (statusOK(status) || status == QUIL_STATUS_SPECIAL) ctb = headerCtb;
  }
  const int32_t packetType = pgpPacketTypeOf(ctb);
  if (packetType < 1 || packetType > PGP_MAX_PACKET_TYPE) {
    return retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo,
                    "Data for envelope marked as having content type %d doesn't appear to be "
                    "PGP content",
                    env->contentType);
  }
  // An unlisted packet type gives 0, which then fails the comparison with any nonzero declared
  // type.
  const int32_t contentType = pgpContentTypeOf(packetType);
  if (contentType != env->contentType) {
    return retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo,
                    "Data for envelope marked as having content type %d appears to actually be "
                    "content type %d, version %d",
                    env->contentType, contentType, (ctb & 0x40) != 0 ? 4 : 2);
  }
  // Only the first accepted push starts with a packet header, so the slot goes back to the plain
  // copy for later ones. Refused data returns earlier and leaves the check in place.
  env->copyToEnvelopeFunction.set(copyToEnvelope);
  return copyToEnvelope(env, data, length);
}

}  // namespace

int32_t pgpContentTypeOf(int32_t packetType) noexcept {
  for (const PacketContentType& row : kTypeMap) {
    if (row.packetType == packetType) return row.contentType;
  }
  return 0;
}

// Bit 0x40 marks the new header format, with the type in the low six bits: 0xD3 gives 19. In the
// old format it is bits 2 to 5: 0x99 gives 6. Bytes without the top bit give 0, which callers
// treat as no packet.
int32_t pgpPacketTypeOf(int32_t ctb) noexcept {
  if (ctb < 0x80 || ctb > 0xFF) return 0;
  return (ctb & 0x40) != 0 ? ctb & 0x3F : (ctb >> 2) & 0x0F;
}

// Must run before the first push, since the check looks only at the data that first reaches the
// slot.
void pgpUseNestedContentCheck(EnvelopeInfo* env) noexcept {
  env->copyToEnvelopeFunction.set(copyToEnvelopeAlt);
}

int32_t initPGPEnveloping(EnvelopeInfo* env) noexcept {
  env->checkAlgoFunction.set(pgpCheckAlgo);
  // De-enveloping needs just the algorithm check; what follows serves writing.
  if (isDeenvelope(env)) return QUIL_OK;
  env->processPreambleFunction.set(pgpEmitPreamble);
  env->processPostambleFunction.set(pgpEmitPostamble);
  env->defaultHash = ownerPgpDefault(env, QUIL_ATTR_OPT_HASH_ALGO, QUIL_ALGO_SHA1);
  env->defaultAlgo = ownerPgpDefault(env, QUIL_ATTR_OPT_ENCR_ALGO, QUIL_ALGO_AES);
  env->defaultMAC = 0;
  setDataFlag(env, ENV_DATA_NO_SEGMENTS);
  // The preamble and the trailer resume from envState, and 0 is the starting state.
  env->envState = 0;
  return QUIL_OK;
}

}  // namespace qv

// OpenPGP de-enveloping, the packets in front of the payload: each header read and acted on,
// session-key and signature packets recorded in the content list, compression and
// encryption set up, and the payload handed to the data layer.
#include "encodings/encodings.h"
#include "envelopes/env_res.h"
#include "envelopes/pgp_denv.h"
#include "streams/stream.h"

namespace qv {
namespace {

// Each call to pgpProcessPacketHeader takes one packet: pgpReadPacketHeaderInfo reads its header,
// the type is checked against the caller's state, and a handler for that type acts on it. The
// handlers return the next PGP_DENV state or an error status in the same int32_t, so statusError
// has to tell them apart. They share env->usage, which an earlier packet sets and a later one must
// agree with. Key and signature packets are read again from their tag byte by
// pgpAddContentListItem; the compressed, encrypted and literal handlers leave the stream just past
// the bytes they consumed and set env->payloadSize.
constexpr int32_t MAX_PACKET_LENGTH = 0x7FEFFFFF;
constexpr int32_t MAX_MARKER_LENGTH = 16383;

int32_t badPacket(EnvelopeInfo* env, int32_t status) noexcept {
  return retExtFn(status, &env->errorInfo, "Invalid PGP packet header");
}

// Compressed data is not among the types with chunked bodies: its open-ended form is the separate
// PGP_CTB_COMPRESSED_INDEF tag that compressedPacket tests for.
bool isPartialType(int32_t type) noexcept {
  return type == PGP_PACKET_ENCR || type == PGP_PACKET_DATA || type == PGP_PACKET_ENCR_MDC;
}

// The first hash action in the main list, which a detached signature's caller supplied.
bool startsWithHash(const EnvelopeInfo* env) noexcept {
  // Looks at the list's head alone: an empty list or a head of another type gives false, even when
  // a hash follows later.
  const ActionList* first = env->actionList.get();
  return first != nullptr && first->type == ACTION_HASH;
}

// Reads a whole packet's item: PKE, SKE, signature or one-pass signature.
int32_t addItem(EnvelopeInfo* env, Stream* stream, int32_t start, const char* label,
                bool isSignature) noexcept {
  // The header reader has already moved past the tag and length, so the stream goes back:
  // pgpAddContentListItem parses the packet from its tag byte and skips it whole on success.
  int32_t status = sseek(stream, start);
  if (statusOK(status)) status = pgpAddContentListItem(env, stream, false);
  // Underflow means that more input may complete the packet, so no error text is stored for it.
  // Overflow, such as a full content list, is passed on unchanged as well.
  if (status == QUIL_ERROR_UNDERFLOW || status == QUIL_ERROR_OVERFLOW) return status;
  if (statusError(status)) {
    return isSignature ? retExtFn(status, &env->errorInfo, "Invalid PGP %ssignature packet", label)
                       : retExtFn(status, &env->errorInfo, "Invalid PGP %s packet", label);
  }
  return QUIL_OK;
}

// usage and pgpKeyPackets change only after addItem succeeds, so a packet that is still incomplete
// leaves both as they were.
int32_t keyPacket(EnvelopeInfo* env, Stream* stream, const PgpPacketHeader& header) noexcept {
  // ACTION_ENCRYPT is accepted beside ACTION_NONE because a message can carry several session-key
  // packets and the first one sets it.
  if (env->usage != ACTION_NONE && env->usage != ACTION_ENCRYPT)
    return badPacket(env, QUIL_ERROR_BADDATA);
  const bool isPke = header.type == PGP_PACKET_PKE;
  const int32_t status = addItem(env, stream, header.start, isPke ? "PKE" : "SKE", false);
  if (statusError(status)) return status;
  env->usage = ACTION_ENCRYPT;
  // The bits add up: a PKE packet followed by an SKE packet leaves both set.
  env->pgpKeyPackets |= isPke ? PGP_KEYPACKET_PKE : PGP_KEYPACKET_SKE;
  return PGP_DENV_KEYPACKETS;
}

int32_t signaturePacket(EnvelopeInfo* env, Stream* stream, const PgpPacketHeader& header) noexcept {
  const bool isOnePass = header.type == PGP_PACKET_SIGNATURE_ONEPASS;
  // Once usage is ACTION_SIGN a one-pass packet is refused either way; startsWithHash only decides
  // which text goes with the refusal.
  if (isOnePass && env->usage == ACTION_SIGN) {
    if (startsWithHash(env)) {
      return retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo,
                      "PGP detached signature can't be a one-pass signature packet");
    }
    return badPacket(env, QUIL_ERROR_BADDATA);
  }
  if (env->usage != ACTION_NONE && env->usage != ACTION_SIGN)
    return badPacket(env, QUIL_ERROR_BADDATA);
  // Has to be worked out before addItem, which can add a hash action of its own and would then
  // make startsWithHash true for a signature that isn't detached.
  const bool isDetached =
      !isOnePass && (startsWithHash(env) || hasEnvFlag(env, ENV_FLAG_DETACHED_SIG));
  const int32_t status = addItem(env, stream, header.start, isOnePass ? "one-pass " : "", true);
  if (statusError(status)) return status;
  env->usage = ACTION_SIGN;
  if (!isDetached) return PGP_DENV_SIGNED;
  setEnvFlag(env, ENV_FLAG_DETACHED_SIG);
  // A detached signature has no payload in this stream, so the size is zero and the header is
  // done. The hash flag stays on for pgpProcessExtraData, which takes the data when it arrives
  // separately.
  env->payloadSize = 0;
  setDataFlag(env, ENV_DATA_HASH_PLAINTEXT);
  return PGP_DENV_DONE;
}

int32_t compressedPacket(EnvelopeInfo* env, Stream* stream,
                         const PgpPacketHeader& header) noexcept {
  if (env->usage != ACTION_NONE) return badPacket(env, QUIL_ERROR_BADDATA);
  const bool isIndefinite = header.ctb == PGP_CTB_COMPRESSED_INDEF;
  // A counted packet needs the algorithm byte and at least one byte of data, hence the minimum of
  // 2. The open-ended form has no length to check.
  if (!isIndefinite && (header.length < 2 || header.length > MAX_PACKET_LENGTH)) {
    return badPacket(env, QUIL_ERROR_BADDATA);
  }
  const int32_t algorithm = sgetc(stream);
  if (statusError(algorithm)) return algorithm;
  if (algorithm != 1 && algorithm != 2) {
    return retExtFn(QUIL_ERROR_NOTAVAIL, &env->errorInfo,
                    "Unsupported PGP compression algorithm %d", algorithm);
  }
  env->usage = ACTION_COMPRESS;
  // In OpenPGP algorithm 1 is ZIP, deflate without a zlib header, and 2 is ZLIB; the flag passes
  // on which of the two to expect.
  const int32_t status = startEnvelopeInflate(env, algorithm == 1);
  if (statusError(status)) return status == QUIL_ERROR_INITED ? QUIL_ERROR_BADDATA : status;
  if (isIndefinite) {
    setDataFlag(env, ENV_DATA_NO_LENGTH);
    env->payloadSize = ENV_SIZE_UNKNOWN;
  } else {
    // The algorithm byte counts in the packet's length but has been read already: a length of 101
    // leaves a payload of 100.
    env->payloadSize = header.length - 1;
  }
  return PGP_DENV_PAYLOAD;
}

int32_t encryptedPacket(EnvelopeInfo* env, Stream* stream, const PgpPacketHeader& header) noexcept {
  // ACTION_NONE lets through encrypted data with no session-key packet in front of it, the case
  // the default password item exists for.
  if (env->usage != ACTION_NONE && env->usage != ACTION_ENCRYPT)
    return badPacket(env, QUIL_ERROR_BADDATA);
  int32_t length = header.length;
  if (header.type == PGP_PACKET_ENCR_MDC) {
    const int32_t version = sgetc(stream);
    if (statusError(version)) return version;
    if (version != 1 || length < 1 || length > MAX_PACKET_LENGTH) {
      return retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo, "Invalid MDC packet header");
    }
    setEnvFlag(env, ENV_FLAG_AUTHENC);
    // The version byte belongs to the packet's length but not to its encrypted data: a length of
    // 60 gives a payloadSize of 59. That still counts the IV prefix and the MDC packet, which are
    // encrypted along with the content.
    length--;
  }
  env->usage = ACTION_ENCRYPT;
  env->payloadSize = length;
  return header.type == PGP_PACKET_ENCR_MDC ? PGP_DENV_ENCRYPTED_MDC : PGP_DENV_ENCRYPTED;
}

int32_t literalPacket(EnvelopeInfo* env, Stream* stream, const PgpPacketHeader& header) noexcept {
  env->contentType = 1;
  (void)sgetc(stream);  // the data format: binary or text, delivered as it is
  const int32_t nameLength = sgetc(stream);
  // Skips the file name and the four date bytes after it. A name length is at most 255, so the
  // skip is at most 259 and stays within the limit of 260.
  int32_t status = statusError(nameLength) ? nameLength : sSkip(stream, nameLength + 4, 260);
  if (statusError(status)) {
    if (status == QUIL_ERROR_UNDERFLOW) return status;
    return retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo, "Invalid PGP data packet start");
  }
  // A partial body's first chunk must hold some of the data: the chunks that follow are read
  // by the data layer, which starts with a non-empty one.
  const int32_t payload = header.length - nameLength - PGP_LITERAL_HEADER_SIZE;
  // A length of 30 with a 4-byte name gives 30 - 4 - 6 = 20. Zero is accepted for a body of
  // definite length, an empty message; a negative result means the name runs past the end of the
  // packet.
  if (payload < (header.isPartial ? 1 : 0) || payload > MAX_PACKET_LENGTH - 1) {
    return retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo, "Invalid PGP data packet start");
  }
  env->payloadSize = payload;
  // The signature covers the literal packet's data and not its header, so hashing is switched on
  // only after the header was consumed.
  if (env->usage == ACTION_SIGN) setDataFlag(env, ENV_DATA_HASH_PLAINTEXT);
  return PGP_DENV_PAYLOAD;
}

}  // namespace

int32_t pgpReadPacketHeaderInfo(EnvelopeInfo* env, Stream* stream,
                                PgpPacketHeader* header) noexcept {
  *header = PgpPacketHeader{};
  header->start = stell(stream);
  // The version is raised when a packet with a version gets its content item, so zero stands for
  // no such packet yet. A skipped marker leaves it at zero.
  header->isFirst = env->version == 0;
  // Only a peek, because pgpReadPacketHeaderI below has to read the tag byte itself.
  const int32_t first = sPeek(stream);
  if (statusError(first)) return first;
  header->ctb = first;
  header->type = pgpPacketTypeOf(first);
  // The first length byte, before the reader (which latches its refusals) runs.
  void* start = nullptr;
  // With fewer than two bytes buffered this falls back to 0, which can't match the partial-length
  // range tested below.
  const int32_t lengthByte =
      statusOK(sMemGetDataBlock(stream, &start, 2)) ? static_cast<const uint8_t*>(start)[1] : 0;
  int32_t length = 0;
  const int32_t status = pgpReadPacketHeaderI(stream, nullptr, &length, 0);
  if (status == QUIL_ERROR_UNDERFLOW) return status;
  header->length = length;
  // QUIL_STATUS_SPECIAL is the reader's sign for a partial body, with length holding the first
  // chunk's size. The error test further down therefore has to leave it out.
  header->isPartial = status == QUIL_STATUS_SPECIAL;
  // pgpPacketTypeOf gives 0 for a byte that isn't a packet tag, so the lower bound catches that as
  // well.
  if (header->type < 1 || header->type > PGP_MAX_PACKET_TYPE) {
    return badPacket(env, QUIL_ERROR_BADDATA);
  }
  // Bit 0x40 marks a new-format tag, where a length byte from 224 to 254 announces a chunk: 233,
  // for example, stands for 2^9 = 512 bytes.
  if (statusError(status) && !header->isPartial) {
    // The reader refuses a partial length on a type that can't have one: that has its own text.
    if ((first & 0x40) != 0 && lengthByte >= 224 && lengthByte < 255) {
      return retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo,
                      "Encountered PGP packet type %d with indefinite length", header->type);
    }
    return badPacket(env, status);
  }
  if (header->isPartial && !isPartialType(header->type)) {
    return retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo,
                    "Encountered PGP packet type %d with indefinite length", header->type);
  }
  return QUIL_OK;
}

int32_t pgpProcessPacketHeader(EnvelopeInfo* env, Stream* stream, int32_t state) noexcept {
  PgpPacketHeader header;
  int32_t status = pgpReadPacketHeaderInfo(env, stream, &header);
  if (statusError(status)) return status;
  const bool afterKeyPackets = state == PGP_DENV_KEYPACKETS;
  // After a session-key packet only another one or the encrypted data may follow. This is tested
  // before the segment flag or usage is touched.
  if (afterKeyPackets &&
      !((header.type == PGP_PACKET_PKE || header.type == PGP_PACKET_SKE) && !header.isPartial) &&
      header.type != PGP_PACKET_ENCR && header.type != PGP_PACKET_ENCR_MDC) {
    return retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo,
                    "Expected encrypted-key or encrypted-data packet but  got packet type %d",
                    header.type);
  }
  if (header.isPartial) {
    // The payload comes in chunks: the data layer reads the lengths that follow.
    clearDataFlag(env, ENV_DATA_NO_SEGMENTS);
  }
  switch (header.type) {
    case PGP_PACKET_PKE:
    case PGP_PACKET_SKE:
      return keyPacket(env, stream, header);
    case PGP_PACKET_SIGNATURE:
    case PGP_PACKET_SIGNATURE_ONEPASS:
      return signaturePacket(env, stream, header);
    case PGP_PACKET_COPR:
      return compressedPacket(env, stream, header);
    case PGP_PACKET_ENCR:
    case PGP_PACKET_ENCR_MDC:
      return encryptedPacket(env, stream, header);
    case PGP_PACKET_MARKER:
      // A marker carries nothing of use and is skipped only ahead of the message proper. Returning
      // PGP_DENV_FIRST keeps the state, so the next packet is still judged as an opening one.
      if (state != PGP_DENV_FIRST || !header.isFirst) {
        return retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo,
                        "Encountered obsolete PGP 5 marker packet while processing message data");
      }
      if (header.length < 1 || header.length > MAX_MARKER_LENGTH) {
        return retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo, "Invalid PGP marker packet");
      }
      status = sSkip(stream, header.length, MAX_MARKER_LENGTH);
      return statusError(status) ? status : PGP_DENV_FIRST;
    case PGP_PACKET_DATA:
      return literalPacket(env, stream, header);
    default:
      return retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo, "Unrecognised PGP packet type %d",
                      header.type);
  }
}

}  // namespace qv

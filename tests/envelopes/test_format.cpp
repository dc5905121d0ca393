// The test-only envelope format behind testhooks::envelopeFormatHook (see test_format.h).
#include "tests/envelopes/test_format.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/services/test_hooks.h"
#include "streams/stream.h"

namespace qv::testhooks {
// The tests never sleep on a crypto failure.
int32_t throttleSleepHook(int32_t) noexcept { return 0; }
}  // namespace qv::testhooks

namespace qv::envtest {
namespace {

// Checked when the hook runs, so clearing it leaves alone the envelopes whose slots are already
// set.
bool gEnabled = false;
// Read when a preamble is written, not when the envelope is created, so it has to be in place by
// then. De-enveloping ignores it and goes by the header.
EnvelopeSetup gSetup;

constexpr int32_t MAC_SIZE = 32;
constexpr int32_t PREFIX_SIZE = 18;
// The OpenPGP MDC packet's tag and its length, 0x14 = 20, the size of the SHA-1 value that
// follows. Both bytes are hashed too.
constexpr uint8_t MDC_HEADER[2] = {0xD3, 0x14};

// The handle is passed back whatever the status, so callers test both: the status for success, the
// handle for something to release.
int32_t createContext(EnvelopeInfo* env, int32_t algorithm, int32_t* handle) {
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, algorithm);
  createInfo.ownerHandle = env->ownerHandle;
  const int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                                         &createInfo, OBJTYPE_CONTEXT);
  *handle = createInfo.objectHandle;
  return status;
}

int32_t setString(int32_t handle, int32_t attribute, const Bytes& value) {
  MessageData msgData;
  setMessageData(&msgData, const_cast<uint8_t*>(value.data()), static_cast<int32_t>(value.size()));
  return krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData, attribute);
}

// Only the MAC passes a key, which is loaded before the context joins the action list. If any step
// fails, the list has not taken the context, so the reference is dropped here.
int32_t addHash(EnvelopeInfo* env, int32_t algorithm, int32_t type, const Bytes* key) {
  int32_t handle = -1;
  int32_t status = createContext(env, algorithm, &handle);
  if (status == 0 && key != nullptr) status = setString(handle, QUIL_ATTR_CTX_KEY, *key);
  if (status == 0) status = addAction(env, type, handle);
  if (status != 0 && handle >= 0) (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
  return status;
}

int32_t addCipher(EnvelopeInfo* env, int32_t algorithm, int32_t mode, const Bytes& iv) {
  int32_t handle = -1;
  int32_t status = createContext(env, algorithm, &handle);
  if (status == 0) {
    status = krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &mode, QUIL_ATTR_CTX_MODE);
  }
  // Both directions use the same fixed keys, so a message carries no key information.
  if (status == 0) status = setString(handle, QUIL_ATTR_CTX_KEY, algorithm == QUIL_ALGO_AES ? kAesKey : kDesKey);
  if (status == 0) status = setString(handle, QUIL_ATTR_CTX_IV, iv);
  if (status == 0) status = addAction(env, ACTION_ENCRYPT, handle);
  if (status != 0) {
    if (handle >= 0) (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
    return status;
  }
  // Set only once the action list holds the context, so the envelope does not point at one
  // released above.
  env->iContentContext = handle;
  // AES in CBC mode gives 16, triple DES in CBC mode 8, and CFB 1, since CFB needs no padding.
  const int32_t blockSize = (mode == QUIL_MODE_CBC) ? (algorithm == QUIL_ALGO_AES ? 16 : 8) : 1;
  env->blockSize = blockSize;
  // The negative of a power of two is a mask that rounds down: 37 & -16 = 32. With a block size of
  // 1 the mask is -1 and 37 stays 37.
  env->blockSizeMask = -blockSize;
  return 0;
}

// Sets up the actions and flags a header describes; shared by both directions.
int32_t applyFlags(EnvelopeInfo* env, uint8_t flags, int32_t algo, int32_t mode, const Bytes& iv,
                   const std::vector<int32_t>& extraHashes) {
  int32_t status = 0;
  if (flags & TF_CIPHER) {
    status = addCipher(env, algo, mode, iv);
    if (status != 0) return status;
    // Encryption claims the usage first. The compression and hash branches below only replace
    // weaker values, so cipher plus hash stays ACTION_ENCRYPT while compression plus hash ends as
    // ACTION_SIGN.
    env->usage = ACTION_ENCRYPT;
  }
  if (flags & TF_COMPRESS) {
    // When enveloping, addInfo may have started the deflate stream already; the ready flag
    // prevents a second start. TF_RAW matters only to the inflate side.
    status = isDeenvelope(env) ? startEnvelopeInflate(env, (flags & TF_RAW) != 0)
                               : (hasEnvFlag(env, ENV_FLAG_ZSTREAM_READY) ? 0 : startEnvelopeDeflate(env));
    if (status != 0) return status;
    if (env->usage == ACTION_NONE) env->usage = ACTION_COMPRESS;
  }
  if (flags & TF_HASH) {
    status = addHash(env, QUIL_ALGO_SHA2, ACTION_HASH, nullptr);
    for (const int32_t algorithm : extraHashes) {
      if (status == 0) status = addHash(env, algorithm, ACTION_HASH, nullptr);
    }
    if (status != 0) return status;
    setDataFlag(env, ENV_DATA_HASH_PLAINTEXT);
    if (env->usage == ACTION_NONE || env->usage == ACTION_COMPRESS) env->usage = ACTION_SIGN;
  }
  if (flags & TF_MAC) {
    status = addHash(env, QUIL_ALGO_HMAC_SHA2, ACTION_MAC, &kMacKey);
    if (status != 0) return status;
    // With a cipher the MAC covers the ciphertext and the usage stays ACTION_ENCRYPT. Without one
    // it covers the plaintext and takes over the usage, even from ACTION_SIGN set by the hash
    // branch.
    if (flags & TF_CIPHER) {
      setDataFlag(env, ENV_DATA_HASH_CIPHERTEXT);
      setEnvFlag(env, ENV_FLAG_AUTHENC);
    } else {
      setDataFlag(env, ENV_DATA_HASH_PLAINTEXT);
      env->usage = ACTION_MAC;
    }
  }
  // The MDC is an ordinary SHA-1 hash action; ENV_DATA_PGP_MDC is what makes processPostamble
  // expect the 22-byte trailer.
  if (flags & TF_MDC) {
    status = addHash(env, QUIL_ALGO_SHA1, ACTION_HASH, nullptr);
    if (status != 0) return status;
    setDataFlag(env, ENV_DATA_HASH_PLAINTEXT);
    setDataFlag(env, ENV_DATA_PGP_MDC);
  }
  return 0;
}

// Size after padding, which adds at least one byte. For 16-byte blocks 15 becomes 16, but 16
// becomes 32 and 0 becomes 16. A block size of 1 leaves the size alone.
int32_t blockedSize(int32_t size, int32_t blockSize) {
  if (blockSize <= 1) return size;
  return (size / blockSize + 1) * blockSize;
}

// ---- Enveloping ---------------------------------------------------------------------------

int32_t emitPreamble(EnvelopeInfo* env) {
  const EnvelopeSetup& setup = gSetup;
  // A local copy, because the envelope's own state adds to the flags: a size or compression set
  // through addInfo shows up in the header without touching the shared setup.
  uint8_t flags = setup.flags;
  if (env->payloadSize != ENV_SIZE_UNKNOWN) flags |= TF_KNOWN;
  if (hasEnvFlag(env, ENV_FLAG_ZSTREAM_READY)) flags |= TF_COMPRESS;
  const Bytes iv = setup.iv.empty() ? defaultIv(setup.cipherAlgo, setup.cipherMode) : setup.iv;
  if (setup.detached) setEnvFlag(env, ENV_FLAG_DETACHED_SIG);
  // Compressed content has no size known in advance.
  if (flags & TF_COMPRESS) {
    // The size and the flag are cleared together. If only the flag went, the header would announce
    // an unknown size while emitPostamble left out the end-of-contents.
    env->payloadSize = ENV_SIZE_UNKNOWN;
    flags &= static_cast<uint8_t>(~TF_KNOWN);
  }
  // Has to come before the size is worked out, because addCipher sets the block size that
  // blockedSize uses.
  int32_t status = applyFlags(env, flags, setup.cipherAlgo, setup.cipherMode, iv, setup.extraHashes);
  if (status != 0) return status;
  if (setup.pgp) setDataFlag(env, ENV_DATA_NO_SEGMENTS);
  // The header gives the size on the wire: 100 bytes under AES-CBC are announced as 112, under CFB
  // as 100. With -1 makeTestHeader leaves the size out.
  const int32_t known = (flags & TF_KNOWN) ? blockedSize(env->payloadSize, env->blockSize) : -1;
  const Bytes header = makeTestHeader(setup.pgp, flags, setup.cipherAlgo, setup.cipherMode, known, iv);
  std::memcpy(env->buffer, header.data(), header.size());
  env->bufPos = static_cast<int32_t>(header.size());
  // The first segment begins right behind the header and is still empty.
  env->segmentStart = env->segmentDataStart = env->segmentDataEnd = env->bufPos;
  // This is the plaintext size, without the padding counted in the header.
  if (env->payloadSize != ENV_SIZE_UNKNOWN) env->segmentSize = env->payloadSize;
  setDataFlag(env, ENV_DATA_SEGMENT_COMPLETE);
  return 0;
}

// All the values or none, so that a repeated flush writes them once.
int32_t writeHashValues(EnvelopeInfo* env) {
  // Reserves 64 bytes for each value, the size of the longest SHA-2 hash, whatever the algorithm.
  // Two SHA-256 values thus need 128 free bytes though they fill 64. Checking the total first
  // means an overflow returns with nothing written.
  int32_t room = 0;
  for (ActionList* action = env->actionList.get(); action != nullptr; action = action->next.get()) {
    if (action->type == ACTION_HASH || action->type == ACTION_MAC) room += 64;
  }
  if (env->bufSize - env->bufPos < room) return QUIL_ERROR_OVERFLOW;
  for (ActionList* action = env->actionList.get(); action != nullptr; action = action->next.get()) {
    if (action->type != ACTION_HASH && action->type != ACTION_MAC) continue;
    MessageData msgData;
    // 64 is the room offered; the length found in msgData afterwards is the value's real size and
    // moves bufPos.
    setMessageData(&msgData, env->buffer + env->bufPos, 64);
    const int32_t status = krnlSendMessage(action->iActionContext, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                           &msgData, QUIL_ATTR_CTX_HASHVALUE);
    if (status != 0) return status;
    env->bufPos += msgData.length;
  }
  return 0;
}

// Can be called again after an overflow: envState records the finished steps, so a retry resumes
// at the one that failed. State 0 finishes the payload, 1 writes the end-of-contents and 2 leaves
// just the hash values.
int32_t emitPostamble(EnvelopeInfo* env, int32_t) {
  int32_t status;
  if (env->envState == 0) {
    status = env->copyToEnvelopeFunction.get()(env, nullptr, 0);
    if (status != 0) return status;
    // With OpenPGP framing the hashes are completed here, by a zero-length call that still passes
    // a valid pointer. This must precede writeHashValues, which reads the results.
    if (env->format == QUIL_FORMAT_PGP) {
      static const uint8_t nothing[1] = {0};
      status = hashEnvelopeData(env, nothing, 0);
      if (status != 0) return status;
    }
    env->envState = 1;
  }
  if (env->envState == 1) {
    // Two zero bytes close the indefinite-length wrapper. A known size, unsegmented data or a
    // detached signature has no such wrapper to close.
    if (env->payloadSize == ENV_SIZE_UNKNOWN && !hasDataFlag(env, ENV_DATA_NO_SEGMENTS) &&
        !hasEnvFlag(env, ENV_FLAG_DETACHED_SIG)) {
      // Leaving here keeps envState at 1, so the retry writes the two bytes without flushing the
      // payload again.
      if (env->bufSize - env->bufPos < 2) return QUIL_ERROR_OVERFLOW;
      env->buffer[env->bufPos++] = 0;
      env->buffer[env->bufPos++] = 0;
    }
    env->envState = 2;
  }
  status = writeHashValues(env);
  if (status != 0) return status;
  // Takes the end-of-contents and the hash values into the data range.
  env->segmentDataEnd = env->bufPos;
  env->envState = 7;
  return 0;
}

int32_t addInfo(EnvelopeInfo* env, int32_t attribute, int32_t value) {
  switch (attribute) {
    case QUIL_ATTR_ENV_DATASIZE:
      // The size can be set once; a second attempt is refused.
      if (env->payloadSize != ENV_SIZE_UNKNOWN) return QUIL_ERROR_INITED;
      env->payloadSize = value;
      return 0;
    case QUIL_ATTR_ENV_COMPRESSION:
      // Starting the stream now is what tells emitPreamble, through ENV_FLAG_ZSTREAM_READY, to add
      // TF_COMPRESS. The value is not used.
      return startEnvelopeDeflate(env);
    default:
      return QUIL_ERROR_NOTAVAIL;
  }
}

// ---- De-enveloping ------------------------------------------------------------------------

int32_t processPreamble(EnvelopeInfo* env) {
  // Underflow means that more input is needed, and the header is then parsed again from its first
  // byte. That works because nothing in the envelope changes until applyFlags, so each underflow
  // check must stay above that call; a repeat after it would add the contexts twice.
  if (env->bufPos < 2) return QUIL_ERROR_UNDERFLOW;
  const uint8_t* header = env->buffer;
  const int32_t restLength = header[1];
  // The least a header can hold: flags, algorithm, mode and IV length. A known size adds four
  // bytes, hence the 8 below.
  if (restLength < 4) return QUIL_ERROR_BADDATA;
  int32_t length = 2 + restLength;
  if (env->bufPos < length) return QUIL_ERROR_UNDERFLOW;
  const uint8_t flags = header[2];
  const int32_t algo = header[3], mode = header[4];
  int32_t pos = 5;
  int32_t known = -1;
  if (flags & TF_KNOWN) {
    if (restLength < 8) return QUIL_ERROR_BADDATA;
    known = (header[5] << 24) | (header[6] << 16) | (header[7] << 8) | header[8];
    // A size with its top bit set, 0x80000000 or more, turns negative and is refused.
    if (known < 0) return QUIL_ERROR_BADDATA;
    pos = 9;
  }
  const int32_t ivLength = header[pos++];
  // The IV must end exactly where the header does, which also keeps the copy below inside the
  // checked bytes. With a known size and a 16-byte IV the length is 2 + 24 = 26, and pos is 10, so
  // 10 + 16 fits.
  if (pos + ivLength != length) return QUIL_ERROR_BADDATA;
  const Bytes iv(header + pos, header + pos + ivLength);
  // Only the top bit of the tag decides the framing: 0xC5 has it, 0x30 does not.
  const bool pgp = (header[0] & 0x80) != 0;
  // Framing after the header proper.
  int32_t firstChunk = -1;
  if (!pgp && known < 0) {
    if (env->bufPos < length + 2) return QUIL_ERROR_UNDERFLOW;
    if (env->buffer[length] != 0x24 || env->buffer[length + 1] != 0x80) return QUIL_ERROR_BADDATA;
    length += 2;
  }
  if (pgp && (flags & TF_PARTIAL)) {
    if (env->bufPos < length + 1) return QUIL_ERROR_UNDERFLOW;
    const uint8_t lengthOctet = env->buffer[length++];
    // Partial lengths are the octets 224 to 254, with the power of two in the low five bits: 0xE9
    // gives 1 << 9 = 512. 255 introduces another length form.
    if (lengthOctet < 224 || lengthOctet == 255) return QUIL_ERROR_BADDATA;
    firstChunk = 1 << (lengthOctet & 0x1F);
  }
  // The prefix is decrypted in place below, so all of it must have arrived before any context is
  // created.
  if ((flags & TF_MDC) && env->bufPos < length + PREFIX_SIZE) return QUIL_ERROR_UNDERFLOW;
  if ((flags & TF_CIPHER) && ((algo != QUIL_ALGO_AES && algo != QUIL_ALGO_3DES) ||
                              (mode != QUIL_MODE_CBC && mode != QUIL_MODE_CFB))) {
    return QUIL_ERROR_BADDATA;
  }
  // Guarantees that a content context exists, with a block size of 1, when the 18-byte prefix is
  // decrypted.
  if ((flags & TF_MDC) && (!(flags & TF_CIPHER) || mode != QUIL_MODE_CFB)) return QUIL_ERROR_BADDATA;

  int32_t status = applyFlags(env, flags, algo, mode, iv, {});
  if (status != 0) return status;
  if (flags & TF_MDC) {
    // The encrypted prefix: 16 random bytes and a repeat of the last two, hashed into the MDC.
    uint8_t* prefix = env->buffer + length;
    status = krnlSendMessage(env->iContentContext, internalMessage(MSG_CTX_DECRYPT), prefix, PREFIX_SIZE);
    if (status == 0) status = hashEnvelopeData(env, prefix, PREFIX_SIZE);
    if (status != 0) return status;
    // A wrong key garbles the repeated bytes, so it is noticed here before any payload is handed
    // on.
    if (prefix[16] != prefix[14] || prefix[17] != prefix[15]) return QUIL_ERROR_WRONGKEY;
    length += PREFIX_SIZE;
    // Both sizes count the prefix, which is already consumed: a first chunk of 512 leaves 494
    // bytes of payload.
    if (firstChunk >= 0) firstChunk -= PREFIX_SIZE;
    if (known >= 0) known -= PREFIX_SIZE;
  }
  if (firstChunk >= 0) {
    // Only the first chunk's size, even if the header also gives a total; the flag marks that
    // further partial lengths follow.
    env->payloadSize = firstChunk;
    setDataFlag(env, ENV_DATA_PGP_PARTIAL);
  } else {
    env->payloadSize = known < 0 ? ENV_SIZE_UNKNOWN : known;
  }
  Stream stream;
  // The stream covers everything buffered so far and is moved past the header, so the sync
  // function takes over at the first payload byte.
  sMemConnect(&stream, env->buffer, env->bufPos);
  status = sSkip(&stream, length, env->bufPos);
  if (status == 0) status = env->syncDeenvelopeDataFunction.get()(env, &stream);
  (void)sMemDisconnect(&stream);
  return status;
}

// Expects the payload to end at dataLeft, with the trailer from there to bufPos. Nothing is
// consumed until the whole trailer is there.
int32_t processPostamble(EnvelopeInfo* env, int32_t isFlush) {
  int32_t needed = 0;
  for (ActionList* action = env->actionList.get(); action != nullptr; action = action->next.get()) {
    if (action->type == ACTION_HASH || action->type == ACTION_MAC) needed += MAC_SIZE;
  }
  // Replaces the sum above: the MDC trailer is 2 + 20 = 22 bytes.
  if (hasDataFlag(env, ENV_DATA_PGP_MDC)) needed = static_cast<int32_t>(sizeof(MDC_HEADER)) + 20;
  uint8_t* trailer = env->buffer + env->dataLeft;
  // Before the flush more input may still come, so a short trailer is reported as a special
  // status; at the flush it is an error.
  if (env->bufPos - env->dataLeft < needed) return isFlush ? QUIL_ERROR_UNDERFLOW : QUIL_STATUS_SPECIAL;
  int32_t status = 0;
  if (hasDataFlag(env, ENV_DATA_PGP_MDC)) {
    if (std::memcmp(trailer, MDC_HEADER, 2) != 0) return QUIL_ERROR_SIGNATURE;
    // The MDC covers its own packet header, so these two bytes are hashed before the hash is
    // completed.
    status = hashEnvelopeData(env, trailer, 2);
    trailer += 2;
  }
  static const uint8_t nothing[1] = {0};
  // The zero-length call completes the hashes; the comparisons below need the final values.
  if (status == 0) status = hashEnvelopeData(env, nothing, 0);
  if (status != 0) return status;
  bool matches = true;
  for (ActionList* action = env->actionList.get(); action != nullptr; action = action->next.get()) {
    if (action->type != ACTION_HASH && action->type != ACTION_MAC) continue;
    const int32_t size = hasDataFlag(env, ENV_DATA_PGP_MDC) ? 20 : MAC_SIZE;
    MessageData msgData;
    setMessageData(&msgData, trailer, size);
    // A mismatch is only noted, so the loop goes through the remaining values and the trailer is
    // still cleared below.
    if (krnlSendMessage(action->iActionContext, internalMessage(MSG_COMPARE), &msgData, MSG_COMPARE_HASH) != 0) {
      matches = false;
    }
    trailer += size;
  }
  // The trailer is spent.
  std::memset(env->buffer + env->dataLeft, 0, static_cast<size_t>(env->bufPos - env->dataLeft));
  // Cuts the trailer off, so that it can't be taken for payload.
  env->bufPos = env->dataLeft;
  return matches ? 0 : QUIL_ERROR_SIGNATURE;
}

// ---- Slots ---------------------------------------------------------------------------------

int32_t checkAlgo(int32_t, int32_t) noexcept { return TRUE_WORD; }
int32_t notAvailString(EnvelopeInfo*, int32_t, const void*, int32_t) noexcept { return QUIL_ERROR_NOTAVAIL; }
// The keys are fixed, so an envelope can go ahead without any resource being added.
int32_t nothingMissing(EnvelopeInfo*, int32_t) noexcept { return 0; }
int32_t notAvail(EnvelopeInfo*, int32_t, int32_t) noexcept { return QUIL_ERROR_NOTAVAIL; }

// The slot wrappers are noexcept: an exception from below, such as a failed vector allocation,
// ends the process instead of passing through the envelope code.
int32_t emitPreambleSlot(EnvelopeInfo* env) noexcept { return emitPreamble(env); }
int32_t emitPostambleSlot(EnvelopeInfo* env, int32_t flush) noexcept { return emitPostamble(env, flush); }
int32_t addInfoSlot(EnvelopeInfo* env, int32_t attribute, int32_t value) noexcept {
  return addInfo(env, attribute, value);
}
int32_t processPreambleSlot(EnvelopeInfo* env) noexcept { return processPreamble(env); }
int32_t processPostambleSlot(EnvelopeInfo* env, int32_t flush) noexcept {
  return processPostamble(env, flush);
}

}  // namespace

void enableTestFormat(bool enable) { gEnabled = enable; }
void setEnvelopeSetup(const EnvelopeSetup& setup) { gSetup = setup; }
// Refers to the live setup, so a later setEnvelopeSetup changes what the caller sees.
const EnvelopeSetup& envelopeSetup() { return gSetup; }

Bytes defaultIv(int32_t cipherAlgo, int32_t cipherMode) {
  // AES in CFB mode starts from a zero IV, as OpenPGP does with its encrypted prefix. Other cases
  // count up from 0xA0, to 0xA7 for triple DES and 0xAF for AES.
  if (cipherMode == QUIL_MODE_CFB && cipherAlgo == QUIL_ALGO_AES) return Bytes(16, 0);
  Bytes iv(cipherAlgo == QUIL_ALGO_3DES ? 8 : 16);
  for (size_t i = 0; i < iv.size(); i++) iv[i] = static_cast<uint8_t>(0xA0 + i);
  return iv;
}

// knownSize decides TF_KNOWN, whatever the caller's flags say. A CMS header for 112 bytes with a
// 16-byte IV is 30 18, flags, algorithm, mode, 00 00 00 70, 10 and the IV, 26 bytes in all. Each
// length is a single byte, so the IV may have at most 247 bytes with a known size. A partial
// length or MDC prefix is left to the caller to append.
Bytes makeTestHeader(bool pgp, uint8_t flags, int32_t cipherAlgo, int32_t cipherMode, int32_t knownSize,
                     const Bytes& iv) {
  Bytes rest = {flags, static_cast<uint8_t>(cipherAlgo), static_cast<uint8_t>(cipherMode)};
  if (knownSize >= 0) {
    rest[0] |= TF_KNOWN;
    for (int shift = 24; shift >= 0; shift -= 8) rest.push_back(static_cast<uint8_t>(knownSize >> shift));
  } else {
    rest[0] &= static_cast<uint8_t>(~TF_KNOWN);
  }
  rest.push_back(static_cast<uint8_t>(iv.size()));
  for (const uint8_t b : iv) rest.push_back(b);
  Bytes header;
  header.reserve(rest.size() + 4);
  header.push_back(static_cast<uint8_t>(pgp ? 0xC5 : 0x30));
  header.push_back(static_cast<uint8_t>(rest.size()));
  for (const uint8_t b : rest) header.push_back(b);
  if (!pgp && knownSize < 0) {
    header.push_back(0x24);
    header.push_back(0x80);
  }
  return header;
}

bool walkSegments(const Bytes& message, size_t pos, SegmentWalk* walk) {
  *walk = SegmentWalk{};
  // Each round needs two bytes, for a tag and length or for the end-of-contents; the guard bounds
  // the number of segments.
  for (int guard = 0; guard < 1000000 && pos + 2 <= message.size(); guard++) {
    if (message[pos] == 0 && message[pos + 1] == 0) {
      walk->end = pos + 2;
      return true;
    }
    if (message[pos] != 0x04) return false;
    size_t length = message[pos + 1], header = 2;
    // Long form: the low seven bits count the length bytes. 04 82 01 00 is a segment of 256 bytes
    // with a 4-byte header.
    if (length & 0x80) {
      const size_t bytes = length & 0x7F;
      if (bytes > 4 || pos + 2 + bytes > message.size()) return false;
      length = 0;
      for (size_t i = 0; i < bytes; i++) length = (length << 8) | message[pos + 2 + i];
      header += bytes;
    }
    // A segment cut short fails the walk, but those collected before it stay in the result.
    if (pos + header + length > message.size()) return false;
    walk->lengths.push_back(length);
    walk->headerSizes.push_back(header);
    walk->payload.insert(walk->payload.end(), message.begin() + static_cast<long>(pos + header),
                         message.begin() + static_cast<long>(pos + header + length));
    pos += header + length;
  }
  // The message ran out before an end-of-contents.
  return false;
}

std::vector<std::pair<std::string, Bytes>> readSeedCorpus(const std::string& corpus) {
  const char* dataDir = std::getenv("QV_TEST_DATA");
  // The corpus lies beside the data folder: tests/envelopes/data leads to
  // tests/envelopes/<corpus>. QV_TEST_DATA should not end in a slash, because parent_path would
  // then remove just the slash.
  const std::filesystem::path dir =
      std::filesystem::path(dataDir != nullptr ? dataDir : "tests/envelopes/data").parent_path() / corpus;
  std::vector<std::pair<std::string, Bytes>> seeds;
  std::error_code error;
  // With the error code a missing folder gives an empty list instead of an exception. The order of
  // the entries is unspecified.
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(entry.path().filename().string(),
                       Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
  return seeds;
}

}  // namespace qv::envtest

namespace qv::testhooks {

// TRUE_WORD means that the slots for this initialiser were set here. CMS and OpenPGP share the
// functions; the framing comes from the setup when writing and from the header's tag when reading.
int32_t envelopeFormatHook(EnvelopeInfo* env, int32_t initialiser) noexcept {
  using namespace qv::envtest;
  if (!gEnabled) return FALSE_WORD;
  switch (initialiser) {
    case ENVINIT_CMS_ENVELOPING:
    case ENVINIT_PGP_ENVELOPING:
      env->checkAlgoFunction.set(checkAlgo);
      env->processPreambleFunction.set(emitPreambleSlot);
      env->processPostambleFunction.set(emitPostambleSlot);
      return TRUE_WORD;
    case ENVINIT_CMS_DEENVELOPING:
    case ENVINIT_PGP_DEENVELOPING:
      env->checkAlgoFunction.set(checkAlgo);
      env->processPreambleFunction.set(processPreambleSlot);
      env->processPostambleFunction.set(processPostambleSlot);
      return TRUE_WORD;
    case ENVINIT_ENV_RESOURCES:
      env->addInfoFunction.set(addInfoSlot);
      env->addInfoStringFunction.set(notAvailString);
      env->checkMissingInfoFunction.set(nothingMissing);
      return TRUE_WORD;
    case ENVINIT_DENV_RESOURCES:
      env->addInfoFunction.set(notAvail);
      env->addInfoStringFunction.set(notAvailString);
      return TRUE_WORD;
    default:
      return FALSE_WORD;
  }
}

}  // namespace qv::testhooks

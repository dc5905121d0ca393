// Hashing without a context: incremental functions over a caller-held state and one-shot
// functions with a state of their own.
#include <cstring>

#include "contexts/ctx_internal.h"

namespace qv {

namespace {

// Runs one digest over memory without a context, in two ways that share the digest table. The
// incremental way needs a START call with data, then any number of CONTINUE calls, then END, which
// writes the digest and clears the caller's state. The atomic way does all of it on a local state.
// The public functions only fix the digest. Nothing returns a status, so a refused call shows only
// in an output left unwritten.
void hashBufferWith(int32_t digestId, HashState* state, uint8_t* output, int32_t outputSize,
                    const void* data, int32_t dataLength, int32_t phase) noexcept {
  const DigestOps* ops = getDigestOps(digestId);
  if (ops == nullptr || state == nullptr || dataLength < 0 || dataLength > MAX_INTLENGTH) return;
  // A null pointer and a length of 0 count alike as no data.
  const bool hasData = data != nullptr && dataLength > 0;
  switch (phase) {
    case HASH_START:
      // START without data returns before init, so the state is not ready for CONTINUE or END; the
      // first piece of a message must not be empty.
      if (!hasData || !ops->init(state)) return;
      (void)ops->update(state, data, static_cast<size_t>(dataLength));
      return;
    case HASH_CONTINUE:
      if (!hasData) return;
      (void)ops->update(state, data, static_cast<size_t>(dataLength));
      return;
    case HASH_END:
      // The buffer must hold the whole digest, since nothing is truncated: SHA-256 with an
      // outputSize of 20 writes nothing.
      if (output == nullptr || outputSize < ops->outputSize) return;
      // END may carry the last piece of the message, or none if CONTINUE has already taken it all.
      if (hasData) (void)ops->update(state, data, static_cast<size_t>(dataLength));
      (void)ops->final(state, output);
      // The state still reflects the hashed data, so it is cleared; another message has to begin
      // with START.
      std::memset(state, 0, sizeof(HashState));
      return;
    default:
      return;
  }
}

// Unlike the incremental END, this needs at least one byte of data; an empty message leaves the
// output as it was.
void hashAtomicWith(int32_t digestId, uint8_t* output, int32_t outputSize, const void* data,
                    int32_t dataLength) noexcept {
  const DigestOps* ops = getDigestOps(digestId);
  if (ops == nullptr || output == nullptr || outputSize < ops->outputSize || data == nullptr ||
      dataLength < 1 || dataLength > MAX_INTLENGTH) {
    return;
  }
  HashState state;
  if (ops->init(&state) && ops->update(&state, data, static_cast<size_t>(dataLength))) {
    (void)ops->final(&state, output);
  } else {
    // On failure the caller gets zeros for the digest's length, not stale or partial bytes.
    std::memset(output, 0, static_cast<size_t>(ops->outputSize));
  }
  std::memset(&state, 0, sizeof(state));
}

}  // namespace

void md5HashBuffer(HashState* state, uint8_t* output, int32_t outputSize, const void* data,
                   int32_t dataLength, int32_t phase) noexcept {
  hashBufferWith(DIGEST_MD5, state, output, outputSize, data, dataLength, phase);
}
void shaHashBuffer(HashState* state, uint8_t* output, int32_t outputSize, const void* data,
                   int32_t dataLength, int32_t phase) noexcept {
  hashBufferWith(DIGEST_SHA1, state, output, outputSize, data, dataLength, phase);
}
void sha2HashBuffer(HashState* state, uint8_t* output, int32_t outputSize, const void* data,
                    int32_t dataLength, int32_t phase) noexcept {
  hashBufferWith(DIGEST_SHA256, state, output, outputSize, data, dataLength, phase);
}
void sha384HashBuffer(HashState* state, uint8_t* output, int32_t outputSize, const void* data,
                      int32_t dataLength, int32_t phase) noexcept {
  hashBufferWith(DIGEST_SHA384, state, output, outputSize, data, dataLength, phase);
}
// The Ext form is SHA-512, so output needs 64 bytes.
void sha2_ExtHashBuffer(HashState* state, uint8_t* output, int32_t outputSize, const void* data,
                        int32_t dataLength, int32_t phase) noexcept {
  hashBufferWith(DIGEST_SHA512, state, output, outputSize, data, dataLength, phase);
}

void md5HashBufferAtomic(uint8_t* output, int32_t outputSize, const void* data,
                         int32_t dataLength) noexcept {
  hashAtomicWith(DIGEST_MD5, output, outputSize, data, dataLength);
}
void shaHashBufferAtomic(uint8_t* output, int32_t outputSize, const void* data,
                         int32_t dataLength) noexcept {
  hashAtomicWith(DIGEST_SHA1, output, outputSize, data, dataLength);
}
void sha2HashBufferAtomic(uint8_t* output, int32_t outputSize, const void* data,
                          int32_t dataLength) noexcept {
  hashAtomicWith(DIGEST_SHA256, output, outputSize, data, dataLength);
}
void sha384HashBufferAtomic(uint8_t* output, int32_t outputSize, const void* data,
                            int32_t dataLength) noexcept {
  hashAtomicWith(DIGEST_SHA384, output, outputSize, data, dataLength);
}
void sha2_ExtHashBufferAtomic(uint8_t* output, int32_t outputSize, const void* data,
                              int32_t dataLength) noexcept {
  hashAtomicWith(DIGEST_SHA512, output, outputSize, data, dataLength);
}

}  // namespace qv

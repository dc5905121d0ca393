// Destroying an envelope: the completion status comes first (unfinished output, an integrity
// check that never ran), then everything the envelope holds is released and its buffers wiped.
#include <cstdlib>

#include "envelopes/envelope.h"
#include "platform/platform.h"

namespace qv {
namespace {

// When enveloping, work counts as unfinished while the state lies between none and done, or while
// bytes wait unpopped: ENVSTATE_DONE with bufPos 40 still gives QUIL_ERROR_INCOMPLETE.
[[nodiscard]] int32_t completionStatus(const EnvelopeInfo* env) noexcept {
  if (!isDeenvelope(env)) {
    const bool midway = env->state != ENVSTATE_NONE && env->state != ENVSTATE_DONE;
    return (midway || env->bufPos > 0) ? QUIL_ERROR_INCOMPLETE : QUIL_OK;
  }
  const bool unread = (env->state == ENVSTATE_FLUSHED || env->state == ENVSTATE_DONE) &&
                      env->dataLeft > 0;
  const bool isAuthenticated =
      env->usage == ACTION_MAC ||
      (env->usage == ACTION_ENCRYPT && hasEnvFlag(env, ENV_FLAG_AUTHENC));
  if (isAuthenticated) {
    if (env->state == ENVSTATE_HEADER) return QUIL_ERROR_SIGNATURE;
    // Unread data under a MAC is a signature error, not just incomplete output. If errorState
    // already holds that error, destroy doesn't raise it again.
    if (unread && env->errorState != QUIL_ERROR_SIGNATURE) return QUIL_ERROR_SIGNATURE;
    return QUIL_OK;
  }
  return (env->state == ENVSTATE_HEADER || unread) ? QUIL_ERROR_INCOMPLETE : QUIL_OK;
}

// Drops one reference and sets the field to -1, so a second call on the same field sends nothing.
void releaseHandle(int32_t* handle) noexcept {
  if (*handle >= 0) (void)krnlSendNotifier(*handle, internalMessage(MSG_DEC_REFCOUNT));
  *handle = -1;
}

}  // namespace

int32_t envelopeDestroy(EnvelopeInfo* env) noexcept {
  // Has to run first: the verdict reads bufPos, which is zeroed further down.
  const int32_t status = completionStatus(env);
  deleteActionLists(env);
  if (env->contentList.get() != nullptr) deleteContentList(env);
  endEnvelopeZstream(env);
  releaseHandle(&env->iSigCheckKeyset);
  releaseHandle(&env->iEncryptionKeyset);
  releaseHandle(&env->iDecryptionKeyset);
  releaseHandle(&env->iExtraCertChain);
  if (env->buffer != nullptr) {
    // Destroy is dispatched ahead of sanityCheckEnvelope, so bufSize may be out of range here.
    // Such a size skips the wipe, which could otherwise run past the allocation, but the buffer is
    // still freed.
    if (env->bufSize >= MIN_ENVBUFFER_SIZE && env->bufSize <= MAX_ENVBUFFER_SIZE) {
      platform::wipeMemory(env->buffer, static_cast<size_t>(env->bufSize));
    }
    safeBufferFree(env->buffer);
    env->buffer = nullptr;
  }
  if (env->auxBuffer != nullptr) {
    if (env->auxBufSize > 0) platform::wipeMemory(env->auxBuffer, static_cast<size_t>(env->auxBufSize));
    platform::heapFree(env->auxBuffer);
    env->auxBuffer = nullptr;
  }
  env->bufPos = env->auxBufSize = env->auxBufPos = 0;
  platform::wipeMemory(env->blockBuffer, sizeof(env->blockBuffer));
  platform::wipeMemory(env->headerSave, sizeof(env->headerSave));
  platform::wipeMemory(env->oobBuffer, sizeof(env->oobBuffer));
  return status;
}

}  // namespace qv

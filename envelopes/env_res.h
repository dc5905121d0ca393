// What the enveloping resource files share: contexts made for the envelope, actions built from
// the caller's objects, and taking a new action back out when an addition fails.
#pragma once

#include "envelopes/env_attr.h"

namespace qv {

// A refusal that names the attribute in the way (INITED) or the one missing (NOTINITED).
inline int32_t refuseEnvPresent(EnvelopeInfo* env, int32_t locus) noexcept {
  setEnvErrorInfo(env, locus, QUIL_ERRTYPE_ATTR_PRESENT);
  return QUIL_ERROR_INITED;
}
inline int32_t refuseEnvAbsent(EnvelopeInfo* env, int32_t locus) noexcept {
  setEnvErrorInfo(env, locus, QUIL_ERRTYPE_ATTR_ABSENT);
  return QUIL_ERROR_NOTINITED;
}
inline void releaseObject(int32_t handle) noexcept {
  if (handle >= 2) (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
}

// QUIL_ATTR_ENV_KEYSET_SIGCHECK, _ENCRYPT or _DECRYPT: the keyset kept once, with a reference.
[[nodiscard]] int32_t addKeysetInfo(EnvelopeInfo* env, int32_t attribute, int32_t keyset) noexcept;
// A context of the algorithm through the system device, owned by the envelope's owner.
[[nodiscard]] int32_t createEnvelopeContext(const EnvelopeInfo* env, int32_t algorithm,
                                            int32_t* iContext) noexcept;
// A context holding a copy of the source's key or running state (algorithm 1..1000). A key the
// system device doesn't hold can't be copied: the source itself comes back, with a reference.
[[nodiscard]] int32_t cloneActionContext(int32_t* iClone, int32_t iSource,
                                         int32_t algorithm) noexcept;
// The caller's context as an action of the list; a clone for encryption and hashes.
[[nodiscard]] int32_t addContextInfo(EnvelopeInfo* env, int32_t listSelector, int32_t iContext,
                                     int32_t type) noexcept;
// A signing key as a post-action with the hash action it signs.
[[nodiscard]] int32_t addSignerInfo(EnvelopeInfo* env, int32_t iSignKey) noexcept;
// Extra signed attributes and timestamps, attached to the last signature action.
[[nodiscard]] int32_t addSignatureExtra(EnvelopeInfo* env, int32_t attribute,
                                        int32_t iObject) noexcept;
// The first hash action that was (autoAdded) or wasn't added by the envelope itself.
[[nodiscard]] ActionList* findHashAction(const EnvelopeInfo* env, bool autoAdded) noexcept;
// Unlinks an action from its list and releases what it holds.
void removeAction(EnvelopeInfo* env, int32_t listSelector, ActionList* action) noexcept;
// checkAction's answer as a status: a duplicate is QUIL_ERROR_INTERNAL's neighbour INITED, an
// unreadable context QUIL_ARGERROR_NUM1, everything else (PRESENT included) QUIL_OK.
[[nodiscard]] int32_t actionResultStatus(int32_t result) noexcept;

[[nodiscard]] int32_t addEnvelopeInfoString(EnvelopeInfo* env, int32_t attribute,
                                            const void* data, int32_t length) noexcept;
[[nodiscard]] int32_t checkMissingInfo(EnvelopeInfo* env, int32_t isFlush) noexcept;
[[nodiscard]] int32_t checkSignatureActionFunction(const ActionList* action,
                                                   int32_t needsSigningKey) noexcept;

}  // namespace qv

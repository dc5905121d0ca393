// What the de-enveloping resource files share: key recovery, decryption set-up and the
// signature check behind addDeenvelopeInfo.
#pragma once

#include "envelopes/env_res.h"

namespace qv {

// The next encrypted-content (or authenticated-encryption) item from `item` on; nullptr at
// the end of the list.
[[nodiscard]] ContentList* findSessionKeyItem(ContentList* item) noexcept;
void releaseContext(int32_t* context) noexcept;

// iQuilImportKey on the item's record (QUIL_FORMAT_* of the item's kind).
[[nodiscard]] int32_t importItemKey(const ContentList* item, int32_t importKey, int32_t sessionKey,
                                    int32_t* createdContext) noexcept;
// The content key from a key-exchange item unwrapped with importKey: into a new context in
// *sessionKey, or, for MAC envelopes, into the MAC action's context (*sessionKey -1).
[[nodiscard]] int32_t importSessionKey(EnvelopeInfo* env, ContentList* item, int32_t importKey,
                                       int32_t* sessionKey) noexcept;
// The recovered content key becomes the decryption action (with the authenticated-encryption
// MAC when the message asks for it); the context is the envelope's on success.
[[nodiscard]] int32_t initSessionKeyDecryption(EnvelopeInfo* env, int32_t sessionKey,
                                               bool isAuthenticated) noexcept;
[[nodiscard]] int32_t addActionToList(EnvelopeInfo* env, int32_t context, int32_t type) noexcept;

// The password slot.
[[nodiscard]] int32_t addDeenvelopeInfoString(EnvelopeInfo* env, int32_t attribute,
                                              const void* data, int32_t length) noexcept;
// A signature item checked with the key (or the key it already holds), once.
[[nodiscard]] int32_t checkSignatureItem(EnvelopeInfo* env, ContentList* item, int32_t key,
                                         bool isExternalKey) noexcept;

}  // namespace qv

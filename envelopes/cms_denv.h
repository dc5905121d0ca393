// What the CMS de-enveloping files share: the content-type tables, the header and trailer item
// readers, and the two slots the de-enveloping driver calls.
#pragma once

#include "encodings/algoid.h"
#include "encodings/asn1.h"
#include "encodings/query_info.h"
#include "envelopes/envelope.h"

namespace qv {

struct Stream;

// Header and trailer each hold at most this many items (records, algorithms, signatures).
inline constexpr int32_t CMS_MAX_ITEMS = 32;
// The largest record or certificate set read whole from the buffer.
inline constexpr int32_t CMS_MAX_RECORD = 16384;

// Header sub-states (deenvState).
enum CmsHeaderState : int32_t {
  CMSDENV_OUTER = 0,
  CMSDENV_RECIPIENT_SET = 1,
  CMSDENV_RECIPIENTS = 2,
  CMSDENV_ENCR_HEADER = 3,
  CMSDENV_DIGEST_SET = 4,
  CMSDENV_DIGESTS = 5,
  CMSDENV_MAC_ALGO = 6,
  CMSDENV_ENCAP_HEADER = 7,
  CMSDENV_PAYLOAD = 8,
  CMSDENV_CERTSET = 9,
  CMSDENV_SIGNER_SET = 10,
  CMSDENV_SIGNERS = 11,
  CMSDENV_EOCS = 12,
  CMSDENV_DONE = 13
};

// The outer content types a message may be, and the inner ones it may carry.
[[nodiscard]] const OidInfo* cmsOuterTypes(int32_t* count) noexcept;
[[nodiscard]] const OidInfo* cmsInnerTypes(int32_t* count) noexcept;
// How many of the first `depth` nested headers at the stream's position (SEQUENCE, the OID
// skipped, [0], inner header) have indefinite lengths; the position is left unchanged.
[[nodiscard]] int32_t countIndefiniteHeaders(Stream* stream, int32_t depth) noexcept;

// QUIL_ERROR_UNDERFLOW until the EncryptedContentInfo header at the position is complete up to
// its content, else QUIL_OK; the position is left unchanged.
[[nodiscard]] int32_t encrHeaderAvailable(Stream* stream) noexcept;
// TRUE_WORD (and consumed) for an end-of-contents pair, FALSE_WORD for anything else,
// QUIL_ERROR_UNDERFLOW while fewer than two bytes are there.
[[nodiscard]] int32_t readCmsEOC(Stream* stream) noexcept;

// A content header whose content is an empty OCTET STRING, which the general header reader
// refuses: TRUE_WORD with the stream after it, or FALSE_WORD with the stream unmoved.
[[nodiscard]] int32_t readEmptyContentHeader(Stream* stream, const OidInfo* table, int32_t count,
                                             int32_t* selection) noexcept;

// The selection of the ContentInfo's type at the stream's position, which stays unmoved.
[[nodiscard]] int32_t peekContentSelection(Stream* stream, const OidInfo* table, int32_t count,
                                           int32_t* selection) noexcept;

// One RecipientInfo or SignerInfo at the stream's position: skipped (kinds this library can't
// use) or recorded as a content item; the stream is left after it. QUIL_ERROR_UNDERFLOW when the
// record isn't complete yet.
[[nodiscard]] int32_t addCmsContentItem(EnvelopeInfo* env, Stream* stream,
                                        bool isSignature) noexcept;
// The description of the encrypted content (algorithm, mode, IV, or the authenticated
// encryption parameters) as the item that asks for the session key.
[[nodiscard]] int32_t addCmsSessionKeyItem(EnvelopeInfo* env, const QueryInfo* query) noexcept;
// A digest or MAC AlgorithmIdentifier as a hash or MAC action (duplicates dropped).
[[nodiscard]] int32_t processHashHeader(EnvelopeInfo* env, Stream* stream) noexcept;

// Trailer helpers (cms_denv_trailer.cpp).
[[nodiscard]] int32_t processPayloadEOCs(EnvelopeInfo* env, Stream* stream) noexcept;
[[nodiscard]] int32_t completePayloadProcessing(EnvelopeInfo* env) noexcept;

// TRUE_WORD when the content read since start is a constructed string of definite length
// (segments without an end-of-contents, which the data layer doesn't read), else FALSE_WORD;
// isEncrypted for an EncryptedContentInfo. The position is left unchanged.
[[nodiscard]] int32_t isDefiniteSegmented(Stream* stream, int32_t start, bool isEncrypted) noexcept;

// Removes count bytes from the buffer at start, moving what follows down (both readers take
// bytes only at item boundaries).
void dropBufferBytes(EnvelopeInfo* env, int32_t start, int32_t count) noexcept;

// The two slots.
[[nodiscard]] int32_t cmsProcessPreamble(EnvelopeInfo* env) noexcept;
[[nodiscard]] int32_t cmsProcessPostamble(EnvelopeInfo* env, int32_t isFlush) noexcept;

}  // namespace qv

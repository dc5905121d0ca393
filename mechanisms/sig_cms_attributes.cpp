// The signed attributes a SignerInfo gets by default: content type, signing time, a random nonce
// and, for S/MIME, the signing certificate (RFC 5035) and the capabilities (RFC 8551 2.5.2).
// What the caller's attribute object already holds is kept.
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "certificates/cert.h"
#include "core/kernel/kernel.h"
#include "core/services/services.h"
#include "mechanisms/sig_cms.h"
#include "mechanisms/sig_cms_attributes.h"

namespace qv {
namespace {

constexpr int32_t kDataContentType = 1;
constexpr int32_t kNonceSize = 8;
constexpr int32_t kFingerprintSize = 32;
// ESSCertIDv2 ::= SEQUENCE { certHash OCTET STRING }, the hash being the default SHA-256.
constexpr uint8_t kEssCertIDv2Header[] = {0x30, 0x22, 0x04, 0x20};

// secondAlgorithm is 0 where one algorithm is enough; attribute is the capability set when what
// the row needs is available.
struct SmimeCapInfo {
  int32_t algorithm, secondAlgorithm, attribute;
};

// The order is the preference a peer reads from the list.
constexpr SmimeCapInfo kSmimeCapInfo[] = {
    {QUIL_ALGO_3DES, 0, QUIL_ATTR_CMS_SMIMECAPABILITIES_DESEDE3CBC},
    {QUIL_ALGO_AES, 0, QUIL_ATTR_CMS_SMIMECAPABILITIES_AES128CBC},
    {QUIL_ALGO_SHA2, 0, QUIL_ATTR_CMS_SMIMECAPABILITIES_SHA256},
    {QUIL_ALGO_SHA1, 0, QUIL_ATTR_CMS_SMIMECAPABILITIES_SHA1},
    {QUIL_ALGO_HMAC_SHA2, 0, QUIL_ATTR_CMS_SMIMECAPABILITIES_HMACSHA256},
    {QUIL_ALGO_HMAC_SHA1, 0, QUIL_ATTR_CMS_SMIMECAPABILITIES_HMACSHA1},
    {QUIL_ALGO_GENERIC_SECRET, 0, QUIL_ATTR_CMS_SMIMECAPABILITIES_AUTHENC256},
    {QUIL_ALGO_GENERIC_SECRET, 0, QUIL_ATTR_CMS_SMIMECAPABILITIES_AUTHENC128},
    {QUIL_ALGO_RSA, QUIL_ALGO_SHA2, QUIL_ATTR_CMS_SMIMECAPABILITIES_SHA256WITHRSA},
    {QUIL_ALGO_RSA, 0, QUIL_ATTR_CMS_SMIMECAPABILITIES_SHA1WITHRSA},
    {QUIL_ALGO_DSA, 0, QUIL_ATTR_CMS_SMIMECAPABILITIES_DSAWITHSHA1},
    {0, 0, 0},
};
constexpr int32_t kSmimeCapRows = static_cast<int32_t>(std::size(kSmimeCapInfo));
// Adding a capability changes the count here too. The end row has to stay last, because
// addSmimeCapabilities stops at the first row whose algorithm is 0.
static_assert(kSmimeCapRows == 12, "eleven capabilities and the end row");

// An error of whatever kind counts as absent, in which case the caller goes on to add the default.
[[nodiscard]] bool numericPresent(int32_t object, int32_t attribute) noexcept {
  int32_t value = 0;
  return krnlSendMessage(object, internalMessage(MSG_GET_ATTRIBUTE), &value, attribute) == QUIL_OK;
}

// The null buffer makes this a length query: the value is not copied out, the status alone
// answers.
[[nodiscard]] bool stringPresent(int32_t object, int32_t attribute) noexcept {
  MessageData msgData;
  setMessageData(&msgData, nullptr, 0);
  return krnlSendMessage(object, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                         attribute) == QUIL_OK;
}

[[nodiscard]] int32_t setNumeric(int32_t object, int32_t attribute, int32_t value) noexcept {
  return krnlSendMessage(object, internalMessage(MSG_SET_ATTRIBUTE), &value, attribute);
}

[[nodiscard]] int32_t setString(int32_t object, int32_t attribute, const void* data,
                                int32_t length) noexcept {
  MessageData msgData;
  setMessageData(&msgData, const_cast<void*>(data), length);
  return krnlSendMessage(object, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData, attribute);
}

// A time already in the object is kept as it is, without the CMS_MIN_SIGNING_TIME test that a time
// taken from the clock must pass.
[[nodiscard]] int32_t addSigningTime(int32_t attributes, int32_t signContext) noexcept {
  int64_t signingTime = 0;
  MessageData msgData;
  setMessageData(&msgData, &signingTime, static_cast<int32_t>(sizeof(signingTime)));
  if (krnlSendMessage(attributes, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                      QUIL_ATTR_CMS_SIGNINGTIME) == QUIL_OK) {
    return QUIL_OK;
  }
  signingTime = getReliableTime(signContext);
  // An unset clock fails the whole call and stores nothing; unlike the nonce, the signing time may
  // not be silently left out.
  if (signingTime < CMS_MIN_SIGNING_TIME) return QUIL_ERROR_NOTINITED;
  return setString(attributes, QUIL_ATTR_CMS_SIGNINGTIME, &signingTime,
                   static_cast<int32_t>(sizeof(signingTime)));
}

// A nonce is a nicety: without one the signature is still sound.
void addRandomNonce(int32_t attributes) noexcept {
  if (stringPresent(attributes, QUIL_ATTR_CMS_RANDOMNONCE)) return;
  uint8_t nonce[kNonceSize];
  MessageData msgData;
  setMessageData(&msgData, nonce, kNonceSize);
  // The nonce is stored only after the random read succeeded, so an unfilled buffer never reaches
  // the attributes.
  if (statusOK(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                               &msgData, QUIL_IATTR_RANDOM_NONCE))) {
    (void)setString(attributes, QUIL_ATTR_CMS_RANDOMNONCE, nonce, kNonceSize);
  }
}

// Binds the signature to the signer's certificate; a certificate whose fingerprint can't be read
// just goes without.
void addSigningCertificate(int32_t attributes, int32_t certificate) noexcept {
  if (numericPresent(attributes, QUIL_ATTR_CMS_SIGNINGCERTIFICATEV2)) return;
  // The 4 header bytes and the 32-byte fingerprint make 36. The lengths in the header depend on
  // this: 0x20 is the 32-byte hash, 0x22 the 34 bytes of the OCTET STRING with its own tag and
  // length. Another hash size would need a new header.
  uint8_t essCertID[sizeof(kEssCertIDv2Header) + kFingerprintSize];
  std::memcpy(essCertID, kEssCertIDv2Header, sizeof(kEssCertIDv2Header));
  if (statusError(getCmsSignerFingerprint(certificate, essCertID + sizeof(kEssCertIDv2Header)))) {
    return;
  }
  (void)setString(attributes, QUIL_ATTR_CMS_SIGNINGCERTIFICATEV2_ESSCERTIDV2, essCertID,
                  static_cast<int32_t>(sizeof(essCertID)));
}

// A capability list already present is left whole; the defaults are not merged into it.
[[nodiscard]] int32_t addSmimeCapabilities(int32_t attributes) noexcept {
  if (numericPresent(attributes, QUIL_ATTR_CMS_SMIMECAPABILITIES)) return QUIL_OK;
  int32_t lastAlgorithm = 0;
  bool lastAvailable = false;
  int32_t row = 0;
  for (; row < kSmimeCapRows && kSmimeCapInfo[row].algorithm != 0; row++) {
    const SmimeCapInfo& info = kSmimeCapInfo[row];
    // Availability is asked once per run of rows with the same algorithm, so the two
    // QUIL_ALGO_GENERIC_SECRET rows share one answer. The starting 0 matches no row the loop
    // visits, so the first row does ask.
    if (info.algorithm != lastAlgorithm) {
      lastAlgorithm = info.algorithm;
      lastAvailable = algoAvailable(info.algorithm) == TRUE_WORD;
    }
    // A row is left out, not treated as an error, when something it needs is missing: without
    // SHA-2 the SHA256WITHRSA row goes, while SHA1WITHRSA still depends on RSA alone.
    if (!lastAvailable ||
        (info.secondAlgorithm != 0 && algoAvailable(info.secondAlgorithm) != TRUE_WORD)) {
      continue;
    }
    // The capability is stated by its presence, so QUIL_UNUSED stands in for a value.
    const int32_t status = setNumeric(attributes, info.attribute, QUIL_UNUSED);
    if (statusError(status)) return status;
  }
  // The loop normally stops at the end row, index 11. Reaching 12 means the table has lost that
  // row.
  if (row >= kSmimeCapRows) return QUIL_ERROR_INTERNAL;
  return setNumeric(attributes, QUIL_ATTR_CMS_SMIMECAPABILITIES_PREFERBINARYINSIDE, QUIL_UNUSED);
}

}  // namespace

// Content type, signing time and S/MIME capabilities are required, so their errors are returned;
// the nonce and the signing certificate are tried and their failure is ignored. On an error the
// attributes added so far stay in the object.
int32_t addDefaultCmsAttributes(int32_t attributes, int32_t signContext, int32_t certificate,
                                int32_t formatType) noexcept {
  int32_t status = QUIL_OK;
  if (!numericPresent(attributes, QUIL_ATTR_CMS_CONTENTTYPE)) {
    status = setNumeric(attributes, QUIL_ATTR_CMS_CONTENTTYPE, kDataContentType);
  }
  if (statusOK(status)) status = addSigningTime(attributes, signContext);
  if (statusError(status)) return status;
  addRandomNonce(attributes);
  if (formatType != QUIL_FORMAT_SMIME) return QUIL_OK;
  addSigningCertificate(attributes, certificate);
  return addSmimeCapabilities(attributes);
}

// With lengthOnly the digest is hashSize zero bytes and hashContext is not read, so the attributes
// can be measured before the hash value is there. Otherwise hashSize is ignored and the context's
// own length is used.
int32_t setCmsMessageDigest(int32_t attributes, int32_t hashContext, int32_t hashSize,
                            bool lengthOnly) noexcept {
  uint8_t hash[64] = {};
  int32_t hashLength = hashSize;
  if (!lengthOnly) {
    MessageData msgData;
    setMessageData(&msgData, hash, sizeof(hash));
    const int32_t status = krnlSendMessage(hashContext, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                           &msgData, QUIL_ATTR_CTX_HASHVALUE);
    if (statusError(status)) return status;
    hashLength = msgData.length;
  }
  // In the lengthOnly case the length comes straight from the caller, so this also keeps the read
  // below within the 64-byte buffer.
  if (hashLength < 16 || hashLength > 64) return QUIL_ERROR_INTERNAL;
  const int32_t deleted =
      krnlSendMessage(attributes, internalMessage(MSG_DELETE_ATTRIBUTE), nullptr,
                      QUIL_ATTR_CMS_MESSAGEDIGEST);
  // The old digest is removed before the new one is set, which lets a real digest replace the
  // zeros of a length-only call. Finding none to delete is the normal first case.
  if (statusError(deleted) && deleted != QUIL_ERROR_NOTFOUND) return deleted;
  return setString(attributes, QUIL_ATTR_CMS_MESSAGEDIGEST, hash, hashLength);
}

// Accepts the two states the other functions leave: empty, with null data and length 0, or filled,
// with at least the 2 bytes of a tag and a length. Data held in local must also fit
// CMS_ATTR_BUFFER.
bool sanityCheckCmsAttributeData(const CmsAttributeData& attributeData) noexcept {
  if (attributeData.data == nullptr) return attributeData.length == 0;
  if (attributeData.length < 2 || attributeData.length > MAX_BUFFER_SIZE) return false;
  return attributeData.data != attributeData.local || attributeData.length <= CMS_ATTR_BUFFER;
}

void freeCmsAttributeData(CmsAttributeData* attributeData) noexcept {
  // Only a buffer from malloc may be freed, and it is known by not being local. Clearing the
  // pointer afterwards makes a second call do nothing.
  if (attributeData->data != nullptr && attributeData->data != attributeData->local) {
    std::free(attributeData->data);
  }
  attributeData->data = nullptr;
  attributeData->length = 0;
}

// Exports twice: first with no buffer for the length, then into storage of that size. On success
// the caller owns the result and must release it with freeCmsAttributeData.
int32_t exportCmsAttributes(int32_t attributes, CmsAttributeData* attributeData) noexcept {
  MessageData msgData;
  setMessageData(&msgData, nullptr, 0);
  int32_t status = krnlSendMessage(attributes, internalMessage(MSG_CERT_EXPORT), &msgData,
                                   QUIL_ICERTFORMAT_DATA);
  if (statusError(status)) return status;
  const int32_t length = msgData.length;
  if (length < 2 || length > MAX_BUFFER_SIZE) return QUIL_ERROR_INTERNAL;
  attributeData->data = attributeData->local;
  // Up to 512 bytes stay in local; 513 and more go to the heap.
  if (length > CMS_ATTR_BUFFER) {
    attributeData->data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length)));
    if (attributeData->data == nullptr) return QUIL_ERROR_MEMORY;
  }
  setMessageData(&msgData, attributeData->data, length);
  status = krnlSendMessage(attributes, internalMessage(MSG_CERT_EXPORT), &msgData,
                           QUIL_ICERTFORMAT_DATA);
  // The object must encode to the same length both times; a different one means the buffer does
  // not hold what was measured, so it is released and the call fails.
  if (statusOK(status) && msgData.length != length) status = QUIL_ERROR_INTERNAL;
  if (statusError(status)) {
    freeCmsAttributeData(attributeData);
    return status;
  }
  // The length is set last, once the data is complete; on a failed export freeCmsAttributeData has
  // already put it back to 0.
  attributeData->length = length;
  return QUIL_OK;
}

}  // namespace qv

// What both sides of a CMS SignerInfo need: the hash over the signed attributes with their SET
// tag, and the signer certificate's fingerprint for the signing-certificate attribute.
#include "core/kernel/kernel.h"
#include "mechanisms/sig_cms.h"
#include "mechanisms/sig_sign.h"

namespace qv {
namespace {

// DER tag byte of a SET, with the constructed bit set.
constexpr uint8_t kSetTag = 0x31;
constexpr int32_t kFingerprintSize = 32;

[[nodiscard]] int32_t setLock(int32_t object, int32_t value) noexcept {
  return krnlSendMessage(object, internalMessage(MSG_SET_ATTRIBUTE), &value, QUIL_IATTR_LOCKED);
}

}  // namespace

// These families come in several digest sizes, so the algorithm alone doesn't fix the output: a
// new context has to be given the size and a match has to compare it.
bool cmsHashHasSize(int32_t hashAlgo) noexcept {
  return hashAlgo == QUIL_ALGO_SHA2 || hashAlgo == QUIL_ALGO_SHAng ||
         hashAlgo == QUIL_ALGO_HMAC_SHA2;
}

// Drops one reference; values outside the handle range are ignored.
void releaseCmsObject(int32_t object) noexcept {
  if (object >= 2 && object < MAX_NO_OBJECTS) {
    (void)krnlSendMessage(object, internalMessage(MSG_DEC_REFCOUNT), nullptr, 0);
  }
}

// The signature covers the attributes as a plain SET, though the record carries them under [0]. An
// encoding A0 4B ... is therefore hashed as 31 followed by 4B and the rest. On success the caller
// owns the completed context.
int32_t hashCmsAttributes(int32_t hashAlgo, int32_t hashSize, const uint8_t* attributes,
                          int32_t attributeLength, int32_t* hashContext) noexcept {
  *hashContext = QUIL_UNUSED;
  // At least a tag and a length byte must be present, which keeps the attributes + 1 step in
  // range.
  if (attributes == nullptr || attributeLength < 2 || attributeLength > MAX_BUFFER_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t context = QUIL_UNUSED;
  int32_t status = createHashContext(hashAlgo, cmsHashHasSize(hashAlgo) ? hashSize : 0, &context);
  if (statusError(status)) return status;
  uint8_t setTag = kSetTag;
  status = krnlSendMessage(context, internalMessage(MSG_CTX_HASH), &setTag, 1);
  if (statusOK(status)) {
    status = krnlSendMessage(context, internalMessage(MSG_CTX_HASH),
                             const_cast<uint8_t*>(attributes + 1), attributeLength - 1);
  }
  // A zero-length update completes the hash, after which its value can be read.
  if (statusOK(status)) status = krnlSendMessage(context, internalMessage(MSG_CTX_HASH), &setTag, 0);
  if (statusError(status)) {
    releaseCmsObject(context);
    return status;
  }
  *hashContext = context;
  return QUIL_OK;
}

// Writes 32 bytes to fingerprint. The lock spans both the cursor move and the read, so the cursor
// can't be moved in between.
int32_t getCmsSignerFingerprint(int32_t certificate, uint8_t* fingerprint) noexcept {
  int32_t status = setLock(certificate, TRUE_WORD);
  if (statusError(status)) return status;
  // A single certificate has no cursor to move; a chain's fingerprint is its leaf's.
  int32_t cursor = QUIL_CURSOR_FIRST;
  (void)krnlSendMessage(certificate, internalMessage(MSG_SET_ATTRIBUTE), &cursor,
                        QUIL_ATTR_CERT_CERTCURSOR);
  MessageData msgData;
  setMessageData(&msgData, fingerprint, kFingerprintSize);
  status = krnlSendMessage(certificate, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                           QUIL_ATTR_CERT_FINGERPRINT_SHA2);
  if (statusOK(status) && msgData.length != kFingerprintSize) status = QUIL_ERROR_BADDATA;
  // Unlocking also has to happen after a failed read, or the certificate would stay locked. The
  // read's error takes precedence over the unlock's.
  const int32_t unlockStatus = setLock(certificate, FALSE_WORD);
  return statusOK(status) ? unlockStatus : status;
}

}  // namespace qv

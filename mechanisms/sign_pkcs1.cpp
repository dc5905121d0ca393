// PKCS #1 v1.5 signatures over a DigestInfo, and the SSL 3.0 / TLS 1.0-1.1 form over
// MD5 || SHA-1 without one. Signing checks its own result with the public key before any
// signature leaves, so that a fault in the private-key operation can't leak the key.
#include <cstring>

#include "core/kernel/kernel.h"
#include "core/services/services.h"
#include "mechanisms/mechanism.h"
#include "mechanisms/mechanism_internal.h"
#include "mechanisms/sign_internal.h"

namespace qv {
namespace {

// Makes and checks PKCS #1 signatures for two block forms that differ only in what follows the
// padding. The four mechanism functions at the end pick a form and go to signBlock or checkBlock.
// Signing reads the hash value, builds a block as long as the key, runs the private-key operation
// on a copy in the output buffer and may verify the result against the block. Checking normalises
// the received value, runs the public-key operation in place, strips the padding and compares the
// rest with the expected hash. Local blocks and hashes are wiped after use.
SignFaultHook faultHook = nullptr;

enum class SignForm { PKCS1, SSL };

// The SSL block: 00 01 FF.. 00 MD5 SHA-1.
[[nodiscard]] int32_t encodeSSL(uint8_t* block, int32_t keySize, const uint8_t* md5,
                                int32_t md5Length, int32_t sha1Context) noexcept {
  if (md5Length != 16) return QUIL_ERROR_INTERNAL;
  uint8_t sha1[64];
  int32_t sha1Algorithm = 0, sha1Length = 0;
  int32_t status = signHashValue(sha1Context, &sha1Algorithm, sha1, &sha1Length);
  if (statusOK(status) && (sha1Algorithm != QUIL_ALGO_SHA1 || sha1Length != 20)) {
    status = QUIL_ERROR_INTERNAL;
  }
  if (statusOK(status)) {
    // Three bytes go to 00, 01 and the separator. For a 256-byte key the padding is 217 bytes, the
    // separator lands at 219, MD5 at 220 and SHA-1 at 236, which fills the block exactly.
    const int32_t padding = keySize - SSL_HASH_LENGTH - 3;
    block[0] = 0x00;
    block[1] = 0x01;
    std::memset(block + 2, 0xFF, static_cast<size_t>(padding));
    block[2 + padding] = 0x00;
    std::memcpy(block + keySize - SSL_HASH_LENGTH, md5, 16);
    std::memcpy(block + keySize - 20, sha1, 20);
  }
  wipeBuffer(sha1, sizeof(sha1));
  return status;
}

[[nodiscard]] int32_t encodeBlock(SignForm form, uint8_t* block, int32_t keySize,
                                  const MechanismSignInfo* info) noexcept {
  int32_t hashAlgorithm = 0, hashLength = 0;
  uint8_t hash[64];
  int32_t status = signHashValue(info->hashContext, &hashAlgorithm, hash, &hashLength);
  if (statusOK(status)) {
    if (form == SignForm::SSL) {
      status = hashAlgorithm == QUIL_ALGO_MD5
                   ? encodeSSL(block, keySize, hash, hashLength, info->hashContext2)
                   : QUIL_ERROR_INTERNAL;
    } else {
      Stream stream;
      sMemOpen(&stream, block, keySize);
      status = encodePKCS1(&stream, hashAlgorithm, hash, hashLength, keySize);
      // A short block would leave uninitialised stack bytes in what gets signed, so anything but
      // an exact fill is an error.
      if (statusOK(status) && stell(&stream) != keySize) status = QUIL_ERROR_INTERNAL;
      (void)sMemDisconnect(&stream);
    }
  }
  wipeBuffer(hash, sizeof(hash));
  return status;
}

// The public-key operation on a copy of the signature must give back the block. A key that
// refuses the check (no public half to use) is taken as it is.
[[nodiscard]] int32_t checkOwnSignature(int32_t signContext, const uint8_t* signature,
                                        const uint8_t* block, int32_t keySize) noexcept {
  if (keySize < PKCS1_MIN_KEYSIZE || keySize > PKCS1_MAX_KEYSIZE) return QUIL_ERROR_INTERNAL;
  uint8_t copy[PKCS1_MAX_KEYSIZE];
  std::memcpy(copy, signature, static_cast<size_t>(keySize));
  int32_t status =
      krnlSendMessage(signContext, internalMessage(MSG_CTX_SIG_CHECK), copy, keySize);
  if (status == QUIL_ERROR_PERMISSION || status == QUIL_ERROR_NOTAVAIL) {
    status = QUIL_OK;
  } else if (statusError(status) || compareDataConstTime(copy, block, keySize) != 1) {
    status = QUIL_ERROR_FAILED;
  }
  wipeBuffer(copy, sizeof(copy));
  return status;
}

[[nodiscard]] int32_t signBlock(SignForm form, MechanismSignInfo* info) noexcept {
  auto* output = static_cast<uint8_t*>(info->signature);
  // signatureLength is the buffer's capacity on entry and the signature's length on success; with
  // a null output the incoming value isn't used.
  if (output != nullptr && info->signatureLength > 0) {
    std::memset(output, 0, static_cast<size_t>(info->signatureLength));
  }
  int32_t keySize = 0, sideChannel = 0;
  int32_t status = getPkcAlgoParams(info->signContext, nullptr, &keySize);
  if (statusOK(status)) {
    status = krnlSendMessage(info->signContext, internalMessage(MSG_GET_ATTRIBUTE), &sideChannel,
                             QUIL_ATTR_OPT_SIDECHANNELPROTECTION);
  }
  if (statusError(status)) return status;
  if (keySize < PKCS1_MIN_KEYSIZE || keySize > PKCS1_MAX_KEYSIZE) return QUIL_ERROR_INTERNAL;
  if (output == nullptr) {
    info->signatureLength = keySize;
    return QUIL_OK;
  }
  // The output has been zeroed by now, but signatureLength keeps the caller's capacity, unlike the
  // failures below, which set it to 0.
  if (info->signatureLength < keySize) return QUIL_ERROR_OVERFLOW;

  uint8_t block[PKCS1_MAX_KEYSIZE];
  status = encodeBlock(form, block, keySize, info);
  if (statusOK(status)) {
    // The operation works in place, so block stays intact for checkOwnSignature to compare with.
    std::memcpy(output, block, static_cast<size_t>(keySize));
    status = krnlSendMessage(info->signContext, internalMessage(MSG_CTX_SIGN), output, keySize);
  }
  // Runs before the self-check, so that a simulated fault is what the check sees.
  if (statusOK(status) && faultHook != nullptr) faultHook(output, keySize);
  if (statusOK(status) && sideChannel > 0) {
    status = checkOwnSignature(info->signContext, output, block, keySize);
  }
  wipeBuffer(block, sizeof(block));
  if (statusError(status)) {
    // Wipes the whole capacity rather than keySize bytes, and must run before signatureLength is
    // set to 0.
    wipeBuffer(output, info->signatureLength);
    info->signatureLength = 0;
    return status;
  }
  info->signatureLength = keySize;
  return QUIL_OK;
}

// The SSL tail: exactly MD5 || SHA-1, each compared by its own context.
[[nodiscard]] int32_t compareSSLHashes(Stream* stream, const MechanismSignInfo* info) noexcept {
  // decodePKCS1 lets through 17 to 86 bytes, so the exact 36 has to be enforced here.
  if (sMemDataLeft(stream) != SSL_HASH_LENGTH) return QUIL_ERROR_BADDATA;
  uint8_t hashes[SSL_HASH_LENGTH];
  int32_t status = sread(stream, hashes, SSL_HASH_LENGTH);
  if (statusOK(status)) {
    MessageData msgData;
    setMessageData(&msgData, hashes, 16);
    // Both comparisons are made before either result is judged, and any failure, even of the
    // message itself, counts as a bad signature.
    const int32_t md5Status = krnlSendMessage(info->hashContext, internalMessage(MSG_COMPARE),
                                              &msgData, MSG_COMPARE_HASH);
    setMessageData(&msgData, hashes + 16, 20);
    const int32_t sha1Status = krnlSendMessage(info->hashContext2, internalMessage(MSG_COMPARE),
                                               &msgData, MSG_COMPARE_HASH);
    status = (md5Status == QUIL_OK && sha1Status == QUIL_OK) ? QUIL_OK : QUIL_ERROR_SIGNATURE;
  }
  wipeBuffer(hashes, sizeof(hashes));
  return status;
}

[[nodiscard]] int32_t checkBlock(SignForm form, MechanismSignInfo* info) noexcept {
  int32_t keySize = 0, hashAlgorithm = 0, hashLength = 0;
  uint8_t hash[64];
  int32_t status = getPkcAlgoParams(info->signContext, nullptr, &keySize);
  // In the SSL form only the algorithm from this call matters; the values are compared later
  // inside the contexts.
  if (statusOK(status)) status = signHashValue(info->hashContext, &hashAlgorithm, hash, &hashLength);
  if (statusOK(status) && (keySize < PKCS1_MIN_KEYSIZE || keySize > PKCS1_MAX_KEYSIZE ||
                           info->signature == nullptr)) {
    status = QUIL_ERROR_INTERNAL;
  }
  if (statusOK(status) && form == SignForm::SSL && hashAlgorithm != QUIL_ALGO_MD5) {
    status = QUIL_ERROR_INTERNAL;
  }
  uint8_t block[PKCS1_MAX_KEYSIZE];
  if (statusOK(status)) {
    // Works into a local buffer, so the in-place operation below leaves the caller's signature
    // unchanged.
    status = adjustPKCS1Data(block, sizeof(block), static_cast<const uint8_t*>(info->signature),
                             info->signatureLength,
                            keySize);
  }
  if (statusOK(status)) {
    status = krnlSendMessage(info->signContext, internalMessage(MSG_CTX_SIG_CHECK), block, keySize);
  }
  if (statusOK(status)) {
    Stream stream;
    sMemConnect(&stream, block, keySize);
    status = decodePKCS1(&stream, keySize);
    if (statusOK(status)) {
      // The stream now stands after the separator, so the comparison sees just the DigestInfo, or
      // the 36 hash bytes in the SSL form.
      status = form == SignForm::SSL ? compareSSLHashes(&stream, info)
                                     : compareHashInfo(&stream, hashAlgorithm, hash, hashLength);
    }
    (void)sMemDisconnect(&stream);
  }
  wipeBuffer(block, sizeof(block));
  wipeBuffer(hash, sizeof(hash));
  return status;
}

}  // namespace

// The hook is one process-wide value that serves both signing forms and stays set until replaced;
// passing nullptr turns it off.
void setSignFaultHook(SignFaultHook hook) noexcept { faultHook = hook; }

int32_t signPKCS1(void* /*deviceInfo*/, void* mechanismInfo) noexcept {
  return signBlock(SignForm::PKCS1, static_cast<MechanismSignInfo*>(mechanismInfo));
}

// hashContext must be MD5 and hashContext2 SHA-1 for this form, or encodeBlock fails with
// QUIL_ERROR_INTERNAL.
int32_t signSSL(void* /*deviceInfo*/, void* mechanismInfo) noexcept {
  return signBlock(SignForm::SSL, static_cast<MechanismSignInfo*>(mechanismInfo));
}

int32_t sigcheckPKCS1(void* /*deviceInfo*/, void* mechanismInfo) noexcept {
  return checkBlock(SignForm::PKCS1, static_cast<MechanismSignInfo*>(mechanismInfo));
}

int32_t sigcheckSSL(void* /*deviceInfo*/, void* mechanismInfo) noexcept {
  return checkBlock(SignForm::SSL, static_cast<MechanismSignInfo*>(mechanismInfo));
}

}  // namespace qv

// Signature blobs for peers that get the SSH signature form slightly wrong: a DSA host-key
// signature sent without its name, and an RSA value that such a peer wants at full key size.
#include <cstring>

#include "sessions/ssh_hs.h"

namespace qv {
namespace {

constexpr int32_t MAX_RSA_SHORTFALL = 15;

// The name at the start of a blob's contents, or nullptr and 0 when there is none that fits.
[[nodiscard]] const uint8_t* blobName(const uint8_t* contents, int32_t length,
                                      int32_t* nameLength) noexcept {
  *nameLength = 0;
  if (length < 4) return nullptr;
  const int32_t size = sshGetUint32(contents);
  if (size < 1 || size > length - 4) return nullptr;
  *nameLength = size;
  return contents + 4;
}

[[nodiscard]] bool isDSAName(const uint8_t* name, int32_t length) noexcept {
  static constexpr const char* kNames[] = {"ssh-dss", "x509v3-sign-dss", "spki-sign-dss",
                                           "pgp-sign-dss"};
  if (name == nullptr) return false;
  for (const char* known : kNames) {
    if (static_cast<int32_t>(strlen(known)) == length && memcmp(name, known, length) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

int32_t rewrapBareDSASignature(const uint8_t* signature, int32_t signatureLength, uint8_t* buffer,
                               int32_t bufferSize, int32_t* outLength) noexcept {
  *outLength = 0;
  if (signatureLength < 5 || sshGetUint32(signature) != signatureLength - 4) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t contentsLength = signatureLength - 4;
  int32_t nameLength = 0;
  const uint8_t* name = blobName(signature + 4, contentsLength, &nameLength);
  if (isDSAName(name, nameLength)) return QUIL_OK;
  //   uint32 total, string "ssh-dss", string bare signature
  const int32_t total = 4 + 7 + 4 + contentsLength;
  if (4 + total > bufferSize) return QUIL_ERROR_OVERFLOW;
  sshPutUint32(buffer, total);
  sshPutUint32(buffer + 4, 7);
  memcpy(buffer + 8, "ssh-dss", 7);
  sshPutUint32(buffer + 15, contentsLength);
  memmove(buffer + 19, signature + 4, static_cast<size_t>(contentsLength));
  *outLength = 4 + total;
  return QUIL_OK;
}

int32_t padRSASignature(uint8_t* signature, int32_t* signatureLength, int32_t bufferSize,
                        int32_t keySize) noexcept {
  const int32_t length = *signatureLength;
  if (length < 5 || keySize < 1 || length > bufferSize ||
      sshGetUint32(signature) != length - 4) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t nameLength = 0;
  if (blobName(signature + 4, length - 4, &nameLength) == nullptr) return QUIL_ERROR_INTERNAL;
  const int32_t valueAt = 4 + 4 + nameLength;
  if (valueAt + 4 > length) return QUIL_ERROR_INTERNAL;
  const int32_t valueLength = sshGetUint32(signature + valueAt);
  if (valueLength != length - valueAt - 4) return QUIL_ERROR_INTERNAL;
  const int32_t shortfall = keySize - valueLength;
  if (shortfall <= 0) return QUIL_OK;
  if (shortfall > MAX_RSA_SHORTFALL) return QUIL_ERROR_INTERNAL;
  if (length + shortfall > bufferSize) return QUIL_ERROR_OVERFLOW;
  // The name stays: these peers only know "ssh-rsa", and another name keeps its meaning.
  uint8_t* value = signature + valueAt + 4;
  memmove(value + shortfall, value, static_cast<size_t>(valueLength));
  memset(value, 0, static_cast<size_t>(shortfall));
  sshPutUint32(signature + valueAt, keySize);
  sshPutUint32(signature, length + shortfall - 4);
  *signatureLength = length + shortfall;
  return QUIL_OK;
}

}  // namespace qv

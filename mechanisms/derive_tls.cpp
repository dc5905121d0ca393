// The TLS PRFs: 1.0/1.1 (P_MD5 XOR P_SHA1 over the two halves of the secret) and 1.2 (P_hash
// with the hash the caller named).
#include <cstring>

#include "core/kernel/kernel.h"
#include "mechanisms/mechanism.h"
#include "mechanisms/mechanism_internal.h"

namespace qv {

namespace {

inline constexpr int32_t MIN_LABEL_AND_SEED = 13;

// Zeroes the output and checks what both PRFs share.
[[nodiscard]] int32_t startPrf(MechanismDeriveInfo* info) noexcept {
  const int32_t begun = beginDerive(info);
  if (statusError(begun)) return begun;
  if (info->dataIn == nullptr || info->dataInLength < 1 ||
      info->dataInLength > MAX_INTLENGTH_SHORT || info->salt == nullptr ||
      info->saltLength < MIN_LABEL_AND_SEED || info->saltLength > MAX_DERIVE_SALT) {
    return QUIL_ERROR_INTERNAL;
  }
  return QUIL_OK;
}

}  // namespace

int32_t deriveTLS(void* /*deviceInfo*/, void* mechanismInfo) noexcept {
  auto* info = static_cast<MechanismDeriveInfo*>(mechanismInfo);
  int32_t status = startPrf(info);
  if (statusError(status)) return status;
  // S1 is the first half, S2 the last; they share the middle byte of an odd-length secret.
  const int32_t half = (info->dataInLength + 1) / 2;
  const auto* secret = static_cast<const uint8_t*>(info->dataIn);
  auto* output = static_cast<uint8_t*>(info->dataOut);
  HashSelection md5, sha1;
  status = selectHash(QUIL_ALGO_MD5, 0, &md5);
  if (statusOK(status)) status = selectHash(QUIL_ALGO_SHA1, 0, &sha1);
  if (statusOK(status)) {
    status = tlsPHash(md5, secret, half, info->salt, info->saltLength, output,
                      info->dataOutLength, false);
  }
  if (statusOK(status)) {
    status = tlsPHash(sha1, secret + info->dataInLength - half, half, info->salt,
                      info->saltLength, output, info->dataOutLength, true);
  }
  return endDerive(info, status);
}

int32_t deriveTLS12(void* /*deviceInfo*/, void* mechanismInfo) noexcept {
  auto* info = static_cast<MechanismDeriveInfo*>(mechanismInfo);
  int32_t status = startPrf(info);
  if (statusError(status)) return status;
  HashSelection hash;
  status = selectHash(info->hashAlgo, info->hashParam, &hash);
  if (statusOK(status)) {
    status = tlsPHash(hash, info->dataIn, info->dataInLength, info->salt, info->saltLength,
                      static_cast<uint8_t*>(info->dataOut), info->dataOutLength, false);
  }
  return endDerive(info, status);
}

}  // namespace qv

// Key sizes of the discrete-log algorithms: the private-value size tied to the modulus size, the
// FIPS 186-4 DSA domain sizes, and which domain parameters a key uses.
#include "contexts/dlp_internal.h"

namespace qv {

namespace {

struct DsaSizeRow {
  int32_t pBits;
  int32_t qBits;
};
// Largest first; 2048 takes N = 256 (the stronger of the two FIPS choices).
constexpr DsaSizeRow kDsaSizes[] = {{3072, 256}, {2048, 256}, {1024, 160}};

}  // namespace

int32_t getDLPexpSize(int32_t bits) noexcept {
  if (bits < DLP_MIN_KEYSIZE_BITS || bits > DLP_MAX_KEYSIZE_BITS) return QUIL_ERROR_INTERNAL;
  if (bits <= 1028) return 160;
  if (bits <= 3840) return 297 - (149760 - ((13824 - bits) / 256) * bits) / 768;
  return bits / 32 + 177;
}

int32_t getDSAdomainSizes(int32_t bits, int32_t* pBits, int32_t* qBits) noexcept {
  if (pBits == nullptr || qBits == nullptr) return QUIL_ERROR_INTERNAL;
  *pBits = 0;
  *qBits = 0;
  if (bits < DLP_MIN_KEYSIZE_BITS || bits > DLP_MAX_KEYSIZE_BITS) return QUIL_ERROR_INTERNAL;
  for (const DsaSizeRow& row : kDsaSizes) {
    // 1008..1023 still give 1024: the record advertises them.
    if (bits >= row.pBits || row.pBits == 1024) {
      *pBits = row.pBits;
      *qBits = row.qBits;
      return QUIL_OK;
    }
  }
  return QUIL_ERROR_INTERNAL;
}

const Bignum* dlpParamP(const PkcInfo* pkc) noexcept {
  return pkc->domainParams != nullptr ? &pkc->domainParams->p : &pkc->components[DLP_P];
}
const Bignum* dlpParamG(const PkcInfo* pkc) noexcept {
  return pkc->domainParams != nullptr ? &pkc->domainParams->g : &pkc->components[DLP_G];
}
const Bignum* dlpParamQ(const PkcInfo* pkc) noexcept {
  return pkc->domainParams != nullptr ? &pkc->domainParams->q : &pkc->components[DLP_Q];
}

}  // namespace qv

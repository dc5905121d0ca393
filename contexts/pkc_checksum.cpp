// Integrity sums: the key-data checksum that guards a context's numbers between operations, and
// the MurmurHash3 check values of the read-only domain-parameter numbers.
#include <cstring>
#include <initializer_list>

#include "contexts/pkc_numbers.h"

namespace qv {

namespace {

// Second-order sum: a running byte sum, itself summed after every byte. Every block starts its
// running sum at zero, so the order of the blocks does not change the total.
struct ChecksumState {
  uint32_t total = 0;
  void addBytes(const void* data, size_t length) noexcept {
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t running = 0;
    for (size_t i = 0; i < length; i++) {
      running += bytes[i];
      total += running;
    }
  }
};

// The header fields and every storage word, named one by one so that padding never counts.
void addNumber(ChecksumState& state, const Bignum* number) noexcept {
  const int32_t header[3] = {number->top, number->negative, number->flags};
  uint8_t block[sizeof(header) + sizeof(number->words)];
  std::memcpy(block, header, sizeof(header));
  std::memcpy(block + sizeof(header), number->words, sizeof(number->words));
  state.addBytes(block, sizeof(block));
}

void addMontgomery(ChecksumState& state, const MontgomeryCtx* montgomery) noexcept {
  addNumber(state, &montgomery->rr);
  addNumber(state, &montgomery->n);
  const uint32_t tail[2] = {montgomery->negInverse, static_cast<uint32_t>(montgomery->flags)};
  state.addBytes(tail, sizeof(tail));
}

[[nodiscard]] bool isDlpAlgo(int32_t algo) noexcept {
  return algo == QUIL_ALGO_DH || algo == QUIL_ALGO_DSA || algo == QUIL_ALGO_ELGAMAL;
}

[[nodiscard]] bool staticNumberIntact(const Bignum* number, uint32_t checksum) noexcept {
  if (number->negative != FALSE_WORD || number->flags != BN_FLAG_STATIC || number->top < 1 ||
      number->top > BIGNUM_ALLOC_WORDS) {
    return false;
  }
  for (int32_t i = number->top; i < BIGNUM_ALLOC_WORDS; i++) {
    if (number->words[i] != 0) return false;
  }
  return staticBignumChecksum(number->words, number->top) == checksum;
}

}  // namespace

int32_t checksumDomainParameters(const DhDomainParams* params, int32_t flag) noexcept {
  if (params == nullptr || (flag != TRUE_WORD && flag != FALSE_WORD)) return QUIL_ERROR_INTERNAL;
  const bool intact = staticNumberIntact(&params->p, params->pChecksum) &&
                      staticNumberIntact(&params->q, params->qChecksum) &&
                      staticNumberIntact(&params->g, params->gChecksum);
  return intact ? TRUE_WORD : FALSE_WORD;
}

int32_t checksumContextData(PkcInfo* pkcInfo, int32_t algo, bool isPrivateKey) noexcept {
  if (pkcInfo == nullptr || algo < 100 || algo > 199) return QUIL_ERROR_INTERNAL;
  ChecksumState state;
  if (isDlpAlgo(algo)) {
    for (int32_t slot : {DLP_P, DLP_G, DLP_Q, DLP_Y}) addNumber(state, &pkcInfo->components[slot]);
    if (algo == QUIL_ALGO_DH) addNumber(state, &pkcInfo->components[DH_PEER_Y]);
    if (isPrivateKey) addNumber(state, &pkcInfo->components[DLP_X]);
    addMontgomery(state, &pkcInfo->montgomery[0]);
  } else {
    addNumber(state, &pkcInfo->components[RSA_N]);
    addNumber(state, &pkcInfo->components[RSA_E]);
    addMontgomery(state, &pkcInfo->montgomery[0]);
    if (isPrivateKey) {
      for (int32_t slot = RSA_D; slot <= RSA_E2; slot++) {
        addNumber(state, &pkcInfo->components[slot]);
      }
      addMontgomery(state, &pkcInfo->montgomery[1]);
      addMontgomery(state, &pkcInfo->montgomery[2]);
    }
  }
  if (pkcInfo->domainParams != nullptr &&
      checksumDomainParameters(pkcInfo->domainParams, FALSE_WORD) != TRUE_WORD) {
    return -1;
  }
  // A sum of exactly 0 would read as "not computed yet": keep it apart.
  const auto checksum = static_cast<int32_t>(state.total == 0 ? 1u : state.total);
  if (pkcInfo->checksum == 0) {
    pkcInfo->checksum = checksum;
    return QUIL_OK;
  }
  return pkcInfo->checksum == checksum ? QUIL_OK : -1;
}

}  // namespace qv

// Integrity sums: the key-data checksum that guards a context's numbers between operations, and
// the MurmurHash3 check values of the read-only domain-parameter numbers.
#include <initializer_list>

#include "contexts/pkc_numbers.h"

namespace qv {

namespace {

// Second-order (Fletcher) sum over 32-bit words in 64-bit lanes: each lane keeps a running sum
// and a sum of those, so a changed word moves the first and a moved word the second. Four lanes
// keep the additions free of one long dependency chain and let the compiler use vector
// registers; this runs twice per key operation over some 15 KB of numbers. Every block starts
// from zero, so the order of the blocks does not change the total.
constexpr size_t kLanes = 4;

[[nodiscard]] uint64_t wordSum(const uint32_t* words, size_t count) noexcept {
  uint64_t running[kLanes] = {}, weighted[kLanes] = {};
  const size_t groups = count / kLanes;
  for (size_t g = 0; g < groups; g++) {
    for (size_t k = 0; k < kLanes; k++) {
      running[k] += words[g * kLanes + k];
      weighted[k] += running[k];
    }
  }
  for (size_t i = groups * kLanes; i < count; i++) {
    running[0] += words[i];
    weighted[0] += running[0];
  }
  // Lane k also counts its running sum k + 1 more times, so that the same change in two lanes
  // does not cancel out.
  uint64_t sum = 0;
  for (size_t k = 0; k < kLanes; k++) sum += weighted[k] + (k + 1) * running[k];
  return sum;
}

struct ChecksumState {
  uint64_t total = 0;
  void addWords(const uint32_t* words, size_t count) noexcept { total += wordSum(words, count); }
  [[nodiscard]] uint32_t folded() const noexcept {
    return static_cast<uint32_t>(total ^ (total >> 32));
  }
};

// The header fields and every storage word, named one by one so that padding never counts.
void addNumber(ChecksumState& state, const Bignum* number) noexcept {
  const uint32_t header[3] = {static_cast<uint32_t>(number->top),
                              static_cast<uint32_t>(number->negative),
                              static_cast<uint32_t>(number->flags)};
  state.addWords(header, 3);
  state.addWords(number->words, sizeof(number->words) / sizeof(number->words[0]));
}

void addMontgomery(ChecksumState& state, const MontgomeryCtx* montgomery) noexcept {
  addNumber(state, &montgomery->rr);
  addNumber(state, &montgomery->n);
  const uint32_t tail[2] = {montgomery->negInverse, static_cast<uint32_t>(montgomery->flags)};
  state.addWords(tail, 2);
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
  const uint32_t folded = state.folded();
  const auto checksum = static_cast<int32_t>(folded == 0 ? 1u : folded);
  if (pkcInfo->checksum == 0) {
    pkcInfo->checksum = checksum;
    return QUIL_OK;
  }
  return pkcInfo->checksum == checksum ? QUIL_OK : -1;
}

}  // namespace qv

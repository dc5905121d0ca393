// Integrity sums: the key-data checksum that guards a context's numbers between operations, and
// the MurmurHash3 check values of the read-only domain-parameter numbers.
#include <initializer_list>

#include "contexts/pkc_numbers.h"

namespace qv {

namespace {

// Second-order sum: a running byte sum, itself summed after every byte. Every block starts its
// running sum at zero, so the order of the blocks does not change the total.
//
// Byte i of a block of n bytes is counted by n - i of the running sums. Over 16-byte chunks
// that is kept in vector lanes as the same two-level sum one chunk at a time (no multiply, no
// carried scalar dependency), then corrected for the offset within the chunk; this runs twice
// per key operation over some 15 KB of numbers. `base` is the number of bytes from these
// bytes' first one to the block's end.
[[nodiscard]] uint32_t weightedSum(const void* data, size_t length, size_t base) noexcept {
  constexpr size_t kLanes = 16;
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t laneBytes[kLanes] = {}, laneRunning[kLanes] = {};
  const size_t chunks = length / kLanes;
  for (size_t c = 0; c < chunks; c++) {
    for (size_t k = 0; k < kLanes; k++) {
      laneBytes[k] += bytes[c * kLanes + k];
      laneRunning[k] += laneBytes[k];
    }
  }
  // Chunk c's byte k weighs base - 16c - k = (base - 16 chunks) + 16 (chunks - c) - k, and
  // laneRunning counts it chunks - c times.
  uint32_t byteSum = 0, running = 0, offsets = 0;
  for (size_t k = 0; k < kLanes; k++) {
    byteSum += laneBytes[k];
    running += laneRunning[k];
    offsets += static_cast<uint32_t>(k) * laneBytes[k];
  }
  const size_t chunked = chunks * kLanes;
  uint32_t sum = static_cast<uint32_t>(base - chunked) * byteSum +
                 static_cast<uint32_t>(kLanes) * running - offsets;
  for (size_t i = chunked; i < length; i++) sum += bytes[i] * static_cast<uint32_t>(base - i);
  return sum;
}

struct ChecksumState {
  uint32_t total = 0;
  void addBytes(const void* data, size_t length) noexcept {
    total += weightedSum(data, length, length);
  }
};

// The header fields and every storage word as one block, named one by one so that padding
// never counts.
void addNumber(ChecksumState& state, const Bignum* number) noexcept {
  const int32_t header[3] = {number->top, number->negative, number->flags};
  constexpr size_t kWords = sizeof(number->words);
  state.total += weightedSum(header, sizeof(header), sizeof(header) + kWords) +
                 weightedSum(number->words, kWords, kWords);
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

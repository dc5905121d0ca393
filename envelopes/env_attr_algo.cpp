// Which algorithm and mode pairs each format can describe in its records.
#include "encodings/algoid.h"
#include "envelopes/env_attr.h"

namespace qv {

int32_t cmsCheckAlgo(int32_t algorithm, int32_t mode) noexcept {
  if (algorithm < 1 || algorithm > 304 || mode < 0 || mode > 4) return FALSE_WORD;
  return checkAlgoID(algorithm, mode) == TRUE_WORD ? TRUE_WORD : FALSE_WORD;
}

int32_t pgpCheckAlgo(int32_t algorithm, int32_t mode) noexcept {
  if (algorithm < 1 || algorithm > 304 || mode < 0 || mode > 4) return FALSE_WORD;
  // Conventional ciphers run only in OpenPGP's CFB; everything else has no mode.
  if (algorithm <= 99 ? mode != 3 : mode != 0) return FALSE_WORD;
  for (int32_t i = 0; i < PGP_ALGOMAP_ROWS && pgpAlgoMap[i].pgpAlgo != 0; i++) {
    if (pgpAlgoMap[i].algorithm == algorithm) return TRUE_WORD;
  }
  return FALSE_WORD;
}

}  // namespace qv

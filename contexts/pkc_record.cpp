// The public-key record's life: initialise, check, clear the work numbers, end.
#include <cstring>
#include <cstdlib>

#include "contexts/pkc_numbers.h"

namespace qv {

namespace {

// Every number of the record that holds key material or work values.
template <typename Record, typename Function>
void forEachNumber(Record* pkc, Function function) noexcept {
  for (auto& component : pkc->components) function(&component);
  for (auto& temporary : pkc->temporaries) function(&temporary);
  function(&pkc->blind);
  function(&pkc->unblind);
}

void releaseEncodedKey(PkcInfo* pkc) noexcept {
  if (pkc->encodedKey != nullptr) {
    // The length is used as a wipe size only when it lies in 1..MAX_INTLENGTH_SHORT; with any
    // other value the wipe is skipped and the block is still freed.
    if (pkc->encodedKeyLength > 0 && pkc->encodedKeyLength <= MAX_INTLENGTH_SHORT) {
      std::memset(pkc->encodedKey, 0, static_cast<size_t>(pkc->encodedKeyLength));
    }
    std::free(pkc->encodedKey);  // the key loader allocates it with std::malloc
  }
  // Pointer and length are reset together, because sanityCheckPKCInfo accepts a null pointer only
  // with length 0. A second release then finds nothing to free.
  pkc->encodedKey = nullptr;
  pkc->encodedKeyLength = 0;
}

}  // namespace

int32_t initContextBignums(PkcInfo* pkcInfo, int32_t isECC) noexcept {
  if (pkcInfo == nullptr || (isECC != TRUE_WORD && isECC != FALSE_WORD)) {
    return QUIL_ERROR_INTERNAL;
  }
  // This drops whatever pointers the record held, so a record already in use must go through
  // endContextBignums first.
  std::memset(static_cast<void*>(pkcInfo), 0, sizeof(PkcInfo));
  // The flags are stored with their bitwise complement. The memset left the value at 0, so the
  // complement must be ~0 or the sanity check below would fail.
  pkcInfo->flags.complement = ~0;
  forEachNumber(pkcInfo, [](Bignum* number) { BN_init(number); });
  BN_CTX_init(&pkcInfo->bnCtx);
  for (auto& montgomery : pkcInfo->montgomery) BN_MONT_CTX_init(&montgomery);
  return sanityCheckPKCInfo(pkcInfo) ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

bool sanityCheckPKCInfo(const PkcInfo* pkcInfo) noexcept {
  if (pkcInfo == nullptr) return false;
  const int32_t flags = pkcInfo->flags.value;
  if (flags != ~pkcInfo->flags.complement || flags < 0 || flags > PKCINFO_FLAG_MAX) return false;
  if (pkcInfo->keySize < 0 || pkcInfo->keySize > MAX_PKCSIZE_BITS) return false;
  if (pkcInfo->encodedKey == nullptr ? pkcInfo->encodedKeyLength != 0
                                     : (pkcInfo->encodedKeyLength < 64 ||
                                        pkcInfo->encodedKeyLength > MAX_INTLENGTH_SHORT)) {
    return false;
  }
  // A device key's record passes here, before its numbers and Montgomery contexts are looked at.
  if ((flags & PKCINFO_FLAG_DEVICEKEY) != 0) return true;
  bool sane = true;
  forEachNumber(pkcInfo, [&sane](const Bignum* number) { sane = sane && sanityCheckBignum(number); });
  for (const auto& montgomery : pkcInfo->montgomery) {
    sane = sane && sanityCheckBNMontCTX(&montgomery);
  }
  return sane && sanityCheckBNCTX(&pkcInfo->bnCtx);
}

// Clears only the work numbers and the shared BN context. The components, blinding values and
// Montgomery contexts stay, so the key remains loaded.
void clearTempBignums(PkcInfo* pkcInfo) noexcept {
  if (pkcInfo == nullptr) return;
  for (auto& temporary : pkcInfo->temporaries) BN_clear(&temporary);
  BN_CTX_final(&pkcInfo->bnCtx);
}

void endContextBignums(PkcInfo* pkcInfo, int32_t isDeviceKey) noexcept {
  if (pkcInfo == nullptr) return;
  // Any value other than TRUE_WORD takes the full clearing path; the encoded key is released in
  // both cases.
  if (isDeviceKey != TRUE_WORD) {
    forEachNumber(pkcInfo, [](Bignum* number) { BN_clear(number); });
    BN_CTX_final(&pkcInfo->bnCtx);
    for (auto& montgomery : pkcInfo->montgomery) BN_MONT_CTX_free(&montgomery);
  }
  releaseEncodedKey(pkcInfo);
}

}  // namespace qv

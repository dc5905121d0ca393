// The ANSI X9.17 / X9.31 generator with AES-128, its state inside the pool record. The key state
// sits at a 16-byte boundary of the record and holds the key itself, so the record's checksum
// sees a changed key.
#include <cstring>

#include "contexts/context.h"
#include "core/services/services.h"
#include "platform/platform.h"
#include "randomness/random_internal.h"

namespace qv {

namespace {

static_assert(sizeof(AesEncryptKey) + 15 <= static_cast<size_t>(X917_KEYAREA_SIZE));

inline constexpr int32_t X917_MAX_BLOCKS_PER_CALL =
    (X917_MAX_BYTES + X917_BLOCKSIZE - 1) / X917_BLOCKSIZE;

[[nodiscard]] AesEncryptKey* keyState(RandomInfo* randomInfo) noexcept {
  if (randomInfo->x917Key == 0 || randomInfo->x917Key != ~randomInfo->x917KeyCheck ||
      (randomInfo->x917Key & 15) != 0) {
    return nullptr;
  }
  const auto area = reinterpret_cast<uintptr_t>(randomInfo->x917KeyArea);
  if (randomInfo->x917Key < area ||
      randomInfo->x917Key + sizeof(AesEncryptKey) > area + X917_KEYAREA_SIZE) {
    return nullptr;
  }
  return reinterpret_cast<AesEncryptKey*>(randomInfo->x917Key);
}

[[nodiscard]] bool countValid(const RandomInfo* randomInfo) noexcept {
  return randomInfo->x917Count >= 0 && randomInfo->x917Count <= X917_MAX_COUNT;
}

// DT + 1 as a 128-bit big-endian number; a carry out of the top byte is a fault.
[[nodiscard]] bool incrementDT(uint8_t* dt) noexcept {
  for (int32_t i = X917_BLOCKSIZE - 1; i >= 0; i--) {
    const uint8_t before = dt[i];
    dt[i] = static_cast<uint8_t>(before + 1);
    if (dt[i] != static_cast<uint8_t>(before + 1)) return false;
    if (dt[i] != 0) return true;
  }
  return false;
}

void xorBlock(uint8_t* out, const uint8_t* a, const uint8_t* b) noexcept {
  for (int32_t i = 0; i < X917_BLOCKSIZE; i++) out[i] = static_cast<uint8_t>(a[i] ^ b[i]);
}

}  // namespace

int32_t initX917(RandomInfo* randomInfo) noexcept {
  if (randomInfo == nullptr || !countValid(randomInfo)) return QUIL_ERROR_INTERNAL;
  void* aligned = ptr_align(randomInfo->x917KeyArea, 16);
  const auto value = reinterpret_cast<uintptr_t>(aligned);
  if ((value & 15) != 0) return QUIL_ERROR_INTERNAL;
  randomInfo->x917Key = value;
  randomInfo->x917KeyCheck = ~value;
  return keyState(randomInfo) != nullptr ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

void endX917(RandomInfo* randomInfo) noexcept {
  if (randomInfo == nullptr) return;
  AesEncryptKey* key = keyState(randomInfo);
  if (key != nullptr) aesEncryptKeyClear(key);
  randomInfo->x917Inited = FALSE_WORD;
}

int32_t setKeyX917(RandomInfo* randomInfo, const uint8_t* key, const uint8_t* v,
                   const uint8_t* dt) noexcept {
  if (randomInfo == nullptr || key == nullptr || v == nullptr) return QUIL_ERROR_INTERNAL;
  AesEncryptKey* keyData = keyState(randomInfo);
  if (keyData == nullptr || !countValid(randomInfo) || std::memcmp(key, v, X917_BLOCKSIZE) == 0) {
    return QUIL_ERROR_INTERNAL;
  }
  randomInfo->x917Inited = FALSE_WORD;
  if (statusError(aesEncryptKeyInit(keyData, key, X917_BLOCKSIZE))) return QUIL_ERROR_RANDOM;
  std::memcpy(randomInfo->x917V, v, X917_BLOCKSIZE);
  if (dt != nullptr) {
    std::memcpy(randomInfo->x917DT, dt, X917_BLOCKSIZE);
    randomInfo->x917UseDT = TRUE_WORD;
  } else {
    randomInfo->x917UseDT = FALSE_WORD;
  }
  randomInfo->x917Inited = TRUE_WORD;
  randomInfo->x917Count = 0;
  return keyState(randomInfo) == keyData ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

int32_t generateX917(RandomInfo* randomInfo, uint8_t* data, int32_t length) noexcept {
  if (randomInfo == nullptr || data == nullptr) return QUIL_ERROR_INTERNAL;
  AesEncryptKey* key = keyState(randomInfo);
  if (key == nullptr || randomInfo->x917Inited != TRUE_WORD || length < 1 ||
      length > X917_MAX_BYTES || randomInfo->x917Count < 0 ||
      randomInfo->x917Count > X917_MAX_BLOCKS) {
    return QUIL_ERROR_INTERNAL;
  }
  const bool useDT = randomInfo->x917UseDT == TRUE_WORD;
  const int32_t blocks = (length + X917_BLOCKSIZE - 1) / X917_BLOCKSIZE;
  const int32_t fullBlocks = length / X917_BLOCKSIZE;
  // I = E(DT) for every block first, in one pass of the cipher: the data block stands in for DT
  // outside test mode, and only V chains from one block to the next.
  uint8_t i917[X917_MAX_BLOCKS_PER_CALL * X917_BLOCKSIZE];
  uint8_t r917[X917_BLOCKSIZE];
  int32_t status = QUIL_OK;
  for (int32_t block = 0; block < blocks && statusOK(status); block++) {
    uint8_t* input = i917 + block * X917_BLOCKSIZE;
    if (useDT) {
      std::memcpy(input, randomInfo->x917DT, X917_BLOCKSIZE);
      if (!incrementDT(randomInfo->x917DT)) status = QUIL_ERROR_INTERNAL;
    } else if (block < fullBlocks) {
      std::memcpy(input, data + block * X917_BLOCKSIZE, X917_BLOCKSIZE);
    }
  }
  const int32_t batched = useDT ? blocks : fullBlocks;
  if (statusOK(status) && batched > 0) {
    status = aesEncryptBlocks(key, i917, batched * X917_BLOCKSIZE);
  }
  // A short last block keeps the rest of the previous I (zeros when it is the only block).
  if (statusOK(status) && batched < blocks) {
    uint8_t* input = i917 + fullBlocks * X917_BLOCKSIZE;
    if (fullBlocks > 0) {
      std::memcpy(input, input - X917_BLOCKSIZE, X917_BLOCKSIZE);
    } else {
      std::memset(input, 0, X917_BLOCKSIZE);
    }
    std::memcpy(input, data + fullBlocks * X917_BLOCKSIZE,
                static_cast<size_t>(length - fullBlocks * X917_BLOCKSIZE));
    status = aesEncryptBlocks(key, input, X917_BLOCKSIZE);
  }
  for (int32_t block = 0; block < blocks && statusOK(status); block++) {
    const int32_t offset = block * X917_BLOCKSIZE;
    const int32_t bytes = (length - offset < X917_BLOCKSIZE) ? length - offset : X917_BLOCKSIZE;
    const uint8_t* input = i917 + offset;
    // R = E(I ^ V), V = E(R ^ I).
    xorBlock(r917, input, randomInfo->x917V);
    status = aesEncryptBlocks(key, r917, X917_BLOCKSIZE);
    if (statusError(status)) break;
    std::memcpy(data + offset, r917, static_cast<size_t>(bytes));
    xorBlock(randomInfo->x917V, r917, input);
    status = aesEncryptBlocks(key, randomInfo->x917V, X917_BLOCKSIZE);
    if (statusOK(status)) randomInfo->x917Count++;
  }
  platform::wipeMemory(i917, sizeof(i917));
  platform::wipeMemory(r917, sizeof(r917));
  if (statusError(status)) return QUIL_ERROR_INTERNAL;
  return keyState(randomInfo) == key ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

}  // namespace qv

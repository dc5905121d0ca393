// Finding the hash functions by algorithm and output size.
#include <iterator>

#include "contexts/ctx_internal.h"

namespace qv {

namespace {

struct HashFunctionRow {
  int32_t algo;
  int32_t size;
  HashFunction function;
  HashFunctionAtomic atomicFunction;
};

// The first row of an algorithm is its answer to a request of size 0.
constexpr HashFunctionRow kHashFunctions[] = {
    {QUIL_ALGO_MD5, 16, md5HashBuffer, md5HashBufferAtomic},
    {QUIL_ALGO_SHA1, 20, shaHashBuffer, shaHashBufferAtomic},
    {QUIL_ALGO_SHA2, 32, sha2HashBuffer, sha2HashBufferAtomic},
    {QUIL_ALGO_SHA2, 48, sha384HashBuffer, sha384HashBufferAtomic},
    {QUIL_ALGO_SHA2, 64, sha2_ExtHashBuffer, sha2_ExtHashBufferAtomic},
};

// An unknown algorithm or size is refused rather than answered with a weaker hash.
[[nodiscard]] const HashFunctionRow* findHashRow(int32_t algo, int32_t size) noexcept {
  if (size < 0) return nullptr;
  for (const HashFunctionRow& row : kHashFunctions) {
    if (row.algo == algo && (size == 0 || row.size == size)) return &row;
  }
  return nullptr;
}

}  // namespace

template <typename F>
[[nodiscard]] int32_t lookupHash(int32_t algo, int32_t size, F HashFunctionRow::*member,
                                 F* function, int32_t* outputSize) noexcept {
  if (function == nullptr) return QUIL_ERROR_INTERNAL;
  *function = nullptr;
  if (outputSize != nullptr) *outputSize = 0;
  const HashFunctionRow* row = findHashRow(algo, size);
  if (row == nullptr) return QUIL_ERROR_NOTAVAIL;
  *function = row->*member;
  if (outputSize != nullptr) *outputSize = row->size;
  return QUIL_OK;
}

int32_t getHashParameters(int32_t algo, int32_t size, HashFunction* function,
                          int32_t* outputSize) noexcept {
  return lookupHash(algo, size, &HashFunctionRow::function, function, outputSize);
}

int32_t getHashAtomicParameters(int32_t algo, int32_t size, HashFunctionAtomic* function,
                                int32_t* outputSize) noexcept {
  return lookupHash(algo, size, &HashFunctionRow::atomicFunction, function, outputSize);
}

}  // namespace qv

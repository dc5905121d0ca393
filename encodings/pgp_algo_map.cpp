// The OpenPGP algorithm numbers (RFC 4880 9.1 to 9.4) and ours, by class.
#include <iterator>

#include "encodings/algoid.h"

namespace qv {

const uint8_t zeroIV[32] = {};

constexpr PgpAlgoMapInfo pgpAlgoMap[PGP_ALGOMAP_ROWS + 1] = {
    {2, PGP_CLASS_CIPHER, QUIL_ALGO_3DES, 0},
    {3, PGP_CLASS_CIPHER, QUIL_ALGO_CAST, 0},
    {1, PGP_CLASS_CIPHER, QUIL_ALGO_IDEA, 0},
    {7, PGP_CLASS_CIPHER, QUIL_ALGO_AES, 0},
    {8, PGP_CLASS_CIPHER, QUIL_ALGO_AES, 0},
    {9, PGP_CLASS_CIPHER, QUIL_ALGO_AES, 0},
    {2, PGP_CLASS_KEYED_CIPHER, QUIL_ALGO_3DES, 0},
    {3, PGP_CLASS_KEYED_CIPHER, QUIL_ALGO_CAST, 0},
    {1, PGP_CLASS_KEYED_CIPHER, QUIL_ALGO_IDEA, 0},
    {7, PGP_CLASS_KEYED_CIPHER, QUIL_ALGO_AES, 16},
    {8, PGP_CLASS_KEYED_CIPHER, QUIL_ALGO_AES, 24},
    {9, PGP_CLASS_KEYED_CIPHER, QUIL_ALGO_AES, 32},
    {1, PGP_CLASS_ENCRYPTION, QUIL_ALGO_RSA, 0},
    {2, PGP_CLASS_ENCRYPTION, QUIL_ALGO_RSA, 0},
    {16, PGP_CLASS_ENCRYPTION, QUIL_ALGO_ELGAMAL, 0},
    {1, PGP_CLASS_SIGNATURE, QUIL_ALGO_RSA, 0},
    {3, PGP_CLASS_SIGNATURE, QUIL_ALGO_RSA, 0},
    {17, PGP_CLASS_SIGNATURE, QUIL_ALGO_DSA, 0},
    {1, PGP_CLASS_HASH, QUIL_ALGO_MD5, 0},
    {2, PGP_CLASS_HASH, QUIL_ALGO_SHA1, 0},
    {8, PGP_CLASS_HASH, QUIL_ALGO_SHA2, 32},
    {9, PGP_CLASS_HASH, QUIL_ALGO_SHA2, 48},
    {10, PGP_CLASS_HASH, QUIL_ALGO_SHA2, 64},
    {0, PGP_CLASS_NONE, 0, 0},
};

namespace {

consteval bool mapWellFormed() {
  for (int32_t i = 0; i < PGP_ALGOMAP_ROWS; i++) {
    const PgpAlgoMapInfo& row = pgpAlgoMap[i];
    if (row.pgpAlgo < 1 || row.pgpAlgo > 255 || row.pgpAlgoClass < PGP_CLASS_CIPHER ||
        row.pgpAlgoClass >= PGP_CLASS_LAST || row.algorithm < 1) {
      return false;
    }
  }
  return pgpAlgoMap[PGP_ALGOMAP_ROWS].pgpAlgo == 0;
}
static_assert(std::size(pgpAlgoMap) == PGP_ALGOMAP_ROWS + 1);
static_assert(mapWellFormed());

}  // namespace

int32_t pgpToQuilvaneAlgo(int32_t pgpAlgo, int32_t pgpAlgoClass, int32_t* algorithm,
                          int32_t* parameter) noexcept {
  if (algorithm != nullptr) *algorithm = 0;
  if (parameter != nullptr) *parameter = 0;
  if (algorithm == nullptr || pgpAlgo < 0 || pgpAlgo > 255 || pgpAlgoClass < PGP_CLASS_CIPHER ||
      pgpAlgoClass >= PGP_CLASS_LAST) {
    return QUIL_ERROR_INTERNAL;
  }
  for (int32_t i = 0; i < PGP_ALGOMAP_ROWS; i++) {
    const PgpAlgoMapInfo& row = pgpAlgoMap[i];
    if (row.pgpAlgo != pgpAlgo || row.pgpAlgoClass != pgpAlgoClass) continue;
    *algorithm = row.algorithm;
    if (parameter != nullptr) *parameter = row.parameter;
    return QUIL_OK;
  }
  return QUIL_ERROR_NOTAVAIL;
}

int32_t quilvaneToPgpAlgo(int32_t algorithm, int32_t size, int32_t* pgpAlgo) noexcept {
  if (pgpAlgo != nullptr) *pgpAlgo = 0;
  if (pgpAlgo == nullptr || algorithm < 1 || algorithm > QUIL_ALGO_GENERIC_SECRET || size < 0 ||
      size > 256) {
    return QUIL_ERROR_INTERNAL;
  }
  // The cipher rows that fix a key size say which ID a size takes; the plain cipher rows would
  // send every AES key as AES-128.
  for (int32_t i = 0; i < PGP_ALGOMAP_ROWS; i++) {
    const PgpAlgoMapInfo& row = pgpAlgoMap[i];
    if (row.pgpAlgoClass == PGP_CLASS_CIPHER || row.algorithm != algorithm) continue;
    if (row.parameter == size) {
      *pgpAlgo = row.pgpAlgo;
      return QUIL_OK;
    }
  }
  return QUIL_ERROR_NOTAVAIL;
}

int32_t readPgpAlgo(Stream* stream, int32_t* algorithm, int32_t* parameter,
                    int32_t pgpAlgoClass) noexcept {
  if (algorithm != nullptr) *algorithm = 0;
  if (parameter != nullptr) *parameter = 0;
  if (algorithm == nullptr || pgpAlgoClass < PGP_CLASS_CIPHER || pgpAlgoClass >= PGP_CLASS_LAST) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  const int32_t value = sgetc(stream);
  if (statusError(value)) return value;
  return pgpToQuilvaneAlgo(value, pgpAlgoClass, algorithm, parameter);
}

}  // namespace qv

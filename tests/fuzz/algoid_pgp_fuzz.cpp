// Fuzz target: the OpenPGP S2K specifier and algorithm readers at every offset of the first
// bytes. Outside data never gives QUIL_ERROR_INTERNAL; what is read stays within its bounds.
#include <cstdlib>

#include "encodings/algoid.h"
#include "encodings_fuzz_driver.h"

namespace {

void require(bool condition) {
  if (!condition) abort();
}

void readAt(const uint8_t* data, int32_t size) {
  qv::Stream stream;
  qv::sMemConnect(&stream, data, size);
  // Starts at zero, so a failing reader that leaves some other value in an output is caught by the
  // checks below.
  uint8_t salt[16];
  int32_t hashAlgorithm = 0, hashParameter = 0, saltLength = 0, iterations = 0;
  const int32_t status = qv::readPgpS2K(&stream, &hashAlgorithm, &hashParameter, salt,
                                        sizeof(salt), &saltLength, &iterations);
  require(status != QUIL_ERROR_INTERNAL);
  if (status == 0) {
    require(saltLength == 0 || saltLength == 8);
    require(iterations >= 0 && iterations <= 1015808);
    require(hashAlgorithm >= 200 && hashAlgorithm <= 299);
  } else {
    // A failed read must hand back no partial result, even when some fields were parsed before the
    // fault.
    require(saltLength == 0 && iterations == 0);
  }
  for (int32_t pgpClass = qv::PGP_CLASS_CIPHER; pgpClass < qv::PGP_CLASS_LAST; pgpClass++) {
    // Reconnecting puts the stream back at the first byte, so each class reads the same bytes
    // whatever the reader before it consumed.
    qv::sMemConnect(&stream, data, size);
    int32_t algorithm = 0, parameter = 0;
    const int32_t read = qv::readPgpAlgo(&stream, &algorithm, &parameter, pgpClass);
    require(read != QUIL_ERROR_INTERNAL);
    require(read == 0 ? algorithm > 0 : algorithm == 0);
  }
}

void fuzzOne(const uint8_t* data, size_t size) {
  const int32_t length = size > 65536 ? 65536 : static_cast<int32_t>(size);
  for (int32_t offset = 0; offset < length && offset < 64; offset++) {
    // Each call sees the tail from its offset to the same end. A 100-byte input gives 64 calls,
    // the last with offset 63 and 37 bytes.
    readAt(data + offset, length - offset);
  }
}

}  // namespace

QV_FUZZ_TARGET(AlgoIdPgpFuzz, "algoid_pgp_corpus", fuzzOne)

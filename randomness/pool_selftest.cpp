// The pool's initialisation tests, on a local record: stirring an all-zero pool, the generator
// keyed from it, one output step, the NIST generator tests, and the record checksum.
//
// The expected values come from SHA-256 and AES-128 applied to the rules (see
// tests/randomness/reference_values.py). The output value takes the reading that getRandomOutput
// does not re-key the generator selfTestX917 left keyed (initialised, 3 blocks produced).
#include <cstring>

#include "contexts/context.h"
#include "randomness/random_internal.h"

namespace qv {

RandomSelfTestValues randomSelfTestValues = {
    {0x2E, 0xA9, 0xAB, 0x91, 0x98, 0xD1, 0x63, 0x80, 0x07, 0x40, 0x0C, 0xD2, 0xC3, 0xBE, 0xF1,
     0xCC},
    {0x96, 0xAB, 0x81, 0xE9, 0xFB, 0x55, 0x5A, 0x0F, 0x05, 0x82, 0x8D, 0x76, 0xC1, 0xF7, 0xC1,
     0x86},
    {0xD2, 0xA7, 0x07, 0x01, 0x24, 0x92, 0x81, 0x16, 0x2B, 0x23, 0xCC, 0x0A, 0x94, 0xDC, 0x00,
     0x28},
    {0xE1, 0xBF, 0xAF, 0x2B, 0x56, 0xA0, 0xE3, 0xFA, 0xB2, 0x42, 0xD8, 0x33, 0x6E, 0x94, 0x70,
     0x78},
    {{0x8A, 0xB2, 0x91, 0x01, 0x94, 0x33, 0x5C, 0x51, 0xB6, 0x44, 0x15, 0x42, 0xA7, 0x4B, 0x1D,
      0xFE},
     {0xDB, 0x5B, 0xB2, 0xA0, 0xEE, 0xCB, 0xA6, 0x4B, 0xEE, 0x85, 0x8C, 0xEA, 0xF7, 0xCA, 0x13,
      0x74},
     {0x02, 0x86, 0x91, 0x4C, 0xB8, 0x61, 0x2C, 0xA5, 0xA7, 0xEB, 0xD7, 0x34, 0x5F, 0x3C, 0x17,
      0x38}},
    {0x2A, 0xFD, 0x1F, 0xB3, 0x93, 0x36, 0xE9, 0xA5, 0x9E, 0xBC, 0xA8,
     0xC0, 0xAA, 0xA6, 0xE5, 0x0C, 0x73, 0x24, 0x15, 0xA6, 0x76, 0x25,
     0xEC, 0x6E, 0xF1, 0x1B, 0xF6, 0x65, 0xEB, 0x7F, 0x27, 0x8F},
};

namespace {

[[nodiscard]] bool matches(const uint8_t* data, const uint8_t* expected, size_t length) noexcept {
  return std::memcmp(data, expected, length) == 0;
}

// Stirring, the generator keyed from the stirred pool, one output step.
[[nodiscard]] int32_t testStirAndOutput(RandomInfo* testInfo) noexcept {
  const RandomSelfTestValues& expected = randomSelfTestValues;
  if (statusError(mixRandomPool(testInfo)) || !matches(testInfo->pool, expected.mix1, 16) ||
      !matches(testInfo->pool + 64, expected.mix1At64, 16) ||
      statusError(mixRandomPool(testInfo)) || !matches(testInfo->pool, expected.mix2, 16) ||
      statusError(mixRandomPool(testInfo)) || !matches(testInfo->pool, expected.mix3, 16)) {
    return QUIL_ERROR_INTERNAL;
  }
  uint8_t key[X917_BLOCKSIZE], v[X917_BLOCKSIZE];
  std::memcpy(key, testInfo->pool, X917_BLOCKSIZE);
  std::memcpy(v, testInfo->pool + X917_BLOCKSIZE, X917_BLOCKSIZE);
  if (statusError(selfTestX917(testInfo, key, v))) return QUIL_ERROR_INTERNAL;
  testInfo->quality = RANDOMPOOL_MAX_QUALITY;
  testInfo->mixCount = RANDOMPOOL_MIXES;
  storeRandomChecksum(testInfo);
  uint8_t output[32];
  const int32_t status = getRandomOutput(testInfo, output, 32);
  const bool good = statusOK(status) && matches(output, expected.output, 32);
  std::memset(output, 0, sizeof(output));
  return good ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

// The checksum must see one flipped pool bit and a changed counter.
[[nodiscard]] int32_t testChecksum(RandomInfo* testInfo) noexcept {
  storeRandomChecksum(testInfo);
  const int32_t clean = testInfo->checksum;
  testInfo->pool[0] ^= 1;
  storeRandomChecksum(testInfo);
  const int32_t flipped = testInfo->checksum;
  testInfo->mixCount++;
  storeRandomChecksum(testInfo);
  const int32_t counted = testInfo->checksum;
  return (clean != flipped && flipped != counted) ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

}  // namespace

int32_t randomAlgorithmSelfTest() noexcept {
  const CapabilityInfo* sha2 = getSHA2Capability();
  const CapabilityInfo* aes = getAESCapability();
  if (sha2 == nullptr || aes == nullptr || sha2->selfTestFunction == nullptr ||
      aes->selfTestFunction == nullptr || statusError(sha2->selfTestFunction()) ||
      statusError(aes->selfTestFunction())) {
    return QUIL_ERROR_INTERNAL;
  }
  return QUIL_OK;
}

int32_t randomPoolSelfTest() noexcept {
  RandomInfo testInfo;
  if (statusError(initRandomPool(&testInfo))) return QUIL_ERROR_INTERNAL;
  int32_t status = testStirAndOutput(&testInfo);
  if (statusOK(status)) {
    endRandomPool(&testInfo);
    status = initRandomPool(&testInfo);
  }
  if (statusOK(status)) status = fipsTestX917(&testInfo);
  if (statusOK(status)) {
    endRandomPool(&testInfo);
    status = initRandomPool(&testInfo);
  }
  if (statusOK(status)) status = testChecksum(&testInfo);
  endRandomPool(&testInfo);
  return statusOK(status) ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

}  // namespace qv

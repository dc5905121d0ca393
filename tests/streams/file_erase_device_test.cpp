// The secure overwrite with the real system device as its nonce source.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/kernel/kernel.h"
#include "streams/file_overwrite.h"
#include "streams/stream.h"
#include "tests/streams/stream_test_support.h"

namespace qv {
namespace {

// Overwrites a file of zeros through the system device and returns what the file then holds.
std::vector<uint8_t> overwriteZeros(const std::string& file, int32_t size) {
  test::writeWholeFile(file, std::vector<uint8_t>(static_cast<size_t>(size), 0));
  Stream s;
  EXPECT_EQ(sFileOpen(&s, file.c_str(), FILE_MODE_READWRITE), QUIL_OK);
  EXPECT_EQ(overwriteFileRange(&s, 0, size, getSystemNonce), QUIL_OK);
  EXPECT_EQ(sFileClose(&s), QUIL_OK);
  return test::readWholeFile(file);
}

// The real nonce source, watched: before each request after the first, the part of the file
// already overwritten is read through a second name.
std::string gWitness;
int32_t gRequests = 0;
int32_t gChunksSeenReplaced = 0;

int32_t watchedSystemNonce(void* buffer, int32_t length) noexcept {
  if (gRequests > 0) {
    const auto bytes = test::readWholeFile(gWitness);
    const size_t done = static_cast<size_t>(gRequests) * 1024;
    int32_t original = 0;
    for (size_t i = 0; i < done && i < bytes.size(); i++) original += (bytes[i] == 0x5A);
    if (bytes.size() >= done && original < 100) gChunksSeenReplaced++;
  }
  gRequests++;
  return getSystemNonce(buffer, length);
}

TEST(FileEraseWithSystemDevice, BytesReplacedBeforeDeletion) {
  const int32_t status = initQuilvane();
  if (status != QUIL_OK && status != QUIL_ERROR_INITED) GTEST_SKIP() << "library did not start: " << status;
  uint8_t probe[16];
  if (getSystemNonce(probe, sizeof(probe)) != QUIL_OK) {
    (void)endQuilvane();
    GTEST_SKIP() << "the system device does not answer QUIL_IATTR_RANDOM_NONCE yet";
  }
  const std::string dir = test::freshDir("device");
  const auto first = overwriteZeros(dir + "/a.bin", 3000);
  const auto second = overwriteZeros(dir + "/b.bin", 3000);
  ASSERT_EQ(first.size(), 3000u);
  int32_t zeros = 0, same = 0;
  for (size_t i = 0; i < first.size(); i++) {
    zeros += (first[i] == 0);
    same += (first[i] == second[i]);
  }
  // Random bytes: about 12 of 3000 are zero, and two runs agree about as rarely.
  EXPECT_LT(zeros, 100);
  EXPECT_LT(same, 100);
  // The erase: each chunk replaced by the device's nonce bytes, then the file cut and gone.
  const std::string file = dir + "/erase.bin";
  gWitness = dir + "/erase-witness.bin";
  test::writeWholeFile(file, std::vector<uint8_t>(5000, 0x5A));
  ASSERT_EQ(link(file.c_str(), gWitness.c_str()), 0);
  eraseFileWith(file.c_str(), watchedSystemNonce);
  EXPECT_EQ(gRequests, 5);
  EXPECT_EQ(gChunksSeenReplaced, 4);
  EXPECT_FALSE(test::fileExists(file));
  EXPECT_EQ(test::fileSize(gWitness), 0);
  // And fileErase itself, which takes the same path.
  test::writeWholeFile(file, std::vector<uint8_t>(3000, 0x5A));
  fileErase(file.c_str());
  EXPECT_FALSE(test::fileExists(file));
  (void)endQuilvane();
}

}  // namespace
}  // namespace qv

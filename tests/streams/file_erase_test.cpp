// fileClearToEOF and fileErase: what stays, what goes, and how many nonces it takes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "streams/file_overwrite.h"
#include "streams/stream.h"
#include "tests/streams/stream_test_support.h"

namespace qv {
namespace {

int32_t gNonceRequests = 0;
int32_t gNonceBytes = 0;
int32_t gRefuseAfter = -1;

// A test-only source: counts requests and fills 0xA5 so the overwrite can be seen.
int32_t countingNonce(void* buffer, int32_t length) noexcept {
  if (gRefuseAfter >= 0 && gNonceRequests >= gRefuseAfter) return QUIL_ERROR_NOTAVAIL;
  gNonceRequests++;
  gNonceBytes += length;
  memset(buffer, 0xA5, static_cast<size_t>(length));
  return QUIL_OK;
}

void resetNonceCount(int32_t refuseAfter = -1) {
  gNonceRequests = gNonceBytes = 0;
  gRefuseAfter = refuseAfter;
}

class FileErase : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::freshDir("erase"); }
  [[nodiscard]] std::string path(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(FileErase, ClearToEOFKeepsTheHead) {
  const auto data = test::patternBytes(3000, 7);
  struct ClearCase {
    int32_t position;
    bool buffered;
    int32_t nonces;
  };
  const ClearCase cases[] = {{1000, false, 2}, {0, false, 3}, {2999, false, 1},
                             {3000, false, 0}, {1500, true, 2}, {3000, true, 0}};
  for (const ClearCase& clearCase : cases) {
    SCOPED_TRACE("at " + std::to_string(clearCase.position) +
                 (clearCase.buffered ? " buffered" : " unbuffered"));
    const std::string file = path("clear.bin");
    test::writeWholeFile(file, data);
    // Keep a second name, so the bytes the overwrite leaves can be checked after the cut.
    Stream s;
    ASSERT_EQ(sFileOpen(&s, file.c_str(), FILE_MODE_READWRITE), QUIL_OK);
    test::GuardedBuffer buffer(512);
    if (clearCase.buffered) {
      ASSERT_EQ(sioctlSetString(&s, STREAM_IOCTL_IOBUFFER, buffer.data(), 512), QUIL_OK);
      ASSERT_EQ(sseek(&s, clearCase.position), QUIL_OK);
    } else {
      ASSERT_EQ(fileSeek(&s, clearCase.position), QUIL_OK);
    }
    resetNonceCount();
    EXPECT_EQ(clearToEOFWith(&s, countingNonce), QUIL_OK);
    EXPECT_EQ(gNonceRequests, clearCase.nonces);
    EXPECT_EQ(gNonceBytes, 3000 - clearCase.position);
    if (clearCase.buffered && clearCase.position > 0) {
      // The stream reads on from the cut as the file now is.
      ASSERT_EQ(sseek(&s, clearCase.position - 1), QUIL_OK);
      EXPECT_EQ(sgetc(&s), data[static_cast<size_t>(clearCase.position - 1)]);
      EXPECT_EQ(sgetc(&s), QUIL_ERROR_UNDERFLOW);
    }
    EXPECT_EQ(sFileClose(&s), QUIL_OK);
    const auto left = test::readWholeFile(file);
    ASSERT_EQ(static_cast<int32_t>(left.size()), clearCase.position);
    EXPECT_TRUE(std::equal(left.begin(), left.end(), data.begin()));
  }
}

TEST_F(FileErase, OverwriteReplacesTheBytesAndStopsOnARefusedNonce) {
  const std::string file = path("overwrite.bin");
  test::writeWholeFile(file, test::patternBytes(2500, 3));
  Stream s;
  ASSERT_EQ(sFileOpen(&s, file.c_str(), FILE_MODE_READWRITE), QUIL_OK);
  resetNonceCount();
  EXPECT_EQ(overwriteFileRange(&s, 100, 2400, countingNonce), QUIL_OK);
  EXPECT_EQ(gNonceRequests, 3);
  auto bytes = test::readWholeFile(file);
  EXPECT_EQ(bytes[99], test::patternBytes(2500, 3)[99]);
  for (size_t i = 100; i < 2500; i++) ASSERT_EQ(bytes[i], 0xA5) << i;
  // A refused nonce stops the overwrite: nothing predictable is written in its place.
  test::writeWholeFile(file, std::vector<uint8_t>(2500, 0x11));
  resetNonceCount(1);
  EXPECT_EQ(overwriteFileRange(&s, 0, 2500, countingNonce), QUIL_ERROR_NOTAVAIL);
  bytes = test::readWholeFile(file);
  for (size_t i = 0; i < 1024; i++) ASSERT_EQ(bytes[i], 0xA5) << i;
  for (size_t i = 1024; i < 2500; i++) ASSERT_EQ(bytes[i], 0x11) << i;
  EXPECT_EQ(sFileClose(&s), QUIL_OK);
}

TEST_F(FileErase, EraseMissingAndPresentFiles) {
  resetNonceCount();
  eraseFileWith(path("missing.bin").c_str(), countingNonce);
  EXPECT_EQ(gNonceRequests, 0);
  for (const int32_t size : {1, 1024, 1025, 5000}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string file = path("present.bin");
    test::writeWholeFile(file, test::patternBytes(size, 5));
    // A second name on the same file shows what the erase did to its bytes.
    const std::string witness = path("witness.bin");
    ASSERT_EQ(link(file.c_str(), witness.c_str()), 0);
    resetNonceCount();
    eraseFileWith(file.c_str(), countingNonce);
    EXPECT_EQ(gNonceRequests, (size + 1023) / 1024);
    EXPECT_FALSE(test::fileExists(file));
    EXPECT_EQ(test::fileSize(witness), 0);
    ASSERT_EQ(unlink(witness.c_str()), 0);
  }
}

// Until the system device answers QUIL_IATTR_RANDOM_NONCE the overwrite stops at once, and the
// file is still truncated and deleted.
TEST_F(FileErase, RealEraseWithoutTheSystemDeviceStillDeletes) {
  const std::string file = path("real.bin");
  test::writeWholeFile(file, test::patternBytes(3000, 9));
  const std::string witness = path("real-witness.bin");
  ASSERT_EQ(link(file.c_str(), witness.c_str()), 0);
  uint8_t nonce[16];
  const bool deviceAnswers = statusOK(getSystemNonce(nonce, sizeof(nonce)));
  fileErase(file.c_str());
  EXPECT_FALSE(test::fileExists(file));
  EXPECT_EQ(test::fileSize(witness), 0);
  if (!deviceAnswers) {
    // And nothing in the file was replaced by bytes passed off as random.
    Stream s;
    test::writeWholeFile(witness, std::vector<uint8_t>(100, 0x3C));
    ASSERT_EQ(sFileOpen(&s, witness.c_str(), FILE_MODE_READWRITE), QUIL_OK);
    EXPECT_NE(overwriteFileRange(&s, 0, 100, getSystemNonce), QUIL_OK);
    EXPECT_EQ(sFileClose(&s), QUIL_OK);
    EXPECT_EQ(test::readWholeFile(witness), std::vector<uint8_t>(100, 0x3C));
  }
  ASSERT_EQ(unlink(witness.c_str()), 0);
}

}  // namespace
}  // namespace qv

// The file-stream buffering against a model: the same random operations run on a buffered stream
// and with pread/pwrite on a plain file; the files must stay byte-for-byte equal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "streams/stream.h"
#include "tests/streams/stream_test_support.h"

namespace qv {
namespace {

using test::GuardedBuffer;

// Runs the same random operations on a buffered stream and on a plain descriptor, and compares the
// two on reads, at flushes and at the end. Each combination of buffer size, mode and sequence gets
// a new BufferModelRun with its own seed, which prepares both files and then draws operations from
// the model's current position and size. The model's position moves only after an operation
// succeeded on both sides, so it says where the stream must stand. The first failure ends the
// test, and its trace names the seed to repeat.
constexpr int32_t kBufferSizes[] = {512, 1024, 2048, 4096, 8192, 16384};
constexpr int32_t kModes[] = {FILE_MODE_WRITE, FILE_MODE_READWRITE,
                              FILE_MODE_READWRITE | FILE_MODE_EXCLUSIVE};
// Three sequences give each Ending one turn per case, as the ending is chosen by sequence % 3.
// With fewer, Detach would never run.
constexpr int kSequencesPerCase = 3;
constexpr int kOperationsPerSequence = 60;

// The reference: a plain file driven with positioned reads and writes.
struct Model {
  int fd = -1;
  int64_t position = 0;
  // lseek moves the descriptor's own offset, which does no harm: reads and writes pass position
  // explicitly and neither use nor change that offset.
  [[nodiscard]] int64_t size() const { return lseek(fd, 0, SEEK_END); }
};

// The order counts, because the test casts 0, 1 and 2 to these values.
enum class Ending { Flush, Close, Detach };

class BufferModelRun {
 public:
  BufferModelRun(int32_t bufferSize, int32_t mode, uint32_t seed, const std::string& dir)
      : bufferSize_(bufferSize), mode_(mode), rng_(seed), buffer_(bufferSize) {
    streamPath_ = dir + "/stream.bin";
    modelPath_ = dir + "/model.bin";
    // Modes 3 and 7 start from an existing file; mode 2 replaces it with an empty one.
    const auto initial = test::patternBytes(static_cast<int32_t>(rng_() % (3 * bufferSize_)), seed);
    // The stream's file gets its content in every mode, so that opening for writing has something
    // to discard; the model starts empty there. The length may be 0 and stays below three blocks,
    // at most 1535 for a 512-byte buffer.
    test::writeWholeFile(streamPath_, initial);
    test::writeWholeFile(modelPath_, mode == FILE_MODE_WRITE ? std::vector<uint8_t>{} : initial);
  }

  void run(Ending ending) {
    ASSERT_EQ(sFileOpen(&stream_, streamPath_.c_str(), mode_), QUIL_OK);
    ASSERT_EQ(sioctlSetString(&stream_, STREAM_IOCTL_IOBUFFER, buffer_.data(), bufferSize_), QUIL_OK);
    model_.fd = open(modelPath_.c_str(), O_RDWR);
    ASSERT_GE(model_.fd, 0);
    // A failed ASSERT only leaves the helper it stands in, so the loop has to ask for failures
    // itself, or it would go on with the two sides out of step.
    for (int i = 0; i < kOperationsPerSequence && !::testing::Test::HasFailure(); i++) {
      step(i);
    }
    switch (ending) {
      case Ending::Flush:
        EXPECT_EQ(sflush(&stream_), QUIL_OK);
        EXPECT_EQ(sFileClose(&stream_), QUIL_OK);
        break;
      case Ending::Close:
        EXPECT_EQ(sFileClose(&stream_), QUIL_OK);
        break;
      case Ending::Detach:
        EXPECT_EQ(sioctlSet(&stream_, STREAM_IOCTL_IOBUFFER, 0), QUIL_OK);
        EXPECT_EQ(sFileClose(&stream_), QUIL_OK);
        break;
    }
    close(model_.fd);
    // Compared only after the stream is closed, when nothing can be left in its buffer. Content
    // and length must both agree.
    EXPECT_EQ(test::readWholeFile(streamPath_), test::readWholeFile(modelPath_));
  }

 private:
  [[nodiscard]] int32_t randomLength() {
    // Each range has an equal chance. For a 512-byte buffer they are 1 to 16, 1 to 512, exactly
    // 512 and 1 to 1536. A length is never 0.
    switch (rng_() % 4) {
      case 0:
        return 1 + static_cast<int32_t>(rng_() % 16);
      case 1:
        return 1 + static_cast<int32_t>(rng_() % bufferSize_);
      case 2:
        return bufferSize_;  // exactly one block
      default:
        return 1 + static_cast<int32_t>(rng_() % (3 * bufferSize_));
    }
  }

  [[nodiscard]] int64_t randomTarget() {
    const int64_t size = model_.size();
    switch (rng_() % 5) {
      case 0:
        return std::max<int64_t>(0, model_.position - static_cast<int64_t>(rng_() % 64));
      case 1:
        return model_.position + static_cast<int64_t>(rng_() % 64);
      case 2:  // a block boundary, or one byte either side
        // For a 512-byte buffer this gives 0, 1, 511 to 513, 1023 to 1025 or 1535 to 1537; the -1
        // before block 0 is raised to 0.
        return std::max<int64_t>(0, (rng_() % 4) * bufferSize_ + static_cast<int64_t>(rng_() % 3) - 1);
      case 3:  // past the end
        // A write after such a seek leaves a gap, which reads as zeros in the plain file, so the
        // stream has to fill it with zeros too.
        return size + static_cast<int64_t>(rng_() % (2 * bufferSize_));
      default:
        return size > 0 ? static_cast<int64_t>(rng_() % size) : 0;
    }
  }

  void write() {
    const int32_t length = randomLength();
    const auto data = test::patternBytes(length, static_cast<uint32_t>(rng_()));
    ASSERT_EQ(swrite(&stream_, data.data(), length), QUIL_OK);
    ASSERT_EQ(pwrite(model_.fd, data.data(), data.size(), model_.position), length);
    model_.position += length;
  }

  void putByte() {
    const int32_t value = static_cast<int32_t>(rng_() % 256);
    ASSERT_EQ(sputc(&stream_, value), QUIL_OK);
    const uint8_t byte = static_cast<uint8_t>(value);
    ASSERT_EQ(pwrite(model_.fd, &byte, 1, model_.position), 1);
    model_.position++;
  }

  void seek() {
    const int64_t target = randomTarget();
    // The cast can't overflow: 60 operations of at most a few 16384-byte blocks each stay far
    // below the int32_t limit.
    ASSERT_EQ(sseek(&stream_, static_cast<int32_t>(target)), QUIL_OK);
    model_.position = target;
  }

  void read() {
    // This is negative after a seek past the end. As length is at least 1, the comparison below
    // then always takes the UNDERFLOW branch.
    const int64_t available = model_.size() - model_.position;
    const int32_t length = randomLength();
    std::vector<uint8_t> got(static_cast<size_t>(length));
    if (length > available) {
      // Past the data: UNDERFLOW, latched; the test then puts both back at a known place.
      ASSERT_EQ(sread(&stream_, got.data(), length), QUIL_ERROR_UNDERFLOW);
      ASSERT_EQ(stream_.status, QUIL_ERROR_UNDERFLOW);
      sClearError(&stream_);
      ASSERT_EQ(sseek(&stream_, static_cast<int32_t>(model_.position)), QUIL_OK);
      return;
    }
    std::vector<uint8_t> want(static_cast<size_t>(length));
    ASSERT_EQ(pread(model_.fd, want.data(), want.size(), model_.position), length);
    ASSERT_EQ(sread(&stream_, got.data(), length), QUIL_OK);
    ASSERT_EQ(got, want);
    model_.position += length;
  }

  void getByte() {
    uint8_t want = 0;
    // pread returns 0 at or past the end of the file, so the model itself decides whether the
    // stream must report UNDERFLOW.
    if (pread(model_.fd, &want, 1, model_.position) != 1) {
      ASSERT_EQ(sgetc(&stream_), QUIL_ERROR_UNDERFLOW);
      sClearError(&stream_);
      ASSERT_EQ(sseek(&stream_, static_cast<int32_t>(model_.position)), QUIL_OK);
      return;
    }
    // Peeking must not move the position, so the sgetc that follows has to return the same byte.
    ASSERT_EQ(sPeek(&stream_), want);
    ASSERT_EQ(sgetc(&stream_), want);
    model_.position++;
  }

  void flush() {
    ASSERT_EQ(sflush(&stream_), QUIL_OK);
    // After a flush the file itself holds everything written so far.
    ASSERT_EQ(test::readWholeFile(streamPath_), test::readWholeFile(modelPath_));
  }

  void step(int index) {
    SCOPED_TRACE("operation " + std::to_string(index));
    // Of twelve draws three write, three seek and two read; single-byte put, single-byte get,
    // flush and the position check have one each. Frequent seeks between writes make the stream
    // change blocks while the buffer is dirty.
    switch (rng_() % 12) {
      case 0:
      case 1:
      case 2:
        write();
        break;
      case 3:
        putByte();
        break;
      case 4:
      case 5:
      case 6:
        seek();
        break;
      case 7:
      case 8:
        read();
        break;
      case 9:
        getByte();
        break;
      case 10:
        flush();
        break;
      default:
        ASSERT_EQ(stell(&stream_), model_.position);
        break;
    }
  }

  int32_t bufferSize_;
  int32_t mode_;
  std::mt19937 rng_;
  GuardedBuffer buffer_;
  Stream stream_{};
  Model model_;
  std::string streamPath_;
  std::string modelPath_;
};

TEST(FileBufferModel, RandomSequencesMatchPositionedIO) {
  const std::string dir = test::freshDir("model");
  uint32_t seed = 20261226;
  for (const int32_t bufferSize : kBufferSizes) {
    for (const int32_t mode : kModes) {
      for (int sequence = 0; sequence < kSequencesPerCase; sequence++) {
        seed++;
        SCOPED_TRACE("seed " + std::to_string(seed) + ", buffer " + std::to_string(bufferSize) +
                     ", mode " + std::to_string(mode));
        BufferModelRun run(bufferSize, mode, seed, dir);
        run.run(static_cast<Ending>(sequence % 3));
        // The test stops here so that the failing seed isn't buried under later runs.
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace qv

// Fixed cases of the file buffering: one per mended fault, and the sequential cases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "streams/stream.h"
#include "tests/streams/stream_test_support.h"

namespace qv {
namespace {

using test::GuardedBuffer;

// Checks the block buffer of file streams by steering reads, writes and seeks onto its edges. Each
// test works in a fresh directory, attaches a guarded buffer to an opened stream and compares the
// outcome with a byte vector kept beside it. The order is open, attach, use, then flush, detach or
// close, because a file stream can't be read before a buffer is attached. Written bytes may wait
// in the buffer until one of these last steps, and an error stays latched in the stream's status
// until it is cleared or a buffer is attached again.
class FileBuffer : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::freshDir("fixed"); }
  [[nodiscard]] std::string path(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

std::vector<uint8_t> counting(int32_t length) {
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  // The period of 251 doesn't divide the block sizes, so equal offsets in neighbouring blocks
  // differ: byte 0 is 0 but byte 512 is 10. A block taken from the wrong place therefore shows.
  for (int32_t i = 0; i < length; i++) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i % 251);
  return bytes;
}

// Opens the file and attaches the buffer, as the keyset code does.
::testing::AssertionResult openBuffered(Stream* s, const std::string& file, int32_t mode,
                                        GuardedBuffer& buffer) {
  const int32_t opened = sFileOpen(s, file.c_str(), mode);
  if (opened != QUIL_OK) return ::testing::AssertionFailure() << "open: " << opened;
  // The stream works directly in the caller's memory from here on, so the buffer must outlive the
  // attachment and end only after detach or close.
  const int32_t attached = sioctlSetString(s, STREAM_IOCTL_IOBUFFER, buffer.data(), buffer.size());
  if (attached != QUIL_OK) return ::testing::AssertionFailure() << "attach: " << attached;
  return ::testing::AssertionSuccess();
}

// Fault: a refill forced by sseek reset the position to the block's start.
TEST_F(FileBuffer, SeekThenReadKeepsTheSoughtOffset) {
  const std::string file = path("seek.bin");
  const auto data = counting(2048);
  test::writeWholeFile(file, data);
  Stream s;
  GuardedBuffer buffer(512);
  ASSERT_TRUE(openBuffered(&s, file, FILE_MODE_READ, buffer));
  // Offset 1000 lies in block 1, 488 bytes from its start at 512. The loop reads 24 bytes there,
  // crosses into block 2 at 1024 and ends at 1512, so it covers a refill after a seek and one at a
  // block's end.
  ASSERT_EQ(sseek(&s, 1000), QUIL_OK);
  for (int32_t i = 0; i < 512; i++) {
    ASSERT_EQ(sgetc(&s), data[static_cast<size_t>(1000 + i)]) << i;
  }
  EXPECT_EQ(stell(&s), 1512);
  EXPECT_EQ(sFileClose(&s), QUIL_OK);
}

// Fault: after sflush the next full block was written at the file pointer from the buffer's
// start, so the block's head appeared twice.
TEST_F(FileBuffer, FlushThenMoreWritesThenAFullBlock) {
  const std::string file = path("flush.bin");
  // The four parts are the flushed start, the rest of block 0, the whole of block 1 and 30 bytes
  // of block 2, 1054 bytes in all.
  const auto data = counting(100 + 412 + 512 + 30);
  Stream s;
  GuardedBuffer buffer(512);
  ASSERT_TRUE(openBuffered(&s, file, FILE_MODE_WRITE, buffer));
  ASSERT_EQ(swrite(&s, data.data(), 100), QUIL_OK);
  ASSERT_EQ(sflush(&s), QUIL_OK);
  // A flush writes just the bytes filled so far; the other 412 of the block must not reach the
  // file as padding.
  EXPECT_EQ(test::fileSize(file), 100);
  // The flush left the file pointer at 100, while the buffer still begins at file offset 0. The
  // block's next write-back has to go by the block's own offset, or its first 100 bytes would be
  // repeated.
  ASSERT_EQ(swrite(&s, data.data() + 100, 412), QUIL_OK);  // completes block 0
  ASSERT_EQ(swrite(&s, data.data() + 512, 512), QUIL_OK);  // a full block 1
  ASSERT_EQ(swrite(&s, data.data() + 1024, 30), QUIL_OK);
  ASSERT_EQ(sflush(&s), QUIL_OK);
  EXPECT_EQ(sFileClose(&s), QUIL_OK);
  EXPECT_EQ(test::readWholeFile(file), data);
}

// Fault: a dirty buffer was dropped by close and detach without sflush.
TEST_F(FileBuffer, CloseAndDetachWithoutFlushKeepEverything) {
  // With 512-byte blocks, 700 bytes fill block 0 and leave 188 in the buffer. Those 188 are what
  // close or detach must still write.
  const auto data = counting(700);
  for (const bool detach : {false, true}) {
    SCOPED_TRACE(detach ? "detach" : "close");
    const std::string file = path(detach ? "detach.bin" : "close.bin");
    Stream s;
    GuardedBuffer buffer(512);
    ASSERT_TRUE(openBuffered(&s, file, FILE_MODE_WRITE, buffer));
    ASSERT_EQ(swrite(&s, data.data(), 700), QUIL_OK);
    if (detach) {
      // Setting the buffer to 0 detaches it. The pointer must be null afterwards so that the
      // stream no longer touches memory the caller may release.
      EXPECT_EQ(sioctlSet(&s, STREAM_IOCTL_IOBUFFER, 0), QUIL_OK);
      EXPECT_EQ(s.buffer, nullptr);
    }
    EXPECT_EQ(sFileClose(&s), QUIL_OK);
    EXPECT_EQ(test::readWholeFile(file), data);
  }
}

// Fault: a partly rewritten block lost the file's bytes around the rewrite.
TEST_F(FileBuffer, PartialRewriteKeepsTheRestOfTheBlock) {
  const std::string file = path("rewrite.bin");
  auto data = counting(1500);
  test::writeWholeFile(file, data);
  Stream s;
  GuardedBuffer buffer(1024);
  ASSERT_TRUE(openBuffered(&s, file, FILE_MODE_READWRITE, buffer));
  ASSERT_EQ(sseek(&s, 1020), QUIL_OK);
  // ABCD fills 1020 to 1023 at the end of block 0 and EFGH starts block 1 at 1024. Both blocks
  // hold other file bytes, which must be loaded before the change or they would be lost.
  ASSERT_EQ(swrite(&s, "ABCDEFGH", 8), QUIL_OK);  // across the block boundary
  memcpy(data.data() + 1020, "ABCDEFGH", 8);
  // Going back to block 0 pushes the changed block 1 out of the buffer and loads block 0 again,
  // with the earlier ABCD in it. No flush is called, so the final write-back is left to close.
  ASSERT_EQ(sseek(&s, 10), QUIL_OK);
  ASSERT_EQ(sputc(&s, 'z'), QUIL_OK);
  data[10] = 'z';
  EXPECT_EQ(sFileClose(&s), QUIL_OK);
  EXPECT_EQ(test::readWholeFile(file), data);
}

// A write-back that fails is reported by detach and close, never taken for success.
TEST_F(FileBuffer, FailedWriteBackIsReported) {
  for (const bool detach : {false, true}) {
    SCOPED_TRACE(detach ? "detach" : "close");
    const std::string file = path("fail.bin");
    test::writeWholeFile(file, counting(10));
    Stream s;
    GuardedBuffer buffer(512);
    ASSERT_TRUE(openBuffered(&s, file, FILE_MODE_READWRITE, buffer));
    // Five bytes fit in the buffer, so this write succeeds without touching the file, and the
    // failure can only appear at the write-back.
    ASSERT_EQ(swrite(&s, "dirty", 5), QUIL_OK);
    // Put a read-only descriptor where the stream's is, so that its write must fail.
    const int readOnly = open(file.c_str(), O_RDONLY);
    ASSERT_GE(readOnly, 0);
    // dup2 closes the stream's own descriptor and puts the read-only one under the same number. A
    // write then fails but a close still works, which keeps the two errors apart.
    ASSERT_EQ(dup2(readOnly, static_cast<int>(s.fileHandle)), s.fileHandle);
    close(readOnly);
    if (detach) {
      EXPECT_EQ(sioctlSet(&s, STREAM_IOCTL_IOBUFFER, 0), QUIL_ERROR_WRITE);
      EXPECT_EQ(s.status, QUIL_ERROR_WRITE);
      // Detach has already reported the failed write, so this close succeeds and doesn't report it
      // again.
      EXPECT_EQ(sFileClose(&s), QUIL_OK);
    } else {
      EXPECT_EQ(sFileClose(&s), QUIL_ERROR_WRITE);
    }
    // The stream is given up even when close returns an error, so a caller must not try to close
    // it a second time.
    EXPECT_EQ(s.type, STREAM_TYPE_NONE);
  }
}

TEST_F(FileBuffer, SequentialBytesThrough512) {
  const std::string file = path("seq.bin");
  // 1300 bytes make two full blocks of 512 and a short last one of 276, so the loop meets both a
  // full refill and a partial one.
  const auto data = counting(1300);
  test::writeWholeFile(file, data);
  for (const bool partial : {false, true}) {
    SCOPED_TRACE(partial ? "partial reads" : "full reads");
    Stream s;
    GuardedBuffer buffer(512);
    ASSERT_TRUE(openBuffered(&s, file, FILE_MODE_READ, buffer));
    if (partial) {
      ASSERT_EQ(sioctlSet(&s, STREAM_IOCTL_PARTIALREAD, TRUE_WORD), QUIL_OK);
    }
    for (int32_t i = 0; i < 1300; i++) {
      ASSERT_EQ(stell(&s), i);
      ASSERT_EQ(sgetc(&s), data[static_cast<size_t>(i)]) << i;
    }
    EXPECT_EQ(stell(&s), 1300);
    // The 1301st: UNDERFLOW, or 0 with partial reads with UNDERFLOW latched behind it.
    EXPECT_EQ(sgetc(&s), partial ? 0 : QUIL_ERROR_UNDERFLOW);
    EXPECT_EQ(s.status, QUIL_ERROR_UNDERFLOW);
    // The latched status now decides: even with partial reads the second attempt returns the error
    // and not another 0.
    EXPECT_EQ(sgetc(&s), QUIL_ERROR_UNDERFLOW);
    EXPECT_EQ(sFileClose(&s), QUIL_OK);
  }
}

TEST_F(FileBuffer, PartialAndFullReadsAndSkipsAcrossBlocks) {
  const std::string file = path("reads.bin");
  const auto data = counting(1300);
  test::writeWholeFile(file, data);
  Stream s;
  GuardedBuffer buffer(512);
  std::vector<uint8_t> out(2000);
  ASSERT_TRUE(openBuffered(&s, file, FILE_MODE_READ, buffer));
  // The third argument is the longest skip allowed. 700 is within 1000, while the 2000 asked for
  // further down is refused as BADDATA, although it would also run past the end.
  ASSERT_EQ(sSkip(&s, 700, 1000), QUIL_OK);
  EXPECT_EQ(sgetc(&s), data[700]);
  ASSERT_EQ(sSkip(&s, 323, 1000), QUIL_OK);
  // 700 skipped, 1 read and 323 skipped make 1024, the first byte of block 2, so the peek itself
  // has to load a new block.
  EXPECT_EQ(sPeek(&s), data[1024]);
  EXPECT_EQ(sSkip(&s, 2000, 1000), QUIL_ERROR_BADDATA);
  // Attaching again clears the status and starts over at block 0.
  ASSERT_EQ(sioctlSetString(&s, STREAM_IOCTL_IOBUFFER, buffer.data(), 512), QUIL_OK);
  ASSERT_EQ(sread(&s, out.data(), 1000), QUIL_OK);
  EXPECT_EQ(memcmp(out.data(), data.data(), 1000), 0);
  // After 1000 bytes 300 are left, so 301 is one too many. Without partial reads the call fails
  // and gives no count.
  EXPECT_EQ(sread(&s, out.data(), 301), QUIL_ERROR_UNDERFLOW);
  ASSERT_EQ(sioctlSetString(&s, STREAM_IOCTL_IOBUFFER, buffer.data(), 512), QUIL_OK);
  ASSERT_EQ(sioctlSet(&s, STREAM_IOCTL_PARTIALREAD, TRUE_WORD), QUIL_OK);
  // With partial reads the same shortage returns the number of bytes delivered, and UNDERFLOW is
  // still latched for the next call.
  EXPECT_EQ(sread(&s, out.data(), 2000), 1300);
  EXPECT_EQ(memcmp(out.data(), data.data(), 1300), 0);
  EXPECT_EQ(s.status, QUIL_ERROR_UNDERFLOW);
  // A reader holding the last block knows nothing lies beyond it.
  ASSERT_EQ(sioctlSetString(&s, STREAM_IOCTL_IOBUFFER, buffer.data(), 512), QUIL_OK);
  ASSERT_EQ(sseek(&s, 1299), QUIL_OK);
  EXPECT_EQ(sgetc(&s), data[1299]);
  // The end of the data, 1300, was reached by the read above; 1301 is one beyond it and is refused
  // on a stream opened for reading.
  EXPECT_EQ(sseek(&s, 1301), QUIL_ERROR_UNDERFLOW);
  EXPECT_EQ(sFileClose(&s), QUIL_OK);
}

TEST_F(FileBuffer, TenThousandBytesThrough4096) {
  const std::string file = path("big.bin");
  const auto data = counting(10000);
  Stream s;
  GuardedBuffer buffer(4096);
  ASSERT_TRUE(openBuffered(&s, file, FILE_MODE_WRITE, buffer));
  ASSERT_EQ(swrite(&s, data.data(), 10000), QUIL_OK);
  // Two full blocks of 4096 have been written, and the last 1808 bytes wait in the buffer for the
  // flush.
  EXPECT_EQ(test::fileSize(file), 8192);
  ASSERT_EQ(sflush(&s), QUIL_OK);
  EXPECT_EQ(test::readWholeFile(file), data);
  // Change the file behind the stream's back: a second flush must write nothing.
  const int fd = open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Offset 9000 lies in block 2, from 8192 on, which the buffer still holds with the old bytes. A
  // needless second write-back would wipe out XY.
  ASSERT_EQ(pwrite(fd, "XY", 2, 9000), 2);
  close(fd);
  ASSERT_EQ(sflush(&s), QUIL_OK);
  auto expected = data;
  expected[9000] = 'X';
  expected[9001] = 'Y';
  EXPECT_EQ(test::readWholeFile(file), expected);
  EXPECT_EQ(sFileClose(&s), QUIL_OK);
}

TEST_F(FileBuffer, FlushRulesAndUnbufferedStreams) {
  const std::string file = path("rules.bin");
  test::writeWholeFile(file, counting(100));
  Stream s;
  GuardedBuffer buffer(512);
  uint8_t byte = 0;
  ASSERT_EQ(sFileOpen(&s, file.c_str(), FILE_MODE_READ), QUIL_OK);
  EXPECT_EQ(sseek(&s, 0), QUIL_OK);  // unbuffered: position 0 only
  EXPECT_EQ(stell(&s), 0);
  EXPECT_EQ(sread(&s, &byte, 1), QUIL_ERROR_INTERNAL);
  // Attaching also clears the error that the unbuffered read latched, so the flush below is judged
  // on its own.
  ASSERT_EQ(sioctlSetString(&s, STREAM_IOCTL_IOBUFFER, buffer.data(), 512), QUIL_OK);
  EXPECT_EQ(sflush(&s), QUIL_ERROR_INTERNAL);  // read-only
  EXPECT_EQ(sFileClose(&s), QUIL_OK);
  ASSERT_EQ(sFileOpen(&s, file.c_str(), FILE_MODE_READWRITE), QUIL_OK);
  EXPECT_EQ(sseek(&s, 5), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(sFileClose(&s), QUIL_OK);
  ASSERT_EQ(sFileOpen(&s, file.c_str(), FILE_MODE_READWRITE), QUIL_OK);
  GuardedBuffer odd(600);
  // The size is checked at attach: 600 is refused where 512 is accepted. The latched error is
  // cleared each time, so the next refusal has its own cause.
  EXPECT_EQ(sioctlSetString(&s, STREAM_IOCTL_IOBUFFER, odd.data(), 600), QUIL_ERROR_INTERNAL);
  sClearError(&s);
  GuardedBuffer broken(512);
  broken.data()[-1] ^= 1;  // leading guard
  EXPECT_EQ(sioctlSetString(&s, STREAM_IOCTL_IOBUFFER, broken.data(), 512), QUIL_ERROR_INTERNAL);
  sClearError(&s);
  // A read timeout is refused on a file stream rather than quietly ignored.
  EXPECT_EQ(sioctlSet(&s, STREAM_IOCTL_READTIMEOUT, 5), QUIL_ERROR_INTERNAL);
  sClearError(&s);
  ASSERT_EQ(sioctlSetString(&s, STREAM_IOCTL_IOBUFFER, buffer.data(), 512), QUIL_OK);
  EXPECT_EQ(sflush(&s), QUIL_OK);  // nothing dirty
  // A guard overwritten behind the stream's back makes the record inconsistent.
  buffer.data()[512] ^= 1;
  EXPECT_EQ(sgetc(&s), QUIL_ERROR_INTERNAL);
  // A second XOR with 1 restores the guard, so that close finds a consistent record and can
  // succeed.
  buffer.data()[512] ^= 1;
  EXPECT_EQ(sFileClose(&s), QUIL_OK);
}

TEST_F(FileBuffer, FileToMemStream) {
  const std::string file = path("tomem.bin");
  const auto data = counting(3000);
  test::writeWholeFile(file, data);
  Stream fileStream, memStream;
  GuardedBuffer buffer(1024);
  void* block = nullptr;
  ASSERT_EQ(sFileOpen(&fileStream, file.c_str(), FILE_MODE_READ), QUIL_OK);
  // The source needs a buffer here too, since its bytes are read through the stream. The attach
  // that follows clears this error.
  EXPECT_EQ(sFileToMemStream(&memStream, &fileStream, &block, 3000), QUIL_ERROR_INTERNAL);
  ASSERT_EQ(sioctlSetString(&fileStream, STREAM_IOCTL_IOBUFFER, buffer.data(), 1024), QUIL_OK);
  ASSERT_EQ(sFileToMemStream(&memStream, &fileStream, &block, 3000), QUIL_OK);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(sMemDataLeft(&memStream), 3000);
  std::vector<uint8_t> out(3000);
  ASSERT_EQ(sread(&memStream, out.data(), 3000), QUIL_OK);
  EXPECT_EQ(out, data);
  EXPECT_EQ(sMemDisconnect(&memStream), QUIL_OK);
  // The block was allocated for the caller, who must free it, and only after the disconnect,
  // because the memory stream reads straight from it.
  free(block);
  ASSERT_EQ(sioctlSetString(&fileStream, STREAM_IOCTL_IOBUFFER, buffer.data(), 1024), QUIL_OK);
  // The attach above put the file back at 0, so 3001 asks for one byte more than it holds. On
  // failure block is set to null, and the stale pointer from the first call can't be freed twice.
  EXPECT_EQ(sFileToMemStream(&memStream, &fileStream, &block, 3001), QUIL_ERROR_UNDERFLOW);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(sFileClose(&fileStream), QUIL_OK);
}

}  // namespace
}  // namespace qv

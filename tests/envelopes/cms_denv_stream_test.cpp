// Large messages streamed both ways with openssl: our EnvelopedData of unknown size, made with
// the default buffer, piped into openssl cms -decrypt, and openssl's -stream output read back
// through a de-envelope; the SHA-256 of the content matches both ways. 16 MiB normally,
// 256 MiB with QV_LARGE_TESTS=1.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/envelopes/cms_denv_support.h"

namespace qv::envtest {
namespace {

// Streams generated content through an envelope into openssl, then openssl's message back through
// a second envelope, and compares SHA-256 values, so that no message is held in memory as a whole.
// The content is first written to a file, whose hash is the reference for both directions. Each
// direction pushes up to 1 MiB at a time and drains the envelope into a pipe after each push,
// which makes room for the next. A pipe has to be closed before its hash file is read, because
// closing it waits for the commands to finish.
size_t streamSize() {
  const char* large = std::getenv("QV_LARGE_TESTS");
  return (large != nullptr && std::string(large) == "1") ? size_t{256} << 20 : size_t{16} << 20;
}

// The content, generated piece by piece, the same each time.
void contentPiece(size_t offset, Bytes* piece) {
  // The seed comes from the piece's index, so a piece can be made again without the ones before
  // it. Writer and pusher must use the same piece size, and it must not be zero. At offset 1048576
  // the index is 1 and the seed 2654435768; larger products wrap, which is well defined for
  // unsigned values.
  uint32_t x = static_cast<uint32_t>(offset / piece->size()) * 2654435761u + 7;
  for (auto& b : *piece) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, as the low bits of this kind of generator repeat after short periods.
    b = static_cast<uint8_t>(x >> 16);
  }
}

std::string firstWord(const std::string& path) {
  const Bytes text = readFile(path);
  const std::string all(text.begin(), text.end());
  // sha256sum prints the hash, a space and then a name, which differs between a file and standard
  // input, so just the hash is compared. Text without a space is returned whole.
  return all.substr(0, all.find(' '));
}

class CmsDenvStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(quilInit(), QUIL_OK);
    if (!havePeer("openssl") || !havePeer("sha256sum")) GTEST_SKIP() << "openssl or sha256sum missing";
    ASSERT_TRUE(signerFiles().ready);
  }
  void TearDown() override { EXPECT_EQ(quilEnd(), QUIL_OK); }
};

TEST_F(CmsDenvStream, LargeMessagesBothWays) {
  TempDir dir;
  const size_t total = streamSize();
  // Both stream sizes are multiples of this, so every piece is full: 16 pieces normally and 256
  // for the large run.
  constexpr size_t kPiece = 1 << 20;
  Bytes piece(kPiece);
  // The content as a file, for openssl and for the reference hash.
  {
    FILE* out = std::fopen(dir.file("content.bin").c_str(), "wb");
    ASSERT_NE(out, nullptr);
    for (size_t offset = 0; offset < total; offset += kPiece) {
      contentPiece(offset, &piece);
      ASSERT_EQ(std::fwrite(piece.data(), 1, kPiece, out), kPiece);
    }
    std::fclose(out);
  }
  ASSERT_EQ(runShell("sha256sum " + dir.file("content.bin") + " > " + dir.file("want.txt")), 0);
  const std::string want = firstWord(dir.file("want.txt"));

  // Ours into openssl through a pipe.
  const int key = loadKey("a", true);
  int envelope = -1;
  ASSERT_EQ(quilCreateEnvelope(&envelope, QUIL_UNUSED, QUIL_FORMAT_CMS), 0);
  ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_PUBLICKEY, key), 0);
  const std::string decrypt = "openssl cms -decrypt -binary -inform DER -recip " + pemOf("a") + " -inkey " +
                              keyPath("a") + " | sha256sum > " + dir.file("theirs.txt");
  FILE* pipe = popen(decrypt.c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  Bytes out(65536);
  // Captures by reference, which the second half relies on: `envelope` and `pipe` are assigned
  // anew there, and the same lambda then serves the new pair.
  const auto drain = [&]() {
    for (;;) {
      int copied = 0;
      const int status = quilPopData(envelope, out.data(), static_cast<int>(out.size()), &copied);
      if (copied > 0) std::fwrite(out.data(), 1, static_cast<size_t>(copied), pipe);
      // Stops on an error or when nothing more is ready. The status is not passed on; lost output
      // shows up as a different hash.
      if (status != 0 || copied == 0) return;
    }
  };
  for (size_t offset = 0; offset < total; offset += kPiece) {
    contentPiece(offset, &piece);
    size_t done = 0;
    while (done < kPiece) {
      int copied = 0;
      const int status = quilPushData(envelope, piece.data() + done, static_cast<int>(kPiece - done), &copied);
      // An overflow means that the buffer is full, not that the push failed: `copied` says how
      // much was taken, and the rest is pushed again after the drain.
      ASSERT_TRUE(status == 0 || status == QUIL_ERROR_OVERFLOW) << status;
      done += static_cast<size_t>(copied);
      drain();
    }
  }
  // Flushing can overflow as well while the end of the message waits for room, so it is repeated
  // with a drain in between. The limit keeps a stuck envelope from looping for ever.
  for (int guard = 0; guard < 1000; guard++) {
    const int status = quilFlushData(envelope);
    drain();
    if (status != QUIL_ERROR_OVERFLOW) {
      ASSERT_EQ(status, 0);
      break;
    }
  }
  // The shell reports the status of the last command in the pipeline, sha256sum. A failed
  // decryption is caught by the hash comparison below.
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(quilDestroyEnvelope(envelope), 0);
  EXPECT_EQ(firstWord(dir.file("theirs.txt")), want);

  // openssl's streamed message back through a de-envelope.
  ASSERT_EQ(runShell("openssl cms -encrypt -aes128 -stream -binary -outform DER -in " + dir.file("content.bin") +
                     " -out " + dir.file("m.der") + " " + pemOf("a")),
            0);
  ASSERT_EQ(quilCreateEnvelope(&envelope, QUIL_UNUSED, QUIL_FORMAT_AUTO), 0);
  pipe = popen(("sha256sum > " + dir.file("ours.txt")).c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  FILE* in = std::fopen(dir.file("m.der").c_str(), "rb");
  ASSERT_NE(in, nullptr);
  for (size_t got = std::fread(piece.data(), 1, kPiece, in); got > 0; got = std::fread(piece.data(), 1, kPiece, in)) {
    size_t done = 0;
    while (done < got) {
      int copied = 0;
      const int status = quilPushData(envelope, piece.data() + done, static_cast<int>(got - done), &copied);
      if (status == QUIL_ENVELOPE_RESOURCE) {
        // The key is given at the stop, and the loop then goes on with the bytes not yet taken.
        ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_PRIVATEKEY, key), 0);
      } else {
        ASSERT_TRUE(status == 0 || status == QUIL_ERROR_OVERFLOW) << status;
      }
      done += static_cast<size_t>(copied);
      drain();
    }
  }
  std::fclose(in);
  // Unlike the first direction, one flush has to be enough: the output was drained after the last
  // push.
  EXPECT_EQ(quilFlushData(envelope), 0);
  drain();
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(quilDestroyEnvelope(envelope), 0);
  EXPECT_EQ(firstWord(dir.file("ours.txt")), want);
  // The same key encrypted the first message and opened the second, so it goes last.
  quilDestroyContext(key);
}

}  // namespace
}  // namespace qv::envtest

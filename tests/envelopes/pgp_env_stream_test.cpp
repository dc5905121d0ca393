// 256 MiB through OpenPGP envelopes and gpg pipes both ways, without holding the message: ours
// streamed into gpg -d, and gpg -c from stdin (partial lengths) streamed through two
// de-envelopes; the SHA-256 of what comes out matches.
#include <openssl/evp.h>

#include <cstdio>
#include <functional>

#include "tests/envelopes/pgp_env_support.h"

namespace qv::pgpenvtest {
namespace {

// Runs a long message through envelopes in pieces and compares SHA-256 digests, so that no side
// has to keep the plaintext. Data goes in through feed(), which calls drain() after each push to
// empty the envelope into a sink; finish() then flushes and drains until the end is out. A sink
// writes to gpg's pipe, updates a digest, or feeds a second envelope, which is how two layers are
// chained. The helpers return false on failure, and a test must stop feeding once they do.
constexpr size_t kStreamSize = size_t{256} << 20;
// Divides kStreamSize into exactly 4096 pieces, so the sending loop adds up to the declared data
// size.
constexpr size_t kChunk = 1 << 16;

using Sink = std::function<void(const uint8_t*, size_t)>;

// Pops everything ready into the sink; false on an error.
bool drain(int handle, const Sink& sink, Bytes* scratch) {
  // The bound turns an envelope that keeps returning data into a false result instead of a hang.
  for (int i = 0; i < 1000000; i++) {
    int copied = 0;
    const int status =
        quilPopData(handle, scratch->data(), static_cast<int>(scratch->size()), &copied);
    // Bytes are passed on before the status is looked at, so data popped along with an error still
    // reaches the sink.
    if (copied > 0) sink(scratch->data(), static_cast<size_t>(copied));
    // Nothing left shows up in two ways, as an underflow or as success with no bytes; both end the
    // drain normally.
    if (status == QUIL_ERROR_UNDERFLOW || (status == 0 && copied == 0)) return true;
    if (status != 0) {
      ADD_FAILURE() << "pop " << status;
      return false;
    }
  }
  return false;
}

// Pushes a piece, popping into the sink whenever the envelope is full.
bool feed(int handle, const uint8_t* data, size_t length, const Sink& sink, Bytes* scratch) {
  size_t offset = 0;
  for (int i = 0; offset < length && i < 1000000; i++) {
    int copied = 0;
    const int status =
        quilPushData(handle, data + offset, static_cast<int>(length - offset), &copied);
    offset += static_cast<size_t>(copied);
    // Overflow is the expected answer when the buffer fills: offset has moved by what was taken,
    // and the drain below makes room for the rest.
    if (status != 0 && status != QUIL_ERROR_OVERFLOW) {
      ADD_FAILURE() << "push " << status;
      return false;
    }
    if (!drain(handle, sink, scratch)) return false;
  }
  // False if the loop bound ran out before the whole piece was taken.
  return offset == length;
}

// Ends the message: a flush that overflows for lack of room is repeated after a drain. An
// underflow, meaning data is still missing, counts as a failure.
bool finish(int handle, const Sink& sink, Bytes* scratch) {
  for (int i = 0; i < 100000; i++) {
    const int status = quilFlushData(handle);
    // Comes before the status check so that the output of the last, successful flush is popped
    // too.
    if (!drain(handle, sink, scratch)) return false;
    if (status == 0) return true;
    if (status != QUIL_ERROR_OVERFLOW) {
      ADD_FAILURE() << "flush " << status;
      return false;
    }
  }
  return false;
}

// Finishes the digest, so it can be called once per context, after the last update. The context
// stays the caller's to free.
std::string hexDigest(EVP_MD_CTX* ctx) {
  uint8_t digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  return mechtest::toHex(digest, length);
}

// sha256sum prints the digest, then spaces and a name; the cut at the first space or newline
// leaves the digest. An empty file gives an empty word, which matches no digest.
std::string firstWord(const std::string& path) {
  const Bytes text = rsatest::readFile(path);
  std::string word(text.begin(), text.end());
  return word.substr(0, word.find_first_of(" \n"));
}

using PgpEnvStream = PgpEnvTest;

TEST_F(PgpEnvStream, OursStreamsIntoGpg) {
  REQUIRE_GPG_KEYS();
  const std::string password = "stream pw";
  int handle = envelope(QUIL_FORMAT_PGP);
  // 256 MiB is 268435456, which fits the int the attribute takes. It has to be set before any data
  // is pushed.
  ASSERT_EQ(quilSetAttribute(handle, QUIL_ATTR_ENV_DATASIZE, static_cast<int>(kStreamSize)), 0);
  ASSERT_EQ(quilSetAttributeString(handle, QUIL_ATTR_ENV_PASSWORD, password.data(),
                                   static_cast<int>(password.size())),
            0);
  const std::string digestPath = tempPath("stream.sha");
  // The shell reports the status of sha256sum, the last command in the pipeline, and gpg's
  // messages are discarded, so a failed decryption shows as a digest mismatch.
  FILE* gpg = popen((gpgKeys().home->env() + "gpg --batch --pinentry-mode loopback --passphrase '" +
                     password + "' -d 2>/dev/null | sha256sum > '" + digestPath + "'")
                        .c_str(),
                    "w");
  ASSERT_NE(gpg, nullptr);
  Bytes scratch(kChunk);
  const Sink toGpg = [&](const uint8_t* data, size_t length) { fwrite(data, 1, length, gpg); };
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  Bytes piece = envtest::pattern(kChunk, 71);
  bool ok = true;
  for (size_t done = 0; ok && done < kStreamSize; done += kChunk) {
    // Stamps the piece with the low byte of its number: offset 0x30000 gives 3. Neighbouring
    // pieces then differ, so a lost or swapped one changes the digest. It must precede both the
    // digest update and the feed.
    piece[0] = static_cast<uint8_t>(done >> 16);
    EVP_DigestUpdate(ctx, piece.data(), piece.size());
    ok = feed(handle, piece.data(), piece.size(), toGpg, &scratch);
  }
  if (ok) ok = finish(handle, toGpg, &scratch);
  EXPECT_TRUE(ok);
  // Closes gpg's input and waits for the pipeline, so the digest file is complete before it is
  // read below.
  EXPECT_EQ(pclose(gpg), 0);
  EXPECT_EQ(quilDestroyEnvelope(handle), 0);
  EXPECT_EQ(firstWord(digestPath), hexDigest(ctx));
  EVP_MD_CTX_free(ctx);
}

TEST_F(PgpEnvStream, GpgStreamsIntoOurs) {
  REQUIRE_GPG_KEYS();
  const std::string digestPath = tempPath("source.sha");
  // Needs bash for the >( ) substitution: tee sends the same random bytes to sha256sum and to gpg,
  // so the plaintext is hashed without being stored.
  const std::string command =
      "bash -c \"head -c " + std::to_string(kStreamSize) + " /dev/urandom | tee >(sha256sum > '" +
      digestPath + "') | " + gpgKeys().home->env() +
      "gpg --batch --pinentry-mode loopback --passphrase pw -z 0 -c 2>/dev/null\"";
  FILE* gpg = popen(command.c_str(), "r");
  ASSERT_NE(gpg, nullptr);
  const int outer = envelope(QUIL_FORMAT_AUTO), inner = envelope(QUIL_FORMAT_AUTO);
  // The buffers must be separate: while the inner envelope pops into its own, the bytes being fed
  // to it still lie in scratchOuter.
  Bytes scratchOuter(kChunk), scratchInner(kChunk), input(kChunk);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  size_t total = 0;
  const Sink toHash = [&](const uint8_t* data, size_t length) {
    EVP_DigestUpdate(ctx, data, length);
    total += length;
  };
  bool ok = true;
  // A sink returns nothing, so a failure of the inner envelope is kept in ok, which also stops
  // further feeding.
  const Sink toInner = [&](const uint8_t* data, size_t length) {
    if (ok) ok = feed(inner, data, length, toHash, &scratchInner);
  };
  bool passwordGiven = false;
  for (size_t got = 0; ok && (got = fread(input.data(), 1, input.size(), gpg)) > 0;) {
    size_t offset = 0;
    for (int i = 0; ok && offset < got && i < 100000; i++) {
      int copied = 0;
      const int status =
          quilPushData(outer, input.data() + offset, static_cast<int>(got - offset), &copied);
      // Answered once; a second request falls through to the error check below.
      if (status == QUIL_ENVELOPE_RESOURCE && !passwordGiven) {
        passwordGiven = true;
        // A resource stop with a count of zero means the whole piece was taken, as in pgpOpen().
        // Pushing it again would duplicate data.
        offset += copied == 0 ? got - offset : static_cast<size_t>(copied);
        ASSERT_EQ(quilSetAttributeString(outer, QUIL_ATTR_ENV_PASSWORD, "pw", 2), 0);
        continue;
      }
      offset += static_cast<size_t>(copied);
      if (status != 0 && status != QUIL_ERROR_OVERFLOW) {
        ADD_FAILURE() << "push " << status;
        ok = false;
      }
      if (ok) ok = drain(outer, toInner, &scratchOuter);
    }
  }
  pclose(gpg);
  // The outer envelope goes first: its last output still has to pass through the inner one before
  // that can be flushed.
  if (ok) ok = finish(outer, toInner, &scratchOuter);
  if (ok) ok = finish(inner, toHash, &scratchInner);
  EXPECT_TRUE(ok);
  EXPECT_EQ(total, kStreamSize);
  EXPECT_EQ(hexDigest(ctx), firstWord(digestPath));
  EVP_MD_CTX_free(ctx);
  EXPECT_EQ(quilDestroyEnvelope(outer), 0);
  EXPECT_EQ(quilDestroyEnvelope(inner), 0);
}

}  // namespace
}  // namespace qv::pgpenvtest

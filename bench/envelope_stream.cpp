// Throughput of the envelope data layers (under the tests' format: AES-128-CBC both ways,
// SHA-256 hashing, deflate and inflate) beside quilEncrypt/quilDecrypt on the same contexts,
// libcrypto's EVP and zlib itself with the same chunk sizes, and the peak memory of a 16 MiB
// and a 256 MiB run. Reports only; never asserts.
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "tests/envelopes/test_format.cpp"

namespace {

using namespace qv;
using namespace qv::envtest;
using Clock = std::chrono::steady_clock;

// The envelope push size, the pop buffer size and the step of the raw loops are all this one
// number. It is a multiple of the 16-byte AES block and divides any whole number of MiB, so the
// loops that count up to total stop exactly on it and roundTrip can demand received == total.
constexpr size_t kChunk = 65536;

size_t totalBytes() {
  const char* mib = std::getenv("QV_BENCH_MIB");
  return static_cast<size_t>(mib != nullptr ? std::atoi(mib) : 256) << 20;
}

// A linear congruential sequence picks the words, so each run compresses the same text. The index
// uses bits 16 and up because the low bits of such a sequence repeat quickly. i runs 0, 12345,
// 3554416254, which gives indexes 0, 0 and 2, so the text starts "envelope envelope block ". The
// last word is cut where the chunk ends.
Bytes textChunk() {
  Bytes chunk(kChunk);
  const char* words[] = {"envelope ", "segment ", "block ", "cipher ", "stream ", "buffer "};
  size_t pos = 0;
  for (uint32_t i = 0; pos < chunk.size(); i = i * 1103515245u + 12345u) {
    for (const char* c = words[(i >> 16) % 6]; *c != 0 && pos < chunk.size(); c++) chunk[pos++] = static_cast<uint8_t>(*c);
  }
  return chunk;
}

// Failed work yields -1 instead of a time, and a -1 handed straight to report prints as a negative
// rate.
double seconds(const std::function<bool()>& work) {
  const auto start = Clock::now();
  if (!work()) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Pops everything ready from an object into sink.
bool drain(int object, Bytes* scratch, const std::function<bool(const uint8_t*, int)>& sink) {
  for (;;) {
    int copied = 0;
    const int status = quilPopData(object, scratch->data(), static_cast<int>(scratch->size()), &copied);
    // Data is handed on before the status is looked at, so bytes that arrive together with an
    // underflow or another status still reach the sink.
    if (copied > 0 && !sink(scratch->data(), copied)) return false;
    if (status == QUIL_ERROR_UNDERFLOW) return true;
    if (status != 0) return false;
    // A short pop took all there was.
    if (copied < static_cast<int>(scratch->size())) return true;
  }
}

bool pushAll(int object, const uint8_t* data, size_t length, Bytes* scratch,
             const std::function<bool(const uint8_t*, int)>& sink) {
  size_t offset = 0;
  // A push may take only part of the data, so each pass offers the rest and then drains to make
  // room. The guard turns an object that stops accepting data into a failure instead of an endless
  // loop.
  for (int guard = 0; offset < length && guard < 100000; guard++) {
    int copied = 0;
    const int status = quilPushData(object, data + offset, static_cast<int>(length - offset), &copied);
    // The offset moves before the status is judged: an overflow may come after part of the data
    // was taken, and pushing that part again would duplicate it.
    offset += static_cast<size_t>(copied);
    if (status != 0 && status != QUIL_ERROR_OVERFLOW) return false;
    if (!drain(object, scratch, sink)) return false;
  }
  return offset == length;
}

bool flushAll(int object, Bytes* scratch, const std::function<bool(const uint8_t*, int)>& sink) {
  for (int guard = 0; guard < 1000; guard++) {
    // The status is kept while the output is drained, so what the last successful flush produced
    // is popped before returning. An overflow means the output did not fit, and the flush is tried
    // again after the drain.
    const int status = quilFlushData(object);
    if (!drain(object, scratch, sink)) return false;
    if (status == 0) return true;
    if (status != QUIL_ERROR_OVERFLOW) return false;
  }
  return false;
}

int makeEnvelope(uint8_t flags, bool deenvelope) {
  EnvelopeSetup setup;
  // Compression is left out of the setup flags and switched on through the envelope attribute
  // below. The setup call takes no object handle, so each call here replaces what the previous one
  // set.
  setup.flags = flags & static_cast<uint8_t>(~TF_COMPRESS);
  setEnvelopeSetup(setup);
  int object = -1;
  if (quilCreateEnvelope(&object, QUIL_UNUSED, deenvelope ? QUIL_FORMAT_AUTO : QUIL_FORMAT_CMS) != 0) return -1;
  if (!deenvelope && (flags & TF_COMPRESS) &&
      quilSetAttribute(object, QUIL_ATTR_ENV_COMPRESSION, QUIL_UNUSED) != 0) {
    return -1;
  }
  return object;
}

// An envelope of the given protection over `total` bytes; the output goes to sink.
bool envelopeRun(uint8_t flags, size_t total, const Bytes& chunk,
                 const std::function<bool(const uint8_t*, int)>& sink) {
  const int envelope = makeEnvelope(flags, false);
  Bytes scratch(kChunk);
  bool ok = envelope >= 0;
  // The data is sent in whole chunks, so a total that is not a multiple of the chunk size would be
  // rounded up.
  for (size_t sent = 0; ok && sent < total; sent += chunk.size()) {
    ok = pushAll(envelope, chunk.data(), chunk.size(), &scratch, sink);
  }
  ok = ok && flushAll(envelope, &scratch, sink);
  // The destroy call stands first in the condition so that it runs even when a push or the flush
  // has failed.
  return quilDestroyEnvelope(envelope) == 0 && ok;
}

// AES out and back: the envelope's output goes straight into a de-envelope.
bool roundTrip(size_t total, const Bytes& chunk) {
  // The de-envelope is made first, with no flags. envelopeRun then puts the TF_CIPHER setup in
  // place before it makes its own object.
  const int deenvelope = makeEnvelope(0, true);
  Bytes scratch(kChunk);
  size_t received = 0;
  const auto count = [&](const uint8_t*, int n) {
    received += static_cast<size_t>(n);
    return true;
  };
  // data points into envelopeRun's own scratch buffer while pushAll pops the recovered bytes into
  // this function's one. Sharing a single buffer would overwrite output that has not been pushed
  // yet.
  const auto feed = [&](const uint8_t* data, int n) {
    return pushAll(deenvelope, data, static_cast<size_t>(n), &scratch, count);
  };
  // The last drain collects what the de-envelope still holds after the envelope's final output has
  // gone in.
  const bool ok = envelopeRun(TF_CIPHER, total, chunk, feed) && drain(deenvelope, &scratch, count);
  return quilDestroyEnvelope(deenvelope) == 0 && ok && received == total;
}

int openContext(int algorithm, bool cipher) {
  int context = -1;
  if (quilCreateContext(&context, QUIL_UNUSED, algorithm) != 0) return -1;
  if (cipher) {
    // Sixteen key bytes select AES-128, and the IV has the same bytes as the one given to EVP
    // below, so both sides start from equal state.
    const Bytes iv(16, 0x11);
    if (quilSetAttributeString(context, QUIL_ATTR_CTX_KEY, kAesKey.data(), 16) != 0 ||
        quilSetAttributeString(context, QUIL_ATTR_CTX_IV, iv.data(), 16) != 0) {
      return -1;
    }
  }
  return context;
}

// Both arguments are times, so the ratio is theirs over ours to compare speeds: 2 s against 1 s
// prints 0.50, half the speed. Rates use 10^6 bytes, which makes 256 MiB count as 268.4 MB.
void report(const char* name, size_t total, double ours, double theirs, const char* against) {
  const double mb = static_cast<double>(total) / 1e6;
  std::printf("%-34s %9.1f MB/s   %-28s %9.1f MB/s   ratio %.2f\n", name, mb / ours, against,
              mb / theirs, theirs / ours);
}

void throughput(size_t total) {
  const Bytes random = [] {
    Bytes b(kChunk);
    // The cast keeps bits 13 to 20 of the product, so byte 1 is 187. The pattern is the same in
    // each run.
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    return b;
  }();
  const Bytes text = textChunk();
  const auto discard = [](const uint8_t*, int) { return true; };

  // AES-128-CBC.
  double ours = seconds([&] { return envelopeRun(TF_CIPHER, total, random, discard); });
  int context = openContext(QUIL_ALGO_AES, true);
  // quilEncrypt works in place, so a copy is used and random stays unchanged for the envelope and
  // EVP runs.
  Bytes work = random;
  double raw = seconds([&] {
    for (size_t sent = 0; sent < total; sent += kChunk) {
      if (quilEncrypt(context, work.data(), static_cast<int>(kChunk)) != 0) return false;
    }
    return true;
  });
  report("envelope AES-128-CBC", total, ours, raw, "quilEncrypt");
  double both = seconds([&] { return roundTrip(total, random); });
  // The round trip both encrypts and decrypts, so its counterpart is the encryption time already
  // measured plus a decryption pass on the same context.
  const double rawBoth = raw + seconds([&] {
    for (size_t sent = 0; sent < total; sent += kChunk) {
      if (quilDecrypt(context, work.data(), static_cast<int>(kChunk)) != 0) return false;
    }
    return true;
  });
  (void)quilDestroyContext(context);
  report("envelope+deenvelope AES-128-CBC", total, both, rawBoth, "quilEncrypt+quilDecrypt");
  EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
  const Bytes iv(16, 0x11);
  EVP_EncryptInit_ex(evp, EVP_aes_128_cbc(), nullptr, kAesKey.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(evp, 0);
  // An update call may in general write almost a block more than its input, so the output has
  // spare room.
  Bytes out(kChunk + 32);
  const double evpTime = seconds([&] {
    int n = 0;
    for (size_t sent = 0; sent < total; sent += kChunk) {
      EVP_EncryptUpdate(evp, out.data(), &n, random.data(), static_cast<int>(kChunk));
    }
    return true;
  });
  EVP_CIPHER_CTX_free(evp);
  report("envelope AES-128-CBC", total, ours, evpTime, "EVP aes-128-cbc");

  // SHA-256.
  ours = seconds([&] { return envelopeRun(TF_HASH, total, random, discard); });
  context = openContext(QUIL_ALGO_SHA2, false);
  raw = seconds([&] {
    for (size_t sent = 0; sent < total; sent += kChunk) {
      if (quilEncrypt(context, work.data(), static_cast<int>(kChunk)) != 0) return false;
    }
    return true;
  });
  (void)quilDestroyContext(context);
  report("envelope SHA-256", total, ours, raw, "quilEncrypt (hash)");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  const double evpHash = seconds([&] {
    for (size_t sent = 0; sent < total; sent += kChunk) EVP_DigestUpdate(md, random.data(), kChunk);
    return true;
  });
  EVP_MD_CTX_free(md);
  report("envelope SHA-256", total, ours, evpHash, "EVP sha256");

  // Deflate, keeping the compressed message for inflate.
  Bytes compressed;
  // The envelope's output arrives in several pops, and appending them in order rebuilds the whole
  // message.
  const auto keep = [&](const uint8_t* data, int n) {
    compressed.insert(compressed.end(), data, data + n);
    return true;
  };
  ours = seconds([&] { return envelopeRun(TF_COMPRESS, total, text, keep); });
  z_stream zs{};
  deflateInit(&zs, Z_DEFAULT_COMPRESSION);
  Bytes zout(32768);
  raw = seconds([&] {
    for (size_t sent = 0; sent < total; sent += kChunk) {
      zs.next_in = const_cast<Bytef*>(text.data());
      zs.avail_in = static_cast<uInt>(kChunk);
      // One output buffer is reused until the chunk is consumed, so the compressed bytes are
      // overwritten and only the time counts.
      while (zs.avail_in > 0) {
        zs.next_out = zout.data();
        zs.avail_out = static_cast<uInt>(zout.size());
        if (deflate(&zs, Z_NO_FLUSH) != Z_OK) return false;
      }
    }
    return true;
  });
  deflateEnd(&zs);
  report("envelope deflate", total, ours, raw, "zlib deflate");

  // Inflate of that message through 64 KiB pops.
  Bytes scratch(kChunk);
  size_t inflated = 0;
  ours = seconds([&] {
    const int deenvelope = makeEnvelope(0, true);
    const bool ok = pushAll(deenvelope, compressed.data(), compressed.size(), &scratch,
                            [&](const uint8_t*, int n) {
                              inflated += static_cast<size_t>(n);
                              return true;
                            }) &&
                    drain(deenvelope, &scratch, [&](const uint8_t*, int n) {
                      inflated += static_cast<size_t>(n);
                      return true;
                    });
    return quilDestroyEnvelope(deenvelope) == 0 && ok;
  });
  // zlib alone over the same compressed bytes (the stream starts after the test header).
  SegmentWalk walk;
  // The start is computed from the message's second byte: a value of 10 gives 2 + 10 + 2 = 14. If
  // the walk fails, the inflate row and the size line are not printed.
  if (!walkSegments(compressed, 2 + compressed[1] + 2, &walk)) return;
  z_stream zi{};
  inflateInit(&zi);
  raw = seconds([&] {
    zi.next_in = const_cast<Bytef*>(walk.payload.data());
    zi.avail_in = static_cast<uInt>(walk.payload.size());
    for (;;) {
      zi.next_out = scratch.data();
      zi.avail_out = static_cast<uInt>(scratch.size());
      const int status = inflate(&zi, Z_SYNC_FLUSH);
      // Only the end of the stream counts as success. Input that runs out early makes inflate
      // return another status, which ends the loop as a failure.
      if (status == Z_STREAM_END) return true;
      if (status != Z_OK) return false;
    }
  });
  inflateEnd(&zi);
  report("deenvelope inflate", total, ours, raw, "zlib inflate");
  std::printf("  (inflated %zu of %zu bytes; compressed %zu)\n", inflated, total, compressed.size());
}

// Peak resident size of an AES round trip over `total` bytes, in a child of its own.
long peakKilobytes(size_t total) {
  // A process's peak never goes down, so each size runs in a fresh child and wait4 returns the
  // usage of that child alone.
  const pid_t child = fork();
  if (child == 0) {
    const bool ok = quilInit() == 0 && (enableTestFormat(true), roundTrip(total, textChunk()));
    (void)quilEnd();
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be written twice.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  struct rusage usage {};
  if (child < 0 || wait4(child, &status, 0, &usage) != child || status != 0) return -1;
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  const size_t total = totalBytes();
  // Both children are forked before the parent starts the library, so each starts its own and
  // neither inherits memory from the throughput runs.
  const long small = peakKilobytes(size_t{16} << 20), large = peakKilobytes(size_t{256} << 20);
  if (quilInit() != 0) return 1;
  enableTestFormat(true);
  std::printf("envelope data layers over %zu MiB in %zu KiB pushes\n", total >> 20, kChunk >> 10);
  throughput(total);
  std::printf("peak memory of the AES round trip: 16 MiB run %ld KiB, 256 MiB run %ld KiB, "
              "difference %ld KiB\n", small, large, large - small);
  enableTestFormat(false);
  return quilEnd() == 0 ? 0 : 1;
}

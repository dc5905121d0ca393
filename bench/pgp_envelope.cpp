// OpenPGP envelope throughput over 256 MiB without compression: encrypted for an RSA-2048 key
// (AES-128, with MDC) and one-pass signed (SHA-256, RSA-2048), each way; beside them gpg
// doing the same (--batch -z 0, files in /dev/shm, wall clock, its own RSA-2048 key) and AES-CFB
// with SHA-1 through our own contexts as the floor; then the peak memory of a streamed
// encrypt-and-decrypt at 16 and 256 MiB (ours by getrusage, gpg's as a child). Reports only.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "include/quilvane.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using Sink = std::function<bool(const uint8_t*, size_t)>;

// A MiB is exactly 16 of these chunks, so the loops that step by whole chunks cover any total
// given in MiB without a remainder.
constexpr size_t kChunk = 65536;

// QV_BENCH_MIB overrides the default of 256, which the shift turns into 268435456 bytes.
// makeEnvelope passes the total on as an int, so 2047 MiB is the largest that fits.
size_t totalBytes() {
  const char* mib = std::getenv("QV_BENCH_MIB");
  return static_cast<size_t>(mib != nullptr ? std::atoi(mib) : 256) << 20;
}

// A linear congruential generator, wrapping at 32 bits, gives the same bytes for the same seed, so
// our runs and the gpg files share their data. Bits 16 to 23 of each state are used: seed 7 leads
// to state 3429651764 and a first byte of 108.
Bytes chunkOf(uint32_t seed) {
  Bytes chunk(kChunk);
  uint32_t x = seed;
  for (auto& b : chunk) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return chunk;
}

// Decimal megabytes: 256 MiB in 0.5 s is 536.9 MB/s. The -1 that marks a failed run comes out as
// 0.
double mbps(size_t bytes, double seconds) { return seconds > 0 ? bytes / 1e6 / seconds : 0; }

// Empties the envelope's output into sink. Bytes that came with a call are handed over before its
// status is judged, since a pop that ends in underflow may still have delivered some. Underflow,
// or success with nothing copied, means empty; the guard turns an endless supply into a failure.
bool drain(int object, Bytes* scratch, const Sink& sink) {
  for (int guard = 0; guard < 1000000; guard++) {
    int copied = 0;
    const int status =
        quilPopData(object, scratch->data(), static_cast<int>(scratch->size()), &copied);
    if (copied > 0 && !sink(scratch->data(), static_cast<size_t>(copied))) return false;
    if (status == QUIL_ERROR_UNDERFLOW || (status == 0 && copied == 0)) return true;
    if (status != 0) return false;
  }
  return false;
}

// Pushes, answering a key stop once with the private key.
bool push(int object, const uint8_t* data, size_t length, Bytes* scratch, const Sink& sink,
          int privateKey) {
  size_t offset = 0;
  for (int guard = 0; offset < length && guard < 1000000; guard++) {
    int copied = 0;
    const int status =
        quilPushData(object, data + offset, static_cast<int>(length - offset), &copied);
    // The envelope asks for a key before going on. A stop that reports 0 bytes copied counts the
    // whole piece as taken, so it isn't pushed a second time. Output that becomes available
    // afterwards is collected by a later push or by flush.
    if (status == QUIL_ENVELOPE_RESOURCE) {
      offset += copied == 0 ? length - offset : static_cast<size_t>(copied);
      if (quilSetAttribute(object, QUIL_ATTR_ENV_PRIVATEKEY, privateKey) != 0) return false;
      continue;
    }
    // Overflow means that only part of the data fitted: the offset moves past that part, drain
    // makes room, and the next pass pushes the rest.
    offset += static_cast<size_t>(copied);
    if (status != 0 && status != QUIL_ERROR_OVERFLOW) return false;
    if (!drain(object, scratch, sink)) return false;
  }
  return offset == length;
}

// Finishes the message. Each attempt is followed by a drain, also the successful one, because its
// closing bytes are still in the buffer. Overflow means the tail needs more room, so the flush is
// repeated after draining.
bool flush(int object, Bytes* scratch, const Sink& sink) {
  for (int guard = 0; guard < 10000; guard++) {
    const int status = quilFlushData(object);
    if (!drain(object, scratch, sink)) return false;
    if (status == 0) return true;
    if (status != QUIL_ERROR_OVERFLOW) return false;
  }
  return false;
}

// One RSA context serves as public key, private key, signing key and signature check key; -1 means
// that none has been created.
struct Keys {
  int rsa = -1;
};

// The buffer size, four chunks, and the full data size are set before any data goes in, so the
// caller has to push exactly total bytes. Kind 0 adds the key as a recipient and any other kind as
// the signer.
int makeEnvelope(size_t total, int kind, const Keys& keys) {
  int object = -1;
  if (quilCreateEnvelope(&object, QUIL_UNUSED, QUIL_FORMAT_PGP) != 0) return -1;
  (void)quilSetAttribute(object, QUIL_ATTR_GEN_BUFFERSIZE, 262144);
  (void)quilSetAttribute(object, QUIL_ATTR_ENV_DATASIZE, static_cast<int>(total));
  const int status = kind == 0 ? quilSetAttribute(object, QUIL_ATTR_ENV_PUBLICKEY, keys.rsa)
                               : quilSetAttribute(object, QUIL_ATTR_ENV_SIGNATURE, keys.rsa);
  return status == 0 ? object : -1;
}

// Our enveloping of `total` bytes (kind 0 encrypt, 1 sign), kept in `out` unless it is null:
// seconds, -1 on failure.
double envelopeOnce(size_t total, int kind, const Keys& keys, Bytes* out) {
  const Bytes chunk = chunkOf(7);
  Bytes scratch(262144);
  // Reserving the message size plus some room for headers keeps reallocation out of the copying.
  // The vector is cleared first, so it can be reused for the next message.
  if (out != nullptr) {
    out->clear();
    out->reserve(total + 4096);
  }
  const Sink keep = [&](const uint8_t* d, size_t n) {
    if (out != nullptr) out->insert(out->end(), d, d + n);
    return true;
  };
  // The clock covers creating and destroying the envelope and its RSA operation as well as the
  // data, as gpg's timing covers its whole run. Test data and buffers are made before it starts.
  const auto start = Clock::now();
  const int object = makeEnvelope(total, kind, keys);
  if (object < 0) return -1;
  bool ok = true;
  for (size_t done = 0; ok && done < total; done += kChunk) {
    ok = push(object, chunk.data(), kChunk, &scratch, keep, keys.rsa);
  }
  ok = ok && flush(object, &scratch, keep);
  (void)quilDestroyEnvelope(object);
  return ok ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
}

double deenvelopeOnce(const Bytes& message, const Keys& keys, size_t* produced) {
  Bytes scratch(262144);
  *produced = 0;
  // The output is counted and dropped, so the timing has no copy into a result vector in it.
  const Sink count = [&](const uint8_t*, size_t n) {
    *produced += n;
    return true;
  };
  const auto start = Clock::now();
  int object = -1;
  if (quilCreateEnvelope(&object, QUIL_UNUSED, QUIL_FORMAT_AUTO) != 0) return -1;
  (void)quilSetAttribute(object, QUIL_ATTR_GEN_BUFFERSIZE, 262144);
  bool ok = true;
  for (size_t done = 0; ok && done < message.size(); done += kChunk) {
    // A message is longer than its data and seldom a multiple of the chunk size, so the last piece
    // is cut to what is left. Pieces end without regard to packet boundaries.
    const size_t piece = std::min(kChunk, message.size() - done);
    ok = push(object, message.data() + done, piece, &scratch, count, keys.rsa);
  }
  ok = ok && flush(object, &scratch, count);
  int result = 0;
  // The result counts once the envelope accepts the key for a signature check, and then it has to
  // be 0. A refusal leaves ok as it was, which lets the same function open encrypted messages.
  if (ok && quilSetAttribute(object, QUIL_ATTR_ENV_SIGNATURE, keys.rsa) == 0) {
    ok = quilGetAttribute(object, QUIL_ATTR_ENV_SIGNATURE_RESULT, &result) == 0 && result == 0;
  }
  (void)quilDestroyEnvelope(object);
  return ok ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
}

// AES-CFB and SHA-1 over the data through our own contexts: what the envelope can't beat.
double floorOnce(size_t total) {
  int aes = -1, sha = -1;
  if (quilCreateContext(&aes, QUIL_UNUSED, QUIL_ALGO_AES) != 0 ||
      quilCreateContext(&sha, QUIL_UNUSED, QUIL_ALGO_SHA1) != 0 ||
      quilSetAttribute(aes, QUIL_ATTR_CTX_MODE, QUIL_MODE_CFB) != 0 || quilGenerateKey(aes) != 0) {
    return -1;
  }
  Bytes chunk = chunkOf(9);
  // Key generation and context set-up are finished by now, so just the two algorithms are timed.
  const auto start = Clock::now();
  bool ok = true;
  for (size_t done = 0; ok && done < total; done += kChunk) {
    // The hash reads the chunk before the cipher overwrites it in place. Later rounds therefore
    // work on the previous ciphertext, which changes neither the amount of data nor the work.
    ok = quilEncrypt(sha, chunk.data(), static_cast<int>(kChunk)) == 0 &&
         quilEncrypt(aes, chunk.data(), static_cast<int>(kChunk)) == 0;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  (void)quilDestroyContext(aes);
  (void)quilDestroyContext(sha);
  return ok ? elapsed : -1;
}

// gpg run over files in /dev/shm: seconds by wall clock and its peak KiB, -1 on failure.
double gpgRun(const std::string& home, const std::string& args, long* peakKiB) {
  // Batch mode, the loopback pinentry and the empty passphrase keep gpg from prompting, --yes lets
  // it overwrite earlier output, and -z 0 turns compression off to match our envelopes.
  const std::string command = "GNUPGHOME='" + home +
                              "' gpg --batch --yes --trust-model always "
                              "--pinentry-mode loopback --passphrase '' -z 0 " +
                              args + " >/dev/null 2>&1";
  // The time includes starting the shell and gpg, which weighs little at 256 MiB but would at
  // small sizes.
  const auto start = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  // wait4 returns the usage of this one child, where getrusage would mix all children so far. On
  // Linux ru_maxrss is in KiB.
  if (child < 0 || wait4(child, &status, 0, &usage) != child || status != 0) return -1;
  if (peakKiB != nullptr) *peakKiB = usage.ru_maxrss;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Opening truncates the file, which lets main replace the large input with the 16 MiB one under
// the same name.
void writeData(const std::string& path, size_t total) {
  std::ofstream out(path, std::ios::binary);
  const Bytes chunk = chunkOf(7);
  for (size_t done = 0; done < total; done += kChunk) {
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(kChunk));
  }
}

// Peak resident KiB of our streamed encrypt-then-decrypt of `total` bytes, in a child.
long ourPeak(size_t total) {
  // A process's peak only rises, so each size is measured in a child of its own. The child starts
  // the library and makes its own key, and main calls this before its own quilInit.
  const pid_t child = fork();
  if (child == 0) {
    bool ok = quilInit() == 0;
    Keys keys;
    ok = ok && quilCreateContext(&keys.rsa, QUIL_UNUSED, QUIL_ALGO_RSA) == 0 &&
         quilSetAttributeString(keys.rsa, QUIL_ATTR_CTX_LABEL, "peak", 4) == 0 &&
         quilGenerateKey(keys.rsa) == 0;
    const int enveloper = ok ? makeEnvelope(total, 0, keys) : -1;
    int opener = -1;
    ok = ok && enveloper >= 0 && quilCreateEnvelope(&opener, QUIL_UNUSED, QUIL_FORMAT_AUTO) == 0;
    // Two buffers are needed: scratchA still holds the bytes being handed to the opener while the
    // opener drains into scratchB.
    Bytes scratchA(65536), scratchB(65536);
    const Sink discard = [](const uint8_t*, size_t) { return true; };
    // As the enveloper's sink, this feeds each piece of ciphertext straight into the opener, so
    // the message as a whole is never held in memory.
    const Sink toOpener = [&](const uint8_t* d, size_t n) {
      return push(opener, d, n, &scratchB, discard, keys.rsa);
    };
    const Bytes chunk = chunkOf(7);
    for (size_t done = 0; ok && done < total; done += kChunk) {
      ok = push(enveloper, chunk.data(), kChunk, &scratchA, toOpener, keys.rsa);
    }
    // The enveloper goes first, because its flush still sends the end of the message to the
    // opener.
    ok = ok && flush(enveloper, &scratchA, toOpener) && flush(opener, &scratchB, discard);
    (void)quilDestroyEnvelope(enveloper);
    (void)quilDestroyEnvelope(opener);
    (void)quilDestroyContext(keys.rsa);
    (void)quilEnd();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  struct rusage usage {};
  if (child < 0 || wait4(child, &status, 0, &usage) != child || status != 0) return -1;
  return usage.ru_maxrss;
}

// The ratio divides times, so it reads as our speed over the other's: 0.5 s for ours against 1.0 s
// gives 2.00. It prints as 0 if either run failed.
void row(const char* what, size_t total, double ours, double theirs, const char* other) {
  std::printf("  %-34s ours %8.1f MB/s   %-14s %8.1f MB/s   ratio %.2f\n", what, mbps(total, ours),
              other, mbps(total, theirs), theirs > 0 && ours > 0 ? theirs / ours : 0.0);
}

}  // namespace

int main() {
  const size_t total = totalBytes();
  const long peakSmall = ourPeak(size_t{16} << 20), peakLarge = ourPeak(size_t{256} << 20);
  if (quilInit() != 0) return 1;
  Keys keys;
  if (quilCreateContext(&keys.rsa, QUIL_UNUSED, QUIL_ALGO_RSA) != 0 ||
      quilSetAttributeString(keys.rsa, QUIL_ATTR_CTX_LABEL, "bench", 5) != 0 ||
      quilGenerateKey(keys.rsa) != 0) {
    return 1;
  }
  std::printf("OpenPGP envelopes over %zu MiB in %zu KiB pushes, no compression\n", total >> 20,
              kChunk >> 10);
  Bytes message;
  size_t produced = 0;
  // Timed without keeping the output, then once more to keep the message for the other way.
  const double encrypt = envelopeOnce(total, 0, keys, nullptr);
  (void)envelopeOnce(total, 0, keys, &message);
  const double decrypt = deenvelopeOnce(message, keys, &produced);
  const double sign = envelopeOnce(total, 1, keys, nullptr);
  (void)envelopeOnce(total, 1, keys, &message);
  const double verify = deenvelopeOnce(message, keys, &produced);
  // clear keeps the capacity, so shrink_to_fit asks for the memory of the whole message back
  // before the remaining runs.
  message.clear();
  message.shrink_to_fit();
  const double floor = floorOnce(total);

  // gpg with a key of its own of the same kind, in a throw-away home on memory-backed storage.
  char dir[] = "/dev/shm/qv_pgp_benchXXXXXX";
  // mkdtemp writes the final name over the X characters, so the template has to be a writable
  // array.
  const bool haveDir = mkdtemp(dir) != nullptr;
  const std::string home = haveDir ? dir : "/tmp";
  const std::string data = home + "/data.bin";
  double gpgEncrypt = -1, gpgDecrypt = -1, gpgSign = -1, gpgVerify = -1;
  long gpgPeakSmall = -1, gpgPeakLarge = -1;
  // The key may both sign and encrypt, like our single RSA context. If it can't be made, the gpg
  // figures stay at -1 and its rows show 0.
  if (haveDir && gpgRun(home, "--quick-gen-key 'Bench <bench@example.org>' rsa2048 sign,encr never",
                        nullptr) >= 0) {
    // Each later step reads what an earlier one wrote: decryption the .pgp file, verification the
    // .sig file.
    writeData(data, total);
    gpgEncrypt = gpgRun(
        home, "--cipher-algo AES -o '" + data + ".pgp' -e -r bench@example.org '" + data + "'",
        &gpgPeakLarge);
    gpgDecrypt = gpgRun(home, "-o '" + data + ".out' -d '" + data + ".pgp'", nullptr);
    gpgSign = gpgRun(home, "--digest-algo SHA256 -o '" + data + ".sig' -s '" + data + "'", nullptr);
    gpgVerify = gpgRun(home, "-o '" + data + ".out' -d '" + data + ".sig'", nullptr);
    // The small input comes last because it overwrites the large one and its .pgp file. The agent
    // is stopped before its home directory is removed.
    writeData(data, size_t{16} << 20);
    (void)gpgRun(home,
                 "--cipher-algo AES -o '" + data + ".pgp' -e -r bench@example.org '" + data + "'",
                 &gpgPeakSmall);
    (void)std::system(
        ("GNUPGHOME='" + home + "' gpgconf --kill gpg-agent >/dev/null 2>&1").c_str());
  } else {
    std::printf("  (gpg not available)\n");
  }
  // Tested again because home is /tmp itself when no directory could be made.
  if (haveDir) (void)std::system(("rm -rf '" + home + "'").c_str());

  row("encrypt (RSA-2048, AES-128, MDC)", total, encrypt, gpgEncrypt, "gpg -e");
  row("decrypt", total, decrypt, gpgDecrypt, "gpg -d");
  row("sign one-pass (SHA-256)", total, sign, gpgSign, "gpg -s");
  // gpg -s puts the data inside the signed file, so -d both checks the signature and writes the
  // data out, as our de-enveloping does.
  row("verify", total, verify, gpgVerify, "gpg -d");
  // The percentages divide the floor's time by ours: 0.4 s against 0.5 s gives 80%.
  std::printf(
      "  floor: AES-CFB + SHA-1 contexts %.1f MB/s; encrypt runs at %.0f%% of its speed, "
      "decrypt at %.0f%%\n",
      mbps(total, floor), encrypt > 0 ? 100.0 * floor / encrypt : 0.0,
      decrypt > 0 ? 100.0 * floor / decrypt : 0.0);
  // With streaming, the peak should depend little on the message size, so the difference between
  // 16 and 256 MiB is the figure to watch.
  std::printf(
      "  peak memory, streamed encrypt+decrypt: ours 16 MiB %ld KiB, 256 MiB %ld KiB "
      "(difference %ld KiB); gpg -e 16 MiB %ld KiB, 256 MiB %ld KiB\n",
      peakSmall, peakLarge, peakLarge - peakSmall, gpgPeakSmall, gpgPeakLarge);
  (void)quilDestroyContext(keys.rsa);
  return quilEnd() == 0 ? 0 : 1;
}

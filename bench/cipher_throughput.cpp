// Throughput of the cipher, hash and MAC capabilities through a context (quilEncrypt, so the
// kernel's checks and dispatch are counted) beside libcrypto's EVP on the same buffers.
// Reports only.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/common.h"

using qv::QUIL_OK;

namespace {

using Clock = std::chrono::steady_clock;
// The least time for one measurement. The table asks for 39 runs of ours and 36 of EVP, so a full
// report takes at least about 11 seconds when no call fails.
constexpr double kSecondsPerRun = 0.15;

// Decides which attributes openContext sets and whether a buffer is encrypted in place or absorbed
// as one message.
enum class Kind { Cipher, Hash, Mac };

// The rows of kSubjects fill these fields by position, so a change of order here must be made
// there too.
struct Subject {
  const char* name;
  int algorithm;
  Kind kind;
  int mode;        // ciphers only
  int keyLength;   // ciphers and MACs
  const char* evpName;  // cipher or digest name; nullptr: nothing to compare with
};

// Bytes per second of repeated calls of work(buffer, length); 0 once a call fails.
template <typename Work>
double measure(std::vector<uint8_t>& buffer, Work work) {
  size_t bytes = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    // The clock is read once per 64 calls, so that its own cost stays small beside short buffers:
    // at 16 bytes, one reading per 1024 bytes processed. The last batch is completed even when the
    // time is already up.
    for (int i = 0; i < 64; i++) {
      if (!work(buffer.data(), static_cast<int>(buffer.size()))) return 0;
      bytes += buffer.size();
    }
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < kSecondsPerRun);
  return static_cast<double>(bytes) / elapsed;
}

// A keyed (and for ciphers, moded and IV'd) context, or -1.
int openContext(const Subject& s) {
  int context = -1;
  if (quilCreateContext(&context, QUIL_UNUSED, s.algorithm) != QUIL_OK) return -1;
  // The IV is filled for the largest block, 16 bytes, and the context is then asked how much it
  // wants; a cipher with 8-byte blocks takes the first 8. Hashes have a key length of 0 and give
  // an empty key.
  const std::vector<uint8_t> key(static_cast<size_t>(s.keyLength), 0x5C), iv(16, 0x11);
  int ivSize = 0;
  // The steps run left to right and stop at the first failure: mode, then key, then IV. Hashes
  // skip all three, MACs set only the key, and ECB skips the IV.
  const bool ready =
      (s.kind != Kind::Cipher ||
       quilSetAttribute(context, QUIL_ATTR_CTX_MODE, s.mode) == QUIL_OK) &&
      (s.kind == Kind::Hash ||
       quilSetAttributeString(context, QUIL_ATTR_CTX_KEY, key.data(), s.keyLength) == QUIL_OK) &&
      (s.kind != Kind::Cipher || s.mode == QUIL_MODE_ECB ||
       (quilGetAttribute(context, QUIL_ATTR_CTX_IVSIZE, &ivSize) == QUIL_OK &&
        quilSetAttributeString(context, QUIL_ATTR_CTX_IV, iv.data(), ivSize) == QUIL_OK));
  if (!ready) {
    (void)quilDestroyContext(context);
    return -1;
  }
  return context;
}

double measureOurs(const Subject& s, std::vector<uint8_t>& buffer) {
  const int context = openContext(s);
  // A context that can't be set up counts as a failed call and shows as 0.0.
  if (context < 0) return 0;
  double rate = 0;
  if (s.kind == Kind::Cipher) {
    // One context serves the whole run, so key setup isn't timed and the IV isn't set again
    // between calls. The buffer is encrypted in place, each call working on the output of the
    // last.
    rate = measure(buffer, [&](uint8_t* data, int length) {
      // A one-block CBC buffer re-encrypted in place reaches E(0) = its own input, which the
      // context refuses as unchanged output; a changing byte keeps the runs apart.
      data[0] = static_cast<uint8_t>(data[0] + 1);
      const int status = quilEncrypt(context, data, length);
      if (status != QUIL_OK) {
        std::printf("  %s: quilEncrypt of %d bytes gave %d\n", s.name, length, status);
      }
      return status == QUIL_OK;
    });
  } else {
    rate = measure(buffer, [&](uint8_t* data, int length) {
      // One whole message per call: absorb, finish, then clear the value for the next one.
      return quilEncrypt(context, data, length) == QUIL_OK &&
             quilEncrypt(context, nullptr, 0) == QUIL_OK &&
             quilDeleteAttribute(context, QUIL_ATTR_CTX_HASHVALUE) == QUIL_OK;
    });
  }
  (void)quilDestroyContext(context);
  return rate;
}

double measureEvp(const Subject& s, std::vector<uint8_t>& buffer) {
  // The same key and IV bytes as in openContext, so both sides do the same work.
  const std::vector<uint8_t> key(static_cast<size_t>(s.keyLength), 0x5C), iv(16, 0x11);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned digestLength = 0;
  if (s.kind == Kind::Cipher) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, s.evpName, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    double rate = 0;
    // If the cipher can't be fetched or initialised, rate stays 0 and the row shows 0.0 for EVP.
    // Both pointers are freed either way, as freeing null is harmless.
    if (cipher != nullptr && ctx != nullptr &&
        EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data()) == 1) {
      // The buffer sizes are whole blocks for these ciphers, so each update writes as many bytes
      // as it reads and encrypting in place stays within the buffer.
      EVP_CIPHER_CTX_set_padding(ctx, 0);
      rate = measure(buffer, [&](uint8_t* data, int length) {
        int out = 0;
        data[0] = static_cast<uint8_t>(data[0] + 1);  // the same work as ours
        return EVP_EncryptUpdate(ctx, data, &out, data, length) == 1;
      });
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return rate;
  }
  EVP_MD* md = EVP_MD_fetch(nullptr, s.evpName, nullptr);
  if (md == nullptr) return 0;
  double rate = 0;
  if (s.kind == Kind::Mac) {
    // HMAC takes the key anew on each call, while our context got its key once before the run. The
    // key setup weighs most at 16 bytes and hardly at 16384.
    rate = measure(buffer, [&](uint8_t* data, int length) {
      return HMAC(md, key.data(), s.keyLength, data, static_cast<size_t>(length), digest,
                  &digestLength) != nullptr;
    });
  } else {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    rate = measure(buffer, [&](uint8_t* data, int length) {
      return EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
             EVP_DigestUpdate(ctx, data, static_cast<size_t>(length)) == 1 &&
             EVP_DigestFinal_ex(ctx, digest, &digestLength) == 1;
    });
    EVP_MD_CTX_free(ctx);
  }
  EVP_MD_free(md);
  return rate;
}

// A MAC row names the digest beneath it, since measureEvp fetches a digest and passes it to HMAC.
// Mode and key length are 0 where the kind doesn't use them.
const Subject kSubjects[] = {
    {"AES-128 ECB", QUIL_ALGO_AES, Kind::Cipher, QUIL_MODE_ECB, 16, "AES-128-ECB"},
    {"AES-128 CBC", QUIL_ALGO_AES, Kind::Cipher, QUIL_MODE_CBC, 16, "AES-128-CBC"},
    {"AES-128 CFB", QUIL_ALGO_AES, Kind::Cipher, QUIL_MODE_CFB, 16, "AES-128-CFB"},
    {"AES-256 ECB", QUIL_ALGO_AES, Kind::Cipher, QUIL_MODE_ECB, 32, "AES-256-ECB"},
    {"AES-256 CBC", QUIL_ALGO_AES, Kind::Cipher, QUIL_MODE_CBC, 32, "AES-256-CBC"},
    {"AES-256 CFB", QUIL_ALGO_AES, Kind::Cipher, QUIL_MODE_CFB, 32, "AES-256-CFB"},
    {"3DES CBC", QUIL_ALGO_3DES, Kind::Cipher, QUIL_MODE_CBC, 24, "DES-EDE3-CBC"},
    {"CAST-128 CBC", QUIL_ALGO_CAST, Kind::Cipher, QUIL_MODE_CBC, 16, "CAST5-CBC"},
    {"MD5", QUIL_ALGO_MD5, Kind::Hash, 0, 0, "MD5"},
    {"SHA-1", QUIL_ALGO_SHA1, Kind::Hash, 0, 0, "SHA1"},
    {"SHA-256", QUIL_ALGO_SHA2, Kind::Hash, 0, 0, "SHA256"},
    {"HMAC-SHA-256", QUIL_ALGO_HMAC_SHA2, Kind::Mac, 0, 32, "SHA256"},
    {"IDEA CBC (no libcrypto IDEA)", QUIL_ALGO_IDEA, Kind::Cipher, QUIL_MODE_CBC, 16, nullptr},
};

}  // namespace

int main() {
  if (quilInit() != QUIL_OK) {
    std::printf("quilInit failed\n");
    return 1;
  }
  // CAST5 is in the legacy provider. Loading a provider explicitly stops libcrypto from falling
  // back to the default one by itself, so that has to be loaded as well or the other algorithms
  // couldn't be fetched.
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER* defaults = OSSL_PROVIDER_load(nullptr, "default");
  std::printf("through quilEncrypt beside EVP (0.0: the call failed)\n");
  std::printf("%-30s %8s %12s %12s %7s\n", "algorithm", "buffer", "ours MB/s", "EVP MB/s",
              "ratio");
  for (const Subject& s : kSubjects) {
    // One AES block, where the cost of the call dominates, up to 16 KiB, where the algorithm
    // itself does.
    for (size_t size : {size_t{16}, size_t{1024}, size_t{16384}}) {
      std::vector<uint8_t> buffer(size, 0x42);
      const double ours = measureOurs(s, buffer) / 1e6;
      if (s.evpName == nullptr) {
        std::printf("%-30s %8zu %12.1f %12s %7s\n", s.name, size, ours, "-", "-");
        continue;
      }
      const double evp = measureEvp(s, buffer) / 1e6;
      std::printf("%-30s %8zu %12.1f %12.1f %7.2f\n", s.name, size, ours, evp,
                  evp > 0 ? ours / evp : 0.0);
    }
  }
  if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
  if (defaults != nullptr) OSSL_PROVIDER_unload(defaults);
  // The exit status depends on quilEnd and not on the figures, so a row of 0.0 doesn't fail the
  // run.
  return quilEnd() == QUIL_OK ? 0 : 1;
}

// Key exchange on RSA-2048 with an AES-128 session key: quilExportKey (own format) and
// quilImportKey per operation, beside the raw RSA public and private operations on the same
// context (quilEncrypt/quilDecrypt on one k-byte block) and libcrypto's EVP_PKEY_encrypt/decrypt
// with PKCS #1 padding on the same key. The target is an export or import within 10% of the raw
// operation under it; this reports, never asserts. Run from the repository root:
// ./build/bench_keyex
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/op_rate.h"
#include "core/common.h"
#include "tests/contexts/rsa_key_text.h"

using qv::QUIL_OK;

namespace {

using benchrate::perSecond;
using rsatest::Bytes;

constexpr int ROUNDS = 3;
constexpr char KEY_PATH[] = "tests/contexts/data/rsa_openssl_2048.pem";
constexpr int KEY_BYTES = 256;

// Returns a context the caller must destroy, or -1. If an attribute is refused the context is
// destroyed here, so a half-loaded key is never handed out.
int rsaContext() {
  const RsaKeyComponents record = rsatest::makeRecord(rsatest::readKeyFile(KEY_PATH), false);
  int context = -1;
  if (quilCreateContext(&context, QUIL_UNUSED, QUIL_ALGO_RSA) != QUIL_OK) return -1;
  const std::string label = "bench keyex";
  if (quilSetAttributeString(context, QUIL_ATTR_CTX_LABEL, label.data(),
                             static_cast<int>(label.size())) != QUIL_OK ||
      quilSetAttributeString(context, QUIL_ATTR_CTX_KEY_COMPONENTS, &record,
                             static_cast<int>(sizeof(record))) != QUIL_OK) {
    (void)quilDestroyContext(context);
    return -1;
  }
  return context;
}

// An AES-128 CBC context, keyed when key is given.
int sessionContext(const Bytes* key) {
  int context = -1;
  if (quilCreateContext(&context, QUIL_UNUSED, QUIL_ALGO_AES) != QUIL_OK) return -1;
  if (quilSetAttribute(context, QUIL_ATTR_CTX_MODE, QUIL_MODE_CBC) != QUIL_OK ||
      (key != nullptr && quilSetAttributeString(context, QUIL_ATTR_CTX_KEY, key->data(),
                                                static_cast<int>(key->size())) != QUIL_OK)) {
    (void)quilDestroyContext(context);
    return -1;
  }
  return context;
}

// The caller owns the returned key and frees it; null means the file could not be opened or held
// no readable private key.
EVP_PKEY* readPeerKey() {
  FILE* file = std::fopen(KEY_PATH, "r");
  if (file == nullptr) return nullptr;
  EVP_PKEY* pkey = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  return pkey;
}

// Operations per second, each the best round so far. The zero start doubles as "no figure": report
// skips the ratios if one of them is still not above zero. importKey includes the cost that
// freshContext measures alone.
struct Rates {
  double exportKey = 0, importKey = 0, freshContext = 0, rawPublic = 0, rawPrivate = 0;
  double peerEncrypt = 0, peerDecrypt = 0;
};

// The highest rate is kept instead of a mean, since other load on the machine can only make a
// round slower.
void keepBest(double* best, double rate) { *best = std::max(*best, rate); }

void report(const Rates& r) {
  const auto line = [](const char* name, double rate) {
    // A rate of 2000/s prints as 500.0 us; the test keeps a missing figure from dividing by zero.
    std::printf("  %-44s %9.1f/s  %8.1f us\n", name, rate, rate > 0 ? 1e6 / rate : 0.0);
  };
  std::printf("RSA-2048, AES-128 session key (best of %d rounds)\n", ROUNDS);
  line("quilExportKey (own format)", r.exportKey);
  line("quilEncrypt, raw public operation", r.rawPublic);
  line("EVP_PKEY_encrypt, PKCS #1 padding", r.peerEncrypt);
  line("quilImportKey (with a fresh context)", r.importKey);
  line("context create and destroy alone", r.freshContext);
  line("quilDecrypt, raw private operation", r.rawPrivate);
  line("EVP_PKEY_decrypt, PKCS #1 padding", r.peerDecrypt);
  // Every one of the seven rates is a divisor below or feeds a ratio, so one missing figure drops
  // them all.
  if (r.exportKey <= 0 || r.importKey <= 0 || r.rawPublic <= 0 || r.rawPrivate <= 0 ||
      r.freshContext <= 0 || r.peerEncrypt <= 0 || r.peerDecrypt <= 0) {
    std::printf("a figure is missing: ratios skipped\n");
    return;
  }
  // Time ratios: above 1 is slower than what it is set beside.
  const double importNet = 1 / r.importKey - 1 / r.freshContext;
  // Time is the inverse of rate, so the raw rate goes on top: 20000 raw operations/s against 18500
  // exports/s gives 1.081, an export taking about 8% longer.
  std::printf("export / raw public:   %.3f  (target below 1.10)\n", r.rawPublic / r.exportKey);
  std::printf("import / raw private:  %.3f  (target below 1.10)\n", r.rawPrivate / r.importKey);
  // importNet is in seconds per operation. At 1000 imports/s and 100000 contexts/s it is 1000 us
  // less 10 us, or 990 us; times 1050 raw private operations/s that makes 1.040.
  std::printf("import less the context / raw private: %.3f\n", importNet * r.rawPrivate);
  std::printf("export / EVP encrypt:  %.3f\n", r.peerEncrypt / r.exportKey);
  std::printf("import / EVP decrypt:  %.3f\n", r.peerDecrypt / r.importKey);
  std::printf("raw public / EVP encrypt:  %.3f\n", r.peerEncrypt / r.rawPublic);
  std::printf("raw private / EVP decrypt: %.3f\n", r.peerDecrypt / r.rawPrivate);
}

bool benchmark() {
  const Bytes key(16, 0x5C);
  const int rsa = rsaContext();
  const int session = sessionContext(&key);
  EVP_PKEY* pkey = readPeerKey();
  EVP_PKEY_CTX* encrypt = pkey != nullptr ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
  EVP_PKEY_CTX* decrypt = pkey != nullptr ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
  // The order matters: the null checks come first, so the init and padding calls are reached only
  // with real contexts. Padding is set after init because libcrypto accepts it only on a context
  // initialised for an operation.
  const bool ready = rsa >= 0 && session >= 0 && encrypt != nullptr && decrypt != nullptr &&
                     EVP_PKEY_encrypt_init(encrypt) > 0 &&
                     EVP_PKEY_CTX_set_rsa_padding(encrypt, RSA_PKCS1_PADDING) > 0 &&
                     EVP_PKEY_decrypt_init(decrypt) > 0 &&
                     EVP_PKEY_CTX_set_rsa_padding(decrypt, RSA_PKCS1_PADDING) > 0;
  Bytes record(1024);
  int recordLength = 0;
  // This untimed export proves that the two contexts work together and fills record for the
  // imports. Its recordLength is the length every import passes, while the timed exports rewrite
  // the same buffer and keep their length to themselves.
  const int exportStatus = ready ? quilExportKey(record.data(), static_cast<int>(record.size()),
                                                 &recordLength, rsa, session)
                                 : QUIL_ERROR_FAILED;
  if (!ready || exportStatus != QUIL_OK) {
    std::printf("set-up failed (export %d)\n", exportStatus);
  }
  Rates best;
  // One k-byte block below the modulus, and libcrypto's wrap of the same session key.
  Bytes block(KEY_BYTES, 0x5A), work(KEY_BYTES), peerOut(KEY_BYTES), peerWrapped(KEY_BYTES);
  // A raw RSA input must be a number below the modulus. A 2048-bit modulus has a non-zero top
  // byte, so a zero first byte keeps this 256-byte block under it.
  block[0] = 0;
  size_t peerWrappedLength = peerWrapped.size();
  // The length goes in as the buffer's capacity and comes back as the size written. On failure it
  // is set to 0, which makes the peerDecrypt measurement below fail instead of decrypting rubbish.
  if (ready && EVP_PKEY_encrypt(encrypt, peerWrapped.data(), &peerWrappedLength, key.data(),
                                key.size()) <= 0) {
    peerWrappedLength = 0;
  }
  // All seven operations run in every round, so a slow spell on the machine is spread over them
  // instead of falling on one side of a ratio.
  for (int round = 0; ready && exportStatus == QUIL_OK && round < ROUNDS; round++) {
    keepBest(&best.exportKey, perSecond([&] {
      int length = 0;
      return quilExportKey(record.data(), static_cast<int>(record.size()), &length, rsa, session) ==
             QUIL_OK;
    }));
    keepBest(&best.rawPublic, perSecond([&] {
      // The operation overwrites its input, so the block is restored before each call; otherwise
      // every call would work on the last result. The 256-byte copy is inside the timing.
      work = block;
      return quilEncrypt(rsa, work.data(), KEY_BYTES) == QUIL_OK;
    }));
    keepBest(&best.peerEncrypt, perSecond([&] {
      // Reset on every call, because libcrypto replaces the capacity with the length it wrote.
      size_t length = peerOut.size();
      return EVP_PKEY_encrypt(encrypt, peerOut.data(), &length, key.data(), key.size()) > 0;
    }));
    keepBest(&best.importKey, perSecond([&] {
      // Each import gets a new keyless context, so creating and destroying it is part of this
      // figure; freshContext times that pair alone for report to subtract.
      const int target = sessionContext(nullptr);
      const bool done =
          target >= 0 && quilImportKey(record.data(), recordLength, rsa, target) == QUIL_OK;
      // The destroy call stands first in the expression so that it runs even when the import
      // failed; the other way round, a failed import would leave its context behind.
      return quilDestroyContext(target) == QUIL_OK && done;
    }));
    keepBest(&best.freshContext,
             perSecond([&] { return quilDestroyContext(sessionContext(nullptr)) == QUIL_OK; }));
    keepBest(&best.rawPrivate, perSecond([&] {
      // The block need not be a real ciphertext: the private operation takes any number below the
      // modulus, so the public one's input serves here too.
      work = block;
      return quilDecrypt(rsa, work.data(), KEY_BYTES) == QUIL_OK;
    }));
    keepBest(&best.peerDecrypt, perSecond([&] {
      size_t length = peerOut.size();
      return peerWrappedLength > 0 && EVP_PKEY_decrypt(decrypt, peerOut.data(), &length,
                                                       peerWrapped.data(), peerWrappedLength) > 0;
    }));
  }
  EVP_PKEY_CTX_free(encrypt);
  EVP_PKEY_CTX_free(decrypt);
  EVP_PKEY_free(pkey);
  (void)quilDestroyContext(session);
  (void)quilDestroyContext(rsa);
  if (ready && exportStatus == QUIL_OK) report(best);
  return ready && exportStatus == QUIL_OK;
}

}  // namespace

// The exit status is 0 even when initialisation or set-up fails, so only the printed text tells a
// failed run from a good one.
int main() {
  if (quilInit() != QUIL_OK) {
    std::printf("quilInit failed\n");
    return 0;
  }
  (void)benchmark();
  (void)quilEnd();
  return 0;
}

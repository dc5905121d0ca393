// RSA-2048 signatures over a completed SHA-256 hash: quilCreateSignature and quilCheckSignature
// (own record) per operation, beside the raw private and public RSA operations on the same
// context and libcrypto's EVP_PKEY_sign / EVP_PKEY_verify with PKCS #1 padding on the same key.
// The key has side-channel protection on, so signing includes its fault check. The check's
// overhead is also measured paired with the raw operation (steadier on a shared machine) and
// put in terms of internal messages and pointer probes. Reports only.
// Run from the repository root: ./build/bench_sig
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/kernels.h"
#include "bench/op_rate.h"
#include "core/kernel/kernel.h"
#include "platform/platform.h"
#include "tests/contexts/rsa_key_text.h"

namespace {

using benchrate::perSecond;
using rsatest::Bytes;

constexpr int ROUNDS = 3;
constexpr int KEY_BYTES = 256;
const char kKeyPath[] = "tests/contexts/data/rsa_openssl_2048.pem";
const Bytes kMessage = rsatest::textBytes("the message whose hash is signed");

void require(bool ok, const char* what) {
  if (ok) return;
  std::printf("%s failed\n", what);
  std::exit(1);
}

int rsaContext() {
  int handle = -1;
  require(quilCreateContext(&handle, QUIL_UNUSED, QUIL_ALGO_RSA) == 0, "context creation");
  require(quilSetAttribute(handle, QUIL_ATTR_OPT_SIDECHANNELPROTECTION, 1) == 0,
          "side-channel option");
  require(quilSetAttributeString(handle, QUIL_ATTR_CTX_LABEL, "bench", 5) == 0, "label");
  const RsaKeyComponents record = rsatest::makeRecord(rsatest::readKeyFile(kKeyPath), false);
  require(
      quilSetAttributeString(handle, QUIL_ATTR_CTX_KEY_COMPONENTS, &record, sizeof(record)) == 0,
      "key load");
  return handle;
}

int completedHash() {
  int handle = -1;
  require(quilCreateContext(&handle, QUIL_UNUSED, QUIL_ALGO_SHA2) == 0, "hash creation");
  Bytes data = kMessage;
  require(quilEncrypt(handle, data.data(), static_cast<int>(data.size())) == 0 &&
              quilEncrypt(handle, data.data(), 0) == 0,
          "hashing");
  return handle;
}

EVP_PKEY* libcryptoKey() {
  FILE* file = std::fopen(kKeyPath, "r");
  EVP_PKEY* pkey = file != nullptr ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
  if (file != nullptr) std::fclose(file);
  require(pkey != nullptr, "libcrypto key read");
  return pkey;
}

struct Figures {
  double create = 0, check = 0, rawPrivate = 0, rawPublic = 0, evpSign = 0, evpVerify = 0;
  std::vector<double> checkOverheads;  // paired, see pairedOverhead; one a round
};

// The check's time over the raw operation's, from alternating bursts of each: the median of
// the pairs' ratios, as a neighbour's load on a shared machine mostly slows both of a pair.
template <typename Check, typename Raw>
double pairedOverhead(Check check, Raw raw) {
  using Clock = std::chrono::steady_clock;
  constexpr int BURST = 16, BURSTS = 61;
  const auto burst = [](auto body) {
    const auto start = Clock::now();
    for (int i = 0; i < BURST; i++) {
      if (!body()) return -1.0;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  std::vector<double> ratios;
  for (int i = 0; i < BURSTS; i++) {
    const double c = burst(check), r = burst(raw);
    if (c < 0 || r <= 0) return -1;  // an operation failed
    ratios.push_back(c / r - 1.0);
  }
  std::nth_element(ratios.begin(), ratios.begin() + BURSTS / 2, ratios.end());
  return ratios[BURSTS / 2];
}

// What the check's own work is made of, independent of the kernel: one internal message of the
// cheapest kind (a numeric attribute read from the key) and one probe of the caller's record.
struct Parts {
  double message = 0, probe = 0;
};

}  // namespace

int main() {
  require(quilInit() == 0, "quilInit");
  benchkernel::noteLibcryptoKernel();
  const int key = rsaContext();
  const int hash = completedHash();

  Bytes record(1024);
  int recordLength = 0;
  require(quilCreateSignature(record.data(), static_cast<int>(record.size()), &recordLength, key,
                              hash) == 0,
          "quilCreateSignature");
  require(quilCheckSignature(record.data(), recordLength, key, hash) == 0, "quilCheckSignature");

  // The raw operations take a block below the modulus.
  Bytes block(KEY_BYTES, 0x5A), work(KEY_BYTES);
  block[0] = 0x00;
  block[1] = 0x01;
  const auto raw = [&](int32_t message) {
    work = block;
    return qv::krnlSendMessage(key, qv::internalMessage(message), work.data(), KEY_BYTES) == 0;
  };
  require(raw(qv::MSG_CTX_SIGN) && raw(qv::MSG_CTX_SIG_CHECK), "raw RSA operations");

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  EVP_Digest(kMessage.data(), kMessage.size(), digest, &digestLength, EVP_sha256(), nullptr);
  EVP_PKEY* pkey = libcryptoKey();
  EVP_PKEY_CTX* signCtx = EVP_PKEY_CTX_new(pkey, nullptr);
  EVP_PKEY_CTX* verifyCtx = EVP_PKEY_CTX_new(pkey, nullptr);
  require(signCtx != nullptr && verifyCtx != nullptr && EVP_PKEY_sign_init(signCtx) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(signCtx, RSA_PKCS1_PADDING) > 0 &&
              EVP_PKEY_CTX_set_signature_md(signCtx, EVP_sha256()) > 0 &&
              EVP_PKEY_verify_init(verifyCtx) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(verifyCtx, RSA_PKCS1_PADDING) > 0 &&
              EVP_PKEY_CTX_set_signature_md(verifyCtx, EVP_sha256()) > 0,
          "libcrypto set-up");
  Bytes evpSignature(KEY_BYTES);
  size_t evpLength = evpSignature.size();
  require(EVP_PKEY_sign(signCtx, evpSignature.data(), &evpLength, digest, digestLength) > 0,
          "EVP_PKEY_sign");

  // The machine may be shared: the measurements alternate and each keeps its best round. Ours
  // run on every Montgomery kernel the processor has, forced through the kernel switch.
  const std::vector<benchkernel::Kernel> kernels = benchkernel::available();
  std::vector<Figures> best(kernels.size());
  double evpSignBest = 0, evpVerifyBest = 0;
  Parts parts;
  for (int round = 0; round < ROUNDS; round++) {
    parts.message = std::max(parts.message, perSecond([&] {
      int32_t value = 0;
      return qv::krnlSendMessage(key, qv::internalMessage(qv::MSG_GET_ATTRIBUTE), &value,
                                 QUIL_ATTR_CTX_ALGO) == 0;
    }));
    parts.probe = std::max(parts.probe, perSecond([&] {
      return qv::platform::isReadPtrValid(record.data(), static_cast<size_t>(recordLength));
    }));
    for (size_t i = 0; i < kernels.size(); i++) {
      const Figures f = benchkernel::with(kernels[i], [&] {
        Figures g;
        g.create = perSecond([&] {
          int length = 0;
          return quilCreateSignature(record.data(), static_cast<int>(record.size()), &length, key,
                                     hash) == 0;
        });
        g.rawPrivate = perSecond([&] { return raw(qv::MSG_CTX_SIGN); });
        g.check = perSecond(
            [&] { return quilCheckSignature(record.data(), recordLength, key, hash) == 0; });
        g.rawPublic = perSecond([&] { return raw(qv::MSG_CTX_SIG_CHECK); });
        g.checkOverheads.push_back(pairedOverhead(
            [&] { return quilCheckSignature(record.data(), recordLength, key, hash) == 0; },
            [&] { return raw(qv::MSG_CTX_SIG_CHECK); }));
        return g;
      });
      // A rate of 0 means the operation failed part-way.
      require(f.create > 0 && f.check > 0 && f.rawPrivate > 0 && f.rawPublic > 0 &&
                  f.checkOverheads[0] > -1,
              "an operation");
      best[i].create = std::max(best[i].create, f.create);
      best[i].check = std::max(best[i].check, f.check);
      best[i].rawPrivate = std::max(best[i].rawPrivate, f.rawPrivate);
      best[i].rawPublic = std::max(best[i].rawPublic, f.rawPublic);
      best[i].checkOverheads.push_back(f.checkOverheads[0]);
    }
    const double evpSign = perSecond([&] {
      size_t length = evpSignature.size();
      return EVP_PKEY_sign(signCtx, evpSignature.data(), &length, digest, digestLength) > 0;
    });
    const double evpVerify = perSecond([&] {
      return EVP_PKEY_verify(verifyCtx, evpSignature.data(), evpLength, digest, digestLength) > 0;
    });
    require(evpSign > 0 && evpVerify > 0, "a libcrypto operation");
    evpSignBest = std::max(evpSignBest, evpSign);
    evpVerifyBest = std::max(evpVerifyBest, evpVerify);
  }
  for (Figures& f : best) {
    f.evpSign = evpSignBest;
    f.evpVerify = evpVerifyBest;
  }
  EVP_PKEY_CTX_free(signCtx);
  EVP_PKEY_CTX_free(verifyCtx);
  EVP_PKEY_free(pkey);
  (void)quilDestroyContext(hash);
  (void)quilDestroyContext(key);
  (void)quilEnd();

  std::printf("one internal attribute read %.3f us, one probe of the record %.3f us\n",
              1e6 / parts.message, 1e6 / parts.probe);
  for (size_t i = 0; i < kernels.size(); i++) {
    Figures& b = best[i];
    std::sort(b.checkOverheads.begin(), b.checkOverheads.end());
    const double checkOverhead = b.checkOverheads[b.checkOverheads.size() / 2];
    std::printf("RSA-2048, SHA-256, own record (%d bytes), side-channel protection on, %s kernel\n",
                recordLength, kernels[i].name);
    std::printf(
        "  quilCreateSignature     %9.1f/s   raw private %9.1f/s   overhead %+.1f%%"
        " (target under +10%%)\n",
        b.create, b.rawPrivate, 100.0 * (b.rawPrivate / b.create - 1.0));
    std::printf("    of which the fault check (one public operation): about %+.1f%%\n",
                100.0 * b.rawPrivate / b.rawPublic);
    std::printf(
        "  quilCheckSignature      %9.1f/s   raw public  %9.1f/s   overhead %+.1f%%"
        " (target under +10%%)\n",
        b.check, b.rawPublic, 100.0 * (b.rawPublic / b.check - 1.0));
    std::printf("    paired with the raw operation, in alternating bursts: %+.1f%%\n",
                100.0 * checkOverhead);
    const double overheadSeconds = checkOverhead / b.rawPublic;
    std::printf("    that is %.2f us a check: %.1f internal messages' worth, or %.1f probes\n",
                1e6 * overheadSeconds, overheadSeconds * parts.message,
                overheadSeconds * parts.probe);
    std::printf(
        "  libcrypto EVP_PKEY_sign %9.1f/s   create/libcrypto %.2f   raw private/libcrypto "
        "%.2f\n",
        b.evpSign, b.create / b.evpSign, b.rawPrivate / b.evpSign);
    std::printf(
        "  libcrypto EVP_PKEY_verify %7.1f/s   check/libcrypto %.2f   raw public/libcrypto "
        "%.2f\n",
        b.evpVerify, b.check / b.evpVerify, b.rawPublic / b.evpVerify);
  }
  return 0;
}

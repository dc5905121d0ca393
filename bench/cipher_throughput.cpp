// Throughput of the cipher, hash and MAC capabilities beside libcrypto's EVP on the same buffers.
// Reports only. Our side runs the capability slots on an object-less context (the path below the
// kernel's message dispatch).
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "contexts/context.h"
#include "contexts/ctx_internal.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kSecondsPerRun = 0.15;

struct Subject {
  const char* name;
  const qv::CapabilityInfo* (*capability)();
  int32_t ctxType;
  int32_t mode;        // conventional only
  int32_t keyLength;
  const char* evpName;  // cipher or digest name
  bool isMac;
};

struct OurContext {
  qv::ContextInfo context{};
  alignas(16) uint8_t storage[1024]{};
  alignas(16) uint8_t state[2048]{};
};

// Bytes per second of repeated calls of work(buffer) over one buffer size.
template <typename Work>
double measure(std::vector<uint8_t>& buffer, Work work) {
  size_t bytes = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 64; i++) {
      work(buffer.data(), static_cast<int32_t>(buffer.size()));
      bytes += buffer.size();
    }
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < kSecondsPerRun);
  return static_cast<double>(bytes) / elapsed;
}

double measureOurs(const Subject& s, std::vector<uint8_t>& buffer) {
  OurContext ours;
  const qv::CapabilityInfo* cap = s.capability();
  if (qv::staticInitContext(&ours.context, s.ctxType, cap, ours.storage, sizeof(ours.storage),
                            ours.state) != 0) {
    return 0;
  }
  const std::vector<uint8_t> key(static_cast<size_t>(s.keyLength), 0x5C), iv(16, 0x11);
  double rate = 0;
  if (s.ctxType == qv::CTXTYPE_CONV) {
    qv::convInfo(&ours.context)->mode = s.mode;
    if (cap->initKeyFunction(&ours.context, key.data(), s.keyLength) != 0) return 0;
    (void)cap->initParamsFunction(&ours.context, qv::INITPARAM_IV, iv.data(), cap->blockSize);
    qv::CryptFunction fn = s.mode == QUIL_MODE_ECB   ? cap->encryptFunction
                           : s.mode == QUIL_MODE_CBC ? cap->encryptCBCFunction
                                                     : cap->encryptCFBFunction;
    rate = measure(buffer, [&](uint8_t* data, int32_t length) {
      (void)fn(&ours.context, data, length);
    });
  } else {
    if (s.isMac && cap->initKeyFunction(&ours.context, key.data(), s.keyLength) != 0) return 0;
    rate = measure(buffer, [&](uint8_t* data, int32_t length) {
      // One whole message per call: restart, absorb, finish.
      qv::clearContextFlag(&ours.context, qv::CTXFLAG_HASH_STARTED);
      (void)cap->encryptFunction(&ours.context, data, length);
      qv::setContextFlag(&ours.context, qv::CTXFLAG_HASH_STARTED);
      (void)cap->encryptFunction(&ours.context, nullptr, 0);
    });
  }
  if (cap->endFunction != nullptr) (void)cap->endFunction(&ours.context);
  qv::staticDestroyContext(&ours.context);
  return rate;
}

double measureEvp(const Subject& s, std::vector<uint8_t>& buffer) {
  const std::vector<uint8_t> key(static_cast<size_t>(s.keyLength), 0x5C), iv(16, 0x11);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned digestLength = 0;
  if (s.ctxType == qv::CTXTYPE_CONV) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, s.evpName, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (cipher == nullptr ||
        EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data()) != 1) {
      return 0;
    }
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    const double rate = measure(buffer, [&](uint8_t* data, int32_t length) {
      int out = 0;
      (void)EVP_EncryptUpdate(ctx, data, &out, data, length);
    });
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return rate;
  }
  EVP_MD* md = EVP_MD_fetch(nullptr, s.evpName, nullptr);
  if (md == nullptr) return 0;
  double rate = 0;
  if (s.isMac) {
    rate = measure(buffer, [&](uint8_t* data, int32_t length) {
      (void)HMAC(md, key.data(), s.keyLength, data, static_cast<size_t>(length), digest,
                 &digestLength);
    });
  } else {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    rate = measure(buffer, [&](uint8_t* data, int32_t length) {
      (void)EVP_DigestInit_ex(ctx, md, nullptr);
      (void)EVP_DigestUpdate(ctx, data, static_cast<size_t>(length));
      (void)EVP_DigestFinal_ex(ctx, digest, &digestLength);
    });
    EVP_MD_CTX_free(ctx);
  }
  EVP_MD_free(md);
  return rate;
}

const Subject kSubjects[] = {
    {"AES-128 ECB", qv::getAESCapability, qv::CTXTYPE_CONV, QUIL_MODE_ECB, 16, "AES-128-ECB", false},
    {"AES-128 CBC", qv::getAESCapability, qv::CTXTYPE_CONV, QUIL_MODE_CBC, 16, "AES-128-CBC", false},
    {"AES-128 CFB", qv::getAESCapability, qv::CTXTYPE_CONV, QUIL_MODE_CFB, 16, "AES-128-CFB", false},
    {"AES-256 ECB", qv::getAESCapability, qv::CTXTYPE_CONV, QUIL_MODE_ECB, 32, "AES-256-ECB", false},
    {"AES-256 CBC", qv::getAESCapability, qv::CTXTYPE_CONV, QUIL_MODE_CBC, 32, "AES-256-CBC", false},
    {"AES-256 CFB", qv::getAESCapability, qv::CTXTYPE_CONV, QUIL_MODE_CFB, 32, "AES-256-CFB", false},
    {"3DES CBC", qv::get3DESCapability, qv::CTXTYPE_CONV, QUIL_MODE_CBC, 24, "DES-EDE3-CBC", false},
    {"CAST-128 CBC", qv::getCASTCapability, qv::CTXTYPE_CONV, QUIL_MODE_CBC, 16, "CAST5-CBC", false},
    {"MD5", qv::getMD5Capability, qv::CTXTYPE_HASH, 0, 0, "MD5", false},
    {"SHA-1", qv::getSHA1Capability, qv::CTXTYPE_HASH, 0, 0, "SHA1", false},
    {"SHA-256", qv::getSHA2Capability, qv::CTXTYPE_HASH, 0, 0, "SHA256", false},
    {"HMAC-SHA-256", qv::getHmacSHA2Capability, qv::CTXTYPE_MAC, 0, 32, "SHA256", true},
    {"IDEA CBC (no libcrypto IDEA)", qv::getIDEACapability, qv::CTXTYPE_CONV, QUIL_MODE_CBC, 16,
     nullptr, false},
};

}  // namespace

int main() {
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER* defaults = OSSL_PROVIDER_load(nullptr, "default");
  std::printf("%-30s %8s %12s %12s %7s\n", "algorithm", "buffer", "ours MB/s", "EVP MB/s",
              "ratio");
  for (const Subject& s : kSubjects) {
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
  return 0;
}

// The pointer probes' share of a small exported call: quilEncrypt of 64 bytes on an AES-CBC
// context with the data on the heap (each probe a system call) against the same call with the
// data in the caller's frame (the probes answer from the stack bounds, no system call), beside
// libcrypto's EVP_EncryptUpdate of the same bytes and the heap probes alone. Reports only.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/platform.h"
#include "quilvane.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename Work>
double medianNs(Work work) {
  constexpr int kBatch = 2000;
  std::vector<double> batches;
  work();
  for (int b = 0; b < 51; b++) {
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; i++) work();
    batches.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                      kBatch);
  }
  std::nth_element(batches.begin(), batches.begin() + batches.size() / 2, batches.end());
  return batches[batches.size() / 2];
}

}  // namespace

int main() {
  if (quilInit() != 0) return 1;
  int context = -1;
  static const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  static const unsigned char iv[16] = {};
  if (quilCreateContext(&context, QUIL_UNUSED, QUIL_ALGO_AES) != 0 ||
      quilSetAttribute(context, QUIL_ATTR_CTX_MODE, QUIL_MODE_CBC) != 0 ||
      quilSetAttributeString(context, QUIL_ATTR_CTX_KEY, key, 16) != 0 ||
      quilSetAttributeString(context, QUIL_ATTR_CTX_IV, iv, 16) != 0) {
    std::fprintf(stderr, "no AES-CBC context\n");
    return 1;
  }
  EVP_CIPHER_CTX* reference = EVP_CIPHER_CTX_new();
  if (reference == nullptr ||
      EVP_EncryptInit_ex(reference, EVP_aes_128_cbc(), nullptr, key, iv) != 1) {
    return 1;
  }
  EVP_CIPHER_CTX_set_padding(reference, 0);
  int failures = 0;
  std::vector<unsigned char> heap(64, 0x61);
  const double onHeap = medianNs([&] {
    if (quilEncrypt(context, heap.data(), 64) != 0) failures++;
  });
  const double onStack = medianNs([&] {
    unsigned char local[64] = {0x61};
    if (quilEncrypt(context, local, 64) != 0) failures++;
    asm volatile("" : : "r"(local) : "memory");
  });
  const double evp = medianNs([&] {
    unsigned char out[64];
    int outLength = 0;
    if (EVP_EncryptUpdate(reference, out, &outLength, heap.data(), 64) != 1) failures++;
    asm volatile("" : : "r"(out) : "memory");
  });
  const double readProbe = medianNs([&] {
    if (!qv::platform::isReadPtrValid(heap.data(), 64)) failures++;
  });
  const double writeProbe = medianNs([&] {
    if (!qv::platform::isWritePtrValid(heap.data(), 64)) failures++;
  });
  std::printf("quilEncrypt 64 B AES-CBC, heap data:  %8.0f ns (%.2fx of EVP)\n", onHeap,
              evp / onHeap);
  std::printf("quilEncrypt 64 B AES-CBC, stack data: %8.0f ns (%.2fx of EVP)\n", onStack,
              evp / onStack);
  std::printf("EVP_EncryptUpdate 64 B:               %8.0f ns\n", evp);
  std::printf("heap probes alone: read %.0f ns, write %.0f ns; the probes' share of the heap "
              "call: %.0f%%\n",
              readProbe, writeProbe, 100.0 * (onHeap - onStack) / onHeap);
  if (failures != 0) std::printf("%d calls failed\n", failures);
  EVP_CIPHER_CTX_free(reference);
  (void)quilDestroyContext(context);
  (void)quilEnd();
  return 0;
}

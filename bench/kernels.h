// The Montgomery kernels a benchmark can force on this machine, through the same switch as
// the QV_CPU_MASK environment variable; each row is measured on every one of them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bignum/bignum.h"

namespace benchkernel {

struct Kernel {
  const char* name;
  const char* mask;
  uint32_t needs;
};

// portable, adx and ifma, those the processor has.
inline std::vector<Kernel> available() {
  static const Kernel all[] = {
      {"portable", "all", 0}, {"adx", "ifma", qv::BN_CPU_ADX}, {"ifma", "", qv::BN_CPU_IFMA}};
  std::vector<Kernel> out;
  for (const Kernel& k : all) {
    if ((qv::bnCpuFeaturesDetected() & k.needs) == k.needs) out.push_back(k);
  }
  return out;
}

// libcrypto picks its own kernel: on a processor with AVX-512 IFMA its figures are those of its
// IFMA code, which only our ifma rows should be set against. OPENSSL_ia32cap=":~0x200000" hides
// IFMA from it, for the comparison a processor without AVX-512 would give.
inline void noteLibcryptoKernel() {
  if ((qv::bnCpuFeaturesDetected() & qv::BN_CPU_IFMA) == 0) return;
  const char* cap = std::getenv("OPENSSL_ia32cap");
  std::printf("libcrypto: %s\n", cap != nullptr
                                      ? "OPENSSL_ia32cap is set and decides its kernel"
                                      : "may use AVX-512 IFMA here; to compare the portable and "
                                        "adx rows as without AVX-512, run with "
                                        "OPENSSL_ia32cap=\":~0x200000\"");
}

// Runs f with the kernel forced, then goes back to the environment's choice.
template <typename F>
auto with(const Kernel& k, F&& f) {
  (void)qv::bnCpuMaskSet(k.mask);
  auto result = f();
  (void)qv::bnCpuMaskSet(nullptr);
  return result;
}

}  // namespace benchkernel

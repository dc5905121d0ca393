// The one place that picks the Montgomery kernels: what the processor has, less what the
// QV_CPU_MASK environment variable (or the test switch, through the same parser) hides. The
// choice depends on the processor and public lengths only, never on a value.
#include <cpuid.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "bignum/bignum.h"

namespace qv {

namespace {

constexpr uint32_t FEATURES_UNKNOWN = 0x80000000u;
constexpr int32_t MAX_MASK_TOKENS = 16;

std::atomic<uint32_t> activeFeatures{FEATURES_UNKNOWN};
std::atomic<uint32_t> assumedFeatures{FEATURES_UNKNOWN};

[[nodiscard]] uint32_t probeFeatures() noexcept {
  uint32_t features = 0;
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & (1u << 8)) != 0 &&
      (ebx & (1u << 19)) != 0) {
    features |= BN_CPU_ADX;  // BMI2 (MULX) and ADX
  }
  // AVX-512 needs the system to save the vector state, which the compiler's check includes.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512ifma") &&
      __builtin_cpu_supports("avx512vl")) {
    features |= BN_CPU_IFMA;
  }
  return features;
}

// The hidden features named in text ("adx", "ifma", "all", separated by commas or spaces);
// false on a name it does not know.
[[nodiscard]] bool parseMask(const char* text, uint32_t* mask) noexcept {
  *mask = 0;
  const char* p = text;
  for (int32_t token = 0; token < MAX_MASK_TOKENS; token++) {
    while (*p == ',' || *p == ' ') p++;
    if (*p == '\0') return true;
    const size_t length = std::strcspn(p, ", ");
    if (length == 3 && std::strncmp(p, "adx", 3) == 0) {
      *mask |= BN_CPU_ADX;
    } else if (length == 4 && std::strncmp(p, "ifma", 4) == 0) {
      *mask |= BN_CPU_IFMA;
    } else if (length == 3 && std::strncmp(p, "all", 3) == 0) {
      *mask |= BN_CPU_ADX | BN_CPU_IFMA;
    } else {
      return false;
    }
    p += length;
  }
  return false;
}

[[nodiscard]] uint32_t environmentMask() noexcept {
  const char* text = std::getenv(BN_CPU_MASK_VARIABLE);
  uint32_t mask = 0;
  // A mistyped mask hides nothing: the fastest safe kernel runs.
  if (text == nullptr || !parseMask(text, &mask)) return 0;
  return mask;
}

}  // namespace

uint32_t bnCpuFeaturesDetected() noexcept {
  const uint32_t assumed = assumedFeatures.load(std::memory_order_relaxed);
  if (assumed != FEATURES_UNKNOWN) return assumed;
  static const uint32_t detected = probeFeatures();
  return detected;
}

void bnCpuFeaturesAssume(uint32_t features) noexcept {
  assumedFeatures.store(features & (BN_CPU_ADX | BN_CPU_IFMA), std::memory_order_relaxed);
  (void)bnCpuMaskSet(nullptr);
}

uint32_t bnCpuFeatures() noexcept {
  uint32_t features = activeFeatures.load(std::memory_order_relaxed);
  if (features == FEATURES_UNKNOWN) {
    features = bnCpuFeaturesDetected() & ~environmentMask();
    activeFeatures.store(features, std::memory_order_relaxed);
  }
  return features;
}

bool bnCpuMaskSet(const char* mask) noexcept {
  if (mask == nullptr) {
    activeFeatures.store(bnCpuFeaturesDetected() & ~environmentMask(), std::memory_order_relaxed);
    return true;
  }
  uint32_t hidden = 0;
  if (!parseMask(mask, &hidden)) return false;
  activeFeatures.store(bnCpuFeaturesDetected() & ~hidden, std::memory_order_relaxed);
  return true;
}

const char* bnMontKernelName(uint32_t features) noexcept {
  if ((features & BN_CPU_IFMA) != 0) return "ifma";
  if ((features & BN_CPU_ADX) != 0) return "adx";
  return "portable";
}

}  // namespace qv

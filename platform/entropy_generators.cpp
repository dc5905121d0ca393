// The system's and the processor's random generators.
#include <cpuid.h>
#include <errno.h>
#include <sys/random.h>
#include <immintrin.h>

#include <cstring>

#include "platform/entropy_sources.h"

namespace qv::platform {

namespace {

inline constexpr int32_t MAX_GENERATOR_BYTES = 256;
inline constexpr int32_t HARDWARE_RETRIES = 10;

enum class HardwareSource { NONE, RDSEED, RDRAND };

// The kernel withholds processor features it knows to be broken (some parts report RDSEED but
// return values that aren't random): an instruction is used only when the kernel lists it too.
// Without a readable list, CPUID alone decides.
[[nodiscard]] bool kernelListsFeature(const char* flag) noexcept {
  char text[16384];
  // Asks for one byte less than the array holds, leaving room for the terminator that the string
  // searches below need.
  const int32_t length = entropyReadFile("/proc/cpuinfo", text, sizeof(text) - 1);
  if (length < 1) return true;
  text[length] = '\0';
  // The newline ties the match to the start of a line, and only the first such line is searched.
  const char* flags = std::strstr(text, "\nflags");
  if (flags == nullptr) return true;
  const char* lineEnd = std::strchr(flags + 1, '\n');
  const size_t flagLength = std::strlen(flag);
  // Each match lies beyond the newline that flags points at, so at[-1] stays inside text. The
  // search resumes one byte after a rejected match.
  for (const char* at = std::strstr(flags, flag);
       at != nullptr && (lineEnd == nullptr || at < lineEnd); at = std::strstr(at + 1, flag)) {
    const char after = at[flagLength];
    // Accepts whole words only: the name inside a longer one doesn't count. The terminator is
    // accepted because the text may end right after the name.
    if (at[-1] == ' ' && (after == ' ' || after == '\n' || after == '\0')) return true;
  }
  return false;
}

[[nodiscard]] HardwareSource detectHardware() noexcept {
#if defined(__x86_64__)
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  // CPUID leaf 7, subleaf 0 reports RDSEED in bit 18 of EBX; leaf 1 below reports RDRAND in bit 30
  // of ECX. An RDSEED the kernel doesn't list falls through to the RDRAND test.
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & (1u << 18)) != 0 &&
      kernelListsFeature("rdseed")) {
    return HardwareSource::RDSEED;
  }
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 30)) != 0 &&
      kernelListsFeature("rdrand")) {
    return HardwareSource::RDRAND;
  }
#endif
  return HardwareSource::NONE;
}

[[nodiscard]] HardwareSource probeHardware() noexcept {
  // Detection runs once, on the first call; threads arriving meanwhile wait for its result, and
  // later calls read neither CPUID nor the file.
  static const HardwareSource source = detectHardware();
  return source;
}

#if defined(__x86_64__)
// The target attribute allows the instruction in this function alone. On a processor without it
// the call would raise an illegal-instruction fault, so callers go through probeHardware first.
__attribute__((target("rdseed"))) bool rdseedWord(unsigned long long* value) noexcept {
  return _rdseed64_step(value) != 0;
}
__attribute__((target("rdrnd"))) bool rdrandWord(unsigned long long* value) noexcept {
  return _rdrand64_step(value) != 0;
}
#endif

// One word, retried a bounded number of times; a stuck-looking value counts as a failure.
[[nodiscard]] bool hardwareWord(HardwareSource source, unsigned long long* value) noexcept {
#if defined(__x86_64__)
  for (int32_t attempt = 0; attempt < HARDWARE_RETRIES; attempt++) {
    const bool ok = (source == HardwareSource::RDSEED) ? rdseedWord(value) : rdrandWord(value);
    if (ok && *value != 0 && *value != ~0ULL) return true;
  }
#else
  (void)source;
#endif
  *value = 0;
  return false;
}

}  // namespace

int32_t entropyGetrandom(void* buffer, int32_t length) noexcept {
  if (buffer == nullptr || length < 1 || length > MAX_GENERATOR_BYTES) return -1;
  for (int32_t attempt = 0; attempt < HARDWARE_RETRIES; attempt++) {
    // With flags 0 the call may block until the kernel's generator is seeded. A signal during that
    // wait gives EINTR, the one outcome that is retried.
    const ssize_t got = getrandom(buffer, static_cast<size_t>(length), 0);
    if (got == length) return length;
    // errno means something only after a negative result, so a short count ends the loop without
    // looking at it.
    if (got >= 0 || errno != EINTR) break;
  }
  std::memset(buffer, 0, static_cast<size_t>(length));
  return -1;
}

const char* entropyHardwareSource() noexcept {
  switch (probeHardware()) {
    case HardwareSource::RDSEED:
      return "rdseed";
    case HardwareSource::RDRAND:
      return "rdrand";
    default:
      return nullptr;
  }
}

int32_t entropyHardwareRandom(void* buffer, int32_t length) noexcept {
  if (buffer == nullptr || length < 8 || length > MAX_GENERATOR_BYTES || length % 8 != 0) {
    return -1;
  }
  const HardwareSource source = probeHardware();
  if (source == HardwareSource::NONE) return -1;
  auto* out = static_cast<unsigned char*>(buffer);
  for (int32_t offset = 0; offset < length; offset += 8) {
    unsigned long long word = 0;
    if (!hardwareWord(source, &word)) {
      // One failed word voids the whole request: if the third word of 32 bytes fails, the 16 bytes
      // already written are wiped too.
      std::memset(buffer, 0, static_cast<size_t>(length));
      return -1;
    }
    std::memcpy(out + offset, &word, sizeof(word));
  }
  return length;
}

}  // namespace qv::platform

// For the valgrind harnesses: valgrind presents a processor without BMI2/ADX but runs them, so
// the harnesses read the host's own flags and turn the ADX kernel on where the host has it.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

#include "bignum/bignum.h"

namespace hostcpu {

inline bool hostHas(const char* flag) {
  FILE* file = std::fopen("/proc/cpuinfo", "r");
  if (file == nullptr) return false;
  char line[4096];
  bool found = false;
  const std::string wanted = std::string(" ") + flag;
  while (!found && std::fgets(line, sizeof(line), file) != nullptr) {
    if (std::strncmp(line, "flags", 5) != 0) continue;
    const std::string text(line);
    const size_t at = text.find(wanted);
    found = at != std::string::npos &&
            (text[at + wanted.size()] == ' ' || text[at + wanted.size()] == '\n');
  }
  std::fclose(file);
  return found;
}

inline void assumeHostAdx() {
  if ((qv::bnCpuFeaturesDetected() & qv::BN_CPU_ADX) == 0 && hostHas("bmi2") && hostHas("adx")) {
    qv::bnCpuFeaturesAssume(qv::bnCpuFeaturesDetected() | qv::BN_CPU_ADX);
  }
}

}  // namespace hostcpu

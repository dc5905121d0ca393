#include <atomic>

#include "core/services/services.h"
#include "platform/platform.h"

namespace qv {

namespace {

// Filled at start-up, read by any thread afterwards.
constinit std::atomic<int32_t> sysVars[SYSVAR_LAST] = {};

}  // namespace

int32_t initSysVars() noexcept {
  for (auto& variable : sysVars) {
    variable.store(0, std::memory_order_relaxed);
  }
  // No part of the library reads the processor-feature word: it stays 0.
  sysVars[SYSVAR_PAGESIZE].store(platform::pageSize(), std::memory_order_relaxed);
  return QUIL_OK;
}

int32_t getSysVar(SystemVariable variable) noexcept {
  if (variable != SYSVAR_HWFEATURES && variable != SYSVAR_PAGESIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  return sysVars[variable].load(std::memory_order_relaxed);
}

}  // namespace qv

// Private to the spinning locks: the processor's spin-wait hint.
#pragma once

namespace qv::platform {

inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace qv::platform

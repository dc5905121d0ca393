// A hook that only a test program defines, told of every critical section the calling thread
// enters (+1) and leaves (-1). In the library it is a hidden weak reference that the linker
// resolves to null, so release builds carry no tracking.
#pragma once

#include <cstdint>

namespace qv::platform::testhooks {

[[gnu::weak, gnu::visibility("hidden")]] void lockTraceHook(int32_t delta) noexcept;

}  // namespace qv::platform::testhooks

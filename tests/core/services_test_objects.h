// Test-only objects for the services tests: a kernel object whose message function is the
// test's own, under a started library.
#pragma once

#include <cstdint>

#include "core/kernel/kernel.h"

namespace qv::servicestest {

// Creates a ready internal object of the given type and subtype owned by the default user whose
// handler is `function` (it receives the object data, 1024 zeroed bytes, or for devices an
// ObjectLockInfo). Returns the handle or a negative status.
int32_t createServiceTestObject(int32_t type, int32_t subtype, MessageFunction function,
                                void** objectData = nullptr);
// Releases it (the kernel then destroys it).
void destroyServiceTestObject(int32_t handle);

}  // namespace qv::servicestest

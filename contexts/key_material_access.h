// The context module's side of the kernel's key-material accessors (core/kernel/key_access.h):
// each function gets the context's own record, which the kernel holds busy for the caller.
// Registered with the kernel by the module's start-up hook, contextManagementFunction.
#pragma once

#include <cstdint>

#include "contexts/context.h"
#include "core/kernel/key_access.h"

namespace qv {

// KEYSTATE_* bits; 0 for a record that fails its check.
[[nodiscard]] int32_t contextKeyState(const void* contextData) noexcept;
// The raw key of a keyed conventional, MAC or generic-secret context.
[[nodiscard]] int32_t copyContextSecretKey(void* contextData, void* buffer,
                                           int32_t bufferLength) noexcept;
// The private key through the context's writer, into buffer or (nullptr) only counted.
[[nodiscard]] int32_t writeContextPrivateKey(void* contextData, void* buffer, int32_t bufferSize,
                                             int32_t* written, int32_t formatType,
                                             const char* accessTag,
                                             int32_t accessTagLength) noexcept;
// Reads a private key, completes it from its components, confirms it and marks it as set.
[[nodiscard]] int32_t readContextPrivateKey(void* contextData, const void* data, int32_t length,
                                            int32_t formatType) noexcept;

// The table registered with setKeyMaterialFunctions().
[[nodiscard]] const KeyMaterialFunctions* contextKeyMaterialFunctions() noexcept;

}  // namespace qv

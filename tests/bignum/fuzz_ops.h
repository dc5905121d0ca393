// The fuzz target's body, shared by the libFuzzer entry point and the corpus replay test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bnfuzz {

// Runs the operation the input names on its operands, with our numbers and with libcrypto's;
// false when the two disagree (a refusal by us where libcrypto succeeds counts only when the
// operands are within our records' limits).
bool runOne(const uint8_t* data, size_t size);

}  // namespace bnfuzz

// The AVX-512 IFMA kernel of the fixed-length exponentiation, private to the RSA arithmetic of
// contexts/. Callable only after ifmaAvailable() said yes; the rest of the library stays free
// of AVX-512 instructions.
#pragma once

#include "contexts/rsa_ct_arith.h"

namespace qv {

// The processor has AVX-512F and IFMA, the system saves their registers and the kernel choice
// does not hide them.
[[nodiscard]] bool ifmaAvailable() noexcept;
// Moduli of these limb counts (1024 and 2048 bits) have a radix 2^52 kernel.
[[nodiscard]] bool ifmaSupportsLimbs(int32_t limbs) noexcept;
// Moduli of these limb counts (1024, 2048 and 4096 bits) have a public-exponent kernel.
[[nodiscard]] bool ifmaSupportsPublicLimbs(int32_t limbs) noexcept;
// As ctModExpPublic, for a modulus of a supported length.
void ifmaModExpPublic(uint64_t* r, const uint64_t* base, uint32_t e, const CtModulus& m) noexcept;
// Each job as ctModExpFixedWindow; count is 1 or 2, and both jobs share the limb count and
// the exponent length, so that their products run interleaved.
void ifmaModExpFixedWindow(const CtExpJob* jobs, int32_t count) noexcept;

}  // namespace qv

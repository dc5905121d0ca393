// Shared by the RSA files of contexts/: the key-check steps, blinding, the private operation and
// an object-less RSA context for the self-test, the key check of a record and the tests.
#pragma once

#include <cstdint>

#include "contexts/pkc_numbers.h"

namespace qv {

inline constexpr int32_t RSA_MIN_KEYSIZE_BITS = 1008;
inline constexpr uint32_t RSA_DEFAULT_EXPONENT = 65537;

[[nodiscard]] int32_t checkRSAPublicKeyComponents(PkcInfo* pkcInfo) noexcept;
[[nodiscard]] int32_t checkRSAPrivateKeyComponents(PkcInfo* pkcInfo) noexcept;
// Orders p > q; with fix also swaps e1 and e2 and recomputes u.
[[nodiscard]] int32_t fixCRTvalues(PkcInfo* pkcInfo, bool fix) noexcept;
[[nodiscard]] int32_t getRSAMontgomery(PkcInfo* pkcInfo, bool isPrivateKey) noexcept;
// Blinding pair from the nonce stream, in Montgomery form; e1 and e2 marked for the
// fixed-window path.
[[nodiscard]] int32_t enableSidechannelProtection(PkcInfo* pkcInfo) noexcept;

// x (below n) := x^d mod n through the CRT, checked with e before it is returned.
[[nodiscard]] int32_t rsaPrivateCRT(PkcInfo* pkcInfo, Bignum* x, bool blinding) noexcept;
// x (below n) := x^e mod n.
[[nodiscard]] int32_t rsaPublicPower(PkcInfo* pkcInfo, Bignum* x) noexcept;
// The block operations of the capability.
[[nodiscard]] int32_t rsaPublicOperation(ContextInfo* context, void* buffer,
                                         int32_t length) noexcept;
[[nodiscard]] int32_t rsaPrivateOperation(ContextInfo* context, void* buffer,
                                          int32_t length) noexcept;
[[nodiscard]] bool rsaPairwiseConsistencyTest(ContextInfo* context) noexcept;
[[nodiscard]] int32_t rsaSelfTest() noexcept;

// An object-less RSA context over heap storage, for checks that run without a kernel object.
struct RsaStaticContext {
  ContextInfo context;
  PkcInfo* pkc;
};
[[nodiscard]] int32_t openRsaStaticContext(RsaStaticContext* rsa) noexcept;
void closeRsaStaticContext(RsaStaticContext* rsa) noexcept;

}  // namespace qv

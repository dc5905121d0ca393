// The checks every RSA key passes before use, and the completion of its CRT values and
// Montgomery contexts.
#include "contexts/rsa_internal.h"

namespace qv {

namespace {

// Turns loaded RSA numbers into a usable key or refuses them. initCheckRSAkey picks the public or
// the private path; both check n and e, build Montgomery contexts, record the key size and end in
// finishKey. The private path also fills in missing CRT values and orders p above q first, because
// the contexts and the later checks depend on that order. Helpers share the scratch numbers of
// PkcInfo: products in temporaries[0], a prime minus one in temporaries[1] or [2], so a helper may
// overwrite what its caller left there.
constexpr int32_t MIN_PRIME_DISTANCE_BITS = 129;  // |p - q| >= 2^128

[[nodiscard]] Bignum* component(PkcInfo* pkc, int32_t slot) noexcept {
  return &pkc->components[slot];
}

// a mod (b - 1) into r, using tmp3 for b - 1.
[[nodiscard]] bool modPredecessor(PkcInfo* pkc, Bignum* r, const Bignum* a,
                                  const Bignum* b) noexcept {
  Bignum* bMinusOne = &pkc->temporaries[2];
  return BN_copy(bMinusOne, b) != nullptr && bnOK(BN_sub_word(bMinusOne, 1)) &&
         bnOK(BN_nnmod(r, a, bMinusOne, &pkc->bnCtx));
}

// (a * b) mod m == 1
[[nodiscard]] int32_t productIsOne(PkcInfo* pkc, const Bignum* a, const Bignum* b,
                                   const Bignum* m, bool* isOne) noexcept {
  // The product is already reduced, so comparing with the word 1 settles the congruence. m may be
  // temporaries[1], as in checkExponentInverse, but not temporaries[0], which is overwritten here.
  Bignum* product = &pkc->temporaries[0];
  if (!bnOK(BN_mod_mul(product, a, b, m, &pkc->bnCtx))) return QUIL_ERROR_FAILED;
  *isOne = BN_cmp_word(product, 1) == 0;
  return QUIL_OK;
}

[[nodiscard]] int32_t checkPrime(PkcInfo* pkc, const Bignum* prime,
                                 const MontgomeryCtx* montgomery) noexcept {
  // The sieve costs little and goes first, so most composites never reach the Fermat
  // exponentiation. montgomery must be the context built for this same prime.
  if (!primeSieve(prime)) return QUIL_ARGERROR_STR1;
  bool isPrime = false;
  const int32_t status = primeProbableFermat(pkc, prime, montgomery, &isPrime);
  if (statusError(status)) return status;
  return isPrime ? QUIL_OK : QUIL_ARGERROR_STR1;
}

// Accepts d when d * e leaves 1 modulo prime - 1. With p = 11, q = 5, e = 3 and d = 27 the product
// is 81, which is 1 mod 10 and 1 mod 4, so both primes pass.
[[nodiscard]] int32_t checkExponentInverse(PkcInfo* pkc, const Bignum* d,
                                           const Bignum* prime) noexcept {
  Bignum* primeMinusOne = &pkc->temporaries[1];
  if (BN_copy(primeMinusOne, prime) == nullptr || !bnOK(BN_sub_word(primeMinusOne, 1))) {
    return QUIL_ERROR_FAILED;
  }
  bool isOne = false;
  const int32_t status = productIsOne(pkc, d, component(pkc, RSA_E), primeMinusOne, &isOne);
  if (statusError(status)) return status;
  return isOne ? QUIL_OK : QUIL_ARGERROR_STR1;
}

[[nodiscard]] bool exponentDividesPredecessor(const Bignum* prime, uint32_t e) noexcept {
  uint32_t remainder = 0;
  // e divides prime - 1 exactly when prime mod e is 1: for e = 17 and 103, 103 = 6 * 17 + 1. A
  // failed division also returns true, so the caller refuses the key rather than accepting an
  // unchecked one.
  return !bnOK(BN_mod_word(&remainder, prime, e)) || remainder == 1;
}

// e1 and e2 from d, or (no d) as e^-1 mod (p - 1) and e^-1 mod (q - 1).
[[nodiscard]] int32_t completeExponents(PkcInfo* pkc) noexcept {
  // A zero d means the key came without one. Both routes give the same exponents: for p = 11, q =
  // 5, e = 3, d = 27, reducing d gives 27 mod 10 = 7 and 27 mod 4 = 3, and these are also the
  // inverses of 3 mod 10 and mod 4.
  const bool haveD = !BN_is_zero(component(pkc, RSA_D));
  const Bignum* p = component(pkc, RSA_P);
  const Bignum* q = component(pkc, RSA_Q);
  const struct {
    Bignum* target;
    const Bignum* prime;
  } rows[] = {{component(pkc, RSA_E1), p}, {component(pkc, RSA_E2), q}};
  for (const auto& row : rows) {
    if (haveD) {
      if (!modPredecessor(pkc, row.target, component(pkc, RSA_D), row.prime)) {
        return QUIL_ERROR_FAILED;
      }
      continue;
    }
    Bignum* primeMinusOne = &pkc->temporaries[1];
    if (BN_copy(primeMinusOne, row.prime) == nullptr ||
        !bnOK(BN_sub_word(primeMinusOne, 1))) {
      return QUIL_ERROR_FAILED;
    }
    if (BN_mod_inverse(row.target, component(pkc, RSA_E), primeMinusOne, &pkc->bnCtx) ==
        nullptr) {
      return QUIL_ARGERROR_STR1;  // e shares a factor with p - 1 or q - 1
    }
  }
  return QUIL_OK;
}

// u = q^-1 mod p, so it belongs to one order of the primes and has to be computed again when they
// are swapped.
[[nodiscard]] int32_t computeU(PkcInfo* pkc) noexcept {
  return BN_mod_inverse(component(pkc, RSA_U), component(pkc, RSA_Q), component(pkc, RSA_P),
                        &pkc->bnCtx) != nullptr
             ? QUIL_OK
             : QUIL_ARGERROR_STR1;
}

[[nodiscard]] int32_t setKeySizeFromModulus(PkcInfo* pkc) noexcept {
  // The size is the exact bit length of n. The byte-based check in checkRSAPublicKeyComponents
  // lets 1001 to 1007 bits through as 126 bytes; this limit refuses them.
  const int32_t bits = BN_num_bits(component(pkc, RSA_N));
  if (bits < RSA_MIN_KEYSIZE_BITS || bits > MAX_PKCSIZE_BITS) return QUIL_ERROR_INTERNAL;
  pkc->keySize = bits;
  return QUIL_OK;
}

// Blinding when the context asks for it, then a fresh stored checksum. Blinding guards the
// private operation only, so a public key (every certificate's) doesn't pay for it.
[[nodiscard]] int32_t finishKey(ContextInfo* context, PkcInfo* pkc, bool isPrivateKey) noexcept {
  if (isPrivateKey && hasContextFlag(context, CTXFLAG_SIDECHANNEL)) {
    const int32_t status = enableSidechannelProtection(pkc);
    if (statusError(status)) return status;
  }
  // Reset before the call so that a checksum from earlier contents plays no part. It comes after
  // blinding, which still changes the key data.
  pkc->checksum = 0;
  return checksumContextData(pkc, QUIL_ALGO_RSA, isPrivateKey) == QUIL_OK ? QUIL_OK
                                                                         : QUIL_ERROR_FAILED;
}

[[nodiscard]] int32_t checkPrivateKey(ContextInfo* context, PkcInfo* pkc) noexcept {
  if (BN_is_zero(component(pkc, RSA_P)) || BN_is_zero(component(pkc, RSA_Q))) {
    return QUIL_ARGERROR_STR1;
  }
  int32_t status = checkRSAPublicKeyComponents(pkc);
  if (statusError(status)) return status;
  // An even or small-factor p or q is refused before anything needs it odd.
  if (!primeSieve(component(pkc, RSA_P)) || !primeSieve(component(pkc, RSA_Q))) {
    return QUIL_ARGERROR_STR1;
  }
  // One missing exponent causes both to be recomputed, replacing the one that was supplied.
  if (BN_is_zero(component(pkc, RSA_E1)) || BN_is_zero(component(pkc, RSA_E2))) {
    status = completeExponents(pkc);
    if (statusError(status)) return status;
  }
  if (BN_is_zero(component(pkc, RSA_U))) {
    status = computeU(pkc);
    if (statusError(status)) return status;
  }
  // The swap has to precede getRSAMontgomery: montgomery[1] and montgomery[2] are built from p and
  // q as they stand, and checkRSAPrivateKeyComponents uses them for the primality tests.
  status = fixCRTvalues(pkc, true);
  if (statusOK(status)) status = getRSAMontgomery(pkc, true);
  if (statusOK(status)) status = setKeySizeFromModulus(pkc);
  if (statusOK(status)) status = checkRSAPrivateKeyComponents(pkc);
  if (statusOK(status)) status = finishKey(context, pkc, true);
  return status;
}

}  // namespace

int32_t checkRSAPublicKeyComponents(PkcInfo* pkcInfo) noexcept {
  const Bignum* n = component(pkcInfo, RSA_N);
  const Bignum* e = component(pkcInfo, RSA_E);
  const int32_t eBits = BN_num_bits(e);
  if (eBits < 1 || eBits > MAX_PKCSIZE_BITS) return QUIL_ERROR_INTERNAL;
  const int32_t nBytes = (BN_num_bits(n) + 7) / 8;
  // 63 to 125 bytes, that is 497 to 1000 bits, is reported as too weak; other lengths out of range
  // count as malformed.
  if (nBytes >= 63 && nBytes <= 125) return QUIL_ERROR_NOSECURE;
  if (nBytes < 126 || nBytes > MAX_PKCSIZE) return QUIL_ARGERROR_STR1;
  if (!primeSieve(n)) return QUIL_ARGERROR_STR1;
  // 17 .. 2^31 - 1
  if (e->top != 1 || BN_get_word(e) <= 16 || eBits > 31) return QUIL_ARGERROR_STR1;
  const uint32_t eValue = BN_get_word(e);
  if (eValue == 17 || eValue == 257 || eValue == 65537 || primeSieve(e)) return QUIL_OK;
  // 33 = 3 * 11 and 35 = 5 * 7 are composite, yet accepted as exponents by name.
  return eValue == 33 || eValue == 35 ? QUIL_OK : QUIL_ARGERROR_STR1;
}

int32_t checkRSAPrivateKeyComponents(PkcInfo* pkcInfo) noexcept {
  const Bignum* n = component(pkcInfo, RSA_N);
  const Bignum* d = component(pkcInfo, RSA_D);
  const Bignum* p = component(pkcInfo, RSA_P);
  const Bignum* q = component(pkcInfo, RSA_Q);
  // The cheap structural checks come first, so that a malformed key costs no exponentiation.
  if (BN_ucmp(p, q) <= 0) return QUIL_ERROR_INTERNAL;
  // work is temporaries[0], which productIsOne overwrites, so both uses of it finish before the
  // inverse checks below. As p > q is already established, p - q is positive.
  Bignum* work = &pkcInfo->temporaries[0];
  if (!bnOK(BN_mul(work, p, q, &pkcInfo->bnCtx))) return QUIL_ERROR_FAILED;
  if (BN_ucmp(work, n) != 0) return QUIL_ARGERROR_STR1;
  if (!bnOK(BN_sub(work, p, q))) return QUIL_ERROR_FAILED;
  // A difference of 2^128 has 129 bits and passes; 2^128 - 1 has 128 and is refused.
  if (BN_num_bits(work) < MIN_PRIME_DISTANCE_BITS) return QUIL_ARGERROR_STR1;
  int32_t status = checkPrime(pkcInfo, p, &pkcInfo->montgomery[1]);
  if (statusOK(status)) status = checkPrime(pkcInfo, q, &pkcInfo->montgomery[2]);
  if (statusError(status)) return status;
  // d is optional, since the CRT values suffice for the private operation; it is checked only when
  // present.
  if (!BN_is_zero(d)) {
    if (BN_ucmp(d, p) <= 0 || BN_ucmp(d, q) <= 0) return QUIL_ARGERROR_STR1;
    status = checkExponentInverse(pkcInfo, d, p);
    if (statusOK(status)) status = checkExponentInverse(pkcInfo, d, q);
    if (statusError(status)) return status;
  }
  bool isOne = false;
  // Confirms u as the inverse of q mod p, whether it was supplied or computed. For p = 11, q = 5,
  // u = 9: 45 mod 11 = 1.
  status = productIsOne(pkcInfo, q, component(pkcInfo, RSA_U), p, &isOne);
  if (statusError(status)) return status;
  if (!isOne) return QUIL_ARGERROR_STR1;
  if (BN_ucmp(component(pkcInfo, RSA_E1), p) >= 0 ||
      BN_ucmp(component(pkcInfo, RSA_E2), q) >= 0 ||
      BN_ucmp(component(pkcInfo, RSA_U), p) >= 0) {
    return QUIL_ARGERROR_STR1;
  }
  const uint32_t e = BN_get_word(component(pkcInfo, RSA_E));
  if (exponentDividesPredecessor(p, e) || exponentDividesPredecessor(q, e)) {
    return QUIL_ARGERROR_STR1;
  }
  return QUIL_OK;
}

int32_t fixCRTvalues(PkcInfo* pkcInfo, bool fix) noexcept {
  Bignum* p = component(pkcInfo, RSA_P);
  Bignum* q = component(pkcInfo, RSA_Q);
  const int32_t order = BN_ucmp(p, q);
  if (order > 0) return QUIL_OK;
  // Equal primes cannot be ordered, and q would have no inverse modulo p.
  if (order == 0) return QUIL_ERROR_INTERNAL;
  BN_swap(p, q);
  if (fix) {
    BN_swap(component(pkcInfo, RSA_E1), component(pkcInfo, RSA_E2));
    // The modulus of the inverse has changed with the swap. For p = 5, q = 11, u is 1; after the
    // swap it is 5^-1 mod 11 = 9.
    const int32_t status = computeU(pkcInfo);
    if (statusError(status)) return status;
  }
  return BN_ucmp(p, q) > 0 ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

int32_t getRSAMontgomery(PkcInfo* pkcInfo, bool isPrivateKey) noexcept {
  const int32_t count = isPrivateKey ? 3 : 1;
  // The position here fixes the slot: montgomery[0] is for n, [1] for p, [2] for q. A public key
  // stops after n.
  constexpr int32_t kModuli[] = {RSA_N, RSA_P, RSA_Q};
  for (int32_t i = 0; i < count; i++) {
    BN_MONT_CTX_free(&pkcInfo->montgomery[i]);
    if (!bnOK(BN_MONT_CTX_set(&pkcInfo->montgomery[i], component(pkcInfo, kModuli[i]),
                        &pkcInfo->bnCtx))) {
      return QUIL_ERROR_FAILED;
    }
  }
  return QUIL_OK;
}

int32_t initCheckRSAkey(ContextInfo* context) noexcept {
  if (context == nullptr || context->ctxType != CTXTYPE_PKC || context->typeInfo == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  PkcInfo* pkc = pkcInfo(context);
  if (BN_is_zero(component(pkc, RSA_N)) || BN_is_zero(component(pkc, RSA_E))) {
    return QUIL_ARGERROR_STR1;
  }
  // Without the public-only flag the key is treated as private, so missing primes are an error and
  // not a reason to fall back to the public path.
  if (!hasContextFlag(context, CTXFLAG_PUBLIC_ONLY)) return checkPrivateKey(context, pkc);
  // The sieve in this check refuses an even n before a Montgomery context, which needs an odd
  // modulus, is built.
  int32_t status = checkRSAPublicKeyComponents(pkc);
  if (statusOK(status)) status = getRSAMontgomery(pkc, false);
  if (statusOK(status)) status = setKeySizeFromModulus(pkc);
  if (statusOK(status)) status = finishKey(context, pkc, false);
  return status;
}

}  // namespace qv

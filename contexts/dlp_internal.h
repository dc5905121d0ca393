// Shared by the discrete-log files of contexts/ (Diffie-Hellman, DSA, Elgamal): sizes, domain
// parameter and key generation, the key checks, the component load, the value-pair codec, the
// built-in test key and object-less contexts for the pairwise and self-tests.
#pragma once

#include <cstdint>

#include "contexts/pkc_numbers.h"

namespace qv {

inline constexpr int32_t DLP_MIN_KEYSIZE_BITS = 1008;
inline constexpr int32_t DLP_MAX_KEYSIZE_BITS = 4096;
inline constexpr int32_t DLP_MIN_PUBLIC_BYTES = 125;
inline constexpr int32_t DSA_MIN_HASH_BYTES = 20;
inline constexpr int32_t DSA_MAX_HASH_BYTES = 64;

// Private-value size (and generated q size for DH and Elgamal) for a modulus of bits bits;
// QUIL_ERROR_INTERNAL outside 1008..4096.
[[nodiscard]] int32_t getDLPexpSize(int32_t bits) noexcept;
// The FIPS 186-4 (L, N) pair a DSA request of bits gets: the largest L not above it.
[[nodiscard]] int32_t getDSAdomainSizes(int32_t bits, int32_t* pBits, int32_t* qBits) noexcept;

// The domain parameters in use: the built-in group's when one is set, else the context's own.
[[nodiscard]] const Bignum* dlpParamP(const PkcInfo* pkc) noexcept;
[[nodiscard]] const Bignum* dlpParamG(const PkcInfo* pkc) noexcept;
[[nodiscard]] const Bignum* dlpParamQ(const PkcInfo* pkc) noexcept;

// r = base^exponent mod p for a secret exponent (marked BN_FLAG_CONSTTIME for the big-number
// path), as BN_mod_exp_mont gives it: TRUE_WORD or FALSE_WORD. Takes the fixed-length IFMA
// kernel where it is in use and takes p's length.
[[nodiscard]] int32_t dlpSecretPower(Bignum* r, const Bignum* base, const Bignum* exponent,
                                     const Bignum* p, BignumCtx* ctx,
                                     const MontgomeryCtx* mont) noexcept;

[[nodiscard]] int32_t generateDLPkey(ContextInfo* context, int32_t bits) noexcept;
[[nodiscard]] int32_t initCheckDLPkey(ContextInfo* context, bool noQ) noexcept;
[[nodiscard]] int32_t checkDLPDomainParameters(PkcInfo* pkc, bool noQ, bool full) noexcept;
[[nodiscard]] int32_t checkDLPPublicKey(PkcInfo* pkc, bool noQ) noexcept;
[[nodiscard]] int32_t checkDLPPrivateKey(PkcInfo* pkc) noexcept;
// x of q's size (or, without q, of getDLPexpSize(bits(p))), and y = g^x mod p.
[[nodiscard]] int32_t generateDLPPrivateValue(PkcInfo* pkc) noexcept;
[[nodiscard]] int32_t generateDLPPublicValue(PkcInfo* pkc) noexcept;
// x is a secret: every exponentiation with it takes the fixed-window path.
inline void markPrivateValue(PkcInfo* pkc) noexcept {
  if (!BN_is_zero(&pkc->components[DLP_X])) pkc->components[DLP_X].flags |= BN_FLAG_CONSTTIME;
}
// p, q and g of order q: Lim-Lee (p = 2 q prod(p_i) + 1, of about pBits bits), or with fipsSizes
// p of exactly pBits bits as FIPS 186-4 sizes it.
[[nodiscard]] int32_t generateDLPPublicValues(PkcInfo* pkc, int32_t pBits, int32_t qBits,
                                              bool fipsSizes) noexcept;

// The initKeyFunction shared by the three capabilities: a DlpKeyComponents record, or none to
// check the numbers already loaded.
[[nodiscard]] int32_t dlpInitKey(ContextInfo* context, const void* key, int32_t keyLength) noexcept;
// The generateKeyFunction shared by the three, with the algorithm's pairwise test after it.
[[nodiscard]] int32_t dlpGenerateKey(ContextInfo* context, int32_t keySizeBits) noexcept;

// The (r, s) pair codec of DSA signatures and Elgamal ciphertexts.
[[nodiscard]] int32_t encodeDLValues(uint8_t* buffer, int32_t bufferSize, int32_t* length,
                                     const Bignum* r, const Bignum* s, int32_t format) noexcept;
[[nodiscard]] int32_t decodeDLValues(const uint8_t* data, int32_t length, Bignum* r, Bignum* s,
                                     const Bignum* upperBound, int32_t format) noexcept;
// Installs the codec in the context's slots when they are still empty.
void installDLValuesCodec(PkcInfo* pkc) noexcept;

// FIPS 186-4 4.6: the leftmost min(N, 8 * length) bits of the hash as a number, zero-led and
// all-zero values included.
[[nodiscard]] int32_t hashToBignum(Bignum* h, const void* hash, int32_t hashLength,
                                   const Bignum* q) noexcept;

// The capability functions the pairwise and self-tests call directly.
[[nodiscard]] int32_t dhEncrypt(ContextInfo* context, void* buffer, int32_t length) noexcept;
[[nodiscard]] int32_t dhDecrypt(ContextInfo* context, void* buffer, int32_t length) noexcept;
[[nodiscard]] int32_t dsaSign(ContextInfo* context, void* buffer, int32_t length) noexcept;
// The signing core with k already drawn (k is consumed): the constant-time part of dsaSign.
[[nodiscard]] int32_t dsaSignValues(PkcInfo* pkc, const DlpParams* params, Bignum* k, Bignum* r,
                                    Bignum* s) noexcept;
[[nodiscard]] int32_t dsaSigCheck(ContextInfo* context, void* buffer, int32_t length) noexcept;
[[nodiscard]] int32_t elgamalEncrypt(ContextInfo* context, void* buffer, int32_t length) noexcept;
[[nodiscard]] int32_t elgamalDecrypt(ContextInfo* context, void* buffer, int32_t length) noexcept;

[[nodiscard]] bool dhPairwiseTest(ContextInfo* context) noexcept;
[[nodiscard]] bool dsaPairwiseTest(ContextInfo* context) noexcept;
[[nodiscard]] bool elgamalPairwiseTest(ContextInfo* context, bool freshK) noexcept;

// The fixed test values.
[[nodiscard]] int32_t getDSASelfTestK(Bignum* k) noexcept;
[[nodiscard]] int32_t getElgamalSelfTestK(Bignum* k) noexcept;

// The capability record of one of the three: the shared key hooks and the algorithm's actions.
struct DlpActions {
  SelfTestFunction selfTest;
  CryptFunction encrypt, decrypt, sign, sigCheck;
};
[[nodiscard]] constexpr CapabilityInfo makeDlpCapability(int32_t algo, const char* name,
                                                         int32_t nameLength, int32_t keySize,
                                                         const DlpActions& actions) noexcept {
  CapabilityInfo info{};
  info.algo = algo;
  info.algoName = name;
  info.algoNameLen = nameLength;
  info.minKeySize = 126;
  info.keySize = keySize;
  info.maxKeySize = MAX_PKCSIZE;
  info.selfTestFunction = actions.selfTest;
  info.getInfoFunction = getDefaultInfo;
  info.initKeyFunction = dlpInitKey;
  info.generateKeyFunction = dlpGenerateKey;
  info.encryptFunction = actions.encrypt;
  info.decryptFunction = actions.decrypt;
  info.signFunction = actions.sign;
  info.sigCheckFunction = actions.sigCheck;
  return info;
}

// The built-in key checked on a fresh object-less context, then test(context); with alterSlot
// (>= 0) a flipped word of that component must then fail the key checksum. 0 or FAILED.
using DlpKeyTest = bool (*)(ContextInfo* context);
[[nodiscard]] int32_t runDlpSelfTest(const CapabilityInfo* capability, bool sideChannel,
                                     DlpKeyTest test, int32_t alterSlot) noexcept;

// An object-less DLP context over heap storage.
struct DlpStaticContext {
  ContextInfo context;
  PkcInfo* pkc;
};
[[nodiscard]] int32_t openDlpStaticContext(DlpStaticContext* dlp,
                                           const CapabilityInfo* capability) noexcept;
void closeDlpStaticContext(DlpStaticContext* dlp) noexcept;
// The built-in 1024/160 key into the context's slots (not yet checked).
[[nodiscard]] int32_t loadDLPSelfTestKey(DlpStaticContext* dlp) noexcept;

}  // namespace qv

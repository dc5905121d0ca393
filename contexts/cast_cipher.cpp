// CAST-128 through libcrypto's CAST functions (deprecated in OpenSSL 3: kept in this file). The
// schedule is built from the key's real length, so keys of up to 80 bits get RFC 2144's 12 rounds
// and interoperate; userKey still holds the key zero-padded.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/cast.h>

#include <cstring>
#include <iterator>

#include "contexts/ctx_internal.h"

namespace qv {

namespace {

[[nodiscard]] CAST_KEY* castKey(const ContextInfo* context) noexcept {
  return static_cast<CAST_KEY*>(convInfo(context)->keyState);
}

// The slot takes RFC 2144's whole range (40 to 128 bits); the record's minimum is 8 bytes.
int32_t castInitKey(ContextInfo* context, const void* key, int32_t keyLength) noexcept {
  if (!isConvContext(context) || key == nullptr || keyLength < 5 || keyLength > 16) {
    return QUIL_ERROR_INTERNAL;
  }
  ConvInfo* conv = convInfo(context);
  copyUserKey(conv->userKey, &conv->userKeyLength, key, keyLength);
  CAST_set_key(castKey(context), keyLength, conv->userKey);
  return QUIL_OK;
}

void castBlock(const void* keyState, uint8_t* block, bool decrypt) {
  CAST_ecb_encrypt(block, block, static_cast<const CAST_KEY*>(keyState),
                   decrypt ? CAST_DECRYPT : CAST_ENCRYPT);
}
void castEncryptBlock(const void* keyState, uint8_t* block) { castBlock(keyState, block, false); }

int32_t castEcb(ContextInfo* context, void* buffer, int32_t length, bool decrypt) noexcept {
  if (!isConvContext(context)) return QUIL_ERROR_INTERNAL;
  return ecb64Crypt(convInfo(context)->keyState, castBlock, static_cast<uint8_t*>(buffer), length,
                    decrypt);
}

// The CBC function writes a whole block for a partial tail: it only ever sees whole blocks.
int32_t castCbc(ContextInfo* context, void* buffer, int32_t length, bool decrypt) noexcept {
  if (!isConvContext(context) || buffer == nullptr || !isValidDataLength(length)) {
    return QUIL_ERROR_INTERNAL;
  }
  if (length % 8 != 0) return QUIL_ERROR_FAILED;
  auto* data = static_cast<uint8_t*>(buffer);
  CAST_cbc_encrypt(data, data, static_cast<long>(length), castKey(context),
                   convInfo(context)->currentIV, decrypt ? CAST_DECRYPT : CAST_ENCRYPT);
  return QUIL_OK;
}

int32_t castCfb(ContextInfo* context, void* buffer, int32_t length, bool decrypt) noexcept {
  if (!isConvContext(context)) return QUIL_ERROR_INTERNAL;
  return cfb64Crypt(convInfo(context), castEncryptBlock, static_cast<uint8_t*>(buffer), length,
                    decrypt);
}

int32_t castGetInfo(int32_t kind, ContextInfo* context, void* data, int32_t length) noexcept {
  return getInfoWithStateSize(sizeof(CAST_KEY), kind, context, data, length);
}

// RFC 2144 Appendix B.1, the 128-bit key.
constexpr CipherKatRow kCastKat[] = {
    {"0123456712345678234567893456789a", "0123456789abcdef", "238b4fe5847e44b2"},
};

int32_t castSelfTest() noexcept {
  return runCipherKat(getCASTCapability(), kCastKat, static_cast<int32_t>(std::size(kCastKat)));
}

constexpr CapabilityInfo kCAST = makeCipherRecord(
    QUIL_ALGO_CAST, 8, "CAST-128", 8, 8, 16, 16,
    cipherSlots<castEcb, castCbc, castCfb>(castSelfTest, castGetInfo, nullptr, initGenericParams,
                                           castInitKey));

}  // namespace

const CapabilityInfo* getCASTCapability() noexcept { return &kCAST; }

const CipherKatRow* getCASTKatRows(int32_t* count) noexcept {
  *count = static_cast<int32_t>(std::size(kCastKat));
  return kCastKat;
}

}  // namespace qv

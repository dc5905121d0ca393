// AES as a context capability over the EVP engine: ECB, CBC and CFB-128, FIPS 197 with the modes
// of SP 800-38A. The chaining value and CFB position live in the key state, so every call ends by
// renewing keyStateChecksum.
#include <cstring>
#include <iterator>

#include "contexts/aes_engine.h"
#include "contexts/ctx_internal.h"

namespace qv {

namespace {

// Connects AES to the context layer: its handlers check the context, pass the work to the EVP
// engine held in conv->keyState and copy the results back. A key goes in through aesInitKey, an IV
// through aesInitParams, and data through aesCrypt, which works in place. The engine's chain and
// position are the working state, and conv->currentIV and conv->ivCount mirror them after each
// aesCrypt. The capability record ties the handlers together, and aesSelfTest runs its known
// answers through that same record.
[[nodiscard]] AesEngine* aesEngine(const ContextInfo* context) noexcept {
  return static_cast<AesEngine*>(convInfo(context)->keyState);
}

[[nodiscard]] bool isAesContext(const ContextInfo* context) noexcept {
  // Key state must lie on a 16-byte boundary, the same alignment that aesGetInfo reports to
  // whoever allocates it.
  return isConvContext(context) &&
         (reinterpret_cast<uintptr_t>(convInfo(context)->keyState) & 15) == 0;
}

int32_t aesInitKey(ContextInfo* context, const void* key, int32_t keyLength) noexcept {
  // This is only a coarse range. A length such as 20 passes here and is refused by
  // aesEngineSetKey, which takes just 16, 24 and 32.
  if (!isAesContext(context) || key == nullptr || keyLength < 8 || keyLength > 32) {
    return QUIL_ERROR_INTERNAL;
  }
  ConvInfo* conv = convInfo(context);
  copyUserKey(conv->userKey, &conv->userKeyLength, key, keyLength);
  const int32_t status = aesEngineSetKey(aesEngine(context), conv->userKey, keyLength, conv->mode);
  if (statusError(status)) {
    // A refused key leaves nothing behind.
    std::memset(conv->userKey, 0, sizeof(conv->userKey));
    conv->userKeyLength = 0;
  }
  return status;
}

// A new IV restarts the chain, and CFB at a block boundary.
int32_t aesInitParams(ContextInfo* context, int32_t kind, const void* data,
                      int32_t value) noexcept {
  if (!isAesContext(context) || kind < INITPARAM_MODE || kind > INITPARAM_AAD) {
    return QUIL_ERROR_INTERNAL;
  }
  ConvInfo* conv = convInfo(context);
  // Setting an IV ends by renewing the checksum, which would cover up earlier damage to the key
  // state, so the old state is verified first.
  if (kind == INITPARAM_IV && conv->keyStateSize > 0 &&
      keyStateChecksum(conv->keyState, conv->keyStateSize) != conv->keyStateChecksum) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t status = initGenericParams(context, kind, data, value);
  // Other kinds of parameter end here, because they don't touch the engine's record and need no
  // new checksum.
  if (statusError(status) || kind != INITPARAM_IV) return status;
  // The engine takes its IV from conv->currentIV, so this has to come after the generic handler
  // has succeeded.
  aesEngineSetIV(aesEngine(context), conv->currentIV);
  renewKeyStateChecksum(conv);
  return QUIL_OK;
}

// Does the work behind the three mode functions and transforms buffer in place. The mode comes
// from the function called, not from conv->mode.
[[nodiscard]] int32_t aesCrypt(ContextInfo* context, void* buffer, int32_t length, int32_t mode,
                               bool decrypt) noexcept {
  if (!isAesContext(context) || buffer == nullptr || !isValidDataLength(length)) {
    return QUIL_ERROR_INTERNAL;
  }
  ConvInfo* conv = convInfo(context);
  AesEngine* engine = aesEngine(context);
  const int32_t status =
      aesEngineCrypt(engine, mode, decrypt, static_cast<uint8_t*>(buffer), length);
  // Chain and position are copied out whatever the status, so the context keeps showing what the
  // engine holds. After 20 bytes of CFB from a fresh IV, ivCount is 4.
  std::memcpy(conv->currentIV, engine->chain, AES_BLOCKSIZE);
  conv->ivCount = engine->position;
  renewKeyStateChecksum(conv);
  return status;
}

// This and the next two functions fix the mode, so that each fits a slot of the capability record.
int32_t aesEcb(ContextInfo* c, void* b, int32_t n, bool decrypt) noexcept {
  return aesCrypt(c, b, n, QUIL_MODE_ECB, decrypt);
}
int32_t aesCbc(ContextInfo* c, void* b, int32_t n, bool decrypt) noexcept {
  return aesCrypt(c, b, n, QUIL_MODE_CBC, decrypt);
}
int32_t aesCfb(ContextInfo* c, void* b, int32_t n, bool decrypt) noexcept {
  return aesCrypt(c, b, n, QUIL_MODE_CFB, decrypt);
}

int32_t aesEnd(ContextInfo* context) noexcept {
  if (!isAesContext(context)) return QUIL_ERROR_INTERNAL;
  aesEngineRelease(aesEngine(context));
  return QUIL_OK;
}

// Sizes are asked before a context exists; the ICV is refused for a valid context.
int32_t aesGetInfo(int32_t kind, ContextInfo* context, void* data, int32_t length) noexcept {
  switch (kind) {
    case INFO_STATE_SIZE:
      // These two questions have fixed answers, and asking them with a context is an error.
      return context == nullptr ? writeInfoValue(data, length, sizeof(AesEngine))
                                : QUIL_ERROR_INTERNAL;
    case INFO_STATE_ALIGNMENT:
      return context == nullptr ? writeInfoValue(data, length, 16) : QUIL_ERROR_INTERNAL;
    case INFO_ICV:
      return context != nullptr ? getDefaultInfo(kind, context, data, length)
                                : QUIL_ERROR_INTERNAL;
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

// FIPS 197 Appendix C.1 to C.3.
constexpr CipherKatRow kAesKat[] = {
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
};

// The primitive must give the same result on 16-byte-aligned and unaligned data.
[[nodiscard]] int32_t aesAlignmentCheck() noexcept {
  uint8_t key[32], plaintext[AES_BLOCKSIZE], ciphertext[AES_BLOCKSIZE];
  int32_t keyLength = 0, length = 0;
  if (!decodeHex(kAesKat[0].keyHex, key, sizeof(key), &keyLength) ||
      !decodeHex(kAesKat[0].plaintextHex, plaintext, sizeof(plaintext), &length) ||
      !decodeHex(kAesKat[0].ciphertextHex, ciphertext, sizeof(ciphertext), &length)) {
    return QUIL_ERROR_FAILED;
  }
  AesEngine engine{};
  // The spare byte leaves room to shift a block by one from the aligned start.
  alignas(16) uint8_t buffer[2 * AES_BLOCKSIZE + 1];
  int32_t status = aesEngineSetKey(&engine, key, keyLength, QUIL_MODE_ECB);
  // Offset 0 tests aligned data and offset 1 unaligned data. The plaintext is copied in again each
  // round because encryption overwrites it.
  for (int32_t offset = 0; offset <= 1 && statusOK(status); offset++) {
    std::memcpy(buffer + offset, plaintext, AES_BLOCKSIZE);
    status = aesEngineCrypt(&engine, QUIL_MODE_ECB, false, buffer + offset, AES_BLOCKSIZE);
    if (statusOK(status) && std::memcmp(buffer + offset, ciphertext, AES_BLOCKSIZE) != 0) {
      status = QUIL_ERROR_FAILED;
    }
  }
  // The EVP contexts have to be freed before the record is wiped, since wiping loses the only
  // pointers to them.
  aesEngineRelease(&engine);
  std::memset(&engine, 0, sizeof(engine));
  return statusOK(status) ? QUIL_OK : QUIL_ERROR_FAILED;
}

int32_t aesSelfTest() noexcept {
  // The engine is tested directly first; the known answers then go through the capability's own
  // handlers.
  const int32_t status = aesAlignmentCheck();
  if (statusError(status)) return status;
  return runCipherKat(getAESCapability(), kAesKat, static_cast<int32_t>(std::size(kAesKat)));
}

constexpr CapabilityInfo kAES = makeCipherRecord(
    QUIL_ALGO_AES, 16, "AES", 3, 16, 16, 32,
    cipherSlots<aesEcb, aesCbc, aesCfb>(aesSelfTest, aesGetInfo, aesEnd, aesInitParams,
                                        aesInitKey));

}  // namespace

const CapabilityInfo* getAESCapability() noexcept { return &kAES; }

// Hands out the static table itself, so the rows stay valid for the whole run and must not be
// freed.
const CipherKatRow* getAESKatRows(int32_t* count) noexcept {
  *count = static_cast<int32_t>(std::size(kAesKat));
  return kAesKat;
}

}  // namespace qv

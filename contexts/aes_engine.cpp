// AES over EVP with the chaining state kept in our own record (see aes_engine.h).
#include "contexts/aes_engine.h"

#include <openssl/evp.h>

#include <cstring>

#include "contexts/ctx_internal.h"

namespace qv {

namespace {

// Runs AES through EVP while the record itself holds the key, chaining value and CFB position.
// aesEngineSetKey comes first, aesEngineSetIV before chained data, then aesEngineCrypt, which gets
// a cached EVP context from contextFor for each direction. These contexts are only a cache: they
// can be rebuilt from the record, so a byte copy of it keeps working. The home field shows whether
// the record still sits where its contexts were made, and so whether it may free them.
[[nodiscard]] const EVP_CIPHER* cipherFor(int32_t mode, int32_t keyLength) noexcept {
  const int32_t size = keyLength == 16 ? 0 : keyLength == 24 ? 1 : keyLength == 32 ? 2 : -1;
  if (size < 0) return nullptr;
  switch (mode) {
    case QUIL_MODE_ECB: {
      const EVP_CIPHER* ciphers[] = {EVP_aes_128_ecb(), EVP_aes_192_ecb(), EVP_aes_256_ecb()};
      return ciphers[size];
    }
    case QUIL_MODE_CBC: {
      const EVP_CIPHER* ciphers[] = {EVP_aes_128_cbc(), EVP_aes_192_cbc(), EVP_aes_256_cbc()};
      return ciphers[size];
    }
    case QUIL_MODE_CFB: {
      const EVP_CIPHER* ciphers[] = {EVP_aes_128_cfb128(), EVP_aes_192_cfb128(),
                                     EVP_aes_256_cfb128()};
      return ciphers[size];
    }
    default:
      return nullptr;
  }
}

void freeOwnContexts(AesEngine* engine) noexcept {
  for (int32_t i = 0; i < 2; i++) {
    // Contexts are freed only if home points back to this record. In a copied or zeroed record it
    // doesn't, and the pointers are just dropped.
    if (engine->home == engine && engine->evp[i] != nullptr) {
      EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(engine->evp[i]));
    }
    engine->evp[i] = nullptr;
    engine->evpMode[i] = 0;
    engine->evpChainKnown[i] = FALSE_WORD;
  }
  engine->home = engine;
}

// Makes sure the cached context of one direction belongs to this record and has the mode's key
// schedule; only a copied record or a mode change pays for a key set-up here.
[[nodiscard]] EVP_CIPHER_CTX* contextFor(AesEngine* engine, int32_t mode, int32_t direction) {
  if (engine->home != engine) {
    // A copy: the cached contexts are the original's, never ours to use or free.
    engine->evp[0] = engine->evp[1] = nullptr;
    engine->evpMode[0] = engine->evpMode[1] = 0;
    engine->evpChainKnown[0] = engine->evpChainKnown[1] = FALSE_WORD;
    engine->home = engine;
  }
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(engine->evp[direction]);
  // A cached context is good only for the mode it was keyed for. An evpMode of 0 marks one without
  // a usable key schedule.
  if (ctx != nullptr && engine->evpMode[direction] == mode) return ctx;
  const EVP_CIPHER* cipher = cipherFor(mode, engine->keyLength);
  if (cipher == nullptr) return nullptr;
  if (ctx == nullptr) {
    ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return nullptr;
    // Stored before the key set-up, so that a context whose set-up fails is still found and freed
    // by freeOwnContexts.
    engine->evp[direction] = ctx;
  }
  // The mode is cleared until the set-up succeeds; otherwise a failed one would leave a
  // half-prepared context looking ready for the next call.
  engine->evpMode[direction] = 0;
  engine->evpChainKnown[direction] = FALSE_WORD;
  const int enc = direction == 0 ? 1 : 0;
  // Padding has to be off: with it, EVP holds back the last block when decrypting, and the output
  // length would not match the input.
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, engine->key, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    return nullptr;
  }
  engine->evpMode[direction] = mode;
  return ctx;
}

// CBC's next chaining value is the last ciphertext block, so it is taken from the data rather
// than asked of EVP, and the EVP context's own IV is reloaded only when it isn't ours already.
[[nodiscard]] int32_t cbcCrypt(AesEngine* engine, EVP_CIPHER_CTX* ctx, int32_t direction,
                               uint8_t* buffer, int32_t length) noexcept {
  // Both directions share engine->chain, but each EVP context has its own IV. Decrypting after
  // encrypting therefore finds a different value here and reloads it, while a run of calls in one
  // direction does not.
  if (engine->evpChainKnown[direction] != TRUE_WORD ||
      std::memcmp(engine->evpChain[direction], engine->chain, AES_BLOCKSIZE) != 0) {
    engine->evpChainKnown[direction] = FALSE_WORD;
    // Null cipher and key keep the existing key schedule, and -1 keeps the direction, so only the
    // IV changes.
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, engine->chain, -1) != 1) {
      return QUIL_ERROR_FAILED;
    }
  }
  uint8_t lastCipherBlock[AES_BLOCKSIZE];
  const bool decrypt = direction == 1;
  // Decryption works in place and destroys the ciphertext, so its last block is saved beforehand;
  // for 48 bytes that is bytes 32 to 47. When encrypting, that block exists only afterwards.
  if (decrypt) std::memcpy(lastCipherBlock, buffer + length - AES_BLOCKSIZE, AES_BLOCKSIZE);
  int outLength = 0;
  if (EVP_CipherUpdate(ctx, buffer, &outLength, buffer, length) != 1 || outLength != length) {
    engine->evpChainKnown[direction] = FALSE_WORD;
    return QUIL_ERROR_FAILED;
  }
  if (!decrypt) std::memcpy(lastCipherBlock, buffer + length - AES_BLOCKSIZE, AES_BLOCKSIZE);
  std::memcpy(engine->chain, lastCipherBlock, AES_BLOCKSIZE);
  std::memcpy(engine->evpChain[direction], lastCipherBlock, AES_BLOCKSIZE);
  engine->evpChainKnown[direction] = TRUE_WORD;
  return QUIL_OK;
}

}  // namespace

// Replaces the key and prepares both directions at once, so a key that EVP refuses fails here and
// not at the first data. The chain and position are left alone. key must not point into
// engine->key, which is cleared before the copy.
int32_t aesEngineSetKey(AesEngine* engine, const uint8_t* key, int32_t keyLength,
                        int32_t mode) noexcept {
  if (engine == nullptr || key == nullptr) return QUIL_ERROR_INTERNAL;
  // The old contexts hold the schedule of the old key, and contextFor would reuse them if the mode
  // stayed the same.
  freeOwnContexts(engine);
  std::memset(engine->key, 0, sizeof(engine->key));
  engine->keyLength = 0;
  if (keyLength != 16 && keyLength != 24 && keyLength != 32) return QUIL_ERROR_FAILED;
  std::memcpy(engine->key, key, static_cast<size_t>(keyLength));
  engine->keyLength = keyLength;
  // GCM has no capability here; an ECB schedule stands in until a real mode is chosen.
  const int32_t keyedMode = cipherFor(mode, keyLength) != nullptr ? mode : QUIL_MODE_ECB;
  if (contextFor(engine, keyedMode, 0) == nullptr || contextFor(engine, keyedMode, 1) == nullptr) {
    freeOwnContexts(engine);
    std::memset(engine->key, 0, sizeof(engine->key));
    engine->keyLength = 0;
    return QUIL_ERROR_FAILED;
  }
  return QUIL_OK;
}

void aesEngineSetIV(AesEngine* engine, const uint8_t iv[AES_BLOCKSIZE]) noexcept {
  std::memcpy(engine->chain, iv, AES_BLOCKSIZE);
  // Without this, CFB would go on in the middle of a block that belongs to the old IV.
  engine->position = 0;
}

int32_t aesEngineCrypt(AesEngine* engine, int32_t mode, bool decrypt, uint8_t* buffer,
                       int32_t length) noexcept {
  if (engine == nullptr || buffer == nullptr || !isValidDataLength(length) ||
      engine->keyLength == 0 || engine->position < 0 || engine->position >= AES_BLOCKSIZE) {
    return QUIL_ERROR_FAILED;
  }
  // ECB and CBC take whole blocks only; CFB may stop and resume at any byte.
  if (mode != QUIL_MODE_CFB && length % AES_BLOCKSIZE != 0) return QUIL_ERROR_FAILED;
  const int32_t direction = decrypt ? 1 : 0;
  EVP_CIPHER_CTX* ctx = contextFor(engine, mode, direction);
  if (ctx == nullptr) return QUIL_ERROR_FAILED;
  if (mode == QUIL_MODE_CBC) return cbcCrypt(engine, ctx, direction, buffer, length);
  if (mode == QUIL_MODE_CFB) {
    // Loading the IV makes EVP start at a block boundary, so the position has to be set after it.
    // If the last call ended 4 bytes into a block, this one goes on with the fifth.
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, engine->chain, -1) != 1 ||
        EVP_CIPHER_CTX_set_num(ctx, engine->position) != 1) {
      return QUIL_ERROR_FAILED;
    }
  }
  int outLength = 0;
  if (EVP_CipherUpdate(ctx, buffer, &outLength, buffer, length) != 1 || outLength != length) {
    return QUIL_ERROR_FAILED;
  }
  if (mode == QUIL_MODE_CFB) {
    // The state is taken back from EVP into the record, so the next call can resume from there,
    // even in a copy or in the other direction.
    const int position = EVP_CIPHER_CTX_get_num(ctx);
    if (EVP_CIPHER_CTX_get_updated_iv(ctx, engine->chain, AES_BLOCKSIZE) != 1 || position < 0 ||
        position >= AES_BLOCKSIZE) {
      return QUIL_ERROR_FAILED;
    }
    engine->position = position;
  }
  return QUIL_OK;
}

// Frees the EVP contexts but leaves the key bytes and chain, so wiping the record is a separate
// step that has to follow.
void aesEngineRelease(AesEngine* engine) noexcept {
  if (engine == nullptr) return;
  freeOwnContexts(engine);
}

// ---------------------------------------------------------------------------------------------
// The random pool's X9.17 generator: AES-128 ECB encryption over the same engine.

static_assert(sizeof(AesEngine) <= sizeof(AesEncryptKey) && alignof(AesEncryptKey) >= 16);

int32_t aesEncryptKeyInit(AesEncryptKey* key, const uint8_t* keyBytes, int32_t keyLength) noexcept {
  if (key == nullptr) return QUIL_ERROR_INTERNAL;
  auto* engine = reinterpret_cast<AesEngine*>(key->data);
  // Clearing first frees the contexts of an earlier key and gives aesEngineSetKey a zeroed record
  // to start from.
  aesEncryptKeyClear(key);
  return aesEngineSetKey(engine, keyBytes, keyLength, QUIL_MODE_ECB);
}

// Encrypts whole blocks in place, each on its own; a length that isn't a multiple of 16 fails.
int32_t aesEncryptBlocks(AesEncryptKey* key, uint8_t* buffer, int32_t length) noexcept {
  if (key == nullptr) return QUIL_ERROR_INTERNAL;
  auto* engine = reinterpret_cast<AesEngine*>(key->data);
  return aesEngineCrypt(engine, QUIL_MODE_ECB, false, buffer, length);
}

void aesEncryptKeyClear(AesEncryptKey* key) noexcept {
  if (key == nullptr) return;
  auto* engine = reinterpret_cast<AesEngine*>(key->data);
  // Contexts are released before the record is zeroed, and only if they are its own. A zeroed key
  // skips this step, so clearing twice does no harm.
  if (engine->home == engine) aesEngineRelease(engine);
  std::memset(key->data, 0, sizeof(key->data));
}

}  // namespace qv

// Triple DES through libcrypto's DES functions (deprecated in OpenSSL 3: kept in this file).
// Key loading always takes the checked schedule, which refuses weak and semi-weak keys; only the
// self-test, whose tables hold weak keys, uses the unchecked one, through its own record.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/des.h>

#include <cstring>

#include "contexts/ctx_internal.h"
#include "contexts/des_kat_tables.h"

namespace qv {

namespace {

// Plugs two-key and three-key Triple DES into the library's cipher slots. A key hook copies the
// user key into the context and expands it into three schedules; the ECB, CBC and CFB hooks then
// work on those schedules, so a key has to be loaded before any data is processed. ECB and CFB
// hand a single-block function to shared 64-bit mode helpers, while CBC calls libcrypto's own
// loop. Two capability records differ only in their key hook, and the self-test runs through the
// one that accepts weak keys.
struct Des3State {
  DES_key_schedule k1, k2, k3;
};

// The cast relies on keyState pointing at storage for a Des3State, and the context must already
// have passed isConvContext.
[[nodiscard]] Des3State* des3State(const ContextInfo* context) noexcept {
  return static_cast<Des3State*>(convInfo(context)->keyState);
}

// Expands 8 key bytes per DES schedule. A 24-byte key fills k1, k2 and k3; a 16-byte key fills two
// and reuses the first as the third, which gives K1-K2-K1 encryption.
[[nodiscard]] int32_t des3SetKey(ContextInfo* context, const void* key, int32_t keyLength,
                                 bool checked) noexcept {
  if (!isConvContext(context) || key == nullptr || keyLength < 8 || keyLength > 24) {
    return QUIL_ERROR_INTERNAL;
  }
  ConvInfo* conv = convInfo(context);
  Des3State* state = des3State(context);
  // Work goes on in the context's copy, because the parity step below rewrites key bytes and must
  // not touch the caller's buffer.
  copyUserKey(conv->userKey, &conv->userKeyLength, key, keyLength);
  DES_key_schedule* schedules[3] = {&state->k1, &state->k2, &state->k3};
  const int32_t parts = keyLength >= 17 ? 3 : 2;
  for (int32_t part = 0; part < parts; part++) {
    auto* block = reinterpret_cast<DES_cblock*>(conv->userKey + 8 * part);
    if (!checked) {
      DES_set_key_unchecked(block, schedules[part]);
      continue;
    }
    // Parity has to come first, since the checked setter also refuses bytes of even parity. For
    // example 0x11 has two bits set and becomes 0x10, while 0x10 stays as it is.
    DES_set_odd_parity(block);
    if (DES_set_key_checked(block, schedules[part]) != 0) {
      // An earlier part may already be expanded when a later one is refused, so all schedules and
      // the stored key are wiped and no half-loaded key stays behind.
      std::memset(state, 0, sizeof(Des3State));
      std::memset(conv->userKey, 0, sizeof(conv->userKey));
      conv->userKeyLength = 0;
      return QUIL_ARGERROR_STR1;
    }
  }
  if (parts == 2) state->k3 = state->k1;
  return QUIL_OK;
}

int32_t des3InitKey(ContextInfo* context, const void* key, int32_t keyLength) noexcept {
  return des3SetKey(context, key, keyLength, true);
}
int32_t des3InitKeyUnchecked(ContextInfo* context, const void* key, int32_t keyLength) noexcept {
  return des3SetKey(context, key, keyLength, false);
}

// Handles one 8-byte block in place. The casts are there because libcrypto's prototype takes
// non-const schedules, although it only reads them.
void des3Block(const void* keyState, uint8_t* block, bool decrypt) {
  const auto* state = static_cast<const Des3State*>(keyState);
  auto* data = reinterpret_cast<DES_cblock*>(block);
  DES_ecb3_encrypt(data, data, const_cast<DES_key_schedule*>(&state->k1),
                   const_cast<DES_key_schedule*>(&state->k2),
                   const_cast<DES_key_schedule*>(&state->k3), decrypt ? DES_DECRYPT : DES_ENCRYPT);
}
void des3EncryptBlock(const void* keyState, uint8_t* block) { des3Block(keyState, block, false); }

int32_t des3Ecb(ContextInfo* context, void* buffer, int32_t length, bool decrypt) noexcept {
  if (!isConvContext(context)) return QUIL_ERROR_INTERNAL;
  return ecb64Crypt(convInfo(context)->keyState, des3Block, static_cast<uint8_t*>(buffer), length,
                    decrypt);
}

// The EDE CBC function pads a partial block and writes past it, so it only ever sees whole
// blocks; a partial tail is refused rather than left in the clear.
int32_t des3Cbc(ContextInfo* context, void* buffer, int32_t length, bool decrypt) noexcept {
  if (!isConvContext(context) || buffer == nullptr || !isValidDataLength(length)) {
    return QUIL_ERROR_INTERNAL;
  }
  if (length % 8 != 0) return QUIL_ERROR_FAILED;
  ConvInfo* conv = convInfo(context);
  Des3State* state = des3State(context);
  auto* data = static_cast<uint8_t*>(buffer);
  // libcrypto writes the last ciphertext block back into currentIV, so a following call continues
  // the same chain.
  DES_ede3_cbc_encrypt(data, data, static_cast<long>(length), &state->k1, &state->k2, &state->k3,
                       reinterpret_cast<DES_cblock*>(conv->currentIV),
                       decrypt ? DES_DECRYPT : DES_ENCRYPT);
  return QUIL_OK;
}

int32_t des3Cfb(ContextInfo* context, void* buffer, int32_t length, bool decrypt) noexcept {
  if (!isConvContext(context)) return QUIL_ERROR_INTERNAL;
  return cfb64Crypt(convInfo(context), des3EncryptBlock, static_cast<uint8_t*>(buffer), length,
                    decrypt);
}

int32_t des3GetInfo(int32_t kind, ContextInfo* context, void* data, int32_t length) noexcept {
  return getInfoWithStateSize(sizeof(Des3State), kind, context, data, length);
}

int32_t des3SelfTest() noexcept {
  int32_t tableCount = 0;
  const DesKatTable* tables = getDesKatTables(&tableCount);
  for (int32_t t = 0; t < tableCount; t++) {
    const int32_t status = runDesKat(tables[t].rows, tables[t].count);
    if (statusError(status)) return status;
  }
  return QUIL_OK;
}

constexpr CipherSlots slotsWith(InitKeyFunction initKey) {
  return cipherSlots<des3Ecb, des3Cbc, des3Cfb>(des3SelfTest, des3GetInfo, nullptr,
                                                initGenericParams, initKey);
}
constexpr CapabilityInfo k3DES =
    makeCipherRecord(QUIL_ALGO_3DES, 8, "3DES", 4, 16, 24, 24, slotsWith(des3InitKey));
constexpr CapabilityInfo k3DESUnchecked =
    makeCipherRecord(QUIL_ALGO_3DES, 8, "3DES", 4, 16, 24, 24, slotsWith(des3InitKeyUnchecked));

}  // namespace

const CapabilityInfo* get3DESCapability() noexcept { return &k3DES; }
const CapabilityInfo* get3DESUncheckedCapability() noexcept { return &k3DESUnchecked; }

int32_t runDesKat(const DesKatRow* rows, int32_t count) noexcept {
  if (rows == nullptr || count < 1 || count > FAILSAFE_ITERATIONS_MED) return QUIL_ERROR_INTERNAL;
  alignas(16) Des3State state;
  int32_t status = QUIL_OK;
  for (int32_t i = 0; i < count && statusOK(status); i++) {
    uint8_t key[24];
    // With K in all three places, encrypt-decrypt-encrypt cancels down to one DES operation,
    // E(D(E(x))) = E(x), so single-DES vectors can test the triple code.
    for (int32_t part = 0; part < 3; part++) std::memcpy(key + 8 * part, rows[i].key, 8);
    status = testCipher(&k3DESUnchecked, &state, key, sizeof(key), rows[i].plaintext,
                        rows[i].ciphertext);
  }
  // The wipe sits after the loop so that a mismatch, which ends the loop early, passes through it
  // too.
  std::memset(&state, 0, sizeof(state));
  return status;
}

}  // namespace qv

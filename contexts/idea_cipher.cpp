// IDEA as a context capability: ECB, CBC and 64-bit CFB over our own primitive, with both
// schedules computed once per key.
#include <cstring>
#include <iterator>

#include "contexts/ctx_internal.h"
#include "contexts/idea_primitive.h"

namespace qv {

namespace {

// Encrypts and decrypts 8-byte blocks in place, using key schedules kept in the context's
// conversion state. The key has to be loaded first, as that fills both the encrypt and decrypt
// schedules. ECB and CFB hand a block function to shared helpers, while CBC runs its own loop and
// keeps its chaining value in the context, so a message may be spread over several calls.
[[nodiscard]] IdeaKey* ideaKey(const ContextInfo* context) noexcept {
  return static_cast<IdeaKey*>(convInfo(context)->keyState);
}

// Shorter keys are zero-padded to 16 bytes.
int32_t ideaInitKey(ContextInfo* context, const void* key, int32_t keyLength) noexcept {
  if (!isConvContext(context) || key == nullptr || keyLength < 8 || keyLength > 16) {
    return QUIL_ERROR_INTERNAL;
  }
  ConvInfo* conv = convInfo(context);
  copyUserKey(conv->userKey, &conv->userKeyLength, key, keyLength);
  // The schedules are built from the context's copy, not the caller's key, which may be shorter
  // than the 16 bytes IDEA uses.
  ideaSetKey(ideaKey(context), conv->userKey);
  return QUIL_OK;
}

// IDEA runs the same rounds both ways, so the direction only picks the schedule. The untyped key
// pointer fits the signature the shared helpers call.
void ideaBlock(const void* keyState, uint8_t* block, bool decrypt) {
  const auto* key = static_cast<const IdeaKey*>(keyState);
  ideaCryptBlock(decrypt ? key->decrypt : key->encrypt, block);
}
// CFB needs only the forward cipher: both directions encrypt the feedback and XOR the result with
// the data.
void ideaEncryptBlock(const void* keyState, uint8_t* block) { ideaBlock(keyState, block, false); }

int32_t ideaEcb(ContextInfo* context, void* buffer, int32_t length, bool decrypt) noexcept {
  if (!isConvContext(context)) return QUIL_ERROR_INTERNAL;
  return ecb64Crypt(convInfo(context)->keyState, ideaBlock, static_cast<uint8_t*>(buffer), length,
                    decrypt);
}

// Works in place and leaves the last ciphertext block in currentIV, so two calls of 8 bytes give
// the same result as one of 16.
int32_t ideaCbc(ContextInfo* context, void* buffer, int32_t length, bool decrypt) noexcept {
  if (!isConvContext(context) || buffer == nullptr || !isValidDataLength(length)) {
    return QUIL_ERROR_INTERNAL;
  }
  // There is no padding here, so a partial block such as 12 bytes is refused before any data is
  // changed.
  if (length % 8 != 0) return QUIL_ERROR_FAILED;
  ConvInfo* conv = convInfo(context);
  const IdeaKey* key = ideaKey(context);
  uint8_t* chain = conv->currentIV;
  auto* data = static_cast<uint8_t*>(buffer);
  for (int32_t offset = 0; offset < length; offset += 8) {
    uint8_t* block = data + offset;
    if (decrypt) {
      // Decryption overwrites the ciphertext, which the next block still needs as its chaining
      // value, so it is saved first.
      uint8_t cipherBlock[8];
      std::memcpy(cipherBlock, block, 8);
      ideaCryptBlock(key->decrypt, block);
      for (int32_t i = 0; i < 8; i++) block[i] ^= chain[i];
      std::memcpy(chain, cipherBlock, 8);
    } else {
      // The order is the reverse of decryption: XOR with the previous ciphertext, then encrypt,
      // and the result is the next chaining value.
      for (int32_t i = 0; i < 8; i++) block[i] ^= chain[i];
      ideaCryptBlock(key->encrypt, block);
      std::memcpy(chain, block, 8);
    }
  }
  return QUIL_OK;
}

int32_t ideaCfb(ContextInfo* context, void* buffer, int32_t length, bool decrypt) noexcept {
  if (!isConvContext(context)) return QUIL_ERROR_INTERNAL;
  return cfb64Crypt(convInfo(context), ideaEncryptBlock, static_cast<uint8_t*>(buffer), length,
                    decrypt);
}

// The state is a single IdeaKey, holding both schedules.
int32_t ideaGetInfo(int32_t kind, ContextInfo* context, void* data, int32_t length) noexcept {
  return getInfoWithStateSize(sizeof(IdeaKey), kind, context, data, length);
}

// The published IDEA validation rows (the first is the example of Lai's description of the
// cipher); each row also agrees with an independent implementation in the tests.
constexpr CipherKatRow kIdeaKat[] = {
    {"00010002000300040005000600070008", "0000000100020003", "11fbed2b01986de5"},
    {"00010002000300040005000600070008", "0102030405060708", "540e5fea18c2f8b1"},
    {"00010002000300040005000600070008", "0019324b647d96af", "9f0a0ab6e10ced78"},
    {"00010002000300040005000600070008", "f5202d5b9c671b08", "cf18fd7355e2c5c5"},
    {"00010002000300040005000600070008", "fae6d2beaa96826e", "85df52005608193d"},
    {"00010002000300040005000600070008", "0a141e28323c4650", "2f7de750212fb734"},
    {"00010002000300040005000600070008", "050a0f14191e2328", "7b7314925de59c09"},
    {"0005000a000f00140019001e00230028", "0102030405060708", "3ec04780beff6e20"},
    {"3a984e2000195db32ee501c8c47cea60", "0102030405060708", "97bcd8200780da86"},
    {"006400c8012c019001f4025802bc0320", "05320a6414c819fa", "65be87e7a2538aed"},
    {"9d4075c103bc322afb03e7be6ab30006", "0808080808080808", "f5db1ac45e5ef9f9"},
};

// Each row is a 16-byte key, a plaintext block and its ciphertext, all in hex.
int32_t ideaSelfTest() noexcept {
  return runCipherKat(getIDEACapability(), kIdeaKat, static_cast<int32_t>(std::size(kIdeaKat)));
}

// The block is 8 bytes, and the key sizes of 8 and 16 agree with the range ideaInitKey accepts.
constexpr CapabilityInfo kIDEA = makeCipherRecord(
    QUIL_ALGO_IDEA, 8, "IDEA", 4, 8, 16, 16,
    cipherSlots<ideaEcb, ideaCbc, ideaCfb>(ideaSelfTest, ideaGetInfo, nullptr, initGenericParams,
                                           ideaInitKey));

}  // namespace

const CapabilityInfo* getIDEACapability() noexcept { return &kIDEA; }

// Hands out the same static rows as the self-test uses; count must not be null.
const CipherKatRow* getIDEAKatRows(int32_t* count) noexcept {
  *count = static_cast<int32_t>(std::size(kIdeaKat));
  return kIdeaKat;
}

}  // namespace qv

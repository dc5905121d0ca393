// Helpers shared by the block ciphers: key copy, key-state checksum, ECB over 8-byte blocks and
// 64-bit CFB continued across calls.
#include <cstring>

#include "contexts/ctx_internal.h"

namespace qv {

// The caller must have checked keyLength, and userKey must have room for MAX_KEYSIZE bytes.
void copyUserKey(uint8_t* userKey, int32_t* userKeyLength, const void* key,
                 int32_t keyLength) noexcept {
  // When the key already lies in userKey, clearing the field first would erase it before the copy.
  if (key != userKey) {
    std::memset(userKey, 0, MAX_KEYSIZE);
    std::memcpy(userKey, key, static_cast<size_t>(keyLength));
  }
  *userKeyLength = keyLength;
}

int32_t keyStateChecksum(const void* state, int32_t length) noexcept {
  return checksumData(state, length);
}

void renewKeyStateChecksum(ConvInfo* conv) noexcept {
  if (conv->keyStateSize > 0) {
    conv->keyStateChecksum = keyStateChecksum(conv->keyState, conv->keyStateSize);
  }
}

int32_t ecb64Crypt(const void* keyState, BlockCryptFunction cryptBlock, uint8_t* buffer,
                   int32_t length, bool decrypt) noexcept {
  if (buffer == nullptr || !isValidDataLength(length)) return QUIL_ERROR_INTERNAL;
  const int32_t blocks = length / 8;
  // The division rounds down: 20 bytes give two blocks, and fewer than 8 give none but still
  // succeed.
  for (int32_t i = 0; i < blocks; i++) cryptBlock(keyState, buffer + 8 * i, decrypt);
  return QUIL_OK;
}

// currentIV does double duty: positions below ivCount hold ciphertext for the next block's input,
// the rest hold unused key stream. With ivCount 5 and 10 bytes, 3 bytes use up the old stream, one
// new block covers the other 7, and ivCount becomes 7.
int32_t cfb64Crypt(ConvInfo* conv, BlockEncryptFunction encryptBlock, uint8_t* buffer,
                   int32_t length, bool decrypt) noexcept {
  constexpr int32_t kBlock = 8;
  if (buffer == nullptr || !isValidDataLength(length) || conv->ivCount < 0 ||
      conv->ivCount >= kBlock) {
    return QUIL_ERROR_INTERNAL;
  }
  uint8_t* iv = conv->currentIV;
  int32_t done = 0;

  // Use up the key stream left over from the last call.
  if (conv->ivCount > 0) {
    const int32_t offset = conv->ivCount;
    const int32_t take = length < kBlock - offset ? length : kBlock - offset;
    for (int32_t i = 0; i < take; i++) {
      const uint8_t in = buffer[i];
      buffer[i] = static_cast<uint8_t>(in ^ iv[offset + i]);
      // The register takes the ciphertext in both directions. When decrypting that is the input
      // byte, saved beforehand because the buffer has just been overwritten.
      iv[offset + i] = decrypt ? in : buffer[i];
    }
    done = take;
    if (done == length) {
      conv->ivCount = (offset + take) % kBlock;
      return QUIL_OK;
    }
  }

  int32_t lastChunk = 0;
  const int32_t chunks = (length - done + kBlock - 1) / kBlock;
  for (int32_t c = 0; c < chunks; c++) {
    const int32_t chunk = length - done < kBlock ? length - done : kBlock;
    encryptBlock(conv->keyState, iv);
    for (int32_t i = 0; i < chunk; i++) {
      const uint8_t in = buffer[done + i];
      buffer[done + i] = static_cast<uint8_t>(in ^ iv[i]);
      iv[i] = decrypt ? in : buffer[done + i];
    }
    done += chunk;
    lastChunk = chunk;
  }
  // A full last chunk gives 0, so the next call starts by encrypting the register.
  conv->ivCount = lastChunk % kBlock;
  return QUIL_OK;
}

}  // namespace qv

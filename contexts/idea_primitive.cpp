// IDEA block cipher (Lai and Massey): eight rounds over 16-bit words with multiplication modulo
// 65537 (0 standing for 65536), addition modulo 65536 and XOR. The multiplication avoids
// data-dependent branches, since its operands are key and data words.
#include "contexts/idea_primitive.h"

namespace qv {

namespace {

[[nodiscard]] uint32_t mulMod(uint32_t a, uint32_t b) noexcept {
  const uint32_t product = a * b;
  const uint32_t low = product & 0xFFFF;
  const uint32_t high = product >> 16;
  const uint32_t reduced = low - high + static_cast<uint32_t>(low < high);
  // A zero operand stands for 65536: 65536 * x = -x (mod 65537), and 65536 * 65536 = 1.
  const uint32_t zeroCase = 1u - a - b;
  const uint32_t isZero = ((product | (0u - product)) >> 31) ^ 1u;
  const uint32_t mask = 0u - isZero;
  return ((zeroCase & mask) | (reduced & ~mask)) & 0xFFFF;
}

// Multiplicative inverse modulo 65537 by Fermat: x^65535.
[[nodiscard]] uint16_t mulInverse(uint16_t x) noexcept {
  uint64_t base = (x == 0) ? 65536 : x;
  uint64_t result = 1;
  for (int32_t bit = 0; bit < 16; bit++) {  // 65535 = sixteen one bits
    result = (result * base) % 65537;
    base = (base * base) % 65537;
  }
  return static_cast<uint16_t>(result & 0xFFFF);  // 65536 becomes 0
}

[[nodiscard]] uint16_t addInverse(uint16_t x) noexcept {
  return static_cast<uint16_t>((0x10000 - x) & 0xFFFF);
}

void expandEncryptKey(uint16_t* subkeys, const uint8_t keyBytes[16]) noexcept {
  uint64_t high = 0, low = 0;
  for (int32_t i = 0; i < 8; i++) {
    high = (high << 8) | keyBytes[i];
    low = (low << 8) | keyBytes[8 + i];
  }
  // Eight subkeys per 128-bit key value, then the key rotates left by 25 bits.
  for (int32_t group = 0; group * 8 < IDEA_SUBKEYS; group++) {
    for (int32_t i = 0; i < 8 && group * 8 + i < IDEA_SUBKEYS; i++) {
      const uint64_t word = (i < 4) ? (high >> (48 - 16 * i)) : (low >> (48 - 16 * (i - 4)));
      subkeys[group * 8 + i] = static_cast<uint16_t>(word & 0xFFFF);
    }
    const uint64_t newHigh = (high << 25) | (low >> 39);
    low = (low << 25) | (high >> 39);
    high = newHigh;
  }
}

void invertKey(uint16_t* decrypt, const uint16_t* encrypt) noexcept {
  for (int32_t round = 0; round <= 8; round++) {
    const int32_t base = 48 - 6 * round;
    const bool outerRound = (round == 0 || round == 8);
    decrypt[6 * round] = mulInverse(encrypt[base]);
    decrypt[6 * round + 1] = addInverse(encrypt[base + (outerRound ? 1 : 2)]);
    decrypt[6 * round + 2] = addInverse(encrypt[base + (outerRound ? 2 : 1)]);
    decrypt[6 * round + 3] = mulInverse(encrypt[base + 3]);
    if (round < 8) {
      decrypt[6 * round + 4] = encrypt[base - 2];
      decrypt[6 * round + 5] = encrypt[base - 1];
    }
  }
}

}  // namespace

void ideaSetKey(IdeaKey* key, const uint8_t keyBytes[16]) noexcept {
  expandEncryptKey(key->encrypt, keyBytes);
  invertKey(key->decrypt, key->encrypt);
}

void ideaCryptBlock(const uint16_t subkeys[IDEA_SUBKEYS], uint8_t block[8]) noexcept {
  uint32_t x1 = (static_cast<uint32_t>(block[0]) << 8) | block[1];
  uint32_t x2 = (static_cast<uint32_t>(block[2]) << 8) | block[3];
  uint32_t x3 = (static_cast<uint32_t>(block[4]) << 8) | block[5];
  uint32_t x4 = (static_cast<uint32_t>(block[6]) << 8) | block[7];
  const uint16_t* k = subkeys;
  for (int32_t round = 0; round < 8; round++, k += 6) {
    x1 = mulMod(x1, k[0]);
    x2 = (x2 + k[1]) & 0xFFFF;
    x3 = (x3 + k[2]) & 0xFFFF;
    x4 = mulMod(x4, k[3]);
    uint32_t t1 = mulMod(x1 ^ x3, k[4]);
    const uint32_t t2 = mulMod((t1 + (x2 ^ x4)) & 0xFFFF, k[5]);
    t1 = (t1 + t2) & 0xFFFF;
    x1 ^= t2;
    x4 ^= t1;
    const uint32_t swapped = x2 ^ t1;
    x2 = x3 ^ t2;
    x3 = swapped;
  }
  // Output transform; it undoes the last round's swap of the middle words.
  const uint32_t y1 = mulMod(x1, k[0]);
  const uint32_t y2 = (x3 + k[1]) & 0xFFFF;
  const uint32_t y3 = (x2 + k[2]) & 0xFFFF;
  const uint32_t y4 = mulMod(x4, k[3]);
  block[0] = static_cast<uint8_t>(y1 >> 8);
  block[1] = static_cast<uint8_t>(y1);
  block[2] = static_cast<uint8_t>(y2 >> 8);
  block[3] = static_cast<uint8_t>(y2);
  block[4] = static_cast<uint8_t>(y3 >> 8);
  block[5] = static_cast<uint8_t>(y3);
  block[6] = static_cast<uint8_t>(y4 >> 8);
  block[7] = static_cast<uint8_t>(y4);
}

}  // namespace qv

// The DES known-answer tables of the 3DES self-test.
#pragma once

#include <cstdint>
#include <iterator>

namespace qv {

struct DesKatRow {
  uint8_t key[8];
  uint8_t plaintext[8];
  uint8_t ciphertext[8];
};

struct DesKatTable {
  const DesKatRow* rows;
  int32_t count;
};

[[nodiscard]] const DesKatTable* getDesKatTables(int32_t* count) noexcept;

// Runs rows as K||K||K keys on the unchecked schedule; FAILED on a mismatch.
[[nodiscard]] int32_t runDesKat(const DesKatRow* rows, int32_t count) noexcept;

}  // namespace qv

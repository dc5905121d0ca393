// Alphabet, reverse table and PEM lines shared by the base64 encoder, decoder and detector.
#pragma once

#include <array>
#include <cstdint>

namespace qv {

// asciiToBin values outside the alphabet.
inline constexpr uint8_t BASE64_BREAK = 128;    // CR or LF
inline constexpr uint8_t BASE64_END = 129;      // "="
inline constexpr uint8_t BASE64_INVALID = 255;  // everything else, NUL, space and "-" included

// RFC 4648 section 4, table 1.
inline constexpr char binToAscii[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace detail {
consteval std::array<uint8_t, 256> makeAsciiToBin() {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table) entry = BASE64_INVALID;
  for (int i = 0; i < 64; i++) table[static_cast<uint8_t>(binToAscii[i])] = static_cast<uint8_t>(i);
  table['\r'] = BASE64_BREAK;
  table['\n'] = BASE64_BREAK;
  table['='] = BASE64_END;
  return table;
}
}  // namespace detail

inline constexpr std::array<uint8_t, 256> asciiToBin = detail::makeAsciiToBin();
static_assert(asciiToBin['A'] == 0 && asciiToBin['/'] == 63 && asciiToBin['-'] == BASE64_INVALID &&
              asciiToBin[0] == BASE64_INVALID && asciiToBin[' '] == BASE64_INVALID);

[[nodiscard]] constexpr bool isBase64Char(uint8_t ch) noexcept { return asciiToBin[ch] < 64; }

// TRUE when text (at least n characters) starts with the n characters of label, ignoring case.
[[nodiscard]] constexpr bool startsWithNoCase(const char* text, const char* label,
                                              int32_t n) noexcept {
  for (int32_t i = 0; i < n; i++) {
    char a = text[i];
    char b = label[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

// One PEM header/trailer pair; both lines end in CR LF.
struct PemHeaderInfo {
  int32_t certType;
  const char* header;
  int32_t headerLength;
  const char* trailer;
  int32_t trailerLength;
};

// The lines a writer uses for certType, or nullptr when the type has none.
[[nodiscard]] const PemHeaderInfo* findPemHeaderInfo(int32_t certType) noexcept;

}  // namespace qv

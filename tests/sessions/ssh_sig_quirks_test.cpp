// The two signature-blob repairs for old peers: a bare DSA value gets its "ssh-dss" wrapping
// (and a named blob is left alone), and a short RSA value gets leading zeroes up to the key size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sessions/ssh_hs.h"

namespace {

// Hand-built signature blobs go through two repair functions, and the results are compared byte
// for byte. The helpers here nest SSH strings, each a four-byte big-endian length followed by its
// content, so a normal blob is an outer string holding a name string and a value string. The DSA
// repair writes to a separate buffer and reports length 0 when the blob needs no change. The RSA
// repair works in place and updates the length it was given.
std::string u32(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}
std::string str(const std::string& text) { return u32(static_cast<uint32_t>(text.size())) + text; }
std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A blob counts as named only if its content starts with a length that fits and one of the three
// DSS names. Anything else is wrapped whole, so the "ssh-rsa" row keeps its old name inside the
// new value. The bare row grows from 44 bytes to 4 + 11 + 44 = 59.
TEST(SshSigQuirks, BareDsaSignatureIsRewrapped) {
  const std::string bare(40, '\x9c');  // r || s, whose first bytes read as a huge length
  struct Row {
    const char* what;
    std::string blob;
    std::string expected;  // empty: left as it is
  };
  // In the last row the text spells "ssh-dss", but its length claims 200 bytes where 7 remain, so
  // it doesn't count as a name.
  const Row rows[] = {
      {"bare value", str(bare), str(str("ssh-dss") + str(bare))},
      {"named ssh-dss", str(str("ssh-dss") + str(bare)), ""},
      {"named x509v3-sign-dss", str(str("x509v3-sign-dss") + str(bare)), ""},
      {"named pgp-sign-dss", str(str("pgp-sign-dss") + str(bare)), ""},
      {"another name", str(str("ssh-rsa") + str(bare)),
       str(str("ssh-dss") + str(str("ssh-rsa") + str(bare)))},
      {"name that doesn't fit", str(u32(200) + "ssh-dss"),
       str(str("ssh-dss") + str(u32(200) + "ssh-dss"))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<uint8_t> in = bytes(row.blob);
    std::vector<uint8_t> out(256);
    // Starts at -1 so that a blob left alone must have 0 written here explicitly.
    int32_t outLength = -1;
    ASSERT_EQ(qv::rewrapBareDSASignature(in.data(), static_cast<int32_t>(in.size()), out.data(),
                                         static_cast<int32_t>(out.size()), &outLength),
              0);
    if (row.expected.empty()) {
      EXPECT_EQ(outLength, 0);
    } else {
      ASSERT_EQ(outLength, static_cast<int32_t>(row.expected.size()));
      EXPECT_EQ(std::string(out.begin(), out.begin() + outLength), row.expected);
    }
  }
}

TEST(SshSigQuirks, BareDsaRewrapFaults) {
  const std::vector<uint8_t> bare = bytes(str(std::string(40, '\x11')));
  // The wrapped blob needs 59 bytes, so 50 is too small.
  std::vector<uint8_t> small(50);
  int32_t outLength = 0;
  EXPECT_EQ(qv::rewrapBareDSASignature(bare.data(), static_cast<int32_t>(bare.size()), small.data(),
                                       static_cast<int32_t>(small.size()), &outLength),
            QUIL_ERROR_OVERFLOW);
  // A length prefix that disagrees with the blob is the caller's fault.
  std::vector<uint8_t> out(256);
  // The prefix says 40 bytes of content, but with one byte cut off only 39 follow it.
  EXPECT_EQ(qv::rewrapBareDSASignature(bare.data(), static_cast<int32_t>(bare.size()) - 1, out.data(),
                                       static_cast<int32_t>(out.size()), &outLength),
            QUIL_ERROR_INTERNAL);
}

// The repair accepts a value at most 15 bytes short: 241 of 256 is padded, 240 is refused.
TEST(SshSigQuirks, ShortRsaSignatureIsPadded) {
  constexpr int32_t kKeySize = 256;
  struct Row {
    const char* name;
    int32_t valueLength, bufferSize, status;
  };
  // The overflow row's buffer holds 274 bytes. The blob as received takes 271 and fits, but the
  // padded one needs 275, so it's the padding that must be checked against the buffer size.
  const Row rows[] = {
      {"ssh-rsa", kKeySize, 512, 0},       // full size: unchanged
      {"ssh-rsa", kKeySize - 1, 512, 0},   // one short
      {"ssh-rsa", kKeySize - 15, 512, 0},  // the most a peer's leading zeroes explain
      {"rsa-sha2-256", kKeySize - 3, 512, 0},
      {"ssh-rsa", kKeySize - 16, 512, QUIL_ERROR_INTERNAL},
      {"ssh-rsa", kKeySize - 4, 4 + 4 + 7 + 4 + kKeySize - 1, QUIL_ERROR_OVERFLOW},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.valueLength);
    std::string value(static_cast<size_t>(row.valueLength), '\0');
    // Every byte has its top bit set, so any zero in the result can only come from the padding.
    for (size_t i = 0; i < value.size(); i++) value[i] = static_cast<char>(0x80 | (i & 0x7F));
    const std::string blob = str(str(row.name) + str(value));
    std::vector<uint8_t> buffer(static_cast<size_t>(row.bufferSize));
    std::copy(blob.begin(), blob.end(), buffer.begin());
    int32_t length = static_cast<int32_t>(blob.size());
    ASSERT_EQ(qv::padRSASignature(buffer.data(), &length, row.bufferSize, kKeySize), row.status);
    if (row.status != 0) continue;
    // Building the expected blob afresh also checks that both the value's length and the outer
    // length were raised. With 253 bytes of value, three zeroes go in front and both lengths grow
    // by 3.
    const std::string padded = str(str(row.name) + str(
        std::string(static_cast<size_t>(kKeySize - row.valueLength), '\0') + value));
    ASSERT_EQ(length, static_cast<int32_t>(padded.size()));
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + length), padded);
  }
}

// The outer length is right in all three blobs, so the refusal has to come from the strings
// inside: no value at all, a value claiming 300 bytes with 2 present, and a name claiming 99 bytes
// with 7 present.
TEST(SshSigQuirks, MalformedRsaBlobIsRefused) {
  for (const std::string& blob : {str(str("ssh-rsa")), str(str("ssh-rsa") + u32(300) + "xx"),
                                  str(u32(99) + "ssh-rsa")}) {
    std::vector<uint8_t> buffer(blob.begin(), blob.end());
    // Room to spare, so a refusal can't be due to a full buffer.
    buffer.resize(600);
    int32_t length = static_cast<int32_t>(blob.size());
    EXPECT_EQ(qv::padRSASignature(buffer.data(), &length, 600, 256), QUIL_ERROR_INTERNAL);
  }
}

}  // namespace

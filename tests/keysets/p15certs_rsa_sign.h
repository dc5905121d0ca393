// A PKCS #1 v1.5 SHA-256 signature made with an RSA key's raw private operation, for the key-file
// tests that check a fetched key by letting openssl verify what it signs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "quilvane.h"

namespace qv::kstest {

inline std::vector<uint8_t> signDigest(int key, const std::vector<uint8_t>& digest,
                                       int modulusBytes) {
  static const uint8_t kPrefix[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  std::vector<uint8_t> block(static_cast<size_t>(modulusBytes), 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  const size_t tail = sizeof(kPrefix) + digest.size();
  block[block.size() - tail - 1] = 0x00;
  std::memcpy(&block[block.size() - tail], kPrefix, sizeof(kPrefix));
  std::memcpy(&block[block.size() - digest.size()], digest.data(), digest.size());
  EXPECT_EQ(quilDecrypt(key, block.data(), static_cast<int>(block.size())), 0);
  return block;
}

}  // namespace qv::kstest

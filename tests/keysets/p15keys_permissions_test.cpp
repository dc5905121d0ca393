// The actions a fetched key allows, from its stored usage bits and algorithm.
#include <gtest/gtest.h>

#include "keysets/pkcs15_keys.h"

namespace qv {
namespace {

TEST(P15KeysPermissions, UsageTable) {
  struct Row {
    int32_t usage;
    int32_t algorithm;
    int32_t status;
    int32_t permissions;
  };
  const Row rows[] = {
      // RSA for both encryption and signing stays usable by the caller.
      {P15_USAGE_ENCRYPT | P15_USAGE_DECRYPT | P15_USAGE_SIGN | P15_USAGE_VERIFY, QUIL_ALGO_RSA,
       QUIL_OK, 0xFF},
      // Signing alone, or another algorithm, is for the library's own use.
      {P15_USAGE_SIGN | P15_USAGE_VERIFY, QUIL_ALGO_RSA, QUIL_OK, 0xA0},
      {P15_USAGE_SIGN | P15_USAGE_VERIFY, QUIL_ALGO_DSA, QUIL_OK, 0xA0},
      {P15_USAGE_WRAP | P15_USAGE_UNWRAP, QUIL_ALGO_ELGAMAL, QUIL_OK, 0x0A},
      // Key agreement: internal encrypt and decrypt.
      {P15_USAGE_DERIVE, QUIL_ALGO_DH, QUIL_OK, 0x0A},
      {P15_USAGE_DERIVE, QUIL_ALGO_RSA, QUIL_ERROR_PERMISSION, ACTION_PERM_DENIED},
      {0, QUIL_ALGO_RSA, QUIL_ERROR_PERMISSION, ACTION_PERM_DENIED},
      {P15_USAGE_MAX + 1, QUIL_ALGO_RSA, QUIL_ERROR_INTERNAL, ACTION_PERM_DENIED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.usage);
    int32_t permissions = -1;
    EXPECT_EQ(getPermittedActions(row.usage, row.algorithm, &permissions), row.status);
    EXPECT_EQ(permissions, row.permissions);
  }
}

}  // namespace
}  // namespace qv

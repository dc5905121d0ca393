// A keyset fixture that stores one private key under a password in a new file keyset and
// fetches a key back by its label.
#pragma once

#include <string>

#include "tests/keysets/keyset_test_support.h"

namespace qv::kstest {

class PrivateKeyStoreTest : public KeysetTest {
 protected:
  int storeKey(const std::string& file, int key, const char* password) {
    int keyset = -1;
    const int opened = open(file, QUIL_KEYOPT_CREATE, &keyset);
    if (opened != 0) return opened;
    const int status = quilAddPrivateKey(keyset, key, password);
    EXPECT_EQ(quilKeysetClose(keyset), 0);
    return status;
  }
  int fetchKey(const std::string& file, const char* label, const char* password, int* key) {
    int keyset = -1;
    const int opened = open(file, QUIL_KEYOPT_READONLY, &keyset);
    if (opened != 0) return opened;
    const int status = quilGetPrivateKey(keyset, key, QUIL_KEYID_NAME, label, password);
    EXPECT_EQ(quilKeysetClose(keyset), 0);
    return status;
  }
};

}  // namespace qv::kstest

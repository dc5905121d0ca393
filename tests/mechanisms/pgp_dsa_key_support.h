// gpg's unprotected DSA secret key as components, for the tests that sign with keys gpg made.
#pragma once

#include "pgp_key_support.h"
#include "tests/contexts/dlp_test_support.h"

namespace qv::mechtest {

// The RFC 4880 5.5.3 body of an unprotected DSA secret key: creation time, p q g y, then x.
inline bool readUnprotectedDsaKey(const Bytes& body, int64_t* created, dlptest::Components* key) {
  size_t at = 0;
  const auto mpi = [&]() -> std::string {
    if (at + 2 > body.size()) return "";
    const size_t length = ((size_t{body[at]} << 8 | body[at + 1]) + 7) / 8;
    at += 2;
    if (at + length > body.size()) return "";
    const Bytes value(body.begin() + static_cast<long>(at),
                      body.begin() + static_cast<long>(at + length));
    at += length;
    return toHex(value);
  };
  if (body.size() < 6 || body[0] != 4 || body[5] != 17) return false;
  *created = (int64_t{body[1]} << 24) | (body[2] << 16) | (body[3] << 8) | body[4];
  at = 6;
  for (const char* name : {"p", "q", "g", "y"}) (*key)[name] = mpi();
  if (at >= body.size() || body[at] != 0) return false;
  at++;
  (*key)["x"] = mpi();
  for (auto& [name, value] : *key) {
    if (value.empty()) return false;
    value = rsatest::stripZeros(value);
  }
  return at + 2 == body.size();
}

// A DSA context with the components, dated `created` so that it has gpg's key ID. The caller
// destroys the handle.
inline int32_t dsaContextCreatedAt(const dlptest::Components& key, int64_t created,
                                   const std::string& label) {
  int handle = -1;
  EXPECT_EQ(quilCreateContext(&handle, QUIL_UNUSED, QUIL_ALGO_DSA), QUIL_OK);
  EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_LABEL, label.data(),
                                   static_cast<int>(label.size())),
            QUIL_OK);
  MessageData msgData;
  setMessageData(&msgData, &created, sizeof(created));
  EXPECT_EQ(krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                            QUIL_IATTR_PGP_CREATIONTIME),
            QUIL_OK);
  const DlpKeyComponents record = dlptest::makeRecord(key, false);
  EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_KEY_COMPONENTS, &record,
                                   static_cast<int>(sizeof(record))),
            QUIL_OK);
  return handle;
}

}  // namespace qv::mechtest

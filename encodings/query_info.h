// The query record: what a key-exchange, signature or content-encryption reader found in an
// encoded record, with every "...Start" offset counted from the record's first byte.
#pragma once

#include <cstdint>

namespace qv {

inline constexpr int32_t QUERYINFO_KEYID_SIZE = 64;
inline constexpr int32_t QUERYINFO_IV_SIZE = 32;
inline constexpr int32_t QUERYINFO_SALT_SIZE = 64;
inline constexpr int32_t QUERYINFO_AUTHENC_SIZE = 128;

// Cleared to zero before it is filled.
struct QueryInfo {
  int32_t formatType;  // QUIL_FORMAT_QUILVANE, QUIL_FORMAT_CMS, QUIL_FORMAT_PGP
  int32_t objectType;  // QUIL_OBJECT_*
  int32_t objectSize;
  int32_t version;
  int32_t keyAlgo;
  int32_t keyMode;
  int32_t keyAlgoParam;
  int32_t keyAlgoEncoding;
  uint8_t keyID[QUERYINFO_KEYID_SIZE];
  int32_t keyIDlength;
  uint8_t iv[QUERYINFO_IV_SIZE];
  int32_t ivLength;
  int32_t keySetupAlgo;
  int32_t keySetupAlgoParam;
  int32_t keySetupIterations;
  int32_t keySize;
  uint8_t salt[QUERYINFO_SALT_SIZE];
  int32_t saltLength;
  int32_t hashAlgo;
  int32_t hashAlgoParam;
  uint8_t authEncParamData[QUERYINFO_AUTHENC_SIZE];
  int32_t authEncParamLength;
  int32_t kdfParamStart;
  int32_t kdfParamLength;
  int32_t encParamStart;
  int32_t encParamLength;
  int32_t macParamStart;
  int32_t macParamLength;
  int32_t dataStart;
  int32_t dataLength;
  int32_t iAndSStart;
  int32_t iAndSLength;
  int32_t attributeStart;
  int32_t attributeLength;
  int32_t unauthAttributeStart;
  int32_t unauthAttributeLength;
};

}  // namespace qv

// The content list of a de-envelope: what the format readers found in a message header (key
// exchange records, signatures, encrypted-content descriptions) and what each needs.
#pragma once

#include <cstdint>

#include "core/checked.h"

namespace qv {

inline constexpr int32_t CONTENT_NONE = 0;
inline constexpr int32_t CONTENT_ENCRYPTION = 1;
inline constexpr int32_t CONTENT_SIGNATURE = 2;
inline constexpr int32_t CONTENT_AUTHENC = 3;
inline constexpr int32_t CONTENT_FLAG_PROCESSED = 0x01;
inline constexpr int32_t CONTENT_FLAG_EXTERNAL_KEY = 0x02;
inline constexpr int32_t MAX_CONTENT_ITEMS = 50;
inline constexpr int32_t CONTENT_KEYID_SIZE = 64;
inline constexpr int32_t CONTENT_AUTHENC_PARAM_SIZE = 128;

// A location inside the item's object (or its authenticated-encryption parameters).
struct ContentLocation {
  int32_t offset;
  int32_t length;
};

struct ContentEncrInfo {
  int32_t encryptionAlgo, encryptionMode;
  uint8_t saltOrIV[64];
  int32_t saltOrIVsize;
  int32_t keySetupAlgo, keySetupAlgoParam, keySetupIterations, keySize;
};

struct ContentSigInfo {
  int32_t hashAlgo, hashAlgoParam;
  int32_t iSigCheckKey, iExtraData, iTimestamp;
  ContentLocation extraData, extraData2;
  int32_t processingResult;
  int32_t attributeCursorEntry;
};

struct ContentAuthEncInfo {
  int32_t authEncAlgo;
  uint8_t authEncParamData[CONTENT_AUTHENC_PARAM_SIZE];
  int32_t authEncParamLength;
  ContentLocation kdfData, encParamData, macParamData;
};

struct ContentList {
  int32_t type;  // CONTENT_*
  int32_t envInfo;
  int32_t format;
  CheckedInt flags;
  CheckedPtr<ContentList*> prev;
  CheckedPtr<ContentList*> next;
  uint8_t* object;  // heap copy of the encoded record, or nullptr
  int32_t objectSize;
  uint8_t keyID[CONTENT_KEYID_SIZE];
  int32_t keyIDsize;
  ContentLocation issuerAndSerialNumber;
  ContentLocation payload;
  union {
    ContentEncrInfo encrInfo;
    ContentSigInfo sigInfo;
    ContentAuthEncInfo authEncInfo;
  } info;
};

}  // namespace qv

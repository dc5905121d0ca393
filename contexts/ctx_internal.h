// Shared by the files of contexts/ only: per-cipher helpers, the digest table, known-answer
// helpers and the state checksum.
#pragma once

#include <cstddef>
#include <cstdint>

#include "contexts/context.h"
#include "core/services/services.h"

namespace qv {

// ---------------------------------------------------------------------------------------------
// Arguments every slot checks.

[[nodiscard]] constexpr bool isValidDataLength(int32_t length) noexcept {
  return length >= 1 && length <= MAX_INTLENGTH;
}

// A conventional context with its per-type record and key state.
[[nodiscard]] bool isConvContext(const ContextInfo* context) noexcept;

// Checksum of the key state, recorded at key load and renewed by ciphers whose state changes.
[[nodiscard]] int32_t keyStateChecksum(const void* state, int32_t length) noexcept;
void renewKeyStateChecksum(ConvInfo* conv) noexcept;

// Copies a key into userKey unless it already lies there; the rest of the field becomes zero.
void copyUserKey(uint8_t* userKey, int32_t* userKeyLength, const void* key,
                 int32_t keyLength) noexcept;

// getInfoFunction answers: kind 1 with the state size, other kinds through getDefaultInfo.
[[nodiscard]] int32_t writeInfoValue(void* data, int32_t length, int32_t value) noexcept;
[[nodiscard]] int32_t getInfoWithStateSize(int32_t stateSize, int32_t kind, ContextInfo* context,
                                           void* data, int32_t length) noexcept;
// The value of an info kind, through the capability's slot.
[[nodiscard]] int32_t capabilityInfoValue(const CapabilityInfo* capability, int32_t kind,
                                          ContextInfo* context, int32_t* value) noexcept;

// The slots of a block cipher record.
struct CipherSlots {
  SelfTestFunction selfTest;
  GetInfoFunction getInfo;
  EndFunction end;
  InitParamsFunction initParams;
  InitKeyFunction initKey;
  CryptFunction encryptECB, decryptECB, encryptCBC, decryptCBC, encryptCFB, decryptCFB;
};
[[nodiscard]] constexpr CapabilityInfo makeCipherRecord(int32_t algo, int32_t blockSize,
                                                        const char* name, int32_t nameLength,
                                                        int32_t minKey, int32_t defaultKey,
                                                        int32_t maxKey,
                                                        const CipherSlots& slots) noexcept {
  CapabilityInfo info{};
  info.algo = algo;
  info.blockSize = blockSize;
  info.algoName = name;
  info.algoNameLen = nameLength;
  info.minKeySize = minKey;
  info.keySize = defaultKey;
  info.maxKeySize = maxKey;
  info.selfTestFunction = slots.selfTest;
  info.getInfoFunction = slots.getInfo;
  info.endFunction = slots.end;
  info.initParamsFunction = slots.initParams;
  info.initKeyFunction = slots.initKey;
  info.encryptFunction = slots.encryptECB;
  info.decryptFunction = slots.decryptECB;
  info.encryptCBCFunction = slots.encryptCBC;
  info.decryptCBCFunction = slots.decryptCBC;
  info.encryptCFBFunction = slots.encryptCFB;
  info.decryptCFBFunction = slots.decryptCFB;
  return info;
}

// A cipher's mode function taking the direction; the records hold its two directed forms.
using DirectedCryptFunction = int32_t (*)(ContextInfo* context, void* buffer, int32_t length,
                                          bool decrypt) noexcept;
template <DirectedCryptFunction F, bool kDecrypt>
int32_t directedCrypt(ContextInfo* context, void* buffer, int32_t length) noexcept {
  return F(context, buffer, length, kDecrypt);
}
template <DirectedCryptFunction Ecb, DirectedCryptFunction Cbc, DirectedCryptFunction Cfb>
[[nodiscard]] constexpr CipherSlots cipherSlots(SelfTestFunction selfTest,
                                                GetInfoFunction getInfo, EndFunction end,
                                                InitParamsFunction initParams,
                                                InitKeyFunction initKey) noexcept {
  return CipherSlots{selfTest,
                     getInfo,
                     end,
                     initParams,
                     initKey,
                     directedCrypt<Ecb, false>,
                     directedCrypt<Ecb, true>,
                     directedCrypt<Cbc, false>,
                     directedCrypt<Cbc, true>,
                     directedCrypt<Cfb, false>,
                     directedCrypt<Cfb, true>};
}

// ---------------------------------------------------------------------------------------------
// 64-bit CFB shared by the 8-byte block ciphers, continued across calls through currentIV and
// ivCount. encryptBlock encrypts one block in place with the encryption schedule.

using BlockEncryptFunction = void (*)(const void* keyState, uint8_t* block);
[[nodiscard]] int32_t cfb64Crypt(ConvInfo* conv, BlockEncryptFunction encryptBlock,
                                 uint8_t* buffer, int32_t length, bool decrypt) noexcept;

// ECB over the whole 8-byte blocks of a buffer; a trailing partial block stays as it is.
using BlockCryptFunction = void (*)(const void* keyState, uint8_t* block, bool decrypt);
[[nodiscard]] int32_t ecb64Crypt(const void* keyState, BlockCryptFunction cryptBlock,
                                 uint8_t* buffer, int32_t length, bool decrypt) noexcept;

// ---------------------------------------------------------------------------------------------
// Digests (libcrypto's low-level functions behind one table).

enum DigestId : int32_t {
  DIGEST_MD5 = 0,
  DIGEST_SHA1 = 1,
  DIGEST_SHA256 = 2,
  DIGEST_SHA384 = 3,
  DIGEST_SHA512 = 4,
  DIGEST_COUNT = 5,
};

struct DigestOps {
  int32_t id;
  int32_t algo;         // QUIL_ALGO_...
  int32_t outputSize;
  int32_t blockSize;    // input block, for HMAC's pad
  bool (*init)(HashState* state);
  bool (*update)(HashState* state, const void* data, size_t length);
  bool (*final)(HashState* state, uint8_t* output);
};

[[nodiscard]] const DigestOps* getDigestOps(int32_t id) noexcept;
// The digest of a hash or MAC capability record, by algorithm and output size; null for none.
[[nodiscard]] const DigestOps* digestOfCapability(const CapabilityInfo* capability) noexcept;
// SHA-1 and SHA-256 only (false for the others): one 64-byte block into the chaining value,
// which the byte count doesn't follow; the chaining value as the digest's big-endian bytes.
[[nodiscard]] bool digestCompressBlock(const DigestOps* ops, HashState* state,
                                       const uint8_t* block) noexcept;
[[nodiscard]] bool digestChainValue(const DigestOps* ops, HashState* state,
                                    uint8_t* output) noexcept;
// MSG_COMPARE_TLS_MAC on an HMAC context: the verdict in info->matchMask.
[[nodiscard]] int32_t hmacCheckTlsRecord(ContextInfo* context, TlsMacCheckInfo* info) noexcept;

// ---------------------------------------------------------------------------------------------
// The context object's own pieces.

// Sizes of the per-type records, indexed by context type.
[[nodiscard]] int32_t perTypeRecordSize(int32_t ctxType) noexcept;
// Points typeInfo and the state at the block the context now occupies; a copied block's state is
// moved when it lands at another offset.
[[nodiscard]] int32_t initContextStorage(ContextInfo* context, int32_t alignment) noexcept;
[[nodiscard]] int32_t fixupContextStorage(ContextInfo* context, void* storage, int32_t oldOffset,
                                          int32_t newOffset, int32_t stateSize) noexcept;

[[nodiscard]] int32_t processActionMessage(ContextInfo* context, int32_t message, void* data,
                                           int32_t length) noexcept;
[[nodiscard]] bool checkContextStateData(const ContextInfo* context) noexcept;
void sanitiseFailedData(void* data, int32_t length, int32_t message, int32_t algo) noexcept;

[[nodiscard]] int32_t getContextAttribute(ContextInfo* context, int32_t* value,
                                          int32_t attribute) noexcept;
[[nodiscard]] int32_t getContextAttributeS(ContextInfo* context, MessageData* msgData,
                                           int32_t attribute) noexcept;
[[nodiscard]] int32_t getEncodedKeyAttribute(ContextInfo* context, MessageData* msgData,
                                             int32_t attribute) noexcept;
[[nodiscard]] int32_t setContextAttribute(ContextInfo* context, int32_t value,
                                          int32_t attribute) noexcept;
[[nodiscard]] int32_t setContextAttributeS(ContextInfo* context, const void* data,
                                           int32_t length, int32_t attribute) noexcept;
[[nodiscard]] int32_t deleteContextAttribute(ContextInfo* context, int32_t attribute) noexcept;

// The password-keying fields of a conventional or MAC context; all null for other types.
struct KeyingFields {
  int32_t* algo;
  int32_t* iterations;
  uint8_t* salt;
  int32_t* saltLength;
  int32_t* algoParam;
};
[[nodiscard]] KeyingFields keyingOf(ContextInfo* context) noexcept;

// Records a refusal the caller can correct.
[[nodiscard]] int32_t setContextError(ContextInfo* context, int32_t locus, int32_t errorType,
                                      int32_t status) noexcept;


// ---------------------------------------------------------------------------------------------
// Known-answer helpers.

// Decodes a hex string into a buffer; false when it doesn't fit or isn't hex.
[[nodiscard]] bool decodeHex(const char* hex, uint8_t* output, int32_t outputSize,
                             int32_t* length) noexcept;

// Data of a known-answer row: hex text, or a byte repeated (RFC 2202/4231 style keys).
struct KatBytes {
  const char* hex;     // null when fill is used
  const char* text;    // literal text, null when unused
  uint8_t fill;
  int32_t fillLength;
};
inline constexpr int32_t KAT_MAX_BYTES = 256;
[[nodiscard]] bool expandKatBytes(const KatBytes& item, uint8_t* output,
                                  int32_t* length) noexcept;

struct HashKatRow {
  int32_t outputSize;   // 0 = the record's own size
  KatBytes data;
  const char* digestHex;
};
struct MacKatRow {
  KatBytes key;
  KatBytes data;
  const char* macHex;
};
struct CipherKatRow {
  const char* keyHex;
  const char* plaintextHex;
  const char* ciphertextHex;
};

// Runs rows through the drivers on a static context with the capability; FAILED on a mismatch.
[[nodiscard]] int32_t runHashKat(const CapabilityInfo* capability, const HashKatRow* rows,
                                 int32_t count) noexcept;
[[nodiscard]] int32_t runMacKat(const CapabilityInfo* capability, const MacKatRow* rows,
                                int32_t count) noexcept;
[[nodiscard]] int32_t runCipherKat(const CapabilityInfo* capability, const CipherKatRow* rows,
                                   int32_t count) noexcept;

// The self-tests' data, so that a test can run them over an altered copy.
[[nodiscard]] const HashKatRow* getMD5KatRows(int32_t* count) noexcept;
[[nodiscard]] const HashKatRow* getSHA1KatRows(int32_t* count) noexcept;
[[nodiscard]] const HashKatRow* getSHA2KatRows(int32_t* count) noexcept;
[[nodiscard]] const MacKatRow* getHmacSHA1KatRows(int32_t* count) noexcept;
[[nodiscard]] const MacKatRow* getHmacSHA2KatRows(int32_t* count) noexcept;
[[nodiscard]] const CipherKatRow* getIDEAKatRows(int32_t* count) noexcept;
[[nodiscard]] const CipherKatRow* getCASTKatRows(int32_t* count) noexcept;
[[nodiscard]] const CipherKatRow* getAESKatRows(int32_t* count) noexcept;

// ---------------------------------------------------------------------------------------------
// Variant records reached only through initParamsFunction.

[[nodiscard]] const CapabilityInfo* getSHA384Capability() noexcept;
[[nodiscard]] const CapabilityInfo* getSHA512Capability() noexcept;
[[nodiscard]] const CapabilityInfo* getHmacSHA512Capability() noexcept;

// 3DES with the unchecked DES key schedule: only the self-test uses it (its tables hold weak keys).
[[nodiscard]] const CapabilityInfo* get3DESUncheckedCapability() noexcept;

}  // namespace qv

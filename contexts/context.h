// The contexts module: what the rest of the library may call. Context records and their per-type
// records, capability records and device lists, the action records of the discrete-log
// algorithms, and the functions other subsystems use (constructor, capability lookup, one-shot
// hashes, known-answer drivers, key handling hooks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "bignum/bignum.h"
#include "core/common.h"
#include "core/kernel/kernel.h"
#include "core/kernel/key_access.h"

namespace qv {

struct ContextInfo;
struct CapabilityInfo;
struct Stream;             // streams/: the record every encoder reads and writes through
struct DhDomainParams;     // built-in Diffie-Hellman groups (a constant record)

// ---------------------------------------------------------------------------------------------
// Checked pairs: a value kept beside its bitwise complement and compared before every use.

template <typename T>
struct CheckedPair {
  uintptr_t value;
  uintptr_t complement;
};

template <typename T>
inline void setChecked(CheckedPair<T>& pair, std::type_identity_t<T> item) noexcept {
  const auto raw = reinterpret_cast<uintptr_t>(item);
  pair.value = raw;
  pair.complement = ~raw;
}

template <typename T>
[[nodiscard]] inline bool checkedValid(const CheckedPair<T>& pair) noexcept {
  return pair.value == ~pair.complement;
}

// The stored item, or null when the pair disagrees.
template <typename T>
[[nodiscard]] inline T checkedGet(const CheckedPair<T>& pair) noexcept {
  return checkedValid(pair) ? reinterpret_cast<T>(pair.value) : nullptr;
}

struct CheckedFlags {
  int32_t value;
  int32_t complement;
};

// ---------------------------------------------------------------------------------------------
// Context types, flags and sizes.

enum ContextType : int32_t {
  CTXTYPE_NONE = 0,
  CTXTYPE_CONV = 1,
  CTXTYPE_PKC = 2,
  CTXTYPE_HASH = 3,
  CTXTYPE_MAC = 4,
  CTXTYPE_GENERIC = 5,
};
inline constexpr int32_t CTXTYPE_LAST = CTXTYPE_GENERIC;

inline constexpr int32_t CTXFLAG_KEY_SET = 0x001;
inline constexpr int32_t CTXFLAG_IV_SET = 0x002;
inline constexpr int32_t CTXFLAG_PUBLIC_ONLY = 0x004;
inline constexpr int32_t CTXFLAG_FROM_COMPONENTS = 0x008;
inline constexpr int32_t CTXFLAG_DEVICE_KEY = 0x010;
inline constexpr int32_t CTXFLAG_PERSISTENT = 0x080;
inline constexpr int32_t CTXFLAG_SIDECHANNEL = 0x100;
inline constexpr int32_t CTXFLAG_HASH_STARTED = 0x200;
inline constexpr int32_t CTXFLAG_HASH_DONE = 0x400;
inline constexpr int32_t CTXFLAG_STATIC = 0x800;
inline constexpr int32_t CTXFLAG_MAX = 0xFFF;

// Creation flags a device passes to the constructor (0..15).
inline constexpr int32_t CTXCREATE_DEVICE_KEY = 2;
inline constexpr int32_t CTXCREATE_PERSISTENT = 4;
inline constexpr int32_t CTXCREATE_MAX = 15;

inline constexpr int32_t MAX_KEYSIZE = 256;       // raw key bytes a context holds
// A key held in a device is described by its size in bytes alone (QUIL_IATTR_KEYSIZE).
inline constexpr int32_t MIN_DEVICE_KEYSIZE = 8;
inline constexpr int32_t MAX_DEVICE_KEYSIZE = 512;
inline constexpr int32_t MAX_IVSIZE = 32;
inline constexpr int32_t MAX_HASHSIZE = 64;       // largest hash or MAC output
inline constexpr int32_t MAX_SALTSIZE = 64;
inline constexpr int32_t MAX_LABELSIZE = 64;
inline constexpr int32_t MAX_PARAMSIZE = 64;      // encoded algorithm parameters of a generic secret
inline constexpr int32_t MAX_KEYING_ITERATIONS = 50000;
inline constexpr int32_t MAX_CAPABILITY_NAMELEN = 63;
inline constexpr int32_t MAX_KEYSETUP_SIZE = 32;  // largest key a default key generation makes

// Kinds of getInfoFunction and initParamsFunction.
inline constexpr int32_t INFO_STATE_SIZE = 1;
inline constexpr int32_t INFO_STATE_ALIGNMENT = 2;
inline constexpr int32_t INFO_ICV = 3;

inline constexpr int32_t INITPARAM_MODE = 1;
inline constexpr int32_t INITPARAM_IV = 2;
inline constexpr int32_t INITPARAM_BLOCKSIZE = 3;
inline constexpr int32_t INITPARAM_AAD = 4;

// ---------------------------------------------------------------------------------------------
// Capability records.

using GetInfoFunction = int32_t (*)(int32_t kind, ContextInfo* context, void* data, int32_t length);
using EndFunction = int32_t (*)(ContextInfo* context);
using InitParamsFunction = int32_t (*)(ContextInfo* context, int32_t kind, const void* data,
                                       int32_t value);
using InitKeyFunction = int32_t (*)(ContextInfo* context, const void* key, int32_t keyLength);
using CapGenerateKeyFunction = int32_t (*)(ContextInfo* context, int32_t keySizeBits);
using CryptFunction = int32_t (*)(ContextInfo* context, void* buffer, int32_t length);

struct CapabilityInfo {
  int32_t algo;
  int32_t blockSize;
  const char* algoName;
  int32_t algoNameLen;
  int32_t minKeySize;
  int32_t keySize;
  int32_t maxKeySize;
  SelfTestFunction selfTestFunction;
  GetInfoFunction getInfoFunction;
  EndFunction endFunction;
  InitParamsFunction initParamsFunction;
  InitKeyFunction initKeyFunction;
  CapGenerateKeyFunction generateKeyFunction;
  CryptFunction encryptFunction;
  CryptFunction decryptFunction;
  CryptFunction encryptCBCFunction;
  CryptFunction decryptCBCFunction;
  CryptFunction encryptCFBFunction;
  CryptFunction decryptCFBFunction;
  CryptFunction encryptGCMFunction;
  CryptFunction decryptGCMFunction;
  CryptFunction signFunction;
  CryptFunction sigCheckFunction;
  int32_t param1;
  int32_t param2;
  int32_t param3;
  int32_t param4;
};

// One node of a device's capability list.
struct CapabilityListEntry {
  CheckedPair<const CapabilityInfo*> info;
  CheckedPair<const CapabilityListEntry*> next;
};

// ---------------------------------------------------------------------------------------------
// Per-type records.

struct ConvInfo {
  int32_t mode;                          // QUIL_MODE_ECB .. QUIL_MODE_GCM
  uint8_t userKey[MAX_KEYSIZE];
  uint8_t iv[MAX_IVSIZE];
  int32_t userKeyLength;
  int32_t ivLength;
  void* keyState;
  int32_t keyStateSize;
  int32_t keyStateChecksum;
  uint8_t currentIV[MAX_IVSIZE];
  int32_t ivCount;                       // bytes of the current CFB block already used
  uint8_t salt[MAX_SALTSIZE];
  int32_t saltLength;
  int32_t keyingIterations;
  int32_t keyingAlgo;
  int32_t keyingAlgoParam;
};

struct HashInfo {
  void* hashState;
  uint8_t hashValue[MAX_HASHSIZE];
};

struct MacInfo {
  uint8_t userKey[MAX_KEYSIZE];
  int32_t userKeyLength;
  void* macState;
  uint8_t macValue[MAX_HASHSIZE];
  uint8_t salt[MAX_SALTSIZE];
  int32_t saltLength;
  int32_t keyingIterations;
  int32_t keyingAlgo;
  int32_t keyingAlgoParam;
};

struct GenericInfo {
  uint8_t secret[MAX_KEYSIZE];
  int32_t secretLength;
  uint8_t kdfParams[MAX_PARAMSIZE];
  int32_t kdfParamsLength;
  uint8_t encParams[MAX_PARAMSIZE];
  int32_t encParamsLength;
  uint8_t macParams[MAX_PARAMSIZE];
  int32_t macParamsLength;
};

// Encoded key formats of the key readers and writers.
enum KeyFormat : int32_t {
  KEYFORMAT_NONE = 0,
  KEYFORMAT_X509 = 1,
  KEYFORMAT_SSH = 2,
  KEYFORMAT_SSL = 3,
  KEYFORMAT_SSL_EXT = 4,
  KEYFORMAT_PGP = 5,
  KEYFORMAT_PRIVATE = 6,
};

// The fixed access tags without which the key writers (and the private-key accessor) refuse to
// run: 10 characters for public keys, 11 for private keys.
// These are the kernel's tags, defined once in its key-access header.
inline constexpr const char* KEYWRITE_PUBLIC_TAG = PUBLICKEY_WRITE_TAG;
inline constexpr int32_t KEYWRITE_PUBLIC_TAG_LENGTH = PUBLICKEY_WRITE_TAG_LENGTH;
inline constexpr const char* KEYWRITE_PRIVATE_TAG = PRIVATEKEY_ACCESS_TAG;
inline constexpr int32_t KEYWRITE_PRIVATE_TAG_LENGTH = PRIVATEKEY_ACCESS_TAG_LENGTH;

// Public-key record slots (key readers, writers, key IDs, DLP value pairs).
using CalculateKeyIDFunction = int32_t (*)(ContextInfo* context);
using ReadKeyFunction = int32_t (*)(Stream* stream, ContextInfo* context, int32_t format,
                                    int32_t flag);
using WriteKeyFunction = int32_t (*)(Stream* stream, const ContextInfo* context, int32_t format,
                                     const char* accessTag, int32_t accessTagLength);
using EncodeDLValuesFunction = int32_t (*)(uint8_t* buffer, int32_t bufferSize, int32_t* length,
                                           const Bignum* r, const Bignum* s, int32_t format);
using DecodeDLValuesFunction = int32_t (*)(const uint8_t* data, int32_t length, Bignum* r,
                                           Bignum* s, const Bignum* upperBound, int32_t format);

inline constexpr int32_t PKCINFO_FLAG_DEVICEKEY = 0x01;
inline constexpr int32_t PKCINFO_FLAG_PGPKEYID = 0x02;
inline constexpr int32_t PKCINFO_FLAG_OPENPGPKEYID = 0x04;
inline constexpr int32_t PKCINFO_FLAG_MAX = 0x07;

inline constexpr int32_t KEYID_SIZE = 20;
inline constexpr int32_t PGP_KEYID_SIZE = 8;
inline constexpr int32_t PKC_COMPONENT_COUNT = 8;
inline constexpr int32_t PKC_MONTGOMERY_COUNT = 3;
inline constexpr int32_t PKC_TEMPORARY_COUNT = 3;
inline constexpr int32_t MAX_PKCSIZE_BITS = 4096;

// Component slots of PkcInfo.components, by algorithm family.
enum RsaComponent : int32_t {
  RSA_N = 0, RSA_E = 1, RSA_D = 2, RSA_P = 3, RSA_Q = 4, RSA_U = 5, RSA_E1 = 6, RSA_E2 = 7,
};
enum DlpComponent : int32_t {
  DLP_P = 0, DLP_G = 1, DLP_Q = 2, DLP_Y = 3, DLP_X = 4, DSA_R = 5, DSA_S = 6, DH_PEER_Y = 7,
};

struct PkcInfo {
  int32_t keySize;                          // bits, 0..4096
  CheckedFlags flags;                       // PKCINFO_FLAG_...
  uint8_t keyID[KEYID_SIZE];
  uint8_t pgp2KeyID[PGP_KEYID_SIZE];
  uint8_t openPgpKeyID[PGP_KEYID_SIZE];
  int64_t pgpCreationTime;
  Bignum components[PKC_COMPONENT_COUNT];
  MontgomeryCtx montgomery[PKC_MONTGOMERY_COUNT];
  int32_t checksum;                         // 0 = not computed yet
  Bignum temporaries[PKC_TEMPORARY_COUNT];
  BignumCtx bnCtx;
  Bignum blind;
  Bignum unblind;
  const DhDomainParams* domainParams;
  void* encodedKey;
  int32_t encodedKeyLength;
  CheckedPair<CalculateKeyIDFunction> calculateKeyIDFunction;
  CheckedPair<ReadKeyFunction> readPublicKeyFunction;
  CheckedPair<ReadKeyFunction> readPrivateKeyFunction;
  CheckedPair<WriteKeyFunction> writePublicKeyFunction;
  CheckedPair<WriteKeyFunction> writePrivateKeyFunction;
  CheckedPair<EncodeDLValuesFunction> encodeDLValuesFunction;
  CheckedPair<DecodeDLValuesFunction> decodeDLValuesFunction;
};

// ---------------------------------------------------------------------------------------------
// The context record.

using LoadKeyFunction = int32_t (*)(ContextInfo* context, const void* key, int32_t keyLength);
using GenerateKeyFunction = int32_t (*)(ContextInfo* context);

struct ContextInfo {
  int32_t ctxType;                                  // ContextType
  CheckedPair<const CapabilityInfo*> capabilityInfo;
  CheckedFlags flags;                               // CTXFLAG_...
  void* typeInfo;                                   // ConvInfo, PkcInfo, HashInfo, MacInfo, GenericInfo
  int32_t deviceObject;                             // -1 when none
  int32_t altDeviceObject;                          // -1 when none
  uint8_t label[MAX_LABELSIZE];
  int32_t labelSize;
  CheckedPair<LoadKeyFunction> loadKeyFunction;
  CheckedPair<GenerateKeyFunction> generateKeyFunction;
  CheckedPair<CryptFunction> encryptFunction;
  CheckedPair<CryptFunction> decryptFunction;
  int32_t errorLocus;
  int32_t errorType;
  int32_t objectHandle;                             // 0 for a static context
  int32_t ownerHandle;                              // 0 for a static context
};

// Typed views of the per-type record.
[[nodiscard]] inline ConvInfo* convInfo(const ContextInfo* context) noexcept {
  return static_cast<ConvInfo*>(context->typeInfo);
}
[[nodiscard]] inline HashInfo* hashInfo(const ContextInfo* context) noexcept {
  return static_cast<HashInfo*>(context->typeInfo);
}
[[nodiscard]] inline MacInfo* macInfo(const ContextInfo* context) noexcept {
  return static_cast<MacInfo*>(context->typeInfo);
}
[[nodiscard]] inline GenericInfo* genericInfo(const ContextInfo* context) noexcept {
  return static_cast<GenericInfo*>(context->typeInfo);
}
[[nodiscard]] inline PkcInfo* pkcInfo(const ContextInfo* context) noexcept {
  return static_cast<PkcInfo*>(context->typeInfo);
}

// Flag helpers: every read goes through the complement check.
[[nodiscard]] inline bool contextFlagsValid(const ContextInfo* context) noexcept {
  return context->flags.value == ~context->flags.complement &&
         context->flags.value >= 0 && context->flags.value <= CTXFLAG_MAX;
}
[[nodiscard]] inline bool hasContextFlag(const ContextInfo* context, int32_t flag) noexcept {
  return contextFlagsValid(context) && (context->flags.value & flag) != 0;
}
inline void setContextFlag(ContextInfo* context, int32_t flag) noexcept {
  context->flags.value |= flag;
  context->flags.complement = ~context->flags.value;
}
inline void clearContextFlag(ContextInfo* context, int32_t flag) noexcept {
  context->flags.value &= ~flag;
  context->flags.complement = ~context->flags.value;
}
[[nodiscard]] inline const CapabilityInfo* contextCapability(const ContextInfo* context) noexcept {
  return checkedGet(context->capabilityInfo);
}

// The context type an algorithm number gives, CTXTYPE_NONE for none.
[[nodiscard]] constexpr int32_t contextTypeOfAlgo(int32_t algo) noexcept {
  if (algo >= 1 && algo <= 99) return CTXTYPE_CONV;
  if (algo >= 100 && algo <= 199) return CTXTYPE_PKC;
  if (algo >= 200 && algo <= 299) return CTXTYPE_HASH;
  if (algo >= 300 && algo <= 399) return CTXTYPE_MAC;
  if (algo == QUIL_ALGO_GENERIC_SECRET) return CTXTYPE_GENERIC;
  return CTXTYPE_NONE;
}

// ---------------------------------------------------------------------------------------------
// Action records of the discrete-log algorithms.

inline constexpr int32_t DLPPARAM_SELFTEST_K = -999;
inline constexpr int32_t MAX_PKC_VALUE_FIELD = 520;   // holds a value of up to 512 bytes

struct DlpParams {
  const void* input1;
  const void* input2;
  void* output;
  int32_t input1Length;
  int32_t input2Length;   // 0, or DLPPARAM_SELFTEST_K for the fixed test k
  int32_t outputLength;   // in: buffer size, out: bytes written
  int32_t formatType;     // QUIL_FORMAT_QUILVANE, QUIL_FORMAT_PGP or QUIL_IFORMAT_SSH
};

struct KeyAgreeParams {
  uint8_t publicValue[MAX_PKC_VALUE_FIELD];
  int32_t publicValueLength;
  uint8_t agreedValue[MAX_PKC_VALUE_FIELD];
  int32_t agreedValueLength;
};

inline void setDlpParams(DlpParams& params, const void* input1, int32_t input1Length,
                         void* output, int32_t outputLength, int32_t formatType) noexcept {
  params = DlpParams{};
  params.input1 = input1;
  params.input1Length = input1Length;
  params.output = output;
  params.outputLength = outputLength;
  params.formatType = formatType;
}

// ---------------------------------------------------------------------------------------------
// Capabilities: built-in records, checks and lookup.

[[nodiscard]] const CapabilityInfo* get3DESCapability() noexcept;
[[nodiscard]] const CapabilityInfo* getIDEACapability() noexcept;
[[nodiscard]] const CapabilityInfo* getCASTCapability() noexcept;
[[nodiscard]] const CapabilityInfo* getAESCapability() noexcept;
[[nodiscard]] const CapabilityInfo* getDHCapability() noexcept;
[[nodiscard]] const CapabilityInfo* getRSACapability() noexcept;
[[nodiscard]] const CapabilityInfo* getDSACapability() noexcept;
[[nodiscard]] const CapabilityInfo* getElgamalCapability() noexcept;
[[nodiscard]] const CapabilityInfo* getMD5Capability() noexcept;
[[nodiscard]] const CapabilityInfo* getSHA1Capability() noexcept;
[[nodiscard]] const CapabilityInfo* getSHA2Capability() noexcept;
[[nodiscard]] const CapabilityInfo* getHmacSHA1Capability() noexcept;
[[nodiscard]] const CapabilityInfo* getHmacSHA2Capability() noexcept;
[[nodiscard]] const CapabilityInfo* getGenericSecretCapability() noexcept;

[[nodiscard]] bool sanityCheckCapability(const CapabilityInfo* capability) noexcept;
[[nodiscard]] const CapabilityInfo* findCapabilityInfo(const CapabilityListEntry* list,
                                                       int32_t algo) noexcept;
void getCapabilityInfo(QueryCapabilityInfo* info, const CapabilityInfo* capability) noexcept;
[[nodiscard]] int32_t getDefaultInfo(int32_t kind, ContextInfo* context, void* data,
                                     int32_t length) noexcept;

// The start-up self-tests (the kernel's functionality list): 0 or QUIL_ERROR_FAILED.
[[nodiscard]] int32_t selfTestMD5() noexcept;
[[nodiscard]] int32_t selfTestSHA1() noexcept;
[[nodiscard]] int32_t selfTestSHA2() noexcept;
[[nodiscard]] int32_t selfTest3DES() noexcept;
[[nodiscard]] int32_t selfTestAES() noexcept;

// Object-less contexts in the caller's memory (self-tests, key IDs).
[[nodiscard]] int32_t staticInitContext(ContextInfo* context, int32_t ctxType,
                                        const CapabilityInfo* capability, void* storage,
                                        int32_t storageSize, void* state) noexcept;
void staticDestroyContext(ContextInfo* context) noexcept;

// Known-answer drivers for the capabilities' self-tests.
[[nodiscard]] int32_t testCipher(const CapabilityInfo* capability, void* state, const void* key,
                                 int32_t keyLength, const void* plaintext,
                                 const void* ciphertext) noexcept;
[[nodiscard]] int32_t testHash(const CapabilityInfo* capability, int32_t outputSize, void* state,
                               const void* data, int32_t dataLength,
                               const void* expected) noexcept;
[[nodiscard]] int32_t testMAC(const CapabilityInfo* capability, void* state, const void* key,
                              int32_t keyLength, const void* data, int32_t dataLength,
                              const void* expected) noexcept;

// ---------------------------------------------------------------------------------------------
// Hashes called directly.

enum HashPhase : int32_t { HASH_START = 1, HASH_CONTINUE = 2, HASH_END = 3 };

// Big enough and aligned for the state of any built-in digest; plain bytes, so a copy mid-stream
// continues independently.
struct alignas(8) HashState {
  uint8_t data[216];
};

using HashFunction = void (*)(HashState* state, uint8_t* output, int32_t outputSize,
                              const void* data, int32_t dataLength, int32_t phase);
using HashFunctionAtomic = void (*)(uint8_t* output, int32_t outputSize, const void* data,
                                    int32_t dataLength);

// Incremental: phase HASH_START initialises and adds data, HASH_CONTINUE adds, HASH_END adds (when
// data is given) and writes the digest. A call whose conditions aren't met does nothing.
void md5HashBuffer(HashState* state, uint8_t* output, int32_t outputSize, const void* data,
                   int32_t dataLength, int32_t phase) noexcept;
void shaHashBuffer(HashState* state, uint8_t* output, int32_t outputSize, const void* data,
                   int32_t dataLength, int32_t phase) noexcept;
void sha2HashBuffer(HashState* state, uint8_t* output, int32_t outputSize, const void* data,
                    int32_t dataLength, int32_t phase) noexcept;
void sha384HashBuffer(HashState* state, uint8_t* output, int32_t outputSize, const void* data,
                      int32_t dataLength, int32_t phase) noexcept;
void sha2_ExtHashBuffer(HashState* state, uint8_t* output, int32_t outputSize, const void* data,
                        int32_t dataLength, int32_t phase) noexcept;
void md5HashBufferAtomic(uint8_t* output, int32_t outputSize, const void* data,
                         int32_t dataLength) noexcept;
void shaHashBufferAtomic(uint8_t* output, int32_t outputSize, const void* data,
                         int32_t dataLength) noexcept;
void sha2HashBufferAtomic(uint8_t* output, int32_t outputSize, const void* data,
                          int32_t dataLength) noexcept;
void sha384HashBufferAtomic(uint8_t* output, int32_t outputSize, const void* data,
                            int32_t dataLength) noexcept;
void sha2_ExtHashBufferAtomic(uint8_t* output, int32_t outputSize, const void* data,
                              int32_t dataLength) noexcept;

// Hash lookup by algorithm and output size (0 = the algorithm's default). An algorithm or size
// with no function is QUIL_ERROR_NOTAVAIL and leaves the outputs null / 0.
[[nodiscard]] int32_t getHashParameters(int32_t algo, int32_t size, HashFunction* function,
                                        int32_t* outputSize) noexcept;
[[nodiscard]] int32_t getHashAtomicParameters(int32_t algo, int32_t size,
                                              HashFunctionAtomic* function,
                                              int32_t* outputSize) noexcept;

// ---------------------------------------------------------------------------------------------
// The context object.

// Create-object table entry of every device: algorithm in intArg1, owner in ownerHandle; the new
// handle goes to objectHandle.
// Fits the CreateObjectFunction slot: the list is the device's first CapabilityListEntry.
[[nodiscard]] int32_t createContext(CreateObjectInfo* createInfo, const void* capabilityList,
                                    int32_t createFlags) noexcept;
[[nodiscard]] int32_t createContextFromCapability(int32_t* handle, int32_t ownerHandle,
                                                  const CapabilityInfo* capability,
                                                  int32_t createFlags) noexcept;
[[nodiscard]] int32_t contextMessageFunction(void* objectInfo, int32_t message, void* data,
                                             int32_t value) noexcept;
// TRUE when the object passes the MSG_CHECK of that kind.
[[nodiscard]] bool checkContextCapability(int32_t handle, int32_t checkType) noexcept;
[[nodiscard]] bool sanityCheckContext(const ContextInfo* context) noexcept;
[[nodiscard]] bool checkDataItem(const void* data, int32_t length, int32_t maximum) noexcept;

// Key handling hooks.
[[nodiscard]] int32_t initKeyHandling(ContextInfo* context) noexcept;
[[nodiscard]] int32_t initGenericParams(ContextInfo* context, int32_t kind, const void* data,
                                        int32_t value) noexcept;
[[nodiscard]] int32_t deriveKey(ContextInfo* context, const void* password,
                                int32_t passwordLength) noexcept;
[[nodiscard]] int32_t setKeyComponents(ContextInfo* context, const void* record,
                                       int32_t length) noexcept;
[[nodiscard]] int32_t setEncodedKey(ContextInfo* context, int32_t attribute, const void* data,
                                    int32_t length) noexcept;
[[nodiscard]] int32_t completeKeyLoad(ContextInfo* context, bool pgp) noexcept;
[[nodiscard]] int32_t attributeToFormatType(int32_t attribute, int32_t* format) noexcept;

// ---------------------------------------------------------------------------------------------
// Public-key hooks, provided by the public-key numbers, key ID and key format code.

[[nodiscard]] int32_t initContextBignums(PkcInfo* pkcInfo, int32_t isECC) noexcept;
void endContextBignums(PkcInfo* pkcInfo, int32_t isDeviceKey) noexcept;
void clearTempBignums(PkcInfo* pkcInfo) noexcept;
[[nodiscard]] bool sanityCheckPKCInfo(const PkcInfo* pkcInfo) noexcept;
// 0 on a match or store, -1 on a mismatch.
[[nodiscard]] int32_t checksumContextData(PkcInfo* pkcInfo, int32_t algo,
                                          bool isPrivateKey) noexcept;
[[nodiscard]] int32_t initKeyID(ContextInfo* context) noexcept;
[[nodiscard]] int32_t initPubKeyRead(ContextInfo* context) noexcept;
[[nodiscard]] int32_t initPrivKeyRead(ContextInfo* context) noexcept;
[[nodiscard]] int32_t initKeyWrite(ContextInfo* context) noexcept;
[[nodiscard]] int32_t loadDHparams(ContextInfo* context, int32_t keySize) noexcept;

// ---------------------------------------------------------------------------------------------
// AES-128 encryption for the random pool's X9.17 generator: a self-contained key state that a
// byte copy duplicates.

struct alignas(16) AesEncryptKey {
  uint8_t data[256];
};
[[nodiscard]] int32_t aesEncryptKeyInit(AesEncryptKey* key, const uint8_t* keyBytes,
                                        int32_t keyLength) noexcept;
// ECB encryption of whole 16-byte blocks.
[[nodiscard]] int32_t aesEncryptBlocks(AesEncryptKey* key, uint8_t* buffer,
                                       int32_t length) noexcept;
void aesEncryptKeyClear(AesEncryptKey* key) noexcept;

}  // namespace qv

// Known-answer drivers: each runs a capability's slots on a static context of its own and
// compares with the expected bytes.
#include <cstring>

#include "contexts/ctx_internal.h"

namespace qv {

namespace {

// Storage for any per-type record a driver needs, and state space for any built-in algorithm.
struct alignas(16) DriverStorage {
  // Sized for the larger of the two records, since one buffer type serves every driver. A driver
  // for a type with a bigger record needs that type added here.
  uint8_t typeInfo[sizeof(ConvInfo) > sizeof(MacInfo) ? sizeof(ConvInfo) : sizeof(MacInfo)];
};
// Fixes the size of runCipherKat's stack buffer; an algorithm that reports a larger state is
// refused there, not run in too little space.
inline constexpr int32_t kMaxDriverState = 1024;


// Ends what a static context holds outside itself, then the context.
void endDriverContext(ContextInfo* context, const CapabilityInfo* capability) noexcept {
  // The end function takes the context as its argument, so it has to run while the context still
  // exists.
  if (capability->endFunction != nullptr) (void)capability->endFunction(context);
  staticDestroyContext(context);
}

}  // namespace

// Encrypts one block in place, compares it, then decrypts the same buffer and compares it with the
// plaintext. Decryption therefore starts from bytes already proved equal to the expected
// ciphertext. QUIL_ERROR_FAILED means a wrong result, QUIL_ERROR_INTERNAL bad arguments; an error
// from a capability slot is passed on as it is.
int32_t testCipher(const CapabilityInfo* capability, void* state, const void* key,
                   int32_t keyLength, const void* plaintext, const void* ciphertext) noexcept {
  // The blockSize limits guard the local block of MAX_IVSIZE bytes that the memcpy below fills.
  // The state must sit on an 8-byte boundary, so an address ending in 4 is refused.
  if (capability == nullptr || capability->encryptFunction == nullptr ||
      capability->decryptFunction == nullptr || capability->initKeyFunction == nullptr ||
      key == nullptr || plaintext == nullptr || ciphertext == nullptr || keyLength < 8 ||
      keyLength > MAX_KEYSIZE || capability->blockSize < 1 ||
      capability->blockSize > MAX_IVSIZE || state == nullptr ||
      (reinterpret_cast<uintptr_t>(state) & 7) != 0) {
    return QUIL_ERROR_INTERNAL;
  }
  ContextInfo context;
  DriverStorage storage;
  int32_t status = staticInitContext(&context, CTXTYPE_CONV, capability, &storage,
                                     sizeof(storage), state);
  if (statusError(status)) return status;
  const auto blockSize = static_cast<size_t>(capability->blockSize);
  uint8_t block[MAX_IVSIZE];
  std::memcpy(block, plaintext, blockSize);
  status = capability->initKeyFunction(&context, key, keyLength);
  if (statusOK(status)) status = capability->encryptFunction(&context, block, capability->blockSize);
  // A mismatch sets the status, which skips the decryption but still reaches the teardown at the
  // end.
  if (statusOK(status) && std::memcmp(block, ciphertext, blockSize) != 0) {
    status = QUIL_ERROR_FAILED;
  }
  if (statusOK(status)) status = capability->decryptFunction(&context, block, capability->blockSize);
  if (statusOK(status) && std::memcmp(block, plaintext, blockSize) != 0) {
    status = QUIL_ERROR_FAILED;
  }
  endDriverContext(&context, capability);
  // The record lived in this local buffer, so it is zeroed here. The state belongs to the caller,
  // which has to clear it itself.
  std::memset(&storage, 0, sizeof(storage));
  return status;
}

// Hashes data in one call, then makes a closing call with a null pointer and length 0, after which
// the digest is read from the context's hashValue. An outputSize of 0 keeps the capability's
// default variant; any other value selects one through the parameter slot.
int32_t testHash(const CapabilityInfo* capability, int32_t outputSize, void* state,
                 const void* data, int32_t dataLength, const void* expected) noexcept {
  // Null data and length 0 go together: a pointer with length 0 is refused, and so is a null
  // pointer with a length.
  const bool dataValid = data != nullptr ? (dataLength >= 1 && dataLength <= MAX_INTLENGTH_SHORT)
                                         : dataLength == 0;
  if (capability == nullptr || capability->encryptFunction == nullptr || state == nullptr ||
      expected == nullptr || !dataValid ||
      (outputSize != 0 && (outputSize < 16 || outputSize > MAX_HASHSIZE))) {
    return QUIL_ERROR_INTERNAL;
  }
  ContextInfo context;
  DriverStorage storage;
  int32_t status = staticInitContext(&context, CTXTYPE_HASH, capability, &storage,
                                     sizeof(storage), state);
  if (statusError(status)) return status;
  HashInfo* hash = hashInfo(&context);
  // The storage was declared without an initialiser, so the digest field is given known contents
  // before the hash runs.
  std::memset(hash->hashValue, 0, sizeof(hash->hashValue));
  // A row that asks for a variant of a capability without a parameter slot is an internal error;
  // it is not run with the default size instead.
  if (outputSize != 0) {
    status = capability->initParamsFunction != nullptr
                 ? capability->initParamsFunction(&context, INITPARAM_BLOCKSIZE, nullptr,
                                                  outputSize)
                 : QUIL_ERROR_INTERNAL;
  }
  // The variant switch may have changed the record, so every slot comes from the context now.
  const CapabilityInfo* current = contextCapability(&context);
  if (statusOK(status) && current == nullptr) status = QUIL_ERROR_INTERNAL;
  // An empty message skips this step, so the started flag stays clear and only the closing call
  // below runs.
  if (statusOK(status) && data != nullptr) {
    // The cast is needed because hashes share the encrypt slot with ciphers, which change their
    // buffer in place and so take a non-const pointer.
    status = current->encryptFunction(&context, const_cast<void*>(data), dataLength);
    if (statusOK(status)) setContextFlag(&context, CTXFLAG_HASH_STARTED);
  }
  if (statusOK(status)) status = current->encryptFunction(&context, nullptr, 0);
  // The length compared is the blockSize of the record fetched after the variant switch. Using the
  // capability passed in could compare the wrong number of bytes.
  if (statusOK(status) &&
      std::memcmp(hash->hashValue, expected, static_cast<size_t>(current->blockSize)) != 0) {
    status = QUIL_ERROR_FAILED;
  }
  staticDestroyContext(&context);
  std::memset(&storage, 0, sizeof(storage));
  return status;
}

// Follows testHash, but the key goes in first and the result is read from macValue. Data is
// required, so there is no empty-message case: under 8 bytes of data or 4 bytes of key is an
// internal error.
int32_t testMAC(const CapabilityInfo* capability, void* state, const void* key, int32_t keyLength,
                const void* data, int32_t dataLength, const void* expected) noexcept {
  if (capability == nullptr || capability->encryptFunction == nullptr ||
      capability->initKeyFunction == nullptr || state == nullptr || key == nullptr ||
      data == nullptr || expected == nullptr || keyLength < 4 ||
      keyLength > MAX_INTLENGTH_SHORT || dataLength < 8 || dataLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  ContextInfo context;
  DriverStorage storage;
  int32_t status = staticInitContext(&context, CTXTYPE_MAC, capability, &storage,
                                     sizeof(storage), state);
  if (statusError(status)) return status;
  status = capability->initKeyFunction(&context, key, keyLength);
  if (statusOK(status)) {
    status = capability->encryptFunction(&context, const_cast<void*>(data), dataLength);
  }
  if (statusOK(status)) {
    // Marks that data has gone in before the closing call is made, the same order that testHash
    // keeps.
    setContextFlag(&context, CTXFLAG_HASH_STARTED);
    status = capability->encryptFunction(&context, nullptr, 0);
  }
  if (statusOK(status) && std::memcmp(macInfo(&context)->macValue, expected,
                                      static_cast<size_t>(capability->blockSize)) != 0) {
    status = QUIL_ERROR_FAILED;
  }
  staticDestroyContext(&context);
  std::memset(&storage, 0, sizeof(storage));
  return status;
}

// ---------------------------------------------------------------------------------------------
// Table runners used by the self-tests.

int32_t runCipherKat(const CapabilityInfo* capability, const CipherKatRow* rows,
                     int32_t count) noexcept {
  // The state size is asked of the capability, not assumed, and checked against the buffer before
  // any row is run.
  int32_t stateSize = 0;
  if (capability == nullptr || rows == nullptr || count < 1 || count > FAILSAFE_ITERATIONS_MED ||
      statusError(capabilityInfoValue(capability, INFO_STATE_SIZE, nullptr, &stateSize)) || stateSize < 0 ||
      stateSize > kMaxDriverState) {
    return QUIL_ERROR_INTERNAL;
  }
  // The 16-byte alignment also meets testCipher's demand for an 8-byte boundary.
  alignas(16) uint8_t state[kMaxDriverState];
  int32_t status = QUIL_OK;
  // The status in the loop condition ends the run at the first row that fails, and that row's
  // status is what the caller gets.
  for (int32_t i = 0; i < count && statusOK(status); i++) {
    uint8_t key[MAX_KEYSIZE], plaintext[MAX_IVSIZE], ciphertext[MAX_IVSIZE];
    int32_t keyLength = 0, ptLength = 0, ctLength = 0;
    // Each decode is bounded by its own buffer. Both blocks must be exactly one cipher block long:
    // with a blockSize of 8, a row with 16 hex digits passes and one with 14 is refused as an
    // internal error, since the table is at fault and not the cipher.
    if (!decodeHex(rows[i].keyHex, key, sizeof(key), &keyLength) ||
        !decodeHex(rows[i].plaintextHex, plaintext, sizeof(plaintext), &ptLength) ||
        !decodeHex(rows[i].ciphertextHex, ciphertext, sizeof(ciphertext), &ctLength) ||
        ptLength != capability->blockSize || ctLength != capability->blockSize) {
      return QUIL_ERROR_INTERNAL;
    }
    // Each row starts from a zeroed state, so a key setup that leaves part of it unwritten can't
    // pass on values from the row before.
    std::memset(state, 0, sizeof(state));
    status = testCipher(capability, state, key, keyLength, plaintext, ciphertext);
  }
  std::memset(state, 0, sizeof(state));
  return status;
}

int32_t runHashKat(const CapabilityInfo* capability, const HashKatRow* rows,
                   int32_t count) noexcept {
  // The count limit bounds the loop, so a wrong count from a caller is refused before any row is
  // read.
  if (capability == nullptr || rows == nullptr || count < 1 || count > FAILSAFE_ITERATIONS_MED) {
    return QUIL_ERROR_INTERNAL;
  }
  alignas(16) HashState state;
  int32_t status = QUIL_OK;
  for (int32_t i = 0; i < count && statusOK(status); i++) {
    uint8_t data[KAT_MAX_BYTES], digest[MAX_HASHSIZE];
    int32_t dataLength = 0, digestLength = 0;
    if (!expandKatBytes(rows[i].data, data, &dataLength) ||
        !decodeHex(rows[i].digestHex, digest, sizeof(digest), &digestLength)) {
      return QUIL_ERROR_INTERNAL;
    }
    // expandKatBytes reports an empty message as length 0, while testHash wants a null pointer for
    // it, so the pointer is dropped here. A row with neither hex nor text and a fillLength of 0
    // thus arrives as null and 0.
    status = testHash(capability, rows[i].outputSize, &state, dataLength > 0 ? data : nullptr,
                      dataLength, digest);
  }
  std::memset(&state, 0, sizeof(state));
  return status;
}

int32_t runMacKat(const CapabilityInfo* capability, const MacKatRow* rows,
                  int32_t count) noexcept {
  if (capability == nullptr || rows == nullptr || count < 1 || count > FAILSAFE_ITERATIONS_MED) {
    return QUIL_ERROR_INTERNAL;
  }
  alignas(16) HashState state[2];
  int32_t status = QUIL_OK;
  for (int32_t i = 0; i < count && statusOK(status); i++) {
    uint8_t key[KAT_MAX_BYTES], data[KAT_MAX_BYTES], mac[MAX_HASHSIZE];
    int32_t keyLength = 0, dataLength = 0, macLength = 0;
    // Key and data may each be hex, text or a repeated byte, while the expected MAC is hex only. A
    // key of 20 equal bytes needs just a fill value and a fillLength of 20.
    if (!expandKatBytes(rows[i].key, key, &keyLength) ||
        !expandKatBytes(rows[i].data, data, &dataLength) ||
        !decodeHex(rows[i].macHex, mac, sizeof(mac), &macLength)) {
      return QUIL_ERROR_INTERNAL;
    }
    // testMAC applies its own length limits, so a row with a 3-byte key expands without trouble
    // here and still ends the run with an internal error.
    status = testMAC(capability, state, key, keyLength, data, dataLength, mac);
  }
  std::memset(state, 0, sizeof(state));
  return status;
}

}  // namespace qv

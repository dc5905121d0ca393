// OpenPGP string-to-key (RFC 4880 3.7): reading the specifier and turning a password into a
// context's key.
#include <openssl/crypto.h>

#include <cstring>

#include "contexts/context.h"
#include "core/kernel/kernel.h"
#include "devices/devices.h"
#include "encodings/algoid_internal.h"

namespace qv {
namespace {

constexpr int32_t kMinKeySize = 8;
constexpr int32_t kMaxKeySize = 256;
constexpr int32_t kMaxSaltSize = 64;
constexpr int32_t kMaxKeyingIterations = 50000;

// Simple S2K: the key is the hash of the password, continued where it is too short by further
// hashes over 1, 2, ... zero bytes followed by the password.
[[nodiscard]] int32_t simpleS2K(uint8_t* key, int32_t keySize, const void* password,
                                int32_t passwordLength, int32_t hashAlgorithm,
                                int32_t hashParameter) noexcept {
  HashFunction hashFunction = nullptr;
  int32_t hashSize = 0;
  const int32_t status = getHashParameters(hashAlgorithm, hashParameter, &hashFunction, &hashSize);
  if (statusError(status)) return status;
  uint8_t digest[MAX_HASHSIZE];
  HashState state;
  int32_t done = 0;
  for (int32_t preload = 0; done < keySize && preload < FAILSAFE_ITERATIONS_SMALL; preload++) {
    if (preload > static_cast<int32_t>(sizeof(zeroIV))) return QUIL_ERROR_INTERNAL;
    // A start with no data does nothing, so the first instance starts with the password.
    if (preload == 0) {
      hashFunction(&state, nullptr, 0, password, passwordLength, HASH_START);
      hashFunction(&state, digest, hashSize, nullptr, 0, HASH_END);
    } else {
      hashFunction(&state, nullptr, 0, zeroIV, preload, HASH_START);
      hashFunction(&state, digest, hashSize, password, passwordLength, HASH_END);
    }
    const int32_t take = (keySize - done < hashSize) ? keySize - done : hashSize;
    std::memcpy(key + done, digest, static_cast<size_t>(take));
    done += take;
  }
  OPENSSL_cleanse(digest, sizeof(digest));
  OPENSSL_cleanse(&state, sizeof(state));
  return done == keySize ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

// Salted and iterated S2K belong to the device's derivation mechanism; the context remembers
// how its key was made.
[[nodiscard]] int32_t derivedS2K(int32_t context, uint8_t* key, int32_t keySize,
                                 const void* password, int32_t passwordLength,
                                 int32_t hashAlgorithm, int32_t hashParameter, const uint8_t* salt,
                                 int32_t saltLength, int32_t iterations) noexcept {
  // The mechanism takes 0 for a hash's default size.
  const int32_t sizeParameter =
      (hashAlgorithm == QUIL_ALGO_SHA2 && hashParameter == 32) ? 0 : hashParameter;
  MechanismDeriveInfo deriveInfo{key,  keySize,    password,  passwordLength, hashAlgorithm,
                                 sizeParameter, salt, saltLength, iterations};
  int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_DERIVE),
                                   &deriveInfo, MECHANISM_DERIVE_PGP);
  if (statusError(status)) return status;
  status = setContextString(context, QUIL_ATTR_CTX_KEYING_SALT, salt, saltLength);
  if (statusOK(status) && iterations >= 1 && iterations <= kMaxKeyingIterations) {
    status = setContextNumeric(context, QUIL_ATTR_CTX_KEYING_ITERATIONS, iterations);
  }
  // The context keeps the keying hash without its size: a SHA-384 or SHA-512 key recorded as
  // SHA-2 would be described to peers as SHA-256, so such a key records no keying hash and
  // can't be described at all.
  if (statusOK(status) && sizeParameter == 0) {
    status = setContextNumeric(context, QUIL_ATTR_CTX_KEYING_ALGO, hashAlgorithm);
  }
  return isArgError(status) ? QUIL_ERROR_BADDATA : status;
}

}  // namespace

//   String-to-Key Specifier: type (0, 1, 3), hash algorithm, [salt(8)], [coded count]
int32_t readPgpS2K(Stream* stream, int32_t* hashAlgorithm, int32_t* hashParameter, uint8_t* salt,
                   int32_t saltMaxLength, int32_t* saltLength, int32_t* iterations) noexcept {
  if (hashAlgorithm != nullptr) *hashAlgorithm = 0;
  if (hashParameter != nullptr) *hashParameter = 0;
  if (saltLength != nullptr) *saltLength = 0;
  if (iterations != nullptr) *iterations = 0;
  if (hashAlgorithm == nullptr || hashParameter == nullptr || salt == nullptr ||
      saltLength == nullptr || iterations == nullptr || saltMaxLength < PGP_SALTSIZE ||
      saltMaxLength > MAX_INTLENGTH_SHORT) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  const int32_t type = sgetc(stream);
  if (statusError(type)) return type;
  if (type != PGP_S2K_SIMPLE && type != PGP_S2K_SALTED && type != PGP_S2K_ITERATED) {
    return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  int32_t status = readPgpAlgo(stream, hashAlgorithm, hashParameter, PGP_CLASS_HASH);
  if (statusError(status)) return status;
  if (type == PGP_S2K_SIMPLE) return QUIL_OK;
  status = sread(stream, salt, PGP_SALTSIZE);
  if (statusError(status)) {
    *hashAlgorithm = *hashParameter = 0;
    return status;
  }
  *saltLength = PGP_SALTSIZE;
  if (type == PGP_S2K_SALTED) return QUIL_OK;
  const int32_t count = sgetc(stream);
  if (statusError(count)) {
    *hashAlgorithm = *hashParameter = *saltLength = 0;
    return count;
  }
  // (16 + (c & 15)) << ((c >> 4) + 6) bytes hashed, kept divided by 64; every coded count is
  // taken, up to 65011712 bytes, since common encoders default to counts in the millions.
  *iterations = (16 + (count & 15)) << (count >> 4);
  return QUIL_OK;
}

int32_t pgpPasswordToKey(int32_t context, int32_t keySize, const void* password,
                         int32_t passwordLength, int32_t hashAlgorithm, int32_t hashParameter,
                         const uint8_t* salt, int32_t saltLength, int32_t iterations) noexcept {
  if (!isContextHandle(context) ||
      (keySize != QUIL_UNUSED && (keySize < kMinKeySize || keySize > kMaxKeySize)) ||
      password == nullptr || passwordLength < 1 || passwordLength > MAX_BUFFER_SIZE ||
      hashAlgorithm < 200 || hashAlgorithm > 299 || hashParameter < 0 ||
      hashParameter > MAX_HASHSIZE || (salt != nullptr && (saltLength < 1 || saltLength > kMaxSaltSize)) ||
      iterations < 0 || iterations > MAX_INTLENGTH) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t algorithm = 0, contextKeySize = 0;
  int32_t status = getContextNumeric(context, QUIL_ATTR_CTX_ALGO, &algorithm);
  if (statusOK(status)) status = getContextNumeric(context, QUIL_ATTR_CTX_KEYSIZE, &contextKeySize);
  if (statusError(status)) return status;
  // An OpenPGP AES ID fixes the key size; otherwise the context's own size serves.
  const int32_t size =
      (algorithm == QUIL_ALGO_AES && keySize != QUIL_UNUSED) ? keySize : contextKeySize;
  if (size < kMinKeySize || size > kMaxKeySize) return QUIL_ERROR_INTERNAL;
  uint8_t key[kMaxKeySize];
  status = salt != nullptr
               ? derivedS2K(context, key, size, password, passwordLength, hashAlgorithm,
                            hashParameter, salt, saltLength, iterations)
               : simpleS2K(key, size, password, passwordLength, hashAlgorithm, hashParameter);
  if (statusOK(status)) status = setContextString(context, QUIL_ATTR_CTX_KEY, key, size);
  OPENSSL_cleanse(key, sizeof(key));
  return status;
}

}  // namespace qv

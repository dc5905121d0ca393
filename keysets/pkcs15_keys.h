// Storing and fetching keys in a PKCS #15 keyset: the private key wrapped under keys derived from
// a random generic secret, which is itself wrapped under the caller's password. Private to
// keysets/.
#pragma once

#include <cstdint>

#include "devices/devices.h"
#include "keysets/pkcs15.h"

namespace qv {

inline constexpr int32_t P15_ATTRIBUTE_BUFFER = 512;
inline constexpr int32_t P15_MIN_KEYING_ITERATIONS = 50000;
inline constexpr uint8_t P15_SALT_ENCRYPTION[] = {'e', 'n', 'c', 'r', 'y', 'p', 't', 'i', 'o', 'n'};
inline constexpr uint8_t P15_SALT_AUTHENTICATION[] = {'a', 'u', 't', 'h', 'e', 'n', 't',
                                                      'i', 'c', 'a', 't', 'i', 'o', 'n'};

// ---- Context helpers ---------------------------------------------------------------------------

[[nodiscard]] int32_t p15CreateContext(int32_t* context, int32_t algorithm) noexcept;
void p15ReleaseContext(int32_t* context) noexcept;
[[nodiscard]] int32_t p15GetNumeric(int32_t handle, int32_t attribute, int32_t* value) noexcept;
[[nodiscard]] int32_t p15SetNumeric(int32_t handle, int32_t attribute, int32_t value) noexcept;
[[nodiscard]] int32_t p15SetString(int32_t handle, int32_t attribute, const void* data,
                                   int32_t length) noexcept;
// PBKDF2 (one iteration) from the generic secret into the key of context, under salt.
[[nodiscard]] int32_t p15DeriveKey(int32_t context, int32_t genericSecret, int32_t prf,
                                   const uint8_t* salt, int32_t saltLength) noexcept;
// The encryption or MAC context that protects a private key, keyed from the generic secret when
// one is given. The owner's options pick the algorithms, strong ones only.
[[nodiscard]] int32_t createStrongAlgorithmContext(int32_t* context, int32_t owner,
                                                   int32_t genericSecret,
                                                   bool isEncryption) noexcept;
[[nodiscard]] int32_t setAlgoParams(int32_t genericSecret, int32_t context,
                                    int32_t attribute) noexcept;

// ---- Writing -----------------------------------------------------------------------------------

// The object tag for a key of the algorithm: SEQUENCE or a context tag; QUIL_ERROR_INTERNAL when
// the format has none.
[[nodiscard]] int32_t getKeyTypeTag(int32_t context, int32_t algorithm, int32_t* tag) noexcept;
[[nodiscard]] int32_t pkcs15AddPublicKey(Pkcs15Info* entry, int32_t context,
                                         const void* attributes, int32_t attributeLength,
                                         int32_t algorithm, ErrorInfo* errorInfo) noexcept;
[[nodiscard]] int32_t pkcs15AddPrivateKey(Pkcs15Info* entry, int32_t context, int32_t owner,
                                          const void* password, int32_t passwordLength,
                                          const void* attributes, int32_t attributeLength,
                                          int32_t algorithm, ErrorInfo* errorInfo) noexcept;
// The same with the password iteration count given as it is: the floor above is the caller's.
[[nodiscard]] int32_t writePrivateKeyObject(Pkcs15Info* entry, int32_t context, int32_t owner,
                                            const void* password, int32_t passwordLength,
                                            int32_t iterations, const void* attributes,
                                            int32_t attributeLength, int32_t algorithm,
                                            ErrorInfo* errorInfo) noexcept;

// ---- Reading -----------------------------------------------------------------------------------

// Permissions for the usage bits: QUIL_ERROR_PERMISSION (and *permissions 1) when none is left.
[[nodiscard]] int32_t getPermittedActions(int32_t usage, int32_t algorithm,
                                          int32_t* permissions) noexcept;
[[nodiscard]] int32_t readPrivateKeyComponents(const Pkcs15Info* entry, int32_t context,
                                               const void* password, int32_t passwordLength,
                                               ErrorInfo* errorInfo) noexcept;

}  // namespace qv

namespace qv {

// A key object is tag { attributes, [1] { SEQUENCE { content } } }: its size, and everything
// before the content.
[[nodiscard]] int32_t sizeofKeyObject(int32_t attributeLength, int32_t content) noexcept;
[[nodiscard]] int32_t writeKeyObjectHeader(Stream* stream, int32_t tag, const void* attributes,
                                           int32_t attributeLength, int32_t content) noexcept;
// Installs a new private-key object, wiping and freeing the old one.
[[nodiscard]] int32_t replacePrivkeyData(Pkcs15Info* entry, uint8_t* data, int32_t size,
                                         int32_t offset) noexcept;

}  // namespace qv

// Certificates in a PKCS #15 keyset: adding them to entries, fetching them back, and walking
// their issuers. Private to keysets/.
#pragma once

#include <cstdint>

#include "keysets/pkcs15_keys.h"

namespace qv {

// How pkcs15AddCert treats the entry.
inline constexpr int32_t P15_CERTADD_UPDATE = 1;      // beside a stored private key
inline constexpr int32_t P15_CERTADD_WITHKEY = 2;     // with a new key, or from a chain
inline constexpr int32_t P15_CERTADD_STANDALONE = 3;  // no key: implicitly trusted only

// What a store carries and what the entry already holds.
struct Pkcs15KeyAdd {
  bool privKeyPresent;  // the object carries a private key
  bool certPresent;     // the object carries a certificate (certHandle)
  bool addCert;         // the certificate is written
  bool privKeyExists;   // the entry already holds a private key
};

[[nodiscard]] int32_t pkcs15AddKey(Pkcs15Info* entry, int32_t context, int32_t certHandle,
                                   const void* password, int32_t passwordLength, int32_t owner,
                                   const Pkcs15KeyAdd& add, ErrorInfo* errorInfo) noexcept;
// privKeyAttributes only for P15_CERTADD_UPDATE, whose private-key object is rewritten with them.
[[nodiscard]] int32_t pkcs15AddCert(Pkcs15Info* entry, int32_t certHandle,
                                    const void* privKeyAttributes, int32_t privKeyAttributeLength,
                                    int32_t addKind, ErrorInfo* errorInfo) noexcept;
// The chain's certificates after its first, each in a free entry unless already present.
[[nodiscard]] int32_t pkcs15AddCertChain(Pkcs15Info* table, int32_t noEntries, int32_t certHandle,
                                         ErrorInfo* errorInfo) noexcept;
// tag { attributes, [1] { SEQUENCE { the entry's protected payload } } } in a new buffer.
[[nodiscard]] int32_t buildPrivKeyWithAttributes(const Pkcs15Info* entry, const void* attributes,
                                                 int32_t attributeLength, int32_t tag,
                                                 uint8_t** object, int32_t* size,
                                                 int32_t* offset) noexcept;

// A certificate object from the entry's stored certificate; dataOnly leaves out the key.
[[nodiscard]] int32_t createCertFromEntry(Pkcs15Info* entry, bool dataOnly,
                                          int32_t* certHandle) noexcept;
// The certificate lookup behind get-first and get-next; *stateInfo becomes the entry's index.
[[nodiscard]] int32_t getCertItem(Pkcs15Info* table, int32_t noEntries, int32_t* certHandle,
                                  int32_t* stateInfo, int32_t keyIDtype, const void* keyID,
                                  int32_t keyIDlength, int32_t flags,
                                  ErrorInfo* errorInfo) noexcept;

// A deep copy of the table, to put back when a store fails part-way.
[[nodiscard]] int32_t pkcs15CloneTable(const Pkcs15Info* table, Pkcs15Info* copy,
                                       int32_t noEntries) noexcept;

}  // namespace qv

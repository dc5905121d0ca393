// The certificate module as the rest of the library sees it: its start-up hook
// (certManagementFunction, declared with the other hooks in core/kernel/kernel.h), its
// constructors, the direct calls of keysets and devices, and the trusted-certificate table that
// the default user keeps.
#pragma once

#include <cstdint>

#include "core/common.h"

namespace qv {

// Import-only types beside the public QUIL_CERTTYPE_* ones.
inline constexpr int32_t QUIL_CERTTYPE_NONE = 0;
inline constexpr int32_t QUIL_ICERTTYPE_CMS_CERTSET = 14;
inline constexpr int32_t QUIL_ICERTTYPE_SSL_CERTCHAIN = 15;
inline constexpr int32_t QUIL_ICERTTYPE_REVINFO = 16;
inline constexpr int32_t QUIL_CERTTYPE_LAST = 16;

// Export formats beside the public QUIL_CERTFORMAT_* ones.
inline constexpr int32_t QUIL_ICERTFORMAT_CERTSET = 7;
inline constexpr int32_t QUIL_ICERTFORMAT_CERTSEQUENCE = 8;
inline constexpr int32_t QUIL_ICERTFORMAT_SSL_CERTCHAIN = 9;
inline constexpr int32_t QUIL_ICERTFORMAT_DATA = 10;
inline constexpr int32_t QUIL_CERTFORMAT_LAST = 11;

// The trusted-certificate table lives in the kernel's trust storage and is never freed.
struct TrustInfo;

// Sets up an empty table (256 buckets and their checksum) in the kernel's trust storage.
// 0, or QUIL_ERROR_INTERNAL when the table doesn't verify after set-up.
[[nodiscard]] int32_t initTrustInfo(TrustInfo** trustInfo) noexcept;
// Removes every entry and clears the table; does nothing for a table that fails its checksum.
void endTrustInfo(TrustInfo* trustInfo) noexcept;
// TRUE_WORD when some certificate is trusted, FALSE_WORD when none is or the table fails its
// checksum, QUIL_ERROR_INTERNAL for no table.
[[nodiscard]] int32_t trustedCertsPresent(const TrustInfo* trustInfo) noexcept;

// One trusted certificate: an encoding (from the configuration file) or an object.
struct TrustEntry;
// Either an encoding of 64..16383 bytes with certHandle QUIL_UNUSED, or a handle 2..1023
// without one.
[[nodiscard]] int32_t addTrustEntry(TrustInfo* trustInfo, int32_t certHandle,
                                    const void* certObject, int32_t certObjectLength,
                                    bool addSingleCert) noexcept;
[[nodiscard]] int32_t deleteTrustEntry(TrustInfo* trustInfo, TrustEntry* entry) noexcept;
// The entry trusting the certificate (byIssuer: the entry for its issuer), or nullptr.
[[nodiscard]] TrustEntry* findTrustEntry(TrustInfo* trustInfo, int32_t certHandle,
                                         bool getIssuerEntry) noexcept;
[[nodiscard]] int32_t getTrustedCert(TrustEntry* entry, int32_t* certHandle) noexcept;
// Exactly one of the two is a handle, the other QUIL_UNUSED.
[[nodiscard]] int32_t enumTrustedCerts(TrustInfo* trustInfo, int32_t chainHandle,
                                       int32_t keysetHandle) noexcept;

// The system device's create-object rows for certificates: an empty object of the type in
// intArg1, or one imported from the encoding in strArg1 (options in intArg3).
struct CreateObjectInfo;
[[nodiscard]] int32_t createCertificate(CreateObjectInfo* createInfo, const void* auxData,
                                        int32_t auxValue) noexcept;
[[nodiscard]] int32_t createCertificateIndirect(CreateObjectInfo* createInfo, const void* auxData,
                                                int32_t auxValue) noexcept;

// Called directly by keysets and devices (defined with the certificate object).
[[nodiscard]] int32_t iQuilVerifyID(int32_t objectHandle, int32_t keyIdType, const void* keyId,
                                    int32_t keyIdLength) noexcept;
[[nodiscard]] int32_t iQuilImportCertIndirect(int32_t* certHandle, int32_t keysetHandle,
                                              int32_t keyIdType, const void* keyId,
                                              int32_t keyIdLength, int32_t options) noexcept;

}  // namespace qv

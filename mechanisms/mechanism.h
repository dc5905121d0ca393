// The mechanisms as the rest of the library sees them: the functions the system device's
// mechanism table points at. Each takes (device record or nullptr, mechanism record) and returns
// a status; the records are core/kernel/kernel.h's MechanismDeriveInfo, MechanismKdfInfo and
// MechanismWrapInfo, already checked by the kernel's mechanism access tables.
#pragma once

#include <cstdint>

#include "core/common.h"

namespace qv {

// MSG_DEV_DERIVE (MechanismDeriveInfo). Every derive zeroes its output first and wipes it again
// on failure.
[[nodiscard]] int32_t derivePBKDF2(void* deviceInfo, void* mechanismInfo) noexcept;  // 8
[[nodiscard]] int32_t deriveSSL(void* deviceInfo, void* mechanismInfo) noexcept;     // 10
[[nodiscard]] int32_t deriveTLS(void* deviceInfo, void* mechanismInfo) noexcept;     // 11
[[nodiscard]] int32_t deriveTLS12(void* deviceInfo, void* mechanismInfo) noexcept;   // 12
[[nodiscard]] int32_t deriveCMP(void* deviceInfo, void* mechanismInfo) noexcept;     // 13
[[nodiscard]] int32_t derivePGP(void* deviceInfo, void* mechanismInfo) noexcept;     // 14
[[nodiscard]] int32_t deriveSelftest(void* deviceInfo, void* mechanismInfo) noexcept;  // 22

// MSG_DEV_KDF (MechanismKdfInfo).
[[nodiscard]] int32_t kdfPBKDF2(void* deviceInfo, void* mechanismInfo) noexcept;    // 8
[[nodiscard]] int32_t kdfSelftest(void* deviceInfo, void* mechanismInfo) noexcept;  // 23

// MSG_DEV_EXPORT / MSG_DEV_IMPORT (MechanismWrapInfo): private keys under a cipher context.
[[nodiscard]] int32_t exportPrivateKey(void* deviceInfo, void* mechanismInfo) noexcept;  // 15
[[nodiscard]] int32_t importPrivateKey(void* deviceInfo, void* mechanismInfo) noexcept;  // 15
[[nodiscard]] int32_t exportPrivateKeyPKCS8(void* deviceInfo, void* mechanismInfo) noexcept;  // 16
[[nodiscard]] int32_t importPrivateKeyPKCS8(void* deviceInfo, void* mechanismInfo) noexcept;  // 16
[[nodiscard]] int32_t importPrivateKeyPGP2(void* deviceInfo, void* mechanismInfo) noexcept;  // 17
[[nodiscard]] int32_t importPrivateKeyOpenPGPOld(void* deviceInfo,
                                                 void* mechanismInfo) noexcept;  // 18
[[nodiscard]] int32_t importPrivateKeyOpenPGP(void* deviceInfo,
                                              void* mechanismInfo) noexcept;  // 19

// MSG_DEV_SIGN / MSG_DEV_SIG_CHECK (MechanismSignInfo): PKCS #1 v1.5 signatures with an RSA key.
// A sign with no signature buffer only gives the length; a failed sign returns no signature.
[[nodiscard]] int32_t signPKCS1(void* deviceInfo, void* mechanismInfo) noexcept;      // 6
[[nodiscard]] int32_t sigcheckPKCS1(void* deviceInfo, void* mechanismInfo) noexcept;  // 6
[[nodiscard]] int32_t signSSL(void* deviceInfo, void* mechanismInfo) noexcept;        // 7
[[nodiscard]] int32_t sigcheckSSL(void* deviceInfo, void* mechanismInfo) noexcept;    // 7
[[nodiscard]] int32_t signSelftest(void* deviceInfo, void* mechanismInfo) noexcept;   // 21

// MSG_DEV_EXPORT / MSG_DEV_IMPORT (MechanismWrapInfo): keys and secrets under an RSA or Elgamal
// public key, PKCS #1 v1.5 type 2. Import faults after the private-key operation are all
// QUIL_ERROR_BADDATA, found in constant time.
[[nodiscard]] int32_t exportPKCS1(void* deviceInfo, void* mechanismInfo) noexcept;     // 1, 3
[[nodiscard]] int32_t importPKCS1(void* deviceInfo, void* mechanismInfo) noexcept;     // 1, 3
[[nodiscard]] int32_t exportPKCS1PGP(void* deviceInfo, void* mechanismInfo) noexcept;  // 2
[[nodiscard]] int32_t importPKCS1PGP(void* deviceInfo, void* mechanismInfo) noexcept;  // 2
// MSG_DEV_EXPORT: self-test of the block check; neither record is read.
[[nodiscard]] int32_t pkcWrapSelftest(void* deviceInfo, void* mechanismInfo) noexcept;  // 20

}  // namespace qv

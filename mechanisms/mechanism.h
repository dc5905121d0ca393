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
// MSG_DEV_EXPORT / MSG_DEV_IMPORT (MechanismWrapInfo): a session key under a conventional KEK
// in CBC mode (RFC 3211 2.3); keys of 8..32 bytes both ways.
[[nodiscard]] int32_t exportCMS(void* deviceInfo, void* mechanismInfo) noexcept;  // 5
[[nodiscard]] int32_t importCMS(void* deviceInfo, void* mechanismInfo) noexcept;  // 5
// MSG_DEV_EXPORT / MSG_DEV_IMPORT (MechanismWrapInfo): an OpenPGP session key (algorithm byte
// and key) CFB-encrypted under a password-derived KEK with a zero IV (RFC 4880 5.3). Import
// creates the CFB session-key context and returns it in keyContext.
[[nodiscard]] int32_t exportPGPKek(void* deviceInfo, void* mechanismInfo) noexcept;  // 4
[[nodiscard]] int32_t importPGPKek(void* deviceInfo, void* mechanismInfo) noexcept;  // 4

// ---- Key export and import (called by envelopes and keysets) ---------------------------------

// A session key (conventional or MAC context) wrapped for a recipient into a key-exchange
// record: a KEK record under a conventional KEK, key transport under a public key. format picks
// the record: QUIL_FORMAT_QUILVANE the own form, QUIL_FORMAT_PGP OpenPGP, any other of 1..8 CMS.
// buffer nullptr with maxLength 0 asks for the length. sessionKey QUIL_UNUSED only with
// QUIL_FORMAT_PGP and a password-derived exportKey: the packet carries no key (RFC 4880 5.3).
[[nodiscard]] int32_t iQuilExportKey(void* buffer, int32_t maxLength, int32_t* length,
                                     int32_t formatType, int32_t sessionKey,
                                     int32_t exportKey) noexcept;
// The record unwrapped into sessionKey, which holds no key yet. With QUIL_FORMAT_PGP and
// sessionKey QUIL_UNUSED the import creates the session-key context, internal, into
// *createdContext (set to -1 first); otherwise createdContext must be nullptr.
[[nodiscard]] int32_t iQuilImportKey(const void* data, int32_t dataLength, int32_t formatType,
                                     int32_t importKey, int32_t sessionKey,
                                     int32_t* createdContext) noexcept;
// What a key-exchange or signature record is, for quilQueryObject: the record at the start of
// `data` (65..0xFFFFFFE bytes), summarised; the status of the record's own reader otherwise.
[[nodiscard]] int32_t queryObjectSummary(const void* data, int32_t length,
                                         QueryObjectInfo* summary) noexcept;

// MSG_DEV_EXPORT: self-test of the block check; neither record is read.
[[nodiscard]] int32_t pkcWrapSelftest(void* deviceInfo, void* mechanismInfo) noexcept;  // 20

// ---- Signature creation and checking (called by certificates, keysets, envelopes, sessions) ----

// The extra data of a signature: CMS attributes and time-stamping, the OpenPGP signature type
// and hashed subpackets, the SHA-1 hash of an SSL signature. Handles are -1 when absent.
struct SigParams {
  int32_t useDefaultAuthAttr;  // TRUE_WORD / FALSE_WORD
  int32_t authAttr;
  int32_t tspSession;
  int32_t sigType;             // 0..80
  const void* sigAttributes;
  int32_t sigAttributesLength;
  int32_t secondHash;
};

// formatType: QUIL_FORMAT_AUTO..QUIL_FORMAT_PGP or the internal SSL (6), TLS 1.2 (7) and SSH (8)
// forms. signature nullptr with maximum 0 asks for the length. OpenPGP is QUIL_ERROR_NOTAVAIL
// until its builder exists.
[[nodiscard]] int32_t iQuilCreateSignature(void* signature, int32_t sigMaxLength,
                                           int32_t* signatureLength, int32_t formatType,
                                           int32_t signContext, int32_t hashContext,
                                           const SigParams* sigParams) noexcept;
// attributes: where a CMS check returns its signed-attributes object (set to -1), or nullptr.
[[nodiscard]] int32_t iQuilCheckSignature(const void* signature, int32_t signatureLength,
                                          int32_t formatType, int32_t sigCheckKey,
                                          int32_t hashContext, int32_t hashContext2,
                                          int32_t* attributes) noexcept;
// The same with the key's context already looked up (sigCheckKey's MSG_GET_DEPENDENT
// OBJTYPE_CONTEXT answer), for a caller that has asked for it itself.
[[nodiscard]] int32_t iQuilCheckSignatureWithContext(const void* signature,
                                                     int32_t signatureLength, int32_t formatType,
                                                     int32_t sigCheckKey, int32_t context,
                                                     int32_t hashContext, int32_t hashContext2,
                                                     int32_t* attributes) noexcept;

// ---- X.509 signed objects and raw (CMP) signatures -----------------------------------------

// A wrapper around the signature part: [tag] { signature record, extraLength caller bytes },
// with a SEQUENCE around the contents when isExplicit.
struct X509SigFormatInfo {
  int32_t tag;         // 0..29
  int32_t isExplicit;  // TRUE_WORD / FALSE_WORD
  int32_t extraLength;  // 0..16383
};

// SEQUENCE { to-be-signed bytes, signature AlgorithmIdentifier, BIT STRING }, hashed with its own
// context of hashAlgo; the caller's extra bytes follow after the call.
[[nodiscard]] int32_t createX509signature(void* signedObject, int32_t signedObjectMaxLength,
                                          int32_t* signedObjectLength, const void* object,
                                          int32_t objectLength, int32_t signContext,
                                          int32_t hashAlgo,
                                          const X509SigFormatInfo* formatInfo) noexcept;
[[nodiscard]] int32_t checkX509signature(const void* signedObject, int32_t signedObjectLength,
                                         int32_t sigCheckContext,
                                         const X509SigFormatInfo* formatInfo) noexcept;
// A bare BIT STRING signature over a completed hash.
[[nodiscard]] int32_t createRawSignature(void* signature, int32_t sigMaxLength,
                                         int32_t* signatureLength, int32_t signContext,
                                         int32_t hashContext) noexcept;
[[nodiscard]] int32_t checkRawSignature(const void* signature, int32_t signatureLength,
                                        int32_t sigCheckContext, int32_t hashContext) noexcept;

}  // namespace qv

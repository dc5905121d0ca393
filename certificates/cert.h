// The certificate object's record, shared by every file of the certificate module: the common
// part, the per-type parts, the selection state and the flags. Private to certificates/.
#pragma once

#include <cstdint>

#include "certificates/certificates.h"
#include "core/checked.h"
#include "core/common.h"
#include "core/kernel/kernel.h"
#include "core/services/services.h"

namespace qv {

struct DnComponent;
struct AttributeListItem;
struct RevocationInfo;
struct ValidityInfo;

// List heads and links: a pointer kept with its complement (core/checked.h).
using DnList = CheckedPtr<DnComponent*>;
using AttrList = CheckedPtr<AttributeListItem*>;
using RevocationList = CheckedPtr<RevocationInfo*>;
using ValidityList = CheckedPtr<ValidityInfo*>;

// CertificateInfo.flags.
inline constexpr int32_t CERTFLAG_SELF_SIGNED = 0x01;
inline constexpr int32_t CERTFLAG_SIGNATURE_CHECKED = 0x02;
inline constexpr int32_t CERTFLAG_KEY_AS_DATA = 0x04;
inline constexpr int32_t CERTFLAG_SINGLE_CRL_ENTRY = 0x08;
inline constexpr int32_t CERTFLAG_CERT_SET = 0x10;
inline constexpr int32_t CERTFLAG_MAX = 0x3F;

// A chain holds its leaf (the object itself) and at most this many certificates above it.
inline constexpr int32_t MAX_CHAINLENGTH = 8;
inline constexpr int32_t MAX_CHAIN_ENTRIES = MAX_CHAINLENGTH - 1;

inline constexpr int32_t KEYID_SIZE = 20;
inline constexpr int32_t SERIALNO_INLINE_SIZE = 32;
inline constexpr int32_t MAX_SERIALNO_SIZE = 64;
inline constexpr int32_t PKIUSER_PASSWORD_SIZE = 12;

// Lengths the invariants hold the encodings to.
inline constexpr int32_t MIN_ENCODED_OBJECT_SIZE = 48;
// A basic RTCS response about one certificate: SEQUENCE { SEQUENCE { certHash, BOOLEAN } }.
inline constexpr int32_t MIN_ENCODED_RTCS_RESPONSE_SIZE = 16;
inline constexpr int32_t MAX_ENCODED_OBJECT_SIZE = 2146435070;
inline constexpr int32_t MIN_KEYINFO_SIZE = 31;
inline constexpr int32_t MIN_DN_ENCODING_SIZE = 13;
inline constexpr int32_t MIN_URL_SIZE = 12;
inline constexpr int32_t MAX_URL_SIZE = 255;

// Times: the services' window (MIN_TIME_VALUE, MAX_TIME_VALUE in core/services/services.h);
// anything before its start counts as not set.

// The current DN, GeneralName and DN-component selection.
struct SelectionInfo {
  DnList* dnList;               // the selected name's head, nullptr when nothing is selected
  int32_t generalName;          // GeneralName pending creation: 0, 2200..2385 or 2500..2584
  int32_t dnComponent;          // 0 or 2100..2105
  int32_t dnComponentInstance;  // 0..16383
  int32_t dnInAttribute;        // TRUE_WORD: dnList points into an attribute value
  int32_t updateCursor;         // TRUE_WORD: the cursor follows the next GeneralName added
};

// Certificates, attribute certificates and chains.
struct CertCertInfo {
  uint8_t serialNumberBuffer[SERIALNO_INLINE_SIZE];
  uint8_t* serialNumber;        // serialNumberBuffer, a separate buffer (33..64 bytes) or none
  int32_t serialNumberLength;
  int32_t maxCheckLevel;        // 0..4
  int32_t trustedUsage;         // -1 unset
  int32_t chain[MAX_CHAIN_ENTRIES + 1];
  int32_t chainEnd;             // 0..7
  int32_t chainPos;             // -1 the leaf, else an index into chain
  int32_t hashAlgorithm;        // 0 or 200..299
};

// CRMF requests and revocation requests.
struct CertRequestInfo {
  uint8_t serialNumberBuffer[SERIALNO_INLINE_SIZE];
  uint8_t* serialNumber;
  int32_t serialNumberLength;
  uint8_t authCertId[KEYID_SIZE];
  int32_t requestFromRa;        // TRUE_WORD / FALSE_WORD
};

// A CRL's entries ordered by serial, so a lookup bisects; made on the first lookup of an
// encoded (immutable) CRL and freed with it.
struct RevocationIndex {
  RevocationInfo** entries;     // owned, count pointers into the list
  int32_t count;
};

// CRLs, OCSP requests and responses.
struct CertRevInfo {
  RevocationList revocations;
  RevocationList currentRevocation;
  RevocationIndex revocationIndex;
  int64_t defaultRevocationTime;
  char* responderUrl;           // owned, 12..255 bytes
  int32_t responderUrlLength;
  int32_t hashAlgorithm;
  int32_t signerCertsIncluded;  // 0..2
};

// RTCS requests and responses.
struct CertValInfo {
  ValidityList validities;
  ValidityList currentValidity;
  char* responderUrl;
  int32_t responderUrlLength;
  int32_t responseType;         // 0..2
};

// PKI users.
struct CertPkiUserInfo {
  uint8_t issuePassword[PKIUSER_PASSWORD_SIZE];
  uint8_t revocationPassword[PKIUSER_PASSWORD_SIZE];
  int32_t isRa;                 // TRUE_WORD / FALSE_WORD
};

struct CertificateInfo {
  int32_t type;                 // 1..13 (checks accept 1..16)
  CheckedInt flags;             // CERTFLAG_*
  int32_t version;              // 0..3
  CheckedPtr<void*> typeInfo;   // the per-type part, in the record's own allocation

  uint8_t* encodedObject;       // owned; its presence makes the object immutable
  int32_t encodedObjectLength;

  int32_t keyContext;           // -1 none
  int32_t keyAlgorithm;         // 0 or 100..199
  int32_t keyFeatures;
  const uint8_t* keyInfo;       // into encodedObject or keyInfoCopy
  int32_t keyInfoLength;
  uint8_t keyId[KEYID_SIZE];

  DnList issuerDn;
  DnList subjectDn;
  int64_t validFrom;
  int64_t validTo;
  const uint8_t* subjectDnEncoding;  // into encodedObject or subjectDnCopy
  const uint8_t* issuerDnEncoding;   // into encodedObject or issuerDnCopy
  int32_t subjectDnEncodingLength;
  int32_t issuerDnEncodingLength;
  uint8_t* keyInfoCopy;         // owned
  uint8_t* subjectDnCopy;       // owned
  uint8_t* issuerDnCopy;        // owned

  uint8_t fingerprintSha1[KEYID_SIZE];
  int32_t fingerprintSha1Valid;  // TRUE_WORD / FALSE_WORD

  AttrList attributes;
  AttrList attributeCursor;
  SelectionInfo selection;
  int32_t savedChainPosition;
  SelectionInfo savedSelection;
  AttrList savedAttributeCursor;
  int32_t lockDepth;            // nesting of QUIL_IATTR_LOCKED; state is saved at the outermost

  int32_t errorLocus;
  int32_t errorType;
  int32_t objectHandle;         // 2..1023
  int32_t ownerHandle;          // 1..1023
};

// ---- Record access -----------------------------------------------------------------------------

[[nodiscard]] inline int32_t certFlags(const CertificateInfo* certInfo) noexcept {
  return certInfo->flags.isValid() ? certInfo->flags.value : 0;
}
[[nodiscard]] inline bool certHasFlag(const CertificateInfo* certInfo, int32_t flag) noexcept {
  return (certFlags(certInfo) & flag) != 0;
}
inline void certSetFlag(CertificateInfo* certInfo, int32_t flag) noexcept {
  certInfo->flags.set(certFlags(certInfo) | flag);
}
inline void certClearFlag(CertificateInfo* certInfo, int32_t flag) noexcept {
  certInfo->flags.set(certFlags(certInfo) & ~flag);
}

[[nodiscard]] constexpr bool isCertCertType(int32_t type) noexcept {
  return type == QUIL_CERTTYPE_CERTIFICATE || type == QUIL_CERTTYPE_ATTRIBUTE_CERT ||
         type == QUIL_CERTTYPE_CERTCHAIN;
}
[[nodiscard]] constexpr bool isCertRequestType(int32_t type) noexcept {
  return type == QUIL_CERTTYPE_CRMF_REQUEST || type == QUIL_CERTTYPE_REVOCATION_REQUEST;
}
[[nodiscard]] constexpr bool isCertRevType(int32_t type) noexcept {
  return type == QUIL_CERTTYPE_CRL || type == QUIL_CERTTYPE_OCSP_REQUEST ||
         type == QUIL_CERTTYPE_OCSP_RESPONSE;
}
[[nodiscard]] constexpr bool isCertValType(int32_t type) noexcept {
  return type == QUIL_CERTTYPE_RTCS_REQUEST || type == QUIL_CERTTYPE_RTCS_RESPONSE;
}

// The per-type part, nullptr when the object's type has another one (or none).
[[nodiscard]] inline CertCertInfo* certCertInfo(const CertificateInfo* certInfo) noexcept {
  return isCertCertType(certInfo->type) ? static_cast<CertCertInfo*>(certInfo->typeInfo.get())
                                        : nullptr;
}
[[nodiscard]] inline CertRequestInfo* certRequestInfo(const CertificateInfo* certInfo) noexcept {
  return isCertRequestType(certInfo->type)
             ? static_cast<CertRequestInfo*>(certInfo->typeInfo.get())
             : nullptr;
}
[[nodiscard]] inline CertRevInfo* certRevInfo(const CertificateInfo* certInfo) noexcept {
  return isCertRevType(certInfo->type) ? static_cast<CertRevInfo*>(certInfo->typeInfo.get())
                                       : nullptr;
}
[[nodiscard]] inline CertValInfo* certValInfo(const CertificateInfo* certInfo) noexcept {
  return isCertValType(certInfo->type) ? static_cast<CertValInfo*>(certInfo->typeInfo.get())
                                       : nullptr;
}
[[nodiscard]] inline CertPkiUserInfo* certPkiUserInfo(const CertificateInfo* certInfo) noexcept {
  return certInfo->type == QUIL_CERTTYPE_PKIUSER
             ? static_cast<CertPkiUserInfo*>(certInfo->typeInfo.get())
             : nullptr;
}

// Records an attribute error on the object and returns the status.
inline int32_t setCertError(CertificateInfo* certInfo, int32_t locus, int32_t errorType,
                            int32_t status) noexcept {
  certInfo->errorLocus = locus;
  certInfo->errorType = errorType;
  return status;
}

// ---- The object (certificate object, message function, module hook) ---------------------------

// Allocates an empty object of type 1..13 through the kernel; *certInfoPtr is the record, its
// handle in objectHandle.
[[nodiscard]] int32_t createCertificateInfo(CertificateInfo** certInfoPtr, int32_t ownerHandle,
                                            int32_t certType) noexcept;
// The system device's create-object rows.
[[nodiscard]] int32_t createCertificate(CreateObjectInfo* createInfo, const void* auxData,
                                        int32_t auxValue) noexcept;
[[nodiscard]] int32_t createCertificateIndirect(CreateObjectInfo* createInfo, const void* auxData,
                                                int32_t auxValue) noexcept;
[[nodiscard]] int32_t certificateMessageFunction(void* objectInfoPtr, int32_t message,
                                                 void* messageDataPtr, int32_t messageValue) noexcept;

// TRUE when the record holds its invariants.
[[nodiscard]] bool sanityCheckCert(const CertificateInfo* certInfo) noexcept;

// 0 when the key identifier names the certificate or context, QUIL_ERROR_INVALID when not.
[[nodiscard]] int32_t iQuilVerifyID(int32_t objectHandle, int32_t keyIdType, const void* keyId,
                                    int32_t keyIdLength) noexcept;
// Fetches a certificate and its issuers from a keyset or device as a chain.
[[nodiscard]] int32_t iQuilImportCertIndirect(int32_t* certHandle, int32_t keysetHandle,
                                              int32_t keyIdType, const void* keyId,
                                              int32_t keyIdLength, int32_t options) noexcept;

// Dotted OID text (7..64 characters) to DER (06, length, body).
[[nodiscard]] int32_t textToOID(const char* text, int32_t textLength, uint8_t* buffer,
                                int32_t bufferMaxLength, int32_t* bufferLength) noexcept;

}  // namespace qv

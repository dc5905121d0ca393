// The body writers of certificates, attribute certificates, CRLs, PKCS #10, CRMF and revocation
// requests, and the table that picks a writer by object type. On the counting pass (a null
// stream) the signed types first complete and check the object. sizeofAttributes counts the
// records alone; writeAttributes adds the type's wrapper, which the lengths here count.
#include "certificates/attributes.h"
#include "certificates/cert_io.h"
#include "certificates/cert_write_internal.h"
#include "certificates/components.h"
#include "certificates/dn.h"
#include "certificates/entries.h"
#include "encodings/algoid.h"
#include "encodings/asn1.h"

namespace qv {

// These are declared outside the unnamed namespace so that they name the external functions, and
// the table below can take their addresses. Their signatures have to match WriteCertFunction.
int32_t writeRtcsRequestInfo(Stream*, CertificateInfo*, const CertificateInfo*, int32_t) noexcept;
int32_t writeRtcsResponseInfo(Stream*, CertificateInfo*, const CertificateInfo*, int32_t) noexcept;
int32_t writeOcspRequestInfo(Stream*, CertificateInfo*, const CertificateInfo*, int32_t) noexcept;
int32_t writeOcspResponseInfo(Stream*, CertificateInfo*, const CertificateInfo*, int32_t) noexcept;
int32_t writeCmsAttributes(Stream*, CertificateInfo*, const CertificateInfo*, int32_t) noexcept;
int32_t writePkiUserInfo(Stream*, CertificateInfo*, const CertificateInfo*, int32_t) noexcept;

namespace {

constexpr int32_t kUtcTimeSize = 15;  // tag, length, YYMMDDHHMMSSZ
// The four-digit year makes the content 15 characters, two more than in a UTCTime: 2 + 15 = 17.
constexpr int32_t kGeneralizedTimeSize = 17;

// A time at or below MIN_TIME_VALUE counts as absent, and the writers then leave out the optional
// field that would carry it.
[[nodiscard]] bool isTimeSet(int64_t timeValue) noexcept { return timeValue > MIN_TIME_VALUE; }

// The pointer is borrowed from the certificate object and is good only while that object keeps its
// serial number.
struct Serial {
  const uint8_t* data;
  int32_t length;
};
[[nodiscard]] Serial serialOf(const CertificateInfo* certInfo) noexcept {
  if (const CertCertInfo* part = certCertInfo(certInfo); part != nullptr) {
    return {part->serialNumber, part->serialNumberLength};
  }
  if (const CertRequestInfo* part = certRequestInfo(certInfo); part != nullptr) {
    return {part->serialNumber, part->serialNumberLength};
  }
  // An object with neither part has no serial. sizeofSerial still returns a size for it, and
  // writeSerial is what reports the error.
  return {nullptr, 0};
}

// The serial's INTEGER content is written as stored: its sign is part of it.
[[nodiscard]] int32_t sizeofSerial(const CertificateInfo* certInfo) noexcept {
  return sizeofObject(serialOf(certInfo).length);
}
// The tag is a parameter so that an implicit context tag can replace INTEGER. Either one takes a
// single byte, so sizeofSerial holds for both.
[[nodiscard]] int32_t writeSerial(Stream* stream, const CertificateInfo* certInfo,
                                  int32_t tagByte) noexcept {
  const Serial serial = serialOf(certInfo);
  if (serial.data == nullptr || serial.length < 1) return sSetError(stream, QUIL_ERROR_INTERNAL);
  int32_t status = sputc(stream, tagByte);
  if (statusOK(status)) status = writeLength(stream, serial.length);
  if (statusOK(status)) status = swrite(stream, serial.data, serial.length);
  return status;
}

// The issuer name: the issuer certificate's own encoding of its subject when it has one.
[[nodiscard]] int32_t sizeofIssuerDN(const CertificateInfo* certInfo,
                                     const CertificateInfo* issuerCertInfo) noexcept {
  // The tests here and in writeIssuerDN must stay the same and in the same order. If the two chose
  // different encodings, the enclosing SEQUENCE would carry the wrong length.
  if (issuerCertInfo != nullptr && issuerCertInfo->subjectDnEncoding != nullptr) {
    return issuerCertInfo->subjectDnEncodingLength;
  }
  // The stored encoding is used only when there is no decoded name. Once issuerDn is set, it wins
  // over issuerDnEncoding.
  if (certInfo->issuerDn.get() == nullptr && certInfo->issuerDnEncoding != nullptr) {
    return certInfo->issuerDnEncodingLength;
  }
  return sizeofDN(&certInfo->issuerDn);
}
[[nodiscard]] int32_t writeIssuerDN(Stream* stream, const CertificateInfo* certInfo,
                                    const CertificateInfo* issuerCertInfo) noexcept {
  if (issuerCertInfo != nullptr && issuerCertInfo->subjectDnEncoding != nullptr) {
    // Copying the issuer's bytes instead of encoding the name again keeps the issuer field
    // identical to the issuer's subject, which is what chain building compares.
    return swrite(stream, issuerCertInfo->subjectDnEncoding,
                  issuerCertInfo->subjectDnEncodingLength);
  }
  if (certInfo->issuerDn.get() == nullptr && certInfo->issuerDnEncoding != nullptr) {
    return swrite(stream, certInfo->issuerDnEncoding, certInfo->issuerDnEncodingLength);
  }
  return writeDN(stream, &certInfo->issuerDn, TAG_DEFAULT);
}

// Certificates and CRLs keep the hash algorithm in different parts of the object. The sizing and
// writing calls both take it from here, so they describe the same signature algorithm.
[[nodiscard]] int32_t hashOf(const CertificateInfo* certInfo) noexcept {
  if (const CertCertInfo* part = certCertInfo(certInfo); part != nullptr) return part->hashAlgorithm;
  if (const CertRevInfo* part = certRevInfo(certInfo); part != nullptr) return part->hashAlgorithm;
  return 0;
}

// If the attribute can't be read, the object counts as an ordinary one, so the stricter
// PRE_CHECK_DN applies to it.
[[nodiscard]] bool isPlaceholder(CertificateInfo* certInfo) noexcept {
  int32_t value = FALSE_WORD;
  return statusOK(getCertComponent(certInfo, QUIL_ATTR_CERT_PLACEHOLDER, &value)) &&
         value != FALSE_WORD;
}

// A size that can't be used ends the writer.
[[nodiscard]] int32_t checkedSize(int32_t size) noexcept {
  // A positive size passes, a negative one is already an error code and is returned unchanged, and
  // zero becomes QUIL_ERROR_INTERNAL because these fields can't be empty.
  return size > 0 ? QUIL_OK : (size < 0 ? size : QUIL_ERROR_INTERNAL);
}

// A self-signed object is its own issuer; null where none is given and the object isn't.
[[nodiscard]] const CertificateInfo* signingIssuer(const CertificateInfo* certInfo,
                                                   const CertificateInfo* issuerCertInfo) noexcept {
  // An issuer that is passed in wins, even if the object is flagged as self-signed.
  if (issuerCertInfo != nullptr) return issuerCertInfo;
  return certHasFlag(certInfo, CERTFLAG_SELF_SIGNED) ? certInfo : nullptr;
}

// The signature algorithm and both names of a signed certificate body, each of usable size.
struct NameSizes {
  int32_t algo;
  int32_t issuer;
  int32_t subject;
};
// On the counting pass this must run after preEncodeCertificate, which can still set the issuer
// name. The sizes are filled in even when one of them is an error, so they may be used only if the
// status is OK.
[[nodiscard]] int32_t getNameSizes(const CertificateInfo* certInfo,
                                   const CertificateInfo* issuerCertInfo, int32_t key,
                                   NameSizes* sizes) noexcept {
  sizes->algo = sizeofContextAlgoID(key, hashOf(certInfo), 0);
  sizes->issuer = sizeofIssuerDN(certInfo, issuerCertInfo);
  sizes->subject = sizeofDN(&certInfo->subjectDn);
  int32_t status = checkedSize(sizes->algo);
  if (statusOK(status)) status = checkedSize(sizes->issuer);
  if (statusOK(status)) status = checkedSize(sizes->subject);
  return status;
}

//   TBSCertificate ::= SEQUENCE { version [0] EXPLICIT, serialNumber, signature, issuer,
//     validity, subject, subjectPublicKeyInfo, extensions [3] EXPLICIT OPTIONAL }
int32_t writeCertInfo(Stream* stream, CertificateInfo* subjectCertInfo,
                      const CertificateInfo* issuerCertInfo, int32_t iIssuerCryptContext) noexcept {
  CertificateInfo* certInfo = subjectCertInfo;
  // A null pointer isn't the counting pass. That pass still has a Stream object, which
  // isCountingPass recognises.
  if (stream == nullptr || certInfo == nullptr || !isSigningKey(iIssuerCryptContext) ||
      certCertInfo(certInfo) == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  issuerCertInfo = signingIssuer(certInfo, issuerCertInfo);
  if (issuerCertInfo == nullptr) return QUIL_ERROR_INTERNAL;
  // The real pass skips this block and relies on what the counting pass stored in the object, so
  // the counting pass has to come first and the object must not change between the two.
  if (isCountingPass(stream)) {
    int32_t status = preEncodeCertificate(certInfo, issuerCertInfo,
                                          PRE_SET_STANDARDATTR | PRE_SET_ISSUERATTR |
                                              PRE_SET_ISSUERDN | PRE_SET_VALIDITYPERIOD);
    if (statusError(status)) return status;
    const bool selfSigned = certHasFlag(certInfo, CERTFLAG_SELF_SIGNED);
    // A self-signed certificate has the same subject and issuer, so the check that they differ is
    // dropped for it. A placeholder needs only a partial subject name.
    const int32_t checks = PRE_CHECK_SPKI | PRE_CHECK_ISSUERDN | PRE_CHECK_SERIALNO |
                           (selfSigned ? 0 : PRE_CHECK_NONSELFSIGNED_DN) |
                           (isPlaceholder(certInfo) ? PRE_CHECK_DN_PARTIAL : PRE_CHECK_DN);
    status = preCheckCertificate(certInfo, issuerCertInfo, checks,
                                 issuerCertInfo->subjectDnEncoding != nullptr ? 1 : 0);
    if (statusError(status)) return status;
  }
  // This comes after the block above because pre-encoding can add attributes, and the size has to
  // include them.
  const int32_t extensionSize = sizeofCertAttributes(certInfo, QUIL_CERTTYPE_CERTIFICATE);
  if (extensionSize < 0) return extensionSize;
  NameSizes sizes;
  int32_t status = getNameSizes(certInfo, issuerCertInfo, iIssuerCryptContext, &sizes);
  if (statusError(status)) return status;
  const int32_t algoSize = sizes.algo;
  const int32_t issuerSize = sizes.issuer;
  const int32_t subjectSize = sizes.subject;
  // The INTEGER takes 3 bytes and its [0] wrapper 2 more, 5 in all. Without extensions the field
  // is absent and counts as 0.
  const int32_t versionSize = extensionSize > 0 ? sizeofObject(3) : 0;
  // Each term matches one write below, in the same order. The validity is 2 * 15 = 30 bytes of
  // content, 32 with its header. Extension records of 100 bytes become 102 in their SEQUENCE and
  // 104 in the explicit [3]. The key is already a complete encoding, so its length is added
  // without a header.
  const int64_t length = versionSize + sizeofSerial(certInfo) + algoSize + issuerSize +
                         sizeofObject(2 * kUtcTimeSize) + subjectSize + certInfo->keyInfoLength +
                         (extensionSize > 0 ? sizeofObject(sizeofObject(extensionSize)) : 0);
  status = writeSequence(stream, length);
  // A version field only where extensions need it (RFC 5280 4.1.2.1).
  if (statusOK(status) && extensionSize > 0) {
    status = writeConstructed(stream, sizeofShortObject(1), 0);
    // Version numbers are encoded one below their names, so 2 stands for v3, the version that
    // allows extensions.
    if (statusOK(status)) status = writeShortInteger(stream, 2, TAG_DEFAULT);
  }
  if (statusOK(status)) status = writeSerial(stream, certInfo, BER_INTEGER);
  if (statusOK(status)) {
    // The key, hash and last argument have to be those that getNameSizes passed to
    // sizeofContextAlgoID, or the counted size won't fit.
    status = writeContextAlgoIDex(stream, iIssuerCryptContext, hashOf(certInfo), 0);
  }
  if (statusOK(status)) status = writeIssuerDN(stream, certInfo, issuerCertInfo);
  if (statusOK(status)) status = writeSequence(stream, 2 * kUtcTimeSize);
  if (statusOK(status)) status = writeUTCTime(stream, certInfo->validFrom, TAG_DEFAULT);
  if (statusOK(status)) status = writeUTCTime(stream, certInfo->validTo, TAG_DEFAULT);
  if (statusOK(status)) status = writeDN(stream, &certInfo->subjectDn, TAG_DEFAULT);
  // The SubjectPublicKeyInfo is copied as stored, with its own tag and length.
  if (statusOK(status)) status = swrite(stream, certInfo->keyInfo, certInfo->keyInfoLength);
  if (statusOK(status)) {
    // When extensionSize is 0 the length above has no room for this field, not even for an empty
    // wrapper.
    status = writeCertAttributes(stream, certInfo, QUIL_CERTTYPE_CERTIFICATE, extensionSize);
  }
  return status;
}

//   AttributeCertificateInfo ::= SEQUENCE { version v2, holder, issuer [0] V2Form, signature,
//     serialNumber, attrCertValidityPeriod, attributes, extensions OPTIONAL }
int32_t writeAttributeCertInfo(Stream* stream, CertificateInfo* subjectCertInfo,
                               const CertificateInfo* issuerCertInfo,
                               int32_t iIssuerCryptContext) noexcept {
  CertificateInfo* certInfo = subjectCertInfo;
  if (stream == nullptr || certInfo == nullptr || !isSigningKey(iIssuerCryptContext) ||
      certCertInfo(certInfo) == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  issuerCertInfo = signingIssuer(certInfo, issuerCertInfo);
  if (issuerCertInfo == nullptr) return QUIL_ERROR_INTERNAL;
  if (isCountingPass(stream)) {
    // Unlike writeCertInfo, this doesn't ask for the standard attributes to be set, and the
    // subject name is only ever checked in part.
    int32_t status = preEncodeCertificate(
        certInfo, issuerCertInfo, PRE_SET_ISSUERATTR | PRE_SET_ISSUERDN | PRE_SET_VALIDITYPERIOD);
    if (statusError(status)) return status;
    const int32_t checks = PRE_CHECK_DN_PARTIAL | PRE_CHECK_ISSUERDN | PRE_CHECK_SERIALNO |
                           (certHasFlag(certInfo, CERTFLAG_SELF_SIGNED) ? 0
                                                                        : PRE_CHECK_NONSELFSIGNED_DN);
    status = preCheckCertificate(certInfo, issuerCertInfo, checks,
                                 issuerCertInfo->subjectDnEncoding != nullptr ? 1 : 0);
    if (statusError(status)) return status;
  }
  const int32_t extensionSize = sizeofCertAttributes(certInfo, QUIL_CERTTYPE_ATTRIBUTE_CERT);
  if (extensionSize < 0) return extensionSize;
  NameSizes sizes;
  int32_t status = getNameSizes(certInfo, issuerCertInfo, iIssuerCryptContext, &sizes);
  if (statusError(status)) return status;
  const int32_t algoSize = sizes.algo;
  const int32_t issuerSize = sizes.issuer;
  const int32_t subjectSize = sizes.subject;
  // The holder's name sits in three wrappers: [4], [1] and a SEQUENCE. With short lengths, a name
  // of 50 bytes grows to 52, 54 and 56. The issuer field nests equally deep, with [4], a SEQUENCE
  // and [0].
  const int32_t holderSize = sizeofObject(sizeofObject(sizeofObject(subjectSize)));
  const int32_t issuerFieldSize = sizeofObject(sizeofObject(sizeofObject(issuerSize)));
  // The two times take 2 * 17 = 34 bytes, 36 with their header, and sizeofObject(0) is the empty
  // attributes SEQUENCE. Extensions get one wrapper here, not the two of a certificate, because
  // this type has no context tag around them.
  const int64_t length = sizeofShortObject(1) + holderSize + issuerFieldSize + algoSize +
                         sizeofSerial(certInfo) + sizeofObject(2 * kGeneralizedTimeSize) +
                         sizeofObject(0) + (extensionSize > 0 ? sizeofObject(extensionSize) : 0);
  status = writeSequence(stream, length);
  if (statusOK(status)) status = writeShortInteger(stream, 1, TAG_DEFAULT);
  // The wrappers are opened from the outside in, so each length is one sizeofObject less than the
  // one before. For a 50-byte name they are 54, 52 and 50.
  if (statusOK(status)) status = writeSequence(stream, sizeofObject(sizeofObject(subjectSize)));
  if (statusOK(status)) status = writeConstructed(stream, sizeofObject(subjectSize), 1);
  // A Name is a CHOICE, which can't be tagged implicitly, so the [4] goes around the whole DN and
  // the DN keeps its own SEQUENCE tag.
  if (statusOK(status)) status = writeConstructed(stream, subjectSize, 4);
  if (statusOK(status)) status = writeDN(stream, &certInfo->subjectDn, TAG_DEFAULT);
  if (statusOK(status)) status = writeConstructed(stream, sizeofObject(sizeofObject(issuerSize)), 0);
  if (statusOK(status)) status = writeSequence(stream, sizeofObject(issuerSize));
  if (statusOK(status)) status = writeConstructed(stream, issuerSize, 4);
  if (statusOK(status)) status = writeIssuerDN(stream, certInfo, issuerCertInfo);
  if (statusOK(status)) {
    // In this type the signature algorithm follows the issuer, whereas in a certificate it comes
    // before it.
    status = writeContextAlgoIDex(stream, iIssuerCryptContext, hashOf(certInfo), 0);
  }
  if (statusOK(status)) status = writeSerial(stream, certInfo, BER_INTEGER);
  if (statusOK(status)) status = writeSequence(stream, 2 * kGeneralizedTimeSize);
  if (statusOK(status)) status = writeGeneralizedTime(stream, certInfo->validFrom, TAG_DEFAULT);
  if (statusOK(status)) status = writeGeneralizedTime(stream, certInfo->validTo, TAG_DEFAULT);
  // The attributes field isn't optional, so it is written as an empty SEQUENCE of two bytes.
  if (statusOK(status)) status = writeSequence(stream, 0);
  if (statusOK(status)) {
    status = writeCertAttributes(stream, certInfo, QUIL_CERTTYPE_ATTRIBUTE_CERT, extensionSize);
  }
  return status;
}

// One entry with attributes is enough to decide the CRL's version. The iteration limit ends the
// walk even if the list's links were to form a loop.
[[nodiscard]] bool entriesHaveAttributes(const CertRevInfo* revPart) noexcept {
  const RevocationInfo* entry = revPart->revocations.get();
  for (int32_t i = 0; entry != nullptr && i < FAILSAFE_ITERATIONS_LARGE; i++) {
    if (entry->attributes.get() != nullptr) return true;
    entry = entry->next.get();
  }
  return false;
}

//   TBSCertList ::= SEQUENCE { version OPTIONAL, signature, issuer, thisUpdate,
//     nextUpdate OPTIONAL, revokedCertificates OPTIONAL, crlExtensions [0] EXPLICIT OPTIONAL }
int32_t writeCRLInfo(Stream* stream, CertificateInfo* subjectCertInfo,
                     const CertificateInfo* issuerCertInfo, int32_t iIssuerCryptContext) noexcept {
  CertificateInfo* certInfo = subjectCertInfo;
  CertRevInfo* revPart = certInfo != nullptr ? certRevInfo(certInfo) : nullptr;
  if (stream == nullptr || revPart == nullptr) return QUIL_ERROR_INTERNAL;
  // Without an issuer this function works in a second mode, in which it writes just the current
  // revocation entry, with no SEQUENCE around it and no signature algorithm.
  if (issuerCertInfo == nullptr) {
    // A single entry, written unsigned.
    if (iIssuerCryptContext != QUIL_UNUSED) return QUIL_ERROR_INTERNAL;
    if (isCountingPass(stream)) {
      int32_t status = preEncodeCertificate(certInfo, nullptr, PRE_SET_REVINFO);
      // The sizing also gives each entry its extensions' size, without which they're left out.
      int32_t entriesSize = 0;
      if (statusOK(status)) status = sizeofCRLentries(revPart->revocations, &entriesSize);
      if (statusError(status)) return status;
    }
    const RevocationInfo* entry = revPart->currentRevocation.get();
    // Having no current entry isn't an error: nothing is written and the call succeeds.
    return entry != nullptr ? writeCRLentry(stream, entry) : QUIL_OK;
  }
  if (!isSigningKey(iIssuerCryptContext)) return QUIL_ERROR_INTERNAL;
  if (isCountingPass(stream)) {
    int32_t status = preEncodeCertificate(certInfo, issuerCertInfo,
                                          PRE_SET_ISSUERATTR | PRE_SET_ISSUERDN | PRE_SET_REVINFO);
    if (statusOK(status)) {
      status = preCheckCertificate(certInfo, issuerCertInfo,
                                   PRE_CHECK_ISSUERDN | PRE_CHECK_ISSUERCERTDN, 1);
    }
    if (statusError(status)) return status;
  }
  // This is read after pre-encoding, which may have given the CRL its first attributes.
  const bool hasExtensions = certInfo->attributes.get() != nullptr;
  // Extensions on the CRL or on any one entry call for version 2. Both passes work this out again
  // from the same data, so they agree on whether the version field is there.
  certInfo->version = (hasExtensions || entriesHaveAttributes(revPart)) ? 2 : 1;
  const int32_t extensionSize =
      hasExtensions ? sizeofAttributes(certInfo->attributes, QUIL_CERTTYPE_CRL) : 0;
  if (extensionSize < 0) return extensionSize;
  // An empty list leaves this at 0, and the revokedCertificates field is then left out, since
  // X.509 doesn't allow it to be present but empty.
  int32_t entriesSize = 0;
  int32_t status = revPart->revocations.get() != nullptr
                       ? sizeofCRLentries(revPart->revocations, &entriesSize)
                       : QUIL_OK;
  if (statusError(status)) return status;
  const int32_t algoSize = sizeofContextAlgoID(iIssuerCryptContext, hashOf(certInfo), 0);
  status = checkedSize(algoSize);
  // A CRL takes its issuer name only from the issuer certificate's encoding. There is no fallback
  // to a decoded name as in sizeofIssuerDN.
  if (statusOK(status) && issuerCertInfo->subjectDnEncoding == nullptr) status = QUIL_ERROR_INTERNAL;
  if (statusError(status)) return status;
  const bool hasNextUpdate = isTimeSet(certInfo->validTo);
  // The version is a bare INTEGER of 3 bytes, without the explicit tag it has in a certificate.
  // The times add 15 bytes, or 30 with nextUpdate. entriesSize is added as it is, while the
  // extensions get both a SEQUENCE and a [0] header.
  const int64_t length = (certInfo->version == 2 ? sizeofShortObject(1) : 0) + algoSize +
                         issuerCertInfo->subjectDnEncodingLength + kUtcTimeSize +
                         (hasNextUpdate ? kUtcTimeSize : 0) +
                         entriesSize +
                         (extensionSize > 0 ? sizeofObject(sizeofObject(extensionSize)) : 0);
  status = writeSequence(stream, length);
  // Version 2 is encoded as 1. A version 1 CRL has no version field at all.
  if (statusOK(status) && certInfo->version == 2) status = writeShortInteger(stream, 1, TAG_DEFAULT);
  if (statusOK(status)) {
    status = writeContextAlgoIDex(stream, iIssuerCryptContext, hashOf(certInfo), 0);
  }
  if (statusOK(status)) {
    status = swrite(stream, issuerCertInfo->subjectDnEncoding,
                    issuerCertInfo->subjectDnEncodingLength);
  }
  if (statusOK(status)) status = writeUTCTime(stream, certInfo->validFrom, TAG_DEFAULT);
  if (statusOK(status) && hasNextUpdate) status = writeUTCTime(stream, certInfo->validTo, TAG_DEFAULT);
  // The entry writers write their SEQUENCE OF themselves, and their sizes include it.
  if (statusOK(status) && entriesSize > 0) status = writeCRLentries(stream, revPart->revocations);
  if (statusOK(status)) {
    status = writeCertAttributes(stream, certInfo, QUIL_CERTTYPE_CRL, extensionSize);
  }
  return status;
}

//   CertificationRequestInfo ::= SEQUENCE { version 0, subject, subjectPKInfo,
//                                           attributes [0] IMPLICIT }
int32_t writeCertRequestInfo(Stream* stream, CertificateInfo* subjectCertInfo,
                             const CertificateInfo* issuerCertInfo,
                             int32_t iIssuerCryptContext) noexcept {
  CertificateInfo* certInfo = subjectCertInfo;
  // A request has no issuer yet, so one must not be passed in. The key is required because the
  // request is signed, but nothing in this body is derived from it.
  if (stream == nullptr || certInfo == nullptr || issuerCertInfo != nullptr ||
      !isSigningKey(iIssuerCryptContext)) {
    return QUIL_ERROR_INTERNAL;
  }
  // Requests are only checked here, not completed: there is no issuer or validity for
  // preEncodeCertificate to fill in.
  if (isCountingPass(stream)) {
    const int32_t status =
        preCheckCertificate(certInfo, nullptr, PRE_CHECK_SPKI | PRE_CHECK_DN_PARTIAL, 0);
    if (statusError(status)) return status;
  }
  const int32_t attributeSize = sizeofCertAttributes(certInfo, QUIL_CERTTYPE_PKCS10_REQUEST);
  if (attributeSize < 0) return attributeSize;
  const int32_t subjectSize = sizeofDN(&certInfo->subjectDn);
  int32_t status = checkedSize(subjectSize);
  if (statusError(status)) return status;
  // The attributes wrapper is counted even when there are none, because PKCS #10 doesn't make the
  // field optional. sizeofObject(0) gives the 2 bytes of an empty [0].
  const int64_t length = sizeofShortObject(1) + subjectSize + certInfo->keyInfoLength +
                         sizeofObject(attributeSize);
  status = writeSequence(stream, length);
  if (statusOK(status)) status = writeShortInteger(stream, 0, TAG_DEFAULT);
  if (statusOK(status)) status = writeDN(stream, &certInfo->subjectDn, TAG_DEFAULT);
  if (statusOK(status)) status = swrite(stream, certInfo->keyInfo, certInfo->keyInfoLength);
  if (statusOK(status)) {
    // Both branches write what sizeofObject(attributeSize) counted: the records under their
    // wrapper, or the bare [0] header with length 0.
    status = attributeSize > 0 ? writeAttributes(stream, certInfo->attributes,
                                                 QUIL_CERTTYPE_PKCS10_REQUEST, attributeSize)
                               : writeConstructed(stream, 0, 0);
  }
  return status;
}

//   CertRequest ::= SEQUENCE { certReqId INTEGER, certTemplate CertTemplate }
//   CertTemplate ::= SEQUENCE { validity [4] OPTIONAL, subject [5] OPTIONAL,
//                               publicKey [6], extensions [9] OPTIONAL }
int32_t writeCrmfRequestInfo(Stream* stream, CertificateInfo* subjectCertInfo,
                             const CertificateInfo* issuerCertInfo,
                             int32_t iIssuerCryptContext) noexcept {
  CertificateInfo* certInfo = subjectCertInfo;
  // The key may be a signing key or QUIL_UNUSED. It is only checked here and has no effect on the
  // bytes written.
  if (stream == nullptr || certInfo == nullptr || issuerCertInfo != nullptr ||
      (!isSigningKey(iIssuerCryptContext) && iIssuerCryptContext != QUIL_UNUSED) ||
      certInfo->keyInfo == nullptr || certInfo->keyInfoLength < MIN_KEYINFO_SIZE) {
    // A missing public key is something the user can put right, so it is recorded on the object as
    // an absent attribute. This test comes first, so it is also the result when another argument
    // is wrong too. The remaining failures are internal errors.
    return certInfo != nullptr && certInfo->keyInfo == nullptr && stream != nullptr
               ? setCertError(certInfo, QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO,
                              QUIL_ERRTYPE_ATTR_ABSENT, QUIL_ERROR_NOTINITED)
               : QUIL_ERROR_INTERNAL;
  }
  const bool hasSubject = certInfo->subjectDn.get() != nullptr;
  if (isCountingPass(stream)) {
    // The subject is optional in a template, so its name is checked only when there is one.
    const int32_t status = preCheckCertificate(
        certInfo, nullptr, hasSubject ? PRE_CHECK_SPKI | PRE_CHECK_DN_PARTIAL : PRE_CHECK_SPKI, 0);
    if (statusError(status)) return status;
  }
  const bool hasStart = isTimeSet(certInfo->validFrom);
  const bool hasEnd = isTimeSet(certInfo->validTo);
  const int32_t timeSize = sizeofObject(kGeneralizedTimeSize);
  // Each time is 17 bytes inside a 2-byte context tag header, 19 in all. With both set the content
  // is 38 bytes, and the [4] header makes it 40. With neither set the validity field is omitted.
  const int32_t validitySize = (hasStart ? timeSize : 0) + (hasEnd ? timeSize : 0);
  const int32_t subjectSize = hasSubject ? sizeofDN(&certInfo->subjectDn) : 0;
  if (subjectSize < 0) return subjectSize;
  const int32_t extensionSize = sizeofCertAttributes(certInfo, QUIL_CERTTYPE_CRMF_REQUEST);
  if (extensionSize < 0) return extensionSize;
  // Absent fields count as 0, and each condition here has to match the one that guards the write
  // below. The key adds just its own length, because the [6] replaces its tag and doesn't wrap it.
  const int64_t templateSize = (validitySize > 0 ? sizeofObject(validitySize) : 0) +
                               (hasSubject ? sizeofObject(subjectSize) : 0) +
                               certInfo->keyInfoLength +
                               (extensionSize > 0 ? sizeofObject(extensionSize) : 0);
  int32_t status = writeSequence(stream, sizeofShortObject(1) + sizeofObject(templateSize));
  // The request ID is always 0.
  if (statusOK(status)) status = writeShortInteger(stream, 0, TAG_DEFAULT);
  if (statusOK(status)) status = writeSequence(stream, templateSize);
  if (statusOK(status) && validitySize > 0) {
    status = writeConstructed(stream, validitySize, 4);
    if (statusOK(status) && hasStart) {
      // The tag [0] marks the start and [1] the end, so a reader can tell which one it has when
      // only one is present. Both are explicit: the GeneralizedTime keeps its own tag inside.
      status = writeConstructed(stream, kGeneralizedTimeSize, 0);
      if (statusOK(status)) status = writeGeneralizedTime(stream, certInfo->validFrom, TAG_DEFAULT);
    }
    if (statusOK(status) && hasEnd) {
      status = writeConstructed(stream, kGeneralizedTimeSize, 1);
      if (statusOK(status)) status = writeGeneralizedTime(stream, certInfo->validTo, TAG_DEFAULT);
    }
  }
  if (statusOK(status) && hasSubject) {
    // The [5] goes around the complete DN, because a Name is a CHOICE and can't take an implicit
    // tag.
    status = writeConstructed(stream, subjectSize, 5);
    if (statusOK(status)) status = writeDN(stream, &certInfo->subjectDn, TAG_DEFAULT);
  }
  // The SubjectPublicKeyInfo under the implicit [6]: only its tag changes.
  if (statusOK(status)) status = sputc(stream, makeCtag(6));
  // Skipping the first byte drops the SEQUENCE tag that the [6] has just replaced. The length
  // bytes are kept, so an encoding that starts 30 59 is written as A6 59 and the total doesn't
  // change.
  if (statusOK(status)) status = swrite(stream, certInfo->keyInfo + 1, certInfo->keyInfoLength - 1);
  if (statusOK(status)) {
    // The [9] is implicit and stands in for the SEQUENCE tag of the extensions, which is why
    // templateSize adds a single header for them.
    status = writeTaggedCertAttributes(stream, certInfo, QUIL_CERTTYPE_CRMF_REQUEST, extensionSize,
                                       9);
  }
  return status;
}

//   RevDetails ::= SEQUENCE { certDetails CertTemplate { serialNumber [1], issuer [3] },
//                             crlEntryDetails [9] OPTIONAL }
int32_t writeRevRequestInfo(Stream* stream, CertificateInfo* subjectCertInfo,
                            const CertificateInfo* issuerCertInfo,
                            int32_t iIssuerCryptContext) noexcept {
  CertificateInfo* certInfo = subjectCertInfo;
  // A revocation request is unsigned here, and it names its issuer through the object's own stored
  // encoding, so neither an issuer nor a key is accepted.
  if (stream == nullptr || certInfo == nullptr || issuerCertInfo != nullptr ||
      iIssuerCryptContext != QUIL_UNUSED) {
    return QUIL_ERROR_INTERNAL;
  }
  if (isCountingPass(stream)) {
    const int32_t status =
        preCheckCertificate(certInfo, nullptr, PRE_CHECK_ISSUERDN | PRE_CHECK_SERIALNO, 0);
    if (statusError(status)) return status;
  }
  // Only the encoded issuer name will do. A decoded issuerDn isn't used as a substitute, so the
  // name is always written exactly as it was stored.
  if (certInfo->issuerDnEncoding == nullptr) return QUIL_ERROR_NOTINITED;
  const int32_t extensionSize = sizeofCertAttributes(certInfo, QUIL_CERTTYPE_REVOCATION_REQUEST);
  if (extensionSize < 0) return extensionSize;
  const int64_t templateSize = sizeofSerial(certInfo) +
                               sizeofObject(certInfo->issuerDnEncodingLength) +
                               (extensionSize > 0 ? sizeofObject(extensionSize) : 0);
  // The outer SEQUENCE has the template as its single element, so its content is the template plus
  // one header.
  int32_t status = writeSequence(stream, sizeofObject(templateSize));
  if (statusOK(status)) status = writeSequence(stream, templateSize);
  // The implicit [1] replaces the INTEGER tag. It has to be the primitive form, because the
  // content is the serial's bytes and not a nested object.
  if (statusOK(status)) status = writeSerial(stream, certInfo, makeCtagPrimitive(1));
  // The [3] is explicit: the stored name follows with its own SEQUENCE tag.
  if (statusOK(status)) status = writeConstructed(stream, certInfo->issuerDnEncodingLength, 3);
  if (statusOK(status)) {
    status = swrite(stream, certInfo->issuerDnEncoding, certInfo->issuerDnEncodingLength);
  }
  if (statusOK(status)) {
    status = writeTaggedCertAttributes(stream, certInfo, QUIL_CERTTYPE_REVOCATION_REQUEST, extensionSize,
                                       9);
  }
  return status;
}

// Each row pairs an object type with the function that writes its body for both the counting and
// the real pass.
struct CertWriteInfo {
  int32_t type;
  WriteCertFunction function;
};

// A certificate chain uses the same writer as a single certificate, which writes only the body of
// the object it is given. Types are listed once each, so the order of the rows doesn't matter.
constexpr CertWriteInfo certWriteTable[] = {
    {QUIL_CERTTYPE_CERTIFICATE, writeCertInfo},
    {QUIL_CERTTYPE_CERTCHAIN, writeCertInfo},
    {QUIL_CERTTYPE_ATTRIBUTE_CERT, writeAttributeCertInfo},
    {QUIL_CERTTYPE_CRL, writeCRLInfo},
    {QUIL_CERTTYPE_PKCS10_REQUEST, writeCertRequestInfo},
    {QUIL_CERTTYPE_CRMF_REQUEST, writeCrmfRequestInfo},
    {QUIL_CERTTYPE_REVOCATION_REQUEST, writeRevRequestInfo},
    {QUIL_CERTTYPE_RTCS_REQUEST, writeRtcsRequestInfo},
    {QUIL_CERTTYPE_RTCS_RESPONSE, writeRtcsResponseInfo},
    {QUIL_CERTTYPE_OCSP_REQUEST, writeOcspRequestInfo},
    {QUIL_CERTTYPE_OCSP_RESPONSE, writeOcspResponseInfo},
    {QUIL_CERTTYPE_CMS_ATTRIBUTES, writeCmsAttributes},
    {QUIL_CERTTYPE_PKIUSER, writePkiUserInfo},
};

}  // namespace

// A type without a row gives a null pointer, so the caller has to test the result before calling
// it.
WriteCertFunction getCertWriteFunction(int32_t type) noexcept {
  for (const CertWriteInfo& row : certWriteTable) {
    if (row.type == type) return row.function;
  }
  return nullptr;
}

}  // namespace qv

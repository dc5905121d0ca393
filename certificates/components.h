// Components of a certificate object as the attribute messages see them: getting, setting and
// deleting, the cursors and selections, and copying between objects. Private to certificates/.
#pragma once

#include <cstdint>

#include "certificates/cert.h"

namespace qv {

// ---- Getting -----------------------------------------------------------------------------------

[[nodiscard]] int32_t getCertComponent(CertificateInfo* certInfo, int32_t certInfoType,
                                       int32_t* value) noexcept;
// buffer nullptr with length 0 asks for the length only.
[[nodiscard]] int32_t getCertComponentString(CertificateInfo* certInfo, int32_t certInfoType,
                                             void* certInfo2, int32_t certInfoMaxLength,
                                             int32_t* certInfoLength) noexcept;
[[nodiscard]] int32_t findAttributeComponent(AttrList* attributePtr,
                                             const CertificateInfo* certInfo,
                                             int32_t certInfoType) noexcept;
[[nodiscard]] int32_t getCertHash(CertificateInfo* certInfo, int32_t certInfoType, void* buffer,
                                  int32_t bufferMaxLength, int32_t* bufferLength) noexcept;
[[nodiscard]] int32_t getCertAttributeComponent(const CertificateInfo* certInfo,
                                                int32_t certInfoType, void* buffer,
                                                int32_t bufferMaxLength,
                                                int32_t* bufferLength) noexcept;
[[nodiscard]] int32_t getCertCopy(const CertificateInfo* certInfo, int32_t* certCopy,
                                  bool isDataOnlyCert) noexcept;
[[nodiscard]] int64_t* getValidityTimePtr(const CertificateInfo* certInfo) noexcept;
[[nodiscard]] int64_t* getRevocationTimePtr(const CertificateInfo* certInfo) noexcept;

// ---- Setting and deleting ----------------------------------------------------------------------

[[nodiscard]] int32_t addCertComponent(CertificateInfo* certInfo, int32_t certInfoType,
                                       int32_t certInfo2) noexcept;
// The length must be at least 1, and a null pointer is refused, so a component can't be set to an
// empty value. Times are passed as the bytes of an int64_t. A serial number or a validity time
// that is already set gives QUIL_ERROR_INITED and keeps its value.
[[nodiscard]] int32_t addCertComponentString(CertificateInfo* certInfo, int32_t certInfoType,
                                             const void* certInfo2,
                                             int32_t certInfoLength) noexcept;
[[nodiscard]] int32_t deleteCertComponent(CertificateInfo* certInfo, int32_t certInfoType) noexcept;
// serialNumber nullptr: a fresh random serial.
[[nodiscard]] int32_t setSerialNumber(CertificateInfo* certInfo, const void* serialNumber,
                                      int32_t serialNumberLength) noexcept;
// TRUE_WORD, FALSE_WORD, or QUIL_ERROR_INTERNAL.
[[nodiscard]] int32_t compareSerialNumber(const void* canonSerialNumber,
                                          int32_t canonSerialNumberLength,
                                          const void* serialNumber,
                                          int32_t serialNumberLength) noexcept;
[[nodiscard]] int32_t copyPkiUserToCertReq(CertificateInfo* certInfo,
                                           CertificateInfo* pkiUserInfo) noexcept;
// The current revocation or validity entry's list, nullptr otherwise.
[[nodiscard]] AttrList* getEntryAttributeListHead(CertificateInfo* certInfo) noexcept;

// ---- Cursors and selection ---------------------------------------------------------------------

inline constexpr int32_t MUST_BE_PRESENT = 2;
// Used when a field is about to be added: the setters pass it with type 0, so that the current
// selection gets a place to hold the new field if it has none. Because this can alter the object's
// selection, they save the selection beforehand.
inline constexpr int32_t CREATE_IF_ABSENT = 3;
// Used together with a specific attribute to make it the current selection, whereas the setters
// pass the other two options with type 0 to act on what is already selected.
inline constexpr int32_t SELECT_GIVEN = 1;

// Decides the route in addCertComponent: a component for which this is true is selected and must
// be present, and the numeric value passed with it is not used.
[[nodiscard]] bool isGeneralNameSelectionComponent(int32_t certInfoType) noexcept;
[[nodiscard]] bool isGeneralNameSelected(const CertificateInfo* certInfo) noexcept;
[[nodiscard]] bool sanityCheckSelectionInfo(const CertificateInfo* certInfo) noexcept;
// cursorMove is the value given for QUIL_ATTR_CERT_CERTCURSOR, passed on without a range check by
// the numeric setter.
[[nodiscard]] int32_t setCertificateCursor(CertificateInfo* certInfo, int32_t cursorMove) noexcept;
[[nodiscard]] int32_t setAttributeCursor(CertificateInfo* certInfo, int32_t certInfoType,
                                         int32_t value) noexcept;
// Works on the selection and the attribute cursor. After a successful call a caller should read
// attributeCursor again: it may be null while the GeneralName is only selected, in which case
// selection.generalName holds the id.
[[nodiscard]] int32_t selectGeneralName(CertificateInfo* certInfo, int32_t certInfoType,
                                        int32_t option) noexcept;
[[nodiscard]] int32_t selectGeneralNameComponent(CertificateInfo* certInfo,
                                                 int32_t certInfoType) noexcept;
// On success the callers take the DN to work on from selection.dnList. Passing type 0 keeps the
// choice of DN as it stands; an issuer or subject attribute together with SELECT_GIVEN changes it.
[[nodiscard]] int32_t selectDN(CertificateInfo* certInfo, int32_t certInfoType,
                               int32_t option) noexcept;
[[nodiscard]] int32_t syncSelection(CertificateInfo* certInfo) noexcept;
[[nodiscard]] int32_t moveCursorToField(CertificateInfo* certInfo, int32_t certInfoType) noexcept;

// ---- Copying between objects ------------------------------------------------------------------

[[nodiscard]] int32_t copyCertObject(CertificateInfo* certInfo, int32_t addedCert,
                                     int32_t certInfoType, int32_t certInfo2) noexcept;
// The key comes either from a handle or from another certificate object. Setting
// QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO uses the first form, with srcCertInfo as nullptr.
[[nodiscard]] int32_t copyPublicKeyInfo(CertificateInfo* certInfo, int32_t cryptHandle,
                                        const CertificateInfo* srcCertInfo) noexcept;

}  // namespace qv

// Helpers shared by the set, delete and copy files of the components area.
#pragma once

#include <cstdint>

#include "certificates/cert.h"
#include "core/services/services.h"

namespace qv {

// contexts/context.h, whose KEYID_SIZE collides with cert.h's.
[[nodiscard]] bool checkContextCapability(int32_t handle, int32_t checkType) noexcept;

// The attribute numbers the components code dispatches on.
[[nodiscard]] constexpr bool isDnComponent(int32_t attribute) noexcept {
  return attribute >= QUIL_ATTR_DN_COUNTRYNAME && attribute <= QUIL_ATTR_DN_COMMONNAME;
}
[[nodiscard]] constexpr bool isGeneralNameSubfield(int32_t attribute) noexcept {
  return attribute >= QUIL_ATTR_DN_OTHERNAME_TYPEID && attribute <= QUIL_ATTR_DN_REGISTEREDID;
}
[[nodiscard]] constexpr bool isExtensionOrCmsAttribute(int32_t attribute) noexcept {
  return (attribute >= 2200 && attribute <= 2385) || (attribute >= 2500 && attribute <= 2584);
}
[[nodiscard]] constexpr bool isEntryLevelAttribute(int32_t attribute) noexcept {
  return attribute == QUIL_ATTR_EXT_REASONCODE || attribute == QUIL_ATTR_EXT_HOLDINSTRUCTIONCODE ||
         attribute == QUIL_ATTR_EXT_INVALIDITYDATE ||
         attribute == QUIL_ATTR_EXT_EXTENDEDREASONCODE;
}
[[nodiscard]] constexpr bool isCursorAttribute(int32_t attribute) noexcept {
  return attribute >= QUIL_ATTR_GEN_CURRENT_GROUP && attribute <= QUIL_ATTR_GEN_CURRENT_INSTANCE;
}

// The list that entry-level attributes go to: 0 with it, QUIL_ERROR_NOTFOUND without a current
// entry, QUIL_ERROR_INTERNAL for a type without entry-level attributes.
[[nodiscard]] int32_t getEntryLevelList(CertificateInfo* certInfo, AttrList** listPtr) noexcept;
// Where the revocation date lives: the current (else first) entry's time, else the CRL's or
// OCSP message's default (*isDefault TRUE); nullptr when there is none.
[[nodiscard]] int64_t* getEntryTimePtr(CertificateInfo* certInfo, bool* isDefault) noexcept;

// The placeholder's marker policy, 1.3.6.1.4.1.32473.88.89.90.90.89, DER.
inline constexpr uint8_t PLACEHOLDER_POLICY_OID[] = {0x06, 0x0D, 0x2B, 0x06, 0x01, 0x04, 0x01,
                                                     0x81, 0xFD, 0x59, 0x58, 0x59, 0x5A, 0x5A,
                                                     0x59};
inline constexpr int32_t PLACEHOLDER_POLICY_OID_SIZE = 15;
// Twenty years of 365 days.
inline constexpr int64_t PLACEHOLDER_VALIDITY = 630720000;

[[nodiscard]] int32_t setPlaceholder(CertificateInfo* certInfo) noexcept;
[[nodiscard]] int32_t appendChainCert(CertificateInfo* certInfo, int32_t certificate) noexcept;
[[nodiscard]] int32_t setImplicitTrust(CertificateInfo* certInfo, int32_t value) noexcept;

// Deletes every item of an attribute, however many items it is held in.
[[nodiscard]] int32_t deleteWholeAttribute(AttrList* list, AttrList* cursor, int32_t attributeId,
                                           SelectionInfo* selection) noexcept;

// Runs one attribute-list step with the object's cursor and selection, and puts the selection
// back as it was when the step fails.
struct SelectionSnapshot {
  SelectionInfo selection;
  AttrList cursor;
};
[[nodiscard]] SelectionSnapshot saveSelection(const CertificateInfo* certInfo) noexcept;
void restoreSelection(CertificateInfo* certInfo, const SelectionSnapshot& snapshot) noexcept;

}  // namespace qv

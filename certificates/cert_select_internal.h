// Helpers the cursor, selection and component-reading code share.
#pragma once

#include <cstdint>

#include "certificates/attributes.h"
#include "certificates/cert.h"

namespace qv {

// 2200..2385 and 2500..2584.
[[nodiscard]] bool isAttributeFieldNumber(int32_t number) noexcept;
// The first item of a field, nullptr when the list holds none.
[[nodiscard]] AttributeListItem* findFirstField(AttrList list, int32_t fieldId) noexcept;
void clearNameSelection(SelectionInfo* selection) noexcept;
// Selects the directoryName of the GeneralName under the cursor (moving the cursor onto it).
[[nodiscard]] int32_t findDnInGeneralName(CertificateInfo* certInfo, bool moveCursor) noexcept;

// Chain position, selection and attribute cursor, kept around reads that move them.
struct SavedSelection {
  int32_t chainPos;
  SelectionInfo selection;
  AttrList cursor;
};
void saveSelectionState(const CertificateInfo* certInfo, SavedSelection* saved) noexcept;
void restoreSelectionState(CertificateInfo* certInfo, const SavedSelection* saved) noexcept;

}  // namespace qv

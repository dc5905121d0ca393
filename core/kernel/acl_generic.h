// Private to the kernel: the attribute tables, one descriptor per dense table.
#pragma once

#include "core/kernel/acl.h"

namespace qv {

// Declares one getter per attribute table, each returning a pointer to a descriptor that holds the
// table's number range, rows and allowed masks. The ranges ascend and do not overlap, so an
// attribute number belongs to at most one table, and numbers in the gaps, such as 8 or 144, belong
// to none.
[[nodiscard]] const AttributeTable* getPropertyACL() noexcept;       // 2..7
[[nodiscard]] const AttributeTable* getGenericACL() noexcept;        // 10..16
[[nodiscard]] const AttributeTable* getOptionACL() noexcept;         // 101..143
[[nodiscard]] const AttributeTable* getContextACL() noexcept;        // 1001..1017
// Certificate attributes are spread over this table and the next three, so a search by object type
// must consider all four.
[[nodiscard]] const AttributeTable* getCertificateACL() noexcept;    // 2001..2033
[[nodiscard]] const AttributeTable* getCertNameACL() noexcept;       // 2100..2115
[[nodiscard]] const AttributeTable* getCertExtensionACL() noexcept;  // 2200..2385
[[nodiscard]] const AttributeTable* getCertSmimeACL() noexcept;      // 2500..2584
[[nodiscard]] const AttributeTable* getKeysetACL() noexcept;         // 3001..3002
[[nodiscard]] const AttributeTable* getDeviceACL() noexcept;         // 4001..4008
[[nodiscard]] const AttributeTable* getEnvelopeACL() noexcept;       // 5001..5021
[[nodiscard]] const AttributeTable* getSessionACL() noexcept;        // 6001..6031
[[nodiscard]] const AttributeTable* getUserACL() noexcept;           // 7001..7005
[[nodiscard]] const AttributeTable* getInternalACL() noexcept;       // 8001..8073

}  // namespace qv

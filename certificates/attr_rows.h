// Building blocks for the attribute definition rows: the compliance level and closed-level
// fields, fixed encodings and the value-check references. Included by attr_tables.cpp alone:
// everything here has internal linkage, so the rows stay constant expressions under every
// sanitizer.
#pragma once

#include <cstdint>

#include "certificates/attributes.h"
#include "certificates/attr_oids.h"
#include "encodings/asn1.h"

namespace qv {

// Capabilities of algorithms this build lacks; never equal to a DER OID (no 06 tag).
static constexpr uint8_t OID_UNKNOWN[] = {'U', 'n', 'k', 'n', 'o', 'w', 'n', 0};

inline constexpr int32_t COMPLIANCE_LEVEL_0 = 0 << TYPEINFO_LEVEL_SHIFT;
inline constexpr int32_t COMPLIANCE_LEVEL_1 = 1 << TYPEINFO_LEVEL_SHIFT;
inline constexpr int32_t COMPLIANCE_LEVEL_2 = 2 << TYPEINFO_LEVEL_SHIFT;
inline constexpr int32_t COMPLIANCE_LEVEL_3 = 3 << TYPEINFO_LEVEL_SHIFT;
inline constexpr int32_t COMPLIANCE_LEVEL_4 = 4 << TYPEINFO_LEVEL_SHIFT;

// Nesting levels that end after a row.
inline constexpr int32_t CLOSES_1 = 1;
inline constexpr int32_t CLOSES_2 = 2;
inline constexpr int32_t CLOSES_3 = 3;
inline constexpr int32_t CLOSES_4 = 4;
inline constexpr int32_t CLOSES_5 = 5;

static constexpr uint8_t FIXED_NULL_ENCODING[] = {0x05, 0x00};
// CAST5 key size 128 (RFC 2144 parameters).
static constexpr uint8_t FIXED_CAST5_PARAMS_ENCODING[] = {0x02, 0x02, 0x00, 0x80};

static constexpr AttrValueCheck VALUECHECK_RFC822_REF{&checkRFC822};
static constexpr AttrValueCheck VALUECHECK_DNS_REF{&checkDNS};
static constexpr AttrValueCheck VALUECHECK_URL_REF{&checkURL};
static constexpr AttrValueCheck VALUECHECK_DIRECTORYNAME_REF{&checkDirectoryName};

}  // namespace qv

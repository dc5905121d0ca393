// Private to the kernel: the consistency rules of the access tables. They are constexpr so that
// every table is proved well formed at compile time (static_assert beside the table) and checked
// again at start-up, where a damaged table stops the library.
#pragma once

#include <cstddef>

#include "core/kernel/acl.h"

namespace qv {

// Decides at compile time, or again at run time, whether access tables and parameter rules are
// well formed. tableConsistent walks a dense table and passes each row to aclConsistent and
// rowRuleHolds; aclConsistent checks masks, flags and access bits, then limits by value type,
// handing extended rows to specialRangeConsistent, objectAclConsistent or subTableConsistent.
// Parameter rules take a separate path through paramListConsistent. The functions share no state
// and report just true or false, so a failure does not tell which row caused it.
[[nodiscard]] constexpr bool maskClassOK(int32_t mask, int32_t classBit) noexcept {
  // An empty mask needs no class bit; a non-empty one must carry its own class bit and no other.
  return mask == 0 || (mask & SUBTYPE_CLASS_MASK) == classBit;
}

// low <= high, or a negative range written from its high end (the cursor moves -200..-203).
[[nodiscard]] constexpr bool rangeOrdered(int32_t low, int32_t high) noexcept {
  // 1..64 passes the first test and -200..-203 the second, while 5..3 fails both because its low
  // end is not negative.
  return low <= high || (high <= low && low < 0);
}

// Extended information of a numeric or string row, by kind.
[[nodiscard]] constexpr bool specialRangeConsistent(int32_t kind,
                                                    const AclExtension& info) noexcept {
  switch (kind) {
    case RANGE_EXT_ANY:
      return info.isEmpty();
    case RANGE_EXT_ALLOWEDVALUES:
      // The kind says which pointer applies, so that one must be set and the other three must be
      // null.
      if (info.values == nullptr || info.objectAcl != nullptr || info.ranges != nullptr ||
          info.subTable != nullptr) {
        return false;
      }
      // The list has to end in -1 within RANGE_EXT_MAX_ENTRIES; the values before it are not
      // judged.
      for (int32_t i = 0; i < RANGE_EXT_MAX_ENTRIES; i++) {
        if (info.values[i] == -1) return true;
      }
      return false;
    case RANGE_EXT_SUBRANGES:
      if (info.ranges == nullptr || info.objectAcl != nullptr || info.values != nullptr ||
          info.subTable != nullptr) {
        return false;
      }
      for (int32_t i = 0; i < RANGE_EXT_MAX_ENTRIES; i++) {
        // Only highRange marks the end, so a real range cannot have -1 as its high end: entries
        // after it would go unchecked.
        if (info.ranges[i].highRange == -1) return true;
        if (!rangeOrdered(info.ranges[i].lowRange, info.ranges[i].highRange)) return false;
      }
      return false;
    default:
      return false;
  }
}

// Declared early because subTableConsistent and aclConsistent call each other.
[[nodiscard]] constexpr bool aclConsistent(const AttributeAcl& acl, int32_t allowedA,
                                           int32_t allowedB, int32_t allowedC) noexcept;

// A special row's sub-table: plain rows within the parent's masks that together cover the
// parent's masks and access bits.
[[nodiscard]] constexpr bool subTableConsistent(const AttributeAcl& parent) noexcept {
  const AclExtension& info = parent.extendedInfo;
  if (parent.lowRange != RANGE_EXT_MARKER || parent.highRange != RANGE_EXT_SUBTABLE ||
      info.subTable == nullptr || info.objectAcl != nullptr || info.values != nullptr ||
      info.ranges != nullptr) {
    return false;
  }
  int32_t coveredA = 0, coveredB = 0, coveredC = 0, coveredAccess = 0;
  // The walk stops at the ACL_VALUE_NONE row; a sub-table without one in its first
  // SUBTABLE_MAX_ROWS rows is refused.
  for (int32_t i = 0; i < SUBTABLE_MAX_ROWS; i++) {
    const AttributeAcl& row = info.subTable[i];
    if (row.valueType == ACL_VALUE_NONE) {
      // Setting the class bit on both sides makes the comparison depend on the subtype bits alone.
      // Access must match exactly, so the parent can claim no more and no less than its sub-rows
      // give together.
      return (coveredA | SUBTYPE_CLASS_A) == (parent.subtypeA | SUBTYPE_CLASS_A) &&
             (coveredB | SUBTYPE_CLASS_B) == (parent.subtypeB | SUBTYPE_CLASS_B) &&
             (coveredC | SUBTYPE_CLASS_C) == (parent.subtypeC | SUBTYPE_CLASS_C) &&
             coveredAccess == parent.access;
    }
    // No nesting: a sub-row is a plain row.
    if (row.valueType == ACL_VALUE_SPECIAL ||
        !aclConsistent(row, parent.subtypeA, parent.subtypeB, parent.subtypeC)) {
      return false;
    }
    coveredA |= row.subtypeA;
    coveredB |= row.subtypeB;
    coveredC |= row.subtypeC;
    coveredAccess |= row.access;
  }
  return false;
}

[[nodiscard]] constexpr bool objectAclConsistent(const ObjectAcl* objectAcl) noexcept {
  // The null test must stay first, as the later terms read through the pointer.
  return objectAcl != nullptr && maskClassOK(objectAcl->subtypeA, SUBTYPE_CLASS_A) &&
         maskClassOK(objectAcl->subtypeB, SUBTYPE_CLASS_B) &&
         maskClassOK(objectAcl->subtypeC, SUBTYPE_CLASS_C) && objectAcl->flags >= 0 &&
         objectAcl->flags <= 0x0F;
}

// One row against the masks its table (or parent row) allows.
[[nodiscard]] constexpr bool aclConsistent(const AttributeAcl& acl, int32_t allowedA,
                                           int32_t allowedB, int32_t allowedC) noexcept {
  // The allowed masks are checked too, so a descriptor with masks in the wrong class fails at its
  // first row.
  if (!maskClassOK(allowedA, SUBTYPE_CLASS_A) || !maskClassOK(allowedB, SUBTYPE_CLASS_B) ||
      !maskClassOK(allowedC, SUBTYPE_CLASS_C) || !maskClassOK(acl.subtypeA, SUBTYPE_CLASS_A) ||
      !maskClassOK(acl.subtypeB, SUBTYPE_CLASS_B) || !maskClassOK(acl.subtypeC, SUBTYPE_CLASS_C)) {
    return false;
  }
  // A mask of 0 in the table forbids that whole class, its class bit included.
  if ((acl.subtypeA & ~allowedA) != 0 || (acl.subtypeB & ~allowedB) != 0 ||
      (acl.subtypeC & ~allowedC) != 0) {
    return false;
  }
  if (acl.flags < 0 || acl.flags > (ACL_ATTR_PROPERTY | ACL_ATTR_TRIGGER)) return false;
  if ((acl.access & ~(ACCESS_EXTERNAL_MASK | ACCESS_INTERNAL_MASK)) != 0) return false;
  const bool extended = acl.lowRange == RANGE_EXT_MARKER;
  const bool noInfo = acl.extendedInfo.isEmpty();
  switch (acl.valueType) {
    case ACL_VALUE_BOOLEAN:
      return (acl.lowRange == FALSE_WORD || acl.lowRange == TRUE_WORD) &&
             (acl.highRange == FALSE_WORD || acl.highRange == TRUE_WORD) && noInfo;
    case ACL_VALUE_NUMERIC:
      if (extended) return specialRangeConsistent(acl.highRange, acl.extendedInfo);
      return rangeOrdered(acl.lowRange, acl.highRange) && noInfo;
    case ACL_VALUE_STRING:
      if (extended) {
        // Strings can be extended only by a list of allowed lengths, not by subranges or the any
        // kind.
        return acl.highRange == RANGE_EXT_ALLOWEDVALUES &&
               specialRangeConsistent(acl.highRange, acl.extendedInfo);
      }
      // Lengths end at 16384, with MAX_BUFFER_SIZE itself as the one larger limit; 20000 would
      // pass only if it were that constant.
      return noInfo && acl.lowRange >= 0 && acl.lowRange <= acl.highRange &&
             (acl.highRange <= 16384 || acl.highRange == MAX_BUFFER_SIZE);
    case ACL_VALUE_WSTRING:
      return noInfo && acl.lowRange >= 1 && acl.lowRange <= acl.highRange && acl.highRange <= 16384;
    case ACL_VALUE_OBJECT:
      return acl.lowRange == 0 && acl.highRange == 0 &&
             objectAclConsistent(acl.extendedInfo.objectAcl) &&
             acl.extendedInfo.values == nullptr && acl.extendedInfo.ranges == nullptr &&
             acl.extendedInfo.subTable == nullptr;
    case ACL_VALUE_TIME:
      return acl.lowRange == 0 && acl.highRange == 0 && noInfo;
    case ACL_VALUE_SPECIAL:
      return subTableConsistent(acl);
    default:
      // ACL_VALUE_NONE lands here, so an end row inside a dense table is an error.
      return false;
  }
}

// The extra rule some tables carry for every row.
[[nodiscard]] constexpr bool rowRuleHolds(const AttributeAcl& acl, int32_t rowRule) noexcept {
  switch (rowRule) {
    case TABLE_RULE_NONE:
      return true;
    case TABLE_RULE_INTERNAL:
      return (acl.access & ACCESS_EXTERNAL_MASK) == 0;
    case TABLE_RULE_SIGNED_READ:
      // Both external nibbles must be exactly 4 under the mask: 0x4040 passes and 0x6040 fails.
      // The other bits are not looked at, and a row with no access at all also passes.
      return acl.access == 0 || (acl.access & 0x7070) == 0x4040;
    default:
      return false;
  }
}

// A whole dense table: row i carries number first + i and passes both checks.
[[nodiscard]] constexpr bool tableConsistent(const AttributeAcl* rows, int32_t first, int32_t last,
                                             int32_t allowedA, int32_t allowedB, int32_t allowedC,
                                             int32_t rowRule) noexcept {
  // These tests come before the loop so that it never reads through null and its length stays
  // bounded.
  if (rows == nullptr || last < first || last - first >= FAILSAFE_ITERATIONS_MED) return false;
  for (int32_t i = 0; i <= last - first; i++) {
    // Row i must carry first + i, which lets a row be found at index attribute - first without a
    // search.
    if (rows[i].attribute != first + i || !aclConsistent(rows[i], allowedA, allowedB, allowedC) ||
        !rowRuleHolds(rows[i], rowRule)) {
      return false;
    }
  }
  return true;
}
[[nodiscard]] constexpr bool tableConsistent(const AttributeTable& table) noexcept {
  // The array size is not part of the descriptor, hence the separate size assertion beside each
  // table.
  return tableConsistent(table.rows, table.firstAttribute, table.lastAttribute, table.allowedA,
                         table.allowedB, table.allowedC, table.rowRule);
}

// ---- parameter rules -------------------------------------------------------------------------

[[nodiscard]] constexpr bool paramAclConsistent(const ParamAcl& rule) noexcept {
  const bool noMasks = rule.subtypeA == 0 && rule.subtypeB == 0 && rule.subtypeC == 0;
  switch (rule.valueType) {
    case PARAM_TYPE_NONE:
    case PARAM_TYPE_ABSENT:
      return rule.lowRange == 0 && rule.highRange == 0 && noMasks && rule.flags == 0;
    case PARAM_TYPE_NUMERIC: {
      // Either an ordinary range from 0 up to MAX_INTLENGTH, or the same special value at both
      // ends.
      const bool bounds = (rule.lowRange >= 0 && rule.lowRange <= rule.highRange &&
                           rule.highRange <= MAX_INTLENGTH) ||
                          (rule.lowRange == QUIL_UNUSED && rule.highRange == QUIL_UNUSED) ||
                          (rule.lowRange == QUIL_USE_DEFAULT && rule.highRange == QUIL_USE_DEFAULT);
      return bounds && noMasks && rule.flags == 0;
    }
    case PARAM_TYPE_DATA:
    case PARAM_TYPE_DATA_OPTIONAL:
      // An optional data parameter obeys the same limits: its range still starts at 1 or more.
      return rule.lowRange >= 1 && rule.lowRange <= rule.highRange &&
             rule.highRange <= MAX_INTLENGTH && noMasks && rule.flags == 0;
    case PARAM_TYPE_OBJECT:
      // Object parameters are described by a class A mask only; masks of classes B and C are
      // refused.
      return rule.lowRange == 0 && rule.highRange == 0 &&
             maskClassOK(rule.subtypeA, SUBTYPE_CLASS_A) && rule.subtypeB == 0 &&
             rule.subtypeC == 0 && rule.flags >= 0 && rule.flags <= 15;
    default:
      return false;
  }
}

// A list of rules: each consistent, and nothing but empty rules after the first empty one.
[[nodiscard]] constexpr bool paramListConsistent(const ParamAcl* rules, int32_t count) noexcept {
  bool ended = false;
  for (int32_t i = 0; i < count; i++) {
    if (!paramAclConsistent(rules[i])) return false;
    // A numeric rule followed by two empty ones passes, but an empty rule followed by a numeric
    // one fails at i = 1. PARAM_TYPE_ABSENT does not end the list.
    if (ended && rules[i].valueType != PARAM_TYPE_NONE) return false;
    if (rules[i].valueType == PARAM_TYPE_NONE) ended = true;
  }
  return true;
}

}  // namespace qv

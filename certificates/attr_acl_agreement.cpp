// Keeps the definition rows and the kernel's access rows in step: a number has access exactly
// when the tables define it, and the kernel's value kind fits the definition's type.
#include "certificates/attr_list_internal.h"
#include "encodings/asn1.h"

namespace qv {

namespace {

bool isNumericOrBoolean(int32_t kind) noexcept {
  return kind == ATTRKIND_NUMERIC || kind == ATTRKIND_BOOLEAN;
}

bool kindFitsRow(const AttributeInfo* row, int32_t kind) noexcept {
  switch (row->fieldType) {
    case ATTRFIELD_KEYOID:
      // Its only value is QUIL_UNUSED, which a boolean can't carry.
      return kind == ATTRKIND_NUMERIC;
    case BER_BOOLEAN:
    case BER_INTEGER:
    case BER_ENUMERATED:
    case BER_BITSTRING:
    case BER_NULL:
    case ATTRFIELD_OIDCHOICE:
    case ATTRFIELD_ALTNAME:
    case BER_SEQUENCE:  // the start of a structured attribute
    case BER_SET:
      return isNumericOrBoolean(kind);
    case BER_TIME_UTC:
    case BER_TIME_GENERALIZED:
      return kind == ATTRKIND_TIME;
    case BER_OCTETSTRING:
    case BER_OBJECT_IDENTIFIER:
    case BER_STRING_UTF8:
    case BER_STRING_NUMERIC:
    case BER_STRING_PRINTABLE:
    case BER_STRING_T61:
    case BER_STRING_IA5:
    case BER_STRING_ISO646:
    case BER_STRING_BMP:
    case ATTRFIELD_ANYSTRING:
    case ATTRFIELD_RAWANY:
    case ATTRFIELD_RAWBITS:
    case ATTRFIELD_RAWSEQ:
      return kind == ATTRKIND_STRING;
    default:
      return false;
  }
}

bool numberAgrees(AttributeAccessQuery query, int32_t number) noexcept {
  int32_t access = 0;
  int32_t kind = ATTRKIND_NONE;
  const bool granted = query(number, &access, &kind) == QUIL_OK && access != 0;
  if (granted != checkAttributeAvailable(number)) return false;
  if (!granted) return true;
  const AttributeInfo* row = fieldIDToAttribute(attributeTableOf(number), number, 0, nullptr);
  return row != nullptr && kindFitsRow(row, kind);
}

}  // namespace

int32_t checkAttributeAclAgreement(AttributeAccessQuery query, int32_t* mismatches,
                                   int32_t maxMismatches, int32_t* mismatchCount) noexcept {
  if (query == nullptr || mismatchCount == nullptr || maxMismatches < 0 ||
      (maxMismatches > 0 && mismatches == nullptr)) {
    return QUIL_ERROR_INTERNAL;
  }
  *mismatchCount = 0;
  static constexpr int32_t ranges[][2] = {{2200, 2385}, {2500, 2584}};
  for (const auto& range : ranges) {
    for (int32_t number = range[0]; number <= range[1]; number++) {
      if (numberAgrees(query, number)) continue;
      if (*mismatchCount < maxMismatches) mismatches[*mismatchCount] = number;
      (*mismatchCount)++;
    }
  }
  return (*mismatchCount == 0) ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

}  // namespace qv

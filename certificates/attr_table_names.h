// The GeneralName and content-type sub-tables that rows of the attribute tables point at.
#pragma once

#include "certificates/attr_rows.h"

namespace qv {

// Rows: {oid, fieldId, fieldType, tag, typeFlags, codingFlags, low, high, defaultValue, extra}.

// GeneralName ::= CHOICE, every alternative optional (RFC 5280 4.2.1.6).
inline constexpr AttributeInfo generalNameInfo[] = {
    // otherName [0] { type-id, value [0] EXPLICIT ANY }
    {nullptr, FIELDID_FOLLOWS, BER_SEQUENCE, 0, TYPEINFO_FIRST, ENCODING_OPTIONAL, 0, 0, 0, nullptr},
    {nullptr, QUIL_ATTR_DN_OTHERNAME_TYPEID, BER_OBJECT_IDENTIFIER, QUIL_UNUSED, 0, 0, 5, 32, 0, nullptr},
    {nullptr, QUIL_ATTR_DN_OTHERNAME_VALUE, ATTRFIELD_RAWANY, 0, 0, ENCODING_OPTIONAL | ENCODING_EXPLICITTAG | CLOSES_1, 3, 1024, 0, nullptr},
    {nullptr, QUIL_ATTR_DN_RFC822NAME, BER_STRING_IA5, 1, 0, ENCODING_OPTIONAL | ENCODING_MULTIPLE, 7, 255, 0, &VALUECHECK_RFC822_REF},
    {nullptr, QUIL_ATTR_DN_DNSNAME, BER_STRING_IA5, 2, 0, ENCODING_OPTIONAL | ENCODING_MULTIPLE, 4, 255, 0, &VALUECHECK_DNS_REF},
    {nullptr, QUIL_ATTR_DN_DIRECTORYNAME, ATTRFIELD_DN, 4, 0, ENCODING_OPTIONAL | ENCODING_EXPLICITTAG, 0, 0, 0, &VALUECHECK_DIRECTORYNAME_REF},
    // ediPartyName [5] { nameAssigner [0] OPTIONAL, partyName [1] }
    {nullptr, 0, BER_SEQUENCE, 5, 0, ENCODING_OPTIONAL, 0, 0, 0, nullptr},
    {nullptr, 0, BER_SEQUENCE, 0, 0, ENCODING_OPTIONAL, 1, 64, 0, nullptr},
    {nullptr, QUIL_ATTR_DN_EDIPARTYNAME_NAMEASSIGNER, ATTRFIELD_ANYSTRING, QUIL_UNUSED, 0, ENCODING_OPTIONAL | CLOSES_1, 1, 64, 0, nullptr},
    {nullptr, 0, BER_SEQUENCE, 1, 0, ENCODING_OPTIONAL, 1, 64, 0, nullptr},
    {nullptr, QUIL_ATTR_DN_EDIPARTYNAME_PARTYNAME, ATTRFIELD_ANYSTRING, QUIL_UNUSED, 0, ENCODING_OPTIONAL | CLOSES_2, 1, 64, 0, nullptr},
    {nullptr, QUIL_ATTR_DN_UNIFORMRESOURCEIDENTIFIER, BER_STRING_IA5, 6, 0, ENCODING_OPTIONAL | ENCODING_MULTIPLE, 12, 255, 0, &VALUECHECK_URL_REF},
    {nullptr, QUIL_ATTR_DN_IPADDRESS, BER_OCTETSTRING, 7, 0, ENCODING_OPTIONAL | ENCODING_MULTIPLE, 4, 16, 0, nullptr},
    {nullptr, QUIL_ATTR_DN_REGISTEREDID, BER_OBJECT_IDENTIFIER, 8, TYPEINFO_LAST, ENCODING_OPTIONAL, 5, 32, 0, nullptr},
    {nullptr, FIELDID_END, 0, QUIL_UNUSED, 0, 0, 0, 0, 0, nullptr},
    {nullptr, FIELDID_END, 0, QUIL_UNUSED, 0, 0, 0, 0, 0, nullptr},
};

// Content types an OID choice may name; the value is the row's code.
inline constexpr AttributeInfo contentTypeInfo[] = {
    {OID_BYTES<0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01>, 1, ATTRFIELD_KEYOID, QUIL_UNUSED, TYPEINFO_FIRST, ENCODING_OPTIONAL, 0, 0, 0, nullptr},
    {OID_BYTES<0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02>, 2, ATTRFIELD_KEYOID, QUIL_UNUSED, 0, ENCODING_OPTIONAL, 0, 0, 0, nullptr},
    {OID_BYTES<0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03>, 3, ATTRFIELD_KEYOID, QUIL_UNUSED, 0, ENCODING_OPTIONAL, 0, 0, 0, nullptr},
    {OID_BYTES<0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x05>, 5, ATTRFIELD_KEYOID, QUIL_UNUSED, 0, ENCODING_OPTIONAL, 0, 0, 0, nullptr},
    {OID_BYTES<0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x06>, 6, ATTRFIELD_KEYOID, QUIL_UNUSED, 0, ENCODING_OPTIONAL, 0, 0, 0, nullptr},
    {OID_BYTES<0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x01, 0x09>, 7, ATTRFIELD_KEYOID, QUIL_UNUSED, 0, ENCODING_OPTIONAL, 0, 0, 0, nullptr},
    {OID_BYTES<0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x01, 0x04>, 10, ATTRFIELD_KEYOID, QUIL_UNUSED, 0, ENCODING_OPTIONAL, 0, 0, 0, nullptr},
    {OID_BYTES<0x06, 0x0B, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59, 0x04, 0x01, 0x04>, 12, ATTRFIELD_KEYOID, QUIL_UNUSED, 0, ENCODING_OPTIONAL, 0, 0, 0, nullptr},
    {OID_BYTES<0x06, 0x0B, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59, 0x04, 0x01, 0x05>, 13, ATTRFIELD_KEYOID, QUIL_UNUSED, 0, ENCODING_OPTIONAL, 0, 0, 0, nullptr},
    {OID_BYTES<0x06, 0x0B, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59, 0x04, 0x01, 0x06>, 14, ATTRFIELD_KEYOID, QUIL_UNUSED, 0, ENCODING_OPTIONAL, 0, 0, 0, nullptr},
    {OID_BYTES<0x06, 0x06, 0x67, 0x81, 0x08, 0x01, 0x01, 0x01>, 15, ATTRFIELD_KEYOID, QUIL_UNUSED, TYPEINFO_LAST, ENCODING_OPTIONAL, 0, 0, 0, nullptr},
    {nullptr, FIELDID_END, 0, QUIL_UNUSED, 0, 0, 0, 0, 0, nullptr},
    {nullptr, FIELDID_END, 0, QUIL_UNUSED, 0, 0, 0, 0, 0, nullptr},
};

}  // namespace qv

// The known name component types with their OIDs and limits, and the country codes.
#include <cstring>
#include <iterator>

#include "certificates/dn_internal.h"

namespace qv {

namespace {

// OBJECT IDENTIFIER encodings, tag and length included.
constexpr uint8_t kOidUserId[] = {0x06, 0x0A, 0x09, 0x92, 0x26, 0x89, 0x93,
                                  0xF2, 0x2C, 0x64, 0x01, 0x01};
// The second byte is the content length that sizeofDnOid relies on: 0x0A is 10, and the two header
// bytes make it the 12 bytes listed. An edited encoding must keep the two in step.
constexpr uint8_t kOidRfc822Mailbox[] = {0x06, 0x0A, 0x09, 0x92, 0x26, 0x89, 0x93,
                                         0xF2, 0x2C, 0x64, 0x01, 0x03};
constexpr uint8_t kOidDomainComponent[] = {0x06, 0x0A, 0x09, 0x92, 0x26, 0x89, 0x93,
                                           0xF2, 0x2C, 0x64, 0x01, 0x19};
constexpr uint8_t kOidEmailAddress[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                        0xF7, 0x0D, 0x01, 0x09, 0x01};
constexpr uint8_t kOidAdminDn[] = {0x06, 0x07, 0x02, 0x82, 0x06, 0x01, 0x0A, 0x07, 0x14};

// The array sits in a struct because a function can't return a bare array.
struct X520Oid {
  uint8_t bytes[5];
};
// The content is three bytes: 0x55 for 2.5 (2 * 40 + 5 = 85), then 4, then the arc. One byte holds
// an arc up to 127 only; larger ones need a longer encoding and length byte.
constexpr X520Oid x520(uint8_t arc) noexcept { return {{0x06, 0x03, 0x55, 0x04, arc}}; }

// 2.5.4.n for every row that has one, in row order.
constexpr X520Oid kX520[] = {
    x520(3),  x520(6),  x520(7),  x520(8),  x520(10), x520(11), x520(1),  x520(2),
    x520(4),  x520(5),  x520(9),  x520(12), x520(13), x520(14), x520(15), x520(16),
    x520(17), x520(18), x520(19), x520(20), x520(21), x520(22), x520(23), x520(24),
    x520(25), x520(26), x520(27), x520(28), x520(29), x520(30), x520(31), x520(32),
    x520(33), x520(34), x520(41), x520(42), x520(43), x520(44), x520(45), x520(46),
    x520(49), x520(50), x520(51), x520(65), x520(66), x520(67)};

constexpr const uint8_t* x(int index) noexcept { return kX520[index].bytes; }

}  // namespace

// Public types first, then the other known types; two end rows.
const DnComponentInfo certInfoOIDs[DN_TABLE_ROWS + 2] = {
    {QUIL_ATTR_DN_COMMONNAME, x(0), 64, false, true},
    {QUIL_ATTR_DN_COUNTRYNAME, x(1), 2, false, false},
    {QUIL_ATTR_DN_LOCALITYNAME, x(2), 128, false, true},
    {QUIL_ATTR_DN_STATEORPROVINCENAME, x(3), 128, false, true},
    {QUIL_ATTR_DN_ORGANIZATIONNAME, x(4), 64, false, true},
    {QUIL_ATTR_DN_ORGANIZATIONALUNITNAME, x(5), 64, false, true},
    {1, x(6), 64, false, false},       // objectClass
    {2, x(7), 1024, false, false},     // aliasedEntryName
    {3, x(8), 64, false, false},       // surname
    {4, x(9), 64, false, false},       // serialNumber
    {5, x(10), 128, false, false},     // streetAddress
    {6, x(11), 64, false, false},      // title
    {7, x(12), 1024, false, false},    // description
    {8, x(13), 64, false, false},      // searchGuide
    {9, x(14), 128, false, false},     // businessCategory
    {10, x(15), 64, false, false},     // postalAddress
    {11, x(16), 40, false, false},     // postalCode
    {12, x(17), 40, false, false},     // postOfficeBox
    {13, x(18), 128, false, false},    // physicalDeliveryOfficeName
    {14, x(19), 32, false, false},     // telephoneNumber
    {15, x(20), 14, false, false},     // telexNumber
    {16, x(21), 24, false, false},     // teletexTerminalIdentifier
    {17, x(22), 32, false, false},     // facsimileTelephoneNumber
    {18, x(23), 15, false, false},     // x121Address
    {19, x(24), 16, false, false},     // internationalISDNNumber
    {20, x(25), 64, false, false},     // registeredAddress
    {21, x(26), 128, false, false},    // destinationIndicator
    {22, x(27), 64, false, false},     // preferredDeliveryMethod
    {23, x(28), 64, false, false},     // presentationAddress
    {24, x(29), 64, false, false},     // supportedApplicationContext
    {25, x(30), 64, false, false},     // member
    {26, x(31), 64, false, false},     // owner
    {27, x(32), 64, false, false},     // roleOccupant
    {28, x(33), 64, false, false},     // seeAlso
    {29, x(34), 1024, false, false},   // name
    {30, x(35), 64, false, false},     // givenName
    {31, x(36), 64, false, false},     // initials
    {32, x(37), 64, false, false},     // generationQualifier
    {33, x(38), 64, false, false},     // uniqueIdentifier
    {34, x(39), 64, false, false},     // dnQualifier
    {35, x(40), 64, false, false},     // distinguishedName
    {36, x(41), 64, false, false},     // uniqueMember
    {37, x(42), 64, false, false},     // houseIdentifier
    {38, x(43), 128, false, false},    // pseudonym
    {39, x(44), 64, false, false},     // communicationsService
    {40, x(45), 64, false, false},     // communicationsNetwork
    {41, kOidUserId, 64, true, false},
    {42, kOidRfc822Mailbox, 64, true, false},
    {43, kOidDomainComponent, 64, true, false},
    {44, kOidEmailAddress, 64, true, false},
    {45, kOidAdminDn, 64, true, false},
    {0, nullptr, 0, false, false},
    {0, nullptr, 0, false, false}};

// Matches the rows x(0) to x(45); with the five rows that have their own arrays this makes the 51
// of DN_TABLE_ROWS. It guards the count, not the order.
static_assert(std::size(kX520) == 46);

// Reads a single length byte, so it holds for content shorter than 128 bytes. A 2.5.4.n row gives
// 2 + 3 = 5.
int32_t sizeofDnOid(const uint8_t* oid) noexcept { return 2 + oid[1]; }

// Takes a complete encoding, header included, and returns a pointer into the static table that the
// caller must not free.
const DnComponentInfo* findDNInfoByOID(const uint8_t* oid, int32_t oidLength) noexcept {
  // The pointer and length are tested before the header bytes are read. Five bytes is the size of
  // the shortest rows, and the length byte must account for exactly the bytes passed.
  if (oid == nullptr || oidLength < 5 || oidLength > MAX_OID_SIZE || oid[0] != BER_OBJECT_IDENTIFIER ||
      oid[1] + 2 != oidLength) {
    return nullptr;
  }
  for (int32_t i = 0; i < DN_TABLE_ROWS && certInfoOIDs[i].oid != nullptr; i++) {
    const uint8_t* rowOid = certInfoOIDs[i].oid;
    // Sizes are compared first, so memcmp never reads past the end of a shorter row's array.
    if (sizeofDnOid(rowOid) == oidLength &&
        std::memcmp(rowOid, oid, static_cast<size_t>(oidLength)) == 0) {
      return &certInfoOIDs[i];
    }
  }
  return nullptr;
}

const DnComponentInfo* findDNInfoByType(int32_t type) noexcept {
  // The walk ends before the end rows, so type 0 gives nullptr and not one of those.
  for (int32_t i = 0; i < DN_TABLE_ROWS && certInfoOIDs[i].oid != nullptr; i++) {
    if (certInfoOIDs[i].type == type) return &certInfoOIDs[i];
  }
  return nullptr;
}

// ---- Country codes -----------------------------------------------------------------------------

namespace {

// Second letters of the valid codes, by first letter A..Z.
constexpr const char* kCountrySecondLetters[26] = {
    "DEFGILMNOQRSTUWZ",      "ABDEFGHIJMNORSTVWYZ", "ACDFGHIKLMNORUVXYZ", "EJKMOZ",
    "CEGHRST",               "IJKMOR",              "ABDEFHILMNPQRSTUWY", "KMNRTU",
    "DELNOQRST",             "MOP",                 "EGHIMNPRWYZ",        "ABCIKRSTUVY",
    "ACDGHKLMNOPQRSTUVWXYZ", "ACEFGILOPRUZ",        "M",                  "AEFGHKLMNRSTWY",
    "A",                     "EOUW",                "ABCDEGHIJKLMNORTVYZ", "CDFGHJKLMNORTVWZ",
    "AGMSYZ",                "ACEGINU",             "FS",                 "",
    "ETU",                   "AMW"};

// One mask per first letter; the 26 possible second letters fit in 32 bits.
struct CountryMasks {
  uint32_t mask[26];
};

// Runs only at compile time. A lowercase letter in the strings would shift by 32 or more, which
// isn't a constant expression, so the build would stop.
consteval CountryMasks makeCountryMasks() {
  CountryMasks masks{};
  for (int first = 0; first < 26; first++) {
    for (const char* second = kCountrySecondLetters[first]; *second != '\0'; second++) {
      // For 'Z' the letters A, M and W set bits 0, 12 and 22, giving 0x401001.
      masks.mask[first] |= uint32_t{1} << (*second - 'A');
    }
  }
  return masks;
}

// Bit n of countryCodes[first letter] is set when 'A'+n completes a valid code.
constexpr CountryMasks countryCodes = makeCountryMasks();
// Ties the strings to their positions: one left out or added before 'U' would put another letter's
// mask here and fail the build.
static_assert(countryCodes.mask['U' - 'A'] == ((1u << 0) | (1u << 6) | (1u << 12) | (1u << 18) |
                                               (1u << 24) | (1u << 25)));
static_assert(countryCodes.mask['X' - 'A'] == 0);

}  // namespace

// Only uppercase letters pass. Both characters are read before either is tested, so the caller
// must supply two readable bytes; whatever follows them is ignored.
bool isValidCountryCode(const char* code) noexcept {
  if (code == nullptr) return false;
  // The cast keeps bytes from 0x80 up positive, so they land above 25 and are refused. A lowercase
  // 'u' gives 117 - 65 = 52 and is refused too.
  const int32_t first = static_cast<unsigned char>(code[0]) - 'A';
  const int32_t second = static_cast<unsigned char>(code[1]) - 'A';
  // Must come before the lookup, since both numbers are used unchecked there, as array index and
  // as shift count.
  if (first < 0 || first >= 26 || second < 0 || second >= 26) return false;
  // "US" gives 20 and 18, and bit 18 is set in the mask of 'U', so it is valid. "UK" asks for bit
  // 10, which is clear.
  return (countryCodes.mask[first] & (uint32_t{1} << second)) != 0;
}

}  // namespace qv

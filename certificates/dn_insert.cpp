// Adding components to a name: the component check, ordering, duplicate and country checks, and
// the allocation of a component with its value.
#include <cstdlib>
#include <cstring>

#include "certificates/dn_internal.h"

namespace qv {

namespace {

// Order of the public components, indexed by type - QUIL_ATTR_DN_COUNTRYNAME:
// country, state or province, locality, organization, organizational unit, common name.
constexpr int32_t dnSortOrderTbl[] = {0, 1, 2, 3, 4, 5};
// The table needs one entry for each type from country to common name, 6 in all, or sortOrder
// would read past its end.
static_assert(sizeof(dnSortOrderTbl) / sizeof(dnSortOrderTbl[0]) ==
              QUIL_ATTR_DN_COMMONNAME - QUIL_ATTR_DN_COUNTRYNAME + 1);

constexpr int32_t MAX_COUNTRY_SIZE = 8;

// The type must have passed isPublicDnType: any other value gives an index outside the table.
[[nodiscard]] int32_t sortOrder(int32_t type) noexcept {
  return dnSortOrderTbl[type - QUIL_ATTR_DN_COUNTRYNAME];
}

// Types 1 to 49 are the non-public ones. insertDNstringEx takes them from an encoding, or as the
// first component of an empty name.
[[nodiscard]] bool isInsertableType(int32_t type) noexcept {
  return (type >= 1 && type <= 49) || isPublicDnType(type);
}

// Where a component read from an encoding goes: after the last one.
[[nodiscard]] int32_t findEndPoint(const DnList* dnList, DnComponent** insertPoint) noexcept {
  // An empty name leaves *insertPoint at nullptr, which the caller takes as insertion at the head.
  DnComponent* component = dnList->get();
  *insertPoint = nullptr;
  for (int32_t count = 0; component != nullptr; count++) {
    // A full name takes no more: the walk would reach its bound with the next one.
    if (count >= MAX_DN_COMPONENTS - 1) return QUIL_ERROR_INTERNAL;
    *insertPoint = component;
    component = component->next.get();
  }
  return QUIL_OK;
}

// Where a public component goes in a name built through the interface: before the first public
// component ordered after it. *insertBefore nullptr with *insertAfter the tail: at the end.
[[nodiscard]] int32_t findSortedPoint(const DnList* dnList, int32_t type, DnComponent** insertAfter,
                                      int32_t* errorType) noexcept {
  // For a name holding country and organization, a new locality (order 2) stops at organization
  // (order 3) and goes in after country. A common name finds nothing ordered after it and goes to
  // the tail. If *insertAfter is nullptr on success, the new component becomes the head.
  DnComponent* component = dnList->get();
  DnComponent* previous = nullptr;
  bool placed = false;
  *insertAfter = nullptr;
  for (int32_t count = 0; component != nullptr; count++) {
    if (count >= MAX_DN_COMPONENTS - 1) return QUIL_ERROR_INTERNAL;
    // A name read from an encoding may hold its types in any order: look at all of them.
    if (component->type == type) {
      *errorType = QUIL_ERRTYPE_ATTR_PRESENT;
      return QUIL_ERROR_INITED;
    }
    // Non-public components have no sort order and are passed over. Once placed is set the
    // position is fixed, and the rest of the walk only looks for a duplicate type.
    if (!placed && isPublicDnType(component->type) &&
        sortOrder(component->type) > sortOrder(type)) {
      *insertAfter = previous;
      placed = true;
    }
    previous = component;
    component = component->next.get();
  }
  if (!placed) *insertAfter = previous;
  return QUIL_OK;
}

// The country check and normalisation into working (MAX_COUNTRY_SIZE bytes).
[[nodiscard]] int32_t prepareCountry(const uint8_t* value, int32_t valueLength, int32_t stringType,
                                     bool fromEncoding, uint8_t* working,
                                     int32_t* errorType) noexcept {
  // The caller has already limited valueLength to MAX_COUNTRY_SIZE, or to exactly 2 outside an
  // encoding; this copy relies on it.
  std::memcpy(working, value, static_cast<size_t>(valueLength));
  // Upper-casing bytes of 16-bit characters would change other characters.
  const bool isNarrow = stringType == ASNSTR_PRINTABLE || stringType == ASNSTR_IA5 ||
                        stringType == ASNSTR_LATIN1 || stringType == ASNSTR_UTF8;
  if (isNarrow) {
    for (int32_t i = 0; i < valueLength; i++) {
      // Lower and upper case are 32 apart in ASCII: 'g' is 103 and becomes 71, 'G'.
      if (working[i] >= 'a' && working[i] <= 'z') working[i] = static_cast<uint8_t>(working[i] - 32);
    }
  }
  // Only values given through the interface must be known country codes. One read from an encoding
  // is kept even if unknown, and may be longer than two bytes.
  if (!fromEncoding) {
    const char code[2] = {static_cast<char>(working[0]), static_cast<char>(working[1])};
    if (!isNarrow || !isValidCountryCode(code)) {
      *errorType = QUIL_ERRTYPE_ATTR_VALUE;
      return QUIL_ERROR_INVALID;
    }
    return QUIL_OK;
  }
  // The code the UK uses in practice is GB.
  if (isNarrow && valueLength >= 2 && working[0] == 'U' && working[1] == 'K') {
    working[0] = 'G';
    working[1] = 'B';
  }
  return QUIL_OK;
}

[[nodiscard]] DnComponent* allocDnComponent(int32_t type, const DnComponentInfo* info,
                                            const uint8_t* value, int32_t valueLength,
                                            int32_t stringType, int32_t flags) noexcept {
  // Component and value share one block, so a single free releases both. The zero fill also gives
  // asn1Tag and the encoded sizes values that sanityCheckDNComponent accepts. The value gets no
  // terminator: valueLength is its only bound.
  auto* component = static_cast<DnComponent*>(
      std::calloc(1, offsetof(DnComponent, storage) + static_cast<size_t>(valueLength)));
  if (component == nullptr) return nullptr;
  component->type = type;
  component->typeInfo = info;
  component->flags.set(flags);
  component->storageSize = valueLength;
  std::memcpy(component->storage, value, static_cast<size_t>(valueLength));
  component->value = component->storage;
  component->valueLength = valueLength;
  component->stringType = stringType;
  component->prev.set(nullptr);
  component->next.set(nullptr);
  return component;
}

}  // namespace

// Looks at this component alone and does not follow its links, so list walks call it for each
// component and bound their own count.
bool sanityCheckDNComponent(const DnComponent* component) noexcept {
  if (component == nullptr) return false;
  if (!((component->type >= 1 && component->type <= 50) || isPublicDnType(component->type))) {
    return false;
  }
  if (component->typeInfo == nullptr) return false;
  if (!component->flags.isValid() || component->flags.value < 0 ||
      component->flags.value > DNFLAG_MAX) {
    return false;
  }
  if (!component->prev.isValid() || !component->next.isValid()) return false;
  // The value must be the component's own storage. Code that duplicates a component has to repoint
  // value, as copyDN does.
  if (component->value != component->storage || component->valueLength < 1 ||
      component->valueLength > MAX_INTLENGTH_SHORT ||
      component->valueLength > component->storageSize) {
    return false;
  }
  if (component->encodedRdnSize < 0 || component->encodedRdnSize > MAX_INTLENGTH_SHORT ||
      component->encodedAvaSize < 0 || component->encodedAvaSize > MAX_INTLENGTH_SHORT) {
    return false;
  }
  return component->asn1Tag >= 0 && component->asn1Tag < 256;
}

// Does not touch the neighbours: a linked component must be taken out of its list before this
// call.
void freeDnComponent(DnComponent* component) noexcept {
  if (component == nullptr) return;
  // Names can hold personal data: leave nothing behind in freed memory.
  volatile uint8_t* bytes = component->storage;
  for (int32_t i = 0; i < component->storageSize; i++) bytes[i] = 0;
  std::free(component);
}

// Every insertion into a name ends up here. DNFLAG_FROM_ENCODING selects between two sets of
// rules: encoded components keep their order and may repeat, others are sorted and must be unique
// by type. All checks and the allocation come before the linking, so a failure leaves the name as
// it was.
int32_t insertDNstringEx(DnList* dnList, int32_t type, const void* value, int32_t valueLength,
                         int32_t stringType, int32_t flags, int32_t* errorType,
                         DnComponent** newComponent) noexcept {
  if (newComponent != nullptr) *newComponent = nullptr;
  if (dnList == nullptr || !dnList->isValid() || !isInsertableType(type) || value == nullptr ||
      valueLength < 1 || valueLength > MAX_INTLENGTH_SHORT || stringType < 1 || stringType > 20 ||
      flags < 0 || flags > DNFLAG_MAX || errorType == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  *errorType = 0;
  const DnComponent* head = dnList->get();
  // The lock is read from the head only and refuses additions to the whole name.
  if (head != nullptr && dnHasFlag(head, DNFLAG_LOCKED)) return QUIL_ERROR_INITED;
  const DnComponentInfo* info = findDNInfoByType(type);
  if (info == nullptr) return QUIL_ERROR_INTERNAL;

  const bool fromEncoding = (flags & DNFLAG_FROM_ENCODING) != 0;
  DnComponent* insertAfter = nullptr;
  int32_t status = QUIL_OK;
  if (fromEncoding) {
    if (valueLength > MAX_DN_VALUE_SIZE) {
      *errorType = QUIL_ERRTYPE_ATTR_SIZE;
      return QUIL_ARGERROR_NUM1;
    }
    status = findEndPoint(dnList, &insertAfter);
    if (statusError(status)) return status;
    // The bounds protect the fixed country buffer and guarantee the two bytes that the UK test
    // reads.
    if (type == QUIL_ATTR_DN_COUNTRYNAME && (valueLength < 2 || valueLength > MAX_COUNTRY_SIZE)) {
      return QUIL_ERROR_BADDATA;
    }
  } else {
    // maxLength counts characters while valueLength counts bytes. Types that allow wide characters
    // get two bytes for each: a limit of 64 characters admits 128 bytes. This holds for narrow
    // values of such types too.
    const int32_t maxLength = info->wideCharOK ? info->maxLength * 2 : info->maxLength;
    if (valueLength > maxLength) {
      *errorType = QUIL_ERRTYPE_ATTR_SIZE;
      return QUIL_ARGERROR_NUM1;
    }
    if (head != nullptr) {
      // findSortedPoint looks up the sort order of the new type, which exists only for public
      // types.
      if (!isPublicDnType(type)) return QUIL_ERROR_INTERNAL;
      status = findSortedPoint(dnList, type, &insertAfter, errorType);
      if (statusError(status)) return status;
    }
    if (type == QUIL_ATTR_DN_COUNTRYNAME && valueLength != 2) return QUIL_ERROR_BADDATA;
  }

  const uint8_t* storedValue = static_cast<const uint8_t*>(value);
  // The country is normalised in a local copy, leaving the caller's value unchanged.
  // allocDnComponent copies it again, so storedValue need not outlive this function.
  uint8_t country[MAX_COUNTRY_SIZE] = {};
  if (type == QUIL_ATTR_DN_COUNTRYNAME) {
    status = prepareCountry(storedValue, valueLength, stringType, fromEncoding, country, errorType);
    if (statusError(status)) return status;
    storedValue = country;
  }

  DnComponent* component = allocDnComponent(type, info, storedValue, valueLength, stringType, flags);
  if (component == nullptr) return QUIL_ERROR_MEMORY;
  if (!sanityCheckDNComponent(component)) {
    freeDnComponent(component);
    return QUIL_ERROR_INTERNAL;
  }
  // Link it in after insertAfter, or at the head.
  DnComponent* following = (insertAfter != nullptr) ? insertAfter->next.get() : dnList->get();
  // The new component gets both links before its neighbours point to it. The list head changes
  // only when there is no predecessor.
  component->prev.set(insertAfter);
  component->next.set(following);
  if (following != nullptr) following->prev.set(component);
  if (insertAfter != nullptr) {
    insertAfter->next.set(component);
  } else {
    dnList->set(component);
  }
  if (newComponent != nullptr) *newComponent = component;
  return QUIL_OK;
}

int32_t insertDNstring(DnList* dnList, int32_t type, const void* value, int32_t valueLength,
                       int32_t stringType, int32_t flags, int32_t* errorType) noexcept {
  return insertDNstringEx(dnList, type, value, valueLength, stringType, flags, errorType, nullptr);
}

// Passes flags of 0, so the component takes the sorted path with its duplicate and length checks.
int32_t insertDNComponent(DnList* dnList, int32_t type, const void* value, int32_t valueLength,
                          int32_t* errorType) noexcept {
  if (errorType == nullptr || !isPublicDnType(type) || value == nullptr || valueLength < 1 ||
      valueLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  *errorType = 0;
  int32_t stringType = 0, asn1Tag = 0, encodedLength = 0;
  // Only the string type is used further. The tag and encoded length are required outputs of the
  // call and are dropped here.
  if (statusError(getAsn1StringInfo(value, valueLength, &stringType, &asn1Tag, &encodedLength,
                                    true))) {
    *errorType = QUIL_ERRTYPE_ATTR_VALUE;
    return QUIL_ARGERROR_STR1;
  }
  return insertDNstring(dnList, type, value, valueLength, stringType, 0, errorType);
}

}  // namespace qv

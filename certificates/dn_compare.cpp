// Whole-name operations: comparing, copying and checking a name.
#include <cstdlib>
#include <cstring>

#include "certificates/dn_internal.h"

namespace qv {

namespace {

// Names are compared often (every chain step): the pair gets the checks that the comparison
// relies on, not the whole component check.
[[nodiscard]] bool isComparable(const DnComponent* component) noexcept {
  // A value pointer equal to the component's own storage, with a length from 1 to storageSize,
  // keeps the memcmp in sameComponent inside the allocation.
  return component->flags.isValid() && component->value == component->storage &&
         component->valueLength >= 1 && component->valueLength <= component->storageSize;
}

// Both components passed isComparable.
[[nodiscard]] bool sameComponent(const DnComponent* a, const DnComponent* b) noexcept {
  // The lengths are compared first, so memcmp reads the same count from both sides. Values match
  // byte for byte, so case matters, while stringType is ignored. Of the flags only
  // DNFLAG_CONTINUED counts: 0x09 against 0x08 differs, 0x0A against 0x08 does not.
  return a->type == b->type && a->valueLength == b->valueLength &&
         ((a->flags.value ^ b->flags.value) & DNFLAG_CONTINUED) == 0 &&
         std::memcmp(a->value, b->value, static_cast<size_t>(a->valueLength)) == 0;
}

}  // namespace

// Walks both lists in step, so order matters as well as content. With dn1 = country, organization
// and dn2 = country, organization, common name, the result is true only if dn1substring is set. A
// damaged component gives false with no mismatch point, just like bad arguments.
bool compareDN(const DnList* dn1, const DnList* dn2, bool dn1substring,
               DnComponent** mismatchPointPtr) noexcept {
  if (mismatchPointPtr != nullptr) *mismatchPointPtr = nullptr;
  if (dn1 == nullptr || dn2 == nullptr || !dn1->isValid() || !dn2->isValid() ||
      (mismatchPointPtr != nullptr && !dn1substring)) {
    return false;
  }
  DnComponent* a = dn1->get();
  const DnComponent* b = dn2->get();
  for (int32_t count = 0; a != nullptr && b != nullptr; count++) {
    if (count >= MAX_DN_COMPONENTS || !isComparable(a) || !isComparable(b)) return false;
    if (!sameComponent(a, b)) {
      if (mismatchPointPtr != nullptr) *mismatchPointPtr = a;
      return false;
    }
    a = a->next.get();
    b = b->next.get();
  }
  // Two empty names also end here and count as equal.
  if (a == nullptr && b == nullptr) return true;
  if (a == nullptr) return dn1substring;
  // dn1 is the longer name: the mismatch is its first component past the end of dn2.
  if (mismatchPointPtr != nullptr) *mismatchPointPtr = a;
  return false;
}

// Makes a deep copy, all or nothing: the destination is written only after every component has
// been copied. An empty source is an error here, so callers have to test for it first.
int32_t copyDN(DnList* destDnList, const DnList* srcDnList) noexcept {
  if (destDnList == nullptr || srcDnList == nullptr || !srcDnList->isValid()) {
    return QUIL_ERROR_INTERNAL;
  }
  // Overwriting a name that holds components would leak them.
  if (destDnList->isValid() && destDnList->get() != nullptr) return QUIL_ERROR_INTERNAL;
  const DnComponent* source = srcDnList->get();
  if (source == nullptr) return QUIL_ERROR_INTERNAL;

  // The partial copy is a well-formed list after each pass, which lets deleteDN release it on any
  // failure.
  DnList copy;
  copy.set(nullptr);
  DnComponent* tail = nullptr;
  for (int32_t count = 0; source != nullptr; count++) {
    if (count >= MAX_DN_COMPONENTS || !sanityCheckDNComponent(source)) {
      deleteDN(&copy);
      return QUIL_ERROR_INTERNAL;
    }
    // The value lies inline behind the fixed fields, so the size follows storageSize and not
    // sizeof(DnComponent).
    const size_t size = offsetof(DnComponent, storage) + static_cast<size_t>(source->storageSize);
    auto* component = static_cast<DnComponent*>(std::malloc(size));
    if (component == nullptr) {
      deleteDN(&copy);
      return QUIL_ERROR_MEMORY;
    }
    std::memcpy(component, source, size);
    // The memcpy brought over pointers into the source name. The value has to point at the new
    // storage, or sanityCheckDNComponent would reject the copy, and both links are replaced for
    // the same reason.
    component->value = component->storage;
    component->prev.set(tail);
    component->next.set(nullptr);
    if (tail != nullptr) {
      tail->next.set(component);
    } else {
      copy.set(component);
    }
    tail = component;
    source = source->next.get();
  }
  *destDnList = copy;
  return QUIL_OK;
}

// Reports the first problem found, walking the name before testing for absent components. An empty
// name gives QUIL_ERROR_NOTINITED with locus and type left at 0.
int32_t checkDN(const DnList* dnList, int32_t checkFlags, int32_t* errorLocus,
                int32_t* errorType) noexcept {
  if (errorLocus != nullptr) *errorLocus = 0;
  if (errorType != nullptr) *errorType = 0;
  if (dnList == nullptr || !dnList->isValid() || errorLocus == nullptr || errorType == nullptr ||
      checkFlags < 1 || checkFlags > DNCHECK_FLAG_ALL) {
    return QUIL_ERROR_INTERNAL;
  }
  const DnComponent* component = dnList->get();
  if (component == nullptr) return QUIL_ERROR_NOTINITED;
  const bool strict = (checkFlags & DNCHECK_FLAG_WELLFORMED) != 0;
  bool seenCountry = false, seenCommonName = false;
  for (int32_t count = 0; component != nullptr; count++) {
    if (count >= MAX_DN_COMPONENTS || !sanityCheckDNComponent(component)) {
      return QUIL_ERROR_INTERNAL;
    }
    if (component->type == QUIL_ATTR_DN_COUNTRYNAME) {
      // A value of one byte has no second character to read, so the code is padded and the length
      // test below rejects it.
      const char code[2] = {static_cast<char>(component->value[0]),
                            component->valueLength >= 2 ? static_cast<char>(component->value[1])
                                                        : '\0'};
      if (component->valueLength != 2 || !isValidCountryCode(code)) {
        *errorLocus = QUIL_ATTR_DN_COUNTRYNAME;
        *errorType = QUIL_ERRTYPE_ATTR_VALUE;
        return QUIL_ERROR_INVALID;
      }
      // A second country is refused whatever the flags, a second common name only under
      // DNCHECK_FLAG_WELLFORMED.
      if (seenCountry) {
        *errorLocus = QUIL_ATTR_DN_COUNTRYNAME;
        *errorType = QUIL_ERRTYPE_ATTR_PRESENT;
        return QUIL_ERROR_DUPLICATE;
      }
      seenCountry = true;
    }
    if (component->type == QUIL_ATTR_DN_COMMONNAME) {
      if (strict && seenCommonName) {
        *errorLocus = QUIL_ATTR_DN_COMMONNAME;
        *errorType = QUIL_ERRTYPE_ATTR_PRESENT;
        return QUIL_ERROR_DUPLICATE;
      }
      seenCommonName = true;
    }
    if (strict && dnHasFlag(component, DNFLAG_CONTINUED)) {
      *errorType = QUIL_ERRTYPE_ATTR_PRESENT;
      // The locus stays 0 for types outside the public range.
      if (isPublicDnType(component->type)) *errorLocus = component->type;
      return QUIL_ERROR_INVALID;
    }
    component = component->next.get();
  }
  // The locus names the component that is missing.
  if ((checkFlags & DNCHECK_FLAG_COUNTRY) != 0 && !seenCountry) {
    *errorLocus = QUIL_ATTR_DN_COUNTRYNAME;
    *errorType = QUIL_ERRTYPE_ATTR_ABSENT;
    return QUIL_ERROR_NOTINITED;
  }
  if ((checkFlags & DNCHECK_FLAG_COMMONNAME) != 0 && !seenCommonName) {
    *errorLocus = QUIL_ATTR_DN_COMMONNAME;
    *errorType = QUIL_ERRTYPE_ATTR_ABSENT;
    return QUIL_ERROR_NOTINITED;
  }
  return QUIL_OK;
}

}  // namespace qv

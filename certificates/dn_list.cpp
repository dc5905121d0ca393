// Finding, reading and deleting the components of a name.
#include <cstring>

#include "certificates/dn_internal.h"
#include "core/services/services.h"

namespace qv {

// Walks the doubly linked component list of a name to look up, read, unlink and free its entries.
// Lookup takes a type plus either an exact value or an instance number, and both the value reader
// and the removal by type go through it. Each walk is bounded by MAX_DN_COMPONENTS, so links that
// form a loop can't hang it. Removal by type respects the lock flag of the head, while freeing the
// whole list doesn't look at it.
DnComponent* findDNComponent(const DnList* dnList, int32_t type, int32_t instance,
                             const void* value, int32_t valueLength) noexcept {
  if (dnList == nullptr || !dnList->isValid() || !isPublicDnType(type) || instance < 0 ||
      instance > 100) {
    return nullptr;
  }
  // A search by value returns the first match, so an instance other than 0 is refused. Without a
  // value, valueLength is ignored.
  if (value != nullptr && (valueLength < 1 || valueLength > MAX_INTLENGTH_SHORT || instance != 0)) {
    return nullptr;
  }
  DnComponent* component = dnList->get();
  for (int32_t count = 0; component != nullptr; count++) {
    // A damaged or overlong list gives nullptr, which callers can't tell from a component that
    // isn't there.
    if (count >= MAX_DN_COMPONENTS || !sanityCheckDNComponent(component)) return nullptr;
    if (component->type == type) {
      if (value != nullptr) {
        if (component->valueLength == valueLength &&
            std::memcmp(component->value, value, static_cast<size_t>(valueLength)) == 0) {
          return component;
        }
      } else if (instance-- == 0) {
        return component;
      }
    }
    component = component->next.get();
  }
  return nullptr;
}

int32_t deleteComponent(DnList* dnList, DnComponent* component) noexcept {
  if (dnList == nullptr || !dnList->isValid() || component == nullptr ||
      !sanityCheckDNComponent(component)) {
    return QUIL_ERROR_INTERNAL;
  }
  DnComponent* previous = component->prev.get();
  DnComponent* following = component->next.get();
  // Both neighbours must point back at the component, and one without a predecessor must be the
  // head. This runs before any link changes, so a refused list stays as it was. A component with a
  // predecessor isn't compared with dnList, so the caller must pass one of its own.
  if ((previous != nullptr && previous->next.get() != component) ||
      (following != nullptr && following->prev.get() != component) ||
      (previous == nullptr && dnList->get() != component)) {
    return QUIL_ERROR_INTERNAL;
  }
  if (previous != nullptr) {
    previous->next.set(following);
  } else {
    dnList->set(following);
  }
  if (following != nullptr) following->prev.set(previous);
  freeDnComponent(component);
  return QUIL_OK;
}

int32_t deleteDNComponent(DnList* dnList, int32_t type, const void* value,
                          int32_t valueLength) noexcept {
  if (dnList == nullptr || !dnList->isValid() || type < 2001 || type > 2584) {
    return QUIL_ERROR_INTERNAL;
  }
  if ((value != nullptr && (valueLength < 1 || valueLength > MAX_INTLENGTH_SHORT)) ||
      (value == nullptr && valueLength != 0)) {
    return QUIL_ERROR_INTERNAL;
  }
  const DnComponent* head = dnList->get();
  if (head == nullptr) return QUIL_ERROR_NOTFOUND;
  // The head's flag stands for the whole list, which is why the empty list has to be answered
  // first.
  if (dnHasFlag(head, DNFLAG_LOCKED)) return QUIL_ERROR_PERMISSION;
  // Without a value this picks the first component of the type.
  DnComponent* component = findDNComponent(dnList, type, 0, value, valueLength);
  if (component == nullptr) return QUIL_ERROR_NOTFOUND;
  return deleteComponent(dnList, component);
}

void deleteDN(DnList* dnList) noexcept {
  if (dnList == nullptr) return;
  DnComponent* component = dnList->get();
  for (int32_t count = 0; component != nullptr && count < MAX_DN_COMPONENTS; count++) {
    // The link has to be read before the component holding it is freed.
    DnComponent* following = component->next.get();
    freeDnComponent(component);
    component = following;
  }
  dnList->set(nullptr);
}

// Describes the head only. A type outside the public range is reported as 0, and the call still
// succeeds.
int32_t getDNComponentInfo(const DnList* dnList, int32_t* type, bool* dnContinues) noexcept {
  if (type != nullptr) *type = 0;
  if (dnContinues != nullptr) *dnContinues = false;
  if (dnList == nullptr || !dnList->isValid() || type == nullptr || dnContinues == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  const DnComponent* component = dnList->get();
  if (component == nullptr) return QUIL_ERROR_NOTFOUND;
  if (!sanityCheckDNComponent(component)) return QUIL_ERROR_INTERNAL;
  *type = isPublicDnType(component->type) ? component->type : 0;
  *dnContinues = component->next.get() != nullptr;
  return QUIL_OK;
}

int32_t getDNComponentValue(const DnList* dnList, int32_t type, int32_t count, void* value,
                            int32_t valueMaxLength, int32_t* valueLength) noexcept {
  if (valueLength != nullptr) *valueLength = 0;
  const bool sizeQuery = value == nullptr && valueMaxLength == 0;
  if (dnList == nullptr || !dnList->isValid() || valueLength == nullptr || !isPublicDnType(type) ||
      count < 0 || count > 100 ||
      (!sizeQuery && (value == nullptr || valueMaxLength < 1 ||
                      valueMaxLength > MAX_INTLENGTH_SHORT))) {
    return QUIL_ERROR_INTERNAL;
  }
  if (!sizeQuery) {
    // Clears at most the first 16 bytes: all of an 8-byte buffer, but only bytes 0 to 15 of a
    // 64-byte one.
    std::memset(value, 0, static_cast<size_t>(valueMaxLength < 16 ? valueMaxLength : 16));
  }
  if (dnList->get() == nullptr) return QUIL_ERROR_NOTFOUND;
  const DnComponent* component = findDNComponent(dnList, type, count, nullptr, 0);
  if (component == nullptr) return QUIL_ERROR_NOTFOUND;
  return attributeCopyParams(value, valueMaxLength, valueLength, component->value,
                             component->valueLength);
}

}  // namespace qv

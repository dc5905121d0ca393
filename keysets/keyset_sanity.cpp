// The keyset record's invariants, checked before every message but destroy.
#include "keysets/keyset.h"

namespace qv {

// Checks a keyset record's fields against the ranges that code reading it relies on, and reports
// the first mismatch as false without changing anything. The type is settled first because it
// decides which struct keysetStorage is cast to, so an unknown type is refused before any cast.
// The checks common to all types follow: flags, the key data buffer with its two counters, and the
// object and owner handles.
bool sanityCheckKeyset(const KeysetInfo* keysetInfo) noexcept {
  if (keysetInfo == nullptr || keysetInfo->keysetStorage == nullptr) return false;
  switch (keysetInfo->type) {
    case KEYSET_FILE: {
      if (keysetInfo->subType < KEYSET_SUBTYPE_PGP_PUBLIC ||
          keysetInfo->subType > KEYSET_SUBTYPE_PKCS15) {
        return false;
      }
      const auto* fileInfo = static_cast<const FileKeysetInfo*>(keysetInfo->keysetStorage);
      // Either no device is attached, marked by QUIL_UNUSED, or the field holds an object handle
      // from 2 up to MAX_NO_OBJECTS - 1.
      if (fileInfo->iHardwareDevice != QUIL_UNUSED &&
          (fileInfo->iHardwareDevice < 2 || fileInfo->iHardwareDevice >= MAX_NO_OBJECTS)) {
        return false;
      }
      if (fileInfo->trustedCertIndex < 0 || fileInfo->trustedCertIndex > KEYSET_MAX_TABLE_ENTRIES) {
        return false;
      }
      break;
    }
    case KEYSET_DBMS:
    case KEYSET_HTTP: {
      if (keysetInfo->subType != KEYSET_SUBTYPE_NONE) return false;
      const auto* other = static_cast<const OtherKeysetInfo*>(keysetInfo->keysetStorage);
      if (keysetInfo->type == KEYSET_DBMS &&
          (!other->flags.isValid() || other->flags.value < 0 || other->flags.value > 0x20)) {
        return false;
      }
      if (keysetInfo->type == KEYSET_HTTP && (other->bufPos < 0 || other->bufPos > MAX_BUFFER_SIZE)) {
        return false;
      }
      break;
    }
    default:
      return false;  // directory keysets never exist
  }
  if (!keysetInfo->flags.isValid() || keysetInfo->flags.value < 0 ||
      keysetInfo->flags.value > KEYSET_FLAG_MAX || !keysetInfo->keyData.isValid()) {
    return false;
  }
  // Buffer and counters must agree. A buffer needs a size of at least 1 but may hold zero objects,
  // while a null buffer needs both counters at 0.
  if (keysetInfo->keyData.get() != nullptr) {
    if (keysetInfo->keyDataSize < 1 || keysetInfo->keyDataSize > MAX_BUFFER_SIZE ||
        keysetInfo->keyDataNoObjects < 0 ||
        keysetInfo->keyDataNoObjects > KEYSET_MAX_TABLE_ENTRIES) {
      return false;
    }
  } else if (keysetInfo->keyDataSize != 0 || keysetInfo->keyDataNoObjects != 0) {
    return false;
  }
  return keysetInfo->objectHandle >= 2 && keysetInfo->objectHandle < MAX_NO_OBJECTS &&
         keysetInfo->ownerHandle >= DEFAULT_USER_HANDLE &&
         keysetInfo->ownerHandle < MAX_NO_OBJECTS;
}

}  // namespace qv

// iQuilImportKey: the unwrapping key's kind picks the driver, the data format the record type.
#include "core/kernel/kernel.h"
#include "mechanisms/key_exchange.h"
#include "mechanisms/keyex_records.h"
#include "mechanisms/mechanism.h"

namespace qv {

// Checks the arguments, classifies the wrapped record and hands it to one of two import routines.
// formatType alone selects the record type; the algorithm read from importKey then decides between
// importConventionalKey and importPublicKey. Both of those take sessionKey before the unwrapping
// key, the reverse of the parameter order here.
int32_t iQuilImportKey(const void* data, int32_t dataLength, int32_t formatType, int32_t importKey,
                       int32_t sessionKey, int32_t* createdContext) noexcept {
  if (data == nullptr || dataLength < KEYEX_MIN_BUFFER || dataLength > MAX_INTLENGTH_SHORT ||
      formatType < QUIL_FORMAT_AUTO || formatType > 8 || !isKeyexHandle(importKey)) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t keyexType = KEYEX_CMS;
  if (formatType == QUIL_FORMAT_AUTO || formatType == QUIL_FORMAT_QUILVANE) {
    keyexType = KEYEX_QUILVANE;
  } else if (formatType == QUIL_FORMAT_PGP) {
    keyexType = KEYEX_PGP;
  }
  // Only OpenPGP creates the session-key context; every other record fills the one given.
  const bool createsContext = keyexType == KEYEX_PGP && sessionKey == QUIL_UNUSED;
  if (createsContext) {
    if (createdContext == nullptr) return QUIL_ERROR_INTERNAL;
    *createdContext = -1;
  } else if (!isKeyexHandle(sessionKey) || createdContext != nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t algo = 0;
  const int32_t status = getKeyexNumeric(importKey, QUIL_ATTR_CTX_ALGO, &algo);
  // An argument error from this query concerns importKey, so it is reported as QUIL_ARGERROR_NUM2;
  // other failures pass through unchanged.
  if (statusError(status)) return isArgError(status) ? QUIL_ARGERROR_NUM2 : status;
  // The range is inclusive: algorithm 99 still takes the KEK path, 100 goes to importPublicKey.
  if (algo >= 1 && algo <= 99) {
    return importConventionalKey(data, dataLength, sessionKey, importKey, createdContext,
                                 keyexType);
  }
  return importPublicKey(data, dataLength, sessionKey, importKey, createdContext, keyexType);
}

}  // namespace qv

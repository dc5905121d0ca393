// Access methods of the keyset kinds still to come: PGP key rings and HTTP. Their files and
// names are recognised; opening one answers QUIL_ERROR_NOTAVAIL.
#include "keysets/keyset.h"

namespace qv {

int32_t setAccessMethodPGPPublic(KeysetInfo*) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t setAccessMethodPGPPrivate(KeysetInfo*) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t setAccessMethodHTTP(KeysetInfo*) noexcept { return QUIL_ERROR_NOTAVAIL; }

}  // namespace qv

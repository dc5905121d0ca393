// Access methods of the keyset kinds still to come: databases. Their
// files and names are recognised; opening one answers QUIL_ERROR_NOTAVAIL.
#include "keysets/keyset.h"

namespace qv {

int32_t setAccessMethodDBMS(KeysetInfo*, int32_t) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t dbxInitODBC() noexcept { return QUIL_ERROR_NOTAVAIL; }
void dbxEndODBC() noexcept {}

}  // namespace qv

// The CMP server: one client transaction per activation, run against a CA store.
#include "sessions/cmp.h"

namespace qv {
namespace {

[[nodiscard]] int32_t serverTransact(SessionInfo* sessionInfo) noexcept {
  retExt(QUIL_ERROR_NOTAVAIL, &sessionInfo->errorInfo,
         "CMP server sessions need a CA store, which isn't available yet");
}

}  // namespace

int32_t initServerAuthentMAC(SessionInfo*, CmpProtocolInfo*) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t initServerAuthentSign(SessionInfo*, CmpProtocolInfo*) noexcept { return QUIL_ERROR_NOTAVAIL; }

void initCMPserverProcessing(SessionInfo* sessionInfo) noexcept {
  sessionInfo->transactFunction = makeCheckedWord(&serverTransact);
}

}  // namespace qv

// The enrolment server's transaction: not built yet, so activation answers NOTAVAIL.
#include "sessions/scep.h"

namespace qv {
namespace {

[[nodiscard]] int32_t serverTransact(SessionInfo* sessionInfo) noexcept {
  retExt(QUIL_ERROR_NOTAVAIL, &sessionInfo->errorInfo, "SCEP server sessions aren't available yet");
}

}  // namespace

void initSCEPserverProcessing(SessionInfo* sessionInfo) noexcept {
  sessionInfo->transactFunction = makeCheckedWord(&serverTransact);
}

}  // namespace qv

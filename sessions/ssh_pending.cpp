// The parts of SSH not built yet: the client and server phases, authentication and channels.
// Their seams answer NOTAVAIL, so a session gets as far as the identification exchange.
#include "sessions/ssh.h"

namespace qv {
namespace {

int32_t phaseNotAvailable(SessionInfo*, SSHHandshakeInfo*) noexcept { return QUIL_ERROR_NOTAVAIL; }

int32_t installPendingPhases(SSHHandshakeInfo* handshakeInfo) noexcept {
  handshakeInfo->beginHandshakeFunction = makeCheckedWord(&phaseNotAvailable);
  handshakeInfo->exchangeKeysFunction = makeCheckedWord(&phaseNotAvailable);
  handshakeInfo->completeHandshakeFunction = makeCheckedWord(&phaseNotAvailable);
  return QUIL_OK;
}

}  // namespace

int32_t initSSH2clientProcessing(SSHHandshakeInfo* handshakeInfo) noexcept {
  return installPendingPhases(handshakeInfo);
}
int32_t initSSH2serverProcessing(SSHHandshakeInfo* handshakeInfo) noexcept {
  return installPendingPhases(handshakeInfo);
}

int32_t processChannelControlMessage(SessionInfo*, Stream*) noexcept { return QUIL_ERROR_NOTAVAIL; }
// Without channels there is nothing to select or account: verified data is handed out as it is.
int32_t selectChannelDataSSH(SessionInfo*, int32_t, int32_t) noexcept { return QUIL_OK; }
int32_t getCurrentChannelNo(SessionInfo*) noexcept { return 0; }
int32_t closeChannelsSSH(SessionInfo* sessionInfo) noexcept {
  return sendCloseNotification(sessionInfo, nullptr, 0);
}
int32_t appendChannelResponseSSH(SessionInfo*, Stream*) noexcept { return QUIL_OK; }

}  // namespace qv

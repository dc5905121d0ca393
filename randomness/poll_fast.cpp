// The fast poll: cheap process values on the requesting thread, credited 34 (three of them alone
// still can't fill the pool: the last point needs the system generator).
#include "platform/entropy_sources.h"
#include "randomness/poll_state.h"
#include "randomness/random_internal.h"

namespace qv {

namespace {

inline constexpr int32_t FAST_POLL_BUFFER = 4096;
inline constexpr int32_t FAST_POLL_QUALITY = 34;

void addToAccumulator(void* context, const void* data, int32_t length) {
  (void)addRandomData(static_cast<RandomDataInfo*>(context), data, length);
}

}  // namespace

int32_t fastPollIn(int64_t process) noexcept {
  if (pollShouldStop()) return QUIL_ERROR_PERMISSION;
  uint8_t buffer[FAST_POLL_BUFFER];
  RandomDataInfo info;
  int32_t status = initRandomData(&info, buffer, FAST_POLL_BUFFER);
  if (statusError(status)) return status;
  platform::entropyFastValues(addToAccumulator, &info, processIdOf(process));
  if (claimOncePerProcess(OncePerProcess::STARTUP_VALUES, process)) {
    platform::entropyStartupValues(addToAccumulator, &info);
  }
  const int32_t bytes = info.bufPos;
  status = endRandomData(&info, FAST_POLL_QUALITY);
  if (randomSeams.logSource != nullptr) {
    randomSeams.logSource("fast poll", bytes, statusOK(status) ? FAST_POLL_QUALITY : 0);
  }
  return status;
}

int32_t fastPoll() noexcept { return fastPollIn(currentProcess()); }

}  // namespace qv

// A request for random data: full quality first (a slow poll and a wait when short), then a fast
// poll and a stir per round until the pool has been stirred ten times, then output in steps.
#include <cstring>

#include "core/services/services.h"
#include "core/sync/sync.h"
#include "randomness/random_internal.h"

namespace qv {

namespace {

inline constexpr int32_t FORK_RESEED_BYTES = 64;

// Milestones of a request's success path; only a request that passed all of them may succeed.
inline constexpr int32_t CFI_REQUEST_START = 0x13;
inline constexpr int32_t CFI_REQUEST_CHECKED = 0x05;
inline constexpr int32_t CFI_REQUEST_POLLED = 0x1A;
inline constexpr int32_t CFI_REQUEST_STIRRED = 0x0E;
inline constexpr int32_t CFI_REQUEST_PRODUCED = 0x17;

// Under the lock with the record checked. A child of fork holds its parent's pool and generator:
// it mixes in fresh system-generator bytes and re-keys before it gives anything out. process is
// read once per request: a thread never changes process (a child has only the forking thread).
[[nodiscard]] int32_t checkForFork(RandomInfo* randomInfo, int64_t process) noexcept {
  if (!processChangedFrom(&randomInfo->processId, process)) return QUIL_OK;
  const int32_t status = reseedAfterFork(randomInfo);
  storeRandomChecksum(randomInfo);
  return status;
}

// Leaves the mutex and returns status (after storing the checksum).
[[nodiscard]] int32_t leave(RandomInfo* randomInfo, int32_t status) noexcept {
  storeRandomChecksum(randomInfo);
  krnlExitMutex(MUTEX_RANDOM);
  return status;
}

// One round under the lock: the record checked, full quality required, one stir. OK once the
// pool has been stirred ten times (the lock is then still held), QUIL_STATUS_SPECIAL for another
// round (the lock has been left), an error with the lock left.
[[nodiscard]] int32_t stirRound(RandomInfo* randomInfo, int64_t process) noexcept {
  int32_t status = lockRandomInfo(randomInfo);
  if (statusError(status)) return status;
  status = checkForFork(randomInfo, process);
  if (statusOK(status) && randomInfo->quality < RANDOMPOOL_MAX_QUALITY) status = QUIL_ERROR_RANDOM;
  if (statusError(status)) {
    krnlExitMutex(MUTEX_RANDOM);
    return status;
  }
  const int32_t before = randomInfo->mixCount;
  if (statusError(mixRandomPool(randomInfo)) ||
      (randomInfo->mixCount != before + 1 && randomInfo->mixCount != RANDOMPOOL_MIXES)) {
    return leave(randomInfo, QUIL_ERROR_INTERNAL);
  }
  storeRandomChecksum(randomInfo);
  if (randomInfo->mixCount >= RANDOMPOOL_MIXES) return QUIL_OK;
  krnlExitMutex(MUTEX_RANDOM);
  return QUIL_STATUS_SPECIAL;
}

[[nodiscard]] int32_t produce(RandomInfo* randomInfo, uint8_t* buffer, int32_t length) noexcept {
  int32_t offset = 0;
  for (int32_t step = 0; offset < length; step++) {
    if (step >= FAILSAFE_ITERATIONS_SMALL) return QUIL_ERROR_INTERNAL;
    const int32_t bytes =
        (length - offset > RANDOM_OUTPUT_STEP) ? RANDOM_OUTPUT_STEP : length - offset;
    const int32_t status = getRandomOutput(randomInfo, buffer + offset, bytes);
    if (statusError(status)) return status;
    offset += bytes;
    if (offset < length) storeRandomChecksum(randomInfo);  // the caller stores after the last
  }
  return QUIL_OK;
}

}  // namespace

int32_t reseedAfterFork(RandomInfo* randomInfo) noexcept {
  randomInfo->x917Inited = FALSE_WORD;  // re-keyed from the reseeded pool before any output
  uint8_t fresh[FORK_RESEED_BYTES];
  const int32_t bytes = readSystemRng(fresh, FORK_RESEED_BYTES);
  int32_t status = QUIL_OK;
  if (bytes == FORK_RESEED_BYTES) {
    status = mixInEntropy(randomInfo, fresh, FORK_RESEED_BYTES);
    if (statusOK(status)) markSystemRngContribution();
  } else if (randomInfo->quality >= RANDOMPOOL_MAX_QUALITY) {
    // Without fresh bytes the pool stays short of full until a slow poll gets them.
    randomInfo->quality = RANDOMPOOL_MAX_QUALITY - 1;
  }
  std::memset(fresh, 0, sizeof(fresh));
  if (statusOK(status)) status = mixRandomPool(randomInfo);
  return statusOK(status) ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

int32_t getRandomData(RandomInfo* randomInfo, void* buffer, int32_t length) noexcept {
  if (randomInfo == nullptr || buffer == nullptr || length < 1 || length > RANDOM_MAX_REQUEST) {
    return QUIL_ERROR_INTERNAL;
  }
  auto* output = static_cast<uint8_t*>(buffer);
  std::memset(output, 0, static_cast<size_t>(length));

  int32_t controlFlow = CFI_REQUEST_START;
  const int64_t process = currentProcess();
  int32_t status = lockRandomInfo(randomInfo);
  if (statusError(status)) return status;
  status = checkForFork(randomInfo, process);
  const int32_t quality = randomInfo->quality;
  krnlExitMutex(MUTEX_RANDOM);
  if (statusError(status)) return status;
  controlFlow = cfiCheckSequence(controlFlow, CFI_REQUEST_CHECKED, -1, -1);

  // The poll thread feeds the pool through messages that take the same mutex: wait outside it.
  if (quality < RANDOMPOOL_MAX_QUALITY) slowPoll();
  status = waitforRandomCompletion(FALSE_WORD);
  if (statusError(status)) return status;
  if (status == QUIL_OK) controlFlow = cfiCheckSequence(controlFlow, CFI_REQUEST_POLLED, -1, -1);

  // Every round adds a fast poll and a stir; the last stir and the output share one hold of the
  // lock. The fast poll runs outside the lock: its entropy goes through the kernel to the system
  // device, and holding the pool's mutex across kernel locks would invert their order.
  status = QUIL_STATUS_SPECIAL;
  for (int32_t round = 0; round < FAILSAFE_ITERATIONS_MED && status == QUIL_STATUS_SPECIAL;
       round++) {
    // Poll failures don't fail the request: the stir and the quality decide.
    (void)fastPollIn(process);
    status = stirRound(randomInfo, process);
  }
  if (status == QUIL_OK) {
    controlFlow = cfiCheckSequence(controlFlow, CFI_REQUEST_STIRRED, -1, -1);
    status = leave(randomInfo, produce(randomInfo, output, length));
    if (status == QUIL_OK) {
      controlFlow = cfiCheckSequence(controlFlow, CFI_REQUEST_PRODUCED, -1, -1);
    }
  } else if (status == QUIL_STATUS_SPECIAL) {
    status = QUIL_ERROR_INTERNAL;
  }
  // A request that skipped a step (or met a step reporting something other than 0) must not
  // hand out what is in the buffer.
  if (statusOK(status) &&
      controlFlow != cfiCheckSequence(cfiCheckSequence(CFI_REQUEST_START, CFI_REQUEST_CHECKED,
                                                       CFI_REQUEST_POLLED, CFI_REQUEST_STIRRED),
                                      CFI_REQUEST_PRODUCED, -1, -1)) {
    status = QUIL_ERROR_INTERNAL;
  }
  if (statusError(status)) std::memset(output, 0, static_cast<size_t>(length));
  return status;
}

}  // namespace qv

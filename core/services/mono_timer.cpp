// Time-out timers that survive jumps of the system clock: each check re-bases a timer whose clock
// moved back, or far forward, on the seconds it had left.
#include <cstring>

#include "core/services/services.h"

namespace qv {

namespace {

constexpr int64_t MAX_TIMER_VALUE = MAX_INTLENGTH;              // 0x7FEFFFFE
constexpr int64_t TIMER_OVERFLOW = int64_t{MAX_INTLENGTH} + 1;  // 0x7FEFFFFF
constexpr int64_t MIN_JUMP_SECONDS = 1800;

// Leaves expiryTime alone: zero seconds left is enough for updateSecondsLeft to report expiry.
void clearRunDown(MonoTimer* timer) noexcept {
  timer->timeoutLength = 0;
  timer->secondsLeft = 0;
}

// The seconds left can exceed neither the whole time-out nor the expiry time itself. An all-zero
// timer passes.
bool invariantHolds(const MonoTimer* timer) noexcept {
  const int64_t limit =
      (timer->expiryTime < timer->timeoutLength) ? timer->expiryTime : timer->timeoutLength;
  return timer->timeoutLength >= 0 && timer->timeoutLength <= MAX_TIMER_VALUE &&
         timer->secondsLeft >= 0 && timer->secondsLeft <= MAX_TIMER_VALUE &&
         timer->secondsLeft <= limit;
}

// FALSE means the timer now reads as expired.
bool correctMonoTimer(MonoTimer* timer, int64_t now) noexcept {
  if (!invariantHolds(timer)) {
    clearRunDown(timer);
    return false;
  }
  // Short timers still get half an hour of grace after expiry before a late reading counts as a
  // jump. With a time-out of 60 and expiry at 10000, a reading of 11800 is accepted as normal and
  // 11801 is not.
  const int64_t jumpLimit =
      (timer->timeoutLength > MIN_JUMP_SECONDS) ? timer->timeoutLength : MIN_JUMP_SECONDS;
  // expiryTime - secondsLeft is the clock reading at the last update. With expiry at 1000 and 40
  // seconds left that was 960, so a reading of 950 shows the clock moved back.
  if (now >= timer->expiryTime - timer->secondsLeft &&
      (now <= timer->expiryTime || now - timer->expiryTime <= jumpLimit)) {
    return true;
  }
  // The clock has jumped: keep only what was left.
  if (now + timer->secondsLeft >= TIMER_OVERFLOW) {
    clearRunDown(timer);
    return false;
  }
  timer->expiryTime = now + timer->secondsLeft;
  if (timer->timeoutLength <= timer->secondsLeft) {
    return true;
  }
  clearRunDown(timer);
  return false;
}

// Both checks: expired, or the seconds left, updated.
bool updateSecondsLeft(MonoTimer* timer, int64_t now) noexcept {
  if (!correctMonoTimer(timer, now) || timer->secondsLeft <= 0) {
    return false;
  }
  // Past the expiry time the whole timer is zeroed, so later checks find no seconds left and keep
  // reporting expiry.
  if (timer->expiryTime < now || timer->secondsLeft < timer->expiryTime - now) {
    std::memset(timer, 0, sizeof(MonoTimer));
    return false;
  }
  // Storing the new remainder also records the current time for the next jump test.
  timer->secondsLeft = timer->expiryTime - now;
  return true;
}

}  // namespace

int32_t setMonoTimer(MonoTimer* timer, int32_t duration) noexcept {
  if (timer == nullptr || duration < 0 || duration > MAX_TIMER_VALUE) {
    return QUIL_ERROR_INTERNAL;
  }
  // Cleared before the clock is read, so that the early return below leaves an expired timer and
  // not the caller's old contents.
  std::memset(timer, 0, sizeof(MonoTimer));
  const int64_t now = getApproxTime();
  if (now + duration >= TIMER_OVERFLOW) {
    return QUIL_OK;  // left cleared: reads as expired
  }
  timer->expiryTime = now + duration;
  timer->timeoutLength = duration;
  timer->secondsLeft = duration;
  return correctMonoTimer(timer, now) ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

// Moves the expiry and the time-out by the same amount. With expiry 1000, time-out 30 and now 990,
// extending by 20 gives expiry 1020, time-out 50 and 30 seconds left.
void extendMonoTimer(MonoTimer* timer, int32_t duration) noexcept {
  if (timer == nullptr || duration < 0 || duration >= TIMER_OVERFLOW) {
    return;
  }
  const int64_t now = getApproxTime();
  if (!correctMonoTimer(timer, now)) {
    return;
  }
  // Subtracting from the limit tests both sums before they are made. A timer whose expiry time has
  // already passed falls through and is cleared.
  if (timer->timeoutLength < TIMER_OVERFLOW - duration &&
      timer->expiryTime < TIMER_OVERFLOW - duration && timer->expiryTime >= now) {
    timer->expiryTime += duration;
    timer->timeoutLength += duration;
    timer->secondsLeft = timer->expiryTime - now;
    (void)correctMonoTimer(timer, now);
    return;
  }
  std::memset(timer, 0, sizeof(MonoTimer));
}

int32_t checkMonoTimerExpiryImminent(MonoTimer* timer, int32_t timeLeft) noexcept {
  if (timer == nullptr || timeLeft < 0 || timeLeft > MAX_TIMER_VALUE) {
    return FALSE_WORD;
  }
  if (!updateSecondsLeft(timer, getApproxTime())) {
    return TRUE_WORD;
  }
  return (timer->secondsLeft <= timeLeft) ? TRUE_WORD : FALSE_WORD;
}

int32_t checkMonoTimerExpired(MonoTimer* timer) noexcept {
  if (timer == nullptr) {
    return TRUE_WORD;
  }
  if (!updateSecondsLeft(timer, getApproxTime())) {
    return TRUE_WORD;
  }
  // Zero is seen here when the check falls on the exact second of expiry.
  return (timer->secondsLeft == 0) ? TRUE_WORD : FALSE_WORD;
}

}  // namespace qv

// Hooks that only a test program defines. In the library these are hidden weak references that
// the linker resolves to null: the release build has no code behind them, and no attribute or
// option reaches them.
#pragma once

#include <cstdint>

namespace qv {
struct AttributeAcl;
struct SessionInfo;
struct EnvelopeInfo;
}

namespace qv::testhooks {

// Called instead of sleeping with the nominal delay; returns the delay to sleep (0: none).
[[gnu::weak, gnu::visibility("hidden")]] int32_t throttleSleepHook(int32_t milliseconds) noexcept;

// Which start-up self-test should see one of its cases broken (a SelfTestId; 0 for none), so a
// test can show that a failing case stops start-up.
[[gnu::weak, gnu::visibility("hidden")]] int32_t brokenSelfTestHook() noexcept;

// A stand-in access row for one attribute (nullptr: the table's own), so a test can show that a
// changed row stops start-up's kernel walks.
[[gnu::weak, gnu::visibility("hidden")]] const AttributeAcl* changedAccessRowHook(
    int32_t attribute) noexcept;

// The protocol filler a test installs for a session type 1..15 (nullptr: the library's own), so
// the session frame can run before and beside the real protocols.
using SessionFillerHook = int32_t (*)(SessionInfo* sessionInfo) noexcept;
[[gnu::weak, gnu::visibility("hidden")]] SessionFillerHook sessionFillerHook(
    int32_t sessionType) noexcept;

// Sees a session attribute item's whole block after its wipe, just before it is freed.
[[gnu::weak, gnu::visibility("hidden")]] void sessionItemReleaseHook(const void* block,
                                                                     int32_t size) noexcept;
// Stands in for one of an envelope's format or resource initialisers (an EnvInitialiser of
// envelopes/envelope.h) with a test-only format; TRUE_WORD when it filled the slots itself.
[[gnu::weak, gnu::visibility("hidden")]] int32_t envelopeFormatHook(EnvelopeInfo* envelopeInfo,
                                                                    int32_t initialiser) noexcept;

// The time the session cache sees in place of the system time it is given (0 or less: no valid
// clock), so a test can age entries without moving the clock of every thread.
[[gnu::weak, gnu::visibility("hidden")]] int64_t scoreboardTimeHook(int64_t systemTime) noexcept;

}  // namespace qv::testhooks

// The random pool: what the rest of the library may call. One pool, owned by the system device,
// gives all of the library's random data. Entropy reaches it from the polls and from applications
// as kernel messages to the system device, which calls the functions below; output is refused
// until the polls have credited full quality (including the system generator of this process)
// and the pool has been stirred ten times.
#pragma once

#include <cstdint>

#include "core/common.h"

namespace qv {

inline constexpr int32_t RANDOMPOOL_SIZE = 256;
inline constexpr int32_t RANDOMPOOL_MIXES = 10;  // stirs needed before any output
inline constexpr int32_t RANDOMPOOL_MAX_QUALITY = 100;
inline constexpr int32_t RANDOM_MAX_REQUEST = 520;  // largest getRandomData request
inline constexpr int32_t RANDOM_OUTPUT_STEP = 128;  // largest getRandomOutput step
inline constexpr int32_t RANDOM_HISTORY_SIZE = 16;
inline constexpr int32_t X917_BLOCKSIZE = 16;
inline constexpr int32_t X917_MAX_BYTES = 520;     // largest generateX917 request
inline constexpr int32_t X917_MAX_BLOCKS = 255;    // blocks allowed since keying at the start
inline constexpr int32_t X917_REKEY_BLOCKS = 256;  // the pool re-keys from here on
inline constexpr int32_t X917_MAX_COUNT = 288;
// The AES-128 key state lives in the record at the first 16-byte boundary of this area.
inline constexpr int32_t X917_KEYAREA_SIZE = 256 + 16;

// The pool record, in secure memory. Every function checks the counters and the checksum (taken
// over the whole record with `checksum` at 0) before it uses the record, under MUTEX_RANDOM.
struct RandomInfo {
  uint8_t pool[RANDOMPOOL_SIZE];
  int32_t poolPos;   // 0..256
  int32_t quality;   // 0..100
  int32_t mixCount;  // 0..10
  // The X9.17 generator.
  uint8_t x917V[X917_BLOCKSIZE];
  uint8_t x917DT[X917_BLOCKSIZE];
  uintptr_t x917Key;  // checked pair: the key state inside x917KeyArea, and its complement
  uintptr_t x917KeyCheck;
  uint8_t x917KeyArea[X917_KEYAREA_SIZE];
  int32_t x917Inited;  // TRUE_WORD / FALSE_WORD
  int32_t x917Count;   // blocks produced since keying
  int32_t x917UseDT;   // TRUE_WORD after keying with a DT (test mode)
  // What earlier outputs looked like, to catch a generator that repeats itself.
  uint32_t poolHistory[RANDOM_HISTORY_SIZE];
  uint32_t outputHistory[RANDOM_HISTORY_SIZE];
  int32_t historyIndex;  // 0..15
  uint8_t lastOutput[X917_BLOCKSIZE];
  int64_t processId;  // the process the pool last served; another one forces a reseed (fork)
  int32_t checksum;
};

// ---- The pool (called by the system device) ---------------------------------------------------

// Runs the self-tests, allocates and starts a pool and the polling state. *randomInfo := the
// pool, or nullptr on failure (QUIL_ERROR_INTERNAL for a failed self-test, or the allocation's
// status).
[[nodiscard]] int32_t initRandomInfo(RandomInfo** randomInfo) noexcept;
// Waits at most 2 s for a background poll, stops and joins it, ends the polling state, wipes and
// frees the pool and sets *randomInfo to nullptr. Harmless for a null pool.
void endRandomInfo(RandomInfo** randomInfo) noexcept;

// Fills buffer with 1..520 bytes of key-quality random data: 0, QUIL_ERROR_RANDOM when the polls
// can't supply enough entropy (never a fallback), QUIL_ERROR_INTERNAL for a bad length or a
// damaged record. The buffer is all zeros after any failure. May start a slow poll and wait for
// it (up to 300 s); the system device suspends itself around the call.
[[nodiscard]] int32_t getRandomData(RandomInfo* randomInfo, void* buffer, int32_t length) noexcept;

// QUIL_IATTR_ENTROPY: mixes 1..0xFFFFFFE bytes in, crediting nothing. Any bytes are fine
// (zeros and repeats included).
[[nodiscard]] int32_t addEntropyData(RandomInfo* randomInfo, const void* data,
                                     int32_t length) noexcept;
// QUIL_IATTR_ENTROPY_QUALITY: credits 1..100 (the total stops at 100, and below 100 until the
// system generator has fed the pool in this process).
[[nodiscard]] int32_t addEntropyQuality(RandomInfo* randomInfo, int32_t quality) noexcept;

// ---- Polls (QUIL_IATTR_RANDOM_POLL: TRUE slow poll, FALSE fast poll) ---------------------------

// Cheap process values, on the calling thread; sends them as entropy with quality 34. 0, the
// accumulator's status, or QUIL_ERROR_PERMISSION once shutdown has begun.
[[nodiscard]] int32_t fastPoll() noexcept;
// The system and hardware generators and the sensors on the calling thread, then (when none runs)
// one background thread for the slow sources. Never fails the caller.
void slowPoll() noexcept;
// Waits for a running background poll: force TRUE_WORD at most 2 s (shutdown), FALSE_WORD at most
// 300 s. 0 (also after a timed-out wait), QUIL_ERROR_INTERNAL for another force value.
[[nodiscard]] int32_t waitforRandomCompletion(int32_t force) noexcept;

// Shutdown: waits at most 2 s for a background poll, then stops and joins it; no poll starts
// again until the next initRandomInfo. endRandomInfo does this too; the device module calls it
// early (its pre-shutdown hook, no kernel lock held) so that the join never waits on a poll
// thread that is itself waiting for a kernel lock.
void stopRandomPolling() noexcept;

// ---- Fork detection ---------------------------------------------------------------------------

// TRUE when the calling process is not the one recorded in *recordedProcessId (a fork, or a
// first use with 0 recorded); then records the current process. Anything keeping random state of
// its own (the nonce generator) reseeds from getRandomData when this says so.
[[nodiscard]] bool randomProcessChanged(int64_t* recordedProcessId) noexcept;

// Registers the library's fork handlers (once per process; at start-up): a child of fork finds
// every library lock free and its pool reseeding, whatever library threads were doing at the
// fork.
void installForkHandlers() noexcept;

// ---- Entropy accumulator (polls and anything else that gathers entropy) ------------------------

// Gathers entropy in a caller's buffer and sends each full buffer to the system device.
struct RandomDataInfo {
  uint8_t* buffer;
  int32_t bufPos;
  int32_t bufSize;  // 16..16383
  int32_t status;   // first error, latched
};

// QUIL_ERROR_INTERNAL for bad arguments (then every later call fails with it too).
[[nodiscard]] int32_t initRandomData(RandomDataInfo* info, void* buffer, int32_t size) noexcept;
// 1..16383 bytes; a full buffer goes out as entropy. The latched status.
[[nodiscard]] int32_t addRandomData(RandomDataInfo* info, const void* data,
                                    int32_t length) noexcept;
// The 4 bytes of an integer (wider values go through addRandomData).
[[nodiscard]] int32_t addRandomLong(RandomDataInfo* info, int32_t value) noexcept;
// Sends what is left, then the quality (0..100, 0 = none) when everything was accepted; wipes the
// buffer and the record. The latched status.
[[nodiscard]] int32_t endRandomData(RandomDataInfo* info, int32_t quality) noexcept;

}  // namespace qv

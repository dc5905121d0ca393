// Inside the random module: the pool's building blocks, the X9.17 generator, the polling state
// and the seams through which tests feed a pool directly and simulate failing sources. Nothing
// here is reachable from outside the library.
#pragma once

#include <cstdint>

#include "core/common.h"
#include "randomness/random.h"

namespace qv {

// ---- Pool record ------------------------------------------------------------------------------

// Zeroes the record, places the generator's key state, records the process, stores the checksum.
[[nodiscard]] int32_t initRandomPool(RandomInfo* randomInfo) noexcept;
// Releases the key state and wipes the record.
void endRandomPool(RandomInfo* randomInfo) noexcept;
// Counters in range and the stored checksum right (it is refreshed): true. Caller holds the lock.
[[nodiscard]] bool checkRandomInfo(RandomInfo* randomInfo) noexcept;
void storeRandomChecksum(RandomInfo* randomInfo) noexcept;
// Enters MUTEX_RANDOM and checks the record: 0 with the lock held, else the lock is left and
// the mutex's status or QUIL_ERROR_INTERNAL returned.
[[nodiscard]] int32_t lockRandomInfo(RandomInfo* randomInfo) noexcept;

[[nodiscard]] int32_t mixRandomPool(RandomInfo* randomInfo) noexcept;
// 1..128 bytes of output; caller holds the lock and has checked the record.
[[nodiscard]] int32_t getRandomOutput(RandomInfo* randomInfo, uint8_t* buffer,
                                      int32_t length) noexcept;
[[nodiscard]] int32_t tryGetRandomOutput(RandomInfo* randomInfo, RandomInfo* exportInfo) noexcept;
// addEntropyData without the lock or the record check (caller holds and has checked).
[[nodiscard]] int32_t mixInEntropy(RandomInfo* randomInfo, const uint8_t* data,
                                   int32_t length) noexcept;
// After a fork: fresh system-generator bytes, a stir and a re-key before any output.
[[nodiscard]] int32_t reseedAfterFork(RandomInfo* randomInfo) noexcept;

[[nodiscard]] int32_t randomAlgorithmSelfTest() noexcept;
// The pool's own initialisation tests (stirring, generator, output, checksum), then the NIST ones.
[[nodiscard]] int32_t randomPoolSelfTest() noexcept;

// ---- X9.17 generator ----------------------------------------------------------------------------

[[nodiscard]] int32_t initX917(RandomInfo* randomInfo) noexcept;
// DT nullptr: no date/time vector (the data supplies it).
[[nodiscard]] int32_t setKeyX917(RandomInfo* randomInfo, const uint8_t* key, const uint8_t* v,
                                 const uint8_t* dt) noexcept;
[[nodiscard]] int32_t generateX917(RandomInfo* randomInfo, uint8_t* data, int32_t length) noexcept;
// Frees what keying allocated (the cipher's contexts); the record stays placed.
void endX917(RandomInfo* randomInfo) noexcept;
[[nodiscard]] int32_t selfTestX917(RandomInfo* randomInfo, const uint8_t* key,
                                   const uint8_t* v) noexcept;
[[nodiscard]] int32_t fipsTestX917(RandomInfo* randomInfo) noexcept;
[[nodiscard]] int32_t fipsTest(RandomInfo* randomInfo, int32_t useDT) noexcept;

// ---- Quality gate -------------------------------------------------------------------------------

// The system generator's bytes were accepted into the pool by this process (set by the slow poll
// and the fork reseed; forgotten when polling starts again).
void markSystemRngContribution() noexcept;
[[nodiscard]] bool systemRngContributed() noexcept;

// ---- Process identity -------------------------------------------------------------------------

// This process as fork detection sees it: the forks the handlers counted and the process ID (one
// system call; a request reads it once and hands it on).
[[nodiscard]] int64_t currentProcess() noexcept;
[[nodiscard]] int32_t processIdOf(int64_t process) noexcept;
// randomProcessChanged against a currentProcess() the caller already has.
[[nodiscard]] bool processChangedFrom(int64_t* recordedProcessId, int64_t current) noexcept;

// ---- Polling ------------------------------------------------------------------------------------

// fastPoll for a caller that has read currentProcess() already.
[[nodiscard]] int32_t fastPollIn(int64_t process) noexcept;

void initRandomPolling() noexcept;
// Stops and joins a background poll; after it no poll thread of ours runs.
void endRandomPolling() noexcept;
// Child of fork, holding nothing: the parent's poll thread isn't here; forget it, never join it.
void forgetPollThreadAfterFork() noexcept;
// True once endRandomPolling or shutdown asked the background poll to stop.
[[nodiscard]] bool pollShouldStop() noexcept;
// The slow sources (the background thread's pass); runs on the calling thread.
void slowPollBackground() noexcept;

// Where poll entropy goes: the system device by default.
struct EntropySink {
  int32_t (*addData)(void* context, const void* data, int32_t length);
  int32_t (*addQuality)(void* context, int32_t quality);
  void* context;
};
[[nodiscard]] int32_t sendEntropy(const void* data, int32_t length) noexcept;
[[nodiscard]] int32_t sendEntropyQuality(int32_t quality) noexcept;

// ---- Test seams (null = the real thing) -------------------------------------------------------

struct RandomSeams {
  const EntropySink* sink;                                 // poll entropy destination
  int32_t (*systemRngRead)(void* buffer, int32_t length);  // getrandom
  uint8_t (*mixByte)(uint8_t poolByte, uint8_t dataByte);  // the XOR of addEntropyData
  void (*logSource)(const char* source, int32_t bytes, int32_t quality);  // what a poll sent
};
// Set only by tests, before they use a pool, never while polls run.
extern RandomSeams randomSeams;

// The system generator read the polls and the reseed use (through the seam).
[[nodiscard]] int32_t readSystemRng(void* buffer, int32_t length) noexcept;

// Expected values of the pool's initialisation tests, exposed so a test can corrupt one and see
// initialisation fail.
struct RandomSelfTestValues {
  uint8_t mix1[16];
  uint8_t mix1At64[16];
  uint8_t mix2[16];
  uint8_t mix3[16];
  uint8_t x917[3][16];
  uint8_t output[32];
};
extern RandomSelfTestValues randomSelfTestValues;
// Same for the NIST Monte Carlo result.
extern uint8_t x917MctExpected[16];

}  // namespace qv

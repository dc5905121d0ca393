// One output step. The pool itself never leaves the record: output comes from its inverted copy,
// stirred separately, run through the X9.17 generator, checked against the history of earlier
// outputs and folded in half.
#include <cstring>

#include "core/services/services.h"
#include "platform/platform.h"
#include "randomness/random_internal.h"

namespace qv {

namespace {

// Turns a full pool into at most 128 bytes per call. getRandomOutput checks the record, re-keys
// the generator when it is due and repeats tryGetRandomOutput while that reports a repeat; only
// then does it update the histories and write to the caller's buffer. Neither function locks or
// stores the new checksum, so the caller holds the mutex for a shared record and stores the
// checksum before the record is checked again.
inline constexpr int32_t OUTPUT_ATTEMPTS = 5;

// Milestones of the success paths of one attempt and of one output step.
inline constexpr int32_t CFI_TRY_START = 0x0B;
inline constexpr int32_t CFI_TRY_CHECKED = 0x03;
inline constexpr int32_t CFI_TRY_STIRRED = 0x1C;
inline constexpr int32_t CFI_TRY_GENERATED = 0x09;
inline constexpr int32_t CFI_TRY_UNREPEATED = 0x15;
inline constexpr int32_t CFI_OUTPUT_START = 0x1E;
inline constexpr int32_t CFI_OUTPUT_KEYED = 0x06;
inline constexpr int32_t CFI_OUTPUT_EXPORTED = 0x11;
inline constexpr int32_t CFI_OUTPUT_FOLDED = 0x0D;

// The words are only compared with each other inside one process, so byte order doesn't matter,
// and memcpy works at any alignment.
[[nodiscard]] uint32_t firstWord(const uint8_t* data) noexcept {
  uint32_t value = 0;
  std::memcpy(&value, data, sizeof(value));
  return value;
}

[[nodiscard]] bool poolFull(const RandomInfo* randomInfo) noexcept {
  // mixRandomPool stops counting at 10, so the equality still holds after further stirs.
  return randomInfo->quality >= RANDOMPOOL_MAX_QUALITY &&
         randomInfo->mixCount == RANDOMPOOL_MIXES && randomInfo->x917Inited == TRUE_WORD;
}

void clearExport(RandomInfo* exportInfo) noexcept {
  platform::wipeMemory(exportInfo, sizeof(RandomInfo));
}

// Keys the generator from the pool and runs it over the pool twice, stirring in between.
[[nodiscard]] int32_t rekeyGenerator(RandomInfo* randomInfo) noexcept {
  int32_t status = mixRandomPool(randomInfo);
  if (statusOK(status)) {
    // Pool bytes 0..15 are the key and 16..31 the starting V. The stir that follows replaces those
    // bytes, so the pool doesn't go on holding the key in the clear.
    status = setKeyX917(randomInfo, randomInfo->pool, randomInfo->pool + X917_BLOCKSIZE, nullptr);
  }
  for (int32_t pass = 0; pass < 2 && statusOK(status); pass++) {
    status = mixRandomPool(randomInfo);
    if (statusOK(status)) status = generateX917(randomInfo, randomInfo->pool, RANDOMPOOL_SIZE);
  }
  if (statusError(status)) return status;
  std::memcpy(randomInfo->lastOutput, randomInfo->pool, X917_BLOCKSIZE);
  return QUIL_OK;
}

}  // namespace

int32_t tryGetRandomOutput(RandomInfo* randomInfo, RandomInfo* exportInfo) noexcept {
  // The export record must arrive wiped; its mixCount of 0 also lets mixRandomPool accept it.
  if (randomInfo == nullptr || exportInfo == nullptr || !poolFull(randomInfo) ||
      exportInfo->quality != 0 || exportInfo->mixCount != 0 ||
      exportInfo->x917Inited != FALSE_WORD) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t controlFlow = cfiCheckSequence(CFI_TRY_START, CFI_TRY_CHECKED, -1, -1);
  for (int32_t i = 0; i < RANDOMPOOL_SIZE; i++) {
    exportInfo->pool[i] = static_cast<uint8_t>(~randomInfo->pool[i]);
  }
  if (std::memcmp(exportInfo->pool, randomInfo->pool, RANDOMPOOL_SIZE) == 0) {
    return QUIL_ERROR_INTERNAL;
  }
  // The real pool is stirred as well, so a further attempt starts from different contents.
  if (statusError(mixRandomPool(randomInfo)) || statusError(mixRandomPool(exportInfo))) {
    clearExport(exportInfo);
    return QUIL_ERROR_INTERNAL;
  }
  // Stirring that had no effect would leave the two exact complements.
  bool complements = true;
  // Looks at bytes 0, 8, 16, 24, 32 and 40. One byte that isn't the complement is enough to pass;
  // all six match by chance about once in 2^48.
  for (int32_t i = 0; i <= 40; i += 8) {
    if (exportInfo->pool[i] != static_cast<uint8_t>(~randomInfo->pool[i])) complements = false;
  }
  if (complements || std::memcmp(exportInfo->pool, randomInfo->pool, RANDOMPOOL_SIZE) == 0) {
    clearExport(exportInfo);
    return QUIL_ERROR_INTERNAL;
  }
  controlFlow = cfiCheckSequence(controlFlow, CFI_TRY_STIRRED, -1, -1);
  const uint32_t poolWord = firstWord(randomInfo->pool);
  // Unused history entries are 0, so a first word of 0 counts as a repeat early on. That costs
  // just another attempt.
  for (const uint32_t earlier : randomInfo->poolHistory) {
    if (earlier == poolWord) {
      clearExport(exportInfo);
      return QUIL_STATUS_SPECIAL;
    }
  }
  // The key and V stay in the real record; the bytes worked on are the copy's.
  const int32_t status = generateX917(randomInfo, exportInfo->pool, RANDOMPOOL_SIZE);
  if (statusError(status)) {
    clearExport(exportInfo);
    return status;
  }
  // A status that is neither an error nor 0 misses this milestone, and the comparison at the end
  // then refuses the output.
  if (status == QUIL_OK) controlFlow = cfiCheckSequence(controlFlow, CFI_TRY_GENERATED, -1, -1);
  const uint32_t outputWord = firstWord(exportInfo->pool);
  for (int32_t i = 0; i < RANDOM_HISTORY_SIZE; i++) {
    // Four equal bytes can be chance, so a match here normally asks for another attempt.
    if (randomInfo->outputHistory[i] != outputWord) continue;
    const bool repeated =
        i == 0 && std::memcmp(exportInfo->pool, randomInfo->lastOutput, X917_BLOCKSIZE) == 0;
    clearExport(exportInfo);
    return repeated ? QUIL_ERROR_INTERNAL : QUIL_STATUS_SPECIAL;
  }
  controlFlow = cfiCheckSequence(controlFlow, CFI_TRY_UNREPEATED, -1, -1);
  const int32_t expected = cfiCheckSequence(
      cfiCheckSequence(CFI_TRY_START, CFI_TRY_CHECKED, CFI_TRY_STIRRED, CFI_TRY_GENERATED),
      CFI_TRY_UNREPEATED, -1, -1);
  if (!poolFull(randomInfo) || controlFlow != expected) {
    clearExport(exportInfo);
    return QUIL_ERROR_INTERNAL;
  }
  return QUIL_OK;
}

int32_t getRandomOutput(RandomInfo* randomInfo, uint8_t* buffer, int32_t length) noexcept {
  if (buffer == nullptr || length < 1 || length > RANDOM_OUTPUT_STEP ||
      !checkRandomInfo(randomInfo)) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t controlFlow = CFI_OUTPUT_START;
  int32_t status = QUIL_OK;
  // Re-keying runs the generator over 256 bytes twice, 32 blocks, and each attempt takes 16 more.
  // With one attempt per step, 32 + 14 * 16 = 256, so the fifteenth step re-keys. A cleared
  // x917Inited, as after a fork, is also set right here, before poolFull asks for it.
  if (randomInfo->x917Inited != TRUE_WORD || randomInfo->x917Count >= X917_REKEY_BLOCKS) {
    status = rekeyGenerator(randomInfo);
    if (statusError(status)) return status;
  }
  if (status == QUIL_OK) controlFlow = cfiCheckSequence(controlFlow, CFI_OUTPUT_KEYED, -1, -1);
  if (!poolFull(randomInfo)) return QUIL_ERROR_INTERNAL;

  RandomInfo exportInfo;
  std::memset(&exportInfo, 0, sizeof(exportInfo));
  status = QUIL_STATUS_SPECIAL;
  // Nothing is rolled back between attempts: the pool and the generator have both moved on or the
  // pool has at least been stirred.
  for (int32_t attempt = 0; attempt < OUTPUT_ATTEMPTS && status == QUIL_STATUS_SPECIAL; attempt++) {
    clearExport(&exportInfo);
    status = tryGetRandomOutput(randomInfo, &exportInfo);
  }
  if (status != QUIL_OK) {
    // Repeating or broken output: nothing more until the polls have refilled the pool.
    clearExport(&exportInfo);
    randomInfo->quality = 0;
    randomInfo->mixCount = 0;
    randomInfo->x917Inited = FALSE_WORD;
    return QUIL_ERROR_INTERNAL;
  }
  controlFlow = cfiCheckSequence(controlFlow, CFI_OUTPUT_EXPORTED, -1, -1);
  // Abandoned attempts are never recorded. After slot 15 the index returns to 0 and overwrites the
  // oldest entry.
  const int32_t index = randomInfo->historyIndex;
  randomInfo->poolHistory[index] = firstWord(randomInfo->pool);
  randomInfo->outputHistory[index] = firstWord(exportInfo.pool);
  randomInfo->historyIndex = (index + 1) % RANDOM_HISTORY_SIZE;
  std::memcpy(randomInfo->lastOutput, exportInfo.pool, X917_BLOCKSIZE);
  // buffer[0] is export byte 0 XOR byte 128, and buffer[127] is byte 127 XOR byte 255. The
  // histories and lastOutput keep the words from before this fold.
  for (int32_t i = 0; i < length; i++) {
    buffer[i] = static_cast<uint8_t>(exportInfo.pool[i] ^ exportInfo.pool[i + RANDOM_OUTPUT_STEP]);
  }
  clearExport(&exportInfo);
  controlFlow = cfiCheckSequence(controlFlow, CFI_OUTPUT_FOLDED, -1, -1);
  const int32_t expected =
      cfiCheckSequence(CFI_OUTPUT_START, CFI_OUTPUT_KEYED, CFI_OUTPUT_EXPORTED, CFI_OUTPUT_FOLDED);
  if (randomInfo->historyIndex != (index + 1) % RANDOM_HISTORY_SIZE || !poolFull(randomInfo) ||
      controlFlow != expected) {
    // The buffer is already filled by now, so a late failure has to clear it.
    std::memset(buffer, 0, static_cast<size_t>(length));
    return QUIL_ERROR_INTERNAL;
  }
  return QUIL_OK;
}

}  // namespace qv

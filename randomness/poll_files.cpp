// Reading sources as opaque files and sending them on.
#include <cstdio>
#include <cstring>

#include "platform/entropy_sources.h"
#include "platform/platform.h"
#include "randomness/poll_sources.h"
#include "randomness/random_internal.h"

namespace qv {

// Reads files into the pass's scratch buffer and forwards them in one of two ways: sendFile makes
// each file its own entropy message, while addFile appends it to an accumulator that finishSource
// later closes, credits and logs. Both wipe the bytes they read, so the buffer can serve the next
// file.
void logSource(const char* source, int32_t bytes, int32_t quality) noexcept {
  if (randomSeams.logSource != nullptr) randomSeams.logSource(source, bytes, quality);
}

bool joinPath(char* path, int32_t size, const char* base, const char* name,
              const char* leaf) noexcept {
  // Refuses "..", hidden entries and names containing a slash, any of which could lead outside
  // base.
  if (name != nullptr && (name[0] == '.' || std::strchr(name, '/') != nullptr)) return false;
  int written = 0;
  if (name == nullptr) {
    written = std::snprintf(path, static_cast<size_t>(size), "%s/%s", base, leaf);
  } else if (leaf == nullptr) {
    written = std::snprintf(path, static_cast<size_t>(size), "%s/%s", base, name);
  } else {
    written = std::snprintf(path, static_cast<size_t>(size), "%s/%s/%s", base, name, leaf);
  }
  // snprintf returns the length it needed, without the terminator: 256 characters in a 256-byte
  // array were cut, so equality fails.
  return written > 0 && written < size;
}

bool sendFile(PollScratch* scratch, const char* path) noexcept {
  const int32_t bytes = platform::entropyReadFile(path, scratch->buffer, POLL_FILE_BUFFER);
  if (bytes < 1) return false;
  const bool accepted = statusOK(sendEntropy(scratch->buffer, bytes));
  platform::wipeMemory(scratch->buffer, static_cast<size_t>(bytes));
  return accepted;
}

int32_t addFile(PollScratch* scratch, RandomDataInfo* info, const char* path,
                int32_t maxBytes) noexcept {
  const int32_t limit = (maxBytes < POLL_FILE_BUFFER) ? maxBytes : POLL_FILE_BUFFER;
  const int32_t bytes = platform::entropyReadFile(path, scratch->buffer, limit);
  if (bytes < 1) return 0;
  (void)addRandomData(info, scratch->buffer, bytes);
  platform::wipeMemory(scratch->buffer, static_cast<size_t>(bytes));
  // Counted even if the accumulator refused the bytes; its sticky error then makes finishSource
  // log a quality of 0.
  return bytes;
}

int32_t finishSource(RandomDataInfo* info, const char* source, int32_t bytes,
                     int32_t quality) noexcept {
  const int32_t credited = (bytes > 0) ? quality : 0;
  const int32_t status = endRandomData(info, credited);
  logSource(source, bytes, statusOK(status) ? credited : 0);
  return status;
}

}  // namespace qv

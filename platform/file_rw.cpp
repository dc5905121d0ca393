/*
 * Transfers bytes through POSIX descriptors and turns system failures into status codes. Reads and
 * writes start at the descriptor's current position and advance it, so a caller working at a
 * chosen offset calls fileSetPosition first. Both loop, because the system may move fewer bytes
 * than asked. Calls interrupted by a signal are repeated in the read, write, sync and truncate
 * functions, up to a fixed number of rounds.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/file_io.h"

namespace qv::platform {

// End of file is no error: asking for 100 bytes with 30 left gives QUIL_OK and a bytesRead of 30,
// so the caller must compare the counts. After a read error bytesRead is 0, though the position
// may have moved.
int32_t fileReadBytes(FileHandle handle, void* buffer, int32_t length, int32_t* bytesRead) noexcept {
  if (handle < 0 || buffer == nullptr || bytesRead == nullptr || length <= 0) {
    return QUIL_ERROR_INTERNAL;
  }
  *bytesRead = 0;
  auto* bytes = static_cast<unsigned char*>(buffer);
  int32_t total = 0;
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_LARGE && total < length; i++) {
    const ssize_t count = read(static_cast<int>(handle), bytes + total,
                               static_cast<size_t>(length - total));
    if (count < 0) {
      if (errno == EINTR) continue;
      return QUIL_ERROR_READ;
    }
    if (count == 0) break;
    total += static_cast<int32_t>(count);
  }
  *bytesRead = total;
  return QUIL_OK;
}

// Succeeds only when the whole buffer was written. On failure a leading part may already be in the
// file, with the position moved past it.
int32_t fileWriteBytes(FileHandle handle, const void* buffer, int32_t length) noexcept {
  if (handle < 0 || buffer == nullptr || length <= 0) return QUIL_ERROR_INTERNAL;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  int32_t total = 0;
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_LARGE && total < length; i++) {
    const ssize_t count = write(static_cast<int>(handle), bytes + total,
                                static_cast<size_t>(length - total));
    if (count < 0) {
      if (errno == EINTR) continue;
      return QUIL_ERROR_WRITE;
    }
    // No progress and no errno to judge by, so this ends as a failure instead of using up the
    // rounds.
    if (count == 0) return QUIL_ERROR_WRITE;
    total += static_cast<int32_t>(count);
  }
  return (total == length) ? QUIL_OK : QUIL_ERROR_WRITE;
}

int32_t fileSetPosition(FileHandle handle, int64_t position) noexcept {
  if (handle < 0 || position < 0) return QUIL_ERROR_INTERNAL;
  // Comparing with the requested position also catches a value changed by the cast to off_t.
  return (lseek(static_cast<int>(handle), static_cast<off_t>(position), SEEK_SET) == position)
             ? QUIL_OK
             : QUIL_ERROR_READ;
}

int32_t fileGetPosition(FileHandle handle, int64_t* position) noexcept {
  if (handle < 0 || position == nullptr) return QUIL_ERROR_INTERNAL;
  // Moving by 0 from the current position reports it without changing it.
  const off_t where = lseek(static_cast<int>(handle), 0, SEEK_CUR);
  if (where < 0) return QUIL_ERROR_READ;
  *position = where;
  return QUIL_OK;
}

int32_t fileGetSize(FileHandle handle, int64_t* size) noexcept {
  if (handle < 0 || size == nullptr) return QUIL_ERROR_INTERNAL;
  struct stat info {};
  if (fstat(static_cast<int>(handle), &info) != 0) return QUIL_ERROR_READ;
  *size = info.st_size;
  return QUIL_OK;
}

int32_t fileSync(FileHandle handle) noexcept {
  if (handle < 0) return QUIL_ERROR_INTERNAL;
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_SMALL; i++) {
    if (fsync(static_cast<int>(handle)) == 0) return QUIL_OK;
    if (errno != EINTR) return QUIL_ERROR_WRITE;
  }
  return QUIL_ERROR_WRITE;
}

// A length beyond the end extends the file with zero bytes. The position stays where it was, even
// when that is now past the end.
int32_t fileTruncate(FileHandle handle, int64_t length) noexcept {
  if (handle < 0 || length < 0) return QUIL_ERROR_INTERNAL;
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_SMALL; i++) {
    if (ftruncate(static_cast<int>(handle), static_cast<off_t>(length)) == 0) return QUIL_OK;
    if (errno != EINTR) return QUIL_ERROR_WRITE;
  }
  return QUIL_ERROR_WRITE;
}

}  // namespace qv::platform

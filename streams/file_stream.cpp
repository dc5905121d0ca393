// Opening and closing file streams.
#include <cstdlib>
#include <cstring>

#include "streams/stream_internal.h"

namespace qv {

namespace {

constexpr int32_t kMaxPathLength = MAX_INTLENGTH_SHORT;

// "\\?\" narrow or as UTF-16 characters: paths that bypass the system's name checks.
[[nodiscard]] bool hasLongPathPrefix(const char* path, size_t length) noexcept {
  if (length >= 4 && memcmp(path, "\\\\?\\", 4) == 0) return true;
  // Each byte is read only after the ones before it matched, so a short narrow path is never
  // read past its terminator by more than the UTF-16 form itself implies.
  constexpr char kWidePrefix[] = {'\\', 0, '\\', 0, '?', 0, '\\', 0};
  for (size_t i = 0; i < sizeof(kWidePrefix); i++) {
    if (path[i] != kWidePrefix[i]) return false;
  }
  return true;
}

// Owner-only protection is applied on every file system here: the remote-share account lookup
// has nothing to decide, so a private file is never left open to others.
[[nodiscard]] int32_t checkUserKnown(const char* /*path*/, int32_t /*pathLength*/) noexcept {
  return TRUE_WORD;
}

[[nodiscard]] int32_t fileAccess(int32_t mode) noexcept {
  switch (mode & FILE_MODE_READWRITE) {
    case FILE_MODE_READ:
      return platform::FILE_ACCESS_READ;
    case FILE_MODE_WRITE:
      return platform::FILE_ACCESS_CREATE_FRESH;
    default:
      return platform::FILE_ACCESS_READWRITE;
  }
}

}  // namespace

int32_t sFileOpen(Stream* stream, const char* fileName, int32_t mode) noexcept {
  if (!isValidPointer(stream)) return QUIL_ERROR_INTERNAL;
  memset(stream, 0, sizeof(Stream));
  stream->type = STREAM_TYPE_FILE;
  stream->flagsCheck = -1;
  stream->fileHandle = FILE_HANDLE_INVALID;
  // Higher bits are the caller's own (keysets pass 0x1E for 0x0E).
  mode &= FILE_MODE_MASK;
  if ((mode & FILE_MODE_READWRITE) == 0 || !isValidPointer(fileName)) return QUIL_ERROR_INTERNAL;
  if ((mode & FILE_MODE_READWRITE) == FILE_MODE_READ) setStreamFlags(stream, STREAM_FLAG_READONLY);
  const size_t pathLength = strnlen(fileName, kMaxPathLength + 1);
  if (pathLength < 1 || pathLength > static_cast<size_t>(kMaxPathLength)) {
    return QUIL_ERROR_INTERNAL;
  }
  if (hasLongPathPrefix(fileName, pathLength) || fileName[pathLength - 1] == '.') {
    return QUIL_ERROR_OPEN;
  }
  const bool isPrivate = (mode & FILE_MODE_PRIVATE) && (mode & FILE_MODE_WRITE) &&
                         checkUserKnown(fileName, static_cast<int32_t>(pathLength)) == TRUE_WORD;
  FileHandle handle = FILE_HANDLE_INVALID;
  const int32_t status = platform::fileOpen(fileName, fileAccess(mode),
                                            (mode & FILE_MODE_EXCLUSIVE) != 0, isPrivate, &handle);
  if (statusError(status)) return status;
  stream->fileHandle = handle;
  return QUIL_OK;
}

int32_t sFileClose(Stream* stream) noexcept {
  if (!isValidPointer(stream) || stream->type != STREAM_TYPE_FILE) return QUIL_ERROR_INTERNAL;
  int32_t status = QUIL_OK;
  if (!sanityCheckStream(stream)) {
    status = QUIL_ERROR_INTERNAL;
  } else if (hasFlag(stream, STREAM_FFLAG_BUFFERSET)) {
    // Closing never drops a dirty block silently.
    status = fileBufferWriteBack(stream);
  }
  platform::fileClose(stream->fileHandle);
  memset(stream, 0, sizeof(Stream));
  return status;
}

int32_t sflush(Stream* stream) noexcept {
  const int32_t status = checkStreamEntry(stream);
  if (status != QUIL_OK) return status;
  if (stream->type != STREAM_TYPE_FILE || !hasFlag(stream, STREAM_FFLAG_BUFFERSET) ||
      hasFlag(stream, STREAM_FLAG_READONLY)) {
    return latchStatus(stream, QUIL_ERROR_INTERNAL);
  }
  if (!hasFlag(stream, STREAM_FLAG_DIRTY)) return QUIL_OK;
  const int32_t writeStatus = fileBufferWriteBack(stream);
  if (statusError(writeStatus)) return writeStatus;
  return checkStreamExit(stream, fileFlush(stream));
}

int32_t sFileToMemStream(Stream* memStream, Stream* fileStream, void** bufPtrPtr,
                         int32_t length) noexcept {
  if (!isValidPointer(memStream) || !isValidPointer(fileStream) || !isValidPointer(bufPtrPtr)) {
    return QUIL_ERROR_INTERNAL;
  }
  *bufPtrPtr = nullptr;
  if (fileStream->type != STREAM_TYPE_FILE || !hasFlag(fileStream, STREAM_FFLAG_BUFFERSET) ||
      !isValidLength(length)) {
    return QUIL_ERROR_INTERNAL;
  }
  memset(memStream, 0, sizeof(Stream));
  auto* buffer = static_cast<uint8_t*>(malloc(static_cast<size_t>(length)));
  if (buffer == nullptr) return QUIL_ERROR_MEMORY;
  int32_t status = sread(fileStream, buffer, length);
  // A partial reader gets a count: anything short of the whole length is the end of the data.
  if (status > 0 && status < length) status = QUIL_ERROR_UNDERFLOW;
  if (statusError(status)) {
    memset(buffer, 0, static_cast<size_t>(length));
    free(buffer);
    return status;
  }
  sMemConnect(memStream, buffer, length);
  *bufPtrPtr = buffer;
  return QUIL_OK;
}

}  // namespace qv

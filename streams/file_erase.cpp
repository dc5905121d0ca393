// Secure overwrite, truncation and erasure of files.
#include <cstring>

#include "core/kernel/kernel.h"
#include "streams/file_overwrite.h"
#include "streams/stream_internal.h"

namespace qv {

namespace {

// The logical position of the stream: its buffered position, or the file pointer when unbuffered.
[[nodiscard]] int32_t currentFilePosition(Stream* stream, int64_t* position) noexcept {
  // With a buffer, the file pointer need not match the logical position, so it is computed: block
  // 2 of 4096 bytes at offset 100 gives 8292. The widening cast comes before the multiplication,
  // so large files don't overflow.
  if (hasFlag(stream, STREAM_FFLAG_BUFFERSET)) {
    *position = static_cast<int64_t>(stream->bufCount) * stream->bufSize + stream->bufPos;
    return QUIL_OK;
  }
  return platform::fileGetPosition(stream->fileHandle, position);
}

}  // namespace

int32_t getSystemNonce(void* buffer, int32_t length) noexcept {
  MessageData msgData;
  setMessageData(&msgData, buffer, length);
  return krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                         QUIL_IATTR_RANDOM_NONCE);
}

int32_t overwriteFileRange(Stream* stream, int64_t position, int64_t length,
                           NonceSourceFunction nonceSource) noexcept {
  if (!isValidPointer(stream) || stream->type != STREAM_TYPE_FILE || nonceSource == nullptr ||
      position < 0 || position > STREAM_MAX_LENGTH || length < 0) {
    return QUIL_ERROR_INTERNAL;
  }
  // Nothing to overwrite, or too much, counts as success, so callers carry on with truncation or
  // deletion.
  if (length == 0 || length >= STREAM_POS_LIMIT) return QUIL_OK;
  // The cast is covered by the STREAM_MAX_LENGTH check above.
  int32_t status = fileSeek(stream, static_cast<int32_t>(position));
  if (statusError(status)) return status;
  uint8_t nonce[OVERWRITE_CHUNK_SIZE];
  int64_t remaining = length;
  // A length of 2500 is written as 1024, 1024 and 452 bytes, each from a fresh nonce.
  for (int32_t i = 0; i < OVERWRITE_MAX_CHUNKS && remaining > 0; i++) {
    const int32_t count = (remaining < OVERWRITE_CHUNK_SIZE) ? static_cast<int32_t>(remaining)
                                                             : OVERWRITE_CHUNK_SIZE;
    status = nonceSource(nonce, count);
    if (statusError(status)) break;
    status = fileWrite(stream, nonce, count);
    if (statusError(status)) break;
    remaining -= count;
  }
  // Errors leave the loop with break rather than return, so the nonce is cleared and the flush
  // made on those paths too.
  memset(nonce, 0, sizeof(nonce));
  // Blocks written before an error are still flushed. The earlier error takes precedence over the
  // flush's result.
  const int32_t flushStatus = fileFlush(stream);
  return statusError(status) ? status : flushStatus;
}

// Cuts the file at the stream's current position after overwriting what lies beyond it. On success
// the stream is back at that position.
int32_t clearToEOFWith(Stream* stream, NonceSourceFunction nonceSource) noexcept {
  if (!isValidPointer(stream) || stream->type != STREAM_TYPE_FILE || stream->fileHandle < 0 ||
      !sanityCheckStream(stream)) {
    return QUIL_ERROR_INTERNAL;
  }
  // A dirty block reaches the file before the file is cut at the stream's position.
  int32_t status = fileBufferWriteBack(stream);
  if (statusError(status)) return status;
  int64_t position = 0, size = 0;
  status = currentFilePosition(stream, &position);
  if (statusError(status)) return status;
  // The size is read after the write-back, since a dirty block may have lengthened the file.
  status = platform::fileGetSize(stream->fileHandle, &size);
  if (statusError(status)) return status;
  if (position > STREAM_MAX_LENGTH) return QUIL_ERROR_INTERNAL;
  // A refused nonce only stops the overwrite: the file is still cut.
  if (size > position) (void)overwriteFileRange(stream, position, size - position, nonceSource);
  // The overwrite moved the stream towards the old end of the file, so it goes back to the saved
  // position.
  status = fileSeek(stream, static_cast<int32_t>(position));
  if (statusError(status)) return status;
  // A failed cut is latched on the stream, not just returned.
  if (statusError(platform::fileTruncate(stream->fileHandle, position))) {
    return latchStatus(stream, QUIL_ERROR_WRITE);
  }
  if (hasFlag(stream, STREAM_FFLAG_BUFFERSET)) {
    // The cached block may hold bytes that are now gone: load it again on the next access.
    stream->bufEnd = stream->bufSize;
    setStreamFlags(stream, STREAM_FFLAG_POSCHANGED);
    clearStreamFlags(stream, STREAM_FFLAG_EOF | STREAM_FFLAG_POSCHANGED_NOSEEK);
  }
  return fileFlush(stream);
}

// Overwrites, truncates and deletes, in that order, because the contents are out of reach by name
// once the file is deleted. It reports nothing, and a failed step doesn't stop the ones after it.
void eraseFileWith(const char* fileName, NonceSourceFunction nonceSource) noexcept {
  if (!isValidPointer(fileName)) return;
  Stream stream;
  const int32_t status =
      sFileOpen(&stream, fileName, FILE_MODE_READWRITE | FILE_MODE_EXCLUSIVE);
  // There is nothing to delete, unlike the other open failures, where the file may exist.
  if (status == QUIL_ERROR_NOTFOUND) return;
  if (statusError(status)) {
    // Whatever can't be overwritten is at least deleted.
    (void)platform::fileDelete(fileName);
    return;
  }
  int64_t size = 0;
  // If the size can't be read only the overwrite is skipped.
  if (statusOK(platform::fileGetSize(stream.fileHandle, &size))) {
    (void)overwriteFileRange(&stream, 0, size, nonceSource);
  }
  (void)fileSeek(&stream, 0);
  (void)platform::fileTruncate(stream.fileHandle, 0);
  (void)fileFlush(&stream);
  (void)sFileClose(&stream);
  (void)platform::fileDelete(fileName);
}

int32_t fileClearToEOF(Stream* stream) noexcept { return clearToEOFWith(stream, getSystemNonce); }

void fileErase(const char* fileName) noexcept { eraseFileWith(fileName, getSystemNonce); }

// An invalid name answers FALSE_WORD, the same as a writable file, so this can't serve as a check
// that the file exists.
int32_t fileReadonly(const char* fileName) noexcept {
  if (!isValidPointer(fileName)) return FALSE_WORD;
  return platform::fileWriteRefused(fileName) ? TRUE_WORD : FALSE_WORD;
}

}  // namespace qv

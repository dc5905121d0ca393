// Replace-on-close for key files. The new content is written to an owner-only file in the same
// folder and synced; only then does it take the key file's name. A failure at any step removes
// the new file and leaves the old one byte for byte.
#include <cstdio>
#include <cstring>

#include "keysets/keyset.h"

namespace qv {
namespace {

constexpr char kSuffix[] = ".tmp";
constexpr int32_t kReplacementNameSize = MAX_KEYSET_FILENAME + static_cast<int32_t>(sizeof(kSuffix));

[[nodiscard]] bool replacementName(const FileKeysetInfo* fileInfo, char* name) noexcept {
  const size_t length = strnlen(fileInfo->fileName, sizeof(fileInfo->fileName));
  if (length < 1 || length > static_cast<size_t>(MAX_KEYSET_FILENAME)) return false;
  std::memcpy(name, fileInfo->fileName, length);
  std::memcpy(name + length, kSuffix, sizeof(kSuffix));
  return true;
}

}  // namespace

int32_t openReplacementFile(const FileKeysetInfo* fileInfo, Stream* stream) noexcept {
  char name[kReplacementNameSize];
  if (fileInfo == nullptr || stream == nullptr || !replacementName(fileInfo, name)) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t status =
      sFileOpen(stream, name, FILE_MODE_WRITE | FILE_MODE_EXCLUSIVE | FILE_MODE_PRIVATE);
  if (statusError(status)) {
    (void)sFileClose(stream);
    return QUIL_ERROR_WRITE;
  }
  return QUIL_OK;
}

void abandonReplacementFile(const FileKeysetInfo* fileInfo, Stream* stream) noexcept {
  char name[kReplacementNameSize];
  if (stream != nullptr && stream->type == STREAM_TYPE_FILE) (void)sFileClose(stream);
  if (fileInfo != nullptr && replacementName(fileInfo, name)) fileErase(name);
}

int32_t commitReplacementFile(FileKeysetInfo* fileInfo, Stream* stream) noexcept {
  char name[kReplacementNameSize];
  if (fileInfo == nullptr || stream == nullptr || !replacementName(fileInfo, name)) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t status = platform::fileSync(stream->fileHandle);
  const int32_t closeStatus = sFileClose(stream);
  if (statusOK(status)) status = closeStatus;
  if (statusOK(status)) status = platform::fileReplace(name, fileInfo->fileName);
  if (statusError(status)) {
    fileErase(name);
    return QUIL_ERROR_WRITE;
  }
  fileInfo->replaced = TRUE_WORD;
  return QUIL_OK;
}

}  // namespace qv

// Replace-on-close for key files. The new content is written to an owner-only file in the same
// folder and synced; only then does it take the key file's name. A failure at any step removes
// the new file and leaves the old one byte for byte.
#include <cstdio>
#include <cstring>

#include "keysets/keyset.h"

namespace qv {
namespace {

constexpr char kSuffix[] = ".tmp";
constexpr int32_t kPathSize = 4096;

// The file the name reaches (a link is followed, so the link itself stays) and the
// replacement's name beside it.
[[nodiscard]] bool replacementNames(const FileKeysetInfo* fileInfo, char* target,
                                    char* replacement) noexcept {
  const size_t nameLength = strnlen(fileInfo->fileName, sizeof(fileInfo->fileName));
  if (nameLength < 1 || nameLength > static_cast<size_t>(MAX_KEYSET_FILENAME)) return false;
  if (statusError(platform::fileResolvePath(fileInfo->fileName, target, kPathSize))) {
    std::memcpy(target, fileInfo->fileName, nameLength + 1);
  }
  const size_t length = strnlen(target, kPathSize);
  if (length + sizeof(kSuffix) > static_cast<size_t>(kPathSize)) return false;
  std::memcpy(replacement, target, length);
  std::memcpy(replacement + length, kSuffix, sizeof(kSuffix));
  return true;
}

}  // namespace

int32_t openReplacementFile(const FileKeysetInfo* fileInfo, Stream* stream) noexcept {
  char target[kPathSize], name[kPathSize];
  if (fileInfo == nullptr || stream == nullptr || !replacementNames(fileInfo, target, name)) {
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
  char target[kPathSize], name[kPathSize];
  if (stream != nullptr && stream->type == STREAM_TYPE_FILE) (void)sFileClose(stream);
  if (fileInfo != nullptr && replacementNames(fileInfo, target, name)) fileErase(name);
}

int32_t commitReplacementFile(FileKeysetInfo* fileInfo, Stream* stream) noexcept {
  char target[kPathSize], name[kPathSize];
  if (fileInfo == nullptr || stream == nullptr || !replacementNames(fileInfo, target, name)) {
    return QUIL_ERROR_INTERNAL;
  }
  // The writer's sflush has already put the content on the disk.
  int32_t status = sFileClose(stream);
  if (statusOK(status)) status = platform::fileReplace(name, target);
  if (statusError(status)) {
    fileErase(name);
    return QUIL_ERROR_WRITE;
  }
  fileInfo->replaced = TRUE_WORD;
  return QUIL_OK;
}

}  // namespace qv

// The path of a file in the per-user folder: the user's data directory, "quilvane", the name.
#include <cstring>

#include "streams/stream_internal.h"

namespace qv {

namespace {

// Builds the path in the caller's buffer piece by piece: data directory, folder, then either the
// fixed seed file name or the caller's name with the key file suffix. argumentsValid runs first,
// and room is checked before pieces are appended because appendText checks nothing. The folder
// itself is checked, with creation requested only for BUILDPATH_CREATEPATH.
constexpr char kFolderName[] = "quilvane";
constexpr int32_t kFolderNameLength = sizeof(kFolderName) - 1;
constexpr char kKeyFileSuffix[] = ".p15";
constexpr int32_t kKeyFileSuffixLength = sizeof(kKeyFileSuffix) - 1;
constexpr char kSeedFileName[] = "randseed.dat";
constexpr int32_t kSeedFileNameLength = sizeof(kSeedFileName) - 1;
constexpr int32_t kMinPathBufferSize = 33;

// Writes no terminating NUL and doesn't know the buffer's size: the caller must have checked that
// the text fits.
void appendText(char* path, int32_t* length, const char* text, int32_t textLength) noexcept {
  memcpy(path + *length, text, static_cast<size_t>(textLength));
  *length += textLength;
}

// A name is one path component: a separator or a NUL in it would lead out of the folder.
[[nodiscard]] bool isPlainName(const char* name, int32_t nameLength) noexcept {
  for (int32_t i = 0; i < nameLength; i++) {
    if (name[i] == '/' || name[i] == '\\' || name[i] == '\0') return false;
  }
  return true;
}

[[nodiscard]] bool argumentsValid(const char* path, int32_t pathMaxLen, const int32_t* pathLen,
                                  const char* fileName, int32_t fileNameLen,
                                  int32_t option) noexcept {
  if (!isValidPointer(path) || !isValidPointer(pathLen) || pathMaxLen < kMinPathBufferSize ||
      pathMaxLen > MAX_INTLENGTH_SHORT) {
    return false;
  }
  switch (option) {
    case BUILDPATH_CREATEPATH:
    case BUILDPATH_GETPATH:
      return isValidPointer(fileName) && fileNameLen >= 1 && fileNameLen <= MAX_INTLENGTH_SHORT &&
             isPlainName(fileName, fileNameLen);
    // The seed file's name is fixed, so passing one is an error rather than ignored.
    case BUILDPATH_RNDSEEDFILE:
      return fileName == nullptr && fileNameLen == 0;
    default:
      return false;
  }
}

}  // namespace

int32_t fileBuildQuilvanePath(char* path, int32_t pathMaxLen, int32_t* pathLen,
                              const char* fileName, int32_t fileNameLen, int32_t option) noexcept {
  if (!argumentsValid(path, pathMaxLen, pathLen, fileName, fileNameLen, option)) {
    return QUIL_ERROR_INTERNAL;
  }
  *pathLen = 0;
  if (pathMaxLen < BUILDPATH_MIN_SIZE) return QUIL_ERROR_INTERNAL;
  int32_t length = 0;
  int32_t status = platform::userDataDirectory(path, pathMaxLen, &length);
  if (statusError(status)) return status;
  // Leaves room for the separator, the 8-character folder name and the NUL. With a 64-byte buffer,
  // a directory of 47 characters passes and one of 48 is refused.
  if (length + 16 >= pathMaxLen) return QUIL_ERROR_OVERFLOW;
  path[length++] = platform::PATH_SEPARATOR;
  appendText(path, &length, kFolderName, kFolderNameLength);
  // The folder check needs a C string here; the next separator then overwrites this NUL.
  path[length] = '\0';
  status = platform::privateFolderCheck(path, option == BUILDPATH_CREATEPATH);
  if (statusError(status)) return status;
  path[length++] = platform::PATH_SEPARATOR;
  if (option == BUILDPATH_RNDSEEDFILE) {
    // The name has 12 characters, so at least that many bytes must remain: with a 64-byte buffer,
    // length 52 just fits. The finished path isn't terminated, and pathLen marks its end.
    if (length + 11 >= pathMaxLen) return QUIL_ERROR_OVERFLOW;
    appendText(path, &length, kSeedFileName, kSeedFileNameLength);
    *pathLen = length;
    return QUIL_OK;
  }
  // The suffix takes 4 bytes, so name and suffix may fill the buffer exactly.
  if (length + fileNameLen + 3 >= pathMaxLen) return QUIL_ERROR_OVERFLOW;
  if (length + 2 * fileNameLen > pathMaxLen) return QUIL_ERROR_INTERNAL;
  appendText(path, &length, fileName, fileNameLen);
  appendText(path, &length, kKeyFileSuffix, kKeyFileSuffixLength);
  *pathLen = length;
  return QUIL_OK;
}

}  // namespace qv

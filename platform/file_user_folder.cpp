/*
 * Works out the current user's data directory and checks that a folder is private to that user.
 * The directory comes from XDG_DATA_HOME, else from HOME, else from the password database, with
 * the suffix added to the last two. It is built as counted text without a terminator, while
 * privateFolderCheck takes a terminated path, so a caller must terminate the text before passing
 * it on.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file_io.h"

namespace qv::platform {

namespace {

constexpr char kDataSuffix[] = "/.local/share";
constexpr int32_t kPasswdBufferSize = 16384;
constexpr int32_t kMaxPathLength = 4096;

// Copies a counted piece after what path already holds; QUIL_ERROR_OVERFLOW when it won't fit.
[[nodiscard]] int32_t appendText(char* path, int32_t pathMaxLen, int32_t* pathLen, const char* text,
                                 size_t textLen) noexcept {
  // Needs *pathLen <= pathMaxLen, or the difference turns into a huge size_t. An exact fit is
  // accepted: with 8 of 20 bytes used, 12 more fit and 13 don't.
  if (textLen > static_cast<size_t>(pathMaxLen - *pathLen)) return QUIL_ERROR_OVERFLOW;
  memcpy(path + *pathLen, text, textLen);
  *pathLen += static_cast<int32_t>(textLen);
  return QUIL_OK;
}

// Refuses an unset, empty or relative value, which would otherwise depend on the current
// directory, and one of 4096 bytes or more.
[[nodiscard]] bool isAbsolute(const char* text) noexcept {
  return text != nullptr && text[0] == '/' && strnlen(text, kMaxPathLength) < kMaxPathLength;
}

// The home directory of the effective user from the password database.
[[nodiscard]] int32_t passwordHome(char* path, int32_t pathMaxLen, int32_t* pathLen) noexcept {
  char* scratch = static_cast<char*>(malloc(kPasswdBufferSize));
  if (scratch == nullptr) return QUIL_ERROR_MEMORY;
  struct passwd entry {};
  struct passwd* result = nullptr;
  int32_t status = QUIL_ERROR_OPEN;
  // A user without an entry gives a return of 0 with a null result, so both are checked. pw_dir
  // points into scratch and must be copied before the free.
  if (getpwuid_r(geteuid(), &entry, scratch, kPasswdBufferSize, &result) == 0 &&
      result != nullptr && isAbsolute(result->pw_dir)) {
    status = appendText(path, pathMaxLen, pathLen, result->pw_dir,
                        strnlen(result->pw_dir, kMaxPathLength));
  }
  free(scratch);
  return status;
}

// 022 is the write bits of group and others: 0755 passes, 0775 is refused. Read access for others
// is accepted.
[[nodiscard]] bool isPrivateDirectory(const struct stat& info) noexcept {
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 022) == 0;
}

// mkdir -p with mode 0700 for every missing folder above path.
void createParents(const char* path) noexcept {
  char partial[kMaxPathLength];
  const size_t length = strnlen(path, kMaxPathLength);
  if (length == 0 || length >= sizeof(partial)) return;
  memcpy(partial, path, length + 1);
  // Starting at 1 skips the root slash. "/a/b/c" makes "/a", then "/a/b"; the last folder is left
  // to the caller. Errors are ignored because existing folders fail here too, and a real failure
  // shows up in the caller's lstat.
  for (size_t i = 1; i < length; i++) {
    if (partial[i] != '/') continue;
    partial[i] = '\0';
    (void)mkdir(partial, 0700);
    partial[i] = '/';
  }
}

}  // namespace

// path and pathLen are meaningful only with QUIL_OK: if the suffix doesn't fit, the home directory
// is already in them.
int32_t userDataDirectory(char* path, int32_t pathMaxLen, int32_t* pathLen) noexcept {
  if (path == nullptr || pathLen == nullptr || pathMaxLen <= 0) return QUIL_ERROR_INTERNAL;
  *pathLen = 0;
  const char* dataHome = getenv("XDG_DATA_HOME");
  if (isAbsolute(dataHome)) {
    return appendText(path, pathMaxLen, pathLen, dataHome, strlen(dataHome));
  }
  const char* home = getenv("HOME");
  int32_t status;
  if (isAbsolute(home)) {
    status = appendText(path, pathMaxLen, pathLen, home, strlen(home));
  } else {
    status = passwordHome(path, pathMaxLen, pathLen);
  }
  if (status != QUIL_OK) return status;
  // "/" as the home gives "/.local/share", not "//.local/share".
  if (*pathLen == 1) *pathLen = 0;
  return appendText(path, pathMaxLen, pathLen, kDataSuffix, sizeof(kDataSuffix) - 1);
}

int32_t privateFolderCheck(const char* path, bool create) noexcept {
  if (path == nullptr || strnlen(path, kMaxPathLength) >= static_cast<size_t>(kMaxPathLength)) {
    return QUIL_ERROR_INTERNAL;
  }
  if (create) {
    // chmod runs only when this mkdir made the folder. An existing one keeps its mode and is
    // merely judged below.
    createParents(path);
    // A new folder is 0700 whatever the umask.
    if (mkdir(path, 0700) == 0 && chmod(path, 0700) != 0) return QUIL_ERROR_OPEN;
  }
  struct stat linkInfo {};
  if (lstat(path, &linkInfo) != 0) {
    // Without create, a folder that doesn't exist yet passes.
    return (errno == ENOENT && !create) ? QUIL_OK : QUIL_ERROR_OPEN;
  }
  if (!isPrivateDirectory(linkInfo)) return QUIL_ERROR_OPEN;
  // The checks again on what was actually opened, so a swap after lstat is caught.
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return QUIL_ERROR_OPEN;
  struct stat info {};
  int32_t status = QUIL_ERROR_OPEN;
  // Device and inode together identify a directory; another private folder put in its place would
  // pass the other tests.
  if (fstat(fd, &info) == 0 && isPrivateDirectory(info) && info.st_dev == linkInfo.st_dev &&
      info.st_ino == linkInfo.st_ino) {
    status = QUIL_OK;
  }
  close(fd);
  return status;
}

}  // namespace qv::platform

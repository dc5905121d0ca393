#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_errors.h"
#include "platform/file_io.h"

namespace qv::platform {

int32_t fileErrorStatus(int errorCode) noexcept {
  switch (errorCode) {
    case EACCES:
    case EPERM:
    case EROFS:
      return QUIL_ERROR_PERMISSION;
    case EWOULDBLOCK:
      return QUIL_ERROR_TIMEOUT;
    case ENOENT:
    case ENOTDIR:
      return QUIL_ERROR_NOTFOUND;
    default:
      return QUIL_ERROR_OPEN;
  }
}

namespace {

[[nodiscard]] int openRetrying(const char* path, int flags, mode_t mode) noexcept {
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_SMALL; i++) {
    const int fd = open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
  errno = EINTR;
  return -1;
}

// Takes the advisory lock without waiting: a file held by another opener is busy.
[[nodiscard]] int32_t lockFile(int fd, bool shared) noexcept {
  const int operation = (shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_SMALL; i++) {
    if (flock(fd, operation) == 0) return QUIL_OK;
    if (errno != EINTR) return (errno == EWOULDBLOCK) ? QUIL_ERROR_TIMEOUT : QUIL_ERROR_OPEN;
  }
  return QUIL_ERROR_OPEN;
}

[[nodiscard]] bool isRegularFile(int fd) noexcept {
  struct stat info {};
  return fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// Write alone replaces the file. The old one is checked first so that a file someone else holds
// is reported busy rather than pulled away from under them, and a device node is never unlinked.
[[nodiscard]] int32_t removeOldFile(const char* path, bool privateFile) noexcept {
  const int fd = openRetrying(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) {
    const int openError = errno;
    if (openError == ENOENT) return QUIL_OK;
    if (openError == ELOOP && privateFile) return QUIL_ERROR_OPEN;
    if (openError != ELOOP && openError != EACCES) return fileErrorStatus(openError);
    // A link (non-private files only) or a file we may not read: removing the name is enough.
  } else {
    int32_t status = isRegularFile(fd) ? QUIL_OK : QUIL_ERROR_OPEN;
    if (status == QUIL_OK) status = lockFile(fd, false);
    close(fd);
    if (status != QUIL_OK) return status;
  }
  if (unlink(path) != 0 && errno != ENOENT) return fileErrorStatus(errno);
  return QUIL_OK;
}

[[nodiscard]] int32_t createFresh(const char* path, bool privateFile, int* fdOut) noexcept {
  const int32_t status = removeOldFile(path, privateFile);
  if (status != QUIL_OK) return status;
  const int fd = openRetrying(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                              privateFile ? 0600 : 0666);
  if (fd < 0) {
    // Someone created the name again between our unlink and our create.
    return (errno == EEXIST) ? QUIL_ERROR_OPEN : fileErrorStatus(errno);
  }
  // The umask may have taken bits away, never added any, but a private file is exactly 0600.
  if (privateFile && fchmod(fd, 0600) != 0) {
    close(fd);
    (void)unlink(path);
    return QUIL_ERROR_OPEN;
  }
  *fdOut = fd;
  return QUIL_OK;
}

[[nodiscard]] int32_t openExisting(const char* path, bool readOnly, bool privateFile,
                                   int* fdOut) noexcept {
  // O_NONBLOCK so that a FIFO can't hang the open; the file type is checked on the descriptor.
  const int flags = (readOnly ? O_RDONLY : O_RDWR) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                    (privateFile ? O_NOFOLLOW : 0);
  const int fd = openRetrying(path, flags, 0);
  if (fd < 0) return fileErrorStatus(errno);
  if (!isRegularFile(fd)) {
    close(fd);
    return QUIL_ERROR_OPEN;
  }
  *fdOut = fd;
  return QUIL_OK;
}

}  // namespace

int32_t fileOpen(const char* path, int32_t access, bool exclusive, bool privateFile,
                 FileHandle* handle) noexcept {
  if (path == nullptr || handle == nullptr) return QUIL_ERROR_INTERNAL;
  *handle = FILE_HANDLE_INVALID;
  int fd = -1;
  int32_t status;
  switch (access) {
    case FILE_ACCESS_READ:
    case FILE_ACCESS_READWRITE:
      status = openExisting(path, access == FILE_ACCESS_READ, privateFile, &fd);
      break;
    case FILE_ACCESS_CREATE_FRESH:
      status = createFresh(path, privateFile, &fd);
      break;
    default:
      return QUIL_ERROR_INTERNAL;
  }
  if (status != QUIL_OK) return status;
  status = lockFile(fd, access == FILE_ACCESS_READ && !exclusive);
  if (status == QUIL_OK) {
    const int fdFlags = fcntl(fd, F_GETFL);
    if (fdFlags < 0 || fcntl(fd, F_SETFL, fdFlags & ~O_NONBLOCK) != 0) status = QUIL_ERROR_OPEN;
  }
  if (status != QUIL_OK) {
    close(fd);
    return status;
  }
  *handle = fd;
  return QUIL_OK;
}

void fileClose(FileHandle handle) noexcept {
  if (handle < 0) return;
  // The descriptor is gone even when close reports EINTR; retrying could close someone else's.
  (void)close(static_cast<int>(handle));
}

int32_t fileDelete(const char* path) noexcept {
  if (path == nullptr) return QUIL_ERROR_INTERNAL;
  if (unlink(path) == 0) return QUIL_OK;
  return fileErrorStatus(errno);
}

bool fileWriteRefused(const char* path) noexcept {
  if (path == nullptr) return false;
  const int fd = openRetrying(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd >= 0) {
    close(fd);
    return false;
  }
  return errno == EACCES || errno == EPERM || errno == EROFS;
}

}  // namespace qv::platform

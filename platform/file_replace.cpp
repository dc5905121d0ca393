// Replacing a file by a complete new one: rename, which readers see as one step, then a sync of
// the folder so that the new name survives a crash.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/file_io.h"

namespace qv::platform {
namespace {

// Best effort: failures end quietly, because the rename has already happened. The folder is the
// path cut at its last slash: "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".".
void syncParentFolder(const char* path) noexcept {
  char folder[MAX_INTLENGTH_SHORT + 1];
  const size_t length = strnlen(path, sizeof(folder));
  // No terminator lies within the buffer's size, so copying length + 1 bytes would overrun it.
  if (length >= sizeof(folder)) return;
  memcpy(folder, path, length + 1);
  char* slash = strrchr(folder, '/');
  if (slash == nullptr) {
    folder[0] = '.';
    folder[1] = '\0';
  } else if (slash == folder) {
    folder[1] = '\0';
  } else {
    *slash = '\0';
  }
  const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

}  // namespace

// realpath needs the path to exist and allocates its result, which is freed here on both outcomes.
// resolved is written only on success.
int32_t fileResolvePath(const char* path, char* resolved, int32_t resolvedMaxLen) noexcept {
  if (path == nullptr || resolved == nullptr || resolvedMaxLen < 2) return QUIL_ERROR_INTERNAL;
  char* full = realpath(path, nullptr);
  if (full == nullptr) return QUIL_ERROR_NOTFOUND;
  const size_t length = strlen(full);
  int32_t status = QUIL_OK;
  // The terminator needs a byte too: 10 characters fit when resolvedMaxLen is 11, not 10.
  if (length >= static_cast<size_t>(resolvedMaxLen)) {
    status = QUIL_ERROR_OVERFLOW;
  } else {
    memcpy(resolved, full, length + 1);
  }
  free(full);
  return status;
}

int32_t fileReplace(const char* sourcePath, const char* targetPath) noexcept {
  if (sourcePath == nullptr || targetPath == nullptr) return QUIL_ERROR_INTERNAL;
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_SMALL; i++) {
    if (rename(sourcePath, targetPath) == 0) {
      syncParentFolder(targetPath);
      return QUIL_OK;
    }
    // Only an interrupted rename is tried again.
    if (errno != EINTR) return QUIL_ERROR_WRITE;
  }
  return QUIL_ERROR_WRITE;
}

}  // namespace qv::platform

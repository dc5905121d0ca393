// Files and directories of /proc and /sys, read as opaque bytes.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "core/common.h"
#include "platform/entropy_sources.h"

namespace qv::platform {

int32_t entropyReadFile(const char* path, void* buffer, int32_t size) noexcept {
  if (path == nullptr || buffer == nullptr || size < 1) return -1;
  // Non-blocking: a device node or FIFO placed where a statistics file should be can't hang us.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  auto* out = static_cast<unsigned char*>(buffer);
  int32_t total = 0;
  // One read may return less than asked, as /proc files often do, so reading goes on until the
  // buffer is full or a read returns 0. Interrupted reads use up passes too.
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_MED && total < size; i++) {
    const ssize_t got = read(fd, out + total, static_cast<size_t>(size - total));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // An error after some data keeps that data: 100 bytes and then a failure gives 100, a
      // failure on the first read -1.
      total = (total > 0) ? total : -1;
      break;
    }
    if (got == 0) break;
    total += static_cast<int32_t>(got);
  }
  close(fd);
  return total;
}

int32_t entropyListDirectory(const char* path, EntropyNameVisitor visit, void* context,
                             int32_t maxEntries) noexcept {
  if (path == nullptr || visit == nullptr || maxEntries < 1) return -1;
  DIR* directory = opendir(path);
  if (directory == nullptr) return -1;
  int32_t visited = 0;
  // The loop bound counts "." and ".." too, while maxEntries counts only names passed to visit.
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_LARGE && visited < maxEntries; i++) {
    const dirent* entry = readdir(directory);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    // Counted before the call, so a visit that stops at the third name still gives 3.
    visited++;
    if (!visit(context, entry->d_name)) break;
  }
  closedir(directory);
  return visited;
}

bool entropyPrivileged() noexcept { return geteuid() == 0; }

}  // namespace qv::platform

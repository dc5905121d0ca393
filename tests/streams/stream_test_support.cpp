/*
 * Gives the stream tests a private folder, files, repeatable data and child processes. The folder
 * is made during static initialisation, and HOME and XDG_DATA_HOME are redirected at that moment,
 * so code that looks them up later lands inside it. The file helpers take full paths, which tests
 * build from the scratch folder. Its removal is tied to the normal exit of the parent process,
 * which is why children have to leave by another way.
 */
#include "tests/streams/stream_test_support.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/services/services.h"

namespace qv::test {

namespace {

// Made before any test runs: HOME and XDG_DATA_HOME lead into the scratch folder.
struct ScratchFolder {
  std::string path;
  ScratchFolder() {
    char pattern[] = "/tmp/qv_streams_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) abort();
    path = made;
    chmod(path.c_str(), 0755);  // children that drop privileges must reach their fixtures
    const std::string home = path + "/home";
    mkdir(home.c_str(), 0755);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (path + "/xdg").c_str(), 1);
  }
  ~ScratchFolder() {
    // With an error code remove_all reports failures instead of throwing, which a destructor must
    // not do.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// A local static is built on first use, so it works whatever order static objects are initialised
// in.
ScratchFolder& scratch() {
  static ScratchFolder folder;
  return folder;
}

// Force creation at start-up, before any test can read the environment.
const bool kScratchReady = !scratch().path.empty();

}  // namespace

const std::string& scratchDir() { return scratch().path; }

std::string freshDir(const std::string& name) {
  (void)kScratchReady;
  const std::string dir = scratchDir() + "/" + name;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::filesystem::create_directories(dir);
  chmod(dir.c_str(), 0755);
  return dir;
}

// The data starts at offset 8 of size + 24 bytes, which leaves 16 behind it: for 4096, offsets
// 4104 to 4119.
GuardedBuffer::GuardedBuffer(int32_t size) : storage_(static_cast<size_t>(size) + 24), size_(size) {
  safeBufferInit(storage_.data() + 8, size);
}

std::vector<uint8_t> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeWholeFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

int64_t fileSize(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return -1;
  return info.st_size;
}

// lstat doesn't follow links, so a dangling symbolic link counts as existing.
bool fileExists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// The same seed gives the same bytes. Bits 16 to 23 are used because the low bits of such a
// generator repeat quickly.
std::vector<uint8_t> patternBytes(int32_t length, uint32_t seed) {
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(state >> 16);
  }
  return bytes;
}

int runInChild(int (*body)(void* context), void* context) {
  // Buffered output would otherwise be copied into the child and could appear twice.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  // _exit skips static destructors; a plain exit would delete the scratch folder while the parent
  // still uses it.
  if (pid == 0) _exit(body(context));
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 100 + WTERMSIG(status) : -1;
}

// The user id goes last, since the groups can't be changed once root is given up.
bool dropPrivileges(uint32_t uid, uint32_t gid) {
  if (setgroups(0, nullptr) != 0 && geteuid() == 0) return false;
  if (setgid(gid) != 0 || setuid(uid) != 0) return false;
  return geteuid() == uid;
}

}  // namespace qv::test

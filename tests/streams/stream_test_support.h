// Shared by the stream tests: a scratch folder (HOME and XDG_DATA_HOME point into it, so no test
// ever touches the real home), guarded I/O buffers, and small file helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "streams/stream.h"

namespace qv::test {

// The scratch folder of this test program, created before the first test and removed at exit.
[[nodiscard]] const std::string& scratchDir();
// A fresh, empty folder under the scratch folder.
[[nodiscard]] std::string freshDir(const std::string& name);

// A guarded buffer as the keyset code attaches: 8 spare bytes on each side, guards written.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(int32_t size);
  [[nodiscard]] uint8_t* data() { return storage_.data() + 8; }
  [[nodiscard]] int32_t size() const { return size_; }

 private:
  std::vector<uint8_t> storage_;
  int32_t size_;
};

[[nodiscard]] std::vector<uint8_t> readWholeFile(const std::string& path);
void writeWholeFile(const std::string& path, const std::vector<uint8_t>& data);
[[nodiscard]] int64_t fileSize(const std::string& path);
[[nodiscard]] bool fileExists(const std::string& path);
[[nodiscard]] std::vector<uint8_t> patternBytes(int32_t length, uint32_t seed);

// Runs body in a forked child and returns its exit code (or 100 + signal).
[[nodiscard]] int runInChild(int (*body)(void* context), void* context);
// In a child: drop to an unprivileged uid/gid (no supplementary groups). False when impossible.
[[nodiscard]] bool dropPrivileges(uint32_t uid, uint32_t gid);

inline constexpr uint32_t kNobodyUid = 65534;
inline constexpr uint32_t kNobodyGid = 65534;

}  // namespace qv::test

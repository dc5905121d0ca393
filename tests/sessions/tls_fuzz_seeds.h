// The seeds a session fuzz target replays in the ordinary test build: every file of its corpus
// folder beside tests/sessions/data (QV_TEST_DATA, or the path from the repository root).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/kernel/kernel.h"
#include "sessions/session.h"

namespace sesstest {

using Seed = std::pair<std::string, std::vector<uint8_t>>;  // file name, contents

inline std::vector<Seed> readSeeds(const char* corpus) {
  const char* dataDir = std::getenv("QV_TEST_DATA");
  const std::filesystem::path dir =
      std::filesystem::path(dataDir != nullptr ? dataDir : "tests/sessions/data").parent_path() /
      corpus;
  std::vector<Seed> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(entry.path().filename().string(),
                       std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                            std::istreambuf_iterator<char>()));
  }
  return seeds;
}

// A small RSA key for a fuzz run's servers, generated once by the caller; -1 when it fails.
inline int makeFuzzRsaKey() {
  int key = -1;
  if (quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_RSA) != 0) return -1;
  if (quilSetAttributeString(key, QUIL_ATTR_CTX_LABEL, "fuzz", 4) != 0 ||
      quilSetAttribute(key, QUIL_ATTR_CTX_KEYSIZE, 128) != 0 || quilGenerateKey(key) != 0) {
    (void)quilDestroyObject(key);
    return -1;
  }
  return key;
}

// The session holds a reference of its own, as a set key would.
inline void giveServerKey(qv::SessionInfo* record, int key) {
  record->privateKey = key;
  (void)qv::krnlSendNotifier(key, qv::internalMessage(qv::MSG_INC_REFCOUNT));
}

}  // namespace sesstest

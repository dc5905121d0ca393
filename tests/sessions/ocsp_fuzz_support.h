// Shared by the OCSP and TSP fuzz targets: seeds replayed from a corpus folder beside the data
// folder, fixtures from the data folder, and the check that a status is one callers can get.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/public_status.h"

namespace ocspfuzz {

inline std::filesystem::path dataDir() {
  const char* dir = std::getenv("QV_TEST_DATA");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path("tests/sessions/data");
}

inline std::vector<uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

inline void requirePublic(int32_t status) {
  if (status < 0 && !isPublicStatus(status)) std::abort();
}

// Every seed runs whole and as each of its strict prefixes; returns how many seeds there were.
template <typename Function>
int replaySeeds(const char* corpus, Function run) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dataDir().parent_path() / corpus)) {
    const std::vector<uint8_t> seed = readFile(entry.path());
    for (size_t length = 0; length <= seed.size(); length++) {
      // Copies of exactly the length, so that an over-read shows under the sanitiser.
      const std::vector<uint8_t> part(seed.begin(), seed.begin() + static_cast<long>(length));
      run(part.empty() ? nullptr : part.data(), part.size());
    }
    seeds++;
  }
  return seeds;
}

}  // namespace ocspfuzz

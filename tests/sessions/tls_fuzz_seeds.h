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

}  // namespace sesstest

// One driver for the encodings fuzz targets. Built with -DQV_LIBFUZZER it is a libFuzzer entry
// point; in the ordinary test build it is a test that replays the committed seed corpus, so every
// seed keeps running in CI.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef QV_LIBFUZZER
#define QV_FUZZ_TARGET(suite, corpus, function)                             \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
    function(data, size);                                                   \
    return 0;                                                               \
  }
#else
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The corpus folder sits beside the target: tests/fuzz/<corpus>.
inline std::filesystem::path fuzzCorpusPath(const char* corpus) {
  const char* dataDir = std::getenv("QV_TEST_DATA");
  const std::filesystem::path fuzzDir =
      dataDir != nullptr ? std::filesystem::path(dataDir).parent_path() : "tests/fuzz";
  return fuzzDir / corpus;
}

struct CorpusSeed {
  std::string name;
  std::vector<uint8_t> bytes;
};

// The seeds of a corpus folder; empty when the folder is missing.
inline std::vector<CorpusSeed> corpusSeeds(const char* corpus) {
  std::vector<CorpusSeed> seeds;
  const std::filesystem::path dir = fuzzCorpusPath(corpus);
  if (!std::filesystem::is_directory(dir)) return seeds;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.push_back({entry.path().filename().string(),
                     std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>())});
  }
  return seeds;
}

inline int replayCorpus(const char* corpus, void (*function)(const uint8_t*, size_t)) {
  if (!std::filesystem::is_directory(fuzzCorpusPath(corpus))) return -1;
  int count = 0;
  for (const CorpusSeed& seed : corpusSeeds(corpus)) {
    const std::vector<uint8_t>& bytes = seed.bytes;
    function(bytes.data(), bytes.size());
    // Every prefix too: truncated input is the commonest fault.
    for (size_t n = 0; n < bytes.size() && n < 4096; n += 1 + n / 8) function(bytes.data(), n);
    count++;
  }
  return count;
}

#define QV_FUZZ_TARGET(suite, corpus, function) \
  TEST(suite, ReplaysSeedCorpus) { EXPECT_GT(replayCorpus(corpus, function), 0); }
#endif

// Replaying a keyset fuzz target's seeds in the ordinary test build.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/certificates/shared_test_support.h"

namespace qv::kstest {

// Calls body(name, bytes) for every seed of the corpus; returns how many there were.
template <typename Body>
int forEachSeed(const char* corpusName, Body body) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(certtest::corpusDir(corpusName))) {
    if (!entry.is_regular_file()) continue;
    body(entry.path().filename().string(), certtest::readFile(entry.path().string()));
    seeds++;
  }
  return seeds;
}

}  // namespace qv::kstest

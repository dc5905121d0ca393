// Runs a body on many threads at once (each told its index) and joins them all.
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

namespace qv::kerneltest {

template <typename Body>
void runThreads(int32_t count, Body body) {
  std::vector<std::thread> threads;
  for (int32_t t = 0; t < count; t++) threads.emplace_back([&body, t] { body(t); });
  for (std::thread& thread : threads) thread.join();
}

}  // namespace qv::kerneltest

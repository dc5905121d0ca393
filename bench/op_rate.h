// Operation rates shared by the public-key benchmarks.
#pragma once

#include <chrono>

namespace benchrate {

// Operations per second of body over about half a second; 0 once body returns false.
template <typename Body>
double perSecond(Body body) {
  using Clock = std::chrono::steady_clock;
  int count = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  while (elapsed < 0.5) {
    for (int i = 0; i < 4; i++) {
      if (!body()) return 0;
    }
    count += 4;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  return count / elapsed;
}

}  // namespace benchrate

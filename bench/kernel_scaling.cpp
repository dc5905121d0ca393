// How the kernel scales across threads that each work on their own objects, through the public
// header only: attribute reads, hashes of 64 bytes and 16 KiB, and a whole create / key /
// encrypt / destroy round; beside it libcrypto's EVP hash of the same sizes. Prints calls per
// second at 1, 2, 4, 8 and 16 threads and the ratio to one thread; never asserts.
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <thread>
#include <vector>

#include "quilvane.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto RUN_TIME = std::chrono::milliseconds(600);
constexpr int THREAD_COUNTS[] = {1, 2, 4, 8, 16};
constexpr int SMALL_HASH = 64;
constexpr int LARGE_HASH = 16384;
constexpr int ROUND_DATA = 1024;

// One thread's own objects and buffers.
struct Worker {
  int hash = -1;
  EVP_MD_CTX* evp = nullptr;
  std::vector<unsigned char> data = std::vector<unsigned char>(LARGE_HASH, 0x5A);
};

using Body = bool (*)(Worker* worker);

bool attributeRead(Worker* worker) {
  int value = 0;
  return quilGetAttribute(worker->hash, QUIL_ATTR_CTX_ALGO, &value) == 0 &&
         value == QUIL_ALGO_SHA2;
}

bool hashSmall(Worker* worker) {
  return quilEncrypt(worker->hash, worker->data.data(), SMALL_HASH) == 0;
}

bool hashLarge(Worker* worker) {
  return quilEncrypt(worker->hash, worker->data.data(), LARGE_HASH) == 0;
}

bool createRound(Worker* worker) {
  static const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  int aes = -1, sha = -1;
  bool ok = quilCreateContext(&aes, QUIL_UNUSED, QUIL_ALGO_AES) == 0 &&
            quilCreateContext(&sha, QUIL_UNUSED, QUIL_ALGO_SHA2) == 0 &&
            quilSetAttributeString(aes, QUIL_ATTR_CTX_KEY, key, sizeof(key)) == 0 &&
            quilEncrypt(aes, worker->data.data(), ROUND_DATA) == 0 &&
            quilEncrypt(sha, worker->data.data(), ROUND_DATA) == 0;
  if (aes != -1 && quilDestroyContext(aes) != 0) ok = false;
  if (sha != -1 && quilDestroyContext(sha) != 0) ok = false;
  return ok;
}

bool evpSmall(Worker* worker) {
  return EVP_DigestUpdate(worker->evp, worker->data.data(), SMALL_HASH) == 1;
}

bool evpLarge(Worker* worker) {
  return EVP_DigestUpdate(worker->evp, worker->data.data(), LARGE_HASH) == 1;
}

bool setUp(Worker* worker) {
  if (quilCreateContext(&worker->hash, QUIL_UNUSED, QUIL_ALGO_SHA2) != 0) return false;
  worker->evp = EVP_MD_CTX_new();
  return worker->evp != nullptr && EVP_DigestInit_ex(worker->evp, EVP_sha256(), nullptr) == 1;
}

void tearDown(Worker* worker) {
  if (worker->hash != -1) (void)quilDestroyContext(worker->hash);
  EVP_MD_CTX_free(worker->evp);
}

// Calls per second over all threads, each on its own Worker; 0 when a call failed.
double measure(Body body, int threads) {
  std::vector<Worker> workers(static_cast<size_t>(threads));
  for (Worker& worker : workers) {
    if (!setUp(&worker)) return 0;
  }
  std::atomic<long> calls{0};
  std::atomic<bool> failed{false}, stop{false}, go{false};
  std::vector<std::thread> running;
  for (Worker& worker : workers) {
    running.emplace_back([&, w = &worker] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      long local = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 16; i++) {
          if (!body(w)) failed.store(true);
        }
        local += 16;
      }
      calls.fetch_add(local);
    });
  }
  const auto start = Clock::now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(RUN_TIME);
  stop.store(true);
  for (std::thread& thread : running) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (Worker& worker : workers) tearDown(&worker);
  return failed.load() ? 0 : static_cast<double>(calls.load()) / elapsed;
}

// A thread count of 0 runs them all; another runs that one beside one thread.
void row(const char* only, int onlyThreads, const char* name, Body body) {
  if (only != nullptr && std::strstr(name, only) == nullptr) return;
  std::printf("%-44s", name);
  double rates[std::size(THREAD_COUNTS)] = {};
  bool skipped[std::size(THREAD_COUNTS)] = {};
  for (size_t i = 0; i < std::size(THREAD_COUNTS); i++) {
    if (onlyThreads != 0 && THREAD_COUNTS[i] != onlyThreads && THREAD_COUNTS[i] != 1) {
      skipped[i] = true;
      std::printf(" %9s", "-");
      continue;
    }
    rates[i] = measure(body, THREAD_COUNTS[i]);
    std::printf(" %9.0f", rates[i]);
  }
  std::printf("  |");
  for (size_t i = 1; i < std::size(THREAD_COUNTS); i++) {
    if (skipped[i]) {
      std::printf(" %6s", "-");
      continue;
    }
    std::printf(" %5.2fx", rates[0] > 0 ? rates[i] / rates[0] : 0.0);
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

// An argument picks the rows whose name contains it, and a second one thread count besides one
// thread (for profiling one row).
int main(int argc, char** argv) {
  const char* only = argc > 1 ? argv[1] : nullptr;
  const int onlyThreads = argc > 2 ? std::atoi(argv[2]) : 0;
  if (quilInit() != 0) {
    std::printf("quilInit failed\n");
    return 1;
  }
  std::printf("%-44s", "calls per second, threads:");
  for (const int threads : THREAD_COUNTS) std::printf(" %9d", threads);
  std::printf("  | ratio to 1 thread at 2/4/8/16\n");
  row(only, onlyThreads, "quilGetAttribute(ctx, QUIL_ATTR_CTX_ALGO)", attributeRead);
  row(only, onlyThreads, "quilEncrypt 64 B (SHA-256)", hashSmall);
  row(only, onlyThreads, "libcrypto EVP_DigestUpdate 64 B (SHA-256)", evpSmall);
  row(only, onlyThreads, "quilEncrypt 16 KiB (SHA-256)", hashLarge);
  row(only, onlyThreads, "libcrypto EVP_DigestUpdate 16 KiB (SHA-256)", evpLarge);
  row(only, onlyThreads, "create AES+SHA-256, key, 1 KiB each, destroy", createRound);
  return quilEnd() == 0 ? 0 : 1;
}

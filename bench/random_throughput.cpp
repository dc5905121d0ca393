// Random output in MB/s for 16-, 128- and 520-byte requests: through the system device's random
// request (the kernel admits at most 512 bytes per message, so its largest size is 512), straight
// from the pool (fed by the polls directly, for 520), and libcrypto's RAND_bytes for scale. Report
// only.
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "core/kernel/kernel.h"
#include "core/memory/secure_memory.h"
#include "core/sync/sync.h"
#include "randomness/random.h"
#include "randomness/random_internal.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto RUN_TIME = std::chrono::milliseconds(400);

qv::RandomInfo* directPool = nullptr;

// Without the kernel the polls feed the pool directly.
int32_t sinkData(void*, const void* data, int32_t length) {
  return qv::addEntropyData(directPool, data, length);
}
int32_t sinkQuality(void*, int32_t quality) { return qv::addEntropyQuality(directPool, quality); }
const qv::EntropySink directSink = {sinkData, sinkQuality, nullptr};

int32_t deviceRequest(uint8_t* buffer, int32_t length) {
  qv::MessageData msgData;
  qv::setMessageData(&msgData, buffer, length);
  return qv::krnlSendMessage(qv::SYSTEM_DEVICE_HANDLE,
                             qv::internalMessage(qv::MSG_GET_ATTRIBUTE_STRING), &msgData,
                             qv::QUIL_IATTR_RANDOM);
}

int32_t poolRequest(uint8_t* buffer, int32_t length) {
  return qv::getRandomData(directPool, buffer, length);
}

int32_t libcryptoRequest(uint8_t* buffer, int32_t length) {
  return RAND_bytes(buffer, length) == 1 ? 0 : -1;
}

void report(const char* name, int32_t (*request)(uint8_t*, int32_t), int32_t length) {
  std::vector<uint8_t> buffer(static_cast<size_t>(length));
  if (request(buffer.data(), length) != 0) {
    std::printf("%-28s %4d bytes  refused\n", name, length);
    return;
  }
  long calls = 0;
  const auto start = Clock::now();
  auto now = start;
  while (now - start < RUN_TIME) {
    for (int i = 0; i < 32; i++) (void)request(buffer.data(), length);
    calls += 32;
    now = Clock::now();
  }
  const double seconds = std::chrono::duration<double>(now - start).count();
  std::printf("%-28s %4d bytes  %8.2f MB/s  %8.2f us/request\n", name, length,
              static_cast<double>(calls) * length / seconds / 1e6, seconds * 1e6 / calls);
}

}  // namespace

int main() {
  if (qv::initAllocation() == 0 && qv::initSemaphores() == 0 &&
      qv::initRandomInfo(&directPool) == 0) {
    qv::randomSeams.sink = &directSink;
    for (const int32_t length : {16, 128, 520}) report("pool (getRandomData)", poolRequest, length);
    qv::endRandomInfo(&directPool);
    qv::randomSeams.sink = nullptr;
  }
  if (qv::initQuilvane() == 0) {
    for (const int32_t length : {16, 128, 512}) report("system device", deviceRequest, length);
    (void)qv::endQuilvane();
  } else {
    std::printf("system device: library start failed\n");
  }
  for (const int32_t length : {16, 128, 520})
    report("libcrypto RAND_bytes", libcryptoRequest, length);
  return 0;
}

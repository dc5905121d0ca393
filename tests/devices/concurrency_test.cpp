// Many threads on the system device at once: contexts made and destroyed, random data and nonces
// drawn, while a slow poll feeds the pool. Nothing may deadlock or time out.
#include <thread>

#include "device_fixture.h"

namespace qv {
namespace devtest {
namespace {

using SystemDeviceThreads = StartedLibrary;

void worker(int32_t rounds, int32_t* failures, int32_t* timeouts) {
  for (int32_t i = 0; i < rounds; i++) {
    qv::CreateObjectInfo info;
    qv::setMessageCreateObjectInfo(&info, (i % 2 == 0) ? QUIL_ALGO_AES : QUIL_ALGO_SHA2);
    int32_t status = qv::krnlSendMessage(qv::SYSTEM_DEVICE_HANDLE,
                                         qv::internalMessage(qv::MSG_DEV_CREATE_OBJECT), &info,
                                         qv::OBJTYPE_CONTEXT);
    if (status == QUIL_OK) {
      status = qv::krnlSendNotifier(info.objectHandle, qv::internalMessage(qv::MSG_DEC_REFCOUNT));
    }
    for (int32_t attribute : {QUIL_IATTR_RANDOM, QUIL_IATTR_RANDOM_NONCE}) {
      if (status != QUIL_OK) break;
      (void)StartedLibrary::draw(attribute, 48, &status);
    }
    if (status == QUIL_ERROR_TIMEOUT) (*timeouts)++;
    if (status != QUIL_OK) (*failures)++;
  }
}

TEST_F(SystemDeviceThreads, CreateDrawAndPollTogether) {
  constexpr int32_t kThreads = 8;
  int32_t failures[kThreads] = {};
  int32_t timeouts[kThreads] = {};
  std::thread poller([] {
    // A slow poll on its own thread, as an application's request would start it.
    EXPECT_EQ(StartedLibrary::setNumeric(QUIL_IATTR_RANDOM_POLL, TRUE_WORD), QUIL_OK);
  });
  std::vector<std::thread> threads;
  for (int32_t t = 0; t < kThreads; t++) {
    threads.emplace_back(worker, 150, &failures[t], &timeouts[t]);
  }
  for (std::thread& thread : threads) thread.join();
  poller.join();
  for (int32_t t = 0; t < kThreads; t++) {
    EXPECT_EQ(timeouts[t], 0) << t;
    EXPECT_EQ(failures[t], 0) << t;
  }
}

}  // namespace
}  // namespace devtest
}  // namespace qv

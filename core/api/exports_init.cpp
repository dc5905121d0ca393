// quilInit and quilEnd: the library's start and stop.
#include <atomic>

#include "core/api/api.h"
#include "core/kernel/kernel.h"

namespace qv {
namespace {

// The only state of the exported interface; read by every thread that creates objects.
std::atomic<int32_t> initCalled{FALSE_WORD};

}  // namespace

bool isInitCalled() noexcept { return initCalled.load() == TRUE_WORD; }

}  // namespace qv

QUIL_EXPORT int quilInit(void) {
  const int32_t status = qv::initQuilvane();
  if (status == qv::QUIL_OK) qv::initCalled.store(qv::TRUE_WORD);
  return status;
}

QUIL_EXPORT int quilEnd(void) {
  qv::initCalled.store(qv::FALSE_WORD);
  return qv::endQuilvane();
}

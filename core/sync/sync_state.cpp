#include "core/sync/sync_state.h"

namespace qv::sync_detail {

namespace {

constinit SyncData data{};
// TRUE_WORD from initSemaphores to endSemaphores.
constinit std::atomic<int32_t> available{FALSE_WORD};

}  // namespace

SyncData& syncData() noexcept { return data; }

std::atomic<int32_t>& locksAvailable() noexcept { return available; }

}  // namespace qv::sync_detail

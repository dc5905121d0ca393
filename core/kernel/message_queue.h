// Private to the kernel: the message queue of objects busy in the sending thread.
#pragma once

#include "core/kernel/acl.h"

namespace qv {

// 0 when the message went to the front (the caller processes the queue), QUIL_STATUS_SPECIAL
// when it was queued behind earlier messages for the same object (whoever processes those
// delivers it), QUIL_ERROR_TIMEOUT when the queue is full.
[[nodiscard]] int32_t enqueueMessage(int32_t objectHandle, const MessageHandlingInfo* handlingInfo,
                                     int32_t message, void* messageDataPtr,
                                     int32_t messageValue) noexcept;
// Takes the object's first queued message (into copy if given); false when there is none.
bool getNextMessage(int32_t objectHandle, MessageQueueEntry* copy) noexcept;
void dropQueuedMessages(int32_t objectHandle) noexcept;

}  // namespace qv

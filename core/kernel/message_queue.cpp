// The message queue: messages for an object that is busy in the sending thread wait here and are
// delivered in arrival order by the sender that processes that object's queue.
#include "core/kernel/message_queue.h"

namespace qv {
namespace {

// Leaves no handle or pointer of a delivered message behind in the slot.
void clearQueueEntry(MessageQueueEntry* entry) noexcept {
  *entry = MessageQueueEntry{};
  entry->handlingInfo.set(nullptr);
  entry->messageData.set(nullptr);
}

}  // namespace

int32_t enqueueMessage(int32_t objectHandle, const MessageHandlingInfo* handlingInfo,
                       int32_t message, void* messageDataPtr, int32_t messageValue) noexcept {
  const int32_t messageNo = message & MSG_MASK;
  // Only the masked number is range-checked; the entry keeps the full message with its flags.
  if (!isValidObject(objectHandle) || handlingInfo == nullptr || messageNo <= MSG_NONE ||
      messageNo >= MSG_LAST) {
    return QUIL_ERROR_INTERNAL;
  }
  KernelData* krnlData = getKrnlData();
  // A count outside the array would make the loops below index past it.
  if (krnlData->queueEnd < 0 || krnlData->queueEnd > MESSAGE_QUEUE_MAX) return QUIL_ERROR_INTERNAL;
  if (krnlData->queueEnd >= MESSAGE_QUEUE_MAX) return QUIL_ERROR_TIMEOUT;

  // Behind the last message already queued for this object, else at the front.
  int32_t position = 0;
  bool queuedBehind = false;
  // With A, B queued, a new message for A goes to slot 1, giving A, A, B. One for C finds no match
  // and goes to slot 0.
  for (int32_t i = krnlData->queueEnd - 1; i >= 0; i--) {
    if (krnlData->messageQueue[i].objectHandle == objectHandle) {
      position = i + 1;
      queuedBehind = true;
      break;
    }
  }
  // Moves from the top down, so each entry is copied before it is overwritten.
  for (int32_t i = krnlData->queueEnd; i > position; i--) {
    krnlData->messageQueue[i] = krnlData->messageQueue[i - 1];
  }
  MessageQueueEntry* entry = &krnlData->messageQueue[position];
  entry->objectHandle = objectHandle;
  entry->handlingInfo.set(handlingInfo);
  entry->message = message;
  entry->messageData.set(messageDataPtr);
  entry->messageValue = messageValue;
  krnlData->queueEnd++;
  return queuedBehind ? QUIL_STATUS_SPECIAL : QUIL_OK;
}

bool getNextMessage(int32_t objectHandle, MessageQueueEntry* copy) noexcept {
  KernelData* krnlData = getKrnlData();
  const int32_t queueEnd = krnlData->queueEnd;
  if (queueEnd <= 0 || queueEnd > MESSAGE_QUEUE_MAX) return false;
  for (int32_t i = 0; i < queueEnd; i++) {
    if (krnlData->messageQueue[i].objectHandle != objectHandle) continue;
    // Must come before the shift, which overwrites this slot.
    if (copy != nullptr) *copy = krnlData->messageQueue[i];
    for (int32_t j = i; j < queueEnd - 1; j++) {
      krnlData->messageQueue[j] = krnlData->messageQueue[j + 1];
    }
    // After the shift the last slot still duplicates its neighbour, or holds the removed entry
    // itself.
    clearQueueEntry(&krnlData->messageQueue[queueEnd - 1]);
    krnlData->queueEnd = queueEnd - 1;
    return true;
  }
  return false;
}

void dropQueuedMessages(int32_t objectHandle) noexcept {
  // Ends at the first miss; the bound keeps the loop finite.
  for (int32_t i = 0; i < MESSAGE_QUEUE_SIZE + 1; i++) {
    if (!getNextMessage(objectHandle, nullptr)) return;
  }
}

}  // namespace qv

// The step runner shared by the kernel test's walks.
#include "core/kernel/selftest_walk.h"

#include "core/kernel/kernel.h"

namespace qv {
namespace {

// Upper bound for the `value` of a WALK_SET_STRING row, which becomes the length of a message over
// walkData.
constexpr int32_t WALK_DATA_SIZE = 0x7FFF;
constexpr int32_t WALK_BLOCK_SIZE = 16;

// The bytes string steps send; only their lengths matter to the checks.
const uint8_t walkData[WALK_DATA_SIZE] = {0x5A, 0x3C, 0x96, 0x0F, 0xA5, 0xC3, 0x69, 0xF0,
                                          0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF1};

// Returns the kernel's status untouched, for runWalk to judge; only WALK_GET passes valueRead on
// to be filled.
[[nodiscard]] int32_t sendStep(int32_t object, const WalkStep& step, int32_t* valueRead) noexcept {
  // Without the internal flag the kernel refuses internal objects with QUIL_ARGERROR_OBJECT, so a
  // row can test either side of that check.
  const int32_t message = step.external ? 0 : MSG_FLAG_INTERNAL;
  int32_t value = static_cast<int32_t>(step.value);
  switch (step.op) {
    case WALK_SET:
    case WALK_SELECT:
      return krnlSendMessage(object, message | MSG_SET_ATTRIBUTE, &value, step.attribute);
    case WALK_SET_STRING: {
      MessageData msgData;
      setMessageData(&msgData, const_cast<uint8_t*>(walkData), value);
      return krnlSendMessage(object, message | MSG_SET_ATTRIBUTE_STRING, &msgData, step.attribute);
    }
    case WALK_SET_TIME: {
      // Taken from the 64-bit field, not from the narrowed `value` above, so late times keep their
      // upper bits.
      int64_t timeValue = step.value;
      MessageData msgData;
      setMessageData(&msgData, &timeValue, static_cast<int32_t>(sizeof(timeValue)));
      return krnlSendMessage(object, message | MSG_SET_ATTRIBUTE_STRING, &msgData, step.attribute);
    }
    case WALK_GET:
      return krnlSendMessage(object, message | MSG_GET_ATTRIBUTE, valueRead, step.attribute);
    case WALK_GET_STRING: {
      uint8_t buffer[256];
      MessageData msgData;
      setMessageData(&msgData, buffer, static_cast<int32_t>(sizeof(buffer)));
      return krnlSendMessage(object, message | MSG_GET_ATTRIBUTE_STRING, &msgData, step.attribute);
    }
    case WALK_DELETE:
      return krnlSendMessage(object, message | MSG_DELETE_ATTRIBUTE, nullptr, step.attribute);
    case WALK_ENCRYPT: {
      uint8_t block[WALK_BLOCK_SIZE] = {};
      return krnlSendMessage(object, message | MSG_CTX_ENCRYPT, block, WALK_BLOCK_SIZE);
    }
    case WALK_GEN_KEY:
      return krnlSendMessage(object, message | MSG_CTX_GEN_KEY, nullptr, 0);
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

// The markers are tested first, so no row can ask for those numbers literally. With
// WALK_TRUE_VALUE a read of 1 or -1 passes and 0 fails.
[[nodiscard]] bool valueMatches(int64_t wanted, int32_t read) noexcept {
  if (wanted == WALK_ANY) return true;
  if (wanted == WALK_TRUE_VALUE) return read != 0;
  return read == wanted;
}

}  // namespace

// Stops at the first mismatch, leaving the effects of earlier steps on the object. *isExternal is
// only ever set to true, so the caller must start it at false, and it holds on failure too.
int32_t runWalk(int32_t object, const WalkStep* steps, int32_t stepCount,
                bool* isExternal) noexcept {
  if (steps == nullptr || stepCount < 1 || stepCount > FAILSAFE_ITERATIONS_MED ||
      isExternal == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  for (int32_t i = 0; i < stepCount; i++) {
    const WalkStep& step = steps[i];
    // Sends nothing. Placed after the step that makes the object external, it is reached only if
    // that step gave its expected status.
    if (step.op == WALK_EXTERNAL) {
      *isExternal = true;
      continue;
    }
    int32_t valueRead = 0;
    const int32_t status = sendStep(object, step, &valueRead);
    if (step.op == WALK_DELETE || step.op == WALK_SELECT || step.expected == WALK_NO_CHECK) {
      continue;
    }
    if (status != step.expected) return QUIL_ERROR_INTERNAL;
    // A read that is expected to be refused passes on its status alone.
    if (step.op == WALK_GET && statusOK(status) && !valueMatches(step.value, valueRead)) {
      return QUIL_ERROR_INTERNAL;
    }
  }
  return QUIL_OK;
}

// An internal object must be released with the internal flag, or the kernel refuses the message
// and the reference stays.
void releaseWalkObject(int32_t object, bool isExternal) noexcept {
  (void)krnlSendMessage(object, isExternal ? MSG_DEC_REFCOUNT : internalMessage(MSG_DEC_REFCOUNT),
                        nullptr, 0);
}

}  // namespace qv

// Releasing the content list: each item's handles, its heap copy of the record, then the item.
#include <initializer_list>

#include "envelopes/envelope.h"
#include "platform/platform.h"

namespace qv {

void deleteContentList(EnvelopeInfo* env) noexcept {
  ContentList* item = env->contentList.get();
  for (int32_t i = 0; item != nullptr && i < FAILSAFE_ITERATIONS_MED; i++) {
    ContentList* next = item->next.get();
    if (item->type == CONTENT_SIGNATURE) {
      for (int32_t* handle : {&item->info.sigInfo.iSigCheckKey, &item->info.sigInfo.iExtraData,
                              &item->info.sigInfo.iTimestamp}) {
        if (*handle >= 2) (void)krnlSendNotifier(*handle, internalMessage(MSG_DEC_REFCOUNT));
      }
    }
    if (item->object != nullptr) {
      if (item->objectSize > 0) platform::wipeMemory(item->object, static_cast<size_t>(item->objectSize));
      platform::heapFree(item->object);
    }
    platform::wipeMemory(item, sizeof(ContentList));
    freeMemPool(&env->memPoolState, item);
    item = next;
  }
  env->contentList.set(nullptr);
  env->contentListCurrent.set(nullptr);
}

}  // namespace qv

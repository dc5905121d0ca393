// Releasing the content list: each item's handles, its heap copy of the record, then the item.
#include "envelopes/envelope.h"

namespace qv {

void deleteContentList(EnvelopeInfo* env) noexcept {
  ContentList* item = env->contentList.get();
  for (int32_t i = 0; item != nullptr && i < FAILSAFE_ITERATIONS_MED; i++) {
    ContentList* next = item->next.get();
    deleteContentListItem(&env->memPoolState, item);
    item = next;
  }
  env->contentList.set(nullptr);
  env->contentListCurrent.set(nullptr);
}

}  // namespace qv

// Content list items: made by the format readers from the records they meet in a header,
// appended in message order, and checked before any walk relies on them.
#include <cstring>
#include <initializer_list>

#include "envelopes/envelope.h"
#include "platform/platform.h"

namespace qv {
namespace {

// A location is empty or lies wholly inside a buffer of `size` bytes.
[[nodiscard]] bool locationInside(const ContentLocation& location, int32_t size) noexcept {
  // The pair 0, 0 is the one accepted form of empty, so offset 5 with length 0 fails. In a
  // 100-byte buffer, offset 90 with length 10 passes and offset 91 fails. The length is subtracted
  // from the size rather than added to the offset, so the test can't overflow. With a size of 0
  // only the empty pair passes.
  if (location.offset == 0 && location.length == 0) return true;
  return inRange(location.offset, 0, size) && inRange(location.length, 1, size) &&
         location.offset <= size - location.length;
}

// The largest OpenPGP S2K count, (16 + 15) << (15 + 6) bytes, kept divided by 64: encoders
// default to counts in the millions. CMS key derivation stops at 50000 iterations.
constexpr int32_t MAX_PGP_ITERATIONS = 31 << 15;
constexpr int32_t MAX_CMS_ITERATIONS = 50000;

[[nodiscard]] bool checkEncrInfo(const ContentEncrInfo& encr, int32_t format) noexcept {
  // The OpenPGP limit comes to 1015808, about twenty times the CMS one, so the item's format has
  // to be right before its iteration count can be judged.
  const int32_t maxIterations = format == QUIL_FORMAT_PGP ? MAX_PGP_ITERATIONS : MAX_CMS_ITERATIONS;
  return inRange(encr.encryptionAlgo, 0, 1000) && inRange(encr.encryptionMode, 0, 4) &&
         inRange(encr.saltOrIVsize, 0, 64) && inRange(encr.keySetupAlgo, 0, 305) &&
         inRange(encr.keySetupAlgoParam, 0, 64) &&
         inRange(encr.keySetupIterations, 0, maxIterations) &&
         inRange(encr.keySize, 0, 256);
}

// The extra data locations point into the item's object. Once the object is gone the size passed
// in is 0, so both locations must have been reset to empty or the item fails its check.
[[nodiscard]] bool checkSigInfo(const ContentSigInfo& sig, int32_t objectSize) noexcept {
  return (sig.hashAlgo == 0 || inRange(sig.hashAlgo, 200, 299)) &&
         (sig.hashAlgoParam == 0 || inRange(sig.hashAlgoParam, 16, 64)) &&
         isHandleOrNone(sig.iSigCheckKey) && isHandleOrNone(sig.iExtraData) &&
         isHandleOrNone(sig.iTimestamp) && locationInside(sig.extraData, objectSize) &&
         locationInside(sig.extraData2, objectSize) && inRange(sig.attributeCursorEntry, 0, 7005);
}

// These locations are measured against the parameter bytes held in the item, not against its
// object. The length must be at least 1, which is why createContentListItem sets it to 1 in a new
// item.
[[nodiscard]] bool checkAuthEncInfo(const ContentAuthEncInfo& authEnc) noexcept {
  if (authEnc.authEncAlgo != 0 && authEnc.authEncAlgo != 1000) return false;
  if (!inRange(authEnc.authEncParamLength, 1, CONTENT_AUTHENC_PARAM_SIZE)) return false;
  const int32_t size = authEnc.authEncParamLength;
  return locationInside(authEnc.kdfData, size) && locationInside(authEnc.encParamData, size) &&
         locationInside(authEnc.macParamData, size);
}

}  // namespace

// Answers with TRUE_WORD or FALSE_WORD, so callers compare against the word instead of testing for
// nonzero. The type is checked first because it decides which member of the union is read at the
// end.
int32_t sanityCheckContentList(const ContentList* item) noexcept {
  if (item == nullptr) return FALSE_WORD;
  if (!inRange(item->type, CONTENT_ENCRYPTION, CONTENT_AUTHENC) || !inRange(item->format, 1, 8) ||
      !item->flags.isValid() ||
      !inRange(item->flags.value, 0, CONTENT_FLAG_PROCESSED | CONTENT_FLAG_EXTERNAL_KEY) ||
      !item->prev.isValid() || !item->next.isValid() ||
      !inRange(item->keyIDsize, 0, CONTENT_KEYID_SIZE)) {
    return FALSE_WORD;
  }
  // Zero is what a new item holds before a reader has named the resource it needs.
  switch (item->envInfo) {
    case 0:
    case QUIL_ATTR_ENV_PASSWORD:
    case QUIL_ATTR_ENV_KEY:
    case QUIL_ATTR_ENV_PRIVATEKEY:
    case QUIL_ATTR_ENV_SESSIONKEY:
    case QUIL_ATTR_ENV_SIGNATURE:
      break;
    default:
      return FALSE_WORD;
  }
  // Processed signature items have given up their copy of the record.
  const int32_t objectSize = item->object != nullptr ? item->objectSize : 0;
  // The pointer and the size must agree: an object has at least 8 bytes, and no object means a
  // size of exactly 0.
  if (item->object != nullptr ? !inRange(item->objectSize, 8, MAX_INTLENGTH_SHORT)
                              : item->objectSize != 0) {
    return FALSE_WORD;
  }
  if (!locationInside(item->issuerAndSerialNumber, objectSize) ||
      !locationInside(item->payload, objectSize)) {
    return FALSE_WORD;
  }
  switch (item->type) {
    case CONTENT_ENCRYPTION:
      return checkEncrInfo(item->info.encrInfo, item->format) ? TRUE_WORD : FALSE_WORD;
    case CONTENT_SIGNATURE:
      return checkSigInfo(item->info.sigInfo, objectSize) ? TRUE_WORD : FALSE_WORD;
    // The range check on the type leaves only CONTENT_AUTHENC for this case.
    default:
      return checkAuthEncInfo(item->info.authEncInfo) ? TRUE_WORD : FALSE_WORD;
  }
}

// The item takes its own copy of the record, so the caller's buffer can be reused afterwards. On
// failure *newItem is null and nothing stays allocated. On success the caller owns the item until
// appendContentListItem has linked it.
int32_t createContentListItem(ContentList** newItem, MemPoolInfo* memPool, int32_t type,
                              int32_t format, const void* object, int32_t objectSize) noexcept {
  if (newItem == nullptr) return QUIL_ERROR_INTERNAL;
  *newItem = nullptr;
  if (memPool == nullptr || !inRange(type, CONTENT_ENCRYPTION, CONTENT_AUTHENC) ||
      !inRange(format, 1, 8) ||
      (object != nullptr ? !inRange(objectSize, 8, MAX_INTLENGTH_SHORT) : objectSize != 0)) {
    return QUIL_ERROR_INTERNAL;
  }
  auto* item = static_cast<ContentList*>(getMemPool(memPool, sizeof(ContentList)));
  if (item == nullptr) return QUIL_ERROR_MEMORY;
  // Zero fill gives the starting state the sanity check accepts for the plain fields: no resource,
  // no key ID and empty locations. The fields that can't be left at zero are set below.
  std::memset(item, 0, sizeof(ContentList));
  if (object != nullptr) {
    item->object = static_cast<uint8_t*>(platform::heapAlloc(static_cast<size_t>(objectSize)));
    if (item->object == nullptr) {
      // The item came from the pool and the object from the heap, so a failed heap allocation has
      // to give the pool block back here.
      freeMemPool(memPool, item);
      return QUIL_ERROR_MEMORY;
    }
    std::memcpy(item->object, object, static_cast<size_t>(objectSize));
    item->objectSize = objectSize;
  }
  item->type = type;
  item->format = format;
  item->flags.set(0);
  item->prev.set(nullptr);
  item->next.set(nullptr);
  if (type == CONTENT_SIGNATURE) {
    // A handle of -1 means none, and zero fill wouldn't give that value. deleteContentListItem
    // puts the same value back after releasing a handle.
    item->info.sigInfo.iSigCheckKey = -1;
    item->info.sigInfo.iExtraData = -1;
    item->info.sigInfo.iTimestamp = -1;
  } else if (type == CONTENT_AUTHENC) {
    // The reader fills the parameters; until then the item names an empty one-byte block.
    item->info.authEncInfo.authEncParamLength = 1;
  }
  *newItem = item;
  return QUIL_OK;
}

// Accepts only a valid item that isn't linked to others. It frees nothing on failure, so the item
// still belongs to the caller and has to be deleted there.
int32_t appendContentListItem(EnvelopeInfo* env, ContentList* item) noexcept {
  if (env == nullptr || item == nullptr || sanityCheckContentList(item) != TRUE_WORD ||
      item->prev.get() != nullptr || item->next.get() != nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  ContentList* tail = env->contentList.get();
  if (tail == nullptr) {
    // A null from get() alone doesn't prove that the list is empty. The pointer's own check must
    // pass too, or a damaged head would be overwritten and the existing list lost.
    if (!env->contentList.isValid()) return QUIL_ERROR_INTERNAL;
    env->contentList.set(item);
    return QUIL_OK;
  }
  for (int32_t i = 0; tail->next.get() != nullptr; i++) {
    // Finding the item itself on the way means it is already in the list, and linking it again
    // would make a loop.
    if (i >= FAILSAFE_ITERATIONS_MED || tail == item) return QUIL_ERROR_INTERNAL;
    tail = tail->next.get();
  }
  if (tail == item || !tail->next.isValid()) return QUIL_ERROR_INTERNAL;
  tail->next.set(item);
  item->prev.set(tail);
  return QUIL_OK;
}

// The null is met when count equals the number of items, so 49 items still allow one more and 50
// don't. A list that never ends within the iteration limit also answers FALSE_WORD.
int32_t moreContentItemsPossible(const ContentList* listHead) noexcept {
  const ContentList* item = listHead;
  for (int32_t count = 0; count < FAILSAFE_ITERATIONS_MED; count++) {
    if (item == nullptr) return count < MAX_CONTENT_ITEMS ? TRUE_WORD : FALSE_WORD;
    item = item->next.get();
  }
  return FALSE_WORD;
}

// Doesn't unlink the item or touch its neighbours, so a caller walking the list must fetch the
// next pointer before this call, as deleteContentList does.
void deleteContentListItem(MemPoolInfo* memPool, ContentList* item) noexcept {
  if (item == nullptr) return;
  // The handles exist only in the signature member of the union; in other item types the same
  // bytes hold unrelated values that must not be taken for handles.
  if (item->type == CONTENT_SIGNATURE) {
    for (int32_t* handle : {&item->info.sigInfo.iSigCheckKey, &item->info.sigInfo.iExtraData,
                            &item->info.sigInfo.iTimestamp}) {
      if (*handle >= 2) (void)krnlSendNotifier(*handle, internalMessage(MSG_DEC_REFCOUNT));
      *handle = -1;
    }
  }
  if (item->object != nullptr) {
    if (item->objectSize > 0) {
      // The record is wiped while its size is still known, and the item itself is wiped only after
      // that, since the wipe erases both the pointer and the size.
      platform::wipeMemory(item->object, static_cast<size_t>(item->objectSize));
    }
    platform::heapFree(item->object);
  }
  platform::wipeMemory(item, sizeof(ContentList));
  freeMemPool(memPool, item);
}

}  // namespace qv

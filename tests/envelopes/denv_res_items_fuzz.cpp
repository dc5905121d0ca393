// Fuzz target: a key-exchange record made into a content list item (as a format reader does),
// then given a resource. Byte 0 picks the resource (password, key-encryption key or session key,
// all fixed), byte 1 the record format (own, CMS, OpenPGP), byte 2 whether the cursor sits on
// the item and whether an encrypted-content item follows; the rest is the record. Nothing may
// crash, every status is public and none is INTERNAL, and the list stays consistent. In the
// ordinary test build it replays its seeds (denv_res_items_corpus/).
#include <cstdlib>
#include <vector>

#include "core/kernel/kernel_internal.h"
#include "tests/envelopes/denv_res_items.h"
#include "tests/envelopes/test_format.h"
#ifdef QV_LIBFUZZER
#include "tests/envelopes/test_format.cpp"
#endif

namespace {

using namespace qv;
using namespace qv::envtest;

constexpr char kPassword[] = "fuzz password";
constexpr int32_t kFormats[3] = {QUIL_FORMAT_QUILVANE, QUIL_FORMAT_CMS, QUIL_FORMAT_PGP};

#ifdef QV_LIBFUZZER
bool libraryReady() {
  static const bool ready = [] {
    if (quilInit() != 0) return false;
    std::atexit([] { (void)quilEnd(); });
    return true;
  }();
  return ready;
}
#else
bool libraryReady() { return true; }
#endif

void checkStatus(int status) {
  const bool isPublic = status == 0 || (status < 0 && status >= QUIL_ENVELOPE_RESOURCE);
  if (!isPublic || status == QUIL_ERROR_INTERNAL) std::abort();
}

EnvelopeInfo* recordOf(int handle) {
  if (!isValidHandle(handle)) std::abort();
  return static_cast<EnvelopeInfo*>(objectDataOf(getObjectTable()[handle]));
}

void checkConsistent(EnvelopeInfo* env) {
  if (sanityCheckEnvelope(env) != TRUE_WORD) std::abort();
  const ContentList* item = env->contentList.get();
  for (int i = 0; item != nullptr; i++) {
    if (i > MAX_CONTENT_ITEMS || sanityCheckContentList(item) != TRUE_WORD) std::abort();
    item = item->next.get();
  }
}

int aesContext(bool isKey) {
  int context = -1;
  checkStatus(quilCreateContext(&context, QUIL_UNUSED, QUIL_ALGO_AES));
  checkStatus(quilSetAttribute(context, QUIL_ATTR_CTX_MODE, QUIL_MODE_CBC));
  const Bytes key = isKey ? kAesKey : Bytes(kAesKey.rbegin(), kAesKey.rend());
  checkStatus(quilSetAttributeString(context, QUIL_ATTR_CTX_KEY, key.data(), static_cast<int>(key.size())));
  return context;
}

// The resource's status, or the status that kept the record from becoming an item.
int runOne(const uint8_t* data, size_t size) {
  if (!libraryReady()) std::abort();
  if (size < 3 + 8 || size > 16000) return QUIL_ERROR_BADDATA;
  const int resource = data[0] % 3;
  const int32_t format = kFormats[data[1] % 3];
  const bool cursorOnItem = (data[2] & 1) != 0, withContentItem = (data[2] & 2) != 0;

  enableTestFormat(true);
  int envelope = -1;
  checkStatus(quilCreateEnvelope(&envelope, QUIL_UNUSED, QUIL_FORMAT_AUTO));
  EnvelopeInfo* env = recordOf(envelope);
  if (initDenvResourceHandling(env) != 0) std::abort();
  int result = appendRecordItem(env, data + 3, static_cast<int32_t>(size - 3), format);
  if (result == 0 && withContentItem) {
    result = appendSessionKeyItem(env, QUIL_ALGO_AES, QUIL_MODE_CBC, Bytes(16, 0xA5));
  }
  checkConsistent(env);
  if (result == 0) {
    // Reading what the cursor shows selects the first item too.
    if (cursorOnItem) {
      checkStatus(quilSetAttribute(envelope, QUIL_ATTR_GEN_CURRENT_GROUP, QUIL_CURSOR_FIRST));
      int need = 0;
      checkStatus(quilGetAttribute(envelope, QUIL_ATTR_GEN_CURRENT, &need));
    }
    switch (resource) {
      case 0:
        result = quilSetAttributeString(envelope, QUIL_ATTR_ENV_PASSWORD, kPassword, sizeof(kPassword) - 1);
        break;
      default: {
        const int key = aesContext(resource == 1);
        result = quilSetAttribute(envelope, resource == 1 ? QUIL_ATTR_ENV_KEY : QUIL_ATTR_ENV_SESSIONKEY, key);
        checkStatus(quilDestroyContext(key));
        break;
      }
    }
    checkStatus(result);
    checkConsistent(env);
  }
  checkStatus(quilDestroyEnvelope(envelope));
  enableTestFormat(false);
  return result;
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)runOne(data, size);
  return 0;
}
#else
#include <gtest/gtest.h>

TEST(DenvResItemsFuzz, ReplaysSeedCorpus) {
  ASSERT_EQ(quilInit(), 0);
  int seeds = 0;
  for (const auto& [name, bytes] : readSeedCorpus("denv_res_items_corpus")) {
    SCOPED_TRACE(name);
    // Seeds named ok_* recover their key; every prefix and a flipped byte end cleanly.
    const int status = runOne(bytes.data(), bytes.size());
    if (name.rfind("ok_", 0) == 0) {
      EXPECT_EQ(status, 0);
    }
    for (size_t n = 11; n < bytes.size(); n += 1 + n / 8) (void)runOne(bytes.data(), n);
    Bytes flipped = bytes;
    for (size_t i = 3; i < flipped.size(); i += 7) {
      flipped[i] ^= 0x40;
      (void)runOne(flipped.data(), flipped.size());
      flipped[i] ^= 0x40;
    }
    seeds++;
  }
  EXPECT_GE(seeds, 5);
  EXPECT_EQ(quilEnd(), 0);
}
#endif

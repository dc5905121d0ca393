// Fuzz target: attribute set/get, cursor and push sequences on the three kinds of envelope
// (own format, OpenPGP, de-envelope), with the real resource handlers behind the test format's
// framing. The first byte picks the kind; then come (operation, argument) pairs: 0 set a
// numeric attribute, 1 set a password or recipient, 2 read an attribute, 3 move the cursor,
// 4 push, 5 flush, 6 pop, 7 destroy and start again. Every status is public and none is
// INTERNAL, and the record passes its check after every step. In the ordinary test build it
// replays its seeds (envelope_attribute_corpus/).
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/kernel/kernel_internal.h"
#include "envelopes/env_res.h"
#include "tests/envelopes/test_format.h"
#ifdef QV_LIBFUZZER
#include "tests/envelopes/test_format.cpp"
#endif

namespace {

using namespace qv;
using namespace qv::envtest;

// Zero and the negative codes down to QUIL_ENVELOPE_RESOURCE pass; a positive value aborts just as
// an internal error does. An ordinary refusal is therefore a good outcome here, and the callers
// don't tell it from success.
void checkStatus(int status) {
  const bool isPublic = status == 0 || (status < 0 && status >= QUIL_ENVELOPE_RESOURCE);
  if (!isPublic || status == QUIL_ERROR_INTERNAL) {
    std::fprintf(stderr, "status %d\n", status);
    std::abort();
  }
}

// The handle indexes the object table directly, with no check of its own, so it has to belong to
// an envelope that still exists.
EnvelopeInfo* record(int handle) {
  return static_cast<EnvelopeInfo*>(objectDataOf(getObjectTable()[handle]));
}

// Runs after each operation, so a broken record is caught at the step that broke it and not at
// some later crash. The checks answer with TRUE_WORD and are compared with exactly that value, not
// merely with zero.
void checkRecord(int handle) {
  const EnvelopeInfo* env = record(handle);
  if (sanityCheckEnvelope(env) != TRUE_WORD) {
    std::fprintf(stderr, "record fails its check\n");
    std::abort();
  }
  // Every list stays walkable.
  for (const ActionList* head :
       {env->preActionList.get(), env->actionList.get(), env->postActionList.get()}) {
    // The count starts again for each of the three lists. It also ends the walk if a list loops
    // back on itself, since passing MAX_ACTIONS aborts.
    int count = 0;
    for (const ActionList* a = head; a != nullptr; a = a->next.get()) {
      if (++count > MAX_ACTIONS || sanityCheckActionList(a) != TRUE_WORD) std::abort();
    }
  }
}

// The objects attributes name, made once.
struct Objects {
  int aes = -1, aes2 = -1, hashDone = -1, hashOpen = -1, rsa = -1, attrs = -1;
};
// Null until the first numeric set asks for the objects. They then serve all later inputs, because
// making keys for every input would be slow.
Objects* gObjects = nullptr;

int makeContext(int algorithm) {
  int handle = -1;
  checkStatus(quilCreateContext(&handle, QUIL_UNUSED, algorithm));
  return handle;
}

// Two AES keys let a sequence set the same key twice or two different ones. The hash contexts
// differ in one step: hashDone gets a closing call and hashOpen does not, so the envelope is
// offered both a finished and an unfinished hash.
const Objects& objects() {
  if (gObjects != nullptr) return *gObjects;
  gObjects = new Objects;
  gObjects->aes = makeContext(QUIL_ALGO_AES);
  gObjects->aes2 = makeContext(QUIL_ALGO_AES);
  checkStatus(quilGenerateKey(gObjects->aes));
  checkStatus(quilGenerateKey(gObjects->aes2));
  gObjects->hashDone = makeContext(QUIL_ALGO_SHA2);
  gObjects->hashOpen = makeContext(QUIL_ALGO_SHA2);
  checkStatus(quilEncrypt(gObjects->hashDone, const_cast<char*>("abc"), 3));
  // The zero-length call ends the hash; without it this context would be in the same state as
  // hashOpen.
  checkStatus(quilEncrypt(gObjects->hashDone, nullptr, 0));
  checkStatus(quilEncrypt(gObjects->hashOpen, const_cast<char*>("abc"), 3));
  gObjects->rsa = makeContext(QUIL_ALGO_RSA);
  checkStatus(quilSetAttributeString(gObjects->rsa, QUIL_ATTR_CTX_LABEL, "fuzz key", 8));
  checkStatus(quilSetAttribute(gObjects->rsa, QUIL_ATTR_CTX_KEYSIZE, 128));
  checkStatus(quilGenerateKey(gObjects->rsa));
  checkStatus(quilCreateCert(&gObjects->attrs, QUIL_UNUSED, QUIL_CERTTYPE_CMS_ATTRIBUTES));
  return *gObjects;
}

// Has to run before quilEnd, while the handles still mean something. Clearing the pointer lets a
// later objects() call build a fresh set.
void releaseObjects() {
  if (gObjects == nullptr) return;
  for (const int context : {gObjects->aes, gObjects->aes2, gObjects->hashDone,
                            gObjects->hashOpen, gObjects->rsa}) {
    checkStatus(quilDestroyContext(context));
  }
  checkStatus(quilDestroyCert(gObjects->attrs));
  delete gObjects;
  gObjects = nullptr;
}

int newObject(uint8_t kind) {
  const int format = kind == 0 ? QUIL_FORMAT_QUILVANE : kind == 1 ? QUIL_FORMAT_PGP : QUIL_FORMAT_AUTO;
  int handle = -1;
  checkStatus(quilCreateEnvelope(&handle, QUIL_UNUSED, format));
  EnvelopeInfo* env = record(handle);
  // A de-envelope keeps what creation gave it; the handlers and default algorithms below are set
  // for the two enveloping kinds only.
  if (kind == 2) return handle;
  // The real handlers, and the defaults the format modules would set.
  if (initEnvResourceHandling(env) != QUIL_OK) std::abort();
  if (kind == 1) setDataFlag(env, ENV_DATA_NO_SEGMENTS);
  checkStatus(quilSetAttribute(handle, QUIL_ATTR_OPT_HASH_ALGO, QUIL_ALGO_SHA2));
  checkStatus(quilSetAttribute(handle, QUIL_ATTR_OPT_ENCR_ALGO, QUIL_ALGO_AES));
  return handle;
}

// The low four bits of the argument choose the attribute and the high four bits its value. For
// example 0x35 gives case 5 with pick 3, which is odd, so aes2 is set as the content key; 0x20
// gives case 0 with pick 2 and declares a size of 200.
int setNumeric(int handle, int arg) {
  const Objects& o = objects();
  const int pick = arg >> 4;
  switch (arg & 15) {
    case 0:
      return quilSetAttribute(handle, QUIL_ATTR_ENV_DATASIZE, pick * 100);
    case 1:
      return quilSetAttribute(handle, QUIL_ATTR_ENV_COMPRESSION, QUIL_UNUSED);
    case 2:
      // All sixteen values are passed on unfiltered; a refusal only has to be a public status.
      return quilSetAttribute(handle, QUIL_ATTR_ENV_CONTENTTYPE, pick);
    case 3:
      return quilSetAttribute(handle, QUIL_ATTR_ENV_DETACHEDSIGNATURE, pick & 1);
    case 4:
      return quilSetAttribute(handle, QUIL_ATTR_ENV_INTEGRITY, pick % 3);
    case 5:
      return quilSetAttribute(handle, QUIL_ATTR_ENV_KEY, (pick & 1) ? o.aes2 : o.aes);
    case 6:
      return quilSetAttribute(handle, QUIL_ATTR_ENV_SESSIONKEY, (pick & 1) ? o.aes2 : o.aes);
    case 7:
      return quilSetAttribute(handle, QUIL_ATTR_ENV_PUBLICKEY, o.rsa);
    case 8:
      return quilSetAttribute(handle, QUIL_ATTR_ENV_SIGNATURE, o.rsa);
    case 9:
      return quilSetAttribute(handle, QUIL_ATTR_ENV_HASH, (pick & 1) ? o.hashOpen : o.hashDone);
    case 10:
      return quilSetAttribute(handle, QUIL_ATTR_ENV_SIGNATURE_EXTRADATA, o.attrs);
    case 11:
      return quilSetAttribute(handle, QUIL_ATTR_OPT_HASH_ALGO, (pick & 1) ? QUIL_ALGO_SHA1 : QUIL_ALGO_SHA2);
    case 12:
      return quilSetAttribute(handle, QUIL_ATTR_OPT_ENCR_ALGO,
                              pick % 3 == 0 ? QUIL_ALGO_AES : pick % 3 == 1 ? QUIL_ALGO_3DES : QUIL_ALGO_RC4);
    case 13:
      return quilSetAttribute(handle, QUIL_ATTR_OPT_MAC_ALGO, QUIL_ALGO_HMAC_SHA2);
    case 14:
      // Sizes run from 8192 to 8192 + 15 * 1024 = 23552.
      return quilSetAttribute(handle, QUIL_ATTR_GEN_BUFFERSIZE, 8192 + pick * 1024);
    // Reached only for 15, as the mask leaves 0 to 15 and the other values have their own cases.
    default:
      return quilSetAttribute(handle, QUIL_ATTR_ENV_PRIVATEKEY, o.rsa);
  }
}

// The argument wraps around the fifteen table entries: 27 % 15 = 12 reads QUIL_ATTR_ENV_SIGNATURE.
int getAttribute(int handle, int arg) {
  static constexpr int kAttributes[] = {
      QUIL_ATTR_GEN_BUFFERSIZE,       QUIL_ATTR_GEN_ERRORLOCUS,     QUIL_ATTR_GEN_ERRORTYPE,
      QUIL_ATTR_OPT_HASH_ALGO,        QUIL_ATTR_OPT_ENCR_ALGO,      QUIL_ATTR_GEN_CURRENT,
      QUIL_ATTR_GEN_CURRENT_GROUP,    QUIL_ATTR_ENV_COMPRESSION,    QUIL_ATTR_ENV_CONTENTTYPE,
      QUIL_ATTR_ENV_DETACHEDSIGNATURE, QUIL_ATTR_ENV_SIGNATURE_RESULT, QUIL_ATTR_ENV_INTEGRITY,
      QUIL_ATTR_ENV_SIGNATURE,        QUIL_ATTR_ENV_SIGNATURE_EXTRADATA, QUIL_ATTR_ENV_TIMESTAMP};
  int value = 0;
  // The release test below compares attribute numbers, so it relies on every entry that yields a
  // plain number lying below QUIL_ATTR_ENV_SIGNATURE_EXTRADATA. A new entry numbered above it
  // would have its value destroyed as if it were a handle.
  const int status = quilGetAttribute(handle, kAttributes[arg % std::size(kAttributes)], &value);
  // An object handed out is the caller's to release.
  if (status == 0 && (kAttributes[arg % std::size(kAttributes)] == QUIL_ATTR_ENV_SIGNATURE ||
                      kAttributes[arg % std::size(kAttributes)] >= QUIL_ATTR_ENV_SIGNATURE_EXTRADATA)) {
    (void)quilDestroyObject(value);
  }
  return status;
}

// The test format and its setup are global, so they are put in place before the first envelope is
// made, and the format is switched off again after the last one is destroyed.
void runOne(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return;
  const uint8_t kind = data[0] % 3;
  enableTestFormat(true);
  EnvelopeSetup setup;
  setup.pgp = kind == 1;
  setup.cipherMode = kind == 1 ? QUIL_MODE_CFB : QUIL_MODE_CBC;
  setEnvelopeSetup(setup);
  // The longest push is 255 * 32 + 1 = 8161 bytes, which stays inside this buffer. Raising the
  // factor in the push case means raising this size too.
  const Bytes source(8192, 0x61);
  // The text has 64 characters and the rest of the array is zero, so lengths up to the 69 that arg
  // % 70 can give still read inside it.
  const char password[70] = "a password that is longer than what any envelope takes as one...";
  int handle = newObject(kind);
  // Holds the longest pop, 255 * 256 + 1 = 65281 bytes.
  Bytes out(65536);
  for (size_t pos = 1; pos < size; pos += 2) {
    const int op = data[pos] % 8;
    // An operation at the very end of the input has no argument byte and runs with 0.
    const int arg = (pos + 1 < size) ? data[pos + 1] : 0;
    int copied = 0, status = 0;
    switch (op) {
      case 0:
        status = setNumeric(handle, arg);
        break;
      case 1:
        status = (arg & 0x80) ? quilSetAttributeString(handle, QUIL_ATTR_ENV_RECIPIENT, "someone", 7)
                              : quilSetAttributeString(handle, QUIL_ATTR_ENV_PASSWORD, password, arg % 70);
        break;
      case 2:
        status = getAttribute(handle, arg);
        break;
      case 3:
        // Bit 0 chooses between the single cursor and the group cursor, and the next two bits step
        // down from QUIL_CURSOR_FIRST. An argument of 6 moves the group cursor with
        // QUIL_CURSOR_FIRST - 3.
        status = quilSetAttribute(handle, (arg & 1) ? QUIL_ATTR_GEN_CURRENT : QUIL_ATTR_GEN_CURRENT_GROUP,
                                  QUIL_CURSOR_FIRST - (arg >> 1) % 4);
        break;
      case 4:
        status = quilPushData(handle, source.data(), arg * 32 + 1, &copied);
        break;
      case 5:
        status = quilFlushData(handle);
        break;
      case 6:
        status = quilPopData(handle, out.data(), arg * 256 + 1, &copied);
        break;
      default:
        // Destroying half-way may report unfinished work, which is a public status and passes. The
        // handle is replaced at once, because the record check after the switch needs a live
        // envelope.
        checkStatus(quilDestroyEnvelope(handle));
        handle = newObject(kind);
        break;
    }
    if (std::getenv("QV_FUZZ_TRACE") != nullptr) std::fprintf(stderr, "op %d arg %d -> %d\n", op, arg, status);
    checkStatus(status);
    checkRecord(handle);
  }
  checkStatus(quilDestroyEnvelope(handle));
  enableTestFormat(false);
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The initialiser of a local static runs once per process, so the library starts with the first
  // input and stays up for the rest.
  static const bool ready = [] {
    if (quilInit() != 0) std::abort();
    // The shared objects go first, since they can't be destroyed once the library has ended.
    std::atexit([] {
      releaseObjects();
      (void)quilEnd();
    });
    return true;
  }();
  (void)ready;
  runOne(data, size);
  return 0;
}
#else
#include <gtest/gtest.h>

TEST(EnvResAttributeFuzz, ReplaysSeedCorpus) {
  ASSERT_EQ(quilInit(), 0);
  int seeds = 0;
  for (const auto& [name, bytes] : readSeedCorpus("envelope_attribute_corpus")) {
    SCOPED_TRACE(name);
    // Replays every prefix and not just the whole seed, so each intermediate state is also met by
    // a destroy. Prefixes of even length end on an operation whose argument is missing.
    for (size_t n = 1; n <= bytes.size(); n++) runOne(bytes.data(), n);
    seeds++;
  }
  // Without a lower bound, an empty corpus would pass with nothing replayed.
  EXPECT_GE(seeds, 4);
  releaseObjects();
  EXPECT_EQ(quilEnd(), 0);
}
#endif

// Fuzz target for the kernel's message checks: attribute messages and record-carrying messages
// with fuzzed numbers, lengths and pointers (NULL, a low address, a good buffer, a read-only page
// and an inaccessible page) sent to fixed test objects in their low and high states. It passes
// when nothing crashes, every status is one the kernel may return, and a refused message
// reached no object. In the ordinary test build it replays its seeds.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core/kernel/acl.h"
#include "core/kernel/kernel.h"
#include "core/services/services.h"
#include "platform/platform.h"
#include "tests/fuzz/encodings_fuzz_driver.h"

namespace qv {
namespace {

// 65536 is a multiple of the usual page sizes (4096, 16384, 65536), so the page that follows
// starts on a page boundary, as mprotect needs. fuzzOne builds its message in the first 4096 bytes
// and pickPointer hands out the address behind them, which leaves 61440 writable bytes there.
inline constexpr size_t GOOD_SIZE = 65536;
// Filled once by preparePages and kept for the life of the process; a non-null good pointer marks
// the pages as ready.
struct Pages {
  uint8_t* good = nullptr;
  uint8_t* readOnly = nullptr;
  uint8_t* noAccess = nullptr;
  size_t pageSize = 4096;
};
Pages pages;
// Never reset. Setup messages may raise it too, so fuzzOne compares it before and after its one
// send and ignores the absolute value.
int32_t deliveries = 0;  // messages that reached a test object

// Accepts whatever it is sent, so an error seen by the sender comes from the kernel and not from
// the object. Teardown messages are left out of the count.
int32_t objectFunction(void*, int32_t message, void*, int32_t) {
  if (message != MSG_DESTROY) deliveries++;
  return QUIL_OK;
}
int32_t deviceFunction(void*, int32_t message, void*, int32_t) {
  if (message != MSG_DESTROY) deliveries++;
  return QUIL_OK;
}

struct TargetSpec {
  int32_t type, subtype;
  bool high;
};
// Entry i describes targets[i], and an input's first byte picks the entry modulo 12: byte 13 gives
// entry 1, the high conventional context. Inserting or reordering rows changes what existing seeds
// test.
constexpr TargetSpec targetSpecs[] = {
    {OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, false},
    {OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, true},
    {OBJTYPE_CONTEXT, SUBTYPE_CTX_PKC, true},
    {OBJTYPE_CONTEXT, SUBTYPE_CTX_HASH, true},
    {OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CERT, false},
    {OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CERT, true},
    {OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CRMFREQ, true},
    {OBJTYPE_ENVELOPE, SUBTYPE_ENV_DEENV, false},
    {OBJTYPE_KEYSET, SUBTYPE_KEYSET_FILE, false},
    {OBJTYPE_KEYSET, SUBTYPE_KEYSET_DBMS_STORE, true},
    {OBJTYPE_DEVICE, SUBTYPE_DEV_PKCS11, true},
    {OBJTYPE_SESSION, SUBTYPE_SESSION_SSL, false},
};
constexpr int32_t TARGET_COUNT = static_cast<int32_t>(std::size(targetSpecs));
int32_t targets[TARGET_COUNT];

// Picked by an input's second byte modulo 17. A message outside the attribute range is sent with a
// record, so a new one needs the right case in placePointers, whose default assumes a KeyMgmtInfo.
constexpr int32_t fuzzedMessages[] = {MSG_GET_ATTRIBUTE,
                                      MSG_GET_ATTRIBUTE_STRING,
                                      MSG_SET_ATTRIBUTE,
                                      MSG_SET_ATTRIBUTE_STRING,
                                      MSG_DELETE_ATTRIBUTE,
                                      MSG_DEV_EXPORT,
                                      MSG_DEV_IMPORT,
                                      MSG_DEV_SIGN,
                                      MSG_DEV_SIG_CHECK,
                                      MSG_DEV_DERIVE,
                                      MSG_DEV_KDF,
                                      MSG_KEY_GET_KEY,
                                      MSG_KEY_SET_KEY,
                                      MSG_KEY_DELETE_KEY,
                                      MSG_KEY_GET_FIRST_CERT,
                                      MSG_KEY_GET_NEXT_CERT,
                                      MSG_KEY_CERT_MGMT};

[[nodiscard]] bool preparePages() {
  if (pages.good != nullptr) return true;
  pages.pageSize = static_cast<size_t>(platform::pageSize());
  // One mapping keeps the three regions adjacent: a write running off the good buffer faults on
  // the read-only page, and a read running off that page faults on the inaccessible one.
  void* block = mmap(nullptr, GOOD_SIZE + 2 * pages.pageSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return false;
  pages.good = static_cast<uint8_t*>(block);
  pages.readOnly = pages.good + GOOD_SIZE;
  pages.noAccess = pages.readOnly + pages.pageSize;
  // Must come before the mprotect call below, after which a write here would fault.
  std::memset(pages.readOnly, 0x41, pages.pageSize);
  return mprotect(pages.readOnly, pages.pageSize, PROT_READ) == 0 &&
         mprotect(pages.noAccess, pages.pageSize, PROT_NONE) == 0;
}

// Returns the new handle or a negative status, so callers can test the result with one comparison.
// Only the three context subtypes named below get action permissions; other objects get 0.
[[nodiscard]] int32_t createObject(int32_t type, int32_t subtype, int32_t owner) {
  int32_t handle = -1;
  void* data = nullptr;
  const int32_t permissions = (subtype == SUBTYPE_CTX_CONV)   ? ACTION_PERM_MASK_CONV
                              : (subtype == SUBTYPE_CTX_PKC)  ? ACTION_PERM_MASK_PKC
                              : (subtype == SUBTYPE_CTX_HASH) ? ACTION_PERM_MASK_HASH
                                                              : 0;
  const int32_t status =
      krnlCreateObject(&handle, &data, 1024, type, subtype, 0, owner, permissions,
                       type == OBJTYPE_DEVICE ? deviceFunction : objectFunction);
  if (statusError(status)) return status;
  int32_t zero = 0;
  // The attribute's value travels by pointer, hence the variable. A refusal here turns the whole
  // creation into an error, although the object exists by then.
  return statusOK(
             krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &zero, QUIL_IATTR_STATUS))
             ? handle
             : QUIL_ERROR_INTERNAL;
}

// A bare kernel with a stand-in system device and default user, and the targets.
[[nodiscard]] bool startKernel() {
  if (krnlBeginInit() != QUIL_OK) return false;
  // The && fixes the order: the device comes first because it owns the user, and both must land on
  // the handles the kernel reserves for them.
  const bool systemObjects =
      createObject(OBJTYPE_DEVICE, SUBTYPE_DEV_SYSTEM, QUIL_UNUSED) == SYSTEM_DEVICE_HANDLE &&
      createObject(OBJTYPE_USER, SUBTYPE_USER_NORMAL, SYSTEM_DEVICE_HANDLE) == DEFAULT_USER_HANDLE;
  krnlCompleteInit();
  if (!systemObjects) return false;
  for (int32_t i = 0; i < TARGET_COUNT; i++) {
    const TargetSpec& spec = targetSpecs[i];
    targets[i] = createObject(spec.type, spec.subtype, DEFAULT_USER_HANDLE);
    if (targets[i] < 0) return false;
    // The high-state move applies to some rows, but the internal mark is cleared on all of them,
    // because fuzzOne also sends messages in their external form.
    int32_t unused = QUIL_UNUSED, no = FALSE_WORD;
    if ((spec.high && krnlSendMessage(targets[i], internalMessage(MSG_SET_ATTRIBUTE), &unused,
                                      QUIL_IATTR_INITIALISED) != QUIL_OK) ||
        krnlSendMessage(targets[i], internalMessage(MSG_SET_ATTRIBUTE), &no, QUIL_IATTR_INTERNAL) !=
            QUIL_OK) {
      return false;
    }
  }
  return true;
}

// The three steps must run in this order, and a refused first step ends the teardown. Afterwards
// the handles in targets are stale until startKernel fills them again.
void stopKernel() {
  if (krnlBeginShutdown() != QUIL_OK) return;
  (void)destroyObjects();
  (void)krnlCompleteShutdown();
}

// Ends with abort, which libFuzzer records as a crash together with the input that caused it; the
// printed numbers identify the message.
[[noreturn]] void fail(const char* what, int32_t target, int32_t message, int32_t value,
                       int32_t status) {
  std::fprintf(stderr, "kernel_checks: %s (object %d, message %d, value %d, status %d)\n", what,
               target, message, value, status);
  std::abort();
}

// Takes -1 to -50, the argument errors from QUIL_ARGERROR_OBJECT down to QUIL_ARGERROR_NUM2, and
// two single codes. Thus -16 passes.
[[nodiscard]] bool isKernelStatus(int32_t status) {
  return status == QUIL_OK || (status <= -1 && status >= -50) ||
         (status <= QUIL_ARGERROR_OBJECT && status >= QUIL_ARGERROR_NUM2) ||
         status == QUIL_STATUS_SPECIAL;
}

// Reads fuzz bytes, zero past the end.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t offset = 0;
  // Running dry yields zeros instead of failing, so any input is usable: an empty one sends the
  // first message in the table, with attribute 0, to the first target.
  uint8_t byte() { return offset < size ? data[offset++] : 0; }
  // Least significant byte first: 01 02 00 00 gives 513. The sum is built unsigned so that
  // shifting into the top bit is well defined.
  int32_t word() {
    uint32_t value = 0;
    for (int i = 0; i < 4; i++) value |= static_cast<uint32_t>(byte()) << (8 * i);
    return static_cast<int32_t>(value);
  }
};

void* pickPointer(uint8_t choice) {
  switch (choice % 5) {
    case 0:
      return nullptr;
    case 1:
      // Not null, so a plain null test does not catch it.
      return reinterpret_cast<void*>(0x1000);
    case 2:
      // Lies behind the scratch area, so data reached through this pointer does not overlap the
      // message itself.
      return pages.good + 4096;
    case 3:
      return pages.readOnly;
    default:
      return pages.noAccess;
  }
}

// Overwrites every pointer field of the record the message carries with a drawn pointer.
void placePointers(int32_t messageNo, uint8_t* record, Reader& in) {
  // Uses one input byte for each pointer, so the order of the put calls below is part of the input
  // format. Copying bytes avoids any alignment demand on the record.
  const auto put = [&](size_t offset) {
    void* pointer = pickPointer(in.byte());
    std::memcpy(record + offset, &pointer, sizeof(pointer));
  };
  switch (messageNo) {
    case MSG_DEV_EXPORT:
    case MSG_DEV_IMPORT:
      put(offsetof(MechanismWrapInfo, wrappedData));
      put(offsetof(MechanismWrapInfo, keyData));
      break;
    case MSG_DEV_SIGN:
    case MSG_DEV_SIG_CHECK:
      put(offsetof(MechanismSignInfo, signature));
      break;
    case MSG_DEV_DERIVE:
      put(offsetof(MechanismDeriveInfo, dataOut));
      put(offsetof(MechanismDeriveInfo, dataIn));
      put(offsetof(MechanismDeriveInfo, salt));
      break;
    case MSG_DEV_KDF:
      put(offsetof(MechanismKdfInfo, salt));
      break;
    case MSG_KEY_CERT_MGMT:
      break;
    default:
      put(offsetof(KeyMgmtInfo, keyID));
      put(offsetof(KeyMgmtInfo, auxInfo));
      break;
  }
}

// One input: target, message, form, pointer choices, attribute or value, length, record bytes.
void fuzzOne(const uint8_t* data, size_t size) {
  Reader in{data, size};
  const int32_t target = targets[in.byte() % TARGET_COUNT];
  const int32_t messageNo = fuzzedMessages[in.byte() % std::size(fuzzedMessages)];
  // Bit 0 selects the internal form, bit 1 the string form of a numeric attribute message, and the
  // bits from 2 up a pointer. With 0xE1 the message is internal and its data pointer is replaced:
  // 0xE1 >> 2 is 56, and 56 % 5 is 1, the low address.
  const uint8_t form = in.byte();
  const bool internal = (form & 1) != 0;
  // Read in its own statement because the operands of | have no fixed evaluation order. Bytes 88
  // 13 (hex) give 5000; the modulo keeps the result within 0 to 9000.
  const uint16_t low = in.byte();
  const int32_t attribute = static_cast<int32_t>((low | (in.byte() << 8)) % 9001);
  const int32_t value = in.word();
  // Drawn even when unused, so record bytes start at input offset 13 for each message. It can be
  // negative or far larger than the buffer it is paired with.
  const int32_t length = in.word();
  uint8_t* scratch = pages.good;
  // The pages outlive each input, so without this a message could carry bytes left by the previous
  // one.
  std::memset(scratch, 0, 4096);
  void* messageData = nullptr;
  int32_t messageValue = attribute;
  // Relies on the attribute messages being numbered consecutively from get to delete.
  if (messageNo >= MSG_GET_ATTRIBUTE && messageNo <= MSG_DELETE_ATTRIBUTE) {
    const bool stringForm = messageNo == MSG_GET_ATTRIBUTE_STRING ||
                            messageNo == MSG_SET_ATTRIBUTE_STRING || (form & 2) != 0;
    if (stringForm) {
      auto* msgData = reinterpret_cast<MessageData*>(scratch);
      msgData->data = pickPointer(form >> 2);
      msgData->length = length;
      messageData = msgData;
    } else {
      std::memcpy(scratch, &value, sizeof(value));
      messageData = scratch;
    }
    // Now and then the data pointer itself is a bad one.
    if ((form & 0xE0) == 0xE0) messageData = pickPointer(form >> 2);
  } else {
    // The record's words come from the input, then its pointers are drawn.
    for (size_t i = 0; i < 64; i++) scratch[i] = in.byte();
    // Must follow the copy, or raw input bytes would stay in the pointer fields as wild addresses.
    placePointers(messageNo, scratch, in);
    messageData = scratch;
    // The remainder keeps its sign, so the range is -31 to 31; -33 becomes -1.
    messageValue = value % 32;
  }
  const int32_t before = deliveries;
  const int32_t status = krnlSendMessage(target, internal ? internalMessage(messageNo) : messageNo,
                                         messageData, messageValue);
  if (!isKernelStatus(status)) fail("not a kernel status", target, messageNo, messageValue, status);
  // A refusal reaches no object; only the steps after delivery may still fail, with -16.
  if (status != QUIL_OK && deliveries != before && status != QUIL_ERROR_INTERNAL) {
    fail("a refused message reached its object", target, messageNo, messageValue, status);
  }
}

// Starts a fresh kernel for each input, so an object changed by one message cannot influence the
// next and a finding can be replayed alone.
void fuzzWithKernel(const uint8_t* data, size_t size) {
  if (!preparePages() || !startKernel()) fail("no kernel", 0, 0, 0, 0);
  fuzzOne(data, size);
  stopKernel();
}

}  // namespace
}  // namespace qv

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzzWithKernel(data, size);
  return 0;
}
#else
// A violated check aborts the process through fail; the expectation here concerns just the
// replay's own result.
TEST(FuzzKernelChecks, ReplaysSeedCorpus) {
  EXPECT_GT(replayCorpus("kernel_checks_corpus", qv::fuzzWithKernel), 0);
}
#endif

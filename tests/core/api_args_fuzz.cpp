// Fuzz target for the exported interface's argument checks: every export called with integers and
// pointers drawn from the hostile set (bad handles, length bounds, NULL, a low address, read-only
// and inaccessible pages, a buffer ending on an inaccessible page, blank, short, long and
// unterminated strings) or taken raw from the input. It passes when nothing crashes and every
// result is 0 or a public status. In the ordinary test build it replays its seeds.
//
// Input: byte 0 picks the export; bytes 1..5 choose its integer arguments in parameter order (an
// index into the integer set, or 0xFF for a raw 32-bit integer taken from the end of the input),
// bytes 6..8 its pointer arguments (an index into the pointer set).
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "quilvane.h"
#include "tests/public_status.h"
#include "tests/fuzz/encodings_fuzz_driver.h"

namespace {

constexpr int32_t kInts[] = {0, 1, 2, 5, 1023, 1024, -1, INT_MIN, INT_MAX, QUIL_UNUSED,
                             QUIL_USE_DEFAULT, 255, 256, 0x7FEFFFFE, 0x7FEFFFFF, 0xFFFFFFE,
                             0xFFFFFFF, 16, 80, 8, 101, 203, 205, 1000, 1012, 1014, 7005,
                             QUIL_RANDOM_FASTPOLL, -302, 3, 4, 13, 17, 20};

enum PointerKind : int32_t { NUL, LOW, GOOD, READONLY, NOACCESS, EDGE, BLANK, ONE, NAME1023,
                             NAME1024, UNTERMINATED, POINTER_KINDS };

struct Memory {
  unsigned char* good = nullptr;      // 64 KiB, writable
  unsigned char* readOnly = nullptr;  // one page, then a guard
  unsigned char* noAccess = nullptr;  // one page
  unsigned char* edge = nullptr;      // 16 bytes before an inaccessible page
  char* name1023 = nullptr;
  char* name1024 = nullptr;
  char* blank = nullptr;  // "    "
  char* one = nullptr;    // "a"
  bool ready = false;
};
Memory memory;

void require(bool condition) {
  if (!condition) std::abort();
}

unsigned char* mapPages(size_t size, int protection) {
  void* p = mmap(nullptr, size, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  require(p != MAP_FAILED);
  return static_cast<unsigned char*>(p);
}

// Writable pages followed by an inaccessible one, so a length beyond the buffer is caught by the
// probe instead of reaching whatever lies next to it.
unsigned char* mapGuarded(size_t size, size_t page) {
  const size_t rounded = (size + page - 1) / page * page;
  unsigned char* p = mapPages(rounded + page, PROT_READ | PROT_WRITE);
  require(mprotect(p + rounded, page, PROT_NONE) == 0);
  return p;
}

void setUp() {
  if (memory.ready) return;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  memory.good = mapGuarded(65536, page);
  // Read-only too ends at a guard: memory mapped next to it (the sanitizer's own, say) would
  // pass the probe and turn a long length into a read of someone else's bytes.
  memory.readOnly = mapGuarded(page, page);
  require(mprotect(memory.readOnly, page, PROT_READ) == 0);
  memory.noAccess = mapPages(page, PROT_NONE);
  unsigned char* twoPages = mapPages(2 * page, PROT_READ | PROT_WRITE);
  std::memset(twoPages, 'u', page);  // text without an end
  require(mprotect(twoPages + page, page, PROT_NONE) == 0);
  memory.edge = twoPages + page - 16;
  memory.name1023 = reinterpret_cast<char*>(mapGuarded(1024, page));
  memory.name1024 = reinterpret_cast<char*>(mapGuarded(1025, page));
  // Short texts end just before a guard page, so a length beyond them is refused.
  memory.blank = reinterpret_cast<char*>(mapGuarded(page, page)) + page - 5;
  std::memcpy(memory.blank, "    ", 5);
  memory.one = reinterpret_cast<char*>(mapGuarded(page, page)) + page - 2;
  std::memcpy(memory.one, "a", 2);
  std::memset(memory.name1023, 'k', 1023);
  std::memset(memory.name1024, 'k', 1024);
  memory.ready = true;
}

void* pointerOf(int32_t kind) {
  switch (kind) {
    case LOW: return reinterpret_cast<void*>(static_cast<uintptr_t>(0x1000));
    case GOOD: return memory.good;
    case READONLY: return memory.readOnly;
    case NOACCESS: return memory.noAccess;
    case EDGE: return memory.edge;
    case BLANK: return memory.blank;
    case ONE: return memory.one;
    case NAME1023: return memory.name1023;
    case NAME1024: return memory.name1024;
    case UNTERMINATED: return memory.edge;
    default: return nullptr;
  }
}

// The decoded arguments; each export takes its integers from n and its pointers from p, in order.
struct Args {
  int32_t n[5];
  void* p[3];
};

Args decode(const uint8_t* data, size_t size) {
  Args args = {};
  size_t raw = 9;
  for (size_t i = 0; i < 5; i++) {
    const uint8_t selector = 1 + i < size ? data[1 + i] : 0;
    if (selector != 0xFF || raw + 4 > size) {
      args.n[i] = kInts[selector % std::size(kInts)];
      continue;
    }
    uint32_t value = 0;
    for (size_t k = 0; k < 4; k++) value = (value << 8) | data[raw++];
    args.n[i] = static_cast<int32_t>(value);
  }
  for (size_t i = 0; i < 3; i++) {
    args.p[i] = pointerOf(6 + i < size ? data[6 + i] % POINTER_KINDS : NUL);
  }
  return args;
}

// An object a call created is released again, wherever its handle went: the output slot may be
// any writable kind, so every application handle is swept (internal ones refuse the call).
void releaseCreated(int status) {
  if (status != 0) return;
  for (int handle = 2; handle < 1024; handle++) (void)quilDestroyObject(handle);
}

int callExport(uint8_t selector, const Args& a) {
  const int32_t* n = a.n;
  // A C caller's int pointers are aligned: a misaligned one would be the caller's own fault.
  const auto aligned = [&](int32_t i) {
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(a.p[i]) & ~uintptr_t{3});
  };
  auto out = [&](int32_t i) { return static_cast<int*>(aligned(i)); };
  auto text = [&](int32_t i) { return static_cast<const char*>(a.p[i]); };
  auto info = [&](int32_t i) { return static_cast<QueryCapabilityInfo*>(aligned(i)); };
  switch (selector % 46) {
    case 0: return quilInit();
    case 1: return quilEnd();
    case 2: return quilCreateContext(out(0), n[0], n[1]);
    case 3: return quilDeviceCreateContext(n[0], out(0), n[1]);
    case 4: return quilCreateCert(out(0), n[0], n[1]);
    case 5: return quilDeviceOpen(out(0), n[0], n[1], text(1));
    case 6: return quilCreateEnvelope(out(0), n[0], n[1]);
    case 7:
      // Never ask for a keyset to be created in the working folder.
      return quilKeysetOpen(out(0), n[0], n[1], text(1), n[2] == QUIL_KEYOPT_CREATE ? 3 : n[2]);
    case 8: return quilCreateSession(out(0), n[0], n[1]);
    case 9: return quilLogin(out(0), text(1), text(2));
    case 10: return quilDestroyObject(n[0]);
    case 11: return quilDestroyCert(n[0]);
    case 12: return quilDestroyContext(n[0]);
    case 13: return quilDestroyEnvelope(n[0]);
    case 14: return quilDeviceClose(n[0]);
    case 15: return quilKeysetClose(n[0]);
    case 16: return quilDestroySession(n[0]);
    case 17: return quilLogout(n[0]);
    case 18: return quilGetAttribute(n[0], n[1], out(0));
    case 19: return quilGetAttributeString(n[0], n[1], a.p[0], out(1));
    case 20: return quilSetAttribute(n[0], n[1], n[2]);
    case 21: return quilSetAttributeString(n[0], n[1], a.p[0], n[2]);
    case 22: return quilDeleteAttribute(n[0], n[1]);
    case 23: return quilGenerateKey(n[0]);
    case 24: return quilEncrypt(n[0], a.p[0], n[1]);
    case 25: return quilDecrypt(n[0], a.p[0], n[1]);
    case 26: return quilSignCert(n[0], n[1]);
    case 27: return quilCheckCert(n[0], n[1]);
    case 28: return quilImportCert(a.p[0], n[0], n[1], out(1));
    case 29: return quilExportCert(a.p[0], n[0], out(1), n[1], n[2]);
    case 30: return quilCAAddItem(n[0], n[1]);
    case 31: return quilCAGetItem(n[0], out(0), n[1], n[2], text(1));
    case 32: return quilCADeleteItem(n[0], n[1], n[2], text(0));
    case 33: return quilCACertManagement(out(0), n[0], n[1], n[2], n[3]);
    case 34: return quilGetPublicKey(n[0], out(0), n[1], text(1));
    case 35: return quilGetPrivateKey(n[0], out(0), n[1], text(1), text(2));
    case 36: return quilGetKey(n[0], out(0), n[1], text(1), text(2));
    case 37: return quilAddPublicKey(n[0], n[1]);
    case 38: return quilAddPrivateKey(n[0], n[1], text(0));
    case 39: return quilDeleteKey(n[0], n[1], text(0));
    case 40: return quilPushData(n[0], a.p[0], n[1], out(1));
    case 41: return quilPopData(n[0], a.p[0], n[1], out(1));
    case 42: return quilFlushData(n[0]);
    case 43: return quilQueryCapability(n[0], info(0));
    case 44: return quilDeviceQueryCapability(n[0], n[1], info(0));
    default: return quilAddRandom(a.p[0], n[0]);
  }
}

void fuzzExports(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64) return;
  setUp();
  const Args args = decode(data, size);
  std::memset(memory.good, 0, sizeof(int));
  const int status = callExport(data[0], args);
  require(isPublicStatus(status));
  releaseCreated(status);
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = quilInit() == 0;
  (void)started;
  fuzzExports(data, size);
  return 0;
}
#else
// The seeds run with the library started and leave it stopped for the tests that follow.
TEST(FuzzApiArgs, ReplaysSeedCorpus) {
  ASSERT_EQ(quilInit(), 0);
  EXPECT_GT(replayCorpus("api_args_corpus", fuzzExports), 0);
  const int status = quilEnd();
  EXPECT_TRUE(status == 0 || status == QUIL_ERROR_INCOMPLETE || status == QUIL_ERROR_INTERNAL)
      << status;
}
#endif

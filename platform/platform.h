// The operating-system layer: the only code that includes operating-system headers. Everything
// else reaches the machine through these functions, so that another platform needs only this
// folder. The records below are plain bytes (zero = not yet made), so they can live in zero-filled
// static storage and be cleared with memset; their layouts are checked against the real ones in the
// .cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::platform {

// ---- System information --------------------------------------------------------------------

// Page size in bytes, and the number of processors that may run our threads.
[[nodiscard]] int32_t pageSize() noexcept;
[[nodiscard]] int32_t processorCount() noexcept;

// ---- Critical sections and condition variables ------------------------------------------------

// A recursive mutex. Made on first initCriticalSection and never destroyed afterwards (a late
// thread may still reach it), so initialising it again or "deleting" it is harmless.
struct CriticalSection {
  int32_t state;  // 0 not made, 1 being made, 2 ready
  int32_t reserved;
  alignas(8) unsigned char storage[48];
};

void initCriticalSection(CriticalSection* section) noexcept;
void enterCriticalSection(CriticalSection* section) noexcept;
void leaveCriticalSection(CriticalSection* section) noexcept;
// Leaves the mutex in place (see above): only the caller's marker says it is gone.
void deleteCriticalSection(CriticalSection* section) noexcept;

// A condition variable used with a CriticalSection that the waiting thread holds exactly once.
struct ConditionVariable {
  int32_t state;  // as for CriticalSection
  int32_t reserved;
  alignas(8) unsigned char storage[56];
};

void initConditionVariable(ConditionVariable* condition) noexcept;
void waitConditionVariable(ConditionVariable* condition, CriticalSection* section) noexcept;
void wakeAllConditionVariable(ConditionVariable* condition) noexcept;

// The kernel's hot lock: re-entrant, spins briefly before it sleeps, on a cache line of its
// own (zero-filled = free). Not for use with a ConditionVariable.
struct alignas(64) FastLock {
  uint32_t word;      // 0 free, 1 held
  int32_t depth;      // the owner's nesting
  uint64_t owner;     // the owning thread's marker, 0 for none
  uint32_t sleepers;  // waiters asleep on the word, or about to be: a release wakes only then
  unsigned char padding[44];
};

void enterFastLock(FastLock* lock) noexcept;
// Does nothing for a thread that doesn't hold it.
void leaveFastLock(FastLock* lock) noexcept;
[[nodiscard]] bool fastLockHeldByCaller(FastLock* lock) noexcept;
// In a fork child, whose only thread held it across the fork: free again.
void resetFastLockInChild(FastLock* lock) noexcept;

// ---- Threads --------------------------------------------------------------------------------

// The kernel's thread id (the operating system's thread id, unique among running threads).
using ThreadId = int64_t;
[[nodiscard]] ThreadId currentThreadId() noexcept;

struct ThreadHandle {
  uint64_t value;
  int32_t valid;  // TRUE_WORD once a thread was started into it
  int32_t reserved;
};

using ThreadEntry = void (*)(void* argument);

// Starts a thread with the default stack; false when it can't be started.
[[nodiscard]] bool createThread(ThreadEntry entry, void* argument, ThreadHandle* handle) noexcept;
// Releases the handle: waits for the thread to end (or lets it go when called by the thread
// itself) and marks the handle invalid. Call it once per started thread.
void closeThreadHandle(ThreadHandle* handle) noexcept;
// Waits up to the given time (0..86400000 ms) for the thread to end; true when it has, and the
// handle is then released as by closeThreadHandle.
[[nodiscard]] bool waitThread(ThreadHandle* handle, int32_t milliseconds) noexcept;
[[nodiscard]] bool isCurrentThread(const ThreadHandle* handle) noexcept;

// Sleeps for the given time (0..86400000 ms); returns early only for a bad time.
void sleepMilliseconds(int32_t milliseconds) noexcept;

// ---- Memory ---------------------------------------------------------------------------------

// Zero-filled heap block, or nullptr.
[[nodiscard]] void* heapAlloc(size_t size) noexcept;
void heapFree(void* block) noexcept;
// Wipes the whole heap block (as far as the allocator made it) before freeing it.
void heapFreeWiped(void* block) noexcept;
// Zeroes memory in a way the compiler may not drop.
void wipeMemory(void* data, size_t size) noexcept;

// Keeps the pages holding the range in memory (never swapped); false when the system refuses,
// which callers don't treat as an error.
[[nodiscard]] bool lockMemory(void* data, size_t size) noexcept;
void unlockMemory(void* data, size_t size) noexcept;

// Alignment for the kernel's static storage block, so that whole pages can be excluded from
// core dumps.
inline constexpr size_t STATIC_STORAGE_ALIGNMENT = 4096;
// Keeps the whole pages inside the range out of core dumps; best effort (false if refused).
[[nodiscard]] bool excludeFromCoreDumps(void* block, size_t size) noexcept;

// Probes that never crash: true when every byte of the range can be read (or written) by this
// process. Null is never valid; a length of 0 is valid for any non-null pointer. The write probe
// changes no byte, even of memory other threads are writing to at the time.
[[nodiscard]] bool isReadPtrValid(const void* data, size_t size) noexcept;
[[nodiscard]] bool isWritePtrValid(void* data, size_t size) noexcept;

// A caller's buffer that the library's entry point has probed stays probed for the calling thread
// while the scope lives, so the kernel's own probes of it (or of part of it) during the same call
// make no second system call. Scopes nest: an inner one stands in for the outer until it ends.
// Set one only after the probe succeeded, and only for the length of one library call.
class ProbedRangeScope {
 public:
  ProbedRangeScope(const void* data, size_t size, bool writable) noexcept;
  ~ProbedRangeScope();
  ProbedRangeScope(const ProbedRangeScope&) = delete;
  ProbedRangeScope& operator=(const ProbedRangeScope&) = delete;

 private:
  uintptr_t savedFirst_;
  uintptr_t savedLast_;
  uint32_t savedState_;
};

// ---- Library load and unload ------------------------------------------------------------------

// The kernel's load and unload actions. Called when the library is loaded and unloaded (or, for a
// program linked statically, at start and exit). Registering after load runs the load action at
// once, so the order of static initialisation doesn't matter.
using LibraryHook = void (*)();
void registerLibraryHooks(LibraryHook onLoad, LibraryHook onUnload) noexcept;
[[nodiscard]] bool libraryLoaded() noexcept;

// ---- Loadable modules -----------------------------------------------------------------------

// Loads a shared object. A name that isn't an absolute path is looked for in the system library
// directory only, never relative to the current directory. nullptr on failure or for a name of
// 0 or more than 259 characters.
[[nodiscard]] void* SafeLoadLibrary(const char* name) noexcept;
[[nodiscard]] void* getLibraryFunction(void* module, const char* name) noexcept;
void freeLibrary(void* module) noexcept;
// The directory SafeLoadLibrary resolves bare names in (for tests and diagnostics).
[[nodiscard]] const char* systemLibraryDirectory() noexcept;

// ---- Private access rights ------------------------------------------------------------------

// What files and folders get when they are created private to the current user.
struct SecurityAttributes {
  uint32_t fileMode;    // 0600
  uint32_t folderMode;  // 0700
};
struct AclInfo;

// nullptr for a mask <= 0 or when memory is short; free with freeACLInfo.
[[nodiscard]] AclInfo* initACLInfo(int32_t accessMask) noexcept;
[[nodiscard]] const SecurityAttributes* getACLInfo(const AclInfo* aclInfo) noexcept;
void freeACLInfo(AclInfo* aclInfo) noexcept;

// ---- Wide strings ---------------------------------------------------------------------------

// UTF-8 <-> UTF-16 (a Windows wchar_t is a UTF-16 code unit). Strict: overlong forms, encoded
// surrogates, values above U+10FFFF, truncated sequences, stray continuation bytes and lone
// surrogates are refused. Returns the number of code units (bytes) written, or -1 on bad input
// or when the result doesn't fit; nothing is written past destSize. No terminator is added.
// utf8ToUtf16 with dest nullptr and destSize 0 only counts the units.
[[nodiscard]] int32_t utf8ToUtf16(char16_t* dest, int32_t destSize, const char* source,
                                  int32_t sourceLength) noexcept;
[[nodiscard]] int32_t utf16ToUtf8(char* dest, int32_t destSize, const char16_t* source,
                                  int32_t sourceLength) noexcept;

}  // namespace qv::platform

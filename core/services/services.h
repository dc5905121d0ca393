// Small internal services every subsystem calls directly: checksums, control-flow checks, value
// maps, guarded buffers, string trimming and copying, time, system variables, pointer helpers and
// the short yield used while waiting.
#pragma once

#include <cstdint>

#include "core/common.h"

namespace qv {

// ---- Checksums and control flow --------------------------------------------------------------

// A non-negative 31-bit checksum of 1..99999 bytes (two 16-bit running sums, the top bit
// cleared). QUIL_ERROR_INTERNAL for no data, a bad length or 100000 bytes and more.
[[nodiscard]] int32_t checksumData(const void* data, int32_t dataLength) noexcept;

// Folds checkpoints into a running value: value * 32 + cp1, then * 32 + cp2 and * 32 + cp3
// where those aren't -1 (wrapping 32-bit arithmetic).
[[nodiscard]] int32_t cfiCheckSequence(int32_t value, int32_t checkpoint1, int32_t checkpoint2,
                                       int32_t checkpoint3) noexcept;

// ---- Value maps -----------------------------------------------------------------------------

// {source, target} rows ended by a row whose source is -1.
struct MapTable {
  int32_t source;
  int32_t target;
};
inline constexpr int32_t MAPTABLE_END = -1;

// Looks up value 0..16383 in a table whose row `tableSize` (1..99) is the end row. *target := 0
// first; 0 with the target, QUIL_ERROR_NOTAVAIL when absent, QUIL_ERROR_INTERNAL for bad
// arguments or a table that doesn't end where it says.
[[nodiscard]] int32_t mapValue(int32_t value, int32_t* target, const MapTable* table,
                               int32_t tableSize) noexcept;

// ---- Guarded buffers ------------------------------------------------------------------------
// Layout: 8-byte leading guard, the buffer, 8-byte trailing guard (and 8 spare bytes). Each guard
// is its own position XOR 0xAAFFAAFF, so a copied or shifted block fails the check.

inline constexpr int32_t SAFEBUFFER_GUARD_SIZE = 8;
inline constexpr int32_t SAFEBUFFER_OVERHEAD = 24;  // what safeBufferAlloc adds
inline constexpr int32_t MIN_SAFEBUFFER_ALLOC = 8192;
inline constexpr int32_t MIN_SAFEBUFFER_INIT = 256;

// A guarded heap buffer of 8192..0xFFFFFFE bytes, or nullptr.
[[nodiscard]] void* safeBufferAlloc(int32_t size) noexcept;
// Writes the guards around a buffer of 256..0xFFFFFFE bytes that has 8 spare bytes on each side.
void safeBufferInit(void* buffer, int32_t size) noexcept;
// TRUE_WORD when both guards hold (size 5..0xFFFFFFE), else FALSE_WORD.
[[nodiscard]] int32_t safeBufferCheck(const void* buffer, int32_t size) noexcept;
// Wipes and frees a buffer from safeBufferAlloc; one whose leading guard is broken stays
// allocated (freeing it could damage the heap).
void safeBufferFree(void* buffer) noexcept;

// ---- Strings --------------------------------------------------------------------------------

// Trims blanks (space, tab) at the front and blanks and NULs at the end of text of 1..16383
// characters. *start := the first non-blank (nullptr when all blanks); returns the remaining
// length, -1 for a text of blanks only, QUIL_ERROR_INTERNAL for a bad length.
[[nodiscard]] int32_t strStripWhitespace(const char** start, const char* text,
                                         int32_t length) noexcept;
[[nodiscard]] inline int32_t strStripWhitespace(char** start, char* text, int32_t length) noexcept {
  const char* constStart = nullptr;
  const int32_t result = strStripWhitespace(&constStart, text, length);
  *start = (constStart != nullptr) ? text + (constStart - text) : nullptr;
  return result;
}

// Bounded copy and append that always leave the destination terminated; return 1.
int32_t strlcpy_s(char* dest, int32_t destSize, const char* source) noexcept;
int32_t strlcat_s(char* dest, int32_t destSize, const char* source) noexcept;

// ---- Time -----------------------------------------------------------------------------------

inline constexpr int64_t MIN_TIME_VALUE = 1726444801;     // 2024-09-16 00:00:01 UTC
inline constexpr int64_t MAX_TIME_VALUE = 2081375999;     // 2035-12-15 23:59:59 UTC
inline constexpr int64_t APPROX_TIME_VALUE = 1789516800;  // 2026-09-16 00:00:00 UTC

// The system time for security decisions: 0 when the clock lies outside the valid window.
[[nodiscard]] int64_t getTime() noexcept;
// A plausible time, never 0: the test time when set, else the system time inside the window,
// else 2026-09-16 00:00:00 UTC.
[[nodiscard]] int64_t getApproxTime() noexcept;
// The time self-test's stand-in for the clock (0 = none).
void setTestTimeValue(int64_t value) noexcept;
[[nodiscard]] int64_t getTestTimeValue() noexcept;

// ---- Plausibility checks ---------------------------------------------------------------------
// These answer TRUE_WORD or FALSE_WORD.

// Key or password material of 8..16383 bytes that isn't plainly trivial: not all letters and
// digits, some adjacent bytes more than 8 apart, and a plausible spread of 2-bit groups.
[[nodiscard]] int32_t checkEntropy(const void* data, int32_t dataLength) noexcept;
// The first half of checkEntropy on its own: not all letters and digits, not a slow ramp.
[[nodiscard]] int32_t checkNontrivialKey(const void* data, int32_t dataLength) noexcept;
// A field that claims to be empty really is: length 0 and its first 8 bytes zero. NULL: FALSE.
[[nodiscard]] int32_t isEmptyData(const void* data, int32_t dataLength) noexcept;
// Whether subPtr..subPtr+subLength lies inside buffer..buffer+bufferLength (as integers).
[[nodiscard]] int32_t pointerBoundsCheck(const void* buffer, int32_t bufferLength,
                                         const void* subPtr, int32_t subLength) noexcept;
// The seven always-built-in algorithms at once; any other through a capability query to the
// system device.
[[nodiscard]] int32_t algoAvailable(int32_t algorithm) noexcept;
// Whether hash A is stronger than hash B (MD5 < SHA-1 < SHA-2 < SHAng).
[[nodiscard]] int32_t isStrongerHash(int32_t hashAlgoA, int32_t hashAlgoB) noexcept;

// ---- Hashing and comparison -------------------------------------------------------------------

// The first 16..20 bytes of the SHA-1 of 1..0xFFFFFFE bytes; zeroes for anything else.
void hashData(void* output, int32_t outputLength, const void* data, int32_t dataLength) noexcept;
// 1 (not TRUE_WORD) when the 1..16383 bytes are equal, else 0 (and for any other length). Its
// time depends only on the length: use it for MACs, tags, padding and anything secret.
[[nodiscard]] int32_t compareDataConstTime(const void* data1, const void* data2,
                                           int32_t length) noexcept;

// ---- Attribute values and name tables ---------------------------------------------------------

// Copies an attribute value of 1..16383 bytes to a caller's buffer of 1..16383 bytes (dest
// nullptr with destMaxLength 0 asks only for the length). *destLength := the length, 0 on
// failure. QUIL_ERROR_NOTFOUND for an empty value, QUIL_ERROR_OVERFLOW when it doesn't fit.
[[nodiscard]] int32_t attributeCopyParams(void* dest, int32_t destMaxLength, int32_t* destLength,
                                          const void* source, int32_t sourceLength) noexcept;
// The same for an attribute handler's string read: the record's buffer and length in, the value's
// length out (a record with no buffer asks only for the length).
struct MessageData;
[[nodiscard]] int32_t attributeCopy(MessageData* msgData, const void* source,
                                    int32_t sourceLength) noexcept;

// {value, name} rows ended by a row whose value is -1 and whose name is the table's default.
struct ObjectNameInfo {
  int32_t value;
  const char* name;
};
// The name of the first row matching the value (or the end row's); "<Internal error>" for a
// table that runs past its size.
[[nodiscard]] const char* getObjectName(const ObjectNameInfo* table, int32_t tableSize,
                                        int32_t value) noexcept;

// ---- Randomness, delays and failure throttling ------------------------------------------------

// A 15-bit value for non-cryptographic uses (delays, handle seeds): nonce bytes from the system
// device, or the time when there are none.
[[nodiscard]] int32_t getRandomInteger() noexcept;
// Burns CPU in proportion to `count` (0..32767) and returns a 15-bit value.
[[nodiscard]] int32_t merdeMerdeHash(int32_t count, int32_t seed) noexcept;
// Blurs the timing of a private-key operation: two spins of random length.
int32_t insertCryptoDelay() noexcept;
// Sleeps 5..3000 ms, then spins as insertCryptoDelay does (servers, after a failed login).
void delayRandom() noexcept;
// Records one cryptographic failure and sleeps for a time that grows with the recent failure
// rate. Call it with no kernel lock and no kernel mutex held.
void registerCryptoFailure() noexcept;

// ---- Attribute-list search and cursor ---------------------------------------------------------

// How a list's accessor moves: report this entry, or move to the previous or next one. The
// identifiers reported are those of the entry reached; 0 means "none".
enum AttrGetMove : int32_t { ATTR_CURRENT = 1, ATTR_PREV = 2, ATTR_NEXT = 3 };
using GetAttrFunction = const void* (*)(const void* attributePtr, int32_t* groupID,
                                        int32_t* attributeID, int32_t* instanceID,
                                        int32_t moveCode);

// Each walk stops at 100000 steps and answers none, so a list corrupted into a loop ends.
[[nodiscard]] const void* attributeFindStart(const void* attributePtr,
                                             GetAttrFunction getAttrFunction) noexcept;
[[nodiscard]] const void* attributeFindEnd(const void* attributePtr,
                                           GetAttrFunction getAttrFunction) noexcept;
[[nodiscard]] const void* attributeFind(const void* attributePtr, GetAttrFunction getAttrFunction,
                                        int32_t attributeID) noexcept;
// Either a group (attribute and instance 0) or an attribute with an instance (group 0).
[[nodiscard]] const void* attributeFindEx(const void* attributePtr, GetAttrFunction getAttrFunction,
                                          int32_t groupID, int32_t attributeID,
                                          int32_t instanceID) noexcept;
[[nodiscard]] const void* attributeFindNextInstance(const void* attributePtr,
                                                    GetAttrFunction getAttrFunction) noexcept;
// The new cursor position for QUIL_ATTR_GEN_CURRENT_GROUP / _CURRENT / _CURRENT_INSTANCE and a
// move QUIL_CURSOR_FIRST..QUIL_CURSOR_LAST, or none when the move isn't possible.
[[nodiscard]] const void* attributeMoveCursor(const void* currentCursor,
                                              GetAttrFunction getAttrFunction,
                                              int32_t attributeMoveType,
                                              int32_t cursorMoveType) noexcept;

// A list position kept with its complement; a broken pair reads as none.
struct DataPtr {
  uintptr_t value;
  uintptr_t check;
};
[[nodiscard]] inline DataPtr makeDataPtr(const void* pointer) noexcept {
  const auto value = reinterpret_cast<uintptr_t>(pointer);
  return DataPtr{value, ~value};
}
inline constexpr DataPtr DATAPTR_NULL{0, ~uintptr_t{0}};
[[nodiscard]] constexpr bool dataptrIsValid(DataPtr pointer) noexcept {
  return (pointer.value ^ pointer.check) == ~uintptr_t{0};
}
[[nodiscard]] inline const void* dataptrGet(DataPtr pointer) noexcept {
  return dataptrIsValid(pointer) ? reinterpret_cast<const void*>(pointer.value) : nullptr;
}
[[nodiscard]] DataPtr dataptrAttributeFind(DataPtr attributePtr, GetAttrFunction getAttrFunction,
                                           int32_t attributeID) noexcept;
[[nodiscard]] DataPtr dataptrAttributeFindEx(DataPtr attributePtr, GetAttrFunction getAttrFunction,
                                             int32_t groupID, int32_t attributeID,
                                             int32_t instanceID) noexcept;
[[nodiscard]] DataPtr dataptrAttributeFindNextInstance(DataPtr attributePtr,
                                                       GetAttrFunction getAttrFunction) noexcept;
[[nodiscard]] DataPtr dataptrAttributeMoveCursor(DataPtr currentCursor,
                                                 GetAttrFunction getAttrFunction,
                                                 int32_t attributeMoveType,
                                                 int32_t cursorMoveType) noexcept;

// ---- Dynamic buffers and the memory pool ------------------------------------------------------

inline constexpr int32_t DYNBUF_SIZE = 1024;

// Another object's variable-size value: inline up to 1024 bytes, else on the heap. Neither
// copyable nor movable, since `data` may point into the record itself.
struct DynBuf {
  void* data = nullptr;
  int32_t length = 0;
  alignas(8) unsigned char dataBuffer[DYNBUF_SIZE];

  DynBuf() noexcept = default;
  DynBuf(const DynBuf&) = delete;
  DynBuf& operator=(const DynBuf&) = delete;
};

// The string attribute of object 2..1023 (read with internal messages).
[[nodiscard]] int32_t dynCreate(DynBuf* dynBuf, int32_t objectHandle,
                                int32_t attributeType) noexcept;
// Certificate 2..1023 exported as DER (QUIL_CERTFORMAT_CERTIFICATE) or a PKCS #7 chain
// (QUIL_CERTFORMAT_CERTCHAIN).
[[nodiscard]] int32_t dynCreateCert(DynBuf* dynBuf, int32_t certHandle,
                                    int32_t formatType) noexcept;
// Wipes the value, frees a heap block, and leaves the record empty.
void dynDestroy(DynBuf* dynBuf) noexcept;

// A bump allocator over a caller's buffer of 64..16383 bytes that falls back to the heap.
struct MemPoolInfo {
  void* storage;
  int32_t storageSize;
  int32_t storagePos;
};
[[nodiscard]] int32_t initMemPool(MemPoolInfo* memPool, void* memPoolBuffer,
                                  int32_t memPoolSize) noexcept;
// 1..16380 bytes, 8-byte aligned within the pool (pointer-linked records live there).
[[nodiscard]] void* getMemPool(MemPoolInfo* memPool, int32_t size) noexcept;
// Frees a heap block; a block inside the pool stays until the pool itself goes.
void freeMemPool(MemPoolInfo* memPool, void* memblock) noexcept;

// ---- Bounded string functions -----------------------------------------------------------------
// Texts are a pointer and a length (1..16383, else QUIL_ERROR_INTERNAL); positions count from 0.
// ASCII rules whatever the locale: blanks are space and tab, printable is 0x20..0x7E.

[[nodiscard]] int32_t strFindCh(const char* text, int32_t length, int32_t findCh) noexcept;
// Case-insensitive (ASCII); -1 when absent or longer than the text.
[[nodiscard]] int32_t strFindStr(const char* text, int32_t length, const char* findString,
                                 int32_t findStringLength) noexcept;
// The first non-blank, or -1 for blanks only.
[[nodiscard]] int32_t strSkipWhitespace(const char* text, int32_t length) noexcept;
// The first blank, the length when there is none, -1 when the text begins with one.
[[nodiscard]] int32_t strSkipNonWhitespace(const char* text, int32_t length) noexcept;
// strStripWhitespace of text[offset..totalLength); -1 when nothing follows the offset.
[[nodiscard]] int32_t strExtract(const char** newStringPtr, const char* text, int32_t startOffset,
                                 int32_t totalLength) noexcept;
// A decimal of 1..7 digits within minValue..maxValue; QUIL_ERROR_BADDATA otherwise (*value 0).
[[nodiscard]] int32_t strGetNumeric(const char* text, int32_t length, int32_t* numericValue,
                                    int32_t minValue, int32_t maxValue) noexcept;
// A hex value within minValue..maxValue, with no more digits than maxValue needs (at most 5).
[[nodiscard]] int32_t strGetHex(const char* text, int32_t length, int32_t* numericValue,
                                int32_t minValue, int32_t maxValue) noexcept;
[[nodiscard]] int32_t strIsPrintable(const char* text, int32_t length) noexcept;
// Makes caller or peer text safe for an error message in place: unprintables become '.', and a
// text that doesn't fit is cut and marked "[...]". Always NUL-terminated inside the buffer.
// "(Internal error)" for bad sizes.
[[nodiscard]] const char* sanitiseString(char* string, int32_t stringMaxLength,
                                         int32_t stringLength) noexcept;
// UTF-8 to UTF-16 code units and back, never through the locale. count is the number of source
// units (1..destSize); conversion ends at a NUL. 0 with *convertedCount, or -1 for bad sizes,
// invalid input, an empty result or one that doesn't fit. The result is terminated when room
// remains. mbstowcs_s with dest nullptr and destSize 0 only counts (count 1..16383).
[[nodiscard]] int32_t mbstowcs_s(int32_t* convertedCount, char16_t* dest, int32_t destSize,
                                 const char* source, int32_t count) noexcept;
[[nodiscard]] int32_t wcstombs_s(int32_t* convertedCount, char* dest, int32_t destSize,
                                 const char16_t* source, int32_t count) noexcept;

// ---- Reliable time and time-out timers --------------------------------------------------------

// The time of the object's device (or the system device's), 0 when none answers plausibly or the
// handle is bad. Object 0 or 2..1023.
[[nodiscard]] int64_t getReliableTime(int32_t objectHandle) noexcept;

// A monotonic time-out that survives jumps of the system clock. Held by its owner's record.
struct MonoTimer {
  int64_t expiryTime;
  int64_t timeoutLength;
  int64_t secondsLeft;
};
// 0..0x7FEFFFFE seconds: 0, or QUIL_ERROR_INTERNAL.
[[nodiscard]] int32_t setMonoTimer(MonoTimer* timer, int32_t duration) noexcept;
void extendMonoTimer(MonoTimer* timer, int32_t duration) noexcept;
// TRUE_WORD when the timer expires within `timeLeft` seconds, has expired or is inconsistent.
[[nodiscard]] int32_t checkMonoTimerExpiryImminent(MonoTimer* timer, int32_t timeLeft) noexcept;
[[nodiscard]] int32_t checkMonoTimerExpired(MonoTimer* timer) noexcept;

// ---- Start-up self-tests of this folder (0 = pass, else QUIL_ERROR_FAILED) ----------------------

[[nodiscard]] int32_t testIntString() noexcept;
[[nodiscard]] int32_t testIntTime() noexcept;

// ---- System variables, pointers, yielding ---------------------------------------------------

enum SystemVariable : int32_t {
  SYSVAR_NONE = 0,
  SYSVAR_HWFEATURES = 1,  // processor features (not used by the library)
  SYSVAR_PAGESIZE = 2,
  SYSVAR_LAST = 3
};

// Clears and fills the system variables; returns 0.
[[nodiscard]] int32_t initSysVars() noexcept;
// The variable's value, or QUIL_ERROR_INTERNAL for another index.
[[nodiscard]] int32_t getSysVar(SystemVariable variable) noexcept;

// The pointer rounded up to a power-of-two alignment.
[[nodiscard]] void* ptr_align(const void* pointer, int32_t alignment) noexcept;
// The distance between two pointers, or -1 when it is 0x7FEFFFFF or more.
[[nodiscard]] int32_t ptr_diff(const void* pointer1, const void* pointer2) noexcept;

// Sleeps briefly between attempts on a busy object: 1 ms on one processor, 10 ms on several.
void threadYield() noexcept;
// How long threadYield sleeps: 1 ms on a one-processor machine, else 10 ms.
[[nodiscard]] int32_t threadYieldMilliseconds() noexcept;

}  // namespace qv

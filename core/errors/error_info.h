// Extended error information: the one-line explanation every object (stream, connection) keeps
// beside its status, the retExt family that fills it, and the name tables for statuses,
// algorithms and key-ID types.
//
// Caller or peer text always goes in as an argument under "%s", never as the format: every
// member carries a printf format attribute, so -Wformat=2 refuses a non-literal format.
#pragma once

#include <cstdint>

#include "core/common.h"

namespace qv {

inline constexpr int32_t MAX_ERRMSG_SIZE = 512;        // characters kept at most
inline constexpr int32_t ERRORINFO_BUFFER_SIZE = 520;  // text area with its terminator

struct ErrorInfo {
  char errorString[ERRORINFO_BUFFER_SIZE];  // NUL-terminated when shorter than 512
  int32_t errorStringLength;                // 0 (no text) .. 512
};

// Stored whenever a text can't be recorded faithfully (35 characters).
inline constexpr char ERRORINFO_REPLACEMENT_TEXT[] = "(Couldn't record error information)";
inline constexpr int32_t ERRORINFO_REPLACEMENT_LENGTH = 35;
static_assert(sizeof(ERRORINFO_REPLACEMENT_TEXT) - 1 == ERRORINFO_REPLACEMENT_LENGTH);

// ---- Plain record operations ----------------------------------------------------------------

void clearErrorString(ErrorInfo* errorInfo) noexcept;
// Empties the record, then stores a text of 1..512 characters, else the replacement text.
void setErrorString(ErrorInfo* errorInfo, const char* string, int32_t stringLength) noexcept;
// Empties the destination; copies a source of 1..512 characters, the replacement text for a
// longer one, nothing for an empty one.
void copyErrorInfo(ErrorInfo* dest, const ErrorInfo* source) noexcept;
// Empties the record and fills it with the extended error text of object 1..1023 (internal read
// of QUIL_ATTR_GEN_ERRORMESSAGE). 0, the read's status, or QUIL_ERROR_INTERNAL for a bad handle
// or a text length outside 1..511.
[[nodiscard]] int32_t readErrorInfo(ErrorInfo* errorInfo, int32_t objectHandle) noexcept;

// ---- The retExt family ------------------------------------------------------------------------
// Each returns the status to hand back to the caller: argument statuses (-105..-100) become
// QUIL_ERROR_FAILED (except in retExtArgFn), a status >= 0 is a programming error and becomes
// QUIL_ERROR_INTERNAL.

// Records the formatted text (status >= 0: records nothing).
[[nodiscard]] int32_t retExtFn(int32_t status, ErrorInfo* errorInfo, const char* format,
                               ...) noexcept __attribute__((format(printf, 3, 4)));
// As retExtFn, but argument statuses are returned unchanged.
[[nodiscard]] int32_t retExtArgFn(int32_t status, ErrorInfo* errorInfo, const char* format,
                                  ...) noexcept __attribute__((format(printf, 3, 4)));
// As retExtFn, then appends ". Additional information: " and the extended text of the object
// when it fits. QUIL_ERROR_INTERNAL also for a bad handle (nothing recorded) or a formatted text
// of exactly 512 characters.
[[nodiscard]] int32_t retExtObjFn(int32_t status, ErrorInfo* errorInfo, int32_t objectHandle,
                                  const char* format, ...) noexcept
    __attribute__((format(printf, 4, 5)));
// As retExtFn, then appends `string` (1..511 bytes) unchanged when the sum stays within 503.
// The bytes go in as they are: peer text must pass through sanitiseString first.
[[nodiscard]] int32_t retExtStrFn(int32_t status, ErrorInfo* errorInfo, const char* string,
                                  int32_t stringLength, const char* format, ...) noexcept
    __attribute__((format(printf, 5, 6)));
// Formats the new text, then appends the text of `otherErrorInfo` (or "(No additional
// information)") when the sum stays within 503. Records the text even for a status >= 0.
[[nodiscard]] int32_t retExtErrFn(int32_t status, ErrorInfo* errorInfo,
                                  const ErrorInfo* otherErrorInfo, const char* format, ...) noexcept
    __attribute__((format(printf, 4, 5)));
// Keeps the text already in the record and appends the newly formatted one when the sum stays
// below 504.
[[nodiscard]] int32_t retExtErrAltFn(int32_t status, ErrorInfo* errorInfo, const char* format,
                                     ...) noexcept __attribute__((format(printf, 3, 4)));

// Early returns that record extended error text: retExt(status, errorInfo, format, ...).
#define retExt(status, ...) return ::qv::retExtFn((status), __VA_ARGS__)
#define retExtArg(status, ...) return ::qv::retExtArgFn((status), __VA_ARGS__)

// ---- Names ----------------------------------------------------------------------------------

// Rows of a name table, ended by rows with value 0.
struct DescriptionMap {
  int32_t value;
  const char* description;
};

// Never fail; "<<<Unknown>>>" for anything without a row.
[[nodiscard]] const char* getStatusName(int32_t status) noexcept;
[[nodiscard]] const char* getAlgoName(int32_t algorithm) noexcept;
[[nodiscard]] const char* getKeyIDName(int32_t keyIDType) noexcept;

// Writes "01 02 03 04...FC FD FE FF" (the first and last four bytes) into a zeroed buffer of
// 32..16384 bytes for data of 8..16384 bytes; writes nothing for sizes out of range.
void formatFingerprint(char* buffer, int32_t bufferSize, const void* data,
                       int32_t dataLength) noexcept;

}  // namespace qv

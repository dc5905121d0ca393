// Private to core/errors (and its tests): the formatter and append rules behind the retExt family.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/errors/error_info.h"

namespace qv::errors_detail {

// Empties the record and formats into it; false (replacement text stored) unless the text is
// 1..512 characters.
[[nodiscard]] bool formatErrorString(ErrorInfo* errorInfo, const char* format,
                                     va_list arguments) noexcept
    __attribute__((format(printf, 2, 0)));

// The status a retExt member hands back: >= 0 becomes QUIL_ERROR_INTERNAL, argument statuses
// become QUIL_ERROR_FAILED unless they are kept.
[[nodiscard]] int32_t mapRetExtStatus(int32_t status, bool keepArgErrors) noexcept;

// Appends `length` bytes when the record's length plus `length` stays within `maxTotal`.
void appendIfFits(ErrorInfo* errorInfo, const char* text, int32_t length,
                  int32_t maxTotal) noexcept;

// The object-text rule of retExtObjFn: the separator and the object's text as far as they fit.
void appendObjectErrorText(ErrorInfo* errorInfo, const ErrorInfo* objectErrorInfo) noexcept;

}  // namespace qv::errors_detail

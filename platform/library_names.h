// Libraries that callers name as they are called on Windows, and the shared object that stands
// in for each one here.
#pragma once

namespace qv::platform {

// The shared object for a Windows library name (matched regardless of case), or null when there
// is no counterpart. The result is a bare name for SafeLoadLibrary.
[[nodiscard]] const char* nativeLibraryName(const char* windowsName) noexcept;

}  // namespace qv::platform

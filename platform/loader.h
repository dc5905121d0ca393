// Binding a shared library by name at run time. The calls keep the shape of the Windows loader
// (LoadLibraryW, GetProcAddress, FreeLibrary, GetLastError) and report the error numbers a Windows
// user would see for the same failure, so a caller and its tests read the same on both systems.
#pragma once

#include <cstdint>

namespace qv::platform {

// A loaded library; only these functions look inside it.
struct Library;

// An entry point as found; cast it to the entry point's own type before calling it.
using EntryPoint = void (*)();

// The Windows error numbers getLoaderError reports (named after ERROR_ACCESS_DENIED and so on;
// those names are macros on Windows, hence the prefix).
inline constexpr uint32_t LOADER_ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr uint32_t LOADER_ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t LOADER_ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t LOADER_ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t LOADER_ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t LOADER_ERROR_INVALID_NAME = 123;
inline constexpr uint32_t LOADER_ERROR_MOD_NOT_FOUND = 126;
inline constexpr uint32_t LOADER_ERROR_PROC_NOT_FOUND = 127;
inline constexpr uint32_t LOADER_ERROR_BAD_EXE_FORMAT = 193;
inline constexpr uint32_t LOADER_ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr uint32_t LOADER_ERROR_CANT_RESOLVE_FILENAME = 1921;

// Loads a library (LoadLibraryW). A name without a directory is looked for in the directory of
// the running program first, then along the system loader's search path; a name with one is
// taken as it stands. Null on failure, with the reason in getLoaderError.
[[nodiscard]] Library* loadLibrary(const wchar_t* name) noexcept;

// The library's own exported entry point of that name (GetProcAddress): never one that only a
// library it depends on exports. Null when it has none, with the reason in getLoaderError.
[[nodiscard]] EntryPoint getProcAddress(Library* library, const char* name) noexcept;

// Releases a library loaded by loadLibrary (FreeLibrary); false for a handle that isn't one.
[[nodiscard]] bool unloadLibrary(Library* library) noexcept;

// The reason for this thread's last failed call above (GetLastError); unchanged by a success.
[[nodiscard]] uint32_t getLoaderError() noexcept;

}  // namespace qv::platform

// Files and the per-user folder: the operating-system half of the file streams. Every function
// answers a library status; errno never leaves this folder.
#pragma once

#include <cstdint>

#include "core/common.h"

namespace qv::platform {

// A descriptor here; a HANDLE-sized value on Win64. Invalid is -1, never 0.
using FileHandle = intptr_t;
inline constexpr FileHandle FILE_HANDLE_INVALID = -1;

inline constexpr char PATH_SEPARATOR = '/';

// How fileOpen reaches the file.
inline constexpr int32_t FILE_ACCESS_READ = 1;          // existing file, read only
inline constexpr int32_t FILE_ACCESS_CREATE_FRESH = 2;  // old name removed, file created empty
inline constexpr int32_t FILE_ACCESS_READWRITE = 3;     // existing file, read and write

// Opens a regular file. A read-only, non-exclusive open shares the file with other readers; any
// write access or exclusive takes it alone; a file held by another opener is QUIL_ERROR_TIMEOUT,
// never waited for. Devices, pipes and directories are QUIL_ERROR_OPEN without blocking. A
// private file is owner-only (0600) whatever the umask, and a link in its place is refused.
[[nodiscard]] int32_t fileOpen(const char* path, int32_t access, bool exclusive, bool privateFile,
                               FileHandle* handle) noexcept;
// Closes a valid handle; a negative one is left alone.
void fileClose(FileHandle handle) noexcept;

// Reads until length bytes or the end of the file; *bytesRead counts them. QUIL_ERROR_READ.
[[nodiscard]] int32_t fileReadBytes(FileHandle handle, void* buffer, int32_t length,
                                    int32_t* bytesRead) noexcept;
// Writes all length bytes or fails with QUIL_ERROR_WRITE.
[[nodiscard]] int32_t fileWriteBytes(FileHandle handle, const void* buffer, int32_t length) noexcept;
// The file pointer, from the start of the file. QUIL_ERROR_READ.
[[nodiscard]] int32_t fileSetPosition(FileHandle handle, int64_t position) noexcept;
[[nodiscard]] int32_t fileGetPosition(FileHandle handle, int64_t* position) noexcept;
[[nodiscard]] int32_t fileGetSize(FileHandle handle, int64_t* size) noexcept;
// Data and metadata to the disk. QUIL_ERROR_WRITE.
[[nodiscard]] int32_t fileSync(FileHandle handle) noexcept;
// Sets the end of the file. QUIL_ERROR_WRITE.
[[nodiscard]] int32_t fileTruncate(FileHandle handle, int64_t length) noexcept;
// Removes a name. QUIL_ERROR_NOTFOUND, _PERMISSION, _OPEN.
[[nodiscard]] int32_t fileDelete(const char* path) noexcept;
// The path with every link resolved (the file a key-file name reaches), NUL-terminated.
// QUIL_ERROR_NOTFOUND, QUIL_ERROR_OVERFLOW when it doesn't fit.
[[nodiscard]] int32_t fileResolvePath(const char* path, char* resolved, int32_t resolvedMaxLen) noexcept;
// Puts a complete file in place of another in one step (the target may be open), then makes the
// change durable. QUIL_ERROR_WRITE.
[[nodiscard]] int32_t fileReplace(const char* sourcePath, const char* targetPath) noexcept;
// True when the path exists but opening it for writing is refused for lack of access.
[[nodiscard]] bool fileWriteRefused(const char* path) noexcept;

// The user's data directory: $XDG_DATA_HOME when absolute, else .local/share under $HOME, else
// under the effective user's password entry. Never a shared fallback: none is QUIL_ERROR_OPEN.
// Writes no NUL; QUIL_ERROR_OVERFLOW when it doesn't fit.
[[nodiscard]] int32_t userDataDirectory(char* path, int32_t pathMaxLen, int32_t* pathLen) noexcept;
// Checks (and with create makes, mode 0700, missing parents included) a private folder: a real
// directory, not a link, owned by the effective user, writable by nobody else. A missing folder
// is accepted when not creating. path is NUL-terminated. QUIL_ERROR_OPEN otherwise.
[[nodiscard]] int32_t privateFolderCheck(const char* path, bool create) noexcept;

}  // namespace qv::platform

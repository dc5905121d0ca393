#include "platform/loader.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwchar>

// How a failed load reads as a Windows error number. dlopen gives its reason only as text, and
// that text is translated with the locale, so after a failure the named file is looked at again.
//   name null or empty                                               87 ERROR_INVALID_PARAMETER
//   name not expressible in the locale's multibyte form             123 ERROR_INVALID_NAME
//   name of PATH_MAX bytes or more (or ENAMETOOLONG)                206 ERROR_FILENAME_EXCED_RANGE
//   no such file, or a part of its path is no directory             126 ERROR_MOD_NOT_FOUND
//   bare name found neither beside the program nor on the loader's
//     search path (why it failed there isn't looked at)             126 ERROR_MOD_NOT_FOUND
//   not allowed to read it (EACCES, EPERM), or it is a directory      5 ERROR_ACCESS_DENIED
//   too many symbolic links (ELOOP)                                1921 ERROR_CANT_RESOLVE_FILENAME
//   out of memory (ENOMEM)                                            8 ERROR_NOT_ENOUGH_MEMORY
//   too many open files (EMFILE, ENFILE)                              4 ERROR_TOO_MANY_OPEN_FILES
//   any other reason it can't be opened                             126 ERROR_MOD_NOT_FOUND
//   not an ELF shared object for this machine (text, too short,
//     other class, byte order or machine, not ET_DYN)               193 ERROR_BAD_EXE_FORMAT
//   a library it needs can't be loaded (Windows: a missing DLL)     126 ERROR_MOD_NOT_FOUND
//   a symbol it needs is defined nowhere                            127 ERROR_PROC_NOT_FOUND
//   any other reason it won't bind (damaged, an executable, ...)    193 ERROR_BAD_EXE_FORMAT
// getProcAddress: no such export of the library's own 127 ERROR_PROC_NOT_FOUND, null library
// 6 ERROR_INVALID_HANDLE, null or empty name 87. unloadLibrary: null library 6.

namespace qv::platform {
namespace {

thread_local uint32_t lastLoaderError = 0;

struct OpenErrorMapping {
  int osError;
  uint32_t loaderError;
};

constexpr OpenErrorMapping kOpenErrors[] = {
    {ENOENT, LOADER_ERROR_MOD_NOT_FOUND},
    {ENOTDIR, LOADER_ERROR_MOD_NOT_FOUND},
    {EACCES, LOADER_ERROR_ACCESS_DENIED},
    {EPERM, LOADER_ERROR_ACCESS_DENIED},
    {ENAMETOOLONG, LOADER_ERROR_FILENAME_EXCED_RANGE},
    {ELOOP, LOADER_ERROR_CANT_RESOLVE_FILENAME},
    {ENOMEM, LOADER_ERROR_NOT_ENOUGH_MEMORY},
    {EMFILE, LOADER_ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, LOADER_ERROR_TOO_MANY_OPEN_FILES},
};

constexpr unsigned char kNativeClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kNativeByteOrder =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
#if defined(__x86_64__)
constexpr uint16_t kNativeMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kNativeMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr uint16_t kNativeMachine = EM_386;
#else
constexpr uint16_t kNativeMachine = EM_NONE;  // not compared: class and byte order still are
#endif

[[nodiscard]] Library* fail(uint32_t error) noexcept {
  lastLoaderError = error;
  return nullptr;
}

[[nodiscard]] uint32_t mapOpenError(int osError) noexcept {
  for (const OpenErrorMapping& row : kOpenErrors) {
    if (row.osError == osError) return row.loaderError;
  }
  return LOADER_ERROR_MOD_NOT_FOUND;
}

[[nodiscard]] bool isLoadableHeader(const ElfW(Ehdr) & header) noexcept {
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
         header.e_ident[EI_CLASS] == kNativeClass && header.e_ident[EI_DATA] == kNativeByteOrder &&
         header.e_ident[EI_VERSION] == EV_CURRENT && header.e_type == ET_DYN &&
         (kNativeMachine == EM_NONE || header.e_machine == kNativeMachine);
}

// 0 when the file opens and starts like a shared object of ours, else why it can't be loaded.
[[nodiscard]] uint32_t inspectFile(const char* path) noexcept {
  // Non-blocking: a FIFO under that name must not hang the caller.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return mapOpenError(errno);
  uint32_t result = 0;
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    result = mapOpenError(errno);
  } else if (S_ISDIR(info.st_mode)) {
    result = LOADER_ERROR_ACCESS_DENIED;
  } else {
    ElfW(Ehdr) header{};
    const ssize_t got = S_ISREG(info.st_mode) ? pread(fd, &header, sizeof header, 0) : -1;
    if (got != static_cast<ssize_t>(sizeof header) || !isLoadableHeader(header)) {
      result = LOADER_ERROR_BAD_EXE_FORMAT;
    }
  }
  close(fd);
  return result;
}

// Why dlopen refused a file named by its path. Its text starts with the object at fault: another
// name means a library this one needs. The "undefined symbol" wording comes from a format that
// is not translated.
[[nodiscard]] uint32_t classifyFailure(const char* path, const char* reason) noexcept {
  const uint32_t fileError = inspectFile(path);
  if (fileError != 0) return fileError;
  if (reason == nullptr) return LOADER_ERROR_BAD_EXE_FORMAT;
  const size_t pathLength = std::strlen(path);
  const bool ownFault = std::strncmp(reason, path, pathLength) == 0 && reason[pathLength] == ':';
  if (!ownFault) return LOADER_ERROR_MOD_NOT_FOUND;
  if (std::strstr(reason, "undefined symbol: ") != nullptr) return LOADER_ERROR_PROC_NOT_FOUND;
  return LOADER_ERROR_BAD_EXE_FORMAT;
}

// The path beside the running program for a bare name, when a regular file is there: Windows
// looks in the application's directory before anywhere else.
[[nodiscard]] bool findBesideProgram(const char* name, char (&candidate)[PATH_MAX]) noexcept {
  const ssize_t got = readlink("/proc/self/exe", candidate, sizeof candidate - 1);
  if (got <= 0 || got >= static_cast<ssize_t>(sizeof candidate - 1)) return false;
  candidate[got] = '\0';
  char* const lastSlash = std::strrchr(candidate, '/');
  if (lastSlash == nullptr) return false;
  const size_t directoryLength = static_cast<size_t>(lastSlash - candidate) + 1;
  const size_t nameLength = std::strlen(name);
  if (directoryLength + nameLength >= sizeof candidate) return false;
  std::memcpy(candidate + directoryLength, name, nameLength + 1);
  struct stat info {};
  return stat(candidate, &info) == 0 && S_ISREG(info.st_mode);
}

// The library's own link map holds the symbol: dlsym also searches the libraries it depends on,
// GetProcAddress only the module itself.
[[nodiscard]] bool definedInLibrary(void* handle, void* symbol) noexcept {
  struct link_map* own = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &own) != 0 || own == nullptr) return false;
  Dl_info info{};
  struct link_map* holder = nullptr;
  if (dladdr1(symbol, &info, reinterpret_cast<void**>(&holder), RTLD_DL_LINKMAP) == 0) return false;
  return holder == own;
}

}  // namespace

Library* loadLibrary(const wchar_t* name) noexcept {
  if (name == nullptr || name[0] == L'\0') return fail(LOADER_ERROR_INVALID_PARAMETER);
  const size_t needed = std::wcstombs(nullptr, name, 0);
  if (needed == static_cast<size_t>(-1)) return fail(LOADER_ERROR_INVALID_NAME);
  if (needed >= PATH_MAX) return fail(LOADER_ERROR_FILENAME_EXCED_RANGE);
  char path[PATH_MAX];
  if (std::wcstombs(path, name, sizeof path) != needed) return fail(LOADER_ERROR_INVALID_NAME);

  char candidate[PATH_MAX];
  const char* file = nullptr;  // stays null for a bare name left to the loader's search path
  if (std::strchr(path, '/') != nullptr) {
    file = path;
  } else if (findBesideProgram(path, candidate)) {
    file = candidate;
  }
  // RTLD_NOW: like Windows, every import is bound at load, so a missing symbol fails here.
  void* const handle = dlopen(file != nullptr ? file : path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* const reason = dlerror();
    return fail(file != nullptr ? classifyFailure(file, reason) : LOADER_ERROR_MOD_NOT_FOUND);
  }
  return static_cast<Library*>(handle);
}

EntryPoint getProcAddress(Library* library, const char* name) noexcept {
  if (library == nullptr) {
    lastLoaderError = LOADER_ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (name == nullptr || name[0] == '\0') {
    lastLoaderError = LOADER_ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  void* const handle = library;
  void* const symbol = dlsym(handle, name);
  if (symbol == nullptr || !definedInLibrary(handle, symbol)) {
    lastLoaderError = LOADER_ERROR_PROC_NOT_FOUND;
    return nullptr;
  }
  return reinterpret_cast<EntryPoint>(symbol);
}

bool unloadLibrary(Library* library) noexcept {
  if (library == nullptr || dlclose(library) != 0) {
    lastLoaderError = LOADER_ERROR_INVALID_HANDLE;
    return false;
  }
  return true;
}

uint32_t getLoaderError() noexcept { return lastLoaderError; }

}  // namespace qv::platform

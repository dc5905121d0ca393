// Loading shared objects without being fooled by the current directory: a name that isn't an
// absolute path is placed in the system library directory (where the C library itself lives),
// so neither the working directory nor an empty LD_LIBRARY_PATH entry can supply it.
#include <dlfcn.h>
#include <gnu/libc-version.h>

#include <cstring>

#include "platform/platform.h"

namespace qv::platform {

namespace {

constexpr size_t MAX_NAME_LENGTH = 259;
constexpr size_t MAX_PATH_LENGTH = 252;
constexpr size_t MIN_DIRECTORY_LENGTH = 3;

struct LibraryDirectory {
  char path[MAX_PATH_LENGTH + 1];
};

LibraryDirectory findLibraryDirectory() noexcept {
  LibraryDirectory directory{};
  Dl_info info{};
  // A C library function that no sanitizer intercepts, so the answer is libc's own directory.
  if (dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &info) != 0 &&
      info.dli_fname != nullptr && info.dli_fname[0] == '/') {
    const char* slash = std::strrchr(info.dli_fname, '/');
    const size_t length = static_cast<size_t>(slash - info.dli_fname);
    if (length >= MIN_DIRECTORY_LENGTH && length <= MAX_PATH_LENGTH) {
      std::memcpy(directory.path, info.dli_fname, length);
      directory.path[length] = '\0';
      return directory;
    }
  }
  std::memcpy(directory.path, "/usr/lib", sizeof("/usr/lib"));
  return directory;
}

}  // namespace

const char* systemLibraryDirectory() noexcept {
  static const LibraryDirectory directory = findLibraryDirectory();
  return directory.path;
}

void* SafeLoadLibrary(const char* name) noexcept {
  if (name == nullptr) {
    return nullptr;
  }
  const size_t nameLength = strnlen(name, MAX_NAME_LENGTH + 1);
  if (nameLength == 0 || nameLength > MAX_NAME_LENGTH) {
    return nullptr;
  }
  if (name[0] == '/') {
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
  }
  const char* directory = systemLibraryDirectory();
  const size_t directoryLength = std::strlen(directory);
  if (directoryLength < MIN_DIRECTORY_LENGTH ||
      directoryLength + 1 + nameLength > MAX_PATH_LENGTH) {
    return nullptr;
  }
  char path[MAX_PATH_LENGTH + 1];
  std::memcpy(path, directory, directoryLength);
  path[directoryLength] = '/';
  std::memcpy(path + directoryLength + 1, name, nameLength);
  path[directoryLength + 1 + nameLength] = '\0';
  return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void* getLibraryFunction(void* module, const char* name) noexcept {
  if (module == nullptr || name == nullptr) {
    return nullptr;
  }
  return dlsym(module, name);
}

void freeLibrary(void* module) noexcept {
  if (module != nullptr) {
    (void)dlclose(module);
  }
}

}  // namespace qv::platform

// The shared objects standing in for Windows libraries: unixODBC's driver manager serves the
// ODBC interface under its ABI-2 name.
#include "platform/library_names.h"

#include <strings.h>

namespace qv::platform {
namespace {

struct LibraryName {
  const char* windowsName;
  const char* nativeName;
};

constexpr LibraryName kLibraryNames[] = {
    {"ODBC32.DLL", "libodbc.so.2"},
};

}  // namespace

const char* nativeLibraryName(const char* windowsName) noexcept {
  if (windowsName == nullptr) return nullptr;
  for (const LibraryName& entry : kLibraryNames) {
    if (strcasecmp(entry.windowsName, windowsName) == 0) return entry.nativeName;
  }
  return nullptr;
}

}  // namespace qv::platform

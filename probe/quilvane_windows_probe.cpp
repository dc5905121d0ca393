// The load probe: binds the library by name at run time, starts it, asks for the RSA capability,
// shuts it down and unloads it, then says in one line how that went (exit 0 or 1). It is the
// first thing to run on a machine where the library was just installed.
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/loader.h"
#include "quilvane.h"

namespace {

// Types taken from the public header's declarations; nothing here links against the library.
using InitFunction = decltype(&quilInit);
using EndFunction = decltype(&quilEnd);
using QueryCapabilityFunction = decltype(&quilQueryCapability);

#if defined(_WIN32)
constexpr const wchar_t* kDefaultLibrary = L"qv64.dll";
#else
constexpr const wchar_t* kDefaultLibrary = L"libqv64.so";
#endif

// The query writes into more room than its 80-byte record needs, as a caller may well give it.
constexpr size_t kCapabilityBufferSize = 88;
union CapabilityBuffer {
  QueryCapabilityInfo record;
  unsigned char bytes[kCapabilityBufferSize];
};
static_assert(sizeof(CapabilityBuffer) == kCapabilityBufferSize);

// The verdict stands only if its line reached the output.
[[nodiscard]] int finish(int exitStatus) {
  return (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) ? exitStatus : 1;
}

[[nodiscard]] int failLoad(uint32_t error) {
  std::printf("FAIL LoadLibrary: %lu\n", static_cast<unsigned long>(error));
  return finish(1);
}

void unload(qv::platform::Library* library) {
  // Nothing is left to report: the line says how the library behaved, not its unloading.
  static_cast<void>(qv::platform::unloadLibrary(library));
}

[[nodiscard]] int runProbe(const wchar_t* libraryName) {
  qv::platform::Library* const library = qv::platform::loadLibrary(libraryName);
  if (library == nullptr) return failLoad(qv::platform::getLoaderError());

  const auto init =
      reinterpret_cast<InitFunction>(qv::platform::getProcAddress(library, "quilInit"));
  const auto end = reinterpret_cast<EndFunction>(qv::platform::getProcAddress(library, "quilEnd"));
  const auto queryCapability = reinterpret_cast<QueryCapabilityFunction>(
      qv::platform::getProcAddress(library, "quilQueryCapability"));
  if (init == nullptr || end == nullptr || queryCapability == nullptr) {
    std::puts("FAIL missing public exports");
    unload(library);
    return finish(1);
  }

  const int initStatus = init();
  if (initStatus != 0) {
    std::printf("FAIL quilInit: %d\n", initStatus);
    unload(library);
    return finish(1);
  }

  CapabilityBuffer capability{};
  const int queryStatus = queryCapability(QUIL_ALGO_RSA, &capability.record);
  const int endStatus = end();
  unload(library);
  if (queryStatus != 0 || endStatus != 0) {
    std::printf("FAIL query/end: %d/%d\n", queryStatus, endStatus);
    return finish(1);
  }
  std::puts("PASS Windows quilvane load, init, RSA capability and shutdown");
  return finish(0);
}

}  // namespace

#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) { return runProbe(argc > 1 ? argv[1] : kDefaultLibrary); }
#else
// Windows hands the arguments over as wide strings; here they come in the locale's multibyte form.
int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  if (argc < 2) return runProbe(kDefaultLibrary);
  // The longest path Windows accepts, in wide characters with the terminating zero.
  constexpr size_t kMaxWideName = 32768;
  static wchar_t wideName[kMaxWideName];
  const size_t count = std::mbstowcs(wideName, argv[1], kMaxWideName);
  if (count == static_cast<size_t>(-1)) return failLoad(qv::platform::LOADER_ERROR_INVALID_NAME);
  if (count >= kMaxWideName) return failLoad(qv::platform::LOADER_ERROR_FILENAME_EXCED_RANGE);
  return runProbe(wideName);
}
#endif

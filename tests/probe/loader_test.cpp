// The loader's calls other than loading itself, whose error numbers the probe's cases show.
#include "platform/loader.h"

#include <gtest/gtest.h>

#include <thread>

namespace qv::platform {
namespace {

// zlib is on every machine that builds us, and it depends on the C library.
constexpr const wchar_t* kSystemLibrary = L"libz.so.1";

TEST(Loader, FindsOnlyTheLibrarysOwnExports) {
  Library* const library = loadLibrary(kSystemLibrary);
  ASSERT_NE(library, nullptr) << getLoaderError();
  EXPECT_NE(getProcAddress(library, "zlibVersion"), nullptr);
  // The C library, which zlib depends on, has it; zlib itself does not.
  EXPECT_EQ(getProcAddress(library, "malloc"), nullptr);
  EXPECT_EQ(getLoaderError(), LOADER_ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(getProcAddress(library, "quilInit"), nullptr);
  EXPECT_EQ(getLoaderError(), LOADER_ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(getProcAddress(library, ""), nullptr);
  EXPECT_EQ(getLoaderError(), LOADER_ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(unloadLibrary(library));
}

TEST(Loader, RefusesMissingHandlesAndNames) {
  struct Case {
    const char* call;
    bool (*failsAsExpected)();
    uint32_t error;
  };
  static constexpr Case kCases[] = {
      {"loadLibrary(null)", [] { return loadLibrary(nullptr) == nullptr; },
       LOADER_ERROR_INVALID_PARAMETER},
      {"getProcAddress(null, name)", [] { return getProcAddress(nullptr, "quilInit") == nullptr; },
       LOADER_ERROR_INVALID_HANDLE},
      {"unloadLibrary(null)", [] { return !unloadLibrary(nullptr); }, LOADER_ERROR_INVALID_HANDLE},
  };
  for (const Case& row : kCases) {
    EXPECT_TRUE(row.failsAsExpected()) << row.call;
    EXPECT_EQ(getLoaderError(), row.error) << row.call;
  }
}

TEST(Loader, ErrorBelongsToTheFailingThread) {
  EXPECT_EQ(loadLibrary(L"/nonexistent/libnone.so"), nullptr);
  ASSERT_EQ(getLoaderError(), LOADER_ERROR_MOD_NOT_FOUND);
  uint32_t otherThreadError = 0;
  std::thread other([&otherThreadError] {
    static_cast<void>(getProcAddress(nullptr, "quilInit"));
    otherThreadError = getLoaderError();
  });
  other.join();
  EXPECT_EQ(otherThreadError, LOADER_ERROR_INVALID_HANDLE);
  EXPECT_EQ(getLoaderError(), LOADER_ERROR_MOD_NOT_FOUND);
}

}  // namespace
}  // namespace qv::platform

// The CBC padding check of MAC-then-encrypt records under valgrind's memcheck: with the decrypted
// record marked undefined, padding 0, padding 255, a bad padding byte and a padding longer than
// the record raise no memcheck error (no branch or address depends on the record) until the
// verdict is made public. A naive scan of the same record is caught, so the harness is live.
// TlsRecConstTime.UnderMemcheck runs the inner test in a child under valgrind.
#include <gtest/gtest.h>
#include <unistd.h>
#include <valgrind/memcheck.h>
#include <valgrind/valgrind.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sessions/tls_record_crypt.h"
#include "tests/sessions/tls_memcheck.h"

namespace {

using Bytes = std::vector<uint8_t>;

long errorCount() { return static_cast<long>(VALGRIND_COUNT_ERRORS); }

Bytes padded(size_t payload, int padValue, int badAt = -1) {
  Bytes record(payload, 0x5A);
  record.insert(record.end(), static_cast<size_t>(padValue) + 1, static_cast<uint8_t>(padValue));
  if (badAt >= 0) record[record.size() - 2 - static_cast<size_t>(badAt)] ^= 1;
  return record;
}

TEST(TlsRecPaddingUnderMemcheck, NoPaddingFaultLeaksBeforeTheVerdict) {
  if (!RUNNING_ON_VALGRIND) GTEST_SKIP() << "needs valgrind's memcheck (TlsRecConstTime runs it)";
  struct Case {
    const char* name;
    Bytes record;
    bool good;
    int32_t payload;
  };
  Bytes tooLong = padded(40, 3);
  tooLong.back() = 200;
  const Case cases[] = {
      {"padding 0", padded(63, 0), true, 63},
      {"padding 255", padded(64, 255), true, 64},
      {"a bad padding byte", padded(64, 255, 100), false, 320},
      {"padding longer than the record", tooLong, false, 44},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes record = c.record;
    (void)VALGRIND_MAKE_MEM_UNDEFINED(record.data(), record.size());
    const long before = errorCount();
    int32_t payload = 0, padValue = 0;
    uint32_t good = qv::checkPaddingConstTime(record.data(), static_cast<int32_t>(record.size()),
                                              &payload, &padValue);
    EXPECT_EQ(errorCount(), before);
    (void)VALGRIND_MAKE_MEM_DEFINED(&good, sizeof(good));
    (void)VALGRIND_MAKE_MEM_DEFINED(&payload, sizeof(payload));
    EXPECT_EQ(good != 0, c.good);
    EXPECT_EQ(payload, c.payload);
  }
}

TEST(TlsRecPaddingUnderMemcheck, NaivePaddingScanIsCaught) {
  if (!RUNNING_ON_VALGRIND) GTEST_SKIP() << "needs valgrind's memcheck (TlsRecConstTime runs it)";
  Bytes record = padded(64, 9, 2);
  (void)VALGRIND_MAKE_MEM_UNDEFINED(record.data(), record.size());
  const long before = errorCount();
  const uint8_t pad = record.back();
  volatile int bad = 0;
  for (size_t i = 0; i <= pad; i++) {  // stops on the padding value
    if (record[record.size() - 1 - i] != pad) bad = 1;
  }
  EXPECT_GT(errorCount(), before);
  (void)bad;
}

TEST(TlsRecConstTime, UnderMemcheck) {
  tlstest::expectPassUnderMemcheck("TlsRecPaddingUnderMemcheck.*", "[  PASSED  ] 2 tests");
}

}  // namespace

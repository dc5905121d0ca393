// Fuzz target: the database name parser and the query condition parser over arbitrary text.
// Nothing may crash or answer with anything but a status; a parsed name keeps every part within
// 64 characters and a parsed condition binds at most 16 literals that lie inside its store. In
// the ordinary test build it replays its seeds (dbms_parse_corpus/: "N" then a name, "Q" then a
// condition).
#include <cstdlib>
#include <cstring>

#include "keysets/dbms.h"

namespace {

void parseOne(const uint8_t* data, size_t size) {
  if (size < 1 || size > 2048) return;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const auto length = static_cast<int32_t>(size - 1);
  if (data[0] == 'N' && length >= 2) {
    qv::DbmsNameInfo info;
    if (qv::dbmsParseName(&info, text, length) == 0) {
      if (info.userLength > 64 || info.passwordLength > 64 || info.serverLength > 64 ||
          info.nameLength > 64) {
        std::abort();
      }
    }
    qv::dbmsWipeName(&info);
    return;
  }
  if (length < 1) return;
  char output[256];
  int32_t outputLength = 0;
  qv::DbmsQueryValues values;
  if (qv::dbmsFormatQuery(output, sizeof(output), &outputLength, text, length, &values) != 0) {
    return;
  }
  int questionMarks = 0;
  for (int32_t i = 0; i < outputLength; i++) {
    // Only fixed words, operators and placeholders reach the statement.
    if (output[i] == '\'' || output[i] == ';' || output[i] == '-') std::abort();
    if (output[i] == '?') questionMarks++;
  }
  int bound = 0;
  for (const qv::DbmsBoundData& item : values.bound) {
    if (item.type == qv::BOUND_DATA_NONE) break;
    bound++;
  }
  if (bound != questionMarks || bound > qv::BOUND_DATA_MAXITEMS) std::abort();
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  parseOne(data, size);
  return 0;
}
#else
#include <gtest/gtest.h>

#include "tests/keysets/seed_replay.h"
TEST(DbmsParseFuzz, ReplaysSeedCorpus) {
  const int seeds = qv::kstest::forEachSeed(
      "dbms_parse_corpus", [](const std::string& name, const std::vector<uint8_t>& bytes) {
        SCOPED_TRACE(name);
        for (size_t n = 1; n <= bytes.size(); n++) parseOne(bytes.data(), n);
      });
  EXPECT_GE(seeds, 6);
}
#endif

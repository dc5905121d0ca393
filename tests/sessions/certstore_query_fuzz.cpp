// Fuzz target: the certificate store's query matcher over parsed GET requests. Every answer is
// a key-ID type of the table with a value inside its buffer, or QUIL_ERROR_BADDATA with a
// printable error text of bounded length. In the ordinary test build it replays its seeds
// (certstore_query_corpus/: the table's rows and malformed queries).
//
// Input: attribute length byte and bytes, value length byte and bytes (each up to 64), then a
// byte choosing the value buffer (bit 0: none; the rest: its size) and the table size.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "sessions/certstore.h"

namespace {

using namespace qv;

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  int byte() { return pos < size ? data[pos++] : 0; }
  int32_t part(char* out) {
    const size_t length = std::min<size_t>(static_cast<size_t>(byte()) % (HTTP_URI_TEXT_SIZE + 1),
                                           size - pos);
    std::memcpy(out, data + pos, length);
    pos += length;
    return static_cast<int32_t>(length);
  }
};

// 0, or a description of what broke the rules.
const char* checkOne(const uint8_t* data, size_t size) {
  Reader reader{data, size};
  HttpUriInfo uriInfo{};
  uriInfo.attributeLength = reader.part(uriInfo.attribute);
  uriInfo.valueLength = reader.part(uriInfo.value);
  // The HTTP layer hands on only queries with a value: an empty one never reaches the matcher.
  if (uriInfo.valueLength < 1) return nullptr;
  const int choice = reader.byte();
  const bool withValue = (choice & 1) == 0;
  const int32_t valueSize = 1 + (choice >> 1) % CERTSTORE_VALUE_SIZE;
  int32_t tableSize = 0;
  const CertstoreReadInfo* table = certstoreReadInfo(&tableSize);
  tableSize = 1 + reader.byte() % tableSize;
  SessionInfo session{};
  int32_t keyIDtype = -1, valueLength = -1;
  uint8_t value[CERTSTORE_VALUE_SIZE + 8];
  std::memset(value, 0xA5, sizeof(value));
  const int32_t status =
      processCertQuery(&session, &uriInfo, table, tableSize, &keyIDtype,
                       withValue ? value : nullptr, withValue ? valueSize : 0,
                       withValue ? &valueLength : nullptr);
  if (status == QUIL_OK) {
    bool known = false;
    for (int32_t i = 0; i < tableSize && table[i].attrName != nullptr; i++) {
      if (table[i].keyIDtype == keyIDtype) known = true;
    }
    if (!known) return "a key-ID type outside the table";
    if (withValue && (valueLength < 0 || valueLength > valueSize)) return "a value past its buffer";
    if (value[valueSize] != 0xA5) return "a write past the value buffer";
    return nullptr;
  }
  // A copied value longer than the caller's buffer is the caller's overflow, without text.
  if (status == QUIL_ERROR_OVERFLOW) return withValue ? nullptr : "an overflow without a buffer";
  if (status != QUIL_ERROR_BADDATA) return "an unexpected status";
  const ErrorInfo& error = session.errorInfo;
  if (error.errorStringLength < 1 || error.errorStringLength > 128) return "an error text of odd length";
  for (int32_t i = 0; i < error.errorStringLength; i++) {
    const auto ch = static_cast<unsigned char>(error.errorString[i]);
    if (ch < 0x20 || ch > 0x7E) return "an unprintable error text";
  }
  return nullptr;
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (checkOne(data, size) != nullptr) __builtin_trap();
  return 0;
}
#else
TEST(CertstoreQueryFuzz, ReplaysSeedCorpus) {
  const char* dataDir = std::getenv("QV_TEST_DATA");
  const std::filesystem::path dir =
      std::filesystem::path(dataDir != nullptr ? dataDir : "tests/sessions/data").parent_path() /
      "certstore_query_corpus";
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    const char* fault = checkOne(bytes.data(), bytes.size());
    EXPECT_EQ(fault, nullptr) << entry.path().filename().string() << ": " << fault;
    seeds++;
  }
  EXPECT_GE(seeds, 9);
}

// A value that fills the query buffer is cut in the error text and marked.
TEST(CertstoreQueryFuzz, LongValuesAreCutInErrorTexts) {
  HttpUriInfo uriInfo{};
  std::memcpy(uriInfo.attribute, "certHash", 8);
  uriInfo.attributeLength = 8;
  std::memset(uriInfo.value, '*', HTTP_URI_TEXT_SIZE);
  uriInfo.valueLength = HTTP_URI_TEXT_SIZE;
  SessionInfo session{};
  int32_t tableSize = 0;
  const CertstoreReadInfo* table = certstoreReadInfo(&tableSize);
  int32_t keyIDtype = 0, valueLength = 0;
  uint8_t value[CERTSTORE_VALUE_SIZE];
  EXPECT_EQ(processCertQuery(&session, &uriInfo, table, tableSize, &keyIDtype, value, sizeof(value),
                             &valueLength),
            QUIL_ERROR_BADDATA);
  const std::string text(session.errorInfo.errorString,
                         static_cast<size_t>(session.errorInfo.errorStringLength));
  EXPECT_EQ(text, "Invalid base64-encoded query value '" + std::string(58, '*') + "[...]'");
  // Without a value buffer only the type is wanted; a table outside 1..64 is refused.
  std::memcpy(uriInfo.attribute, "NAME", 4);
  uriInfo.attributeLength = 4;
  EXPECT_EQ(processCertQuery(&session, &uriInfo, table, tableSize, &keyIDtype, nullptr, 0, nullptr),
            QUIL_OK);
  EXPECT_EQ(keyIDtype, QUIL_KEYID_NAME);
  EXPECT_EQ(processCertQuery(&session, &uriInfo, table, 0, &keyIDtype, nullptr, 0, nullptr),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(processCertQuery(&session, &uriInfo, table, 65, &keyIDtype, nullptr, 0, nullptr),
            QUIL_ERROR_INTERNAL);
}
#endif

// Fuzz target: the configuration-data parser over encoded option sets. Every value handed on must
// be in range; what parses is applied to a fresh option table, whose encoding must parse again
// and encode to the same bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/user/option_data.h"
#include "core/user/options.h"
#include "tests/fuzz/encodings_fuzz_driver.h"

namespace qv {
namespace {

struct Table {
  OptionInfo entries[OPTION_TABLE_ENTRIES];
  int32_t count = 0;
  Table() { if (initOptions(entries, &count) != QUIL_OK) std::abort(); }
  ~Table() { endOptions(entries, count); }
};

int32_t applyNumeric(void* context, int32_t option, int32_t value) noexcept {
  if (option < OPTION_FIRST || option > QUIL_ATTR_OPT_SIDECHANNELPROTECTION || value < 0 ||
      value > MAX_INTLENGTH) {
    std::abort();
  }
  auto* table = static_cast<Table*>(context);
  const int32_t status = setOption(table->entries, table->count, option, value);
  return status;  // a string option refuses a number, as the kernel would
}

int32_t applyString(void* context, int32_t option, const char* text, int32_t length) noexcept {
  if (option < OPTION_FIRST || option > QUIL_ATTR_OPT_SIDECHANNELPROTECTION || text == nullptr ||
      length < 1 || length > MAX_INTLENGTH_SHORT) {
    std::abort();
  }
  auto* table = static_cast<Table*>(context);
  return setOptionString(table->entries, table->count, option, text, length);
}

std::vector<uint8_t> encode(const Table& table) {
  void* data = nullptr;
  int32_t length = 0;
  if (prepareConfigData(table.entries, table.count, &data, &length) != QUIL_OK) std::abort();
  std::vector<uint8_t> bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + length);
  std::free(data);
  return bytes;
}

void parseOne(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return;
  // A copy of exactly the input's length, so that an over-read is caught.
  std::vector<uint8_t> input(data, data + size);
  Table table;
  const int32_t status = parseConfigData(input.data(), static_cast<int32_t>(size),
                                         {&table, applyNumeric, applyString});
  if (status > 0 || status < -50) std::abort();
  const std::vector<uint8_t> first = encode(table);
  if (first.empty()) return;
  Table again;
  if (parseConfigData(first.data(), static_cast<int32_t>(first.size()),
                      {&again, applyNumeric, applyString}) != QUIL_OK ||
      encode(again) != first) {
    std::abort();
  }
}

}  // namespace
}  // namespace qv

QV_FUZZ_TARGET(UserConfigFuzz, "option_data_corpus", qv::parseOne)

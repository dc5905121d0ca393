// The configuration data: which options are stored and how, and what the parser hands on from
// well-formed, hostile and damaged data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/user/option_data.h"
#include "core/user/options.h"

namespace qv {
namespace {

using Bytes = std::vector<uint8_t>;

// Owns an option table for one test: the constructor fills the entries and the destructor releases
// them, also when an ASSERT leaves the test early. The checks inside are EXPECT because a fatal
// assertion can't be used in a constructor or in a function that returns a value.
struct Table {
  OptionInfo entries[OPTION_TABLE_ENTRIES];
  int32_t count = 0;
  Table() { EXPECT_EQ(initOptions(entries, &count), QUIL_OK); }
  ~Table() { endOptions(entries, count); }
  // Encodes the table and returns a copy of the bytes. The encoder allocates the data and the
  // caller must free it. The separate size call has to give the same length as the real encoding.
  // A table with nothing to store gives length 0 and so an empty vector.
  Bytes encode() {
    void* data = nullptr;
    int32_t length = -1;
    EXPECT_EQ(prepareConfigData(entries, count, &data, &length), QUIL_OK);
    int32_t size = -1;
    EXPECT_EQ(sizeofConfigData(entries, count, &size), QUIL_OK);
    EXPECT_EQ(size, length);
    Bytes bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + length);
    std::free(data);
    return bytes;
  }
};

// What the parser handed on, in order: (option, number) or (option, text).
struct Recorder {
  std::vector<std::pair<int32_t, int32_t>> numbers;
  std::vector<std::pair<int32_t, std::string>> strings;
  // The parser takes plain function pointers, so the handlers are static and get their Recorder
  // back through the context pointer. Returning QUIL_OK lets the parse go on.
  static int32_t number(void* context, int32_t option, int32_t value) noexcept {
    static_cast<Recorder*>(context)->numbers.emplace_back(option, value);
    return QUIL_OK;
  }
  static int32_t text(void* context, int32_t option, const char* text, int32_t length) noexcept {
    // The text is copied by its length, so it needn't end in a zero byte.
    static_cast<Recorder*>(context)->strings.emplace_back(option,
                                                         std::string(text, length));
    return QUIL_OK;
  }
  int32_t parse(const Bytes& data) {
    return parseConfigData(data.data(), static_cast<int32_t>(data.size()),
                           {this, &Recorder::number, &Recorder::text});
  }
};

// The left side is taken by value and grown, so the operands stay unchanged and constants can be
// joined freely.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One DER entry: a SEQUENCE of 7 bytes holding the INTEGER index 0x65 (101) and the INTEGER value
// 0x02DA, which is 2 * 256 + 218 = 730.
const Bytes kValidity730 = {0x30, 0x07, 0x02, 0x01, 0x65, 0x02, 0x02, 0x02, 0xDA};

TEST(UserConfigData, ValidityExampleEncodesAsNineBytes) {
  Table table;
  EXPECT_TRUE(table.encode().empty());  // nothing differs from its default
  ASSERT_EQ(setOption(table.entries, table.count, QUIL_ATTR_OPT_CERT_VALIDITY, 730), QUIL_OK);
  EXPECT_EQ(table.encode(), kValidity730);
  // Back to the default: nothing to store, although the option is marked changed.
  ASSERT_EQ(setOption(table.entries, table.count, QUIL_ATTR_OPT_CERT_VALIDITY, 365), QUIL_OK);
  EXPECT_TRUE(table.encode().empty());
  EXPECT_EQ(checkConfigChanged(table.entries, table.count), TRUE_WORD);
}

TEST(UserConfigData, EachValueKindAndIntegerSize) {
  // DER integers are signed, so a value whose top bit would be set gets a leading zero byte: 127
  // is 7F but 128 is 00 80, and 0x800000 takes four bytes. The same goes for the index, where
  // 0x01F7 needs two bytes. Options that are true or false are stored as BOOLEAN, with FF or 00.
  const struct {
    int32_t option;
    int32_t value;
    Bytes encoding;
  } cases[] = {
      {QUIL_ATTR_OPT_CERT_ENCODEBLOBS, TRUE_WORD, {0x30, 0x06, 0x02, 0x01, 0x64, 0x01, 0x01, 0xFF}},
      {QUIL_ATTR_OPT_CMS_DEFAULTATTRIBUTES, 0, {0x30, 0x06, 0x02, 0x01, 0x69, 0x01, 0x01, 0x00}},
      {QUIL_ATTR_OPT_ENCR_ALGO, QUIL_ALGO_3DES, {0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x02}},
      {QUIL_ATTR_OPT_CERT_VALIDITY, 127, {0x30, 0x06, 0x02, 0x01, 0x65, 0x02, 0x01, 0x7F}},
      {QUIL_ATTR_OPT_CERT_VALIDITY, 128, {0x30, 0x07, 0x02, 0x01, 0x65, 0x02, 0x02, 0x00, 0x80}},
      {QUIL_ATTR_OPT_KEYING_ITERATIONS, 32767,
       {0x30, 0x07, 0x02, 0x01, 0x08, 0x02, 0x02, 0x7F, 0xFF}},
      {QUIL_ATTR_OPT_KEYING_ITERATIONS, 32768,
       {0x30, 0x08, 0x02, 0x01, 0x08, 0x02, 0x03, 0x00, 0x80, 0x00}},
      {QUIL_ATTR_OPT_NET_CONNECTTIMEOUT, 0x800000,
       {0x30, 0x0A, 0x02, 0x02, 0x01, 0xF7, 0x02, 0x04, 0x00, 0x80, 0x00, 0x00}},
      {QUIL_ATTR_OPT_NET_CONNECTTIMEOUT, MAX_INTLENGTH,
       {0x30, 0x0A, 0x02, 0x02, 0x01, 0xF7, 0x02, 0x04, 0x7F, 0xEF, 0xFF, 0xFE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.option) + "=" + std::to_string(c.value));
    // Each row needs a fresh table, since an option changed by an earlier row would add its own
    // entry to the encoding.
    Table table;
    ASSERT_EQ(setOption(table.entries, table.count, c.option, c.value), QUIL_OK);
    const Bytes encoded = table.encode();
    EXPECT_EQ(encoded, c.encoding);
    Recorder recorder;
    EXPECT_EQ(recorder.parse(encoded), QUIL_OK);
    ASSERT_EQ(recorder.numbers.size(), 1u);
    EXPECT_EQ(recorder.numbers[0].first, c.option);
    // The only row with value 0 is a BOOLEAN, and the parser hands it on as FALSE_WORD, not as
    // plain 0.
    EXPECT_EQ(recorder.numbers[0].second, c.value == 0 ? FALSE_WORD : c.value);
  }
}

TEST(UserConfigData, StringsInOptionOrderAndNeverStoredOptions) {
  Table table;
  // Set out of order: the data comes out in option order.
  ASSERT_EQ(setOptionString(table.entries, table.count, QUIL_ATTR_OPT_NET_HTTPPROXY, "px:8080", 7),
            QUIL_OK);
  ASSERT_EQ(setOptionString(table.entries, table.count, QUIL_ATTR_OPT_PKCS11_DRIVER1, "/x.so", 5),
            QUIL_OK);
  ASSERT_EQ(setOption(table.entries, table.count, QUIL_ATTR_OPT_CERT_VALIDITY, 730), QUIL_OK);
  // A string set to its default text, and the options that are never kept.
  ASSERT_EQ(setOptionString(table.entries, table.count, QUIL_ATTR_OPT_LDAP_EMAILNAME, "mail", 4),
            QUIL_OK);
  ASSERT_EQ(setOption(table.entries, table.count, QUIL_ATTR_OPT_CONFIGCHANGED, TRUE_WORD),
            QUIL_OK);
  const Bytes driver = {0x30, 0x0B, 0x02, 0x02, 0x01, 0x2C, 0x0C, 0x05, '/', 'x', '.', 's', 'o'};
  const Bytes proxy = {0x30, 0x0D, 0x02, 0x02, 0x01, 0xF6, 0x0C, 0x07,
                       'p', 'x', ':', '8', '0', '8', '0'};
  // The indexes rise from 101 to 300 (0x012C) to 502 (0x01F6), the reverse of the order in which
  // they were set. The e-mail name and the changed flag add no bytes.
  EXPECT_EQ(table.encode(), kValidity730 + driver + proxy);
  // A deleted string is no longer stored.
  ASSERT_EQ(deleteOption(table.entries, table.count, QUIL_ATTR_OPT_NET_HTTPPROXY), QUIL_OK);
  EXPECT_EQ(table.encode(), kValidity730 + driver);
}

TEST(UserConfigData, ParserSkipsUnknownAndStopsAtDamage) {
  const Bytes unknown999 = {0x30, 0x08, 0x02, 0x02, 0x03, 0xE7, 0x02, 0x02, 0x01, 0x00};
  const Bytes above1000 = {0x30, 0x08, 0x02, 0x02, 0x03, 0xE9, 0x0C, 0x02, 'h', 'i'};
  const Bytes compliance = {0x30, 0x06, 0x02, 0x01, 0x67, 0x02, 0x01, 0x03};
  const Bytes emptyString = {0x30, 0x05, 0x02, 0x02, 0x01, 0x2C, 0x0C, 0x00};
  // The value is 0x7FEFFFFF, one above MAX_INTLENGTH, which the encoding test stores without
  // trouble.
  const Bytes tooLarge = {0x30, 0x09, 0x02, 0x01, 0x65, 0x02, 0x04, 0x7F, 0xEF, 0xFF, 0xFF};
  const Bytes negative = {0x30, 0x06, 0x02, 0x01, 0x65, 0x02, 0x01, 0xFF};
  // The sequence length of 8 covers index and value, 3 bytes each, and 2 bytes left over.
  const Bytes trailing = {0x30, 0x08, 0x02, 0x01, 0x65, 0x02, 0x01, 0x05, 0x05, 0x00};
  const Bytes wrongStringTag = {0x30, 0x06, 0x02, 0x02, 0x01, 0x2C, 0x04, 0x00};
  const Bytes noIndex = {0x30, 0x03, 0x01, 0x01, 0xFF};
  const struct {
    const char* name;
    Bytes data;
    int32_t status;
    // Counts what was handed on before the parse ended. An error doesn't take back earlier
    // entries, so a caller may already have applied some options when it sees the status. In the
    // row with leftover bytes even the damaged entry's value 5 has been handed on.
    size_t numbersHandedOn;
  } cases[] = {
      {"unknown index skipped", unknown999 + kValidity730, QUIL_OK, 1},
      {"index above 1000 skipped", above1000 + compliance, QUIL_OK, 1},
      {"empty UTF8String", kValidity730 + emptyString + compliance, QUIL_ERROR_BADDATA, 1},
      {"integer above the limit", compliance + tooLarge, QUIL_ERROR_BADDATA, 1},
      {"negative integer", negative, QUIL_ERROR_BADDATA, 0},
      {"bytes after the value", trailing + compliance, QUIL_ERROR_BADDATA, 1},
      {"octet string as text", wrongStringTag, QUIL_ERROR_BADDATA, 0},
      {"entry without index", compliance + noIndex, QUIL_ERROR_BADDATA, 1},
      {"not a sequence", Bytes{0x31, 0x00}, QUIL_ERROR_BADDATA, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    EXPECT_EQ(recorder.parse(c.data), c.status);
    EXPECT_EQ(recorder.numbers.size(), c.numbersHandedOn);
    // No row yields a string: the one under index 1001 is skipped, and the empty one and the octet
    // string are refused.
    EXPECT_TRUE(recorder.strings.empty());
  }
}

TEST(UserConfigData, TruncatedDataHandsOnOnlyWholeEntries) {
  Table table;
  ASSERT_EQ(setOption(table.entries, table.count, QUIL_ATTR_OPT_CERT_VALIDITY, 730), QUIL_OK);
  ASSERT_EQ(setOptionString(table.entries, table.count, QUIL_ATTR_OPT_PKCS11_DRIVER2, "/y.so", 5),
            QUIL_OK);
  const Bytes full = table.encode();
  // The data is a 9-byte number entry and a 13-byte string entry, cut at each length from 1 to 21.
  // Length 0 is left out because empty input is an argument error, not a truncation.
  for (size_t n = 1; n < full.size(); n++) {
    if (n == kValidity730.size()) continue;  // a whole first entry is valid data
    Recorder recorder;
    const Bytes prefix(full.begin(), full.begin() + static_cast<long>(n));
    EXPECT_LT(recorder.parse(prefix), 0) << n;
    // Cuts of 1 to 8 bytes hand on nothing; from 10 bytes on the first entry is whole and arrives
    // before the second one fails.
    EXPECT_EQ(recorder.numbers.size(), n > kValidity730.size() ? 1u : 0u) << n;
    EXPECT_TRUE(recorder.strings.empty()) << n;
  }
  Recorder recorder;
  ASSERT_EQ(recorder.parse(full), QUIL_OK);
  ASSERT_EQ(recorder.strings.size(), 1u);
  EXPECT_EQ(recorder.strings[0].first, QUIL_ATTR_OPT_PKCS11_DRIVER2);
  EXPECT_EQ(recorder.strings[0].second, "/y.so");
}

TEST(UserConfigData, HostileSizes) {
  // 1001 entries: the first 1000 are handed on, then the parse gives up.
  Bytes many;
  // Repeating an index is no error, so the number of entries is the only thing that can stop this
  // parse.
  for (int i = 0; i < 1001; i++) many = many + kValidity730;
  Recorder recorder;
  EXPECT_EQ(recorder.parse(many), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(recorder.numbers.size(), 1000u);
  // The longest string an entry can hold, and one byte more.
  for (const int32_t length : {16372, 16384}) {
    // 0x82 announces a length in two bytes. The sequence holds 4 bytes of index, 4 bytes of string
    // header and the text: for 16372 that is 16380, or 0x3FFC. With its own 4-byte header the
    // entry comes to 16384 bytes.
    const Bytes header = {0x30, 0x82, static_cast<uint8_t>((length + 8) >> 8),
                          static_cast<uint8_t>(length + 8), 0x02, 0x02, 0x01, 0x2C,
                          0x0C, 0x82, static_cast<uint8_t>(length >> 8),
                          static_cast<uint8_t>(length)};
    Recorder big;
    const int32_t status = big.parse(header + Bytes(static_cast<size_t>(length), 'a'));
    if (length <= MAX_INTLENGTH_SHORT) {
      EXPECT_EQ(status, QUIL_OK);
      ASSERT_EQ(big.strings.size(), 1u);
      EXPECT_EQ(big.strings[0].second.size(), static_cast<size_t>(length));
    } else {
      EXPECT_LT(status, 0);
      // An oversized string must not be handed on at all, not even shortened.
      EXPECT_TRUE(big.strings.empty());
    }
  }
}

TEST(UserConfigData, ArgumentChecks) {
  Table table;
  // Starts as a non-null pointer so that the check below can tell that the refused call cleared
  // it.
  void* data = &table;
  int32_t length = -1;
  EXPECT_EQ(prepareConfigData(nullptr, table.count, &data, &length), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(sizeofConfigData(table.entries, 0, &length), QUIL_ERROR_INTERNAL);
  Recorder recorder;
  // A table with only defaults encodes to nothing, but the parser refuses empty input, so a caller
  // must handle that case before parsing.
  EXPECT_EQ(recorder.parse(Bytes{}), QUIL_ERROR_INTERNAL);
  // The nine bytes are valid, so the refusal comes from the null context or the missing number
  // handler.
  EXPECT_EQ(parseConfigData(kValidity730.data(), 9, {nullptr, nullptr, &Recorder::text}),
            QUIL_ERROR_INTERNAL);
}

}  // namespace
}  // namespace qv

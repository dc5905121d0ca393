// Encoding the changed options for the configuration file and parsing them back.
#include "core/user/option_data.h"

#include <cstdlib>
#include <cstring>

#include "encodings/asn1.h"
#include "streams/stream.h"

namespace qv {
namespace {

inline constexpr int32_t MAX_ENTRY_SIZE = MAX_INTLENGTH_SHORT;

// An INTEGER of a value 0..0x7FEFFFFE in minimal DER: tag, length and 1..4 content bytes.
[[nodiscard]] int32_t sizeofShortInteger(int32_t value) noexcept {
  // DER needs a leading zero byte once the top bit is set, so the limits are 0x80, 0x8000 and
  // 0x800000: 127 is 02 01 7F, 3 bytes, while 128 is 02 02 00 80, 4 bytes.
  if (value < 0x80) return 3;
  if (value < 0x8000) return 4;
  if (value < 0x800000) return 5;
  return 6;
}

[[nodiscard]] bool isStoredString(const OptionInfo& entry) noexcept {
  const BuiltinOptionInfo& definition = *entry.definition;
  if (entry.stringValue == nullptr || entry.numericValue < 1) return false;
  // For strings numericValue is the length. It is compared first, so memcmp never reads past the
  // shorter text.
  return definition.defaultString == nullptr || entry.numericValue != definition.defaultNumber ||
         std::memcmp(entry.stringValue, definition.defaultString,
                     static_cast<size_t>(entry.numericValue)) != 0;
}

// An option goes into the file when it can be kept and differs from its default.
[[nodiscard]] bool isStoredOption(const OptionInfo& entry) noexcept {
  const BuiltinOptionInfo* definition = entry.definition;
  // The closing row, option number 0, passes the number test but falls out by its store index of
  // QUIL_UNUSED, as do the version numbers and other rows that are never saved.
  if (definition == nullptr || definition->storeIndex == QUIL_UNUSED ||
      definition->optionNumber > QUIL_ATTR_OPT_SIDECHANNELPROTECTION) {
    return false;
  }
  switch (definition->valueType) {
    case OPTION_STRING:
      return isStoredString(entry);
    case OPTION_NUMERIC:
    case OPTION_BOOLEAN:
      return entry.numericValue != definition->defaultNumber;
    default:
      return false;
  }
}

// The content of one entry's SEQUENCE, or an error for a value out of range.
[[nodiscard]] int32_t sizeofEntryContent(const OptionInfo& entry) noexcept {
  const BuiltinOptionInfo& definition = *entry.definition;
  const int32_t indexSize = sizeofShortInteger(definition.storeIndex);
  switch (definition.valueType) {
    case OPTION_STRING: {
      const int32_t stringSize = sizeofShortObject(entry.numericValue);
      if (entry.numericValue > MAX_INTLENGTH_SHORT || stringSize <= 0) return QUIL_ERROR_INTERNAL;
      return indexSize + stringSize;
    }
    case OPTION_BOOLEAN:
      return indexSize + 3;
    default:
      if (entry.numericValue < 0 || entry.numericValue > MAX_INTLENGTH) return QUIL_ERROR_INTERNAL;
      // Example: PKC_KEYSIZE set to 256 has store index 4, so 3 bytes for the index and 4 for the
      // value make 7.
      return indexSize + sizeofShortInteger(entry.numericValue);
  }
}

[[nodiscard]] bool tableUsable(const OptionInfo* table, int32_t count) noexcept {
  return table != nullptr && count >= 1 && count <= OPTION_TABLE_ENTRIES;
}

[[nodiscard]] int32_t writeEntry(Stream* stream, const OptionInfo& entry) noexcept {
  const BuiltinOptionInfo& definition = *entry.definition;
  // The SEQUENCE length goes out before the content, so sizeofEntryContent has to match byte for
  // byte what the calls below write. A new value type needs a case in both.
  const int32_t contentSize = sizeofEntryContent(entry);
  if (statusError(contentSize)) return contentSize;
  int32_t status = writeSequence(stream, contentSize);
  if (statusOK(status)) status = writeShortInteger(stream, definition.storeIndex, TAG_DEFAULT);
  if (statusError(status)) return status;
  switch (definition.valueType) {
    case OPTION_STRING:
      return writeCharacterString(stream, entry.stringValue, entry.numericValue,
                                  BER_STRING_UTF8);
    case OPTION_BOOLEAN:
      return writeBoolean(stream, entry.numericValue != 0 ? TRUE_WORD : FALSE_WORD, TAG_DEFAULT);
    default:
      return writeShortInteger(stream, entry.numericValue, TAG_DEFAULT);
  }
}

// The reader takes INTEGER content as unsigned; a set top bit is a negative number (X.690 8.3.3),
// which no index or option value may be.
[[nodiscard]] int32_t readNonNegative(Stream* stream, int32_t* value) noexcept {
  // Looks at the next tag, length and first content byte; the real read below starts again at the
  // tag. If three bytes aren't there, the decision is left to that read.
  void* header = nullptr;
  if (statusOK(sMemGetDataBlock(stream, &header, 3))) {
    const auto* bytes = static_cast<const uint8_t*>(header);
    // 02 01 80 is -128 in DER and would come back as 128, so it is refused; 02 02 00 80, the
    // proper 128, passes because its first content byte is 0.
    if (bytes[0] == BER_INTEGER && bytes[1] < 0x80 && (bytes[2] & 0x80) != 0) {
      return sSetError(stream, QUIL_ERROR_BADDATA);
    }
  }
  return readShortIntegerTag(stream, value, TAG_DEFAULT);
}

// One entry: SEQUENCE { INTEGER storeIndex, BOOLEAN | INTEGER | UTF8String value }.
[[nodiscard]] int32_t parseEntry(Stream* stream, const OptionDataSink& sink,
                                 char* text) noexcept {
  int32_t entryLength = 0;
  int32_t status = readSequenceExt(stream, &entryLength, LENGTH_NONZERO);
  // The header has been read, so this is the offset just past the entry. It is used only after
  // status has been found good.
  const int32_t entryEnd = stell(stream) + entryLength;
  int32_t storeIndex = 0;
  if (statusOK(status)) status = readNonNegative(stream, &storeIndex);
  if (statusError(status)) return status;
  // An index above the limit counts as unknown, like an unassigned one such as 150, and its value
  // is stepped over instead of ending the parse.
  const BuiltinOptionInfo* definition =
      (storeIndex <= CONFIG_MAX_STOREINDEX) ? getBuiltinOptionInfoByCode(storeIndex) : nullptr;
  if (definition == nullptr) {
    // An option this version doesn't know: step over its value.
    status = readUniversal(stream);
  } else {
    // The tag in the data chooses the sink function, not the option's own type. A mismatch is left
    // to the sink, as when setOption turns down a string option, and parsing goes on.
    const int32_t tag = peekTag(stream);
    if (statusError(tag)) return tag;
    int32_t value = 0;
    if (tag == BER_BOOLEAN) {
      status = readBooleanTag(stream, &value, TAG_DEFAULT);
      if (statusOK(status)) (void)sink.setNumeric(sink.context, definition->optionNumber, value);
    } else if (tag == BER_INTEGER) {
      status = readNonNegative(stream, &value);
      if (statusOK(status)) (void)sink.setNumeric(sink.context, definition->optionNumber, value);
    } else {
      int32_t textLength = 0;
      status = readCharacterString(stream, text, MAX_INTLENGTH_SHORT, &textLength,
                                   BER_STRING_UTF8);
      if (statusOK(status)) {
        (void)sink.setString(sink.context, definition->optionNumber, text, textLength);
      }
      // The sink was handed this shared buffer, not a copy, and it is cleared as soon as the sink
      // returns, so a sink must copy any text it keeps.
      std::memset(text, 0, static_cast<size_t>(textLength));
    }
  }
  if (statusError(status)) return status;
  // DER: the value ends exactly where the entry says it does.
  return (stell(stream) == entryEnd) ? QUIL_OK : QUIL_ERROR_BADDATA;
}

}  // namespace

int32_t sizeofConfigData(const OptionInfo* table, int32_t count, int32_t* length) noexcept {
  if (length == nullptr) return QUIL_ERROR_INTERNAL;
  *length = 0;
  if (!tableUsable(table, count)) return QUIL_ERROR_INTERNAL;
  int64_t total = 0;
  for (int32_t i = 0; i < count; i++) {
    if (!isStoredOption(table[i])) continue;
    const int32_t contentSize = sizeofEntryContent(table[i]);
    if (statusError(contentSize)) return contentSize;
    const int32_t entrySize = sizeofShortObject(contentSize);
    if (entrySize <= 0 || entrySize > MAX_ENTRY_SIZE) return QUIL_ERROR_INTERNAL;
    total += entrySize;
  }
  if (total > MAX_BUFFER_SIZE) return QUIL_ERROR_INTERNAL;
  *length = static_cast<int32_t>(total);
  return QUIL_OK;
}

int32_t prepareConfigData(const OptionInfo* table, int32_t count, void** data,
                          int32_t* length) noexcept {
  if (data == nullptr || length == nullptr) return QUIL_ERROR_INTERNAL;
  *data = nullptr;
  *length = 0;
  int32_t size = 0;
  int32_t status = sizeofConfigData(table, count, &size);
  if (statusError(status)) return status;
  if (size == 0) return QUIL_OK;
  void* buffer = std::malloc(static_cast<size_t>(size));
  if (buffer == nullptr) return QUIL_ERROR_MEMORY;
  Stream stream;
  sMemOpen(&stream, buffer, size);
  // Second pass over the same table with the same isStoredOption test, so the table must not
  // change between sizing and writing.
  for (int32_t i = 0; i < count && statusOK(status); i++) {
    if (isStoredOption(table[i])) status = writeEntry(&stream, table[i]);
  }
  const int32_t written = stell(&stream);
  (void)sMemDisconnect(&stream);
  // A size that doesn't match means the two passes disagree; the block is wiped and freed and the
  // caller's null and 0 stay.
  if (statusOK(status) && written != size) status = QUIL_ERROR_INTERNAL;
  if (statusError(status)) {
    std::memset(buffer, 0, static_cast<size_t>(size));
    std::free(buffer);
    return status;
  }
  *data = buffer;
  *length = size;
  return QUIL_OK;
}

int32_t parseConfigData(const void* data, int32_t length, const OptionDataSink& sink) noexcept {
  // Length 0 is an error here, so the null result that prepareConfigData gives for an all-default
  // table must not be passed in.
  if (data == nullptr || length < 1 || length > MAX_BUFFER_SIZE || sink.setNumeric == nullptr ||
      sink.setString == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  char* text = static_cast<char*>(std::malloc(MAX_INTLENGTH_SHORT));
  if (text == nullptr) return QUIL_ERROR_MEMORY;
  Stream stream;
  sMemConnect(&stream, data, length);
  int32_t status = QUIL_OK;
  int32_t entries = 0;
  while (statusOK(status) && sMemDataLeft(&stream) > 0) {
    // The count is compared before it goes up: CONFIG_MAX_ENTRIES entries are accepted and one
    // more ends the parse with an error.
    if (entries++ >= CONFIG_MAX_ENTRIES) {
      status = QUIL_ERROR_INTERNAL;
      break;
    }
    status = parseEntry(&stream, sink, text);
  }
  (void)sMemDisconnect(&stream);
  std::free(text);
  return status;
}

}  // namespace qv

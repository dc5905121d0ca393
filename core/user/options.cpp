// Reading and changing the option table. Every function checks its arguments and answers
// QUIL_ERROR_INTERNAL for a bad table, an unknown option or an option of the wrong type.
#include <cstring>

#include "core/user/option_storage.h"
#include "core/user/options.h"

namespace qv {
namespace {

[[nodiscard]] bool tableValid(const OptionInfo* table, int32_t count) noexcept {
  return table != nullptr && count >= 1 && count <= MAX_INTLENGTH_SHORT;
}

// The table is in option order (initOptions builds it from the ordered definitions), so the
// entry sits at a fixed index; its definition confirms it.
[[nodiscard]] const OptionInfo* findOption(const OptionInfo* table, int32_t count,
                                           int32_t option) noexcept {
  if (!tableValid(table, count) || option < OPTION_FIRST || option > OPTION_LAST) return nullptr;
  // With OPTION_FIRST at 101, option 110 is entry 9. A shorter table, or an entry whose definition
  // names another option, gives null.
  const int32_t index = option - OPTION_FIRST;
  if (index >= count) return nullptr;
  const OptionInfo* entry = &table[index];
  if (entry->definition == nullptr || entry->definition->optionNumber != option) return nullptr;
  return entry;
}

[[nodiscard]] OptionInfo* findOption(OptionInfo* table, int32_t count, int32_t option) noexcept {
  return const_cast<OptionInfo*>(findOption(static_cast<const OptionInfo*>(table), count, option));
}

[[nodiscard]] bool isNumericType(const OptionInfo& entry) noexcept {
  return entry.definition->valueType == OPTION_NUMERIC ||
         entry.definition->valueType == OPTION_BOOLEAN;
}

// Ownership is told by the pointer, not the text: an entry that points at its definition's default
// borrows it, and any other non-null pointer is a heap copy the table must free.
[[nodiscard]] bool holdsHeapCopy(const OptionInfo& entry) noexcept {
  return entry.stringValue != nullptr && entry.stringValue != entry.definition->defaultString;
}

void releaseString(OptionInfo& entry) noexcept {
  if (holdsHeapCopy(entry)) freeOptionText(entry.stringValue);
  entry.stringValue = nullptr;
  entry.numericValue = 0;
}

// A change of any option but 142 and 143 marks the configuration as changed.
void markChanged(OptionInfo* table, int32_t count, OptionInfo& entry) noexcept {
  // Two records of a change: the entry's own flag, which checkConfigChanged reads, and the value
  // of CONFIGCHANGED, which callers read.
  entry.changed = TRUE_WORD;
  OptionInfo* configChanged = findOption(table, count, QUIL_ATTR_OPT_CONFIGCHANGED);
  if (configChanged != nullptr) configChanged->numericValue = TRUE_WORD;
}

}  // namespace

// Strings start out pointing at the built-in texts, so a fresh table owns no heap memory. storage
// must have room for OPTION_TABLE_ENTRIES entries.
int32_t initOptions(OptionInfo* storage, int32_t* count) noexcept {
  if (storage == nullptr || count == nullptr) return QUIL_ERROR_INTERNAL;
  *count = 0;
  std::memset(storage, 0, sizeof(OptionInfo) * OPTION_TABLE_ENTRIES);
  const BuiltinOptionInfo* definitions = getBuiltinOptionTable();
  int32_t index = 0;
  for (; index < OPTION_TABLE_ENTRIES; ++index) {
    const BuiltinOptionInfo& row = definitions[index];
    OptionInfo& entry = storage[index];
    // Set before the test for the closing row, so that the last entry has a definition too, the
    // one with number 0 on which checkConfigChanged stops.
    entry.definition = &row;
    if (row.optionNumber == 0) break;
    if (row.valueType == OPTION_STRING) {
      entry.stringValue = row.defaultString;
      entry.numericValue = row.defaultString == nullptr ? 0 : row.defaultNumber;
    } else {
      entry.numericValue = row.defaultNumber;
    }
  }
  // The closing row must stop the loop at index 43. An earlier stop, or none, which ends at 44,
  // clears the table and leaves count 0.
  if (index != OPTION_TABLE_ENTRIES - 1) {
    std::memset(storage, 0, sizeof(OptionInfo) * OPTION_TABLE_ENTRIES);
    return QUIL_ERROR_INTERNAL;
  }
  *count = OPTION_TABLE_ENTRIES;
  return QUIL_OK;
}

void endOptions(OptionInfo* table, int32_t count) noexcept {
  if (!tableValid(table, count)) return;
  for (int32_t i = 0; i < count && i < FAILSAFE_ITERATIONS_MED; ++i) {
    if (table[i].definition != nullptr && table[i].definition->valueType == OPTION_STRING) {
      releaseString(table[i]);
    }
  }
  // With the definitions gone, a second call finds no strings and frees nothing twice.
  std::memset(table, 0, sizeof(OptionInfo) * static_cast<size_t>(count));
}

int32_t getOption(const OptionInfo* table, int32_t count, int32_t option,
                  int32_t* value) noexcept {
  const OptionInfo* entry = findOption(table, count, option);
  if (entry == nullptr || value == nullptr || !isNumericType(*entry)) return QUIL_ERROR_INTERNAL;
  *value = entry->numericValue;
  return QUIL_OK;
}

int32_t getOptionString(const OptionInfo* table, int32_t count, int32_t option,
                        const char** text, int32_t* length) noexcept {
  const OptionInfo* entry = findOption(table, count, option);
  if (entry == nullptr || text == nullptr || length == nullptr ||
      entry->definition->valueType != OPTION_STRING) {
    return QUIL_ERROR_INTERNAL;
  }
  *text = nullptr;
  *length = 0;
  // The caller gets the table's own pointer, not a copy. A heap copy has no terminator, so length
  // must be used, and the pointer goes stale once the option is set to another text or deleted, or
  // the table ended.
  if (entry->stringValue == nullptr || entry->numericValue <= 0) return QUIL_ERROR_NOTFOUND;
  *text = entry->stringValue;
  *length = entry->numericValue;
  return QUIL_OK;
}

int32_t setOption(OptionInfo* table, int32_t count, int32_t option, int32_t value) noexcept {
  OptionInfo* entry = findOption(table, count, option);
  if (entry == nullptr || !isNumericType(*entry) || value < 0 || value > MAX_INTLENGTH) {
    return QUIL_ERROR_INTERNAL;
  }
  // An unchanged value isn't marked as a change. This comes before the special cases, so clearing
  // CONFIGCHANGED while it reads 0 asks for no commit.
  if (entry->numericValue == value) return QUIL_OK;

  if (option == QUIL_ATTR_OPT_CONFIGCHANGED) {
    // Setting it only records a change; clearing it asks the user object to commit, and it
    // keeps reading TRUE so that a later clearing commits again.
    if (value != 0) {
      entry->numericValue = TRUE_WORD;
      return QUIL_OK;
    }
    return QUIL_STATUS_SPECIAL;
  }
  if (option == QUIL_ATTR_OPT_SELFTEST) {
    // One self-test at a time: the marker stays until setOptionSpecial replaces it, and until then
    // a new request gets QUIL_ERROR_TIMEOUT. The value passed in is not stored.
    if (entry->numericValue == OPTION_SELFTEST_RUNNING) return QUIL_ERROR_TIMEOUT;
    entry->numericValue = OPTION_SELFTEST_RUNNING;
    return QUIL_STATUS_SPECIAL;
  }
  if (entry->definition->valueType == OPTION_BOOLEAN) value = value != 0 ? TRUE_WORD : FALSE_WORD;
  entry->numericValue = value;
  markChanged(table, count, *entry);
  return QUIL_OK;
}

// The counterpart to starting SELFTEST through setOption: it works only while the marker is set,
// writes the value as the result and marks no change.
int32_t setOptionSpecial(OptionInfo* table, int32_t count, int32_t option,
                         int32_t value) noexcept {
  OptionInfo* entry = findOption(table, count, option);
  if (entry == nullptr || option != QUIL_ATTR_OPT_SELFTEST ||
      entry->numericValue != OPTION_SELFTEST_RUNNING) {
    return QUIL_ERROR_INTERNAL;
  }
  entry->numericValue = value;
  return QUIL_OK;
}

int32_t setOptionString(OptionInfo* table, int32_t count, int32_t option, const char* text,
                        int32_t length) noexcept {
  OptionInfo* entry = findOption(table, count, option);
  if (entry == nullptr || entry->definition->valueType != OPTION_STRING || text == nullptr ||
      length < 1 || length > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  if (entry->stringValue != nullptr && entry->numericValue == length &&
      std::memcmp(entry->stringValue, text, static_cast<size_t>(length)) == 0) {
    return QUIL_OK;
  }
  const BuiltinOptionInfo& definition = *entry->definition;
  // Text equal to the default goes back to the shared built-in string, so no copy is held and
  // prepareConfigData leaves the option out.
  if (definition.defaultString != nullptr && definition.defaultNumber == length &&
      std::memcmp(definition.defaultString, text, static_cast<size_t>(length)) == 0) {
    releaseString(*entry);
    entry->stringValue = definition.defaultString;
    entry->numericValue = definition.defaultNumber;
  } else {
    // The copy is made before the old text is released: a failed allocation leaves the option as
    // it was, and text may lie inside the old copy, as one from getOptionString does.
    const char* copy = copyOptionText(text, length);
    if (copy == nullptr) return QUIL_ERROR_MEMORY;
    releaseString(*entry);
    entry->stringValue = copy;
    entry->numericValue = length;
  }
  markChanged(table, count, *entry);
  return QUIL_OK;
}

int32_t deleteOption(OptionInfo* table, int32_t count, int32_t option) noexcept {
  OptionInfo* entry = findOption(table, count, option);
  // Only strings without a default can be absent; the others always have a value.
  if (entry == nullptr || entry->definition->valueType != OPTION_STRING ||
      entry->definition->defaultString != nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  if (entry->stringValue == nullptr) return QUIL_ERROR_NOTFOUND;
  // isStoredString refuses a null text, so a deleted option disappears from the next file written.
  releaseString(*entry);
  markChanged(table, count, *entry);
  return QUIL_OK;
}

// A bad table reads as unchanged. The entries' flags decide, not the value of CONFIGCHANGED, which
// keeps reading TRUE after a request to commit.
int32_t checkConfigChanged(const OptionInfo* table, int32_t count) noexcept {
  if (!tableValid(table, count)) return FALSE_WORD;
  for (int32_t i = 0; i < count && i < FAILSAFE_ITERATIONS_MED; ++i) {
    const BuiltinOptionInfo* definition = table[i].definition;
    if (definition == nullptr || definition->optionNumber == 0) break;
    if (definition->optionNumber <= QUIL_ATTR_OPT_SIDECHANNELPROTECTION &&
        table[i].changed == TRUE_WORD) {
      return TRUE_WORD;
    }
  }
  return FALSE_WORD;
}

}  // namespace qv

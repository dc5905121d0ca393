// The key-exchange record types and their readers and writers. CMS and the own format share
// the KEK record and differ in key transport; type 2 has no row.
#include <iterator>

#include "mechanisms/keyex_records.h"

namespace qv {

namespace {

// Maps a record type to the function that reads or writes it, with one table for each pairing of
// direction and record kind. The four getters pass their table to one shared search, which returns
// nullptr for a type without a row, so callers must test the result before calling it.
template <typename Function>
struct KeyexRow {
  int32_t type;
  Function function;
};

constexpr KeyexRow<WriteKekFunction> kekWriteTable[] = {
    {KEYEX_CMS, writeQuilvaneKek}, {KEYEX_QUILVANE, writeQuilvaneKek}, {KEYEX_PGP, writePgpKek},
    {KEYEX_NONE, nullptr}};
constexpr KeyexRow<ReadKeyexFunction> kekReadTable[] = {
    {KEYEX_CMS, readQuilvaneKek}, {KEYEX_QUILVANE, readQuilvaneKek}, {KEYEX_PGP, readPgpKek},
    {KEYEX_NONE, nullptr}};
constexpr KeyexRow<WriteKeytransFunction> keytransWriteTable[] = {
    {KEYEX_CMS, writeCmsKeytrans}, {KEYEX_QUILVANE, writeQuilvaneKeytrans},
    {KEYEX_PGP, writePgpKeytrans}, {KEYEX_NONE, nullptr}};
constexpr KeyexRow<ReadKeyexFunction> keytransReadTable[] = {
    {KEYEX_CMS, readCmsKeytrans}, {KEYEX_QUILVANE, readQuilvaneKeytrans},
    {KEYEX_PGP, readPgpKeytrans}, {KEYEX_NONE, nullptr}};
// A new type needs a row ahead of the KEYEX_NONE terminator in each table, this count raised, and
// findRow's range check widened if its number exceeds KEYEX_PGP.
inline constexpr int32_t KEYEX_ROWS = 4;
static_assert(std::size(kekWriteTable) == KEYEX_ROWS && std::size(kekReadTable) == KEYEX_ROWS &&
              std::size(keytransWriteTable) == KEYEX_ROWS &&
              std::size(keytransReadTable) == KEYEX_ROWS);

template <typename Function>
[[nodiscard]] Function findRow(const KeyexRow<Function> (&table)[KEYEX_ROWS],
                               int32_t type) noexcept {
  // KEYEX_NONE is turned away here, so the terminator can't be looked up as a type. Type 2 lies
  // within the range, is compared with 1, 3 and 4, and ends at the terminator with nullptr.
  if (type < KEYEX_CMS || type > KEYEX_PGP) return nullptr;
  for (int32_t i = 0; i < KEYEX_ROWS && table[i].type != KEYEX_NONE; i++) {
    if (table[i].type == type) return table[i].function;
  }
  return nullptr;
}

}  // namespace

ReadKeyexFunction getReadKekFunction(int32_t type) noexcept { return findRow(kekReadTable, type); }
WriteKekFunction getWriteKekFunction(int32_t type) noexcept { return findRow(kekWriteTable, type); }
ReadKeyexFunction getReadKeytransFunction(int32_t type) noexcept {
  return findRow(keytransReadTable, type);
}
WriteKeytransFunction getWriteKeytransFunction(int32_t type) noexcept {
  return findRow(keytransWriteTable, type);
}

}  // namespace qv

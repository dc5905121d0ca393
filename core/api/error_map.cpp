/*
 * Turns an internal argument status into the number of the export parameter it is about. The
 * status indexes a table that gives a parameter kind and an occurrence, and mapError then searches
 * the export's map for that entry; mapErrorShort does without a map. The table is indexed
 * unchecked by distance from the object status, so compile-time assertions hold its size and
 * order.
 */
#include "core/api/error_map.h"

namespace qv {
namespace {

struct ArgStatusKind {
  int32_t status;
  int8_t kind;
  int32_t occurrence;  // 0 for the first parameter of the kind, 1 for the second
};

// Row i describes status QUIL_ARGERROR_OBJECT - i.
constexpr ArgStatusKind kArgStatusKinds[] = {
    {QUIL_ARGERROR_OBJECT, ARGKIND_OBJECT, 0}, {QUIL_ARGERROR_VALUE, ARGKIND_VALUE, 0},
    {QUIL_ARGERROR_STR1, ARGKIND_STRING, 0},   {QUIL_ARGERROR_STR2, ARGKIND_STRING, 1},
    {QUIL_ARGERROR_NUM1, ARGKIND_NUMERIC, 0},  {QUIL_ARGERROR_NUM2, ARGKIND_NUMERIC, 1},
};
static_assert(sizeof(kArgStatusKinds) / sizeof(kArgStatusKinds[0]) ==
              QUIL_ARGERROR_OBJECT - QUIL_ARGERROR_NUM2 + 1);

consteval bool rowsInStatusOrder() {
  for (int32_t i = 0; i < 6; ++i) {
    if (kArgStatusKinds[i].status != QUIL_ARGERROR_OBJECT - i) return false;
  }
  return true;
}
static_assert(rowsInStatusOrder());

}  // namespace

int32_t mapError(const int8_t* errorMap, int32_t status) noexcept {
  if (!isArgError(status)) return status;
  if (errorMap == nullptr) return QUIL_ERROR_INTERNAL;
  const ArgStatusKind& wanted = kArgStatusKinds[QUIL_ARGERROR_OBJECT - status];
  int32_t seen = 0;
  // With the map O, X, N, N and NUM2, entry 2 is the first numeric and only counts; entry 3
  // matches, giving PARAM4.
  for (int32_t i = 0; i < ERROR_MAP_MAX_ENTRIES && errorMap[i] != ARGKIND_END; ++i) {
    if (errorMap[i] != wanted.kind) continue;
    if (seen == wanted.occurrence) return QUIL_ERROR_PARAM1 - i;
    ++seen;
  }
  return QUIL_ERROR_INTERNAL;
}

int32_t mapErrorShort(int32_t status) noexcept {
  if (status == QUIL_ARGERROR_OBJECT) return QUIL_ERROR_PARAM1;
  if (isArgError(status)) return QUIL_ERROR_INTERNAL;
  return status;
}

}  // namespace qv

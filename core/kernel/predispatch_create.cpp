// Object creation requests: the records sent with MSG_DEV_CREATE_OBJECT and
// MSG_DEV_CREATE_OBJECT_INDIRECT are checked against fixed tables before any constructor runs,
// and the new object's owner is settled here.
#include "core/kernel/predispatch_create.h"

#include <iterator>

#include "core/kernel/acl_check.h"

namespace qv {
namespace {

// Validates the record of an object creation request and settles the new object's owner.
// preDispatchCheckCreate picks the direct or the indirect table, findCreateRow turns the object
// type and first number into a row, and numericOK and stringOK hold the five arguments against
// that row. settleOwner comes last, so the record is changed only after every other test has
// passed. createTableConsistent proves the tables at compile time and again when checkCreateTables
// runs, including the closing empty row where lookups stop.
constexpr ParamAcl numeric(int32_t low, int32_t high) noexcept {
  return {PARAM_TYPE_NUMERIC, low, high, 0, 0, 0, 0};
}
constexpr ParamAcl data(int32_t low, int32_t high) noexcept {
  return {PARAM_TYPE_DATA, low, high, 0, 0, 0, 0};
}
constexpr ParamAcl ABSENT{PARAM_TYPE_ABSENT, 0, 0, 0, 0, 0, 0};
constexpr ParamAcl NO_RULE{PARAM_TYPE_NONE, 0, 0, 0, 0, 0, 0};
constexpr ParamAcl ZERO = numeric(0, 0);
constexpr CreateAcl EMPTY_CREATE_ROW{
    OBJTYPE_NONE, {NO_RULE, NO_RULE, NO_RULE, NO_RULE, NO_RULE}, {0, 0, 0}, nullptr};

// Device types 2 and 3; the empty second row sends type 3 back to the main device row.
constexpr CreateAcl deviceSpecialACL[] = {
    {OBJTYPE_DEVICE, {numeric(2, 3), ZERO, ZERO, data(2, 64), ABSENT}, {0, 0, 0}, nullptr},
    EMPTY_CREATE_ROW,
};

// A row lists the rules for intArg1 to intArg3, strArg1 and strArg2 in that order, then the
// intArg1 values that have a row of their own. A user needs both strings at 2 to 64 bytes, for
// example, while a context must pass neither.
constexpr CreateAcl createObjectACL[] = {
    {OBJTYPE_CONTEXT, {numeric(1, 1000), ZERO, ZERO, ABSENT, ABSENT}, {0, 0, 0}, nullptr},
    {OBJTYPE_KEYSET,
     {numeric(1, 7), numeric(0, 3), ZERO, data(2, 1023), ABSENT},
     {0, 0, 0},
     nullptr},
    {OBJTYPE_ENVELOPE, {numeric(1, 5), ZERO, ZERO, ABSENT, ABSENT}, {0, 0, 0}, nullptr},
    {OBJTYPE_CERTIFICATE, {numeric(1, 16), ZERO, ZERO, ABSENT, ABSENT}, {0, 0, 0}, nullptr},
    {OBJTYPE_DEVICE, {numeric(1, 4), ZERO, ZERO, ABSENT, ABSENT}, {2, 3, 0}, deviceSpecialACL},
    {OBJTYPE_SESSION, {numeric(1, 15), ZERO, ZERO, ABSENT, ABSENT}, {0, 0, 0}, nullptr},
    {OBJTYPE_USER, {numeric(1, 3), ZERO, ZERO, data(2, 64), data(2, 64)}, {0, 0, 0}, nullptr},
    EMPTY_CREATE_ROW,
};

constexpr ParamAcl ENCODED_OBJECT = data(16, MAX_BUFFER_SIZE);
// Runs parallel to the values {1, 3, 14} in the row that points here: entry j answers for value j,
// so the two lists have to be reordered together.
constexpr CreateAcl certSpecialACL[] = {
    {OBJTYPE_CERTIFICATE,
     {numeric(1, 1), ZERO, numeric(0, 24), ENCODED_OBJECT, ABSENT},
     {0, 0, 0},
     nullptr},
    {OBJTYPE_CERTIFICATE,
     {numeric(3, 3), ZERO, numeric(0, 511), ENCODED_OBJECT, ABSENT},
     {0, 0, 0},
     nullptr},
    {OBJTYPE_CERTIFICATE,
     {numeric(14, 14), numeric(3, 8), ZERO, ENCODED_OBJECT, data(3, MAX_INTLENGTH_SHORT)},
     {0, 0, 0},
     nullptr},
};

// An intArg1 of 5 stays with this general row and needs intArg3 to be 0. A 3 moves on to its own
// row, where intArg3 may go up to 511.
constexpr CreateAcl createObjectIndirectACL[] = {
    {OBJTYPE_CERTIFICATE,
     {numeric(0, 16), ZERO, ZERO, ENCODED_OBJECT, ABSENT},
     {1, 3, 14},
     certSpecialACL},
    EMPTY_CREATE_ROW,
};

// A zero ends the list early, so an intArg1 of 0 can't have a row of its own.
constexpr int32_t ownRowCount(const CreateAcl& row) noexcept {
  int32_t count = 0;
  while (count < CREATE_OWNROWS_MAX && row.ownRowValues[count] != 0) count++;
  return count;
}

[[nodiscard]] bool numericOK(const ParamAcl& rule, int32_t value) noexcept {
  return rule.valueType == PARAM_TYPE_NUMERIC && value >= rule.lowRange && value <= rule.highRange;
}

// A string argument against its rule; the buffer must be readable.
[[nodiscard]] bool stringOK(const ParamAcl& rule, const void* data, int32_t length) noexcept {
  switch (rule.valueType) {
    case PARAM_TYPE_ABSENT:
      return data == nullptr && length == 0;
    case PARAM_TYPE_DATA_OPTIONAL:
      // Only a null pointer with length 0 counts as left out. A null pointer with a length falls
      // through and fails the read probe.
      if (data == nullptr && length == 0) return true;
      [[fallthrough]];
    case PARAM_TYPE_DATA:
      return length >= rule.lowRange && length <= rule.highRange && isReadPtrSize(data, length);
    default:
      return false;
  }
}

// Finds the row for the object type, then narrows it by intArg1 if that value has its own row. The
// result points into the constant tables, or is null when the type isn't listed.
[[nodiscard]] const CreateAcl* findCreateRow(const CreateAcl* table, int32_t maxRows, int32_t type,
                                             int32_t intArg1) noexcept {
  for (int32_t i = 0; i < maxRows && table[i].type != OBJTYPE_NONE; i++) {
    const CreateAcl& row = table[i];
    if (row.type != type) continue;
    if (intArg1 != 0 && row.ownRows != nullptr) {
      for (int32_t j = 0; j < ownRowCount(row); j++) {
        if (row.ownRowValues[j] != intArg1) continue;
        const CreateAcl& ownRow = row.ownRows[j];
        // For a device, intArg1 of 2 is at index 0 and yields the special row, which wants a
        // string. A 3 is at index 1, where the row is empty, so the loop ends and the main row is
        // returned.
        if (ownRow.type != OBJTYPE_NONE && numericOK(ownRow.params[0], intArg1)) return &ownRow;
        break;
      }
    }
    return &row;
  }
  return nullptr;
}

// The owner of the new object: the default user for the system device, else the device's own.
[[nodiscard]] int32_t settleOwner(int32_t deviceHandle, CreateObjectInfo* createInfo) noexcept {
  const ObjectInfo* objectTable = getObjectTable();
  int32_t owner = DEFAULT_USER_HANDLE;
  if (deviceHandle != SYSTEM_DEVICE_HANDLE) {
    owner = objectTable[deviceHandle].ownerHandle;
    // The owner's handle is tested before it is used as an index, and the owner must be a user
    // object.
    if (!isValidObject(owner) || objectTable[owner].type != OBJTYPE_USER) {
      return QUIL_ERROR_INTERNAL;
    }
  }
  // A -1 leaves the choice to the kernel. If the device belongs to user 3, then -1 becomes 3, a
  // given 3 is kept and a 4 is refused.
  if (createInfo->ownerHandle == -1) {
    createInfo->ownerHandle = owner;
    return QUIL_OK;
  }
  return (createInfo->ownerHandle == owner) ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

// Enforces the split that preDispatchCheckCreate relies on: three numbers first, then the string
// arguments.
[[nodiscard]] constexpr bool createRowConsistent(const CreateAcl& row, bool isContext) noexcept {
  for (int32_t i = 0; i < 3; i++) {
    if (row.params[i].valueType != PARAM_TYPE_NUMERIC) return false;
  }
  for (int32_t i = 3; i < CREATE_PARAM_COUNT; i++) {
    // Tests a range of type constants, so it depends on their numeric order; renumbering them
    // would change which types pass.
    if (row.params[i].valueType < PARAM_TYPE_DATA || row.params[i].valueType > PARAM_TYPE_ABSENT) {
      return false;
    }
  }
  if (!paramListConsistent(row.params, CREATE_PARAM_COUNT)) return false;
  // Contexts have a tighter bound on the first number, which must stay within 1 to 1000.
  return !isContext || (row.params[0].lowRange >= 1 && row.params[0].highRange <= 1000);
}

[[nodiscard]] constexpr bool createTableConsistent(const CreateAcl* table,
                                                   int32_t maxRows) noexcept {
  // The one extra step reads the closing empty row of a table that holds the full maxRows entries.
  // A real row at that position means the table isn't closed, and it fails.
  for (int32_t i = 0; i < maxRows + 1; i++) {
    const CreateAcl& row = table[i];
    if (row.type == OBJTYPE_NONE) return true;
    if (i >= maxRows || !isValidType(row.type) ||
        !createRowConsistent(row, row.type == OBJTYPE_CONTEXT)) {
      return false;
    }
    // Own rows may be empty, which sends the value back to the main row, but a filled one must be
    // for the same object type.
    for (int32_t j = 0; j < ownRowCount(row); j++) {
      if (row.ownRows == nullptr) return false;
      const CreateAcl& ownRow = row.ownRows[j];
      if (ownRow.type != OBJTYPE_NONE &&
          (ownRow.type != row.type ||
           !createRowConsistent(ownRow, ownRow.type == OBJTYPE_CONTEXT))) {
        return false;
      }
    }
  }
  return false;
}

// At most 7 rows in the direct table (one per object type) and 2 in the indirect one.
inline constexpr int32_t CREATE_ROWS_MAX = OBJTYPE_LAST - 1;
inline constexpr int32_t CREATE_INDIRECT_ROWS_MAX = 2;
// A malformed table stops the build, so the lookups needn't test the shape of a row again.
static_assert(createTableConsistent(createObjectACL, CREATE_ROWS_MAX));
static_assert(createTableConsistent(createObjectIndirectACL, CREATE_INDIRECT_ROWS_MAX));

}  // namespace

// Gives code outside the unnamed namespace the same row test that the tables here have to pass.
bool createRowCheck(const CreateAcl& row) noexcept {
  return createRowConsistent(row, row.type == OBJTYPE_CONTEXT);
}

int32_t checkCreateTables() noexcept {
  if (!createTableConsistent(createObjectACL, CREATE_ROWS_MAX) ||
      !createTableConsistent(createObjectIndirectACL, CREATE_INDIRECT_ROWS_MAX)) {
    return QUIL_ERROR_INTERNAL;
  }
  return QUIL_OK;
}

int32_t preDispatchCheckCreate(int32_t objectHandle, int32_t message, void* messageDataPtr,
                               int32_t messageValue, const void* auxInfo) noexcept {
  (void)auxInfo;
  auto* createInfo = static_cast<CreateObjectInfo*>(messageDataPtr);
  // The order matters: the target is checked before its table entry is read, and the record before
  // its fields. An objectHandle of -1 is required because the new object has none yet.
  if (!isTargetAccessible(objectHandle, message) || createInfo == nullptr ||
      getObjectTable()[objectHandle].type != OBJTYPE_DEVICE || !isValidType(messageValue) ||
      createInfo->objectHandle != -1 ||
      (createInfo->ownerHandle != -1 &&
       (createInfo->ownerHandle < 1 || createInfo->ownerHandle >= MAX_NO_OBJECTS))) {
    return QUIL_ERROR_INTERNAL;
  }
  // The indirect table lists certificates only, so an indirect request for any other type finds no
  // row and is refused.
  const bool indirect = (message & MSG_MASK) == MSG_DEV_CREATE_OBJECT_INDIRECT;
  const CreateAcl* row =
      indirect ? findCreateRow(createObjectIndirectACL, 2, messageValue, createInfo->intArg1)
               : findCreateRow(createObjectACL, 8, messageValue, createInfo->intArg1);
  if (row == nullptr) return QUIL_ERROR_INTERNAL;
  // The first number and the two strings have argument errors of their own. The second and third
  // numbers give QUIL_ERROR_INTERNAL instead.
  if (!numericOK(row->params[0], createInfo->intArg1)) return QUIL_ARGERROR_NUM1;
  if (!numericOK(row->params[1], createInfo->intArg2) ||
      !numericOK(row->params[2], createInfo->intArg3)) {
    return QUIL_ERROR_INTERNAL;
  }
  if (!stringOK(row->params[3], createInfo->strArg1, createInfo->strArgLen1)) {
    return QUIL_ARGERROR_STR1;
  }
  if (!stringOK(row->params[4], createInfo->strArg2, createInfo->strArgLen2)) {
    return QUIL_ARGERROR_STR2;
  }
  return settleOwner(objectHandle, createInfo);
}

}  // namespace qv

// Compare requests: which objects can compare what, and the shape of the value compared.
#include <iterator>

#include "core/kernel/acl_check.h"
#include "core/kernel/param_checks.h"

namespace qv {
namespace {

// Checks a compare request before the target object sees it. compareACLTbl has one row per compare
// type, found at index type minus 1, and compareTableConsistent proves that order at compile time
// and again through checkCompareTable. preDispatchCheckCompareParam finds the row, tests the
// target's subtype and state, then packs the value into a RecordField for fieldMatchesRule. Each
// refusal is QUIL_ERROR_INTERNAL, so the status doesn't tell which test failed.
struct CompareAcl {
  int32_t compareType;
  int32_t subtypeA;  // targets that have the value
  int32_t flags;     // ACL_FLAG_HIGH_STATE: the target must be in its high state
  ParamAcl data;     // the value compared: a buffer, or for MSG_COMPARE_CERTOBJ an object
};

constexpr int32_t CERT_OBJECTS = SUBTYPE_CERT_CERT | SUBTYPE_CERT_CERTCHAIN | SUBTYPE_CERT_ATTRCERT;
constexpr int32_t MAX_COMPARE_DATA = 1024;

// Fills in what the buffer rows share: a high-state target, and zeros for the object masks and
// flags, which a PARAM_TYPE_DATA rule doesn't use.
constexpr CompareAcl bufferRow(int32_t type, int32_t subtypes, int32_t low, int32_t high) noexcept {
  return {type, subtypes, ACL_FLAG_HIGH_STATE, {PARAM_TYPE_DATA, low, high, 0, 0, 0, 0}};
}

// The two numbers are lengths in bytes. A row with 20, 20 takes a value of exactly 20 bytes, while
// the MSG_COMPARE_ICV row takes 12 to 64.
constexpr CompareAcl compareACLTbl[] = {
    bufferRow(MSG_COMPARE_HASH, SUBTYPE_CTX_HASH | SUBTYPE_CTX_MAC, 16, 64),
    bufferRow(MSG_COMPARE_ICV, SUBTYPE_CTX_CONV, 12, 64),
    bufferRow(MSG_COMPARE_KEYID, SUBTYPE_CTX_PKC, 2, 128),
    bufferRow(MSG_COMPARE_KEYID_PGP, SUBTYPE_CTX_PKC, 8, 8),
    bufferRow(MSG_COMPARE_KEYID_OPENPGP, SUBTYPE_CTX_PKC, 8, 8),
    bufferRow(MSG_COMPARE_SUBJECT, CERT_OBJECTS, 2, MAX_COMPARE_DATA),
    bufferRow(MSG_COMPARE_ISSUERANDSERIALNUMBER, CERT_OBJECTS, 2, MAX_COMPARE_DATA),
    bufferRow(MSG_COMPARE_SUBJECTKEYIDENTIFIER, CERT_OBJECTS, 2, MAX_COMPARE_DATA),
    bufferRow(MSG_COMPARE_FINGERPRINT_SHA1, CERT_OBJECTS, 20, 20),
    bufferRow(MSG_COMPARE_FINGERPRINT_SHA2, CERT_OBJECTS, 32, 32),
    bufferRow(MSG_COMPARE_FINGERPRINT_SHAng, CERT_OBJECTS, 32, 32),
    {MSG_COMPARE_CERTOBJ,
     CERT_OBJECTS,
     ACL_FLAG_HIGH_STATE,
     {PARAM_TYPE_OBJECT, 0, 0, CERT_OBJECTS, 0, 0, ACL_FLAG_HIGH_STATE}},
    bufferRow(MSG_COMPARE_TLS_MAC, SUBTYPE_CTX_MAC, sizeof(TlsMacCheckInfo),
              sizeof(TlsMacCheckInfo)),
};
// The consistency test below lets a shorter table pass, so this is the line that makes sure the
// last compare types have rows too.
static_assert(std::size(compareACLTbl) == MSG_COMPARE_LAST - 1);

constexpr bool compareTableConsistent(const CompareAcl* table, int32_t count) noexcept {
  if (count > MSG_COMPARE_LAST - 1) return false;
  for (int32_t i = 0; i < count; i++) {
    const CompareAcl& row = table[i];
    // The lower bound of 2 agrees with the length test in preDispatchCheckCompareParam; a row that
    // allowed 1 byte could never be met.
    const bool dataRule = row.data.valueType == PARAM_TYPE_DATA && row.data.lowRange >= 2 &&
                          row.data.highRange <= MAX_COMPARE_DATA;
    // The class test also refuses an empty target mask, so a row can't be left without objects
    // that it applies to.
    if (row.compareType != i + 1 || (row.subtypeA & SUBTYPE_CLASS_MASK) != SUBTYPE_CLASS_A ||
        (row.flags != 0 && row.flags != ACL_FLAG_HIGH_STATE) ||
        !(dataRule || row.data.valueType == PARAM_TYPE_OBJECT) || !paramAclConsistent(row.data)) {
      return false;
    }
  }
  return true;
}
static_assert(compareTableConsistent(compareACLTbl, std::size(compareACLTbl)));

}  // namespace

int32_t checkCompareTable() noexcept {
  return compareTableConsistent(compareACLTbl, std::size(compareACLTbl)) ? QUIL_OK
                                                                         : QUIL_ERROR_INTERNAL;
}

int32_t preDispatchCheckCompareParam(int32_t objectHandle, int32_t message, void* messageDataPtr,
                                     int32_t messageValue, const void* auxInfo) noexcept {
  (void)auxInfo;
  // Both ends of the range are tested before messageValue - 1 is used as an index.
  if (!isTargetAccessible(objectHandle, message) || messageValue < MSG_COMPARE_HASH ||
      messageValue >= MSG_COMPARE_LAST) {
    return QUIL_ERROR_INTERNAL;
  }
  const CompareAcl& row = compareACLTbl[messageValue - 1];
  const ObjectInfo& info = getObjectTable()[objectHandle];
  // Comparing the row's own type guards the lookup by index: a misplaced row gives a refusal, not
  // a test against the wrong rule.
  if (row.compareType != messageValue || !isSubtypeIn(info.subtype, row.subtypeA, 0, 0) ||
      ((row.flags & ACL_FLAG_HIGH_STATE) && !isHighState(info))) {
    return QUIL_ERROR_INTERNAL;
  }
  const bool isInternal = (message & MSG_FLAG_INTERNAL) != 0;
  // Its value carries a pointer into the caller's memory.
  if (messageValue == MSG_COMPARE_TLS_MAC && !isInternal) return QUIL_ERROR_INTERNAL;
  // The value comes in two layouts. For an object, messageDataPtr points straight at the handle;
  // for the other types it points at a MessageData record that describes the buffer.
  if (row.data.valueType == PARAM_TYPE_OBJECT) {
    if (!isReadPtrSize(messageDataPtr, sizeof(int32_t))) return QUIL_ERROR_INTERNAL;
    const RecordField handle{*static_cast<const int32_t*>(messageDataPtr), nullptr, 0};
    // Through the rule's mask and flag, the second object must itself be a certificate object in
    // its high state, and it must pass the owner and thread tests against the target.
    return fieldMatchesRule(objectHandle, row.data, handle, isInternal) ? QUIL_OK
                                                                        : QUIL_ERROR_INTERNAL;
  }
  // This probes only the record. The buffer it points to is probed later, in isAcceptableBuffer,
  // once its length is known to fit the rule.
  if (!isReadPtrSize(messageDataPtr, sizeof(MessageData))) return QUIL_ERROR_INTERNAL;
  const auto* msgData = static_cast<const MessageData*>(messageDataPtr);
  const RecordField buffer{0, msgData->data, msgData->length};
  return (msgData->length >= 2 && msgData->length <= MAX_INTLENGTH &&
          fieldMatchesRule(objectHandle, row.data, buffer, isInternal))
             ? QUIL_OK
             : QUIL_ERROR_INTERNAL;
}

}  // namespace qv

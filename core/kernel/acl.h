// Private to the kernel: the vocabulary of the access tables and the message table, and the
// checks and handlers their rows name.
#pragma once

#include <cstdint>

#include "core/kernel/kernel_internal.h"

namespace qv {

// Routing: (current handle, result handle, target types packed one per byte).
using RoutingFunction = int32_t (*)(int32_t objectHandle, int32_t* targetHandle,
                                    int32_t targetType);
[[nodiscard]] int32_t checkTargetType(int32_t objectHandle, int32_t* targetHandle,
                                      int32_t targetType) noexcept;
[[nodiscard]] int32_t findTargetType(int32_t objectHandle, int32_t* targetHandle,
                                     int32_t targetType) noexcept;
[[nodiscard]] int32_t routeCompareMessageTarget(int32_t objectHandle, int32_t* targetHandle,
                                                int32_t compareType) noexcept;

[[nodiscard]] constexpr int32_t mkRouteTarget(int32_t t1, int32_t t2 = 0, int32_t t3 = 0) noexcept {
  return t1 | (t2 << 8) | (t3 << 16);
}
inline constexpr int32_t ROUTE_BY_VALUE = 0;
inline constexpr int32_t ROUTE_FROM_ATTRIBUTE = 8;

// ---- attribute rows --------------------------------------------------------------------------

inline constexpr int32_t ACL_VALUE_NONE = 0;
inline constexpr int32_t ACL_VALUE_BOOLEAN = 1;
inline constexpr int32_t ACL_VALUE_NUMERIC = 2;
inline constexpr int32_t ACL_VALUE_STRING = 3;
inline constexpr int32_t ACL_VALUE_WSTRING = 4;
inline constexpr int32_t ACL_VALUE_OBJECT = 5;
inline constexpr int32_t ACL_VALUE_TIME = 6;
inline constexpr int32_t ACL_VALUE_SPECIAL = 7;

inline constexpr int32_t ACL_ATTR_NONE = 0;
inline constexpr int32_t ACL_ATTR_PROPERTY = 1;
inline constexpr int32_t ACL_ATTR_TRIGGER = 2;

// Access word: ext low bits 0-2, ext high 4-6, int low 8-10, int high 12-14; 4 read, 2 write,
// 1 delete.
inline constexpr int32_t ACCESS_R = 4;
inline constexpr int32_t ACCESS_W = 2;
inline constexpr int32_t ACCESS_D = 1;
[[nodiscard]] constexpr int32_t mkAccess(int32_t extLow, int32_t extHigh, int32_t intLow,
                                         int32_t intHigh) noexcept {
  return extLow | (extHigh << 4) | (intLow << 8) | (intHigh << 12);
}
inline constexpr int32_t ACCESS_EXTERNAL_MASK = 0x0077;
inline constexpr int32_t ACCESS_INTERNAL_MASK = 0x7700;

// Extended information (low bound RANGE_EXT_MARKER, high bound the kind).
inline constexpr int32_t RANGE_EXT_MARKER = -1000;
inline constexpr int32_t RANGE_EXT_ANY = 1;
inline constexpr int32_t RANGE_EXT_ALLOWEDVALUES = 2;
inline constexpr int32_t RANGE_EXT_SUBRANGES = 3;
inline constexpr int32_t RANGE_EXT_SUBTABLE = 4;
inline constexpr int32_t RANGE_EXT_MAX_ENTRIES = 10;
inline constexpr int32_t SUBTABLE_MAX_ROWS = 50;

struct RangeSubrange {
  int32_t lowRange;
  int32_t highRange;
};

// ObjectAcl flags.
inline constexpr int32_t ACL_FLAG_NONE = 0;
inline constexpr int32_t ACL_FLAG_LOW_STATE = 1;
inline constexpr int32_t ACL_FLAG_HIGH_STATE = 2;
inline constexpr int32_t ACL_FLAG_ANY_STATE = 3;
inline constexpr int32_t ACL_FLAG_ROUTE_TO_CTX = 4;
inline constexpr int32_t ACL_FLAG_ROUTE_TO_CERT = 8;

struct ObjectAcl {
  int32_t subtypeA;
  int32_t subtypeB;
  int32_t subtypeC;
  int32_t flags;
};

struct AttributeAcl;

// What a row's extended information points at: at most one of these is set, as the value type
// and the bounds say. Typed, so that the start-up checks also run at compile time.
struct AclExtension {
  const ObjectAcl* objectAcl;    // object rows
  const int32_t* values;         // allowed values or lengths, ended by -1
  const RangeSubrange* ranges;   // allowed ranges, ended by a pair whose high end is -1
  const AttributeAcl* subTable;  // special rows, ended by a row of value type 0

  [[nodiscard]] constexpr bool isEmpty() const noexcept {
    return objectAcl == nullptr && values == nullptr && ranges == nullptr && subTable == nullptr;
  }
  explicit constexpr operator const ObjectAcl*() const noexcept { return objectAcl; }
  explicit constexpr operator const int32_t*() const noexcept { return values; }
  explicit constexpr operator const RangeSubrange*() const noexcept { return ranges; }
  explicit constexpr operator const AttributeAcl*() const noexcept { return subTable; }
};

struct AttributeAcl {
  int32_t attribute;  // its own number, 0 in sub-table rows
  int32_t valueType;
  int32_t subtypeA;
  int32_t subtypeB;
  int32_t subtypeC;
  int32_t access;
  int32_t flags;
  int32_t routingTarget;
  RoutingFunction routingFunction;
  int32_t lowRange;
  int32_t highRange;
  AclExtension extendedInfo;
};

// ---- parameter rules (create tables, compare) ------------------------------------------------

inline constexpr int32_t PARAM_TYPE_NONE = 0;
inline constexpr int32_t PARAM_TYPE_NUMERIC = 1;
inline constexpr int32_t PARAM_TYPE_DATA = 2;
inline constexpr int32_t PARAM_TYPE_DATA_OPTIONAL = 3;
inline constexpr int32_t PARAM_TYPE_ABSENT = 4;
inline constexpr int32_t PARAM_TYPE_OBJECT = 5;

struct ParamAcl {
  int32_t valueType;
  int32_t lowRange;
  int32_t highRange;
  int32_t subtypeA;
  int32_t subtypeB;
  int32_t subtypeC;
  int32_t flags;
};

// ---- the message table -----------------------------------------------------------------------

using PreDispatchFunction = int32_t (*)(int32_t objectHandle, int32_t message, void* messageDataPtr,
                                        int32_t messageValue, const void* auxInfo);
using PostDispatchFunction = PreDispatchFunction;
using InternalHandlerFunction = int32_t (*)(int32_t objectHandle, int32_t value,
                                            void* messageDataPtr, bool isInternal);

inline constexpr int32_t HANDLING_FLAG_NONE = 0;
inline constexpr int32_t HANDLING_FLAG_LOCKINFO = 1;  // message function gets an ObjectLockInfo
inline constexpr int32_t HANDLING_FLAG_INTERNAL = 2;  // the kernel handles it

struct MessageHandlingInfo {
  int32_t messageType;
  int32_t routingTarget;
  RoutingFunction routingFunction;
  int32_t subtypeA;
  int32_t subtypeB;
  int32_t subtypeC;
  int32_t paramCheck;
  PreDispatchFunction preDispatchFunction;
  PostDispatchFunction postDispatchFunction;
  int32_t flags;
  InternalHandlerFunction internalHandlerFunction;
};

[[nodiscard]] const MessageHandlingInfo* getMessageHandlingInfo(int32_t message) noexcept;
[[nodiscard]] bool checkMessageParams(int32_t paramCheck, const void* data, int32_t value) noexcept;

// Subtype rows for MSG_CERT_SIGN / MSG_CERT_SIG_CHECK.
struct MessageParamAcl {
  int32_t message;
  int32_t subtypeA;
  int32_t subtypeB;
  int32_t subtypeC;
};
[[nodiscard]] const MessageParamAcl* getMessageParamAcl(int32_t message) noexcept;

// Messages whose checks and steps read and write only their target's entry (and the immutable
// tables), so that they may run holding that entry alone; and whether the row's routing stops at
// an object of that type without reading further.
[[nodiscard]] bool isEntryLocalMessage(const MessageHandlingInfo& handlingInfo,
                                       const AttributeAcl* acl, int32_t messageNo) noexcept;
// A property read or write (kernel-handled) that reads and writes only its target's entry.
[[nodiscard]] bool isEntryLocalProperty(const MessageHandlingInfo& handlingInfo,
                                        const AttributeAcl* acl, int32_t messageNo,
                                        int32_t attribute) noexcept;
[[nodiscard]] bool routesToItself(const MessageHandlingInfo& handlingInfo,
                                  const AttributeAcl* acl, int32_t messageValue,
                                  int32_t objectType) noexcept;
// The routing function and target a message follows: the row's, the attribute row's, or the
// row's function with the message value as target. False when an attribute row is missing.
[[nodiscard]] bool resolveRouting(const MessageHandlingInfo& handlingInfo,
                                  const AttributeAcl* acl, int32_t messageValue,
                                  RoutingFunction* routingFunction,
                                  int32_t* routingTarget) noexcept;

// ---- checks and handlers ---------------------------------------------------------------------

#define QV_DISPATCH_FN(name)                                                              \
  [[nodiscard]] int32_t name(int32_t objectHandle, int32_t message, void* messageDataPtr, \
                             int32_t messageValue, const void* auxInfo) noexcept
QV_DISPATCH_FN(preDispatchSignalDependentObjects);
QV_DISPATCH_FN(preDispatchCheckAttributeAccess);
QV_DISPATCH_FN(preDispatchCheckCompareParam);
QV_DISPATCH_FN(preDispatchCheckCheckParam);
QV_DISPATCH_FN(preDispatchCheckActionAccess);
QV_DISPATCH_FN(preDispatchCheckState);
QV_DISPATCH_FN(preDispatchCheckParamHandleOpt);
QV_DISPATCH_FN(preDispatchCheckStateParamHandle);
QV_DISPATCH_FN(preDispatchCheckExportAccess);
QV_DISPATCH_FN(preDispatchCheckData);
QV_DISPATCH_FN(preDispatchCheckCreate);
QV_DISPATCH_FN(preDispatchCheckMechanismWrapAccess);
QV_DISPATCH_FN(preDispatchCheckMechanismSignAccess);
QV_DISPATCH_FN(preDispatchCheckMechanismDeriveAccess);
QV_DISPATCH_FN(preDispatchCheckMechanismKDFAccess);
QV_DISPATCH_FN(preDispatchCheckKeysetAccess);
QV_DISPATCH_FN(preDispatchCheckCertMgmtAccess);
QV_DISPATCH_FN(preDispatchCheckUserMgmtAccess);
QV_DISPATCH_FN(preDispatchCheckTrustMgmtAccess);
QV_DISPATCH_FN(postDispatchSignalDependentDevices);
QV_DISPATCH_FN(postDispatchMakeObjectExternal);
QV_DISPATCH_FN(postDispatchForwardToDependentObject);
QV_DISPATCH_FN(postDispatchUpdateUsageCount);
QV_DISPATCH_FN(postDispatchChangeState);
QV_DISPATCH_FN(postDispatchChangeStateOpt);
QV_DISPATCH_FN(postDispatchHandleZeroise);
#undef QV_DISPATCH_FN

#define QV_HANDLER_FN(name)                                                             \
  [[nodiscard]] int32_t name(int32_t objectHandle, int32_t value, void* messageDataPtr, \
                             bool isInternal) noexcept
QV_HANDLER_FN(incRefCount);
QV_HANDLER_FN(decRefCount);
QV_HANDLER_FN(getDependentObject);
QV_HANDLER_FN(setDependentObject);
QV_HANDLER_FN(cloneObject);
#undef QV_HANDLER_FN
[[nodiscard]] int32_t convertIntToExtRef(int32_t objectHandle) noexcept;
// True when convertIntToExtRef on this entry succeeds and leaves a reference: it then reads and
// writes that entry alone (no destroy follows).
[[nodiscard]] bool intToExtRefStaysInEntry(const ObjectInfo& info) noexcept;
[[nodiscard]] int32_t getPropertyAttribute(int32_t objectHandle, int32_t attribute,
                                           void* messageDataPtr) noexcept;
[[nodiscard]] int32_t setPropertyAttribute(int32_t objectHandle, int32_t attribute,
                                           void* messageDataPtr) noexcept;

// The target test several checks open with: in use, not internal for an external message, not
// bound to another thread.
[[nodiscard]] bool isTargetAccessible(int32_t objectHandle, int32_t message) noexcept;

// The attribute access check on a row supplied by the caller (exports, trust management).
[[nodiscard]] int32_t checkAttributeAccess(int32_t objectHandle, int32_t message,
                                           void* messageDataPtr, int32_t attribute,
                                           const AttributeAcl* attributeAcl) noexcept;

// Attribute row of a dense table (tables in acl_*.cpp).
struct AttributeTable {
  int32_t firstAttribute;
  int32_t lastAttribute;
  const AttributeAcl* rows;
  int32_t allowedA;  // masks every row must lie within
  int32_t allowedB;
  int32_t allowedC;
  int32_t rowRule;  // TABLE_RULE_*: what every row of the table must also satisfy
};
inline constexpr int32_t TABLE_RULE_NONE = 0;
inline constexpr int32_t TABLE_RULE_INTERNAL = 1;     // no external access
inline constexpr int32_t TABLE_RULE_SIGNED_READ = 2;  // nothing, or read-only when high
// The dense tables in number order; nullptr past the last.
[[nodiscard]] const AttributeTable* getAttributeTable(int32_t index) noexcept;

// Start-up checks and teardown of the kernel parts.
[[nodiscard]] int32_t initAttributeACL() noexcept;
void endAttributeACL() noexcept;
[[nodiscard]] int32_t initInternalMsgs() noexcept;
void endInternalMsgs() noexcept;
[[nodiscard]] int32_t initMessageACL() noexcept;
// The tables initMessageACL checks, one per check family.
[[nodiscard]] int32_t checkCompareTable() noexcept;
[[nodiscard]] int32_t checkCheckTable() noexcept;
[[nodiscard]] int32_t checkExportTables() noexcept;
void endMessageACL() noexcept;
// Mechanism rules: one per record field, in record order.
inline constexpr int32_t MECHANISM_FIELDS = 6;
struct MechanismAcl {
  int32_t mechanism;
  ParamAcl rules[MECHANISM_FIELDS];
};
// A mechanism table of the given size (end row included) and its start-up check.
[[nodiscard]] const MechanismAcl* getMechanismACL(int32_t message, int32_t* size) noexcept;
[[nodiscard]] bool mechanismTableCheck(const MechanismAcl* table, int32_t size) noexcept;

[[nodiscard]] int32_t initCertMgmtACL() noexcept;
void endCertMgmtACL() noexcept;
[[nodiscard]] int32_t initKeymgmtACL() noexcept;
void endKeymgmtACL() noexcept;
[[nodiscard]] int32_t initMechanismACL() noexcept;
void endMechanismACL() noexcept;
[[nodiscard]] int32_t initObjects() noexcept;
void endObjects() noexcept;
// The key-material accessors' hold on a context (ACCESS_KEYDATA): busy for the calling thread
// until released. Refused objects give QUIL_ARGERROR_OBJECT.
[[nodiscard]] int32_t acquireKeyMaterial(int32_t objectHandle, void** objectData,
                                         int32_t* subtype) noexcept;
[[nodiscard]] int32_t releaseKeyMaterial(int32_t objectHandle) noexcept;
[[nodiscard]] int32_t initObjectAltAccess() noexcept;
void endObjectAltAccess() noexcept;
[[nodiscard]] int32_t initSendMessage() noexcept;
void endSendMessage() noexcept;

// Object table operations used across the kernel.
[[nodiscard]] int32_t destroyObjectData(int32_t objectHandle) noexcept;
[[nodiscard]] int32_t destroyObjects() noexcept;
[[nodiscard]] int32_t waitForObject(int32_t objectHandle, ObjectInfo** objectInfoPtr) noexcept;

}  // namespace qv

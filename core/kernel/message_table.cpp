// The kernel's message table: for every message, how it is routed, which targets accept it, how
// its parameters are checked, which checks run around it and whether the kernel handles it.
#include <iterator>

#include "core/kernel/acl.h"

namespace qv {
namespace {

// These five masks and the certificate masks below belong in the subtypeA column; maskClassOK
// rejects a row that puts them in another column.
constexpr int32_t CONV = SUBTYPE_CTX_CONV, PKC = SUBTYPE_CTX_PKC, HASH = SUBTYPE_CTX_HASH,
                  MAC = SUBTYPE_CTX_MAC, GENERIC = SUBTYPE_CTX_GENERIC;
constexpr int32_t CERT = SUBTYPE_CERT_CERT, P10 = SUBTYPE_CERT_PKCS10REQ,
                  CRMF = SUBTYPE_CERT_CRMFREQ, CHAIN = SUBTYPE_CERT_CERTCHAIN,
                  ATTRCERT = SUBTYPE_CERT_ATTRCERT, CRL = SUBTYPE_CERT_CRL,
                  OCSPREQ = SUBTYPE_CERT_OCSPREQ, OCSPRESP = SUBTYPE_CERT_OCSPRESP,
                  RTCSRESP = SUBTYPE_CERT_RTCSRESP;
// The device subtypes that accept the key messages alongside the keysets. A device outside this
// mask is not a listed target for them.
constexpr int32_t KEYSTORE_DEVICES =
    SUBTYPE_DEV_PKCS11 | SUBTYPE_DEV_RESERVED3 | SUBTYPE_DEV_HARDWARE;
// Session subtypes belong to the third class, so this mask stands in the subtypeC column, while
// the envelopes that share the push and pop rows stand in subtypeB.
constexpr int32_t DATA_SESSIONS = SUBTYPE_SESSION_SSH | SUBTYPE_SESSION_SSH_SERVER |
                                  SUBTYPE_SESSION_SSL | SUBTYPE_SESSION_SSL_SERVER;

// Parameter-check codes.
enum ParamCheck : int32_t {
  PARAM_NONE_NONE = 0,       // data NULL, value 0
  PARAM_NONE_ANY = 1,        // data NULL, any value
  PARAM_NONE_BOOLEAN = 2,    // data NULL, 0 or TRUE
  PARAM_NONE_CHECKTYPE = 3,  // data NULL, MSG_CHECK_*
  PARAM_DATA_NONE = 4,       // data, value 0
  PARAM_DATA_ANY = 5,        // data, any value
  PARAM_DATA_ATTRIBUTE = 6,  // data, an attribute number
  PARAM_DATA_LENGTH = 7,     // data, value >= 0
  PARAM_DATA_OBJTYPE = 8,    // data, an object type
  PARAM_DATA_MECHTYPE = 9,   // data, a mechanism
  PARAM_DATA_ITEMTYPE = 10,  // data, a key-management item type
  // data, value 1..11
  PARAM_DATA_FORMATTYPE = 11,
  // data, one of MSG_COMPARE_*
  PARAM_DATA_COMPARETYPE = 12,
  PARAM_DATA_SETDEP = 13,  // data, 1 or 2
  // data, value 1..20
  PARAM_DATA_CERTMGMTTYPE = 14,
  // data not looked at, only the zeroise action
  PARAM_ANY_USERMGMTTYPE = 15,
  // data not looked at, from MSG_TRUSTMGMT_ADD to MSG_TRUSTMGMT_GETISSUER
  PARAM_ANY_TRUSTMGMTTYPE = 16,
  // Not a code but the limit for rowConsistent, so it must stay one above the highest code.
  PARAM_LAST = 17
};

// Each mask covers one subtype class. A row that names all three accepts every target type, and a
// 0 in a column shuts that class out.
constexpr int32_t ALL_A = ST_ANY_A, ALL_B = ST_ANY_B, ALL_C = ST_ANY_C;
constexpr int32_t LOCKINFO = HANDLING_FLAG_LOCKINFO;
// Marks a message that the kernel answers itself. rowConsistent requires a handler function in
// every row with this flag and forbids one in rows without it.
constexpr int32_t KERNEL = HANDLING_FLAG_INTERNAL;
constexpr RoutingFunction NOROUTE = nullptr;
constexpr PreDispatchFunction NOCHECK = nullptr;
constexpr InternalHandlerFunction NOHANDLER = nullptr;

constexpr int32_t ROUTE_CTX = mkRouteTarget(OBJTYPE_CONTEXT);
constexpr int32_t ROUTE_CERT = mkRouteTarget(OBJTYPE_CERTIFICATE);
constexpr int32_t ROUTE_DEV = mkRouteTarget(OBJTYPE_DEVICE);
constexpr int32_t ROUTE_USER = mkRouteTarget(OBJTYPE_USER);
// Two acceptable target types packed into one number, the second in bits 8 to 15, where
// routeTargetOK reads it. Only the messages from MSG_ENV_PUSH_DATA to MSG_KEY_GET_NEXT_CERT may
// use such a pair.
constexpr int32_t ROUTE_ENV_SESS = mkRouteTarget(OBJTYPE_ENVELOPE, OBJTYPE_SESSION);
constexpr int32_t ROUTE_KEYSET_DEV = mkRouteTarget(OBJTYPE_KEYSET, OBJTYPE_DEVICE);

// The columns are message, routing target, routing function, the three subtype masks, parameter
// check, pre-dispatch check, post-dispatch action, flags and kernel handler. MSG_CTX_ENCRYPT, for
// example, is routed to a context, accepts CONV or PKC, needs data with a length of 0 or more,
// passes the action check first and updates the usage count afterwards. Rows are found by index,
// so their order must follow the message numbers.
constexpr MessageHandlingInfo messageHandlingInfo[] = {
    {MSG_NONE, 0, NOROUTE, 0, 0, 0, 0, NOCHECK, NOCHECK, 0, NOHANDLER},
    {MSG_DESTROY, 0, NOROUTE, ALL_A, ALL_B, ALL_C, PARAM_NONE_NONE,
     preDispatchSignalDependentObjects, postDispatchSignalDependentDevices, 0, NOHANDLER},
    {MSG_INC_REFCOUNT, 0, NOROUTE, ALL_A, ALL_B, ALL_C, PARAM_NONE_NONE, NOCHECK, NOCHECK, KERNEL,
     incRefCount},
    {MSG_DEC_REFCOUNT, 0, NOROUTE, ALL_A, ALL_B, ALL_C, PARAM_NONE_NONE, NOCHECK, NOCHECK, KERNEL,
     decRefCount},
    {MSG_GET_DEPENDENT, 0, NOROUTE, ALL_A, ALL_B, ALL_C, PARAM_DATA_OBJTYPE, NOCHECK, NOCHECK,
     KERNEL, getDependentObject},
    {MSG_SET_DEPENDENT, 0, NOROUTE, ALL_A, ALL_B, ALL_C, PARAM_DATA_SETDEP, NOCHECK, NOCHECK,
     KERNEL, setDependentObject},
    {MSG_CLONE, ROUTE_CTX, checkTargetType, CONV | HASH, 0, 0, PARAM_NONE_ANY, NOCHECK, NOCHECK,
     KERNEL, cloneObject},
    {MSG_GET_ATTRIBUTE, ROUTE_FROM_ATTRIBUTE, NOROUTE, ALL_A, ALL_B, ALL_C, PARAM_DATA_ATTRIBUTE,
     preDispatchCheckAttributeAccess, postDispatchMakeObjectExternal, 0, NOHANDLER},
    {MSG_GET_ATTRIBUTE_STRING, ROUTE_FROM_ATTRIBUTE, NOROUTE, ALL_A, ALL_B, ALL_C,
     PARAM_DATA_ATTRIBUTE, preDispatchCheckAttributeAccess, NOCHECK, 0, NOHANDLER},
    {MSG_SET_ATTRIBUTE, ROUTE_FROM_ATTRIBUTE, NOROUTE, ALL_A, ALL_B, ALL_C, PARAM_DATA_ATTRIBUTE,
     preDispatchCheckAttributeAccess, postDispatchChangeStateOpt, 0, NOHANDLER},
    {MSG_SET_ATTRIBUTE_STRING, ROUTE_FROM_ATTRIBUTE, NOROUTE, ALL_A, ALL_B, ALL_C,
     PARAM_DATA_ATTRIBUTE, preDispatchCheckAttributeAccess, postDispatchChangeStateOpt, 0,
     NOHANDLER},
    {MSG_DELETE_ATTRIBUTE, ROUTE_FROM_ATTRIBUTE, NOROUTE, ALL_A, 0,
     ST_SESS_ANY | SUBTYPE_USER_NORMAL | SUBTYPE_USER_SO, PARAM_NONE_ANY,
     preDispatchCheckAttributeAccess, NOCHECK, 0, NOHANDLER},
    {MSG_COMPARE, ROUTE_BY_VALUE, routeCompareMessageTarget, ALL_A, 0, 0, PARAM_DATA_COMPARETYPE,
     preDispatchCheckCompareParam, NOCHECK, 0, NOHANDLER},
    {MSG_CHECK, 0, NOROUTE, ALL_A, ALL_B, ALL_C, PARAM_NONE_CHECKTYPE, preDispatchCheckCheckParam,
     postDispatchForwardToDependentObject, 0, NOHANDLER},
    {MSG_SELF_TEST, ROUTE_DEV, checkTargetType, 0, SUBTYPE_DEV_SYSTEM, 0, PARAM_NONE_NONE, NOCHECK,
     NOCHECK, LOCKINFO, NOHANDLER},
    {MSG_CHANGE_NOTIFY, 0, NOROUTE, 0, 0, 0, PARAM_NONE_NONE, NOCHECK, NOCHECK, 0, NOHANDLER},
    {MSG_CTX_ENCRYPT, ROUTE_CTX, findTargetType, CONV | PKC, 0, 0, PARAM_DATA_LENGTH,
     preDispatchCheckActionAccess, postDispatchUpdateUsageCount, 0, NOHANDLER},
    {MSG_CTX_DECRYPT, ROUTE_CTX, findTargetType, CONV | PKC, 0, 0, PARAM_DATA_LENGTH,
     preDispatchCheckActionAccess, postDispatchUpdateUsageCount, 0, NOHANDLER},
    {MSG_CTX_SIGN, ROUTE_CTX, findTargetType, PKC, 0, 0, PARAM_DATA_LENGTH,
     preDispatchCheckActionAccess, postDispatchUpdateUsageCount, 0, NOHANDLER},
    {MSG_CTX_SIG_CHECK, ROUTE_CTX, findTargetType, PKC, 0, 0, PARAM_DATA_LENGTH,
     preDispatchCheckActionAccess, postDispatchUpdateUsageCount, 0, NOHANDLER},
    {MSG_CTX_HASH, ROUTE_CTX, findTargetType, HASH | MAC, 0, 0, PARAM_DATA_LENGTH,
     preDispatchCheckActionAccess, postDispatchUpdateUsageCount, 0, NOHANDLER},
    {MSG_CTX_GEN_KEY, ROUTE_CTX, findTargetType, CONV | PKC | MAC | GENERIC, 0, 0, PARAM_NONE_NONE,
     preDispatchCheckState, postDispatchChangeState, 0, NOHANDLER},
    {MSG_CTX_GEN_IV, ROUTE_CTX, findTargetType, CONV, 0, 0, PARAM_NONE_NONE, NOCHECK, NOCHECK, 0,
     NOHANDLER},
    {MSG_CERT_SIGN, ROUTE_CERT, findTargetType,
     CERT | P10 | CRMF | CHAIN | ATTRCERT | CRL | OCSPREQ | OCSPRESP, 0, 0, PARAM_NONE_ANY,
     preDispatchCheckStateParamHandle, postDispatchChangeState, 0, NOHANDLER},
    {MSG_CERT_SIG_CHECK, ROUTE_CERT, findTargetType,
     CERT | P10 | CRMF | CHAIN | ATTRCERT | CRL | RTCSRESP | OCSPRESP, 0, 0, PARAM_NONE_ANY,
     preDispatchCheckParamHandleOpt, NOCHECK, 0, NOHANDLER},
    {MSG_CERT_EXPORT, ROUTE_CERT, findTargetType, ST_CERT_ANY, 0, 0, PARAM_DATA_FORMATTYPE,
     preDispatchCheckExportAccess, NOCHECK, 0, NOHANDLER},
    {MSG_DEV_QUERY_CAPABILITY, ROUTE_DEV, checkTargetType, 0, ST_DEV_ANY, 0, PARAM_DATA_ANY,
     NOCHECK, NOCHECK, 0, NOHANDLER},
    {MSG_DEV_EXPORT, ROUTE_DEV, findTargetType, 0, ST_DEV_ANY, 0, PARAM_DATA_MECHTYPE,
     preDispatchCheckMechanismWrapAccess, NOCHECK, LOCKINFO, NOHANDLER},
    {MSG_DEV_IMPORT, ROUTE_DEV, findTargetType, 0, ST_DEV_ANY, 0, PARAM_DATA_MECHTYPE,
     preDispatchCheckMechanismWrapAccess, NOCHECK, LOCKINFO, NOHANDLER},
    {MSG_DEV_SIGN, ROUTE_DEV, findTargetType, 0, ST_DEV_ANY, 0, PARAM_DATA_MECHTYPE,
     preDispatchCheckMechanismSignAccess, NOCHECK, LOCKINFO, NOHANDLER},
    {MSG_DEV_SIG_CHECK, ROUTE_DEV, findTargetType, 0, ST_DEV_ANY, 0, PARAM_DATA_MECHTYPE,
     preDispatchCheckMechanismSignAccess, NOCHECK, LOCKINFO, NOHANDLER},
    {MSG_DEV_DERIVE, ROUTE_DEV, findTargetType, 0, ST_DEV_ANY, 0, PARAM_DATA_MECHTYPE,
     preDispatchCheckMechanismDeriveAccess, NOCHECK, LOCKINFO, NOHANDLER},
    {MSG_DEV_KDF, ROUTE_DEV, findTargetType, 0, ST_DEV_ANY, 0, PARAM_DATA_MECHTYPE,
     preDispatchCheckMechanismKDFAccess, NOCHECK, LOCKINFO, NOHANDLER},
    {MSG_DEV_CREATE_OBJECT, ROUTE_DEV, checkTargetType, 0, ST_DEV_ANY, 0, PARAM_DATA_OBJTYPE,
     preDispatchCheckCreate, postDispatchMakeObjectExternal, LOCKINFO, NOHANDLER},
    {MSG_DEV_CREATE_OBJECT_INDIRECT, ROUTE_DEV, checkTargetType, 0, ST_DEV_ANY, 0,
     PARAM_DATA_OBJTYPE, preDispatchCheckCreate, postDispatchMakeObjectExternal, LOCKINFO,
     NOHANDLER},
    {MSG_ENV_PUSH_DATA, ROUTE_ENV_SESS, checkTargetType, 0, ST_ENV_ANY, DATA_SESSIONS,
     PARAM_DATA_NONE, preDispatchCheckData, NOCHECK, 0, NOHANDLER},
    {MSG_ENV_POP_DATA, ROUTE_ENV_SESS, checkTargetType, 0, ST_ENV_ANY, DATA_SESSIONS,
     PARAM_DATA_NONE, preDispatchCheckData, NOCHECK, 0, NOHANDLER},
    {MSG_KEY_GET_KEY, ROUTE_KEYSET_DEV, checkTargetType, 0, ST_KEYSET_ANY | KEYSTORE_DEVICES, 0,
     PARAM_DATA_ITEMTYPE, preDispatchCheckKeysetAccess, postDispatchMakeObjectExternal, 0,
     NOHANDLER},
    {MSG_KEY_SET_KEY, ROUTE_KEYSET_DEV, checkTargetType, 0, ST_KEYSET_ANY | KEYSTORE_DEVICES, 0,
     PARAM_DATA_ITEMTYPE, preDispatchCheckKeysetAccess, NOCHECK, 0, NOHANDLER},
    {MSG_KEY_DELETE_KEY, ROUTE_KEYSET_DEV, checkTargetType, 0, ST_KEYSET_ANY | KEYSTORE_DEVICES, 0,
     PARAM_DATA_ITEMTYPE, preDispatchCheckKeysetAccess, NOCHECK, 0, NOHANDLER},
    {MSG_KEY_GET_FIRST_CERT, ROUTE_KEYSET_DEV, checkTargetType, 0, ST_KEYSET_ANY | KEYSTORE_DEVICES,
     0, PARAM_DATA_ITEMTYPE, preDispatchCheckKeysetAccess, NOCHECK, 0, NOHANDLER},
    {MSG_KEY_GET_NEXT_CERT, ROUTE_KEYSET_DEV, checkTargetType, 0, ST_KEYSET_ANY | KEYSTORE_DEVICES,
     0, PARAM_DATA_ITEMTYPE, preDispatchCheckKeysetAccess, postDispatchMakeObjectExternal, 0,
     NOHANDLER},
    {MSG_KEY_CERT_MGMT, mkRouteTarget(OBJTYPE_KEYSET), checkTargetType, 0,
     SUBTYPE_KEYSET_DBMS_STORE, 0, PARAM_DATA_CERTMGMTTYPE, preDispatchCheckCertMgmtAccess,
     postDispatchMakeObjectExternal, 0, NOHANDLER},
    {MSG_USER_USER_MGMT, ROUTE_USER, checkTargetType, 0, 0, SUBTYPE_USER_NORMAL,
     PARAM_ANY_USERMGMTTYPE, preDispatchCheckUserMgmtAccess, postDispatchHandleZeroise, 0,
     NOHANDLER},
    {MSG_USER_TRUST_MGMT, ROUTE_USER, checkTargetType, 0, 0, SUBTYPE_USER_NORMAL,
     PARAM_ANY_TRUSTMGMTTYPE, preDispatchCheckTrustMgmtAccess, NOCHECK, 0, NOHANDLER},
};
// A message added without a row, or a row without a message, stops the build.
static_assert(std::size(messageHandlingInfo) == MSG_LAST);

// The size check alone would let two rows change places. Since getMessageHandlingInfo indexes with
// the message number, a swapped pair would apply one message's checks to another.
consteval bool messageRowsNumbered() {
  for (int32_t i = 0; i < MSG_LAST; i++) {
    if (messageHandlingInfo[i].messageType != i) return false;
  }
  return true;
}
static_assert(messageRowsNumbered());

// The subtypes accepted for the object that a message names as its parameter, as opposed to its
// target. Signing takes only a PKC context, while a signature check may also name a certificate, a
// keyset or a session. The MSG_NONE row ends the list for both loops that read it.
constexpr MessageParamAcl messageParamACLTbl[] = {
    {MSG_CERT_SIGN, PKC, 0, 0},
    {MSG_CERT_SIG_CHECK, PKC | CERT | CHAIN | CRL | RTCSRESP | OCSPRESP,
     SUBTYPE_KEYSET_DBMS | SUBTYPE_KEYSET_DBMS_STORE, SUBTYPE_SESSION_RTCS | SUBTYPE_SESSION_OCSP},
    {MSG_NONE, 0, 0, 0},
};

// Both ends count as inside, so callers with an exclusive limit such as MSG_CHECK_LAST subtract 1.
[[nodiscard]] bool inRange(int32_t value, int32_t low, int32_t high) noexcept {
  return value >= low && value <= high;
}

// An empty mask is fine, as it accepts nothing from that class. Otherwise the class bits must
// equal this one class, so a mask placed in the wrong column fails, and so does one that mixes two
// classes.
[[nodiscard]] bool maskClassOK(int32_t mask, int32_t classBit) noexcept {
  return mask == 0 || (mask & SUBTYPE_CLASS_MASK) == classBit;
}

// Takes the packed target apart: the low byte is the first type or a special routing code, and the
// next byte is an optional second type.
[[nodiscard]] bool routeTargetOK(int32_t message, int32_t target) noexcept {
  const bool twoTypes = message >= MSG_ENV_PUSH_DATA && message <= MSG_KEY_GET_NEXT_CERT;
  // ROUTE_FROM_ATTRIBUTE is the highest code allowed in the low byte. Bits from 16 upwards must be
  // clear, which also rejects a negative target, since its shifted value is not 0.
  if ((target & 0xFF) > ROUTE_FROM_ATTRIBUTE || (target >> 16) != 0) return false;
  const int32_t second = (target >> 8) & 0xFF;
  // A second type is accepted only in the message range above and only if it is a real object
  // type. The other messages must leave that byte 0.
  return second == 0 || (twoTypes && isValidType(second));
}

// Checks how the columns of one row fit together, which the static_asserts do not cover.
// initSendMessage calls it for each message from 1 upwards.
[[nodiscard]] bool rowConsistent(const MessageHandlingInfo& row, int32_t message) noexcept {
  if (row.messageType != message || row.paramCheck < 0 || row.paramCheck >= PARAM_LAST ||
      !routeTargetOK(message, row.routingTarget)) {
    return false;
  }
  // A routing function exactly when there is a routing target (clone and compare route by
  // their own rules).
  const bool hasTarget = row.routingTarget != 0 && row.routingTarget != ROUTE_FROM_ATTRIBUTE;
  if (message != MSG_CLONE && message != MSG_COMPARE &&
      hasTarget != (row.routingFunction != nullptr)) {
    return false;
  }
  if (!maskClassOK(row.subtypeA, SUBTYPE_CLASS_A) || !maskClassOK(row.subtypeB, SUBTYPE_CLASS_B) ||
      !maskClassOK(row.subtypeC, SUBTYPE_CLASS_C)) {
    return false;
  }
  // The flag and the handler must agree both ways: a flagged row without a handler fails, and so
  // does a handler in a row without the flag.
  const bool kernelHandled = (row.flags & HANDLING_FLAG_INTERNAL) != 0;
  if (row.flags < 0 || row.flags > (HANDLING_FLAG_LOCKINFO | HANDLING_FLAG_INTERNAL) ||
      kernelHandled != (row.internalHandlerFunction != nullptr)) {
    return false;
  }
  // The messages that may go to an object with no pre-dispatch check. A new message with NOCHECK
  // has to be added here or be handled by the kernel, otherwise initialisation fails.
  const bool checkOptional = message == MSG_SELF_TEST || message == MSG_CHANGE_NOTIFY ||
                             message == MSG_CTX_GEN_IV || message == MSG_DEV_QUERY_CAPABILITY;
  return kernelHandled || checkOptional || row.preDispatchFunction != nullptr;
}

}  // namespace

// Index 0 is the empty MSG_NONE row, which is treated like an out-of-range number and gives
// nullptr. The row returned is constant data that the caller must not free.
const MessageHandlingInfo* getMessageHandlingInfo(int32_t message) noexcept {
  return (message > MSG_NONE && message < MSG_LAST) ? &messageHandlingInfo[message] : nullptr;
}

// Returns nullptr for a message whose parameter has no subtype rule, which is every message except
// the two certificate signature ones.
const MessageParamAcl* getMessageParamAcl(int32_t message) noexcept {
  for (const MessageParamAcl& row : messageParamACLTbl) {
    if (row.message == MSG_NONE) break;
    if (row.message == message) return &row;
  }
  return nullptr;
}

// Applies a row's parameter code to the data pointer and value before the finer checks run. It
// tests only presence and number ranges, not what the data contains.
bool checkMessageParams(int32_t paramCheck, const void* data, int32_t value) noexcept {
  // Codes that need data use this result, while codes that forbid data compare with nullptr
  // directly. A pointer that is not null but does not count as present therefore satisfies neither
  // group.
  const bool present = isPresentPtr(data);
  switch (paramCheck) {
    case PARAM_NONE_NONE:
      return data == nullptr && value == 0;
    case PARAM_NONE_ANY:
      return data == nullptr;
    case PARAM_NONE_BOOLEAN:
      // Only the two exact words pass, so another nonzero value is not taken as true.
      return data == nullptr && (value == FALSE_WORD || value == TRUE_WORD);
    case PARAM_NONE_CHECKTYPE:
      // MSG_CHECK_LAST is one past the last check, hence the - 1. The compare types further down
      // are bounded in the same way.
      return data == nullptr && inRange(value, 1, MSG_CHECK_LAST - 1);
    case PARAM_DATA_NONE:
      return present && value == 0;
    case PARAM_DATA_ANY:
      return present;
    case PARAM_DATA_ATTRIBUTE:
      // Numbers between the tables pass here so that the lookup reports them as unknown.
      return present && inRange(value, 1, QUIL_IATTR_LAST);
    case PARAM_DATA_LENGTH:
      // A length of 0 is accepted, but the pointer still has to be present.
      return present && value >= 0;
    case PARAM_DATA_OBJTYPE:
      return present && isValidType(value);
    case PARAM_DATA_MECHTYPE:
      // Tests the span only. Whether this message offers the mechanism is settled later, when the
      // mechanism check looks for its row.
      return present && inRange(value, 1, 23);
    case PARAM_DATA_ITEMTYPE:
      return present && inRange(value, 1, 9);
    case PARAM_DATA_FORMATTYPE:
      return present && inRange(value, 1, 11);
    case PARAM_DATA_COMPARETYPE:
      return present && inRange(value, 1, MSG_COMPARE_LAST - 1);
    case PARAM_DATA_SETDEP:
      // The values are compared by name, so 0 is refused and the caller has to say whether the
      // reference count is to be raised.
      return present && (value == SETDEP_OPTION_NOINCREF || value == SETDEP_OPTION_INCREF);
    case PARAM_DATA_CERTMGMTTYPE:
      return present && inRange(value, 1, 20);
    case PARAM_ANY_USERMGMTTYPE:
      // The pointer is ignored in this case and the next, so these messages may come with or
      // without data.
      return value == MSG_USERMGMT_ZEROISE;
    case PARAM_ANY_TRUSTMGMTTYPE:
      return inRange(value, MSG_TRUSTMGMT_ADD, MSG_TRUSTMGMT_GETISSUER);
    default:
      // An unknown code refuses the message instead of letting it through unchecked.
      return false;
  }
}

// Checks both tables first and empties the queue only if they pass, so a failure leaves the kernel
// data untouched. It has to run before the first enqueueMessage, which relies on a valid queueEnd.
int32_t initSendMessage() noexcept {
  int32_t rows = 0;
  for (const MessageParamAcl& row : messageParamACLTbl) {
    if (row.message == MSG_NONE) break;
    // Only the two certificate signature messages may have a parameter rule, and each mask must be
    // in the column of its own class.
    if ((row.message != MSG_CERT_SIGN && row.message != MSG_CERT_SIG_CHECK) ||
        !maskClassOK(row.subtypeA, SUBTYPE_CLASS_A) ||
        !maskClassOK(row.subtypeB, SUBTYPE_CLASS_B) ||
        !maskClassOK(row.subtypeC, SUBTYPE_CLASS_C)) {
      return QUIL_ERROR_INTERNAL;
    }
    rows++;
  }
  // An end row placed too early would silently drop the rules behind it; the count reveals that,
  // since it then stays below 2. Adding a rule means changing this number and the message test
  // above.
  if (rows != 2) return QUIL_ERROR_INTERNAL;
  // Starts at 1 because row 0 is the empty MSG_NONE row, which getMessageHandlingInfo does not
  // hand out.
  for (int32_t message = 1; message < MSG_LAST; message++) {
    if (!rowConsistent(messageHandlingInfo[message], message)) return QUIL_ERROR_INTERNAL;
  }
  KernelData* krnlData = getKrnlData();
  // Covers the whole array and not just the used part, because the old queueEnd cannot be relied
  // on at this point.
  for (MessageQueueEntry& entry : krnlData->messageQueue) {
    entry = MessageQueueEntry{};
    entry.handlingInfo.set(nullptr);
    entry.messageData.set(nullptr);
  }
  // With the count at 0, the first message queued goes to slot 0.
  krnlData->queueEnd = 0;
  return QUIL_OK;
}

// The tables are constants and the queue is part of the kernel data, so nothing is released here.
// Entries still queued stay until initSendMessage clears them.
void endSendMessage() noexcept {}

}  // namespace qv

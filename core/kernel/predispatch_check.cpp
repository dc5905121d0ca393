// MSG_CHECK: can this object do that (a key of the right kind, in the right state, with the
// permission the action needs)? A check on a context that carries a certificate, or on a
// certificate that carries a context, must hold for both.
#include <iterator>

#include "core/kernel/acl.h"

namespace qv {
namespace {

// Answers whether an object could carry out an action, without carrying it out. The type of check,
// less 1, is the index of its row in checkACLTbl, an order that checkTableConsistent proves at
// compile time and checkCheckTable can prove again at run time. preDispatchCheckCheckParam holds
// the object's subtype, state, usage count and, for a context, action permission against the row.
// postDispatchForwardToDependentObject then puts the same question to a certificate or context the
// object depends on, and gives up the object-table lock while it waits for the answer.
inline constexpr int32_t STATE_LOW = 1;
inline constexpr int32_t STATE_HIGH = 2;
inline constexpr int32_t STATE_ANY = 3;
// Dependency chains are short; a longer one can only be a loop.
inline constexpr int32_t MAX_FORWARD_DEPTH = 4;

struct CheckAcl {
  int32_t checkType;
  int32_t actionType;  // the action whose permission a context needs, 0 for none
  // The masks are split by class: contexts and certificates go in subtypeA, keysets and devices in
  // subtypeB. checkTableConsistent refuses a mask put in the wrong field.
  int32_t subtypeA;
  int32_t subtypeB;
  // One of the STATE_ values, compared for equality. A STATE_ANY row matches neither state test
  // and so passes both.
  int32_t state;
};

constexpr int32_t PKC = SUBTYPE_CTX_PKC;
constexpr int32_t CERTS = SUBTYPE_CERT_CERT | SUBTYPE_CERT_PKCS10REQ | SUBTYPE_CERT_CRMFREQ |
                          SUBTYPE_CERT_CERTCHAIN | SUBTYPE_CERT_ATTRCERT;
constexpr int32_t CERT_OR_CHAIN = SUBTYPE_CERT_CERT | SUBTYPE_CERT_CERTCHAIN;
// The either-state decrypt and sign rows take this set. Those for encryption and signature
// checking take the wider ALL_KEY_STORES, which adds the database and HTTP keysets.
constexpr int32_t KEY_STORES = SUBTYPE_KEYSET_FILE | SUBTYPE_KEYSET_FILE_PGPPUBLIC |
                               SUBTYPE_KEYSET_FILE_READONLY | SUBTYPE_DEV_PKCS11 |
                               SUBTYPE_DEV_HARDWARE;
constexpr int32_t ALL_KEY_STORES =
    KEY_STORES | SUBTYPE_KEYSET_DBMS | SUBTYPE_KEYSET_DBMS_STORE | SUBTYPE_KEYSET_HTTP;

// Rows must stay in the numeric order of the MSG_CHECK_ values, as they are found by index and not
// by search. MSG_CHECK_CONV and MSG_CHECK_CONV_NOKEY differ in the state alone, so a context can
// meet the state rule of only one of them at a time.
constexpr CheckAcl checkACLTbl[] = {
    {MSG_CHECK_PKC, 0, PKC | CERTS, 0, STATE_HIGH},
    {MSG_CHECK_PKC_PRIVATE, 0, PKC | CERT_OR_CHAIN, 0, STATE_HIGH},
    {MSG_CHECK_PKC_ENCRYPT, MSG_CTX_ENCRYPT, PKC | CERTS, 0, STATE_HIGH},
    {MSG_CHECK_PKC_DECRYPT, MSG_CTX_DECRYPT, PKC | CERTS, 0, STATE_HIGH},
    {MSG_CHECK_PKC_SIGCHECK, MSG_CTX_SIG_CHECK, PKC | CERTS, 0, STATE_HIGH},
    {MSG_CHECK_PKC_SIGN, MSG_CTX_SIGN, PKC | CERTS, 0, STATE_HIGH},
    {MSG_CHECK_PKC_KA_EXPORT, 0, PKC | CERTS, 0, STATE_HIGH},
    {MSG_CHECK_PKC_KA_IMPORT, 0, PKC | CERTS, 0, STATE_HIGH},
    {MSG_CHECK_CONV, MSG_CTX_ENCRYPT, SUBTYPE_CTX_CONV, 0, STATE_HIGH},
    {MSG_CHECK_HASH, MSG_CTX_HASH, SUBTYPE_CTX_HASH, 0, STATE_HIGH},
    {MSG_CHECK_MAC, MSG_CTX_HASH, SUBTYPE_CTX_MAC, 0, STATE_HIGH},
    {MSG_CHECK_CONV_NOKEY, MSG_CTX_ENCRYPT, SUBTYPE_CTX_CONV, 0, STATE_LOW},
    {MSG_CHECK_MAC_NOKEY, MSG_CTX_HASH, SUBTYPE_CTX_MAC, 0, STATE_LOW},
    {MSG_CHECK_KEYGEN, MSG_CTX_GEN_KEY, SUBTYPE_CTX_CONV | PKC | SUBTYPE_CTX_MAC, 0, STATE_LOW},
    {MSG_CHECK_PKC_ENCRYPT_ANYSTATE, MSG_CTX_ENCRYPT, CERTS, ALL_KEY_STORES, STATE_ANY},
    {MSG_CHECK_PKC_DECRYPT_ANYSTATE, MSG_CTX_DECRYPT, CERTS, KEY_STORES, STATE_ANY},
    {MSG_CHECK_PKC_SIGCHECK_ANYSTATE, MSG_CTX_SIG_CHECK, CERTS, ALL_KEY_STORES, STATE_ANY},
    {MSG_CHECK_PKC_SIGN_ANYSTATE, MSG_CTX_SIGN, CERTS, KEY_STORES, STATE_ANY},
    {MSG_CHECK_PKC_KA_EXPORT_ANYSTATE, 0, CERTS, 0, STATE_ANY},
    {MSG_CHECK_PKC_KA_IMPORT_ANYSTATE, 0, CERTS, 0, STATE_ANY},
    {MSG_CHECK_CA_SIGCHECK, MSG_CTX_SIG_CHECK, PKC | CERTS, 0, STATE_HIGH},
    {MSG_CHECK_CA_SIGN, MSG_CTX_SIGN, PKC | CERTS, 0, STATE_HIGH},
    {MSG_CHECK_CA_SIGCHECK_ANYSTATE, MSG_CTX_SIG_CHECK, CERTS, ALL_KEY_STORES, STATE_ANY},
    {MSG_CHECK_CA_SIGN_ANYSTATE, MSG_CTX_SIGN, CERTS, KEY_STORES, STATE_ANY},
    {MSG_CHECK_CERT_VALIDITY, 0, PKC | CERT_OR_CHAIN, 0, STATE_HIGH},
};
// A new check type without a row stops the build here, before it could index past the end.
static_assert(std::size(checkACLTbl) == MSG_CHECK_LAST - 1);

constexpr bool checkTableConsistent(const CheckAcl* table, int32_t count) noexcept {
  if (count != MSG_CHECK_LAST - 1) return false;
  for (int32_t i = 0; i < count; i++) {
    const CheckAcl& row = table[i];
    // An empty mask is allowed, as a row may have no objects of that class. The equality also
    // refuses a mask that mixes the two classes.
    const bool maskA = row.subtypeA == 0 || (row.subtypeA & SUBTYPE_CLASS_MASK) == SUBTYPE_CLASS_A;
    const bool maskB = row.subtypeB == 0 || (row.subtypeB & SUBTYPE_CLASS_MASK) == SUBTYPE_CLASS_B;
    // Row i has to hold check type i + 1, which is what lets the lookup use messageValue - 1.
    if (row.checkType != i + 1 || !maskA || !maskB ||
        (row.actionType != 0 &&
         (row.actionType < MSG_CTX_ENCRYPT || row.actionType > MSG_CERT_SIG_CHECK)) ||
        row.state < STATE_LOW || row.state > STATE_ANY) {
      return false;
    }
  }
  return true;
}
static_assert(checkTableConsistent(checkACLTbl, std::size(checkACLTbl)));

// Nesting of forwarded checks on this thread.
thread_local int32_t forwardDepth = 0;

}  // namespace

int32_t checkCheckTable() noexcept {
  return checkTableConsistent(checkACLTbl, std::size(checkACLTbl)) ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

int32_t preDispatchCheckCheckParam(int32_t objectHandle, int32_t message, void* messageDataPtr,
                                   int32_t messageValue, const void* auxInfo) noexcept {
  (void)messageDataPtr, (void)auxInfo;
  // The range tests have to come before the table is indexed: a messageValue of 0 would otherwise
  // read element -1.
  if (!isTargetAccessible(objectHandle, message) || messageValue < MSG_CHECK_PKC ||
      messageValue >= MSG_CHECK_LAST || checkACLTbl[messageValue - 1].checkType != messageValue) {
    return QUIL_ERROR_INTERNAL;
  }
  const CheckAcl& row = checkACLTbl[messageValue - 1];
  const ObjectInfo& info = getObjectTable()[objectHandle];
  if (!isSubtypeIn(info.subtype, row.subtypeA, row.subtypeB, 0)) return QUIL_ARGERROR_OBJECT;
  // The two states get different errors, so the caller can tell a key that is already there from
  // one that is still wanted.
  if (row.state == STATE_LOW && isHighState(info)) return QUIL_ERROR_INITED;
  if (row.state == STATE_HIGH && !isHighState(info)) return QUIL_ERROR_NOTINITED;
  // QUIL_UNUSED stands for no usage limit and has to be ruled out first. With a limit, a count of
  // 1 still passes and 0 is refused.
  if (info.usageCount != QUIL_UNUSED && info.usageCount < 1) return QUIL_ARGERROR_OBJECT;
  // Only contexts have their action permissions tested here. For a certificate the row's
  // actionType has no effect at this point.
  if (info.type == OBJTYPE_CONTEXT && row.actionType != 0) {
    // Permissions are compared as ordered levels: a message from outside needs the full level,
    // while an internal one passes with ACTION_PERM_INTERNAL or above.
    const int32_t needed = (message & MSG_FLAG_INTERNAL) ? ACTION_PERM_INTERNAL : ACTION_PERM_ALL;
    if (getActionPerm(info.actionPermissions, row.actionType) < needed) {
      return QUIL_ERROR_NOTAVAIL;
    }
  }
  return QUIL_OK;
}

int32_t postDispatchForwardToDependentObject(int32_t objectHandle, int32_t message,
                                             void* messageDataPtr, int32_t messageValue,
                                             const void* auxInfo) noexcept {
  (void)message, (void)messageDataPtr, (void)auxInfo;
  if (!isValidObject(objectHandle)) return QUIL_ERROR_INTERNAL;
  const ObjectInfo& info = getObjectTable()[objectHandle];
  const int32_t dependent = info.dependentObject;
  // Having no dependent is the normal end of the chain, so the answer already given stands.
  if (!isValidObject(dependent)) return QUIL_OK;
  const int32_t dependentType = getObjectTable()[dependent].type;
  const bool contextAndCert =
      (info.type == OBJTYPE_CONTEXT && dependentType == OBJTYPE_CERTIFICATE) ||
      (info.type == OBJTYPE_CERTIFICATE && dependentType == OBJTYPE_CONTEXT);
  // Other pairings, such as a context that depends on a device, add no condition of their own.
  if (!contextAndCert) return QUIL_OK;
  // The either-state checks ask what a certificate's key usage allows, for certificates and key
  // stores only: the certificate's own key context can't answer them, and a certificate that
  // carries one (every certificate with a key does) would otherwise never pass one.
  if (messageValue >= MSG_CHECK_PKC && messageValue < MSG_CHECK_LAST) {
    const CheckAcl& row = checkACLTbl[messageValue - 1];
    // For MSG_CHECK_PKC_SIGN_ANYSTATE on a certificate with a public-key context, the context's
    // subtype is in neither mask, so the certificate's own answer is final.
    if (row.state == STATE_ANY &&
        !isSubtypeIn(getObjectTable()[dependent].subtype, row.subtypeA, row.subtypeB, 0)) {
      return QUIL_OK;
    }
  }
  // With the limit of 4, a forward that would be the fifth nested one on this thread fails the
  // check instead of going on.
  if (!isSameOwningObject(objectHandle, dependent) || forwardDepth >= MAX_FORWARD_DEPTH) {
    return QUIL_ERROR_INTERNAL;
  }
  // The dependent may be busy for a while: other threads keep the table meanwhile.
  forwardDepth++;
  objectTableLockExit();
  // Sent as an internal message even when the original came from outside. Its status becomes the
  // result, so a refusal by the dependent refuses the whole check.
  const int32_t status =
      krnlSendMessage(dependent, internalMessage(MSG_CHECK), nullptr, messageValue);
  // The lock was held on entry and has to be held again on return. Other threads may have changed
  // the table meanwhile, so info must not be read after this.
  objectTableLockEnter();
  forwardDepth--;
  return status;
}

}  // namespace qv

// Key-management requests to keysets and token devices: which stores hold which items, which
// key IDs find them, and what the request record must carry.
#include <iterator>

#include "core/kernel/acl_rows.h"
#include "core/kernel/param_checks.h"

namespace qv {
namespace {

using namespace aclrows;

// Access bits of the key-management messages.
inline constexpr int32_t KM_GET = 4, KM_SET = 2, KM_DELETE = 1, KM_FIRST = 16, KM_NEXT = 8;
inline constexpr int32_t KEYMGMT_ROWS_MAX = 10;
// The count includes the closing 0, so a list has room for nine IDs; keyIdsAll uses seven.
inline constexpr int32_t KEYID_LIST_MAX = 10;
inline constexpr int32_t KEYMGMT_FLAGS_MAX = 510;
// Exclusive limit: the longest key ID accepted is 1023 bytes.
inline constexpr int32_t MAX_KEYID_LENGTH = 1024;
// A query state must have exactly this size; checkStoreAccess refuses any other length.
inline constexpr int32_t QUERY_STATE_SIZE = 4;

// One row per item type. The store masks say where an access is allowed, and the access fields say
// what the request must carry for it, as KM_* bits.
struct KeyMgmtAcl {
  int32_t itemType;
  // Keysets and devices (class B) that allow each access.
  int32_t getMask, setMask, deleteMask, certStateMask, certNoStateMask;
  int32_t objectMask;         // what may be stored or returned (class A)
  // The closing 0 is required: inList and the consistency check both stop at it.
  const int32_t* keyIdTypes;  // ended by 0
  int32_t allowedFlags;
  // An access whose bit is missing here must come with no key ID at all, not merely an ignored
  // one.
  int32_t keyIdAccess;     // access bits that need a key ID
  int32_t auxAccess;       // access bits that need aux data
  int32_t certNeededMask;  // stores where a public key must come with a signed certificate
};

constexpr int32_t TOKENS = devPkcs11 | dev3 | devHw;
// Also the full set that storeMaskOK measures the other masks against.
constexpr int32_t ALL_STORES = ST_KEYSET_ANY | TOKENS;
constexpr int32_t keyIdsAll[] = {1, 2, 3, 4, 5, 7, 8, 0};
constexpr int32_t keyIdsSecret[] = {1, 3, 0};
constexpr int32_t keyIdsRequest[] = {1, 2, 5, 0};
constexpr int32_t keyIdsRevRequest[] = {1, 0};
constexpr int32_t keyIdsPkiUser[] = {1, 2, 3, 5, 0};
constexpr int32_t keyIdsRevocation[] = {5, 7, 0};
constexpr int32_t keyIdsNone[] = {0};
// The value is 4 + 1 + 16 = 21. A get-next has bit 8, and 21 & 8 is 0, so continuing a query must
// not repeat the key ID.
constexpr int32_t CA_ITEMS_ID = KM_GET | KM_DELETE | KM_FIRST;
constexpr int32_t CA_ITEMS_AUX = KM_FIRST | KM_NEXT;

// The order matters: a row is found by indexing with the item type minus 1, so the secret-key row,
// type 3, must stand at index 2. The KEYMGMT_ITEM_NONE row has to stay last.
constexpr KeyMgmtAcl keyManagementACL[] = {
    {KEYMGMT_ITEM_PUBLICKEY, ALL_STORES, ksFile | ksPgpPub | ksDbms | ksLdap | TOKENS,
     ksFile | ksDbms | ksLdap | TOKENS, ksFile | ksDbms | ksStore | TOKENS,
     ksDbms | ksStore | ksLdap, pkc | cert | chain, keyIdsAll, 0x7B, KM_GET | KM_DELETE | KM_FIRST,
     KM_FIRST | KM_NEXT, ksDbms | ksStore | ksLdap | devPkcs11 | dev3},
    {KEYMGMT_ITEM_PRIVATEKEY, ksFile | ksPgpPub | ksReadOnly | TOKENS, ksFile | ksPgpPub | TOKENS,
     ksFile | TOKENS, 0, 0, pkc, keyIdsAll, 0x63, KM_GET | KM_DELETE, KM_GET | KM_SET, 0},
    {KEYMGMT_ITEM_SECRETKEY, ksFile | devPkcs11, ksFile | devPkcs11, ksFile | devPkcs11, 0, 0, conv,
     keyIdsSecret, 0x01, KM_GET | KM_DELETE, KM_GET | KM_SET, 0},
    {KEYMGMT_ITEM_REQUEST, ksStore, ksStore, 0, 0, ksStore, p10 | crmf, keyIdsRequest, 0x104,
     CA_ITEMS_ID, CA_ITEMS_AUX, 0},
    {KEYMGMT_ITEM_REVREQUEST, ksStore, ksStore, 0, 0, 0, revreq, keyIdsRevRequest, 0, CA_ITEMS_ID,
     CA_ITEMS_AUX, 0},
    {KEYMGMT_ITEM_PKIUSER, ksStore, ksStore, ksStore, 0, 0, pkiuser, keyIdsPkiUser, 0x80,
     CA_ITEMS_ID, CA_ITEMS_AUX, 0},
    {KEYMGMT_ITEM_REVOCATIONINFO, ksDbms | ksStore, ksDbms, 0, 0, 0, crl, keyIdsRevocation, 0x01,
     CA_ITEMS_ID, CA_ITEMS_AUX, 0},
    {KEYMGMT_ITEM_KEYMETADATA, 0, ksFile, 0, 0, 0, pkc, keyIdsAll, 0, KM_GET | KM_DELETE, 0, 0},
    {KEYMGMT_ITEM_DATA, ksFile, ksFile, 0, 0, 0, 0, keyIdsNone, 0, KM_GET | KM_SET | KM_DELETE,
     KM_FIRST | KM_NEXT, 0},
    {KEYMGMT_ITEM_NONE, 0, 0, 0, 0, 0, 0, nullptr, 0, 0, 0, 0},
};

// The stores each key-ID type can search. Type 6 is searchable nowhere.
struct IdTypeAcl {
  int32_t keyIdType;
  int32_t storeMask;
};
// Second filter after a row's own keyIdTypes: an ID must pass both. The zero row ends the scan,
// and a type without a row matches no store.
constexpr IdTypeAcl idTypeACL[] = {
    {QUIL_KEYID_NAME, ALL_STORES},
    {QUIL_KEYID_URI, ST_KEYSET_ANY | devPkcs11 | devHw},
    {QUIL_IKEYID_KEYID, ksFile | ksPgpPub | ksReadOnly | ksDbms | ksStore | devPkcs11 | devHw},
    {QUIL_IKEYID_PGPKEYID, ksFile | ksPgpPub | ksReadOnly | devHw},
    {QUIL_IKEYID_CERTID, ksDbms | ksStore},
    {QUIL_IKEYID_ISSUERID, ksFile | ksDbms | ksStore | devHw},
    {QUIL_IKEYID_ISSUERANDSERIALNUMBER, ksFile | ksDbms | ksStore | devPkcs11 | devHw},
    {0, 0},
};
inline constexpr int32_t ID_TYPE_ROWS_MAX = 8;

// A mask of 0 is legal and means that no store allows the access.
constexpr bool storeMaskOK(int32_t mask) noexcept { return mask == 0 || (mask & ~ALL_STORES) == 0; }
// Walks the rows up to the KEYMGMT_ITEM_NONE row and succeeds only on reaching it. It is constexpr
// so that the static_assert below can run it at compile time.
constexpr bool keyMgmtTableConsistent(const KeyMgmtAcl* table, int32_t size) noexcept {
  for (int32_t i = 0; i < size; i++) {
    const KeyMgmtAcl& row = table[i];
    if (row.itemType == KEYMGMT_ITEM_NONE) return true;
    // Requiring itemType to be i + 1 is what makes the direct index in
    // preDispatchCheckKeysetAccess valid.
    if (i >= KEYMGMT_ROWS_MAX || row.itemType != i + 1 || !storeMaskOK(row.getMask) ||
        !storeMaskOK(row.setMask) || !storeMaskOK(row.deleteMask) ||
        !storeMaskOK(row.certStateMask) || !storeMaskOK(row.certNoStateMask) ||
        !storeMaskOK(row.certNeededMask) ||
        (row.objectMask != 0 && (row.objectMask & ~(ST_CTX_ANY | ST_CERT_ANY)) != 0) ||
        row.keyIdTypes == nullptr || row.allowedFlags < 0 || row.allowedFlags > KEYMGMT_FLAGS_MAX) {
      return false;
    }
    int32_t n = 0;
    while (n < KEYID_LIST_MAX && row.keyIdTypes[n] != 0) {
      if (row.keyIdTypes[n] < 1 || row.keyIdTypes[n] >= QUIL_KEYID_LAST) return false;
      n++;
    }
    // No closing 0 was found within the limit, so a scan of this list would be cut short.
    if (n >= KEYID_LIST_MAX) return false;
  }
  // The rows ran out without a closing row.
  return false;
}
constexpr bool idTypeTableConsistent(const IdTypeAcl* table, int32_t size) noexcept {
  for (int32_t i = 0; i < size; i++) {
    if (table[i].keyIdType == 0) return true;
    if (i >= ID_TYPE_ROWS_MAX || table[i].keyIdType < 1 || table[i].keyIdType >= QUIL_KEYID_LAST ||
        (table[i].storeMask & SUBTYPE_CLASS_MASK) != SUBTYPE_CLASS_B) {
      return false;
    }
  }
  return false;
}
// An edit that breaks a table's order, masks or endings stops the build here.
static_assert(keyMgmtTableConsistent(keyManagementACL, std::size(keyManagementACL)));
static_assert(idTypeTableConsistent(idTypeACL, std::size(idTypeACL)));

[[nodiscard]] int32_t accessBitOf(int32_t messageNo) noexcept {
  switch (messageNo) {
    case MSG_KEY_GET_KEY:
      return KM_GET;
    case MSG_KEY_SET_KEY:
      return KM_SET;
    case MSG_KEY_DELETE_KEY:
      return KM_DELETE;
    case MSG_KEY_GET_FIRST_CERT:
      return KM_FIRST;
    // Takes in every other message number, so the caller must have checked the message range
    // first.
    default:
      return KM_NEXT;
  }
}

[[nodiscard]] bool inList(const int32_t* list, int32_t value) noexcept {
  for (int32_t i = 0; i < KEYID_LIST_MAX && list[i] != 0; i++) {
    if (list[i] == value) return true;
  }
  return false;
}

// The first row for the type decides; there is no search for a second one.
[[nodiscard]] bool storeSearchesBy(int32_t subtype, int32_t keyIdType) noexcept {
  for (int32_t i = 0; i < ID_TYPE_ROWS_MAX && idTypeACL[i].keyIdType != 0; i++) {
    if (idTypeACL[i].keyIdType == keyIdType)
      return isSubtypeIn(subtype, 0, idTypeACL[i].storeMask, 0);
  }
  return false;
}

// Either half counts, so a length without a pointer is treated as given and then has to pass the
// validity check.
[[nodiscard]] bool isAuxGiven(const KeyMgmtInfo& info) noexcept {
  return info.auxInfo != nullptr || info.auxInfoLength != 0;
}
[[nodiscard]] bool isAuxValid(const KeyMgmtInfo& info) noexcept {
  return isAcceptableBuffer(info.auxInfo, info.auxInfoLength, 1, MAX_INTLENGTH_SHORT);
}

// The store must allow this access to this item.
[[nodiscard]] int32_t checkStoreAccess(const KeyMgmtAcl& row, int32_t messageNo, int32_t subtype,
                                       const KeyMgmtInfo& info) noexcept {
  int32_t mask;
  // The error for a store that doesn't allow the access; only a query without state replaces it.
  int32_t failure = QUIL_ARGERROR_OBJECT;
  switch (messageNo) {
    case MSG_KEY_GET_KEY:
      mask = row.getMask;
      break;
    case MSG_KEY_SET_KEY:
      mask = row.setMask;
      break;
    case MSG_KEY_DELETE_KEY:
      mask = row.deleteMask;
      break;
    default:
      // Aux data on a first or next request is the query state, and its presence picks the mask:
      // public keys, for example, allow ksFile with a state but not without one.
      if (isAuxGiven(info)) {
        if (info.auxInfoLength != QUERY_STATE_SIZE) return QUIL_ERROR_INTERNAL;
        mask = row.certStateMask;
      } else {
        mask = row.certNoStateMask;
        // Blames the argument the caller supplied: the key ID if there was one, otherwise the
        // number.
        failure = (info.keyIDtype != 0) ? QUIL_ARGERROR_STR1 : QUIL_ARGERROR_NUM1;
      }
      break;
  }
  return isSubtypeIn(subtype, 0, mask, 0) ? QUIL_OK : failure;
}

// A key ID where the access needs one, nothing otherwise.
[[nodiscard]] int32_t checkKeyId(const KeyMgmtAcl& row, int32_t accessBit, int32_t subtype,
                                 bool isInternal, const KeyMgmtInfo& info) noexcept {
  if (!(row.keyIdAccess & accessBit)) {
    return (info.keyIDtype == 0 && info.keyID == nullptr && info.keyIDlength == 0)
               ? QUIL_OK
               : QUIL_ERROR_INTERNAL;
  }
  if (info.keyIDtype < 1 || info.keyIDtype >= QUIL_KEYID_LAST) return QUIL_ARGERROR_NUM1;
  // External callers may search by name or URI only; the other ID types are for internal messages.
  if (!isInternal && info.keyIDtype != QUIL_KEYID_NAME && info.keyIDtype != QUIL_KEYID_URI) {
    return QUIL_ARGERROR_NUM1;
  }
  // Two tiers of length errors: 0 or more than 16383 bytes is a broken call, while a length inside
  // that range but outside the key-ID limits is reported below as a bad string.
  if (info.keyIDlength < 1 || info.keyIDlength > MAX_INTLENGTH_SHORT) return QUIL_ERROR_INTERNAL;
  // A one-byte QUIL_IKEYID_KEYID passes, but a one-byte name gives QUIL_ARGERROR_STR1, as does any
  // ID of 1024 bytes.
  const int32_t minLength = (info.keyIDtype == QUIL_IKEYID_KEYID) ? 1 : 2;
  if (info.keyIDlength < minLength || info.keyIDlength >= MAX_KEYID_LENGTH ||
      !isAcceptableBuffer(info.keyID, info.keyIDlength, minLength, MAX_KEYID_LENGTH - 1)) {
    return QUIL_ARGERROR_STR1;
  }
  // A well-formed ID that this item or store can't be searched by is reported as not found, not as
  // a bad argument.
  if (!inList(row.keyIdTypes, info.keyIDtype) || !storeSearchesBy(subtype, info.keyIDtype)) {
    return QUIL_ERROR_NOTFOUND;
  }
  return QUIL_OK;
}

// The object a set stores.
[[nodiscard]] bool isStorableObject(int32_t storeHandle, const KeyMgmtAcl& row,
                                    int32_t objectHandle) noexcept {
  // Validity comes first because the handle is used as an index into the object table below.
  if (!isValidObject(objectHandle) || !isSameOwningObject(storeHandle, objectHandle)) return false;
  // The lookups here read entries other than the store's, so under the lock rules the store's slot
  // lock alone isn't enough: the object-table lock must be held.
  const ObjectInfo* objectTable = getObjectTable();
  // The object whose state is checked: the one passed in, or the key context behind it when a
  // certificate stands in for its key.
  int32_t checkHandle = objectHandle;
  if (!isSubtypeIn(objectTable[objectHandle].subtype, row.objectMask, 0, 0)) {
    // A certificate that carries a key stores the key.
    if (!(row.objectMask & pkc) ||
        statusError(findTargetType(objectHandle, &checkHandle, OBJTYPE_CONTEXT)) ||
        objectTable[checkHandle].subtype != SUBTYPE_CTX_PKC) {
      return false;
    }
  }
  const int32_t subtype = objectTable[objectHandle].subtype;
  // These are exempt from the high-state requirement. The test uses the subtype of the object
  // passed in, not of the context found behind it.
  const bool mayBeLow = subtype == SUBTYPE_CERT_PKIUSER || subtype == SUBTYPE_CERT_REVREQ ||
                        row.itemType == KEYMGMT_ITEM_KEYMETADATA;
  // For a certificate that stands in for its key, this tests the key context's state, not the
  // certificate's.
  if (!mayBeLow && !isHighState(objectTable[checkHandle])) return false;
  // A bare public key is refused by these stores: a certificate must be reachable from the object
  // and itself be in the high state.
  if (isSubtypeIn(objectTable[storeHandle].subtype, 0, row.certNeededMask, 0)) {
    int32_t certHandle = -1;
    if (statusError(findTargetType(objectHandle, &certHandle, OBJTYPE_CERTIFICATE)) ||
        !isSubtypeIn(objectTable[certHandle].subtype, cert | chain, 0, 0) ||
        !isHighState(objectTable[certHandle])) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Repeats the compile-time table checks at start-up. The tables are constant and nothing is
// allocated, so endKeymgmtACL has nothing to undo.
int32_t initKeymgmtACL() noexcept {
  return (keyMgmtTableConsistent(keyManagementACL, std::size(keyManagementACL)) &&
          idTypeTableConsistent(idTypeACL, std::size(idTypeACL)))
             ? QUIL_OK
             : QUIL_ERROR_INTERNAL;
}
void endKeymgmtACL() noexcept {}

int32_t preDispatchCheckKeysetAccess(int32_t objectHandle, int32_t message, void* messageDataPtr,
                                     int32_t messageValue, const void* auxInfo) noexcept {
  (void)auxInfo;
  const int32_t messageNo = message & MSG_MASK;
  const bool isInternal = (message & MSG_FLAG_INTERNAL) != 0;
  // The order of the tests matters: messageValue is bounded on both sides before it indexes the
  // table, and messageDataPtr is checked before it is read as a KeyMgmtInfo below.
  if (messageNo < MSG_KEY_GET_KEY || messageNo > MSG_KEY_GET_NEXT_CERT ||
      !isValidObject(objectHandle) || messageValue <= KEYMGMT_ITEM_NONE ||
      messageValue >= KEYMGMT_ITEM_LAST ||
      keyManagementACL[messageValue - 1].itemType != messageValue ||
      !isReadPtrSize(messageDataPtr, sizeof(KeyMgmtInfo))) {
    return QUIL_ERROR_INTERNAL;
  }
  const KeyMgmtAcl& row = keyManagementACL[messageValue - 1];
  const KeyMgmtInfo& info = *static_cast<const KeyMgmtInfo*>(messageDataPtr);
  const ObjectInfo& store = getObjectTable()[objectHandle];
  const int32_t accessBit = accessBitOf(messageNo);

  int32_t status = checkStoreAccess(row, messageNo, store.subtype, info);
  if (statusError(status)) return status;
  status = checkKeyId(row, accessBit, store.subtype, isInternal, info);
  if (statusError(status)) return status;

  const bool isKey =
      messageValue == KEYMGMT_ITEM_PRIVATEKEY || messageValue == KEYMGMT_ITEM_SECRETKEY;
  // Storing a private or secret key in a keyset needs a password of 2 to 1023 bytes; devices are
  // handled separately below.
  if (isKey && store.type == OBJTYPE_KEYSET && messageNo == MSG_KEY_SET_KEY &&
      !isAcceptableBuffer(info.auxInfo, info.auxInfoLength, 2, 1023)) {
    return QUIL_ARGERROR_STR1;  // the password
  }
  // A label request returns the label in the aux buffer, on keysets and tokens alike.
  const bool labelOnly = (info.flags & KEYMGMT_FLAG_LABELONLY) != 0;
  if (isKey && store.type == OBJTYPE_DEVICE) {
    // Tokens hold their own PINs: a buffer sent along is a label's, never a password.
    if (labelOnly && !(row.allowedFlags & KEYMGMT_FLAG_LABELONLY)) return QUIL_ERROR_INTERNAL;
    // On a device, aux data is accepted only for fetching a label, where it is the output buffer.
    if (isAuxGiven(info) && !(labelOnly && messageNo == MSG_KEY_GET_KEY)) {
      // Names the argument position by whether a key ID comes before it: a get (4) is in the
      // private-key row's mask 5 and gives STR2, a set (2) isn't and gives STR1.
      return (row.keyIdAccess & accessBit) ? QUIL_ARGERROR_STR2 : QUIL_ARGERROR_STR1;
    }
  }
  // Any flag bit outside the row's set is refused: the secret-key row allows 0x01, so flags 0x03
  // leave 0x02 and fail. Encryption and signature usage exclude each other, and only a set may
  // name an object.
  if ((info.flags & ~row.allowedFlags) != 0 || info.flags < 0 || info.flags > KEYMGMT_FLAGS_MAX ||
      ((info.flags & KEYMGMT_FLAG_ENCRUSAGE) && (info.flags & KEYMGMT_FLAG_SIGNUSAGE)) ||
      (messageNo != MSG_KEY_SET_KEY && info.objectHandle != -1)) {
    return QUIL_ERROR_INTERNAL;
  }

  // Aux data: a password, a query state or the item itself.
  const bool auxOptional = (messageNo == MSG_KEY_GET_KEY && isKey) ||
                           messageNo == MSG_KEY_GET_FIRST_CERT ||
                           messageNo == MSG_KEY_GET_NEXT_CERT;
  if (labelOnly && messageNo == MSG_KEY_GET_KEY) {
    if (!isAuxValid(info)) return QUIL_ERROR_INTERNAL;
  } else if (isKey && store.type == OBJTYPE_DEVICE) {
    // Nothing more: the token asks for its PIN itself.
  } else if (auxOptional) {
    // Leaving aux data out is fine here, but whatever is given must be a valid buffer.
    if ((labelOnly || isAuxGiven(info)) && !isAuxValid(info)) return QUIL_ERROR_INTERNAL;
  } else if (row.auxAccess & accessBit) {
    if (!isAuxValid(info)) return QUIL_ERROR_INTERNAL;
  } else if (isAuxGiven(info) || labelOnly) {
    // The row asks for no aux data for this access, so stray data is refused rather than ignored.
    return QUIL_ERROR_INTERNAL;
  }

  // Only a set carries an object; for the other messages the handle was already required to be -1.
  if (messageNo == MSG_KEY_SET_KEY && !isStorableObject(objectHandle, row, info.objectHandle)) {
    return QUIL_ARGERROR_NUM1;
  }
  return QUIL_OK;
}

}  // namespace qv

// Messages the kernel handles itself: reference counts, dependencies and cloning. All run with
// the object-table lock held.
#include <cstring>

#include "core/kernel/acl.h"

namespace qv {
namespace {

// Counts who holds each kernel object, links objects to one another where a fixed table permits
// the pair, and copies one context's state into another. Reference counts are split into internal
// and external, and the drop that leaves both at zero sends the object its destroy. A link passes
// the subtype and owner checks first, may then narrow a context's permissions to a certificate's
// key usage, and is written last. That narrowing and a failed reference conversion let the
// object-table lock go and take it again, so table state read before them must be checked afresh.
// The start-up check has to pass before the table's rules can be relied on.
inline constexpr int32_t MAX_REFCOUNT = 0x3FFF;
// Counts rules without the closing OBJTYPE_NONE row. The table holds 13 rules now, so one more
// fits; a fifteenth rule needs a larger limit, or initInternalMsgs fails.
inline constexpr int32_t DEPENDENCY_ACL_MAX = 14;
// Encrypt, decrypt and hash internal only, everything else absent.
inline constexpr int32_t CLONE_ACTION_PERMS = 0x20A;
// The low bit of each of the six two-bit permission fields. It is set in ACTION_PERM_DENIED (1)
// and ACTION_PERM_ALL (3) and clear in ACTION_PERM_ABSENT (0) and ACTION_PERM_INTERNAL (2).
inline constexpr int32_t EXTERNAL_ACTION_BITS = 0x555;

// One permitted link: an object of type may point at one of dType. Each side has a subtype mask
// per class, A, B and C, with 0 where the class does not apply.
struct DependencyAcl {
  int32_t type;
  int32_t subtypeA, subtypeB, subtypeC;
  int32_t dType;
  int32_t dSubtypeA, dSubtypeB, dSubtypeC;
  int32_t flags;  // DEP_FLAG_*
};
inline constexpr int32_t DEP_FLAG_UPDATEDEP = 1;  // restrict the context to the cert's key usage

constexpr int32_t KEYSTORE_DEVICES =
    SUBTYPE_DEV_PKCS11 | SUBTYPE_DEV_RESERVED3 | SUBTYPE_DEV_HARDWARE;

// Order matters where a type pair occurs twice: context to device has one row for keystore devices
// and one for the system device, told apart by the dependent's subtype. The OBJTYPE_NONE row ends
// both walks over the table.
constexpr DependencyAcl dependencyACLTbl[] = {
    {OBJTYPE_ENVELOPE, 0, ST_ENV_ANY, 0, OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV | SUBTYPE_CTX_MAC, 0, 0,
     0},
    {OBJTYPE_SESSION, 0, 0, ST_SESS_ANY, OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV | SUBTYPE_CTX_MAC, 0, 0,
     0},
    {OBJTYPE_CONTEXT, SUBTYPE_CTX_PKC, 0, 0, OBJTYPE_CERTIFICATE, ST_CERT_ANY, 0, 0,
     DEP_FLAG_UPDATEDEP},
    {OBJTYPE_CERTIFICATE, ST_CERT_ANY, 0, 0, OBJTYPE_CONTEXT, SUBTYPE_CTX_PKC, 0, 0,
     DEP_FLAG_UPDATEDEP},
    {OBJTYPE_CONTEXT, ST_CTX_ANY, 0, 0, OBJTYPE_DEVICE, 0, KEYSTORE_DEVICES, 0, 0},
    {OBJTYPE_DEVICE, 0, SUBTYPE_DEV_HARDWARE, 0, OBJTYPE_KEYSET, 0, SUBTYPE_KEYSET_FILE, 0, 0},
    {OBJTYPE_CONTEXT, ST_CTX_ANY, 0, 0, OBJTYPE_DEVICE, 0, SUBTYPE_DEV_SYSTEM, 0, 0},
    {OBJTYPE_CERTIFICATE, ST_CERT_ANY, 0, 0, OBJTYPE_DEVICE, 0, SUBTYPE_DEV_SYSTEM, 0, 0},
    {OBJTYPE_KEYSET, 0, ST_KEYSET_ANY, 0, OBJTYPE_DEVICE, 0, SUBTYPE_DEV_SYSTEM, 0, 0},
    {OBJTYPE_ENVELOPE, 0, ST_ENV_ANY, 0, OBJTYPE_DEVICE, 0, SUBTYPE_DEV_SYSTEM, 0, 0},
    {OBJTYPE_SESSION, 0, 0, ST_SESS_ANY, OBJTYPE_DEVICE, 0, SUBTYPE_DEV_SYSTEM, 0, 0},
    {OBJTYPE_DEVICE, 0, KEYSTORE_DEVICES, 0, OBJTYPE_DEVICE, 0, SUBTYPE_DEV_SYSTEM, 0, 0},
    {OBJTYPE_USER, 0, 0, ST_USER_ANY, OBJTYPE_DEVICE, 0, SUBTYPE_DEV_SYSTEM, 0, 0},
    {OBJTYPE_NONE, 0, 0, 0, OBJTYPE_NONE, 0, 0, 0, 0},
};

[[nodiscard]] int32_t* refCountOf(ObjectInfo& info, bool isInternal) noexcept {
  return isInternal ? &info.internalRefCount : &info.externalRefCount;
}

// Matches on both types and the dependent's subtype, and returns the first such row. The source's
// subtype is not looked at here, so the caller must still test it against subtypeA to subtypeC.
[[nodiscard]] const DependencyAcl* findDependencyAcl(const ObjectInfo& source,
                                                     const ObjectInfo& dependent) noexcept {
  for (int32_t i = 0; i < DEPENDENCY_ACL_MAX && dependencyACLTbl[i].type != OBJTYPE_NONE; i++) {
    const DependencyAcl& row = dependencyACLTbl[i];
    if (row.type == source.type && row.dType == dependent.type &&
        isSubtypeIn(dependent.subtype, row.dSubtypeA, row.dSubtypeB, row.dSubtypeC)) {
      return &row;
    }
  }
  return nullptr;
}

// The context's permissions after linking it with a certificate: internal use of exactly the
// actions the certificate's key usage allows. Releases the lock around the questions.
[[nodiscard]] int32_t restrictToKeyUsage(int32_t objectHandle, int32_t dependent) noexcept {
  ObjectInfo* objectTable = getObjectTable();
  // The link can be made from either end, so the two handles are first sorted into context and
  // certificate. A pair that already points at each other is refused.
  const bool sourceIsCert = objectTable[objectHandle].type == OBJTYPE_CERTIFICATE;
  const int32_t contextHandle = sourceIsCert ? dependent : objectHandle;
  const int32_t certHandle = sourceIsCert ? objectHandle : dependent;
  if (objectTable[contextHandle].type != OBJTYPE_CONTEXT ||
      objectTable[certHandle].type != OBJTYPE_CERTIFICATE ||
      (objectTable[contextHandle].dependentObject == certHandle &&
       objectTable[certHandle].dependentObject == contextHandle)) {
    return QUIL_ERROR_INTERNAL;
  }
  // Remembered so that, once the lock is back, a different object that has taken over the same
  // handle can be told from the one the call began with.
  const int32_t uniqueId = objectTable[objectHandle].uniqueId;
  // One success is enough, and the second question is sent only if the first fails. A CA key thus
  // counts as able to sign through its CA check, and a key-agreement key gets encrypt or decrypt
  // through export or import.
  const auto allows = [certHandle](int32_t check1, int32_t check2) noexcept {
    return statusOK(krnlSendMessage(certHandle, internalMessage(MSG_CHECK), nullptr, check1)) ||
           statusOK(krnlSendMessage(certHandle, internalMessage(MSG_CHECK), nullptr, check2));
  };
  objectTableLockExit();
  // Asked only when the certificate is the source: a context with a private key can't be attached
  // to it from that side. The result is kept until the lock is held again, because the caller
  // expects to get it back on every path.
  const bool privateKey =
      sourceIsCert && statusOK(krnlSendMessage(contextHandle, internalMessage(MSG_CHECK), nullptr,
                                               MSG_CHECK_PKC_PRIVATE));
  // Starts with every action absent and adds fields one by one. A certificate good for signing and
  // signature checking gives 0x20 | 0x80 = 0xA0, which leaves encrypt, decrypt, hash and key
  // generation absent.
  int32_t permissions = 0;
  if (!privateKey) {
    if (allows(MSG_CHECK_PKC_SIGN_ANYSTATE, MSG_CHECK_CA_SIGN_ANYSTATE)) {
      permissions |= mkActionPerm(MSG_CTX_SIGN, ACTION_PERM_INTERNAL);
    }
    if (allows(MSG_CHECK_PKC_SIGCHECK_ANYSTATE, MSG_CHECK_CA_SIGCHECK_ANYSTATE)) {
      permissions |= mkActionPerm(MSG_CTX_SIG_CHECK, ACTION_PERM_INTERNAL);
    }
    if (allows(MSG_CHECK_PKC_ENCRYPT_ANYSTATE, MSG_CHECK_PKC_KA_EXPORT_ANYSTATE)) {
      permissions |= mkActionPerm(MSG_CTX_ENCRYPT, ACTION_PERM_INTERNAL);
    }
    if (allows(MSG_CHECK_PKC_DECRYPT_ANYSTATE, MSG_CHECK_PKC_KA_IMPORT_ANYSTATE)) {
      permissions |= mkActionPerm(MSG_CTX_DECRYPT, ACTION_PERM_INTERNAL);
    }
  }
  objectTableLockEnter();
  if (privateKey) return QUIL_ERROR_INTERNAL;
  if (objectTable[objectHandle].uniqueId != uniqueId || !isInUse(objectTable[objectHandle])) {
    return QUIL_ERROR_SIGNALLED;
  }
  // A certificate whose key usage allows none of the four actions would leave the context useless,
  // so the link is refused and the permissions stay as they were.
  if (permissions == 0) return QUIL_ERROR_NOTAVAIL;
  return setPropertyAttribute(contextHandle, QUIL_IATTR_ACTIONPERMS, &permissions);
}

}  // namespace

// A count already at 0x3FFF (16383) is refused with an argument error and left unchanged, while
// one outside 0..0x3FFF is treated as an internal fault.
int32_t incRefCount(int32_t objectHandle, int32_t value, void* messageDataPtr,
                    bool isInternal) noexcept {
  (void)value;
  (void)messageDataPtr;
  if (!isValidObject(objectHandle)) return QUIL_ERROR_INTERNAL;
  int32_t* count = refCountOf(getObjectTable()[objectHandle], isInternal);
  if (*count < 0 || *count > MAX_REFCOUNT) return QUIL_ERROR_INTERNAL;
  if (*count == MAX_REFCOUNT) return QUIL_ARGERROR_OBJECT;
  (*count)++;
  return QUIL_OK;
}

// Needs a count of at least 1, so a surplus release fails instead of going negative. With one
// external and one internal reference, an external release marks the object internal and keeps it;
// with no internal reference left, the same release leads to its destruction.
int32_t decRefCount(int32_t objectHandle, int32_t value, void* messageDataPtr,
                    bool isInternal) noexcept {
  (void)value;
  (void)messageDataPtr;
  if (!isValidObject(objectHandle)) return QUIL_ERROR_INTERNAL;
  ObjectInfo& info = getObjectTable()[objectHandle];
  int32_t* count = refCountOf(info, isInternal);
  if (*count < 1 || *count > MAX_REFCOUNT) return QUIL_ERROR_INTERNAL;
  // The application lets go of an object another object still holds: it turns internal again.
  if (!isInternal && *count == 1 && !isInternalObject(info)) setFlag(info, OBJECT_FLAG_INTERNAL);
  (*count)--;
  // Both counts matter here, whichever one was lowered: the object lives while either is above
  // zero.
  if (info.internalRefCount > 0 || info.externalRefCount > 0) return QUIL_OK;
  // Sent from under the same hold rather than after letting go and taking the table again: the
  // destroy is queued and its message function runs with the table released, as for any sender.
  return sendDestroyHoldingTable(objectHandle);
}

// Must be kept in step with the limits in incRefCount and decRefCount. Internal 1 and external 0
// pass and become 0 and 1; an external count of 0x3FFF does not pass, since the increment would
// fail.
bool intToExtRefStaysInEntry(const ObjectInfo& info) noexcept {
  // The counts convertIntToExtRef moves without failing and without reaching zero.
  return info.internalRefCount >= 1 && info.internalRefCount <= MAX_REFCOUNT &&
         info.externalRefCount >= 0 && info.externalRefCount < MAX_REFCOUNT;
}

int32_t convertIntToExtRef(int32_t objectHandle) noexcept {
  if (!isValidObject(objectHandle)) return QUIL_ERROR_INTERNAL;
  // The external reference is added before the internal one is dropped. In the other order an
  // object with a single internal reference would reach zero on both counts and be destroyed
  // midway.
  int32_t status = incRefCount(objectHandle, 0, nullptr, false);
  if (statusOK(status)) status = decRefCount(objectHandle, 0, nullptr, true);
  if (statusError(status)) {
    // A failed conversion costs the object: it is sent a destroy with the lock released, and the
    // caller gets the status of the failed conversion, not that of the destroy. Table entries read
    // before the call may have changed on return.
    objectTableLockExit();
    (void)krnlSendMessage(objectHandle, internalMessage(MSG_DESTROY), nullptr, 0);
    objectTableLockEnter();
    return status;
  }
  return QUIL_OK;
}

// Here value is the object type wanted, and the handle found goes to messageDataPtr, which is set
// to -1 before the search.
int32_t getDependentObject(int32_t objectHandle, int32_t value, void* messageDataPtr,
                           bool isInternal) noexcept {
  (void)isInternal;
  if (!isValidObject(objectHandle) || !isValidType(value) || messageDataPtr == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  auto* result = static_cast<int32_t*>(messageDataPtr);
  *result = -1;
  const int32_t status = findTargetType(objectHandle, result, value);
  if (statusError(status)) {
    // With no handle delivered, any search failure is reported as an argument error on the object;
    // otherwise the search's own status passes through.
    if (*result == -1) return QUIL_ARGERROR_OBJECT;
    return status;
  }
  const ObjectInfo* objectTable = getObjectTable();
  const int32_t foundOwner = objectTable[*result].ownerHandle;
  const int32_t sourceOwner = objectTable[objectHandle].ownerHandle;
  // The found object may be handed out if either side has no owner, both have the same owner, or
  // it is itself the source's owner. Otherwise the handle is wiped to -1 before the error returns,
  // so the caller can't pick it up.
  if (foundOwner == QUIL_UNUSED || foundOwner == sourceOwner || sourceOwner == QUIL_UNUSED ||
      *result == sourceOwner) {
    return QUIL_OK;
  }
  *result = -1;
  return QUIL_ERROR_INTERNAL;
}

int32_t setDependentObject(int32_t objectHandle, int32_t value, void* messageDataPtr,
                           bool isInternal) noexcept {
  (void)isInternal;
  if (!isValidObject(objectHandle) || messageDataPtr == nullptr ||
      (value != SETDEP_OPTION_NOINCREF && value != SETDEP_OPTION_INCREF)) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t dependent = *static_cast<const int32_t*>(messageDataPtr);
  ObjectInfo* objectTable = getObjectTable();
  if (!isValidHandle(dependent) || !sanityCheckObject(&objectTable[objectHandle])) {
    return QUIL_ERROR_INTERNAL;
  }
  // A well-formed handle whose object has gone gets its own status, apart from the internal error
  // for bad arguments.
  if (!isInUse(objectTable[dependent])) return QUIL_ERROR_SIGNALLED;
  if (!sanityCheckObject(&objectTable[dependent])) return QUIL_ERROR_INTERNAL;

  ObjectInfo& source = objectTable[objectHandle];
  const ObjectInfo& target = objectTable[dependent];
  const bool isDevice = target.type == OBJTYPE_DEVICE;
  // An object has one link for a device and one for anything else, so a context can point at both
  // its device and a certificate.
  int32_t* slot = isDevice ? &source.dependentDevice : &source.dependentObject;
  const int32_t backLink = isDevice ? target.dependentDevice : target.dependentObject;
  // An occupied link is never overwritten, and two objects may not point at each other through the
  // same kind of link. Objects of equal type can't be linked, except that a device may depend on
  // the system device.
  if (*slot != -1 || backLink == objectHandle ||
      (source.type == target.type && dependent != SYSTEM_DEVICE_HANDLE)) {
    return QUIL_ERROR_INTERNAL;
  }
  const DependencyAcl* dependencyAcl = findDependencyAcl(source, target);
  if (dependencyAcl == nullptr || !isSubtypeIn(source.subtype, dependencyAcl->subtypeA,
                                               dependencyAcl->subtypeB, dependencyAcl->subtypeC)) {
    return QUIL_ERROR_INTERNAL;
  }
  // Reads the owners from the table at each call, because it runs again after the lock may have
  // been released. Besides equal or absent owners, it accepts a dependent that is owned by the
  // source itself.
  const auto ownersAgree = [&]() noexcept {
    const int32_t sourceOwner = objectTable[objectHandle].ownerHandle;
    const int32_t dependentOwner = objectTable[dependent].ownerHandle;
    return sourceOwner == QUIL_UNUSED || dependentOwner == QUIL_UNUSED ||
           dependentOwner == sourceOwner || dependentOwner == objectHandle;
  };
  if (!ownersAgree()) return QUIL_ERROR_INTERNAL;
  // Done before the reference is taken, so a refusal here leaves the dependent's count alone.
  if (dependencyAcl->flags & DEP_FLAG_UPDATEDEP) {
    const int32_t status = restrictToKeyUsage(objectHandle, dependent);
    if (statusError(status)) return status;
  }
  if (value == SETDEP_OPTION_INCREF) {
    const int32_t status = incRefCount(dependent, 0, nullptr, true);
    if (statusError(status)) return status;
  }
  // The lock may have been released above: look again before linking.
  int32_t* finalSlot = isDevice ? &objectTable[objectHandle].dependentDevice
                                : &objectTable[objectHandle].dependentObject;
  if (!isInUse(objectTable[dependent]) || !ownersAgree() || *finalSlot != -1) {
    return QUIL_ERROR_INTERNAL;
  }
  *finalSlot = dependent;
  return QUIL_OK;
}

// Here value is the handle of an existing context that receives the copy. Both must be distinct
// contexts above the fixed handles, and the source must already be in the high state.
int32_t cloneObject(int32_t objectHandle, int32_t value, void* messageDataPtr,
                    bool isInternal) noexcept {
  (void)messageDataPtr;
  (void)isInternal;
  const int32_t cloneHandle = value;
  ObjectInfo* objectTable = getObjectTable();
  const auto usableContext = [&](int32_t handle) noexcept {
    return handle > DEFAULT_USER_HANDLE && isValidObject(handle) &&
           sanityCheckObject(&objectTable[handle]) && objectTable[handle].type == OBJTYPE_CONTEXT;
  };
  if (!usableContext(objectHandle) || !usableContext(cloneHandle) || objectHandle == cloneHandle ||
      !objectTable[objectHandle].messageFunction.isValid() ||
      !objectTable[cloneHandle].objectData.isValid()) {
    return QUIL_ERROR_INTERNAL;
  }
  ObjectInfo& source = objectTable[objectHandle];
  ObjectInfo& clone = objectTable[cloneHandle];
  if (!isHighState(source)) return QUIL_ERROR_NOTINITED;
  // A key held outside the system device can't be copied: share the object instead.
  if (source.dependentDevice != SYSTEM_DEVICE_HANDLE) {
    return incRefCount(objectHandle, 0, nullptr, true);
  }
  int32_t permissions = CLONE_ACTION_PERMS;
  int32_t status = setPropertyAttribute(cloneHandle, QUIL_IATTR_ACTIONPERMS, &permissions);
  if (statusError(status)) return status;
  // Confirms the permissions actually stored. 0x20A & 0x555 is 0 and passes, but a field open to
  // all senders, such as 3 for encrypt, would leave bit 0 set and stop the copy before any data
  // moves.
  if ((clone.actionPermissions & EXTERNAL_ACTION_BITS) != 0) return QUIL_ERROR_INTERNAL;
  // The copy below takes its length from the source, so unequal sizes would overrun the clone's
  // data or fill it only in part.
  if (source.objectSize != clone.objectSize) return QUIL_ERROR_INTERNAL;
  std::memcpy(objectDataOf(clone), objectDataOf(source), static_cast<size_t>(source.objectSize));

  const MessageFunction messageFunction = clone.messageFunction.get();
  if (messageFunction == nullptr) return QUIL_ERROR_INTERNAL;
  // The bytes were copied as they stood, so the clone's data still describes the source. The
  // message function is called directly to tell it the new handle, and then the new owner if that
  // differs.
  int32_t handleValue = cloneHandle;
  status =
      messageFunction(objectDataOf(clone), MSG_CHANGE_NOTIFY, &handleValue, MSG_CHANGENOTIFY_CLONE);
  if (statusOK(status) && source.ownerHandle != clone.ownerHandle) {
    int32_t ownerValue = clone.ownerHandle;
    status = messageFunction(objectDataOf(clone), MSG_CHANGE_NOTIFY, &ownerValue,
                             MSG_CHANGENOTIFY_OWNER);
  }
  if (statusError(status)) return status;
  // Set only after both notifications have succeeded, so a clone whose handler failed is not put
  // into the high state here.
  setFlag(clone, OBJECT_FLAG_HIGH);
  return QUIL_OK;
}

// Checks the link table at start-up: both types valid, and each nonzero mask carrying exactly the
// class bit of its column. SUBTYPE_CTX_CONV | SUBTYPE_CTX_MAC is 0x10000009, whose class part
// 0x10000000 fits column A; a mask mixing classes A and B would give 0x30000000 and fail.
int32_t initInternalMsgs() noexcept {
  // Goes one step past the rule limit so that the end row of a full table is still seen. Success
  // comes only from reaching that row; running out of steps is an error.
  for (int32_t i = 0; i < DEPENDENCY_ACL_MAX + 1; i++) {
    const DependencyAcl& row = dependencyACLTbl[i];
    if (row.type == OBJTYPE_NONE) return QUIL_OK;
    const auto masksOK = [](int32_t a, int32_t b, int32_t c) noexcept {
      return (a == 0 || (a & SUBTYPE_CLASS_MASK) == SUBTYPE_CLASS_A) &&
             (b == 0 || (b & SUBTYPE_CLASS_MASK) == SUBTYPE_CLASS_B) &&
             (c == 0 || (c & SUBTYPE_CLASS_MASK) == SUBTYPE_CLASS_C);
    };
    if (!isValidType(row.type) || !isValidType(row.dType) ||
        !masksOK(row.subtypeA, row.subtypeB, row.subtypeC) ||
        !masksOK(row.dSubtypeA, row.dSubtypeB, row.dSubtypeC)) {
      return QUIL_ERROR_INTERNAL;
    }
  }
  return QUIL_ERROR_INTERNAL;
}

// Nothing to undo: the start-up step only reads a constant table.
void endInternalMsgs() noexcept {}

}  // namespace qv

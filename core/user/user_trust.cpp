// The default user's trusted certificates: the trust-management message and the attributes that
// collect, write out and add trusted certificates. The table itself is the certificate module's.
#include "core/user/user_trust.h"

#include "core/kernel/kernel.h"
#include "core/user/user_object.h"

namespace qv {
namespace {

// The result of setOption is ignored, so a trust change that has already been made still counts as
// successful if the option can't be set.
void noteTrustChange(UserRecord* user) noexcept {
  user->trustedCertsChanged = TRUE_WORD;
  (void)setOption(user->options, user->optionCount, QUIL_ATTR_OPT_CONFIGCHANGED, TRUE_WORD);
}

}  // namespace

// For MSG_TRUSTMGMT_GETISSUER certHandle is both input and output: the caller's handle is replaced
// by the issuer's, so a caller that still needs its own must keep a copy. The other actions only
// read it.
int32_t manageUserTrust(UserRecord* user, int32_t* certHandle, int32_t action) noexcept {
  if (user == nullptr || certHandle == nullptr) return QUIL_ERROR_INTERNAL;
  TrustInfo* trustInfo = getTrustInfo(*user);
  switch (action) {
    case MSG_TRUSTMGMT_CHECK:
      // A name and its key: a certificate that merely copies a trusted name is not trusted.
      return findTrustEntry(trustInfo, *certHandle, false) != nullptr ? QUIL_OK
                                                                      : QUIL_ERROR_INVALID;
    case MSG_TRUSTMGMT_GETISSUER: {
      // True asks for the entry of the certificate's issuer, where the check and the delete pass
      // false to find the certificate itself.
      TrustEntry* entry = findTrustEntry(trustInfo, *certHandle, true);
      if (entry == nullptr) return QUIL_ERROR_NOTFOUND;
      return getTrustedCert(entry, certHandle);
    }
    case MSG_TRUSTMGMT_DELETE: {
      TrustEntry* entry = findTrustEntry(trustInfo, *certHandle, false);
      if (entry == nullptr) return QUIL_ERROR_NOTFOUND;
      const int32_t status = deleteTrustEntry(trustInfo, entry);
      // The change is noted only after a successful delete, so a failed one doesn't mark the
      // configuration as changed.
      if (statusOK(status)) noteTrustChange(user);
      return status;
    }
    case MSG_TRUSTMGMT_ADD: {
      if (trustInfo == nullptr) return QUIL_ERROR_INTERNAL;
      const int32_t status = addTrustEntry(trustInfo, *certHandle, nullptr, 0, true);
      if (statusOK(status)) noteTrustChange(user);
      return status;
    }
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

// On success the caller owns the new collection and must release it. On failure after the argument
// check *value is QUIL_UNUSED, since the handle is stored only once the collection is filled.
int32_t getTrustedCertsCollection(UserRecord* user, int32_t* value) noexcept {
  if (user == nullptr || value == nullptr) return QUIL_ERROR_INTERNAL;
  *value = QUIL_UNUSED;
  TrustInfo* trustInfo = getTrustInfo(*user);
  // The answer has three cases: an error status, TRUE_WORD, or no trusted certificates. The error
  // must be tested first, or it would be taken for an empty table.
  const int32_t present = trustedCertsPresent(trustInfo);
  if (statusError(present)) return present;
  if (present != TRUE_WORD) return QUIL_ERROR_NOTFOUND;
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, QUIL_CERTTYPE_CERTCHAIN);
  // The new object gets this user as its owner, although the system device creates it.
  createInfo.ownerHandle = user->objectHandle;
  int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                                   &createInfo, OBJTYPE_CERTIFICATE);
  if (statusError(status)) return status;
  // enumTrustedCerts has two targets, a certificate object and a keyset; QUIL_UNUSED switches one
  // off. Here the collection is filled, in setTrustedCertsToKeyset the keyset.
  status = enumTrustedCerts(trustInfo, createInfo.objectHandle, QUIL_UNUSED);
  // A partly filled collection is released here, because its handle never reaches the caller.
  if (statusError(status)) {
    (void)krnlSendNotifier(createInfo.objectHandle, internalMessage(MSG_DEC_REFCOUNT));
    return status;
  }
  *value = createInfo.objectHandle;
  return QUIL_OK;
}

// An empty table gives different results in the two uses: the question with QUIL_UNUSED returns
// QUIL_ERROR_NOTFOUND, while writing to a real keyset returns QUIL_OK with nothing written.
int32_t setTrustedCertsToKeyset(UserRecord* user, int32_t keyset) noexcept {
  if (user == nullptr) return QUIL_ERROR_INTERNAL;
  TrustInfo* trustInfo = getTrustInfo(*user);
  const int32_t present = trustedCertsPresent(trustInfo);
  if (statusError(present)) return present;
  if (keyset == QUIL_UNUSED) return present == TRUE_WORD ? QUIL_OK : QUIL_ERROR_NOTFOUND;
  if (present != TRUE_WORD) return QUIL_OK;
  return enumTrustedCerts(trustInfo, QUIL_UNUSED, keyset);
}

int32_t setTrustedCertAttribute(UserRecord* user, int32_t certHandle) noexcept {
  if (user == nullptr) return QUIL_ERROR_INTERNAL;
  TrustInfo* trustInfo = getTrustInfo(*user);
  if (trustInfo == nullptr) return QUIL_ERROR_INTERNAL;
  // The false here takes in every certificate of the object, where MSG_TRUSTMGMT_ADD passes true.
  const int32_t status = addTrustEntry(trustInfo, certHandle, nullptr, 0, false);
  // Sets the user's own flag only; the configuration option that noteTrustChange also sets is left
  // as it is.
  if (statusOK(status)) user->trustedCertsChanged = TRUE_WORD;
  return status;
}

}  // namespace qv

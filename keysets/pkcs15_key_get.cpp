// Fetching keys from a PKCS #15 keyset: the public key recreated from its stored
// SubjectPublicKeyInfo, the private key unwrapped into the same context with the caller's
// password, and the permitted actions from the stored usage.
#include <cstring>

#include "core/services/object_stream.h"
#include "core/services/services.h"
#include "certificates/certificates.h"
#include "keysets/pkcs15_certs.h"

namespace qv {
namespace {

// Shifts a permission value into its action's slot, each slot being ACTION_PERM_BITS wide, so that
// several actions can be ORed into one integer.
[[nodiscard]] constexpr int32_t perm(int32_t slot, int32_t value) noexcept {
  return value << (slot * ACTION_PERM_BITS);
}
inline constexpr int32_t kPermEncrypt = 0, kPermDecrypt = 1, kPermSign = 2, kPermSigCheck = 3;
// Used as an AND mask, so it can lower permissions that are already set but can't add one.
inline constexpr int32_t kInternalOnly = 0xAAA;

// A key context from the SubjectPublicKeyInfo at pubKeyOffset; publicOnly loads it fully,
// otherwise the load waits for the private components.
[[nodiscard]] int32_t readPublicKey(const Pkcs15Info* entry, bool publicOnly, int32_t* context,
                                    ErrorInfo* errorInfo) noexcept {
  *context = -1;
  // An offset of 0 is refused as well: the SubjectPublicKeyInfo is expected inside the stored
  // object, after at least one byte of it.
  if (entry->pubKeyData == nullptr || entry->pubKeyOffset < 1 ||
      entry->pubKeyOffset >= entry->pubKeyDataSize) {
    retExt(QUIL_ERROR_NOTFOUND, errorInfo, "No public key or certificate data present for this ID");
  }
  Stream stream;
  sMemConnect(&stream, entry->pubKeyData + entry->pubKeyOffset,
              entry->pubKeyDataSize - entry->pubKeyOffset);
  const int32_t status = iQuilReadSubjectPublicKey(&stream, context, SYSTEM_DEVICE_HANDLE,
                                                   publicOnly ? FALSE_WORD : TRUE_WORD);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) {
    retExt(status, errorInfo, "Couldn't recreate public key from stored public key data");
  }
  return QUIL_OK;
}

[[nodiscard]] int32_t setKeyAttributes(int32_t context, const Pkcs15Info* entry,
                                       int32_t permissions) noexcept {
  if (permissions < 0 || permissions > ACTION_PERM_LAST) return QUIL_ERROR_INTERNAL;
  int32_t status = QUIL_OK;
  // Zero means there is nothing to set, and leaves the context's own permissions alone.
  if (permissions != 0) status = p15SetNumeric(context, QUIL_IATTR_ACTIONPERMS, permissions);
  if (statusOK(status) && entry->openPGPKeyIDlength > 0) {
    status = p15SetString(context, QUIL_IATTR_KEYID_OPENPGP, entry->openPGPKeyID,
                          entry->openPGPKeyIDlength);
  }
  return status;
}

[[nodiscard]] int32_t setLabel(int32_t context, const Pkcs15Info* entry) noexcept {
  static constexpr char kDummy[] = "Dummy label";
  if (entry->labelLength > 0) {
    return p15SetString(context, QUIL_ATTR_CTX_LABEL, entry->label, entry->labelLength);
  }
  // An entry without a label still gives its context one. The length is 11, without the
  // terminating null.
  return p15SetString(context, QUIL_ATTR_CTX_LABEL, kDummy, sizeof(kDummy) - 1);
}

[[nodiscard]] int32_t copyLabel(const Pkcs15Info* entry, void* auxInfo,
                                int32_t* auxInfoLength) noexcept {
  if (auxInfo == nullptr || auxInfoLength == nullptr) return QUIL_ERROR_INTERNAL;
  // auxInfoLength works both ways: its value on entry is the buffer size, and the label's length
  // replaces it.
  return attributeCopyParams(auxInfo, *auxInfoLength, auxInfoLength, entry->label,
                             entry->labelLength);
}

// The ID the stored certificate is imported by, through this keyset's own certificate lookup:
// the request's where it names the entry exactly, else the entry's issuerAndSerialNumber hash,
// which always matches the certificate it came from.
struct ImportID {
  int32_t type;
  // Borrowed from the caller's key ID or from the entry, so it is valid only as long as they are.
  const void* value;
  int32_t length;
};
[[nodiscard]] ImportID importIDfor(const Pkcs15Info* entry, int32_t keyIDtype, const void* keyID,
                                   int32_t keyIDlength, bool isExact) noexcept {
  // Other ID types take the entry's own hash even after an exact match, a QUIL_IKEYID_PGPKEYID for
  // example.
  if (isExact && (keyIDtype == QUIL_KEYID_NAME || keyIDtype == QUIL_KEYID_URI ||
                  keyIDtype == QUIL_IKEYID_ISSUERID)) {
    return {keyIDtype, keyID, keyIDlength};
  }
  if (entry->iAndSIDlength > 0) {
    return {QUIL_IKEYID_ISSUERID, entry->iAndSID, entry->iAndSIDlength};
  }
  // The last resort, for an entry that has no issuerAndSerialNumber hash.
  return {QUIL_IKEYID_KEYID, entry->keyID, entry->keyIDlength};
}

// The certificate (chain) of the entry; publicOnly gives it with its key, else data-only with a
// key context from its SubjectPublicKeyInfo whose load waits for the private components.
[[nodiscard]] int32_t readCertComponents(KeysetInfo* keysetInfo, const ImportID& id,
                                         bool publicOnly, int32_t* cert, int32_t* context,
                                         ErrorInfo* errorInfo) noexcept {
  *cert = *context = -1;
  // The import goes back through the keyset's own handle, so the ID must lead to the entry that
  // pkcs15GetItem has already chosen.
  int32_t status = iQuilImportCertIndirect(cert, keysetInfo->objectHandle, id.type, id.value,
                                           id.length, publicOnly ? 0 : KEYMGMT_FLAG_CERTDATAONLY);
  if (statusError(status)) {
    *cert = -1;
    retExt(status, errorInfo, "Couldn't recreate certificate from stored certificate data");
  }
  // The certificate object carries the public key itself, so context stays at -1.
  if (publicOnly) return QUIL_OK;
  DynBuf spki;
  status = dynCreate(&spki, *cert, QUIL_IATTR_SPKI);
  if (statusOK(status)) {
    Stream stream;
    sMemConnect(&stream, spki.data, spki.length);
    status = iQuilReadSubjectPublicKey(&stream, context, SYSTEM_DEVICE_HANDLE, TRUE_WORD);
    (void)sMemDisconnect(&stream);
    // Released whether or not the key could be read from it; a failed dynCreate skips this block.
    dynDestroy(&spki);
  }
  if (statusError(status)) {
    // Without its key context the data-only certificate is of no use to the caller, so neither
    // handle is passed back.
    p15ReleaseContext(cert);
    *context = -1;
    retExt(status, errorInfo, "Couldn't recreate public key from certificate");
  }
  return QUIL_OK;
}

}  // namespace

// Maps stored usage bits to action permissions. permissions is preset to denied, so a caller that
// gets an error is left with no rights.
int32_t getPermittedActions(int32_t usage, int32_t algorithm, int32_t* permissions) noexcept {
  *permissions = ACTION_PERM_DENIED;
  if (usage < 0 || usage > P15_USAGE_MAX) return QUIL_ERROR_INTERNAL;
  int32_t actions = 0;
  if (usage & (P15_USAGE_ENCRYPT | P15_USAGE_WRAP)) actions |= perm(kPermEncrypt, ACTION_PERM_ALL);
  if (usage & (P15_USAGE_DECRYPT | P15_USAGE_UNWRAP)) actions |= perm(kPermDecrypt, ACTION_PERM_ALL);
  if (usage & P15_USAGE_SIGN) actions |= perm(kPermSign, ACTION_PERM_ALL);
  if (usage & P15_USAGE_VERIFY) actions |= perm(kPermSigCheck, ACTION_PERM_ALL);
  // A DH key with only P15_USAGE_DERIVE starts with no actions and ends with internal encrypt and
  // decrypt. Rights from other usage bits are cut down to internal first.
  if ((algorithm == QUIL_ALGO_DH || algorithm == QUIL_ALGO_ECDH) && (usage & P15_USAGE_DERIVE)) {
    // Key agreement runs through the library's own encrypt and decrypt.
    actions = (actions & kInternalOnly) | perm(kPermEncrypt, ACTION_PERM_INTERNAL) |
              perm(kPermDecrypt, ACTION_PERM_INTERNAL);
  } else if (!(algorithm == QUIL_ALGO_RSA && (usage & P15_ENCR_USAGE) &&
               (usage & (P15_USAGE_SIGN | P15_USAGE_VERIFY)))) {
    // RSA uses the same private-key operation to sign and to decrypt, so full permissions stay
    // only if the usage covers both encryption and signatures. An RSA key marked for signing alone
    // is cut down by the mask, as are keys of other algorithms.
    actions &= kInternalOnly;
  }
  // Usage bits that map to no action end here, such as P15_USAGE_DERIVE alone on an RSA key.
  if (actions == 0) return QUIL_ERROR_PERMISSION;
  *permissions = actions;
  return QUIL_OK;
}

// Finds the entry, rebuilds its certificate or public key, and for a private key unwraps the
// secret parts into that same context. objectHandle is filled only once everything has worked.
int32_t pkcs15GetItem(KeysetInfo* keysetInfo, int32_t* objectHandle, int32_t itemType,
                      int32_t keyIDtype, const void* keyID, int32_t keyIDlength, void* auxInfo,
                      int32_t* auxInfoLength, int32_t flags) noexcept {
  Pkcs15Info* table = pkcs15Table(keysetInfo);
  if (table == nullptr || objectHandle == nullptr || keyID == nullptr || keyIDlength < 2 ||
      keyIDlength > 1023 || flags < 0 || flags >= KEYMGMT_FLAG_LIMIT ||
      (itemType != KEYMGMT_ITEM_PUBLICKEY && itemType != KEYMGMT_ITEM_PRIVATEKEY)) {
    return QUIL_ERROR_INTERNAL;
  }
  *objectHandle = -1;
  ErrorInfo* errorInfo = &keysetInfo->errorInfo;
  const int32_t noEntries = keysetInfo->keyDataNoObjects;
  const int32_t usage = flags & (KEYMGMT_FLAG_ENCRUSAGE | KEYMGMT_FLAG_SIGNUSAGE);
  const bool wildcard = isWildcardKeyID(keyID, keyIDlength);
  Pkcs15Info* entry =
      wildcard ? findEntry(table, noEntries, QUIL_IKEYID_KEYID, nullptr, 0, usage, true)
               : findEntry(table, noEntries, keyIDtype, keyID, keyIDlength, usage, false);
  bool exactMatch = !wildcard;
  // A PGP key ID that matches nothing falls back to an entry of the right usage, as a wildcard
  // does. The match is then not exact, so importIDfor must not import by the requested ID.
  if (entry == nullptr && keyIDtype == QUIL_IKEYID_PGPKEYID) {
    entry = findEntry(table, noEntries, QUIL_IKEYID_KEYID, nullptr, 0, usage, true);
    exactMatch = false;
  }
  if (entry == nullptr) retExt(QUIL_ERROR_NOTFOUND, errorInfo, "No information present for this ID");
  if (entry->pubKeyData == nullptr && entry->certData == nullptr) {
    retExt(QUIL_ERROR_NOTFOUND, errorInfo, "No public key or certificate data present for this ID");
  }
  const bool isPrivate = itemType == KEYMGMT_ITEM_PRIVATEKEY;
  if (isPrivate && entry->privKeyData == nullptr) {
    retExt(QUIL_ERROR_NOTFOUND, errorInfo, "No private key data present for this ID");
  }
  // Checked after the tests for key data but before the password test, so presence can be checked
  // without a password. objectHandle stays at -1.
  if (flags & KEYMGMT_FLAG_CHECKONLY) return QUIL_OK;
  if (flags & KEYMGMT_FLAG_LABELONLY) return copyLabel(entry, auxInfo, auxInfoLength);
  // Past this point auxInfo is the password and its length an input; in the label branch above
  // they are the output buffer and its size.
  const int32_t passwordLength = auxInfoLength != nullptr ? *auxInfoLength : 0;
  if (isPrivate && (auxInfo == nullptr || passwordLength < 1)) {
    retExt(QUIL_ERROR_WRONGKEY, errorInfo, "A password is needed to read this private key");
  }
  int32_t context = -1, cert = -1;
  int32_t status;
  // A stored certificate takes precedence over the bare public key.
  if (entry->certData != nullptr) {
    const ImportID id = importIDfor(entry, keyIDtype, keyID, keyIDlength, exactMatch);
    status = readCertComponents(keysetInfo, id, !isPrivate, &cert, &context, errorInfo);
    if (statusError(status)) return status;
    // A public-key request that finds a certificate ends here, without the usage and attribute
    // steps below.
    if (!isPrivate) {
      *objectHandle = cert;
      return QUIL_OK;
    }
  } else {
    status = readPublicKey(entry, !isPrivate, &context, errorInfo);
    if (statusError(status)) return status;
  }
  int32_t algorithm = 0, permissions = 0;
  status = p15GetNumeric(context, QUIL_ATTR_CTX_ALGO, &algorithm);
  if (statusOK(status)) {
    status = getPermittedActions(isPrivate ? entry->privKeyUsage : entry->pubKeyUsage, algorithm,
                                 &permissions);
    // Handled apart from other failures so that the message names the usage flags. A failure to
    // read the algorithm falls through to the common cleanup.
    if (statusError(status)) {
      p15ReleaseContext(&context);
      p15ReleaseContext(&cert);
      retExt(status, errorInfo, "Public/private key usage flags don't allow any type of key usage");
    }
  }
  // The label goes on before the private components are loaded into the context.
  if (statusOK(status) && isPrivate) status = setLabel(context, entry);
  if (statusOK(status) && isPrivate) {
    status = readPrivateKeyComponents(entry, context, auxInfo, passwordLength, errorInfo);
  }
  if (statusOK(status) && cert >= 0) {
    // SETDEP_OPTION_NOINCREF hands over the reference held here rather than adding one, so this
    // function must not release the certificate after success. If attaching fails, cert is still
    // set and the cleanup below releases it.
    status = krnlSendMessage(context, internalMessage(MSG_SET_DEPENDENT), &cert,
                             SETDEP_OPTION_NOINCREF);
    if (statusOK(status)) {
      cert = -1;  // the context owns it now
    } else {
      status = retExtFn(status, errorInfo, "Couldn't attach certificate to key");
    }
  }
  if (statusError(status)) {
    p15ReleaseContext(&context);
    p15ReleaseContext(&cert);
    return status;
  }
  status = setKeyAttributes(context, entry, permissions);
  if (statusError(status)) {
    // A certificate, if there was one, belongs to the context by now, so releasing the context is
    // enough.
    p15ReleaseContext(&context);
    retExt(status, errorInfo, "Couldn't set PKCS #15 permitted action flags for the key");
  }
  *objectHandle = context;
  return QUIL_OK;
}

}  // namespace qv

// Fetching keys from a ring: the lookup (a private ring's table, or a fresh scan of a public
// ring), then a context loaded with the public data, or for a private key the secret part
// unwrapped under a CFB context keyed from the password.
#include <cstring>

#include "devices/devices.h"
#include "encodings/algoid.h"
#include "keysets/pgp.h"

namespace qv {
namespace {

// The prefix counts 2 and each ID byte takes two digits, so an 8-byte ID gives 2 + 16 = 18
// characters. A shorter or longer "0x" string stays a plain name.
constexpr int32_t kHexKeyIDLength = 2 + 2 * PGP_KEYID_SIZE;
constexpr int32_t kMaxLabel = 64;

// Maps one hex digit of either case to 0..15, so 'b' and 'B' both give 11. The -1 for other
// characters lets convertKeyID test both halves of a byte before it shifts them.
[[nodiscard]] int32_t hexValue(int32_t ch) noexcept {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// "0x" and 16 hex digits is an OpenPGP key ID; "[none]" asks for the first key.
[[nodiscard]] int32_t convertKeyID(PgpKeyMatch* match, uint8_t* keyIDbuffer,
                                   ErrorInfo* errorInfo) noexcept {
  const auto* text = static_cast<const char*>(match->keyID);
  // The length is tested before text[0] and text[1] are read, and the exact length also bounds the
  // digit loop below, since the text carries no promise of a terminator.
  if (match->keyIDtype == QUIL_KEYID_NAME && match->keyIDlength == kHexKeyIDLength &&
      text[0] == '0' && text[1] == 'x') {
    for (int32_t i = 0; i < PGP_KEYID_SIZE; i++) {
      const int32_t high = hexValue(text[2 + 2 * i]), low = hexValue(text[3 + 2 * i]);
      // A name of this shape with a bad digit is refused outright, not searched for as a user ID.
      if (high < 0 || low < 0) retExt(QUIL_ERROR_FAILED, errorInfo, "Invalid OpenPGP key ID");
      // The digits '1' and 'A' give high 1 and low 10, which makes the byte 0x1A.
      keyIDbuffer[i] = static_cast<uint8_t>((high << 4) | low);
    }
    // From here the match points into the caller's buffer, so that buffer has to live as long as
    // the match is used.
    match->keyIDtype = QUIL_IKEYID_PGPKEYID;
    match->keyID = keyIDbuffer;
    match->keyIDlength = PGP_KEYID_SIZE;
    return QUIL_OK;
  }
  // With both lengths at 6, a find at position 0 means the whole text is equal. The null keyID set
  // below is what pgpMatchKey takes as "accept any name"; usage flags still apply.
  if (match->keyIDlength == 6 && strFindStr(text, 6, "[none]", 6) == 0) {
    match->keyIDtype = QUIL_KEYID_NAME;
    match->keyID = nullptr;
    match->keyIDlength = 0;
  }
  return QUIL_OK;
}

// Copies the first user ID without a terminator and reports the copied length. A 30-byte ID with a
// 20-byte buffer yields its first 20 bytes and a length of 20; truncation is not an error.
[[nodiscard]] int32_t copyLabel(const PgpInfo* entry, void* auxInfo,
                                int32_t* auxInfoLength) noexcept {
  if (auxInfoLength == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t length = entry->userIDcount > 0 ? entry->userIDlen[0] : 0;
  // Without a buffer there is nothing to copy, and the reported length is 0, not the size that
  // would be needed.
  if (auxInfo == nullptr) length = 0;
  if (length > *auxInfoLength) length = *auxInfoLength;
  if (length > 0) std::memcpy(auxInfo, entry->userID[0], static_cast<size_t>(length));
  *auxInfoLength = length;
  return QUIL_OK;
}

// Builds a context from stored public data. The key ID is set before the key data, in the same
// order as in createPrivateKey and matchesKeyID. On failure the half-built context is released, so
// the caller gets a handle to own only with QUIL_OK.
[[nodiscard]] int32_t createPublicKey(const PgpKeyInfo* key, int32_t* context,
                                      ErrorInfo* errorInfo) noexcept {
  int32_t status = p15CreateContext(context, key->algorithm);
  if (statusOK(status)) {
    status = p15SetString(*context, QUIL_IATTR_KEYID_OPENPGP, key->openPgpKeyID, PGP_KEYID_SIZE);
  }
  if (statusOK(status)) {
    status = p15SetString(*context, QUIL_IATTR_KEY_PGP, key->publicData, key->publicDataLen);
  }
  if (statusError(status)) {
    p15ReleaseContext(context);
    retExt(status, errorInfo, "Couldn't recreate key from stored %s key data", "public");
  }
  return QUIL_OK;
}

// The CFB context that decrypts the secret part, keyed as the packet's S2K says.
[[nodiscard]] int32_t createPasswordContext(const PgpKeyInfo* key, const void* password,
                                            int32_t passwordLength, int32_t* context,
                                            ErrorInfo* errorInfo) noexcept {
  int32_t status = p15CreateContext(context, key->protectAlgo);
  if (statusOK(status)) status = p15SetNumeric(*context, QUIL_ATTR_CTX_MODE, QUIL_MODE_CFB);
  if (statusOK(status)) {
    // Only AES takes its key size from the packet, since one algorithm value covers several key
    // lengths there. Other ciphers pass QUIL_UNUSED.
    const int32_t keySize = key->protectAlgo == QUIL_ALGO_AES ? key->protectKeySize : QUIL_UNUSED;
    // A salt length of 0 means the packet's S2K has no salt, which is passed on as a null pointer.
    status = pgpPasswordToKey(*context, keySize, password, passwordLength, key->s2kHashAlgo,
                              key->s2kHashParam, key->s2kSaltLen >= 1 ? key->s2kSalt : nullptr,
                              key->s2kSaltLen, key->s2kIterations);
  }
  int32_t ivSize = 0;
  if (statusOK(status)) status = p15GetNumeric(*context, QUIL_ATTR_CTX_IVSIZE, &ivSize);
  // The IV set below is read with the context's size, not the stored one, so a shorter stored IV
  // has to be stopped here: with ivSize 16 and ivLen 8, the last 8 bytes would not come from the
  // packet.
  if (statusOK(status) && key->ivLen < ivSize) {
    p15ReleaseContext(context);
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Stored private-key IV is too short");
  }
  if (statusOK(status)) status = p15SetString(*context, QUIL_ATTR_CTX_IV, key->iv, ivSize);
  if (statusError(status)) {
    p15ReleaseContext(context);
    retExt(status, errorInfo,
           "Couldn't create decryption context for private key from user password");
  }
  return QUIL_OK;
}

// Works in three stages: a password context that can decrypt, a key context holding the label, key
// ID and public data, and an import that unwraps the secret part into the key context. The
// password context is released on each path once it exists; the key context survives only on
// success.
[[nodiscard]] int32_t createPrivateKey(const PgpInfo* entry, const PgpKeyInfo* key,
                                       const void* password, int32_t passwordLength,
                                       int32_t* context, ErrorInfo* errorInfo) noexcept {
  // A missing or empty password and an unprotected key report QUIL_ERROR_WRONGKEY, while a length
  // of 1 or above 1023 falls to the internal error further down. The order of these tests decides
  // which error the caller sees.
  if (password == nullptr || passwordLength < 1) {
    retExt(QUIL_ERROR_WRONGKEY, errorInfo, "Need a password to decrypt the private key");
  }
  if (key->protectAlgo == 0) {
    retExt(QUIL_ERROR_WRONGKEY, errorInfo, "Private key isn't protected by a password");
  }
  if (passwordLength < 2 || passwordLength > 1023) {
    retExt(QUIL_ERROR_INTERNAL, errorInfo,
           "Couldn't create decryption context for private key from user password");
  }
  int32_t passwordContext = -1;
  int32_t status = createPasswordContext(key, password, passwordLength, &passwordContext,
                                         errorInfo);
  if (statusError(status)) return status;
  // The label needs userID[0]. pgpReadKeyGroup leaves at least one user ID in an entry it accepts,
  // so a count of 0 here is an internal error.
  if (entry->userIDcount < 1) {
    p15ReleaseContext(&passwordContext);
    return QUIL_ERROR_INTERNAL;
  }
  status = p15CreateContext(context, key->algorithm);
  if (statusOK(status)) {
    // A longer user ID is cut to its first 64 bytes to serve as the label.
    const int32_t labelLength = entry->userIDlen[0] < kMaxLabel ? entry->userIDlen[0] : kMaxLabel;
    status = p15SetString(*context, QUIL_ATTR_CTX_LABEL, entry->userID[0], labelLength);
  }
  if (statusOK(status)) {
    status = p15SetString(*context, QUIL_IATTR_KEYID_OPENPGP, key->openPgpKeyID, PGP_KEYID_SIZE);
  }
  if (statusOK(status)) {
    // The DATAONLY attribute is used here where createPublicKey uses QUIL_IATTR_KEY_PGP, because
    // the private components arrive only with the import below.
    status = p15SetString(*context, QUIL_IATTR_KEY_PGP_DATAONLY, key->publicData,
                          key->publicDataLen);
  }
  if (statusError(status)) {
    p15ReleaseContext(&passwordContext);
    p15ReleaseContext(context);
    retExt(status, errorInfo, "Couldn't recreate key from stored %s key data", "private");
  }
  // The mechanism follows from the packet. Versions 2 and 3 take the PGP2 one whatever their
  // checksum; in version 4, usage octet 254 set sha1Checksum and selects OPENPGP, while 255
  // selects OPENPGP_OLD.
  const int32_t mechanism = key->version < 4 ? MECHANISM_PRIVATEKEYWRAP_PGP2
                            : key->sha1Checksum == TRUE_WORD
                                ? MECHANISM_PRIVATEKEYWRAP_OPENPGP
                                : MECHANISM_PRIVATEKEYWRAP_OPENPGP_OLD;
  MechanismWrapInfo wrapInfo{const_cast<uint8_t*>(key->protectedData), key->protectedDataLen,
                             nullptr, 0, *context, passwordContext, QUIL_UNUSED, QUIL_UNUSED};
  status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_IMPORT), &wrapInfo,
                           mechanism);
  // Its work ends with the import, so it is released before the status is looked at, which covers
  // success and failure alike.
  p15ReleaseContext(&passwordContext);
  if (statusError(status)) {
    p15ReleaseContext(context);
    retExt(status, errorInfo, "Couldn't unwrap private key");
  }
  return QUIL_OK;
}

}  // namespace

// Looks up one key and returns a context, a label or just the fact that it exists. For a private
// key auxInfo carries the password in; with KEYMGMT_FLAG_LABELONLY it is the buffer for the label.
int32_t pgpGetItem(KeysetInfo* keysetInfo, int32_t* objectHandle, int32_t itemType,
                   int32_t keyIDtype, const void* keyID, int32_t keyIDlength, void* auxInfo,
                   int32_t* auxInfoLength, int32_t flags) noexcept {
  auto* table = static_cast<PgpInfo*>(keysetInfo->keyData.get());
  FileKeysetInfo* fileInfo = fileKeysetInfo(keysetInfo);
  // The caller's keyID must not be null here; only convertKeyID turns it into null, for "[none]".
  if (table == nullptr || fileInfo == nullptr || objectHandle == nullptr ||
      (itemType != KEYMGMT_ITEM_PUBLICKEY && itemType != KEYMGMT_ITEM_PRIVATEKEY) ||
      keyIDtype < QUIL_KEYID_NAME || keyIDtype > QUIL_IKEYID_PGPKEYID || keyID == nullptr ||
      keyIDlength < 2 || keyIDlength > 1023 || flags < 0 || flags >= KEYMGMT_FLAG_LIMIT ||
      (auxInfo != nullptr && (auxInfoLength == nullptr || *auxInfoLength < 1 ||
                              *auxInfoLength > MAX_INTLENGTH_SHORT))) {
    return QUIL_ERROR_INTERNAL;
  }
  *objectHandle = -1;
  ErrorInfo* errorInfo = &keysetInfo->errorInfo;
  // Declared beside the match because convertKeyID may leave match.keyID pointing at it through
  // the whole lookup.
  uint8_t keyIDbuffer[PGP_KEYID_SIZE];
  PgpKeyMatch match{keyIDtype, keyID, keyIDlength,
                    flags & (KEYMGMT_FLAG_ENCRUSAGE | KEYMGMT_FLAG_SIGNUSAGE)};
  int32_t status = convertKeyID(&match, keyIDbuffer, errorInfo);
  if (statusError(status)) return status;

  const bool isPrivate = itemType == KEYMGMT_ITEM_PRIVATEKEY;
  const PgpInfo* entry = nullptr;
  const PgpKeyInfo* key = nullptr;
  // A private ring is held as a table, so its public keys are found there too. Only a public
  // lookup in another ring goes on to the scan.
  if (isPrivate || keysetInfo->subType == KEYSET_SUBTYPE_PGP_PRIVATE) {
    entry = pgpFindEntry(table, keysetInfo->keyDataNoObjects, &match, &key);
    if (entry == nullptr) retExt(QUIL_ERROR_NOTFOUND, errorInfo, "No key found for this ID");
  } else {
    if (table->keyDataAlloc != PGP_READ_BUFFER_SIZE) {
      // A created ring holds no keys to look up.
      retExt(QUIL_ERROR_NOTFOUND, errorInfo, "No key found for this ID");
    }
    // Asking for both usages at once finds nothing, the same answer pgpFindEntry gives for a
    // table.
    if (match.flags == (KEYMGMT_FLAG_ENCRUSAGE | KEYMGMT_FLAG_SIGNUSAGE)) {
      retExt(QUIL_ERROR_NOTFOUND, errorInfo, "No key found for this ID");
    }
    // An earlier lookup may have left the stream anywhere, so each scan starts from the beginning
    // of the ring.
    status = sseek(&fileInfo->stream, 0);
    if (statusOK(status)) {
      status = pgpScanPubKeyring(&fileInfo->stream, table, &match, &key, errorInfo);
    }
    // An error state left by the scan would otherwise carry over into the next use of the stream.
    sClearError(&fileInfo->stream);
    if (status == QUIL_STATUS_SPECIAL) status = QUIL_OK;  // found after unusable groups
    if (statusError(status)) {
      if (status == QUIL_ERROR_NOTFOUND) {
        retExt(QUIL_ERROR_NOTFOUND, errorInfo, "No key found for this ID");
      }
      return status;
    }
    // The scan was given table as the entry to fill, so the group found is there and key belongs
    // to it.
    entry = table;
  }
  if (key == nullptr || !sanityCheckPgpInfo(entry)) return QUIL_ERROR_INTERNAL;
  // Both early returns leave *objectHandle at -1, and the check-only flag wins when both are set.
  if (flags & KEYMGMT_FLAG_CHECKONLY) return QUIL_OK;
  if (flags & KEYMGMT_FLAG_LABELONLY) return copyLabel(entry, auxInfo, auxInfoLength);
  int32_t context = -1;
  if (isPrivate) {
    status = createPrivateKey(entry, key, auxInfo, auxInfo != nullptr ? *auxInfoLength : 0,
                              &context, errorInfo);
  } else {
    status = createPublicKey(key, &context, errorInfo);
  }
  if (statusError(status)) return status;
  *objectHandle = context;
  // The handle is stored only after the context is complete, so an error leaves -1 with the
  // caller.
  return QUIL_OK;
}

}  // namespace qv

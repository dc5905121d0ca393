// The keys of a plug-and-play run: generated in the store's device, certified through CRMF
// requests signed by themselves, stored with their certificates and removed again when the run
// fails.
#include <initializer_list>

#include "core/services/services.h"
#include "sessions/pnp.h"

namespace qv {
namespace {

// Turns a key kind into a certified, stored key in steps that the session run calls one at a time.
// pnpKeyInfo supplies the label, permissions and usage that the other functions share, so one
// label links a key's creation, lookup and deletion. generateKey must come first, since
// createCertRequest and updateKeys work on its handle, and updateKeys needs the certificate issued
// in between. Functions that hand out a handle set it to -1 first and release their partial object
// on failure, so -1 means nothing is left to clean up.
inline constexpr char kEncryptionLabel[] = "Encryption key";
inline constexpr char kSignatureLabel[] = "Signature key";
inline constexpr int32_t ALGO_NONE = 0;
inline constexpr int32_t KEYUSAGE_DIGITALSIGNATURE = 0x01, KEYUSAGE_KEYENCIPHERMENT = 0x04;

// The rows stand in the order of PNP_KEY_ENCRYPTION (1) and PNP_KEY_SIGNATURE (2), because
// pnpKeyInfo indexes by kind minus 1. Lengths leave out the terminating zero: "Encryption key"
// takes 15 bytes with it and is 14 long.
constexpr PnpKeyInfo kKeyInfo[] = {
    {kEncryptionLabel, static_cast<int32_t>(sizeof(kEncryptionLabel)) - 1,
     mkActionPerm(MSG_CTX_ENCRYPT, ACTION_PERM_INTERNAL) |
         mkActionPerm(MSG_CTX_DECRYPT, ACTION_PERM_INTERNAL),
     KEYUSAGE_KEYENCIPHERMENT},
    {kSignatureLabel, static_cast<int32_t>(sizeof(kSignatureLabel)) - 1,
     mkActionPerm(MSG_CTX_SIGN, ACTION_PERM_INTERNAL) |
         mkActionPerm(MSG_CTX_SIG_CHECK, ACTION_PERM_INTERNAL),
     KEYUSAGE_DIGITALSIGNATURE}};
// 0x0A sets bits 1 and 3, and 0xA0 below sets bits 5 and 7, so the permissions of the two kinds
// don't overlap.
static_assert((mkActionPerm(MSG_CTX_ENCRYPT, ACTION_PERM_INTERNAL) |
               mkActionPerm(MSG_CTX_DECRYPT, ACTION_PERM_INTERNAL)) == 0x0A);
static_assert((mkActionPerm(MSG_CTX_SIGN, ACTION_PERM_INTERNAL) |
               mkActionPerm(MSG_CTX_SIG_CHECK, ACTION_PERM_INTERNAL)) == 0xA0);

[[nodiscard]] int32_t setInt(int32_t object, int32_t attribute, int32_t value) noexcept {
  return krnlSendMessage(object, internalMessage(MSG_SET_ATTRIBUTE), &value, attribute);
}

void release(int32_t* handle) noexcept {
  if (*handle != -1) (void)krnlSendNotifier(*handle, internalMessage(MSG_DEC_REFCOUNT));
  *handle = -1;
}

[[nodiscard]] bool isSignatureAlgo(int32_t algo) noexcept {
  return algo == QUIL_ALGO_RSA || algo == QUIL_ALGO_DSA || algo == QUIL_ALGO_ECDSA;
}

// The owner's default algorithm, or the other of RSA and DSA when that one isn't there.
[[nodiscard]] int32_t chooseAlgorithm(int32_t owner, int32_t* algo, bool* substituted) noexcept {
  *substituted = false;
  *algo = ALGO_NONE;
  int32_t wanted = ALGO_NONE;
  const int32_t status =
      krnlSendMessage(owner, internalMessage(MSG_GET_ATTRIBUTE), &wanted, QUIL_ATTR_OPT_PKC_ALGO);
  if (statusError(status)) return status;
  if (!algoAvailable(wanted)) {
    const int32_t other = wanted == QUIL_ALGO_RSA   ? QUIL_ALGO_DSA
                          : wanted == QUIL_ALGO_DSA ? QUIL_ALGO_RSA
                                                    : ALGO_NONE;
    if (other == ALGO_NONE || !algoAvailable(other)) return QUIL_ERROR_NOTAVAIL;
    wanted = other;
    *substituted = true;
  }
  *algo = wanted;
  return QUIL_OK;
}

[[nodiscard]] int32_t deleteByLabel(int32_t store, const PnpKeyInfo* info) noexcept {
  KeyMgmtInfo deleteInfo{-1, QUIL_KEYID_NAME, info->label, info->labelLength, nullptr, 0, 0};
  return krnlSendMessage(store, internalMessage(MSG_KEY_DELETE_KEY), &deleteInfo,
                         KEYMGMT_ITEM_PUBLICKEY);
}

}  // namespace

const PnpKeyInfo* pnpKeyInfo(int32_t keyKind) noexcept {
  if (keyKind != PNP_KEY_ENCRYPTION && keyKind != PNP_KEY_SIGNATURE) return nullptr;
  return &kKeyInfo[keyKind - PNP_KEY_ENCRYPTION];
}

bool isNamedObjectPresent(int32_t store, int32_t keyKind) noexcept {
  const PnpKeyInfo* info = pnpKeyInfo(keyKind);
  if (info == nullptr) return false;
  // Finding either half is enough, so a store with only one of the two still counts as holding the
  // key.
  for (const int32_t itemType : {KEYMGMT_ITEM_PUBLICKEY, KEYMGMT_ITEM_PRIVATEKEY}) {
    KeyMgmtInfo getInfo{-1, QUIL_KEYID_NAME, info->label, info->labelLength, nullptr, 0,
                        KEYMGMT_FLAG_CHECKONLY};
    if (statusOK(krnlSendMessage(store, internalMessage(MSG_KEY_GET_KEY), &getInfo, itemType))) {
      return true;
    }
  }
  return false;
}

int32_t generateKey(int32_t* key, int32_t owner, int32_t device, int32_t keyKind) noexcept {
  *key = -1;
  const PnpKeyInfo* info = pnpKeyInfo(keyKind);
  if (info == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t algo = ALGO_NONE;
  bool substituted = false;
  int32_t status = chooseAlgorithm(owner, &algo, &substituted);
  if (statusError(status)) return status;
  if (keyKind == PNP_KEY_SIGNATURE && !isSignatureAlgo(algo)) return QUIL_ERROR_NOTAVAIL;
  // With DSA as the owner's default the result is QUIL_STATUS_SPECIAL, and the run can end with a
  // signature key alone. With RSA as the default but DSA standing in for it, an encryption key was
  // expected, so the result is QUIL_ERROR_NOTAVAIL.
  if (keyKind == PNP_KEY_ENCRYPTION && algo != QUIL_ALGO_RSA && algo != QUIL_ALGO_ELGAMAL) {
    // A DSA signature key has no encryption half to go with it.
    return substituted ? QUIL_ERROR_NOTAVAIL : QUIL_STATUS_SPECIAL;
  }
  int32_t keySize = 0;
  status = krnlSendMessage(owner, internalMessage(MSG_GET_ATTRIBUTE), &keySize,
                           QUIL_ATTR_OPT_PKC_KEYSIZE);
  if (statusError(status)) return status;

  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, algo);
  status = krnlSendMessage(device == -1 ? SYSTEM_DEVICE_HANDLE : device,
                           internalMessage(MSG_DEV_CREATE_OBJECT), &createInfo, OBJTYPE_CONTEXT);
  if (statusError(status)) return status;
  int32_t context = createInfo.objectHandle;
  // From here the context belongs to this function until it is handed over through *key, and each
  // step runs only if the one before it succeeded.
  status = setInt(context, QUIL_ATTR_CTX_KEYSIZE, keySize);
  if (statusOK(status)) {
    MessageData msgData;
    setMessageData(&msgData, const_cast<char*>(info->label), info->labelLength);
    status = krnlSendMessage(context, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                             QUIL_ATTR_CTX_LABEL);
  }
  if (statusOK(status)) status = krnlSendNotifier(context, internalMessage(MSG_CTX_GEN_KEY));
  // If the permissions can't be set, the new key is released as well, so no caller gets one
  // without its internal-only limits.
  if (statusOK(status)) status = setInt(context, QUIL_IATTR_ACTIONPERMS, info->actionPerms);
  if (statusError(status)) {
    release(&context);
    return status;
  }
  *key = context;
  return QUIL_OK;
}

int32_t createCertRequest(int32_t* request, int32_t key, int32_t certificate,
                          int32_t keyKind) noexcept {
  *request = -1;
  const PnpKeyInfo* info = pnpKeyInfo(keyKind);
  if (info == nullptr) return QUIL_ERROR_INTERNAL;
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, QUIL_CERTTYPE_CRMF_REQUEST);
  int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                                   &createInfo, OBJTYPE_CERTIFICATE);
  if (statusError(status)) return status;
  int32_t object = createInfo.objectHandle;
  int32_t publicKey = key;
  status = krnlSendMessage(object, internalMessage(MSG_SET_ATTRIBUTE), &publicKey,
                           QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO);
  if (statusOK(status)) status = setInt(object, QUIL_ATTR_EXT_KEYUSAGE, info->keyUsage);
  // The signature key's request comes with -1, as there is no certificate yet. The encryption
  // key's request comes with the signature certificate and takes its subject from that.
  if (statusOK(status) && certificate != -1) {
    int32_t source = certificate;
    status = krnlSendMessage(object, internalMessage(MSG_SET_ATTRIBUTE), &source,
                             QUIL_ATTR_CERT_CERTIFICATE);
  }
  if (statusOK(status)) status = krnlSendMessage(object, internalMessage(MSG_CERT_SIGN), nullptr, key);
  if (statusError(status)) {
    release(&object);
    return status;
  }
  *request = object;
  return QUIL_OK;
}

int32_t updateKeys(int32_t store, bool storeIsDevice, int32_t key, int32_t certificate,
                   const void* password, int32_t passwordLength) noexcept {
  // A device store already holds the private key, because generateKey created it there. For a
  // keyset the private key goes in before the certificate; if storing the certificate then fails,
  // the key stays behind until cleanupObject deletes it by label.
  if (!storeIsDevice) {
    // The key itself lives in the system device: the keyset keeps it under the password.
    KeyMgmtInfo keyInfo{key, 0, nullptr, 0, const_cast<void*>(password), passwordLength, 0};
    const int32_t status = krnlSendMessage(store, internalMessage(MSG_KEY_SET_KEY), &keyInfo,
                                           KEYMGMT_ITEM_PRIVATEKEY);
    if (statusError(status)) return status;
  }
  KeyMgmtInfo certInfo{certificate, 0, nullptr, 0, nullptr, 0, 0};
  return krnlSendMessage(store, internalMessage(MSG_KEY_SET_KEY), &certInfo,
                         KEYMGMT_ITEM_PUBLICKEY);
}

void updateTrustedCerts(int32_t owner, int32_t store, int32_t key) noexcept {
  int32_t current = key;
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_SMALL; i++) {
    int32_t issuer = current;
    if (statusError(krnlSendMessage(owner, internalMessage(MSG_USER_TRUST_MGMT), &issuer,
                                    MSG_TRUSTMGMT_GETISSUER)) ||
        issuer == current) {
      return;
    }
    // The trust manager keeps its own reference to what it hands out.
    KeyMgmtInfo certInfo{issuer, 0, nullptr, 0, nullptr, 0, 0};
    if (statusError(krnlSendMessage(store, internalMessage(MSG_KEY_SET_KEY), &certInfo,
                                    KEYMGMT_ITEM_PUBLICKEY))) {
      return;
    }
    int32_t selfSigned = FALSE_WORD;
    if (statusOK(krnlSendMessage(issuer, internalMessage(MSG_GET_ATTRIBUTE), &selfSigned,
                                 QUIL_ATTR_CERT_SELFSIGNED)) &&
        selfSigned != FALSE_WORD) {
      return;
    }
    current = issuer;
  }
}

void cleanupObject(int32_t* key, int32_t keyKind, int32_t keysetStore) noexcept {
  const PnpKeyInfo* info = pnpKeyInfo(keyKind);
  // A run that stopped because the label was already in the store still has -1 here, so the
  // existing key isn't deleted.
  if (*key == -1 || info == nullptr) return;
  int32_t device = -1;
  // The device has to be asked for while the handle is still held, as release clears it.
  const int32_t status =
      krnlSendMessage(*key, internalMessage(MSG_GET_DEPENDENT), &device, OBJTYPE_DEVICE);
  release(key);
  // Deleting by label is for a key generated in another device; one from the system device is only
  // released.
  if (statusOK(status) && device != SYSTEM_DEVICE_HANDLE) (void)deleteByLabel(device, info);
  // A key already stored in a keyset would block every later run under the same label.
  if (keysetStore != -1) (void)deleteByLabel(keysetStore, info);
}

}  // namespace qv

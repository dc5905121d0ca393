// The plug-and-play run: PKIBoot for the CA's trust anchors, an ir for a signature key and a cr
// for an encryption key, all on one connection, with every key that doesn't end up stored
// removed again.
#include <cstring>
#include <initializer_list>

#include "core/services/services.h"
#include "sessions/cmp.h"
#include "sessions/pnp.h"

namespace qv {
namespace {

// Runs the enrolment as one sequence whose state sits in a PnpRun on the stack of pnpPkiSession.
// runAll checks the store, then runPkiBoot fetches the CA certificate, runSignatureHalf obtains
// and stores the signature key, and runEncryptionHalf uses that key to sign for the second one.
// Each exchange goes through transactFor and leaves its answer in the session's responseObject,
// which the calling step takes over or releases. Finished steps are folded into controlFlow, which
// runAll compares with the expected sequence. pnpPkiSession decides between deleting the keys and
// just releasing the handles.
inline constexpr int32_t CFI_PKIBOOT = 1, CFI_SIGNATURE_CERT = 2, CFI_ENCRYPTION_CERT = 3;
inline constexpr int32_t FINGERPRINT_SIZE = 20;
inline constexpr int32_t MAX_CA_CERT_SIZE = 16384;

// What the run holds, released on every way out.
struct PnpRun {
  SessionInfo* sessionInfo;
  SessionTransactFunction transact;
  int32_t store;
  bool storeIsDevice;
  const char* storeName;
  const SessionAttributeItem* password;
  // Handles the run owns, -1 while there is none. The store and the password above are only
  // borrowed from the session.
  int32_t signatureKey, encryptionKey, signatureCert, request;
  int32_t controlFlow;
};

// The -1 for a device store keeps cleanupObject from deleting by label twice, since it finds the
// key's device by itself.
[[nodiscard]] int32_t keysetStore(const PnpRun* run) noexcept {
  return run->storeIsDevice ? -1 : run->store;
}

void releaseRunHandles(PnpRun* run) noexcept {
  releaseCmpHandle(&run->request);
  releaseCmpHandle(&run->signatureCert);
  releaseCmpHandle(&run->signatureKey);
  releaseCmpHandle(&run->encryptionKey);
}

// A failed run leaves the store as it found it.
void deleteKeys(PnpRun* run) noexcept {
  releaseCmpHandle(&run->request);
  releaseCmpHandle(&run->signatureCert);
  // Keys that were never generated are still -1 and cleanupObject skips them, so a run refused
  // because a label already existed deletes nothing.
  cleanupObject(&run->encryptionKey, PNP_KEY_ENCRYPTION, keysetStore(run));
  cleanupObject(&run->signatureKey, PNP_KEY_SIGNATURE, keysetStore(run));
}

// A connection whose state can't be read counts as closed.
[[nodiscard]] bool connectionOpen(SessionInfo* sessionInfo) noexcept {
  int32_t connected = FALSE_WORD;
  return statusOK(sioctlGet(&sessionInfo->stream, STREAM_IOCTL_CONNSTATE, &connected,
                            static_cast<int32_t>(sizeof(connected)))) &&
         connected == TRUE_WORD;
}

void clearMoreToCome(SessionInfo* sessionInfo) noexcept {
  sessionInfo->protocolFlags.set(cmpProtocolFlags(sessionInfo) & ~CMP_PFLAG_MORETOCOME);
}

[[nodiscard]] int32_t transactFor(PnpRun* run, int32_t requestType) noexcept {
  CmpInfo* info = cmpInfo(run->sessionInfo);
  if (info == nullptr) return QUIL_ERROR_INTERNAL;
  info->requestType = requestType;
  return run->transact(run->sessionInfo);
}

// The selected certificate of the collection as an object of its own.
[[nodiscard]] int32_t copySelectedCert(int32_t collection, int32_t* copy) noexcept {
  *copy = -1;
  // The export is bounded by this stack buffer of 16384 bytes, and only the msgData.length bytes
  // it reports go into the new certificate object.
  uint8_t buffer[MAX_CA_CERT_SIZE];
  MessageData msgData;
  setMessageData(&msgData, buffer, MAX_CA_CERT_SIZE);
  int32_t status = krnlSendMessage(collection, internalMessage(MSG_CERT_EXPORT), &msgData,
                                   QUIL_CERTFORMAT_CERTIFICATE);
  if (statusError(status)) return status;
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, QUIL_CERTTYPE_CERTIFICATE);
  createInfo.strArg1 = buffer;
  createInfo.strArgLen1 = msgData.length;
  status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT_INDIRECT),
                           &createInfo, OBJTYPE_CERTIFICATE);
  if (statusOK(status)) *copy = createInfo.objectHandle;
  return status;
}

// The CA certificate: the one whose SHA-1 fingerprint the caller gave, else the first one.
[[nodiscard]] int32_t selectCaCert(SessionInfo* sessionInfo, const uint8_t* fingerprint,
                                   int32_t* caCert) noexcept {
  *caCert = -1;
  const int32_t collection = sessionInfo->responseObject;
  if (collection == -1) return QUIL_ERROR_NOTFOUND;
  int32_t cursor = QUIL_CURSOR_FIRST;
  int32_t status = krnlSendMessage(collection, internalMessage(MSG_SET_ATTRIBUTE), &cursor,
                                   QUIL_ATTR_CERT_CERTCURSOR);
  if (statusError(status)) return status;
  if (fingerprint != nullptr) {
    bool found = false;
    // The current certificate is compared before the cursor moves, so a match on the third takes
    // two moves and leaves the cursor there for copySelectedCert. Running out of certificates or
    // iterations is an error: the first certificate is not used in place of one the caller asked
    // for.
    for (int32_t i = 0; i < FAILSAFE_ITERATIONS_SMALL && !found; i++) {
      MessageData msgData;
      setMessageData(&msgData, const_cast<uint8_t*>(fingerprint), FINGERPRINT_SIZE);
      found = statusOK(krnlSendMessage(collection, internalMessage(MSG_COMPARE), &msgData,
                                       MSG_COMPARE_FINGERPRINT_SHA1));
      if (found) break;
      cursor = QUIL_CURSOR_NEXT;
      if (statusError(krnlSendMessage(collection, internalMessage(MSG_SET_ATTRIBUTE), &cursor,
                                      QUIL_ATTR_CERT_CERTCURSOR))) {
        break;
      }
    }
    if (!found) return QUIL_ERROR_NOTFOUND;
  }
  return copySelectedCert(collection, caCert);
}

[[nodiscard]] int32_t runPkiBoot(PnpRun* run, const uint8_t* fingerprint) noexcept {
  SessionInfo* sessionInfo = run->sessionInfo;
  // The flag stays set through the signature exchange as well; runEncryptionHalf clears it before
  // the last one.
  setCmpProtocolFlag(sessionInfo, CMP_PFLAG_MORETOCOME);
  int32_t status = transactFor(run, CMP_REQUEST_PKIBOOT);
  if (statusError(status)) return status;
  if (!connectionOpen(sessionInfo)) {
    releaseCmpHandle(&sessionInfo->responseObject);
    retExt(QUIL_ERROR_READ, &sessionInfo->errorInfo,
           "Server closed connection after PKIBoot phase before any certificates could be issued");
  }
  int32_t caCert = -1;
  status = selectCaCert(sessionInfo, fingerprint, &caCert);
  // The collection is released before the status is looked at, so it doesn't outlive a failed
  // selection. caCert is an object of its own and isn't affected.
  releaseCmpHandle(&sessionInfo->responseObject);
  if (statusError(status)) {
    retExt(status, &sessionInfo->errorInfo,
           "Couldn't read CA/RA certificate from returned certificate trust list");
  }
  // The session takes over caCert, so the context it held before has to be released first or its
  // handle would be lost.
  releaseCmpHandle(&sessionInfo->readMacContext);
  sessionInfo->readMacContext = caCert;
  run->controlFlow = cfiCheckSequence(run->controlFlow, CFI_PKIBOOT, -1, -1);
  return QUIL_OK;
}

// Generates the key, has it certified in one transaction and leaves the request released; the
// issued certificate stays in the session's response.
[[nodiscard]] int32_t certifyKey(PnpRun* run, int32_t keyKind, int32_t requestType,
                                 int32_t* key) noexcept {
  SessionInfo* sessionInfo = run->sessionInfo;
  const bool isSignature = keyKind == PNP_KEY_SIGNATURE;
  // The key is written straight into the run's field, so whatever fails later, deleteKeys can
  // still find and remove it.
  int32_t status = generateKey(key, sessionInfo->ownerHandle,
                               run->storeIsDevice ? run->store : -1, keyKind);
  if (status == QUIL_STATUS_SPECIAL) return status;
  if (statusError(status)) {
    retExt(status, &sessionInfo->errorInfo, "Couldn't create %s key",
           isSignature ? "signature" : "encryption");
  }
  status = createCertRequest(&run->request, *key, isSignature ? -1 : run->signatureCert, keyKind);
  if (statusError(status)) {
    retExt(status, &sessionInfo->errorInfo, "Couldn't create %skey certificate request",
           isSignature ? "signature " : "encryption ");
  }
  // The session only borrows these handles for one exchange. They are set back to -1 before the
  // status is returned, because the run releases them itself and the session would otherwise keep
  // stale ones.
  sessionInfo->requestObject = run->request;
  if (!isSignature) {
    // The encryption key can't sign its own message: the signature key does.
    sessionInfo->writeMacContext = run->signatureKey;
    sessionInfo->privateKey = *key;
  }
  status = transactFor(run, requestType);
  sessionInfo->requestObject = -1;
  if (!isSignature) sessionInfo->privateKey = sessionInfo->writeMacContext = -1;
  releaseCmpHandle(&run->request);
  return status;
}

[[nodiscard]] int32_t storeFailure(PnpRun* run, int32_t status, const char* what) noexcept {
  // An argument error from the store refers to parameters of this code's own calls, which mean
  // nothing to the session's user, so it becomes QUIL_ERROR_INVALID. With a keyset and "CA " the
  // text reads "Couldn't update keyset with CA key/certificate"; the space between the words comes
  // from what.
  if (isArgError(status)) status = QUIL_ERROR_INVALID;
  retExt(status, &run->sessionInfo->errorInfo, "Couldn't update %s with %skey/certificate",
         run->storeName, what);
}

// The signature half: key, ir, and the key and certificate in the store. *isCaCert tells the
// caller to stop there.
[[nodiscard]] int32_t runSignatureHalf(PnpRun* run, bool* isCaCert) noexcept {
  SessionInfo* sessionInfo = run->sessionInfo;
  *isCaCert = false;
  int32_t status = certifyKey(run, PNP_KEY_SIGNATURE, CMP_REQUEST_IR, &run->signatureKey);
  if (statusError(status)) return status;
  // Ownership moves from the session to the run. Clearing responseObject leaves the certificate
  // with one owner and gives the next exchange an empty slot.
  run->signatureCert = sessionInfo->responseObject;
  sessionInfo->responseObject = -1;
  int32_t isCA = FALSE_WORD;
  if (statusOK(krnlSendMessage(run->signatureCert, internalMessage(MSG_GET_ATTRIBUTE), &isCA,
                               QUIL_ATTR_EXT_BASICCONSTRAINTS_CA)) &&
      isCA != FALSE_WORD) {
    *isCaCert = true;
  }
  // A CA certificate ends the run after this half, so a closed connection matters only when an
  // encryption certificate is still to come. The test comes before updateKeys, so no certificate
  // has been stored when it fails.
  if (!*isCaCert && !connectionOpen(sessionInfo)) {
    retExt(QUIL_ERROR_READ, &sessionInfo->errorInfo,
           "Server closed connection before second (encryption) certificate could be issued");
  }
  status = updateKeys(run->store, run->storeIsDevice, run->signatureKey, run->signatureCert,
                      run->password->value, run->password->valueLength);
  int32_t dataOnly = -1;
  if (statusOK(status)) {
    status = krnlSendMessage(run->signatureCert, internalMessage(MSG_GET_ATTRIBUTE), &dataOnly,
                             QUIL_IATTR_CERTCOPY_DATAONLY);
  }
  if (statusOK(status)) {
    // SETDEP_OPTION_NOINCREF hands the reference in dataOnly to the key, so it is released here
    // only when attaching fails.
    status = krnlSendMessage(run->signatureKey, internalMessage(MSG_SET_DEPENDENT), &dataOnly,
                             SETDEP_OPTION_NOINCREF);
    if (statusError(status)) releaseCmpHandle(&dataOnly);
  }
  if (statusError(status)) return storeFailure(run, status, *isCaCert ? "CA " : "signature ");
  run->controlFlow = cfiCheckSequence(run->controlFlow, CFI_SIGNATURE_CERT, -1, -1);
  return QUIL_OK;
}

[[nodiscard]] int32_t runEncryptionHalf(PnpRun* run) noexcept {
  SessionInfo* sessionInfo = run->sessionInfo;
  // The last exchange on this connection.
  clearMoreToCome(sessionInfo);
  int32_t status = certifyKey(run, PNP_KEY_ENCRYPTION, CMP_REQUEST_CR, &run->encryptionKey);
  if (status == QUIL_STATUS_SPECIAL || statusError(status)) return status;
  // The issued certificate is used straight from the session's response and released whether or
  // not storing it worked.
  status = updateKeys(run->store, run->storeIsDevice, run->encryptionKey,
                      sessionInfo->responseObject, run->password->value,
                      run->password->valueLength);
  releaseCmpHandle(&sessionInfo->responseObject);
  if (statusError(status)) return storeFailure(run, status, "encryption ");
  run->controlFlow = cfiCheckSequence(run->controlFlow, CFI_ENCRYPTION_CERT, -1, -1);
  return QUIL_OK;
}

[[nodiscard]] int32_t checkStoreIsEmpty(PnpRun* run) noexcept {
  // This runs before a key is generated or a message sent. With both labels present, the signature
  // key is the one reported.
  for (const int32_t keyKind : {PNP_KEY_SIGNATURE, PNP_KEY_ENCRYPTION}) {
    if (isNamedObjectPresent(run->store, keyKind)) {
      retExt(QUIL_ERROR_DUPLICATE, &run->sessionInfo->errorInfo, "%s is already present in %s",
             pnpKeyInfo(keyKind)->label, run->storeName);
    }
  }
  return QUIL_OK;
}

[[nodiscard]] int32_t runAll(PnpRun* run) noexcept {
  SessionInfo* sessionInfo = run->sessionInfo;
  // The caller's fingerprint, kept before the exchanges can record the server's own.
  uint8_t fingerprint[FINGERPRINT_SIZE];
  const SessionAttributeItem* item = findSessionInfo(sessionInfo, QUIL_ATTR_SESS_SERVER_FINGERPRINT);
  if (item != nullptr) {
    // The exact length is needed because the memcpy below copies 20 bytes whatever the item says.
    if (item->valueLength != FINGERPRINT_SIZE) {
      retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
             "Couldn't read CA/RA certificate from returned certificate trust list");
    }
    memcpy(fingerprint, item->value, FINGERPRINT_SIZE);
  }
  int32_t status = checkStoreIsEmpty(run);
  if (statusOK(status)) status = runPkiBoot(run, item != nullptr ? fingerprint : nullptr);
  if (statusError(status)) return status;

  bool isCaCert = false;
  status = runSignatureHalf(run, &isCaCert);
  if (statusOK(status) && !isCaCert) {
    status = runEncryptionHalf(run);
    // A DSA signature key needs no encryption key beside it.
    if (status == QUIL_STATUS_SPECIAL) status = QUIL_OK;
  }
  if (statusError(status)) return status;
  updateTrustedCerts(sessionInfo->ownerHandle, run->store, run->signatureCert);
  // A run that ended at a CA certificate or had a signature-only algorithm has no encryption key,
  // so the expected sequence is steps 1 and 2; otherwise it is 1, 2 and 3. The comparison is there
  // to catch a step that was passed over without an error.
  const bool fullRun = run->encryptionKey != -1;
  const int32_t expected =
      cfiCheckSequence(0, CFI_PKIBOOT, CFI_SIGNATURE_CERT, fullRun ? CFI_ENCRYPTION_CERT : -1);
  return run->controlFlow == expected ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

}  // namespace

int32_t pnpPkiSession(SessionInfo* sessionInfo) noexcept {
  const SessionAttributeItem* password = findSessionInfo(sessionInfo, QUIL_ATTR_SESS_PASSWORD);
  const auto transact = sessionSlot<SessionTransactFunction>(sessionInfo->transactFunction);
  if (cmpInfo(sessionInfo) == nullptr || password == nullptr || password->value == nullptr ||
      transact == nullptr || sessionInfo->privKeyStore == -1) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t storeType = 0;
  if (statusError(krnlSendMessage(sessionInfo->privKeyStore, internalMessage(MSG_GET_ATTRIBUTE),
                                  &storeType, QUIL_IATTR_TYPE))) {
    return QUIL_ERROR_INTERNAL;
  }
  const bool storeIsDevice = storeType == OBJTYPE_DEVICE;
  // The four handles start at -1, which lets deleteKeys and releaseRunHandles be called however
  // early the run stops.
  PnpRun run{sessionInfo, transact, sessionInfo->privKeyStore, storeIsDevice,
             storeIsDevice ? "device" : "keyset", password, -1, -1, -1, -1, 0};
  const int32_t status = runAll(&run);
  if (statusError(status)) {
    deleteKeys(&run);
  } else {
    releaseRunHandles(&run);
  }
  return status;
}

}  // namespace qv

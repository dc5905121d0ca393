// The contexts that protect a stored private key: the encryption and MAC contexts keyed from the
// generic secret, and the password key that wraps the generic secret.
#include "keysets/pkcs15_keys.h"

#include "encodings/algoid.h"

namespace qv {

// The handle is -1 until creation succeeds, so p15ReleaseContext can follow any outcome.
int32_t p15CreateContext(int32_t* context, int32_t algorithm) noexcept {
  *context = -1;
  CreateObjectInfo create;
  setMessageCreateObjectInfo(&create, algorithm);
  const int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                                         &create, OBJTYPE_CONTEXT);
  if (statusOK(status)) *context = create.objectHandle;
  return status;
}

// Drops one reference and resets the handle, so a second call on the same variable does nothing.
// It is used for certificate handles too.
void p15ReleaseContext(int32_t* context) noexcept {
  if (*context >= 0) (void)krnlSendNotifier(*context, internalMessage(MSG_DEC_REFCOUNT));
  *context = -1;
}

int32_t p15GetNumeric(int32_t handle, int32_t attribute, int32_t* value) noexcept {
  return krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE), value, attribute);
}

int32_t p15SetNumeric(int32_t handle, int32_t attribute, int32_t value) noexcept {
  return krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &value, attribute);
}

// The cast only satisfies the message structure, which takes a non-const pointer; this is a set
// request, with data as its input.
int32_t p15SetString(int32_t handle, int32_t attribute, const void* data,
                     int32_t length) noexcept {
  MessageData msgData;
  setMessageData(&msgData, const_cast<void*>(data), length);
  return krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData, attribute);
}

// Loads context with a key derived by PBKDF2 from the generic secret. The salt is what sets apart
// the keys that one secret yields for different purposes.
int32_t p15DeriveKey(int32_t context, int32_t genericSecret, int32_t prf, const uint8_t* salt,
                     int32_t saltLength) noexcept {
  MechanismKdfInfo kdf{context, genericSecret, prf, 0, salt, saltLength};
  return krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_KDF), &kdf,
                         MECHANISM_DERIVE_PBKDF2);
}

int32_t createStrongAlgorithmContext(int32_t* context, int32_t owner, int32_t genericSecret,
                                     bool isEncryption) noexcept {
  *context = -1;
  // owner is the object whose preferred algorithms are read below, so it has to be a real handle.
  if (owner < 1 || owner >= MAX_NO_OBJECTS) return QUIL_ERROR_INTERNAL;
  int32_t algorithm = 0;
  if (isEncryption) {
    // Weak or stream ciphers never protect a stored key.
    if (statusError(p15GetNumeric(owner, QUIL_ATTR_OPT_ENCR_ALGO, &algorithm)) ||
        algorithm == QUIL_ALGO_DES || algorithm == QUIL_ALGO_RC2 || algorithm == QUIL_ALGO_RC4 ||
        checkAlgoID(algorithm, QUIL_MODE_CBC) != TRUE_WORD) {
      // Also the choice when the owner's setting can't be read or its algorithm can't run in CBC
      // mode. An owner that prefers RC4, for instance, gets AES here.
      algorithm = QUIL_ALGO_AES;
    }
  } else if (statusError(p15GetNumeric(owner, QUIL_ATTR_OPT_MAC_ALGO, &algorithm)) ||
             checkAlgoID(algorithm, 0) != TRUE_WORD) {
    // Taken when the owner's MAC preference can't be read or isn't available.
    algorithm = QUIL_ALGO_HMAC_SHA1;
  }
  int32_t status = p15CreateContext(context, algorithm);
  if (statusError(status)) return status;
  if (isEncryption) {
    // The mode must be in place before the IV is generated, since it is the mode that decides
    // whether an IV is used.
    status = p15SetNumeric(*context, QUIL_ATTR_CTX_MODE, QUIL_MODE_CBC);
    if (statusOK(status)) {
      status = krnlSendNotifier(*context, internalMessage(MSG_CTX_GEN_IV));
    }
  }
  // With QUIL_UNUSED the context comes back without a key, though an encryption context already
  // has its mode and IV; loading a key is then up to the caller. Otherwise encryption and MAC keys
  // come from the same secret under different salts.
  if (statusOK(status) && genericSecret != QUIL_UNUSED) {
    status = isEncryption ? p15DeriveKey(*context, genericSecret, QUIL_ALGO_HMAC_SHA1,
                                         P15_SALT_ENCRYPTION, sizeof(P15_SALT_ENCRYPTION))
                          : p15DeriveKey(*context, genericSecret, QUIL_ALGO_HMAC_SHA1,
                                         P15_SALT_AUTHENTICATION, sizeof(P15_SALT_AUTHENTICATION));
  }
  // On failure the caller gets -1 and has nothing to release.
  if (statusError(status)) p15ReleaseContext(context);
  return status;
}

int32_t setAlgoParams(int32_t genericSecret, int32_t context, int32_t attribute) noexcept {
  if (attribute != QUIL_IATTR_ENCPARAMS && attribute != QUIL_IATTR_MACPARAMS) {
    return QUIL_ERROR_INTERNAL;
  }
  // The encoded algorithm identifier, parameters included, has to fit in these 64 bytes. A longer
  // one fails in the stream write, and the attribute is then not set.
  uint8_t buffer[64];
  Stream stream;
  sMemOpen(&stream, buffer, sizeof(buffer));
  int32_t status = attribute == QUIL_IATTR_ENCPARAMS ? writeQuilContextAlgoID(&stream, context)
                                                     : writeContextAlgoID(&stream, context);
  // The stream position is the encoded length, and must be read before the stream is disconnected.
  const int32_t length = stell(&stream);
  (void)sMemDisconnect(&stream);
  // The parameters are attached to the generic secret, not to the context they describe.
  if (statusOK(status)) status = p15SetString(genericSecret, attribute, buffer, length);
  return status;
}

}  // namespace qv

// The PKCS #11 device's control slot: token initialisation and zeroisation, logins, PIN changes,
// presence and clock; and the probe that checks a login took effect.
#include <cstring>

#include "core/services/services.h"
#include "devices/pkcs11.h"

namespace qv {
namespace {

// Serves the control requests that reach a PKCS #11 device through pkcs11ControlFunction, which
// checks PIN arguments and passes the work to helpers that call the module's function list. The
// helpers share the Pkcs11Info record and the session and login bits in the device flags, so a
// session handle and its flag must change together. Initialisation leaves the security officer's
// PIN in the record, and a later supervisor PIN change needs that copy and uses it up.
// checkDriverBugs tries out a throwaway key to learn whether a login really works.
inline constexpr int32_t TOKEN_LABEL_SIZE = 32;
inline constexpr char PROBE_KEY[] = "90817263";

// Both limits are inclusive: with limits 4 and 8, lengths 4 and 8 pass while 3 and 9 fail.
[[nodiscard]] bool pinLengthOK(const Pkcs11Info* info, int32_t length) noexcept {
  return length >= info->minPinSize && length <= info->maxPinSize;
}

// The whole buffer is cleared, because sanityCheckPkcs11 expects soPin[0] to be zero whenever
// soPinLength is 0.
void wipeSoPin(Pkcs11Info* info) noexcept {
  std::memset(info->soPin, 0, sizeof(info->soPin));
  info->soPinLength = 0;
}

// Records a new session in the two places closePkcs11Session relies on, the handle and
// DEVICE_FLAG_SESSION_OPEN; on failure neither changes. An earlier session must be closed first,
// or its handle would be overwritten and lost.
[[nodiscard]] int32_t openRwSession(DeviceInfo* device, Pkcs11Info* info) noexcept {
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE_ALL_ONES;
  const CK_RV result = info->functionList->C_OpenSession(
      info->slotID, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  if (result != CKR_OK) return pkcs11MapError(result, QUIL_ERROR_OPEN);
  // The preset all-ones value reveals a module that answers CKR_OK without writing a handle.
  if (session == CK_INVALID_HANDLE_ALL_ONES) return QUIL_ERROR_INTERNAL;
  info->hSession = session;
  setDeviceFlags(device, device->flags | DEVICE_FLAG_SESSION_OPEN);
  return QUIL_OK;
}

// A device whose session can't be reopened is of no further use: its capabilities go now,
// since destruction only shuts down devices with an open session.
void reopenOrRetire(DeviceInfo* device, Pkcs11Info* info) noexcept {
  if (statusError(openRwSession(device, info))) freeCapabilities(device);
}

// Before an initialised token is wiped, the probe runs in a security-officer session with the
// given PIN: a module that can't pass it would otherwise lose the token and still fail.
[[nodiscard]] int32_t probeBeforeInit(DeviceInfo* device, Pkcs11Info* info, CK_UTF8CHAR* pin,
                                      int32_t pinLength) noexcept {
  CK_TOKEN_INFO tokenInfo{};
  const CK_RV result = info->functionList->C_GetTokenInfo(info->slotID, &tokenInfo);
  if (result != CKR_OK) return pkcs11MapError(result, QUIL_ERROR_FAILED);
  if (!(tokenInfo.flags & CKF_TOKEN_INITIALIZED)) return QUIL_OK;  // nothing to lose
  int32_t status = openRwSession(device, info);
  if (statusError(status)) return status;
  const CK_RV login = info->functionList->C_Login(info->hSession, CKU_SO, pin,
                                                  static_cast<CK_ULONG>(pinLength));
  // A refused login becomes an error here, so a wrong PIN stops the initialisation before the
  // token is erased.
  status = (login == CKR_OK) ? checkDriverBugs(info, true)
                             : pkcs11MapError(login, QUIL_ERROR_FAILED);
  // Set although the session closes next, because closePkcs11Session calls C_Logout only when this
  // flag is on.
  if (login == CKR_OK) setDeviceFlags(device, device->flags | DEVICE_FLAG_LOGGED_IN);
  closePkcs11Session(device, info);
  return status;
}

// Without zeroise the order is close, probe, C_InitToken, reopen, security officer login, second
// probe. With it, both probes and the login are skipped, so neither a login nor a kept PIN
// remains.
[[nodiscard]] int32_t initialiseToken(DeviceInfo* device, Pkcs11Info* info, void* data,
                                      int32_t length, bool zeroise) noexcept {
  auto* pin = static_cast<CK_UTF8CHAR*>(data);
  // C_InitToken returns CKR_SESSION_EXISTS while a session with the token is open.
  closePkcs11Session(device, info);
  wipeSoPin(info);
  if (!zeroise) {
    const int32_t status = probeBeforeInit(device, info, pin, length);
    if (statusError(status)) {
      reopenOrRetire(device, info);  // the device stays usable as it was
      return status;
    }
  }
  CK_UTF8CHAR label[TOKEN_LABEL_SIZE];
  // PKCS #11 labels are padded with blanks and have no terminator, so 32 spaces stand for an empty
  // label.
  std::memset(label, ' ', sizeof(label));
  const CK_RV result =
      info->functionList->C_InitToken(info->slotID, pin, static_cast<CK_ULONG>(length), label);
  if (result != CKR_OK) {
    // The session was closed above, so a refused C_InitToken still needs a new one. The caller
    // gets the error of C_InitToken, whatever the reopening does.
    reopenOrRetire(device, info);
    return pkcs11MapError(result, QUIL_ERROR_FAILED);
  }
  int32_t status = openRwSession(device, info);
  if (statusError(status)) {
    freeCapabilities(device);
    return status;
  }
  if (zeroise) return QUIL_OK;
  // A freshly initialised token has no user PIN, and C_InitPIN needs a security officer login
  // before it can set one.
  const CK_RV login = info->functionList->C_Login(info->hSession, CKU_SO, pin,
                                                  static_cast<CK_ULONG>(length));
  if (login != CKR_OK) {
    (void)info->functionList->C_Logout(info->hSession);
    closePkcs11Session(device, info);
    return pkcs11MapError(login, QUIL_ERROR_FAILED);
  }
  if (length < 1 || length > PKCS11_MAX_PIN) return QUIL_ERROR_INTERNAL;
  std::memcpy(info->soPin, pin, static_cast<size_t>(length));
  info->soPinLength = length;
  // Set before the probe, so that even if the probe fails the flag matches the session and closing
  // it logs out.
  setDeviceFlags(device, device->flags | DEVICE_FLAG_LOGGED_IN);
  return checkDriverBugs(info, true);
}

// Any current login is given up before the new attempt, so after a failure the device no longer
// counts as logged in, even if it did before.
[[nodiscard]] int32_t login(DeviceInfo* device, Pkcs11Info* info, void* data, int32_t length,
                            CK_USER_TYPE user) noexcept {
  if (device->flags & DEVICE_FLAG_LOGGED_IN) {
    (void)info->functionList->C_Logout(info->hSession);
    setDeviceFlags(device, device->flags & ~DEVICE_FLAG_LOGGED_IN);
  }
  const CK_RV result = info->functionList->C_Login(
      info->hSession, user, static_cast<CK_UTF8CHAR*>(data), static_cast<CK_ULONG>(length));
  if (result == CKR_OK) {
    setDeviceFlags(device, device->flags | DEVICE_FLAG_LOGGED_IN);
    return QUIL_OK;
  }
  // The module still sees a login that this code does not. The probe may supply a more exact
  // error, but even when it passes the result is QUIL_ERROR_FAILED and the login flag stays clear.
  if (result == CKR_USER_ALREADY_LOGGED_IN) {
    const int32_t status = checkDriverBugs(info, user == CKU_SO);
    return statusError(status) ? status : QUIL_ERROR_FAILED;
  }
  return pkcs11MapError(result, QUIL_ERROR_FAILED);
}

// C_SetPIN wants the old PIN beside the new one, and the old one is known only if initialiseToken
// kept it. Without it the error names QUIL_ATTR_DEV_INITIALISE as the absent attribute.
[[nodiscard]] int32_t setSupervisorPin(DeviceInfo* device, Pkcs11Info* info, void* data,
                                       int32_t length) noexcept {
  if (info->soPinLength < 1) {
    device->errorLocus = QUIL_ATTR_DEV_INITIALISE;
    device->errorType = QUIL_ERRTYPE_ATTR_ABSENT;
    return QUIL_ERROR_NOTINITED;
  }
  const CK_RV result = info->functionList->C_SetPIN(
      info->hSession, reinterpret_cast<CK_UTF8CHAR*>(info->soPin),
      static_cast<CK_ULONG>(info->soPinLength), static_cast<CK_UTF8CHAR*>(data),
      static_cast<CK_ULONG>(length));
  // The wipe follows a refused change as well, so another attempt needs a new initialisation.
  wipeSoPin(info);  // usable once, directly after initialisation
  return pkcs11MapError(result, QUIL_ERROR_FAILED);
}

// QUIL_OK speaks of the token's presence, not of a login. The token information must be readable
// too, so the slot's flag alone is not enough.
[[nodiscard]] int32_t checkPresence(const Pkcs11Info* info) noexcept {
  CK_TOKEN_INFO tokenInfo{};
  CK_SLOT_INFO slotInfo{};
  CK_RV result = info->functionList->C_GetTokenInfo(info->slotID, &tokenInfo);
  if (result == CKR_OK) result = info->functionList->C_GetSlotInfo(info->slotID, &slotInfo);
  if (result != CKR_OK) return pkcs11MapError(result, QUIL_ERROR_SIGNALLED);
  return (slotInfo.flags & CKF_TOKEN_PRESENT) ? QUIL_OK : QUIL_ERROR_SIGNALLED;
}

[[nodiscard]] int32_t readTokenTime(const Pkcs11Info* info, void* data, int32_t length) noexcept {
  if (data == nullptr || length < static_cast<int32_t>(sizeof(int64_t))) {
    return QUIL_ERROR_INTERNAL;
  }
  CK_TOKEN_INFO tokenInfo{};
  const CK_RV result = info->functionList->C_GetTokenInfo(info->slotID, &tokenInfo);
  if (result != CKR_OK) return pkcs11MapError(result, QUIL_ERROR_SIGNALLED);
  const int64_t timeValue = getTokenTime(&tokenInfo);
  if (timeValue < MIN_TIME_VALUE) return QUIL_ERROR_NOTAVAIL;
  std::memcpy(data, &timeValue, sizeof(timeValue));
  return QUIL_OK;
}

}  // namespace

// Creates a DES key, starts an encryption with it and destroys it, so success shows that the
// session can both make and use an object. It needs an open session, and soSession must match the
// user logged in. CKA_TOKEN is false, so the key is never stored on the token.
int32_t checkDriverBugs(Pkcs11Info* info, bool soSession) noexcept {
  static constexpr CK_OBJECT_CLASS kClass = CKO_SECRET_KEY;
  static constexpr CK_KEY_TYPE kKeyType = CKK_DES;
  CK_BBOOL falseValue = CK_FALSE;
  CK_BBOOL trueValue = CK_TRUE;
  // A security officer may create public objects only, so its probe key is public: a private
  // one would fail on every conforming token and the token could never be initialised.
  CK_BBOOL privateValue = soSession ? CK_FALSE : CK_TRUE;
  CK_ATTRIBUTE probeTemplate[] = {
      {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&kClass), sizeof(CK_OBJECT_CLASS)},
      {CKA_KEY_TYPE, const_cast<CK_KEY_TYPE*>(&kKeyType), sizeof(CK_KEY_TYPE)},
      {CKA_TOKEN, &falseValue, sizeof(CK_BBOOL)},
      {CKA_PRIVATE, &privateValue, sizeof(CK_BBOOL)},
      {CKA_SENSITIVE, &trueValue, sizeof(CK_BBOOL)},
      {CKA_ENCRYPT, &trueValue, sizeof(CK_BBOOL)},
      {CKA_VALUE, const_cast<char*>(PROBE_KEY), 8},
  };
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE_ALL_ONES;
  // The count 7 must equal the number of rows in probeTemplate.
  const CK_RV created = info->functionList->C_CreateObject(info->hSession, probeTemplate, 7,
                                                           &object);
  if (created == CKR_USER_NOT_LOGGED_IN) return QUIL_ERROR_NOTINITED;
  if (created != CKR_OK) return pkcs11MapError(created, QUIL_ERROR_FAILED);
  if (object == CK_INVALID_HANDLE_ALL_ONES) return QUIL_ERROR_INTERNAL;
  CK_MECHANISM mechanism{CKM_DES_ECB, nullptr, 0};
  const CK_RV started = info->functionList->C_EncryptInit(info->hSession, &mechanism, object);
  if (started == CKR_OK) {
    // End the operation so that the session is free again.
    CK_BYTE block[8] = {};
    // The output buffer holds the full 8-byte result, since CKR_BUFFER_TOO_SMALL would leave the
    // operation active.
    CK_ULONG blockLength = sizeof(block);
    (void)info->functionList->C_Encrypt(info->hSession, block, sizeof(block), block,
                                        &blockLength);
  }
  (void)info->functionList->C_DestroyObject(info->hSession, object);
  return (started == CKR_OK) ? QUIL_OK : pkcs11MapError(started, QUIL_ERROR_FAILED);
}

int32_t pkcs11ControlFunction(DeviceInfo* device, int32_t attribute, void* data,
                              int32_t dataLength, ObjectLockInfo*) noexcept {
  Pkcs11Info* info = pkcs11InfoOf(device);
  if (info == nullptr || info->functionList == nullptr) return QUIL_ERROR_INTERNAL;
  // The PIN attributes are recognised as one numeric range, so an attribute added between these
  // two values would also have to carry a PIN.
  const bool isPin = attribute >= QUIL_ATTR_DEV_INITIALISE && attribute <= QUIL_ATTR_DEV_ZEROISE;
  if (isPin) {
    if (data == nullptr) return QUIL_ERROR_INTERNAL;
    if (!pinLengthOK(info, dataLength)) return QUIL_ARGERROR_NUM1;
  }
  switch (attribute) {
    case QUIL_ATTR_DEV_INITIALISE:
      return initialiseToken(device, info, data, dataLength, false);
    case QUIL_ATTR_DEV_ZEROISE:
      return initialiseToken(device, info, data, dataLength, true);
    case QUIL_ATTR_DEV_AUTHENT_USER:
      return login(device, info, data, dataLength, CKU_USER);
    case QUIL_ATTR_DEV_AUTHENT_SUPERVISOR:
      return login(device, info, data, dataLength, CKU_SO);
    case QUIL_ATTR_DEV_SET_USERPIN:
      // C_InitPIN works only in a read-write session with the security officer logged in;
      // otherwise the module refuses and its error is mapped.
      return pkcs11MapError(info->functionList->C_InitPIN(info->hSession,
                                                          static_cast<CK_UTF8CHAR*>(data),
                                                          static_cast<CK_ULONG>(dataLength)),
                            QUIL_ERROR_FAILED);
    case QUIL_ATTR_DEV_SET_SUPERVISORPIN:
      return setSupervisorPin(device, info, data, dataLength);
    case QUIL_ATTR_DEV_LOGGEDIN:
      return checkPresence(info);
    case QUIL_IATTR_TIME:
      return readTokenTime(info, data, dataLength);
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace qv

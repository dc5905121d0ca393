// Binding a PKCS #11 device to a module and a token: the set-up, the init function that picks
// the slot and opens the session, the shutdown, random and self-test slots, and the record check.
#include <cstring>
#include <iterator>

#include "core/services/services.h"
#include "devices/pkcs11.h"
#include "mechanisms/mechanism.h"

namespace qv {
namespace {

// Connects a device record first to a PKCS #11 module and then to one token. setDevicePKCS11 finds
// the module and fills in the device's function slots and mechanism table, but opens no session.
// The initFunction installed that way chooses a slot, copies the token's flags, PIN limits and
// label into the records, opens the session and reads the capabilities. The steps share the
// Pkcs11Info record, whose functionList must be set before any token call. shutdownFunction closes
// the session, wipes the kept PIN and frees the capabilities.
inline constexpr char UNKNOWN_LABEL[] = "<<<Unknown>>>";
inline constexpr int32_t TOKEN_LABEL_SIZE = 32;
inline constexpr int32_t MAX_DRIVER_INDEX = 16;

// The same mechanism functions as the system device's, given this device's record so that they
// reach keys on the token; a mechanism not listed (or an empty row) borrows the system device's.
constexpr MechanismFunctionInfo kMechanismFunctions[] = {
    {MSG_DEV_EXPORT, MECHANISM_ENC_PKCS1, exportPKCS1},
    {MSG_DEV_IMPORT, MECHANISM_ENC_PKCS1, importPKCS1},
    {MSG_DEV_SIGN, MECHANISM_SIG_PKCS1, signPKCS1},
    {MSG_DEV_SIG_CHECK, MECHANISM_SIG_PKCS1, sigcheckPKCS1},
    {MSG_DEV_EXPORT, MECHANISM_ENC_PKCS1_RAW, exportPKCS1},
    {MSG_DEV_IMPORT, MECHANISM_ENC_PKCS1_RAW, importPKCS1},
    {MSG_DEV_EXPORT, MECHANISM_ENC_PKCS1_PGP, exportPKCS1PGP},
    {MSG_DEV_IMPORT, MECHANISM_ENC_PKCS1_PGP, importPKCS1PGP},
    {MSG_DEV_EXPORT, MECHANISM_ENC_CMS, nullptr},  // exportCMS
    {MSG_DEV_IMPORT, MECHANISM_ENC_CMS, nullptr},  // importCMS
    {MSG_DEV_DERIVE, MECHANISM_DERIVE_PBKDF2, derivePBKDF2},
    {MSG_DEV_DERIVE, MECHANISM_DERIVE_PGP, derivePGP},
    {MSG_DEV_DERIVE, MECHANISM_DERIVE_SSL, deriveSSL},
    {MSG_DEV_DERIVE, MECHANISM_DERIVE_TLS, deriveTLS},
    {MSG_DEV_SIGN, MECHANISM_SIG_SSL, signSSL},
    {MSG_DEV_SIG_CHECK, MECHANISM_SIG_SSL, sigcheckSSL},
    {MSG_DEV_DERIVE, MECHANISM_DERIVE_CMP, deriveCMP},
    {0, 0, nullptr},
};
// Counts the closing empty row too: 17 mechanism rows and 1 empty one. The assertion below stops
// the build if a row is added without changing this number.
constexpr int32_t kMechanismFunctionCount = 18;
static_assert(std::size(kMechanismFunctions) == kMechanismFunctionCount);

// setTokenFlags installs this only when the token reports CKF_RNG; before that the slot is
// CHECKED_NULL. The length must be positive because the cast to CK_ULONG would turn -1 into a huge
// count.
[[nodiscard]] int32_t getRandomFunction(DeviceInfo* device, void* buffer, int32_t length,
                                        ObjectLockInfo*) noexcept {
  Pkcs11Info* info = pkcs11InfoOf(device);
  if (info == nullptr || buffer == nullptr || length < 1) return QUIL_ERROR_INTERNAL;
  const CK_RV status = info->functionList->C_GenerateRandom(
      info->hSession, static_cast<CK_BYTE*>(buffer), static_cast<CK_ULONG>(length));
  return pkcs11MapError(status, QUIL_ERROR_FAILED);
}

// Also runs when initialisation fails before a session exists; closePkcs11Session then skips the
// module and only resets the handle and flags.
void shutdownFunction(DeviceInfo* device) noexcept {
  Pkcs11Info* info = pkcs11InfoOf(device);
  if (info == nullptr) return;
  closePkcs11Session(device, info);
  std::memset(info->soPin, 0, sizeof(info->soPin));
  info->soPinLength = 0;
  freeCapabilities(device);
}

// The slot the token part names, or the first slot holding a token.
[[nodiscard]] int32_t chooseSlot(Pkcs11Info* info, const Pkcs11Name& name) noexcept {
  CK_SLOT_ID slots[PKCS11_MAX_SLOTS] = {};
  // Goes in as the capacity of the array and comes back as the number of slots found. CK_TRUE
  // restricts the list to slots that hold a token.
  CK_ULONG slotCount = PKCS11_MAX_SLOTS;
  const CK_RV result = info->functionList->C_GetSlotList(CK_TRUE, slots, &slotCount);
  if (result != CKR_OK) return pkcs11MapError(result, QUIL_ERROR_OPEN);
  // A count beyond the list we gave can't be believed.
  if (slotCount > PKCS11_MAX_SLOTS) return QUIL_ERROR_OVERFLOW;
  if (slotCount == 0) return QUIL_ERROR_OPEN;
  if (name.token == nullptr) {
    info->slotID = slots[0];
    return QUIL_OK;
  }
  // A token part that is present but empty is an error, unlike an absent one, which selects the
  // first slot.
  if (name.tokenLength < 1) return QUIL_ARGERROR_STR1;
  CK_TOKEN_INFO tokenInfo;
  if (pkcs11TokenIsDigit(name.token, name.tokenLength)) {
    // The digit is a position in the list just fetched, not a slot ID: if the list is 5, 9, the
    // token part 1 selects index 1 and so slot 9. Digits are dealt with before labels, so a token
    // labelled 1 can't be found by that label.
    const CK_ULONG index = static_cast<CK_ULONG>(name.token[0] - '0');
    if (index >= slotCount ||
        info->functionList->C_GetTokenInfo(slots[index], &tokenInfo) != CKR_OK) {
      return QUIL_ERROR_NOTFOUND;
    }
    info->slotID = slots[index];
    return QUIL_OK;
  }
  // A slot whose token can't be read is passed over, so that a later one can still match. If two
  // tokens carry the same label, the first in the list wins.
  for (CK_ULONG i = 0; i < slotCount; i++) {
    std::memset(&tokenInfo, 0, sizeof(tokenInfo));
    if (info->functionList->C_GetTokenInfo(slots[i], &tokenInfo) == CKR_OK &&
        pkcs11LabelMatches(tokenInfo.label, name.token, name.tokenLength)) {
      info->slotID = slots[i];
      return QUIL_OK;
    }
  }
  return QUIL_ERROR_NOTFOUND;
}

// Works on a copy of the flags and only adds bits, so flags set earlier, such as
// DEVICE_FLAG_REMOVABLE, are kept.
[[nodiscard]] int32_t setTokenFlags(DeviceInfo* device, const CK_TOKEN_INFO& tokenInfo) noexcept {
  int32_t flags = device->flags;
  if (tokenInfo.flags & CKF_RNG) device->getRandomFunction = makeCheckedWord(&getRandomFunction);
  if ((tokenInfo.flags & CKF_CLOCK_ON_TOKEN) &&
      pkcs11ClockTrusted(getTokenTime(&tokenInfo), getTime())) {
    flags |= DEVICE_FLAG_TRUSTED_CLOCK;
  }
  if (tokenInfo.flags & CKF_WRITE_PROTECTED) flags |= DEVICE_FLAG_WRITE_PROTECTED;
  // A token without a user PIN also counts as needing a login, even if it doesn't ask for one, so
  // it can't pass for a token open to use.
  if ((tokenInfo.flags & CKF_LOGIN_REQUIRED) || !(tokenInfo.flags & CKF_USER_PIN_INITIALIZED)) {
    flags |= DEVICE_FLAG_LOGIN_REQUIRED;
  }
  setDeviceFlags(device, flags);
  return QUIL_OK;
}

// The token's label, printable, else the module's name, else a fixed text.
[[nodiscard]] int32_t setDeviceLabel(DeviceInfo* device, Pkcs11Info* info,
                                     const CK_TOKEN_INFO& tokenInfo) noexcept {
  // The label in CK_TOKEN_INFO fills all 32 bytes without a terminator, hence the extra byte.
  char label[TOKEN_LABEL_SIZE + 1];
  std::memcpy(label, tokenInfo.label, TOKEN_LABEL_SIZE);
  label[TOKEN_LABEL_SIZE] = '\0';
  const char* start = nullptr;
  const int32_t length = strStripWhitespace(&start, label, TOKEN_LABEL_SIZE);
  std::memset(info->labelBuffer, 0, sizeof(info->labelBuffer));
  if (length > 0 && start != nullptr) {
    // Keeps the copy within labelBuffer and leaves room for the terminator that the memset above
    // provides.
    if (length > DEVICE_LABEL_MAX) return QUIL_ERROR_INTERNAL;
    std::memcpy(info->labelBuffer, start, static_cast<size_t>(length));
    (void)sanitiseString(info->labelBuffer, DEVICE_LABEL_MAX + 1, length);
  } else {
    const Pkcs11DriverInfo* driver = getPkcs11Driver(info->driverIndex);
    const char* fallback =
        (driver != nullptr && driver->name[0] != '\0') ? driver->name : UNKNOWN_LABEL;
    (void)strlcpy_s(info->labelBuffer, DEVICE_LABEL_MAX + 1, fallback);
  }
  // The device points into the Pkcs11Info record, so its label is valid only as long as that
  // record is.
  device->label = info->labelBuffer;
  device->labelLength = static_cast<int32_t>(strnlen(info->labelBuffer, DEVICE_LABEL_MAX));
  return QUIL_OK;
}

[[nodiscard]] int32_t openSession(DeviceInfo* device, Pkcs11Info* info,
                                  const CK_TOKEN_INFO& tokenInfo) noexcept {
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE_ALL_ONES;
  CK_RV result = info->functionList->C_OpenSession(
      info->slotID, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  // A write-protected token refuses a read-write session, so a read-only one is tried. The checks
  // below then judge the second attempt.
  if (result == CKR_TOKEN_WRITE_PROTECTED) {
    result = info->functionList->C_OpenSession(info->slotID, CKF_SERIAL_SESSION, nullptr,
                                               nullptr, &session);
  }
  if (result != CKR_OK) {
    const int32_t status = pkcs11MapError(result, QUIL_ERROR_OPEN);
    // Only the general QUIL_ERROR_OPEN is refined: if the user PIN was never set, the caller
    // learns that the token isn't initialised. A more specific error is passed on as it is.
    if (status != QUIL_ERROR_OPEN) return status;
    return (tokenInfo.flags & CKF_USER_PIN_INITIALIZED) ? QUIL_ERROR_OPEN : QUIL_ERROR_NOTINITED;
  }
  if (session == CK_INVALID_HANDLE_ALL_ONES) return QUIL_ERROR_INTERNAL;
  info->hSession = session;
  setDeviceFlags(device, device->flags | DEVICE_FLAG_SESSION_OPEN);
  return QUIL_OK;
}

// The order matters: the slot must be known before its information is read, that information
// supplies the flags, PIN limits and label, and the session must be open before the capabilities
// are fetched.
[[nodiscard]] int32_t initFunction(DeviceInfo* device, const char* name,
                                   int32_t nameLength) noexcept {
  Pkcs11Info* info = pkcs11InfoOf(device);
  if (info == nullptr || name == nullptr || nameLength < 1 || nameLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  Pkcs11Name parsed;
  int32_t status = parsePkcs11Name(name, nameLength, &parsed);
  if (statusError(status)) return status;
  status = chooseSlot(info, parsed);
  if (statusError(status)) return status;

  CK_SLOT_INFO slotInfo{};
  CK_TOKEN_INFO tokenInfo{};
  CK_RV result = info->functionList->C_GetSlotInfo(info->slotID, &slotInfo);
  if (result == CKR_OK) result = info->functionList->C_GetTokenInfo(info->slotID, &tokenInfo);
  if (result != CKR_OK) {
    shutdownFunction(device);
    return pkcs11MapError(result, QUIL_ERROR_OPEN);
  }
  if (slotInfo.flags & CKF_REMOVABLE_DEVICE) {
    setDeviceFlags(device, device->flags | DEVICE_FLAG_REMOVABLE);
  }
  status = setTokenFlags(device, tokenInfo);
  if (statusOK(status)) {
    status = pkcs11PinLimits(tokenInfo.ulMinPinLen, tokenInfo.ulMaxPinLen, &info->minPinSize,
                             &info->maxPinSize);
  }
  if (statusOK(status)) status = setDeviceLabel(device, info, tokenInfo);
  if (statusError(status)) {
    // Both limits return to 0, which sanityCheckPkcs11 accepts as unset, so no half-filled pair is
    // left behind.
    info->minPinSize = info->maxPinSize = 0;
    return status;
  }
  info->hActiveObject = -1;
  status = openSession(device, info, tokenInfo);
  if (statusError(status)) return status;

  const int32_t pkcStatus = getCapabilities(device, true);
  const int32_t convStatus = getCapabilities(device, false);
  // Both queries are made whatever the first returns, and one QUIL_OK is enough to keep the
  // device.
  if (pkcStatus == QUIL_OK || convStatus == QUIL_OK) return QUIL_OK;
  shutdownFunction(device);
  // Only the first query's status selects the error: -1 gives QUIL_ERROR_OPEN and anything else
  // QUIL_ERROR_INTERNAL.
  return (pkcStatus == -1) ? QUIL_ERROR_OPEN : QUIL_ERROR_INTERNAL;
}

// Only the module part of the name is used here, with moduleLength marking where it ends.
// initFunction parses its name again to find the token part.
[[nodiscard]] int32_t initPKCS11Init(DeviceInfo* device, const char* name,
                                     int32_t nameLength) noexcept {
  Pkcs11Info* info = pkcs11InfoOf(device);
  if (info == nullptr || name == nullptr || nameLength < 1 || nameLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  if (!pkcs11DriversLoaded()) return QUIL_ERROR_OPEN;
  Pkcs11Name parsed;
  int32_t status = parsePkcs11Name(name, nameLength, &parsed);
  if (statusError(status)) return status;
  int32_t index = -1;
  status = findPkcs11Driver(name, parsed.moduleLength, &index);
  if (statusError(status)) return status;
  info->driverIndex = index;
  info->functionList = getPkcs11Driver(index)->functionList;
  device->initFunction = makeCheckedWord(&initFunction);
  device->shutdownFunction = makeCheckedWord(&shutdownFunction);
  return QUIL_OK;
}

}  // namespace

// deviceSpecific is an untyped pointer, so the device type is checked before the cast. Callers get
// nullptr for a null device, another type of device or one without a record.
Pkcs11Info* pkcs11InfoOf(DeviceInfo* device) noexcept {
  if (device == nullptr || device->type != QUIL_DEVICE_PKCS11 ||
      device->deviceSpecific == nullptr) {
    return nullptr;
  }
  return static_cast<Pkcs11Info*>(device->deviceSpecific);
}

// Logging out comes first because C_Logout needs a session that is still open. The module is
// called only if the flags say so, so a second call just resets the same values. Errors from the
// module are ignored, and the device counts as closed either way.
void closePkcs11Session(DeviceInfo* device, Pkcs11Info* info) noexcept {
  if (info->functionList != nullptr && (device->flags & DEVICE_FLAG_SESSION_OPEN)) {
    if (device->flags & DEVICE_FLAG_LOGGED_IN) (void)info->functionList->C_Logout(info->hSession);
    (void)info->functionList->C_CloseSession(info->hSession);
  }
  info->hSession = CK_INVALID_HANDLE_ALL_ONES;
  setDeviceFlags(device, device->flags & ~(DEVICE_FLAG_LOGGED_IN | DEVICE_FLAG_SESSION_OPEN));
}

// PIN limits are valid in two forms: both 0, or a range that starts at 4 or more and ends at
// PKCS11_MAX_PIN or less. A minimum of 4 with a maximum of 0 fits neither and is rejected.
bool sanityCheckPkcs11(const Pkcs11Info* info) noexcept {
  if (info == nullptr) return false;
  const bool pinsUnset = info->minPinSize == 0 && info->maxPinSize == 0;
  const bool pinsSet = info->minPinSize >= 4 && info->maxPinSize <= PKCS11_MAX_PIN &&
                       info->minPinSize <= info->maxPinSize;
  if (!pinsUnset && !pinsSet) return false;
  if (info->driverIndex < 0 || info->driverIndex > MAX_DRIVER_INDEX) return false;
  // A length of 0 must come with a cleared first byte, which catches a wipe that reset the length
  // alone.
  if (info->soPinLength == 0) return info->soPin[0] == '\0';
  return info->soPinLength >= 1 && info->soPinLength <= PKCS11_MAX_PIN;
}

// The Pkcs11Info record must already be attached to the device, since this fills it in but doesn't
// create it.
int32_t setDevicePKCS11(DeviceInfo* device, const char* name, int32_t nameLength) noexcept {
  Pkcs11Info* info = pkcs11InfoOf(device);
  if (info == nullptr || name == nullptr || nameLength < 1 || nameLength > PKCS11_SETNAME_MAX) {
    return QUIL_ERROR_INTERNAL;
  }
  // All ones marks the absence of a session, the same value closePkcs11Session restores.
  info->hSession = CK_INVALID_HANDLE_ALL_ONES;
  info->hActiveObject = -1;
  int32_t status = initPKCS11Init(device, name, nameLength);
  if (statusError(status)) return status;
  device->capabilityInfoList = CHECKED_NULL;
  device->controlFunction = makeCheckedWord(&pkcs11ControlFunction);
  status = initPKCS11Read(device);
  if (statusError(status)) return status;
  device->mechanismFunctions = kMechanismFunctions;
  device->mechanismFunctionCount = kMechanismFunctionCount;
  device->getRandomFunction = CHECKED_NULL;
  device->selfTestFunction = CHECKED_NULL;
  return QUIL_OK;
}

}  // namespace qv

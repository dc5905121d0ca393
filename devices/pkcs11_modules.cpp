// The module table: the token modules named by the options, loaded once at start-up and
// finalised at shutdown. Only C_GetFunctionList is looked up by name.
#include <cstring>

#include "core/kernel/kernel.h"
#include "core/services/services.h"
#include "devices/pkcs11.h"
#include "platform/platform.h"

namespace qv {
namespace {

// Loads PKCS #11 modules from configured paths into a fixed table and unloads them again. Each
// module must load, export its function list, initialise and report version 2 or later before its
// row is filled. Rows fill from the front, because the position moves on only after a success.
// Other code reads the table through getPkcs11Driver, which hides empty rows. Nothing here locks
// the table, so start-up and shutdown must not overlap with its use.
inline constexpr int32_t MODULE_PATH_MAX = 260;
// Reaches the module through pReserved and asks it to run read-only, without module, certificate
// or key databases.
inline constexpr char SOFTOKN_CONFIG[] =
    "configdir='.' certPrefix='' keyPrefix='' secmod='secmod.db' "
    "flags=noModDB,noCertDB,noKeyDB,optimizeSpace,readOnly";

Pkcs11DriverInfo pkcs11InfoTbl[MAX_PKCS11_DRIVERS];
bool pkcs11Initialised = false;

// Another part of the process may have initialised the same module already, which leaves it just
// as usable.
[[nodiscard]] bool initialiseOK(CK_RV status) noexcept {
  return status == CKR_OK || status == CKR_CRYPTOKI_ALREADY_INITIALIZED;
}

// Two devices and the bind thread may call into one module at once, so the module is asked to
// lock with the operating system's primitives.
[[nodiscard]] CK_RV initialiseModule(CK_FUNCTION_LIST* functions, const char* path) noexcept {
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  CK_RV status = functions->C_Initialize(&args);
  // The second attempt is made only for this one refusal and only for a softokn path. Other
  // modules keep their first error, as they could misread a non-null pReserved.
  if (status == CKR_ARGUMENTS_BAD && pkcs11IsSoftokn(path)) {
    args.pReserved = const_cast<char*>(SOFTOKN_CONFIG);
    status = functions->C_Initialize(&args);
  }
  return status;
}

// Loads one module into a free row; false leaves the row clear.
[[nodiscard]] bool loadModule(const char* path, Pkcs11DriverInfo* row) noexcept {
  void* module = platform::SafeLoadLibrary(path);
  if (module == nullptr) return false;
  const auto getFunctionList =
      reinterpret_cast<CK_C_GetFunctionList>(platform::getLibraryFunction(module, "C_GetFunctionList"));
  CK_FUNCTION_LIST* functions = nullptr;
  // Covers a missing export, a failed call and an incomplete list. C_Initialize is tested here
  // because initialiseModule calls it unchecked.
  if (getFunctionList == nullptr || getFunctionList(&functions) != CKR_OK ||
      functions == nullptr || functions->C_Initialize == nullptr) {
    platform::freeLibrary(module);
    return false;
  }
  if (!initialiseOK(initialiseModule(functions, path))) {
    platform::freeLibrary(module);
    return false;
  }
  CK_INFO info{};
  if (functions->C_GetInfo == nullptr || functions->C_GetInfo(&info) != CKR_OK ||
      info.cryptokiVersion.major < 2) {
    // The module is initialised by this point, so it is finalised before unloading, unlike in the
    // earlier failure paths.
    if (functions->C_Finalize != nullptr) (void)functions->C_Finalize(nullptr);
    platform::freeLibrary(module);
    return false;
  }
  // The row is written only after the last check has passed.
  pkcs11DescriptionName(info.libraryDescription, row->name);
  row->hModule = module;
  row->functionList = functions;
  return true;
}

}  // namespace

void pkcs11DescriptionName(const CK_UTF8CHAR description[32],
                           char name[PKCS11_DRIVER_NAME_MAX + 1]) noexcept {
  static constexpr char kNoDescription[] = "<<<No description>>>";
  char text[33];
  // The description is a fixed 32-byte field with no terminator, so it is copied into 33 bytes and
  // closed before being treated as a string.
  std::memcpy(text, description, 32);
  text[32] = '\0';
  const char* start = nullptr;
  const int32_t length = strStripWhitespace(&start, text, 32);
  if (length <= 0 || start == nullptr) {
    (void)strlcpy_s(name, PKCS11_DRIVER_NAME_MAX + 1, kNoDescription);
    return;
  }
  // The stripped text is at most 32 characters long, and its terminator is added separately
  // because start points into the middle of the padded copy.
  std::memcpy(name, start, static_cast<size_t>(length));
  name[length] = '\0';
  // A module's description is outside text: keep it printable.
  (void)sanitiseString(name, PKCS11_DRIVER_NAME_MAX + 1, length);
}

// Looks for the name anywhere in the path, ignoring case: "libsoftokn3.so" matches at offset 3. OR
// with 0x20 lowers letters and leaves '3' and '.' unchanged, so the pattern itself must stay in
// lower case.
bool pkcs11IsSoftokn(const char* path) noexcept {
  static constexpr char kSoftokn[] = "softokn3.";
  constexpr size_t kLength = sizeof(kSoftokn) - 1;
  const size_t pathLength = strnlen(path, MODULE_PATH_MAX + 1);
  for (size_t i = 0; i + kLength <= pathLength; i++) {
    size_t j = 0;
    while (j < kLength && (path[i + j] | 0x20) == kSoftokn[j]) j++;
    if (j == kLength) return true;
  }
  return false;
}

// One loaded module is enough for QUIL_OK, and with none the result is -1. Once a module is
// loaded, further calls return early and leave the table alone.
int32_t deviceInitPKCS11() noexcept {
  if (pkcs11Initialised) return QUIL_OK;
  std::memset(pkcs11InfoTbl, 0, sizeof(pkcs11InfoTbl));
  int32_t next = 0;
  for (int32_t option = QUIL_ATTR_OPT_PKCS11_DRIVER1; option <= QUIL_ATTR_OPT_PKCS11_DRIVER5;
       option++) {
    char path[MODULE_PATH_MAX + 1] = {};
    MessageData msgData;
    setMessageData(&msgData, path, MODULE_PATH_MAX);
    // An option that is unset, empty or too long is skipped and doesn't stop the later ones from
    // loading.
    if (statusError(krnlSendMessage(DEFAULT_USER_HANDLE,
                                    internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                                    option)) ||
        msgData.length < 1 || msgData.length > MODULE_PATH_MAX) {
      continue;
    }
    // The array has one byte more than the longest path, so a path of 260 characters still has
    // room for its terminator.
    path[msgData.length] = '\0';
    // If only the first and third options load, they end up in rows 0 and 1.
    if (loadModule(path, &pkcs11InfoTbl[next])) {
      pkcs11Initialised = true;
      next++;
    } else {
      std::memset(&pkcs11InfoTbl[next], 0, sizeof(Pkcs11DriverInfo));
    }
  }
  return pkcs11Initialised ? QUIL_OK : -1;
}

void deviceEndPKCS11() noexcept {
  if (!pkcs11Initialised) return;
  for (Pkcs11DriverInfo& row : pkcs11InfoTbl) {
    if (row.hModule == nullptr) continue;
    // C_Finalize lives inside the library, so it has to run before the library is freed.
    if (row.functionList != nullptr && row.functionList->C_Finalize != nullptr) {
      (void)row.functionList->C_Finalize(nullptr);
    }
    platform::freeLibrary(row.hModule);
    std::memset(&row, 0, sizeof(row));
  }
  pkcs11Initialised = false;
}

// Returns null for an index out of range and for an empty row alike, so callers can walk the full
// range and skip nulls.
const Pkcs11DriverInfo* getPkcs11Driver(int32_t index) noexcept {
  if (index < 0 || index >= MAX_PKCS11_DRIVERS) return nullptr;
  const Pkcs11DriverInfo* row = &pkcs11InfoTbl[index];
  return (row->hModule == nullptr || row->functionList == nullptr) ? nullptr : row;
}

bool pkcs11DriversLoaded() noexcept { return pkcs11Initialised; }

}  // namespace qv

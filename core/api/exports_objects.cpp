// Object release (quilDestroyObject and its aliases) and quilLogin.
#include "core/api/api.h"
#include "core/api/arg_checks.h"
#include "core/api/command.h"
#include "core/api/error_maps.h"
#include "core/kernel/kernel.h"

namespace qv {
namespace {

// quilLogin goes to the system device's user constructor. The user type has to be a valid one
// for the kernel's create check to let the request through to the constructor at all.
constexpr CommandInfo kLoginTemplate = {
    CMD_CREATE_OBJECT, CMD_FLAG_NONE, 3, 2,
    {SYSTEM_DEVICE_HANDLE, OBJTYPE_USER, QUIL_USER_NORMAL, 0}, {}, {}};

}  // namespace
}  // namespace qv

using namespace qv;

QUIL_EXPORT int quilDestroyObject(int object) {
  if (!isAppHandle(object)) return QUIL_ERROR_PARAM1;
  if (!isInitCalled()) return QUIL_ERROR_NOTINITED;
  return mapErrorShort(krnlSendNotifier(object, MSG_DEC_REFCOUNT));
}

QUIL_EXPORT int quilDestroyCert(int certificate) { return quilDestroyObject(certificate); }
QUIL_EXPORT int quilDestroyContext(int context) { return quilDestroyObject(context); }
QUIL_EXPORT int quilDestroyEnvelope(int envelope) { return quilDestroyObject(envelope); }
QUIL_EXPORT int quilDeviceClose(int device) { return quilDestroyObject(device); }
QUIL_EXPORT int quilKeysetClose(int keyset) { return quilDestroyObject(keyset); }
QUIL_EXPORT int quilDestroySession(int session) { return quilDestroyObject(session); }
QUIL_EXPORT int quilLogout(int user) { return quilDestroyObject(user); }

QUIL_EXPORT int quilLogin(int* user, const char* name, const char* password) {
  if (!checkOutputPointer(user, -1)) return QUIL_ERROR_PARAM1;
  if (checkInputString(name, 2, API_LOGIN_STRING_MAX) != StringCheck::ok) {
    return QUIL_ERROR_PARAM2;
  }
  if (checkInputString(password, 2, API_STRING_MAX) != StringCheck::ok) return QUIL_ERROR_PARAM3;
  CommandInfo cmd = kLoginTemplate;
  const char* trimmed = nullptr;
  if (trimInputString(name, &trimmed, &cmd.strArgLen[0]) != StringCheck::ok) {
    return QUIL_ERROR_PARAM2;
  }
  cmd.strArg[0] = const_cast<char*>(trimmed);
  if (trimInputString(password, &trimmed, &cmd.strArgLen[1]) != StringCheck::ok) {
    return QUIL_ERROR_PARAM3;
  }
  cmd.strArg[1] = const_cast<char*>(trimmed);
  return runCreateCommand(&cmd, user, maps::kLoginMap);
}

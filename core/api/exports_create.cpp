// The object creators other than quilLogin. A user of QUIL_UNUSED creates through the system
// device (internally, then made the application's); a handle creates through that device.
#include "core/api/api.h"
#include "core/api/arg_checks.h"
#include "core/api/command.h"
#include "core/api/error_maps.h"
#include "core/kernel/kernel.h"

namespace qv {
namespace {

// Each creator checks its arguments, returning the error code of the first bad parameter, then
// copies a constant command template, fills in the creating device and the sub-type, and hands the
// copy to runCreateCommand together with the caller's output pointer and an error map. The slots
// are fixed: arg[0] holds the device, arg[1] the object type set here, arg[2] the sub-type and
// arg[3] the keyset options. The templates are shared constants, so calls keep no state between
// them.
[[nodiscard]] constexpr CommandInfo createTemplate(int32_t objectType, int32_t noArgs,
                                                   int32_t noStrArgs) noexcept {
  return {CMD_CREATE_OBJECT, CMD_FLAG_NONE, noArgs, noStrArgs, {0, objectType, 0, 0}, {}, {}};
}
// The two counts must match the slots a creator fills: three numbers are device, object type and
// sub-type. A keyset adds its options as a fourth, and devices and keysets carry one string, the
// name.
constexpr CommandInfo kCreateContextTemplate = createTemplate(OBJTYPE_CONTEXT, 3, 0);
constexpr CommandInfo kCreateCertTemplate = createTemplate(OBJTYPE_CERTIFICATE, 3, 0);
constexpr CommandInfo kDeviceOpenTemplate = createTemplate(OBJTYPE_DEVICE, 3, 1);
constexpr CommandInfo kCreateEnvelopeTemplate = createTemplate(OBJTYPE_ENVELOPE, 3, 0);
constexpr CommandInfo kKeysetOpenTemplate = createTemplate(OBJTYPE_KEYSET, 4, 1);
constexpr CommandInfo kCreateSessionTemplate = createTemplate(OBJTYPE_SESSION, 3, 0);

[[nodiscard]] constexpr int32_t deviceOf(int32_t user) noexcept {
  return user == QUIL_UNUSED ? SYSTEM_DEVICE_HANDLE : user;
}

// The creators that take (out object, user, sub-type) and nothing else.
[[nodiscard]] int32_t createSimple(int* object, int32_t user, int32_t subtype, int32_t subtypeMax,
                                   const CommandInfo& templ) noexcept {
  if (!checkOutputPointer(object, -1)) return QUIL_ERROR_PARAM1;
  if (!isHandleOrUnused(user)) return QUIL_ERROR_PARAM2;
  if (!isInRange(subtype, 1, subtypeMax)) return QUIL_ERROR_PARAM3;
  // The template is constant, so the command is built in a local copy. Slot 1 already holds the
  // object type and is left alone: a certificate of type 1 for QUIL_UNUSED goes out as
  // {SYSTEM_DEVICE_HANDLE, OBJTYPE_CERTIFICATE, 1, 0}.
  CommandInfo cmd = templ;
  cmd.arg[0] = deviceOf(user);
  cmd.arg[2] = subtype;
  return runCreateCommand(&cmd, object, maps::kCreateObjectMap);
}

}  // namespace
}  // namespace qv

using namespace qv;

// Repeats the steps of createSimple because that helper always uses kCreateObjectMap, while
// contexts translate errors through a map of their own.
QUIL_EXPORT int quilCreateContext(int* context, int user, int algorithm) {
  if (!checkOutputPointer(context, -1)) return QUIL_ERROR_PARAM1;
  if (!isHandleOrUnused(user)) return QUIL_ERROR_PARAM2;
  if (!isInRange(algorithm, 1, API_ALGO_MAX)) return QUIL_ERROR_PARAM3;
  CommandInfo cmd = kCreateContextTemplate;
  cmd.arg[0] = deviceOf(user);
  cmd.arg[2] = algorithm;
  return runCreateCommand(&cmd, context, maps::kCreateContextMap);
}

// The device comes first here, so a bad device is PARAM1 and a bad output pointer PARAM2, the
// reverse of quilCreateContext. The handle is used as given, without the QUIL_UNUSED substitution.
QUIL_EXPORT int quilDeviceCreateContext(int device, int* context, int algorithm) {
  if (!isAppHandle(device)) return QUIL_ERROR_PARAM1;
  if (!checkOutputPointer(context, -1)) return QUIL_ERROR_PARAM2;
  if (!isInRange(algorithm, 1, API_ALGO_MAX)) return QUIL_ERROR_PARAM3;
  CommandInfo cmd = kCreateContextTemplate;
  cmd.arg[0] = device;
  cmd.arg[2] = algorithm;
  return runCreateCommand(&cmd, context, maps::kDeviceCreateContextMap);
}

QUIL_EXPORT int quilCreateCert(int* certificate, int user, int certType) {
  return createSimple(certificate, user, certType, API_CERTTYPE_MAX, kCreateCertTemplate);
}

QUIL_EXPORT int quilCreateEnvelope(int* envelope, int user, int format) {
  return createSimple(envelope, user, format, API_FORMAT_MAX, kCreateEnvelopeTemplate);
}

QUIL_EXPORT int quilCreateSession(int* session, int user, int sessionType) {
  return createSimple(session, user, sessionType, API_SESSION_TYPE_MAX, kCreateSessionTemplate);
}

QUIL_EXPORT int quilDeviceOpen(int* device, int user, int deviceType, const char* name) {
  if (!checkOutputPointer(device, -1)) return QUIL_ERROR_PARAM1;
  if (!isHandleOrUnused(user)) return QUIL_ERROR_PARAM2;
  if (!isInRange(deviceType, 1, API_DEVICE_TYPE_MAX)) return QUIL_ERROR_PARAM3;
  const bool takesName = deviceTypeTakesName(deviceType);
  // Types 1 and 4 need no name, but one that is given is still read (probed) and trimmed.
  if ((takesName || name != nullptr) &&
      checkInputString(name, takesName ? 2 : 1, API_STRING_MAX) != StringCheck::ok) {
    return QUIL_ERROR_PARAM4;
  }
  // Stays null with length 0 when no name was given, which the checks above allow only for types
  // that take none.
  TrimmedString trimmed = {nullptr, 0};
  if (name != nullptr && trimInputString(name, &trimmed) != StringCheck::ok) {
    return QUIL_ERROR_PARAM4;
  }
  CommandInfo cmd = kDeviceOpenTemplate;
  cmd.arg[0] = deviceOf(user);
  cmd.arg[2] = deviceType;
  // For a type without a name the string slot stays null with length 0, though the template still
  // counts one string; a name given anyway is checked but not passed on.
  if (takesName) {
    cmd.strArg[0] = const_cast<char*>(trimmed.text);
    cmd.strArgLen[0] = trimmed.length;
  }
  return runCreateCommand(&cmd, device, maps::kDeviceOpenMap);
}

QUIL_EXPORT int quilKeysetOpen(int* keyset, int user, int keysetType, const char* name,
                               int options) {
  if (!checkOutputPointer(keyset, -1)) return QUIL_ERROR_PARAM1;
  if (!isHandleOrUnused(user)) return QUIL_ERROR_PARAM2;
  if (!isInRange(keysetType, 1, API_KEYSET_TYPE_MAX)) return QUIL_ERROR_PARAM3;
  if (checkInputString(name, 2, API_STRING_MAX) != StringCheck::ok) return QUIL_ERROR_PARAM4;
  if (!isInRange(options, 0, API_KEYSET_OPTION_MAX)) return QUIL_ERROR_PARAM5;
  TrimmedString trimmed = {nullptr, 0};
  // Trimming can still refuse a name that passed the first check, and it runs after the options
  // check. With such a name and options out of range, the caller gets PARAM5, not PARAM4.
  if (trimInputString(name, &trimmed) != StringCheck::ok) return QUIL_ERROR_PARAM4;
  CommandInfo cmd = kKeysetOpenTemplate;
  cmd.arg[0] = deviceOf(user);
  cmd.arg[2] = keysetType;
  cmd.arg[3] = options;
  cmd.strArg[0] = const_cast<char*>(trimmed.text);
  cmd.strArgLen[0] = trimmed.length;
  return runCreateCommand(&cmd, keyset, maps::kKeysetOpenMap);
}

// The attribute exports. QUIL_UNUSED as the object addresses the default user's options.
#include "core/api/api.h"
#include "core/api/arg_checks.h"
#include "core/api/command.h"
#include "core/api/error_maps.h"
#include "core/kernel/kernel.h"

namespace qv {
namespace {

// Every template here starts at the default user, so QUIL_UNUSED needs no further work. For
// reading, noArgs selects the form: 2 fetches a number, 3 a string or its length.
constexpr CommandInfo kGetAttributeTemplate = {
    CMD_GET_ATTRIBUTE, CMD_FLAG_NONE, 2, 0, {DEFAULT_USER_HANDLE, 0, 0, 0}, {}, {}};
constexpr CommandInfo kGetAttributeStringTemplate = {
    CMD_GET_ATTRIBUTE, CMD_FLAG_NONE, 3, 1, {DEFAULT_USER_HANDLE, 0, TRUE_WORD, 0}, {}, {}};
// The length comes back in arg[0] and not in strArgLen[0], which is why quilGetAttributeString
// picks its result by the same test that picks the template.
constexpr CommandInfo kGetAttributeLengthTemplate = {
    CMD_GET_ATTRIBUTE, CMD_FLAG_LENGTH_ONLY, 3, 0, {DEFAULT_USER_HANDLE, 0, 0, 0}, {}, {}};
constexpr CommandInfo kSetAttributeTemplate = {
    CMD_SET_ATTRIBUTE, CMD_FLAG_NONE, 3, 0, {DEFAULT_USER_HANDLE, 0, 0, 0}, {}, {}};
// For writing, noStrArgs selects the form: 1 sends strArg[0], while 0 in the template above sends
// the number in arg[2].
constexpr CommandInfo kSetAttributeStringTemplate = {
    CMD_SET_ATTRIBUTE, CMD_FLAG_NONE, 2, 1, {DEFAULT_USER_HANDLE, 0, 0, 0}, {}, {}};

// An application object, or QUIL_UNUSED for the default user (the template's handle stays).
[[nodiscard]] bool isAttributeObject(int32_t object) noexcept {
  return object == QUIL_UNUSED || isAppHandle(object);
}
// Must run on a fresh copy of a template: for QUIL_UNUSED it leaves arg[0] alone and relies on the
// default user's handle being there already.
void setTarget(CommandInfo* cmd, int32_t object, int32_t attribute) noexcept {
  if (object != QUIL_UNUSED) cmd->arg[0] = object;
  cmd->arg[1] = attribute;
}
[[nodiscard]] bool isPublicAttribute(int32_t attribute) noexcept {
  return isInRange(attribute, 1, API_ATTRIBUTE_MAX);
}

}  // namespace
}  // namespace qv

using namespace qv;

QUIL_EXPORT int quilGetAttribute(int object, int attribute, int* value) {
  if (!isAttributeObject(object)) return QUIL_ERROR_PARAM1;
  if (!isPublicAttribute(attribute)) return QUIL_ERROR_PARAM2;
  if (!checkOutputPointer(value, -1)) return QUIL_ERROR_PARAM3;
  CommandInfo cmd = kGetAttributeTemplate;
  setTarget(&cmd, object, attribute);
  const int32_t status = cmdGetAttribute(&cmd);
  // arg[0] went in as the object handle and comes back as the value, so it is copied out only
  // after success.
  if (statusError(status)) return mapError(maps::kGetAttributeMap, status);
  // Booleans leave the library as 1.
  *value = cmd.arg[0] == TRUE_WORD ? 1 : cmd.arg[0];
  return QUIL_OK;
}

QUIL_EXPORT int quilGetAttributeString(int object, int attribute, void* buffer, int* length) {
  if (!isAttributeObject(object)) return QUIL_ERROR_PARAM1;
  if (!isPublicAttribute(attribute)) return QUIL_ERROR_PARAM2;
  if (!checkOutputPointer(length, -1)) return QUIL_ERROR_PARAM4;
  // A null buffer is a valid request for the length; the length pointer is required either way.
  CommandInfo cmd = buffer != nullptr ? kGetAttributeStringTemplate : kGetAttributeLengthTemplate;
  if (buffer != nullptr) {
    // The call takes no buffer size, so only the first byte can be checked. The caller must bring
    // enough room, which a first call with a null buffer can tell.
    if (!isWritableBuffer(buffer, 1)) return QUIL_ERROR_PARAM3;
    *static_cast<unsigned char*>(buffer) = 0;
    cmd.strArg[0] = buffer;
  }
  setTarget(&cmd, object, attribute);
  const int32_t status = cmdGetAttribute(&cmd);
  if (statusError(status)) return mapError(maps::kAttributeStringMap, status);
  *length = buffer != nullptr ? cmd.strArgLen[0] : cmd.arg[0];
  return QUIL_OK;
}

QUIL_EXPORT int quilSetAttribute(int object, int attribute, int value) {
  if (!isAttributeObject(object)) return QUIL_ERROR_PARAM1;
  if (!isPublicAttribute(attribute)) return QUIL_ERROR_PARAM2;
  CommandInfo cmd = kSetAttributeTemplate;
  setTarget(&cmd, object, attribute);
  cmd.arg[2] = value;
  // mapError passes QUIL_OK and ordinary errors through unchanged. A NUM1 status would become
  // PARAM3, the value.
  return mapError(maps::kSetAttributeMap, cmdSetAttribute(&cmd));
}

QUIL_EXPORT int quilSetAttributeString(int object, int attribute, const void* data, int length) {
  if (!isAttributeObject(object)) return QUIL_ERROR_PARAM1;
  if (!isPublicAttribute(attribute)) return QUIL_ERROR_PARAM2;
  // The pointer is probed with one byte before the length is judged, so a bad pointer gives PARAM3
  // even when the length is wrong too. The full range can be checked only once the length is known
  // to be acceptable.
  if (!isReadableBuffer(data, 1)) return QUIL_ERROR_PARAM3;
  if (!isAttributeStringLength(attribute, length)) return QUIL_ERROR_PARAM4;
  if (!isReadableBuffer(data, length)) return QUIL_ERROR_PARAM3;
  CommandInfo cmd = kSetAttributeStringTemplate;
  setTarget(&cmd, object, attribute);
  // strArg serves for input and output and so isn't const; the data must only be read on this
  // path.
  cmd.strArg[0] = const_cast<void*>(data);
  cmd.strArgLen[0] = length;
  return mapError(maps::kAttributeStringMap, cmdSetAttribute(&cmd));
}

QUIL_EXPORT int quilDeleteAttribute(int object, int attribute) {
  if (!isAttributeObject(object)) return QUIL_ERROR_PARAM1;
  if (!isPublicAttribute(attribute)) return QUIL_ERROR_PARAM2;
  int32_t status;
  // Deletion goes straight to the kernel without a command record. For the default user it uses
  // the internal message and is limited to option attributes, so other attributes in the public
  // range end in PARAM2 here.
  if (object == QUIL_UNUSED) {
    if (!isOptionAttribute(attribute)) return QUIL_ERROR_PARAM2;
    status = krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_DELETE_ATTRIBUTE), nullptr,
                             attribute);
  } else {
    status = krnlSendMessage(object, MSG_DELETE_ATTRIBUTE, nullptr, attribute);
  }
  return mapError(maps::kObjectValueMap, status);
}

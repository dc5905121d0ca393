// The dispatchers behind the object-creation and attribute exports.
#include "core/api/command.h"

#include <cstring>

#include "core/api/api.h"
#include "core/api/arg_checks.h"
#include "core/api/error_map.h"
#include "core/kernel/kernel.h"

namespace qv {
namespace {

// The rule for one object type's arguments: the sub-type argument's range, and which strings
// go along and how long they may be.
struct CreateArgRule {
  int32_t objectType;
  int32_t subtypeMax;      // arg[2] must be 1..subtypeMax, else QUIL_ARGERROR_NUM1
  int32_t str1MaxLength;   // 0: no string; else strArgLen[0] 2..max, else QUIL_ARGERROR_STR1
  int32_t str2MaxLength;   // 0: no string; else strArgLen[1] 2..max, else QUIL_ARGERROR_STR2
  int32_t optionMax;       // -1: no arg[3]; else 0..max, else QUIL_ARGERROR_NUM2
};

// Row i describes object type i.
constexpr CreateArgRule kCreateArgRules[] = {
    {OBJTYPE_NONE, 0, 0, 0, -1},
    {OBJTYPE_CONTEXT, API_ALGO_MAX, 0, 0, -1},
    {OBJTYPE_KEYSET, API_KEYSET_TYPE_MAX, API_STRING_MAX, 0, API_KEYSET_OPTION_MAX},
    {OBJTYPE_ENVELOPE, API_FORMAT_MAX, 0, 0, -1},
    {OBJTYPE_CERTIFICATE, API_CERTTYPE_MAX, 0, 0, -1},
    {OBJTYPE_DEVICE, API_DEVICE_TYPE_MAX, API_STRING_MAX, 0, -1},  // name: types 2 and 3 only
    {OBJTYPE_SESSION, API_SESSION_TYPE_MAX, 0, 0, -1},
    {OBJTYPE_USER, 0, API_LOGIN_STRING_MAX, API_LOGIN_STRING_MAX, -1},  // no sub-type check
};
static_assert(sizeof(kCreateArgRules) / sizeof(kCreateArgRules[0]) == OBJTYPE_LAST);

consteval bool createRulesInTypeOrder() {
  for (int32_t i = 0; i < OBJTYPE_LAST; ++i) {
    if (kCreateArgRules[i].objectType != i) return false;
  }
  return true;
}
static_assert(createRulesInTypeOrder());

// Checks the arguments against the object type's rule; tells which strings go along.
[[nodiscard]] int32_t checkCreateArgs(const CommandInfo& cmd, int32_t* stringCount) noexcept {
  *stringCount = 0;
  const int32_t type = cmd.arg[1];
  if (!isValidType(type)) return QUIL_ERROR_FAILED;
  const CreateArgRule& rule = kCreateArgRules[type];
  if (rule.subtypeMax > 0 && !isInRange(cmd.arg[2], 1, rule.subtypeMax)) {
    return QUIL_ARGERROR_NUM1;
  }
  const bool takesName = rule.str1MaxLength > 0 &&
                         (type != OBJTYPE_DEVICE || deviceTypeTakesName(cmd.arg[2]));
  if (takesName) {
    if (!isInRange(cmd.strArgLen[0], 2, rule.str1MaxLength)) return QUIL_ARGERROR_STR1;
    *stringCount = 1;
  }
  if (rule.str2MaxLength > 0) {
    if (!isInRange(cmd.strArgLen[1], 2, rule.str2MaxLength)) return QUIL_ARGERROR_STR2;
    *stringCount = 2;
  }
  if (rule.optionMax >= 0 && !isInRange(cmd.arg[3], 0, rule.optionMax)) {
    return QUIL_ARGERROR_NUM2;
  }
  return QUIL_OK;
}

// The default user answers only its options, and only to internal messages (after this check);
// every other object gets the external form and any public attribute.
[[nodiscard]] int32_t attributeTarget(const CommandInfo& cmd, int32_t* message,
                                      int32_t baseMessage) noexcept {
  const int32_t object = cmd.arg[0];
  const int32_t attribute = cmd.arg[1];
  if (!isInRange(object, DEFAULT_USER_HANDLE, MAX_NO_OBJECTS - 1)) return QUIL_ARGERROR_OBJECT;
  if (object == DEFAULT_USER_HANDLE) {
    if (!isOptionAttribute(attribute)) return QUIL_ARGERROR_VALUE;
    *message = internalMessage(baseMessage);
    return QUIL_OK;
  }
  if (!isInRange(attribute, 1, API_ATTRIBUTE_MAX)) return QUIL_ARGERROR_VALUE;
  *message = baseMessage;
  return QUIL_OK;
}

[[nodiscard]] bool isTimeAttribute(int32_t attribute) noexcept {
  int32_t access = 0;
  int32_t valueKind = ATTRKIND_NONE;
  return statusOK(getAttributeAccessInfo(attribute, &access, &valueKind)) &&
         valueKind == ATTRKIND_TIME;
}

// The kernel takes a time value only into a buffer of its fixed size, never a length query
// with no buffer; the value is read into a local one and its length or bytes handed on, so
// that a length query still fails for an absent or unreadable value.
[[nodiscard]] int32_t getTimeAttribute(CommandInfo* cmd, int32_t object, int32_t message,
                                       int32_t attribute) noexcept {
  int64_t timeValue = 0;
  MessageData msgData;
  setMessageData(&msgData, &timeValue, static_cast<int32_t>(sizeof(timeValue)));
  const int32_t status = krnlSendMessage(object, message, &msgData, attribute);
  if (statusError(status)) return status;
  if (msgData.length != static_cast<int32_t>(sizeof(timeValue))) return QUIL_ERROR_INTERNAL;
  if (cmd->flags & CMD_FLAG_LENGTH_ONLY) {
    cmd->arg[0] = msgData.length;
    return QUIL_OK;
  }
  if (!isWritableBuffer(cmd->strArg[0], msgData.length)) return QUIL_ARGERROR_STR1;
  std::memcpy(cmd->strArg[0], &timeValue, sizeof(timeValue));
  cmd->strArgLen[0] = msgData.length;
  return QUIL_OK;
}

}  // namespace

int32_t inheritOwnerThread(int32_t source, int32_t object) noexcept {
  int32_t ownerThread = 0;
  int32_t status = krnlSendMessage(source, MSG_GET_ATTRIBUTE, &ownerThread,
                                   QUIL_ATTR_PROP_OWNERTHREAD);
  if (statusOK(status)) {
    status = krnlSendMessage(object, internalMessage(MSG_SET_ATTRIBUTE), &ownerThread,
                             QUIL_ATTR_PROP_OWNERTHREAD);
  }
  if (statusOK(status) || status == QUIL_ERROR_NOTINITED) return QUIL_OK;  // source unbound
  // The kernel handed the object out as the application's: it holds the external reference.
  if (statusError(krnlSendNotifier(object, MSG_DEC_REFCOUNT))) {
    (void)krnlSendNotifier(object, internalMessage(MSG_DEC_REFCOUNT));
  }
  return status;
}

int32_t makeObjectExternal(int32_t object) noexcept {
  int32_t messageValueFalse = FALSE_WORD;
  const int32_t status = krnlSendMessage(object, internalMessage(MSG_SET_ATTRIBUTE),
                                         &messageValueFalse, QUIL_IATTR_INTERNAL);
  if (statusError(status)) (void)krnlSendNotifier(object, internalMessage(MSG_DEC_REFCOUNT));
  return status;
}

int32_t cmdCreateObject(CommandInfo* cmd) noexcept {
  if (cmd == nullptr) return QUIL_ERROR_INTERNAL;
  const int32_t device = cmd->arg[0];
  if (device != SYSTEM_DEVICE_HANDLE && !isAppHandle(device)) return QUIL_ARGERROR_OBJECT;
  int32_t stringCount = 0;
  int32_t status = checkCreateArgs(*cmd, &stringCount);
  if (statusError(status)) return status;

  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, cmd->arg[2]);
  if (cmd->noArgs == CMD_MAX_ARGS) createInfo.intArg2 = cmd->arg[3];
  if (stringCount >= 1) {
    createInfo.strArg1 = cmd->strArg[0];
    createInfo.strArgLen1 = cmd->strArgLen[0];
  }
  if (stringCount >= 2 && cmd->noStrArgs > 1) {
    createInfo.strArg2 = cmd->strArg[1];
    createInfo.strArgLen2 = cmd->strArgLen[1];
  }
  if (device == SYSTEM_DEVICE_HANDLE) {
    status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                             &createInfo, cmd->arg[1]);
  } else {
    status = krnlSendMessage(device, MSG_DEV_CREATE_OBJECT, &createInfo, cmd->arg[1]);
  }
  if (statusError(status)) return status;

  // Created internally it is handed to the application; through a device it takes the
  // device's thread binding.
  status = device == SYSTEM_DEVICE_HANDLE ? makeObjectExternal(createInfo.objectHandle)
                                          : inheritOwnerThread(device, createInfo.objectHandle);
  if (statusError(status)) return status;
  cmd->arg[0] = createInfo.objectHandle;
  return QUIL_OK;
}

int32_t runCreateCommand(CommandInfo* cmd, int* object, const int8_t* errorMap) noexcept {
  if (!isInitCalled()) return QUIL_ERROR_NOTINITED;
  const int32_t status = cmdCreateObject(cmd);
  if (statusError(status)) return mapError(errorMap, status);
  *object = cmd->arg[0];
  return QUIL_OK;
}

int32_t cmdGetAttribute(CommandInfo* cmd) noexcept {
  if (cmd == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t message = 0;
  const bool isString = cmd->noArgs != 2;
  int32_t status =
      attributeTarget(*cmd, &message, isString ? MSG_GET_ATTRIBUTE_STRING : MSG_GET_ATTRIBUTE);
  if (statusError(status)) return status;
  const int32_t object = cmd->arg[0];
  const int32_t attribute = cmd->arg[1];
  if (!isString) return krnlSendMessage(object, message, &cmd->arg[0], attribute);

  if (isTimeAttribute(attribute)) return getTimeAttribute(cmd, object, message, attribute);
  MessageData msgData;
  setMessageData(&msgData, nullptr, 0);
  status = krnlSendMessage(object, message, &msgData, attribute);
  if (statusError(status)) return status;
  if (cmd->flags & CMD_FLAG_LENGTH_ONLY) {
    cmd->arg[0] = msgData.length;
    return QUIL_OK;
  }
  if (msgData.length <= 0) {
    cmd->strArgLen[0] = 0;
    return QUIL_OK;
  }
  // The export can't say how large the caller's buffer is; it must at least be writable for
  // the whole value.
  if (!isWritableBuffer(cmd->strArg[0], msgData.length)) return QUIL_ARGERROR_STR1;
  setMessageData(&msgData, cmd->strArg[0], msgData.length);
  status = krnlSendMessage(object, message, &msgData, attribute);
  if (statusError(status)) return status;
  cmd->strArgLen[0] = msgData.length;
  return QUIL_OK;
}

int32_t cmdSetAttribute(CommandInfo* cmd) noexcept {
  if (cmd == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t message = 0;
  const bool isString = cmd->noStrArgs != 0;
  int32_t status =
      attributeTarget(*cmd, &message, isString ? MSG_SET_ATTRIBUTE_STRING : MSG_SET_ATTRIBUTE);
  if (statusError(status)) return status;
  if (!isString) return krnlSendMessage(cmd->arg[0], message, &cmd->arg[2], cmd->arg[1]);

  const int32_t length = cmd->strArgLen[0];
  if (!isAttributeStringLength(cmd->arg[1], length)) return QUIL_ARGERROR_NUM2;
  MessageData msgData;
  setMessageData(&msgData, cmd->strArg[0], length);
  return krnlSendMessage(cmd->arg[0], message, &msgData, cmd->arg[1]);
}

}  // namespace qv

// Attribute handlers of user objects: the options, the CA keys and the trusted certificates.
#include <cstring>

#include "core/kernel/kernel.h"
#include "core/services/services.h"
#include "core/user/user.h"
#include "core/user/user_config.h"
#include "core/user/user_index.h"
#include "core/user/user_object.h"
#include "core/user/user_trust.h"

namespace qv {
namespace {

// The get, set and delete handlers share this test, so the three roles are told apart only by
// caKeyUsageMask. A role added here without a case there would be checked against the mask 0x03.
[[nodiscard]] bool isCAKeyAttribute(int32_t attribute) noexcept {
  return attribute == QUIL_ATTR_USER_CAKEY_CERTSIGN || attribute == QUIL_ATTR_USER_CAKEY_CRLSIGN ||
         attribute == QUIL_ATTR_USER_CAKEY_SIGN;
}

// The key-usage bits that make a certificate fit for the CA key role.
[[nodiscard]] int32_t caKeyUsageMask(int32_t attribute) noexcept {
  // One matching bit is enough. A key usage of 0x60 passes for the CERTSIGN role (0x60 & 0x20) and
  // the CRLSIGN role (0x60 & 0x40) but not for SIGN, as 0x60 & 0x03 is 0.
  switch (attribute) {
    case QUIL_ATTR_USER_CAKEY_CERTSIGN:
      return 0x20;  // keyCertSign
    case QUIL_ATTR_USER_CAKEY_CRLSIGN:
      return 0x40;  // cRLSign
    default:
      return 0x03;  // digitalSignature or nonRepudiation
  }
}

// The locus and type stay in the user record, where getUserAttribute returns them as
// QUIL_ATTR_GEN_ERRORLOCUS and QUIL_ATTR_GEN_ERRORTYPE, so a caller can ask afterwards which
// attribute was absent.
[[nodiscard]] int32_t reportAbsent(UserRecord* user, int32_t attribute) noexcept {
  user->errorLocus = attribute;
  user->errorType = QUIL_ERRTYPE_ATTR_ABSENT;
  return QUIL_ERROR_NOTFOUND;
}

// A CA key must be a signing key whose certificate is signed and allows the role.
[[nodiscard]] int32_t checkCAKey(int32_t object, int32_t attribute) noexcept {
  // This check comes first, so an object that can't sign is refused before its certificate is
  // asked about. Each refusal here is QUIL_ARGERROR_NUM1, which blames the handle that was passed
  // as the value.
  if (krnlSendMessage(object, internalMessage(MSG_CHECK), nullptr, MSG_CHECK_PKC_SIGN) != 0) {
    return QUIL_ARGERROR_NUM1;
  }
  // The starting values fail the tests below. The chain stops at the first query that fails, so a
  // certificate whose key usage can't be read is refused just like one that lacks the bit.
  int32_t immutable = FALSE_WORD;
  int32_t certType = 0;
  int32_t keyUsage = 0;
  if (krnlSendMessage(object, internalMessage(MSG_GET_ATTRIBUTE), &immutable,
                      QUIL_ATTR_CERT_IMMUTABLE) != 0 ||
      immutable != TRUE_WORD ||
      krnlSendMessage(object, internalMessage(MSG_GET_ATTRIBUTE), &certType,
                      QUIL_ATTR_CERT_CERTTYPE) != 0 ||
      (certType != QUIL_CERTTYPE_CERTIFICATE && certType != QUIL_CERTTYPE_CERTCHAIN) ||
      krnlSendMessage(object, internalMessage(MSG_GET_ATTRIBUTE), &keyUsage,
                      QUIL_ATTR_EXT_KEYUSAGE) != 0 ||
      (keyUsage & caKeyUsageMask(attribute)) == 0) {
    return QUIL_ARGERROR_NUM1;
  }
  return QUIL_OK;
}

// Option 143 set: run the system device's self-test with this object suspended, so that other
// threads can read options meanwhile, and record the outcome.
[[nodiscard]] int32_t runSelfTest(UserRecord* user, int32_t value, int32_t previous) noexcept {
  // On entry option 143 already reads OPTION_SELFTEST_RUNNING, put there by setOption. Every way
  // out has to replace that mark through setOptionSpecial, or the option would go on reading as
  // running.
  int32_t savedBusyCount = 0;
  // Only TRUE_WORD starts a test. For another value, or when the object can't be suspended, the
  // value read before the change is put back.
  if (value != TRUE_WORD || statusError(krnlSuspendObject(user->objectHandle, &savedBusyCount))) {
    (void)setOptionSpecial(user->options, user->optionCount, QUIL_ATTR_OPT_SELFTEST, previous);
    return QUIL_ERROR_INTERNAL;
  }
  // The outcome of the test goes into the option, not into the return value. A failed test leaves
  // FALSE_WORD in option 143 while the call itself can still return 0.
  const int32_t testStatus =
      krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_SELF_TEST), nullptr, 0);
  // The object is taken back before the outcome is stored, because other threads may use the
  // option table while it is suspended.
  const int32_t resumeStatus = krnlResumeObject(user->objectHandle, savedBusyCount);
  const int32_t status = setOptionSpecial(user->options, user->optionCount, QUIL_ATTR_OPT_SELFTEST,
                                          testStatus == QUIL_OK ? TRUE_WORD : FALSE_WORD);
  if (statusError(resumeStatus)) return QUIL_ERROR_INTERNAL;
  return status;
}

[[nodiscard]] int32_t setOptionValue(UserRecord* user, int32_t value, int32_t option) noexcept {
  // The old value has to be read before setOption overwrites it, since runSelfTest needs it to
  // undo a refused request.
  int32_t previous = 0;
  int32_t status = getOption(user->options, user->optionCount, option, &previous);
  if (statusError(status)) return status;
  status = setOption(user->options, user->optionCount, option, value);
  // An ordinary option ends here with 0 or an error. Only QUIL_STATUS_SPECIAL goes on, to the
  // self-test for option 143 or to the commit when option 142 is set to 0.
  if (status != QUIL_STATUS_SPECIAL) return status;
  if (option == QUIL_ATTR_OPT_SELFTEST) return runSelfTest(user, value, previous);
  if (option == QUIL_ATTR_OPT_CONFIGCHANGED && value == 0) return commitUserConfig(user);
  return QUIL_ERROR_INTERNAL;
}

}  // namespace

int32_t getUserAttribute(UserRecord* user, int32_t* value, int32_t attribute) noexcept {
  if (user == nullptr || value == nullptr) return QUIL_ERROR_INTERNAL;
  // Options are answered from the table first, so the switch below sees only attributes outside
  // 101..143.
  if (isOptionAttribute(attribute)) {
    return getOption(user->options, user->optionCount, attribute, value);
  }
  switch (attribute) {
    case QUIL_ATTR_GEN_ERRORTYPE:
      *value = user->errorType;
      return QUIL_OK;
    case QUIL_ATTR_GEN_ERRORLOCUS:
      *value = user->errorLocus;
      return QUIL_OK;
    case QUIL_IATTR_TRUSTEDCERT:
      return getTrustedCertsCollection(user, value);
    default:
      if (isCAKeyAttribute(attribute) && user->userKey == QUIL_UNUSED) {
        return reportAbsent(user, attribute);
      }
      return QUIL_ERROR_INTERNAL;
  }
}

int32_t getUserAttributeS(UserRecord* user, void* messageData, int32_t attribute) noexcept {
  if (user == nullptr || messageData == nullptr || !isOptionAttribute(attribute)) {
    return QUIL_ERROR_INTERNAL;
  }
  // The text is handed on with an explicit length, so nothing here relies on a terminating NUL.
  const char* text = nullptr;
  int32_t length = 0;
  const int32_t status = getOptionString(user->options, user->optionCount, attribute, &text,
                                         &length);
  if (statusError(status)) return status;
  return attributeCopy(static_cast<MessageData*>(messageData), text, length);
}

int32_t setUserAttribute(UserRecord* user, int32_t value, int32_t attribute) noexcept {
  if (user == nullptr) return QUIL_ERROR_INTERNAL;
  if (isOptionAttribute(attribute)) return setOptionValue(user, value, attribute);
  if (isCAKeyAttribute(attribute)) {
    // A CA key that is already there isn't replaced. The locus and type are recorded so that the
    // caller can tell this QUIL_ERROR_INITED from others.
    if (user->userKey != QUIL_UNUSED) {
      user->errorLocus = attribute;
      user->errorType = QUIL_ERRTYPE_ATTR_PRESENT;
      return QUIL_ERROR_INITED;
    }
    return checkCAKey(value, attribute);
  }
  switch (attribute) {
    // Here the value is the handle of an open keyset. commitConfigData sends this message to the
    // user object so that it writes its trusted certificates into the new file.
    case QUIL_IATTR_TRUSTEDCERTS_TOKEYSET:
      return setTrustedCertsToKeyset(user, value);
    case QUIL_IATTR_TRUSTEDCERT:
      return setTrustedCertAttribute(user, value);
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

int32_t setUserAttributeS(UserRecord* user, const void* data, int32_t length,
                          int32_t attribute) noexcept {
  // The bounds hold for options and passwords alike: an empty string is refused, so an option
  // can't be cleared by setting it to zero characters.
  if (user == nullptr || data == nullptr || length < 1 || length > MAX_BUFFER_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  if (isOptionAttribute(attribute)) {
    return setOptionString(user->options, user->optionCount, attribute,
                           static_cast<const char*>(data), length);
  }
  // A password belongs to a user of the user store; the default user's is refused there.
  if (attribute == QUIL_ATTR_USER_PASSWORD) return setUserPassword(user, data, length);
  return QUIL_ERROR_INTERNAL;
}

int32_t deleteUserAttribute(UserRecord* user, int32_t attribute) noexcept {
  if (user == nullptr) return QUIL_ERROR_INTERNAL;
  // Deleting goes straight to the table and doesn't pass through setOptionValue, so it starts
  // neither a commit nor a self-test.
  if (isOptionAttribute(attribute)) return deleteOption(user->options, user->optionCount, attribute);
  if (isCAKeyAttribute(attribute)) return QUIL_ERROR_NOTFOUND;
  return QUIL_ERROR_INTERNAL;
}

}  // namespace qv

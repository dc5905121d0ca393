// What a client reads from the server during authentication: the methods a failure lists (and
// whether it was a partial success), and a keyboard-interactive info request whose prompt must
// ask for the password.
#include <cctype>
#include <cstring>

#include "core/services/services.h"
#include "sessions/ssh_chan.h"

namespace qv {
namespace {

// Limit for the name and the prompt read from the server. Their buffers are eight bytes larger and
// zeroed, so the text stays terminated.
constexpr int32_t MAX_PROMPT = 64;
// The length of "password", which lets isPasswordPrompt compare eight characters without reading
// past the prompt.
constexpr int32_t MIN_PROMPT = 8;
constexpr int32_t MAX_PROMPTS = 4;

// Reads the name-list at the current stream position and picks one method. The two tables are used
// for opposite preferences, so the same list can give different results depending on
// preferPassword.
[[nodiscard]] int32_t matchMethods(SessionInfo* sessionInfo, Stream* stream, bool preferPassword,
                                   int32_t* method) noexcept {
  const int32_t status = readAlgoString(
      stream, preferPassword ? algoStringUserauthentPWTbl : algoStringUserauthentPKCTbl,
      algoStringUserauthentTblSize, method, false, &sessionInfo->errorInfo);
  // Kept apart from other errors: the list was readable but held no method known here, whereas
  // below the packet itself is malformed.
  if (status == QUIL_ERROR_NOTAVAIL) {
    retExt(QUIL_ERROR_NOTAVAIL, &sessionInfo->errorInfo,
           "Remote system supports neither password nor public-key authentication");
  }
  if (statusError(status)) {
    retExt(QUIL_ERROR_WRONGKEY, &sessionInfo->errorInfo,
           "Invalid authentication failure information from the remote system");
  }
  return QUIL_OK;
}

// Only the start of the prompt is compared, ignoring case. "Password: " passes, while "Enter
// password" does not.
[[nodiscard]] bool isPasswordPrompt(const char* prompt, int32_t length) noexcept {
  if (length < MIN_PROMPT) return false;
  for (int32_t i = 0; i < length; i++) {
    // The cast matters because isprint is undefined for negative char values, which bytes above
    // 127 can be.
    if (!isprint(static_cast<unsigned char>(prompt[i]))) return false;
  }
  static constexpr char kWord[] = "password";
  for (int32_t i = 0; i < 8; i++) {
    if (tolower(static_cast<unsigned char>(prompt[i])) != kWord[i]) return false;
  }
  return true;
}

}  // namespace

//   name-list  authentications that can continue
//   boolean    partial success
int32_t readAuthFailureInfo(SessionInfo* sessionInfo, int32_t length, int32_t* method,
                            bool* partialSuccess, bool preferPassword) noexcept {
  *method = 0;
  *partialSuccess = false;
  if (length < 1 || length > 16383 || length > sessionInfo->receiveBufSize) return QUIL_ERROR_INTERNAL;
  const uint8_t* data = sessionInfo->receiveBuffer;
  // A zero length means an empty name-list, so nothing can continue. It gets its own error code
  // because processClientAuth tests for it.
  if (length > 3 && sshGetUint32(data) == 0) {
    retExt(QUIL_ERROR_PERMISSION, &sessionInfo->errorInfo,
           "Remote system denied our authentication attempt");
  }
  Stream stream;
  sMemConnect(&stream, data, length);
  int32_t status = matchMethods(sessionInfo, &stream, preferPassword, method);
  // Holds either the boolean or an error, so a packet that ends right after the list is caught
  // below.
  const int32_t partial = statusOK(status) ? sgetc(&stream) : status;
  if (statusOK(status) && statusError(partial)) {
    (void)sMemDisconnect(&stream);
    retExt(QUIL_ERROR_WRONGKEY, &sessionInfo->errorInfo,
           "Invalid authentication failure information from the remote system");
  }
  if (statusOK(status) && partial != 0) {
    *partialSuccess = true;
    // A second choice from the other order: differing choices mean either will do.
    int32_t other = 0;
    // Both passes must start at the list. For "publickey,password" the two orders choose
    // differently and the method becomes SSH_AUTHMETHOD_EITHER; for "publickey" alone they agree
    // and it stays as it was.
    status = sseek(&stream, 0);
    if (statusOK(status)) status = matchMethods(sessionInfo, &stream, !preferPassword, &other);
    if (statusOK(status) && other != *method) *method = SSH_AUTHMETHOD_EITHER;
  }
  (void)sMemDisconnect(&stream);
  return status;
}

//   string name, string instruction, string language, int num-prompts,
//   string prompt[1], boolean echo[1] ...
int32_t readInfoRequest(SessionInfo* sessionInfo, int32_t length, int32_t* promptCount) noexcept {
  *promptCount = 0;
  if (length < 1 || length > 16383 || length > sessionInfo->receiveBufSize) return QUIL_ERROR_INTERNAL;
  char name[MAX_PROMPT + 8] = {}, prompt[MAX_PROMPT + 8] = {};
  int32_t nameLength = 0, promptLength = 0;
  Stream stream;
  sMemConnect(&stream, sessionInfo->receiveBuffer, length);
  int32_t status = readString32Opt(&stream, name, MAX_PROMPT, &nameLength);
  // Instruction and language are skipped; they play no part in the decision.
  if (statusOK(status)) status = readUniversal32(&stream);
  if (statusOK(status)) status = readUniversal32(&stream);
  // An earlier error is carried in count, so it falls into the same branch as a count outside 1 to
  // 4.
  const int32_t count = statusOK(status) ? readUint32(&stream) : status;
  if (statusOK(count) && count >= 1 && count <= MAX_PROMPTS) {
    status = readString32(&stream, prompt, MAX_PROMPT, &promptLength);
  } else {
    status = QUIL_ERROR_BADDATA;
  }
  (void)sMemDisconnect(&stream);
  // Tested after the disconnect, because retExt returns at once.
  if (statusError(status)) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid PAM authentication request packet");
  }
  if (!isPasswordPrompt(prompt, promptLength)) {
    // The error text names the type by the server's own name for it, or by the prompt if the name
    // was empty.
    if (nameLength > 0) {
      retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
             "Server requested unknown PAM authentication type '%s'",
             sanitiseString(name, MAX_PROMPT + 8, nameLength));
    }
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
           "Server requested unknown PAM authentication type '%s'",
           sanitiseString(prompt, MAX_PROMPT + 8, promptLength));
  }
  *promptCount = count;
  return QUIL_OK;
}

}  // namespace qv

// What the packet readers know about types: their names, the classes accepted at the header
// stage, the sets behind the expected types above 500, and the disconnect reasons.
#include <cstring>
#include <iterator>

#include "core/services/services.h"
#include "sessions/ssh.h"

namespace qv {
namespace {

// Several key exchange methods reuse numbers 30 and 31, so those rows list every meaning. Rows
// from 501 up name sets of types, for messages about what was expected. The last row is the entry
// for unknown types.
constexpr ObjectNameInfo kPacketNameInfo[] = {
    {SSH_MSG_DISCONNECT, "SSH_MSG_DISCONNECT"},
    {SSH_MSG_IGNORE, "SSH_MSG_IGNORE"},
    {SSH_MSG_UNIMPLEMENTED, "SSH_MSG_UNIMPLEMENTED"},
    {SSH_MSG_DEBUG, "SSH_MSG_DEBUG"},
    {SSH_MSG_SERVICE_REQUEST, "SSH_MSG_SERVICE_REQUEST"},
    {SSH_MSG_SERVICE_ACCEPT, "SSH_MSG_SERVICE_ACCEPT"},
    {SSH_MSG_EXT_INFO, "SSH_MSG_EXT_INFO"},
    {SSH_MSG_KEXINIT, "SSH_MSG_KEXINIT"},
    {SSH_MSG_NEWKEYS, "SSH_MSG_NEWKEYS"},
    {30, "SSH_MSG_KEXDH_INIT/SSH_MSG_KEX_DH_GEX_REQUEST_OLD/SSH_MSG_KEX_ECDH_INIT"},
    {31, "SSH_MSG_KEXDH_REPLY/SSH_MSG_KEX_DH_GEX_GROUP/SSH_MSG_KEX_ECDH_REPLY"},
    {32, "SSH_MSG_KEX_DH_GEX_INIT"},
    {33, "SSH_MSG_KEX_DH_GEX_REPLY"},
    {34, "SSH_MSG_KEX_DH_GEX_REQUEST"},
    {50, "SSH_MSG_USERAUTH_REQUEST"},
    {51, "SSH_MSG_USERAUTH_FAILURE"},
    {52, "SSH_MSG_USERAUTH_SUCCESS"},
    {53, "SSH_MSG_USERAUTH_BANNER"},
    {60, "SSH_MSG_USERAUTH_INFO_REQUEST"},
    {61, "SSH_MSG_USERAUTH_INFO_RESPONSE"},
    {80, "SSH_MSG_GLOBAL_REQUEST"},
    {81, "SSH_MSG_GLOBAL_SUCCESS"},
    {82, "SSH_MSG_GLOBAL_FAILURE"},
    {90, "SSH_MSG_CHANNEL_OPEN"},
    {91, "SSH_MSG_CHANNEL_OPEN_CONFIRMATION"},
    {92, "SSH_MSG_CHANNEL_OPEN_FAILURE"},
    {93, "SSH_MSG_CHANNEL_WINDOW_ADJUST"},
    {94, "SSH_MSG_CHANNEL_DATA"},
    {95, "SSH_MSG_CHANNEL_EXTENDED_DATA"},
    {96, "SSH_MSG_CHANNEL_EOF"},
    {97, "SSH_MSG_CHANNEL_CLOSE"},
    {98, "SSH_MSG_CHANNEL_REQUEST"},
    {99, "SSH_MSG_CHANNEL_SUCCESS"},
    {100, "SSH_MSG_CHANNEL_FAILURE"},
    {501, "SSH_MSG_USERAUTH_SUCCESS, SSH_MSG_USERAUTH_FAILURE or SSH_MSG_EXT_INFO"},
    {502,
     "SSH_MSG_USERAUTH_SUCCESS, SSH_MSG_USERAUTH_FAILURE, SSH_MSG_USERAUTH_INFO_REQUEST, or "
     "SSH_MSG_EXT_INFO"},
    {503,
     "SSH_MSG_CHANNEL_OPEN_CONFIRMATION, SSH_MSG_CHANNEL_OPEN_FAILURE or SSH_MSG_GLOBAL_REQUEST"},
    {504, "SSH_MSG_GLOBAL_REQUEST or SSH_MSG_CHANNEL_REQUEST"},
    {505, "SSH_MSG_SERVICE_ACCEPT or SSH_MSG_EXT_INFO"},
    {-1, "<Unknown type>"}};

// Types each class admits at the header stage, ended by 0.
constexpr uint8_t kHandshakeTypes[] = {1, 2, 4, 5, 6, 7, 20, 21, 30, 31, 32, 33, 34, 90, 91, 92, 0};
// The order doesn't matter to inList, but the closing 0 does, as it marks the end of the list.
constexpr uint8_t kAuthTypes[] = {1, 2, 4, 50, 51, 52, 53, 60, 61, 90, 91, 92, 80, 0};

// Ties an expected type to the real types that satisfy it, and to the one real type given when a
// single number is needed. accepted holds at most four types, since the fifth place must stay 0.
struct TypeSet {
  int32_t expected;
  uint8_t accepted[5];  // ended by 0
  int32_t reported;
};
// The first row is keyed by a real type: where a key exchange opening (30) is expected, a group
// exchange request (34) will do too. The other rows are keyed by the special values that stand for
// a choice.
constexpr TypeSet kTypeSets[] = {
    {SSH_MSG_KEXDH_INIT, {30, 34, 0}, 30},
    {SSH_MSG_SPECIAL_USERAUTH, {7, 51, 52, 0}, 52},
    {SSH_MSG_SPECIAL_USERAUTH_PAM, {60, 7, 51, 52, 0}, 52},
    {SSH_MSG_SPECIAL_CHANNEL, {92, 91, 0}, 91},
    {SSH_MSG_SPECIAL_REQUEST, {80, 98, 0}, 80},
    {SSH_MSG_SPECIAL_SERVICEACCEPT, {7, 6, 0}, 6}};

struct ReasonMap {
  int32_t reason, status;
};
// Reasons that deserve a more telling status than the general one. A reason not listed here
// becomes QUIL_ERROR_READ in getDisconnectInfo.
constexpr ReasonMap kDisconnectReasons[] = {{1, QUIL_ERROR_PERMISSION},
                                            {5, QUIL_ERROR_SIGNATURE},
                                            {7, QUIL_ERROR_NOTAVAIL},
                                            {8, QUIL_ERROR_NOTAVAIL},
                                            {9, QUIL_ERROR_WRONGKEY}};

// Stops at the 0 entry, so type 0 never matches. The limit of 20 is above the longest list here,
// 17 entries with its 0.
[[nodiscard]] bool inList(const uint8_t* list, int32_t type) noexcept {
  for (int32_t i = 0; i < 20 && list[i] != 0; i++) {
    if (list[i] == type) return true;
  }
  return false;
}

[[nodiscard]] const TypeSet* findSet(int32_t expectedType) noexcept {
  for (const TypeSet& set : kTypeSets) {
    if (set.expected == expectedType) return &set;
  }
  return nullptr;
}

}  // namespace

// Takes real types and the special set values alike, for use in error texts. Out-of-range numbers
// get a fixed text without a table search.
const char* getSSHPacketName(int32_t packetType) noexcept {
  if (packetType < 0 || packetType >= SSH_MSG_SPECIAL_LAST + 1) return "Internal error";
  return getObjectName(kPacketNameInfo, static_cast<int32_t>(std::size(kPacketNameInfo)),
                       packetType);
}

// A coarse filter by session phase; packetTypeMatches makes the exact comparison with what is
// expected. An unknown class admits nothing.
bool packetTypeInClass(int32_t packetType, int32_t packetClass) noexcept {
  switch (packetClass) {
    case SSH_PACKETCLASS_HANDSHAKE:
      return inList(kHandshakeTypes, packetType);
    case SSH_PACKETCLASS_AUTH:
      return inList(kAuthTypes, packetType);
    case SSH_PACKETCLASS_DATA:
      // KEXINIT (20) is admitted in the data phase, but NEWKEYS (21) and the key exchange types
      // from 30 to 34 are not.
      return packetType == 1 || packetType == 2 || packetType == 4 || packetType == 20 ||
             (packetType >= 80 && packetType <= 82) || (packetType >= 90 && packetType <= 100);
    default:
      return false;
  }
}

// An exact match is enough; otherwise the expected type's set decides. With
// SSH_MSG_SPECIAL_CHANNEL both 91 and 92 match, so the caller must still look at the actual type
// to tell success from failure.
bool packetTypeMatches(int32_t packetType, int32_t expectedType) noexcept {
  if (packetType == expectedType) return true;
  const TypeSet* set = findSet(expectedType);
  return set != nullptr && inList(set->accepted, packetType);
}

// Reduces a set to one real type, for example SSH_MSG_SPECIAL_CHANNEL to 91. A type without a set
// comes back unchanged.
int32_t reportedPacketType(int32_t expectedType) noexcept {
  const TypeSet* set = findSet(expectedType);
  return set != nullptr ? set->reported : expectedType;
}

// Turns a disconnect message into an error status and text. It ends in an error even when the
// message is well formed, as the session can't go on.
int32_t getDisconnectInfo(SessionInfo* sessionInfo, Stream* stream) noexcept {
  constexpr int32_t MAX_DESCRIPTION = 448;
  //   uint32    reason code
  //   string    description in ISO-10646 UTF-8 encoding
  //   string    language tag
  const int32_t reason = readUint32(stream);
  if (statusError(reason)) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
           "Invalid disconnect status information in disconnect message");
  }
  // One byte more than the longest description, zeroed, so the text stays terminated.
  char description[MAX_DESCRIPTION + 1] = {};
  int32_t length = readUint32(stream);
  // Only the reason code is essential. A missing, empty or unreadable description falls back to
  // the default text, so the reason still reaches the caller.
  if (statusOK(length) && length > 0) {
    // A longer description is cut to 448 bytes; its remainder and the language tag stay unread.
    if (length > MAX_DESCRIPTION) length = MAX_DESCRIPTION;
    if (statusError(sread(stream, description, length))) length = 0;
  } else {
    length = 0;
  }
  const char* text = "<No details available>";
  // The text comes from the peer, so it is sanitised before it goes into the error message.
  if (length > 0) text = sanitiseString(description, MAX_DESCRIPTION + 1, length);
  int32_t status = QUIL_ERROR_READ;
  for (const ReasonMap& row : kDisconnectReasons) {
    if (row.reason == reason) status = row.status;
  }
  retExt(status, &sessionInfo->errorInfo, "Received disconnect message: %s", text);
}

}  // namespace qv

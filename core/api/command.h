// The command record that every export fills from a constant template, and the dispatchers
// that turn it into kernel messages. Dispatchers may return internal argument statuses; the
// export translates them with its error map.
#pragma once

#include <cstdint>

#include "core/common.h"

namespace qv {

enum CommandType : int32_t {
  CMD_NONE = 0,
  CMD_CREATE_OBJECT = 3,
  CMD_QUERY_CAPABILITY = 7,
  CMD_GET_ATTRIBUTE = 11,
  CMD_SET_ATTRIBUTE = 12,
  CMD_GET_KEY = 14,
  CMD_SET_KEY = 15,
};

inline constexpr int32_t CMD_FLAG_NONE = 0;
inline constexpr int32_t CMD_FLAG_LENGTH_ONLY = 2;  // no output buffer: return the length only

inline constexpr int32_t CMD_MAX_ARGS = 4;
inline constexpr int32_t CMD_MAX_STRARGS = 3;

struct CommandInfo {
  int32_t type;       // CommandType; informational
  int32_t flags;      // CMD_FLAG_*
  int32_t noArgs;     // integer arguments used, 1..4
  int32_t noStrArgs;  // string arguments used, 0..2
  // arg[0] is the target (0 = the system device) and receives a returned handle, value or length.
  int32_t arg[CMD_MAX_ARGS];
  void* strArg[CMD_MAX_STRARGS];
  int32_t strArgLen[CMD_MAX_STRARGS];  // strArgLen[0] receives a returned data length
};

// arg[0] device (0 or 2..1023), arg[1] object type, arg[2] subtype argument, arg[3] second
// numeric argument; strArg[0..1] names and passwords. arg[0] := the new handle.
[[nodiscard]] int32_t cmdCreateObject(CommandInfo* cmd) noexcept;
// arg[0] object (1 = the default user's options), arg[1] attribute. noArgs 2: a number into
// arg[0]; otherwise a string into strArg[0] (length in strArgLen[0]), or with
// CMD_FLAG_LENGTH_ONLY its length into arg[0].
[[nodiscard]] int32_t cmdGetAttribute(CommandInfo* cmd) noexcept;
// arg[0] object, arg[1] attribute; noStrArgs 0: the number arg[2], 1: strArg[0]/strArgLen[0].
[[nodiscard]] int32_t cmdSetAttribute(CommandInfo* cmd) noexcept;

// arg[0] keyset, arg[1] object to store; arg[2] TRUE for a CA item (noArgs 3); noStrArgs 1: the
// password in strArg[0]/strArgLen[0] (a missing one has length 0 and is refused).
[[nodiscard]] int32_t cmdSetKey(CommandInfo* cmd) noexcept;
// arg[0] keyset, arg[1] item type 1..6, arg[2] key-ID type 0..2; strArg[0] key ID, strArg[1]
// password (when strArgLen[1] is non-zero). arg[0] := the fetched object.
[[nodiscard]] int32_t cmdGetKey(CommandInfo* cmd) noexcept;
// Deletes by key ID; kind is a certificate type: 0 public key, 5 request, 13 PKI user.
[[nodiscard]] int32_t cmdDeleteKey(int32_t keyset, int32_t keyIDtype, int32_t kind,
                                   const void* keyID, int32_t keyIDlength) noexcept;
// arg[0] device (0 = the system device), arg[1] algorithm 0..304. The 80-byte description goes to
// strArg[0] (strArgLen[0] := 80), or with CMD_FLAG_LENGTH_ONLY only arg[0] := 80.
[[nodiscard]] int32_t cmdQueryCapability(CommandInfo* cmd) noexcept;

// The item type cmdSetKey stores an object as: a CA item is a PKI user or else a request; a
// password means a private key; a CRL is revocation information; anything else a public key.
// certTypeStatus is the status of reading the object's certificate type (a failure falls
// through to the default).
[[nodiscard]] int32_t setKeyItemType(bool isCaItem, bool hasPassword, int32_t certTypeStatus,
                                     int32_t certType) noexcept;

// quilExportCert's answer when the certificate refuses the format (QUIL_ARGERROR_VALUE): PARAM5
// when its type can't be read, PARAM3 (the map's numeric entry) for the types with a choice of
// formats, else QUIL_ERROR_PERMISSION.
[[nodiscard]] int32_t exportFormatRefusal(int32_t certificate) noexcept;

// An object obtained through a device or keyset takes that source's thread binding (none when
// the source is unbound). A failure releases the object and is returned.
[[nodiscard]] int32_t inheritOwnerThread(int32_t source, int32_t object) noexcept;
// The end of every creator once its arguments passed: the initialisation check, cmdCreateObject,
// the translation through the export's map, and the new handle stored only on success.
[[nodiscard]] int32_t runCreateCommand(CommandInfo* cmd, int* object,
                                       const int8_t* errorMap) noexcept;
// An object created internally becomes the application's; on failure it is released.
[[nodiscard]] int32_t makeObjectExternal(int32_t object) noexcept;

}  // namespace qv

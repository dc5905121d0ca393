// The database name an application gives: a data-source name, optionally with a user, a
// password and a server in front of it as user:password@server/dsn.
#include <cstring>

#include "keysets/dbms.h"
#include "platform/platform.h"

namespace qv {
namespace {

// Keeps at most 64 characters of a part.
void keepPart(char* part, int32_t* partLength, const char* text, int32_t length) noexcept {
  const int32_t kept = length > DBMS_NAME_PART_SIZE ? DBMS_NAME_PART_SIZE : length;
  std::memcpy(part, text, static_cast<size_t>(kept));
  part[kept] = '\0';
  *partLength = kept;
}

[[nodiscard]] int32_t findChar(const char* text, int32_t start, int32_t end, char ch) noexcept {
  for (int32_t i = start; i < end; i++) {
    if (text[i] == ch) return i;
  }
  return -1;
}

}  // namespace

void dbmsWipeName(DbmsNameInfo* nameInfo) noexcept {
  platform::wipeMemory(nameInfo->password, sizeof(nameInfo->password));
  nameInfo->passwordLength = 0;
}

int32_t dbmsParseName(DbmsNameInfo* nameInfo, const char* name, int32_t nameLength) noexcept {
  if (nameInfo == nullptr || name == nullptr || nameLength < 2 || nameLength > MAX_KEYSET_NAME) {
    return QUIL_ERROR_INTERNAL;
  }
  *nameInfo = DbmsNameInfo{};
  const int32_t colon = findChar(name, 0, nameLength, ':');
  const int32_t at = findChar(name, 0, nameLength, '@');
  if (colon < 0 && at < 0) {
    if (nameLength > DBMS_NAME_PART_SIZE) return QUIL_ERROR_OPEN;
    keepPart(nameInfo->name, &nameInfo->nameLength, name, nameLength);
    return QUIL_OK;
  }
  // The user runs to the first ':', or to the '@' when there is no ':' before it.
  const int32_t userEnd = (colon >= 0 && (at < 0 || colon < at)) ? colon : at;
  if (userEnd == 0) return QUIL_ERROR_OPEN;
  keepPart(nameInfo->user, &nameInfo->userLength, name, userEnd);
  int32_t pos = userEnd;
  if (name[pos] == ':') {
    const int32_t passwordEnd = findChar(name, pos + 1, nameLength, '@');
    const int32_t end = passwordEnd < 0 ? nameLength : passwordEnd;
    if (end == pos + 1) {
      dbmsWipeName(nameInfo);
      return QUIL_ERROR_OPEN;
    }
    keepPart(nameInfo->password, &nameInfo->passwordLength, name + pos + 1, end - pos - 1);
    if (passwordEnd < 0) return QUIL_OK;
    pos = passwordEnd;
  }
  // After the '@': [server/]dsn.
  pos++;
  const int32_t slash = findChar(name, pos, nameLength, '/');
  if (slash >= 0) {
    if (slash == pos) {
      dbmsWipeName(nameInfo);
      return QUIL_ERROR_OPEN;
    }
    keepPart(nameInfo->server, &nameInfo->serverLength, name + pos, slash - pos);
    pos = slash + 1;
    if (pos >= nameLength) return QUIL_OK;
  }
  const int32_t dsnLength = nameLength - pos;
  if (dsnLength < 1 || dsnLength > DBMS_NAME_PART_SIZE) {
    dbmsWipeName(nameInfo);
    return QUIL_ERROR_OPEN;
  }
  keepPart(nameInfo->name, &nameInfo->nameLength, name + pos, dsnLength);
  return QUIL_OK;
}

}  // namespace qv

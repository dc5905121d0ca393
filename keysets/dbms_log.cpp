// The certificate store's log: one row per change, written in the caller's transaction so
// that a change and its record stand or fall together.
#include <cstdio>
#include <cstring>

#include "keysets/dbms.h"
#include "core/services/services.h"

namespace qv {
namespace {

// Builds a parameterised INSERT from whichever optional values are present and passes it, with the
// matching bound values, to dbmsPerformUpdate. Column names, placeholders and bound values are put
// together in three separate passes, which must test the same pointers in the same order or a
// value lands in the wrong column. The validPart checks come first, so that afterwards a null
// pointer alone means an absent part.
[[nodiscard]] bool validPart(const void* data, int32_t length) noexcept {
  return (data == nullptr && length == 0) || (data != nullptr && length >= 1 && length <= MAX_SQL_TEXT);
}

// Overflow sticks: once the length equals bufferSize, later calls fail the same test, so one check
// after the last append is enough. Room is kept for the terminator: with 250 of 256 bytes used,
// five more characters fit and six don't.
void appendText(char* buffer, int32_t bufferSize, int32_t* length, const char* text) noexcept {
  const int32_t textLength = static_cast<int32_t>(std::strlen(text));
  if (*length + textLength >= bufferSize) {
    *length = bufferSize;  // marks the overflow
    return;
  }
  std::memcpy(buffer + *length, text, static_cast<size_t>(textLength) + 1);
  *length += textLength;
}

}  // namespace

int32_t updateCertLog(DbmsInfo* dbmsInfo, int32_t action, const char* certID,
                      int32_t certIDlength, const char* reqCertID, int32_t reqCertIDlength,
                      const char* subjCertID, int32_t subjCertIDlength, const void* data,
                      int32_t dataLength, DbmsUpdateType updateType) noexcept {
  if (dbmsInfo == nullptr || action < QUIL_CERTACTION_CREATE || action > QUIL_CERTACTION_CLEANUP ||
      !validPart(certID, certIDlength) || !validPart(reqCertID, reqCertIDlength) ||
      !validPart(subjCertID, subjCertIDlength) || !validPart(data, dataLength) ||
      updateType < DBMS_UPDATE_NORMAL || updateType > DBMS_UPDATE_ABORT) {
    return QUIL_ERROR_INTERNAL;
  }
  char nonceID[ENCODED_DBXKEYID_SIZE + 1];
  // The row needs a certID even when the caller has none, so a generated ID stands in and is bound
  // like a real one.
  if (certID == nullptr) {
    const int32_t status = makeNonceID(nonceID, sizeof(nonceID));
    if (statusError(status)) return status;
    certID = nonceID;
    certIDlength = ENCODED_DBXKEYID_SIZE;
  }
  char statement[256];
  int32_t length = 0;
  statement[0] = '\0';
  appendText(statement, sizeof(statement), &length,
             "INSERT INTO certLog (action, actionTime, certID");
  if (reqCertID != nullptr) appendText(statement, sizeof(statement), &length, ", reqCertID");
  if (subjCertID != nullptr) appendText(statement, sizeof(statement), &length, ", subjCertID");
  if (data != nullptr) appendText(statement, sizeof(statement), &length, ", certData");
  char values[32];
  // The action goes in as digits, which is harmless because it is a range-checked integer. With
  // only reqCertID given, the text ends as "certID, reqCertID) VALUES (n, ?, ?, ?)", n being the
  // action.
  std::snprintf(values, sizeof(values), ") VALUES (%d, ?, ?", static_cast<int>(action));
  appendText(statement, sizeof(statement), &length, values);
  if (reqCertID != nullptr) appendText(statement, sizeof(statement), &length, ", ?");
  if (subjCertID != nullptr) appendText(statement, sizeof(statement), &length, ", ?");
  if (data != nullptr) appendText(statement, sizeof(statement), &length, ", ?");
  appendText(statement, sizeof(statement), &length, ")");
  if (length >= static_cast<int32_t>(sizeof(statement))) return QUIL_ERROR_OVERFLOW;

  const int64_t now = getApproxTime();
  DbmsBoundData bound[BOUND_DATA_MAXITEMS + 1] = {};
  int32_t count = 0;
  // The bound entries point at now, nonceID and encoded, so these locals must outlive the update
  // call.
  bound[count++] = DbmsBoundData{BOUND_DATA_TIME, &now, 8};
  bound[count++] = DbmsBoundData{BOUND_DATA_STRING, certID, certIDlength};
  if (reqCertID != nullptr) bound[count++] = DbmsBoundData{BOUND_DATA_STRING, reqCertID, reqCertIDlength};
  if (subjCertID != nullptr) {
    bound[count++] = DbmsBoundData{BOUND_DATA_STRING, subjCertID, subjCertIDlength};
  }
  char encoded[MAX_ENCODED_CERT_SIZE + 8];
  if (data != nullptr) {
    const int32_t status = bindCertData(dbmsInfo, &bound[count++], static_cast<const uint8_t*>(data),
                                        dataLength, encoded, sizeof(encoded));
    if (statusError(status)) return status;
  }
  if (updateType == DBMS_UPDATE_ABORT) return QUIL_ERROR_INTERNAL;
  return dbmsPerformUpdate(dbmsInfo, statement, bound, updateType);
}

}  // namespace qv

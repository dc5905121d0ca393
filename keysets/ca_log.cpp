// The store's error rows and the small query helpers every CA action shares.
#include <cstdio>
#include <cstring>

#include "certificates/certificates.h"
#include "encodings/encodings.h"
#include "keysets/ca.h"

namespace qv {
namespace {

// Builds the DER records kept in the store's log for failed operations and wraps the small
// database and object calls that the CA actions share. A failure goes through makeErrorRecord,
// which encodes status, text and an optional object into a stack buffer, then through caAbort, and
// is finally logged as a row of its own. The query helpers bind one value to a statement and hand
// it to the database layer with the DbmsInfo they were given. On top of them, caGetIssuingUser
// follows the log from a certificate ID back to the PKI user it stems from.
constexpr uint8_t TAG_SEQUENCE = 0x30;
constexpr uint8_t TAG_INTEGER = 0x02;
constexpr uint8_t TAG_UTF8STRING = 0x0C;
constexpr char kFallbackText[] = "Error writing error information";
constexpr int32_t FALLBACK_STATUS = 15;

// A tag and DER length; the bytes written, or 0 when they don't fit.
[[nodiscard]] int32_t putHeader(uint8_t* out, int32_t room, uint8_t tag, int32_t length) noexcept {
  // Below 0x80 the length sits in the second byte itself; otherwise that byte holds 0x80 plus the
  // count of length bytes that follow, high byte first. A SEQUENCE of 300 (0x12C) bytes therefore
  // starts 30 82 01 2C. Three length bytes are the most produced here.
  int32_t lengthBytes = length < 0x80 ? 0 : length < 0x100 ? 1 : length < 0x10000 ? 2 : 3;
  if (room < 2 + lengthBytes) return 0;
  out[0] = tag;
  if (lengthBytes == 0) {
    out[1] = static_cast<uint8_t>(length);
    return 2;
  }
  out[1] = static_cast<uint8_t>(0x80 | lengthBytes);
  for (int32_t i = 0; i < lengthBytes; i++) {
    out[2 + i] = static_cast<uint8_t>(length >> (8 * (lengthBytes - 1 - i)));
  }
  return 2 + lengthBytes;
}

// Has to agree with putHeader for any length, because encodeRecord puts this size into the outer
// SEQUENCE length before the inner header is written.
[[nodiscard]] int32_t headerSize(int32_t length) noexcept {
  return 2 + (length < 0x80 ? 0 : length < 0x100 ? 1 : length < 0x10000 ? 2 : 3);
}

// SEQUENCE { INTEGER value, UTF8String text [, object] }; false when it doesn't fit.
[[nodiscard]] bool encodeRecord(uint8_t* buffer, int32_t bufferSize, int32_t* length, int32_t value,
                                const char* text, int32_t textLength, const void* object,
                                int32_t objectLength) noexcept {
  // Four value bytes plus one possible leading zero.
  uint8_t number[5];
  int32_t numberLength = 0;
  for (int32_t shift = 24; shift >= 0; shift -= 8) {
    const auto byte = static_cast<uint8_t>(value >> shift);
    // DER wants the shortest integer, so leading zero bytes are dropped, but the last byte is kept
    // even for 0. A first byte with its top bit set gets a zero in front so that the number stays
    // positive: 15 becomes 0F, 200 becomes 00 C8.
    if (numberLength == 0 && byte == 0 && shift > 0) continue;
    if (numberLength == 0 && (byte & 0x80) != 0) number[numberLength++] = 0;
    number[numberLength++] = byte;
  }
  // The 2 is the INTEGER's header, whose content is at most five bytes. For status 15 with the
  // 31-character fallback text this gives 2 + 1 + 2 + 31 = 36, or 38 bytes with the outer header.
  const int32_t content = 2 + numberLength + headerSize(textLength) + textLength + objectLength;
  int32_t pos = putHeader(buffer, bufferSize, TAG_SEQUENCE, content);
  // The one check of the whole record against the buffer. Once it passes, the inner headers and
  // copies below are known to fit, which is why their results are added to the position unchecked.
  if (pos == 0 || pos + content > bufferSize) return false;
  pos += putHeader(buffer + pos, bufferSize - pos, TAG_INTEGER, numberLength);
  std::memcpy(buffer + pos, number, static_cast<size_t>(numberLength));
  pos += numberLength;
  pos += putHeader(buffer + pos, bufferSize - pos, TAG_UTF8STRING, textLength);
  // The text pointer may be null when its length is 0, so the copy is skipped then; the same goes
  // for the object below.
  if (textLength > 0) std::memcpy(buffer + pos, text, static_cast<size_t>(textLength));
  pos += textLength;
  if (objectLength > 0) std::memcpy(buffer + pos, object, static_cast<size_t>(objectLength));
  *length = pos + objectLength;
  return true;
}

}  // namespace

int32_t makeErrorRecord(uint8_t* buffer, int32_t bufferSize, int32_t* length, int32_t status,
                        const char* message, const void* object, int32_t objectLength) noexcept {
  // The 64-byte minimum leaves room for the 38-byte fallback record. An object and its length must
  // be given together or not at all, and the status must be an error, meaning negative.
  if (buffer == nullptr || bufferSize < 64 || length == nullptr || status >= 0 ||
      (object == nullptr) != (objectLength == 0) || objectLength < 0) {
    return QUIL_ERROR_INTERNAL;
  }
  // A null message becomes an empty string, and a longer one is cut at MAX_ERRMSG_SIZE.
  const int32_t textLength =
      message != nullptr ? static_cast<int32_t>(strnlen(message, MAX_ERRMSG_SIZE)) : 0;
  // Statuses are negative in the program but stored as positive integers, hence the sign change.
  if (encodeRecord(buffer, bufferSize, length, -status, message, textLength, object,
                   objectLength)) {
    return QUIL_OK;
  }
  // If the full record doesn't fit, a fixed text with its own status takes its place and the
  // object is dropped. The caller still gets QUIL_OK, so a log row can be written, though it no
  // longer names the original status.
  const bool written = encodeRecord(buffer, bufferSize, length, FALLBACK_STATUS, kFallbackText,
                                    static_cast<int32_t>(sizeof(kFallbackText) - 1), nullptr, 0);
  return written ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

int32_t updateCertErrorLog(DbmsInfo* dbmsInfo, int32_t status, const char* message,
                           const char* certID, int32_t certIDlength, const char* reqCertID,
                           int32_t reqCertIDlength, const char* subjCertID,
                           int32_t subjCertIDlength, const void* object,
                           int32_t objectLength) noexcept {
  if (dbmsInfo == nullptr || status >= 0) return QUIL_ERROR_INTERNAL;
  uint8_t record[CA_ERROR_RECORD_SIZE];
  int32_t recordLength = 0;
  // Encoded before the abort, so arguments that can't be turned into a record return with the open
  // transaction untouched.
  const int32_t recordStatus = makeErrorRecord(record, sizeof(record), &recordLength, status,
                                               message, object, objectLength);
  if (statusError(recordStatus)) return recordStatus;
  // An error row never joins the change that failed.
  caAbort(dbmsInfo);
  return updateCertLog(dbmsInfo, QUIL_CERTACTION_ERROR, certID, certIDlength, reqCertID,
                       reqCertIDlength, subjCertID, subjCertIDlength, record, recordLength,
                       DBMS_UPDATE_NORMAL);
}

int32_t updateCertErrorLogMsg(DbmsInfo* dbmsInfo, int32_t status, const char* message) noexcept {
  return updateCertErrorLog(dbmsInfo, status, message, nullptr, 0, nullptr, 0, nullptr, 0,
                            nullptr, 0);
}

// ---- Helpers ------------------------------------------------------------------------------------

int32_t caQueryValue(DbmsInfo* dbmsInfo, const char* statement, const char* value,
                     int32_t valueLength, char* output, int32_t outputMaxLength,
                     int32_t* outputLength) noexcept {
  // The array has one entry more than the maximum number of values, and those after the first stay
  // zeroed. The caller's value is bound to the statement's placeholder and never pasted into the
  // SQL text.
  DbmsBoundData bound[BOUND_DATA_MAXITEMS + 1] = {};
  bound[0] = DbmsBoundData{BOUND_DATA_STRING, value, valueLength};
  return dbmsPerformQuery(dbmsInfo, statement, output, outputMaxLength, outputLength, bound,
                          DBMS_CACHEDQUERY_NONE, DBMS_QUERY_NORMAL);
}

int32_t caQueryCheck(DbmsInfo* dbmsInfo, const char* statement, const char* value,
                     int32_t valueLength, DbmsCachedQuery cachedQuery) noexcept {
  DbmsBoundData bound[BOUND_DATA_MAXITEMS + 1] = {};
  bound[0] = DbmsBoundData{BOUND_DATA_STRING, value, valueLength};
  // Asks only whether a row exists: there is no output buffer, and the answer is the status, with
  // QUIL_ERROR_NOTFOUND for no match.
  return dbmsPerformQuery(dbmsInfo, statement, nullptr, 0, nullptr, bound, cachedQuery,
                          DBMS_QUERY_CHECK);
}

int32_t caUpdateWithID(DbmsInfo* dbmsInfo, const char* statement, const char* value,
                       int32_t valueLength, DbmsUpdateType updateType) noexcept {
  DbmsBoundData bound[BOUND_DATA_MAXITEMS + 1] = {};
  bound[0] = DbmsBoundData{BOUND_DATA_STRING, value, valueLength};
  return dbmsPerformUpdate(dbmsInfo, statement, bound, updateType);
}

int32_t caLogActionIs(DbmsInfo* dbmsInfo, const char* certID, int32_t certIDlength,
                      int32_t action, bool* matches) noexcept {
  *matches = false;
  if (action < QUIL_CERTACTION_CREATE || action > QUIL_CERTACTION_CLEANUP) return QUIL_ERROR_INTERNAL;
  // The action is compared by the database: drivers differ in how they hand a number back.
  char statement[80];
  // The number is range-checked above, so formatting it into the SQL is limited to known values.
  // The fixed part is 57 characters, which leaves ample room in the 80 bytes.
  std::snprintf(statement, sizeof(statement),
                "SELECT certID FROM certLog WHERE certID = ? AND action = %d",
                static_cast<int>(action));
  const int32_t status = caQueryCheck(dbmsInfo, statement, certID, certIDlength);
  // No matching row is an ordinary answer here, so the database's error details are cleared and
  // matches stays false.
  if (status == QUIL_ERROR_NOTFOUND) {
    resetErrorInfo(dbmsInfo);
    return QUIL_OK;
  }
  if (statusError(status)) return status;
  *matches = true;
  return QUIL_OK;
}

// The caller's buffer needs ENCODED_DBXKEYID_SIZE + 1 bytes. Any other length is refused, since
// callers pass that constant along as the ID's length instead of keeping a separate one.
int32_t caObjectID(int32_t handle, int32_t attribute, char* id) noexcept {
  int32_t length = 0;
  const int32_t status = getKeyID(id, ENCODED_DBXKEYID_SIZE + 1, &length, handle, attribute);
  if (statusError(status)) return status;
  if (length != ENCODED_DBXKEYID_SIZE) return QUIL_ERROR_INTERNAL;
  id[ENCODED_DBXKEYID_SIZE] = '\0';
  return QUIL_OK;
}

int32_t caDecodeRow(const DbmsInfo* dbmsInfo, const char* row, int32_t rowLength, uint8_t* data,
                    int32_t dataMaxLength, int32_t* dataLength) noexcept {
  *dataLength = 0;
  if (rowLength < 1) return QUIL_ERROR_BADDATA;
  // Stores with binary blobs return the raw bytes; the others hold base64 text. Whatever goes
  // wrong in decoding is reported as QUIL_ERROR_BADDATA.
  if (dbmsHasFlag(dbmsInfo, DBMS_FLAG_BINARYBLOBS)) {
    if (rowLength > dataMaxLength) return QUIL_ERROR_BADDATA;
    std::memcpy(data, row, static_cast<size_t>(rowLength));
    *dataLength = rowLength;
    return QUIL_OK;
  }
  const int32_t status =
      base64decode(data, dataMaxLength, dataLength, row, rowLength, BASE64_FORMAT_NONE);
  return statusError(status) ? QUIL_ERROR_BADDATA : QUIL_OK;
}

// On failure the handle becomes -1, which caDestroyObject ignores, so callers can clean up without
// testing whether creation worked.
int32_t caCreateCertObject(int32_t certType, int32_t* handle) noexcept {
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, certType);
  const int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                                         &createInfo, OBJTYPE_CERTIFICATE);
  *handle = statusOK(status) ? createInfo.objectHandle : -1;
  return status;
}

int32_t caSetNumeric(int32_t handle, int32_t attribute, int32_t value) noexcept {
  return krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &value, attribute);
}

// Gives up one reference to the object. Values below 2, including the -1 of a handle that was
// never filled, are skipped.
void caDestroyObject(int32_t handle) noexcept {
  if (handle >= 2) (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
}

int32_t caCompleteObject(int32_t handle, void* data, int32_t dataMaxLength,
                         int32_t* dataLength) noexcept {
  // The export comes first because it is what encodes the object; the immutable flag read
  // afterwards tells whether that happened.
  const int32_t status =
      extractCertData(handle, QUIL_ICERTFORMAT_DATA, data, dataMaxLength, dataLength);
  if (statusError(status)) return status;
  int32_t immutable = 0;
  if (statusOK(krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE), &immutable,
                               QUIL_ATTR_CERT_IMMUTABLE)) &&
      immutable != 0) {
    // Encoded by the export; the kernel now treats it as complete too.
    (void)caSetNumeric(handle, QUIL_IATTR_INITIALISED, QUIL_UNUSED);
  }
  return QUIL_OK;
}

// Passes no statement, just the abort. The result is dropped because callers are already dealing
// with an earlier failure.
void caAbort(DbmsInfo* dbmsInfo) noexcept {
  (void)dbmsPerformUpdate(dbmsInfo, nullptr, nullptr, DBMS_UPDATE_ABORT);
}

// ---- The PKI user behind an object -------------------------------------------------------------

int32_t caGetIssuingUser(DbmsInfo* dbmsInfo, int32_t* pkiUser, const char* certID,
                         int32_t certIDlength, ErrorInfo* errorInfo) noexcept {
  if (dbmsInfo == nullptr || pkiUser == nullptr || certID == nullptr ||
      certIDlength != ENCODED_DBXKEYID_SIZE || errorInfo == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  *pkiUser = -1;
  char current[MAX_ENCODED_CERT_SIZE + 1];
  std::memcpy(current, certID, ENCODED_DBXKEYID_SIZE);
  int32_t currentLength = ENCODED_DBXKEYID_SIZE;
  // The round limit ends the walk even if log rows refer to each other in a circle. If certificate
  // C names request R and R names user U, round 0 tests C and moves on to U, and round 1 finds U's
  // add-user row.
  for (int32_t round = 0; round < CA_MAX_ISSUING_ROUNDS; round++) {
    bool isUser = false;
    int32_t status =
        caLogActionIs(dbmsInfo, current, currentLength, QUIL_CERTACTION_ADD_USER, &isUser);
    if (statusError(status)) return status;
    if (isUser) {
      return getItemData(dbmsInfo, pkiUser, nullptr, KEYMGMT_ITEM_PKIUSER, QUIL_IKEYID_CERTID,
                         current, currentLength, 0, errorInfo);
    }
    // A certificate leads to its request, the request to the user who authorised it.
    for (int32_t step = 0; step < 2; step++) {
      char next[MAX_ENCODED_CERT_SIZE + 1];
      int32_t nextLength = 0;
      status = caQueryValue(dbmsInfo, "SELECT reqCertID FROM certLog WHERE certID = ?", current,
                            currentLength, next, sizeof(next), &nextLength);
      if (statusError(status)) return status;
      // An empty value means the chain stops before a user was reached, and a longer one can't be
      // an ID. Lengths are carried along because the copied text isn't terminated.
      if (nextLength < 1 || nextLength > ENCODED_DBXKEYID_SIZE) return QUIL_ERROR_INTERNAL;
      std::memcpy(current, next, static_cast<size_t>(nextLength));
      currentLength = nextLength;
    }
  }
  return QUIL_ERROR_OVERFLOW;
}

}  // namespace qv

// The read slots of a database keyset: single lookups, presence checks, chains built from the
// database by the issuer's name ID, and the rows of an application's query.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "certificates/certificates.h"
#include "keysets/ca.h"

namespace qv {
namespace {

// Fills the keyset's read slots with functions that check their arguments, turn a key ID into its
// text form and run the lookup through the database layer. getItemFunction chooses between a
// presence check, an indirect certificate import, an issuing-user lookup and a plain fetch. A
// query spans calls: setSpecialItemFunction starts it, getNextItemFunction without state returns
// its rows, and the query-active flag links the two. Chain reading goes through the same function
// but carries its position in stateInfo instead. Database errors are copied into the keyset's
// error information with a prefix naming the failed operation.
constexpr int32_t KEYID_TEXT_SIZE = 128;
constexpr int32_t CHAIN_IMPORT_FLAGS = 0x78;  // data only, certificate set, usage

// A caller may ask for an encryption key, a signature key or neither in particular, but asking for
// both at once is refused.
[[nodiscard]] bool usageFlagsValid(int32_t flags) noexcept {
  return flags >= 0 && flags < KEYMGMT_FLAG_LIMIT &&
         (flags & (KEYMGMT_FLAG_ENCRUSAGE | KEYMGMT_FLAG_SIGNUSAGE)) !=
             (KEYMGMT_FLAG_ENCRUSAGE | KEYMGMT_FLAG_SIGNUSAGE);
}

// An error text from handling the row is more specific, so it wins; the database's own error
// information is used only when rowError has no text. Success passes through without touching the
// keyset's error information.
[[nodiscard]] int32_t reportRead(KeysetInfo* keysetInfo, DbmsInfo* dbmsInfo, int32_t status,
                                 ErrorInfo* rowError) noexcept {
  if (statusOK(status)) return status;
  const ErrorInfo* detail = rowError->errorStringLength > 0 ? rowError : dbmsErrorInfo(dbmsInfo);
  return retExtErrFn(status, &keysetInfo->errorInfo, detail, "Certificate read operation failed: ");
}

// Fetches the item a key ID names and hands stateInfo to getItemData. In a chain read,
// getNextItemFunction later takes the value in stateInfo as the certificate to continue from.
[[nodiscard]] int32_t getFirstItemFunction(KeysetInfo* keysetInfo, int32_t* certHandle,
                                           int32_t* stateInfo, int32_t itemType,
                                           int32_t keyIDtype, const void* keyID,
                                           int32_t keyIDlength, int32_t flags) noexcept {
  DbmsInfo* dbmsInfo = dbmsInfoOf(keysetInfo);
  if (dbmsInfo == nullptr || certHandle == nullptr ||
      !(itemType == KEYMGMT_ITEM_NONE || itemType == KEYMGMT_ITEM_PUBLICKEY ||
        (itemType >= KEYMGMT_ITEM_REQUEST && itemType <= KEYMGMT_ITEM_REVOCATIONINFO)) ||
      keyIDtype < QUIL_KEYID_NAME || keyIDtype > QUIL_IKEYID_ISSUERANDSERIALNUMBER ||
      keyID == nullptr || keyIDlength < 2 || keyIDlength > MAX_KEYSET_NAME ||
      !usageFlagsValid(flags)) {
    return QUIL_ERROR_INTERNAL;
  }
  *certHandle = -1;
  char keyIDtext[KEYID_TEXT_SIZE];
  int32_t keyIDtextLength = 0;
  // A key ID that can't be converted is the caller's bad argument, so it is reported as such and
  // no query is sent.
  if (statusError(makeKeyID(keyIDtext, KEYID_TEXT_SIZE, &keyIDtextLength, keyIDtype, keyID,
                            keyIDlength))) {
    return QUIL_ARGERROR_STR1;
  }
  ErrorInfo rowError{};
  // A request for no particular type is treated as one for a certificate.
  const int32_t status = getItemData(dbmsInfo, certHandle, stateInfo,
                                     itemType == KEYMGMT_ITEM_NONE ? KEYMGMT_ITEM_PUBLICKEY : itemType,
                                     keyIDtype, keyIDtext, keyIDtextLength, flags, &rowError);
  return reportRead(keysetInfo, dbmsInfo, status, &rowError);
}

// Serves two kinds of reading, told apart by stateInfo: with it, the next certificate up a chain;
// without it, the next row of the running query.
[[nodiscard]] int32_t getNextItemFunction(KeysetInfo* keysetInfo, int32_t* certHandle,
                                          int32_t* stateInfo, int32_t flags) noexcept {
  DbmsInfo* dbmsInfo = dbmsInfoOf(keysetInfo);
  if (dbmsInfo == nullptr || certHandle == nullptr || !usageFlagsValid(flags)) {
    return QUIL_ERROR_INTERNAL;
  }
  *certHandle = -1;
  ErrorInfo rowError{};
  int32_t status;
  if (stateInfo != nullptr) {
    // The next link of a chain: the certificate whose subject is this one's issuer.
    const int32_t previous = *stateInfo;
    // The state must be a plausible object handle, since the issuer is read from that certificate.
    // A chain can't go on from a state left at -1.
    if (previous < 2 || previous >= MAX_NO_OBJECTS) return QUIL_ERROR_INTERNAL;
    char nameID[ENCODED_DBXKEYID_SIZE + 1];
    int32_t nameIDlength = 0;
    // The issuer's name ID of the previous certificate is searched for as a subject ID, which
    // moves one step towards the root.
    status = getKeyID(nameID, sizeof(nameID), &nameIDlength, previous, QUIL_IATTR_ISSUER);
    if (statusError(status)) return status;
    status = getItemData(dbmsInfo, certHandle, stateInfo, KEYMGMT_ITEM_PUBLICKEY,
                         QUIL_IKEYID_SUBJECTID, nameID, nameIDlength, flags, &rowError);
  } else {
    // Without a query started through setSpecialItemFunction there are no rows to fetch.
    if (!dbmsHasFlag(dbmsInfo, DBMS_FLAG_QUERYACTIVE)) return QUIL_ERROR_NOTINITED;
    status = getItemData(dbmsInfo, certHandle, nullptr, KEYMGMT_ITEM_NONE, 0, nullptr, 0, flags,
                         &rowError);
    // Running out of rows is the normal end of a query, so it is returned as it is, without an
    // error text.
    if (status == QUIL_ERROR_COMPLETE) return status;
  }
  return reportRead(keysetInfo, dbmsInfo, status, &rowError);
}

// Answers through the status alone: no result buffer is passed to the query and no object is
// created. Only the three ID types listed are accepted, and the raw ID must be 20 bytes.
[[nodiscard]] int32_t presenceCheck(KeysetInfo* keysetInfo, DbmsInfo* dbmsInfo, int32_t itemType,
                                    int32_t keyIDtype, const void* keyID,
                                    int32_t keyIDlength) noexcept {
  if (keyIDlength != 20 || (keyIDtype != QUIL_IKEYID_KEYID && keyIDtype != QUIL_IKEYID_CERTID &&
                            keyIDtype != QUIL_IKEYID_ISSUERID)) {
    return QUIL_ERROR_INTERNAL;
  }
  char keyIDtext[KEYID_TEXT_SIZE];
  int32_t keyIDtextLength = 0;
  int32_t status = makeKeyID(keyIDtext, KEYID_TEXT_SIZE, &keyIDtextLength, keyIDtype, keyID,
                             keyIDlength);
  if (statusError(status)) return status;
  char statement[MAX_SQL_QUERY_SIZE];
  // Only a table name and a column name chosen by code go into the text; the key ID itself is
  // bound.
  std::snprintf(statement, sizeof(statement), "SELECT certData FROM %s WHERE %s = ?",
                itemType == KEYMGMT_ITEM_PUBLICKEY ? "certificates" : "CRLs",
                getKeyName(keyIDtype));
  DbmsBoundData bound[BOUND_DATA_MAXITEMS + 1] = {};
  bound[0] = DbmsBoundData{BOUND_DATA_STRING, keyIDtext, keyIDtextLength};
  // The cached query names tell key types apart but not tables, so only certificate lookups by
  // certificate ID or issuer ID use them. CRL checks build a different statement and must not
  // share those names.
  const DbmsCachedQuery cached = itemType == KEYMGMT_ITEM_PUBLICKEY
                                     ? (keyIDtype == QUIL_IKEYID_CERTID   ? DBMS_CACHEDQUERY_CERTID
                                        : keyIDtype == QUIL_IKEYID_ISSUERID ? DBMS_CACHEDQUERY_ISSUERID
                                                                            : DBMS_CACHEDQUERY_NONE)
                                     : DBMS_CACHEDQUERY_NONE;
  status = dbmsPerformQuery(dbmsInfo, statement, nullptr, 0, nullptr, bound, cached,
                            DBMS_QUERY_CHECK);
  if (statusOK(status)) return QUIL_OK;
  return retExtErrFn(status, &keysetInfo->errorInfo, dbmsErrorInfo(dbmsInfo),
                     "Certificate presence-check operation failed: ");
}

// The order of the tests matters: a presence check has to be picked out before the branches that
// create an object. After a successful presence check the handle is still -1.
[[nodiscard]] int32_t getItemFunction(KeysetInfo* keysetInfo, int32_t* objectHandle,
                                      int32_t itemType, int32_t keyIDtype, const void* keyID,
                                      int32_t keyIDlength, void* auxInfo, int32_t* auxInfoLength,
                                      int32_t flags) noexcept {
  DbmsInfo* dbmsInfo = dbmsInfoOf(keysetInfo);
  if (dbmsInfo == nullptr || objectHandle == nullptr ||
      !(itemType == KEYMGMT_ITEM_PUBLICKEY ||
        (itemType >= KEYMGMT_ITEM_REQUEST && itemType <= KEYMGMT_ITEM_REVOCATIONINFO)) ||
      keyIDtype < QUIL_KEYID_NAME || keyIDtype > QUIL_IKEYID_ISSUERANDSERIALNUMBER ||
      keyID == nullptr || keyIDlength < 2 || keyIDlength > MAX_KEYSET_NAME || auxInfo != nullptr ||
      (auxInfoLength != nullptr && *auxInfoLength != 0) || !usageFlagsValid(flags)) {
    return QUIL_ERROR_INTERNAL;
  }
  *objectHandle = -1;
  if (itemType == KEYMGMT_ITEM_REVOCATIONINFO && keyIDtype == QUIL_IKEYID_CERTID &&
      !dbmsHasFlag(dbmsInfo, DBMS_FLAG_CERTSTORE_FIELDS)) {
    retExt(QUIL_ERROR_NOTFOUND, &keysetInfo->errorInfo,
           "Operation is only valid for certificate stores");
  }
  // For other item types the check-only flag isn't handled here; on the plain fetch at the end it
  // is passed on with the other flags.
  if ((itemType == KEYMGMT_ITEM_PUBLICKEY || itemType == KEYMGMT_ITEM_REVOCATIONINFO) &&
      (flags & KEYMGMT_FLAG_CHECKONLY) != 0) {
    return presenceCheck(keysetInfo, dbmsInfo, itemType, keyIDtype, keyID, keyIDlength);
  }
  if (itemType == KEYMGMT_ITEM_PUBLICKEY) {
    // The import is given the keyset's own handle and the key ID in its original form, not the
    // converted text. Flag bits outside the mask are dropped.
    return iQuilImportCertIndirect(objectHandle, keysetInfo->objectHandle, keyIDtype, keyID,
                                   keyIDlength, flags & CHAIN_IMPORT_FLAGS);
  }
  // Here the key ID names a certificate, and what is returned is the user it was issued to. That
  // is why only a certificate ID is accepted and the keyset has to be a certificate store.
  if (itemType == KEYMGMT_ITEM_PKIUSER && (flags & KEYMGMT_FLAG_ISSUINGUSER) != 0) {
    if (keyIDtype != QUIL_IKEYID_CERTID || !dbmsHasFlag(dbmsInfo, DBMS_FLAG_CERTSTORE)) {
      retExt(QUIL_ERROR_NOTFOUND, &keysetInfo->errorInfo,
             "Operation is only valid for certificate stores");
    }
    char certID[KEYID_TEXT_SIZE];
    int32_t certIDlength = 0;
    if (statusError(makeKeyID(certID, KEYID_TEXT_SIZE, &certIDlength, keyIDtype, keyID,
                              keyIDlength))) {
      return QUIL_ARGERROR_STR1;
    }
    ErrorInfo userError{};
    const int32_t status =
        caGetIssuingUser(dbmsInfo, objectHandle, certID, certIDlength, &userError);
    return reportRead(keysetInfo, dbmsInfo, status, &userError);
  }
  // A single fetch has no successor, so the state is a throwaway local. The issuing-user flag is
  // removed because it only has meaning in the branch above.
  int32_t state = -1;
  return getFirstItemFunction(keysetInfo, objectHandle, &state, itemType, keyIDtype, keyID,
                              keyIDlength, flags & ~KEYMGMT_FLAG_ISSUINGUSER);
}

[[nodiscard]] int32_t setSpecialItemFunction(KeysetInfo* keysetInfo, int32_t attribute,
                                             const void* data, int32_t dataLength) noexcept {
  DbmsInfo* dbmsInfo = dbmsInfoOf(keysetInfo);
  if (dbmsInfo == nullptr || data == nullptr ||
      (attribute != QUIL_ATTR_KEYSET_QUERY && attribute != QUIL_ATTR_KEYSET_QUERY_REQUESTS)) {
    return QUIL_ERROR_INTERNAL;
  }
  if (dataLength < 6 || dataLength > MAX_QUERY_TEXT) {
    retExtArg(QUIL_ARGERROR_STR1, &keysetInfo->errorInfo,
              "Invalid query length, should be from 6...%d characters", MAX_QUERY_TEXT);
  }
  const auto* text = static_cast<const char*>(data);
  // The text counts as a cancel only when it is the whole input, in any case; it is compared by
  // length, with no need for a terminator. Cancelling when no query is active gives
  // QUIL_ERROR_NOTINITED.
  if (dataLength == 6 && strncasecmp(text, "cancel", 6) == 0) {
    if (!dbmsHasFlag(dbmsInfo, DBMS_FLAG_QUERYACTIVE)) return QUIL_ERROR_NOTINITED;
    const int32_t status =
        dbmsStaticQuery(dbmsInfo, nullptr, DBMS_CACHEDQUERY_NONE, DBMS_QUERY_CANCEL);
    if (statusOK(status)) return QUIL_OK;
    return retExtErrFn(status, &keysetInfo->errorInfo, dbmsErrorInfo(dbmsInfo),
                       "Certificate query cancel operation failed: ");
  }
  if (dbmsHasFlag(dbmsInfo, DBMS_FLAG_UPDATEACTIVE | DBMS_FLAG_QUERYACTIVE)) {
    return QUIL_ERROR_INTERNAL;
  }
  // The attribute alone decides which table is searched; the condition has no say in it.
  const char* prefix = attribute == QUIL_ATTR_KEYSET_QUERY
                           ? "SELECT certData FROM certificates WHERE "
                           : "SELECT certData FROM certRequests WHERE ";
  // The prefix is copied without its terminator and the condition is written straight after it.
  // Both prefixes are 40 characters, which leaves 216 bytes, or 215 characters and the terminator.
  // $CN='Ann' adds "CN = ?", making 46 characters in all.
  char statement[256];
  const int32_t prefixLength = static_cast<int32_t>(std::strlen(prefix));
  std::memcpy(statement, prefix, static_cast<size_t>(prefixLength));
  DbmsQueryValues values;
  int32_t conditionLength = 0;
  int32_t status = dbmsFormatQuery(statement + prefixLength,
                                   static_cast<int32_t>(sizeof(statement)) - prefixLength,
                                   &conditionLength, text, dataLength, &values);
  if (statusError(status)) {
    retExtArg(QUIL_ARGERROR_STR1, &keysetInfo->errorInfo, "Invalid query format");
  }
  // This only starts the query. The bound entries point into values, which is why it has to stay
  // in scope across the call.
  status = dbmsPerformQuery(dbmsInfo, statement, nullptr, 0, nullptr, values.bound,
                            DBMS_CACHEDQUERY_NONE, DBMS_QUERY_START);
  if (statusOK(status)) return QUIL_OK;
  return retExtErrFn(status, &keysetInfo->errorInfo, dbmsErrorInfo(dbmsInfo),
                     "Certificate query operation failed: ");
}

}  // namespace

// Other keyset types are left untouched, so calling this for them does nothing.
void initDBMSread(KeysetInfo* keysetInfo) noexcept {
  if (keysetInfo->type != KEYSET_DBMS) return;
  keysetInfo->getItemFunction.set(getItemFunction);
  keysetInfo->getFirstItemFunction.set(getFirstItemFunction);
  keysetInfo->getNextItemFunction.set(getNextItemFunction);
  keysetInfo->setSpecialItemFunction.set(setSpecialItemFunction);
}

}  // namespace qv

// Turning stored rows back into objects: the lookup statement of an item, candidate rows
// filtered by key usage, and the check that what came back is what was asked for.
#include <cstdio>
#include <cstring>

#include "certificates/cert.h"
#include "certificates/certificates.h"
#include "encodings/encodings.h"
#include "keysets/ca.h"

namespace qv {
namespace {

// At least one bit in common with the mask is enough for a match. A keyUsage of 0x05 passes both
// masks (0x05 & 0x04 = 4, 0x05 & 0x03 = 1), while 0x20 passes neither.
constexpr int32_t USAGE_MASK_ENCRYPT = 0x04;  // keyEncipherment
constexpr int32_t USAGE_MASK_SIGN = 0x03;     // digitalSignature, nonRepudiation
constexpr int32_t MIN_OBJECT_SIZE = 16;

// The text ends after WHERE so that getItemData can append the column test. Certificate requests
// and revocation requests share one table. KEYMGMT_ITEM_NONE gets nullptr, which is how a keyed
// lookup without an item type is refused.
[[nodiscard]] const char* tableQuery(int32_t itemType) noexcept {
  switch (itemType) {
    case KEYMGMT_ITEM_PUBLICKEY:
      return "SELECT certData FROM certificates WHERE ";
    case KEYMGMT_ITEM_REQUEST:
    case KEYMGMT_ITEM_REVREQUEST:
      return "SELECT certData FROM certRequests WHERE ";
    case KEYMGMT_ITEM_PKIUSER:
      return "SELECT certData FROM pkiUsers WHERE ";
    case KEYMGMT_ITEM_REVOCATIONINFO:
      return "SELECT certData FROM CRLs WHERE ";
    default:
      return nullptr;
  }
}

// Tells the kernel what kind of object to build from the stored bytes. Certificates take the
// default branch, and so do general queries, because getItemData passes KEYMGMT_ITEM_PUBLICKEY for
// them.
[[nodiscard]] int32_t recreateType(int32_t itemType) noexcept {
  switch (itemType) {
    case KEYMGMT_ITEM_REQUEST:
      return QUIL_CERTTYPE_NONE;
    case KEYMGMT_ITEM_REVREQUEST:
      return QUIL_CERTTYPE_REVOCATION_REQUEST;
    case KEYMGMT_ITEM_PKIUSER:
      return QUIL_CERTTYPE_PKIUSER;
    case KEYMGMT_ITEM_REVOCATIONINFO:
      return QUIL_ICERTTYPE_REVINFO;
    default:
      return QUIL_CERTTYPE_CERTIFICATE;
  }
}

// A cached slot stands for one fixed statement text. The same ID column on another table gives
// different SQL, so anything but a certificate lookup goes uncached, and so does an ID type
// without a slot of its own.
[[nodiscard]] DbmsCachedQuery cachedQueryType(int32_t itemType, int32_t keyIDtype) noexcept {
  if (itemType != KEYMGMT_ITEM_PUBLICKEY) return DBMS_CACHEDQUERY_NONE;
  switch (keyIDtype) {
    case QUIL_IKEYID_CERTID:
      return DBMS_CACHEDQUERY_CERTID;
    case QUIL_IKEYID_ISSUERID:
      return DBMS_CACHEDQUERY_ISSUERID;
    case QUIL_IKEYID_SUBJECTID:
      return DBMS_CACHEDQUERY_NAMEID;
    case QUIL_KEYID_URI:
      return DBMS_CACHEDQUERY_EMAIL;
    default:
      return DBMS_CACHEDQUERY_NONE;
  }
}

// A negative handle means no object was created, so there is no reference to drop.
void destroyObject(int32_t handle) noexcept {
  if (handle >= 0) (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
}

// A row's stored bytes: binary, or base64 text decoded into the buffer.
[[nodiscard]] int32_t decodeRow(const DbmsInfo* dbmsInfo, const char* row, int32_t rowLength,
                                uint8_t* object, int32_t* objectLength,
                                ErrorInfo* errorInfo) noexcept {
  // The flag is set in dbmsOpenDatabase from the features the back end reports. Without it the row
  // is base64 text, four characters for every three bytes, and has to be decoded before its first
  // byte means anything.
  if (dbmsHasFlag(dbmsInfo, DBMS_FLAG_BINARYBLOBS)) {
    if (rowLength < MIN_OBJECT_SIZE || rowLength > MAX_CERT_SIZE) {
      retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid certificate data length %d in database",
             rowLength);
    }
    // The range check above has to come first, because the destination holds MAX_CERT_SIZE bytes.
    std::memcpy(object, row, static_cast<size_t>(rowLength));
    *objectLength = rowLength;
    return QUIL_OK;
  }
  int32_t length = 0;
  const int32_t status = base64decode(object, MAX_CERT_SIZE, &length, row, rowLength,
                                      BASE64_FORMAT_NONE);
  if (statusError(status)) {
    retExt(QUIL_ERROR_BADDATA, errorInfo,
           "Couldn't decode certificate from stored encoded certificate data");
  }
  // This checks the decoded length, so both storage forms obey the same limits on object size.
  if (length < MIN_OBJECT_SIZE || length > MAX_CERT_SIZE) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid certificate data length %d in database", length);
  }
  *objectLength = length;
  return QUIL_OK;
}

// Sends the encoded object to the system device, which creates the certificate object. On failure
// the handle becomes -1, so a caller never sees a stale handle from an earlier row.
[[nodiscard]] int32_t recreateObject(int32_t* handle, int32_t itemType, const uint8_t* object,
                                     int32_t objectLength) noexcept {
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, recreateType(itemType));
  createInfo.strArg1 = object;
  createInfo.strArgLen1 = objectLength;
  const int32_t status =
      krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT_INDIRECT),
                      &createInfo, OBJTYPE_CERTIFICATE);
  *handle = statusOK(status) ? createInfo.objectHandle : -1;
  return status;
}

// No keyUsage extension allows every use.
[[nodiscard]] bool usageMatches(int32_t handle, int32_t flags) noexcept {
  int32_t keyUsage = 0;
  const int32_t status = krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE), &keyUsage,
                                         QUIL_ATTR_EXT_KEYUSAGE);
  // Only a missing extension counts as permission. Any other failure to read the attribute rejects
  // the row.
  if (statusError(status)) return status == QUIL_ERROR_NOTFOUND;
  // If both usage flags are set, encryption decides and the signature mask isn't looked at.
  const int32_t mask = (flags & KEYMGMT_FLAG_ENCRUSAGE) != 0 ? USAGE_MASK_ENCRYPT : USAGE_MASK_SIGN;
  return (keyUsage & mask) != 0;
}

// Compares the object with the ID it was looked up by, using the object's own contents and not the
// row's ID columns. Key IDs are compared in encoded form, names and URIs are passed on as they
// are, and the other ID types are decoded to binary first.
[[nodiscard]] int32_t verifyFetched(int32_t handle, int32_t itemType, int32_t keyIDtype,
                                    const void* keyID, int32_t keyIDlength) noexcept {
  if (keyIDtype == QUIL_IKEYID_KEYID &&
      (itemType == KEYMGMT_ITEM_PUBLICKEY || itemType == KEYMGMT_ITEM_PKIUSER)) {
    // A PKI user's key ID comes from its user ID; a certificate carries its own.
    char ownID[ENCODED_DBXKEYID_SIZE + 1];
    int32_t ownLength = 0;
    const int32_t status = itemType == KEYMGMT_ITEM_PKIUSER
                               ? getPkiUserKeyID(ownID, sizeof(ownID), &ownLength, handle)
                               : getCertKeyID(ownID, sizeof(ownID), &ownLength, handle);
    if (statusError(status)) return status;
    // The lengths are compared first, so memcmp never reads past the end of the caller's ID.
    return (ownLength == keyIDlength && std::memcmp(ownID, keyID, static_cast<size_t>(ownLength)) == 0)
               ? QUIL_OK
               : QUIL_ERROR_INVALID;
  }
  if (keyIDtype == QUIL_KEYID_NAME || keyIDtype == QUIL_KEYID_URI) {
    return iQuilVerifyID(handle, keyIDtype, keyID, keyIDlength);
  }
  uint8_t idBytes[DBXKEYID_SIZE + 8];
  int32_t idLength = 0;
  // The ID has to be exactly as long as the CHAR(22) columns hold. 22 base64 characters carry 132
  // bits, which is 16 whole bytes with 4 bits left over.
  if (keyIDlength != ENCODED_DBXKEYID_SIZE ||
      statusError(base64decode(idBytes, sizeof(idBytes), &idLength, static_cast<const char*>(keyID),
                               keyIDlength, BASE64_FORMAT_NONE)) ||
      idLength != DBXKEYID_SIZE) {
    return QUIL_ERROR_INVALID;
  }
  return iQuilVerifyID(handle, keyIDtype, idBytes, idLength);
}

}  // namespace

// Fetches one object, either by key ID or, when itemType is KEYMGMT_ITEM_NONE and keyID is null,
// as the next row of a query that is already running. The keyID must be in the form the column
// stores, since it is bound as it stands. Both output handles are -1 until the object has passed
// every check, and on success both receive the same handle.
int32_t getItemData(DbmsInfo* dbmsInfo, int32_t* objectHandle, int32_t* stateHandle,
                    int32_t itemType, int32_t keyIDtype, const void* keyID, int32_t keyIDlength,
                    int32_t flags, ErrorInfo* errorInfo) noexcept {
  const bool isGeneralQuery = itemType == KEYMGMT_ITEM_NONE && keyID == nullptr;
  if (dbmsInfo == nullptr || objectHandle == nullptr || errorInfo == nullptr || flags < 0 ||
      flags >= KEYMGMT_FLAG_LIMIT) {
    return QUIL_ERROR_INTERNAL;
  }
  *objectHandle = -1;
  if (stateHandle != nullptr) *stateHandle = -1;
  // A usage request may have to look at several rows. Examining stays true only while more rows
  // can be fetched to replace one that is skipped.
  const bool usageFilter = (flags & (KEYMGMT_FLAG_ENCRUSAGE | KEYMGMT_FLAG_SIGNUSAGE)) != 0;
  bool examining = usageFilter;
  char statement[MAX_SQL_QUERY_SIZE];
  DbmsBoundData bound[BOUND_DATA_MAXITEMS + 1] = {};
  DbmsCachedQuery cachedQuery = DBMS_CACHEDQUERY_NONE;
  DbmsQueryType firstQuery = DBMS_QUERY_CONTINUE;
  if (!isGeneralQuery) {
    const char* prefix = tableQuery(itemType);
    const char* column = getKeyName(keyIDtype);
    if (prefix == nullptr || column == nullptr || keyID == nullptr || keyIDlength < 2 ||
        keyIDlength > MAX_KEYSET_NAME) {
      return QUIL_ERROR_INTERNAL;
    }
    const auto* idText = static_cast<const char*>(keyID);
    // addCert overwrites the first two characters of an incomplete row's IDs with these pairs.
    // Refusing them here keeps a caller from naming such a row directly. The length check above
    // guarantees that both characters exist.
    if ((idText[0] == '-' && idText[1] == '-') || (idText[0] == '#' && idText[1] == '#')) {
      retExt(QUIL_ERROR_NOTFOUND, errorInfo, "No data found");
    }
    // Only the column name from getKeyName goes into the SQL text. The ID value itself is bound to
    // the placeholder.
    std::snprintf(statement, sizeof(statement), "%s%s = ?", prefix, column);
    bound[0] = DbmsBoundData{BOUND_DATA_STRING, keyID, keyIDlength};
    cachedQuery = cachedQueryType(itemType, keyIDtype);
    // certID and issuerID have unique indexes on certificates, so one row is all there can be and
    // a plain query is enough. Other IDs, such as an email address shared by a signing and an
    // encryption certificate, need a query that can be continued.
    if (usageFilter && keyIDtype != QUIL_IKEYID_CERTID && keyIDtype != QUIL_IKEYID_ISSUERID) {
      // A session runs one multi-row query at a time, so a second one can't start until the first
      // is cancelled.
      if (dbmsHasFlag(dbmsInfo, DBMS_FLAG_QUERYACTIVE)) return QUIL_ERROR_INITED;
      firstQuery = DBMS_QUERY_START;
    } else {
      firstQuery = DBMS_QUERY_NORMAL;
      examining = false;
    }
  } else if (!dbmsHasFlag(dbmsInfo, DBMS_FLAG_QUERYACTIVE)) {
    return QUIL_ERROR_NOTINITED;
  }
  const bool ownQuery = firstQuery == DBMS_QUERY_START;
  char row[MAX_ENCODED_CERT_SIZE + 1];
  uint8_t object[MAX_CERT_SIZE];
  int32_t status = QUIL_ERROR_NOTFOUND;
  int32_t handle = -1;
  int32_t rowCount = 0;
  // Each pass fetches one row and either accepts it, skips it or stops. The limit keeps a long run
  // of unsuitable rows from holding the caller forever.
  for (; rowCount < MAX_QUERY_RESULTS; rowCount++) {
    int32_t rowLength = 0;
    const int32_t rowSize = dbmsHasFlag(dbmsInfo, DBMS_FLAG_BINARYBLOBS)
                                ? MAX_CERT_SIZE
                                : MAX_ENCODED_CERT_SIZE + 1;
    // Only the first pass of a keyed lookup sends the statement. Later passes, and every pass of a
    // general query, ask the open query for its next row without any SQL.
    if (rowCount == 0 && firstQuery != DBMS_QUERY_CONTINUE) {
      status = dbmsPerformQuery(dbmsInfo, statement, row, rowSize, &rowLength, bound, cachedQuery,
                                firstQuery);
    } else {
      status = dbmsPerformQuery(dbmsInfo, nullptr, row, rowSize, &rowLength, nullptr, cachedQuery,
                                DBMS_QUERY_CONTINUE);
    }
    // Running out of rows while searching means that nothing matched. A general query without a
    // usage filter keeps the completion status, so its caller can tell the end of the results from
    // a failure.
    if (status == QUIL_ERROR_COMPLETE && (examining || ownQuery)) status = QUIL_ERROR_NOTFOUND;
    if (statusError(status)) {
      if (status == QUIL_ERROR_NOTFOUND || status == QUIL_ERROR_COMPLETE) {
        copyErrorInfo(errorInfo, dbmsErrorInfo(dbmsInfo));
      }
      break;
    }
    int32_t objectLength = 0;
    status = decodeRow(dbmsInfo, row, rowLength, object, &objectLength, errorInfo);
    if (statusError(status)) break;
    // addCert stores this byte at the start of incomplete rows. A DER certificate starts with the
    // SEQUENCE tag 0x30, so a finished one can't be mistaken for it.
    if (object[0] == 0xFF) {
      // A row still being issued or renewed.
      status = QUIL_ERROR_NOTFOUND;
      if (examining) continue;
      break;
    }
    status = recreateObject(&handle, isGeneralQuery ? KEYMGMT_ITEM_PUBLICKEY : itemType, object,
                            objectLength);
    if (statusError(status)) {
      status = retExtFn(status, errorInfo,
                        isGeneralQuery
                            ? "Couldn't recreate certificate from stored certificate data, since "
                              "this was a general database query what was fetched may not have "
                              "been a certificate"
                            : "Couldn't recreate certificate from stored certificate data");
      break;
    }
    // Without a usage filter the first complete row is the answer. With one, an unsuitable object
    // is destroyed before the next fetch, or its handle would be lost.
    if (!usageFilter || usageMatches(handle, flags)) break;
    destroyObject(handle);
    handle = -1;
    status = QUIL_ERROR_NOTFOUND;
  }
  std::memset(object, 0, sizeof(object));
  // The query stays active even after its last row, until it is cancelled. One started here is
  // cancelled whatever the outcome, while a caller's general query is ended only when the filter
  // found its match.
  if (usageFilter && dbmsHasFlag(dbmsInfo, DBMS_FLAG_QUERYACTIVE) && (ownQuery || statusOK(status))) {
    (void)dbmsStaticQuery(dbmsInfo, nullptr, cachedQuery, DBMS_QUERY_CANCEL);
  }
  // A break leaves rowCount below the limit, so this is reached only when every pass was used up
  // without a result.
  if (rowCount >= MAX_QUERY_RESULTS) {
    retExt(QUIL_ERROR_NOTFOUND, errorInfo,
           "Couldn't find matching certificate after processing %d items", MAX_QUERY_RESULTS);
  }
  if (statusError(status)) {
    if (errorInfo->errorStringLength == 0) copyErrorInfo(errorInfo, dbmsErrorInfo(dbmsInfo));
    return status;
  }
  // A general query names no ID, so there is nothing to compare its result with.
  if (!isGeneralQuery) {
    status = verifyFetched(handle, itemType, keyIDtype, keyID, keyIDlength);
    if (statusError(status)) {
      destroyObject(handle);
      retExt(status == QUIL_ERROR_INVALID ? QUIL_ERROR_INVALID : status, errorInfo,
             "Certificate fetched for ID type %s doesn't actually correspond to the given ID",
             getKeyIDName(keyIDtype));
    }
  }
  *objectHandle = handle;
  if (stateHandle != nullptr) *stateHandle = handle;
  return QUIL_OK;
}

}  // namespace qv

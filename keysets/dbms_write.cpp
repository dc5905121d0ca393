// The write slots of a database keyset and the row writers: certificates with their name and ID
// columns, CRL entries, and deletion by any key ID.
#include <cstdio>
#include <cstring>

#include "certificates/certificates.h"
#include "keysets/ca.h"

namespace qv {
namespace {

constexpr int32_t NAME_BUFFER_SIZE = 256;
// Upper limits for the cursor loop in setItemFunction, which ends with an error when it reaches
// them.
constexpr int32_t MAX_CHAIN_CERTS = FAILSAFE_ITERATIONS_SMALL;
constexpr int32_t MAX_CRL_ENTRIES = 10000;  // what the CRL reader accepts

// The text is meaningful only when length is above zero. readNameFields sets the lengths first and
// leaves the text of absent fields unset.
struct NameField {
  char text[NAME_BUFFER_SIZE];
  int32_t length;
};

[[nodiscard]] int32_t setNumeric(int32_t handle, int32_t attribute, int32_t value) noexcept {
  return krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &value, attribute);
}

// A text attribute cut to maxLength; absent is empty.
[[nodiscard]] int32_t readName(int32_t handle, int32_t attribute, NameField* field,
                               int32_t maxLength) noexcept {
  MessageData msgData;
  // One byte is held back for the terminator written below.
  setMessageData(&msgData, field->text, NAME_BUFFER_SIZE - 1);
  field->length = 0;
  const int32_t status =
      krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData, attribute);
  if (status == QUIL_ERROR_NOTFOUND) return QUIL_OK;
  if (statusError(status)) return status;
  // Longer values are cut and not refused, so the columns are for searching only. The complete
  // name is still in certData.
  field->length = msgData.length > maxLength ? maxLength : msgData.length;
  field->text[field->length] = '\0';
  return QUIL_OK;
}

// Binds an empty field as a null pointer of length zero. Otherwise the entry points into the
// field, so the fields must stay alive until the update has run.
void bindText(DbmsBoundData* bound, const NameField& field) noexcept {
  *bound = field.length > 0 ? DbmsBoundData{BOUND_DATA_STRING, field.text, field.length}
                            : DbmsBoundData{BOUND_DATA_STRING, nullptr, 0};
}

// C, SP, L, O, OU, CN of the subject, then the first alternative name as email.
[[nodiscard]] int32_t readNameFields(int32_t certHandle, NameField* fields, bool withEmail) noexcept {
  // The order is that of the leading columns in certificates, pkiUsers and certRequests. Changing
  // it would put values in the wrong columns without any error.
  static constexpr int32_t kAttributes[] = {
      QUIL_ATTR_DN_COUNTRYNAME,      QUIL_ATTR_DN_STATEORPROVINCENAME,
      QUIL_ATTR_DN_LOCALITYNAME,     QUIL_ATTR_DN_ORGANIZATIONNAME,
      QUIL_ATTR_DN_ORGANIZATIONALUNITNAME, QUIL_IATTR_HOLDERNAME};
  // Callers bind all seven fields whatever was found, so each needs a valid length even when the
  // subject name or the email is never read.
  for (NameField* field = fields; field < fields + 7; field++) field->length = 0;
  // Selects the subject name as the current one, so that the attributes below are read from it. A
  // certificate without a subject name is accepted and gives empty fields.
  int32_t status = setNumeric(certHandle, QUIL_ATTR_GEN_CURRENT, QUIL_ATTR_CERT_SUBJECTNAME);
  if (statusOK(status)) {
    for (int32_t i = 0; i < 6 && statusOK(status); i++) {
      // The country column is CHAR(2), so the first field is cut to two characters and the others
      // to the common name size.
      status = readName(certHandle, kAttributes[i], &fields[i], i == 0 ? 2 : DBMS_NAME_PART_SIZE);
    }
  } else if (status == QUIL_ERROR_NOTFOUND) {
    status = QUIL_OK;
  }
  if (statusError(status) || !withEmail) return status;
  // The selection moves to the alternative name, so the subject fields have to be read before
  // this.
  status = setNumeric(certHandle, QUIL_ATTR_GEN_CURRENT, QUIL_ATTR_EXT_SUBJECTALTNAME);
  if (status == QUIL_ERROR_NOTFOUND) return QUIL_OK;
  if (statusError(status)) return status;
  static constexpr int32_t kAltNames[] = {QUIL_ATTR_DN_RFC822NAME,
                                          QUIL_ATTR_DN_UNIFORMRESOURCEIDENTIFIER,
                                          QUIL_ATTR_DN_DNSNAME};
  // An email address is preferred, then a URI, then a DNS name. A certificate with both a URI and
  // a DNS name is stored under the URI.
  for (const int32_t attribute : kAltNames) {
    status = readName(certHandle, attribute, &fields[6], DBMS_NAME_PART_SIZE);
    if (statusError(status)) return status;
    if (fields[6].length > 0) break;
  }
  for (int32_t i = 0; i < fields[6].length; i++) {
    const char ch = fields[6].text[i];
    if (ch >= 'A' && ch <= 'Z') fields[6].text[i] = static_cast<char>(ch + 32);
  }
  return QUIL_OK;
}

// Overwrites the first two characters and keeps the length. Neither marker is in the base64
// alphabet, so a marked ID can't equal a real one.
void markPartial(char* id, int32_t addType) noexcept {
  const char marker = addType == 2 ? '-' : '#';
  id[0] = marker;
  id[1] = marker;
}

// Passes success through and otherwise adds the back end's message to the caller's error. The
// status itself is handed on, which lets setItemFunction recognise a duplicate.
[[nodiscard]] int32_t reportAdd(int32_t status, DbmsInfo* dbmsInfo, ErrorInfo* errorInfo,
                                const char* text) noexcept {
  if (statusOK(status)) return status;
  return retExtErrFn(status, errorInfo, dbmsErrorInfo(dbmsInfo), "%s", text);
}

// Stores whatever the handle holds. A certificate store takes only requests and PKI users and
// passes them to the CA routines. A plain keyset takes certificates, chains and CRLs, and writes
// one row for each certificate or CRL entry.
[[nodiscard]] int32_t setItemFunction(KeysetInfo* keysetInfo, int32_t certHandle,
                                      int32_t itemType, const void* auxInfo, int32_t auxInfoLength,
                                      int32_t flags) noexcept {
  DbmsInfo* dbmsInfo = dbmsInfoOf(keysetInfo);
  if (dbmsInfo == nullptr || certHandle < 2 || certHandle >= MAX_NO_OBJECTS ||
      auxInfo != nullptr || auxInfoLength != 0 || flags < 0 || flags >= KEYMGMT_FLAG_LIMIT) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t certType = 0;
  if (statusError(krnlSendMessage(certHandle, internalMessage(MSG_GET_ATTRIBUTE), &certType,
                                  QUIL_ATTR_CERT_CERTTYPE))) {
    return QUIL_ARGERROR_NUM1;
  }
  if (dbmsHasFlag(dbmsInfo, DBMS_FLAG_CERTSTORE)) {
    if (certType != QUIL_CERTTYPE_PKCS10_REQUEST && certType != QUIL_CERTTYPE_CRMF_REQUEST &&
        certType != QUIL_CERTTYPE_REVOCATION_REQUEST && certType != QUIL_CERTTYPE_PKIUSER) {
      retExtArg(QUIL_ARGERROR_NUM1, &keysetInfo->errorInfo,
                "Invalid item type for CA certificate store");
    }
    // The item type named by the caller has to agree with the type read from the object. A pair
    // that doesn't match falls through to the internal error.
    if (itemType == KEYMGMT_ITEM_PKIUSER && certType == QUIL_CERTTYPE_PKIUSER) {
      return caAddPKIUser(dbmsInfo, certHandle, &keysetInfo->errorInfo);
    }
    const bool isRevocation = certType == QUIL_CERTTYPE_REVOCATION_REQUEST;
    if ((itemType == KEYMGMT_ITEM_REQUEST && certType != QUIL_CERTTYPE_PKIUSER) ||
        (itemType == KEYMGMT_ITEM_REVREQUEST && isRevocation)) {
      return caAddCertRequest(dbmsInfo, certHandle, certType, (flags & KEYMGMT_FLAG_UPDATE) != 0,
                              (flags & KEYMGMT_FLAG_INITIALOP) != 0, &keysetInfo->errorInfo);
    }
    return QUIL_ERROR_INTERNAL;
  }
  const bool isCRL = certType == QUIL_CERTTYPE_CRL;
  if ((certType != QUIL_CERTTYPE_CERTIFICATE && certType != QUIL_CERTTYPE_CERTCHAIN && !isCRL) ||
      (itemType != KEYMGMT_ITEM_PUBLICKEY && itemType != KEYMGMT_ITEM_REVOCATIONINFO)) {
    retExtArg(QUIL_ARGERROR_NUM1, &keysetInfo->errorInfo,
              "Item being added must be a CRL or certificate");
  }
  // The object is locked because the loop moves its cursor from one item to the next, and a second
  // user moving the same cursor could make it skip or repeat items.
  int32_t status = setNumeric(certHandle, QUIL_IATTR_LOCKED, TRUE_WORD);
  if (statusError(status)) return status;
  status = setNumeric(certHandle, QUIL_ATTR_CERT_CERTCURSOR, QUIL_CURSOR_FIRST);
  if (statusError(status)) {
    (void)setNumeric(certHandle, QUIL_IATTR_LOCKED, FALSE_WORD);
    return status;
  }
  const int32_t bound = isCRL ? MAX_CRL_ENTRIES : MAX_CHAIN_CERTS;
  bool added = false;
  int32_t i = 0;
  // Each pass writes the item under the cursor as an update of its own, so rows written before a
  // later failure stay in the database.
  for (; i < bound; i++) {
    status = isCRL ? addCRL(dbmsInfo, certHandle, QUIL_UNUSED, DBMS_UPDATE_NORMAL,
                            &keysetInfo->errorInfo)
                   : addCert(dbmsInfo, certHandle, QUIL_CERTTYPE_CERTIFICATE, 1,
                             DBMS_UPDATE_NORMAL, &keysetInfo->errorInfo);
    if (statusOK(status)) added = true;
    // An item that is already present isn't an error, because a chain often shares its upper
    // certificates with one stored earlier. Any other failure ends the loop with its status kept.
    if (statusError(status) && status != QUIL_ERROR_DUPLICATE) break;
    status = QUIL_OK;
    // Being unable to move on is how the end of the chain or CRL shows itself. The status was set
    // to OK just before, so this counts as a normal finish.
    if (statusError(setNumeric(certHandle, QUIL_ATTR_CERT_CERTCURSOR, QUIL_CURSOR_NEXT))) break;
  }
  (void)setNumeric(certHandle, QUIL_IATTR_LOCKED, FALSE_WORD);
  if (i >= bound) return QUIL_ERROR_INTERNAL;
  if (statusError(status)) return status;
  // Adding a chain of three certificates when two are already stored succeeds. Only when all three
  // are present does the caller see a duplicate error.
  if (!added) {
    retExt(QUIL_ERROR_DUPLICATE, &keysetInfo->errorInfo,
           "No new %s were found to add to the certificate store",
           isCRL ? "CRL entries" : "certificates");
  }
  return QUIL_OK;
}

// Deletes certificates from a plain keyset and PKI users from a store. Other item types are
// refused here.
[[nodiscard]] int32_t deleteItemFunction(KeysetInfo* keysetInfo, int32_t itemType,
                                         int32_t keyIDtype, const void* keyID,
                                         int32_t keyIDlength) noexcept {
  DbmsInfo* dbmsInfo = dbmsInfoOf(keysetInfo);
  // The null test comes first because the flag is read before dbmsInfo is validated below.
  const bool isStore = dbmsInfo != nullptr && dbmsHasFlag(dbmsInfo, DBMS_FLAG_CERTSTORE);
  const char* column = getKeyName(keyIDtype);
  if (dbmsInfo == nullptr ||
      itemType != (isStore ? KEYMGMT_ITEM_PKIUSER : KEYMGMT_ITEM_PUBLICKEY) || column == nullptr ||
      keyID == nullptr || keyIDlength < 2 || keyIDlength > MAX_KEYSET_NAME) {
    return QUIL_ERROR_INTERNAL;
  }
  char keyIDtext[128];
  int32_t keyIDtextLength = 0;
  // Converts the caller's ID to the form held in the column. The store branch also depends on this
  // conversion succeeding, although it hands the original ID to caDeletePKIUser.
  if (statusError(makeKeyID(keyIDtext, sizeof(keyIDtext), &keyIDtextLength, keyIDtype, keyID,
                            keyIDlength))) {
    return QUIL_ARGERROR_STR1;
  }
  if (isStore) {
    return caDeletePKIUser(dbmsInfo, keyIDtype, keyID, keyIDlength, &keysetInfo->errorInfo);
  }
  char statement[MAX_SQL_QUERY_SIZE];
  // The column name comes from getKeyName and the ID travels as bound data, so the caller's bytes
  // never become part of the SQL.
  std::snprintf(statement, sizeof(statement), "DELETE FROM certificates WHERE %s = ?", column);
  DbmsBoundData bound[BOUND_DATA_MAXITEMS + 1] = {};
  bound[0] = DbmsBoundData{BOUND_DATA_STRING, keyIDtext, keyIDtextLength};
  const int32_t status = dbmsPerformUpdate(dbmsInfo, statement, bound, DBMS_UPDATE_NORMAL);
  return reportAdd(status, dbmsInfo, &keysetInfo->errorInfo, "Certificate delete operation failed: ");
}

}  // namespace

// Writes one row for a certificate, a CRMF request or a PKI user. It collects the name fields, the
// IDs and the encoded object first and touches the database only once all of them are ready. With
// addType 2 or 3 the row is marked as incomplete. The updateType lets the insert stand alone or
// take part in a larger transaction.
int32_t addCert(DbmsInfo* dbmsInfo, int32_t certHandle, int32_t certType, int32_t addType,
                DbmsUpdateType updateType, ErrorInfo* errorInfo) noexcept {
  if (dbmsInfo == nullptr || errorInfo == nullptr || certHandle < 2 ||
      certHandle >= MAX_NO_OBJECTS ||
      (certType != QUIL_CERTTYPE_CERTIFICATE && certType != QUIL_CERTTYPE_CRMF_REQUEST &&
       certType != QUIL_CERTTYPE_PKIUSER) ||
      addType < 1 || addType > 4 || updateType < DBMS_UPDATE_NORMAL ||
      updateType > DBMS_UPDATE_COMMIT) {
    return QUIL_ERROR_INTERNAL;
  }
  NameField fields[7];
  int32_t status = readNameFields(certHandle, fields, certType != QUIL_CERTTYPE_PKIUSER);
  int64_t validTo = 0;
  // Only the certificates table has an expiry column, so the date is read for certificates alone.
  if (statusOK(status) && certType == QUIL_CERTTYPE_CERTIFICATE) {
    MessageData msgData;
    setMessageData(&msgData, &validTo, sizeof(validTo));
    status = krnlSendMessage(certHandle, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                             QUIL_ATTR_CERT_VALIDTO);
  }
  if (statusError(status)) {
    retExtArg(QUIL_ARGERROR_NUM1, errorInfo,
              "Couldn't extract user identification information from certificate");
  }
  char certID[ENCODED_DBXKEYID_SIZE + 1], nameID[ENCODED_DBXKEYID_SIZE + 1];
  char issuerID[ENCODED_DBXKEYID_SIZE + 1], keyID[ENCODED_DBXKEYID_SIZE + 1];
  int32_t length = 0;
  status = getKeyID(certID, sizeof(certID), &length, certHandle, QUIL_ATTR_CERT_FINGERPRINT_SHA1);
  // Each type gets just the IDs its table has columns for: a request has only certID, a PKI user
  // adds nameID and keyID, and a certificate also has issuerID.
  if (statusOK(status) && certType != QUIL_CERTTYPE_CRMF_REQUEST) {
    status = getKeyID(nameID, sizeof(nameID), &length, certHandle, QUIL_IATTR_SUBJECT);
  }
  if (statusOK(status) && certType == QUIL_CERTTYPE_CERTIFICATE) {
    status = getKeyID(issuerID, sizeof(issuerID), &length, certHandle,
                      QUIL_IATTR_ISSUERANDSERIALNUMBER);
    if (statusOK(status)) status = getCertKeyID(keyID, sizeof(keyID), &length, certHandle);
  }
  // A PKI user's key ID comes from getPkiUserKeyID, the same source verifyFetched uses, so a later
  // lookup compares like with like.
  if (statusOK(status) && certType == QUIL_CERTTYPE_PKIUSER) {
    status = getPkiUserKeyID(keyID, sizeof(keyID), &length, certHandle);
  }
  uint8_t data[MAX_CERT_SIZE];
  int32_t dataLength = 0;
  if (statusOK(status)) {
    status = extractCertData(certHandle,
                             certType == QUIL_CERTTYPE_PKIUSER ? QUIL_ICERTFORMAT_DATA
                                                               : QUIL_CERTFORMAT_CERTIFICATE,
                             data, MAX_CERT_SIZE, &dataLength);
  }
  char encoded[MAX_ENCODED_CERT_SIZE + 8];
  DbmsBoundData bound[BOUND_DATA_MAXITEMS + 1] = {};
  // The index of the last placeholder in the matching INSERT below. The certificate statement has
  // 13 of them, so its data is at 12. The two must change together.
  const int32_t dataIndex = certType == QUIL_CERTTYPE_CERTIFICATE ? 12
                            : certType == QUIL_CERTTYPE_PKIUSER   ? 9
                                                                  : 8;
  if (statusOK(status)) {
    // These three columns have unique indexes on certificates. Changing them lets an incomplete
    // row exist beside a finished one with the same key, and hides it from lookups by ID. nameID
    // isn't unique there and stays as it is.
    if (addType == 2 || addType == 3) {
      markPartial(certID, addType);
      markPartial(issuerID, addType);
      markPartial(keyID, addType);
      // Has to happen before the data is bound, so that the marker is also in the base64 form. An
      // encoded row then starts with '/', the character for six set bits, and decodeRow gives back
      // 0xFF.
      data[0] = 0xFF;
    }
    status = bindCertData(dbmsInfo, &bound[dataIndex], data, dataLength, encoded, sizeof(encoded));
  }
  if (statusError(status)) {
    retExtArg(QUIL_ARGERROR_NUM1, errorInfo, "Couldn't extract certificate data from certificate");
  }
  // Fills entries 0 to 6 for every type. The data entry is at 8 or above and isn't disturbed.
  for (int32_t i = 0; i < 7; i++) bindText(&bound[i], fields[i]);
  const char* statement;
  if (certType == QUIL_CERTTYPE_CERTIFICATE) {
    statement = "INSERT INTO certificates VALUES (?, ?, ?, ?, ?, ?, ?,?, ?, ?, ?, ?, ?)";
    bound[7] = DbmsBoundData{BOUND_DATA_TIME, &validTo, 8};
    bound[8] = DbmsBoundData{BOUND_DATA_STRING, nameID, ENCODED_DBXKEYID_SIZE};
    bound[9] = DbmsBoundData{BOUND_DATA_STRING, issuerID, ENCODED_DBXKEYID_SIZE};
    bound[10] = DbmsBoundData{BOUND_DATA_STRING, keyID, ENCODED_DBXKEYID_SIZE};
    bound[11] = DbmsBoundData{BOUND_DATA_STRING, certID, ENCODED_DBXKEYID_SIZE};
  } else if (certType == QUIL_CERTTYPE_PKIUSER) {
    statement = "INSERT INTO pkiUsers VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    // PKI users have no email column, so nameID replaces the empty email entry that the loop put
    // here.
    bound[6] = DbmsBoundData{BOUND_DATA_STRING, nameID, ENCODED_DBXKEYID_SIZE};
    bound[7] = DbmsBoundData{BOUND_DATA_STRING, keyID, ENCODED_DBXKEYID_SIZE};
    bound[8] = DbmsBoundData{BOUND_DATA_STRING, certID, ENCODED_DBXKEYID_SIZE};
  } else {
    // The type column is given in the statement itself, so the first placeholder is the country
    // and nine bound values fill ten columns.
    statement = "INSERT INTO certRequests VALUES ('5', ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    bound[7] = DbmsBoundData{BOUND_DATA_STRING, certID, ENCODED_DBXKEYID_SIZE};
  }
  status = dbmsPerformUpdate(dbmsInfo, statement, bound, updateType);
  // The bound entries may point into this buffer, so it can be cleared only after the update has
  // run.
  std::memset(data, 0, sizeof(data));
  return reportAdd(status, dbmsInfo, errorInfo, "Certificate add operation failed: ");
}

// Writes one CRL entry. A plain keyset stores the issuer ID and the entry. A store adds the expiry
// date, issuer name and fingerprint of the certificate being revoked, so it needs that
// certificate's handle as well.
int32_t addCRL(DbmsInfo* dbmsInfo, int32_t crlHandle, int32_t revokedCertHandle,
               DbmsUpdateType updateType, ErrorInfo* errorInfo) noexcept {
  if (dbmsInfo == nullptr || errorInfo == nullptr || crlHandle < 2 ||
      crlHandle >= MAX_NO_OBJECTS || updateType < DBMS_UPDATE_NORMAL ||
      updateType > DBMS_UPDATE_COMMIT) {
    return QUIL_ERROR_INTERNAL;
  }
  const bool isStore = dbmsHasFlag(dbmsInfo, DBMS_FLAG_CERTSTORE);
  // Either both are true or neither is: a store must be given the revoked certificate, and a plain
  // keyset must be given QUIL_UNUSED.
  if (isStore != (revokedCertHandle != QUIL_UNUSED)) return QUIL_ERROR_INTERNAL;
  char issuerID[ENCODED_DBXKEYID_SIZE + 1], certID[ENCODED_DBXKEYID_SIZE + 1];
  char nameID[ENCODED_DBXKEYID_SIZE + 1];
  int32_t length = 0;
  int64_t expiryDate = 0;
  int32_t status = getKeyID(issuerID, sizeof(issuerID), &length, crlHandle,
                            QUIL_IATTR_ISSUERANDSERIALNUMBER);
  if (statusOK(status) && isStore) {
    status = getKeyID(certID, sizeof(certID), &length, revokedCertHandle,
                      QUIL_ATTR_CERT_FINGERPRINT_SHA1);
    if (statusOK(status)) {
      // This nameID is taken from the issuer of the revoked certificate, whereas addCert takes its
      // nameID from the subject.
      status = getKeyID(nameID, sizeof(nameID), &length, revokedCertHandle, QUIL_IATTR_ISSUER);
    }
    if (statusOK(status)) {
      MessageData msgData;
      setMessageData(&msgData, &expiryDate, sizeof(expiryDate));
      // The expiryDate column holds the end of the revoked certificate's own validity, not a date
      // from the CRL.
      status = krnlSendMessage(revokedCertHandle, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                               &msgData, QUIL_ATTR_CERT_VALIDTO);
    }
  }
  uint8_t data[MAX_CERT_SIZE];
  int32_t dataLength = 0;
  if (statusOK(status)) {
    // Extracts a single entry and not the whole CRL, which is why setItemFunction moves the cursor
    // between calls.
    status = extractCertData(crlHandle, QUIL_IATTR_CRLENTRY, data, MAX_CERT_SIZE, &dataLength);
  }
  char encoded[MAX_ENCODED_CERT_SIZE + 8];
  DbmsBoundData bound[BOUND_DATA_MAXITEMS + 1] = {};
  if (statusOK(status)) {
    // The data is the last column in both layouts, after four other values in a store and after
    // one in a plain keyset.
    status = bindCertData(dbmsInfo, &bound[isStore ? 4 : 1], data, dataLength, encoded,
                          sizeof(encoded));
  }
  if (statusError(status)) {
    retExtArg(QUIL_ARGERROR_NUM1, errorInfo, "Couldn't extract CRL data from CRL");
  }
  const char* statement;
  if (isStore) {
    statement = "INSERT INTO CRLs VALUES (?, ?, ?, ?, ?)";
    bound[0] = DbmsBoundData{BOUND_DATA_TIME, &expiryDate, 8};
    bound[1] = DbmsBoundData{BOUND_DATA_STRING, nameID, ENCODED_DBXKEYID_SIZE};
    bound[2] = DbmsBoundData{BOUND_DATA_STRING, issuerID, ENCODED_DBXKEYID_SIZE};
    bound[3] = DbmsBoundData{BOUND_DATA_STRING, certID, ENCODED_DBXKEYID_SIZE};
  } else {
    statement = "INSERT INTO CRLs VALUES (?, ?)";
    bound[0] = DbmsBoundData{BOUND_DATA_STRING, issuerID, ENCODED_DBXKEYID_SIZE};
  }
  status = dbmsPerformUpdate(dbmsInfo, statement, bound, updateType);
  return reportAdd(status, dbmsInfo, errorInfo, "CRL add operation failed: ");
}

// Installs the two write functions in the keyset. A keyset of another type is left as it was.
void initDBMSwrite(KeysetInfo* keysetInfo) noexcept {
  if (keysetInfo->type != KEYSET_DBMS) return;
  keysetInfo->setItemFunction.set(setItemFunction);
  keysetInfo->deleteItemFunction.set(deleteItemFunction);
}

}  // namespace qv

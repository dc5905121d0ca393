// The CA certificate store on top of a database keyset: the management dispatcher and its log,
// requests and PKI users, issuing, revocation and CRLs, and clean-up. Private to keysets/.
#pragma once

#include <cstdint>

#include "keysets/dbms.h"

namespace qv {

// Issue types of a request, read from the log.
inline constexpr int32_t CA_ISSUE_NEW = 2;
inline constexpr int32_t CA_ISSUE_RENEWAL = 3;
// Steps of completeCert.
inline constexpr int32_t CA_COMPLETE_NEW = 2;
inline constexpr int32_t CA_COMPLETE_RENEW_FIRST = 3;
inline constexpr int32_t CA_COMPLETE_RENEW_LAST = 4;
// addCert's row kinds.
inline constexpr int32_t CA_ADD_COMPLETE = 1;
inline constexpr int32_t CA_ADD_PARTIAL = 2;
inline constexpr int32_t CA_ADD_PARTIAL_RENEWAL = 3;
inline constexpr int32_t CA_ADD_RENEWAL_COMPLETE = 4;

inline constexpr int32_t CA_ERROR_RECORD_SIZE = 4160;
inline constexpr int32_t CA_MAX_ISSUING_ROUNDS = 32;

// MSG_KEY_CERT_MGMT on a keyset: argument rules, then the store's dispatcher.
[[nodiscard]] int32_t keysetCertMgmtMessage(KeysetInfo* keysetInfo, CertMgmtInfo* certMgmtInfo,
                                            int32_t action) noexcept;
[[nodiscard]] int32_t initDBMSCA(KeysetInfo* keysetInfo) noexcept;

// ---- Log ----------------------------------------------------------------------------------------

[[nodiscard]] int32_t updateCertErrorLog(DbmsInfo* dbmsInfo, int32_t status, const char* message,
                                         const char* certID, int32_t certIDlength,
                                         const char* reqCertID, int32_t reqCertIDlength,
                                         const char* subjCertID, int32_t subjCertIDlength,
                                         const void* object, int32_t objectLength) noexcept;
[[nodiscard]] int32_t updateCertErrorLogMsg(DbmsInfo* dbmsInfo, int32_t status,
                                            const char* message) noexcept;
// The DER error record of a log row; falls back to the fixed record when it can't be built.
[[nodiscard]] int32_t makeErrorRecord(uint8_t* buffer, int32_t bufferSize, int32_t* length,
                                      int32_t status, const char* message, const void* object,
                                      int32_t objectLength) noexcept;
[[nodiscard]] int32_t caGetIssuingUser(DbmsInfo* dbmsInfo, int32_t* pkiUser, const char* certID,
                                       int32_t certIDlength, ErrorInfo* errorInfo) noexcept;

// ---- Shared helpers ------------------------------------------------------------------------------

// The first column of the first row for one bound text value; CHECK asks only for presence.
[[nodiscard]] int32_t caQueryValue(DbmsInfo* dbmsInfo, const char* statement, const char* value,
                                   int32_t valueLength, char* output, int32_t outputMaxLength,
                                   int32_t* outputLength) noexcept;
[[nodiscard]] int32_t caQueryCheck(DbmsInfo* dbmsInfo, const char* statement, const char* value,
                                   int32_t valueLength,
                                   DbmsCachedQuery cachedQuery = DBMS_CACHEDQUERY_NONE) noexcept;
// One statement with one bound text value.
[[nodiscard]] int32_t caUpdateWithID(DbmsInfo* dbmsInfo, const char* statement, const char* value,
                                     int32_t valueLength, DbmsUpdateType updateType) noexcept;
// Whether the log row of certID records the action.
[[nodiscard]] int32_t caLogActionIs(DbmsInfo* dbmsInfo, const char* certID, int32_t certIDlength,
                                    int32_t action, bool* matches) noexcept;
// A 22-character ID of the object into a 23-byte buffer.
[[nodiscard]] int32_t caObjectID(int32_t handle, int32_t attribute, char* id) noexcept;
// Stored bytes of a row as they were written: binary, or base64 text decoded.
[[nodiscard]] int32_t caDecodeRow(const DbmsInfo* dbmsInfo, const char* row, int32_t rowLength,
                                  uint8_t* data, int32_t dataMaxLength, int32_t* dataLength) noexcept;
// A new certificate object of the type through the system device.
[[nodiscard]] int32_t caCreateCertObject(int32_t certType, int32_t* handle) noexcept;
[[nodiscard]] int32_t caSetNumeric(int32_t handle, int32_t attribute, int32_t value) noexcept;
void caDestroyObject(int32_t handle) noexcept;
// A PKI user or revocation request as the application built it: its stored data, which also
// completes it.
[[nodiscard]] int32_t caCompleteObject(int32_t handle, void* data, int32_t dataMaxLength,
                                       int32_t* dataLength) noexcept;
// Aborts an open transaction (no-op when none is).
void caAbort(DbmsInfo* dbmsInfo) noexcept;

// ---- Requests and PKI users -------------------------------------------------------------------

[[nodiscard]] bool checkRequest(int32_t requestHandle, int32_t action) noexcept;
[[nodiscard]] int32_t getPkiUserKeyID(char* output, int32_t outputMaxLength, int32_t* outputLength,
                                      int32_t pkiUserHandle) noexcept;
[[nodiscard]] int32_t caAddPKIUser(DbmsInfo* dbmsInfo, int32_t pkiUserHandle,
                                   ErrorInfo* errorInfo) noexcept;
[[nodiscard]] int32_t caDeletePKIUser(DbmsInfo* dbmsInfo, int32_t keyIDtype, const void* keyID,
                                      int32_t keyIDlength, ErrorInfo* errorInfo) noexcept;
[[nodiscard]] int32_t caAddCertRequest(DbmsInfo* dbmsInfo, int32_t requestHandle, int32_t certType,
                                       bool isRenewal, bool oneIssueOnly,
                                       ErrorInfo* errorInfo) noexcept;

// ---- Issuing ------------------------------------------------------------------------------------

[[nodiscard]] int32_t getCertIssueType(DbmsInfo* dbmsInfo, int32_t handle, int32_t* issueType,
                                       bool isCertificate) noexcept;
[[nodiscard]] int32_t caIssueCert(DbmsInfo* dbmsInfo, int32_t* certificate, int32_t caKey,
                                  int32_t request, int32_t action, ErrorInfo* errorInfo) noexcept;
[[nodiscard]] int32_t caIssueCertComplete(DbmsInfo* dbmsInfo, int32_t certHandle, int32_t action,
                                          ErrorInfo* errorInfo) noexcept;
[[nodiscard]] int32_t completeCert(DbmsInfo* dbmsInfo, int32_t certHandle, int32_t step,
                                   ErrorInfo* errorInfo) noexcept;
[[nodiscard]] int32_t completeCertRenewal(DbmsInfo* dbmsInfo, int32_t certHandle,
                                          ErrorInfo* errorInfo) noexcept;

// ---- Revocation and CRLs ------------------------------------------------------------------------

[[nodiscard]] int32_t revokeCertDirect(DbmsInfo* dbmsInfo, int32_t certHandle, int32_t action,
                                       ErrorInfo* errorInfo) noexcept;
[[nodiscard]] int32_t caRevokeCert(DbmsInfo* dbmsInfo, int32_t object, int32_t certHandle,
                                   int32_t action, ErrorInfo* errorInfo) noexcept;
// Every CRLs row of the CA, up to what the CRL reader takes back.
inline constexpr int32_t CA_MAX_CRL_ENTRIES = 10000;
[[nodiscard]] int32_t caIssueCRL(DbmsInfo* dbmsInfo, int32_t* crl, int32_t caKey,
                                 ErrorInfo* errorInfo) noexcept;

// ---- Clean-up -----------------------------------------------------------------------------------

[[nodiscard]] int32_t caCleanup(DbmsInfo* dbmsInfo, int32_t action, ErrorInfo* errorInfo) noexcept;

}  // namespace qv

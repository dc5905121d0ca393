// Revocation lookups that leave the object: a certificate keyset by issuer ID, and RTCS or OCSP
// responders through a client session.
#include <cstring>

#include "certificates/checks_internal.h"
#include "certificates/checks_online.h"
#include "certificates/entries.h"
#include "encodings/asn1.h"
#include "streams/stream.h"

namespace qv {
namespace {

// Finds out whether a certificate has been revoked by asking a keyset or an online responder. The
// keyset path hashes issuer and serial number into an ID and takes a hit as proof of revocation.
// The online path wraps the certificate in a request object, runs it through the session and, for
// OCSP, searches the response for the entry with this serial number. Failures along the way are
// returned as errors and not read as "not revoked". References obtained on the way are given back
// before returning.
constexpr int32_t ISSUERID_BUFFER = MAX_INTLENGTH_SHORT + 128;
constexpr int32_t OCSP_NOT_REVOKED = 0;

// SHA-1 over SEQUENCE { issuer Name, serialNumber INTEGER }.
int32_t issuerId(const CertificateInfo* certInfo, uint8_t* id) noexcept {
  const CertCertInfo* certPart = certCertInfo(certInfo);
  if (certPart == nullptr || certInfo->issuerDnEncoding == nullptr ||
      certInfo->issuerDnEncodingLength < 1 || certPart->serialNumber == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  if (certPart->serialNumberLength < 1 || certPart->serialNumberLength > MAX_SERIALNO_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  // Caps the name so that the buffer's extra 128 bytes remain for the SEQUENCE header and the
  // serial number.
  if (certInfo->issuerDnEncodingLength > MAX_INTLENGTH_SHORT) return QUIL_ERROR_INTERNAL;
  uint8_t buffer[ISSUERID_BUFFER];
  Stream stream;
  // A null stream only counts. The size of the INTEGER must be known first because the SEQUENCE
  // header, written before the content, carries the total length.
  sMemNullOpen(&stream);
  int32_t status = writeInteger(&stream, certPart->serialNumber, certPart->serialNumberLength,
                                TAG_DEFAULT);
  const int32_t integerSize = stell(&stream);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  sMemOpen(&stream, buffer, ISSUERID_BUFFER);
  status = writeSequence(&stream, certInfo->issuerDnEncodingLength + integerSize);
  if (statusOK(status)) {
    // The issuer name is already encoded, so its bytes go in unchanged; encoding it again could
    // alter the hash.
    status = swrite(&stream, certInfo->issuerDnEncoding, certInfo->issuerDnEncodingLength);
  }
  if (statusOK(status)) {
    status = writeInteger(&stream, certPart->serialNumber, certPart->serialNumberLength,
                          TAG_DEFAULT);
  }
  // The position is read before the disconnect, as it is the number of bytes to hash.
  const int32_t length = stell(&stream);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  // The id buffer must have room for KEYID_SIZE bytes.
  shaHashBufferAtomic(id, KEYID_SIZE, buffer, length);
  return QUIL_OK;
}

void releaseObject(int32_t handle) noexcept {
  (void)krnlSendMessage(handle, internalMessage(MSG_DEC_REFCOUNT), nullptr, 0);
}

// The OCSP CertID of an entry ends with the certificate's serialNumber INTEGER.
[[nodiscard]] bool entryNamesSerial(const RevocationInfo* entry, const uint8_t* integer,
                                    int32_t integerLength) noexcept {
  // The length test comes first, or the subtraction could point before the start of the ID. Tag
  // and length take part in the comparison: serial 05 is sought as 02 01 05, so an ID ending in 02
  // 02 12 05 is no match.
  return entry->id != nullptr && entry->idLength >= integerLength &&
         std::memcmp(entry->id + entry->idLength - integerLength, integer,
                     static_cast<size_t>(integerLength)) == 0;
}

// The status of the response's entry for this certificate, not whatever entry is current.
int32_t ocspStatusFor(const CertificateInfo* certInfo, int32_t response, int32_t* status) noexcept {
  const CertCertInfo* certPart = certCertInfo(certInfo);
  if (certPart == nullptr || certPart->serialNumber == nullptr ||
      certPart->serialNumberLength < 1 || certPart->serialNumberLength > MAX_SERIALNO_SIZE) {
    return QUIL_ERROR_INVALID;
  }
  // The 8 spare bytes hold the INTEGER's tag and length and a leading zero if one is needed.
  uint8_t integer[MAX_SERIALNO_SIZE + 8];
  Stream stream;
  sMemOpen(&stream, integer, sizeof(integer));
  int32_t result =
      writeInteger(&stream, certPart->serialNumber, certPart->serialNumberLength, TAG_DEFAULT);
  const int32_t integerLength = stell(&stream);
  (void)sMemDisconnect(&stream);
  if (statusError(result)) return QUIL_ERROR_INVALID;
  void* responsePtr = nullptr;
  // From here on the response is held, so the search leaves its loop with break and not return, to
  // reach the release below.
  result = krnlAcquireObject(response, OBJTYPE_CERTIFICATE, &responsePtr, QUIL_ERROR_INVALID);
  if (statusError(result)) return QUIL_ERROR_INVALID;
  const CertRevInfo* revInfo = certRevInfo(static_cast<CertificateInfo*>(responsePtr));
  // Assumes failure until an entry matches: a response that does not mention this certificate is
  // an error, not a good status.
  result = QUIL_ERROR_INVALID;
  const RevocationInfo* entry = revInfo != nullptr ? revInfo->revocations.get() : nullptr;
  // The bound stops the walk on an overlong or circular list; running out counts as not found.
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_LARGE && entry != nullptr; i++) {
    if (entryNamesSerial(entry, integer, integerLength)) {
      *status = entry->status;
      result = QUIL_OK;
      break;
    }
    entry = entry->next.get();
  }
  (void)krnlReleaseObject(response);
  return result;
}

}  // namespace

int32_t checkKeysetRevocation(CertificateInfo* certInfo, int32_t keyset) noexcept {
  const CertCertInfo* certPart = certCertInfo(certInfo);
  if (certPart == nullptr || certPart->serialNumberLength > MAX_SERIALNO_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  uint8_t id[KEYID_SIZE];
  int32_t status = issuerId(certInfo, id);
  if (statusError(status)) return status;
  KeyMgmtInfo getKey{QUIL_UNUSED, QUIL_IKEYID_ISSUERID, id, KEYID_SIZE, nullptr, 0, 0};
  status = krnlSendMessage(keyset, internalMessage(MSG_KEY_GET_KEY), &getKey,
                           KEYMGMT_ITEM_REVOCATIONINFO);
  // Success is the bad outcome here: the keyset holds a revocation entry under this ID. The reason
  // is recorded on the certificate.
  if (statusOK(status)) {
    if (getKey.objectHandle >= 2) releaseObject(getKey.objectHandle);
    return setCertError(certInfo, QUIL_ATTR_CERT_CERTIFICATE, QUIL_ERRTYPE_CONSTRAINT,
                        QUIL_ERROR_INVALID);
  }
  // Only "not found" means not revoked. Other errors, such as a failed query, go back to the
  // caller as they are.
  return status == QUIL_ERROR_NOTFOUND ? QUIL_OK : status;
}

// The session steps have a fixed order: request set, session activated, response read. A failure
// at any of them ends the check with that status.
int32_t checkOnline(CertificateInfo* certInfo, int32_t session, bool isOcsp) noexcept {
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo,
                             isOcsp ? QUIL_CERTTYPE_OCSP_REQUEST : QUIL_CERTTYPE_RTCS_REQUEST);
  int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                                   &createInfo, OBJTYPE_CERTIFICATE);
  if (statusError(status)) return status;
  const int32_t request = createInfo.objectHandle;
  int32_t value = certInfo->objectHandle;
  status = krnlSendMessage(request, internalMessage(MSG_SET_ATTRIBUTE), &value,
                           QUIL_ATTR_CERT_CERTIFICATE);
  if (statusOK(status)) {
    value = request;
    status = krnlSendMessage(session, internalMessage(MSG_SET_ATTRIBUTE), &value,
                             QUIL_ATTR_SESS_REQUEST);
  }
  // Our reference is dropped whether or not the session accepted the request, so the error return
  // below leaks nothing.
  releaseObject(request);
  if (statusError(status)) return status;
  value = TRUE_WORD;
  status = krnlSendMessage(session, internalMessage(MSG_SET_ATTRIBUTE), &value,
                           QUIL_ATTR_SESS_ACTIVE);
  if (statusError(status)) return status;
  int32_t response = QUIL_UNUSED;
  status = krnlSendMessage(session, internalMessage(MSG_GET_ATTRIBUTE), &response,
                           QUIL_ATTR_SESS_RESPONSE);
  if (statusError(status)) return status;
  if (isOcsp) {
    // The session took the response only from a responder entitled to answer for the issuer
    // (the CA itself or one it delegated to), and only with a good signature.
    int32_t revocationStatus = -1;
    status = ocspStatusFor(certInfo, response, &revocationStatus);
    // Anything but "not revoked" fails, so a status of unknown is refused just like revoked.
    if (statusOK(status) && revocationStatus != OCSP_NOT_REVOKED) status = QUIL_ERROR_INVALID;
  } else {
    // An RTCS answer counts only with a signer the owner trusts, which no RTCS session reports
    // yet: refuse rather than take an unauthenticated "valid".
    status = QUIL_ERROR_SIGNATURE;
  }
  // Reached by both branches, since each sets status instead of returning.
  releaseObject(response);
  return status;
}

}  // namespace qv

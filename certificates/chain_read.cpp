// Reading an encoded collection of certificates (a CMS certificate set, a TLS certificate list
// or a bare run of certificates) into certificate objects and building the chain from them.
#include "certificates/cert_io.h"
#include "certificates/chain_internal.h"
#include "core/kernel/kernel.h"
#include "core/services/object_stream.h"
#include "encodings/asn1.h"
#include "streams/stream.h"

namespace qv {
namespace {

// Data this close to the end of a definite-length set is padding, not another certificate.
inline constexpr int32_t COLLECTION_END_SLACK = 10;
inline constexpr int32_t TLS_LENGTH_SIZE = 3;

// A key ID and options exclude each other: with a key ID given, options must be 0 and the ID must
// be 5 to 1023 bytes long; without one, the pointer must be null and the length 0. readCertChain
// turns a false result into QUIL_ERROR_INTERNAL, since these values come from calling code and not
// from the encoded data.
[[nodiscard]] bool readArgsValid(int32_t type, int32_t keyIDtype, const void* keyID,
                                 int32_t keyIDlength, int32_t options) noexcept {
  if (type != QUIL_ICERTTYPE_CMS_CERTSET && type != QUIL_ICERTTYPE_SSL_CERTCHAIN &&
      type != QUIL_CERTTYPE_CERTCHAIN) {
    return false;
  }
  if (keyIDtype != 0) {
    return (keyIDtype == QUIL_IKEYID_KEYID || keyIDtype == QUIL_IKEYID_ISSUERANDSERIALNUMBER) &&
           keyID != nullptr && keyIDlength >= 5 && keyIDlength <= 1023 && options == 0;
  }
  // The mask 0x78 leaves bits 3 to 6, so the largest value that passes is 120; 0x80 or 0x01 is
  // refused even though both lie under 512.
  return keyID == nullptr && keyIDlength == 0 && options >= 0 && options < 512 &&
         (options & ~0x78) == 0;
}

// TLS: a 24-bit length, which must agree with the DER length of what follows.
[[nodiscard]] int32_t readTlsLength(Stream* stream, int32_t* length) noexcept {
  // The value is built most significant byte first: the bytes 00 03 E8 give 0, then 3, then 3 *
  // 256 + 232 = 1000. Three bytes can't exceed 0xFFFFFF, so the shift can't overflow an int32_t.
  int32_t value = 0;
  for (int32_t i = 0; i < TLS_LENGTH_SIZE; i++) {
    const int32_t ch = sgetc(stream);
    // A read error is a negative status and has to be caught before it is mixed into the value.
    // The caller's length is written after the last byte has been read, so a failure leaves it as
    // it was.
    if (statusError(ch)) return ch;
    value = (value << 8) | ch;
  }
  *length = value;
  return QUIL_OK;
}

// Handles collected so far, in the order of the encoding. The first count entries are imported
// certificates that readCertChain must either hand to buildCertChain or destroy; the rest hold
// CHAIN_HANDLE_NONE.
struct ReadState {
  int32_t certs[MAX_CHAINLENGTH];
  int32_t count;
};

// One certificate at the stream position. QUIL_STATUS_SPECIAL: keep it and stop.
[[nodiscard]] int32_t readOneCert(Stream* stream, ReadState* state, int32_t ownerHandle,
                                  int32_t type, int32_t complianceLevel, int32_t options) noexcept {
  // -1 means that there is no outer length to compare with, which is the case for the CMS set and
  // the bare run.
  int32_t tlsLength = -1;
  if (type == QUIL_ICERTTYPE_SSL_CERTCHAIN) {
    const int32_t status = readTlsLength(stream, &tlsLength);
    if (statusError(status)) return status;
    if (tlsLength < MIN_CHAIN_CERT_SIZE || tlsLength > MAX_CHAIN_CERT_SIZE) {
      return QUIL_ERROR_BADDATA;
    }
  }
  int32_t length = 0;
  int32_t status = getStreamObjectLength(stream, &length);
  // Running out of data inside an object header means a truncated collection, so it is reported as
  // bad data.
  if (statusError(status)) return status == QUIL_ERROR_UNDERFLOW ? QUIL_ERROR_BADDATA : status;
  if (length < MIN_CHAIN_CERT_SIZE || length > MAX_CHAIN_CERT_SIZE ||
      (tlsLength >= 0 && tlsLength != length)) {
    return QUIL_ERROR_BADDATA;
  }
  // Above the lowest compliance level the DER structure is checked before the import, so a
  // malformed TLS certificate is refused without an object being created for it.
  if (type == QUIL_ICERTTYPE_SSL_CERTCHAIN && complianceLevel > 0) {
    void* data = nullptr;
    status = sMemGetDataBlock(stream, &data, length);
    if (statusError(status)) return QUIL_ERROR_BADDATA;
    if (statusError(checkCertObjectEncoding(data, length))) return QUIL_ERROR_BADDATA;
  }
  // The check stands before the import: an object created with no free slot would have no entry
  // through which it could be released.
  if (state->count >= MAX_CHAINLENGTH) return QUIL_ERROR_OVERFLOW;
  int32_t iCert = CHAIN_HANDLE_NONE;
  status = importCertFromStream(stream, &iCert, ownerHandle, QUIL_CERTTYPE_CERTIFICATE, length,
                                options & IMPORT_OPTION_DATAONLY);
  // An argument the import refuses came from the data: it is a data fault here.
  if (isArgError(status)) return QUIL_ERROR_BADDATA;
  if (statusError(status)) return status;
  // The count rises only once the import has succeeded, so the cleanup in readCertChain covers
  // exactly the objects that exist. The import's own status is passed up because
  // QUIL_STATUS_SPECIAL has to reach readCerts.
  state->certs[state->count++] = iCert;
  return status;
}

// Works out where the collection ends, then reads certificates up to that point. A CMS set ends at
// its declared length or at its end-of-contents marker; the other two types run to the end of the
// data in the stream. Handles gathered before an error stay in state for the caller to free.
[[nodiscard]] int32_t readCerts(Stream* stream, ReadState* state, int32_t ownerHandle, int32_t type,
                                int32_t options) noexcept {
  // Stays 0 for the types other than TLS, as readOneCert looks at it for TLS lists alone.
  int32_t complianceLevel = 0;
  if (type == QUIL_ICERTTYPE_SSL_CERTCHAIN) {
    const int32_t status = krnlSendMessage(ownerHandle, internalMessage(MSG_GET_ATTRIBUTE),
                                           &complianceLevel, QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL);
    if (statusError(status)) return status;
  }
  int32_t length = sMemDataLeft(stream);
  bool indefinite = false;
  if (type == QUIL_ICERTTYPE_CMS_CERTSET) {
    //   certificates [0] IMPLICIT CertificateSet
    const int32_t status = readConstructedExt(stream, &length, 0, LENGTH_NONZERO_INDEF_ALLOWED);
    if (statusError(status)) return status;
    indefinite = length == LENGTH_INDEFINITE;
    if (!indefinite && (length < 1 || length > MAX_INTLENGTH_SHORT)) return QUIL_ERROR_BADDATA;
  }
  if (!indefinite && length <= 0) return QUIL_ERROR_BADDATA;
  // The end is an absolute stream position, taken after the set's header has been read. With the
  // content starting at 4 and a length of 1500, endPos is 1504. An indefinite length has no such
  // position, and the 0 is then not consulted.
  const int32_t endPos = indefinite ? 0 : stell(stream) + length;

  // One more pass than a chain holds, so that a ninth certificate is seen and refused.
  for (int32_t i = 0; i <= MAX_CHAINLENGTH; i++) {
    if (indefinite) {
      const int32_t eoc = checkEOC(stream);
      if (statusError(eoc)) return eoc;
      if (eoc == TRUE_WORD) return QUIL_OK;
    } else if (endPos - stell(stream) <= COLLECTION_END_SLACK) {
      // With endPos at 1504 and the stream at 1496, the 8 bytes left are within the slack and
      // reading ends well. A collection of 10 bytes or fewer ends here on the first pass with no
      // certificate, which readCertChain turns into an error.
      return QUIL_OK;
    }
    const int32_t status = readOneCert(stream, state, ownerHandle, type, complianceLevel, options);
    // The certificate that gave this status is already in state, so stopping here counts as
    // success.
    if (status == QUIL_STATUS_SPECIAL) return QUIL_OK;
    if (statusError(status)) return status;
    // Each certificate is sized from its own header, so the last one could reach past the set that
    // encloses it; the position afterwards shows that.
    if (!indefinite && stell(stream) > endPos) return QUIL_ERROR_BADDATA;
  }
  return QUIL_ERROR_OVERFLOW;
}

}  // namespace

int32_t readCertChain(Stream* stream, int32_t* iCryptCert, int32_t iCryptOwner, int32_t type,
                      int32_t keyIDtype, const void* keyID, int32_t keyIDlength,
                      int32_t options) noexcept {
  if (iCryptCert == nullptr) return QUIL_ERROR_INTERNAL;
  *iCryptCert = CHAIN_HANDLE_NONE;
  if (stream == nullptr || iCryptOwner < 1 || iCryptOwner >= MAX_NO_OBJECTS ||
      !readArgsValid(type, keyIDtype, keyID, keyIDlength, options)) {
    return QUIL_ERROR_INTERNAL;
  }
  ReadState state{};
  // Zero isn't the empty mark for a handle, so the zeroed array is filled with the value that
  // freeCertChain skips.
  for (int32_t& cert : state.certs) cert = CHAIN_HANDLE_NONE;
  int32_t status = readCerts(stream, &state, iCryptOwner, type, options);
  // An empty result is refused because building a chain needs at least one certificate to start
  // from.
  if (statusOK(status) && state.count == 0) status = QUIL_ERROR_BADDATA;
  if (statusError(status)) {
    freeCertChain(state.certs, state.count);
    return status;
  }
  status = buildCertChain(
      iCryptCert, state.certs, state.count, keyIDtype, keyID, keyIDlength,
      options & (IMPORT_OPTION_DATAONLY | IMPORT_OPTION_USAGE_ENCRYPT | IMPORT_OPTION_USAGE_SIGN));
  // On success the handles belong to the built chain and must not be freed here. On failure the
  // entries still holding a handle are destroyed.
  if (statusError(status)) freeCertChain(state.certs, state.count);
  return status;
}

}  // namespace qv

// MSG_DESTROY on a certificate object: everything the record owns goes, the encoding wiped first;
// the kernel then wipes and frees the record itself. Owned buffers come from malloc.
#include <openssl/crypto.h>

#include <cstdlib>

#include "certificates/attributes.h"
#include "certificates/dn.h"
#include "certificates/entries.h"
#include "certificates/object_internal.h"

namespace qv {
namespace {

void freeBuffer(uint8_t** buffer) noexcept {
  std::free(*buffer);
  *buffer = nullptr;
}

// A serial number longer than the inline buffer lives in a block of its own.
void freeSerialNumber(uint8_t* inlineBuffer, uint8_t** serialNumber, int32_t* length) noexcept {
  if (*serialNumber != nullptr && *serialNumber != inlineBuffer) std::free(*serialNumber);
  *serialNumber = nullptr;
  *length = 0;
}

void freeUrl(char** url, int32_t* length) noexcept {
  std::free(*url);
  *url = nullptr;
  *length = 0;
}

}  // namespace

int32_t destroyCertInfo(CertificateInfo* certInfo) noexcept {
  if (certInfo->encodedObject != nullptr) {
    if (certInfo->encodedObjectLength > 0 &&
        certInfo->encodedObjectLength <= MAX_ENCODED_OBJECT_SIZE) {
      OPENSSL_cleanse(certInfo->encodedObject, static_cast<size_t>(certInfo->encodedObjectLength));
    }
    freeBuffer(&certInfo->encodedObject);
    certInfo->encodedObjectLength = 0;
  }
  // Revocation requests and CRMF requests share the request part: both may hold a long serial.
  if (CertCertInfo* certCert = certCertInfo(certInfo)) {
    freeSerialNumber(certCert->serialNumberBuffer, &certCert->serialNumber,
                     &certCert->serialNumberLength);
  } else if (CertRequestInfo* request = certRequestInfo(certInfo)) {
    freeSerialNumber(request->serialNumberBuffer, &request->serialNumber,
                     &request->serialNumberLength);
  }
  freeBuffer(&certInfo->keyInfoCopy);
  freeBuffer(&certInfo->subjectDnCopy);
  freeBuffer(&certInfo->issuerDnCopy);
  certInfo->keyInfo = nullptr;
  certInfo->subjectDnEncoding = certInfo->issuerDnEncoding = nullptr;

  CertRevInfo* rev = certRevInfo(certInfo);
  CertValInfo* val = certValInfo(certInfo);
  if (rev != nullptr) freeUrl(&rev->responderUrl, &rev->responderUrlLength);
  if (val != nullptr) freeUrl(&val->responderUrl, &val->responderUrlLength);

  deleteDN(&certInfo->issuerDn);
  deleteDN(&certInfo->subjectDn);
  deleteAttributes(&certInfo->attributes);
  certInfo->attributeCursor.set(nullptr);
  certInfo->savedAttributeCursor.set(nullptr);

  if (val != nullptr && val->validities.get() != nullptr) {
    deleteValidityEntries(&val->validities);
    val->currentValidity.set(nullptr);
  }
  if (rev != nullptr) deleteRevocationIndex(&rev->revocationIndex);
  if (rev != nullptr && rev->revocations.get() != nullptr) {
    deleteRevocationEntries(&rev->revocations);
    rev->currentRevocation.set(nullptr);
  }

  // The chain's references to the certificates above its leaf.
  if (certInfo->type == QUIL_CERTTYPE_CERTCHAIN) {
    CertCertInfo* chain = certCertInfo(certInfo);
    if (chain == nullptr || chain->chainEnd < 0 || chain->chainEnd > MAX_CHAIN_ENTRIES) {
      return QUIL_ERROR_INTERNAL;
    }
    for (int32_t i = 0; i < chain->chainEnd; i++) {
      (void)krnlSendNotifier(chain->chain[i], internalMessage(MSG_DEC_REFCOUNT));
    }
    chain->chainEnd = 0;
    chain->chainPos = -1;
  }
  return QUIL_OK;
}

}  // namespace qv

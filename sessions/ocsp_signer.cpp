// Who signed an OCSP response, and whether they may (RFC 6960 4.2.2.2): a responder the owner
// trusts outright, the CA that issued the certificate asked about, or a responder that CA
// delegated the task to with id-kp-OCSPSigning. Only then is the signature itself checked.
#include <cstdlib>
#include <cstring>

#include "certificates/certificates.h"
#include "core/services/object_stream.h"
#include "core/services/services.h"
#include "encodings/asn1.h"
#include "sessions/ocsp.h"

namespace qv {
namespace {

constexpr int32_t MAX_RESPONDER_NAME = 1024;
// Certificates after the eighth are not looked at, which bounds the work a response can cause.
constexpr int32_t MAX_RESPONSE_CERTS = 8;
constexpr int32_t MIN_CERT_SIZE = 64;
constexpr int32_t MAX_CERT_SIZE = 16383;
constexpr int32_t SPKI_BUFFER = 4096;

// The responder as the response names it: by its subject name or by the hash of its key.
struct ResponderId {
  // The whole encoded Name, header included. Only the first nameLength bytes count, and only when
  // byKey is false.
  uint8_t name[MAX_RESPONDER_NAME];
  int32_t nameLength;
  uint8_t keyHash[OCSP_KEYHASH_SIZE];
  // Chooses which of the fields above is valid. False together with a nameLength of 0 means that
  // no ID was read.
  bool byKey;
};

void releaseObject(int32_t handle) noexcept {
  // Handles below 2 are passed over, so -1 for "no object" needs no test by the caller.
  if (handle >= 2) (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
}

//   BasicOCSPResponse ::= SEQUENCE { tbsResponseData ResponseData,
//     signatureAlgorithm AlgorithmIdentifier, signature BIT STRING,
//     certs [0] EXPLICIT SEQUENCE OF Certificate OPTIONAL }
//   ResponseData ::= SEQUENCE { version [0] EXPLICIT Version DEFAULT v1,
//     responderID ResponderID, ... }
//   ResponderID ::= CHOICE { byName [1] Name, byKey [2] KeyHash }
// The stream ends up at the start of the certificates' SEQUENCE OF, *certsLength its content
// length (0 without certificates).
[[nodiscard]] int32_t readResponderId(Stream* stream, ResponderId* id,
                                      int32_t* certsLength) noexcept {
  *certsLength = 0;
  int32_t length = 0;
  int32_t status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  int32_t tbsEnd = 0;
  if (statusOK(status)) status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  if (statusError(status)) return status;
  // The end of ResponseData, kept so that everything after the responder ID can be skipped unread.
  // With its content starting at position 8 and 200 bytes long, tbsEnd is 208.
  tbsEnd = stell(stream) + length;
  // The version is optional and its value isn't used, so it is stepped over if present.
  if (peekTag(stream) == makeCtag(0)) status = readUniversal(stream);
  if (statusError(status)) return status;
  const int32_t tag = peekTag(stream);
  if (tag == makeCtag(1)) {
    status = readConstructedExt(stream, &length, 1, LENGTH_NONZERO);
    void* name = nullptr;
    // Measures the Name inside the [1] wrapper together with its own header, since the comparison
    // later is over the full encoding.
    if (statusOK(status)) status = getStreamObjectLength(stream, &length);
    if (statusOK(status) && (length < 2 || length > MAX_RESPONDER_NAME)) {
      status = QUIL_ERROR_BADDATA;
    }
    if (statusOK(status)) status = sMemGetDataBlock(stream, &name, length);
    if (statusError(status)) return status;
    // The block belongs to the stream's memory, so it is copied for use after the stream is gone.
    // The length was checked against the size of id->name above.
    std::memcpy(id->name, name, static_cast<size_t>(length));
    id->nameLength = length;
    id->byKey = false;
  } else if (tag == makeCtag(2)) {
    status = readConstructedExt(stream, &length, 2, LENGTH_NONZERO);
    if (statusOK(status)) {
      // Minimum and maximum are the same, so a hash of any other length is refused.
      status = readOctetStringTag(stream, id->keyHash, &length, OCSP_KEYHASH_SIZE,
                                  OCSP_KEYHASH_SIZE, TAG_DEFAULT);
    }
    if (statusError(status)) return status;
    id->byKey = true;
  } else {
    return QUIL_ERROR_BADDATA;
  }
  // Jumps over the rest of ResponseData, leaving the stream at the signature algorithm.
  status = sseek(stream, tbsEnd);
  if (statusOK(status)) status = readUniversal(stream);  // signatureAlgorithm
  if (statusOK(status)) status = readUniversal(stream);  // signature
  // A response without certificates is valid and ends here with *certsLength at 0. The ID is
  // already filled in at this point, even when one of the later elements is faulty.
  if (statusError(status) || sMemDataLeft(stream) <= 0) return status;
  status = readConstructedExt(stream, &length, 0, LENGTH_NONZERO);
  if (statusOK(status)) status = readSequenceExt(stream, &length, LENGTH_ZERO_ALLOWED);
  if (statusOK(status)) *certsLength = length;
  return status;
}

// Both forms are compared byte for byte. A subject that reads the same but is encoded with another
// string type doesn't match.
[[nodiscard]] bool certNamesResponder(int32_t certificate, const ResponderId& id) noexcept {
  if (id.byKey) {
    uint8_t hash[OCSP_KEYHASH_SIZE];
    return statusOK(getCertKeyHash(certificate, hash)) &&
           std::memcmp(hash, id.keyHash, OCSP_KEYHASH_SIZE) == 0;
  }
  uint8_t subject[MAX_RESPONDER_NAME];
  MessageData msgData;
  setMessageData(&msgData, subject, MAX_RESPONDER_NAME);
  return statusOK(krnlSendMessage(certificate, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                                  QUIL_IATTR_SUBJECT)) &&
         msgData.length == id.nameLength &&
         std::memcmp(subject, id.name, static_cast<size_t>(id.nameLength)) == 0;
}

// The first of the response's own certificates that names the responder.
[[nodiscard]] int32_t findIncludedSigner(SessionInfo* sessionInfo, Stream* stream,
                                         int32_t certsLength, const ResponderId& id) noexcept {
  // Nothing at or past this position belongs to the list of certificates.
  const int32_t end = stell(stream) + certsLength;
  for (int32_t i = 0; i < MAX_RESPONSE_CERTS && stell(stream) < end; i++) {
    int32_t length = 0;
    // The start of the next certificate is known only through the length of this one, so a bad
    // length ends the search rather than skipping an entry. The range test comes first and keeps
    // the sum with the stream position small.
    if (statusError(getStreamObjectLength(stream, &length)) || length < MIN_CERT_SIZE ||
        length > MAX_CERT_SIZE || stell(stream) + length > end) {
      return -1;
    }
    int32_t certificate = -1;
    if (statusError(importCertFromStream(stream, &certificate, sessionInfo->ownerHandle,
                                         QUIL_CERTTYPE_CERTIFICATE, length, 0))) {
      continue;  // skipped: another one may still name the responder
    }
    // The match goes to the caller with its reference; those that don't match are released at
    // once.
    if (certNamesResponder(certificate, id)) return certificate;
    releaseObject(certificate);
  }
  return -1;
}

// A standalone copy of the certificate a chain's cursor selects.
[[nodiscard]] int32_t copySelectedCert(int32_t chain, int32_t owner) noexcept {
  MessageData msgData;
  // The first export only measures and the second fills a buffer of that size.
  setMessageData(&msgData, nullptr, 0);
  if (statusError(krnlSendMessage(chain, internalMessage(MSG_CERT_EXPORT), &msgData,
                                  QUIL_CERTFORMAT_CERTIFICATE)) ||
      msgData.length < MIN_CERT_SIZE || msgData.length > MAX_CERT_SIZE) {
    return -1;
  }
  const int32_t length = msgData.length;
  auto* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length)));
  if (buffer == nullptr) return -1;
  setMessageData(&msgData, buffer, length);
  int32_t certificate = -1;
  // The second export must give the length that was measured, as the import below is told to read
  // exactly that many bytes.
  if (statusOK(krnlSendMessage(chain, internalMessage(MSG_CERT_EXPORT), &msgData,
                               QUIL_CERTFORMAT_CERTIFICATE)) &&
      msgData.length == length) {
    Stream stream;
    sMemConnect(&stream, buffer, length);
    if (statusError(importCertFromStream(&stream, &certificate, owner, QUIL_CERTTYPE_CERTIFICATE,
                                         length, 0))) {
      certificate = -1;
    }
    (void)sMemDisconnect(&stream);
  }
  // Reached on each path after the allocation, whether or not a certificate was made.
  std::free(buffer);
  return certificate;
}

// The owner's trusted certificate that the responder ID names.
[[nodiscard]] int32_t findTrustedSigner(SessionInfo* sessionInfo, const ResponderId& id) noexcept {
  // The trusted certificates come as one object whose cursor selects the certificate that later
  // messages refer to.
  int32_t collection = -1;
  if (statusError(krnlSendMessage(sessionInfo->ownerHandle, internalMessage(MSG_GET_ATTRIBUTE),
                                  &collection, QUIL_IATTR_TRUSTEDCERT))) {
    return -1;
  }
  int32_t signer = -1;
  int32_t move = QUIL_CURSOR_FIRST;
  // Ends at a match, when the cursor can't move on, or at the iteration limit. If a matching
  // certificate can't be copied, signer stays -1 and the search goes on.
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_MED && signer == -1; i++) {
    if (statusError(krnlSendMessage(collection, internalMessage(MSG_SET_ATTRIBUTE), &move,
                                    QUIL_ATTR_CERT_CERTCURSOR))) {
      break;
    }
    move = QUIL_CURSOR_NEXT;
    if (certNamesResponder(collection, id)) {
      // The collection itself would stand for whatever its cursor selects and is released below,
      // so the caller gets an independent certificate.
      signer = copySelectedCert(collection, sessionInfo->ownerHandle);
    }
  }
  releaseObject(collection);
  return signer;
}

// False when the session knows no issuer hash. Then neither of the CA routes in signerAuthorised
// can succeed and only a directly trusted responder is left.
[[nodiscard]] bool keyHashIs(int32_t certificate, const OcspInfo* info) noexcept {
  uint8_t hash[OCSP_KEYHASH_SIZE];
  return info->issuerKeyHashSize == OCSP_KEYHASH_SIZE &&
         statusOK(getCertKeyHash(certificate, hash)) &&
         std::memcmp(hash, info->issuerKeyHash, OCSP_KEYHASH_SIZE) == 0;
}

// RFC 6960 4.2.2.2: a locally trusted responder, the CA itself, or a CA-designated responder.
[[nodiscard]] bool signerAuthorised(SessionInfo* sessionInfo, int32_t signer) noexcept {
  // The message takes the handle by address, so it is given a copy and signer itself can't change.
  int32_t handle = signer;
  if (statusOK(krnlSendMessage(sessionInfo->ownerHandle, internalMessage(MSG_USER_TRUST_MGMT),
                               &handle, MSG_TRUSTMGMT_CHECK))) {
    return true;
  }
  const OcspInfo* info = ocspInfo(sessionInfo);
  // The CA is recognised by its key and not by its name. Its certificate must still pass a
  // signature check, for which no other certificate is supplied.
  if (keyHashIs(signer, info)) {
    return statusOK(krnlSendMessage(signer, internalMessage(MSG_CERT_SIG_CHECK), nullptr,
                                    QUIL_UNUSED));
  }
  int32_t value = 0;
  // A signer that isn't the CA needs the OCSP signing usage. A certificate without it is refused
  // here, even if the right CA issued it.
  if (statusError(krnlSendMessage(signer, internalMessage(MSG_GET_ATTRIBUTE), &value,
                                  QUIL_ATTR_EXT_EXTKEYUSAGE_OCSPSIGNING))) {
    return false;
  }
  // Goes in as the signer and comes back as the signer's issuer.
  int32_t issuer = signer;
  if (statusError(krnlSendMessage(sessionInfo->ownerHandle, internalMessage(MSG_USER_TRUST_MGMT),
                                  &issuer, MSG_TRUSTMGMT_GETISSUER))) {
    return false;
  }
  // Both conditions are needed. The hash ties the issuer to the certificate that was asked about,
  // so that one trusted CA can't delegate answers for another, and the signature check proves that
  // this issuer really issued the signer.
  const bool authorised =
      keyHashIs(issuer, info) &&
      statusOK(krnlSendMessage(signer, internalMessage(MSG_CERT_SIG_CHECK), nullptr, issuer));
  // The trust manager keeps its own reference to the object it hands out.
  return authorised;
}

}  // namespace

//   SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier,
//     subjectPublicKey BIT STRING }
int32_t getCertKeyHash(int32_t certificate, uint8_t* hash) noexcept {
  // The caller's hash must have room for OCSP_KEYHASH_SIZE bytes and is written only on success.
  uint8_t spki[SPKI_BUFFER];
  MessageData msgData;
  setMessageData(&msgData, spki, SPKI_BUFFER);
  int32_t status = krnlSendMessage(certificate, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                   &msgData, QUIL_IATTR_SPKI);
  if (statusError(status)) return status;
  Stream stream;
  sMemConnect(&stream, spki, msgData.length);
  int32_t length = 0;
  status = readSequenceExt(&stream, &length, LENGTH_NONZERO);
  if (statusOK(status)) status = readUniversal(&stream);
  // Leaves the stream at the key bits, past the BIT STRING's header. The hash covers these bits
  // alone, without the algorithm, as an OCSP key hash requires.
  if (statusOK(status)) status = readBitStringHole(&stream, &length, 8, TAG_DEFAULT);
  void* key = nullptr;
  if (statusOK(status)) status = sMemGetDataBlock(&stream, &key, length);
  // key points into the stream's data, so the hashing is done before the stream is disconnected.
  if (statusOK(status)) hashData(hash, OCSP_KEYHASH_SIZE, key, length);
  (void)sMemDisconnect(&stream);
  return status;
}

// basicResponse and response must be the same response, once as bytes and once as an object: the
// signer is looked up in the first and the signature checked on the second. Apart from bad
// arguments, each failure gives QUIL_ERROR_SIGNATURE, whatever its cause.
int32_t checkOcspSigner(SessionInfo* sessionInfo, const uint8_t* basicResponse,
                        int32_t basicResponseLength, int32_t response) noexcept {
  if (!sanityCheckSessionOCSP(sessionInfo) || basicResponse == nullptr ||
      basicResponseLength < 16) {
    return QUIL_ERROR_INTERNAL;
  }
  // Zeroed so that an ID that couldn't be read can be told from a real one below.
  ResponderId id{};
  int32_t certsLength = 0;
  Stream stream;
  sMemConnect(&stream, basicResponse, basicResponseLength);
  int32_t signer = -1;
  if (statusOK(readResponderId(&stream, &id, &certsLength)) && certsLength > 0) {
    signer = findIncludedSigner(sessionInfo, &stream, certsLength, id);
  }
  (void)sMemDisconnect(&stream);
  // The trusted certificates are tried when the response brought no matching certificate, but only
  // with an ID to look for. That includes a response whose later elements couldn't be read.
  if (signer == -1 && (id.nameLength > 0 || id.byKey)) signer = findTrustedSigner(sessionInfo, id);
  if (signer == -1) return QUIL_ERROR_SIGNATURE;
  int32_t status = QUIL_ERROR_SIGNATURE;
  // Authorisation is decided first, so a correct signature by someone who may not answer is never
  // accepted.
  if (signerAuthorised(sessionInfo, signer) &&
      statusOK(krnlSendMessage(response, internalMessage(MSG_CERT_SIG_CHECK), nullptr, signer))) {
    status = QUIL_OK;
  }
  // Both searches hand over a reference, and it is given up here for either outcome.
  releaseObject(signer);
  return status;
}

}  // namespace qv

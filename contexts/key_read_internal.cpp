// Helpers of the key readers and writers: context and tag checks, DLP domain values and DER big
// integers.
#include <cstring>

#include <openssl/crypto.h>

#include "contexts/key_read_internal.h"
#include "encodings/algoid.h"
#include "encodings/encodings.h"

namespace qv {

// Supplies the checks and parsing steps that key readers, writers and loaders share. Callers first
// get the algorithm from pkcContextAlgo, where 0 means the context is not a usable public-key one.
// Readers then step through the SSH or SubjectPublicKeyInfo framing and take in each number
// through readKeyInteger, which bounds it and wipes its raw bytes. After a failure
// discardKeyComponents empties the key slots so that the context can be used for another attempt.
int32_t pkcContextAlgo(const ContextInfo* context) noexcept {
  if (context == nullptr || context->ctxType != CTXTYPE_PKC || context->typeInfo == nullptr ||
      !contextFlagsValid(context)) {
    return 0;
  }
  const CapabilityInfo* cap = contextCapability(context);
  return cap != nullptr ? cap->algo : 0;
}

bool isAccessTag(const char* tag, int32_t tagLength, const char* expected,
                 int32_t expectedLength) noexcept {
  // The lengths are compared first, so memcmp reads no further than the tag's stated length.
  return tag != nullptr && tagLength == expectedLength &&
         std::memcmp(tag, expected, static_cast<size_t>(expectedLength)) == 0;
}

// The result points into the built-in group or the context's own components; the caller must not
// free it, and it follows whatever domainParams is at the time of the call.
const Bignum* dlpDomainP(const PkcInfo* pkc) noexcept {
  return pkc->domainParams != nullptr ? &pkc->domainParams->p : &pkc->components[DLP_P];
}
const Bignum* dlpDomainG(const PkcInfo* pkc) noexcept {
  return pkc->domainParams != nullptr ? &pkc->domainParams->g : &pkc->components[DLP_G];
}
const Bignum* dlpDomainQ(const PkcInfo* pkc) noexcept {
  return pkc->domainParams != nullptr ? &pkc->domainParams->q : &pkc->components[DLP_Q];
}

namespace {

// The magnitude of the next INTEGER, one byte more than any key value so that an over-long one
// shows.
[[nodiscard]] int32_t readIntegerBytes(Stream* stream, uint8_t* buffer, int32_t* length,
                                       int32_t tag) noexcept {
  int32_t status = readIntegerTag(stream, buffer, MAX_PKCSIZE + 1, length, tag);
  if (statusError(status)) return status;
  if (*length < 1 || *length > MAX_PKCSIZE) return sSetError(stream, QUIL_ERROR_BADDATA);
  return QUIL_OK;
}

}  // namespace

int32_t readKeyInteger(Stream* stream, Bignum* number, int32_t minBytes, int32_t maxBytes,
                       const Bignum* bound, int32_t checkKind, int32_t tag) noexcept {
  uint8_t buffer[MAX_PKCSIZE + 1];
  int32_t length = 0;
  int32_t status = readIntegerBytes(stream, buffer, &length, tag);
  if (statusOK(status)) {
    status = importBignum(number, buffer, length, minBytes, maxBytes, bound, checkKind);
    // A key that is merely too short leaves the stream usable, while other import errors are
    // latched in it.
    if (statusError(status) && status != QUIL_ERROR_NOSECURE) status = sSetError(stream, status);
  }
  // Runs after failures too, as the buffer may already hold part of a key value.
  OPENSSL_cleanse(buffer, sizeof(buffer));
  return status;
}

int32_t sizeofBignumTag(const Bignum* number) noexcept {
  return sizeofObject(signedBignumSize(number));
}

// Device-held keys are left alone, as is any context that pkcContextAlgo rejects.
void discardKeyComponents(ContextInfo* context) noexcept {
  if (pkcContextAlgo(context) == 0 || hasContextFlag(context, CTXFLAG_DEVICE_KEY)) return;
  PkcInfo* pkc = pkcInfo(context);
  for (Bignum& number : pkc->components) BN_clear(&number);
  for (MontgomeryCtx& montgomery : pkc->montgomery) BN_MONT_CTX_free(&montgomery);
  BN_clear(&pkc->blind);
  BN_clear(&pkc->unblind);
  clearTempBignums(pkc);
  pkc->keySize = 0;
  pkc->checksum = 0;
  // The group is only pointed to, so the pointer is dropped and nothing is freed; the dlpDomain
  // functions then go back to the components.
  pkc->domainParams = nullptr;
  // Only the device-key bit survives, so a recorded OpenPGP key ID no longer counts as present.
  // The complement is rebuilt with the value because the two are stored as a pair.
  const int32_t flags = pkc->flags.value & PKCINFO_FLAG_DEVICEKEY;
  pkc->flags = CheckedFlags{flags, ~flags};
  clearContextFlag(context, CTXFLAG_PUBLIC_ONLY);
}

}  // namespace qv

namespace qv {

int32_t readSshKeyName(Stream* stream, const char* name, int32_t nameLength) noexcept {
  int32_t status = readUint32(stream);
  if (statusError(status)) return status;
  char buffer[16];
  int32_t length = 0;
  status = readString32(stream, buffer, sizeof(buffer), &length);
  if (statusError(status)) return status;
  // The length must match before the bytes are compared, so a longer name that starts with the
  // expected one is refused.
  if (length != nameLength || std::memcmp(buffer, name, static_cast<size_t>(nameLength)) != 0) {
    return QUIL_ERROR_BADDATA;
  }
  return QUIL_OK;
}

}  // namespace qv

namespace qv {

int32_t readSpkiStart(Stream* stream, int32_t minContent, int32_t algo, int32_t* end,
                      int32_t* parameterLength) noexcept {
  int32_t length = 0;
  // The end is measured from just after the header: a 4-byte header at position 0 with length 290
  // gives an end of 294.
  int32_t status = readGenericHoleExt(stream, &length, minContent, TAG_DEFAULT, LENGTH_NONZERO);
  if (statusError(status)) return status;
  *end = stell(stream) + length;
  int32_t readAlgo = 0;
  status = readAlgoIDparam(stream, &readAlgo, parameterLength, ALGOID_KIND_PKC);
  if (status == QUIL_ERROR_NOTAVAIL || (statusOK(status) && readAlgo != algo)) {
    return QUIL_ERROR_BADDATA;
  }
  return status;
}

int32_t readSpkiKeyHole(Stream* stream, int32_t minLength) noexcept {
  int32_t length = 0;
  // The extra byte is the unused-bits count that precedes the key: for a minLength of 10 the BIT
  // STRING must hold at least 11.
  const int32_t status =
      readGenericHoleExt(stream, &length, minLength + 1, BER_BITSTRING, LENGTH_NONZERO);
  if (statusError(status)) return status;
  const int32_t unusedBits = sgetc(stream);
  if (statusError(unusedBits)) return unusedBits;
  return (unusedBits != 0) ? sSetError(stream, QUIL_ERROR_BADDATA) : QUIL_OK;
}

}  // namespace qv

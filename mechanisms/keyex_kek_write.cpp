// Writing the KEK record of CMS and the library's own format, RFC 3211 section 2:
//   PasswordRecipientInfo ::= SEQUENCE {            -- [3] IMPLICIT in RecipientInfo
//     version CMSVersion,                           -- 0
//     keyDerivationAlgorithm [0] IMPLICIT AlgorithmIdentifier OPTIONAL,
//     keyEncryptionAlgorithm AlgorithmIdentifier,   -- PWRI-KEK with the KEK's cipher
//     encryptedKey OCTET STRING }
#include <cstring>

#include "core/kernel/kernel.h"
#include "encodings/algoid.h"
#include "encodings/asn1.h"
#include "mechanisms/keyex_oids.h"
#include "mechanisms/keyex_records.h"
#include "mechanisms/mechanism_internal.h"

namespace qv {

namespace {

// Builds a password-based KEK record from the attributes of a KEK context and an already wrapped
// key. DER headers need their content length up front, so writeQuilvaneKek first encodes the two
// variable parts into local buffers through encodeInto, then adds up the sizes and writes the
// record in field order. encodeDerivation supplies the PBKDF2 part, or nothing for a KEK that has
// no derivation settings. An error while encoding either part is returned before any of the record
// reaches the output stream.
inline constexpr int32_t DERIVATION_BUFFER = 96;
// Also the capacity of Encoded, so the room passed to encodeInto, DERIVATION_BUFFER included, may
// not exceed it.
inline constexpr int32_t KEYENC_BUFFER = 128;
inline constexpr int32_t PRF_HMAC_SHA1 = QUIL_ALGO_HMAC_SHA1;

// The first length bytes of data are valid; a length of 0 stands for a part that is left out of
// the record.
struct Encoded {
  uint8_t data[KEYENC_BUFFER];
  int32_t length;
};

// Runs `write` into a memory stream over out->data (room bytes at most).
template <typename Writer>
[[nodiscard]] int32_t encodeInto(Encoded* out, int32_t room, Writer write) noexcept {
  out->length = 0;
  Stream stream;
  sMemOpen(&stream, out->data, room);
  int32_t status = write(&stream);
  // Set only after a successful write, so a failed one leaves length at 0.
  if (statusOK(status)) out->length = stell(&stream);
  // The stream is disconnected whether or not the write worked, and a close error is reported only
  // if there is no earlier one to hide.
  const int32_t closeStatus = sMemDisconnect(&stream);
  if (statusOK(status) && statusError(closeStatus)) status = closeStatus;
  return status;
}

// [0] { PBKDF2, SEQUENCE { salt, iterationCount, prf unless HMAC-SHA1 } }; the key length is
// never written (the cipher's identifier fixes it). Nothing when the KEK was loaded directly.
[[nodiscard]] int32_t encodeDerivation(int32_t kek, Encoded* out) noexcept {
  out->length = 0;
  int32_t iterations = 0;
  int32_t status = krnlSendMessage(kek, internalMessage(MSG_GET_ATTRIBUTE), &iterations,
                                   QUIL_ATTR_CTX_KEYING_ITERATIONS);
  // The iteration count serves as the test for a derived KEK, so it is queried first. This one
  // error means there is no derivation and is a success with an empty result; others are passed
  // on.
  if (status == QUIL_ERROR_NOTINITED) return QUIL_OK;
  if (statusError(status)) return status;
  int32_t prf = 0;
  status = krnlSendMessage(kek, internalMessage(MSG_GET_ATTRIBUTE), &prf, QUIL_ATTR_CTX_KEYING_ALGO);
  if (statusError(status)) return status;
  uint8_t salt[KEYEX_MAX_SALT];
  MessageData msgData;
  setMessageData(&msgData, salt, KEYEX_MAX_SALT);
  status = krnlSendMessage(kek, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                           QUIL_ATTR_CTX_KEYING_SALT);
  if (statusError(status)) return status;
  const int32_t saltLength = msgData.length;
  // The inner parameters are encoded first because both outer headers depend on their size. An
  // 8-byte salt and 5000 iterations with HMAC-SHA1 give 10 + 4 = 14 bytes; the SEQUENCE makes that
  // 16, the OID adds 11, and the [0] header brings the result to 29.
  Encoded params;
  status = encodeInto(&params, DERIVATION_BUFFER, [&](Stream* s) noexcept {
    int32_t st = writeOctetString(s, salt, saltLength, TAG_DEFAULT);
    if (statusOK(st)) st = writeShortInteger(s, iterations, TAG_DEFAULT);
    // HMAC-SHA1 is the DEFAULT, which DER leaves out; readDerivation fills it in when the field is
    // absent.
    if (statusOK(st) && prf != PRF_HMAC_SHA1) st = writeAlgoID(s, prf);
    return st;
  });
  if (statusError(status)) return status;
  return encodeInto(out, DERIVATION_BUFFER, [&](Stream* s) noexcept {
    int32_t st = writeConstructed(s, sizeof(OID_PBKDF2) + sizeofObject(params.length), 0);
    if (statusOK(st)) st = swrite(s, OID_PBKDF2, sizeof(OID_PBKDF2));
    if (statusOK(st)) st = writeSequence(s, params.length);
    if (statusOK(st)) st = swrite(s, params.data, params.length);
    return st;
  });
}

}  // namespace

int32_t writeQuilvaneKek(Stream* stream, int32_t kekContext, const void* wrapped,
                         int32_t wrappedLength) noexcept {
  if (kekContext < 2 || kekContext >= MAX_NO_OBJECTS || wrapped == nullptr ||
      wrappedLength < KEYEX_MIN_WRAPPED || wrappedLength > MAX_INTLENGTH_SHORT) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  Encoded derivation, keyEncryption;
  int32_t status = encodeDerivation(kekContext, &derivation);
  if (statusOK(status)) {
    status = encodeInto(&keyEncryption, KEYENC_BUFFER, [&](Stream* s) noexcept {
      // A negative size is an error code and has to be caught before it enters the length sum.
      const int32_t algoLength = sizeofQuilContextAlgoID(kekContext);
      if (statusError(algoLength)) return algoLength;
      int32_t st = writeSequence(s, sizeof(OID_PWRI_KEK) + algoLength);
      if (statusOK(st)) st = swrite(s, OID_PWRI_KEK, sizeof(OID_PWRI_KEK));
      if (statusOK(st)) st = writeQuilContextAlgoID(s, kekContext);
      return st;
    });
  }
  if (statusError(status)) return status;
  // Must match the writes below byte for byte. Without a derivation, a 40-byte keyEncryption and a
  // 32-byte wrapped key give 3 + 0 + 40 + 34 = 77.
  const int32_t total =
      sizeofObject(1) + derivation.length + keyEncryption.length + sizeofObject(wrappedLength);
  status = writeConstructed(stream, total, 3);
  if (statusOK(status)) status = writeShortInteger(stream, 0, TAG_DEFAULT);
  // The derivation already carries its [0] header, so it is copied verbatim, and an empty one
  // leaves no trace in the record.
  if (statusOK(status) && derivation.length > 0) {
    status = swrite(stream, derivation.data, derivation.length);
  }
  if (statusOK(status)) status = swrite(stream, keyEncryption.data, keyEncryption.length);
  if (statusOK(status)) {
    status = writeOctetString(stream, static_cast<const uint8_t*>(wrapped), wrappedLength,
                              TAG_DEFAULT);
  }
  return status;
}

}  // namespace qv

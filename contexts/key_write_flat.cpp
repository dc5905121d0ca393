// A SubjectPublicKeyInfo built from big-endian component strings, for code that holds a key's
// numbers without a context (key files, tokens).
#include "contexts/key_read_internal.h"
#include "encodings/algoid.h"

namespace qv {

namespace {

// Builds a DER SubjectPublicKeyInfo straight from caller-supplied big-endian strings, with no
// context or bignums involved. writeFlatPublicKey checks the arguments, works out the sizes from
// the innermost value outwards, and then either reports the total or writes the structure through
// a memory stream. DER puts lengths ahead of contents, so the sizes computed first must match what
// the write calls produce later. Components only borrow the caller's memory, and the strings must
// stay valid for the length of the call.
struct Component {
  const uint8_t* data;
  int32_t length;
};

// Content bytes of a string as an INTEGER: one more when the top bit is set.
[[nodiscard]] int32_t integerSize(const Component& c) noexcept {
  // Reads the first byte, so the string must not be empty. For 128 bytes starting with C0 the
  // content is 129 bytes, and with the tag and two length bytes the result is 132.
  return sizeofObject(c.length + ((c.data[0] & 0x80) != 0 ? 1 : 0));
}

[[nodiscard]] bool inRange(const void* data, int32_t length, int32_t min, int32_t max) noexcept {
  return data != nullptr && length >= min && length <= max;
}

// Both parts count: a null pointer with a length, or a pointer with length 0, is not a clean
// omission but a bad call.
[[nodiscard]] bool isAbsent(const void* data, int32_t length) noexcept {
  return data == nullptr && length == 0;
}

}  // namespace

int32_t writeFlatPublicKey(void* buffer, int32_t bufferSize, int32_t* length, int32_t algorithm,
                           int32_t curve, const void* c1, int32_t c1Length, const void* c2,
                           int32_t c2Length, const void* c3, int32_t c3Length, const void* c4,
                           int32_t c4Length) noexcept {
  // Tested on its own first, because the output length is zeroed next and stays 0 on each failure.
  if (length == nullptr) return QUIL_ERROR_INTERNAL;
  *length = 0;
  // Asking for the size takes a null buffer and a size of 0 together; one without the other is
  // refused below.
  const bool sizeQuery = buffer == nullptr && bufferSize == 0;
  if ((!sizeQuery && (buffer == nullptr || bufferSize < 65 || bufferSize > MAX_INTLENGTH_SHORT)) ||
      algorithm < 100 || algorithm > 199) {
    return QUIL_ERROR_INTERNAL;
  }
  if (algorithm == QUIL_ALGO_ECDSA || algorithm == QUIL_ALGO_ECDH) {
    // No curve arithmetic exists here: a well-formed request is refused all the same.
    return QUIL_ERROR_INTERNAL;
  }
  const bool isRSA = algorithm == QUIL_ALGO_RSA;
  if ((!isRSA && !isDlpAlgo(algorithm)) || curve != 0 || !inRange(c1, c1Length, 126, 512) ||
      !inRange(c2, c2Length, 1, 512)) {
    return QUIL_ERROR_INTERNAL;
  }
  // RSA must leave c3 and c4 out, while the DLP algorithms need both.
  if (isRSA ? !(isAbsent(c3, c3Length) && isAbsent(c4, c4Length))
            : !(inRange(c3, c3Length, 1, 512) && inRange(c4, c4Length, 1, 512))) {
    return QUIL_ERROR_INTERNAL;
  }
  const Component first{static_cast<const uint8_t*>(c1), c1Length};
  const Component second{static_cast<const uint8_t*>(c2), c2Length};
  const Component g{static_cast<const uint8_t*>(c3), c3Length};
  const Component y{static_cast<const uint8_t*>(c4), c4Length};
  // RSA: n, e in the BIT STRING; DSA: p, q, g as parameters; DH and Elgamal: p, g, q.
  Component parameters[3] = {first, second, g};
  // The caller passes p, q, g; the swap gives the p, g, q order. For RSA the array is filled too
  // but not used.
  if (algorithm != QUIL_ALGO_DSA) parameters[1] = g, parameters[2] = second;
  int32_t parametersSize = 0;
  // RSA has to stay out of this loop, since its g has a null pointer and integerSize reads the
  // first byte.
  if (!isRSA) {
    for (const Component& c : parameters) parametersSize += integerSize(c);
  }
  // What the BIT STRING will hold: for RSA a SEQUENCE of two INTEGERs, otherwise the single
  // INTEGER y.
  const int32_t keySize =
      isRSA ? sizeofObject(integerSize(first) + integerSize(second)) : integerSize(y);
  const int32_t algoIDSize = isRSA ? sizeofAlgoID(algorithm)
                                   : sizeofAlgoIDparam(algorithm, sizeofObject(parametersSize));
  if (algoIDSize <= 0) return QUIL_ERROR_INTERNAL;
  // The extra 1 is the unused-bits byte that opens the contents of a BIT STRING.
  const int32_t total = sizeofObject(algoIDSize + sizeofObject(keySize + 1));
  if (sizeQuery) {
    *length = total;
    return QUIL_OK;
  }
  // Decided before the stream is opened, so a buffer that is too small receives nothing.
  if (total > bufferSize) return QUIL_ERROR_OVERFLOW;
  Stream stream;
  sMemOpen(&stream, buffer, bufferSize);
  int32_t status = writeSequence(&stream, algoIDSize + sizeofObject(keySize + 1));
  if (isRSA) {
    if (statusOK(status)) status = writeAlgoID(&stream, algorithm);
    if (statusOK(status)) status = writeBitStringHole(&stream, keySize, TAG_DEFAULT);
    if (statusOK(status)) status = writeSequence(&stream, integerSize(first) + integerSize(second));
    if (statusOK(status)) status = writeInteger(&stream, first.data, first.length, TAG_DEFAULT);
    if (statusOK(status)) status = writeInteger(&stream, second.data, second.length, TAG_DEFAULT);
  } else {
    if (statusOK(status)) status = writeAlgoIDparam(&stream, algorithm, sizeofObject(parametersSize));
    if (statusOK(status)) status = writeSequence(&stream, parametersSize);
    for (const Component& c : parameters) {
      if (statusOK(status)) status = writeInteger(&stream, c.data, c.length, TAG_DEFAULT);
    }
    if (statusOK(status)) status = writeBitStringHole(&stream, keySize, TAG_DEFAULT);
    if (statusOK(status)) status = writeInteger(&stream, y.data, y.length, TAG_DEFAULT);
  }
  // The length is reported only when the whole structure has been written.
  if (statusOK(status)) *length = stell(&stream);
  (void)sMemDisconnect(&stream);
  return status;
}

}  // namespace qv

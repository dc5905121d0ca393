// Private keys read from the library's own format or from decrypted OpenPGP secret-key MPIs; in
// check mode the values are compared with those already held instead of stored.
#include "contexts/key_read_internal.h"
#include "encodings/encodings.h"

namespace qv {

namespace {

// Reads RSA, DH, DSA and Elgamal private values into a context's components, from the DER layout
// the private-key writers produce or from OpenPGP MPIs. initPrivKeyRead installs one of two entry
// functions by algorithm; each checks its arguments, picks the parser for the format and finishes
// with sanityCheckPKCInfo. The public numbers have to come first: n bounds the RSA values and the
// domain p bounds x, so the parsers refuse a context where that number is still zero. Of the
// formats here, just the RSA private one can bring its own n and e.
constexpr int32_t TAG_RSA_N = 0, TAG_RSA_E = 1, TAG_RSA_D = 2, TAG_RSA_P = 3, TAG_RSA_Q = 4,
                  TAG_RSA_E1 = 5, TAG_RSA_E2 = 6, TAG_RSA_U = 7;
constexpr int32_t TAG_DLP_X = 0;
// 128 bits, the same floor that the OpenPGP branch of readPrivateKeyDlpFunction gives in bits.
constexpr int32_t MIN_X_BYTES = 16;
constexpr int32_t END_OF_SEQUENCE = BER_EOC;  // a tag no field has

// One value: stored, or compared in check mode. Private values are bounded by value only: a valid
// key may have a short d or CRT value.
[[nodiscard]] int32_t readValue(Stream* stream, PkcInfo* pkc, int32_t slot, int32_t minBytes,
                                const Bignum* bound, int32_t tag, bool checkOnly) noexcept {
  // Both modes apply the same size limits, bound and tag, so a value that could not be stored is
  // not accepted for comparison either.
  if (checkOnly) {
    return checkBignumRead(stream, &pkc->components[slot], minBytes, MAX_PKCSIZE, bound, tag);
  }
  return readKeyInteger(stream, &pkc->components[slot], minBytes, MAX_PKCSIZE, bound,
                       KEYSIZE_CHECK_NONE, tag);
}

// The tag of the next element inside the SEQUENCE, or END_OF_SEQUENCE at its end; data that ends
// before the SEQUENCE does is an error.
[[nodiscard]] int32_t nextTag(Stream* stream, int32_t end) noexcept {
  // With contents starting at 4 and a length of 10, end is 14: position 14 gives END_OF_SEQUENCE
  // without peeking, since the next byte belongs to whatever follows, and 15 means an element ran
  // past the declared length.
  const int32_t position = stell(stream);
  if (position > end) return sSetError(stream, QUIL_ERROR_BADDATA);
  return position == end ? END_OF_SEQUENCE : peekTag(stream);
}

// Parses the INTEGER with no buffer to receive it. The tag is passed on because e, unlike n and d,
// is skipped without its tag having been peeked first.
[[nodiscard]] int32_t skipInteger(Stream* stream, int32_t tag) noexcept {
  return readIntegerTag(stream, nullptr, 0, nullptr, tag);
}

// [0] n and [1] e: read into a context without them, skipped when it has both.
int32_t readRsaPublicPart(Stream* stream, PkcInfo* pkc, bool checkOnly) noexcept {
  Bignum* n = &pkc->components[RSA_N];
  Bignum* e = &pkc->components[RSA_E];
  const bool haveN = !BN_is_zero(n), haveE = !BN_is_zero(e);
  // One of n and e without the other is a broken context, and check mode needs a complete key to
  // compare with.
  if (haveN != haveE || (checkOnly && !haveN)) return QUIL_ERROR_INTERNAL;
  if (haveN) {
    const int32_t status = skipInteger(stream, TAG_RSA_N);
    return statusOK(status) ? skipInteger(stream, TAG_RSA_E) : status;
  }
  // n goes first because e, at most 4 bytes long, is bounded by it.
  const int32_t status = readKeyInteger(stream, n, MIN_PKCSIZE, MAX_PKCSIZE, nullptr,
                                       KEYSIZE_CHECK_PKC, TAG_RSA_N);
  return statusOK(status)
             ? readKeyInteger(stream, e, 1, 4, n, KEYSIZE_CHECK_NONE, TAG_RSA_E)
             : status;
}

// Walks the SEQUENCE by peeking one tag ahead: an optional [0] wrapper, optional n and e, optional
// d, the required p and q, then optionally e1, e2 and u. A part that is present has to be complete
// and in this order.
int32_t readRsaPrivate(Stream* stream, PkcInfo* pkc, bool checkOnly) noexcept {
  int32_t length = 0;
  int32_t status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  if (statusError(status)) return status;
  int32_t end = stell(stream) + length;
  int32_t tag = nextTag(stream, end);
  // The wrapper and n both carry tag number 0; the constructed form marks the wrapper and the
  // primitive form marks n.
  if (tag == makeCtag(0)) {
    status = readConstructedExt(stream, &length, 0, LENGTH_NONZERO);
    if (statusError(status)) return status;
    // The wrapper has to fill the SEQUENCE exactly, so that one end serves for both. With end at
    // 200 and wrapper contents starting at 6, the length must be 194.
    if (stell(stream) + length != end) return sSetError(stream, QUIL_ERROR_BADDATA);
    tag = nextTag(stream, end);
  }
  if (tag == makeCtagPrimitive(TAG_RSA_N)) {
    status = readRsaPublicPart(stream, pkc, checkOnly);
    if (statusError(status)) return status;
    tag = nextTag(stream, end);
  }
  // nextTag returns failures in the same variable as tags, so they are caught here before tag is
  // used to decide about d.
  if (statusError(tag)) return tag;
  const Bignum* n = &pkc->components[RSA_N];
  if (BN_is_zero(n)) return sSetError(stream, QUIL_ERROR_BADDATA);
  // d is passed over, not stored: this path leaves RSA_D as it was.
  if (tag == makeCtagPrimitive(TAG_RSA_D)) {
    status = skipInteger(stream, TAG_RSA_D);
    if (statusError(status)) return status;
  }
  status = readValue(stream, pkc, RSA_P, 1, n, TAG_RSA_P, checkOnly);
  if (statusOK(status)) status = readValue(stream, pkc, RSA_Q, 1, n, TAG_RSA_Q, checkOnly);
  if (statusError(status)) return status;
  tag = nextTag(stream, end);
  // e1 announces the whole CRT set; once it is seen, e2 and u must follow.
  if (tag == makeCtagPrimitive(TAG_RSA_E1)) {
    // The bounds are the primes just read, or in check mode those already held: e1 and u lie below
    // p, e2 below q.
    const Bignum* p = &pkc->components[RSA_P];
    const Bignum* q = &pkc->components[RSA_Q];
    status = readValue(stream, pkc, RSA_E1, 1, p, TAG_RSA_E1, checkOnly);
    if (statusOK(status)) status = readValue(stream, pkc, RSA_E2, 1, q, TAG_RSA_E2, checkOnly);
    if (statusOK(status)) status = readValue(stream, pkc, RSA_U, 1, p, TAG_RSA_U, checkOnly);
    if (statusError(status)) return status;
    tag = nextTag(stream, end);
  }
  if (statusError(tag)) return tag;
  // Nothing else belongs in the SEQUENCE.
  return tag == END_OF_SEQUENCE ? QUIL_OK : sSetError(stream, QUIL_ERROR_BADDATA);
}

// d, p, q and u (RFC 4880 5.5.3). OpenPGP's u is p^-1 mod q, the other way round from ours, so
// it is only checked for range here and the key completion computes ours.
int32_t readRsaPgpSecret(Stream* stream, PkcInfo* pkc) noexcept {
  const Bignum* n = &pkc->components[RSA_N];
  if (BN_is_zero(n)) return sSetError(stream, QUIL_ERROR_BADDATA);
  int32_t status = readBignumInteger16Ubits(stream, &pkc->components[RSA_D], 1,
                                            MAX_PKCSIZE_BITS, n);
  if (statusOK(status)) {
    status = readBignumInteger16Ubits(stream, &pkc->components[RSA_P], 1, MAX_PKCSIZE_BITS, n);
  }
  if (statusOK(status)) {
    status = readBignumInteger16Ubits(stream, &pkc->components[RSA_Q], 1, MAX_PKCSIZE_BITS, n);
  }
  if (statusOK(status)) {
    // The value is read to move the stream past it and check its range. The temporary is wiped
    // even when the read fails, and status still holds the result of the read.
    status = readBignumInteger16Ubits(stream, &pkc->temporaries[0], 1, MAX_PKCSIZE_BITS, n);
    BN_clear(&pkc->temporaries[0]);
  }
  return status;
}

// Takes x as a bare INTEGER, the form writePrivateKeyDlpFunction writes, or as a SEQUENCE holding
// just [0] x.
int32_t readDlpPrivate(Stream* stream, PkcInfo* pkc, bool checkOnly) noexcept {
  const Bignum* p = dlpDomainP(pkc);
  if (BN_is_zero(p)) return sSetError(stream, QUIL_ERROR_BADDATA);
  const int32_t tag = peekTag(stream);
  if (statusError(tag)) return tag;
  if (tag == BER_INTEGER) {
    return readValue(stream, pkc, DLP_X, MIN_X_BYTES, p, TAG_DEFAULT, checkOnly);
  }
  int32_t length = 0;
  int32_t status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  if (statusError(status)) return status;
  const int32_t end = stell(stream) + length;
  status = readValue(stream, pkc, DLP_X, MIN_X_BYTES, p, TAG_DLP_X, checkOnly);
  if (statusOK(status) && stell(stream) != end) status = sSetError(stream, QUIL_ERROR_BADDATA);
  return status;
}

// The flag must be exactly one of the two words, so a later test against TRUE_WORD settles the
// mode.
[[nodiscard]] bool validArguments(const Stream* stream, int32_t format,
                                  int32_t checkOnly) noexcept {
  return stream != nullptr && format >= 1 && format <= 7 &&
         (checkOnly == TRUE_WORD || checkOnly == FALSE_WORD);
}

}  // namespace

int32_t readPrivateKeyRsaFunction(Stream* stream, ContextInfo* context, int32_t format,
                                  int32_t checkOnly) noexcept {
  if (!validArguments(stream, format, checkOnly) || pkcContextAlgo(context) != QUIL_ALGO_RSA) {
    return QUIL_ERROR_INTERNAL;
  }
  PkcInfo* pkc = pkcInfo(context);
  // Stays an error unless a branch below takes the format.
  int32_t status = QUIL_ERROR_INTERNAL;
  if (format == KEYFORMAT_PRIVATE) {
    status = readRsaPrivate(stream, pkc, checkOnly == TRUE_WORD);
  } else if (format == KEYFORMAT_PGP) {
    status = readRsaPgpSecret(stream, pkc);
  }
  if (statusError(status)) return keyReadStatus(status);
  return sanityCheckPKCInfo(pkc) ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

int32_t readPrivateKeyDlpFunction(Stream* stream, ContextInfo* context, int32_t format,
                                  int32_t checkOnly) noexcept {
  if (!validArguments(stream, format, checkOnly) || !isDlpAlgo(pkcContextAlgo(context))) {
    return QUIL_ERROR_INTERNAL;
  }
  PkcInfo* pkc = pkcInfo(context);
  int32_t status = QUIL_ERROR_INTERNAL;
  if (format == KEYFORMAT_PRIVATE) {
    // DH is left out of the OpenPGP branch below, as it is in the public reader's format table.
    status = readDlpPrivate(stream, pkc, checkOnly == TRUE_WORD);
  } else if (format == KEYFORMAT_PGP && pkcContextAlgo(context) != QUIL_ALGO_DH) {
    const Bignum* p = dlpDomainP(pkc);
    status = BN_is_zero(p) ? sSetError(stream, QUIL_ERROR_BADDATA)
                           : readBignumInteger16Ubits(stream, &pkc->components[DLP_X], 128,
                                                      MAX_PKCSIZE_BITS, p);
  }
  if (statusError(status)) return keyReadStatus(status);
  return sanityCheckPKCInfo(pkc) ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

int32_t initPrivKeyRead(ContextInfo* context) noexcept {
  const int32_t algo = pkcContextAlgo(context);
  if (algo == 0) return QUIL_ERROR_INTERNAL;
  // Whatever is not a DLP algorithm gets the RSA reader, which checks for QUIL_ALGO_RSA itself
  // when called.
  setChecked(pkcInfo(context)->readPrivateKeyFunction,
             isDlpAlgo(algo) ? readPrivateKeyDlpFunction : readPrivateKeyRsaFunction);
  return QUIL_OK;
}

}  // namespace qv

// Public keys written as a SubjectPublicKeyInfo, an SSH blob, the TLS parameter forms or an
// OpenPGP key-packet body, and the installation of the writer slots.
#include "contexts/dlp_internal.h"
#include "contexts/key_read_internal.h"
#include "encodings/algoid.h"
#include "encodings/encodings.h"

namespace qv {

namespace {

// Writes a context's public numbers in the requested format and installs the public and private
// writers in the context. The exported functions check the access tag and algorithm, then pass on
// to writeRsaPublic or writeDlpPublic, which switch on the format. Where a format has outer
// lengths, the sizes are computed before the first byte is written, and the contents must then
// follow in exactly the order that was counted. This RSA helper writes only the headers up to the
// inner SEQUENCE, so its caller has to add n and e directly afterwards.
int32_t writeRsaX509(Stream* stream, const PkcInfo* pkc) noexcept {
  // SEQUENCE { INTEGER n, INTEGER e } inside the BIT STRING
  const int32_t content = sizeofBignumTag(&pkc->components[RSA_N]) +
                          sizeofBignumTag(&pkc->components[RSA_E]);
  const int32_t keySize = sizeofObject(content);
  const int32_t algoIDSize = sizeofAlgoID(QUIL_ALGO_RSA);
  // A size that is zero or negative is stopped here, before it can become part of a DER length.
  if (content <= 0 || keySize <= 0 || algoIDSize <= 0) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  int32_t status = writeSequence(stream, algoIDSize + sizeofObject(keySize + 1));
  if (statusOK(status)) status = writeAlgoID(stream, QUIL_ALGO_RSA);
  if (statusOK(status)) status = writeBitStringHole(stream, keySize, TAG_DEFAULT);
  if (statusOK(status)) status = writeSequence(stream, content);
  return status;
}

int32_t writeRsaPublic(Stream* stream, const PkcInfo* pkc, int32_t format) noexcept {
  const Bignum* n = &pkc->components[RSA_N];
  const Bignum* e = &pkc->components[RSA_E];
  // A context without a loaded key is refused before anything is written.
  if (BN_is_zero(n) || BN_is_zero(e)) return QUIL_ERROR_INTERNAL;
  switch (format) {
    case KEYFORMAT_X509: {
      // The lengths already written count both INTEGERs, so n and then e must follow with nothing
      // in between.
      const int32_t status = writeRsaX509(stream, pkc);
      if (statusError(status)) return status;
      const int32_t nStatus = writeBignumTag(stream, n, TAG_DEFAULT);
      return statusOK(nStatus) ? writeBignumTag(stream, e, TAG_DEFAULT) : nStatus;
    }
    case KEYFORMAT_SSH: {
      // These sizes include each number's own length field. With e = 65537 and a 2048-bit n the
      // blob length is 4 + 7 + 7 + 261 = 279.
      const int32_t eSize = sizeofBignumInteger32(e), nSize = sizeofBignumInteger32(n);
      if (eSize <= 0 || nSize <= 0) return sSetError(stream, QUIL_ERROR_INTERNAL);
      int32_t status = writeUint32(stream, UINT32_SIZE + 7 + eSize + nSize);
      if (statusOK(status)) status = writeString32(stream, "ssh-rsa", 7);
      // SSH wants e before n, the reverse of the other two forms.
      if (statusOK(status)) status = writeBignumInteger32(stream, e);
      return statusOK(status) ? writeBignumInteger32(stream, n) : status;
    }
    case KEYFORMAT_PGP: {
      int32_t status = writePgpKeyHeader(stream, pkc, QUIL_ALGO_RSA);
      if (statusOK(status)) status = writeBignumInteger16Ubits(stream, n);
      return statusOK(status) ? writeBignumInteger16Ubits(stream, e) : status;
    }
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

// The DLP parameters in the order of the algorithm: p, q, g for DSA, else p, g, q; a null
// entry is written as INTEGER 0.
struct DlpOrder {
  // Borrowed pointers: the values stay in the context or its domain parameters.
  const Bignum* values[3];
};
[[nodiscard]] DlpOrder parameterOrder(int32_t algo, const Bignum* p, const Bignum* g,
                                      const Bignum* q) noexcept {
  // The same choice as second and third in readDlpX509; a change to one needs the other.
  return algo == QUIL_ALGO_DSA ? DlpOrder{{p, q, g}} : DlpOrder{{p, g, q}};
}

// Shared by the X.509 form and the key ID data, which differ just in the three parameters passed
// in.
int32_t writeDlpX509Body(Stream* stream, int32_t algo, const DlpOrder& order, const Bignum* y) noexcept {
  constexpr uint8_t kZeroInteger[] = {0};
  int32_t parametersSize = 0;
  for (const Bignum* value : order.values) {
    // A null entry takes 3 bytes, tag, length and one zero byte, and has to match the INTEGER 0
    // written for it below.
    parametersSize += value == nullptr ? sizeofObject(1) : sizeofBignumTag(value);
  }
  const int32_t ySize = sizeofBignumTag(y);
  const int32_t algoIDSize = sizeofAlgoIDparam(algo, sizeofObject(parametersSize));
  if (algoIDSize <= 0 || ySize <= 0) return sSetError(stream, QUIL_ERROR_INTERNAL);
  // The 1 added to ySize is the unused-bits byte of the BIT STRING.
  int32_t status = writeSequence(stream, algoIDSize + sizeofObject(ySize + 1));
  if (statusOK(status)) status = writeAlgoIDparam(stream, algo, sizeofObject(parametersSize));
  if (statusOK(status)) status = writeSequence(stream, parametersSize);
  for (const Bignum* value : order.values) {
    // Stops at the first failure, so that a later write can't replace the error with a success.
    if (statusError(status)) break;
    status = value == nullptr ? writeInteger(stream, kZeroInteger, 1, TAG_DEFAULT)
                              : writeBignumTag(stream, value, TAG_DEFAULT);
  }
  // Opens the BIT STRING only; y is written next as its contents.
  if (statusOK(status)) status = writeBitStringHole(stream, ySize, TAG_DEFAULT);
  return statusOK(status) ? writeBignumTag(stream, y, TAG_DEFAULT) : status;
}

int32_t writeDlpSsh(Stream* stream, int32_t algo, const PkcInfo* pkc) noexcept {
  const Bignum* p = dlpDomainP(pkc);
  const Bignum* g = dlpDomainG(pkc);
  const bool isDSA = algo == QUIL_ALGO_DSA;
  // The order on the wire: p, q, g, y for DSA. DH sends just its parameters, as readDlpSsh
  // expects.
  const Bignum* dsaValues[] = {p, &pkc->components[DLP_Q], g, &pkc->components[DLP_Y]};
  const Bignum* dhValues[] = {p, g};
  const Bignum* const* values = isDSA ? dsaValues : dhValues;
  const int32_t count = isDSA ? 4 : 2;
  // The name with its length field: 4 + 7 = 11 bytes for ssh-dss, 4 + 6 = 10 for ssh-dh.
  int32_t total = UINT32_SIZE + (isDSA ? 7 : 6);
  // Sizes are added up in a first pass, since the blob's total length goes out ahead of the
  // values. An unusable size ends the call with nothing written.
  for (int32_t i = 0; i < count; i++) {
    const int32_t size = sizeofBignumInteger32(values[i]);
    if (size <= 0) return sSetError(stream, QUIL_ERROR_INTERNAL);
    total += size;
  }
  int32_t status = writeUint32(stream, total);
  if (statusOK(status)) {
    status = isDSA ? writeString32(stream, "ssh-dss", 7) : writeString32(stream, "ssh-dh", 6);
  }
  for (int32_t i = 0; i < count && statusOK(status); i++) {
    status = writeBignumInteger32(stream, values[i]);
  }
  return status;
}

int32_t writeDlpPublic(Stream* stream, int32_t algo, const PkcInfo* pkc, int32_t format) noexcept {
  const Bignum* p = dlpDomainP(pkc);
  const Bignum* g = dlpDomainG(pkc);
  const Bignum* q = dlpDomainQ(pkc);
  const Bignum* y = &pkc->components[DLP_Y];
  // p and g are needed in each format; q and y are tested per format below.
  if (BN_is_zero(p) || BN_is_zero(g)) return QUIL_ERROR_INTERNAL;
  switch (format) {
    case KEYFORMAT_X509:
      // The key's own components: built-in parameters have no q of the X9.42 kind.
      if (BN_is_zero(&pkc->components[DLP_Q]) || pkc->domainParams != nullptr) {
        // A separate error tells the caller that the key is usable but has no X.509 form.
        return QUIL_ERROR_NOTAVAIL;
      }
      if (BN_is_zero(y)) return QUIL_ERROR_INTERNAL;
      return writeDlpX509Body(stream, algo, parameterOrder(algo, p, g, q), y);
    case KEYFORMAT_SSL:
    case KEYFORMAT_SSL_EXT: {
      // The SSL forms carry DH parameters only, and the extended one can't do without q.
      if (algo != QUIL_ALGO_DH || (format == KEYFORMAT_SSL_EXT && BN_is_zero(q))) {
        return QUIL_ERROR_INTERNAL;
      }
      int32_t status = writeBignumInteger16U(stream, p);
      // q sits between p and g, where readDlpSsl looks for it.
      if (statusOK(status) && format == KEYFORMAT_SSL_EXT) {
        status = writeBignumInteger16U(stream, q);
      }
      return statusOK(status) ? writeBignumInteger16U(stream, g) : status;
    }
    case KEYFORMAT_SSH:
      // A missing y is no obstacle for DH, whose blob holds p and g alone; DSA writes q and y as
      // well, so both must be there.
      if (algo == QUIL_ALGO_ELGAMAL ||
          (algo == QUIL_ALGO_DSA && (BN_is_zero(q) || BN_is_zero(y)))) {
        return QUIL_ERROR_INTERNAL;
      }
      return writeDlpSsh(stream, algo, pkc);
    case KEYFORMAT_PGP: {
      // The same algorithms the reader's table gives this format: DSA and Elgamal, with q needed
      // for DSA alone.
      if (algo == QUIL_ALGO_DH || BN_is_zero(y) || (algo == QUIL_ALGO_DSA && BN_is_zero(q))) {
        return QUIL_ERROR_INTERNAL;
      }
      int32_t status = writePgpKeyHeader(stream, pkc, algo);
      if (statusOK(status)) status = writeBignumInteger16Ubits(stream, p);
      // Elgamal goes straight from p to g, as readDlpPgp reads it.
      if (statusOK(status) && algo == QUIL_ALGO_DSA) status = writeBignumInteger16Ubits(stream, q);
      if (statusOK(status)) status = writeBignumInteger16Ubits(stream, g);
      return statusOK(status) ? writeBignumInteger16Ubits(stream, y) : status;
    }
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

// Checks the range of the format number only; a number in range that a key type has no form for is
// refused later in its switch.
[[nodiscard]] bool validWriteCall(const Stream* stream, int32_t format, const char* accessTag,
                                  int32_t accessTagLength) noexcept {
  return stream != nullptr && format >= 1 && format <= 7 &&
         isAccessTag(accessTag, accessTagLength, KEYWRITE_PUBLIC_TAG,
                     KEYWRITE_PUBLIC_TAG_LENGTH);
}

}  // namespace

int32_t writePublicKeyRsaFunction(Stream* stream, const ContextInfo* context, int32_t format,
                                  const char* accessTag, int32_t accessTagLength) noexcept {
  if (!validWriteCall(stream, format, accessTag, accessTagLength) ||
      pkcContextAlgo(context) != QUIL_ALGO_RSA) {
    return QUIL_ERROR_INTERNAL;
  }
  return writeRsaPublic(stream, pkcInfo(context), format);
}

int32_t writePublicKeyDlpFunction(Stream* stream, const ContextInfo* context, int32_t format,
                                  const char* accessTag, int32_t accessTagLength) noexcept {
  const int32_t algo = pkcContextAlgo(context);
  if (!validWriteCall(stream, format, accessTag, accessTagLength) || !isDlpAlgo(algo)) {
    return QUIL_ERROR_INTERNAL;
  }
  return writeDlpPublic(stream, algo, pkcInfo(context), format);
}

// Writes the key data in a form meant for identification. With a fixed 0 in q's place it also
// works for keys that have no q or use built-in parameters, where the X.509 form is not available,
// and the result does not depend on q.
int32_t writeDlpKeyIDInfo(Stream* stream, const ContextInfo* context) noexcept {
  const int32_t algo = pkcContextAlgo(context);
  if (stream == nullptr || !isDlpAlgo(algo)) return QUIL_ERROR_INTERNAL;
  const PkcInfo* pkc = pkcInfo(context);
  const Bignum* y = &pkc->components[DLP_Y];
  // p and g may come from the domain parameters, but y has to be the key's own.
  if (BN_is_zero(dlpDomainP(pkc)) || BN_is_zero(dlpDomainG(pkc)) || BN_is_zero(y)) {
    return QUIL_ERROR_INTERNAL;
  }
  // SEQUENCE { p, INTEGER 0, g } whatever the algorithm's own order.
  return writeDlpX509Body(stream, algo, DlpOrder{{dlpDomainP(pkc), nullptr, dlpDomainG(pkc)}},
                          y);
}

int32_t initKeyWrite(ContextInfo* context) noexcept {
  const int32_t algo = pkcContextAlgo(context);
  if (algo == 0) return QUIL_ERROR_INTERNAL;
  PkcInfo* pkc = pkcInfo(context);
  // RSA needs the two writers only; the DLP algorithms also get the functions that encode and
  // decode their value pairs.
  if (!isDlpAlgo(algo)) {
    setChecked(pkc->writePublicKeyFunction, writePublicKeyRsaFunction);
    setChecked(pkc->writePrivateKeyFunction, writePrivateKeyRsaFunction);
    return QUIL_OK;
  }
  setChecked(pkc->writePublicKeyFunction, writePublicKeyDlpFunction);
  setChecked(pkc->writePrivateKeyFunction, writePrivateKeyDlpFunction);
  setChecked(pkc->encodeDLValuesFunction, encodeDLValues);
  setChecked(pkc->decodeDLValuesFunction, decodeDLValues);
  return QUIL_OK;
}

}  // namespace qv

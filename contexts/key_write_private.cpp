// Private keys written in the library's own format, and the OpenPGP key-packet header.
#include "contexts/key_read_internal.h"
#include "encodings/algoid.h"
#include "encodings/encodings.h"

namespace qv {

namespace {

// Serialises private values as DER and writes the fixed start of an OpenPGP key packet. The two
// private writers share one argument check and then emit RSA values as a tagged SEQUENCE or a DLP
// x as a bare INTEGER, the forms the private-key readers accept. n, e and d are not written, so
// reading an RSA result back needs a context that already holds n. Encryption of the output is not
// done here.
constexpr int32_t TAG_RSA_P = 3, TAG_RSA_Q = 4, TAG_RSA_E1 = 5, TAG_RSA_E2 = 6, TAG_RSA_U = 7;

// Besides the one format, the caller must present the access tag for private writes; the public
// writers test for a tag of their own.
[[nodiscard]] bool validPrivateWriteCall(const Stream* stream, int32_t format,
                                         const char* accessTag,
                                         int32_t accessTagLength) noexcept {
  return stream != nullptr && format == KEYFORMAT_PRIVATE &&
         isAccessTag(accessTag, accessTagLength, KEYWRITE_PRIVATE_TAG,
                     KEYWRITE_PRIVATE_TAG_LENGTH);
}

}  // namespace

int32_t writePgpKeyHeader(Stream* stream, const PkcInfo* pkcInfo, int32_t algorithm) noexcept {
  if (stream == nullptr || pkcInfo == nullptr || algorithm < 100 || algorithm > 199) {
    return QUIL_ERROR_INTERNAL;
  }
  // Every time the reader takes: an imported older key is written back unchanged.
  const int64_t creationTime = pkcInfo->pgpCreationTime;
  // Zero passes as a time that was never set and is written as four zero bytes.
  if (creationTime != 0 &&
      (creationTime < MIN_TIME_VALUE_READ || creationTime > MAX_TIME_VALUE_READ)) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t pgpAlgo = 0;
  // The algorithm is mapped before the first byte goes out, so one without an OpenPGP number
  // leaves the stream untouched.
  int32_t status = quilvaneToPgpAlgo(algorithm, 0, &pgpAlgo);
  if (statusError(status)) return QUIL_ERROR_INTERNAL;
  // Version 4, which is followed by the time and the algorithm byte.
  status = sputc(stream, 4);
  if (statusOK(status)) status = writeUint32(stream, static_cast<int32_t>(creationTime));
  return statusOK(status) ? sputc(stream, pgpAlgo) : status;
}

int32_t writePrivateKeyRsaFunction(Stream* stream, const ContextInfo* context, int32_t format,
                                   const char* accessTag, int32_t accessTagLength) noexcept {
  if (!validPrivateWriteCall(stream, format, accessTag, accessTagLength) ||
      pkcContextAlgo(context) != QUIL_ALGO_RSA) {
    return QUIL_ERROR_INTERNAL;
  }
  const PkcInfo* pkc = pkcInfo(context);
  struct Row {
    int32_t slot, tag;
  };
  // The order is the one readRsaPrivate expects, and p and q lead so that the first two rows alone
  // form the short version.
  constexpr Row kRows[] = {{RSA_P, TAG_RSA_P}, {RSA_Q, TAG_RSA_Q}, {RSA_E1, TAG_RSA_E1},
                           {RSA_E2, TAG_RSA_E2}, {RSA_U, TAG_RSA_U}};
  if (BN_is_zero(&pkc->components[RSA_P]) || BN_is_zero(&pkc->components[RSA_Q])) {
    return QUIL_ERROR_INTERNAL;
  }
  // The CRT values go out only as a set.
  const bool withCRT = !BN_is_zero(&pkc->components[RSA_E1]);
  // e1 decides whether the set is present; with e1 there, a zero e2 or u means a half-filled
  // context.
  if (withCRT && (BN_is_zero(&pkc->components[RSA_E2]) || BN_is_zero(&pkc->components[RSA_U]))) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t rowCount = withCRT ? 5 : 2;
  int32_t content = 0;
  // Summed over the same rows the write loop visits, because the SEQUENCE header has to state the
  // length in advance.
  for (int32_t i = 0; i < rowCount; i++) content += sizeofBignumTag(&pkc->components[kRows[i].slot]);
  int32_t status = writeSequence(stream, content);
  for (int32_t i = 0; i < rowCount && statusOK(status); i++) {
    status = writeBignumTag(stream, &pkc->components[kRows[i].slot], kRows[i].tag);
  }
  return status;
}

int32_t writePrivateKeyDlpFunction(Stream* stream, const ContextInfo* context, int32_t format,
                                   const char* accessTag, int32_t accessTagLength) noexcept {
  if (!validPrivateWriteCall(stream, format, accessTag, accessTagLength) ||
      !isDlpAlgo(pkcContextAlgo(context))) {
    return QUIL_ERROR_INTERNAL;
  }
  const PkcInfo* pkc = pkcInfo(context);
  // Without a y a single INTEGER 0 goes out, and x is not looked at.
  if (BN_is_zero(&pkc->components[DLP_Y])) {
    constexpr uint8_t kZero[] = {0};
    return writeInteger(stream, kZero, 1, TAG_DEFAULT);
  }
  if (BN_is_zero(&pkc->components[DLP_X])) return QUIL_ERROR_INTERNAL;
  return writeBignumTag(stream, &pkc->components[DLP_X], TAG_DEFAULT);
}

}  // namespace qv

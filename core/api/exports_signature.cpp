// Signatures over a completed hash: creation into a record, and checking one with a key or a
// certificate. The record's format is sniffed on checking.
#include <cstring>

#include "core/api/api.h"
#include "core/api/arg_checks.h"
#include "core/kernel/kernel.h"
#include "platform/platform.h"
#include "encodings/asn1.h"
#include "encodings/encodings.h"
#include "mechanisms/mechanism.h"

namespace qv {
namespace {

// Smallest signature buffer or signature taken. It must stay above the 64 bytes cleared on
// creation and the few header bytes that sniffFormat reads without a length test.
constexpr int32_t kMinBuffer = 65;
constexpr int32_t kMaxCheckLength = MAX_INTLENGTH_SHORT;
constexpr int32_t kSniffLength = 16;
constexpr int32_t kMinPgpBody = 31, kMaxPgpBody = 8191;
constexpr uintptr_t kPointerFloor = 0xFFFF;

// An internal argument status below is named by the parameter it concerns; others pass.
[[nodiscard]] int32_t argErrorAs(int32_t status, int32_t firstNumeric, int32_t other) noexcept {
  if (!isArgError(status)) return status;
  // Only QUIL_ARGERROR_NUM1 gets its own parameter; the other five argument statuses,
  // QUIL_ARGERROR_NUM2 among them, share one.
  return status == QUIL_ARGERROR_NUM1 ? firstNumeric : other;
}

// An object that can't report a certificate type counts as no certificate, so callers answer both
// cases with the same key parameter error.
[[nodiscard]] bool isCertificateOrChain(int32_t object) noexcept {
  int32_t certType = 0;
  if (statusError(krnlSendMessage(object, MSG_GET_ATTRIBUTE, &certType, QUIL_ATTR_CERT_CERTTYPE))) {
    return false;
  }
  return certType == QUIL_CERTTYPE_CERTIFICATE || certType == QUIL_CERTTYPE_CERTCHAIN;
}

// A SEQUENCE starting with INTEGER 1 is a CMS SignerInfo, with 3 the own record; anything else
// starting with a SEQUENCE is no signature. Otherwise an OpenPGP packet of plausible size.
[[nodiscard]] int32_t sniffFormat(const uint8_t* data, int32_t length, int32_t* format) noexcept {
  if (data[0] == BER_SEQUENCE) {
    // Finds the version INTEGER behind the length field. For 30 82 01 00 02 01 03, data[1] is
    // 0x82, so at is 4; data[4] and data[5] are the INTEGER's tag and length, and the 3 in data[6]
    // selects QUIL_FORMAT_QUILVANE.
    int32_t at = 2;
    if (data[1] == 0x81) at = 3;
    if (data[1] == 0x82) at = 4;
    if (data[1] > 0x82 || at + 3 > kSniffLength || data[at] != BER_INTEGER || data[at + 1] != 1) {
      return QUIL_ERROR_BADDATA;
    }
    if (data[at + 2] == 1) *format = QUIL_FORMAT_CMS;
    else if (data[at + 2] == 3) *format = QUIL_FORMAT_QUILVANE;
    else return QUIL_ERROR_BADDATA;
    return QUIL_OK;
  }
  // Only the packet header is read, with 31 to 8191 as the accepted body length. The stream is
  // disconnected before the status is tested, so both outcomes release it.
  Stream stream;
  sMemConnect(&stream, data, length);
  int32_t bodyLength = 0;
  const int32_t status = pgpReadPacketHeader(&stream, nullptr, &bodyLength, kMinPgpBody,
                                             kMaxPgpBody);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return QUIL_ERROR_BADDATA;
  *format = QUIL_FORMAT_PGP;
  return QUIL_OK;
}

}  // namespace
}  // namespace qv

using namespace qv;

// Buffers, format and the two handles are checked before any kernel message is sent; the format
// then decides what extraData may be. A null buffer is accepted only with maxLength 0 and takes
// the same path, with length receiving the size that iQuilCreateSignature reports.
QUIL_EXPORT int quilCreateSignatureEx(void* buffer, int maxLength, int* length, int format,
                                      int signKey, int hashContext, int extraData) {
  if (buffer != nullptr) {
    if (!isInRange(maxLength, kMinBuffer, MAX_BUFFER_SIZE)) return QUIL_ERROR_PARAM2;
    if (!isWritableBuffer(buffer, maxLength)) return QUIL_ERROR_PARAM1;
    // Fits because maxLength is at least 65. Clearing this early means a later error return can't
    // leave old data here that passes for the start of a signature.
    std::memset(buffer, 0, 64);
  } else if (maxLength != 0) {
    return QUIL_ERROR_PARAM2;
  }
  if (!checkOutputPointer(length, 0)) return QUIL_ERROR_PARAM3;
  const platform::ProbedRangeScope probed(buffer, buffer != nullptr ? static_cast<size_t>(maxLength) : 0,
                                          true);
  if (!isInRange(format, QUIL_FORMAT_AUTO, QUIL_FORMAT_PGP)) return QUIL_ERROR_PARAM4;
  if (!isAppHandle(signKey)) return QUIL_ERROR_PARAM5;
  if (!isAppHandle(hashContext)) return QUIL_ERROR_PARAM6;

  // Only the status of this read counts: an object without an algorithm is turned away before the
  // signing check is sent.
  int32_t algorithm = 0;
  int32_t status = krnlSendMessage(signKey, MSG_GET_ATTRIBUTE, &algorithm, QUIL_ATTR_CTX_ALGO);
  if (statusOK(status)) {
    status = krnlSendMessage(signKey, internalMessage(MSG_CHECK), nullptr, MSG_CHECK_PKC_SIGN);
  }
  if (statusError(status)) return isArgError(status) ? QUIL_ERROR_PARAM5 : status;
  status = krnlSendMessage(hashContext, MSG_CHECK, nullptr, MSG_CHECK_HASH);
  if (statusError(status)) return isArgError(status) ? QUIL_ERROR_PARAM6 : status;

  // The library's own format leaves extra null, OpenPGP gets these values unchanged, and the CMS
  // branch alters just one field.
  SigParams params{FALSE_WORD, -1, -1, 0, nullptr, 0, -1};
  const SigParams* extra = nullptr;
  switch (format) {
    case QUIL_FORMAT_AUTO:
    case QUIL_FORMAT_QUILVANE:
      if (extraData != QUIL_UNUSED) return QUIL_ERROR_PARAM7;
      break;
    case QUIL_FORMAT_PGP:
      extra = &params;
      break;
    default: {  // CMS, S/MIME: signed by a certificate, with its attributes
      if (!isCertificateOrChain(signKey)) return QUIL_ERROR_PARAM5;
      if (extraData == QUIL_USE_DEFAULT) {
        params.useDefaultAuthAttr = TRUE_WORD;
      } else {
        int32_t certType = 0;
        // The tests stop at the first failure, so extraData is queried only once isAppHandle
        // accepts it.
        if (!isAppHandle(extraData) ||
            statusError(krnlSendMessage(extraData, MSG_GET_ATTRIBUTE, &certType,
                                        QUIL_ATTR_CERT_CERTTYPE)) ||
            certType != QUIL_CERTTYPE_CMS_ATTRIBUTES) {
          return QUIL_ERROR_PARAM7;
        }
        params.authAttr = extraData;
      }
      extra = &params;
      break;
    }
  }
  // A local takes the size, so a failed call doesn't store one in the caller's length.
  int32_t written = 0;
  status = iQuilCreateSignature(buffer, maxLength, &written, format, signKey, hashContext, extra);
  if (statusError(status)) return argErrorAs(status, QUIL_ERROR_PARAM5, QUIL_ERROR_PARAM6);
  *length = written;
  return QUIL_OK;
}

// The fixed format and QUIL_UNUSED pass the checks on parameters 4 and 7, which leaves just the
// two handle errors to renumber.
QUIL_EXPORT int quilCreateSignature(void* buffer, int maxLength, int* length, int signKey,
                                    int hashContext) {
  const int status = quilCreateSignatureEx(buffer, maxLength, length, QUIL_FORMAT_QUILVANE,
                                           signKey, hashContext, QUIL_UNUSED);
  // The format parameter isn't there: the later ones move up by one.
  if (status == QUIL_ERROR_PARAM5) return QUIL_ERROR_PARAM4;
  if (status == QUIL_ERROR_PARAM6) return QUIL_ERROR_PARAM5;
  return status;
}

// The data is sniffed before either object is queried, so malformed data is reported ahead of an
// unsuitable key. The format found then decides whether checkKey must be a certificate and whether
// extraData may be given.
QUIL_EXPORT int quilCheckSignatureEx(const void* signature, int length, int checkKey,
                                     int hashContext, int* extraData) {
  if (!isInRange(length, kMinBuffer, kMaxCheckLength)) return QUIL_ERROR_PARAM2;
  if (!isReadableBuffer(signature, length)) return QUIL_ERROR_PARAM1;
  const platform::ProbedRangeScope probed(signature, static_cast<size_t>(length), false);
  if (!isAppHandle(checkKey)) return QUIL_ERROR_PARAM3;
  if (!isAppHandle(hashContext)) return QUIL_ERROR_PARAM4;
  int32_t format = 0;
  int32_t status = sniffFormat(static_cast<const uint8_t*>(signature), length, &format);
  if (statusError(status)) return status;

  // checkKey may be a certificate, so the signature check permission is asked of the context
  // behind it. Both handles are passed on later.
  int32_t context = QUIL_UNUSED;
  status = krnlSendMessage(checkKey, MSG_GET_DEPENDENT, &context, OBJTYPE_CONTEXT);
  if (statusOK(status)) {
    status = krnlSendMessage(context, internalMessage(MSG_CHECK), nullptr,
                             MSG_CHECK_PKC_SIGCHECK);
  }
  if (statusError(status)) return isArgError(status) ? QUIL_ERROR_PARAM3 : status;
  status = krnlSendMessage(hashContext, MSG_CHECK, nullptr, MSG_CHECK_HASH);
  if (statusError(status)) return isArgError(status) ? QUIL_ERROR_PARAM4 : status;

  if (format != QUIL_FORMAT_CMS) {
    // Only the CMS path hands back attributes, so asking for them with another format is an error.
    if (extraData != nullptr) return QUIL_ERROR_PARAM5;
    status = iQuilCheckSignatureWithContext(signature, length, format, checkKey, context,
                                            hashContext, QUIL_UNUSED, nullptr);
    return argErrorAs(status, QUIL_ERROR_PARAM3, QUIL_ERROR_PARAM4);
  }
  if (!isCertificateOrChain(checkKey)) return QUIL_ERROR_PARAM3;
  if (extraData == nullptr) {
    status = iQuilCheckSignatureWithContext(signature, length, format, checkKey, context,
                                            hashContext, QUIL_UNUSED, nullptr);
    return argErrorAs(status, QUIL_ERROR_PARAM3, QUIL_ERROR_PARAM4);
  }
  // There are five parameters: a bad attributes pointer is the fifth.
  if (reinterpret_cast<uintptr_t>(extraData) <= kPointerFloor ||
      !checkOutputPointer(extraData, -1)) {
    return QUIL_ERROR_PARAM5;
  }
  int32_t attributes = -1;
  status = iQuilCheckSignatureWithContext(signature, length, format, checkKey, context,
                                          hashContext, QUIL_UNUSED, &attributes);
  if (statusError(status)) return argErrorAs(status, QUIL_ERROR_PARAM3, QUIL_ERROR_PARAM4);
  // Clears the internal flag so that the application can use the attributes object. If that fails,
  // the reference is dropped here, because the caller never learns the handle and couldn't release
  // it.
  int32_t isInternal = FALSE_WORD;
  status = krnlSendMessage(attributes, internalMessage(MSG_SET_ATTRIBUTE), &isInternal,
                           QUIL_IATTR_INTERNAL);
  if (statusError(status)) {
    (void)krnlSendMessage(attributes, internalMessage(MSG_DEC_REFCOUNT), nullptr, 0);
    return argErrorAs(status, QUIL_ERROR_PARAM3, QUIL_ERROR_PARAM4);
  }
  *extraData = attributes;
  return QUIL_OK;
}

// The four parameters keep their positions, so errors need no renumbering. With a null extraData,
// the attributes of a CMS signature aren't handed back.
QUIL_EXPORT int quilCheckSignature(const void* signature, int length, int checkKey,
                                   int hashContext) {
  return quilCheckSignatureEx(signature, length, checkKey, hashContext, nullptr);
}

// The key-exchange exports. quilQueryObject identifies a key-exchange or signature record;
// quilExportKey(Ex) wraps a session key for a recipient and quilImportKey(Ex) unwraps it. The
// exports check the application's handles with external messages, so that the kernel applies
// the application's rights, then hand over to iQuilExportKey / iQuilImportKey.
#include <cstring>

#include "core/api/api.h"
#include "core/api/arg_checks.h"
#include "core/kernel/kernel.h"
#include "encodings/algoid.h"
#include "encodings/asn1.h"
#include "encodings/encodings.h"
#include "mechanisms/mechanism.h"
#include "streams/stream.h"

namespace qv {
namespace {

// The smallest record the interface takes, and the lowest address a record may sit at.
inline constexpr int32_t MIN_OBJECT_LENGTH = 65;
inline constexpr uintptr_t MIN_RECORD_ADDRESS = 0x10000;
inline constexpr int32_t CLEARED_PREFIX = 64;
// OpenPGP bodies the import takes: a password packet with a 16-byte session key is 30 bytes,
// a public-key packet at least 31.
inline constexpr int32_t MIN_PGP_BODY = 30, MIN_PGP_PKESK_BODY = 31, MAX_PGP_BODY = 8191;
inline constexpr int32_t PGP_PACKET_SKESK = 3;
inline constexpr int32_t MAX_ALGO = 1000;

[[nodiscard]] constexpr bool isPkcAlgo(int32_t algo) noexcept { return algo >= 100 && algo <= 199; }
[[nodiscard]] constexpr bool isMacAlgo(int32_t algo) noexcept { return algo >= 300 && algo <= 399; }

[[nodiscard]] int32_t getNumeric(int32_t object, int32_t attribute, int32_t* value) noexcept {
  *value = 0;
  return krnlSendMessage(object, MSG_GET_ATTRIBUTE, value, attribute);
}

// The wrapping key's algorithm, once the key has shown it can do the job: a public key
// encrypt (export) or decrypt (import), a conventional key any keyed cipher work.
[[nodiscard]] int32_t checkWrapKey(int32_t key, int32_t* algo, bool isImport) noexcept {
  *algo = 0;
  if (!isAppHandle(key)) return QUIL_ERROR_INTERNAL;
  int32_t value = 0;
  int32_t status = getNumeric(key, QUIL_ATTR_CTX_ALGO, &value);
  if (statusError(status)) return status;
  if (isPkcAlgo(value)) {
    status = krnlSendMessage(key, internalMessage(MSG_CHECK), nullptr,
                             isImport ? MSG_CHECK_PKC_DECRYPT : MSG_CHECK_PKC_ENCRYPT);
  } else {
    status = krnlSendMessage(key, MSG_CHECK, nullptr, MSG_CHECK_CONV);
  }
  if (statusError(status)) return status;
  *algo = value;
  return QUIL_OK;
}

// The key's algorithm has an OpenPGP ID; only the AES IDs depend on the key size.
[[nodiscard]] bool hasPgpAlgo(int32_t context, int32_t algo) noexcept {
  int32_t size = 0, pgpAlgo = 0;
  if (algo == QUIL_ALGO_AES && statusError(getNumeric(context, QUIL_ATTR_CTX_KEYSIZE, &size))) {
    return false;
  }
  return statusOK(quilvaneToPgpAlgo(algo, size, &pgpAlgo));
}

struct SessionKeyInfo {
  int32_t algo;
  int32_t mode;  // 0 for a MAC key
};

// The format can describe both keys: the wrapping key and the session key it carries.
[[nodiscard]] int32_t checkExportFormat(int32_t format, int32_t exportKey, int32_t exportAlgo,
                                        int32_t sessionKey,
                                        const SessionKeyInfo& session) noexcept {
  const bool isPublic = isPkcAlgo(exportAlgo);
  int32_t exportMode = 0;
  if (!isPublic && statusError(getNumeric(exportKey, QUIL_ATTR_CTX_MODE, &exportMode))) {
    return QUIL_ERROR_PARAM5;
  }
  if (format == QUIL_FORMAT_PGP) {
    if (!hasPgpAlgo(exportKey, exportAlgo) || (!isPublic && exportMode != QUIL_MODE_CFB)) {
      return QUIL_ERROR_PARAM5;
    }
    // Both OpenPGP packets name the session key's cipher; a public-key one also its mode.
    if (!hasPgpAlgo(sessionKey, session.algo) || (isPublic && session.mode != QUIL_MODE_CFB)) {
      return QUIL_ERROR_PARAM6;
    }
    return QUIL_OK;
  }
  if (isPublic ? statusError(sizeofAlgoID(exportAlgo))
               : (exportMode != QUIL_MODE_CBC ||
                  statusError(sizeofAlgoIDex(exportAlgo, QUIL_MODE_CBC)))) {
    return QUIL_ERROR_PARAM5;
  }
  const int32_t algoIDSize =
      session.mode == 0 ? sizeofAlgoID(session.algo) : sizeofAlgoIDex(session.algo, session.mode);
  return statusError(algoIDSize) ? QUIL_ERROR_PARAM6 : QUIL_OK;
}

// The record's format from its first bytes: a SEQUENCE starting with version 0 is CMS key
// transport, with 2 the own form; a [3] starting with 0 a password recipient; anything else
// must be an OpenPGP packet header of a plausible size.
[[nodiscard]] int32_t sniffFormat(const void* data, int32_t length, int32_t* format) noexcept {
  *format = 0;
  const uint8_t first = *static_cast<const uint8_t*>(data);
  Stream stream;
  sMemConnect(&stream, data, length);
  int32_t status = QUIL_OK, content = 0, version = -1, ctb = 0;
  if (first == BER_SEQUENCE || first == makeCtag(3)) {
    status = first == BER_SEQUENCE ? readSequenceExt(&stream, &content, LENGTH_NONZERO)
                                   : readConstructedExt(&stream, &content, 3, LENGTH_NONZERO);
    if (statusOK(status)) status = readShortIntegerTag(&stream, &version, TAG_DEFAULT);
    if (statusOK(status) && stell(&stream) > 16) status = QUIL_ERROR_BADDATA;
    if (statusOK(status)) {
      if (version == 0) *format = first == BER_SEQUENCE ? QUIL_FORMAT_CMS : QUIL_FORMAT_QUILVANE;
      if (version == 2 && first == BER_SEQUENCE) *format = QUIL_FORMAT_QUILVANE;
    }
  } else {
    status = pgpReadPacketHeader(&stream, &ctb, &content, MIN_PGP_BODY, MAX_PGP_BODY);
    const int32_t tag = (ctb & 0x40) != 0 ? (ctb & 0x3F) : ((ctb >> 2) & 0x0F);
    if (statusOK(status) && (tag == PGP_PACKET_SKESK || content >= MIN_PGP_PKESK_BODY)) {
      *format = QUIL_FORMAT_PGP;
    }
  }
  (void)sMemDisconnect(&stream);
  return *format != 0 ? QUIL_OK : QUIL_ERROR_BADDATA;
}

[[nodiscard]] int32_t getOwner(int32_t object, int32_t* owner) noexcept {
  *owner = QUIL_UNUSED;
  const int32_t status =
      krnlSendMessage(object, MSG_GET_ATTRIBUTE, owner, QUIL_ATTR_PROP_OWNERTHREAD);
  if (statusError(status)) *owner = QUIL_UNUSED;
  return *owner != QUIL_UNUSED ? QUIL_OK : QUIL_ERROR_NOTINITED;
}

// The context an OpenPGP import created goes to the application, bound to the import key's
// thread when that key is bound; if either step fails it is released.
[[nodiscard]] int32_t handOverContext(int32_t context, int32_t importKey) noexcept {
  int32_t owner = QUIL_UNUSED;
  int32_t status = QUIL_OK;
  if (statusOK(getOwner(importKey, &owner))) {
    status = krnlSendMessage(context, internalMessage(MSG_SET_ATTRIBUTE), &owner,
                             QUIL_ATTR_PROP_OWNERTHREAD);
  }
  if (statusOK(status)) {
    int32_t external = FALSE_WORD;
    status = krnlSendMessage(context, internalMessage(MSG_SET_ATTRIBUTE), &external,
                             QUIL_IATTR_INTERNAL);
  }
  if (statusError(status)) (void)krnlSendNotifier(context, internalMessage(MSG_DEC_REFCOUNT));
  return status;
}

[[nodiscard]] int32_t importMapped(int32_t status) noexcept {
  if (!isArgError(status)) return status;
  return status == QUIL_ARGERROR_NUM1 ? QUIL_ERROR_PARAM4 : QUIL_ERROR_PARAM3;
}

[[nodiscard]] int32_t importPgp(const void* data, int32_t length, int32_t importKey,
                                int32_t sessionKey, int* createdContext) noexcept {
  if (sessionKey != QUIL_UNUSED) return QUIL_ERROR_PARAM4;
  if (reinterpret_cast<uintptr_t>(createdContext) < MIN_RECORD_ADDRESS ||
      !checkOutputPointer(createdContext, -1)) {
    return QUIL_ERROR_PARAM5;
  }
  int32_t context = -1;
  int32_t status = iQuilImportKey(data, length, QUIL_FORMAT_PGP, importKey, QUIL_UNUSED, &context);
  if (statusError(status)) return importMapped(status);
  status = handOverContext(context, importKey);
  if (statusError(status)) return status;
  *createdContext = context;
  return QUIL_OK;
}

[[nodiscard]] int32_t importIntoContext(const void* data, int32_t length, int32_t format,
                                        int32_t importKey, int32_t sessionKey,
                                        const int* createdContext) noexcept {
  if (!isAppHandle(sessionKey)) return QUIL_ERROR_PARAM4;
  int32_t algo = 0;
  int32_t status = getNumeric(sessionKey, QUIL_ATTR_CTX_ALGO, &algo);
  if (statusOK(status)) {
    status = krnlSendMessage(sessionKey, MSG_CHECK, nullptr,
                             isMacAlgo(algo) ? MSG_CHECK_MAC_NOKEY : MSG_CHECK_CONV_NOKEY);
  }
  // A target that already holds a key is the wrong target.
  if (statusError(status)) {
    return isArgError(status) || status == QUIL_ERROR_INITED ? QUIL_ERROR_PARAM4 : status;
  }
  if (createdContext != nullptr) return QUIL_ERROR_PARAM5;
  // The session key follows the import key's thread, and goes back to its own on failure.
  int32_t importOwner = QUIL_UNUSED, sessionOwner = QUIL_UNUSED;
  const bool rebind =
      statusOK(getOwner(importKey, &importOwner)) && statusOK(getOwner(sessionKey, &sessionOwner));
  if (rebind) {
    status =
        krnlSendMessage(sessionKey, MSG_SET_ATTRIBUTE, &importOwner, QUIL_ATTR_PROP_OWNERTHREAD);
    if (statusError(status)) return status;
  }
  status = iQuilImportKey(data, length, format, importKey, sessionKey, nullptr);
  if (statusError(status) && rebind) {
    (void)krnlSendMessage(sessionKey, MSG_SET_ATTRIBUTE, &sessionOwner, QUIL_ATTR_PROP_OWNERTHREAD);
  }
  return importMapped(status);
}

}  // namespace
}  // namespace qv

using namespace qv;

QUIL_EXPORT int quilQueryObject(const void* object, int length, QueryObjectInfo* info) {
  if (!isInRange(length, MIN_OBJECT_LENGTH, MAX_BUFFER_SIZE)) return QUIL_ERROR_PARAM2;
  if (!isReadableBuffer(object, length)) return QUIL_ERROR_PARAM1;
  if (reinterpret_cast<uintptr_t>(info) < MIN_RECORD_ADDRESS ||
      !isWritableBuffer(info, static_cast<int32_t>(sizeof(QueryObjectInfo)))) {
    return QUIL_ERROR_PARAM3;
  }
  return queryObjectSummary(object, length, info);
}

QUIL_EXPORT int quilExportKeyEx(void* buffer, int maxLength, int* length, int format, int exportKey,
                                int sessionKeyContext) {
  if (buffer != nullptr) {
    if (!isInRange(maxLength, MIN_OBJECT_LENGTH, MAX_BUFFER_SIZE)) return QUIL_ERROR_PARAM2;
    if (!isWritableBuffer(buffer, maxLength)) return QUIL_ERROR_PARAM1;
    std::memset(buffer, 0, CLEARED_PREFIX);
  } else if (maxLength != 0) {
    return QUIL_ERROR_PARAM2;
  }
  if (!checkOutputPointer(length, 0)) return QUIL_ERROR_PARAM3;
  if (!isInRange(format, QUIL_FORMAT_QUILVANE, QUIL_FORMAT_PGP)) return QUIL_ERROR_PARAM4;
  if (!isAppHandle(exportKey)) return QUIL_ERROR_PARAM5;
  if (!isAppHandle(sessionKeyContext)) return QUIL_ERROR_PARAM6;

  int32_t exportAlgo = 0;
  int32_t status = checkWrapKey(exportKey, &exportAlgo, false);
  if (statusError(status)) return isArgError(status) ? QUIL_ERROR_PARAM5 : status;
  if (!isInRange(exportAlgo, 1, MAX_ALGO)) return QUIL_ERROR_PARAM4;
  SessionKeyInfo session{0, 0};
  if (statusError(getNumeric(sessionKeyContext, QUIL_ATTR_CTX_ALGO, &session.algo)) ||
      (!isMacAlgo(session.algo) &&
       statusError(getNumeric(sessionKeyContext, QUIL_ATTR_CTX_MODE, &session.mode)))) {
    return QUIL_ERROR_PARAM6;
  }
  status = checkExportFormat(format, exportKey, exportAlgo, sessionKeyContext, session);
  if (statusError(status)) return status;
  status = getNumeric(sessionKeyContext, QUIL_ATTR_CTX_ALGO, &session.algo);
  if (statusOK(status)) {
    status = krnlSendMessage(sessionKeyContext, MSG_CHECK, nullptr,
                             isMacAlgo(session.algo) ? MSG_CHECK_MAC : MSG_CHECK_CONV);
  }
  if (statusError(status)) return isArgError(status) ? QUIL_ERROR_PARAM6 : status;

  status = iQuilExportKey(buffer, maxLength, length, format, sessionKeyContext, exportKey);
  if (!isArgError(status)) return status;
  return status == QUIL_ARGERROR_NUM1 ? QUIL_ERROR_PARAM6 : QUIL_ERROR_PARAM5;
}

QUIL_EXPORT int quilExportKey(void* buffer, int maxLength, int* length, int exportKey,
                              int sessionKeyContext) {
  const int status = quilExportKeyEx(buffer, maxLength, length, QUIL_FORMAT_QUILVANE, exportKey,
                                     sessionKeyContext);
  // The format parameter isn't there: the later ones move up by one.
  if (status == QUIL_ERROR_PARAM5) return QUIL_ERROR_PARAM4;
  if (status == QUIL_ERROR_PARAM6) return QUIL_ERROR_PARAM5;
  return status;
}

QUIL_EXPORT int quilImportKeyEx(const void* data, int length, int importKey, int sessionKeyContext,
                                int* createdContext) {
  if (!isInRange(length, MIN_OBJECT_LENGTH, MAX_INTLENGTH_SHORT)) return QUIL_ERROR_PARAM2;
  if (!isReadableBuffer(data, length)) return QUIL_ERROR_PARAM1;
  int32_t format = 0;
  int32_t status = sniffFormat(data, length, &format);
  if (statusError(status)) return status;
  if (!isAppHandle(importKey)) return QUIL_ERROR_PARAM3;
  if (!isHandleOrUnused(sessionKeyContext)) return QUIL_ERROR_PARAM4;
  int32_t importAlgo = 0;
  status = checkWrapKey(importKey, &importAlgo, true);
  if (statusError(status)) return isArgError(status) ? QUIL_ERROR_PARAM3 : status;
  if (format == QUIL_FORMAT_PGP) {
    return importPgp(data, length, importKey, sessionKeyContext, createdContext);
  }
  return importIntoContext(data, length, format, importKey, sessionKeyContext, createdContext);
}

QUIL_EXPORT int quilImportKey(const void* data, int length, int importKey, int sessionKeyContext) {
  return quilImportKeyEx(data, length, importKey, sessionKeyContext, nullptr);
}

// The five action messages: key data checked before and after, output that still equals its
// input refused, and failed output overwritten so no unprocessed data leaks out.
#include <cstring>

#include "contexts/ctx_internal.h"

namespace qv {

namespace {

// Runs encrypt, decrypt, sign, signature check and hash requests on a context.
// processActionMessage checks the arguments, then routes a hash to hashAction, an encryption to
// encryptAction and the rest to decryptAction. The keyed paths share one sequence:
// checkContextStateData, the algorithm's function, removal of bignum temporaries for public-key
// contexts, then finishAction, which checks the key data a second time. Hashing stays outside that
// sequence and keeps its progress in two context flags, which the attribute code also reads and
// clears.
inline constexpr int32_t kCompareBytes = 16;
inline constexpr int32_t kDlpMinSanitise = 40;
inline constexpr int32_t kKeyAgreeSanitise = 512;

// Statuses of a signature check that describe the data, not a fault: the data stays as it is.
[[nodiscard]] bool isDataVerdict(int32_t status) noexcept {
  switch (status) {
    case QUIL_ERROR_NOTAVAIL:
    case QUIL_ERROR_INCOMPLETE:
    case QUIL_ERROR_COMPLETE:
    case QUIL_ERROR_INVALID:
    case QUIL_ERROR_OVERFLOW:
    case QUIL_ERROR_UNDERFLOW:
    case QUIL_ERROR_BADDATA:
    case QUIL_ERROR_SIGNATURE:
      return true;
    default:
      return false;
  }
}

[[nodiscard]] bool holdsDeviceKey(const ContextInfo* context) noexcept {
  return hasContextFlag(context, CTXFLAG_DEVICE_KEY);
}

void clearTemporaries(ContextInfo* context) noexcept {
  if (context->ctxType == CTXTYPE_PKC && !holdsDeviceKey(context)) {
    clearTempBignums(pkcInfo(context));
  }
}

[[nodiscard]] int32_t hashAction(ContextInfo* context, void* data, int32_t length) noexcept {
  if (context->ctxType != CTXTYPE_HASH && context->ctxType != CTXTYPE_MAC) {
    return QUIL_ERROR_INTERNAL;
  }
  // A finished hash takes no more data until its hash value attribute is deleted, which clears
  // both progress flags.
  if (hasContextFlag(context, CTXFLAG_HASH_DONE)) return QUIL_ERROR_COMPLETE;
  const CryptFunction hash = contextCapability(context)->encryptFunction;
  if (hash == nullptr) return QUIL_ERROR_INTERNAL;
  const int32_t status = hash(context, data, length);
  if (statusError(status)) return status;
  setContextFlag(context, CTXFLAG_HASH_STARTED);
  // A zero-length call is the end marker: hashing 100 bytes and then 0 bytes sets STARTED on the
  // first call and DONE on the second.
  if (length == 0) setContextFlag(context, CTXFLAG_HASH_DONE);
  return status;
}

// The tail shared by every keyed action: key data checked again, failures sanitised.
[[nodiscard]] int32_t finishAction(ContextInfo* context, int32_t status, void* data,
                                   int32_t length, int32_t message, bool sanitiseOnError) noexcept {
  const int32_t algo = contextCapability(context)->algo;
  // Success counts only if the key data still matches its checksum after the operation. Otherwise
  // the output may come from altered key data, so it is overwritten and the status becomes
  // QUIL_ERROR_FAILED.
  if (status == QUIL_OK) {
    if (checkContextStateData(context)) return QUIL_OK;
    sanitiseFailedData(data, length, message, algo);
    return QUIL_ERROR_FAILED;
  }
  // A status that is neither QUIL_OK nor an error passes through without the second key check.
  if (statusOK(status)) return status;
  if (sanitiseOnError) sanitiseFailedData(data, length, message, algo);
  return status;
}

[[nodiscard]] int32_t decryptAction(ContextInfo* context, int32_t message, void* data,
                                    int32_t length) noexcept {
  const CapabilityInfo* cap = contextCapability(context);
  CryptFunction function = nullptr;
  if (message == MSG_CTX_DECRYPT) {
    // The context stores this pointer in checked form, so it is validated before it is fetched.
    // The sign and signature check functions come straight from the capability record.
    if (!checkedValid(context->decryptFunction)) return QUIL_ERROR_INTERNAL;
    function = checkedGet(context->decryptFunction);
  } else {
    function = message == MSG_CTX_SIGN ? cap->signFunction : cap->sigCheckFunction;
  }
  if (function == nullptr) return QUIL_ERROR_INTERNAL;
  if (!checkContextStateData(context)) return QUIL_ERROR_FAILED;
  const int32_t status = function(context, data, length);
  if (message == MSG_CTX_DECRYPT) {
    if (context->ctxType == CTXTYPE_PKC && !holdsDeviceKey(context)) {
      clearTempBignums(pkcInfo(context));
    }
  } else {
    clearTemporaries(context);
  }
  // A signature that does not match is a normal answer, so that status leaves the caller's data
  // intact. A status outside the isDataVerdict list, such as QUIL_ERROR_FAILED, gets the data
  // overwritten.
  const bool sanitise = message != MSG_CTX_SIG_CHECK || !isDataVerdict(status);
  return finishAction(context, status, data, length, message, sanitise);
}

[[nodiscard]] int32_t pkcEncrypt(ContextInfo* context, void* data, int32_t length) noexcept {
  const CryptFunction encrypt = checkedGet(context->encryptFunction);
  if (!hasContextFlag(context, CTXFLAG_KEY_SET) || encrypt == nullptr || data == nullptr) {
    clearTemporaries(context);
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t algo = contextCapability(context)->algo;
  uint8_t kept[kCompareBytes];
  int32_t status = QUIL_OK;
  // The algorithm decides what data points to: KeyAgreeParams, DlpParams, or a raw block processed
  // in place. The exact length test stands in for a type check on the void pointer.
  if (algo == QUIL_ALGO_DH || algo == QUIL_ALGO_ECDH) {
    if (length != static_cast<int32_t>(sizeof(KeyAgreeParams))) {
      status = QUIL_ERROR_INTERNAL;
    } else {
      status = encrypt(context, data, length);
    }
  } else if (algo == QUIL_ALGO_DSA || algo == QUIL_ALGO_ELGAMAL || algo == QUIL_ALGO_ECDSA) {
    auto* params = static_cast<DlpParams*>(data);
    // The length is tested first because params may be read only once the size is right. input1
    // must supply 16 bytes, since that many are copied into kept.
    if (length != static_cast<int32_t>(sizeof(DlpParams)) || params->input1 == nullptr ||
        params->input1Length < kCompareBytes) {
      status = QUIL_ERROR_INTERNAL;
    } else {
      std::memcpy(kept, params->input1, kCompareBytes);
      status = encrypt(context, data, length);
      // The result goes to a separate buffer here, so the comparison uses params->output and not
      // data.
      if (status == QUIL_OK && params->output != nullptr &&
          std::memcmp(params->output, kept, kCompareBytes) == 0) {
        status = QUIL_ERROR_FAILED;
      }
    }
  } else if (length < 126 || length > 512) {
    // In-place blocks of 126 to 512 bytes are accepted; 125 or 513 is refused before encrypt runs.
    // The lower bound also guarantees the 16 bytes that kept needs.
    status = QUIL_ERROR_INTERNAL;
  } else {
    std::memcpy(kept, data, kCompareBytes);
    status = encrypt(context, data, length);
    if (status == QUIL_OK && std::memcmp(data, kept, kCompareBytes) == 0) {
      status = QUIL_ERROR_FAILED;
    }
  }
  clearTemporaries(context);
  return finishAction(context, status, data, length, MSG_CTX_ENCRYPT, true);
}

[[nodiscard]] int32_t convEncrypt(ContextInfo* context, void* data, int32_t length) noexcept {
  const CapabilityInfo* cap = contextCapability(context);
  const CryptFunction encrypt =
      checkedValid(context->encryptFunction) ? checkedGet(context->encryptFunction) : nullptr;
  // ECB and RC4 take no IV, so only the other cases wait for CTXFLAG_IV_SET.
  const bool needsIV = cap->algo != QUIL_ALGO_RC4 && convInfo(context)->mode != QUIL_MODE_ECB;
  if (!hasContextFlag(context, CTXFLAG_KEY_SET) ||
      (needsIV && !hasContextFlag(context, CTXFLAG_IV_SET)) || encrypt == nullptr ||
      data == nullptr || length < 1) {
    sanitiseFailedData(data, length, MSG_CTX_ENCRYPT, cap->algo);
    return QUIL_ERROR_INTERNAL;
  }
  uint8_t kept[kCompareBytes];
  // A 5-byte input keeps and compares 5 bytes, a 100-byte input 16, so neither step reads past the
  // data.
  const int32_t compared = length < kCompareBytes ? length : kCompareBytes;
  std::memcpy(kept, data, static_cast<size_t>(compared));
  int32_t status = encrypt(context, data, length);
  // Up to 8 bytes, unchanged output is accepted: a one-byte stream encryption returns its own
  // input about once in 256 times. From 9 bytes on, a match turns success into failure.
  if (status == QUIL_OK && length > 8 &&
      std::memcmp(data, kept, static_cast<size_t>(compared)) == 0) {
    status = QUIL_ERROR_FAILED;
  }
  return finishAction(context, status, data, length, MSG_CTX_ENCRYPT, true);
}

[[nodiscard]] int32_t encryptAction(ContextInfo* context, void* data, int32_t length) noexcept {
  if (!checkContextStateData(context)) return QUIL_ERROR_FAILED;
  switch (context->ctxType) {
    case CTXTYPE_PKC:
      return pkcEncrypt(context, data, length);
    case CTXTYPE_CONV:
      return convEncrypt(context, data, length);
    default:
      sanitiseFailedData(data, length, MSG_CTX_ENCRYPT, contextCapability(context)->algo);
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace

bool checkContextStateData(const ContextInfo* context) noexcept {
  if (!sanityCheckContext(context) || !checkedValid(context->capabilityInfo)) return false;
  if (context->ctxType != CTXTYPE_CONV && context->ctxType != CTXTYPE_PKC) return false;
  // This exit has to come before the checksum tests, because the local key fields of a device key
  // are not verified.
  if (holdsDeviceKey(context)) return true;
  if (context->ctxType == CTXTYPE_CONV) {
    const ConvInfo* conv = convInfo(context);
    // A key state size of 0 fails, so a conventional context without a key cannot start an action.
    return conv->keyStateSize > 0 &&
           keyStateChecksum(conv->keyState, conv->keyStateSize) == conv->keyStateChecksum;
  }
  return checksumContextData(pkcInfo(context), contextCapability(context)->algo,
                             !hasContextFlag(context, CTXFLAG_PUBLIC_ONLY)) == 0;
}

void sanitiseFailedData(void* data, int32_t length, int32_t message, int32_t algo) noexcept {
  if (data == nullptr || length < 1 || algo < 1 || algo > QUIL_ALGO_GENERIC_SECRET) return;
  uint8_t* area = static_cast<uint8_t*>(data);
  int32_t areaLength = length;
  if (algo == QUIL_ALGO_DH || algo == QUIL_ALGO_ECDH) {
    if (length != static_cast<int32_t>(sizeof(KeyAgreeParams))) return;
    auto* params = static_cast<KeyAgreeParams*>(data);
    // For key agreement, encryption produces the public value and the other direction the agreed
    // value, so the message selects which buffer is overwritten.
    area = message == MSG_CTX_ENCRYPT ? params->publicValue : params->agreedValue;
    areaLength = kKeyAgreeSanitise;
  } else if (algo == QUIL_ALGO_DSA || algo == QUIL_ALGO_ELGAMAL || algo == QUIL_ALGO_ECDSA) {
    if (length != static_cast<int32_t>(sizeof(DlpParams))) return;
    auto* params = static_cast<DlpParams*>(data);
    if (params->output == nullptr) return;
    area = static_cast<uint8_t*>(params->output);
    // An outputLength of 0 still overwrites 40 bytes, and 128 overwrites 128, so output must have
    // room for at least 40 bytes.
    areaLength = params->outputLength > kDlpMinSanitise ? params->outputLength : kDlpMinSanitise;
  }
  if (message == MSG_CTX_SIGN || message == MSG_CTX_SIG_CHECK) {
    std::memset(area, 0, static_cast<size_t>(areaLength));
    return;
  }
  // Encrypt and decrypt output is filled with random bytes written directly into area by the
  // system device. If that request fails, the constant fill still removes the old contents.
  MessageData msgData{area, areaLength};
  if (statusError(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                  &msgData, QUIL_IATTR_RANDOM_NONCE))) {
    std::memset(area, 0x2A, static_cast<size_t>(areaLength));
  }
}

int32_t processActionMessage(ContextInfo* context, int32_t message, void* data,
                             int32_t length) noexcept {
  if (!sanityCheckContext(context) || message < MSG_CTX_ENCRYPT || message > MSG_CTX_HASH ||
      length < 0 || length > MAX_INTLENGTH || contextCapability(context) == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  switch (message) {
    case MSG_CTX_HASH:
      return hashAction(context, data, length);
    case MSG_CTX_ENCRYPT:
      return encryptAction(context, data, length);
    default:
      return decryptAction(context, message, data, length);
  }
}

}  // namespace qv

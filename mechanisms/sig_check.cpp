// checkSignature: the record read, matched against the key and hash it is checked with, then
// the value checked by the PKCS #1 mechanism or the discrete-log context.
#include <cstring>

#include "contexts/context.h"
#include "core/kernel/kernel.h"
#include "devices/devices.h"
#include "encodings/query_info.h"
#include "mechanisms/mechanism_internal.h"
#include "mechanisms/sig_record.h"
#include "mechanisms/sig_sign.h"

namespace qv {
namespace {

constexpr int32_t kSshDsaValue = 40;

// Each status other than QUIL_OK counts as no match, so a failed message and a different key look
// the same to the caller.
[[nodiscard]] bool compareKeyID(int32_t context, const QueryInfo& info, int32_t kind) noexcept {
  MessageData msgData;
  setMessageData(&msgData, const_cast<uint8_t*>(info.keyID), info.keyIDlength);
  return krnlSendMessage(context, internalMessage(MSG_COMPARE), &msgData, kind) == QUIL_OK;
}

// The record must name the key's and the hash's algorithms, and the key itself.
[[nodiscard]] int32_t matchRecord(int32_t sigType, const QueryInfo& info, int32_t context,
                                  const SigAlgorithms& algorithms) noexcept {
  const int32_t hashAlgo = algorithms.hashAlgo;
  // These two types are passed on without comparing algorithms or key, so for them the check rests
  // on the signature value alone.
  if (sigType == SIGNATURE_RAW || sigType == SIGNATURE_SSL) return QUIL_OK;
  if (info.keyAlgo != algorithms.keyAlgo || info.hashAlgo != hashAlgo) return QUIL_ERROR_SIGNATURE;
  if (sigType == SIGNATURE_SSH) return QUIL_OK;
  // An identifier that states no size (dsa-with-sha256) names the default, 32-byte SHA-2.
  const int32_t namedSize = info.hashAlgoParam != 0 ? info.hashAlgoParam : 32;
  // Just SHA-2 needs the size compared, since one algorithm number covers several lengths: a
  // record naming 48 bytes fails against a 32-byte hash context, and one naming none passes.
  if (hashAlgo == QUIL_ALGO_SHA2 && namedSize != algorithms.hashSize) return QUIL_ERROR_SIGNATURE;
  if (sigType == SIGNATURE_QUILVANE) {
    // The key may be named by either identifier, so the second comparison runs when the first does
    // not match.
    const bool same = compareKeyID(context, info, MSG_COMPARE_KEYID) ||
                      compareKeyID(context, info, MSG_COMPARE_SUBJECTKEYIDENTIFIER);
    return same ? QUIL_OK : QUIL_ERROR_WRONGKEY;
  }
  if (sigType == SIGNATURE_PGP) {
    // The record's version decides which form of key ID it carries, so the comparison must follow
    // it.
    const int32_t kind = info.version == 2 ? MSG_COMPARE_KEYID_PGP : MSG_COMPARE_KEYID_OPENPGP;
    return compareKeyID(context, info, kind) ? QUIL_OK : QUIL_ERROR_WRONGKEY;
  }
  return QUIL_OK;
}

// checkSignature takes the key context before the hash context, while MechanismSignInfo lists the
// hash first. Swapping the two argument errors makes them point at the caller's own parameters.
[[nodiscard]] int32_t swapNumericArgError(int32_t status) noexcept {
  if (status == QUIL_ARGERROR_NUM1) return QUIL_ARGERROR_NUM2;
  if (status == QUIL_ARGERROR_NUM2) return QUIL_ARGERROR_NUM1;
  return status;
}

[[nodiscard]] int32_t checkDlp(const uint8_t* value, int32_t valueLength, int32_t context,
                               int32_t hashContext, int32_t sigType) noexcept {
  int32_t format = QUIL_FORMAT_QUILVANE;
  if (sigType == SIGNATURE_SSH) {
    // The SSH value has one fixed length, so it is tested for equality and not against the general
    // range used for the other types.
    if (valueLength != kSshDsaValue) return QUIL_ERROR_BADDATA;
    format = QUIL_IFORMAT_SSH;
  } else {
    if (valueLength < MIN_CHECK_LENGTH || valueLength > MAX_INTLENGTH_SHORT) {
      return QUIL_ERROR_BADDATA;
    }
    if (sigType == SIGNATURE_PGP) format = QUIL_FORMAT_PGP;
  }
  uint8_t hash[64];
  MessageData msgData;
  setMessageData(&msgData, hash, sizeof(hash));
  int32_t status = krnlSendMessage(hashContext, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                   &msgData, QUIL_ATTR_CTX_HASHVALUE);
  if (statusError(status)) return status;
  // msgData.length now holds the length of the hash actually read, not the 64 bytes offered, so a
  // 32-byte hash is passed as 32.
  DlpParams params{hash, value, nullptr, msgData.length, valueLength, 0, format};
  status = krnlSendMessage(context, internalMessage(MSG_CTX_SIG_CHECK), &params,
                           static_cast<int32_t>(sizeof(DlpParams)));
  wipeBuffer(hash, sizeof(hash));
  return status;
}

}  // namespace

int32_t checkSignature(const void* signature, int32_t sigLength, int32_t sigCheckContext,
                       int32_t hashContext, int32_t hashContext2, int32_t sigType) noexcept {
  const ReadSigFunction read = getReadSigFunction(sigType);
  // The second hash must be present for SIGNATURE_SSL and QUIL_UNUSED for the other types;
  // comparing the two conditions refuses both mismatches.
  if (signature == nullptr || sigLength < MIN_CHECK_LENGTH || sigLength > MAX_INTLENGTH_SHORT ||
      !validSigKey(sigCheckContext) || !validSigKey(hashContext) ||
      (sigType == SIGNATURE_SSL) != (hashContext2 != QUIL_UNUSED)) {
    return QUIL_ERROR_INTERNAL;
  }
  if (read == nullptr) return QUIL_ERROR_NOTAVAIL;
  SigAlgorithms algorithms;
  int32_t status = getSigAlgorithms(sigCheckContext, hashContext, &algorithms);
  if (statusError(status)) return status;

  QueryInfo info{};
  Stream stream;
  sMemConnect(&stream, signature, sigLength);
  status = read(&stream, &info);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  // The record is matched before the value is touched, so a wrong key or algorithm is reported as
  // such and costs no public-key operation.
  status = matchRecord(sigType, info, sigCheckContext, algorithms);
  if (statusError(status)) return status;
  // Checks the position the reader reported before it becomes a pointer. Subtracting avoids an
  // overflowing sum: with sigLength 300 and dataStart 40, up to 260 bytes are allowed. A reader
  // that set neither field leaves zeros and is refused.
  if (info.dataStart <= 0 || info.dataLength <= 0 || info.dataStart > sigLength ||
      info.dataLength > sigLength - info.dataStart) {
    return QUIL_ERROR_INTERNAL;
  }
  const uint8_t* value = static_cast<const uint8_t*>(signature) + info.dataStart;
  if (isDlpSignAlgo(algorithms.keyAlgo)) {
    // The discrete-log check takes a single hash, which for SSL is the second one; the PKCS #1
    // mechanism below is given both contexts.
    const int32_t checkedHash = sigType == SIGNATURE_SSL ? hashContext2 : hashContext;
    return checkDlp(value, info.dataLength, sigCheckContext, checkedHash, sigType);
  }
  MechanismSignInfo mechanism{const_cast<uint8_t*>(value), info.dataLength, hashContext,
                              hashContext2, sigCheckContext};
  status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_SIG_CHECK), &mechanism,
                           sigType == SIGNATURE_SSL ? MECHANISM_SIG_SSL : MECHANISM_SIG_PKCS1);
  return swapNumericArgError(status);
}

}  // namespace qv

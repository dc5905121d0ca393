// createSignature: the signature value from the key (PKCS #1 mechanism or the discrete-log
// context), then the record around it. A length query runs the same path with placeholder bytes,
// so the length is the record's own.
#include <algorithm>
#include <cstring>

#include "contexts/context.h"
#include "core/kernel/kernel.h"
#include "devices/devices.h"
#include "mechanisms/mechanism_internal.h"
#include "mechanisms/sig_record.h"
#include "mechanisms/sig_sign.h"

namespace qv {
namespace {

constexpr int32_t kMaxDsaQ = 32;     // bytes of the largest DSA subgroup (256 bits)
constexpr int32_t kSshDsaValue = 40;  // r || s, 20 bytes each

// An upper bound of a discrete-log signature: r and s are below q, and each is written with a
// sign byte at most, so max(q, hash) + 1 bytes per value always suffices.
[[nodiscard]] int32_t dlpLengthBound(int32_t sigType, int32_t hashSize) noexcept {
  // An SSH value has a fixed size, so this is exact where the other two are bounds.
  if (sigType == SIGNATURE_SSH) return kSshDsaValue;
  // With a 20-byte hash, value is max(32, 20) + 1 = 33. The OpenPGP form then needs 2 * (2 + 33) =
  // 70 bytes, counting a 2-byte length before each number, and the DER form 2 + 2 * 35 = 72.
  const int32_t value = std::max(kMaxDsaQ, hashSize) + 1;
  if (sigType == SIGNATURE_PGP) return 2 * (2 + value);
  const int32_t integer = 2 + value;
  return 2 + 2 * integer;
}

// Chooses how the signing context encodes r and s; types other than SSH and OpenPGP share one
// form.
[[nodiscard]] int32_t dlpFormat(int32_t sigType) noexcept {
  if (sigType == SIGNATURE_SSH) return QUIL_IFORMAT_SSH;
  return sigType == SIGNATURE_PGP ? QUIL_FORMAT_PGP : QUIL_FORMAT_QUILVANE;
}

// Signs the finished value of hashContext with a discrete-log key, or for a query just reports the
// bound. buffer must hold SIG_WORKBUFFER bytes.
[[nodiscard]] int32_t signDlp(uint8_t* buffer, bool lengthOnly, int32_t* length,
                              int32_t signContext, int32_t hashContext, int32_t sigType) noexcept {
  uint8_t hash[64];
  int32_t hashAlgo = 0, hashSize = 0;
  int32_t status = getSigHashParams(hashContext, &hashAlgo, &hashSize);
  if (statusError(status)) return isArgError(status) ? QUIL_ARGERROR_NUM2 : status;
  // The 40-byte SSH value goes with a 20-byte hash, so other sizes are reported as a fault of the
  // hash argument.
  if (sigType == SIGNATURE_SSH && hashSize != 20) return QUIL_ARGERROR_NUM2;
  // Leaves before the hash value is read, so a query doesn't need a completed hash. The length is
  // an upper bound, and the real signature may be shorter.
  if (lengthOnly) {
    *length = dlpLengthBound(sigType, hashSize);
    return QUIL_OK;
  }
  MessageData msgData;
  setMessageData(&msgData, hash, sizeof(hash));
  status = krnlSendMessage(hashContext, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                           QUIL_ATTR_CTX_HASHVALUE);
  if (statusError(status)) return isArgError(status) ? QUIL_ARGERROR_NUM2 : status;
  // Hands over the hash as input and buffer as output with its capacity; the context reports the
  // size it wrote in outputLength.
  DlpParams params{hash, nullptr, buffer, msgData.length, 0, SIG_WORKBUFFER, dlpFormat(sigType)};
  status = krnlSendMessage(signContext, internalMessage(MSG_CTX_SIGN), &params,
                           static_cast<int32_t>(sizeof(DlpParams)));
  // Wiped ahead of the status test so that a failed signing clears the copy as well.
  wipeBuffer(hash, sizeof(hash));
  if (statusError(status)) return status;
  *length = params.outputLength;
  return QUIL_OK;
}

}  // namespace

// For a hash context the block size attribute is the digest size in bytes. Kernel statuses come
// back unchanged, and callers turn argument faults into the number that fits their own parameters.
int32_t getSigHashParams(int32_t hashContext, int32_t* hashAlgo, int32_t* hashSize) noexcept {
  *hashAlgo = 0;
  *hashSize = 0;
  int32_t status = krnlSendMessage(hashContext, internalMessage(MSG_GET_ATTRIBUTE), hashAlgo,
                                   QUIL_ATTR_CTX_ALGO);
  if (statusOK(status)) {
    status = krnlSendMessage(hashContext, internalMessage(MSG_GET_ATTRIBUTE), hashSize,
                             QUIL_ATTR_CTX_BLOCKSIZE);
  }
  return status;
}

// Creates an empty hash context that the caller must release. A hashSize of 0 keeps the
// algorithm's default size.
int32_t createHashContext(int32_t hashAlgo, int32_t hashSize, int32_t* hashContext) noexcept {
  *hashContext = QUIL_UNUSED;
  CreateObjectInfo create;
  setMessageCreateObjectInfo(&create, hashAlgo);
  int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                                   &create, OBJTYPE_CONTEXT);
  if (statusError(status)) return status;
  if (hashSize != 0) {
    status = krnlSendMessage(create.objectHandle, internalMessage(MSG_SET_ATTRIBUTE), &hashSize,
                             QUIL_ATTR_CTX_BLOCKSIZE);
  }
  // The context already exists when setting its size fails, so it is released here; the caller
  // gets no handle and couldn't do it.
  if (statusError(status)) {
    (void)krnlSendMessage(create.objectHandle, internalMessage(MSG_DEC_REFCOUNT), nullptr, 0);
    return status;
  }
  *hashContext = create.objectHandle;
  return QUIL_OK;
}

// Collects what the record writer needs. Argument faults are numbered by their source, NUM1 for
// the key and NUM2 for the hash, so the caller can tell which object was unsuitable.
int32_t getSigAlgorithms(int32_t keyContext, int32_t hashContext,
                         SigAlgorithms* algorithms) noexcept {
  *algorithms = SigAlgorithms{0, 0, 0};
  int32_t status = krnlSendMessage(keyContext, internalMessage(MSG_GET_ATTRIBUTE),
                                   &algorithms->keyAlgo, QUIL_ATTR_CTX_ALGO);
  if (statusError(status)) return isArgError(status) ? QUIL_ARGERROR_NUM1 : status;
  status = getSigHashParams(hashContext, &algorithms->hashAlgo, &algorithms->hashSize);
  return (statusError(status) && isArgError(status)) ? QUIL_ARGERROR_NUM2 : status;
}

// Produces the raw value in a work buffer and then lets the type's writer wrap it. *sigLength is
// set once the whole record has been written.
int32_t createSignature(void* signature, int32_t sigMaxLength, int32_t* sigLength,
                        int32_t signContext, int32_t hashContext, int32_t hashContext2,
                        int32_t sigType) noexcept {
  const WriteSigFunction write = getWriteSigFunction(sigType);
  if (sigLength == nullptr) return QUIL_ERROR_INTERNAL;
  *sigLength = 0;
  // A second hash must be given for SSL and for no other type; the inequality of the two
  // conditions refuses both mistakes.
  if ((signature != nullptr &&
       (sigMaxLength < MIN_SIGNATURE_BUFFER || sigMaxLength > MAX_BUFFER_SIZE)) ||
      (signature == nullptr && sigMaxLength != 0) || !validSigKey(signContext) ||
      !validSigKey(hashContext) ||
      (sigType == SIGNATURE_SSL) != (hashContext2 != QUIL_UNUSED)) {
    return QUIL_ERROR_INTERNAL;
  }
  if (signature != nullptr) std::memset(signature, 0, static_cast<size_t>(std::min(sigMaxLength, 16)));
  // Tested after the arguments, so a bad call reports QUIL_ERROR_INTERNAL even for a type that has
  // no writer.
  if (write == nullptr) return QUIL_ERROR_NOTAVAIL;

  SigAlgorithms algorithms;
  int32_t status = getSigAlgorithms(signContext, hashContext, &algorithms);
  if (statusError(status)) return status;

  const bool lengthOnly = signature == nullptr;
  uint8_t buffer[SIG_WORKBUFFER];
  int32_t length = 0;
  if (isDlpSignAlgo(algorithms.keyAlgo)) {
    // An SSL signature by a discrete-log key covers the SHA-1 hash alone.
    const int32_t signedHash = sigType == SIGNATURE_SSL ? hashContext2 : hashContext;
    status = signDlp(buffer, lengthOnly, &length, signContext, signedHash, sigType);
  } else {
    // The mechanism pads and signs through the key context and returns the size in info. With a
    // null buffer and size 0 it reports just the length.
    MechanismSignInfo info{lengthOnly ? nullptr : buffer, lengthOnly ? 0 : SIG_WORKBUFFER,
                           hashContext, hashContext2, signContext};
    status = krnlSendMessage(signContext, internalMessage(MSG_DEV_SIGN), &info,
                             sigType == SIGNATURE_SSL ? MECHANISM_SIG_SSL : MECHANISM_SIG_PKCS1);
    length = info.signatureLength;
  }
  // Guards the fill and the writer, both of which trust length as a count within buffer.
  if (statusOK(status) && (length < 1 || length > SIG_WORKBUFFER)) status = QUIL_ERROR_INTERNAL;
  if (statusOK(status)) {
    // Bytes of 0x01 have neither a leading zero nor a set top bit, so encoding them as an integer
    // adds or strips nothing and the measured length holds.
    if (lengthOnly) std::memset(buffer, 0x01, static_cast<size_t>(length));
    Stream stream;
    sMemOpenOpt(&stream, signature, sigMaxLength);
    status = write(&stream, signContext, algorithms.hashAlgo, algorithms.hashSize,
                   algorithms.keyAlgo, buffer, length);
    if (statusOK(status)) *sigLength = stell(&stream);
    (void)sMemDisconnect(&stream);
    // A record that failed halfway is wiped from the caller's buffer; a query has none.
    if (!lengthOnly && statusError(status)) wipeBuffer(signature, sigMaxLength);
  }
  wipeBuffer(buffer, sizeof(buffer));
  return status;
}

}  // namespace qv

// Unwrapping a PKCS #1 v1.5 type 2 block. Every fault found after the private-key operation
// (the leading bytes, the separator, the payload length, the OpenPGP sum and algorithm byte)
// gives the one status QUIL_ERROR_BADDATA after the same work: the verdict is a mask and
// nothing before it branches on, or indexes by, the decrypted data (Bleichenbacher 1998).
#include <cstring>

#include "contexts/context.h"
#include "core/kernel/kernel.h"
#include "encodings/algoid.h"
#include "mechanisms/mechanism.h"
#include "mechanisms/mechanism_internal.h"
#include "mechanisms/pkcs1_wrap.h"

// Every step of the unwrap keeps a frame of its own in every build type: the timing harness
// allows the verdict's branch in pkcs1Unwrap's body and the key load after it by these frames,
// and a helper inlined into pkcs1Unwrap would have its branches allowed with it.
#define QV_OWN_FRAME __attribute__((noinline))

namespace qv {

namespace {

inline constexpr int32_t PGP_FRAMING = 3;  // algorithm byte and 16-bit sum
inline constexpr int32_t MIN_SESSION_KEY = 8;

// Private-key operation into `block` (PKCS1_WORKBUFFER bytes); *blockLength is k.
[[nodiscard]] QV_OWN_FRAME int32_t decryptValue(const MechanismWrapInfo* info, Pkcs1Variant variant,
                                                int32_t algo, int32_t keySize, uint8_t* block,
                                                int32_t* blockLength) noexcept {
  *blockLength = 0;
  if (info->wrappedData == nullptr || info->wrappedDataLength < 1) return QUIL_ERROR_BADDATA;
  int32_t status;
  if (algo == QUIL_ALGO_ELGAMAL) {
    DlpParams params{info->wrappedData, nullptr, block, info->wrappedDataLength, 0,
                     PKCS1_WORKBUFFER,
                     variant == Pkcs1Variant::PGP ? QUIL_FORMAT_PGP : QUIL_FORMAT_QUILVANE};
    status = krnlSendMessage(info->wrapContext, internalMessage(MSG_CTX_DECRYPT), &params,
                             sizeof(params));
    if (statusOK(status)) *blockLength = params.outputLength;
  } else {
    if (info->wrappedDataLength > MAX_INTLENGTH_SHORT) return QUIL_ERROR_BADDATA;
    status = adjustPKCS1Data(block, PKCS1_WORKBUFFER, static_cast<const uint8_t*>(info->wrappedData),
                             info->wrappedDataLength, keySize);
    if (statusOK(status)) {
      status = krnlSendMessage(info->wrapContext, internalMessage(MSG_CTX_DECRYPT), block, keySize);
    }
    if (statusOK(status)) *blockLength = keySize;
  }
  if (statusError(status)) {
    wipeBuffer(block, PKCS1_WORKBUFFER);
    *blockLength = 0;
  }
  return status;
}

// Moves the last `span` bytes of the block so that the payload (`length` bytes, span or fewer
// when `good`) starts at out[0], by a shift done bit by bit over every byte.
QV_OWN_FRAME void extractTail(const uint8_t* block, int32_t blockLength, int32_t span,
                              uint32_t good, uint32_t length, uint8_t* out) noexcept {
  std::memcpy(out, block + blockLength - span, static_cast<size_t>(span));
  const uint32_t shift = (static_cast<uint32_t>(span) - length) & good & 0x3F;
  for (uint32_t bit = 1; bit < 64; bit <<= 1) {
    const uint32_t move = ctIsZero(shift & bit) ^ 0xFFFFFFFFu;
    for (int32_t i = 0; i < span; i++) {
      const uint32_t from = static_cast<uint32_t>(i) + bit;
      const uint32_t next = from < static_cast<uint32_t>(span) ? out[from] : 0;
      out[i] = static_cast<uint8_t>(ctSelect(move, next, out[i]));
    }
  }
}

// The OpenPGP framing of a `length`-byte payload at out[0]: an algorithm byte of the cipher
// class, a key of the size that byte fixes, and the sum of the key bytes. The verdict and the
// algorithm, found without a branch.
QV_OWN_FRAME uint32_t checkPgpFraming(const uint8_t* out, int32_t span, uint32_t length,
                                      int32_t* algorithm) noexcept {
  uint32_t algo = 0, keySize = 0, known = 0;
  for (int32_t row = 0; row < PGP_ALGOMAP_ROWS; row++) {
    const PgpAlgoMapInfo& entry = pgpAlgoMap[row];
    const uint32_t match = ctEq(static_cast<uint32_t>(entry.pgpAlgo), out[0]) &
                           ctEq(static_cast<uint32_t>(entry.pgpAlgoClass), PGP_CLASS_KEYED_CIPHER);
    const auto rowKeySize = static_cast<uint32_t>(pgpCipherKeySize(entry.algorithm, entry.parameter));
    algo = ctSelect(match & ~known, static_cast<uint32_t>(entry.algorithm), algo);
    keySize = ctSelect(match & ~known, rowKeySize, keySize);
    known |= match;
  }
  uint32_t sum = 0, stored = 0;
  for (int32_t i = 1; i < span; i++) {
    const uint32_t index = static_cast<uint32_t>(i);
    sum += out[i] & ctLess(index, length - 2);
    stored |= (static_cast<uint32_t>(out[i]) << 8) & ctEq(index, length - 2);
    stored |= out[i] & ctEq(index, length - 1);
  }
  *algorithm = static_cast<int32_t>(algo & known);
  return known & ctEq(sum & 0xFFFF, stored) & ctEq(length, keySize + PGP_FRAMING) &
         ~ctLess(length, static_cast<uint32_t>(MIN_SESSION_KEY + PGP_FRAMING));
}

[[nodiscard]] QV_OWN_FRAME int32_t loadKey(int32_t keyContext, const uint8_t* key,
                                           int32_t length) noexcept {
  MessageData msgData;
  setMessageData(&msgData, const_cast<uint8_t*>(key), length);
  const int32_t status = krnlSendMessage(keyContext, internalMessage(MSG_SET_ATTRIBUTE_STRING),
                                         &msgData, QUIL_ATTR_CTX_KEY);
  return isArgError(status) ? QUIL_ERROR_BADDATA : status;
}

// The raw payload (exactly keyDataLength bytes) or, on any fault, random bytes: a caller that
// carries on, as TLS must, holds nothing derived from the ciphertext.
[[nodiscard]] QV_OWN_FRAME int32_t deliverRaw(MechanismWrapInfo* info, const uint8_t* block,
                                              int32_t blockLength, uint32_t good) noexcept {
  const int32_t length = info->keyDataLength;
  uint8_t substitute[PKCS1_WORKBUFFER];
  MessageData msgData;
  setMessageData(&msgData, substitute, length);
  const int32_t status = krnlSendMessage(
      SYSTEM_DEVICE_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData, QUIL_IATTR_RANDOM);
  if (statusError(status)) return status;
  // The length is the caller's, so this choice of start says nothing about the data.
  const int32_t start = length <= blockLength ? blockLength - length : 0;
  const int32_t available = blockLength - start;
  auto* out = static_cast<uint8_t*>(info->keyData);
  for (int32_t i = 0; i < length; i++) {
    const uint32_t value = i < available ? block[start + i] : 0;
    out[i] = static_cast<uint8_t>(ctSelect(good, value, substitute[i]));
  }
  wipeBuffer(substitute, sizeof(substitute));
  return good != 0 ? QUIL_OK : QUIL_ERROR_BADDATA;
}

[[nodiscard]] QV_OWN_FRAME int32_t pkcs1Unwrap(MechanismWrapInfo* info,
                                               Pkcs1Variant variant) noexcept {
  if (info == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t maxPayload = PKCS1_MAX_KEYPAYLOAD;
  if (variant == Pkcs1Variant::PGP) maxPayload = PKCS1_MAX_PGPPAYLOAD;
  if (variant == Pkcs1Variant::RAW) {
    if (info->keyData == nullptr || info->keyDataLength < 1 ||
        info->keyDataLength > PKCS1_WORKBUFFER) {
      return QUIL_ERROR_INTERNAL;
    }
    std::memset(info->keyData, 0, static_cast<size_t>(info->keyDataLength));
    maxPayload = info->keyDataLength;
  }
  int32_t algo = 0, keySize = 0;
  int32_t status = getPkcAlgoParams(info->wrapContext, &algo, &keySize);
  if (statusError(status)) return status;
  if (keySize < PKCS1_MIN_KEYSIZE || keySize > PKCS1_MAX_KEYSIZE) return QUIL_ERROR_INTERNAL;

  uint8_t block[PKCS1_WORKBUFFER];
  int32_t blockLength = 0;
  status = decryptValue(info, variant, algo, keySize, block, &blockLength);
  // A value the key refuses (too many leading zeros after the private-key operation, a bad
  // pair) is one more padding fault: the same checks run on a zero block, and the raw variant
  // gets its random bytes, so neither the status's timing nor the output tells it apart.
  uint32_t decrypted = 0xFFFFFFFFu;
  if (status == QUIL_ERROR_BADDATA) {
    std::memset(block, 0, sizeof(block));
    blockLength = keySize;
    decrypted = 0;
    status = QUIL_OK;
  }
  if (statusError(status)) return status;
  Pkcs1BlockCheck check;
  status = checkPkcs1DataBlock(block, blockLength, &check);
  if (statusError(status)) {
    wipeBuffer(block, sizeof(block));
    return status;
  }
  const uint32_t length = static_cast<uint32_t>(blockLength - check.payloadStart);
  uint32_t good = decrypted & check.goodMask & ~ctLess(length, PKCS1_MIN_PADDING) &
                  ~ctLess(static_cast<uint32_t>(maxPayload), length);
  if (variant == Pkcs1Variant::RAW) {
    good &= ctEq(length, static_cast<uint32_t>(info->keyDataLength));
    status = deliverRaw(info, block, blockLength, good);
    wipeBuffer(block, sizeof(block));
    return status;
  }

  uint8_t payload[PKCS1_MAX_PGPPAYLOAD];
  extractTail(block, blockLength, maxPayload, good, length, payload);
  wipeBuffer(block, sizeof(block));
  int32_t algorithm = 0;
  if (variant == Pkcs1Variant::PGP) good &= checkPgpFraming(payload, maxPayload, length, &algorithm);
  // The verdict, taken once all the work is done.
  if (good == 0) {
    wipeBuffer(payload, sizeof(payload));
    return QUIL_ERROR_BADDATA;
  }
  const auto payloadLength = static_cast<int32_t>(length);
  if (variant == Pkcs1Variant::PGP) {
    int32_t keyContext = 0;
    status = createPgpSessionContext(algorithm, payload + 1, payloadLength - PGP_FRAMING,
                                     QUIL_ERROR_BADDATA, &keyContext);
    if (statusOK(status)) info->keyContext = keyContext;
  } else {
    status = loadKey(info->keyContext, payload, payloadLength);
  }
  wipeBuffer(payload, sizeof(payload));
  return status;
}

}  // namespace

int32_t importPKCS1(void* /*deviceInfo*/, void* mechanismInfo) noexcept {
  auto* info = static_cast<MechanismWrapInfo*>(mechanismInfo);
  if (info == nullptr) return QUIL_ERROR_INTERNAL;
  return pkcs1Unwrap(info, info->keyData != nullptr ? Pkcs1Variant::RAW : Pkcs1Variant::NORMAL);
}

int32_t importPKCS1PGP(void* /*deviceInfo*/, void* mechanismInfo) noexcept {
  return pkcs1Unwrap(static_cast<MechanismWrapInfo*>(mechanismInfo), Pkcs1Variant::PGP);
}

}  // namespace qv

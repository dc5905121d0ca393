// Wrapping a key or secret under an RSA or Elgamal public key with PKCS #1 v1.5 type 2 padding.
// The block is built in the caller's buffer and encrypted there; any failure wipes it.
#include <cstring>

#include "contexts/context.h"
#include "core/kernel/kernel.h"
#include "core/kernel/key_access.h"
#include "core/services/services.h"
#include "encodings/algoid.h"
#include "encodings/asn1.h"
#include "mechanisms/mechanism.h"
#include "mechanisms/mechanism_internal.h"
#include "mechanisms/pkcs1_wrap.h"

namespace qv {

namespace {

// Builds a padded block as long as the public key, with a context's key, raw bytes or a framed
// OpenPGP key at its end, and encrypts it. Both exports go through pkcs1Wrap, which sizes the
// payload first, so size queries and oversized keys are settled before any secret is written. Then
// writePayload fills the tail and encryptBlock turns the block into an RSA integer or an Elgamal
// pair. wrappedDataLength comes in as the buffer's size and goes out as the length written, or the
// length to allow for when there is no buffer.
inline constexpr int32_t CHECK_SPAN = 16;       // plaintext bytes that must change
inline constexpr int32_t MAX_LEADING_ZEROS = 50;
inline constexpr int32_t MIN_SHORTENED = 16;

// The payload length and, for OpenPGP, its algorithm byte. Export refuses what import would
// refuse: keys above 32 bytes, raw payloads that would put the separator before index 70.
[[nodiscard]] int32_t payloadLength(const MechanismWrapInfo* info, Pkcs1Variant variant,
                                    int32_t keySize, int32_t* length, int32_t* pgpAlgo) noexcept {
  *length = 0;
  *pgpAlgo = 0;
  if (variant == Pkcs1Variant::RAW) {
    if (info->keyData == nullptr || info->keyDataLength < 1) return QUIL_ERROR_INTERNAL;
    // The separator sits at keySize - length - 1. With a 128-byte key, 57 raw bytes put it at
    // index 70, the lowest the unwrap accepts; 58 bytes are refused.
    if (info->keyDataLength > keySize - PKCS1_MIN_SEPARATOR - 1) return QUIL_ERROR_NOTAVAIL;
    *length = info->keyDataLength;
    return QUIL_OK;
  }
  int32_t keyLength = 0;
  int32_t status = krnlSendMessage(info->keyContext, internalMessage(MSG_GET_ATTRIBUTE),
                                   &keyLength, QUIL_ATTR_CTX_KEYSIZE);
  if (statusError(status)) return status;
  if (keyLength > PKCS1_MAX_KEYPAYLOAD) return QUIL_ERROR_NOTAVAIL;
  if (variant == Pkcs1Variant::PGP) {
    int32_t algo = 0;
    status = krnlSendMessage(info->keyContext, internalMessage(MSG_GET_ATTRIBUTE), &algo,
                             QUIL_ATTR_CTX_ALGO);
    if (statusOK(status)) {
      status = quilvaneToPgpAlgo(algo, algo == QUIL_ALGO_AES ? keyLength : 0, pgpAlgo);
    }
    if (statusError(status)) return status;
    // One algorithm byte in front and two checksum bytes behind: a 16-byte key makes a 19-byte
    // payload.
    keyLength += 3;
  }
  *length = keyLength;
  return QUIL_OK;
}

// The payload at the end of the block: raw bytes, or the key bytes (with the OpenPGP framing).
[[nodiscard]] int32_t writePayload(const MechanismWrapInfo* info, Pkcs1Variant variant,
                                   int32_t pgpAlgo, uint8_t* payload, int32_t length) noexcept {
  if (variant == Pkcs1Variant::RAW) {
    std::memcpy(payload, info->keyData, static_cast<size_t>(length));
    return QUIL_OK;
  }
  const bool pgp = variant == Pkcs1Variant::PGP;
  const int32_t keyLength = pgp ? length - 3 : length;
  if (pgp && (length < 2 || length > PKCS1_MAX_KEYSIZE + 3)) return QUIL_ERROR_INTERNAL;
  uint8_t key[PKCS1_MAX_KEYPAYLOAD];
  int32_t status = extractKeyData(info->keyContext, key, sizeof(key), KEYDATA_ACCESS_TAG,
                                  KEYDATA_ACCESS_TAG_LENGTH);
  if (statusOK(status)) {
    uint8_t* keyBytes = pgp ? payload + 1 : payload;
    std::memcpy(keyBytes, key, static_cast<size_t>(keyLength));
    if (pgp) {
      // The sum covers the key bytes, not the algorithm byte, and is stored high byte first, as
      // checkPgpFraming reads it. For a 16-byte key it lands in payload[17] and payload[18].
      const int32_t sum = pgpChecksum16(key, keyLength);
      payload[0] = static_cast<uint8_t>(pgpAlgo);
      payload[length - 2] = static_cast<uint8_t>(sum >> 8);
      payload[length - 1] = static_cast<uint8_t>(sum);
    }
  }
  // Wiped whether or not the extraction succeeded.
  wipeBuffer(key, sizeof(key));
  return status;
}

// RSA output with leading zeros is sent shortened, as peers expect of an integer.
[[nodiscard]] int32_t shortenValue(uint8_t* value, int32_t* length) noexcept {
  int32_t zeros = 0;
  while (*length - zeros > MIN_SHORTENED && value[zeros] == 0) {
    // Up to 49 leading zeros are dropped. A 50th is taken as a failed operation, since even one
    // zero byte turns up in only about one value in 256.
    if (++zeros >= MAX_LEADING_ZEROS) return QUIL_ERROR_INTERNAL;
  }
  if (zeros == 0) return QUIL_OK;
  // The ranges can overlap, hence memmove. A 128-byte value with two leading zeros becomes 126
  // bytes, and the two stale bytes left at the end are cleared.
  std::memmove(value, value + zeros, static_cast<size_t>(*length - zeros));
  std::memset(value + *length - zeros, 0, static_cast<size_t>(zeros));
  *length -= zeros;
  return QUIL_OK;
}

[[nodiscard]] int32_t encryptBlock(MechanismWrapInfo* info, Pkcs1Variant variant, int32_t algo,
                                   uint8_t* block, int32_t keySize) noexcept {
  if (algo == QUIL_ALGO_ELGAMAL) {
    // The block is both input and output. wrappedDataLength still holds the buffer's full size
    // here, which is the room the longer Elgamal pair may use.
    DlpParams params{block, nullptr, block, keySize, 0, info->wrappedDataLength,
                     variant == Pkcs1Variant::PGP ? QUIL_FORMAT_PGP : QUIL_FORMAT_QUILVANE};
    const int32_t status = krnlSendMessage(info->wrapContext, internalMessage(MSG_CTX_ENCRYPT),
                                           &params, sizeof(params));
    if (statusError(status)) return status;
    info->wrappedDataLength = params.outputLength;
    return QUIL_OK;
  }
  const int32_t status =
      krnlSendMessage(info->wrapContext, internalMessage(MSG_CTX_ENCRYPT), block, keySize);
  if (statusError(status)) return status;
  int32_t length = keySize;
  const int32_t shortenStatus = shortenValue(block, &length);
  if (statusError(shortenStatus)) return shortenStatus;
  info->wrappedDataLength = length;
  return QUIL_OK;
}

[[nodiscard]] int32_t pkcs1Wrap(MechanismWrapInfo* info, Pkcs1Variant variant) noexcept {
  if (info == nullptr || info->wrappedDataLength < 0) return QUIL_ERROR_INTERNAL;
  auto* output = static_cast<uint8_t*>(info->wrappedData);
  const int32_t outputSize = info->wrappedDataLength;
  if (output != nullptr) std::memset(output, 0, static_cast<size_t>(outputSize));
  int32_t algo = 0, keySize = 0;
  int32_t status = getPkcAlgoParams(info->wrapContext, &algo, &keySize);
  if (statusError(status)) return status;
  if (keySize < PKCS1_MIN_KEYSIZE || keySize > PKCS1_MAX_KEYSIZE) return QUIL_ERROR_INTERNAL;
  int32_t length = 0, pgpAlgo = 0;
  status = payloadLength(info, variant, keySize, &length, &pgpAlgo);
  if (statusError(status)) return status;
  // A size query ends here, before the buffer checks and before any key is extracted.
  if (output == nullptr) {
    // Elgamal: the DER pair at its longest, each value with a sign byte.
    info->wrappedDataLength =
        (algo == QUIL_ALGO_ELGAMAL) ? sizeofObject(2 * sizeofObject(keySize + 1)) : keySize;
    return QUIL_OK;
  }
  // RSA fills all keySize bytes before shortenValue trims them, so the buffer must hold the full
  // block even if the result comes out shorter.
  if (outputSize < keySize || length >= keySize) return QUIL_ERROR_OVERFLOW;
  // checkPkcs1DataBlock wants at least 8 bytes after the separator, so a shorter payload could
  // never be unwrapped.
  if (length < PKCS1_MIN_PADDING) return QUIL_ERROR_INTERNAL;
  if (length >= keySize - 10) return QUIL_ERROR_OVERFLOW;

  // 0x00 0x02, non-zero random padding, 0x00, payload.
  const int32_t padLength = keySize - length - 3;
  // With a 128-byte key and a 16-byte payload, the padding takes 109 bytes at 2 to 110, the
  // separator is at 111 and the payload at 112 to 127.
  output[0] = 0x00;
  output[1] = 0x02;
  MessageData msgData;
  setMessageData(&msgData, output + 2, padLength);
  // The padding must have no zero byte: the unwrap takes the first zero from index 2 on as the
  // separator, and would find the payload too early.
  status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                           &msgData, QUIL_IATTR_RANDOM_NONZERO);
  output[keySize - length - 1] = 0x00;
  if (statusOK(status)) status = writePayload(info, variant, pgpAlgo, output + keySize - length, length);
  uint8_t kept[CHECK_SPAN];
  // For a 128-byte key this is bytes 56 to 71, well past the fixed leading bytes. The copy is
  // plaintext, so it is wiped below on every path.
  const int32_t middle = keySize / 2 - CHECK_SPAN / 2;
  if (statusOK(status)) {
    if (output[0] != 0x00 || output[1] < 1 || output[1] > 2) status = QUIL_ERROR_INTERNAL;
    std::memcpy(kept, output + middle, CHECK_SPAN);
    status = statusOK(status) ? encryptBlock(info, variant, algo, output, keySize) : status;
  }
  // The middle of the block unchanged means the encryption never happened.
  if (statusOK(status) && compareDataConstTime(kept, output + middle, CHECK_SPAN)) {
    status = QUIL_ERROR_FAILED;
  }
  wipeBuffer(kept, sizeof(kept));
  if (statusError(status)) {
    wipeBuffer(output, outputSize);
    // encryptBlock may have stored the result's length before the comparison failed, so the
    // caller's buffer size is put back.
    info->wrappedDataLength = outputSize;
    return status;
  }
  return QUIL_OK;
}

}  // namespace

int32_t exportPKCS1(void* /*deviceInfo*/, void* mechanismInfo) noexcept {
  auto* info = static_cast<MechanismWrapInfo*>(mechanismInfo);
  if (info == nullptr) return QUIL_ERROR_INTERNAL;
  // Without a key context the secret is taken from keyData, and payloadLength refuses the call if
  // that is null or empty.
  return pkcs1Wrap(info, info->keyContext == QUIL_UNUSED ? Pkcs1Variant::RAW : Pkcs1Variant::NORMAL);
}

int32_t exportPKCS1PGP(void* /*deviceInfo*/, void* mechanismInfo) noexcept {
  // A null mechanismInfo is caught by pkcs1Wrap, as nothing is read from it here.
  return pkcs1Wrap(static_cast<MechanismWrapInfo*>(mechanismInfo), Pkcs1Variant::PGP);
}

}  // namespace qv

// The OpenPGP password packet, RFC 4880 5.3:
//   version (4), symmetric algorithm, S2K specifier (type 3: hash, 8-byte salt, count),
//   optionally the session key's algorithm byte and key, CFB-encrypted under the S2K key.
#include <cstring>

#include "core/kernel/kernel.h"
#include "encodings/algoid.h"
#include "encodings/encodings.h"
#include "mechanisms/keyex_records.h"

namespace qv {

namespace {

inline constexpr int32_t PGP_PACKET_SKESK = 3;
inline constexpr int32_t SKESK_VERSION = 4;
inline constexpr int32_t SKESK_FIXED_BODY = 13;  // version, cipher, S2K type, hash, salt, count
inline constexpr int32_t SKESK_MIN_ESK = 1 + 16;  // algorithm byte and the shortest key
inline constexpr int32_t SKESK_MAX_ESK = 1 + 32;
inline constexpr int32_t MAX_MAC_ALGO = 399;  // the MAC numbers run 301..399

[[nodiscard]] int32_t getNumeric(int32_t context, int32_t attribute, int32_t* value) noexcept {
  return krnlSendMessage(context, internalMessage(MSG_GET_ATTRIBUTE), value, attribute);
}

}  // namespace

int32_t pgpCountByte(int32_t iterations, int32_t* countByte) noexcept {
  *countByte = 0;
  for (int32_t e = 0; e < 16; e++) {
    const int32_t base = iterations >> e;
    if ((base << e) != iterations) break;  // a bit below e is set: no larger e fits either
    if (base >= 16 && base <= 31) {
      *countByte = (e << 4) | (base - 16);
      return QUIL_OK;
    }
  }
  return QUIL_ERROR_INTERNAL;
}

int32_t writePgpKek(Stream* stream, int32_t kekContext, const void* wrapped,
                    int32_t wrappedLength) noexcept {
  const bool hasKey = wrapped != nullptr;
  if (kekContext < 2 || kekContext >= MAX_NO_OBJECTS ||
      (!hasKey && wrappedLength != 0) ||
      (hasKey && (wrappedLength < SKESK_MIN_ESK || wrappedLength > SKESK_MAX_ESK))) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  int32_t iterations = 0, keyingAlgo = 0, cipher = 0, keySize = 0;
  int32_t status = getNumeric(kekContext, QUIL_ATTR_CTX_KEYING_ITERATIONS, &iterations);
  if (statusOK(status)) status = getNumeric(kekContext, QUIL_ATTR_CTX_KEYING_ALGO, &keyingAlgo);
  if (statusOK(status)) status = getNumeric(kekContext, QUIL_ATTR_CTX_ALGO, &cipher);
  if (statusOK(status)) status = getNumeric(kekContext, QUIL_ATTR_CTX_KEYSIZE, &keySize);
  // A KEK loaded directly has no S2K to describe.
  if (status == QUIL_ERROR_NOTINITED) return QUIL_ERROR_NOTAVAIL;
  if (statusError(status)) return status;
  uint8_t salt[KEYEX_MAX_SALT];
  MessageData msgData;
  setMessageData(&msgData, salt, KEYEX_MAX_SALT);
  status = krnlSendMessage(kekContext, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                           QUIL_ATTR_CTX_KEYING_SALT);
  if (statusError(status)) return status;
  if (msgData.length < PGP_SALTSIZE) return QUIL_ERROR_INTERNAL;
  // A KEK keyed through PBKDF2 (an HMAC) has no S2K description.
  if (keyingAlgo >= QUIL_ALGO_HMAC_SHA1 && keyingAlgo <= MAX_MAC_ALGO) {
    return QUIL_ERROR_NOTAVAIL;
  }
  int32_t pgpCipher = 0, pgpHash = 0, countByte = 0;
  // Only the AES IDs state a key size.
  status = quilvaneToPgpAlgo(cipher, cipher == QUIL_ALGO_AES ? keySize : 0, &pgpCipher);
  // A SHA-2 S2K key is kept without its size, and derived with the default SHA-256.
  if (statusOK(status)) {
    status = quilvaneToPgpAlgo(keyingAlgo, keyingAlgo == QUIL_ALGO_SHA2 ? 32 : 0, &pgpHash);
  }
  if (statusError(status)) return QUIL_ERROR_INTERNAL;
  status = pgpCountByte(iterations, &countByte);
  if (statusError(status)) return status;
  status = pgpWritePacketHeader(stream, PGP_PACKET_SKESK, SKESK_FIXED_BODY + wrappedLength);
  const uint8_t fixed[] = {SKESK_VERSION, static_cast<uint8_t>(pgpCipher), PGP_S2K_ITERATED,
                           static_cast<uint8_t>(pgpHash)};
  if (statusOK(status)) status = swrite(stream, fixed, sizeof(fixed));
  if (statusOK(status)) status = swrite(stream, salt, PGP_SALTSIZE);
  if (statusOK(status)) status = sputc(stream, countByte);
  if (statusOK(status) && hasKey) status = swrite(stream, wrapped, wrappedLength);
  return status;
}

int32_t readPgpKek(Stream* stream, QueryInfo* queryInfo) noexcept {
  std::memset(queryInfo, 0, sizeof(QueryInfo));
  const int32_t start = stell(stream);
  if (start < 0 || start > MAX_BUFFER_SIZE) return sSetError(stream, QUIL_ERROR_INTERNAL);
  int32_t ctb = 0, length = 0;
  int32_t status = pgpReadPacketHeader(stream, &ctb, &length, SKESK_FIXED_BODY,
                                       SKESK_FIXED_BODY + SKESK_MAX_ESK);
  if (statusError(status)) return status;
  if (pgpPacketTag(ctb) != PGP_PACKET_SKESK) return sSetError(stream, QUIL_ERROR_BADDATA);
  const int32_t bodyStart = stell(stream);
  queryInfo->formatType = QUIL_FORMAT_PGP;
  queryInfo->objectSize = bodyStart - start + length;
  if (sgetc(stream) != SKESK_VERSION) return sSetError(stream, QUIL_ERROR_BADDATA);
  queryInfo->version = SKESK_VERSION;
  status = readPgpAlgo(stream, &queryInfo->keyAlgo, &queryInfo->keySize, PGP_CLASS_KEYED_CIPHER);
  if (statusOK(status)) {
    status = readPgpS2K(stream, &queryInfo->keySetupAlgo, &queryInfo->keySetupAlgoParam,
                        queryInfo->salt, QUERYINFO_SALT_SIZE, &queryInfo->saltLength,
                        &queryInfo->keySetupIterations);
  }
  if (statusError(status)) return status;
  // RFC 4880 5.3: without an encrypted session key the S2K key is the session key.
  const int32_t rest = length - (stell(stream) - bodyStart);
  if (rest == 0) return QUIL_OK;
  if (rest < SKESK_MIN_ESK || rest > SKESK_MAX_ESK) return sSetError(stream, QUIL_ERROR_BADDATA);
  queryInfo->dataStart = stell(stream) - start;
  queryInfo->dataLength = rest;
  return sSkip(stream, rest, KEYEX_MAX_SKIP);
}

}  // namespace qv

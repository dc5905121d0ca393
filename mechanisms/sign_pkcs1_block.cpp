// EMSA-PKCS1-v1_5 (RFC 8017 9.2): EM = 0x00 || 0x01 || PS (0xFF..) || 0x00 || DigestInfo.
#include <cstdint>
#include <cstring>

#include "core/services/services.h"
#include "encodings/algoid.h"
#include "encodings/asn1.h"
#include "mechanisms/mechanism_internal.h"
#include "mechanisms/sign_internal.h"

namespace qv {
namespace {

[[nodiscard]] bool validKeySize(int32_t keySize) noexcept {
  return keySize >= PKCS1_MIN_KEYSIZE && keySize <= PKCS1_MAX_KEYSIZE;
}

}  // namespace

int32_t encodePKCS1(Stream* stream, int32_t hashAlgorithm, const void* hash, int32_t hashLength,
                    int32_t keySize) noexcept {
  if (hashAlgorithm < 200 || hashAlgorithm > 299 || hash == nullptr || hashLength < 16 ||
      hashLength > 64 || !validKeySize(keySize)) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t digestInfoSize = sizeofMessageDigest(hashAlgorithm, hashLength);
  if (statusError(digestInfoSize)) return digestInfoSize;
  const int32_t padding = keySize - digestInfoSize - 3;
  if (padding < 8) return QUIL_ERROR_INTERNAL;
  uint8_t header[PKCS1_MAX_KEYSIZE];
  header[0] = 0x00;
  header[1] = 0x01;
  std::memset(header + 2, 0xFF, static_cast<size_t>(padding));
  header[2 + padding] = 0x00;
  const int32_t status = swrite(stream, header, padding + 3);
  if (statusError(status)) return status;
  return writeMessageDigest(stream, hashAlgorithm, hash, hashLength);
}

int32_t decodePKCS1(Stream* stream, int32_t keySize) noexcept {
  if (!validKeySize(keySize) || sMemDataLeft(stream) != keySize) return QUIL_ERROR_INTERNAL;
  // Scanned in place: a byte-at-a-time stream read costs more than the check itself.
  void* data = nullptr;
  const int32_t status = sMemGetDataBlock(stream, &data, keySize);
  if (statusError(status)) return status;
  const auto* block = static_cast<const uint8_t*>(data);
  if (block[0] != 0x00 || block[1] != 0x01) return sSetError(stream, QUIL_ERROR_BADDATA);
  // The run stops at the first byte that is not 0xFF, or with 16 bytes left (no room for any
  // DigestInfo); the stopping byte must be the separator.
  const int32_t runLimit = keySize - 16;
  int32_t separator = 2;
  // Eight bytes at a time through the run (a public value: no need to hide where it ends).
  constexpr uint64_t kAllOnes = ~uint64_t{0};
  while (separator + 8 <= runLimit) {
    uint64_t word = 0;
    std::memcpy(&word, block + separator, sizeof(word));
    if (word != kAllOnes) break;
    separator += 8;
  }
  while (separator < runLimit && block[separator] == 0xFF) separator++;
  if (separator >= runLimit || block[separator] != 0x00) {
    return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  const int32_t tail = keySize - separator - 1;
  if (tail < PKCS1_MIN_TAIL || tail > PKCS1_MAX_TAIL) return sSetError(stream, QUIL_ERROR_BADDATA);
  return sSkip(stream, separator + 1, keySize);
}

int32_t compareHashInfo(Stream* stream, int32_t hashAlgorithm, const void* hash,
                        int32_t hashLength) noexcept {
  if (hash == nullptr || hashLength < 16 || hashLength > 64) return QUIL_ERROR_INTERNAL;
  // The rest must be one DigestInfo and nothing after it.
  int32_t readLength = 0;
  int32_t status = getStreamObjectLength(stream, &readLength);
  if (statusError(status) || readLength > PKCS1_MAX_DIGESTINFO ||
      readLength != sMemDataLeft(stream)) {
    return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  // Read where it lies: the block is the public operation's result, nothing to copy or wipe.
  void* data = nullptr;
  status = sMemGetDataBlock(stream, &data, readLength);
  if (statusOK(status)) status = sSkip(stream, readLength, readLength);
  if (statusError(status)) return status;
  const auto* received = static_cast<const uint8_t*>(data);

  // The whole encodings are compared, so that no field of the received one is left unchecked.
  // A match, the common case, needs no parse of its own.
  uint8_t expected[PKCS1_MAX_DIGESTINFO];
  Stream build;
  sMemOpen(&build, expected, sizeof(expected));
  const int32_t writeStatus = writeMessageDigest(&build, hashAlgorithm, hash, hashLength);
  const int32_t expectedLength = stell(&build);
  (void)sMemDisconnect(&build);
  if (statusOK(writeStatus) && expectedLength == readLength &&
      compareDataConstTime(expected, received, readLength) == 1) {
    status = QUIL_OK;
  } else {
    // The parse says why it differs: a DigestInfo that does not fill the object is BADDATA, an
    // unknown hash NOTAVAIL, a well-formed one with another hash a bad signature.
    Stream parse;
    sMemConnect(&parse, received, readLength);
    int32_t readAlgorithm = 0, readHashLength = 0;
    uint8_t readHash[64];
    status =
        readMessageDigest(&parse, &readAlgorithm, readHash, sizeof(readHash), &readHashLength);
    if (statusOK(status) && sMemDataLeft(&parse) != 0) status = QUIL_ERROR_BADDATA;
    (void)sMemDisconnect(&parse);
    wipeBuffer(readHash, sizeof(readHash));
    if (statusOK(status)) status = statusOK(writeStatus) ? QUIL_ERROR_SIGNATURE : writeStatus;
  }
  wipeBuffer(expected, sizeof(expected));
  return status;
}

}  // namespace qv

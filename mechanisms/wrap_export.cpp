// Wrapping a private key in the library's own form: the encoded key, n bytes of value n up to
// the next multiple of the cipher block, all encrypted with the caller's keyed cipher context.
#include <cstring>

#include "contexts/context.h"
#include "core/kernel/kernel.h"
#include "core/kernel/key_access.h"
#include "core/services/services.h"
#include "mechanisms/mechanism.h"
#include "mechanisms/mechanism_internal.h"

namespace qv {

namespace {

inline constexpr int32_t CHECK_SPAN = 8;       // bytes compared at each end after encryption

// Milestones of the success path; only a run through all of them folds to the expected value.
inline constexpr int32_t CFI_WRAP_START = 0x19;
inline constexpr int32_t CFI_WRAP_SIZED = 0x0B, CFI_WRAP_WRITTEN = 0x16, CFI_WRAP_SEALED = 0x05;

// What writeFromContext finds behind the untyped state pointer. It lives on the stack of
// wrapFromContext, which outlasts both calls of the writer.
struct ContextWriter {
  int32_t keyContext;
  int32_t keyFormat;
};
// The writer callback for keys held in a context. wrapOwnFormat calls it first with a null buffer
// to learn the encoded length, then with the real buffer, so both calls must report the same
// length.
int32_t writeFromContext(void* state, void* buffer, int32_t bufferSize,
                         int32_t* written) noexcept {
  const auto* writer = static_cast<const ContextWriter*>(state);
  return exportPrivateKeyData(buffer, bufferSize, written, writer->keyContext, writer->keyFormat,
                              PRIVATEKEY_ACCESS_TAG, PRIVATEKEY_ACCESS_TAG_LENGTH);
}

// info->wrappedDataLength goes in as the room in wrappedData and, on success, comes back as the
// wrapped size.
[[nodiscard]] int32_t wrapFromContext(MechanismWrapInfo* info, int32_t keyFormat) noexcept {
  if (info == nullptr) return QUIL_ERROR_INTERNAL;
  ContextWriter writer{info->keyContext, keyFormat};
  const WrapSource source{info->wrapContext, writeFromContext, &writer};
  return wrapOwnFormat(source, info->wrappedData, &info->wrappedDataLength);
}

}  // namespace

// A null wrapped asks only for the size: *wrappedLength then receives the padded total and nothing
// is encrypted. Otherwise the key is encoded straight into the caller's buffer and encrypted
// there, so that buffer holds plaintext for a while. *wrappedLength changes only on success.
int32_t wrapOwnFormat(const WrapSource& source, void* wrapped, int32_t* wrappedLength) noexcept {
  if (source.write == nullptr || wrappedLength == nullptr || *wrappedLength < 0 ||
      (wrapped != nullptr && *wrappedLength < 1)) {
    return QUIL_ERROR_INTERNAL;
  }
  auto* output = static_cast<uint8_t*>(wrapped);
  const int32_t outputSize = *wrappedLength;
  if (output != nullptr) std::memset(output, 0, static_cast<size_t>(outputSize));
  int32_t keyLength = 0;
  int32_t status = source.write(source.writerState, nullptr, 0, &keyLength);
  if (statusError(status)) return status;
  int32_t blockSize = 0;
  status = getWrapBlockSize(source.wrapContext, &blockSize);
  if (statusError(status)) return status;
  // There is always at least one padding byte.
  const int32_t total = ((keyLength + blockSize) / blockSize) * blockSize;
  // With 16-byte blocks a 100-byte key gives total 112 and 12 bytes of padding, while a 96-byte
  // key also gives 112, with a full block of 16.
  const int32_t padLength = total - keyLength;
  // A total of at least 16 bytes keeps the two 8-byte check spans from overlapping.
  if (keyLength < 1 || padLength < 1 || padLength > MAX_IVSIZE || total % blockSize != 0 ||
      total < 2 * CHECK_SPAN || total > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  if (output == nullptr) {
    *wrappedLength = total;
    return QUIL_OK;
  }
  if (outputSize < total) return QUIL_ERROR_OVERFLOW;
  // The running value takes in one milestone at a time and is compared at the end with a single
  // call given all of them, so a skipped step shows up as a mismatch.
  int32_t controlFlow = cfiCheckSequence(CFI_WRAP_START, CFI_WRAP_SIZED, -1, -1);
  int32_t written = 0;
  status = source.write(source.writerState, output, total, &written);
  // The padding's place and size were worked out from the first length, so a different one now
  // would leave a gap or overwrite key bytes.
  if (statusOK(status) && written != keyLength) status = QUIL_ERROR_INTERNAL;
  uint8_t head[CHECK_SPAN], tail[CHECK_SPAN];
  if (statusOK(status)) {
    std::memset(output + keyLength, padLength, static_cast<size_t>(padLength));
    // The copies are taken after padding and before encryption, so tail may consist partly or
    // wholly of padding bytes. A sound cipher leaves 8 given bytes unchanged about once in 2^64
    // times.
    std::memcpy(head, output, CHECK_SPAN);
    std::memcpy(tail, output + total - CHECK_SPAN, CHECK_SPAN);
    controlFlow = cfiCheckSequence(controlFlow, CFI_WRAP_WRITTEN, -1, -1);
    status = cryptInPlace(source.wrapContext, MSG_CTX_ENCRYPT, output, total);
  }
  // Plaintext left at either end means the encryption didn't happen.
  if (statusOK(status) && (compareDataConstTime(head, output, CHECK_SPAN) ||
                           compareDataConstTime(tail, output + total - CHECK_SPAN, CHECK_SPAN))) {
    status = QUIL_ERROR_FAILED;
  }
  if (statusOK(status)) controlFlow = cfiCheckSequence(controlFlow, CFI_WRAP_SEALED, -1, -1);
  if (statusOK(status) &&
      controlFlow != cfiCheckSequence(CFI_WRAP_START, CFI_WRAP_SIZED, CFI_WRAP_WRITTEN,
                                      CFI_WRAP_SEALED)) {
    status = QUIL_ERROR_INTERNAL;
  }
  wipeBuffer(head, sizeof(head));
  wipeBuffer(tail, sizeof(tail));
  // Any failure after the writer ran may leave the plaintext key in the caller's buffer, so all of
  // outputSize is wiped, not just total.
  if (statusError(status)) {
    wipeBuffer(output, outputSize);
    return status;
  }
  *wrappedLength = total;
  return QUIL_OK;
}

int32_t exportPrivateKey(void* /*deviceInfo*/, void* mechanismInfo) noexcept {
  return wrapFromContext(static_cast<MechanismWrapInfo*>(mechanismInfo), KEYFORMAT_PRIVATE);
}

int32_t exportPrivateKeyPKCS8(void* /*deviceInfo*/, void* mechanismInfo) noexcept {
  return wrapFromContext(static_cast<MechanismWrapInfo*>(mechanismInfo), KEYFORMAT_PKCS8);
}

}  // namespace qv

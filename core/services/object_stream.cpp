// Stream helpers that let an object write into, or be made from, the bytes of a stream without
// extra copies: the object is given the stream's own free space and the stream is advanced by
// what the object reports.
#include <cstdlib>
#include <cstring>

#include "core/kernel/kernel.h"
#include "core/services/object_stream.h"
#include "encodings/algoid.h"
#include "encodings/asn1.h"

namespace qv {

namespace {

constexpr int32_t kMinCertData = 64;
constexpr int32_t kMinKeyInfo = 31;
constexpr int32_t kMinBignumContent = 63;
constexpr int32_t kMaxShortBignumContent = 125;  // 1000 bits and less: too short
constexpr int32_t kMinEccPoint = 30;
constexpr int32_t kMaxShortEccPoint = 59;
constexpr int32_t kMinPkcAlgo = 100;
constexpr int32_t kMaxPkcAlgo = 199;
constexpr int32_t kMinNonce = 8;
constexpr int32_t kMaxNonce = 1024;
constexpr int32_t kMaxAttribute = 7005;
// PKCS #15 writes an RSA SubjectPublicKeyInfo under [1]; the key reader expects a SEQUENCE.
constexpr uint8_t kPkcs15KeyTag = 0xA1;

[[nodiscard]] bool isObjectHandle(int32_t handle) noexcept {
  return handle >= 2 && handle < MAX_NO_OBJECTS;
}

[[nodiscard]] bool isStringAttribute(int32_t attribute) noexcept {
  return (attribute >= 1 && attribute <= kMaxAttribute) ||
         (attribute >= QUIL_IATTR_FIRST && attribute <= QUIL_IATTR_LAST);
}

[[nodiscard]] bool isWritableStream(const Stream* stream) noexcept {
  return stream != nullptr && sanityCheckStream(stream) &&
         (stream->type == STREAM_TYPE_MEMORY || stream->type == STREAM_TYPE_NULL);
}

// Sends message to the object with the stream's free space (none on a null stream, which makes
// the object report only the size) and advances the stream by the length the object gives back.
[[nodiscard]] int32_t sendIntoStream(Stream* stream, int32_t objectHandle, int32_t message,
                                     int32_t messageValue, int32_t fixedLength) noexcept {
  if (stream->status < 0) return stream->status;
  MessageData msgData;
  setMessageData(&msgData, nullptr, 0);
  if (sIsNullStream(stream) != TRUE_WORD) {
    void* dataPtr = nullptr;
    int32_t length = fixedLength;
    const int32_t status = fixedLength > 0 ? sMemGetDataBlock(stream, &dataPtr, fixedLength)
                                           : sMemGetDataBlockRemaining(stream, &dataPtr, &length);
    if (statusError(status)) return status;
    setMessageData(&msgData, dataPtr, length);
  } else if (fixedLength > 0) {
    msgData.length = fixedLength;
  }
  const int32_t status =
      krnlSendMessage(objectHandle, internalMessage(message), &msgData, messageValue);
  if (statusError(status)) return status;
  return sSkip(stream, msgData.length, MAX_BUFFER_SIZE);
}

}  // namespace

int32_t exportAttributeToStream(Stream* stream, int32_t cryptHandle,
                                int32_t attributeType) noexcept {
  if (!isWritableStream(stream) || !isObjectHandle(cryptHandle) ||
      !isStringAttribute(attributeType)) {
    return QUIL_ERROR_INTERNAL;
  }
  return sendIntoStream(stream, cryptHandle, MSG_GET_ATTRIBUTE_STRING, attributeType, 0);
}

int32_t exportVarsizeAttributeToStream(Stream* stream, int32_t cryptHandle, int32_t attributeType,
                                       int32_t attributeDataLength) noexcept {
  if (!isWritableStream(stream) || cryptHandle != SYSTEM_DEVICE_HANDLE ||
      attributeType != QUIL_IATTR_RANDOM_NONCE || attributeDataLength < kMinNonce ||
      attributeDataLength > kMaxNonce) {
    return QUIL_ERROR_INTERNAL;
  }
  // On a null stream nothing is asked of the device: the length is already known.
  if (stream->status < 0) return stream->status;
  if (sIsNullStream(stream) == TRUE_WORD) {
    return sSkip(stream, attributeDataLength, MAX_BUFFER_SIZE);
  }
  return sendIntoStream(stream, cryptHandle, MSG_GET_ATTRIBUTE_STRING, attributeType,
                        attributeDataLength);
}

int32_t exportCertToStream(Stream* stream, int32_t cryptCertificate,
                           int32_t certFormatType) noexcept {
  constexpr int32_t kMaxFormat = 11;
  if (!isWritableStream(stream) || !isObjectHandle(cryptCertificate) || certFormatType < 1 ||
      certFormatType > kMaxFormat) {
    return QUIL_ERROR_INTERNAL;
  }
  return sendIntoStream(stream, cryptCertificate, MSG_CERT_EXPORT, certFormatType, 0);
}

int32_t importCertFromStream(Stream* stream, int32_t* cryptCertificate, int32_t iCryptOwner,
                             int32_t certType, int32_t certDataLength, int32_t options) noexcept {
  constexpr int32_t kMaxCertType = 16;
  if (cryptCertificate == nullptr) return QUIL_ERROR_INTERNAL;
  *cryptCertificate = -1;
  if (stream == nullptr || !sanityCheckStream(stream) || iCryptOwner < 1 ||
      iCryptOwner >= MAX_NO_OBJECTS || certType < 1 || certType > kMaxCertType ||
      certDataLength < kMinCertData || certDataLength > MAX_INTLENGTH_SHORT ||
      (options & ~CERTSTREAM_OPTION_DATAONLY) != 0) {
    return QUIL_ERROR_INTERNAL;
  }
  void* dataPtr = nullptr;
  int32_t status = sMemGetDataBlock(stream, &dataPtr, certDataLength);
  if (statusOK(status)) status = sSkip(stream, certDataLength, MAX_INTLENGTH_SHORT);
  if (statusError(status)) return status;

  // The options go in the third numeric argument: the second is the key-ID type of a chain.
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, certType);
  createInfo.ownerHandle = iCryptOwner;
  createInfo.intArg3 = options;
  createInfo.strArg1 = dataPtr;
  createInfo.strArgLen1 = certDataLength;
  status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT_INDIRECT),
                           &createInfo, OBJTYPE_CERTIFICATE);
  if (statusError(status) && status != QUIL_STATUS_SPECIAL) return status;
  *cryptCertificate = createInfo.objectHandle;
  return status;
}

namespace {

// Refuses keys too short to be of use before any context is made: the size of the RSA modulus or
// the DLP prime, or of the ECC point, read from the headers alone.
[[nodiscard]] int32_t screenKeySize(Stream* stream, int32_t algorithm,
                                    int32_t parameterLength) noexcept {
  int32_t length = 0;
  if (algorithm == QUIL_ALGO_ECDSA || algorithm == QUIL_ALGO_ECDH) {
    int32_t status = sSkip(stream, parameterLength, MAX_INTLENGTH_SHORT);
    if (statusOK(status)) status = readBitStringHole(stream, &length, kMinEccPoint, TAG_DEFAULT);
    if (statusError(status)) return status;
    return length <= kMaxShortEccPoint ? QUIL_ERROR_NOSECURE : QUIL_OK;
  }
  int32_t status = QUIL_OK;
  if (parameterLength == 0) {
    status = readBitStringHole(stream, &length, kMinBignumContent, TAG_DEFAULT);
  }
  if (statusOK(status)) status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  if (statusOK(status)) {
    status = readGenericHoleExt(stream, &length, kMinBignumContent, BER_INTEGER,
                                LENGTH_NONZERO);
  }
  if (statusError(status)) return status;
  return length <= kMaxShortBignumContent ? QUIL_ERROR_NOSECURE : QUIL_OK;
}

[[nodiscard]] int32_t loadKeyInfo(int32_t context, const uint8_t* keyInfo, int32_t keyInfoLength,
                                  int32_t deferredLoad) noexcept {
  uint8_t* copy = nullptr;
  const uint8_t* data = keyInfo;
  if (keyInfo[0] == kPkcs15KeyTag) {
    copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(keyInfoLength)));
    if (copy == nullptr) return QUIL_ERROR_MEMORY;
    std::memcpy(copy, keyInfo, static_cast<size_t>(keyInfoLength));
    copy[0] = BER_SEQUENCE;
    data = copy;
  }
  MessageData msgData;
  setMessageData(&msgData, const_cast<uint8_t*>(data), keyInfoLength);
  const int32_t status =
      krnlSendMessage(context, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                      deferredLoad == TRUE_WORD ? QUIL_IATTR_KEY_SPKI_DATAONLY : QUIL_IATTR_KEY_SPKI);
  std::free(copy);
  return status;
}

}  // namespace

int32_t iQuilReadSubjectPublicKey(Stream* stream, int32_t* iCryptContext, int32_t iCryptDevice,
                                  int32_t deferredLoad) noexcept {
  if (iCryptContext == nullptr) return QUIL_ERROR_INTERNAL;
  *iCryptContext = -1;
  if (stream == nullptr || !sanityCheckStream(stream) ||
      (iCryptDevice != SYSTEM_DEVICE_HANDLE && !isObjectHandle(iCryptDevice)) ||
      (deferredLoad != TRUE_WORD && deferredLoad != FALSE_WORD)) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t startPos = stell(stream);
  int32_t keyInfoLength = 0;
  int32_t status = getStreamObjectLength(stream, &keyInfoLength);
  void* keyInfoPtr = nullptr;
  if (statusOK(status)) status = sMemGetDataBlock(stream, &keyInfoPtr, keyInfoLength);
  if (statusError(status)) return status;

  //   SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier,
  //                                       subjectPublicKey BIT STRING }
  // Any outer tag: PKCS #15 tags the same structure [1].
  int32_t length = 0;
  status = readGenericHoleExt(stream, &length, kMinKeyInfo, TAG_DEFAULT, LENGTH_NONZERO);
  int32_t algorithm = 0;
  int32_t parameterLength = 0;
  if (statusOK(status)) {
    status = readAlgoIDparam(stream, &algorithm, &parameterLength, ALGOID_KIND_PKC);
  }
  if (statusError(status)) return status;
  if (algorithm < kMinPkcAlgo || algorithm > kMaxPkcAlgo) return QUIL_ERROR_INTERNAL;
  const int32_t paramPos = stell(stream);
  status = screenKeySize(stream, algorithm, parameterLength);
  if (statusError(status)) return status;

  // Back to the parameters, then over them and the key so that the stream is after the object.
  status = sseek(stream, paramPos);
  if (statusOK(status) && parameterLength > 0) {
    status = sSkip(stream, parameterLength, MAX_INTLENGTH_SHORT);
  }
  if (statusOK(status)) status = readBitStringHole(stream, &length, 1, TAG_DEFAULT);
  if (statusOK(status)) status = sSkip(stream, length, MAX_INTLENGTH_SHORT);
  if (statusOK(status) && stell(stream) != startPos + keyInfoLength) {
    status = sSetError(stream, QUIL_ERROR_BADDATA);
  }
  if (statusError(status)) return status;

  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, algorithm);
  status = krnlSendMessage(iCryptDevice, internalMessage(MSG_DEV_CREATE_OBJECT), &createInfo,
                           OBJTYPE_CONTEXT);
  if (statusError(status)) return isArgError(status) ? QUIL_ERROR_BADDATA : status;
  status = loadKeyInfo(createInfo.objectHandle, static_cast<const uint8_t*>(keyInfoPtr),
                       keyInfoLength, deferredLoad);
  if (statusError(status)) {
    (void)krnlSendNotifier(createInfo.objectHandle, internalMessage(MSG_DEC_REFCOUNT));
    // An argument refusal from the context means the encoded key was bad.
    return isArgError(status) ? QUIL_ERROR_BADDATA : status;
  }
  *iCryptContext = createInfo.objectHandle;
  return QUIL_OK;
}

}  // namespace qv

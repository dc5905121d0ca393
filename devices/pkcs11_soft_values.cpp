// Discrete-log values the token can't give us: a temporary software context of the system device
// generates domain parameters or works out a loaded key's public value, and its encoded public key
// is read back.
#include <cstring>

#include "core/kernel/kernel.h"
#include "devices/pkcs11.h"
#include "encodings/asn1.h"
#include "streams/stream.h"

namespace qv {
namespace {

// encodedPublicKey passes this number to the kernel as the capacity of a bare pointer, so each
// array handed to it must be at least this long.
inline constexpr int32_t SPKI_BUFFER = 1536;
inline constexpr int32_t NONCE_LABEL_SIZE = 8;

// The index is a position in the encoding, not a fixed meaning: DSA parameters run p, q, g but
// X9.42 ones run p, g, q, so slot 1 holds q for one and g for the other. Slot 3 is y.
[[nodiscard]] int32_t readValue(Stream* stream, DlpPublicValues* values, int32_t index) noexcept {
  const int32_t status = readIntegerTag(stream, values->value[index], PKCS11_VALUE_BUFFER,
                                        &values->length[index], TAG_DEFAULT);
  if (statusError(status)) return status;
  return (values->length[index] < 1) ? QUIL_ERROR_BADDATA : QUIL_OK;
}

// The context is released on every path once it exists.
[[nodiscard]] int32_t encodedPublicKey(int32_t algo, const DlpKeyComponents* record, uint8_t* spki,
                                       int32_t* spkiLength) noexcept {
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, algo);
  int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                                   &createInfo, OBJTYPE_CONTEXT);
  if (statusError(status)) return status;
  const int32_t handle = createInfo.objectHandle;
  uint8_t label[NONCE_LABEL_SIZE];
  MessageData msgData;
  // One descriptor serves two calls: the system device writes 8 nonce bytes into label through it,
  // then the new context takes those bytes as its label.
  setMessageData(&msgData, label, NONCE_LABEL_SIZE);
  status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                           &msgData, QUIL_IATTR_RANDOM_NONCE);
  if (statusOK(status)) {
    status = krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                             QUIL_ATTR_CTX_LABEL);
  }
  // A null record selects generation. The private key made that way stays in the context, and only
  // its public half is read out below.
  if (statusOK(status) && record != nullptr) {
    setMessageData(&msgData, const_cast<DlpKeyComponents*>(record),
                   static_cast<int32_t>(sizeof(DlpKeyComponents)));
    status = krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                             QUIL_ATTR_CTX_KEY_COMPONENTS);
  } else if (statusOK(status)) {
    status = krnlSendMessage(handle, internalMessage(MSG_CTX_GEN_KEY), nullptr, 0);
  }
  if (statusOK(status)) {
    // The descriptor goes in holding the capacity and comes back holding the encoded length.
    setMessageData(&msgData, spki, SPKI_BUFFER);
    status = krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                             QUIL_IATTR_KEY_SPKI);
    *spkiLength = msgData.length;
  }
  (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
  return status;
}

}  // namespace

int32_t readDlpPublicValues(const void* spki, int32_t spkiLength,
                            DlpPublicValues* values) noexcept {
  // Clearing comes before the argument check, so rejected input also leaves zero lengths behind.
  // values itself must not be null.
  std::memset(values, 0, sizeof(DlpPublicValues));
  if (spki == nullptr || spkiLength < 2 || spkiLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  Stream stream;
  sMemConnect(&stream, spki, spkiLength);
  int32_t length = 0, paramsLength = 0;
  //   SubjectPublicKeyInfo ::= SEQUENCE {
  //     algorithm SEQUENCE { algorithm OBJECT IDENTIFIER,
  //                          parameters SEQUENCE { INTEGER, INTEGER, INTEGER, ... } },
  //     subjectPublicKey BIT STRING }   -- holding the INTEGER y
  int32_t status = readSequenceExt(&stream, &length, LENGTH_NONZERO);
  if (statusOK(status)) status = readSequenceExt(&stream, &length, LENGTH_NONZERO);
  // The object identifier is stepped over without being compared, so the caller has to know the
  // algorithm to name the parameters.
  if (statusOK(status)) status = readUniversal(&stream);
  if (statusOK(status)) status = readSequenceExt(&stream, &paramsLength, LENGTH_NONZERO);
  const int32_t paramsStart = stell(&stream);
  for (int32_t i = 0; i < 3 && statusOK(status); i++) status = readValue(&stream, values, i);
  // X9.42 parameters may go on with j and the validation parameters, which aren't needed.
  const int32_t rest = paramsLength - (stell(&stream) - paramsStart);
  // With paramsLength 300, integers taking 270 bytes leave 30 to skip, while integers taking 310
  // give -10: they ran past the end of their own sequence.
  if (statusOK(status) && rest < 0) status = QUIL_ERROR_BADDATA;
  if (statusOK(status) && rest > 0) status = sSkip(&stream, rest, MAX_INTLENGTH_SHORT);
  if (statusOK(status)) status = readBitStringHole(&stream, &length, 1, TAG_DEFAULT);
  if (statusOK(status)) status = readValue(&stream, values, 3);
  (void)sMemDisconnect(&stream);
  // A failure at y would otherwise leave the three parameters looking like a complete result.
  if (statusError(status)) std::memset(values, 0, sizeof(DlpPublicValues));
  return statusError(status) ? QUIL_ERROR_INTERNAL : QUIL_OK;
}

int32_t softwareDlpValues(int32_t algo, const DlpKeyComponents* record,
                          DlpPublicValues* values) noexcept {
  if (algo != QUIL_ALGO_DSA && algo != QUIL_ALGO_DH) return QUIL_ERROR_INTERNAL;
  uint8_t spki[SPKI_BUFFER];
  int32_t spkiLength = 0;
  int32_t status = encodedPublicKey(algo, record, spki, &spkiLength);
  // If the encoding step failed, values is still as the caller passed it, since only
  // readDlpPublicValues clears it.
  if (statusOK(status)) status = readDlpPublicValues(spki, spkiLength, values);
  return status;
}

}  // namespace qv

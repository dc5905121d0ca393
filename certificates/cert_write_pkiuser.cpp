// The PKI-user record writer: a fresh user ID on the counting pass, fresh passwords wrapped under
// the configured key on the real one.
#include <cstring>

#include "certificates/attributes.h"
#include "certificates/cert_io.h"
#include "certificates/cert_write_internal.h"
#include "certificates/components.h"
#include "certificates/dn.h"
#include "certificates/io_internal.h"
#include "encodings/algoid.h"
#include "encodings/asn1.h"
#include "encodings/encodings.h"

namespace qv {

namespace {

// This is both the length of the random nonce behind the user ID and the single AES block that
// makePasswords encrypts, so a change made for one use also changes the other.
constexpr int32_t kNonceSize = 16;
constexpr int32_t kUserIdSize = 9;
constexpr int32_t kBlockSize = 32;
// The SEQUENCE header takes 2 bytes and each 12-byte password takes 14 as an OCTET STRING, so 2 +
// 2 * 14 = 30.
constexpr int32_t kEncodedBlockSize = 30;
// This is both the value of a padding byte and the number of them: 32 - 30 = 2. If the encoding
// changes size, this and kEncodedBlockSize must change together.
constexpr int32_t kBlockPad = 2;
// The counting pass skips this many bytes where the real pass writes algoIdLength bytes. The two
// must be equal, or the counted size won't match the record.
constexpr int32_t kCountedAlgoIdSize = 31;
constexpr int32_t kMaxAlgoIdSize = 128;

// On success the caller owns a reference to the context and must give it back with
// MSG_DEC_REFCOUNT. On failure *context is -1 and there is nothing to release.
[[nodiscard]] int32_t createAesContext(int32_t* context) noexcept {
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, QUIL_ALGO_AES);
  const int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE,
                                         internalMessage(MSG_DEV_CREATE_OBJECT), &createInfo,
                                         OBJTYPE_CONTEXT);
  *context = statusOK(status) ? createInfo.objectHandle : -1;
  return status;
}

// The user ID goes through its text form, so it is always one that a user can type back.
[[nodiscard]] int32_t addUserId(CertificateInfo* certInfo) noexcept {
  uint8_t nonce[kNonceSize];
  MessageData msgData;
  setMessageData(&msgData, nonce, kNonceSize);
  int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                   &msgData, QUIL_IATTR_RANDOM_NONCE);
  char text[PKIUSER_TEXT_LENGTH_3 + 8];
  int32_t textLength = 0;
  uint8_t userId[kNonceSize];
  int32_t userIdLength = 0;
  if (statusOK(status)) {
    status = encodePKIUserValue(text, sizeof(text), &textLength, nonce, kNonceSize, 3);
  }
  if (statusOK(status)) {
    status = decodePKIUserValue(userId, sizeof(userId), &userIdLength, text, textLength);
  }
  // The text form carries fewer bits than the 16-byte nonce, so what comes back is shorter.
  // Anything but 9 bytes means the two conversions disagree.
  if (statusOK(status) && userIdLength != kUserIdSize) status = QUIL_ERROR_INTERNAL;
  if (statusOK(status)) {
    // The ID is stored in the object's attributes, so the real pass finds it there and writes the
    // same value that the counting pass measured.
    status = addCertComponentString(certInfo, QUIL_ATTR_EXT_SUBJECTKEYIDENTIFIER, userId,
                                    userIdLength);
  }
  if (statusOK(status)) {
    status = checkAttributes(ATTRIBUTE_TABLE_EXTENSIONS, certInfo->attributes,
                             &certInfo->errorLocus, &certInfo->errorType);
  }
  return status;
}

// Two passwords from a throwaway key: the first 12 bytes of two encryptions of zeroes.
[[nodiscard]] int32_t makePasswords(CertPkiUserInfo* userPart) noexcept {
  int32_t context = -1;
  int32_t status = createAesContext(&context);
  if (statusError(status)) return status;
  status = krnlSendNotifier(context, internalMessage(MSG_CTX_GEN_KEY));
  if (statusOK(status)) status = krnlSendNotifier(context, internalMessage(MSG_CTX_GEN_IV));
  // The block is encrypted in place, so it holds zeroes going in and the password material coming
  // out.
  uint8_t block[kNonceSize] = {0};
  if (statusOK(status)) {
    status = krnlSendMessage(context, internalMessage(MSG_CTX_ENCRYPT), block, kNonceSize);
  }
  if (statusOK(status)) std::memcpy(userPart->issuePassword, block, PKIUSER_PASSWORD_SIZE);
  // This clears the unused tail of the first ciphertext and also restores the zero plaintext that
  // the second encryption starts from.
  std::memset(block, 0, sizeof(block));
  if (statusOK(status)) {
    status = krnlSendMessage(context, internalMessage(MSG_CTX_ENCRYPT), block, kNonceSize);
  }
  if (statusOK(status)) std::memcpy(userPart->revocationPassword, block, PKIUSER_PASSWORD_SIZE);
  std::memset(block, 0, sizeof(block));
  (void)krnlSendNotifier(context, internalMessage(MSG_DEC_REFCOUNT));
  return status;
}

//   SEQUENCE { issuePassword OCTET STRING, revocationPassword OCTET STRING } 02 02, encrypted
// under the wrapping key; *algoId gets the context's AlgorithmIdentifier with its IV.
[[nodiscard]] int32_t wrapPasswords(const CertPkiUserInfo* userPart, uint8_t* block,
                                    uint8_t* algoId, int32_t* algoIdLength) noexcept {
  // The plaintext is built directly in the caller's block and encrypted there. A failure before
  // the encryption leaves passwords in it, so the caller has to wipe it.
  Stream stream;
  sMemOpen(&stream, block, kBlockSize);
  int32_t status = writeSequence(&stream, 2 * sizeofObject(PKIUSER_PASSWORD_SIZE));
  if (statusOK(status)) {
    status = writeOctetString(&stream, userPart->issuePassword, PKIUSER_PASSWORD_SIZE, TAG_DEFAULT);
  }
  if (statusOK(status)) {
    status = writeOctetString(&stream, userPart->revocationPassword, PKIUSER_PASSWORD_SIZE,
                              TAG_DEFAULT);
  }
  if (statusOK(status) && stell(&stream) != kEncodedBlockSize) status = QUIL_ERROR_INTERNAL;
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  // Bytes 30 and 31 are set to 2, which fills the block to 32 bytes, two whole AES blocks.
  std::memset(block + kEncodedBlockSize, kBlockPad, kBlockSize - kEncodedBlockSize);

  int32_t context = -1;
  status = createAesContext(&context);
  if (statusError(status)) return status;
  uint8_t key[PKIUSER_AES_KEY_SIZE];
  status = getPkiUserWrapKey(QUIL_ALGO_AES, false, key, PKIUSER_AES_KEY_SIZE);
  MessageData msgData;
  if (statusOK(status)) {
    setMessageData(&msgData, key, PKIUSER_AES_KEY_SIZE);
    status = krnlSendMessage(context, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                             QUIL_ATTR_CTX_KEY);
  }
  // The wrapping key is wiped as soon as the context has been given it, whether or not that
  // worked, before any later step can fail.
  std::memset(key, 0, sizeof(key));
  if (statusOK(status)) status = krnlSendNotifier(context, internalMessage(MSG_CTX_GEN_IV));
  if (statusOK(status)) {
    status = krnlSendMessage(context, internalMessage(MSG_CTX_ENCRYPT), block, kBlockSize);
  }
  if (statusOK(status)) {
    // The AlgorithmIdentifier comes from the live context, so this has to follow the IV generation
    // and precede the release below.
    sMemOpen(&stream, algoId, kMaxAlgoIdSize);
    status = writeQuilContextAlgoID(&stream, context);
    *algoIdLength = stell(&stream);
    (void)sMemDisconnect(&stream);
  }
  (void)krnlSendNotifier(context, internalMessage(MSG_DEC_REFCOUNT));
  return status;
}

}  // namespace

//   PkiUser ::= SEQUENCE { subject Name, encAlgo AlgorithmIdentifier, encPW OCTET STRING,
//                          attributes SEQUENCE OF Extension, raInfo SEQUENCE OPTIONAL }
int32_t writePkiUserInfo(Stream* stream, CertificateInfo* subjectCertInfo,
                         const CertificateInfo* issuerCertInfo,
                         int32_t iIssuerCryptContext) noexcept {
  CertificateInfo* certInfo = subjectCertInfo;
  CertPkiUserInfo* userPart = certInfo != nullptr ? certPkiUserInfo(certInfo) : nullptr;
  // A PKI-user record has no issuer and isn't signed here, so passing either an issuer or a key is
  // a caller's error.
  if (stream == nullptr || userPart == nullptr || issuerCertInfo != nullptr ||
      iIssuerCryptContext != QUIL_UNUSED) {
    return QUIL_ERROR_INTERNAL;
  }
  const bool counting = isCountingPass(stream);
  int32_t status = QUIL_OK;
  // The ID must be added before the attributes are measured below. A real pass without a counting
  // pass before it would add no ID.
  if (counting) {
    status = addUserId(certInfo);
    if (statusError(status)) return status;
  }
  const int32_t attributesSize = sizeofAttributes(certInfo->attributes, QUIL_CERTTYPE_PKIUSER);
  if (attributesSize < 0) return attributesSize;
  // The attributes hold at least the user ID, so an empty set means that the counting pass was
  // missed or went wrong.
  if (attributesSize < 1 || attributesSize > MAX_INTLENGTH_SHORT) return QUIL_ERROR_INTERNAL;
  uint8_t block[kBlockSize];
  uint8_t algoId[kMaxAlgoIdSize];
  int32_t algoIdLength = kCountedAlgoIdSize;
  // The counting pass needs no passwords, because everything derived from them has a fixed size.
  if (!counting) {
    status = makePasswords(userPart);
    if (statusOK(status)) status = wrapPasswords(userPart, block, algoId, &algoIdLength);
    if (statusError(status)) {
      // wrapPasswords can fail with the plaintext passwords still in the block.
      std::memset(block, 0, sizeof(block));
      return status;
    }
  }
  status = writeDN(stream, &certInfo->subjectDn, TAG_DEFAULT);
  if (statusOK(status)) {
    status = counting ? sSkip(stream, kCountedAlgoIdSize, kMaxAlgoIdSize)
                      : swrite(stream, algoId, algoIdLength);
  }
  if (statusOK(status)) {
    // Both branches account for 34 bytes: a 2-byte header and the 32 encrypted bytes.
    status = counting ? sSkip(stream, sizeofObject(kBlockSize), kMaxAlgoIdSize)
                      : writeOctetString(stream, block, kBlockSize, TAG_DEFAULT);
  }
  if (statusOK(status)) {
    status = writeAttributes(stream, certInfo->attributes, QUIL_CERTTYPE_PKIUSER, attributesSize);
  }
  // The field is left out altogether for a user who isn't an RA. Otherwise it is a SEQUENCE of 3
  // content bytes, the encoded BOOLEAN.
  if (statusOK(status) && userPart->isRa == TRUE_WORD) {
    status = writeSequence(stream, sizeofShortObject(1));
    if (statusOK(status)) status = writeBoolean(stream, TRUE_WORD, TAG_DEFAULT);
  }
  std::memset(block, 0, sizeof(block));
  return status;
}

}  // namespace qv

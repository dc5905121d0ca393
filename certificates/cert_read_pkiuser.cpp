// The PKI-user record reader: the subject, the wrapped issue and revocation passwords, the
// attributes and the registration-authority flag.
#include <cstring>

#include "certificates/attributes.h"
#include "certificates/cert_io.h"
#include "certificates/dn.h"
#include "certificates/io_internal.h"
#include "encodings/algoid.h"
#include "encodings/asn1.h"
#include "encodings/query_info.h"

namespace qv {

namespace {

// The two passwords fill this exactly: 2 bytes of SEQUENCE header, twice 2 + 12 bytes for the
// OCTET STRINGs, and the 2 padding bytes 02 02 make 2 + 28 + 2 = 32. That is a whole number of
// blocks for both ciphers, 2 for AES and 4 for 3DES.
constexpr int32_t kPasswordBlockSize = 32;
constexpr int32_t kMinWrappedSize = 8;
constexpr int32_t kMaxWrappedSize = 128;
constexpr int32_t kMinAttributeSize = 11;
constexpr int32_t kMinRaInfoSize = 3;

// Decrypts the block in place under the key with a context of its own, released on every path.
[[nodiscard]] int32_t decryptBlock(uint8_t* block, int32_t blockLength,
                                   const QueryInfo& queryInfo, const uint8_t* key,
                                   int32_t keyLength) noexcept {
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, queryInfo.keyAlgo);
  int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                                   &createInfo, OBJTYPE_CONTEXT);
  if (statusError(status)) return status;
  const int32_t context = createInfo.objectHandle;
  // A zero mode leaves the context with the mode it was created with. The value is copied to a
  // local because the message takes a non-const pointer and queryInfo is const.
  if (queryInfo.keyMode != 0) {
    int32_t mode = queryInfo.keyMode;
    status = krnlSendMessage(context, internalMessage(MSG_SET_ATTRIBUTE), &mode, QUIL_ATTR_CTX_MODE);
  }
  MessageData msgData;
  if (statusOK(status)) {
    setMessageData(&msgData, const_cast<uint8_t*>(key), keyLength);
    status = krnlSendMessage(context, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                             QUIL_ATTR_CTX_KEY);
  }
  // The context is set up in the order mode, key, IV, and each step runs only if the one before it
  // succeeded, so the decryption never starts on a half-configured context.
  if (statusOK(status)) {
    setMessageData(&msgData, const_cast<uint8_t*>(queryInfo.iv), queryInfo.ivLength);
    status = krnlSendMessage(context, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                             QUIL_ATTR_CTX_IV);
  }
  if (statusOK(status)) {
    status = krnlSendMessage(context, internalMessage(MSG_CTX_DECRYPT), block, blockLength);
  }
  (void)krnlSendNotifier(context, internalMessage(MSG_DEC_REFCOUNT));
  // Success here does not show that the key was right, since a block cipher decrypts under any
  // key. readPasswords decides that from the structure of the result.
  return status;
}

//   SEQUENCE { issuePassword OCTET STRING (12), revocationPassword OCTET STRING (12) } 02 02
[[nodiscard]] int32_t readPasswords(const uint8_t* block, CertPkiUserInfo* userPart) noexcept {
  Stream stream;
  sMemConnect(&stream, block, kPasswordBlockSize);
  int32_t length = 0;
  int32_t status = readSequenceExt(&stream, nullptr, LENGTH_NONZERO);
  if (statusOK(status)) {
    // Minimum and maximum are the same constant, so a password of any other length is an error.
    status = readOctetStringTag(&stream, userPart->issuePassword, &length, PKIUSER_PASSWORD_SIZE,
                                PKIUSER_PASSWORD_SIZE, TAG_DEFAULT);
  }
  if (statusOK(status)) {
    status = readOctetStringTag(&stream, userPart->revocationPassword, &length,
                                PKIUSER_PASSWORD_SIZE, PKIUSER_PASSWORD_SIZE, TAG_DEFAULT);
  }
  (void)sMemDisconnect(&stream);
  // Any parse failure is taken as a sign of the wrong key, which is the status unwrapPasswords
  // needs to move on to its second key. Both fields are cleared because the first may already hold
  // bytes when the second fails.
  if (statusError(status)) {
    std::memset(userPart->issuePassword, 0, PKIUSER_PASSWORD_SIZE);
    std::memset(userPart->revocationPassword, 0, PKIUSER_PASSWORD_SIZE);
    return QUIL_ERROR_WRONGKEY;
  }
  return QUIL_OK;
}

// Tries the configured key first, then the default one, so that records written before a key
// was configured stay readable.
[[nodiscard]] int32_t unwrapPasswords(const uint8_t* wrapped, const QueryInfo& queryInfo,
                                      CertPkiUserInfo* userPart) noexcept {
  int32_t keyLength = 0;
  if (queryInfo.keyAlgo == QUIL_ALGO_AES) keyLength = PKIUSER_AES_KEY_SIZE;
  else if (queryInfo.keyAlgo == QUIL_ALGO_3DES) keyLength = PKIUSER_3DES_KEY_SIZE;
  else return QUIL_ERROR_INTERNAL;
  // Both buffers have the 3DES key size whichever cipher is in use; keyLength says how many bytes
  // count.
  uint8_t key[PKIUSER_3DES_KEY_SIZE];
  uint8_t defaultKey[PKIUSER_3DES_KEY_SIZE];
  uint8_t block[kPasswordBlockSize];
  int32_t status = getPkiUserWrapKey(queryInfo.keyAlgo, false, key, keyLength);
  if (statusOK(status)) status = getPkiUserWrapKey(queryInfo.keyAlgo, true, defaultKey, keyLength);
  // When both lookups give the same key, a second attempt would only repeat the first, so the loop
  // stops after one.
  const bool distinctKeys =
      statusOK(status) && std::memcmp(key, defaultKey, static_cast<size_t>(keyLength)) != 0;
  for (int32_t attempt = 0; statusOK(status) && attempt < 2; attempt++) {
    // decryptBlock overwrites its input, so each attempt starts from a fresh copy of the wrapped
    // bytes.
    std::memcpy(block, wrapped, kPasswordBlockSize);
    status = decryptBlock(block, kPasswordBlockSize, queryInfo, attempt == 0 ? key : defaultKey,
                          keyLength);
    if (statusOK(status)) status = readPasswords(block, userPart);
    // Success, or an error other than a wrong key, ends the loop at once; only a wrong key with a
    // different default key behind it goes on.
    if (status != QUIL_ERROR_WRONGKEY || !distinctKeys) break;
    // Clearing the status lets the loop condition admit attempt 1. After attempt 1 it is left
    // alone, so when both keys fail the caller gets QUIL_ERROR_WRONGKEY.
    if (attempt == 0) status = QUIL_OK;
  }
  // The failed key lookups and failed attempts also end up here, so the plain passwords and both
  // keys are wiped from the stack before returning.
  std::memset(block, 0, sizeof(block));
  std::memset(key, 0, sizeof(key));
  std::memset(defaultKey, 0, sizeof(defaultKey));
  return status;
}

// Attributes of a PKI user are fixed by whoever issued the record.
void lockAttributes(AttrList attributeList) noexcept {
  AttrList item = attributeList;
  // The iteration cap ends the walk even if the links form a loop.
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_LARGE && item.isValid() && item.get() != nullptr;
       i++) {
    setAttributeProperty(item, ATTRPROP_LOCKED, 0);
    item = item.get()->next;
  }
}

}  // namespace

//   PkiUser ::= SEQUENCE { subject Name, encAlgo AlgorithmIdentifier, encPW OCTET STRING,
//                          attributes SEQUENCE OF Extension, raInfo SEQUENCE OPTIONAL }
int32_t readPkiUserInfo(Stream* stream, CertificateInfo* certInfo) noexcept {
  if (!sanityCheckCert(certInfo)) return QUIL_ERROR_INTERNAL;
  CertPkiUserInfo* userPart = certPkiUserInfo(certInfo);
  if (userPart == nullptr) return QUIL_ERROR_INTERNAL;
  // No outer SEQUENCE is opened here, so the record is taken to run to the end of the stream's
  // data. The optional raInfo is found by comparing against this position.
  const int32_t end = stell(stream) + sMemDataLeft(stream);
  int32_t status = readSubjectDN(stream, certInfo);
  if (statusError(status)) return status;
  QueryInfo queryInfo{};
  status = readContextAlgoID(stream, nullptr, &queryInfo, TAG_DEFAULT, ALGOID_KIND_CIPHER);
  int32_t length = 0;
  if (statusOK(status)) status = readOctetStringHole(stream, &length, kMinWrappedSize, TAG_DEFAULT);
  if (statusOK(status) && (length > kMaxWrappedSize || length != kPasswordBlockSize)) {
    status = sSetError(stream, QUIL_ERROR_BADDATA);
  }
  void* wrapped = nullptr;
  // The pointer is taken at the current position, before sSkip moves past the block.
  if (statusOK(status)) status = sMemGetDataBlock(stream, &wrapped, kPasswordBlockSize);
  if (statusOK(status)) status = sSkip(stream, kPasswordBlockSize, kPasswordBlockSize);
  if (statusError(status)) return status;
  if (queryInfo.keyAlgo != QUIL_ALGO_AES && queryInfo.keyAlgo != QUIL_ALGO_3DES) {
    return QUIL_ERROR_INTERNAL;
  }
  status = unwrapPasswords(static_cast<const uint8_t*>(wrapped), queryInfo, userPart);
  if (statusError(status)) return status;

  int32_t attributeSize = 0;
  status = getStreamObjectLength(stream, &attributeSize);
  if (statusOK(status) && (attributeSize < kMinAttributeSize || attributeSize > MAX_INTLENGTH_SHORT)) {
    status = sSetError(stream, QUIL_ERROR_BADDATA);
  }
  if (statusOK(status)) {
    status = readAttributes(stream, &certInfo->attributes, QUIL_CERTTYPE_PKIUSER, attributeSize,
                            &certInfo->errorLocus, &certInfo->errorType);
  }
  if (statusError(status)) return status;
  // Set before the optional part is looked at, so a record without raInfo, or with an empty one,
  // counts as not being a registration authority.
  userPart->isRa = FALSE_WORD;
  // A SEQUENCE holding a BOOLEAN takes 5 bytes, such as 30 03 01 01 FF, and passes; an empty one
  // alone, 30 00, takes 2 and is not read.
  if (end - stell(stream) > kMinRaInfoSize) {
    //   raInfo SEQUENCE { isRA BOOLEAN DEFAULT FALSE }
    int32_t raLength = 0;
    status = readSequenceExt(stream, &raLength, LENGTH_ZERO_ALLOWED);
    if (statusOK(status) && raLength > 0) {
      int32_t isRa = FALSE_WORD;
      status = readBooleanTag(stream, &isRa, TAG_DEFAULT);
      if (statusOK(status)) userPart->isRa = isRa;
    }
    if (statusError(status)) return status;
  }
  lockAttributes(certInfo->attributes);
  return QUIL_OK;
}

}  // namespace qv

// The identifier columns of database rows, and the stored form of an object: every ID is the
// base64 text of the first 16 bytes of a SHA-1 hash, 22 characters without padding.
#include <cstring>

#include "certificates/cert.h"
#include "core/services/services.h"
#include "encodings/encodings.h"
#include "keysets/dbms.h"

namespace qv {
namespace {

// Longer names and addresses are cut to this many bytes, not refused, so two that share their
// first 128 bytes give the same column value.
constexpr int32_t MAX_TEXT_KEYID = 128;

// Reads exactly 16 bytes from hash, so the caller must supply at least that many. They are 128
// bits, and at 6 bits a character that takes 22 characters; any other length is treated as an
// internal error.
[[nodiscard]] int32_t encodeID(char* output, int32_t outputMaxLength, int32_t* outputLength,
                               const uint8_t* hash) noexcept {
  char text[32];
  int32_t length = 0;
  const int32_t status = base64encode(text, sizeof(text), &length, hash, DBXKEYID_SIZE, 0);
  if (statusError(status) || length != ENCODED_DBXKEYID_SIZE ||
      outputMaxLength < ENCODED_DBXKEYID_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  std::memcpy(output, text, ENCODED_DBXKEYID_SIZE);
  // A buffer of exactly 22 bytes gets no terminator, so callers with one must go by outputLength.
  if (outputMaxLength > ENCODED_DBXKEYID_SIZE) output[ENCODED_DBXKEYID_SIZE] = '\0';
  *outputLength = ENCODED_DBXKEYID_SIZE;
  return QUIL_OK;
}

}  // namespace

// Covers the same ID types as makeKeyID, so a lookup can take its column here and its value there.
// A new type needs a case in both.
const char* getKeyName(int32_t keyIDtype) noexcept {
  switch (keyIDtype) {
    case QUIL_KEYID_NAME:
      return "CN";
    case QUIL_KEYID_URI:
      return "email";
    case QUIL_IKEYID_KEYID:
      return "keyID";
    case QUIL_IKEYID_CERTID:
      return "certID";
    case QUIL_IKEYID_SUBJECTID:
      return "nameID";
    case QUIL_IKEYID_ISSUERID:
      return "issuerID";
    default:
      return nullptr;
  }
}

// Turns a search key into its column value in one of three ways: names and addresses stay text, a
// key identifier is hashed, and the remaining types arrive as hashes and are only shortened and
// encoded.
int32_t makeKeyID(char* output, int32_t outputMaxLength, int32_t* outputLength, int32_t keyIDtype,
                  const void* keyID, int32_t keyIDlength) noexcept {
  if (output == nullptr || outputMaxLength < ENCODED_DBXKEYID_SIZE ||
      outputMaxLength > MAX_SQL_TEXT || outputLength == nullptr || keyID == nullptr ||
      keyIDlength < 1 || keyIDlength > MAX_SQL_TEXT) {
    return QUIL_ERROR_INTERNAL;
  }
  // With the length zeroed as well, a call that fails later leaves an empty string instead of an
  // old ID.
  std::memset(output, 0, static_cast<size_t>(outputMaxLength < 16 ? outputMaxLength : 16));
  *outputLength = 0;
  const auto* bytes = static_cast<const uint8_t*>(keyID);
  switch (keyIDtype) {
    case QUIL_KEYID_NAME:
    case QUIL_KEYID_URI: {
      // A 200-byte name with a 129-byte buffer is cut to 128 bytes and terminated at index 128.
      // With a 22-byte buffer it is cut to 22 and has no terminator.
      const int32_t limit = outputMaxLength < MAX_TEXT_KEYID ? outputMaxLength : MAX_TEXT_KEYID;
      const int32_t length = keyIDlength < limit ? keyIDlength : limit;
      for (int32_t i = 0; i < length; i++) {
        char ch = static_cast<char>(bytes[i]);
        // Addresses are folded to lower case so that they match whatever case was typed; only
        // ASCII letters change. Names keep their case.
        if (keyIDtype == QUIL_KEYID_URI && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
        output[i] = ch;
      }
      if (length < outputMaxLength) output[length] = '\0';
      *outputLength = length;
      return QUIL_OK;
    }
    case QUIL_IKEYID_KEYID: {
      uint8_t hash[20];
      // Key identifiers vary in length, and hashing gives them a fixed size. getKeyID hashes a
      // certificate's subjectKeyIdentifier the same way, so a search by the raw identifier yields
      // the same ID.
      hashData(hash, 20, keyID, keyIDlength);
      return encodeID(output, outputMaxLength, outputLength, hash);
    }
    case QUIL_IKEYID_CERTID:
    case QUIL_IKEYID_SUBJECTID:
    case QUIL_IKEYID_ISSUERID:
      // Already a hash: its first 16 bytes are the ID.
      if (keyIDlength < DBXKEYID_SIZE) return QUIL_ERROR_INTERNAL;
      return encodeID(output, outputMaxLength, outputLength, bytes);
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

int32_t getKeyID(char* output, int32_t outputMaxLength, int32_t* outputLength, int32_t certHandle,
                 int32_t attribute) noexcept {
  if (output == nullptr || outputMaxLength < 16 || outputMaxLength > MAX_SQL_TEXT ||
      outputLength == nullptr || certHandle < 2 || certHandle >= MAX_NO_OBJECTS) {
    return QUIL_ERROR_INTERNAL;
  }
  *outputLength = 0;
  uint8_t hash[20];
  switch (attribute) {
    case QUIL_ATTR_CERT_FINGERPRINT_SHA1:
    case QUIL_IATTR_AUTHCERTID: {
      // These attributes are already hashes, so they are used without hashing again, but anything
      // other than 20 bytes is rejected.
      MessageData msgData;
      setMessageData(&msgData, hash, sizeof(hash));
      const int32_t status = krnlSendMessage(certHandle, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                             &msgData, attribute);
      if (statusError(status)) return status;
      if (msgData.length != 20) return QUIL_ERROR_INTERNAL;
      break;
    }
    case QUIL_ATTR_EXT_SUBJECTKEYIDENTIFIER:
    case QUIL_IATTR_SUBJECT:
    case QUIL_IATTR_ISSUER:
    case QUIL_IATTR_ISSUERANDSERIALNUMBER:
    case QUIL_IATTR_SPKI: {
      // These values have no fixed size, so they are fetched into a dynamic buffer, which must
      // stay alive until the hash is taken.
      DynBuf value;
      const int32_t status = dynCreate(&value, certHandle, attribute);
      if (statusError(status)) return status;
      hashData(hash, 20, value.data, value.length);
      dynDestroy(&value);
      // The second hash matches what makeKeyID does to a key identifier: given the 20-byte SHA-1
      // of the public key info, it hashes that once more. Both routes therefore give the same ID.
      if (attribute == QUIL_IATTR_SPKI) {
        uint8_t second[20];
        hashData(second, 20, hash, 20);
        std::memcpy(hash, second, sizeof(hash));
      }
      break;
    }
    default:
      return QUIL_ERROR_INTERNAL;
  }
  return encodeID(output, outputMaxLength, outputLength, hash);
}

int32_t getCertKeyID(char* output, int32_t outputMaxLength, int32_t* outputLength,
                     int32_t certHandle) noexcept {
  const int32_t status = getKeyID(output, outputMaxLength, outputLength, certHandle,
                                  QUIL_ATTR_EXT_SUBJECTKEYIDENTIFIER);
  // Only a missing extension leads to the public key fallback. Other errors go back to the caller,
  // so a failed read isn't mistaken for a certificate without the extension.
  if (status != QUIL_ERROR_NOTFOUND) return status;
  return getKeyID(output, outputMaxLength, outputLength, certHandle, QUIL_IATTR_SPKI);
}

int32_t extractCertData(int32_t certHandle, int32_t format, void* buffer, int32_t bufferMaxLength,
                        int32_t* length) noexcept {
  if (buffer == nullptr || bufferMaxLength < 64 || bufferMaxLength > MAX_SQL_TEXT ||
      length == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  *length = 0;
  MessageData msgData;
  setMessageData(&msgData, buffer, bufferMaxLength);
  int32_t status;
  // Certificates and data objects are exported in the given format, while a CRL entry is read as
  // an attribute of the handle. The length stays 0 unless the message succeeds.
  switch (format) {
    case QUIL_CERTFORMAT_CERTIFICATE:
    case QUIL_ICERTFORMAT_DATA:
      status = krnlSendMessage(certHandle, internalMessage(MSG_CERT_EXPORT), &msgData, format);
      break;
    case QUIL_IATTR_CRLENTRY:
      status = krnlSendMessage(certHandle, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                               QUIL_IATTR_CRLENTRY);
      break;
    default:
      return QUIL_ERROR_INTERNAL;
  }
  if (statusError(status)) return status;
  *length = msgData.length;
  return QUIL_OK;
}

// Nothing is copied into bound: it points at data or at textBuffer, so whichever is used must
// outlive the statement it is bound to.
int32_t bindCertData(const DbmsInfo* dbmsInfo, DbmsBoundData* bound, const uint8_t* data,
                     int32_t dataLength, char* textBuffer, int32_t textBufferSize) noexcept {
  if (dataLength < 1 || dataLength > MAX_CERT_SIZE) return QUIL_ERROR_OVERFLOW;
  if (dbmsHasFlag(dbmsInfo, DBMS_FLAG_BINARYBLOBS)) {
    *bound = DbmsBoundData{BOUND_DATA_BLOB, data, dataLength};
    return QUIL_OK;
  }
  int32_t textLength = 0;
  // Unpadded, 4095 bytes become 5460 characters and pass the limit below, while 4096 become 5462
  // and are refused, though they would fit as a blob.
  const int32_t status = base64encode(textBuffer, textBufferSize, &textLength, data, dataLength, 0);
  // Text that a read couldn't take back whole is never stored.
  if (statusError(status) || textLength < 1 || textLength > MAX_ENCODED_CERT_SIZE) {
    return QUIL_ERROR_OVERFLOW;
  }
  *bound = DbmsBoundData{BOUND_DATA_STRING, textBuffer, textLength};
  return QUIL_OK;
}

int32_t makeNonceID(char* output, int32_t outputSize) noexcept {
  // The caller gets no length back, so there must be room for the terminator: at least 23 bytes.
  if (output == nullptr || outputSize <= ENCODED_DBXKEYID_SIZE) return QUIL_ERROR_INTERNAL;
  uint8_t nonce[20];
  MessageData msgData;
  setMessageData(&msgData, nonce, sizeof(nonce));
  int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                   &msgData, QUIL_IATTR_RANDOM_NONCE);
  if (statusError(status)) return status;
  int32_t length = 0;
  status = encodeID(output, outputSize, &length, nonce);
  if (statusError(status)) return status;
  // The dashes replace the first 4 characters, or 24 of the 128 random bits, leaving 104. A dash
  // isn't in the standard base64 alphabet, which sets these IDs apart from those made from hashes.
  std::memset(output, '-', 4);
  return QUIL_OK;
}

}  // namespace qv

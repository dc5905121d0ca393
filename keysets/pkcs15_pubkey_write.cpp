// Adding a key to an entry: its attribute parts, the public-key object and the protected
// private-key object.
#include <cstdlib>
#include <cstring>

#include "keysets/pkcs15_certs.h"

namespace qv {
namespace {

struct TagMap {
  int32_t algorithm;
  int32_t tag;
};
// The tag tells a reader which kind of key an object holds. RSA uses the plain SEQUENCE, and DH
// and Elgamal share tag 1. An algorithm without a row cannot be stored, as getKeyTypeTag then
// returns an error.
constexpr TagMap tagMapTbl[] = {
    {QUIL_ALGO_RSA, TAG_DEFAULT}, {QUIL_ALGO_DH, 1}, {QUIL_ALGO_ELGAMAL, 1},
    {QUIL_ALGO_DSA, 2},           {QUIL_ALGO_ECDSA, 0},
};

// Writes the integer to a stream that only counts, so the size agrees with what writeShortInteger
// later emits. For 2048 the encoding is 02 02 08 00, which makes 4.
[[nodiscard]] int32_t sizeofShortInteger(int32_t value) noexcept {
  Stream counter;
  sMemNullOpen(&counter);
  (void)writeShortInteger(&counter, value, TAG_DEFAULT);
  const int32_t size = stell(&counter);
  (void)sMemDisconnect(&counter);
  return size;
}

}  // namespace

int32_t getKeyTypeTag(int32_t context, int32_t algorithm, int32_t* tag) noexcept {
  // A real context takes precedence: its own algorithm replaces the argument. Callers that already
  // know the algorithm pass QUIL_UNUSED.
  if (context != QUIL_UNUSED) {
    const int32_t status = p15GetNumeric(context, QUIL_ATTR_CTX_ALGO, &algorithm);
    if (statusError(status)) return status;
  }
  for (const TagMap& row : tagMapTbl) {
    if (row.algorithm == algorithm) {
      *tag = row.tag;
      return QUIL_OK;
    }
  }
  return QUIL_ERROR_INTERNAL;
}

int32_t pkcs15AddPublicKey(Pkcs15Info* entry, int32_t context, const void* attributes,
                           int32_t attributeLength, int32_t algorithm,
                           ErrorInfo* errorInfo) noexcept {
  int32_t tag = 0, keySize = 0;
  if (entry == nullptr || attributes == nullptr || attributeLength < 1 ||
      attributeLength > MAX_INTLENGTH_SHORT || statusError(getKeyTypeTag(QUIL_UNUSED, algorithm, &tag))) {
    return QUIL_ERROR_INTERNAL;
  }
  MessageData msgData;
  // With a null buffer the request returns only the length of the public key, which is needed to
  // size the object before the key is fetched.
  setMessageData(&msgData, nullptr, 0);
  int32_t status = krnlSendMessage(context, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                                   QUIL_IATTR_KEY_SPKI);
  if (statusOK(status)) status = p15GetNumeric(context, QUIL_ATTR_CTX_KEYSIZE, &keySize);
  if (statusError(status)) return status;
  const int32_t spkiLength = msgData.length;
  if (spkiLength < 1 || spkiLength > MAX_INTLENGTH_SHORT) return QUIL_ERROR_INTERNAL;
  const bool isRsa = algorithm == QUIL_ALGO_RSA;
  // Only RSA objects store the key size in bits. keySize is in bytes, so 256 becomes 2048. The
  // same condition guards the write below, and the two must agree for the size to come out right.
  const int32_t bitsLength = isRsa ? sizeofShortInteger(keySize * 8) : 0;
  const int32_t content = sizeofObject(spkiLength) + bitsLength;
  const int32_t size = sizeofKeyObject(attributeLength, content);
  if (size < 16 || size > MAX_INTLENGTH_SHORT) return QUIL_ERROR_INTERNAL;
  auto* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
  if (buffer == nullptr) return QUIL_ERROR_MEMORY;
  Stream stream;
  sMemOpen(&stream, buffer, size);
  status = writeKeyObjectHeader(&stream, tag, attributes, attributeLength, content);
  if (statusOK(status)) status = writeConstructed(&stream, spkiLength, 0);
  // This is where the key itself starts, just past the [0] header. It is kept as the entry's
  // pubKeyOffset.
  const int32_t offset = stell(&stream);
  if (statusOK(status)) {
    setMessageData(&msgData, buffer + offset, size - offset);
    status = krnlSendMessage(context, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                             QUIL_IATTR_KEY_SPKI);
    // A second answer of another length would contradict the headers already written.
    if (statusOK(status) && msgData.length != spkiLength) status = QUIL_ERROR_INTERNAL;
    if (statusOK(status)) status = sSkip(&stream, spkiLength, MAX_INTLENGTH_SHORT);
  }
  if (statusOK(status) && isRsa) status = writeShortInteger(&stream, keySize * 8, TAG_DEFAULT);
  const bool complete = statusOK(status) && stell(&stream) == size;
  (void)sMemDisconnect(&stream);
  if (statusOK(status) && (!complete || statusError(checkCertObjectEncoding(buffer, size)))) {
    status = QUIL_ERROR_INTERNAL;
  }
  if (statusError(status)) {
    std::free(buffer);
    retExt(status, errorInfo, "Couldn't write PKCS #15 public-key data");
  }
  // The reader takes the key in its tagged form.
  if (isRsa) buffer[offset] = 0xA1;
  // The entry is changed only now that the new object is complete, so an earlier failure leaves
  // the old key in place. Public data needs no wiping before it is freed.
  if (entry->pubKeyData != nullptr) std::free(entry->pubKeyData);
  entry->pubKeyData = buffer;
  entry->pubKeyDataSize = size;
  entry->pubKeyOffset = offset;
  return QUIL_OK;
}

int32_t pkcs15AddKey(Pkcs15Info* entry, int32_t context, int32_t certHandle,
                     const void* password, int32_t passwordLength, int32_t owner,
                     const Pkcs15KeyAdd& add, ErrorInfo* errorInfo) noexcept {
  // A password must come with a new private key and is refused without one. The caller's view of
  // whether the entry already has a private key must also match the entry, because the choice of
  // path below depends on it.
  if (entry == nullptr || (add.privKeyPresent && (password == nullptr || passwordLength < 2)) ||
      (!add.privKeyPresent && password != nullptr) ||
      (add.certPresent && (certHandle < 2 || certHandle >= MAX_NO_OBJECTS)) ||
      add.privKeyExists != (entry->privKeyData != nullptr)) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t algorithm = 0;
  int32_t status = p15GetNumeric(context, QUIL_ATTR_CTX_ALGO, &algorithm);
  if (statusError(status)) return status;
  uint8_t privAttributes[P15_ATTRIBUTE_BUFFER], pubAttributes[P15_ATTRIBUTE_BUFFER];
  int32_t privLength = 0, pubLength = 0;
  // Attributes are needed when a certificate joins an existing key, whose attributes are then
  // rewritten, or when a new private key is stored. A certificate added on its own skips this.
  if ((add.certPresent && add.privKeyExists) || (add.privKeyPresent && !add.privKeyExists)) {
    // With a certificate the identifiers go in its attributes instead.
    status = writeKeyAttributes(privAttributes, sizeof(privAttributes), &privLength,
                                pubAttributes, sizeof(pubAttributes), &pubLength, entry, context,
                                !add.certPresent);
    if (statusError(status)) retExt(status, errorInfo, "Couldn't write PKCS #15 key attributes");
  }
  if (add.certPresent && add.addCert) {
    (void)p15SetNumeric(certHandle, QUIL_ATTR_CERT_CERTCURSOR, QUIL_CURSOR_FIRST);
    // The private key is already stored, so adding the certificate with the updated attributes
    // finishes the job and no password is used.
    if (add.privKeyExists) {
      status = pkcs15AddCert(entry, certHandle, privAttributes, privLength, P15_CERTADD_UPDATE,
                             errorInfo);
      return statusError(status) ? status : QUIL_OK;
    }
    status = pkcs15AddCert(entry, certHandle, nullptr, 0,
                           add.privKeyPresent ? P15_CERTADD_WITHKEY : P15_CERTADD_STANDALONE,
                           errorInfo);
    // A certificate on its own is done here. With a new private key, control goes on to store that
    // key.
    if (statusError(status) || !add.privKeyPresent) return status;
  }
  // By now the only work left is storing a new private key, so flags that ask for anything else
  // are a caller error.
  if (!add.privKeyPresent || add.privKeyExists) return QUIL_ERROR_INTERNAL;
  // A certificate already carries the public key, so a separate public-key object is written only
  // when there is none.
  if (!add.certPresent) {
    status = pkcs15AddPublicKey(entry, context, pubAttributes, pubLength, algorithm, errorInfo);
    if (statusError(status)) return status;
  }
  return pkcs15AddPrivateKey(entry, context, owner, password, passwordLength, privAttributes,
                             privLength, algorithm, errorInfo);
}

}  // namespace qv

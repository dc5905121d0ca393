// The protected private-key object: tag { attributes, [1] { SEQUENCE { [4] { version, SET {
// password recipient }, encrypted-content header, wrapped key, MAC } } } }. The key is wrapped
// under a key derived from a random generic secret, the generic secret under the password.
#include <cstdlib>
#include <cstring>

#include "encodings/algoid.h"
#include "keysets/pkcs15_keys.h"
#include "mechanisms/mechanism.h"

namespace qv {
namespace {

inline constexpr uint8_t kOidData[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                       0xF7, 0x0D, 0x01, 0x07, 0x01};
inline constexpr int32_t kHeaderBuffer = 256;
inline constexpr int32_t kMaxMac = 64;

// The random secret and the two contexts keyed from it. They live until the object is finished,
// because the MAC context gathers data across several steps, and the destructor releases them on
// each exit.
struct Protection {
  int32_t genericSecret = -1, encryption = -1, mac = -1;
  ~Protection() {
    p15ReleaseContext(&genericSecret);
    p15ReleaseContext(&encryption);
    p15ReleaseContext(&mac);
  }
};

// The secret has to be generated before the other two contexts are made, since both take their
// keys from it.
[[nodiscard]] int32_t createProtection(Protection* p, int32_t owner) noexcept {
  int32_t status = p15CreateContext(&p->genericSecret, QUIL_ALGO_GENERIC_SECRET);
  if (statusOK(status)) status = krnlSendNotifier(p->genericSecret, internalMessage(MSG_CTX_GEN_KEY));
  if (statusOK(status)) {
    status = createStrongAlgorithmContext(&p->encryption, owner, p->genericSecret, true);
  }
  if (statusOK(status)) status = createStrongAlgorithmContext(&p->mac, owner, p->genericSecret, false);
  return status;
}

// version, SET { password recipient }, encrypted-content header; the password key lives only here.
[[nodiscard]] int32_t writeProtectionHeader(uint8_t* buffer, int32_t* length, const Protection& p,
                                            int32_t owner, const void* password,
                                            int32_t passwordLength, int32_t iterations,
                                            int32_t wrappedLength) noexcept {
  int32_t kek = -1;
  // QUIL_UNUSED in place of a secret asks for a context without a derived key; the password is set
  // on it below, after the iteration count that its derivation uses.
  int32_t status = createStrongAlgorithmContext(&kek, owner, QUIL_UNUSED, true);
  if (statusOK(status)) status = p15SetNumeric(kek, QUIL_ATTR_CTX_KEYING_ITERATIONS, iterations);
  if (statusOK(status)) {
    status = p15SetString(kek, QUIL_ATTR_CTX_KEYING_VALUE, password, passwordLength);
  }
  uint8_t record[kHeaderBuffer];
  int32_t recordLength = 0;
  // This exports the generic secret under the password key, giving the recipient record that
  // importContentKey later opens. The private key itself does not pass through here.
  if (statusOK(status)) {
    status = iQuilExportKey(record, sizeof(record), &recordLength, QUIL_FORMAT_CMS,
                            p.genericSecret, kek);
  }
  p15ReleaseContext(&kek);
  if (statusError(status)) return status;
  Stream stream;
  sMemOpen(&stream, buffer, kHeaderBuffer);
  status = writeShortInteger(&stream, 2, TAG_DEFAULT);
  if (statusOK(status)) status = writeSet(&stream, recordLength);
  if (statusOK(status)) status = swrite(&stream, record, recordLength);
  if (statusOK(status)) {
    // The header states the length of the wrapped key before that key is written, so wrappedLength
    // must be exact. It also describes the generic secret with its encryption and MAC parameters,
    // which setAlgoParams must have stored beforehand.
    status = writeCMSencrHeader(&stream, kOidData, sizeof(kOidData), wrappedLength,
                                p.genericSecret);
  }
  *length = stell(&stream);
  (void)sMemDisconnect(&stream);
  std::memset(record, 0, sizeof(record));
  return status;
}

// The generic secret's AlgorithmIdentifier is the first thing the MAC covers.
[[nodiscard]] int32_t macAlgorithmIdentifier(const Protection& p) noexcept {
  // Covering the identifier ties the algorithm choices to the MAC, so altering them in the stored
  // object makes the first check in checkIntegrity fail. It must be hashed before the wrapped key,
  // because the reader hashes in that order.
  uint8_t buffer[kHeaderBuffer];
  Stream stream;
  sMemOpen(&stream, buffer, sizeof(buffer));
  int32_t status = writeQuilContextAlgoID(&stream, p.genericSecret);
  const int32_t length = stell(&stream);
  (void)sMemDisconnect(&stream);
  if (statusOK(status)) {
    status = krnlSendMessage(p.mac, internalMessage(MSG_CTX_HASH), buffer, length);
  }
  return status;
}

// A DER length at data[*pos], or -1.
[[nodiscard]] int32_t derLength(const uint8_t* data, int32_t length, int32_t* pos) noexcept {
  if (*pos >= length) return -1;
  int32_t value = data[(*pos)++];
  if (value < 0x80) return value;
  const int32_t count = value & 0x7F;
  if (count < 1 || count > 2 || *pos + count > length) return -1;
  value = 0;
  for (int32_t i = 0; i < count; i++) value = (value << 8) | data[(*pos)++];
  return value;
}

// A wrapped RSA key that reads as its own plaintext components means the wrapping did nothing.
[[nodiscard]] bool looksLikePlaintextKey(const uint8_t* data, int32_t length) noexcept {
  int32_t pos = 1;
  if (length < 4 || data[0] != BER_SEQUENCE) return false;
  const int32_t seqLength = derLength(data, length, &pos);
  if (seqLength < 252 || seqLength > 4352 || pos >= length || data[pos] != 0x83) return false;
  pos++;
  const int32_t intLength = derLength(data, length, &pos);
  return intLength >= 126 && intLength <= 512;
}

}  // namespace

// Sizes are built from the inside out, since a DER header grows with its content. With 100
// attribute bytes and content of 200, the SEQUENCE takes 203, the [1] around it 206, the body 306
// and the whole object 310.
int32_t sizeofKeyObject(int32_t attributeLength, int32_t content) noexcept {
  return sizeofObject(attributeLength + sizeofObject(sizeofObject(content)));
}

// The lengths here must follow the same nesting as sizeofKeyObject, or the caller's buffer will
// not be filled exactly. The stream is left where the content begins.
int32_t writeKeyObjectHeader(Stream* stream, int32_t tag, const void* attributes,
                             int32_t attributeLength, int32_t content) noexcept {
  const int32_t length = attributeLength + sizeofObject(sizeofObject(content));
  int32_t status =
      tag == TAG_DEFAULT ? writeSequence(stream, length) : writeConstructed(stream, length, tag);
  if (statusOK(status)) status = swrite(stream, attributes, attributeLength);
  if (statusOK(status)) status = writeConstructed(stream, sizeofObject(content), 1);
  return statusOK(status) ? writeSequence(stream, content) : status;
}

int32_t replacePrivkeyData(Pkcs15Info* entry, uint8_t* data, int32_t size,
                           int32_t offset) noexcept {
  // The checks come before the entry is touched, so on failure the old key stays and the caller
  // still owns data. On success the entry owns it and will release it with free, so it must come
  // from malloc.
  if (size < 16 || size > MAX_INTLENGTH_SHORT || offset < 1 || offset >= size) {
    return QUIL_ERROR_INTERNAL;
  }
  // Passing the entry's present buffer back in only updates the size and offset; without the
  // pointer test it would be wiped and freed while still in use.
  if (entry->privKeyData != nullptr && entry->privKeyData != data) {
    std::memset(entry->privKeyData, 0, static_cast<size_t>(entry->privKeyDataSize));
    std::free(entry->privKeyData);
  }
  entry->privKeyData = data;
  entry->privKeyDataSize = size;
  entry->privKeyOffset = offset;
  return QUIL_OK;
}

int32_t pkcs15AddPrivateKey(Pkcs15Info* entry, int32_t context, int32_t owner,
                            const void* password, int32_t passwordLength, const void* attributes,
                            int32_t attributeLength, int32_t algorithm,
                            ErrorInfo* errorInfo) noexcept {
  int32_t iterations = 0;
  // An unreadable option is treated like one that is too low. A setting of 10000 is raised to
  // 50000, and 200000 is kept.
  if (statusError(p15GetNumeric(owner, QUIL_ATTR_OPT_KEYING_ITERATIONS, &iterations)) ||
      iterations < P15_MIN_KEYING_ITERATIONS) {
    iterations = P15_MIN_KEYING_ITERATIONS;
  }
  return writePrivateKeyObject(entry, context, owner, password, passwordLength, iterations,
                               attributes, attributeLength, algorithm, errorInfo);
}

int32_t writePrivateKeyObject(Pkcs15Info* entry, int32_t context, int32_t owner,
                              const void* password, int32_t passwordLength, int32_t iterations,
                              const void* attributes, int32_t attributeLength, int32_t algorithm,
                              ErrorInfo* errorInfo) noexcept {
  int32_t tag = 0;
  if (entry == nullptr || password == nullptr || passwordLength < 2 || iterations < 1 ||
      passwordLength > 1023 || attributes == nullptr || attributeLength < 1 ||
      attributeLength > MAX_INTLENGTH_SHORT || statusError(getKeyTypeTag(QUIL_UNUSED, algorithm, &tag)) ||
      tag > 30) {
    return QUIL_ERROR_INTERNAL;
  }
  Protection p;
  int32_t status = createProtection(&p, owner);
  // The parameters are recorded on the generic secret before anything is written, because both the
  // content header and the MACed identifier are produced from that context.
  if (statusOK(status)) status = setAlgoParams(p.genericSecret, p.encryption, QUIL_IATTR_ENCPARAMS);
  if (statusOK(status)) status = setAlgoParams(p.genericSecret, p.mac, QUIL_IATTR_MACPARAMS);
  if (statusError(status)) {
    retExt(status, errorInfo, "Couldn't create encryption contexts to protect the private key");
  }
  // A first export with no buffer only reports the wrapped size. The header, the total size and
  // the allocation all depend on it.
  MechanismWrapInfo wrap{nullptr, 0, nullptr, 0, context, p.encryption, QUIL_UNUSED, QUIL_UNUSED};
  status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_EXPORT), &wrap,
                           MECHANISM_PRIVATEKEYWRAP);
  int32_t macSize = 0;
  if (statusOK(status)) status = p15GetNumeric(p.mac, QUIL_ATTR_CTX_BLOCKSIZE, &macSize);
  if (statusError(status)) return status;
  const int32_t wrappedLength = wrap.wrappedDataLength;
  if (wrappedLength < 16 || wrappedLength > 4608 || macSize < 16 || macSize > kMaxMac) {
    return QUIL_ERROR_INTERNAL;
  }
  uint8_t header[kHeaderBuffer];
  int32_t headerLength = 0;
  status = writeProtectionHeader(header, &headerLength, p, owner, password, passwordLength,
                                 iterations, wrappedLength);
  if (statusError(status)) {
    retExt(status, errorInfo, "Couldn't write envelope header for wrapping private key");
  }
  // The payload is the [4] object: header, wrapped key and the MAC as an OCTET STRING. A 20-byte
  // MAC adds 22 bytes, for example.
  const int32_t payload = sizeofObject(headerLength + wrappedLength + sizeofObject(macSize));
  const int32_t size = sizeofKeyObject(attributeLength, payload);
  if (size < 16 || size > MAX_INTLENGTH_SHORT) return QUIL_ERROR_INTERNAL;
  status = macAlgorithmIdentifier(p);
  if (statusError(status)) retExt(status, errorInfo, "Couldn't MAC encryption attributes");

  auto* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
  if (buffer == nullptr) return QUIL_ERROR_MEMORY;
  Stream stream;
  sMemOpen(&stream, buffer, size);
  status = writeKeyObjectHeader(&stream, tag, attributes, attributeLength, payload);
  // The offset marks the [4] tag, which is where readPrivateKeyComponents starts reading.
  const int32_t offset = stell(&stream);
  if (statusOK(status)) status = writeConstructed(&stream, headerLength + wrappedLength + sizeofObject(macSize), 4);
  if (statusOK(status)) status = swrite(&stream, header, headerLength);
  const char* failure = "Couldn't write private key attributes";
  if (statusOK(status)) {
    failure = "Couldn't write wrapped private key";
    const int32_t position = stell(&stream);
    // The key is wrapped straight into its final place, so its plaintext needs no separate buffer
    // here. The stream does not see this write, hence the skip further down.
    wrap = MechanismWrapInfo{buffer + position, size - position, nullptr, 0, context,
                             p.encryption, QUIL_UNUSED, QUIL_UNUSED};
    status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_EXPORT), &wrap,
                             MECHANISM_PRIVATEKEYWRAP);
    // The lengths already written assume the size from the first export, so a different one would
    // make the encoding wrong.
    if (statusOK(status) && wrap.wrappedDataLength != wrappedLength) status = QUIL_ERROR_INTERNAL;
    // The MAC is taken over the wrapped bytes, not the plaintext, which lets the reader verify
    // them before unwrapping. The zero-length message then completes the hash.
    if (statusOK(status)) {
      status = krnlSendMessage(p.mac, internalMessage(MSG_CTX_HASH), buffer + position,
                               wrappedLength);
    }
    if (statusOK(status)) {
      status = krnlSendMessage(p.mac, internalMessage(MSG_CTX_HASH), buffer + position, 0);
    }
    if (statusOK(status) && algorithm == QUIL_ALGO_RSA &&
        looksLikePlaintextKey(buffer + position, wrappedLength)) {
      // The suspect bytes are cleared at once, and the failure keeps them from reaching the entry.
      std::memset(buffer + position, 0, static_cast<size_t>(wrappedLength));
      status = QUIL_ERROR_FAILED;
    }
    if (statusOK(status)) status = sSkip(&stream, wrappedLength, MAX_INTLENGTH_SHORT);
  }
  if (statusOK(status)) {
    failure = "Couldn't write integrity check value for wrapped private key";
    uint8_t macValue[kMaxMac];
    MessageData msgData;
    setMessageData(&msgData, macValue, kMaxMac);
    status = krnlSendMessage(p.mac, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                             QUIL_ATTR_CTX_HASHVALUE);
    if (statusOK(status) && msgData.length != macSize) status = QUIL_ERROR_INTERNAL;
    if (statusOK(status)) status = writeOctetString(&stream, macValue, macSize, TAG_DEFAULT);
  }
  // The object must end exactly at the allocated size; anything less would store uninitialised
  // bytes from malloc.
  const bool complete = statusOK(status) && stell(&stream) == size;
  (void)sMemDisconnect(&stream);
  if (statusOK(status) && (!complete || statusError(checkCertObjectEncoding(buffer, size)))) {
    status = QUIL_ERROR_INTERNAL;
  }
  // Ownership passes to the entry only when this succeeds. It is the last step that can fail, so
  // the cleanup below never frees a buffer that the entry holds.
  if (statusOK(status)) status = replacePrivkeyData(entry, buffer, size, offset);
  if (statusError(status)) {
    std::memset(buffer, 0, static_cast<size_t>(size));
    std::free(buffer);
    std::memset(header, 0, sizeof(header));
    retExt(status, errorInfo, "%s", failure);
  }
  std::memset(header, 0, sizeof(header));
  return QUIL_OK;
}

}  // namespace qv

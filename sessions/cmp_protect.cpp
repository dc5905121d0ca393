// CMP message protection: the password-based MAC (RFC 4210 section 5.1.3.1, owf SHA-1 with
// HMAC-SHA1), its parameters in the header, and signatures over the protected part.
#include <cstring>

#include "devices/devices.h"
#include "encodings/algoid.h"
#include "encodings/asn1.h"
#include "mechanisms/mechanism.h"
#include "sessions/cmp.h"
#include "sessions/cmp_internal.h"

namespace qv {
namespace {

// 1.2.840.113533.7.66.13 PasswordBasedMac
constexpr uint8_t kOidPasswordBasedMac[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF6,
                                            0x7D, 0x07, 0x42, 0x0D};
// Shortest salt, in bytes, that readMacInfo accepts; the upper limit is CMP_MAX_ID_SIZE.
inline constexpr int32_t MIN_SALT_SIZE = 4;
// Lower bound, in bytes, on a received MAC. An HMAC-SHA1 value has 20 and passes.
inline constexpr int32_t MIN_MAC_SIZE = 16;
// Also the size of the arrays that hold a MAC value, so a length must be held against it before
// bytes are copied in.
inline constexpr int32_t MAX_MAC_SIZE = 64;

// A range test only: it turns away -1, 0 and 1, but doesn't show that the object exists.
[[nodiscard]] bool isValidHandle(int32_t handle) noexcept {
  return handle >= 2 && handle < MAX_NO_OBJECTS;
}

// The MAC parameters as they stand: SEQUENCE { salt, owf, iterationCount, mac }.
[[nodiscard]] int32_t sizeofMacParams(const CmpProtocolInfo* protocolInfo) noexcept {
  // The content length without the SEQUENCE's own tag and length; it must match what writeMacInfo
  // writes. A DER INTEGER is signed, so a value with its top bit set needs a leading zero byte:
  // 127 takes 1 byte, 128 and 500 take 2, 32768 takes 3. sizeofObject adds tag and length, which
  // makes 4 bytes for 500.
  return sizeofObject(protocolInfo->saltSize) + sizeofAlgoID(QUIL_ALGO_SHA1) +
         sizeofObject(protocolInfo->iterations > 0x7FFF ? 3 : (protocolInfo->iterations > 0x7F ? 2 : 1)) +
         sizeofAlgoID(QUIL_ALGO_HMAC_SHA1);
}

[[nodiscard]] bool sameMacParams(const CmpProtocolInfo* protocolInfo, const uint8_t* salt,
                                 int32_t saltLength, int32_t iterations) noexcept {
  // The lengths are compared first, so memcmp doesn't run past the end of the recorded salt.
  return saltLength == protocolInfo->saltSize && iterations == protocolInfo->iterations &&
         memcmp(salt, protocolInfo->salt, static_cast<size_t>(saltLength)) == 0;
}

}  // namespace

// The context is handed out only once it is fully set up, and then belongs to the caller. On
// failure *context is -1 and a half-configured object has been released.
int32_t createCmpHashContext(int32_t hashAlgo, int32_t hashParam, int32_t* context) noexcept {
  *context = -1;
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, hashAlgo);
  int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                                   &createInfo, OBJTYPE_CONTEXT);
  if (statusError(status)) return status;
  if (hashParam != 0) {
    int32_t blockSize = hashParam;
    status = krnlSendMessage(createInfo.objectHandle, internalMessage(MSG_SET_ATTRIBUTE),
                             &blockSize, QUIL_ATTR_CTX_BLOCKSIZE);
    if (statusError(status)) {
      releaseCmpHandle(&createInfo.objectHandle);
      return status;
    }
  }
  *context = createInfo.objectHandle;
  return QUIL_OK;
}

// The new context has no key; initMacInfo must load one before it can produce a MAC.
int32_t createCmpMacContext(int32_t* macContext) noexcept {
  return createCmpHashContext(QUIL_ALGO_HMAC_SHA1, 0, macContext);
}

// Leaves the finished hash or MAC in the context, where the callers compare, read or sign it.
// Writing and checking both go through here, so the two sides cover the same bytes.
int32_t hashMessageContents(int32_t context, const void* data, int32_t length) noexcept {
  if (!isValidHandle(context) || data == nullptr || length < 1 || length > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  // The protected part is DER SEQUENCE { header, body }; the buffer holds only its content.
  uint8_t header[8];
  Stream stream;
  sMemOpen(&stream, header, sizeof(header));
  // The SEQUENCE header is rebuilt from the content length. For 300 bytes of content it is 30 82
  // 01 2C, so headerLength is 4 and 304 bytes are hashed in all.
  int32_t status = writeSequence(&stream, length);
  const int32_t headerLength = stell(&stream);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  (void)krnlSendMessage(context, internalMessage(MSG_DELETE_ATTRIBUTE), nullptr,
                        QUIL_ATTR_CTX_HASHVALUE);
  // The value of an earlier message was deleted just above, which lets one MAC context serve
  // several messages. The header goes in ahead of the content, as it would stand in the encoding.
  status = krnlSendMessage(context, internalMessage(MSG_CTX_HASH), header, headerLength);
  if (statusOK(status)) {
    status = krnlSendMessage(context, internalMessage(MSG_CTX_HASH), const_cast<void*>(data), length);
  }
  // Length 0 ends the hash; no byte of the header is hashed a second time.
  if (statusOK(status)) status = krnlSendMessage(context, internalMessage(MSG_CTX_HASH), header, 0);
  return status;
}

// Turns password, salt and iteration count into a key and loads it into macContext. The same
// inputs give the same key, which is how both ends arrive at it without sending it.
int32_t initMacInfo(int32_t macContext, const void* password, int32_t passwordLength,
                    const void* salt, int32_t saltLength, int32_t iterations) noexcept {
  if (!isValidHandle(macContext) || password == nullptr || passwordLength < 1 ||
      passwordLength > MAX_INTLENGTH_SHORT || salt == nullptr || saltLength < 1 ||
      saltLength > MAX_INTLENGTH_SHORT || iterations < 1 || iterations > CMP_MAX_ITERATIONS) {
    return QUIL_ERROR_INTERNAL;
  }
  uint8_t key[CMP_MAC_KEYSIZE];
  // Filled by position: the output buffer and its size, the password and its length, the hash and
  // its parameter, then the salt, its length and the iteration count.
  MechanismDeriveInfo deriveInfo{key,  CMP_MAC_KEYSIZE, password,   passwordLength, QUIL_ALGO_SHA1,
                                 0,    salt,            saltLength, iterations};
  int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_DERIVE),
                                   &deriveInfo, MECHANISM_DERIVE_CMP);
  if (statusOK(status)) {
    MessageData msgData;
    setMessageData(&msgData, key, CMP_MAC_KEYSIZE);
    status = krnlSendMessage(macContext, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                             QUIL_ATTR_CTX_KEY);
  }
  // The key is needed only until the context has it, so the stack copy goes on success and failure
  // alike.
  volatile uint8_t* wipe = key;
  for (int32_t i = 0; i < CMP_MAC_KEYSIZE; i++) wipe[i] = 0;
  return status;
}

//   PBMParameter ::= SEQUENCE {
//       salt                OCTET STRING,
//       owf                 AlgorithmIdentifier,
//       iterationCount      INTEGER,
//       mac                 AlgorithmIdentifier }
int32_t readMacInfo(Stream* stream, CmpProtocolInfo* protocolInfo, const void* password,
                    int32_t passwordLength, ErrorInfo* errorInfo) noexcept {
  // The password is required even if the message turns out to carry the short form, which doesn't
  // use it.
  if (stream == nullptr || protocolInfo == nullptr || password == nullptr || passwordLength < 1 ||
      passwordLength > MAX_INTLENGTH_SHORT || errorInfo == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t length = 0;
  // length is the content size of the whole algorithm identifier, and the test for the short form
  // depends on it.
  int32_t status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  if (statusOK(status)) status = readFixedOID(stream, kOidPasswordBasedMac, sizeof(kOidPasswordBasedMac));
  if (statusError(status)) {
    protocolInfo->pkiFailInfo = 0x1;
    retExt(status, errorInfo, "Unrecognised password-based MAC mechanism");
  }
  // The OID takes 11 bytes, so a length of 11 means no parameters and 13 means a NULL after it.
  // The size test must stand first: with the OID alone, peekTag would look at whatever follows the
  // identifier.
  if (length <= static_cast<int32_t>(sizeof(kOidPasswordBasedMac)) ||
      peekTag(stream) == BER_NULL) {
    // The short form: the parameters already agreed stay, and so does the key.
    if (length > static_cast<int32_t>(sizeof(kOidPasswordBasedMac))) status = readNullTag(stream, TAG_DEFAULT);
    if (statusError(status)) retExt(status, errorInfo, "Invalid passwod-based MAC algorithm information");
    return QUIL_OK;
  }
  uint8_t salt[CMP_MAX_ID_SIZE];
  int32_t saltLength = 0, owfAlgo = 0, macAlgo = 0, iterations = 0;
  // From here length is that of the parameters. The fields are read into locals, so a malformed
  // block leaves the salt, count and key in protocolInfo as they were.
  status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  if (statusOK(status)) {
    status = readOctetStringTag(stream, salt, &saltLength, MIN_SALT_SIZE, CMP_MAX_ID_SIZE, TAG_DEFAULT);
  }
  if (statusOK(status)) status = readAlgoID(stream, &owfAlgo, ALGOID_KIND_HASH);
  if (statusOK(status)) status = readShortIntegerTag(stream, &iterations, TAG_DEFAULT);
  if (statusOK(status)) status = readAlgoID(stream, &macAlgo, ALGOID_KIND_HASH);
  // Other algorithms may parse well but can't be served, because initMacInfo derives with SHA-1
  // and createCmpMacContext makes HMAC-SHA1 contexts.
  if (statusOK(status) && (owfAlgo != QUIL_ALGO_SHA1 || macAlgo != QUIL_ALGO_HMAC_SHA1)) {
    status = QUIL_ERROR_NOTAVAIL;
  }
  if (statusError(status)) {
    if (status == QUIL_ERROR_NOTAVAIL) protocolInfo->pkiFailInfo = 0x1;
    // The whole message is in memory: a field that runs short is bad data, not missing data.
    if (status == QUIL_ERROR_UNDERFLOW) status = QUIL_ERROR_BADDATA;
    retExt(status, errorInfo, "Invalid passwod-based MAC algorithm information");
  }
  // Tested before any derivation, since the count comes from the message and decides how much work
  // the derivation takes.
  if (iterations < 1 || iterations > CMP_MAX_ITERATIONS) {
    protocolInfo->pkiFailInfo = 0x1;
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid passwod-based MAC iteration count %ld",
           static_cast<long>(iterations));
  }
  // With no salt on record, the context already in protocolInfo is keyed in place. If salt and
  // count equal the recorded ones, neither branch runs and the key isn't derived again.
  if (protocolInfo->saltSize <= 0) {
    status = initMacInfo(protocolInfo->macContext, password, passwordLength, salt, saltLength,
                         iterations);
    if (statusError(status)) {
      retExt(status, errorInfo, "Couldn't initialise passwod-based MAC information");
    }
  } else if (!sameMacParams(protocolInfo, salt, saltLength, iterations)) {
    // New parameters mean a new key; the old context goes only once the new one is keyed.
    int32_t newContext = -1;
    status = createCmpMacContext(&newContext);
    if (statusOK(status)) {
      status = initMacInfo(newContext, password, passwordLength, salt, saltLength, iterations);
      // protocolInfo hasn't been touched yet, so after a failure it still has its old context with
      // the salt and count that belong to it.
      if (statusError(status)) releaseCmpHandle(&newContext);
    }
    if (statusError(status)) {
      retExt(status, errorInfo, "Couldn't initialise passwod-based MAC information");
    }
    releaseCmpHandle(&protocolInfo->macContext);
    protocolInfo->macContext = newContext;
  }
  // Recorded only after the keying worked, so that salt and count describe the key in macContext.
  // Later messages are compared with them, and writeMacInfo sends them.
  memcpy(protocolInfo->salt, salt, static_cast<size_t>(saltLength));
  protocolInfo->saltSize = saltLength;
  protocolInfo->iterations = iterations;
  return QUIL_OK;
}

// Gives the full encoded size, outer tag and length included. The short form is the 11-byte OID
// and a 2-byte NULL, 13 bytes of content and 15 in all. The full form can return an error code in
// place of a size, so the result must be tested before it is added to other lengths.
int32_t sizeofMacInfo(const CmpProtocolInfo* protocolInfo, bool isFull) noexcept {
  const int32_t oidSize = static_cast<int32_t>(sizeof(kOidPasswordBasedMac));
  if (!isFull) return sizeofObject(oidSize + sizeofObject(0));
  if (protocolInfo->saltSize < 1 || protocolInfo->iterations < 1) return QUIL_ERROR_INTERNAL;
  return sizeofObject(oidSize + sizeofObject(sizeofMacParams(protocolInfo)));
}

// Has to produce exactly the number of bytes that sizeofMacInfo gives for the same isFull, so a
// change to one form needs the same change there.
int32_t writeMacInfo(Stream* stream, const CmpProtocolInfo* protocolInfo, bool isFull) noexcept {
  const int32_t oidSize = static_cast<int32_t>(sizeof(kOidPasswordBasedMac));
  if (!isFull) {
    int32_t status = writeSequence(stream, oidSize + sizeofObject(0));
    if (statusOK(status)) status = swrite(stream, kOidPasswordBasedMac, oidSize);
    return statusOK(status) ? writeNull(stream, TAG_DEFAULT) : status;
  }
  // The full form can't be written until a salt and count are on record; this is refused before
  // any byte goes out.
  if (protocolInfo->saltSize < 1 || protocolInfo->iterations < 1) return QUIL_ERROR_INTERNAL;
  const int32_t paramSize = sizeofMacParams(protocolInfo);
  // DER puts a length ahead of its content, so the parameters' size must be known before the outer
  // SEQUENCE is started.
  int32_t status = writeSequence(stream, oidSize + sizeofObject(paramSize));
  if (statusOK(status)) status = swrite(stream, kOidPasswordBasedMac, oidSize);
  if (statusOK(status)) status = writeSequence(stream, paramSize);
  if (statusOK(status)) {
    status = writeOctetString(stream, protocolInfo->salt, protocolInfo->saltSize, TAG_DEFAULT);
  }
  if (statusOK(status)) status = writeAlgoID(stream, QUIL_ALGO_SHA1);
  if (statusOK(status)) status = writeShortInteger(stream, protocolInfo->iterations, TAG_DEFAULT);
  if (statusOK(status)) status = writeAlgoID(stream, QUIL_ALGO_HMAC_SHA1);
  return status;
}

// Takes the received MAC from the stream, computes one over the protected part and has the context
// compare the two. macContext must already be keyed, so the MAC parameters have to be dealt with
// first.
int32_t checkMessageMAC(Stream* stream, CmpProtocolInfo* protocolInfo, const void* protectedPart,
                        int32_t protectedLength) noexcept {
  if (stream == nullptr || protocolInfo == nullptr || protectedPart == nullptr ||
      protectedLength < 1 || protectedLength > MAX_BUFFER_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  uint8_t macValue[MAX_MAC_SIZE];
  int32_t length = 0;
  int32_t status = readBitStringHole(stream, &length, MIN_MAC_SIZE, TAG_DEFAULT);
  // Must stand before sread, which copies length bytes into a 64-byte array.
  if (statusOK(status) && (length < MIN_MAC_SIZE || length > MAX_MAC_SIZE)) status = QUIL_ERROR_BADDATA;
  if (statusOK(status)) status = sread(stream, macValue, length);
  // Whatever went wrong while reading the MAC is reported as bad data.
  if (statusError(status)) return QUIL_ERROR_BADDATA;
  status = hashMessageContents(protocolInfo->macContext, protectedPart, protectedLength);
  if (statusError(status)) return status;
  MessageData msgData;
  setMessageData(&msgData, macValue, length);
  // The context compares macValue with the result that hashMessageContents has just left in it, so
  // that call has to come first.
  status = krnlSendMessage(protocolInfo->macContext, internalMessage(MSG_COMPARE), &msgData,
                           MSG_COMPARE_HASH);
  // A comparison that fails for any reason comes out as QUIL_ERROR_SIGNATURE; failures of the
  // hashing itself keep their own status.
  return statusError(status) ? QUIL_ERROR_SIGNATURE : QUIL_OK;
}

// Checks first that the key belongs to the sender the message names, then that the signature holds
// over the protected part. With peerIsSelf set, the name check is skipped.
int32_t checkMessageSignature(const CmpProtocolInfo* protocolInfo, const void* protectedPart,
                              int32_t protectedLength, const void* signature,
                              int32_t signatureLength, int32_t sigCheckKey) noexcept {
  if (protocolInfo == nullptr || protectedPart == nullptr || protectedLength < 1 ||
      protectedLength > MAX_BUFFER_SIZE || signature == nullptr || signatureLength < 1 ||
      signatureLength > MAX_INTLENGTH_SHORT || !isValidHandle(sigCheckKey)) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t status = QUIL_OK;
  if (!protocolInfo->peerIsSelf) {
    // A foreign signer names itself by its DN; the key we check with must belong to that name.
    if (protocolInfo->senderDN == nullptr || protocolInfo->senderDNlength < 1) return QUIL_ERROR_WRONGKEY;
    MessageData msgData;
    setMessageData(&msgData, const_cast<uint8_t*>(protocolInfo->senderDN),
                   protocolInfo->senderDNlength);
    status = krnlSendMessage(sigCheckKey, internalMessage(MSG_COMPARE), &msgData,
                             MSG_COMPARE_SUBJECT);
    // The two statuses of a plain mismatch become QUIL_ERROR_WRONGKEY. Other errors say nothing
    // about the name and are passed on as they are.
    if (statusError(status)) return (status == -1 || status == QUIL_ERROR_FAILED) ? QUIL_ERROR_WRONGKEY : status;
  }
  int32_t hashContext = -1;
  // The hash and its size come from protocolInfo, so they must have been filled in before this
  // call.
  status = createCmpHashContext(protocolInfo->hashAlgo, protocolInfo->hashParam, &hashContext);
  if (statusError(status)) return status;
  status = hashMessageContents(hashContext, protectedPart, protectedLength);
  if (statusOK(status)) status = checkRawSignature(signature, signatureLength, sigCheckKey, hashContext);
  // Reached after a failed hash or a bad signature too, so the context doesn't outlive the call.
  releaseCmpHandle(&hashContext);
  return status;
}

// Writes the MAC in the form checkMessageMAC reads, a BIT STRING. *protInfoLength stays 0 until
// the whole value is written, and macContext must already hold its key.
int32_t writeMacProtinfo(int32_t macContext, const void* protectedPart, int32_t protectedLength,
                         void* protInfo, int32_t protInfoMaxLength,
                         int32_t* protInfoLength) noexcept {
  if (!isValidHandle(macContext) || protectedPart == nullptr || protectedLength < 1 ||
      protectedLength > MAX_INTLENGTH_SHORT || protInfo == nullptr || protInfoMaxLength < 16 ||
      protInfoMaxLength > MAX_INTLENGTH_SHORT || protInfoLength == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  // The entry check guarantees at least 16 bytes here.
  memset(protInfo, 0, 16);
  *protInfoLength = 0;
  int32_t status = hashMessageContents(macContext, protectedPart, protectedLength);
  if (statusError(status)) return status;
  uint8_t macValue[MAX_MAC_SIZE];
  MessageData msgData;
  setMessageData(&msgData, macValue, MAX_MAC_SIZE);
  status = krnlSendMessage(macContext, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                           QUIL_ATTR_CTX_HASHVALUE);
  if (statusError(status)) return status;
  Stream stream;
  sMemOpen(&stream, protInfo, protInfoMaxLength);
  // Writes only the BIT STRING's header, and the value follows. A 20-byte HMAC-SHA1 value gives 03
  // 15 00 and then the value, 23 bytes in all.
  status = writeBitStringHole(&stream, msgData.length, TAG_DEFAULT);
  if (statusOK(status)) status = swrite(&stream, macValue, msgData.length);
  if (statusOK(status)) *protInfoLength = stell(&stream);
  (void)sMemDisconnect(&stream);
  return status;
}

// The counterpart of writeMacProtinfo for signed messages. The protected part is hashed in a
// context of its own, and signContext signs the result.
int32_t writeSignedProtinfo(int32_t signContext, int32_t hashAlgo, int32_t hashParam,
                            const void* protectedPart, int32_t protectedLength, void* protInfo,
                            int32_t protInfoMaxLength, int32_t* protInfoLength) noexcept {
  if (!isValidHandle(signContext) || hashAlgo < 200 || hashAlgo > 299 || hashParam < 0 ||
      hashParam >= 1000 || protectedPart == nullptr || protectedLength < 1 ||
      protectedLength > MAX_INTLENGTH_SHORT || protInfo == nullptr || protInfoMaxLength < 65 ||
      protInfoMaxLength > MAX_INTLENGTH_SHORT || protInfoLength == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  *protInfoLength = 0;
  int32_t hashContext = -1;
  int32_t status = createCmpHashContext(hashAlgo, hashParam, &hashContext);
  if (statusError(status)) return status;
  status = hashMessageContents(hashContext, protectedPart, protectedLength);
  if (statusOK(status)) {
    // createRawSignature is given the output buffer and the length pointer directly, so no stream
    // is needed here.
    status = createRawSignature(protInfo, protInfoMaxLength, protInfoLength, signContext, hashContext);
  }
  // The hash context was made for this call and goes on success and failure; signContext stays
  // with the caller.
  releaseCmpHandle(&hashContext);
  return status;
}

}  // namespace qv

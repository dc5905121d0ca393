// Unwrapping a stored private key: the password recipient gives the generic secret (or, in the
// older [2] form, the content cipher), the generic secret the encryption and MAC keys, and the
// MAC is checked before the key is unwrapped into the context.
#include <cstring>

#include "encodings/algoid.h"
#include "encodings/query_info.h"
#include "keysets/pkcs15_keys.h"
#include "mechanisms/mechanism.h"
#include "mechanisms/query_object.h"

namespace qv {
namespace {

inline constexpr uint8_t kOidData[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                       0xF7, 0x0D, 0x01, 0x07, 0x01};
// The empty last entry ends the table. With plain data as its one real entry, the header read in
// readHeader has no other inner content type to match.
const OidInfo kDataOID[] = {{kOidData, 0, nullptr}, {nullptr, 0, nullptr}};
inline constexpr int32_t kMaxMac = 64;

// The contexts built while a key is unwrapped. The destructor releases them on each return path,
// including error exits. Some members are also released early by the functions below, so this
// relies on p15ReleaseContext accepting a handle that it has already released.
struct Unwrap {
  int32_t content = -1, encryption = -1, mac = -1, kek = -1;
  ~Unwrap() {
    p15ReleaseContext(&content);
    p15ReleaseContext(&encryption);
    p15ReleaseContext(&mac);
    p15ReleaseContext(&kek);
  }
};

// What readHeader finds in the stored object. record and encrypted point into the entry's own
// privKeyData rather than at copies, so that buffer must stay in place and unchanged until the key
// has been unwrapped. Only the MAC value is copied out.
struct Protected {
  bool hasMac;
  const uint8_t* record;
  int32_t recordLength;
  const uint8_t* encrypted;
  int32_t encryptedLength;
  uint8_t macValue[kMaxMac];
  int32_t macLength;
  QueryInfo contentQuery;
};

// Adler-32 over the encrypted bytes: two running sums modulo 65521, the second packed into the
// high half. Empty input gives 1, and the single byte 01 gives a = 2, b = 2 and so 0x00020002. It
// has no key, so it can only show that bytes changed in memory; proving where they came from is
// the MAC's job.
[[nodiscard]] uint32_t checksum(const uint8_t* data, int32_t length) noexcept {
  uint32_t a = 1, b = 0;
  for (int32_t i = 0; i < length; i++) {
    a = (a + data[i]) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

// Walks the object once and notes where its parts lie, without needing the password. On success
// u->content holds the context described by the encrypted-content header, still without its key,
// which importContentKey supplies.
[[nodiscard]] int32_t readHeader(const uint8_t* payload, int32_t length, Protected* info,
                                 Unwrap* u, ErrorInfo* errorInfo) noexcept {
  Stream stream;
  sMemConnect(&stream, payload, length);
  // The outer tag selects the form: [4] carries a MAC and [2] does not. Later steps rely on hasMac
  // to know whether the content context is a generic secret or the cipher itself.
  const int32_t tag = peekTag(&stream);
  info->hasMac = tag == makeCtag(4);
  if (tag != makeCtag(4) && tag != makeCtag(2)) {
    (void)sMemDisconnect(&stream);
    retExt(QUIL_ERROR_NOTAVAIL, errorInfo, "Unrecognised private-key protection type %02X",
           statusError(tag) ? 0 : tag);
  }
  int32_t objectLength = 0, version = 0;
  int32_t status = readConstructedExt(&stream, &objectLength, info->hasMac ? 4 : 2, LENGTH_NONZERO);
  if (statusOK(status)) status = readShortIntegerTag(&stream, &version, TAG_DEFAULT);
  if (statusOK(status)) status = readSetExt(&stream, &objectLength, LENGTH_NONZERO);
  QueryInfo query;
  std::memset(&query, 0, sizeof(query));
  // The position is kept so that the whole recipient record, tag included, can be handed to the
  // import later. A record that is not [3], the password recipient, is refused because a password
  // could not open it.
  const int32_t recordStart = stell(&stream);
  if (statusOK(status) && peekTag(&stream) != makeCtag(3)) status = QUIL_ERROR_BADDATA;
  if (statusOK(status)) status = queryAsn1Object(&stream, &query);
  // The claimed size has to fit in the payload, since record and recordLength are later used as a
  // plain memory range. With a payload of 300 bytes and a record starting at 20, a size of 281
  // ends at 301 and is rejected.
  if (statusOK(status) && (query.objectType != QUIL_OBJECT_ENCRYPTED_KEY ||
                           query.objectSize < 16 || recordStart + query.objectSize > length)) {
    status = QUIL_ERROR_BADDATA;
  }
  if (statusOK(status)) status = sSkip(&stream, query.objectSize, MAX_INTLENGTH_SHORT);
  if (statusError(status)) {
    (void)sMemDisconnect(&stream);
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid encrypted private key data header");
  }
  info->record = payload + recordStart;
  info->recordLength = query.objectSize;
  // In the [4] form this also fills contentQuery with the encryption and MAC parameters that
  // checkIntegrity uses, along with the raw parameter bytes that the MAC covers.
  status = readCMSencrHeader(&stream, kDataOID, 1, nullptr, &u->content, &info->contentQuery,
                             CMS_HEADER_DEFINITE | (info->hasMac ? CMS_HEADER_AUTHENC : 0));
  const int32_t encryptedLength = info->contentQuery.objectSize;
  const int32_t encryptedStart = stell(&stream);
  if (statusOK(status) && (encryptedLength < 16 || encryptedLength > MAX_INTLENGTH_SHORT)) {
    status = QUIL_ERROR_BADDATA;
  }
  if (statusOK(status)) status = sSkip(&stream, encryptedLength, MAX_INTLENGTH_SHORT);
  info->macLength = 0;
  if (statusOK(status) && info->hasMac) {
    // The accepted range of 16 to 64 bytes keeps the value inside macValue and stops a very short
    // MAC from being compared.
    status = readOctetStringTag(&stream, info->macValue, &info->macLength, 16, kMaxMac,
                                TAG_DEFAULT);
  }
  (void)sMemDisconnect(&stream);
  if (statusError(status)) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid encrypted private key data");
  }
  info->encrypted = payload + encryptedStart;
  info->encryptedLength = encryptedLength;
  return QUIL_OK;
}

// The password key from the record, then the record unwrapped into the content context.
[[nodiscard]] int32_t importContentKey(const Protected& info, Unwrap* u, const void* password,
                                       int32_t passwordLength, ErrorInfo* errorInfo) noexcept {
  // The record is parsed a second time, now for its algorithm, salt and iteration count, because
  // readHeader kept only its position and size.
  Stream stream;
  sMemConnect(&stream, info.record, info.recordLength);
  QueryInfo query;
  int32_t status = queryAsn1Object(&stream, &query);
  (void)sMemDisconnect(&stream);
  if (statusOK(status)) status = p15CreateContext(&u->kek, query.keyAlgo);
  if (statusOK(status) && query.keyAlgo < 100) {
    status = p15SetNumeric(u->kek, QUIL_ATTR_CTX_MODE, query.keyMode);
  }
  if (statusOK(status) && query.keySetupAlgo != 0) {
    status = p15SetNumeric(u->kek, QUIL_ATTR_CTX_KEYING_ALGO, query.keySetupAlgo);
  }
  if (statusOK(status)) {
    status = p15SetNumeric(u->kek, QUIL_ATTR_CTX_KEYING_ITERATIONS, query.keySetupIterations);
  }
  if (statusOK(status) && query.keySize > 0) {
    status = p15SetNumeric(u->kek, QUIL_ATTR_CTX_KEYSIZE, query.keySize);
  }
  if (statusOK(status)) {
    status = p15SetString(u->kek, QUIL_ATTR_CTX_KEYING_SALT, query.salt, query.saltLength);
  }
  // The password goes in last, after the algorithm, iterations, key size and salt that the key
  // derivation depends on.
  if (statusOK(status)) {
    status = p15SetString(u->kek, QUIL_ATTR_CTX_KEYING_VALUE, password, passwordLength);
  }
  if (statusOK(status)) {
    status = iQuilImportKey(info.record, info.recordLength, QUIL_FORMAT_CMS, u->kek, u->content,
                            nullptr);
  }
  p15ReleaseContext(&u->kek);
  if (statusError(status)) {
    // The parameters came from the keyset, so a context that rejects one of them as a bad argument
    // points to bad data and not to a mistake by the caller. Other codes pass through unchanged.
    if (status == QUIL_ERROR_INTERNAL || isArgError(status)) status = QUIL_ERROR_BADDATA;
    retExt(status, errorInfo, "Couldn't import the session key used to protect the private key");
  }
  return QUIL_OK;
}

// Hashes the optional prefix and then the encrypted bytes, closes the hash with a zero-length
// message and has the context compare the result with the stored value. A mismatch and a failed
// operation both come back as an error, and checkIntegrity treats them alike.
[[nodiscard]] int32_t macMatches(int32_t mac, const Protected& info, const uint8_t* prefix,
                                 int32_t prefixLength) noexcept {
  int32_t status = QUIL_OK;
  if (prefixLength > 0) {
    status = krnlSendMessage(mac, internalMessage(MSG_CTX_HASH), const_cast<uint8_t*>(prefix),
                             prefixLength);
  }
  if (statusOK(status)) {
    status = krnlSendMessage(mac, internalMessage(MSG_CTX_HASH),
                             const_cast<uint8_t*>(info.encrypted), info.encryptedLength);
  }
  if (statusOK(status)) {
    status = krnlSendMessage(mac, internalMessage(MSG_CTX_HASH),
                             const_cast<uint8_t*>(info.encrypted), 0);
  }
  if (statusError(status)) return status;
  MessageData msgData;
  setMessageData(&msgData, const_cast<uint8_t*>(info.macValue), info.macLength);
  return krnlSendMessage(mac, internalMessage(MSG_COMPARE), &msgData, MSG_COMPARE_HASH);
}

// One of the generic secret's parameter parts as a new context.
[[nodiscard]] int32_t contextFromParams(const QueryInfo& query, int32_t start, int32_t length,
                                        int32_t kind, int32_t* context) noexcept {
  // The offsets are relative to authEncParamData and must stay inside it. With 60 parameter bytes,
  // start 40 and length 25 would end at 65 and are refused before the stream is opened.
  if (start < 0 || length < 2 || start + length > query.authEncParamLength) {
    return QUIL_ERROR_BADDATA;
  }
  Stream stream;
  sMemConnect(&stream, query.authEncParamData + start, length);
  const int32_t status = readContextAlgoID(&stream, context, nullptr, TAG_DEFAULT, kind);
  (void)sMemDisconnect(&stream);
  return status;
}

// The encryption and MAC keys from the generic secret, and the MAC check: over the identifier
// and the encrypted bytes, or the older form over the encrypted bytes alone.
[[nodiscard]] int32_t checkIntegrity(const Protected& info, Unwrap* u,
                                     ErrorInfo* errorInfo) noexcept {
  const QueryInfo& query = info.contentQuery;
  // Explicit key-derivation parameters are turned down here, since the derivations below use a
  // fixed PRF and would produce keys that do not fit the object.
  int32_t status = query.kdfParamLength > 0 ? QUIL_ERROR_NOTAVAIL : QUIL_OK;
  if (statusOK(status)) {
    status = contextFromParams(query, query.encParamStart, query.encParamLength,
                               ALGOID_KIND_CIPHER, &u->encryption);
  }
  if (statusOK(status)) {
    status = contextFromParams(query, query.macParamStart, query.macParamLength,
                               ALGOID_KIND_HASH, &u->mac);
  }
  // The two derivations share one secret and differ in salt, so the encryption key and the MAC key
  // are distinct.
  if (statusOK(status)) {
    status = p15DeriveKey(u->encryption, u->content, QUIL_ALGO_HMAC_SHA1, P15_SALT_ENCRYPTION,
                          sizeof(P15_SALT_ENCRYPTION));
  }
  if (statusOK(status)) {
    status = p15DeriveKey(u->mac, u->content, QUIL_ALGO_HMAC_SHA1, P15_SALT_AUTHENTICATION,
                          sizeof(P15_SALT_AUTHENTICATION));
  }
  if (statusError(status)) {
    retExt(status, errorInfo,
           "Couldn't recreate encryption and MAC keys needed to unwrap the private key");
  }
  bool matched = statusOK(macMatches(u->mac, info, query.authEncParamData, query.authEncParamLength));
  if (!matched) {
    // The older form needs a context of its own: the first one has already absorbed the
    // identifier, and this form uses HMAC-SHA1 with a 16-byte key.
    int32_t legacy = -1;
    status = p15CreateContext(&legacy, QUIL_ALGO_HMAC_SHA1);
    if (statusOK(status)) status = p15SetNumeric(legacy, QUIL_ATTR_CTX_KEYSIZE, 16);
    if (statusOK(status)) {
      status = p15DeriveKey(legacy, u->content, QUIL_ALGO_HMAC_SHA1, P15_SALT_AUTHENTICATION,
                            sizeof(P15_SALT_AUTHENTICATION));
    }
    matched = statusOK(status) && statusOK(macMatches(legacy, info, nullptr, 0));
    p15ReleaseContext(&legacy);
  }
  // From here only the encryption key is needed, so the MAC key and the generic secret are dropped
  // before the private key is unwrapped.
  p15ReleaseContext(&u->mac);
  p15ReleaseContext(&u->content);
  if (!matched) retExt(QUIL_ERROR_SIGNATURE, errorInfo, "Private-key integrity check failed");
  return QUIL_OK;
}

}  // namespace

int32_t readPrivateKeyComponents(const Pkcs15Info* entry, int32_t context, const void* password,
                                 int32_t passwordLength, ErrorInfo* errorInfo) noexcept {
  if (entry == nullptr || entry->privKeyData == nullptr || entry->privKeyOffset < 1 ||
      entry->privKeyOffset >= entry->privKeyDataSize || password == nullptr ||
      passwordLength < 1 || passwordLength > 1023) {
    return QUIL_ERROR_INTERNAL;
  }
  const uint8_t* payload = entry->privKeyData + entry->privKeyOffset;
  const int32_t payloadLength = entry->privKeyDataSize - entry->privKeyOffset;
  Unwrap u;
  Protected info;
  int32_t status = readHeader(payload, payloadLength, &info, &u, errorInfo);
  if (statusError(status)) return status;
  // Taken before any key is recovered and compared again after the import, so that a change to the
  // buffer in between is noticed.
  const uint32_t before = checksum(info.encrypted, info.encryptedLength);
  status = importContentKey(info, &u, password, passwordLength, errorInfo);
  if (statusOK(status) && info.hasMac) {
    clearErrorString(errorInfo);
    status = checkIntegrity(info, &u, errorInfo);
  }
  if (statusError(status)) return status;
  // With a MAC, the content context was only the source of the derived keys and has been released
  // by now. Without one, it is the cipher that wraps the key.
  const int32_t unwrapKey = info.hasMac ? u.encryption : u.content;
  MechanismWrapInfo wrap{const_cast<uint8_t*>(info.encrypted), info.encryptedLength, nullptr, 0,
                         context, unwrapKey, QUIL_UNUSED, QUIL_UNUSED};
  status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_IMPORT), &wrap,
                           MECHANISM_PRIVATEKEYWRAP);
  if (statusError(status)) {
    // retExt returns from the function, so no case runs on into the next.
    switch (status) {
      case QUIL_ERROR_BADDATA:
        retExt(status, errorInfo, "Private key data corrupted or invalid");
      case QUIL_ERROR_INVALID:
        retExt(status, errorInfo, "Private key components failed validity check");
      case QUIL_ERROR_WRONGKEY:
        retExt(status, errorInfo,
               "Couldn't unwrap private key, probably due to incorrect decryption key being used");
      default:
        retExt(status, errorInfo, "Couldn't unwrap/import private key");
    }
  }
  // The import has succeeded by this point, yet the call still reports failure if the encrypted
  // bytes are no longer those first seen.
  if (checksum(info.encrypted, info.encryptedLength) != before) return QUIL_ERROR_FAILED;
  return QUIL_OK;
}

}  // namespace qv

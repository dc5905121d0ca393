// The keys a TLS session is cached under. The cache is shared by the whole process, so a key
// also covers what the session was checked against: a server's demands on its clients, a
// client's server and the way it trusted it.
#include <cstring>

#include "core/services/services.h"
#include "encodings/encodings.h"
#include "sessions/session_cache.h"
#include "sessions/tls_complete.h"

namespace qv {
namespace {

// Builds the byte strings that TLS sessions are cached under. getServerCacheKey puts the session
// ID, or the hash that convertSNISessionID makes of the ID and the hashed server name, in front of
// a digest of the server's own settings. getClientCacheAltKey returns a digest alone, taken over
// the server's name, port and checking options. Both collect their input in a local Digest through
// addItem, addNumber and addAttribute; finishDigest has to come last, because only there does an
// overflow turn into an error.
inline constexpr int32_t DIGEST_SIZE = 20;
inline constexpr int32_t MAX_DIGEST_INPUT = 4096;
inline constexpr int32_t MIN_DIGEST_PART = 12;
// The server-name form takes 20 bytes of the key. What is left must be at least 12 bytes, so that
// the digest can still tell contexts apart, and no more than the 20 bytes a digest has to give. A
// 32-byte key leaves exactly 12.
static_assert(SCOREBOARD_KEY_SIZE - TLS_CACHE_SNI_KEY_SIZE >= MIN_DIGEST_PART &&
                  SCOREBOARD_KEY_SIZE <= DIGEST_SIZE + TLS_CACHE_SNI_KEY_SIZE,
              "a server's cache key holds its session ID and part of the context digest");

// A running SHA-1 over length-prefixed items.
struct Digest {
  // Items are only collected here; finishDigest hashes them in one call, so items and prefixes
  // together must fit the buffer.
  uint8_t buffer[MAX_DIGEST_INPUT];
  int32_t length;
  // Stays set once an item didn't fit, so callers can add items without checking each one and
  // learn of it from finishDigest.
  bool overflow;
};

void addItem(Digest* digest, const void* data, int32_t length) noexcept {
  // The 2 is the room for the length prefix: an empty digest takes an item of at most 4094 bytes.
  if (digest->overflow || length < 0 || length > MAX_DIGEST_INPUT - digest->length - 2) {
    digest->overflow = true;
    return;
  }
  // The prefix keeps neighbouring items apart: "ab" then "c" gives 00 02 61 62 00 01 63, "a" then
  // "bc" gives 00 01 61 00 02 62 63. An empty item still leaves its two zero bytes, and its data
  // pointer is not used.
  digest->buffer[digest->length++] = static_cast<uint8_t>(length >> 8);
  digest->buffer[digest->length++] = static_cast<uint8_t>(length);
  if (length > 0) memcpy(digest->buffer + digest->length, data, static_cast<size_t>(length));
  digest->length += length;
}

void addNumber(Digest* digest, int32_t value) noexcept {
  // High byte first, whatever the machine's own order: 443 is stored as the item 00 04 00 00 01
  // BB.
  const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  addItem(digest, bytes, 4);
}

void addAttribute(Digest* digest, const SessionInfo* sessionInfo, int32_t attribute) noexcept {
  // A session may hold several items of one type, such as user names. They go in by list order, so
  // the same items in another order make another digest; an absent attribute adds nothing.
  const SessionAttributeItem* item = findSessionInfo(sessionInfo, attribute);
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_MED && item != nullptr; i++) {
    // The attribute's number goes before each value, so that the same text as a user name and as a
    // password doesn't look alike.
    addNumber(digest, attribute);
    if (item->valueLength > 0) {
      addItem(digest, item->value, item->valueLength);
    } else {
      addNumber(digest, item->intValue);
    }
    item = findSessionInfoNext(item->next.get(), attribute);
  }
}

[[nodiscard]] int32_t finishDigest(Digest* digest, uint8_t* out) noexcept {
  if (digest->overflow) return QUIL_ERROR_OVERFLOW;
  hashData(out, DIGEST_SIZE, digest->buffer, digest->length);
  memset(digest->buffer, 0, sizeof(digest->buffer));
  return QUIL_OK;
}

}  // namespace

int32_t convertSNISessionID(const SSLHandshakeInfo* handshakeInfo, uint8_t* key,
                            int32_t keyMaxLength) noexcept {
  // The hash fills the key exactly, hence the one accepted length. The ID's length is checked
  // before it is copied into the fixed buffer below.
  if (handshakeInfo == nullptr || key == nullptr || keyMaxLength != TLS_CACHE_SNI_KEY_SIZE ||
      handshakeInfo->sessionIDlength < 0 || handshakeInfo->sessionIDlength > TLS_SESSIONID_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  uint8_t input[2 + TLS_SESSIONID_SIZE + 2 + TLS_HASHEDSNI_SIZE];
  int32_t length = 0;
  // The same layout as the digest items: a two-byte length before the ID and another before the
  // name's hash, so a 16-byte ID starts with 00 10.
  input[length++] = static_cast<uint8_t>(handshakeInfo->sessionIDlength >> 8);
  input[length++] = static_cast<uint8_t>(handshakeInfo->sessionIDlength);
  memcpy(input + length, handshakeInfo->sessionID,
         static_cast<size_t>(handshakeInfo->sessionIDlength));
  length += handshakeInfo->sessionIDlength;
  input[length++] = 0;
  input[length++] = TLS_HASHEDSNI_SIZE;
  memcpy(input + length, handshakeInfo->hashedSNI, TLS_HASHEDSNI_SIZE);
  length += TLS_HASHEDSNI_SIZE;
  hashData(key, TLS_CACHE_SNI_KEY_SIZE, input, length);
  return QUIL_OK;
}

int32_t getServerCacheKey(const SessionInfo* sessionInfo, const SSLHandshakeInfo* handshakeInfo,
                          uint8_t* key, int32_t keyMaxLength, int32_t* keyLength) noexcept {
  // The upper bound on the ID leaves the digest its 12 bytes: with a 32-byte key, an ID of at most
  // 20.
  if (sessionInfo == nullptr || handshakeInfo == nullptr || key == nullptr ||
      keyLength == nullptr || keyMaxLength < SCOREBOARD_KEY_SIZE ||
      handshakeInfo->sessionIDlength < 1 ||
      handshakeInfo->sessionIDlength > SCOREBOARD_KEY_SIZE - MIN_DIGEST_PART) {
    return QUIL_ERROR_INTERNAL;
  }
  *keyLength = 0;
  int32_t length = handshakeInfo->sessionIDlength;
  // With a server name, the same session ID under another name leads to another key.
  if (handshakeInfo->hashedSNIpresent != 0) {
    const int32_t status = convertSNISessionID(handshakeInfo, key, TLS_CACHE_SNI_KEY_SIZE);
    if (statusError(status)) return status;
    length = TLS_CACHE_SNI_KEY_SIZE;
  } else {
    memcpy(key, handshakeInfo->sessionID, static_cast<size_t>(length));
  }
  // What this server asks of a client: its own key, how it checks client certificates, and
  // the users it knows.
  Digest digest{};
  uint8_t keyID[DIGEST_SIZE] = {};
  int32_t keyIDlength = 0;
  if (sessionInfo->privateKey != -1) {
    MessageData msgData;
    setMessageData(&msgData, keyID, DIGEST_SIZE);
    if (statusOK(krnlSendMessage(sessionInfo->privateKey, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                 &msgData, QUIL_IATTR_KEYID))) {
      keyIDlength = msgData.length;
    }
  }
  // Added even when there is no private key or no key ID; it is then an empty item.
  addItem(&digest, keyID, keyIDlength);
  addNumber(&digest, sessionInfo->certKeyset);
  addNumber(&digest, hasTlsFlag(sessionInfo, TLS_PFLAG_MANUALCHECK) ? 1 : 0);
  addAttribute(&digest, sessionInfo, QUIL_ATTR_SESS_USERNAME);
  addAttribute(&digest, sessionInfo, QUIL_ATTR_SESS_PASSWORD);
  // The cache keeps keys of up to 32 bytes: the digest fills the rest.
  uint8_t contextDigest[DIGEST_SIZE];
  // An overflow fails the call with the key length still zero, rather than giving a key that
  // leaves out some of the settings.
  const int32_t status = finishDigest(&digest, contextDigest);
  if (statusError(status)) return status;
  memcpy(key + length, contextDigest, static_cast<size_t>(SCOREBOARD_KEY_SIZE - length));
  *keyLength = SCOREBOARD_KEY_SIZE;
  return QUIL_OK;
}

int32_t getClientCacheAltKey(const SessionInfo* sessionInfo,
                             const SSLHandshakeInfo* handshakeInfo, uint8_t* key,
                             int32_t keyMaxLength, int32_t* keyLength) noexcept {
  if (sessionInfo == nullptr || handshakeInfo == nullptr || key == nullptr ||
      keyLength == nullptr || keyMaxLength < DIGEST_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  *keyLength = 0;
  const SessionAttributeItem* name = findSessionInfo(sessionInfo, QUIL_ATTR_SESS_SERVER_NAME);
  if (name == nullptr) return QUIL_ERROR_NOTFOUND;
  Digest digest{};
  addItem(&digest, name->value, name->valueLength);
  addAttribute(&digest, sessionInfo, QUIL_ATTR_SESS_SERVER_PORT);
  // A pin the caller set is part of how the server was trusted; one we stored is not.
  if (handshakeInfo->callerPinned != 0) {
    addAttribute(&digest, sessionInfo, QUIL_ATTR_SESS_SERVER_FINGERPRINT);
  }
  // Only the two flags that say how the certificate is checked. The handshake itself sets others,
  // as readOptionFlag does, and those would make the key differ between the lookup before it and
  // the adding after it.
  addNumber(&digest, tlsProtocolFlags(sessionInfo) & (TLS_PFLAG_MANUALCHECK | TLS_PFLAG_NONAMECHECK));
  const int32_t status = finishDigest(&digest, key);
  if (statusError(status)) return status;
  *keyLength = DIGEST_SIZE;
  return QUIL_OK;
}

}  // namespace qv

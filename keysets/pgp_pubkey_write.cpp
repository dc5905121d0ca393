// Writing a new ring for a signing key: its public-key packet, one user ID with a self-signature,
// and, when an encryption key was stored first, that key as a subkey with its binding signature
// (RFC 4880 5.2.4, 11.1).
#include <cstdlib>
#include <cstring>

#include "encodings/encodings.h"
#include "keysets/pgp.h"
#include "mechanisms/mechanism.h"

namespace qv {
namespace {

// Turns a signing context, plus a subkey body already held by the entry, into one finished ring in
// memory. pgpWritePubkey fetches the key body and the user ID, hashes the key once, and has
// createSubpacketSignature continue a copy of that hash for each signature. The results wait in a
// Packets block until their sizes are known; then writeRing lays everything out in a single
// buffer. The entry is changed only after all of this has succeeded.
constexpr int32_t kSignatureBuffer = 768;
constexpr int32_t kMaxUserID = 128;
constexpr int32_t kMaxSubpackets = 32;
constexpr int32_t kHeaderAllowance = 32;
constexpr int32_t kSigTypeUserID = 0x10;  // generic certification
constexpr int32_t kSigTypeSubkey = 0x18;  // subkey binding

// Hashes a key body as signatures cover it: 0x99, a two-octet length with the high octet first,
// then the body. A body of 269 bytes gets the header 99 01 0D. The primary key and the subkey both
// go through here, so they are framed alike.
[[nodiscard]] int32_t hashKeyData(int32_t hashContext, const uint8_t* key,
                                  int32_t keyLength) noexcept {
  if (keyLength < 16 || keyLength > MAX_INTLENGTH_SHORT) return QUIL_ERROR_INTERNAL;
  uint8_t header[3] = {0x99, static_cast<uint8_t>(keyLength >> 8),
                       static_cast<uint8_t>(keyLength)};
  int32_t status = krnlSendMessage(hashContext, internalMessage(MSG_CTX_HASH), header, 3);
  if (statusOK(status)) {
    status = krnlSendMessage(hashContext, internalMessage(MSG_CTX_HASH), const_cast<uint8_t*>(key),
                             keyLength);
  }
  return status;
}

// The user ID from the certificate: a holder name that looks like an address as it is, else
// name and e-mail address as "name <address>" when that fits, else the name.
[[nodiscard]] int32_t userIDfromCertificate(int32_t certificate, char* userID,
                                            int32_t* userIDlength) noexcept {
  char name[kMaxUserID], email[kMaxUserID];
  int32_t nameLength = 0, emailLength = 0;
  int32_t status = p15SetNumeric(certificate, QUIL_ATTR_GEN_CURRENT, QUIL_ATTR_CERT_SUBJECTNAME);
  if (statusOK(status)) {
    status = pgpReadString(certificate, QUIL_IATTR_HOLDERNAME, name, kMaxUserID, &nameLength);
  }
  if (statusError(status)) return status;
  // The search starts at the second character, so a name that merely begins with '@' is not taken
  // for an address.
  if (nameLength > 1 && strFindCh(name + 1, nameLength - 1, '@') >= 0) {
    std::memcpy(userID, name, static_cast<size_t>(nameLength));
    *userIDlength = nameLength;
    return QUIL_OK;
  }
  status = p15SetNumeric(certificate, QUIL_ATTR_GEN_CURRENT, QUIL_ATTR_EXT_SUBJECTALTNAME);
  if (statusOK(status)) {
    status = pgpReadString(certificate, QUIL_ATTR_DN_RFC822NAME, email, kMaxUserID, &emailLength);
  }
  if (statusError(status)) return status;
  std::memcpy(userID, name, static_cast<size_t>(nameLength));
  *userIDlength = nameLength;
  // The three added characters must fit as well. A name of 60 and an address of 65 give 127, which
  // passes, and the result fills all 128 bytes with '>' at index 127; one character more and the
  // name stands alone. No terminator is written, so the length must travel with the text.
  if (nameLength + emailLength + 2 <= kMaxUserID - 1) {
    std::memcpy(userID + nameLength, " <", 2);
    std::memcpy(userID + nameLength + 2, email, static_cast<size_t>(emailLength));
    userID[nameLength + 2 + emailLength] = '>';
    *userIDlength = nameLength + emailLength + 3;
  }
  return QUIL_OK;
}

// Uses the context's label unless a certificate or chain is attached, in which case the name comes
// from the certificate.
[[nodiscard]] int32_t getUserID(int32_t signContext, char* userID, int32_t* userIDlength) noexcept {
  *userIDlength = 0;
  int32_t certType = 0;
  if (statusError(p15GetNumeric(signContext, QUIL_ATTR_CERT_CERTTYPE, &certType)) ||
      (certType != QUIL_CERTTYPE_CERTIFICATE && certType != QUIL_CERTTYPE_CERTCHAIN)) {
    return pgpReadString(signContext, QUIL_ATTR_CTX_LABEL, userID, kMaxUserID, userIDlength);
  }
  int32_t certificate = -1;
  int32_t status = krnlSendMessage(signContext, internalMessage(MSG_GET_DEPENDENT), &certificate,
                                   OBJTYPE_CERTIFICATE);
  if (statusError(status)) return status;
  // Reading the names moves the certificate's current selection, so the selecting and reading
  // happen between this lock and the unlock below.
  status = p15SetNumeric(certificate, QUIL_IATTR_LOCKED, TRUE_WORD);
  if (statusError(status)) return status;
  status = userIDfromCertificate(certificate, userID, userIDlength);
  // Runs whether or not the lookup worked, or the certificate would stay locked. The lookup's own
  // error takes precedence over one from unlocking.
  const int32_t unlock = p15SetNumeric(certificate, QUIL_IATTR_LOCKED, FALSE_WORD);
  if (statusOK(status)) status = unlock;
  return status;
}

// Preferences (RFC 4880 5.2.3.7-5.2.3.9, 5.2.3.19, 5.2.3.24): what the library can decrypt.
[[nodiscard]] int32_t buildSubpackets(uint8_t* out) noexcept {
  int32_t length = 0;
  // Appends one subpacket: a length octet that counts the type octet too, the type, then the
  // values. With nothing to list, the subpacket is left out.
  const auto put = [&](int32_t type, const uint8_t* values, int32_t count) {
    if (count == 0) return;
    out[length++] = static_cast<uint8_t>(count + 1);
    out[length++] = static_cast<uint8_t>(type);
    std::memcpy(out + length, values, static_cast<size_t>(count));
    length += count;
  };
  // Three slots are enough for either list. All five subpackets at their fullest take 5 + 5 + 4 +
  // 3 + 3 = 20 bytes, within kMaxSubpackets; a longer list or another subpacket needs that sum
  // checked again.
  uint8_t values[3];
  int32_t count = 0;
  if (algoAvailable(QUIL_ALGO_AES) == TRUE_WORD) {
    values[count++] = 7;
    values[count++] = 9;
  }
  if (algoAvailable(QUIL_ALGO_3DES) == TRUE_WORD) values[count++] = 2;
  // Values stand in order of preference. With AES and 3DES both available this writes 04 0B 07 09
  // 02.
  put(11, values, count);
  count = 0;
  if (algoAvailable(QUIL_ALGO_SHAng) == TRUE_WORD) values[count++] = 99;
  if (algoAvailable(QUIL_ALGO_SHA2) == TRUE_WORD) values[count++] = 8;
  if (algoAvailable(QUIL_ALGO_SHA1) == TRUE_WORD) values[count++] = 2;
  put(21, values, count);
  static constexpr uint8_t kCompression[] = {2, 1};
  put(22, kCompression, 2);
  static constexpr uint8_t kPrimary[] = {1};
  put(25, kPrimary, 1);
  static constexpr uint8_t kFeatures[] = {1};
  put(30, kFeatures, 1);
  return length;
}

// Signs the primary key together with either a user ID or a subkey, as sigType says. Empty data is
// refused, so an empty label makes the whole ring fail.
[[nodiscard]] int32_t createSubpacketSignature(uint8_t* signature, int32_t* signatureLength,
                                               int32_t signContext, int32_t keyHash,
                                               const uint8_t* data, int32_t dataLength,
                                               const uint8_t* subpackets, int32_t subpacketLength,
                                               int32_t sigType) noexcept {
  *signatureLength = 0;
  if (dataLength < 1 || dataLength > MAX_INTLENGTH_SHORT ||
      (sigType != kSigTypeUserID && sigType != kSigTypeSubkey)) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t hash = -1;
  int32_t status = p15CreateContext(&hash, QUIL_ALGO_SHA1);
  // Continues on a copy, because keyHash must still hold just the primary key when the second
  // signature is made.
  if (statusOK(status)) status = krnlSendMessage(keyHash, internalMessage(MSG_CLONE), nullptr, hash);
  if (statusOK(status)) {
    if (sigType == kSigTypeUserID) {
      // A user ID is framed by 0xB4 and a four-octet length, unlike a key: 20 bytes give B4 00 00
      // 00 14.
      uint8_t header[5] = {0xB4, static_cast<uint8_t>(dataLength >> 24),
                           static_cast<uint8_t>(dataLength >> 16),
                           static_cast<uint8_t>(dataLength >> 8), static_cast<uint8_t>(dataLength)};
      status = krnlSendMessage(hash, internalMessage(MSG_CTX_HASH), header, 5);
      if (statusOK(status)) {
        status = krnlSendMessage(hash, internalMessage(MSG_CTX_HASH), const_cast<uint8_t*>(data),
                                 dataLength);
      }
    } else {
      status = hashKeyData(hash, data, dataLength);
    }
  }
  if (statusOK(status)) {
    const SigParams params{FALSE_WORD, -1, -1, sigType, subpackets, subpacketLength, -1};
    status = iQuilCreateSignature(signature, kSignatureBuffer, signatureLength, QUIL_FORMAT_PGP,
                                  signContext, hash, &params);
  }
  p15ReleaseContext(&hash);
  return status;
}

// Both signatures, kept until the ring's size can be worked out. A length of 0 means that no
// signature was made.
struct Packets {
  uint8_t userIDsig[kSignatureBuffer];
  int32_t userIDsigLength;
  uint8_t subkeySig[kSignatureBuffer];
  int32_t subkeySigLength;
};

// Packet order carries meaning here: each signature directly follows the user ID or subkey it
// vouches for, and the primary key comes first. The first failed write stops the rest.
[[nodiscard]] int32_t writeRing(Stream* stream, const uint8_t* key, int32_t keyLength,
                                const char* userID, int32_t userIDlength, const Packets& packets,
                                const uint8_t* subkey, int32_t subkeyLength) noexcept {
  int32_t status = pgpWritePacketHeader(stream, PGP_TAG_PUBKEY, keyLength);
  if (statusOK(status)) status = swrite(stream, key, keyLength);
  if (statusOK(status)) status = pgpWritePacketHeader(stream, PGP_TAG_USERID, userIDlength);
  if (statusOK(status)) status = swrite(stream, userID, userIDlength);
  // The signature writer gives whole packets.
  if (statusOK(status)) status = swrite(stream, packets.userIDsig, packets.userIDsigLength);
  if (statusOK(status) && subkey != nullptr) {
    status = pgpWritePacketHeader(stream, PGP_TAG_PUBSUBKEY, subkeyLength);
    if (statusOK(status)) status = swrite(stream, subkey, subkeyLength);
    if (statusOK(status)) status = swrite(stream, packets.subkeySig, packets.subkeySigLength);
  }
  return status;
}

}  // namespace

// Expects entry->keyData to be empty or to hold a bare subkey body. A finished ring there would be
// signed as if it were a subkey; pgpSetItem prevents that by checking isComplete first.
int32_t pgpWritePubkey(PgpInfo* entry, int32_t signContext) noexcept {
  if (entry == nullptr || signContext < 2 || signContext >= MAX_NO_OBJECTS) {
    return QUIL_ERROR_INTERNAL;
  }
  uint8_t key[PGP_MAX_PUBKEY_WRITE];
  int32_t keyLength = 0;
  int32_t status = pgpReadString(signContext, QUIL_IATTR_KEY_PGP, key, PGP_MAX_PUBKEY_WRITE,
                              &keyLength);
  if (statusError(status)) return status;
  char userID[kMaxUserID];
  int32_t userIDlength = 0;
  status = getUserID(signContext, userID, &userIDlength);
  if (statusError(status)) return status;
  uint8_t subpackets[kMaxSubpackets];
  const int32_t subpacketLength = buildSubpackets(subpackets);

  // Borrowed from the entry, not copied, so the old buffer has to outlive both the signing and
  // writeRing.
  const uint8_t* subkey = entry->keyDataLen > 0 ? entry->keyData : nullptr;
  const int32_t subkeyLength = subkey != nullptr ? entry->keyDataLen : 0;
  // Zeroed so that the lengths summed below are valid even when signing failed or there is no
  // subkey.
  auto* packets = static_cast<Packets*>(std::calloc(1, sizeof(Packets)));
  if (packets == nullptr) return QUIL_ERROR_MEMORY;
  int32_t keyHash = -1;
  status = p15CreateContext(&keyHash, QUIL_ALGO_SHA1);
  if (statusOK(status)) status = hashKeyData(keyHash, key, keyLength);
  if (statusOK(status)) {
    status = createSubpacketSignature(packets->userIDsig, &packets->userIDsigLength, signContext,
                                      keyHash, reinterpret_cast<const uint8_t*>(userID),
                                      userIDlength, subpackets, subpacketLength, kSigTypeUserID);
  }
  if (statusOK(status) && subkey != nullptr) {
    status = createSubpacketSignature(packets->subkeySig, &packets->subkeySigLength, signContext,
                                      keyHash, subkey, subkeyLength, nullptr, 0, kSigTypeSubkey);
  }
  p15ReleaseContext(&keyHash);
  // The allowance covers the headers written for the key, user ID and subkey; at six octets at
  // most each, they need no more than 18 of the 32. The signatures already include theirs.
  const int32_t total = keyLength + userIDlength + packets->userIDsigLength + subkeyLength +
                        packets->subkeySigLength + kHeaderAllowance;
  if (statusOK(status) && (total < 1 || total > MAX_INTLENGTH_SHORT + 1)) {
    status = QUIL_ERROR_INTERNAL;
  }
  // Stays null until allocated, so the error path below can free it whatever step failed.
  uint8_t* ring = nullptr;
  if (statusOK(status)) {
    ring = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(total)));
    if (ring == nullptr) status = QUIL_ERROR_MEMORY;
  }
  int32_t ringLength = 0;
  if (statusOK(status)) {
    Stream stream;
    sMemOpen(&stream, ring, total);
    status = writeRing(&stream, key, keyLength, userID, userIDlength, *packets, subkey,
                       subkeyLength);
    // Taken before the stream is disconnected. It is the length really written, normally below
    // total because the header allowance is not used up.
    ringLength = stell(&stream);
    (void)sMemDisconnect(&stream);
  }
  std::free(packets);
  if (statusError(status)) {
    std::free(ring);
    return status;
  }
  // The new content replaces the stored subkey data.
  if (entry->keyData != nullptr) {
    std::memset(entry->keyData, 0, static_cast<size_t>(entry->keyDataAlloc));
    std::free(entry->keyData);
  }
  // The entry takes ownership of the ring. Length and allocation are kept apart, since total is
  // only an upper estimate.
  entry->keyData = ring;
  entry->keyDataLen = ringLength;
  entry->keyDataAlloc = total;
  return QUIL_OK;
}

}  // namespace qv

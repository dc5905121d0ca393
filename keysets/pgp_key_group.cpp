// Key packet groups: packet headers, where a group ends, and parsing a group into its primary
// key, first subkey and user IDs.
#include <cstdlib>
#include <cstring>

#include "keysets/pgp_read.h"

namespace qv {
namespace {

// A key packet body below 64 bytes is not read as a usable key; pgpReadKeyGroup only probes it to
// choose between "unsupported" and "damaged".
constexpr int32_t kMinKeyPacket = 64;
constexpr int32_t kMinUserID = 2;
constexpr int32_t kMaxUserIDsPerKey = 31;

// A secret or public primary key opens a group, so the next such tag is also where the current
// group ends.
[[nodiscard]] bool isPrimaryTag(int32_t tag) noexcept {
  return tag == PGP_TAG_SECKEY || tag == PGP_TAG_PUBKEY;
}

// The packets a group may hold, with the shortest body each may have; 0: not allowed.
[[nodiscard]] int32_t minimumBody(int32_t tag) noexcept {
  switch (tag) {
    case PGP_TAG_SECKEY:
    case PGP_TAG_PUBKEY:
    case PGP_TAG_SIGNATURE:
    case PGP_TAG_SECSUBKEY:
    case PGP_TAG_PUBSUBKEY:
    case PGP_TAG_USERATTR:
      return 8;
    case PGP_TAG_MARKER:
      return 3;
    case PGP_TAG_TRUST:
      return 1;
    case PGP_TAG_USERID:
      return kMinUserID;
    default:
      return 0;
  }
}

// Reads a big-endian number of at most 4 octets: 0x01 0x2C gives 300. Values above 0x7FEFFFFE
// become -1, which keeps the result a valid int32_t and lets pgpParseHeader refuse it with its
// length < 0 test.
[[nodiscard]] int32_t readUint(const uint8_t* data, int32_t count) noexcept {
  uint32_t value = 0;
  for (int32_t i = 0; i < count; i++) value = (value << 8) | data[i];
  return value > 0x7FEFFFFEu ? -1 : static_cast<int32_t>(value);
}

}  // namespace

// Decodes a packet's tag and length octets without touching the body. QUIL_ERROR_UNDERFLOW means
// the header is cut off and more data could complete it; QUIL_ERROR_BADDATA means it can't be
// valid. Success doesn't promise that the body is within available, so callers compare the lengths
// themselves.
int32_t pgpParseHeader(const uint8_t* data, int32_t available, int32_t maxBody,
                       PgpPacketHeader* header) noexcept {
  std::memset(header, 0, sizeof(PgpPacketHeader));
  if (available < 1) return QUIL_ERROR_UNDERFLOW;
  const int32_t ctb = data[0];
  // Bit 7 is set in every valid first octet, so its absence shows that the position isn't at a
  // packet.
  if (!(ctb & 0x80)) return QUIL_ERROR_BADDATA;
  int32_t lengthOctets = 0, length = 0;
  if (ctb & 0x40) {
    // RFC 4880 4.2.2: new format.
    header->tag = ctb & 0x3F;
    header->isNewFormat = TRUE_WORD;
    if (available < 2) return QUIL_ERROR_UNDERFLOW;
    const int32_t first = data[1];
    if (first < 192) {
      lengthOctets = 1;
      length = first;
    } else if (first < 224) {
      lengthOctets = 2;
      if (available < 3) return QUIL_ERROR_UNDERFLOW;
      // Two octets cover 192 to 8383. For 197 and 251 this gives (5 << 8) + 251 + 192 = 1723.
      length = ((first - 192) << 8) + data[2] + 192;
    } else if (first == 255) {
      lengthOctets = 5;
      if (available < 6) return QUIL_ERROR_UNDERFLOW;
      length = readUint(data + 2, 4);
    } else {
      return QUIL_ERROR_BADDATA;  // partial lengths are for data packets
    }
  } else {
    // RFC 4880 4.2.1: old format, length type in the low two bits.
    header->tag = (ctb >> 2) & 0x0F;
    header->isNewFormat = FALSE_WORD;
    // Length type 3 is the indeterminate length, which gives no place where the next packet
    // starts.
    if ((ctb & 3) == 3) return QUIL_ERROR_BADDATA;
    // Types 0, 1 and 2 stand for 1, 2 and 4 length octets. The octet 0x99, for example, has tag 6
    // and type 1, so two length octets follow.
    lengthOctets = 1 << (ctb & 3);
    if (available < 1 + lengthOctets) return QUIL_ERROR_UNDERFLOW;
    length = readUint(data + 1, lengthOctets);
  }
  // Also catches the -1 of readUint. The header's length fields are still 0 on this path.
  if (length < 0 || length > maxBody) return QUIL_ERROR_BADDATA;
  header->headerLength = 1 + lengthOctets;
  header->bodyLength = length;
  return QUIL_OK;
}

// Walks packet headers to find where a group ends. QUIL_OK gives the offset of the next primary
// key or the end of the data; QUIL_ERROR_UNDERFLOW gives the start of a packet whose header is cut
// off; QUIL_STATUS_SPECIAL gives the total length needed to complete the last packet. Empty data
// yields QUIL_OK with length 0.
int32_t pgpGroupLength(const uint8_t* data, int32_t dataLength, bool isContinuation,
                       int32_t maxBody, int32_t* length) noexcept {
  *length = 0;
  int32_t position = 0;
  // The extra round lets a group of exactly PGP_MAX_PACKETS packets see the end of the data or the
  // next primary key; one more packet of the group is an error.
  for (int32_t packet = 0; packet <= PGP_MAX_PACKETS; packet++) {
    if (position >= dataLength) {
      *length = position;
      return QUIL_OK;
    }
    PgpPacketHeader header;
    const int32_t status = pgpParseHeader(data + position, dataLength - position, maxBody, &header);
    if (status == QUIL_ERROR_UNDERFLOW) {
      *length = position;
      return status;
    }
    if (statusError(status)) return status;
    // A continuation begins in the middle of a group, so its first packet need not be a primary
    // key, and a primary key found there ends the group at offset 0.
    const bool first = packet == 0 && !isContinuation;
    if (isPrimaryTag(header.tag) && !first) {
      *length = position;
      return QUIL_OK;
    }
    if ((first && !isPrimaryTag(header.tag)) || packet == PGP_MAX_PACKETS) {
      return QUIL_ERROR_BADDATA;
    }
    const int32_t minimum = minimumBody(header.tag);
    if (minimum == 0 || header.bodyLength < minimum) return QUIL_ERROR_BADDATA;
    // The sum is made in 64 bits because position, header and body together could exceed an
    // int32_t.
    const int64_t end =
        static_cast<int64_t>(position) + header.headerLength + header.bodyLength;
    // The body runs past the buffer. The length returned is larger than dataLength, which tells
    // the caller how much the buffer must hold.
    if (end > dataLength) {
      *length = end > MAX_INTLENGTH ? MAX_INTLENGTH : static_cast<int32_t>(end);
      return QUIL_STATUS_SPECIAL;
    }
    position = static_cast<int32_t>(end);
  }
  return QUIL_ERROR_BADDATA;
}

// Consumes one user ID and the signature, trust and similar packets before it. QUIL_STATUS_SPECIAL
// means there is no further user ID: the data has ended or another kind of packet follows. With a
// null entry the user ID is checked and stepped over but not stored.
int32_t pgpReadUserID(Stream* stream, PgpInfo* entry) noexcept {
  for (int32_t skipped = 0; skipped <= PGP_MAX_SKIPPED; skipped++) {
    void* data = nullptr;
    int32_t left = 0;
    if (statusError(sMemGetDataBlockRemaining(stream, &data, &left))) return QUIL_STATUS_SPECIAL;
    PgpPacketHeader header;
    int32_t status = pgpParseHeader(static_cast<const uint8_t*>(data), left, PGP_MAX_ENTRY_DATA,
                                    &header);
    if (statusError(status)) return QUIL_ERROR_BADDATA;
    if (header.headerLength + header.bodyLength > left) return QUIL_ERROR_BADDATA;
    const int32_t tag = header.tag;
    // Old-format headers have only 4 tag bits, so the higher tags are accepted only from
    // new-format headers.
    const bool skippable = tag == PGP_TAG_SIGNATURE || tag == PGP_TAG_TRUST ||
                           (header.isNewFormat == TRUE_WORD &&
                            (tag == PGP_TAG_USERATTR || tag >= PGP_TAG_PRIVATE_FIRST));
    if (skippable) {
      // Up to PGP_MAX_SKIPPED packets may be passed over; the loop's last round may still find a
      // user ID but not another packet to skip.
      if (skipped == PGP_MAX_SKIPPED) return QUIL_ERROR_BADDATA;
      if (header.bodyLength < (tag == PGP_TAG_TRUST ? 1 : 8)) return QUIL_ERROR_BADDATA;
      status = sSkip(stream, header.headerLength + header.bodyLength, MAX_INTLENGTH_SHORT);
      if (statusError(status)) return QUIL_ERROR_BADDATA;
      continue;
    }
    // Nothing of this packet is consumed, so pgpReadKeyGroup finds the stream at its header and
    // can read it as the next key packet.
    if (tag != PGP_TAG_USERID) return QUIL_STATUS_SPECIAL;
    if (header.bodyLength < kMinUserID || header.bodyLength > PGP_MAX_USERID_SIZE) {
      return QUIL_ERROR_BADDATA;
    }
    // User IDs beyond the table's room are still consumed, which keeps the stream in step, but
    // they can't be matched later.
    if (entry != nullptr && entry->userIDcount < PGP_MAX_USERIDS) {
      // The pointer leads into the group's data and has no terminator, so it is valid only with
      // its length and while keyData lives.
      entry->userID[entry->userIDcount] = static_cast<const uint8_t*>(data) + header.headerLength;
      entry->userIDlen[entry->userIDcount] = header.bodyLength;
      entry->userIDcount++;
    }
    status = sSkip(stream, header.headerLength + header.bodyLength, MAX_INTLENGTH_SHORT);
    return statusError(status) ? QUIL_ERROR_BADDATA : QUIL_OK;
  }
  return QUIL_ERROR_BADDATA;
}

namespace {

// The user IDs after one key packet: at most 31.
[[nodiscard]] int32_t readUserIDs(Stream* stream, PgpInfo* entry) noexcept {
  // The last round exists to see the end of the list: after 31 user IDs the 32nd read must give
  // QUIL_STATUS_SPECIAL, and a 32nd user ID ends in QUIL_ERROR_OVERFLOW.
  for (int32_t count = 0; count <= kMaxUserIDsPerKey; count++) {
    const int32_t status = pgpReadUserID(stream, entry);
    if (status == QUIL_STATUS_SPECIAL) return QUIL_OK;
    if (statusError(status)) return status;
  }
  return QUIL_ERROR_OVERFLOW;
}

}  // namespace

// Parses the group in entry->keyData into the entry's other fields, by turns one key packet and
// then its user IDs. The key records and user IDs point into keyData, so that buffer must stay in
// place as long as the entry is used. On an error the parsed fields are cleared but keyData stays
// with the entry.
int32_t pgpReadKeyGroup(PgpInfo* entry, int32_t groupNo, bool* noSecure,
                        ErrorInfo* errorInfo) noexcept {
  *noSecure = false;
  // Stale records have to go first, because a nonzero algorithm further down means that the slot
  // is already taken.
  pgpClearEntry(entry);
  if (entry->keyData == nullptr || entry->keyDataLen < 1 ||
      entry->keyDataLen > PGP_MAX_ENTRY_DATA) {
    return QUIL_ERROR_INTERNAL;
  }
  PgpReadState state{errorInfo, false, false};
  Stream stream;
  sMemConnect(&stream, entry->keyData, entry->keyDataLen);
  int32_t status = QUIL_OK;
  for (int32_t keyPackets = 0; statusOK(status) && sMemDataLeft(&stream) > 0; keyPackets++) {
    if (keyPackets >= PGP_MAX_KEYPACKETS) {
      status = retExtFn(QUIL_ERROR_OVERFLOW, errorInfo,
                        "Too many key packets in key packet group %d", groupNo);
      break;
    }
    void* data = nullptr;
    int32_t left = 0;
    (void)sMemGetDataBlockRemaining(&stream, &data, &left);
    const auto* packet = static_cast<const uint8_t*>(data);
    PgpPacketHeader header;
    status = pgpParseHeader(packet, left, PGP_MAX_ENTRY_DATA, &header);
    if (statusError(status)) {
      status = retExtFn(QUIL_ERROR_BADDATA, errorInfo,
                        "Invalid PGP key packet header for key packet group %d", groupNo);
      break;
    }
    const int32_t tag = header.tag;
    const bool isPrimary = keyPackets == 0;
    // The first packet must be a primary key and later ones must be subkeys. A packet at which
    // pgpReadUserID stopped without knowing it is therefore refused here.
    if (isPrimary ? !isPrimaryTag(tag) : (tag != PGP_TAG_SECSUBKEY && tag != PGP_TAG_PUBSUBKEY)) {
      status = retExtFn(QUIL_ERROR_BADDATA, errorInfo,
                        "Invalid PGP CTB %02X for key packet group %d", packet[0], groupNo);
      break;
    }
    const uint8_t* body = packet + header.headerLength;
    const bool tooShort = header.bodyLength < kMinKeyPacket;
    if (tooShort && header.headerLength + header.bodyLength <= left) {
      // Shorter than any key the library reads: an unknown version or algorithm (an
      // elliptic-curve key of another kind) is skipped as such, anything else is damaged.
      PgpKeyInfo probe;
      // The probe has a state of its own, so it can't change the flags gathered for the real keys.
      PgpReadState probeState{errorInfo, false, false};
      // Read as a public key even when the tag is a secret one, since only the version, algorithm
      // and component sizes matter for the choice.
      status = pgpReadKeyPacket(body, header.bodyLength, false, &probe, &probeState, groupNo);
      if (status == QUIL_STATUS_SPECIAL) break;
    }
    // A short body that the probe didn't classify as unsupported ends here, as does a body that
    // runs past the group's data.
    if (tooShort || header.headerLength + header.bodyLength > left) {
      status = retExtFn(QUIL_ERROR_BADDATA, errorInfo,
                        "Invalid PGP key packet length %ld for key packet group %d",
                        static_cast<long>(header.bodyLength), groupNo);
      break;
    }
    (void)sSkip(&stream, header.headerLength + header.bodyLength, MAX_INTLENGTH_SHORT);
    PgpKeyInfo* key = isPrimary ? &entry->key : &entry->subKey;
    if (key->algorithm != 0) {
      // Only the first subkey is kept; the others are stepped over with their user IDs.
      status = readUserIDs(&stream, entry);
      if (statusError(status)) {
        status = retExtFn(status, errorInfo,
                          "Invalid additional PGP subkey information for key packet group %d",
                          groupNo);
      }
      continue;
    }
    const bool isSecret = tag == PGP_TAG_SECKEY || tag == PGP_TAG_SECSUBKEY;
    // The packet's own tag decides whether a secret part is expected, so a group is not required
    // to be all secret or all public.
    status = pgpReadKeyPacket(body, header.bodyLength, isSecret, key, &state, groupNo);
    if (statusError(status)) break;
    status = readUserIDs(&stream, entry);
    if (statusError(status)) {
      status = retExtFn(status, errorInfo, "Invalid PGP userID information for key packet group %d",
                        groupNo);
    }
  }
  (void)sMemDisconnect(&stream);
  if (statusError(status)) {
    *noSecure = state.noSecure;
    pgpClearEntry(entry);
    return status;
  }
  entry->isOpenPGP = state.isOpenPGP ? TRUE_WORD : FALSE_WORD;
  // Gives the entry a placeholder, so that code using userID[0], such as the label in
  // createPrivateKey, finds one. It points to a constant, not into keyData.
  if (entry->userIDcount == 0) {
    entry->userID[0] = reinterpret_cast<const uint8_t*>(PGP_NO_USERID);
    entry->userIDlen[0] = static_cast<int32_t>(sizeof(PGP_NO_USERID) - 1);
    entry->userIDcount = 1;
  }
  return QUIL_OK;
}

// Resets only what parsing produces. keyData, its lengths and isComplete are kept, so that a group
// can be parsed anew from the same buffer.
void pgpClearEntry(PgpInfo* entry) noexcept {
  std::memset(&entry->key, 0, sizeof(PgpKeyInfo));
  std::memset(&entry->subKey, 0, sizeof(PgpKeyInfo));
  std::memset(entry->userID, 0, sizeof(entry->userID));
  std::memset(entry->userIDlen, 0, sizeof(entry->userIDlen));
  entry->userIDcount = 0;
  entry->isOpenPGP = FALSE_WORD;
}

// The key records and user IDs pointing into keyData become invalid with it. The final memset also
// nulls keyData, so a second call frees nothing.
void pgpFreeEntry(PgpInfo* entry) noexcept {
  if (entry->keyData != nullptr) {
    std::memset(entry->keyData, 0, static_cast<size_t>(entry->keyDataAlloc));
    std::free(entry->keyData);
  }
  std::memset(entry, 0, sizeof(PgpInfo));
}

}  // namespace qv

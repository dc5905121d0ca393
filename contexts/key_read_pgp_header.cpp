// The OpenPGP key-packet header, the key ID of a packet as read, the permission word every reader
// leaves, and the installation of the public-key readers.
#include <cstring>

#include "contexts/key_read_internal.h"
#include "encodings/encodings.h"

namespace qv {

namespace {

// Reads the fixed start of an OpenPGP key packet, derives the packet's key ID, restricts a
// context's permissions and installs its public-key reader. A key ID is either hashed from the
// packet body or, before version 4, cut from the modulus, and a flag in the key record then marks
// it as present. initPubKeyRead must have run before setEncodedKey can find a reader.
constexpr int32_t PGP_PACKET_BODY_MAX = 0xFFFF;  // 0x99 framing: a 16-bit length
constexpr uint8_t PGP_PUBKEY_PACKET_TAG = 0x99;

}  // namespace

// Adds to the bits already set and stores the complement along with them; changing the value alone
// would break the pair.
void addPkcFlags(PkcInfo* pkc, int32_t flags) noexcept {
  const int32_t value = pkc->flags.value | flags;
  pkc->flags = CheckedFlags{value, ~value};
}

int32_t lowKeyIDBytes(const Bignum* number, uint8_t* keyID) noexcept {
  uint8_t buffer[MAX_PKCSIZE];
  int32_t length = 0;
  const int32_t status = exportBignum(buffer, sizeof(buffer), &length, number);
  if (statusError(status)) return status;
  // A number of exactly 8 bytes is refused too. For a 128-byte number the copy starts at offset
  // 120.
  if (length <= PGP_KEYID_SIZE) return QUIL_ERROR_INTERNAL;
  std::memcpy(keyID, buffer + length - PGP_KEYID_SIZE, PGP_KEYID_SIZE);
  return QUIL_OK;
}

int32_t setOpenPgpKeyIDOfBody(PkcInfo* pkc, const void* body, int32_t length) noexcept {
  if (body == nullptr || length < 1 || length > PGP_PACKET_BODY_MAX) return QUIL_ERROR_BADDATA;
  // A body of 269 bytes (0x010D) gives the header 99 01 0D.
  const uint8_t header[3] = {PGP_PUBKEY_PACKET_TAG, static_cast<uint8_t>(length >> 8),
                             static_cast<uint8_t>(length & 0xFF)};
  HashState state;
  uint8_t digest[KEYID_SIZE];
  shaHashBuffer(&state, nullptr, 0, header, sizeof(header), HASH_START);
  shaHashBuffer(&state, digest, KEYID_SIZE, body, length, HASH_END);
  // Of the 20 digest bytes, those from offset 12 on form the key ID.
  std::memcpy(pkc->openPgpKeyID, digest + KEYID_SIZE - PGP_KEYID_SIZE, PGP_KEYID_SIZE);
  addPkcFlags(pkc, PKCINFO_FLAG_OPENPGPKEYID);
  return QUIL_OK;
}

int32_t setOpenPgpKeyIDFromPacket(Stream* stream, PkcInfo* pkc, int32_t start,
                                  int32_t version) noexcept {
  if (version < 4) {
    const int32_t status = lowKeyIDBytes(&pkc->components[RSA_N], pkc->openPgpKeyID);
    if (statusOK(status)) addPkcFlags(pkc, PKCINFO_FLAG_OPENPGPKEYID);
    return status;
  }
  // The body is taken to end at the current position, so this must be called right after its last
  // field is read. The version 4 path reads the bytes again from the stream.
  const int32_t length = stell(stream) - start;
  if (length < 1 || length > PGP_PACKET_BODY_MAX) return QUIL_ERROR_BADDATA;
  void* body = nullptr;
  int32_t status = sMemGetDataBlockAbs(stream, start, &body, length);
  if (statusError(status)) return status;
  return setOpenPgpKeyIDOfBody(pkc, body, length);
}

int32_t readPgpHeader(Stream* stream, int64_t* creationTime, bool v4Only,
                      int32_t* version) noexcept {
  if (creationTime == nullptr) return sSetError(stream, QUIL_ERROR_INTERNAL);
  *creationTime = 0;
  if (version != nullptr) *version = 0;
  const int32_t versionByte = sgetc(stream);
  if (statusError(versionByte)) return versionByte;
  // Version 4 is accepted in either mode; 2 and 3 only when v4Only is false.
  if (versionByte != 4 && (v4Only || (versionByte != 2 && versionByte != 3))) {
    return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  uint8_t timeBytes[UINT32_SIZE];
  int32_t status = sread(stream, timeBytes, UINT32_SIZE);
  if (statusError(status)) return status;
  // Widened to 64 bits before shifting, since a first byte of 0x80 or more would not fit a signed
  // 32-bit value.
  const int64_t timeValue = (int64_t{timeBytes[0]} << 24) | (int64_t{timeBytes[1]} << 16) |
                            (int64_t{timeBytes[2]} << 8) | int64_t{timeBytes[3]};
  // A time of 0 is let through as it is; other values must lie within the limits. The outputs stay
  // 0 on failure, being set only once the whole header is read.
  if (timeValue != 0 && (timeValue < MIN_TIME_VALUE_READ || timeValue > MAX_TIME_VALUE_READ)) {
    return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  if (versionByte != 4) {
    status = readUint16(stream);  // the validity period, unused
    if (statusError(status)) return status;
  }
  *creationTime = timeValue;
  if (version != nullptr) *version = versionByte;
  return QUIL_OK;
}

int32_t completePubkeyRead(ContextInfo* context, int32_t permissions) noexcept {
  if (pkcContextAlgo(context) == 0 || permissions < 1 || permissions > ACTION_PERM_LAST) {
    return QUIL_ERROR_INTERNAL;
  }
  if (hasContextFlag(context, CTXFLAG_STATIC)) return QUIL_OK;
  // The message takes a pointer to a modifiable value, so the permissions go through a local copy.
  int32_t value = permissions;
  return krnlSendMessage(context->objectHandle, internalMessage(MSG_SET_ATTRIBUTE), &value,
                         QUIL_IATTR_ACTIONPERMS);
}

int32_t initPubKeyRead(ContextInfo* context) noexcept {
  const int32_t algo = pkcContextAlgo(context);
  if (algo == 0) return QUIL_ERROR_INTERNAL;
  // Stored with setChecked because setEncodedKey fetches it with checkedGet.
  setChecked(pkcInfo(context)->readPublicKeyFunction,
             isDlpAlgo(algo) ? readPublicKeyDlpFunction : readPublicKeyRsaFunction);
  return QUIL_OK;
}

}  // namespace qv

// One key packet of a ring: its version, algorithm and the extent of its public components, the
// key ID, and for a secret key the protection parameters. Key material is only measured here;
// the context that later receives the public data decodes it.
#include <cstring>

#include "encodings/algoid.h"
#include "encodings/encodings.h"
#include "keysets/pgp_read.h"

namespace qv {
namespace {

constexpr int32_t kMinMpi = 1;
constexpr int32_t kMaxMpi = 512;
constexpr int32_t kMinModulus = 126;  // 1008 bits
// An uncompressed point on a 256-bit curve takes 1 + 2 * 32 = 65 bytes and fits these bounds; one
// on a 384-bit curve takes 97 and is turned down as unusable.
constexpr int32_t kMinEccPoint = 61;
constexpr int32_t kMaxEccPoint = 72;
constexpr int32_t kMinOid = 5;
constexpr int32_t kMaxOid = 31;
constexpr int32_t kMinProtected = 16;
constexpr int32_t kMaxProtected = 16384;
// Key ID input: 0x99, length, version, time, algorithm and components of at most 4 MPIs.
constexpr int32_t kMaxKeyIdInput = 3 + 6 + 4 * (2 + kMaxMpi);

// Bounds in bytes, both inclusive, for the value of one component without its 2-octet bit count.
struct ComponentRule {
  int32_t minLength, maxLength;
};

// An MPI whose value lies inside the body. The value outside the bounds marks the key as one
// the library can't use (QUIL_STATUS_SPECIAL); a bit count past the body is bad data.
[[nodiscard]] int32_t measureMpi(Stream* stream, const ComponentRule& rule,
                                 const uint8_t** value, int32_t* length) noexcept {
  const int32_t bits = readUint16(stream);
  if (statusError(bits)) return QUIL_ERROR_BADDATA;
  // Rounds the bit count up to whole bytes: 1023 and 1024 bits take 128, and 1025 take 129. A
  // count of 0 gives no bytes and a null value, which a minimum of 1 or more turns into
  // QUIL_STATUS_SPECIAL.
  const int32_t bytes = (bits + 7) / 8;
  if (bytes > sMemDataLeft(stream)) return QUIL_ERROR_BADDATA;
  void* data = nullptr;
  if (bytes > 0 && statusError(sMemGetDataBlock(stream, &data, bytes))) return QUIL_ERROR_BADDATA;
  // The stream is moved past the value even if its size is out of bounds, so the next component
  // can still be measured.
  if (bytes > 0 && statusError(sSkip(stream, bytes, MAX_INTLENGTH_SHORT))) {
    return QUIL_ERROR_BADDATA;
  }
  if (value != nullptr) *value = static_cast<const uint8_t*>(data);
  if (length != nullptr) *length = bytes;
  return (bytes < rule.minLength || bytes > rule.maxLength) ? QUIL_STATUS_SPECIAL : QUIL_OK;
}

// Measures count MPIs in packet order. An unusable size is remembered but doesn't stop the loop,
// so damage in a later component is still reported as bad data, which takes precedence over
// "unusable".
[[nodiscard]] int32_t measureMpis(Stream* stream, const ComponentRule* rules, int32_t count,
                                  PgpKeyInfo* key) noexcept {
  int32_t status = QUIL_OK;
  for (int32_t i = 0; i < count; i++) {
    const uint8_t* value = nullptr;
    int32_t length = 0;
    const int32_t mpiStatus = measureMpi(stream, rules[i], &value, &length);
    if (mpiStatus == QUIL_ERROR_BADDATA) return mpiStatus;
    if (mpiStatus == QUIL_STATUS_SPECIAL) status = mpiStatus;
    // PGP 2 key ID: the low 64 bits of the modulus (RFC 4880 12.2).
    if (i == 0 && key->algorithm == QUIL_ALGO_RSA && key->version < 4 &&
        length >= PGP_KEYID_SIZE) {
      // The length test in the condition keeps this from starting before the value. For a 128-byte
      // modulus it copies bytes 120 to 127.
      std::memcpy(key->pgp2KeyID, value + length - PGP_KEYID_SIZE, PGP_KEYID_SIZE);
      key->hasPgp2KeyID = TRUE_WORD;
    }
  }
  return status;
}

// readComponents sends only DSA and Elgamal keys here; DSA has four components and Elgamal three.
int32_t readDLPKeyComponents(Stream* stream, PgpKeyInfo* key) noexcept {
  static constexpr ComponentRule kElgamal[] = {{kMinModulus, kMaxMpi}, {kMinMpi, kMaxMpi},
                                               {kMinModulus, kMaxMpi}};
  static constexpr ComponentRule kDsa[] = {{kMinModulus, kMaxMpi}, {kMinMpi, kMaxMpi},
                                           {kMinModulus, kMaxMpi}, {20, kMaxMpi}};
  return key->algorithm == QUIL_ALGO_DSA ? measureMpis(stream, kDsa, 4, key)
                                         : measureMpis(stream, kElgamal, 3, key);
}

int32_t readECCKeyComponents(Stream* stream, PgpKeyInfo* key) noexcept {
  const int32_t oidLength = sgetc(stream);
  // The lengths 0 and 0xFF are reserved in RFC 6637, so they are bad data and not merely an
  // unknown curve.
  if (statusError(oidLength) || oidLength == 0 || oidLength == 0xFF) return QUIL_ERROR_BADDATA;
  if (statusError(sSkip(stream, oidLength, 255))) return QUIL_ERROR_BADDATA;
  static constexpr ComponentRule kPoint = {kMinEccPoint, kMaxEccPoint};
  int32_t status = measureMpi(stream, kPoint, nullptr, nullptr);
  if (status == QUIL_ERROR_BADDATA) return status;
  // An OID of unusual length marks the key as unusable, but only after the point was measured, so
  // a damaged point is reported first.
  if (oidLength < kMinOid || oidLength > kMaxOid) status = QUIL_STATUS_SPECIAL;
  if (key->algorithm == QUIL_ALGO_ECDH) {
    // KDF parameters (RFC 6637 9): length 3, reserved, hash, cipher.
    const int32_t paramLength = sgetc(stream);
    // These octets have to be stepped over as part of the public data: the stream position after
    // them becomes publicDataLen, which both the key ID and the later context load depend on.
    if (paramLength != 3 || statusError(sSkip(stream, 3, 3))) return QUIL_ERROR_BADDATA;
  }
  return status;
}

// Ties a packet's algorithm number to the library's algorithm and to what the key may be used for.
// The numbers 1, 2 and 3 are all RSA and differ only in usage. A number without a row makes
// pgpReadKeyPacket return QUIL_STATUS_SPECIAL.
struct AlgoRow {
  int32_t pgpAlgo, algorithm, usage;
};
constexpr int32_t kEncr = KEYMGMT_FLAG_ENCRUSAGE, kSign = KEYMGMT_FLAG_SIGNUSAGE;
constexpr AlgoRow kAlgorithms[] = {
    {1, QUIL_ALGO_RSA, kEncr | kSign}, {2, QUIL_ALGO_RSA, kEncr},     {3, QUIL_ALGO_RSA, kSign},
    {16, QUIL_ALGO_ELGAMAL, kEncr},    {17, QUIL_ALGO_DSA, kSign},    {18, QUIL_ALGO_ECDH, kEncr},
    {19, QUIL_ALGO_ECDSA, kSign},
};

[[nodiscard]] int32_t readComponents(Stream* stream, PgpKeyInfo* key) noexcept {
  if (key->algorithm == QUIL_ALGO_RSA) {
    static constexpr ComponentRule kRsa[] = {{kMinModulus, kMaxMpi}, {kMinMpi, kMaxMpi}};
    return measureMpis(stream, kRsa, 2, key);
  }
  if (key->algorithm == QUIL_ALGO_ECDH || key->algorithm == QUIL_ALGO_ECDSA) {
    return readECCKeyComponents(stream, key);
  }
  return readDLPKeyComponents(stream, key);
}

// The version 4 key ID of any version's key: SHA-1 of 0x99, length, 4, time, algorithm and
// components (RFC 4880 12.2), the validity period of older versions left out.
void setKeyID(PgpKeyInfo* key, int32_t componentsOffset) noexcept {
  // Large enough because setKeyID runs only after each component passed its upper bound; the
  // largest case is DSA with four MPIs of 2 + 512 bytes.
  uint8_t input[kMaxKeyIdInput];
  const int32_t componentsLength = key->publicDataLen - componentsOffset;
  // Version, time and algorithm make 6 octets ahead of the components. The hash below covers 3
  // more, for the 0x99 and the two length octets.
  const int32_t bodyLength = 1 + 4 + 1 + componentsLength;
  input[0] = 0x99;
  input[1] = static_cast<uint8_t>(bodyLength >> 8);
  input[2] = static_cast<uint8_t>(bodyLength);
  input[3] = 4;
  // The creation time is at offsets 1 to 4 in each version that is accepted, so only what follows
  // it differs.
  std::memcpy(input + 4, key->publicData + 1, 4);
  // The algorithm octet comes right before the components in either layout: at offset 5 in version
  // 4, where they start at 6, and at offset 7 in versions 2 and 3, where they start at 8.
  input[8] = key->publicData[componentsOffset - 1];
  std::memcpy(input + 9, key->publicData + componentsOffset,
              static_cast<size_t>(componentsLength));
  uint8_t hash[20];
  hashData(hash, 20, input, 3 + bodyLength);
  // The key ID is the low end of the hash: with 8 bytes, hash[12] to hash[19].
  std::memcpy(key->openPgpKeyID, hash + 20 - PGP_KEYID_SIZE, PGP_KEYID_SIZE);
}

// Asks the system device for the cipher's block size, which is also the length of the IV in the
// packet. Each failure becomes QUIL_ERROR_NOTAVAIL, so readSecretPart treats the cipher as
// unavailable and the packet as intact.
[[nodiscard]] int32_t cipherBlockSize(int32_t algorithm, int32_t* blockSize) noexcept {
  QueryCapabilityInfo info{};
  const int32_t status = krnlSendMessage(
      SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_QUERY_CAPABILITY), &info, algorithm);
  if (statusError(status)) return QUIL_ERROR_NOTAVAIL;
  // The upper bound protects key->iv, into which readSecretPart reads this many bytes.
  if (info.blockSize < 8 || info.blockSize > PGP_MAX_IV_SIZE) return QUIL_ERROR_NOTAVAIL;
  *blockSize = info.blockSize;
  return QUIL_OK;
}

// RFC 4880 5.5.3: usage, cipher, S2K, IV, then the encrypted secret part to the end.
[[nodiscard]] int32_t readSecretPart(Stream* stream, PgpKeyInfo* key, PgpReadState* state,
                                     int32_t groupNo) noexcept {
  const int32_t usage = sgetc(stream);
  if (statusError(usage)) return QUIL_ERROR_BADDATA;
  if (usage == 0) {
    // Carried through the state to pgpReadKeyGroup, whose caller can then tell this case from
    // other unusable keys.
    state->noSecure = true;
    retExt(QUIL_STATUS_SPECIAL, state->errorInfo,
           "Unprotected PGP private key in key packet group %d", groupNo);
  }
  if (usage != 254 && usage != 255) {
    // A cipher number without S2K: the legacy form, whose key is a bare hash of the password.
    retExt(QUIL_STATUS_SPECIAL, state->errorInfo,
           "Unsupported legacy PGP private-key protection in key packet group %d", groupNo);
  }
  // createPrivateKey later chooses the unwrap mechanism by this flag, since 254 and 255 differ in
  // the check that protects the secret part.
  key->sha1Checksum = usage == 254 ? TRUE_WORD : FALSE_WORD;
  int32_t status = readPgpAlgo(stream, &key->protectAlgo, &key->protectKeySize,
                               PGP_CLASS_KEYED_CIPHER);
  int32_t blockSize = 0;
  if (statusOK(status)) status = cipherBlockSize(key->protectAlgo, &blockSize);
  // Only peeks, because readPgpS2K reads the type octet itself. An unknown type is caught here,
  // before its parameters are read with the wrong layout.
  const int32_t s2kType = statusOK(status) ? sPeek(stream) : QUIL_OK;
  if (status == QUIL_ERROR_NOTAVAIL ||
      (statusOK(s2kType) && s2kType != PGP_S2K_SIMPLE && s2kType != PGP_S2K_SALTED &&
       s2kType != PGP_S2K_ITERATED)) {
    key->protectAlgo = 0;
    retExt(QUIL_STATUS_SPECIAL, state->errorInfo,
           "Unavailable PGP private-key protection in key packet group %d", groupNo);
  }
  if (statusOK(status)) {
    status = readPgpS2K(stream, &key->s2kHashAlgo, &key->s2kHashParam, key->s2kSalt,
                        sizeof(key->s2kSalt), &key->s2kSaltLen, &key->s2kIterations);
    if (status == QUIL_ERROR_NOTAVAIL) {
      key->protectAlgo = 0;
      retExt(QUIL_STATUS_SPECIAL, state->errorInfo,
             "Unavailable PGP private-key protection in key packet group %d", groupNo);
    }
  }
  if (statusOK(status)) status = sread(stream, key->iv, blockSize);
  key->ivLen = blockSize;
  // What is left after the IV is taken whole as the encrypted part, so its length comes from the
  // packet's length and not from a field of its own.
  const int32_t left = sMemDataLeft(stream);
  if (statusOK(status) && (left < kMinProtected || left > kMaxProtected)) {
    status = QUIL_ERROR_BADDATA;
  }
  if (statusOK(status)) {
    void* data = nullptr;
    status = sMemGetDataBlock(stream, &data, left);
    // Points into the packet body and stays encrypted; only createPrivateKey has it decrypted.
    key->protectedData = static_cast<const uint8_t*>(data);
    key->protectedDataLen = left;
  }
  if (statusError(status)) {
    key->protectAlgo = 0;
    retExt(QUIL_ERROR_BADDATA, state->errorInfo,
           "Invalid PGP private-key decryption information for key packet group %d", groupNo);
  }
  return QUIL_OK;
}

}  // namespace

// Fills key from one packet body. QUIL_ERROR_BADDATA means damage; QUIL_STATUS_SPECIAL means a
// well-formed key that can't be used, for its version, algorithm, sizes or protection. The body
// isn't copied, so it must outlive key. On failure the record has algorithm 0, which other code
// reads as an empty slot.
int32_t pgpReadKeyPacket(const uint8_t* body, int32_t length, bool isSecret, PgpKeyInfo* key,
                         PgpReadState* state, int32_t groupNo) noexcept {
  std::memset(key, 0, sizeof(PgpKeyInfo));
  Stream stream;
  sMemConnect(&stream, body, length);
  const int32_t version = sgetc(&stream);
  if (version < 2 || version > 4) {
    (void)sMemDisconnect(&stream);
    retExt(QUIL_STATUS_SPECIAL, state->errorInfo,
           "Unsupported PGP key version %d in key packet group %d", version, groupNo);
  }
  key->version = version;
  // Skips the 4-octet creation time, plus the 2-octet validity period that versions 2 and 3 have
  // after it.
  int32_t status = sSkip(&stream, version == 4 ? 4 : 6, 6);
  const int32_t pgpAlgo = statusOK(status) ? sgetc(&stream) : status;
  const AlgoRow* row = nullptr;
  for (const AlgoRow& candidate : kAlgorithms) {
    if (candidate.pgpAlgo == pgpAlgo) row = &candidate;
  }
  if (statusOK(pgpAlgo) && row == nullptr) {
    (void)sMemDisconnect(&stream);
    retExt(QUIL_STATUS_SPECIAL, state->errorInfo,
           "Unsupported PGP key algorithm %d in key packet group %d", pgpAlgo, groupNo);
  }
  // Taken right after the algorithm octet: 1 + 4 + 1 = 6 for version 4 and 1 + 6 + 1 = 8 for older
  // ones.
  const int32_t componentsOffset = stell(&stream);
  if (statusOK(pgpAlgo)) {
    key->algorithm = row->algorithm;
    key->usage = row->usage;
    status = readComponents(&stream, key);
  } else {
    status = QUIL_ERROR_BADDATA;
  }
  if (status == QUIL_ERROR_BADDATA) {
    (void)sMemDisconnect(&stream);
    std::memset(key, 0, sizeof(PgpKeyInfo));
    retExt(QUIL_ERROR_BADDATA, state->errorInfo,
           "Invalid PGP public-key components for key packet group %d", groupNo);
  }
  if (status == QUIL_STATUS_SPECIAL) {
    (void)sMemDisconnect(&stream);
    std::memset(key, 0, sizeof(PgpKeyInfo));
    retExt(QUIL_STATUS_SPECIAL, state->errorInfo,
           "PGP public-key components outside the usable sizes in key packet group %d", groupNo);
  }
  // The public data runs from the version octet to the end of the components. It is recorded
  // before the secret part is read, while the stream position still marks that end, and setKeyID
  // needs both fields.
  key->publicData = body;
  key->publicDataLen = stell(&stream);
  setKeyID(key, componentsOffset);
  // One version 4 key is enough to mark the whole group as OpenPGP, as the state is shared by its
  // key packets.
  if (version == 4) state->isOpenPGP = true;
  if (isSecret) {
    status = readSecretPart(&stream, key, state, groupNo);
  } else if (sMemDataLeft(&stream) > 0) {
    // A public key packet ends with its components.
    status = QUIL_ERROR_BADDATA;
    (void)retExtFn(status, state->errorInfo,
                   "Invalid PGP public-key components for key packet group %d", groupNo);
  }
  (void)sMemDisconnect(&stream);
  // Also discards the public half when only the secret part failed, so no record is left half
  // filled.
  if (statusError(status)) std::memset(key, 0, sizeof(PgpKeyInfo));
  return status;
}

}  // namespace qv

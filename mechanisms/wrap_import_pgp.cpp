// Unwrapping PGP secret-key areas: PGP 2 (each MPI value encrypted, bit counts in the clear,
// 16-bit sum), OpenPGP with a 16-bit sum and OpenPGP with a SHA-1 hash (RFC 4880 section 5.5.3).
#include "contexts/context.h"
#include "core/kernel/kernel.h"
#include "core/services/services.h"
#include "encodings/encodings.h"
#include "mechanisms/mechanism.h"
#include "mechanisms/mechanism_internal.h"
#include "streams/stream.h"

namespace qv {

namespace {

inline constexpr int32_t MIN_PGP_AREA = 16;
// Leaves at least 20 bytes of key data in front of the 20-byte hash.
inline constexpr int32_t MIN_HASHED_AREA = 40;
inline constexpr int32_t SHA1_SIZE = 20;
inline constexpr int32_t MAX_PGP2_MPIS = 4;

// Where one encrypted MPI value lies in the area.
struct MpiSpan {
  int32_t offset;
  int32_t length;
};

struct MpiRule {
  int32_t minLength;  // bytes
};

// RSA d, p, q, u (u only below p, checked once decrypted); Elgamal and DSA x.
constexpr MpiRule kRsaRules[MAX_PGP2_MPIS] = {{20}, {63}, {63}, {1}};
// A minimum of 20 bytes means a bit count of at least 153, since (153 + 7) / 8 = 20.
constexpr MpiRule kDlpRules[1] = {{20}};

// Walks the MPIs: a clear 16-bit bit count, then the value, which is decrypted in place.
// *endOffset is where the checksum starts.
[[nodiscard]] int32_t walkPgp2Mpis(const UnwrapTarget& target, uint8_t* area, int32_t length,
                                   MpiSpan* spans, int32_t* mpiCount,
                                   int32_t* endOffset) noexcept {
  const bool isRsa = target.keyAlgo == QUIL_ALGO_RSA;
  if (!isRsa && target.keyAlgo != QUIL_ALGO_DSA && target.keyAlgo != QUIL_ALGO_ELGAMAL) {
    return QUIL_ERROR_NOTAVAIL;
  }
  // The rule table and the count must be chosen together, because the loop indexes rules up to
  // count.
  const MpiRule* rules = isRsa ? kRsaRules : kDlpRules;
  const int32_t count = isRsa ? MAX_PGP2_MPIS : 1;
  Stream stream;
  sMemConnect(&stream, area, length);
  int32_t status = QUIL_OK;
  for (int32_t i = 0; i < count && statusOK(status); i++) {
    // One return value carries either the bit count or a negative error status, so it is tested
    // before use as a length.
    const int32_t bits = readUint16(&stream);
    if (statusError(bits)) {
      status = QUIL_ERROR_BADDATA;
      break;
    }
    // Bits are rounded up to whole bytes: 1023 bits and 1024 bits both take 128 bytes.
    const int32_t valueLength = (bits + 7) / 8;
    const int32_t offset = stell(&stream);
    // A value that runs past the area (or leaves no room for the checksum) is refused.
    if (valueLength < rules[i].minLength || valueLength > MAX_INTEGER_SIZE ||
        valueLength > length - offset - UINT16_SIZE) {
      status = QUIL_ERROR_BADDATA;
      break;
    }
    // Only the value goes through the cipher. The two count bytes are clear already, and
    // decrypting them would spoil both them and the checksum that covers them.
    status = cryptInPlace(target.wrapContext, MSG_CTX_DECRYPT, area + offset, valueLength);
    // The stream reads the same memory that was just decrypted, so it has to step over the value
    // to reach the next bit count.
    if (statusOK(status)) status = sSkip(&stream, valueLength, MAX_INTEGER_SIZE);
    spans[i] = MpiSpan{offset, valueLength};
  }
  *endOffset = stell(&stream);
  (void)sMemDisconnect(&stream);
  *mpiCount = count;
  return status;
}

// 0 < u < p, as big-endian magnitudes of the lengths the bit counts gave; the values are key
// material, so the comparison doesn't stop at the first differing byte.
[[nodiscard]] bool uBelowP(const uint8_t* area, const MpiSpan& p, const MpiSpan& u) noexcept {
  uint32_t nonZero = 0;
  for (int32_t i = 0; i < u.length; i++) nonZero |= area[u.offset + i];
  // The lengths come from the clear bit counts, so returning early on them reveals nothing about
  // the decrypted bytes.
  if (nonZero == 0 || u.length > p.length) return false;
  if (u.length < p.length) return true;
  // equal stays 1 until the first differing byte, and only that byte can set less. For u = 12 34
  // and p = 12 40 (hex), the first pair changes nothing; the second sets less to 1 and clears
  // equal.
  uint32_t less = 0, equal = 1;
  for (int32_t i = 0; i < u.length; i++) {
    const uint32_t a = area[u.offset + i], b = area[p.offset + i];
    // The bytes are widened to 32 bits, so a - b wraps and sets the top bit exactly when a is
    // below b: 3 - 5 gives FFFFFFFE, which shifts down to 1.
    less |= equal & ((a - b) >> 31);
    // For a non-zero x, either x or its negation has the top bit set, so any difference turns
    // equal to 0 for good.
    equal &= 1u ^ (((a ^ b) | (0u - (a ^ b))) >> 31);
  }
  return less != 0;
}

// position is both the number of bytes summed and the place of the stored sum, high byte first. A
// mismatch is reported as a wrong key, since a wrong key decrypts to noise.
[[nodiscard]] int32_t checkSum16(const uint8_t* area, int32_t length, int32_t position) noexcept {
  // openArea admits 16 bytes, but in the old OpenPGP form that puts the sum at 14 and fails here;
  // 18 bytes, with the sum at 16, is the least that passes.
  if (length < MIN_PGP_AREA || length > MAX_INTLENGTH_SHORT || position <= 15 ||
      position > length - UINT16_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t stored = (area[position] << 8) | area[position + 1];
  return pgpChecksum16(area, position) == stored ? QUIL_OK : QUIL_ERROR_WRONGKEY;
}

// A load that finds the data malformed means the passphrase was wrong.
[[nodiscard]] int32_t loadPgpKey(const UnwrapTarget& target, const uint8_t* area,
                                 int32_t length) noexcept {
  const int32_t status = target.load(target.loaderState, area, length);
  return status == QUIL_ERROR_BADDATA ? QUIL_ERROR_WRONGKEY : status;
}

// Copies the wrapped area into secure memory, where the unwrap functions decrypt it in place,
// leaving the caller's buffer untouched. On failure nothing is held and the caller may return at
// once; after success each path must end in secureCopyClose.
[[nodiscard]] int32_t openArea(const UnwrapTarget& target, const void* wrapped,
                               int32_t wrappedLength, SecureCopy* copy) noexcept {
  *copy = SecureCopy{nullptr, 0};
  if (wrapped == nullptr || target.load == nullptr) return QUIL_ERROR_INTERNAL;
  if (wrappedLength < MIN_PGP_AREA || wrappedLength > MAX_INTLENGTH_SHORT ||
      target.wrapContext < 2 || target.wrapContext >= MAX_NO_OBJECTS) {
    return QUIL_ERROR_INTERNAL;
  }
  return secureCopyOpen(copy, wrapped, wrappedLength);
}

using AreaUnwrap = int32_t (*)(const UnwrapTarget& target, const void* wrapped,
                               int32_t wrappedLength) noexcept;

// Asks the key context for its algorithm because the PGP 2 walk needs it to know how many MPIs to
// expect; the OpenPGP forms don't read it. The loader is on this stack frame, so unwrap may use it
// only during the call.
[[nodiscard]] int32_t unwrapIntoContext(void* mechanismInfo, AreaUnwrap unwrap) noexcept {
  const auto* info = static_cast<const MechanismWrapInfo*>(mechanismInfo);
  if (info == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t keyAlgo = 0;
  const int32_t status = krnlSendMessage(info->keyContext, internalMessage(MSG_GET_ATTRIBUTE),
                                         &keyAlgo, QUIL_ATTR_CTX_ALGO);
  if (statusError(status)) return status;
  ContextLoader loader{info->keyContext, KEYFORMAT_PGP};
  const UnwrapTarget target{keyAlgo, info->wrapContext, loadIntoContext, &loader};
  return unwrap(target, info->wrappedData, info->wrappedDataLength);
}

}  // namespace

// The walk decrypts the values and finds where they end. That position then serves as the place of
// the checksum and as the length handed to the loader, which therefore never sees the sum.
int32_t unwrapPgp2(const UnwrapTarget& target, const void* wrapped,
                   int32_t wrappedLength) noexcept {
  SecureCopy area;
  int32_t status = openArea(target, wrapped, wrappedLength, &area);
  if (statusError(status)) return status;
  MpiSpan spans[MAX_PGP2_MPIS] = {};
  int32_t mpiCount = 0, position = 0;
  status = walkPgp2Mpis(target, area.data, area.length, spans, &mpiCount, &position);
  if (statusOK(status)) status = checkSum16(area.data, area.length, position);
  // Only RSA yields four MPIs, with p at index 1 and u at 3. The test follows the checksum so that
  // a wrong key is normally reported as such and not as bad data.
  if (statusOK(status) && mpiCount == MAX_PGP2_MPIS && !uBelowP(area.data, spans[1], spans[3])) {
    status = QUIL_ERROR_BADDATA;
  }
  if (statusOK(status)) status = loadPgpKey(target, area.data, position);
  return secureCopyClose(&area, status);
}

// Unlike PGP 2, the whole area is encrypted, bit counts and checksum included, so one decryption
// comes first and the sum is found by counting back from the end.
int32_t unwrapOpenPgpOld(const UnwrapTarget& target, const void* wrapped,
                         int32_t wrappedLength) noexcept {
  SecureCopy area;
  int32_t status = openArea(target, wrapped, wrappedLength, &area);
  if (statusError(status)) return status;
  const int32_t position = area.length - UINT16_SIZE;
  status = cryptInPlace(target.wrapContext, MSG_CTX_DECRYPT, area.data, area.length);
  if (statusOK(status)) status = checkSum16(area.data, area.length, position);
  if (statusOK(status)) status = loadPgpKey(target, area.data, position);
  return secureCopyClose(&area, status);
}

int32_t unwrapOpenPgp(const UnwrapTarget& target, const void* wrapped,
                      int32_t wrappedLength) noexcept {
  // A short area is the data's fault and gets BADDATA here. A null pointer or negative length is
  // the caller's fault and goes on to openArea, which returns an internal error.
  if (wrapped != nullptr && wrappedLength >= 0 && wrappedLength < MIN_HASHED_AREA) {
    return QUIL_ERROR_BADDATA;
  }
  SecureCopy area;
  int32_t status = openArea(target, wrapped, wrappedLength, &area);
  if (statusError(status)) return status;
  const int32_t dataLength = area.length - SHA1_SIZE;
  status = cryptInPlace(target.wrapContext, MSG_CTX_DECRYPT, area.data, area.length);
  if (statusOK(status)) {
    HashSelection sha1;
    status = selectHash(QUIL_ALGO_SHA1, 0, &sha1);
    uint8_t digest[MAX_HASHSIZE] = {};
    if (statusOK(status)) {
      HashState state;
      // The hash runs in two calls, one taking the data and one taking none and writing the
      // digest. MAX_HASHSIZE is the room in digest; only the first 20 bytes are compared.
      sha1.function(&state, nullptr, 0, area.data, dataLength, HASH_START);
      sha1.function(&state, digest, MAX_HASHSIZE, nullptr, 0, HASH_END);
      if (!compareDataConstTime(digest, area.data + dataLength, SHA1_SIZE)) {
        status = QUIL_ERROR_WRONGKEY;
      }
    }
    // The digest is computed from decrypted key material, so it is wiped whether or not it
    // matched.
    wipeBuffer(digest, sizeof(digest));
  }
  if (statusOK(status)) status = loadPgpKey(target, area.data, dataLength);
  return secureCopyClose(&area, status);
}

int32_t importPrivateKeyPGP2(void* /*deviceInfo*/, void* mechanismInfo) noexcept {
  return unwrapIntoContext(mechanismInfo, unwrapPgp2);
}

int32_t importPrivateKeyOpenPGPOld(void* /*deviceInfo*/, void* mechanismInfo) noexcept {
  return unwrapIntoContext(mechanismInfo, unwrapOpenPgpOld);
}

int32_t importPrivateKeyOpenPGP(void* /*deviceInfo*/, void* mechanismInfo) noexcept {
  return unwrapIntoContext(mechanismInfo, unwrapOpenPgp);
}

}  // namespace qv

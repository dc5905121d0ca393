// The identifier table and its lookup. The first row of an (algorithm, sub-algorithm, parameter)
// triple is the one written; later rows with the same triple are read only.
#include <iterator>

#include "encodings/algoid_internal.h"

namespace qv {
namespace {

// PKCS #1 (RFC 8017 appendix C)
constexpr uint8_t kRsaEncryption[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr uint8_t kMd5WithRsa[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x04};
// Two rows name this array, once as the RSA signature with SHA-1 and again as an RSA public-key
// algorithm. The second row serves reading, since a lookup for plain RSA stops at kRsaEncryption.
constexpr uint8_t kSha1WithRsa[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05};
// The second byte counts the content after it, so each array gives its own size: 0x05 here means 7
// bytes in all.
constexpr uint8_t kSha1WithRsaOiw[] = {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1D};
constexpr uint8_t kSha1WithRsaTeletrust[] = {0x06, 0x06, 0x2B, 0x24, 0x03, 0x03, 0x01, 0x01};
constexpr uint8_t kSha256WithRsa[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
constexpr uint8_t kSha384WithRsa[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0C};
constexpr uint8_t kSha512WithRsa[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0D};
// X9.57 / OIW / NIST DSA (RFC 3279, RFC 5758)
constexpr uint8_t kDsa[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};
constexpr uint8_t kDsaOiw[] = {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x0C};
constexpr uint8_t kDsaWithSha1[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x03};
constexpr uint8_t kDsaWithSha1Oiw[] = {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1B};
constexpr uint8_t kDsaWithSha1Sdn[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x02, 0x01, 0x01, 0x02};
constexpr uint8_t kDsaWithSha1OiwOld[] = {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x0D};
constexpr uint8_t kDsaWithSha256[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x02};
// Our own arc.
constexpr uint8_t kElgamal[] = {0x06, 0x0B, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59, 0x01, 0x02, 0x01};
// X9.42 (RFC 3279 2.3.3)
constexpr uint8_t kDhPublicNumber[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3E, 0x02, 0x01};
// Hashes and MACs
constexpr uint8_t kMd5[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05};
constexpr uint8_t kMd5Teletrust[] = {0x06, 0x08, 0x02, 0x82, 0x06, 0x01, 0x0A, 0x01, 0x03, 0x02};
constexpr uint8_t kMd5Novell[] = {0x06, 0x0B, 0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x37, 0x01, 0x02, 0x08, 0x32};
constexpr uint8_t kSha1[] = {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A};
constexpr uint8_t kSha1Novell[] = {0x06, 0x0B, 0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x37, 0x01, 0x02, 0x08, 0x52};
constexpr uint8_t kSha256[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
constexpr uint8_t kSha384[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
constexpr uint8_t kSha512[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};
constexpr uint8_t kHmacSha1Ipsec[] = {0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x08, 0x01, 0x02};
constexpr uint8_t kHmacWithSha1[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x07};
constexpr uint8_t kHmacWithSha256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x09};
constexpr uint8_t kHmacWithSha384[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x0A};
constexpr uint8_t kHmacWithSha512[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x0B};
// NIST AES (RFC 3565)
constexpr uint8_t kAes128Ecb[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x01};
constexpr uint8_t kAes192Ecb[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x15};
constexpr uint8_t kAes256Ecb[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x29};
constexpr uint8_t kAes128Cbc[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x02};
constexpr uint8_t kAes192Cbc[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x16};
constexpr uint8_t kAes256Cbc[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A};
constexpr uint8_t kAes128Cfb[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x04};
constexpr uint8_t kAes192Cfb[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x18};
constexpr uint8_t kAes256Cfb[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2C};
// CAST-128 (RFC 2984), 3DES (RFC 3370 5.1)
constexpr uint8_t kCast5Cbc[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF6, 0x7D, 0x07, 0x42, 0x0A};
constexpr uint8_t kDesEde3Cbc[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x07};
constexpr uint8_t kDesEde3CbcTeletrust[] = {0x06, 0x09, 0x02, 0x82, 0x06, 0x01, 0x0A, 0x01, 0x02, 0x03, 0x02};
// S/MIME authenticated encryption (RFC 6476)
constexpr uint8_t kAuthEnc128[] = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x03, 0x0F};
constexpr uint8_t kAuthEnc256[] = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x03, 0x10};

constexpr int32_t kCipher = ALGOID_KIND_CIPHER;
constexpr int32_t kHash = ALGOID_KIND_HASH;
constexpr int32_t kPkc = ALGOID_KIND_PKC;
constexpr int32_t kSig = ALGOID_KIND_SIGNATURE;
// The two encoding markers sit in the parameter column, where hashes and ciphers hold a byte
// count. A lookup with parameter 0 ignores that column and so still finds these rows.
constexpr int32_t kPkcs1 = ALGOID_ENCODING_PKCS1;
constexpr int32_t kDlp = ALGOID_ENCODING_DLP;

}  // namespace

// 1.2.840.113549.3.9 has no row: it is rc5-CBC-Pad (RFC 8018 B.2.4), not 3DES-CFB, which
// therefore has no identifier.
constexpr AlgoIdInfo algoIDinfoTbl[ALGOID_TABLE_ROWS + 1] = {
    {QUIL_ALGO_RSA, 0, kPkcs1, kPkc, kRsaEncryption},
    {QUIL_ALGO_RSA, QUIL_ALGO_MD5, 0, kSig, kMd5WithRsa},
    {QUIL_ALGO_RSA, QUIL_ALGO_SHA1, 0, kSig, kSha1WithRsa},
    {QUIL_ALGO_RSA, QUIL_ALGO_SHA1, 0, kSig, kSha1WithRsaOiw},
    {QUIL_ALGO_RSA, QUIL_ALGO_SHA1, 0, kSig, kSha1WithRsaTeletrust},
    {QUIL_ALGO_RSA, QUIL_ALGO_SHA2, 32, kSig, kSha256WithRsa},
    {QUIL_ALGO_RSA, QUIL_ALGO_SHA2, 48, kSig, kSha384WithRsa},
    {QUIL_ALGO_RSA, QUIL_ALGO_SHA2, 64, kSig, kSha512WithRsa},
    {QUIL_ALGO_RSA, 0, kPkcs1, kPkc, kSha1WithRsa},
    {QUIL_ALGO_RSA, 0, kPkcs1, kPkc, kSha256WithRsa},
    {QUIL_ALGO_RSA, 0, kPkcs1, kPkc, kSha384WithRsa},
    {QUIL_ALGO_RSA, 0, kPkcs1, kPkc, kSha512WithRsa},
    {QUIL_ALGO_DSA, 0, kDlp, kPkc, kDsa},
    {QUIL_ALGO_DSA, 0, kDlp, kPkc, kDsaOiw},
    {QUIL_ALGO_DSA, QUIL_ALGO_SHA1, kDlp, kSig, kDsaWithSha1},
    {QUIL_ALGO_DSA, QUIL_ALGO_SHA1, kDlp, kSig, kDsaWithSha1Oiw},
    {QUIL_ALGO_DSA, QUIL_ALGO_SHA1, kDlp, kSig, kDsaWithSha1Sdn},
    {QUIL_ALGO_DSA, QUIL_ALGO_SHA1, kDlp, kSig, kDsaWithSha1OiwOld},
    {QUIL_ALGO_DSA, QUIL_ALGO_SHA2, kDlp, kSig, kDsaWithSha256},
    {QUIL_ALGO_ELGAMAL, 0, kPkcs1, kPkc, kElgamal},
    {QUIL_ALGO_DH, 0, kDlp, kPkc, kDhPublicNumber},
    {QUIL_ALGO_MD5, 0, 0, kHash, kMd5},
    {QUIL_ALGO_MD5, 0, 0, kHash, kMd5Teletrust},
    {QUIL_ALGO_MD5, 0, 0, kHash, kMd5Novell},
    {QUIL_ALGO_SHA1, 0, 0, kHash, kSha1},
    {QUIL_ALGO_SHA1, 0, 0, kHash, kSha1Novell},
    {QUIL_ALGO_SHA2, 0, 32, kHash, kSha256},
    {QUIL_ALGO_SHA2, 0, 48, kHash, kSha384},
    {QUIL_ALGO_SHA2, 0, 64, kHash, kSha512},
    {QUIL_ALGO_HMAC_SHA1, 0, 0, kHash, kHmacSha1Ipsec},
    {QUIL_ALGO_HMAC_SHA1, 0, 0, kHash, kHmacWithSha1},
    {QUIL_ALGO_HMAC_SHA2, 0, 32, kHash, kHmacWithSha256},
    {QUIL_ALGO_HMAC_SHA2, 0, 48, kHash, kHmacWithSha384},
    {QUIL_ALGO_HMAC_SHA2, 0, 64, kHash, kHmacWithSha512},
    {QUIL_ALGO_AES, QUIL_MODE_ECB, 16, kCipher, kAes128Ecb},
    {QUIL_ALGO_AES, QUIL_MODE_ECB, 24, kCipher, kAes192Ecb},
    {QUIL_ALGO_AES, QUIL_MODE_ECB, 32, kCipher, kAes256Ecb},
    {QUIL_ALGO_AES, QUIL_MODE_CBC, 16, kCipher, kAes128Cbc},
    {QUIL_ALGO_AES, QUIL_MODE_CBC, 24, kCipher, kAes192Cbc},
    {QUIL_ALGO_AES, QUIL_MODE_CBC, 32, kCipher, kAes256Cbc},
    {QUIL_ALGO_AES, QUIL_MODE_CFB, 16, kCipher, kAes128Cfb},
    {QUIL_ALGO_AES, QUIL_MODE_CFB, 24, kCipher, kAes192Cfb},
    {QUIL_ALGO_AES, QUIL_MODE_CFB, 32, kCipher, kAes256Cfb},
    {QUIL_ALGO_CAST, QUIL_MODE_CBC, 0, kCipher, kCast5Cbc},
    {QUIL_ALGO_3DES, QUIL_MODE_CBC, 0, kCipher, kDesEde3Cbc},
    {QUIL_ALGO_3DES, QUIL_MODE_CBC, 0, kCipher, kDesEde3CbcTeletrust},
    {QUIL_ALGO_GENERIC_SECRET, 0, 16, ALGOID_KIND_AUTHENC, kAuthEnc128},
    {QUIL_ALGO_GENERIC_SECRET, 0, 32, ALGOID_KIND_AUTHENC, kAuthEnc256},
    {0, 0, 0, 0, nullptr},
};

namespace {

// Each OID is tag 06, a content length of 5..30 and content whose last byte ends an arc; reading
// past an array's end would stop the compilation.
consteval bool oidWellFormed(const uint8_t* oid) {
  // Byte 1 counts the content alone, so the tag and length bytes take 2 off the 32-byte limit.
  if (oid[0] != BER_OBJECT_IDENTIFIER || oid[1] < 5 || oid[1] > MAX_OID_SIZE - 2) return false;
  // Index oid[1] + 1 is the last content byte, index 6 for a content length of 5. A set top bit
  // there would mean that the arc goes on.
  return (oid[oid[1] + 1] & 0x80) == 0;
}

// The compiler runs this over the finished table, so a bad row breaks the build and the lookup can
// use rows without checking them.
consteval bool tableWellFormed() {
  for (int32_t i = 0; i < ALGOID_TABLE_ROWS; i++) {
    const AlgoIdInfo& row = algoIDinfoTbl[i];
    // With too few initializers the end row moves up and zero-filled rows follow it; algorithm 0
    // among the counted rows then fails here.
    if (row.algorithm < 1 || row.algorithm > QUIL_ALGO_GENERIC_SECRET) return false;
    // The kinds are tested as one range, so a new kind must be numbered between these two or the
    // bounds must move with it.
    if (row.kind < ALGOID_KIND_CIPHER || row.kind > ALGOID_KIND_SIGNATURE) return false;
    if (row.oid == nullptr || !oidWellFormed(row.oid)) return false;
  }
  // The end row lies just past the counted ones, at index ALGOID_TABLE_ROWS.
  const AlgoIdInfo& end = algoIDinfoTbl[ALGOID_TABLE_ROWS];
  return end.algorithm == 0 && end.oid == nullptr;
}
static_assert(std::size(algoIDinfoTbl) == ALGOID_TABLE_ROWS + 1);
static_assert(tableWellFormed());

// Refuses triples whose parts don't belong together before the table is searched. Passing doesn't
// promise a row: it only means that the numbers are in range for the kind of algorithm.
[[nodiscard]] bool validLookupArguments(int32_t algorithm, int32_t subAlgorithm,
                                        int32_t parameter) noexcept {
  if (algorithm < 1 || algorithm > QUIL_ALGO_GENERIC_SECRET) return false;
  if (subAlgorithm == 0 && parameter == 0) return true;
  // Algorithm numbers up to 99 take a mode as sub-algorithm and a size as parameter. Either may be
  // 0, which leaves it open.
  if (algorithm <= 99) {
    return subAlgorithm >= 0 && subAlgorithm <= QUIL_MODE_GCM && parameter >= 0 &&
           parameter <= 256;
  }
  // Here the parameter is a digest size in bytes. A size such as 20 passes this test and fails in
  // the search, as the rows hold 32, 48 and 64.
  if (isSha2Family(algorithm)) return subAlgorithm == 0 && parameter >= 16 && parameter <= 64;
  // A public-key algorithm with a hash number names a signature. ECDSA is accepted here but has no
  // row, so its lookup ends in null.
  if ((algorithm == QUIL_ALGO_RSA || algorithm == QUIL_ALGO_DSA || algorithm == QUIL_ALGO_ECDSA) &&
      subAlgorithm >= 200 && subAlgorithm <= 299) {
    return parameter == 0 || (parameter >= 16 && parameter <= 64);
  }
  // What is left is a public-key algorithm with an encoding marker and no hash, as in the first
  // RSA row.
  return (algorithm == QUIL_ALGO_RSA || algorithm == QUIL_ALGO_ELGAMAL) && subAlgorithm == 0 &&
         parameter >= ALGOID_MARKER_MIN && parameter <= ALGOID_MARKER_MAX;
}

}  // namespace

// Narrows the search in three forward scans, for algorithm, sub-algorithm and parameter, so rows
// of one algorithm must stay together and the row to be written must come first. A zero
// sub-algorithm or parameter leaves that part open: AES with CBC and parameter 0 gives kAes128Cbc.
// The result points to a static array, which the caller must not free.
const uint8_t* algorithmToOID(int32_t algorithm, int32_t subAlgorithm, int32_t parameter) noexcept {
  if (!validLookupArguments(algorithm, subAlgorithm, parameter)) return nullptr;
  int32_t i = 0;
  while (i < ALGOID_TABLE_ROWS && algoIDinfoTbl[i].algorithm != algorithm) i++;
  if (subAlgorithm != 0) {
    // Leaving the algorithm's block ends the scan, so a sub-algorithm number can't match a row of
    // some other algorithm.
    while (i < ALGOID_TABLE_ROWS && algoIDinfoTbl[i].algorithm == algorithm &&
           algoIDinfoTbl[i].subAlgorithm != subAlgorithm) {
      i++;
    }
  }
  if (parameter != 0) {
    // Steps through one run of equal sub-algorithms. For RSA with SHA-2 and 48 it starts at the 32
    // row, moves one on and stops at kSha384WithRsa.
    while (i < ALGOID_TABLE_ROWS && algoIDinfoTbl[i].algorithm == algorithm &&
           algoIDinfoTbl[i].subAlgorithm == subAlgorithm &&
           algoIDinfoTbl[i].parameter != parameter) {
      i++;
    }
  }
  // No row had the algorithm, or a scan ran off the last counted row.
  if (i >= ALGOID_TABLE_ROWS) return nullptr;
  const AlgoIdInfo& row = algoIDinfoTbl[i];
  // A scan also stops when its run ends, so the row must be compared again. RSA with SHA-2 and 20
  // passes the 32, 48 and 64 rows and halts on a row with sub-algorithm 0, which is refused here.
  if (row.algorithm != algorithm || (subAlgorithm != 0 && row.subAlgorithm != subAlgorithm) ||
      (parameter != 0 && row.parameter != parameter)) {
    return nullptr;
  }
  return row.oid;
}

// A null oid gives an error, so callers can pass the result of algorithmToOID straight in and test
// only the size.
int32_t algoIDSize(const uint8_t* oid, int32_t parameterLength) noexcept {
  if (oid == nullptr || parameterLength < 0 || parameterLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  // Without parameters the 2 stands for the NULL that is written in their place. For kSha256 that
  // is 11 + 2 = 13 content bytes, 15 with the SEQUENCE header.
  return sizeofObject(oidSize(oid) + (parameterLength > 0 ? parameterLength : 2));
}

// Sorts the single number sub by its range into the two lookup keys. On false the outputs may
// already be partly set, so callers must not use them.
bool splitAlgoSub(int32_t sub, int32_t hashSize, int32_t algorithm, int32_t* subAlgorithm,
                  int32_t* parameter) noexcept {
  *subAlgorithm = 0;
  *parameter = 0;
  if (sub == 0) return hashSize == 0;
  // A mode says nothing of the key size; the parameter stays 0 and the lookup takes the first row
  // of that mode.
  if (sub >= QUIL_MODE_ECB && sub <= QUIL_MODE_GCM) {
    *subAlgorithm = sub;
    return hashSize == 0;
  }
  // A plain byte count selects by size: 48 with QUIL_ALGO_SHA2 leads to kSha384.
  if (sub >= 16 && sub <= 64) {
    *parameter = sub;
    return hashSize == 0;
  }
  if (sub >= ALGOID_MARKER_MIN && sub <= ALGOID_MARKER_MAX) {
    *parameter = sub;
    return hashSize == 0;
  }
  if (sub < 200 || sub > 299) return false;
  *subAlgorithm = sub;
  // Only the SHA-2 family has rows by size; DSA has just its SHA-256 row.
  if (sub != QUIL_ALGO_SHA2 && sub != QUIL_ALGO_SHAng) return hashSize == 0;
  // The DSA row holds kDlp in its parameter column, so the size is checked but not passed on; a
  // parameter of 32 would find nothing.
  if (algorithm == QUIL_ALGO_DSA) return hashSize == 0 || hashSize == 32;
  // Size 0 is let through and leaves the choice to the lookup, which for RSA takes the SHA-256
  // row.
  if (hashSize != 0 && hashSize != 32 && hashSize != 48 && hashSize != 64) return false;
  *parameter = hashSize;
  return true;
}

// Answers whether a row exists, not which one; bad arguments count as no. 3DES with CFB gives
// FALSE_WORD, and mode 0 asks about the algorithm alone.
int32_t checkAlgoID(int32_t algorithm, int32_t mode) noexcept {
  if (mode < 0 || mode > QUIL_MODE_GCM) return FALSE_WORD;
  return algorithmToOID(algorithm, mode, 0) != nullptr ? TRUE_WORD : FALSE_WORD;
}

}  // namespace qv

// OpenPGP algorithm numbers both ways and the S2K specifier reader, one line per case.
#include "encodings/algoid.h"
#include "encodings_test_util.h"

namespace qvtest {
namespace {

// Table-driven checks of the mapping between OpenPGP algorithm numbers and the library's own
// identifiers, and of the S2K specifier reader. The class passed with a number decides its
// meaning, and the key or hash size tells apart variants that share one identifier, so both travel
// with the algorithm in either direction. The mapping functions are called directly, while
// readPgpAlgo and readPgpS2K take their input from memory streams. Output variables start at -1 in
// the tables, so refused input must still set them to 0.
TEST(PgpAlgoMap, ToOurs) {
  struct Case {
    int32_t pgpAlgo, pgpClass, status, algorithm, parameter;
  };
  // One number means different things by class: 9 is AES-256 as a cipher and SHA-384 as a hash.
  // The keyed cipher class also reports the key size in bytes, where the plain cipher class leaves
  // 0. A number without a mapping in its class, such as 16 for signatures, is not available,
  // whereas 256, which no single byte can hold, and classes 0 and 6 are internal errors.
  const Case cases[] = {
      {9, qv::PGP_CLASS_KEYED_CIPHER, 0, QUIL_ALGO_AES, 32},
      {8, qv::PGP_CLASS_KEYED_CIPHER, 0, QUIL_ALGO_AES, 24},
      {7, qv::PGP_CLASS_KEYED_CIPHER, 0, QUIL_ALGO_AES, 16},
      {9, qv::PGP_CLASS_CIPHER, 0, QUIL_ALGO_AES, 0},
      {2, qv::PGP_CLASS_CIPHER, 0, QUIL_ALGO_3DES, 0},
      {1, qv::PGP_CLASS_CIPHER, 0, QUIL_ALGO_IDEA, 0},
      {16, qv::PGP_CLASS_ENCRYPTION, 0, QUIL_ALGO_ELGAMAL, 0},
      {17, qv::PGP_CLASS_SIGNATURE, 0, QUIL_ALGO_DSA, 0},
      {3, qv::PGP_CLASS_SIGNATURE, 0, QUIL_ALGO_RSA, 0},
      {8, qv::PGP_CLASS_HASH, 0, QUIL_ALGO_SHA2, 32},
      {9, qv::PGP_CLASS_HASH, 0, QUIL_ALGO_SHA2, 48},
      {10, qv::PGP_CLASS_HASH, 0, QUIL_ALGO_SHA2, 64},
      {2, qv::PGP_CLASS_HASH, 0, QUIL_ALGO_SHA1, 0},
      {16, qv::PGP_CLASS_SIGNATURE, QUIL_ERROR_NOTAVAIL, 0, 0},
      {0, qv::PGP_CLASS_CIPHER, QUIL_ERROR_NOTAVAIL, 0, 0},
      {0, qv::PGP_CLASS_HASH, QUIL_ERROR_NOTAVAIL, 0, 0},
      {11, qv::PGP_CLASS_HASH, QUIL_ERROR_NOTAVAIL, 0, 0},
      {256, qv::PGP_CLASS_HASH, QUIL_ERROR_INTERNAL, 0, 0},
      {1, 0, QUIL_ERROR_INTERNAL, 0, 0},
      {1, 6, QUIL_ERROR_INTERNAL, 0, 0},
  };
  for (const Case& c : cases) {
    int32_t algorithm = -1, parameter = -1;
    EXPECT_EQ(qv::pgpToQuilvaneAlgo(c.pgpAlgo, c.pgpClass, &algorithm, &parameter), c.status)
        << c.pgpAlgo << "/" << c.pgpClass;
    EXPECT_EQ(algorithm, c.algorithm) << c.pgpAlgo << "/" << c.pgpClass;
    EXPECT_EQ(parameter, c.parameter) << c.pgpAlgo << "/" << c.pgpClass;
  }
}

TEST(PgpAlgoMap, FromOursBySize) {
  struct Case {
    int32_t algorithm, size, status, pgpAlgo;
  };
  // AES and SHA-2 need a size to pick the number, so 0 is refused for them. For 3DES the rule is
  // reversed: it maps with size 0, and even its real key size of 24 is refused.
  const Case cases[] = {
      {QUIL_ALGO_AES, 16, 0, 7},       {QUIL_ALGO_AES, 24, 0, 8},
      {QUIL_ALGO_AES, 32, 0, 9},       {QUIL_ALGO_AES, 0, QUIL_ERROR_NOTAVAIL, 0},
      {QUIL_ALGO_AES, 20, QUIL_ERROR_NOTAVAIL, 0},
      {QUIL_ALGO_SHA2, 32, 0, 8},      {QUIL_ALGO_SHA2, 48, 0, 9},
      {QUIL_ALGO_SHA2, 64, 0, 10},     {QUIL_ALGO_SHA2, 0, QUIL_ERROR_NOTAVAIL, 0},
      {QUIL_ALGO_3DES, 0, 0, 2},       {QUIL_ALGO_CAST, 0, 0, 3},
      {QUIL_ALGO_IDEA, 0, 0, 1},       {QUIL_ALGO_RSA, 0, 0, 1},
      {QUIL_ALGO_ELGAMAL, 0, 0, 16},   {QUIL_ALGO_DSA, 0, 0, 17},
      {QUIL_ALGO_MD5, 0, 0, 1},        {QUIL_ALGO_SHA1, 0, 0, 2},
      {QUIL_ALGO_3DES, 24, QUIL_ERROR_NOTAVAIL, 0},
      {QUIL_ALGO_HMAC_SHA1, 0, QUIL_ERROR_NOTAVAIL, 0},
      {0, 0, QUIL_ERROR_INTERNAL, 0},  {QUIL_ALGO_AES, -1, QUIL_ERROR_INTERNAL, 0},
  };
  for (const Case& c : cases) {
    int32_t pgpAlgo = -1;
    EXPECT_EQ(qv::quilvaneToPgpAlgo(c.algorithm, c.size, &pgpAlgo), c.status)
        << c.algorithm << "/" << c.size;
    EXPECT_EQ(pgpAlgo, c.pgpAlgo) << c.algorithm << "/" << c.size;
  }
  // Every mapped ID reads back as what it was made from.
  for (const int32_t size : {16, 24, 32}) {
    int32_t pgpAlgo = 0, algorithm = 0, parameter = 0;
    ASSERT_EQ(qv::quilvaneToPgpAlgo(QUIL_ALGO_AES, size, &pgpAlgo), qv::QUIL_OK);
    // The number goes through a one-byte stream, so this covers the stream reader as well as the
    // mapping.
    ReadStream in(Bytes{static_cast<uint8_t>(pgpAlgo)});
    ASSERT_EQ(qv::readPgpAlgo(in.get(), &algorithm, &parameter, qv::PGP_CLASS_KEYED_CIPHER),
              qv::QUIL_OK);
    EXPECT_EQ(parameter, size);
  }
}

TEST(PgpS2K, Specifiers) {
  struct Case {
    const char* name;
    const char* data;
    int32_t status, hashAlgorithm, hashParameter, saltLength, iterations;
  };
  // The data holds a type byte, a hash byte, then for types 1 and 3 an 8-byte salt, and for type 3
  // a count byte. The expected iterations are 16 plus the low four bits, shifted left by the high
  // four: 0x60 gives 16 << 6 = 1024, 0xD1 gives 17 << 13 = 139264, and 0xFF gives 31 << 15 =
  // 1015808. Cut-off input is an underflow, and the hash and salt length read before the cut come
  // back as 0.
  const Case cases[] = {
      {"simple SHA-1", "0002", 0, QUIL_ALGO_SHA1, 0, 0, 0},
      {"salted SHA-256", "0108 0102030405060708", 0, QUIL_ALGO_SHA2, 32, 8, 0},
      {"iterated, count 0x60", "0302 0102030405060708 60", 0, QUIL_ALGO_SHA1, 0, 8, 1024},
      {"iterated, count 0xD0", "0302 0102030405060708 D0", 0, QUIL_ALGO_SHA1, 0, 8, 131072},
      {"iterated, count 0xD1", "0302 0102030405060708 D1", 0, QUIL_ALGO_SHA1, 0, 8, 139264},
      {"iterated, count 0xFF", "030A 0102030405060708 FF", 0, QUIL_ALGO_SHA2, 64, 8, 1015808},
      {"iterated, count 0x00", "0309 0102030405060708 00", 0, QUIL_ALGO_SHA2, 48, 8, 16},
      {"type 2", "0202 0102030405060708", QUIL_ERROR_BADDATA, 0, 0, 0, 0},
      {"type 101", "6502", QUIL_ERROR_BADDATA, 0, 0, 0, 0},
      {"unknown hash", "0303 0102030405060708 60", QUIL_ERROR_NOTAVAIL, 0, 0, 0, 0},
      {"hash 0", "0000", QUIL_ERROR_NOTAVAIL, 0, 0, 0, 0},
      {"salt cut short", "0302 01020304", QUIL_ERROR_UNDERFLOW, 0, 0, 0, 0},
      {"count missing", "0302 0102030405060708", QUIL_ERROR_UNDERFLOW, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ReadStream in(hex(c.data));
    uint8_t salt[16];
    int32_t hashAlgorithm = -1, hashParameter = -1, saltLength = -1, iterations = -1;
    EXPECT_EQ(qv::readPgpS2K(in.get(), &hashAlgorithm, &hashParameter, salt, sizeof(salt),
                             &saltLength, &iterations),
              c.status)
        << c.name;
    EXPECT_EQ(hashAlgorithm, c.hashAlgorithm) << c.name;
    EXPECT_EQ(hashParameter, c.hashParameter) << c.name;
    EXPECT_EQ(saltLength, c.saltLength) << c.name;
    EXPECT_EQ(iterations, c.iterations) << c.name;
    if (c.status == 0) {
      // A successful read must use up the whole specifier; in a real packet, whatever follows
      // starts at this point.
      EXPECT_EQ(qv::sMemDataLeft(in.get()), 0) << c.name;
    }
  }
}

}  // namespace
}  // namespace qvtest

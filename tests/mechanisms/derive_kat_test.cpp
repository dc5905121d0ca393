// The derivations against known answers: RFC vectors and outputs the openssl command line
// computed (data/derive_vectors.txt, made by data/make_derive_vectors.sh).
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>

#include "mech_test_support.h"

namespace qv::mechtest {
namespace {

TEST(DeriveVectors, OpensslComputedOutputsMatch) {
  const auto rows = readDeriveVectors();
  // A lower bound on the rows, since the loop below would pass without checking anything if the
  // file were empty or cut short.
  ASSERT_GE(rows.size(), 20u);
  for (const auto& v : rows) {
    SCOPED_TRACE(v.name);
    const DeriveFn fn = deriveFunction(v.mechanism);
    // This has to stop the test, because the next statement calls through the pointer.
    ASSERT_NE(fn, nullptr);
    // The length asked for is the length of the stored output, so a row also fixes how many bytes
    // the derivation must give.
    const auto call = callDerive(fn, static_cast<int32_t>(v.output.size()), v.input, v.hashAlgo,
                                 v.hashParam, v.salt, v.iterations);
    EXPECT_EQ(call.status, QUIL_OK);
    EXPECT_EQ(toHex(call.output), toHex(v.output));
  }
}

// Password and salt are std::string so that they carry their own length: the embedded NUL case
// builds them with explicit sizes 9 and 5, where a plain literal would end at the NUL.
struct Pbkdf2Case {
  const char* source;
  int32_t prf;
  std::string password, salt;
  int32_t iterations;
  const char* expected;
};

TEST(DeriveVectors, PublishedPbkdf2Vectors) {
  const Pbkdf2Case cases[] = {
      {"RFC 6070 c=1", 301, "password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"RFC 6070 c=2", 301, "password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"RFC 6070 c=4096", 301, "password", "salt", 4096,
       "4b007901b765489abead49d926f721d065a429c1"},
      {"RFC 6070 25 bytes", 301, "passwordPASSWORDpassword",
       "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {"RFC 6070 embedded NUL", 301, std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
       "56fa6aa75548099dcc37d7f03425e0c3"},
      {"RFC 7914 c=1", 303, "passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"RFC 7914 c=80000", 303, "Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // The expected hex also sets the output length. The 25-byte case has 50 digits and needs two
    // SHA-1 blocks, 20 bytes from the first and 5 from the second, so it checks the block counter
    // and the cut of the last block.
    const Bytes expected = fromHex(c.expected);
    const auto call = callDerive(derivePBKDF2, static_cast<int32_t>(expected.size()),
                                 text(c.password), c.prf, 0, text(c.salt), c.iterations);
    EXPECT_EQ(call.status, QUIL_OK);
    EXPECT_EQ(toHex(call.output), c.expected);
  }
}

// The TLS 1.2 PRF vectors published for the IETF TLS working group ("test label").
TEST(DeriveVectors, PublishedTls12PrfVectors) {
  // hashParam is the SHA-2 output size in bytes, with 0 standing for the default of 32. The
  // expected strings differ in length as well, and each sets the length its case requests.
  struct Case {
    int32_t hashParam;
    const char *secret, *seed, *expected;
  } cases[] = {
      {0, "9bbe436ba940f017b17652849a71db35", "a0ba9f936cda311827a6f796ffd5198c",
       "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e"
       "14baf9af0fa022f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5"
       "a72e5a5110fff70187347b66"},
      {48, "b80b733d6ceefcdc71566ea48e5567df", "cd665cf6a8447dd6ff8b27555edb7465",
       "7b0c18e9ced410ed1804f2cfa34a336a1c14dffb4900bb5fd7942107e81c83cde9ca0faa60be9fe34f82b123"
       "3c9146a0e534cb400fed2700884f9dc236f80edd8bfa961144c9e8d792eca722a7b32fc3d416d473ebc2c5fd"
       "4abfdad05d9184259b5bf8cd4d90fa0d31e2dec479e4f1a26066f2eea9a69236a3e52655c9e9aee691c8f3a2"
       "6854308d5eaa3be85e0990703d73e56f"},
      {64, "b0323523c1853599584d88568bbb05eb", "d4640e12e4bcdbfb437f03e6ae418ee5",
       "1261f588c798c5c201ff036e7a9cb5edcd7fe3f94c669a122a4638d7d508b283042df6789875c7147e906d86"
       "8bc75c45e20eb40c1cf4a1713b27371f68432592f7dc8ea8ef223e12ea8507841311bf68653d0cfc4056d811"
       "f025c45ddfa6e6fec702f054b409d6f28dd0a3233e498da41a3e75c5630eedbe22fe254e33a1b0e9f6b98266"
       "75bec7d01a845658dc9c397545401d40b9f46c7a400ee1b8f81ca0a60d1a397a1028bff5d2ef5066126842fb"
       "8da4197632bdb54ff6633f86bbc836e640d4d898"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hashParam);
    // deriveTLS12 has no argument for a label, so the caller joins label and seed, label first,
    // and passes them as the salt. Here that is 10 + 16 = 26 bytes.
    Bytes seed = text("test label");
    const Bytes random = fromHex(c.seed);
    seed.insert(seed.end(), random.begin(), random.end());
    const Bytes expected = fromHex(c.expected);
    // The PRF has no iteration count of its own; the shared record still carries one, and 1 is
    // passed.
    const auto call = callDerive(deriveTLS12, static_cast<int32_t>(expected.size()),
                                 fromHex(c.secret), QUIL_ALGO_SHA2, c.hashParam, seed, 1);
    EXPECT_EQ(call.status, QUIL_OK);
    EXPECT_EQ(toHex(call.output), c.expected);
  }
}

// RFC 4231 test cases 2 and 6: a short key, and a 131-byte key that is hashed first with the
// hash's own block size.
TEST(Hmac, Rfc4231Vectors) {
  // 131 bytes is longer than both block sizes in use, 64 for SHA-256 and 128 for SHA-384 and
  // SHA-512, so the key is hashed first in each case that uses it.
  const Bytes key6(131, 0xAA);
  const Bytes data6 = text("Test Using Larger Than Block-Size Key - Hash Key First");
  struct Case {
    int32_t hashParam;
    Bytes key, data;
    const char* expected;
  } cases[] = {
      {64, text("Jefe"), text("what do ya want for nothing?"),
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f6"
       "5f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {32, key6, data6, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {48, key6, data6,
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df1"
       "63f44952"},
      {64, key6, data6,
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd221"
       "5d6a1e5295e64f73f63f0aec8b915a985d786598"},
  };
  for (const auto& c : cases) {
    // The expected MAC names the case, because hashParam 64 occurs twice.
    SCOPED_TRACE(c.expected);
    HashSelection hash;
    // selectHash fills in the hash that hmacInit works from, so it must succeed first; its
    // hashSize also decides below how much of the MAC is compared.
    ASSERT_EQ(selectHash(QUIL_ALGO_SHA2, c.hashParam, &hash), QUIL_OK);
    HmacKey hmac;
    ASSERT_EQ(hmacInit(&hmac, hash, c.key.data(), static_cast<int32_t>(c.key.size())), QUIL_OK);
    // Room for the largest MAC, that of SHA-512.
    uint8_t mac[64];
    // The message in two pieces, as PBKDF2 and P_hash pass it.
    ASSERT_EQ(hmacCompute(&hmac, c.data.data(), 10, c.data.data() + 10,
                          static_cast<int32_t>(c.data.size()) - 10, mac),
              QUIL_OK);
    // Only hashSize bytes count: with SHA-256 the last 32 of the 64 are not looked at.
    EXPECT_EQ(toHex(mac, static_cast<size_t>(hash.hashSize)), c.expected);
    hmacWipe(&hmac);
  }
}

// A pair that is not offered must be refused, never replaced by a near one: SHA-2 with size 20
// does not fall back to 32, and SHA-1 does not ignore a size of 32. An HMAC algorithm is not
// accepted in place of its hash either. After a refusal both sizes must read 0, so a caller cannot
// go on with a half-filled selection.
TEST(HashSelection, OnlyThePairAskedFor) {
  struct Case {
    int32_t algo, param, status, size, block;
  } cases[] = {
      {QUIL_ALGO_MD5, 0, QUIL_OK, 16, 64},      {QUIL_ALGO_SHA1, 0, QUIL_OK, 20, 64},
      {QUIL_ALGO_SHA2, 0, QUIL_OK, 32, 64},     {QUIL_ALGO_SHA2, 32, QUIL_OK, 32, 64},
      {QUIL_ALGO_SHA2, 48, QUIL_OK, 48, 128},   {QUIL_ALGO_SHA2, 64, QUIL_OK, 64, 128},
      {QUIL_ALGO_SHA2, 20, QUIL_ERROR_NOTAVAIL, 0, 0},
      {QUIL_ALGO_SHA1, 32, QUIL_ERROR_NOTAVAIL, 0, 0},
      {QUIL_ALGO_SHAng, 0, QUIL_ERROR_NOTAVAIL, 0, 0},
      {QUIL_ALGO_HMAC_SHA1, 0, QUIL_ERROR_NOTAVAIL, 0, 0},
      {QUIL_USE_DEFAULT, 0, QUIL_ERROR_NOTAVAIL, 0, 0},
  };
  for (const auto& c : cases) {
    // Sizes stay below 100, so the last two digits are the parameter: 20548 is algorithm 205 with
    // 48.
    SCOPED_TRACE(c.algo * 100 + c.param);
    HashSelection hash;
    EXPECT_EQ(selectHash(c.algo, c.param, &hash), c.status);
    EXPECT_EQ(hash.hashSize, c.size);
    EXPECT_EQ(hash.blockSize, c.block);
  }
}

// Limits at function level: each line one request, its status; a failing request leaves the
// output zeroed.
TEST(DeriveLimits, TableOfRequests) {
  const Bytes pw = text("password"), salt16(16, 0x5A), salt8(8, 0x5A), seed13(13, 0x11);
  const Bytes secret48(48, 0x42), seed64(64, 0x24);
  // Most limits come as a pair, the last accepted value and the first refused one, so a change to
  // a bound breaks one of the two. PBKDF2 stops at 49 hash blocks: 980 bytes with SHA-1, 3136 with
  // SHA-512. TLS stops at 784, which is 49 MD5 outputs of 16 bytes. The PGP count is kept in units
  // of 64 bytes: OpenPGP's largest coded count is 65011712 bytes, or 1015808 units, and the table
  // asks for one more.
  struct Case {
    const char* what;
    DeriveFn fn;
    int32_t outLength;
    Bytes input;
    int32_t hashAlgo, hashParam;
    Bytes salt;
    int32_t iterations, status;
  } cases[] = {
      {"pbkdf2 3-byte salt", derivePBKDF2, 20, pw, 301, 0, Bytes(3, 1), 1, QUIL_ERROR_INTERNAL},
      {"pbkdf2 4-byte salt", derivePBKDF2, 20, pw, 301, 0, Bytes(4, 1), 1, QUIL_OK},
      {"pbkdf2 plain hash as PRF", derivePBKDF2, 20, pw, 203, 0, salt16, 1, QUIL_ERROR_NOTAVAIL},
      {"pbkdf2 HMAC-SHAng", derivePBKDF2, 20, pw, 304, 0, salt16, 1, QUIL_ERROR_NOTAVAIL},
      {"pbkdf2 HMAC-SHA2/20", derivePBKDF2, 20, pw, 303, 20, salt16, 1, QUIL_ERROR_NOTAVAIL},
      {"pbkdf2 49 SHA-1 blocks", derivePBKDF2, 49 * 20, pw, 301, 0, salt16, 1, QUIL_OK},
      {"pbkdf2 one byte more", derivePBKDF2, 49 * 20 + 1, pw, 301, 0, salt16, 1,
       QUIL_ERROR_INTERNAL},
      {"pbkdf2 49 SHA-512 blocks", derivePBKDF2, 49 * 64, pw, 303, 64, salt16, 1, QUIL_OK},
      {"pbkdf2 100000 iterations", derivePBKDF2, 20, pw, 301, 0, salt16, 100000, QUIL_OK},
      {"pbkdf2 100001 iterations", derivePBKDF2, 20, pw, 301, 0, salt16, 100001,
       QUIL_ERROR_INTERNAL},
      {"pbkdf2 RFC 6070 16777216", derivePBKDF2, 20, pw, 301, 0, text("salt"), 16777216,
       QUIL_ERROR_INTERNAL},
      {"pbkdf2 0 iterations", derivePBKDF2, 20, pw, 301, 0, salt16, 0, QUIL_ERROR_INTERNAL},
      {"pbkdf2 empty password", derivePBKDF2, 20, Bytes{}, 301, 0, salt16, 1,
       QUIL_ERROR_INTERNAL},
      {"tls 12-byte label+seed", deriveTLS, 48, secret48, QUIL_USE_DEFAULT, 0, Bytes(12, 1), 1,
       QUIL_ERROR_INTERNAL},
      {"tls 13-byte label+seed", deriveTLS, 48, secret48, QUIL_USE_DEFAULT, 0, seed13, 1,
       QUIL_OK},
      {"tls 784 bytes", deriveTLS, 784, secret48, QUIL_USE_DEFAULT, 0, seed64, 1, QUIL_OK},
      {"tls 785 bytes", deriveTLS, 785, secret48, QUIL_USE_DEFAULT, 0, seed64, 1,
       QUIL_ERROR_INTERNAL},
      {"tls 513-byte seed", deriveTLS, 48, secret48, QUIL_USE_DEFAULT, 0, Bytes(513, 1), 1,
       QUIL_ERROR_INTERNAL},
      {"tls12 12-byte label+seed", deriveTLS12, 48, secret48, 205, 0, Bytes(12, 1), 1,
       QUIL_ERROR_INTERNAL},
      {"tls12 49 SHA-256 blocks", deriveTLS12, 49 * 32, secret48, 205, 0, seed64, 1, QUIL_OK},
      {"tls12 one byte more", deriveTLS12, 49 * 32 + 1, secret48, 205, 0, seed64, 1,
       QUIL_ERROR_INTERNAL},
      {"tls12 SHAng", deriveTLS12, 48, secret48, 206, 0, seed64, 1, QUIL_ERROR_NOTAVAIL},
      {"tls12 SHA-2/20", deriveTLS12, 48, secret48, 205, 20, seed64, 1, QUIL_ERROR_NOTAVAIL},
      {"ssl 256 bytes", deriveSSL, 256, secret48, QUIL_USE_DEFAULT, 0, seed64, 1, QUIL_OK},
      {"ssl 257 bytes", deriveSSL, 257, secret48, QUIL_USE_DEFAULT, 0, seed64, 1,
       QUIL_ERROR_INTERNAL},
      {"pgp kept count above the largest coded", derivePGP, 20, pw, 203, 0, salt8, 1015809,
       QUIL_ERROR_INTERNAL},
      {"pgp output of two SHA-1s", derivePGP, 40, pw, 203, 0, salt8, 1, QUIL_ERROR_INTERNAL},
      {"pgp output 39", derivePGP, 39, pw, 203, 0, salt8, 1, QUIL_OK},
      {"pgp 7-byte salt", derivePGP, 20, pw, 203, 0, Bytes(7, 1), 1, QUIL_ERROR_INTERNAL},
      {"pgp 1-byte password", derivePGP, 20, Bytes(1, 'p'), 203, 0, salt8, 1,
       QUIL_ERROR_INTERNAL},
      {"pgp SHAng", derivePGP, 20, pw, 206, 0, salt8, 1, QUIL_ERROR_NOTAVAIL},
      {"cmp 100001 iterations", deriveCMP, 20, pw, 203, 0, salt16, 100001, QUIL_ERROR_INTERNAL},
      {"cmp output above the hash", deriveCMP, 21, pw, 203, 0, salt16, 1, QUIL_ERROR_INTERNAL},
      {"cmp SHA-2/48", deriveCMP, 48, pw, 205, 48, salt16, 3, QUIL_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto call = callDerive(c.fn, c.outLength, c.input, c.hashAlgo, c.hashParam, c.salt,
                                 c.iterations);
    EXPECT_EQ(call.status, c.status);
    // Checks both directions at once: a refused request must leave only zeros, and an accepted one
    // must have written something.
    EXPECT_EQ(allZero(call.output), c.status != QUIL_OK);
  }
}

// TLS 1.0 with secrets of every length from 1 to 40 (odd lengths share the middle byte) against
// libcrypto's TLS1-PRF, in process.
TEST(DeriveVectors, Tls1EveryShortSecretLength) {
  // Label and seed in one string, as deriveTLS expects them. The same bytes go to libcrypto as its
  // seed, so neither side adds a label.
  const Bytes seed = text("key expansion0123456789abcdef");
  // The TLS 1.0 PRF splits the secret into halves of (length + 1) / 2 bytes. Length 5 gives bytes
  // 0 to 2 and 2 to 4, both holding byte 2; at length 1 both halves are the same single byte.
  for (int32_t length = 1; length <= 40; length++) {
    SCOPED_TRACE(length);
    Bytes secret(static_cast<size_t>(length));
    // 37 is odd, so the values stay distinct over 40 bytes even after the cast drops the high bits
    // (i = 7 gives 260, stored as 4). A half that starts one byte off therefore holds different
    // bytes and shows in the output.
    for (int32_t i = 0; i < length; i++) secret[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 37 + 1);
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    ASSERT_NE(kdf, nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The entries point at secret and seed and copy nothing, so both must outlive the derive call.
    // The constructors take non-const pointers, hence the casts; a size of 0 lets libcrypto
    // measure the string, and the end entry closes the list.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("MD5-SHA1"), 0),
        OSSL_PARAM_construct_octet_string("secret", secret.data(), secret.size()),
        OSSL_PARAM_construct_octet_string("seed", const_cast<uint8_t*>(seed.data()), seed.size()),
        OSSL_PARAM_construct_end()};
    // 77 is a multiple of neither 16 nor 20, so the last MD5 block (13 bytes used) and the last
    // SHA-1 block (17 used) are both cut short.
    Bytes expected(77);
    ASSERT_EQ(EVP_KDF_derive(ctx, expected.data(), expected.size(), params), 1);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    const auto call = callDerive(deriveTLS, 77, secret, QUIL_USE_DEFAULT, 0, seed, 1);
    EXPECT_EQ(call.status, QUIL_OK);
    EXPECT_EQ(toHex(call.output), toHex(expected));
  }
}

// A large count (0x20000 * 64 bytes) with a 2-byte password: 838861 units, hashed a block at a
// time, must equal the plain byte stream.
TEST(DerivePgp, HighestKeptCountWithShortPassword) {
  // Salt and password make a unit of 8 + 2 = 10 bytes. 8388608 is not a multiple of 10: after
  // 838860 whole units 8 bytes remain, so the last unit is the salt without the password.
  const Bytes pw = text("pw"), salt = fromHex("0102030405060708");
  const auto call = callDerive(derivePGP, 20, pw, QUIL_ALGO_SHA1, 0, salt, 0x20000);
  ASSERT_EQ(call.status, QUIL_OK);
  // Independently: SHA-1 over the same 8388608 bytes through libcrypto's EVP interface.
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestInit_ex(md, EVP_sha1(), nullptr), 1);
  // The iterated S2K hashes the salt before the password, the reverse of the order deriveCMP uses.
  Bytes unit = salt;
  unit.insert(unit.end(), pw.begin(), pw.end());
  Bytes chunk;
  // 4096 whole units make 40960 bytes, which keeps the number of update calls small without
  // changing the stream.
  for (int i = 0; i < 4096; i++) chunk.insert(chunk.end(), unit.begin(), unit.end());
  size_t remaining = 0x20000 * 64;
  size_t offset = 0;  // where in the unit pattern the next byte falls
  while (remaining > 0) {
    // The last piece is shorter: 204 full chunks cover 8355840 bytes and the 205th adds 32768. The
    // cut falls inside a unit, as the S2K requires, since the count is of bytes and not of units.
    const size_t n = std::min(remaining, chunk.size() - offset);
    ASSERT_EQ(EVP_DigestUpdate(md, chunk.data() + offset, n), 1);
    remaining -= n;
    offset = 0;  // the chunk is whole units, so every chunk starts at a unit
  }
  uint8_t digest[20];
  ASSERT_EQ(EVP_DigestFinal_ex(md, digest, nullptr), 1);
  EVP_MD_CTX_free(md);
  EXPECT_EQ(toHex(call.output), toHex(digest, 20));
}

// Both self-tests get a null first argument and a zeroed record, so they have to bring their own
// inputs and must not read through either one.
TEST(SelfTests, DeriveAndKdfSelfTestsPass) {
  MechanismDeriveInfo derive{};
  EXPECT_EQ(deriveSelftest(nullptr, &derive), QUIL_OK);
  MechanismKdfInfo kdf{};
  EXPECT_EQ(kdfSelftest(nullptr, &kdf), QUIL_OK);
}

// Pins the order of the first hash, password and then salt. Later iterations hash the previous
// result, so a swap here would alter every longer derivation too. Asking for all 20 bytes compares
// the whole digest.
TEST(DeriveCmp, OneIterationIsOneHashOfPasswordAndSalt) {
  const Bytes pw = text("secret"), salt = text("salty");
  Bytes joined = pw;
  joined.insert(joined.end(), salt.begin(), salt.end());
  uint8_t digest[20];
  ASSERT_EQ(EVP_Digest(joined.data(), joined.size(), digest, nullptr, EVP_sha1(), nullptr), 1);
  const auto call = callDerive(deriveCMP, 20, pw, QUIL_ALGO_SHA1, 0, salt, 1);
  EXPECT_EQ(call.status, QUIL_OK);
  EXPECT_EQ(toHex(call.output), toHex(digest, 20));
}

}  // namespace
}  // namespace qv::mechtest

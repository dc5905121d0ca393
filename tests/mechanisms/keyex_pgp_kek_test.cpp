// The OpenPGP password packet: the S2K count stated exactly, our packet as gpg lists it, and
// malformed packets refused.
#include "encodings/algoid.h"
#include "mechanisms/keyex_records.h"
#include "pkcs1_wrap_support.h"
#include "streams/stream.h"

namespace qv::mechtest {
namespace {

// The count byte holds a 4-bit mantissa and a 4-bit shift, and iterations are counted in units of
// 64 bytes. For 100 the byte is 0x29: (16 + 9) << 2 = 100. The table covers both ends of the
// range, 16 at 0x00 and 31 << 15 = 1015808 at 0xFF.
TEST(PgpCountByte, StatesTheCountExactly) {
  const std::pair<int32_t, int32_t> exact[] = {{16, 0x00},     {31, 0x0F},     {32, 0x10},
                                               {48, 0x18},     {100, 0x29},    {1024, 0x60},
                                               {65536, 0xC0},  {524288, 0xF0}, {1015808, 0xFF}};
  for (const auto& [iterations, expected] : exact) {
    SCOPED_TRACE(iterations);
    int32_t countByte = -1;
    EXPECT_EQ(pgpCountByte(iterations, &countByte), QUIL_OK);
    EXPECT_EQ(countByte, expected);
    // RFC 4880 3.7.1.3 read back: (16 + (c & 15)) << ((c >> 4) + 6), divided by 64.
    EXPECT_EQ((16 + (countByte & 15)) << (countByte >> 4), iterations);
  }
  // Values with no exact byte are refused and not rounded. 15 is below the minimum, 33 falls
  // between the even values representable from 32 to 62, and 1015809 is one above the maximum.
  for (const int32_t iterations : {0, 15, 33, 1048576, 1015809, 2031616}) {
    SCOPED_TRACE(iterations);
    int32_t countByte = -1;
    EXPECT_EQ(pgpCountByte(iterations, &countByte), QUIL_ERROR_INTERNAL);
  }
}

// Writes in a single pass into 64 bytes, ample for the 15-byte packet, then trims the result to
// what was written. A writer that refuses before its first byte thus gives an empty result, which
// the refusal tests rely on.
Bytes writePacket(int32_t kek, const Bytes& wrapped, int32_t* status) {
  Bytes out(64);
  Stream stream;
  sMemOpen(&stream, out.data(), 64);
  *status = writePgpKek(&stream, kek, wrapped.empty() ? nullptr : wrapped.data(),
                        static_cast<int32_t>(wrapped.size()));
  out.resize(static_cast<size_t>(stell(&stream)));
  (void)sMemDisconnect(&stream);
  return out;
}
int32_t readPacket(const Bytes& packet, QueryInfo* query) {
  Stream stream;
  sMemConnect(&stream, packet.data(), static_cast<int32_t>(packet.size()));
  const int32_t status = readPgpKek(&stream, query);
  (void)sMemDisconnect(&stream);
  return status;
}

class PgpKek : public Pkcs1Library {
 protected:
  // The context starts without a key, and the S2K derivation supplies a 16-byte one. The check is
  // an EXPECT because gtest's ASSERT macros can't be used in a function that returns a value.
  static int32_t s2kKek(int32_t hash, int32_t iterations, const Bytes& salt) {
    const int32_t kek = secretContext(QUIL_ALGO_AES, QUIL_MODE_CFB, {});
    EXPECT_EQ(pgpPasswordToKey(kek, 16, "pass phrase", 11, hash, 0, salt.data(),
                               static_cast<int32_t>(salt.size()), iterations),
              QUIL_OK);
    return kek;
  }
};

TEST_F(PgpKek, GpgListsOurPacket) {
  const Bytes salt = fromHex("a1b2c3d4e5f60718");
  // gpg shows the number of bytes hashed, which is 64 times our iterations: 48 * 64 = 3072 and
  // 1024 * 64 = 65536.
  for (const auto& [iterations, count] : {std::pair{48, 3072}, std::pair{1024, 65536}}) {
    SCOPED_TRACE(iterations);
    int32_t status = -1;
    const Bytes packet = writePacket(s2kKek(QUIL_ALGO_SHA1, iterations, salt), {}, &status);
    ASSERT_EQ(status, QUIL_OK);
    // Two header bytes, then version, cipher, S2K type, hash, 8 bytes of salt and the count byte:
    // 2 + 4 + 8 + 1 = 15.
    ASSERT_EQ(packet.size(), 15u);
    const std::string path = rsatest::tempPath("skesk.pgp");
    rsatest::writeFile(path, packet);
    const std::string listing = rsatest::run("gpg --homedir /tmp --batch --list-packets " + path +
                                             " 2>&1");
    std::remove(path.c_str());
    // In OpenPGP numbering cipher 7 is AES-128 and, in the next check, hash 2 is SHA-1 and S2K
    // type 3 is iterated and salted.
    EXPECT_NE(listing.find("symkey enc packet: version 4, cipher 7"), std::string::npos)
        << listing;
    EXPECT_NE(listing.find("s2k 3, hash 2"), std::string::npos) << listing;
    EXPECT_NE(listing.find("salt A1B2C3D4E5F60718, count " + std::to_string(count)),
              std::string::npos)
        << listing;
    QueryInfo query;
    ASSERT_EQ(readPacket(packet, &query), QUIL_OK);
    EXPECT_EQ(query.version, 4);
    EXPECT_EQ(query.keyAlgo, QUIL_ALGO_AES);
    EXPECT_EQ(query.keySetupAlgo, QUIL_ALGO_SHA1);
    // The reader converts the count byte back to units of 64, so it returns the value the KEK was
    // derived with and not gpg's byte count.
    EXPECT_EQ(query.keySetupIterations, iterations);
    EXPECT_EQ(toHex(query.salt, 8), toHex(salt));
    EXPECT_EQ(query.dataLength, 0);
  }
}

TEST_F(PgpKek, RefusesWhatItCannotState) {
  const Bytes salt(8, 0x11);
  int32_t status = -1;
  // 100 iterations state exactly as 0x29; 101 has no count byte.
  (void)writePacket(s2kKek(QUIL_ALGO_SHA1, 100, salt), {}, &status);
  EXPECT_EQ(status, QUIL_OK);
  (void)writePacket(s2kKek(QUIL_ALGO_SHA1, 101, salt), {}, &status);
  // The derivation itself accepted 101, as s2kKek checks, so the refusal comes from writing. From
  // 64 to 124 the representable values are multiples of 4.
  EXPECT_EQ(status, QUIL_ERROR_INTERNAL);
  // A PBKDF2 KEK is no S2K.
  const int32_t pbkdf2 = secretContext(QUIL_ALGO_AES, QUIL_MODE_CFB, {});
  EXPECT_EQ(quilSetAttribute(pbkdf2, QUIL_ATTR_CTX_KEYSIZE, 16), QUIL_OK);
  EXPECT_EQ(quilSetAttribute(pbkdf2, QUIL_ATTR_CTX_KEYING_ALGO, QUIL_ALGO_HMAC_SHA1), QUIL_OK);
  EXPECT_EQ(quilSetAttribute(pbkdf2, QUIL_ATTR_CTX_KEYING_ITERATIONS, 1024), QUIL_OK);
  EXPECT_EQ(quilSetAttributeString(pbkdf2, QUIL_ATTR_CTX_KEYING_SALT, salt.data(), 8), QUIL_OK);
  // The password goes in last, after the key size, algorithm, iterations and salt that the
  // derivation depends on.
  EXPECT_EQ(quilSetAttributeString(pbkdf2, QUIL_ATTR_CTX_KEYING_VALUE, "pass phrase", 11), QUIL_OK);
  const Bytes none = writePacket(pbkdf2, {}, &status);
  EXPECT_EQ(status, QUIL_ERROR_NOTAVAIL);
  EXPECT_TRUE(none.empty());
  // A SHA-512 S2K key would be described as SHA-256 (hash 8), which no peer could match.
  const int32_t sha512 = secretContext(QUIL_ALGO_AES, QUIL_MODE_CFB, {});
  // The parameter 64 selects the SHA-2 variant by its output size in bytes. 1024 iterations have
  // an exact count byte, 0x60, so the hash alone can be the cause of the refusal.
  ASSERT_EQ(pgpPasswordToKey(sha512, 16, "pass phrase", 11, QUIL_ALGO_SHA2, 64, salt.data(), 8,
                             1024),
            QUIL_OK);
  EXPECT_TRUE(writePacket(sha512, {}, &status).empty());
  EXPECT_EQ(status, QUIL_ERROR_NOTAVAIL);
}

TEST(PgpKekRules, MalformedPacketsAreRefused) {
  const std::string body = "070302a1b2c3d4e5f6071860";
  struct Case {
    const char* name;
    std::string hex;
    int32_t expected;
  };
  // The length byte covers the version and the 12 bytes of body, hence 0x0d. A session key adds a
  // cipher byte and 16 key bytes, 13 + 17 = 0x1e. The short one is consistent at 0x10 but carries
  // just two key bytes. The cut packet promises 13 bytes and supplies 11, so it underflows.
  const Case cases[] = {
      {"sound", "c30d04" + body, QUIL_OK},
      {"old-format header", "8c0d04" + body, QUIL_OK},
      {"with a session key", "c31e04" + body + "07" + std::string(32, 'b'), QUIL_OK},
      {"version 5", "c30d05" + body, QUIL_ERROR_BADDATA},
      {"tag 1", "c10d04" + body, QUIL_ERROR_BADDATA},
      {"short session key", "c31004" + body + "07bbbb", QUIL_ERROR_BADDATA},
      {"unknown cipher", "c30d04ee0302a1b2c3d4e5f6071860", QUIL_ERROR_NOTAVAIL},
      {"body cut short", "c30d04" + body.substr(0, 20), QUIL_ERROR_UNDERFLOW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryInfo query;
    const int32_t status = readPacket(fromHex(c.hex), &query);
    EXPECT_EQ(status, c.expected);
    // The packets without a session key are 30 hex digits long, so this picks out the one that has
    // it. Its data starts after the 15 fixed bytes and includes the cipher byte.
    if (status == QUIL_OK && c.hex.size() > 32) {
      EXPECT_EQ(query.dataStart, 15);
      EXPECT_EQ(query.dataLength, 17);
    }
  }
}

}  // namespace
}  // namespace qv::mechtest

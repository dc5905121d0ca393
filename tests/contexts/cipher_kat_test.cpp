// Published known-answer vectors for the block ciphers, as data run by one test per family.
#include "ctx_test_support.h"
#include "contexts/des_kat_tables.h"

namespace qvtest {
namespace {

using qv::CapabilityInfo;
using qv::CryptFunction;

// Picks the capability's function for a mode and direction. Anything other than ECB and CBC falls
// through to CFB, so a vector for a further mode needs its own case here or it would silently run
// as CFB.
CryptFunction slotFor(const CapabilityInfo* cap, int32_t mode, bool decrypt) {
  switch (mode) {
    case QUIL_MODE_ECB:
      return decrypt ? cap->decryptFunction : cap->encryptFunction;
    case QUIL_MODE_CBC:
      return decrypt ? cap->decryptCBCFunction : cap->encryptCBCFunction;
    default:
      return decrypt ? cap->decryptCFBFunction : cap->encryptCFBFunction;
  }
}

// One vector, with its byte strings in hex. The key's length selects the key size, and a null iv
// means that none is loaded. The plaintext must be a whole number of blocks, since the test also
// feeds it one block at a time.
struct ModeVector {
  const char* name;
  // The getter rather than its result, so the capability is fetched when the test runs and not
  // while the table is being initialized.
  const CapabilityInfo* (*capability)();
  int32_t mode;
  const char* key;
  const char* iv;
  const char* plaintext;
  const char* ciphertext;
};

// 64 bytes, or four AES blocks, so the CBC and CFB rows exercise chaining from block to block and
// not just the use of the IV.
constexpr const char* kSp80038aPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
// Keys of 16, 24 and 32 bytes, each shared by the ECB, CBC and CFB rows of its size.
constexpr const char* kK128 = "2b7e151628aed2a6abf7158809cf4f3c";
constexpr const char* kK192 = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
constexpr const char* kK256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
// One AES block long; the CBC and CFB rows all start from it.
constexpr const char* kIv = "000102030405060708090a0b0c0d0e0f";
// A single block, so these rows test the bare cipher with no chaining involved.
constexpr const char* kFipsPlain = "00112233445566778899aabbccddeeff";

// FIPS 197 Appendix C, SP 800-38A F.1 (ECB), F.2 (CBC), F.3.13-F.3.18 (CFB128); RFC 2144 B.1.
const ModeVector kModeVectors[] = {
    {"FIPS197 C.1", qv::getAESCapability, QUIL_MODE_ECB, "000102030405060708090a0b0c0d0e0f",
     nullptr, kFipsPlain, "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"FIPS197 C.2", qv::getAESCapability, QUIL_MODE_ECB,
     "000102030405060708090a0b0c0d0e0f1011121314151617", nullptr, kFipsPlain,
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"FIPS197 C.3", qv::getAESCapability, QUIL_MODE_ECB,
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", nullptr, kFipsPlain,
     "8ea2b7ca516745bfeafc49904b496089"},
    {"F.1.1 ECB-AES128", qv::getAESCapability, QUIL_MODE_ECB, kK128, nullptr, kSp80038aPlain,
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {"F.1.3 ECB-AES192", qv::getAESCapability, QUIL_MODE_ECB, kK192, nullptr, kSp80038aPlain,
     "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
     "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e"},
    {"F.1.5 ECB-AES256", qv::getAESCapability, QUIL_MODE_ECB, kK256, nullptr, kSp80038aPlain,
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
    {"F.2.1 CBC-AES128", qv::getAESCapability, QUIL_MODE_CBC, kK128, kIv, kSp80038aPlain,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"F.2.3 CBC-AES192", qv::getAESCapability, QUIL_MODE_CBC, kK192, kIv, kSp80038aPlain,
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"F.2.5 CBC-AES256", qv::getAESCapability, QUIL_MODE_CBC, kK256, kIv, kSp80038aPlain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {"F.3.13 CFB128-AES128", qv::getAESCapability, QUIL_MODE_CFB, kK128, kIv, kSp80038aPlain,
     "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
     "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
    {"F.3.15 CFB128-AES192", qv::getAESCapability, QUIL_MODE_CFB, kK192, kIv, kSp80038aPlain,
     "cdc80d6fddf18cab34c25909c99a417467ce7f7f81173621961a2b70171d3d7a"
     "2e1e8a1dd59b88b1c8e60fed1efac4c9c05f9f9ca9834fa042ae8fba584b09ff"},
    {"F.3.17 CFB128-AES256", qv::getAESCapability, QUIL_MODE_CFB, kK256, kIv, kSp80038aPlain,
     "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
     "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471"},
    {"RFC2144 B.1 128-bit", qv::getCASTCapability, QUIL_MODE_ECB,
     "0123456712345678234567893456789a", nullptr, "0123456789abcdef", "238b4fe5847e44b2"},
    {"RFC2144 B.1 80-bit", qv::getCASTCapability, QUIL_MODE_ECB, "01234567123456782345",
     nullptr, "0123456789abcdef", "eb6a711a2c02271b"},
    {"RFC2144 B.1 40-bit (slot only)", qv::getCASTCapability, QUIL_MODE_ECB, "0123456712",
     nullptr, "0123456789abcdef", "7ac816d16e9b302e"},
};

// Both directions, the whole buffer in one call and again block by block (chaining across calls).
TEST(CipherKat, PublishedModeVectors) {
  for (const ModeVector& v : kModeVectors) {
    SCOPED_TRACE(v.name);
    const CapabilityInfo* cap = v.capability();
    const Bytes key = fromHex(v.key), plain = fromHex(v.plaintext), cipher = fromHex(v.ciphertext);
    // Pass 0 hands over the whole buffer, pass 1 a block per call. Both must give the same bytes,
    // which holds only if the context carries the chaining value from one call to the next.
    for (int32_t split = 0; split < 2; split++) {
      for (bool decrypt : {false, true}) {
        // A new context for each combination, because CBC and CFB move the chaining value on as
        // they run; a reused one would not start from the vector's IV.
        StaticContext ctx(cap, qv::CTXTYPE_CONV);
        ASSERT_EQ(ctx.initStatus, 0);
        ctx.conv()->mode = v.mode;
        ASSERT_EQ(ctx.loadKey(key), 0);
        // ECB rows have no IV and skip this step.
        if (v.iv != nullptr) {
          ASSERT_EQ(ctx.setIV(fromHex(v.iv)), 0);
        }
        // The cipher functions work in place, so this copy is input and output at once, while
        // plain and cipher stay intact for the comparison.
        Bytes data = decrypt ? cipher : plain;
        const CryptFunction fn = slotFor(cap, v.mode, decrypt);
        // For the 64-byte AES rows this means one call of 64 bytes or four of 16. For an 8-byte
        // CAST row both passes come to the same single call.
        const int32_t step = split == 0 ? static_cast<int32_t>(data.size()) : cap->blockSize;
        for (size_t off = 0; off < data.size(); off += static_cast<size_t>(step)) {
          ASSERT_EQ(fn(ctx.get(), data.data() + off, step), 0);
        }
        // Compared as hex so that a mismatch prints readable strings. The whole buffer is checked
        // at the end, after every block has been processed.
        EXPECT_EQ(toHex(data), toHex(decrypt ? plain : cipher));
      }
    }
  }
}

// The five SP 800-17 DES tables (235 rows) as K||K||K, and the published IDEA rows.
TEST(CipherKat, DesTablesAndIdeaRows) {
  int32_t tableCount = 0;
  const qv::DesKatTable* tables = qv::getDesKatTables(&tableCount);
  int32_t rows = 0;
  for (int32_t t = 0; t < tableCount; t++) {
    // A non-fatal check, so one bad table doesn't hide the results of the others; the index in the
    // message tells which one failed.
    EXPECT_EQ(qv::runDesKat(tables[t].rows, tables[t].count), 0) << "table " << t;
    rows += tables[t].count;
  }
  // The runner checks only the rows it is handed, so a table that lost rows would still pass. The
  // fixed total catches that, and has to change along with the tables.
  EXPECT_EQ(rows, 235);
  int32_t count = 0;
  const qv::CipherKatRow* idea = qv::getIDEAKatRows(&count);
  // The same guard for IDEA: without it, a shortened list would go unnoticed.
  EXPECT_EQ(count, 11);
  EXPECT_EQ(qv::runCipherKat(qv::getIDEACapability(), idea, count), 0);
}

// Runs each algorithm's built-in self-test through its capability record, which also covers the
// hash, HMAC and generic-secret entries that have no vectors in this table.
TEST(CipherKat, SelfTestsPass) {
  // The braced list works only because all the getters share one function type; one with a
  // different signature would not compile here.
  for (auto getter : {qv::get3DESCapability, qv::getIDEACapability, qv::getCASTCapability,
                      qv::getAESCapability, qv::getMD5Capability, qv::getSHA1Capability,
                      qv::getSHA2Capability, qv::getHmacSHA1Capability,
                      qv::getHmacSHA2Capability, qv::getGenericSecretCapability}) {
    const CapabilityInfo* cap = getter();
    // Checks the record's own consistency before its self-test pointer is used. algoName
    // identifies the algorithm, as the loop sets no trace.
    EXPECT_TRUE(qv::sanityCheckCapability(cap)) << cap->algoName;
    EXPECT_EQ(cap->selfTestFunction(), 0) << cap->algoName;
  }
}

}  // namespace
}  // namespace qvtest

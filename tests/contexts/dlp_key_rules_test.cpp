// Key checks and Elgamal's block rules as tables: loaded values that must be refused (leaving no
// key), the no-q generator rule, the self-tests and the checksum over an altered key.
#include "dlp_test_support.h"

namespace {

using dlptest::Bytes;
using dlptest::Components;

std::string minusOne(const std::string& hex) {
  Bytes bytes = rsatest::fromHex(hex);
  // No borrow is carried, so the last byte must not be zero: 0x13 becomes 0x12 and the other bytes
  // stay as they are.
  bytes.back() -= 1;  // odd values only
  return rsatest::toHex(bytes);
}

TEST(DlpKeyChecks, LoadedValuesRefused) {
  if (!dlptest::systemRandomAvailable()) GTEST_SKIP() << "no random data";
  const Components dsa = dlptest::readKeyFile(dlptest::dataPath("dlp_dsa_1024_160.pem"));
  const Components dhx = dlptest::readKeyFile(dlptest::dataPath("dlp_dhx_2048_a.pem"));
  // Takes the key by value, so each row alters its own copy and calls can be nested. An empty
  // value removes the component, and makeRecord then leaves its length at zero.
  const auto with = [](Components key, const std::string& name, const std::string& value) {
    if (value.empty()) {
      key.erase(name);
    } else {
      key[name] = value;
    }
    return key;
  };
  const std::string composite = minusOne(minusOne(dsa.at("p"))) + "";  // p - 2: odd, composite
  // Public rows are loaded without x, because makeRecord drops it. Sizes follow from hex digits:
  // 248 digits are 124 bytes, and the first 250 digits of p are 1000 bits. The generator "101" is
  // hex for 257. The expected codes separate values refused by size or absence from those refused
  // by arithmetic.
  const struct {
    const char* name;
    const qv::CapabilityInfo* capability;
    Components key;
    bool isPublic;
    int32_t expected;
  } cases[] = {
      {"valid DSA", qv::getDSACapability(), dsa, false, 0},
      {"valid DH", qv::getDHCapability(), dhx, false, 0},
      {"124-byte y", qv::getDHCapability(), with(dhx, "y", std::string(248, '7')), true,
       QUIL_ERROR_BADDATA},
      {"y = p - 1", qv::getDSACapability(), with(dsa, "y", minusOne(dsa.at("p"))), true,
       qv::QUIL_ARGERROR_STR1},
      {"g^x != y", qv::getDSACapability(), with(dsa, "x", "f234567890abcdef1234567890abcdef"), false,
       qv::QUIL_ARGERROR_STR1},
      {"g = 1", qv::getDSACapability(), with(dsa, "g", "1"), true, QUIL_ERROR_BADDATA},
      {"g = p - 1", qv::getDSACapability(), with(dsa, "g", minusOne(dsa.at("p"))), true,
       qv::QUIL_ARGERROR_STR1},
      {"g of another order", qv::getDSACapability(), with(dsa, "g", "3"), true,
       qv::QUIL_ARGERROR_STR1},
      {"composite p", qv::getDSACapability(), with(dsa, "p", composite), true,
       qv::QUIL_ARGERROR_STR1},
      {"composite q", qv::getDSACapability(), with(dsa, "q", minusOne(minusOne(dsa.at("q")))), true,
       qv::QUIL_ARGERROR_STR1},
      {"p of 1000 bits", qv::getDSACapability(), with(dsa, "p", dsa.at("p").substr(0, 250)), true,
       QUIL_ERROR_NOSECURE},
      {"DSA without q", qv::getDSACapability(), with(dsa, "q", ""), true, QUIL_ERROR_BADDATA},
      {"no q, g = 2", qv::getDHCapability(),
       with(with(with(with(dhx, "q", ""), "g", "2"), "y", ""), "x", ""), true, 0},
      {"no q, g = 257", qv::getDHCapability(),
       with(with(with(with(dhx, "q", ""), "g", "101"), "y", ""), "x", ""), true,
       qv::QUIL_ARGERROR_STR1},
  };
  for (const auto& c : cases) {
    // A new context for each row, so the checks for an empty key below cannot be met or broken by
    // an earlier row.
    dlptest::DlpContext ctx(c.capability);
    const int32_t status = ctx.load(c.key, c.isPublic);
    EXPECT_EQ(status, c.expected) << c.name;
    if (status != 0) {
      // A refusal has to undo what was already stored: both the size and p must read as zero, or
      // later code could take the context for a loaded key.
      EXPECT_EQ(ctx.pkc()->keySize, 0) << c.name;
      EXPECT_TRUE(qv::BN_is_zero(&ctx.pkc()->components[qv::DLP_P])) << c.name;
    }
  }
}

// A ciphertext pair made here: a = g, b = y * m (k = 1), for a chosen m.
Bytes pairFor(dlptest::DlpContext& ctx, const qv::Bignum* m) {
  // Pairs are built by hand because elgamalEncrypt refuses blocks this short. With k = 1, a is g
  // and b is y * m, so dividing b by g^x = y gives back m. The context must already hold a key, as
  // y, g and p come from it.
  qv::PkcInfo* pkc = ctx.pkc();
  qv::Bignum b;
  qv::BN_init(&b);
  EXPECT_TRUE(qv::bnOK(qv::BN_mod_mul(&b, &pkc->components[qv::DLP_Y], m,
                                      &pkc->components[qv::DLP_P], &pkc->bnCtx)));
  // Two integers modulo a 1024-bit p take at most 268 bytes in DER, so 600 leaves ample room.
  Bytes out(600);
  int32_t length = 0;
  EXPECT_EQ(qv::encodeDLValues(out.data(), 600, &length, &pkc->components[qv::DLP_G], &b,
                               QUIL_FORMAT_QUILVANE),
            0);
  out.resize(static_cast<size_t>(length));
  return out;
}

TEST(ElgamalBlockRules, SignificantBytesAndLeadingZeros) {
  if (!dlptest::systemRandomAvailable()) GTEST_SKIP() << "no random data";
  dlptest::DlpContext ctx(qv::getElgamalCapability());
  // The DSA file serves as an Elgamal key, since both consist of p, q, g, y and x. Its 1024-bit p
  // gives the 128-byte block size below.
  ASSERT_EQ(ctx.load(dlptest::readKeyFile(dlptest::dataPath("dlp_dsa_1024_160.pem"))), 0);
  const int32_t keyBytes = 128;
  const auto encrypt = [&](const Bytes& block, Bytes* out) {
    out->assign(600, 0);
    qv::DlpParams params;
    qv::setDlpParams(params, block.data(), static_cast<int32_t>(block.size()), out->data(), 600,
                     QUIL_FORMAT_QUILVANE);
    const int32_t status = qv::elgamalEncrypt(ctx.context(), &params, sizeof(params));
    out->resize(status == 0 ? static_cast<size_t>(params.outputLength) : 0);
    return status;
  };
  const auto decrypt = [&](const Bytes& pair, Bytes* out) {
    // Eight bytes more than a block, filled with 0xEE. A result of the wrong length, or leading
    // zeros that were left unwritten, then differs from the expected block.
    out->assign(keyBytes + 8, 0xEE);
    qv::DlpParams params;
    qv::setDlpParams(params, pair.data(), static_cast<int32_t>(pair.size()), out->data(),
                     static_cast<int32_t>(out->size()), QUIL_FORMAT_QUILVANE);
    const int32_t status = qv::elgamalDecrypt(ctx.context(), &params, sizeof(params));
    out->resize(status == 0 ? static_cast<size_t>(params.outputLength) : 0);
    return status;
  };
  // The two sizes sit on either side of the limit: 118 significant bytes (ten leading zeros) are
  // accepted, 117 are refused.
  for (const int32_t significant : {118, 117}) {
    Bytes block(keyBytes, 0);
    // The | 1 keeps every byte nonzero. For 118 the first byte written is block[10] = 11, so the
    // count of significant bytes is exact.
    for (int32_t i = keyBytes - significant; i < keyBytes; i++) block[i] = static_cast<uint8_t>(i | 1);
    Bytes pair, back;
    const int32_t status = encrypt(block, &pair);
    if (significant == 117) {
      EXPECT_EQ(status, QUIL_ERROR_BADDATA);
      continue;
    }
    ASSERT_EQ(status, 0);
    // The DER tags and lengths make up for a or b coming out a byte short, so two full block
    // lengths is a fair lower limit.
    ASSERT_GE(pair.size(), static_cast<size_t>(2 * keyBytes));
    ASSERT_EQ(decrypt(pair, &back), 0);
    EXPECT_EQ(back, block);  // exactly the key size, its ten leading zeros written out
  }
  // m of 100 bytes decrypts to 28 leading zeros: more than 16 is refused.
  qv::Bignum m;
  qv::BN_init(&m);
  // Bit 799 is the top bit of an 800-bit number, which is 100 bytes: 128 - 100 = 28.
  ASSERT_TRUE(qv::bnOK(qv::BN_set_bit(&m, 799)));
  Bytes back;
  EXPECT_EQ(decrypt(pairFor(ctx, &m), &back), QUIL_ERROR_BADDATA);
  qv::BN_clear(&m);
  // The top bit is now 895, giving 112 bytes and 128 - 112 = 16, the largest count still allowed.
  // Decryption thus accepts blocks shorter than encryption will produce.
  ASSERT_TRUE(qv::bnOK(qv::BN_set_bit(&m, 8 * 112 - 1)));  // 16 leading zeros: accepted
  EXPECT_EQ(decrypt(pairFor(ctx, &m), &back), 0);
}

TEST(DlpSelfTests, PassAndCatchAnAlteredKey) {
  for (const qv::CapabilityInfo* capability :
       {qv::getDHCapability(), qv::getDSACapability(), qv::getElgamalCapability()}) {
    EXPECT_TRUE(qv::sanityCheckCapability(capability)) << capability->algoName;
    EXPECT_EQ(capability->selfTestFunction(), 0) << capability->algoName;
  }
  for (const qv::CapabilityInfo* capability : {qv::getDSACapability(), qv::getElgamalCapability()}) {
    dlptest::DlpContext ctx(capability);
    ASSERT_EQ(qv::loadDLPSelfTestKey(&ctx.dlp), 0);
    // With a null record the function works on the components already in the context, here those
    // placed by loadDLPSelfTestKey. The checksum is expected to match only after this call.
    ASSERT_EQ(capability->initKeyFunction(ctx.context(), nullptr, 0), 0);
    EXPECT_EQ(qv::checksumContextData(ctx.pkc(), capability->algo, true), 0);
    // XOR with a nonzero value always changes the word. It is written straight into the key's
    // storage, so the checksum is the only thing that can notice.
    ctx.pkc()->components[qv::DLP_G].words[3] ^= 0x11;
    EXPECT_EQ(qv::checksumContextData(ctx.pkc(), capability->algo, true), -1);
  }
}

}  // namespace

// The built-in Diffie-Hellman groups against openssl's named groups, their check values, the
// choice by key size and the recognition of a loaded p and g.
#include <cstring>

#include "rsa_test_support.h"

namespace {

using rsatest::Bytes;

// The 512-byte buffer holds numbers up to 4096 bits; the largest group here, 3072 bits, needs 384
// bytes and gives 768 lower-case digits.
std::string hexOf(const qv::Bignum* number) {
  uint8_t buffer[512];
  int32_t length = 0;
  EXPECT_EQ(qv::exportBignum(buffer, sizeof(buffer), &length, number), 0);
  return rsatest::toHex(Bytes(buffer, buffer + length));
}

// The cast to unsigned char is needed because std::toupper is undefined for negative char values.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// p and g of an openssl named group, through genpkey and asn1parse.
std::pair<std::string, std::string> opensslGroup(const std::string& group) {
  const std::string pem = rsatest::tempPath(group + ".pem");
  rsatest::run("openssl genpkey -genparam -algorithm DH -pkeyopt group:" + group + " -out " + pem);
  const std::string text = rsatest::run("openssl asn1parse -in " + pem);
  std::remove(pem.c_str());
  std::vector<std::string> integers;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The search text is 19 characters long, so at + 19 is the first digit of the value. The prime
    // comes before the generator in the parameter sequence, which fixes the order of the returned
    // pair.
    const size_t at = line.find("INTEGER           :");
    if (at != std::string::npos) integers.push_back(line.substr(at + 19));
  }
  // Missing output becomes a pair of empty strings, which the caller detects through the empty p.
  if (integers.size() < 2) return {};
  return {integers[0], integers[1]};
}

// Owns a public-key record for the checks that take one.
struct PkcRecord {
  // The bignums inside the record are set up and released separately from its memory, so they must
  // be ended before the delete. Both calls take the same flag.
  qv::PkcInfo* pkc = new qv::PkcInfo;
  PkcRecord() { EXPECT_EQ(qv::initContextBignums(pkc, qv::FALSE_WORD), 0); }
  ~PkcRecord() {
    qv::endContextBignums(pkc, qv::FALSE_WORD);
    delete pkc;
  }
};

TEST(DhGroups, PrimesEqualOpensslNamedGroups) {
  // The 1024-bit group is not compared here; the next test checks it through its published
  // structure.
  for (const auto& [bits, name] : {std::pair{1536, "modp_1536"}, std::pair{2048, "modp_2048"},
                                   std::pair{3072, "modp_3072"}}) {
    SCOPED_TRACE(name);
    const qv::DhDomainParams* group = qv::getDHGroup(bits);
    ASSERT_NE(group, nullptr);
    const auto [p, g] = opensslGroup(name);
    ASSERT_FALSE(p.empty()) << "openssl gave no group";
    EXPECT_EQ(upper(hexOf(&group->p)), p);
    // asn1parse prints whole bytes, so a generator of 2 appears as "02".
    EXPECT_EQ(g, "02");
  }
}

TEST(DhGroups, EveryRecordIsIntactAndQIsHalfOfPMinusOne) {
  for (int32_t bits : {1024, 1536, 2048, 3072}) {
    SCOPED_TRACE(bits);
    const qv::DhDomainParams* group = qv::getDHGroup(bits);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(qv::BN_num_bits(&group->p), bits);
    EXPECT_EQ(qv::checksumDomainParameters(group, qv::TRUE_WORD), qv::TRUE_WORD);
    EXPECT_EQ(qv::checksumDomainParameters(group, qv::FALSE_WORD), qv::TRUE_WORD);
    // An argument that is neither of the two flag words yields an error code instead of a verdict.
    EXPECT_EQ(qv::checksumDomainParameters(group, 7), QUIL_ERROR_INTERNAL);
    qv::Bignum twiceQPlusOne;
    qv::BN_init(&twiceQPlusOne);
    // Doubling q and adding one must give p again, which proves q = (p - 1) / 2 without a
    // division. With small numbers, q = 11 gives 22 and then 23.
    ASSERT_EQ(qv::BN_lshift(&twiceQPlusOne, &group->q, 1), qv::TRUE_WORD);
    ASSERT_EQ(qv::BN_add_word(&twiceQPlusOne, 1), qv::TRUE_WORD);
    EXPECT_EQ(qv::BN_ucmp(&twiceQPlusOne, &group->p), 0);
    EXPECT_EQ(qv::BN_get_word(&group->g), 2u);
  }
  // The 1024-bit group of RFC 2409 is 2^1024 - 2^960 - 1 + 2^64 * (floor(2^894 pi) + 129093):
  // its top and bottom 64 bits are all ones.
  const qv::DhDomainParams* oakley = qv::getDHGroup(1024);
  // 1024 bits are 256 hex digits, so 16 digits at either end cover 64 bits.
  const std::string hex = hexOf(&oakley->p);
  EXPECT_EQ(hex.substr(0, 16), "ffffffffffffffff");
  EXPECT_EQ(hex.substr(hex.size() - 16), "ffffffffffffffff");
  EXPECT_EQ(hex.substr(16, 16), "c90fdaa22168c234");  // pi's fraction bits
}

TEST(DhGroups, ACorruptedCheckValueIsRefused) {
  rsatest::RsaContext ctx;  // any public-key context takes domain parameters
  ASSERT_EQ(ctx.openStatus, 0);
  // The built-in record is shared and constant, so the damage is done to a heap copy.
  auto* copy = new qv::DhDomainParams(*qv::getDHGroup(2048));
  copy->qChecksum ^= 1;
  EXPECT_EQ(qv::checksumDomainParameters(copy, qv::TRUE_WORD), qv::FALSE_WORD);
  // The refusal must also leave the context without a domain record, as the next line confirms.
  EXPECT_EQ(qv::setDomainParams(ctx.context(), copy), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(ctx.pkc()->domainParams, nullptr);
  // A key check over a record that no longer matches fails.
  ctx.pkc()->domainParams = copy;
  // The pointer was assigned directly to get past setDomainParams, which has just refused this
  // record. That shows the key check verifies the domain parameters again by itself.
  EXPECT_EQ(qv::checksumContextData(ctx.pkc(), QUIL_ALGO_DH, false), -1);
  // The context must let go of the copy before it is deleted, because ctx is destroyed later, at
  // the end of the test.
  ctx.pkc()->domainParams = nullptr;
  *copy = *qv::getDHGroup(2048);
  copy->p.words[5] ^= 4;  // a changed number under an unchanged check value
  EXPECT_EQ(qv::checksumDomainParameters(copy, qv::TRUE_WORD), qv::FALSE_WORD);
  delete copy;
}

// The cases sit on both sides of each boundary: 126 to 200 bytes give 1536 bits, 201 to 264 give
// 2048 and 265 to 512 give 3072. The group can be smaller than the request: 200 bytes are 1600
// bits and still load the 1536-bit group.
TEST(DhGroups, LoadBySizeTable) {
  const struct {
    int32_t bytes;
    int32_t expectedBits;  // 0: refused
  } cases[] = {{125, 0},    {126, 1536}, {200, 1536}, {201, 2048},
               {264, 2048}, {265, 3072}, {512, 3072}, {513, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // A new context for each case keeps a group loaded earlier from hiding a refusal that should
    // leave the pointer null.
    rsatest::RsaContext ctx;
    ASSERT_EQ(ctx.openStatus, 0);
    const int32_t status = qv::loadDHparams(ctx.context(), c.bytes);
    if (c.expectedBits == 0) {
      EXPECT_EQ(status, QUIL_ERROR_INTERNAL);
      EXPECT_EQ(ctx.pkc()->domainParams, nullptr);
    } else {
      EXPECT_EQ(status, 0);
      // Comparing addresses shows that the context refers to the built-in record itself and not to
      // a copy.
      EXPECT_EQ(ctx.pkc()->domainParams, qv::getDHGroup(c.expectedBits));
    }
  }
}

TEST(DhGroups, RecognisesPAndGOfABuiltInGroup) {
  for (int32_t bits : {1024, 1536, 2048, 3072}) {
    SCOPED_TRACE(bits);
    const qv::DhDomainParams* group = qv::getDHGroup(bits);
    PkcRecord record;
    ASSERT_NE(qv::BN_copy(&record.pkc->components[qv::DLP_P], &group->p), nullptr);
    ASSERT_NE(qv::BN_copy(&record.pkc->components[qv::DLP_G], &group->g), nullptr);
    ASSERT_NE(qv::BN_copy(&record.pkc->components[qv::DLP_Q], &group->q), nullptr);
    const qv::DhDomainParams* found = nullptr;
    // A match is reported by a special status, not by 0, and found then points to the built-in
    // record.
    EXPECT_EQ(qv::checkFixedDHparams(record.pkc, &found), qv::QUIL_STATUS_SPECIAL);
    EXPECT_EQ(found, group);
    ASSERT_EQ(qv::BN_set_word(&record.pkc->components[qv::DLP_G], 5), qv::TRUE_WORD);
    // No match is not an error, so the status is 0. Since found still holds the group from the
    // first call, the null check below proves that the function clears it.
    EXPECT_EQ(qv::checkFixedDHparams(record.pkc, &found), 0) << "same p, another g";
    EXPECT_EQ(found, nullptr);
  }
}

}  // namespace

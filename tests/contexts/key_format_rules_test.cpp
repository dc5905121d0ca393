// The key formats' rules: round trips of every format and algorithm, the private formats with
// their check mode, and the edge cases of reading and writing.
#include <algorithm>
#include <tuple>

#include "tests/contexts/key_format_support.h"

namespace keytest {
namespace {

// A DSA key from openssl's SubjectPublicKeyInfo, with its x from the matching private key.
void loadDsaKey(PkcContext& key, bool withX) {
  // A failed ASSERT returns from this helper only; the caller runs on unless it checks for fatal
  // failures itself.
  ASSERT_EQ(key.readPublic(readFile(dataPath("key_dsa_spki.der")), qv::KEYFORMAT_X509), 0);
  if (!withX) return;
  const std::string text = run("openssl pkey -noout -text -in " + dataPath("key_dsa_private.pem"));
  std::string hex;
  // Starts after the label and stops at the p of "pub:", a letter that cannot occur among hex
  // digits, colons and spaces.
  for (size_t i = text.find("priv:") + 5; i < text.size() && text[i] != 'p'; i++) {
    if (std::isxdigit(static_cast<unsigned char>(text[i]))) hex += text[i];
  }
  const Bytes x = rsatest::fromHex(hex);
  // Only x is filled in; the key is not completed here, so the caller gets components exactly as
  // read.
  ASSERT_NE(qv::BN_bin2bn(x.data(), static_cast<int32_t>(x.size()), key.component(qv::DLP_X)),
            nullptr);
}

// One key of each kind from the peers' fixtures.
struct PeerKeys {
  PkcContext rsa{QUIL_ALGO_RSA}, dsa{QUIL_ALGO_DSA}, dh{QUIL_ALGO_DH};
  // Loading is a separate void method because gtest's ASSERT macros cannot be used in a
  // constructor. The RSA key has its private part, the other two are public only.
  void load() {
    ASSERT_EQ(loadRsaFixture(rsa, "rsa_openssl_1024.pem"), 0);
    loadDsaKey(dsa, false);
    ASSERT_EQ(dh.readPublic(readFile(dataPath("key_dhx_spki.der")), qv::KEYFORMAT_X509), 0);
  }
};

TEST(KeyFormatRules, EveryFormatRoundTrips) {
  PeerKeys keys;
  // Turns a fatal failure inside load() into an end of this test, instead of running on with
  // half-filled keys.
  ASSERT_NO_FATAL_FAILURE(keys.load());
  PkcContext& rsa = keys.rsa;
  PkcContext& dsa = keys.dsa;
  PkcContext& dh = keys.dh;
  PkcContext elgamal(QUIL_ALGO_ELGAMAL);
  ASSERT_EQ(elgamal.readPublic(pgpPacketBody(readFile(dataPath("key_gpg_dsaelg.pgp")), 14),
                               qv::KEYFORMAT_PGP),
            0);
  const struct {
    PkcContext* source;
    int32_t algo;
    int32_t format;
  } cases[] = {
      {&rsa, QUIL_ALGO_RSA, qv::KEYFORMAT_X509},       {&rsa, QUIL_ALGO_RSA, qv::KEYFORMAT_SSH},
      {&rsa, QUIL_ALGO_RSA, qv::KEYFORMAT_PGP},        {&dsa, QUIL_ALGO_DSA, qv::KEYFORMAT_X509},
      {&dsa, QUIL_ALGO_DSA, qv::KEYFORMAT_SSH},        {&dsa, QUIL_ALGO_DSA, qv::KEYFORMAT_PGP},
      {&dh, QUIL_ALGO_DH, qv::KEYFORMAT_X509},         {&dh, QUIL_ALGO_DH, qv::KEYFORMAT_SSH},
      {&dh, QUIL_ALGO_DH, qv::KEYFORMAT_SSL},          {&dh, QUIL_ALGO_DH, qv::KEYFORMAT_SSL_EXT},
      {&elgamal, QUIL_ALGO_ELGAMAL, qv::KEYFORMAT_PGP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("algo " + std::to_string(c.algo) + " format " + std::to_string(c.format));
    const Bytes encoded = c.source->write(c.format);
    ASSERT_FALSE(encoded.empty());
    PkcContext copy(c.algo);
    // readPublic leaves out key completion and ID calculation, so this exercises the format code
    // alone.
    ASSERT_EQ(copy.readPublic(encoded, c.format), 0);
    EXPECT_EQ(copy.write(c.format), encoded);
    // Every strict prefix is refused and leaves nothing read past the data.
    for (size_t n = 0; n < encoded.size(); n += 1 + n / 4) {
      // The step grows with n: 0, 1, 2, 3, 4, 6, 8, 11, 14, 18 and so on. Headers are cut at
      // nearly every byte while long numbers are only sampled. A new context each time keeps
      // values from an earlier partial read out of the next.
      PkcContext partial(c.algo);
      const int32_t status =
          partial.readPublic(Bytes(encoded.begin(), encoded.begin() + n), c.format);
      // For empty input the status is compared with itself, so any error code will do; the next
      // check still demands a failure. From one byte on it has to be BADDATA.
      EXPECT_EQ(status, n == 0 ? status : QUIL_ERROR_BADDATA) << n;
      EXPECT_NE(status, 0) << n;
    }
  }
  // The formats an algorithm lacks.
  Bytes out;
  // INTERNAL means the algorithm has no such format at all, while NOTAVAIL below means the format
  // exists but this key lacks a value it needs.
  EXPECT_EQ(elgamal.write(qv::KEYFORMAT_SSH, &out), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(elgamal.write(qv::KEYFORMAT_X509, &out), QUIL_ERROR_NOTAVAIL);  // gpg's has no q
  EXPECT_EQ(rsa.write(qv::KEYFORMAT_SSL, &out), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(dh.write(qv::KEYFORMAT_PGP, &out), QUIL_ERROR_INTERNAL);
  // The public writer is called here, and it refuses the private format even though this key has
  // its private part.
  EXPECT_EQ(rsa.write(qv::KEYFORMAT_PRIVATE, &out), QUIL_ERROR_INTERNAL);
  // The four bytes are no valid key, yet the result is INTERNAL and not BADDATA: the pairing of
  // algorithm and format decides, not the content.
  EXPECT_EQ(elgamal.readPublic({0, 0, 0, 8}, qv::KEYFORMAT_SSH), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(rsa.readPublic({0, 0, 0, 8}, qv::KEYFORMAT_PRIVATE), QUIL_ERROR_INTERNAL);
}

TEST(KeyFormatRules, PrivateFormatsRoundTripAndCheck) {
  PkcContext rsa(QUIL_ALGO_RSA);
  ASSERT_EQ(loadRsaFixture(rsa, "rsa_openssl_1024.pem"), 0);
  Bytes priv;
  ASSERT_EQ(rsa.write(qv::KEYFORMAT_PRIVATE, &priv, true), 0);
  // Into a context holding the public key: read, complete, then check mode passes.
  PkcContext copy(QUIL_ALGO_RSA);
  // The exported private data has no n or e, so the public key must be in the context before the
  // private read.
  ASSERT_EQ(copy.readPublic(rsa.write(qv::KEYFORMAT_X509), qv::KEYFORMAT_X509), 0);
  for (size_t n = 1; n < priv.size(); n += 1 + n / 8) {
    PkcContext partial(QUIL_ALGO_RSA);
    // Each truncated read starts from a context holding the public key, otherwise BADDATA would
    // come from the missing n and e and prove nothing about the cut.
    ASSERT_EQ(partial.readPublic(rsa.write(qv::KEYFORMAT_X509), qv::KEYFORMAT_X509), 0);
    EXPECT_EQ(partial.readPrivate(Bytes(priv.begin(), priv.begin() + n), qv::KEYFORMAT_PRIVATE),
              QUIL_ERROR_BADDATA)
        << n;
  }
  ASSERT_EQ(copy.readPrivate(priv, qv::KEYFORMAT_PRIVATE), 0);
  // A null key of length 0 asks for completion of the components already in the context, as
  // opposed to loading a record.
  ASSERT_EQ(qv::getRSACapability()->initKeyFunction(copy.get(), nullptr, 0), 0);
  // Check mode compares the data with the components already loaded, so it has to follow the
  // ordinary read.
  EXPECT_EQ(copy.readPrivate(priv, qv::KEYFORMAT_PRIVATE, true), 0);
  // A different q: check mode fails.
  PkcContext other(QUIL_ALGO_RSA);
  ASSERT_EQ(loadRsaFixture(other, "rsa_openssl_2048.pem"), 0);
  // Swapping puts a q from the 2048-bit key into the copy and leaves its other components as they
  // were, so the mismatch comes from q alone.
  qv::BN_swap(copy.component(qv::RSA_Q), other.component(qv::RSA_Q));
  // FAILED tells a well-formed key that does not match apart from malformed data, which gives
  // BADDATA.
  EXPECT_EQ(copy.readPrivate(priv, qv::KEYFORMAT_PRIVATE, true), QUIL_ERROR_FAILED);

  // Without CRT values only [3] and [4] are written, and the completion restores the rest.
  PkcContext bare(QUIL_ALGO_RSA);
  ASSERT_EQ(loadRsaFixture(bare, "rsa_openssl_1024.pem"), 0);
  // Loading the fixture filled these in, so they are cleared to make the writer treat them as
  // absent.
  for (int32_t slot : {qv::RSA_E1, qv::RSA_E2, qv::RSA_U}) qv::BN_clear(bare.component(slot));
  Bytes short2;
  ASSERT_EQ(bare.write(qv::KEYFORMAT_PRIVATE, &short2, true), 0);
  std::string tags = peerText("openssl asn1parse -inform DER", short2);
  EXPECT_NE(tags.find("cont [ 3 ]"), std::string::npos);
  EXPECT_NE(tags.find("cont [ 4 ]"), std::string::npos);
  EXPECT_EQ(tags.find("cont [ 5 ]"), std::string::npos);
  PkcContext completed(QUIL_ALGO_RSA);
  ASSERT_EQ(completed.readPublic(rsa.write(qv::KEYFORMAT_X509), qv::KEYFORMAT_X509), 0);
  ASSERT_EQ(completed.readPrivate(short2, qv::KEYFORMAT_PRIVATE), 0);
  // The short form carries none of the three values; this call derives them, so the comparison
  // below is only meaningful after it.
  ASSERT_EQ(qv::getRSACapability()->initKeyFunction(completed.get(), nullptr, 0), 0);
  for (int32_t slot : {qv::RSA_E1, qv::RSA_E2, qv::RSA_U}) {
    EXPECT_EQ(qv::BN_ucmp(completed.component(slot), rsa.component(slot)), 0) << slot;
  }

  // With [0] n and [1] e into an empty context (d skipped), inside the optional A0 wrapper.
  const Bytes n = bignumBytes(rsa.component(qv::RSA_N));
  const Bytes e = bignumBytes(rsa.component(qv::RSA_E));
  const Bytes d = bignumBytes(rsa.component(qv::RSA_D));
  // Builds one DER element with a definite length. The value must not be empty, because its first
  // byte is examined, and lengths up to 65535 fit.
  auto tlv = [](uint8_t tag, const Bytes& v) {
    Bytes out = {tag};
    // Bit 0x20 marks a constructed tag, whose content is not a number and gets no padding. A
    // 128-byte n with its top bit set gets a zero byte in front, giving length 129 and the start
    // 80 81 81 00.
    const bool sign = (tag & 0x20) == 0 && (v[0] & 0x80) != 0;  // INTEGERs only
    const size_t len = v.size() + (sign ? 1 : 0);
    // DER demands the shortest length form: one byte below 128, 81 LL up to 255, 82 LL LL from
    // 256.
    if (len >= 256) out.insert(out.end(), {0x82, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
    else if (len >= 128) out.insert(out.end(), {0x81, static_cast<uint8_t>(len)});
    else out.push_back(static_cast<uint8_t>(len));
    if (sign) out.push_back(0);
    out.insert(out.end(), v.begin(), v.end());
    return out;
  };
  Bytes inner = tlv(0x80, n);
  // Fields are appended in ascending tag order, so [0], [1] and [2] come before the [3] onwards
  // taken from the earlier export.
  for (const Bytes& part : {tlv(0x81, e), tlv(0x82, d)}) inner.insert(inner.end(), part.begin(), part.end());
  const Bytes rest(priv.begin() + 4, priv.end());  // priv is 30 82 LL LL ...
  inner.insert(inner.end(), rest.begin(), rest.end());
  // The fields are wrapped in A0 first and then in the SEQUENCE; both tags are constructed, so
  // neither gains a zero byte.
  const Bytes full = tlv(0x30, tlv(0xA0, inner));
  PkcContext empty(QUIL_ALGO_RSA);
  ASSERT_EQ(empty.readPrivate(full, qv::KEYFORMAT_PRIVATE), 0);
  EXPECT_EQ(qv::BN_ucmp(empty.component(qv::RSA_N), rsa.component(qv::RSA_N)), 0);
  // d is present in the input, yet its component stays zero: the reader passes over it and still
  // picks up the fields behind it.
  EXPECT_TRUE(qv::BN_is_zero(empty.component(qv::RSA_D)));
  EXPECT_EQ(qv::BN_ucmp(empty.component(qv::RSA_U), rsa.component(qv::RSA_U)), 0);
  // A private value before any public key is bad data; n without e an internal fault.
  PkcContext none(QUIL_ALGO_RSA);
  EXPECT_EQ(none.readPrivate(priv, qv::KEYFORMAT_PRIVATE), QUIL_ERROR_BADDATA);
  PkcContext half(QUIL_ALGO_RSA);
  // Sets n and leaves e at zero, a state that is neither an empty context nor a loaded public key.
  // The input has both n and e, so the error comes from the context and not the data.
  ASSERT_NE(qv::BN_set_word(half.component(qv::RSA_N), 12345), 0);
  EXPECT_EQ(half.readPrivate(full, qv::KEYFORMAT_PRIVATE), QUIL_ERROR_INTERNAL);
}

TEST(KeyFormatRules, DsaPrivateValueInBothForms) {
  PkcContext dsa(QUIL_ALGO_DSA);
  // x is put straight into its component, which is enough for the private writer.
  loadDsaKey(dsa, true);
  Bytes integerForm;
  ASSERT_EQ(dsa.write(qv::KEYFORMAT_PRIVATE, &integerForm, true), 0);
  ASSERT_EQ(integerForm[0], 0x02);
  Bytes sequenceForm = integerForm;
  // Changes the INTEGER tag to context tag [0]; length and value bytes stay the same.
  sequenceForm[0] = 0x80;
  // The single length byte suffices while the element is under 128 bytes. A 20-byte x with its top
  // bit set makes a 23-byte element, so the result starts 30 17 80 15 00.
  sequenceForm.insert(sequenceForm.begin(), {0x30, static_cast<uint8_t>(integerForm.size())});
  for (const Bytes& form : {integerForm, sequenceForm}) {
    PkcContext key(QUIL_ALGO_DSA);
    loadDsaKey(key, false);
    ASSERT_EQ(key.readPrivate(form, qv::KEYFORMAT_PRIVATE), 0);
    EXPECT_EQ(qv::BN_ucmp(key.component(qv::DLP_X), dsa.component(qv::DLP_X)), 0);
    // Now that x is loaded, the same bytes must also pass in check mode.
    EXPECT_EQ(key.readPrivate(form, qv::KEYFORMAT_PRIVATE, true), 0);
  }
  PkcContext empty(QUIL_ALGO_DSA);
  // As with RSA, the private value is refused until the public part is in the context.
  EXPECT_EQ(empty.readPrivate(integerForm, qv::KEYFORMAT_PRIVATE), QUIL_ERROR_BADDATA);
}

TEST(KeyFormatRules, EdgeCases) {
  // A 768-bit SubjectPublicKeyInfo is too short.
  const std::string der768 = run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:768 "
                                 "2>/dev/null | openssl pkey -pubout -outform DER");
  const Bytes spki768(der768.begin(), der768.end());
  PkcContext rsa768(QUIL_ALGO_RSA);
  // The encoding is well formed, so the refusal names the key size and is not BADDATA.
  EXPECT_EQ(rsa768.readPublic(spki768, qv::KEYFORMAT_X509), QUIL_ERROR_NOSECURE);

  PkcContext rsa(QUIL_ALGO_RSA);
  ASSERT_EQ(loadRsaFixture(rsa, "rsa_openssl_1024.pem"), 0);
  // A byte after the key inside the BIT STRING: 30 81 9F ... 03 81 8D 00 30 81 89 ...
  Bytes trailing = rsa.write(qv::KEYFORMAT_X509);
  // These two asserts pin the layout the edit depends on: the outer length at offset 2 and the BIT
  // STRING length at offset 20, after a 3-byte header and a 15-byte AlgorithmIdentifier.
  ASSERT_EQ(trailing[2], 0x9F);
  ASSERT_EQ(trailing[20], 0x8D);
  // Both enclosing lengths grow by one, 9F to A0 and 8D to 8E, while the inner SEQUENCE keeps 89.
  // The added byte is thus inside the BIT STRING but outside the key.
  trailing[2]++, trailing[20]++;
  trailing.push_back(0);
  PkcContext withTrailing(QUIL_ALGO_RSA);
  EXPECT_EQ(withTrailing.readPublic(trailing, qv::KEYFORMAT_X509), QUIL_ERROR_BADDATA);
  Bytes ssh = rsa.write(qv::KEYFORMAT_SSH);
  // Offsets are the 4-byte blob length, the 4-byte name length, then the index in the name. Both
  // names have seven letters, so all lengths stay right and only the name is wrong.
  ssh[4 + 4 + 5] = 'd', ssh[4 + 4 + 6] = 's';  // "ssh-rsa" -> "ssh-dss"
  ssh[4 + 4 + 4] = 'd';
  PkcContext wrongName(QUIL_ALGO_RSA);
  EXPECT_EQ(wrongName.readPublic(ssh, qv::KEYFORMAT_SSH), QUIL_ERROR_BADDATA);

  // OpenPGP: version 3 refused for DSA; time 0 read as 0; times outside the window refused.
  PkcContext dsa(QUIL_ALGO_DSA);
  loadDsaKey(dsa, false);
  Bytes dsaBody = dsa.write(qv::KEYFORMAT_PGP);
  EXPECT_EQ(Bytes(dsaBody.begin() + 1, dsaBody.begin() + 5), Bytes(4, 0));  // time 0: zero bytes
  PkcContext zeroTime(QUIL_ALGO_DSA);
  ASSERT_EQ(zeroTime.readPublic(dsaBody, qv::KEYFORMAT_PGP), 0);
  EXPECT_EQ(zeroTime.pkc()->pgpCreationTime, 0);
  Bytes v3 = dsaBody;
  v3[0] = 3;
  // Version 3 has two validity bytes between the time and the algorithm. With them in place the
  // layout is right for version 3, and the algorithm is what rules it out.
  v3.insert(v3.begin() + 5, {0, 0});
  PkcContext dsaV3(QUIL_ALGO_DSA);
  EXPECT_EQ(dsaV3.readPublic(v3, qv::KEYFORMAT_PGP), QUIL_ERROR_BADDATA);
  // The first two lie one second outside either end of the accepted window. The 1 shows that only
  // an exact zero escapes the lower limit.
  for (const uint32_t t : {788399999u, 2081376000u, 1u}) {
    Bytes body = dsaBody;
    // The time is stored big-endian right after the version byte.
    body[1] = static_cast<uint8_t>(t >> 24), body[2] = static_cast<uint8_t>(t >> 16);
    body[3] = static_cast<uint8_t>(t >> 8), body[4] = static_cast<uint8_t>(t);
    PkcContext key(QUIL_ALGO_DSA);
    EXPECT_EQ(key.readPublic(body, qv::KEYFORMAT_PGP), QUIL_ERROR_BADDATA) << t;
  }
  // Both ends of the window are inclusive; each time is set on the source key, written and read
  // back.
  for (const int64_t t : {int64_t{788400000}, int64_t{1726444800}, int64_t{2081375999}}) {
    dsa.pkc()->pgpCreationTime = t;
    PkcContext key(QUIL_ALGO_DSA);
    ASSERT_EQ(key.readPublic(dsa.write(qv::KEYFORMAT_PGP), qv::KEYFORMAT_PGP), 0) << t;
    EXPECT_EQ(key.pkc()->pgpCreationTime, t);
  }
  dsa.pkc()->pgpCreationTime = 788399999;
  Bytes out;
  // The writer applies the lower limit too, but reports INTERNAL, since the bad value is in the
  // context and not in input data.
  EXPECT_EQ(dsa.write(qv::KEYFORMAT_PGP, &out), QUIL_ERROR_INTERNAL);
  dsa.pkc()->pgpCreationTime = 0;

  // A DSA y of 124 bytes is refused; one of 125 is an ordinary value.
  const Bytes sshDsa = dsa.write(qv::KEYFORMAT_SSH);
  for (const auto& [bytes, expected] : {std::pair{124, false}, std::pair{125, true}}) {
    PkcContext key(QUIL_ALGO_DSA);
    ASSERT_EQ(key.readPublic(sshDsa, qv::KEYFORMAT_SSH), 0);
    // Shifts y right until exactly 8 * bytes bits remain. A 1024-bit y is shifted by 32 for 124
    // bytes and by 24 for 125. The result need not belong to the key, as only its length matters
    // to these reads.
    ASSERT_NE(qv::BN_rshift(key.component(qv::DLP_Y), key.component(qv::DLP_Y),
                            qv::BN_num_bits(key.component(qv::DLP_Y)) - 8 * bytes), 0);
    for (int32_t format : {qv::KEYFORMAT_SSH, qv::KEYFORMAT_X509, qv::KEYFORMAT_PGP}) {
      PkcContext copy(QUIL_ALGO_DSA);
      // write(format) itself expects success for both lengths, so the refusal of 124 bytes has to
      // come from the reader.
      EXPECT_EQ(copy.readPublic(key.write(format), format) == 0, expected)
          << bytes << " bytes, format " << format;
    }
  }
  // A DSA SSH blob starts with its length, then 00 00 00 07 "ssh-dss".
  EXPECT_EQ(Bytes(sshDsa.begin(), sshDsa.begin() + 4),
            Bytes({0, 0, static_cast<uint8_t>((sshDsa.size() - 4) >> 8),
                   static_cast<uint8_t>(sshDsa.size() - 4)}));
  // Four length bytes and seven letters fill offsets 4 to 14.
  EXPECT_EQ(Bytes(sshDsa.begin() + 4, sshDsa.begin() + 15),
            Bytes({0, 0, 0, 7, 's', 's', 'h', '-', 'd', 's', 's'}));

  // A DH SubjectPublicKeyInfo with a g of 2 in the DSA order is refused.
  PkcContext dsaOrder(QUIL_ALGO_DSA);
  loadDsaKey(dsaOrder, false);
  // DSA parameters are stored as p, q, g but X9.42 ones as p, g, q. Read as DH, this key's q lands
  // in g and the 2 lands in q.
  ASSERT_NE(qv::BN_set_word(dsaOrder.component(qv::DLP_G), 2), 0);
  Bytes dsaOrderSpki = dsaOrder.write(qv::KEYFORMAT_X509);
  const Bytes dsaOid = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};
  const Bytes dhOid = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3E, 0x02, 0x01};
  auto at = std::search(dsaOrderSpki.begin(), dsaOrderSpki.end(), dsaOid.begin(), dsaOid.end());
  ASSERT_NE(at, dsaOrderSpki.end());
  // Both identifiers take nine bytes with tag and length, so overwriting in place leaves every
  // enclosing length correct.
  std::copy(dhOid.begin(), dhOid.end(), at);
  PkcContext dh(QUIL_ALGO_DH);
  EXPECT_EQ(dh.readPublic(dsaOrderSpki, qv::KEYFORMAT_X509), QUIL_ERROR_BADDATA);
  // ... and a DSA key is not a DH key.
  PkcContext dhFromDsa(QUIL_ALGO_DH);
  EXPECT_EQ(dhFromDsa.readPublic(readFile(dataPath("key_dsa_spki.der")), qv::KEYFORMAT_X509),
            QUIL_ERROR_BADDATA);

  // A DLP key without q has no X.509 form.
  PkcContext dhx(QUIL_ALGO_DH);
  ASSERT_EQ(dhx.readPublic(readFile(dataPath("key_dhx_spki.der")), qv::KEYFORMAT_X509), 0);
  PkcContext noQ(QUIL_ALGO_DH);
  // The SSL form carries no q, so a round trip through it yields the same domain parameters
  // without one.
  ASSERT_EQ(noQ.readPublic(dhx.write(qv::KEYFORMAT_SSL), qv::KEYFORMAT_SSL), 0);
  // y is supplied by hand so that the missing q is what stops the X.509 writer.
  ASSERT_NE(qv::BN_copy(noQ.component(qv::DLP_Y), dhx.component(qv::DLP_Y)), nullptr);
  EXPECT_EQ(noQ.write(qv::KEYFORMAT_X509, &out), QUIL_ERROR_NOTAVAIL);

  // Wrong access tags.
  const qv::WriteKeyFunction writer = checkedGet(rsa.pkc()->writePublicKeyFunction);
  const qv::WriteKeyFunction privateWriter = checkedGet(rsa.pkc()->writePrivateKeyFunction);
  uint8_t buffer[1024];
  qv::Stream stream;
  for (const auto& [tag, length, isPrivate] :
       {std::tuple{"pubKeyData", 9, false}, std::tuple{"pubKeyDatX", 10, false},
        std::tuple{qv::KEYWRITE_PRIVATE_TAG, 11, false}, std::tuple{"pubKeyData", 10, true},
        std::tuple{"privKeyData", 10, true}}) {
    // The cases are a length one short, a wrong last letter, each writer given the other's tag,
    // and the private tag with its length one short. Tag and length both have to match the writer
    // called.
    qv::sMemOpen(&stream, buffer, sizeof(buffer));
    const int32_t status = isPrivate ? privateWriter(&stream, rsa.get(), qv::KEYFORMAT_PRIVATE, tag, length)
                                     : writer(&stream, rsa.get(), qv::KEYFORMAT_X509, tag, length);
    EXPECT_EQ(status, QUIL_ERROR_INTERNAL) << tag << " " << length;
    // The position is still zero, so the tag is checked before anything is written.
    EXPECT_EQ(qv::stell(&stream), 0);
    (void)qv::sMemDisconnect(&stream);
  }
}

TEST(KeyFormatRules, FlatPublicKeyMatchesTheWriter) {
  PeerKeys keys;
  ASSERT_NO_FATAL_FAILURE(keys.load());
  PkcContext& rsa = keys.rsa;
  PkcContext& dsa = keys.dsa;
  PkcContext& dh = keys.dh;
  const struct {
    PkcContext* key;
    int32_t algo;
    // The order here is the argument order of writeFlatPublicKey; RSA uses two of the four places.
    int32_t slots[4];  // c1..c4, -1 for none
  } cases[] = {{&rsa, QUIL_ALGO_RSA, {qv::RSA_N, qv::RSA_E, -1, -1}},
               {&dsa, QUIL_ALGO_DSA, {qv::DLP_P, qv::DLP_Q, qv::DLP_G, qv::DLP_Y}},
               {&dh, QUIL_ALGO_DH, {qv::DLP_P, qv::DLP_Q, qv::DLP_G, qv::DLP_Y}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algo);
    Bytes v[4];
    for (int i = 0; i < 4; i++) {
      // An unused place stays an empty vector, which the two helpers below turn into a null
      // pointer and length 0.
      if (c.slots[i] >= 0) v[i] = bignumBytes(c.key->component(c.slots[i]));
    }
    auto ptr = [](const Bytes& b) { return b.empty() ? nullptr : b.data(); };
    auto len = [](const Bytes& b) { return static_cast<int32_t>(b.size()); };
    int32_t size = 0;
    // A null buffer of length 0 asks for the size alone; the second call must then write exactly
    // that many bytes.
    ASSERT_EQ(qv::writeFlatPublicKey(nullptr, 0, &size, c.algo, 0, ptr(v[0]), len(v[0]),
                                     ptr(v[1]), len(v[1]), ptr(v[2]), len(v[2]), ptr(v[3]),
                                     len(v[3])),
              0);
    Bytes buffer(2048);
    int32_t written = 0;
    ASSERT_EQ(qv::writeFlatPublicKey(buffer.data(), 2048, &written, c.algo, 0, ptr(v[0]),
                                     len(v[0]), ptr(v[1]), len(v[1]), ptr(v[2]), len(v[2]),
                                     ptr(v[3]), len(v[3])),
              0);
    EXPECT_EQ(size, written);
    buffer.resize(static_cast<size_t>(written));
    // The flat writer starts from raw byte strings and the other from a loaded context, yet both
    // must give the same bytes.
    EXPECT_EQ(buffer, c.key->write(qv::KEYFORMAT_X509));
  }
  int32_t size = 0;
  const Bytes n(128, 0xC5);
  // RSA takes two components, so a third one is refused even when just the size is asked for.
  EXPECT_EQ(qv::writeFlatPublicKey(nullptr, 0, &size, QUIL_ALGO_RSA, 0, n.data(), 128, n.data(),
                                   3, n.data(), 3, nullptr, 0),
            QUIL_ERROR_INTERNAL);
  // ECDSA with a single 65-byte component is refused as well, again in the size-only call.
  EXPECT_EQ(qv::writeFlatPublicKey(nullptr, 0, &size, QUIL_ALGO_ECDSA, 1, n.data(), 65, nullptr,
                                   0, nullptr, 0, nullptr, 0),
            QUIL_ERROR_INTERNAL);
}

}  // namespace
}  // namespace keytest

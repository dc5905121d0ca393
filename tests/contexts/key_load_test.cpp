// Public-key loading through the kernel: component records and encoded keys set as attributes,
// the permission word each kind of load leaves, and the mended bounds of private values.
#include "core/kernel/kernel_internal.h"
#include "tests/contexts/key_format_support.h"

namespace keytest {
namespace {

using qv::internalMessage;

// Loads keys through kernel attribute messages and checks the status, the permission word and the
// key that comes back out. The encodings come from PkcContext sources: a test writes a key in one
// format, sets it on a handle from create() with setEncoded(), then reads it back with
// getEncoded() and compares. Each test starts the library and ends it again, so handles and labels
// don't carry over from one test to the next. Component records go through the exported attribute
// call instead, where private ones need a label first.
class KeyLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    int32_t status = quilInit();
    if (status == QUIL_ERROR_INITED) {
      // An earlier test left the kernel running without the exported interface: start afresh.
      (void)qv::endQuilvane();
      status = quilInit();
    }
    ASSERT_EQ(status, 0);
  }
  void TearDown() override {
    // The contexts go before the kernel ends. The results are dropped because handles_ may also
    // hold the -1 of a create() that failed.
    for (int handle : handles_) (void)quilDestroyContext(handle);
    (void)quilEnd();
  }
  // A label is needed before a private record loads. The handle number in the text keeps labels
  // different between live contexts. The checks are EXPECT because an ASSERT can't be used in a
  // function that returns a value.
  int create(int32_t algo, bool label = false) {
    int handle = -1;
    EXPECT_EQ(quilCreateContext(&handle, QUIL_UNUSED, algo), 0);
    handles_.push_back(handle);
    if (label) {
      const std::string text = "key " + std::to_string(handle);
      EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_LABEL, text.data(),
                                       static_cast<int>(text.size())),
                0);
    }
    return handle;
  }
  // Returns the raw status, so that callers can test for refusals as well as success.
  static int32_t setEncoded(int handle, int32_t attribute, const Bytes& data) {
    qv::MessageData msg{const_cast<uint8_t*>(data.data()), static_cast<int32_t>(data.size())};
    return qv::krnlSendMessage(handle, internalMessage(qv::MSG_SET_ATTRIBUTE_STRING), &msg,
                               attribute);
  }
  static int32_t permissions(int handle) {
    // If the read fails, -1 stays and can't match an expected word.
    int32_t value = -1;
    EXPECT_EQ(qv::krnlSendMessage(handle, internalMessage(qv::MSG_GET_ATTRIBUTE), &value,
                                  qv::QUIL_IATTR_ACTIONPERMS),
              0);
    return value;
  }
  // The length goes in as the buffer's size and comes back as the encoding's. A failed read gives
  // an empty result, which no comparison with a real encoding matches.
  static Bytes getEncoded(int handle, int32_t attribute) {
    uint8_t buffer[4096];
    qv::MessageData msg{buffer, sizeof(buffer)};
    const int32_t status = qv::krnlSendMessage(
        handle, internalMessage(qv::MSG_GET_ATTRIBUTE_STRING), &msg, attribute);
    return status == 0 ? Bytes(buffer, buffer + msg.length) : Bytes{};
  }
  std::vector<int> handles_;
};

RsaKeyComponents fixtureRecord(const std::string& fixture, bool isPublic) {
  return rsatest::makeRecord(rsatest::readKeyFile(dataPath(fixture)), isPublic);
}

// The reader's word and the load's both apply, and the kernel only tightens: the final word is
// their field-wise minimum.
TEST_F(KeyLoad, FinalPermissionWords) {
  PkcContext rsa(QUIL_ALGO_RSA);
  ASSERT_EQ(loadRsaFixture(rsa, "rsa_openssl_1024.pem"), 0);
  PkcContext dsa(QUIL_ALGO_DSA);
  ASSERT_EQ(dsa.loadPublic(readFile(dataPath("key_dsa_spki.der")), qv::KEYFORMAT_X509), 0);
  const struct {
    const char* what;
    PkcContext* source;
    int32_t algo;
    int32_t attribute;
    int32_t format;
    // The word depends on the route as well as the key: the same RSA key ends at 0x82, 0x80 or
    // 0xC3, while the DSA key ends at 0x80 by all three.
    int32_t word;
  } cases[] = {
      {"RSA X.509", &rsa, QUIL_ALGO_RSA, qv::QUIL_IATTR_KEY_SPKI, qv::KEYFORMAT_X509, 0x82},
      {"RSA SSH", &rsa, QUIL_ALGO_RSA, qv::QUIL_IATTR_KEY_SSH, qv::KEYFORMAT_SSH, 0x80},
      {"RSA OpenPGP", &rsa, QUIL_ALGO_RSA, qv::QUIL_IATTR_KEY_PGP, qv::KEYFORMAT_PGP, 0xC3},
      {"DSA X.509", &dsa, QUIL_ALGO_DSA, qv::QUIL_IATTR_KEY_SPKI, qv::KEYFORMAT_X509, 0x80},
      {"DSA SSH", &dsa, QUIL_ALGO_DSA, qv::QUIL_IATTR_KEY_SSH, qv::KEYFORMAT_SSH, 0x80},
      {"DSA OpenPGP", &dsa, QUIL_ALGO_DSA, qv::QUIL_IATTR_KEY_PGP, qv::KEYFORMAT_PGP, 0x80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh context for each case: permissions only tighten, so a reused one could keep the word
    // of an earlier load.
    const int handle = create(c.algo);
    ASSERT_EQ(setEncoded(handle, c.attribute, c.source->write(c.format)), 0);
    EXPECT_EQ(permissions(handle), c.word);
    // Read back as X.509 whatever form was loaded, so the SSH and OpenPGP cases also show that the
    // same key arrived.
    EXPECT_EQ(getEncoded(handle, qv::QUIL_IATTR_KEY_SPKI), c.source->write(qv::KEYFORMAT_X509));
    uint8_t keyID[20];
    qv::MessageData msg{keyID, 20};
    ASSERT_EQ(qv::krnlSendMessage(handle, internalMessage(qv::MSG_GET_ATTRIBUTE_STRING), &msg,
                                  qv::QUIL_IATTR_KEYID),
              0);
    EXPECT_EQ(0, std::memcmp(keyID, c.source->pkc()->keyID, 20));
  }
  const RsaKeyComponents record = fixtureRecord("rsa_openssl_1024.pem", true);
  const int handle = create(QUIL_ALGO_RSA);
  ASSERT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_KEY_COMPONENTS, &record, sizeof(record)), 0);
  // The RSA key given as a component record ends with the same word as its OpenPGP form.
  EXPECT_EQ(permissions(handle), 0xC3);
}

TEST_F(KeyLoad, ComponentRecordRules) {
  RsaKeyComponents record = fixtureRecord("rsa_openssl_1024.pem", true);
  // A 1000-bit n is too short; a 1008-bit n with an even e is a bad record (PARAM3 outside).
  RsaKeyComponents shortN = record;
  // Lengths are in bits, and only the length changes here: 1000 bits take the first 125 bytes of
  // the same n.
  shortN.nLen = 1000;
  int handle = create(QUIL_ALGO_RSA);
  EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_KEY_COMPONENTS, &shortN, sizeof(shortN)),
            QUIL_ERROR_NOSECURE);
  RsaKeyComponents evenE = record;
  // 1008 bits get past the length check that refused 1000, so the even e is what fails.
  evenE.nLen = 1008;
  // Clears the low bit of e's last byte, rounding a partial byte up. An eLen of 17 gives 2 - 1 + 1
  // = index 2, and 24 gives 3 - 1 + 0 = 2 as well.
  evenE.e[evenE.eLen / 8 - 1 + (evenE.eLen % 8 ? 1 : 0)] &= 0xFE;
  EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_KEY_COMPONENTS, &evenE, sizeof(evenE)),
            QUIL_ERROR_PARAM3);
  // A private record needs a label first; the public one loads without.
  const RsaKeyComponents privateRecord = fixtureRecord("rsa_openssl_1024.pem", false);
  EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_KEY_COMPONENTS, &privateRecord,
                                   sizeof(privateRecord)),
            QUIL_ERROR_NOTINITED);
  // This is the handle that refused three records above, so a failed load must leave it without a
  // key and still open to one.
  EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_KEY_COMPONENTS, &record, sizeof(record)), 0);
  // d without CRT values: the load computes them.
  RsaKeyComponents noCRT = privateRecord;
  noCRT.e1Len = noCRT.e2Len = noCRT.uLen = 0;
  handle = create(QUIL_ALGO_RSA, true);
  EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_KEY_COMPONENTS, &noCRT, sizeof(noCRT)), 0);
  // A record of another algorithm's kind.
  const DlpKeyComponents dlp{};
  // The label is set so that the refusal comes from the record and not from a missing label.
  EXPECT_EQ(quilSetAttributeString(create(QUIL_ALGO_RSA, true), QUIL_ATTR_CTX_KEY_COMPONENTS, &dlp,
                                   sizeof(dlp)),
            QUIL_ERROR_PARAM3);
}

TEST_F(KeyLoad, BadEncodingLeavesContextReusable) {
  PkcContext source(QUIL_ALGO_RSA);
  ASSERT_EQ(loadRsaFixture(source, "rsa_openssl_1024.pem"), 0);
  const Bytes spki = source.write(qv::KEYFORMAT_X509);
  const int handle = create(QUIL_ALGO_RSA);
  // With the last byte gone, the outer SEQUENCE claims more than the data holds.
  EXPECT_EQ(setEncoded(handle, qv::QUIL_IATTR_KEY_SPKI, Bytes(spki.begin(), spki.end() - 1)),
            QUIL_ERROR_BADDATA);
  EXPECT_EQ(setEncoded(handle, qv::QUIL_IATTR_KEY_SSH, spki), QUIL_ERROR_BADDATA);
  // The same handle takes the whole encoding after both failures.
  EXPECT_EQ(setEncoded(handle, qv::QUIL_IATTR_KEY_SPKI, spki), 0);
}

// TLS-form parameters alone: the DH key check makes the key pair.
TEST_F(KeyLoad, DhParametersAloneGiveAKeyPair) {
  // The plain form with the 2048-bit MODP group, the extended one with openssl's X9.42 group.
  PkcContext modp(QUIL_ALGO_DH);
  const Bytes p = bignumBytes(&qv::getDHGroup(2048)->p);
  // Each number has a two-byte big-endian length before it: 256 bytes of p give 01 00, and the
  // closing 0, 1, 2 is a one-byte generator of value 2.
  Bytes plain = {static_cast<uint8_t>(p.size() >> 8), static_cast<uint8_t>(p.size())};
  plain.insert(plain.end(), p.begin(), p.end());
  plain.insert(plain.end(), {0, 1, 2});
  ASSERT_EQ(modp.readPublic(plain, qv::KEYFORMAT_SSL), 0);
  PkcContext x942(QUIL_ALGO_DH);
  ASSERT_EQ(x942.readPublic(readFile(dataPath("key_dhx_spki.der")), qv::KEYFORMAT_X509), 0);
  for (const int32_t format : {qv::KEYFORMAT_SSL, qv::KEYFORMAT_SSL_EXT}) {
    SCOPED_TRACE(format);
    PkcContext& source = format == qv::KEYFORMAT_SSL ? modp : x942;
    const int handle = create(QUIL_ALGO_DH);
    ASSERT_EQ(setEncoded(handle,
                         format == qv::KEYFORMAT_SSL ? qv::QUIL_IATTR_KEY_SSL
                                                     : qv::QUIL_IATTR_KEY_SSL_EXT,
                         source.write(format)),
              0);
    const auto* ctx =
        static_cast<const qv::ContextInfo*>(qv::objectDataOf(qv::getObjectTable()[handle]));
    // Only parameters went in, so a private x and a public y must have been made during the load.
    EXPECT_FALSE(qv::hasContextFlag(ctx, qv::CTXFLAG_PUBLIC_ONLY));
    EXPECT_FALSE(qv::BN_is_zero(&qv::pkcInfo(ctx)->components[qv::DLP_X]));
    EXPECT_FALSE(qv::BN_is_zero(&qv::pkcInfo(ctx)->components[qv::DLP_Y]));
    EXPECT_EQ(permissions(handle), 0x0A);
    // The context now has a y of its own, yet its encoding still equals the source's, because
    // these forms carry the parameters alone.
    EXPECT_EQ(getEncoded(handle, format == qv::KEYFORMAT_SSL ? qv::QUIL_IATTR_KEY_SSL
                                                             : qv::QUIL_IATTR_KEY_SSL_EXT),
              source.write(format));
  }
}

// Keys whose d or e1 is short by chance: the bounds are by value, so they load everywhere.
TEST_F(KeyLoad, ShortPrivateValuesLoad) {
  for (const char* fixture : {"rsa_fixture_smalld.pem", "rsa_fixture_smalle1.pem"}) {
    SCOPED_TRACE(fixture);
    const RsaKeyComponents record = fixtureRecord(fixture, false);
    // First route: the component record, through the kernel.
    ASSERT_EQ(quilSetAttributeString(create(QUIL_ALGO_RSA, true), QUIL_ATTR_CTX_KEY_COMPONENTS,
                                     &record, sizeof(record)),
              0);
    PkcContext source(QUIL_ALGO_RSA);
    ASSERT_EQ(loadRsaFixture(source, fixture), 0);
    const Bytes spki = source.write(qv::KEYFORMAT_X509);
    // The own format, then check mode.
    Bytes priv;
    ASSERT_EQ(source.write(qv::KEYFORMAT_PRIVATE, &priv, true), 0);
    PkcContext own(QUIL_ALGO_RSA);
    // The public key is read first because n bounds the private values; without it the private
    // read is refused.
    ASSERT_EQ(own.readPublic(spki, qv::KEYFORMAT_X509), 0);
    ASSERT_EQ(own.readPrivate(priv, qv::KEYFORMAT_PRIVATE), 0);
    ASSERT_EQ(qv::getRSACapability()->initKeyFunction(own.get(), nullptr, 0), 0);
    // Check mode compares the encoding with the values already held, so it has to follow a normal
    // read.
    EXPECT_EQ(own.readPrivate(priv, qv::KEYFORMAT_PRIVATE, true), 0);
    // OpenPGP secret MPIs d, p, q, u (u = p^-1 mod q there).
    Bytes mpis;
    uint8_t buffer[1024];
    qv::Stream stream;
    qv::sMemOpen(&stream, buffer, sizeof(buffer));
    // Q is written where OpenPGP expects p, which lets u go out unchanged. With P = 11 and Q = 3,
    // u is 4, since 3 * 4 = 12 = 1 mod 11; OpenPGP then sees p = 3, q = 11 and the same u.
    for (int32_t slot : {qv::RSA_D, qv::RSA_Q, qv::RSA_P, qv::RSA_U}) {
      ASSERT_EQ(qv::writeBignumInteger16Ubits(&stream, source.component(slot)), 0);
    }
    mpis.assign(buffer, buffer + qv::stell(&stream));
    (void)qv::sMemDisconnect(&stream);
    PkcContext pgp(QUIL_ALGO_RSA);
    ASSERT_EQ(pgp.readPublic(spki, qv::KEYFORMAT_X509), 0);
    ASSERT_EQ(pgp.readPrivate(mpis, qv::KEYFORMAT_PGP), 0);
    ASSERT_EQ(qv::getRSACapability()->initKeyFunction(pgp.get(), nullptr, 0), 0);
    // P and Q must be back in their own slots after the read. The MPIs hold no e1 or e2, so those
    // two show that the key initialisation computed them.
    for (int32_t slot : {qv::RSA_P, qv::RSA_Q, qv::RSA_U, qv::RSA_E1, qv::RSA_E2}) {
      EXPECT_EQ(qv::BN_ucmp(pgp.component(slot), source.component(slot)), 0) << slot;
    }
  }
}

}  // namespace
}  // namespace keytest

// OpenPGP detached signatures against gpg: keys gpg made (RSA and dsa1024) are read from its
// unprotected export into contexts dated as gpg dated them, so both sides name the same key ID;
// our signatures pass gpg --verify and gpg's pass our check, and a changed byte fails.
#include <cstdlib>

#include "mechanisms/mechanism.h"
#include "pgp_dsa_key_support.h"

namespace qv::mechtest {
namespace {

constexpr int32_t kPgpSecretKey = 5, kPgpSignature = 2;

const Bytes kData = text("a document gpg and we both sign\n");

class PgpSigGpg : public Pkcs1Library {
 protected:
  // A signing key made by gpg and the matching context; false when gpg is missing.
  bool makeKey(const std::string& algo, int32_t* context) {
    if (!home_.usable()) {
      if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") {
        ADD_FAILURE() << "gpg is missing";
      }
      return false;
    }
    int status = -1;
    (void)home_.gpg("", "--quick-gen-key 'Sig Test <sig@example.org>' " + algo + " sign never",
                    &status);
    EXPECT_EQ(status, 0);
    const std::string secretPath = home_.path() + "/secret.gpg";
    (void)home_.gpg("", "--export-secret-keys -o '" + secretPath + "'", &status);
    EXPECT_EQ(status, 0);
    const std::vector<PgpPacket> secret = pgpPackets(rsatest::readFile(secretPath));
    if (secret.empty() || secret[0].tag != kPgpSecretKey) {
      ADD_FAILURE() << "no secret key packet";
      return false;
    }
    const Bytes body(secret[0].packet.begin() + static_cast<long>(secret[0].bodyStart),
                     secret[0].packet.end());
    if (algo.rfind("rsa", 0) == 0) {
      GpgRsaKey key;
      EXPECT_TRUE(readUnprotectedRsaKey(body, &key));
      *context = rsaContextCreatedAt(key.components, key.created, "gpg signer");
    } else {
      int64_t created = 0;
      dlptest::Components key;
      EXPECT_TRUE(readUnprotectedDsaKey(body, &created, &key));
      *context = dsaContextCreatedAt(key, created, "gpg dsa signer");
    }
    created_.push_back(*context);
    const std::string fingerprint =
        fieldAfter(home_.gpg("", "--with-colons --fingerprint"), "fpr:::::::::", ":");
    EXPECT_EQ(fingerprint.size(), 40u);
    EXPECT_EQ(openPgpKeyID(*context), fingerprint.substr(24));
    rsatest::writeFile(dataFile(), kData);
    return !::testing::Test::HasFailure();
  }
  // A hash over the data, left open for the signature layer.
  static int32_t openHash(int32_t algo, int32_t size, const Bytes& data) {
    int handle = -1;
    EXPECT_EQ(quilCreateContext(&handle, QUIL_UNUSED, algo), QUIL_OK);
    created_.push_back(handle);
    if (size != 0) {
      EXPECT_EQ(quilSetAttribute(handle, QUIL_ATTR_CTX_BLOCKSIZE, size), QUIL_OK);
    }
    Bytes copy = data;
    EXPECT_EQ(quilEncrypt(handle, copy.data(), static_cast<int>(copy.size())), QUIL_OK);
    return handle;
  }
  static int32_t check(const Bytes& packet, int32_t key, int32_t hash) {
    return iQuilCheckSignature(packet.data(), static_cast<int32_t>(packet.size()),
                               QUIL_FORMAT_PGP, key, hash, QUIL_UNUSED, nullptr);
  }
  std::string dataFile() const { return home_.path() + "/data.txt"; }
  // Our detached signature over the data in the open hash, in a buffer of the queried length.
  static Bytes ourSignature(int32_t key, int32_t hash) {
    const SigParams params{FALSE_WORD, -1, -1, 0, nullptr, 0, -1};
    int32_t length = 0;
    EXPECT_EQ(iQuilCreateSignature(nullptr, 0, &length, QUIL_FORMAT_PGP, key, hash, &params),
              QUIL_OK);
    Bytes ours(static_cast<size_t>(std::max(length, 65)));
    EXPECT_EQ(iQuilCreateSignature(ours.data(), length, &length, QUIL_FORMAT_PGP, key, hash,
                                   &params),
              QUIL_OK);
    ours.resize(static_cast<size_t>(length));
    return ours;
  }
  // gpg's detached signature over the data file.
  Bytes gpgSignature(const std::string& digest) const {
    const std::string theirsPath = home_.path() + "/theirs.sig";
    std::remove(theirsPath.c_str());
    int status = -1;
    (void)home_.gpg("", "--digest-algo " + digest + " --detach-sign -o '" + theirsPath + "' '" +
                            dataFile() + "'",
                    &status);
    EXPECT_EQ(status, 0);
    return rsatest::readFile(theirsPath);
  }
  // gpg --verify of the signature over the data file.
  void expectGpgVerifies(const Bytes& ours) const {
    const std::string oursPath = home_.path() + "/ours.sig";
    rsatest::writeFile(oursPath, ours);
    int status = -1;
    const std::string verified =
        home_.gpg("", "--verify '" + oursPath + "' '" + dataFile() + "'", &status);
    EXPECT_EQ(status, 0) << verified;
    EXPECT_NE(verified.find("Good signature"), std::string::npos) << verified;
  }

  GpgHome home_;
};

struct HashRow {
  const char* gpgName;
  int32_t algo, size, pgpNumber;
};

TEST_F(PgpSigGpg, RsaBothWays) {
  int32_t key = -1;
  if (!makeKey("rsa2048", &key)) {
    if (!HasFailure()) GTEST_SKIP() << "gpg not available";
    return;
  }
  const HashRow rows[] = {
      {"SHA256", QUIL_ALGO_SHA2, 32, 8},
      {"SHA512", QUIL_ALGO_SHA2, 64, 10},
      {"SHA1", QUIL_ALGO_SHA1, 0, 2}};
  for (const HashRow& row : rows) {
    SCOPED_TRACE(row.gpgName);
    // Ours, checked by gpg.
    const Bytes ours = ourSignature(key, openHash(row.algo, row.size, kData));
    expectGpgVerifies(ours);
    const std::string listed = gpgListPackets(home_, ours, "listed.sig");
    EXPECT_NE(listed.find("digest algo " + std::to_string(row.pgpNumber)), std::string::npos)
        << listed;
    EXPECT_NE(listed.find("hashed subpkt 2 len 4"), std::string::npos) << listed;
    EXPECT_NE(listed.find("hashed subpkt 16 len 8"), std::string::npos) << listed;

    // gpg's, checked by us.
    const Bytes theirs = gpgSignature(row.gpgName);
    ASSERT_EQ(pgpPackets(theirs).size(), 1u);
    EXPECT_EQ(pgpPackets(theirs)[0].tag, kPgpSignature);
    EXPECT_EQ(check(theirs, key, openHash(row.algo, row.size, kData)), QUIL_OK);
    Bytes flipped = theirs;
    flipped.back() ^= 0x01;
    EXPECT_EQ(check(flipped, key, openHash(row.algo, row.size, kData)), QUIL_ERROR_SIGNATURE);
    Bytes changedData = kData;
    changedData[0] ^= 0x01;
    EXPECT_EQ(check(theirs, key, openHash(row.algo, row.size, changedData)),
              QUIL_ERROR_SIGNATURE);
  }
  // A signature by another key names another key ID.
  const Bytes theirs = rsatest::readFile(home_.path() + "/theirs.sig");
  EXPECT_EQ(check(theirs, rsaContext(2048), openHash(QUIL_ALGO_SHA1, 0, kData)),
            QUIL_ERROR_WRONGKEY);
}

TEST_F(PgpSigGpg, Dsa1024BothWays) {
  int32_t key = -1;
  if (!makeKey("dsa1024", &key)) {
    if (!HasFailure()) GTEST_SKIP() << "gpg not available";
    return;
  }
  expectGpgVerifies(ourSignature(key, openHash(QUIL_ALGO_SHA1, 0, kData)));

  const Bytes theirs = gpgSignature("SHA1");
  EXPECT_EQ(check(theirs, key, openHash(QUIL_ALGO_SHA1, 0, kData)), QUIL_OK);
  Bytes flipped = theirs;
  flipped.back() ^= 0x01;
  EXPECT_EQ(check(flipped, key, openHash(QUIL_ALGO_SHA1, 0, kData)), QUIL_ERROR_SIGNATURE);
  // A key of another algorithm can't check it.
  EXPECT_EQ(check(theirs, rsaContext(2048), openHash(QUIL_ALGO_SHA1, 0, kData)),
            QUIL_ERROR_SIGNATURE);
}

}  // namespace
}  // namespace qv::mechtest

namespace qv::mechtest {
namespace {

// With a certificate attached to the signing key, its issuerAndSerialNumber rides along in the
// hashed area as a notation that gpg lists, and the signature still verifies.
TEST_F(PgpSigGpg, CertificateAddsIssuerAndSerialNumber) {
  int32_t key = -1;
  if (!makeKey("rsa2048", &key)) {
    if (!HasFailure()) GTEST_SKIP() << "gpg not available";
    return;
  }
  // A self-signed certificate for the same numbers, attached as a keyset read would attach it.
  const std::string secretPath = home_.path() + "/secret.gpg";
  GpgRsaKey gpgKey;
  const std::vector<PgpPacket> secret = pgpPackets(rsatest::readFile(secretPath));
  ASSERT_TRUE(readUnprotectedRsaKey(
      Bytes(secret[0].packet.begin() + static_cast<long>(secret[0].bodyStart),
            secret[0].packet.end()),
      &gpgKey));
  int publicKey = -1;
  ASSERT_EQ(quilCreateContext(&publicKey, QUIL_UNUSED, QUIL_ALGO_RSA), QUIL_OK);
  created_.push_back(publicKey);
  ASSERT_EQ(quilSetAttributeString(publicKey, QUIL_ATTR_CTX_LABEL, "cert key", 8), QUIL_OK);
  const RsaKeyComponents record = rsatest::makeRecord(gpgKey.components, true);
  ASSERT_EQ(quilSetAttributeString(publicKey, QUIL_ATTR_CTX_KEY_COMPONENTS, &record,
                                   static_cast<int>(sizeof(record))),
            QUIL_OK);
  int cert = -1;
  ASSERT_EQ(quilCreateCert(&cert, QUIL_UNUSED, QUIL_CERTTYPE_CERTIFICATE), QUIL_OK);
  ASSERT_EQ(quilSetAttribute(cert, QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO, publicKey), QUIL_OK);
  ASSERT_EQ(quilSetAttributeString(cert, QUIL_ATTR_DN_COUNTRYNAME, "NZ", 2), QUIL_OK);
  ASSERT_EQ(quilSetAttributeString(cert, QUIL_ATTR_DN_COMMONNAME, "Sig Test", 8), QUIL_OK);
  ASSERT_EQ(quilSetAttribute(cert, QUIL_ATTR_CERT_SELFSIGNED, 1), QUIL_OK);
  ASSERT_EQ(quilSignCert(cert, key), QUIL_OK);
  Bytes der(8192);
  int derLength = 0;
  ASSERT_EQ(quilExportCert(der.data(), static_cast<int>(der.size()), &derLength,
                           QUIL_CERTFORMAT_CERTIFICATE, cert),
            QUIL_OK);
  (void)quilDestroyCert(cert);
  CreateObjectInfo info;
  setMessageCreateObjectInfo(&info, QUIL_CERTTYPE_CERTIFICATE);
  info.intArg3 = 0x08;  // data only: the key it is attached to does the work
  info.strArg1 = der.data();
  info.strArgLen1 = derLength;
  ASSERT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT_INDIRECT),
                            &info, OBJTYPE_CERTIFICATE),
            QUIL_OK);
  int32_t attached = info.objectHandle;
  ASSERT_EQ(krnlSendMessage(key, internalMessage(MSG_SET_DEPENDENT), &attached,
                            SETDEP_OPTION_INCREF),
            QUIL_OK);
  (void)krnlSendNotifier(attached, internalMessage(MSG_DEC_REFCOUNT));
  MessageData msgData;
  setMessageData(&msgData, nullptr, 0);
  ASSERT_EQ(krnlSendMessage(key, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                            QUIL_IATTR_ISSUERANDSERIALNUMBER),
            QUIL_OK);
  const int32_t iAndSLength = msgData.length;

  const Bytes ours = ourSignature(key, openHash(QUIL_ALGO_SHA2, 32, kData));
  expectGpgVerifies(ours);
  const std::string listed = gpgListPackets(home_, ours, "listed.sig");
  EXPECT_NE(listed.find("issuerAndSerialNumber"), std::string::npos) << listed;
  // The hashed area: 16 bytes, then the notation's header (length, type, flags, two lengths,
  // the name) and the value.
  const size_t headerSize = ours[1] < 192 ? 2 : 3;
  const size_t hashedLength = (size_t{ours[headerSize + 4]} << 8) | ours[headerSize + 5];
  const size_t lengthBytes = iAndSLength + 30 < 192 ? 1 : 2;
  EXPECT_EQ(hashedLength, 16 + lengthBytes + 30 + static_cast<size_t>(iAndSLength));
  EXPECT_EQ(check(ours, key, openHash(QUIL_ALGO_SHA2, 32, kData)), QUIL_OK);
}

}  // namespace
}  // namespace qv::mechtest

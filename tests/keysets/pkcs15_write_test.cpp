// The PKCS #15 writer: a changed file comes back with every untouched object byte for byte, and
// what it writes is read by independent decoders (asn1crypto under the schema script, openssl
// asn1parse, opensc-asn1). Also the reader fixtures the schema script makes in forms the writer
// never writes.
#include "tests/keysets/keyset_test_support.h"

namespace qv::kstest {
namespace {

using KeysetPkcs15Write = KeysetTest;

const Bytes kId1 = filled(20, 0x01), kId2 = filled(20, 0x02);

void expectPeersRead(const std::string& file) {
  EXPECT_EQ(schemaCheck(file), "");
  int status = -1;
  if (havePeer("openssl version")) {
    const std::string out =
        runCommand("openssl asn1parse -inform DER -i -in " + file + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("1.2.840.113549.1.15.3.1"), std::string::npos) << out;
  } else if (isCI()) {
    ADD_FAILURE() << "openssl is missing";
  }
  if (havePeer("command -v opensc-asn1")) {
    const std::string out = runCommand("opensc-asn1 " + file + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
  }
}

TEST_F(KeysetPkcs15Write, UnchangedObjectsComeBackByteForByte) {
  const Bytes priv = privateKeyObject(0x30, "signing key", kId1, cat({genTime(), genTime(0x80)}));
  const Bytes pub = publicKeyObject(0x30, "signing key", kId1);
  const Bytes cert = certObject("signing key", kId1, false, fakeCertificate(0x21, 300));
  const Bytes trusted = certObject("root", kId2, true, fakeCertificate(0x22, 200));
  const Bytes config = dataObject(1, cat({integer(101), tlv(0x02, {0x02, 0xDA})}));
  const Bytes index = dataObject(2, octets(filled(40, 0x5A)));
  const Bytes before =
      pkcs15File({collection(0, {priv}), collection(1, {pub}), collection(4, {cert, trusted}),
                  collection(7, {config, index})});
  writeFile(path("keys.p15"), before);
  expectPeersRead(path("keys.p15"));

  int keyset = -1;
  ASSERT_EQ(open("keys.p15", QUIL_KEYOPT_NONE, &keyset), 0);
  const Bytes userInfo = seq({utf8("user information"), octets(filled(60, 0x44))});
  EXPECT_EQ(setItem(keyset, QUIL_IATTR_USERINFO, userInfo), 0);
  EXPECT_EQ(quilKeysetClose(keyset), 0);

  const Bytes after = readFile(path("keys.p15"));
  const Bytes expected =
      pkcs15File({collection(0, {priv}), collection(1, {pub}), collection(4, {cert, trusted}),
                  collection(7, {config, index, dataObject(3, userInfo, false)})});
  EXPECT_EQ(after, expected);
  expectPeersRead(path("keys.p15"));

  // What was set reads back, the old items too.
  ASSERT_EQ(open("keys.p15", QUIL_KEYOPT_READONLY, &keyset), 0);
  Bytes value;
  EXPECT_EQ(getItem(keyset, QUIL_IATTR_USERINFO, &value), 0);
  EXPECT_EQ(value, userInfo);
  EXPECT_EQ(getItem(keyset, QUIL_IATTR_USERINDEX, &value), 0);
  EXPECT_EQ(value, octets(filled(40, 0x5A)));
  EXPECT_EQ(quilKeysetClose(keyset), 0);
}

TEST_F(KeysetPkcs15Write, EveryDataItemKindIsReadByThePeers) {
  int keyset = -1;
  ASSERT_EQ(open("items.p15", QUIL_KEYOPT_CREATE, &keyset), 0);
  EXPECT_EQ(setItem(keyset, QUIL_IATTR_CONFIGDATA, seq({integer(1), integer(2)})), 0);
  EXPECT_EQ(setItem(keyset, QUIL_IATTR_USERINDEX, seq({octets(filled(20, 1)), utf8("user")})), 0);
  EXPECT_EQ(setItem(keyset, QUIL_IATTR_USERINFO, seq({octets(filled(70, 2))})), 0);
  EXPECT_EQ(quilKeysetClose(keyset), 0);
  expectPeersRead(path("items.p15"));
  // QV_WRITE_KEYSET_SEEDS=<folder>: keeps this file as a seed of the open path's fuzz target.
  if (const char* seeds = std::getenv("QV_WRITE_KEYSET_SEEDS")) {
    std::filesystem::copy_file(path("items.p15"), std::string(seeds) + "/written_items.p15",
                               std::filesystem::copy_options::overwrite_existing);
  }
}

TEST_F(KeysetPkcs15Write, SchemaFixtures) {
  // Made by pkcs15_schema.py fixtures: forms this writer never produces.
  {
    std::filesystem::copy_file(dataPath("cert_before_key.p15"), path("a.p15"));
    int keyset = -1;
    ASSERT_EQ(open("a.p15", QUIL_KEYOPT_NONE, &keyset), 0);
    // The certificate and the key under one iD are one entry: deleting by label takes both.
    EXPECT_EQ(deleteItem(keyset, QUIL_KEYID_NAME, text("pair")), 0);
    EXPECT_EQ(deleteItem(keyset, QUIL_KEYID_NAME, text("pair")), QUIL_ERROR_NOTFOUND);
    EXPECT_EQ(quilKeysetClose(keyset), 0);
    EXPECT_FALSE(fileExists(path("a.p15")));
  }
  {
    // issuerAndSerialNumber as the DER form and with a needlessly long outer length.
    const Bytes der = readFile(dataPath("issuer_serial.der"));
    ASSERT_GT(der.size(), 4u);
    ASSERT_LT(der[1], 0x80);
    Bytes longForm = {0x30, 0x82, 0x00, der[1]};
    longForm.insert(longForm.end(), der.begin() + 2, der.end());
    for (const Bytes& id : {der, longForm}) {
      std::filesystem::remove(path("b.p15"));
      std::filesystem::copy_file(dataPath("issuer_serial.p15"), path("b.p15"));
      int keyset = -1;
      ASSERT_EQ(open("b.p15", QUIL_KEYOPT_NONE, &keyset), 0);
      EXPECT_EQ(deleteItem(keyset, QUIL_IKEYID_ISSUERANDSERIALNUMBER, id), 0);
      EXPECT_EQ(quilKeysetClose(keyset), 0);
      EXPECT_FALSE(fileExists(path("b.p15")));
    }
  }
  {
    std::filesystem::copy_file(dataPath("unrecognised.p15"), path("c.p15"));
    const Bytes before = readFile(path("c.p15"));
    int keyset = -1;
    ASSERT_EQ(open("c.p15", QUIL_KEYOPT_NONE, &keyset), 0);
    EXPECT_EQ(deleteItem(keyset, QUIL_KEYID_NAME, text("plain")), QUIL_ERROR_PERMISSION);
    EXPECT_EQ(quilKeysetClose(keyset), 0);
    EXPECT_EQ(readFile(path("c.p15")), before);
  }
}

}  // namespace
}  // namespace qv::kstest

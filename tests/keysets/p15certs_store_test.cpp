// Certificates stored in a key file beside their private keys, chains, and trusted certificates
// on their own: what each store writes (read back by the schema script's dump), what it refuses,
// and the certificates fetched back as openssl made them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/keysets/p15certs_support.h"

namespace qv::kstest {
namespace {

// Adds nothing to the shared fixture; it gives these tests a suite name of their own. Tests that
// inspect a file close the keyset first and then dump the file, so they judge what was written and
// not what the library holds in memory.
class P15CertsStore : public CertStoreTest {};

// Adding a certificate for a stored key replaces the separate public key object with the
// certificate. No password is given for that step, so the encrypted private key has to come
// through byte for byte.
TEST_F(P15CertsStore, CertificateJoinsStoredKeyAndProtectedBytesStay) {
  int keyset = storeLeafKey("join.p15");
  ASSERT_EQ(quilKeysetClose(keyset), 0);
  // The dump before the change is the reference for the private key's bytes further down.
  const std::vector<DumpedObject> before = dumpFile(path("join.p15"));
  ASSERT_EQ(countKind(before, "pubkey"), 1);
  ASSERT_EQ(countKind(before, "privkey"), 1);

  ASSERT_EQ(open("join.p15", QUIL_KEYOPT_NONE, &keyset), 0);
  ASSERT_EQ(addCert(keyset, "leaf.der"), 0);
  ASSERT_EQ(quilKeysetClose(keyset), 0);
  EXPECT_EQ(schemaCheck(path("join.p15")), "");
  const std::vector<DumpedObject> after = dumpFile(path("join.p15"));
  EXPECT_EQ(countKind(after, "pubkey"), 0);
  ASSERT_EQ(countKind(after, "privkey"), 1);
  ASSERT_EQ(countKind(after, "cert0"), 1);
  for (const DumpedObject& object : after) {
    if (object.kind == "privkey") {
      // The first dump has one public and one private key, in either order, so if entry 0 isn't
      // the private key, entry 1 is taken to be.
      EXPECT_EQ(object.value, before[0].kind == "privkey" ? before[0].value : before[1].value);
    }
    if (object.kind == "cert0") {
      EXPECT_EQ(object.value, derHex("leaf.der"));
    }
  }

  // Both halves come back: the key with its certificate, the certificate as openssl wrote it.
  ASSERT_EQ(open("join.p15", QUIL_KEYOPT_READONLY, &keyset), 0);
  int key = -1;
  ASSERT_EQ(quilGetPrivateKey(keyset, &key, QUIL_KEYID_NAME, "leafkey", kCertPassword), 0);
  int certType = 0;
  EXPECT_EQ(quilGetAttribute(key, QUIL_ATTR_CERT_CERTTYPE, &certType), 0);
  // The certificate is exported from the private key's own handle, which shows that the fetch
  // attached it to the key.
  EXPECT_EQ(rsatest::toHex(exportCert(key)), derHex("leaf.der"));
  EXPECT_EQ(quilDestroyContext(key), 0);
  int cert = -1;
  // "leafkey" is the label the key was stored under; the certificate is found by it because it
  // joined the key's entry.
  ASSERT_EQ(quilGetPublicKey(keyset, &cert, QUIL_KEYID_NAME, "leafkey"), 0);
  EXPECT_EQ(rsatest::toHex(exportCert(cert)), derHex("leaf.der"));
  EXPECT_EQ(quilDestroyCert(cert), 0);
  EXPECT_EQ(quilKeysetClose(keyset), 0);
}

// The rows run in order on one open keyset, each starting from what the row before left. The
// middle certificate is refused in the first row as identical and in the last because the newer
// one has replaced it by then.
TEST_F(P15CertsStore, OnlyANewerCertificateReplacesTheStoredOne) {
  const int keyset = storeLeafKey("renew.p15");
  ASSERT_EQ(addCert(keyset, "middle.der"), 0);
  struct Row {
    const char* cert;
    int status;
    const char* stored;
  };
  const Row rows[] = {
      {"middle.der", QUIL_ERROR_DUPLICATE, "middle.der"},
      {"older.der", QUIL_ERROR_DUPLICATE, "middle.der"},
      {"newer.der", 0, "newer.der"},
      {"middle.der", QUIL_ERROR_DUPLICATE, "newer.der"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cert);
    EXPECT_EQ(addCert(keyset, row.cert), row.status) << errorText(keyset);
    if (row.status != 0) {
      EXPECT_EQ(errorText(keyset), "No new data to add");
    }
    int cert = -1;
    // Fetching after every add, refused or not, shows which certificate the keyset holds at that
    // point, before anything is closed.
    ASSERT_EQ(quilGetPublicKey(keyset, &cert, QUIL_KEYID_NAME, "leafkey"), 0);
    EXPECT_EQ(rsatest::toHex(exportCert(cert)), derHex(row.stored));
    EXPECT_EQ(quilDestroyCert(cert), 0);
  }
  ASSERT_EQ(quilKeysetClose(keyset), 0);
  const std::vector<DumpedObject> objects = dumpFile(path("renew.p15"));
  // The newer certificate took the older one's place instead of being stored next to it.
  EXPECT_EQ(countKind(objects, "cert0"), 1);
  EXPECT_EQ(countKind(objects, "privkey"), 1);
}

// The chain holds three certificates: the leaf joins the private key and takes the place of its
// public key object, and the two issuers are stored as certificates without keys.
TEST_F(P15CertsStore, ChainLeafGoesWithKeyIssuersInEntriesOfTheirOwn) {
  int keyset = storeLeafKey("chain.p15");
  ASSERT_EQ(addCert(keyset, "chain.p7b"), 0);
  // Everything is there already.
  EXPECT_EQ(addCert(keyset, "chain.p7b"), QUIL_ERROR_DUPLICATE);
  ASSERT_EQ(quilKeysetClose(keyset), 0);
  EXPECT_EQ(schemaCheck(path("chain.p15")), "");
  const std::vector<DumpedObject> objects = dumpFile(path("chain.p15"));
  EXPECT_EQ(countKind(objects, "privkey"), 1);
  EXPECT_EQ(countKind(objects, "pubkey"), 0);
  std::vector<std::string> certs;
  for (const DumpedObject& object : objects) {
    if (object.kind == "cert0") certs.push_back(object.value);
  }
  // The comparison covers order as well as content: leaf, intermediate, root. The walk below is
  // held to the same list.
  EXPECT_EQ(certs, (std::vector<std::string>{derHex("leaf.der"), derHex("int.der"),
                                             derHex("root.der")}));

  // Get-first by the key's label, then the issuers by name hash, then the end.
  ASSERT_EQ(open("chain.p15", QUIL_KEYOPT_READONLY, &keyset), 0);
  // The caller owns the position of the walk. Its address goes into every message, the first call
  // sets it, and each later call continues from it, so it must outlive the whole walk.
  int32_t state = 0;
  const std::string label = "leafkey";
  KeyMgmtInfo first{-1, QUIL_KEYID_NAME, label.data(), static_cast<int32_t>(label.size()), &state,
                    sizeof(state), 0};
  ASSERT_EQ(krnlSendMessage(keyset, internalMessage(MSG_KEY_GET_FIRST_CERT), &first,
                            KEYMGMT_ITEM_PUBLICKEY),
            0);
  std::vector<std::string> walked{rsatest::toHex(exportCert(first.objectHandle))};
  (void)quilDestroyCert(first.objectHandle);
  // Two steps, for the intermediate and the root. These messages carry no key ID at all; the state
  // alone says which certificate comes next.
  for (int step = 0; step < 2; step++) {
    KeyMgmtInfo next{-1, 0, nullptr, 0, &state, sizeof(state), 0};
    ASSERT_EQ(krnlSendMessage(keyset, internalMessage(MSG_KEY_GET_NEXT_CERT), &next,
                              KEYMGMT_ITEM_PUBLICKEY),
              0);
    walked.push_back(rsatest::toHex(exportCert(next.objectHandle)));
    (void)quilDestroyCert(next.objectHandle);
  }
  EXPECT_EQ(walked, certs);
  // The two ends of a walk report differently. Going on from the root gives QUIL_ERROR_INTERNAL,
  // while a state of -1 gives QUIL_ERROR_NOTFOUND and leaves the handle at -1.
  KeyMgmtInfo pastRoot{-1, 0, nullptr, 0, &state, sizeof(state), 0};
  EXPECT_EQ(krnlSendMessage(keyset, internalMessage(MSG_KEY_GET_NEXT_CERT), &pastRoot,
                            KEYMGMT_ITEM_PUBLICKEY),
            QUIL_ERROR_INTERNAL);
  state = -1;
  KeyMgmtInfo ended{-1, 0, nullptr, 0, &state, sizeof(state), 0};
  EXPECT_EQ(krnlSendMessage(keyset, internalMessage(MSG_KEY_GET_NEXT_CERT), &ended,
                            KEYMGMT_ITEM_PUBLICKEY),
            QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(ended.objectHandle, -1);

  // The public fetch assembles the whole chain from the keyset.
  int chain = -1;
  // The same label that gave a single certificate in the walk gives an object of the chain type
  // here.
  ASSERT_EQ(quilGetPublicKey(keyset, &chain, QUIL_KEYID_NAME, "leafkey"), 0);
  int certType = 0;
  EXPECT_EQ(quilGetAttribute(chain, QUIL_ATTR_CERT_CERTTYPE, &certType), 0);
  EXPECT_EQ(certType, QUIL_CERTTYPE_CERTCHAIN);
  EXPECT_EQ(quilDestroyCert(chain), 0);
  EXPECT_EQ(quilKeysetClose(keyset), 0);
}

// Refused and accepted stores alternate on one keyset, and the counts at the end show that only
// the accepted ones reached the file.
TEST_F(P15CertsStore, RefusalsLeaveTheKeysetAsItWas) {
  int keyset = -1;
  ASSERT_EQ(open("refuse.p15", QUIL_KEYOPT_CREATE, &keyset), 0);
  // A certificate without its key must be trusted to go in on its own.
  EXPECT_EQ(addCert(keyset, "root.der"), QUIL_ERROR_PARAM2);
  EXPECT_EQ(errorText(keyset),
            "Only a trusted certificate can be added as a standalone certificate");
  // The same root that was just refused goes in once it's marked as trusted, so trust is the only
  // thing that differs between the two attempts.
  const int trusted = importCert("root.der");
  ASSERT_EQ(quilSetAttribute(trusted, QUIL_ATTR_CERT_TRUSTED_IMPLICIT, 1), 0);
  EXPECT_EQ(quilAddPublicKey(keyset, trusted), 0);
  // The library's trust is global: the other tests see the root untrusted again.
  EXPECT_EQ(quilSetAttribute(trusted, QUIL_ATTR_CERT_TRUSTED_IMPLICIT, 0), 0);
  EXPECT_EQ(quilDestroyCert(trusted), 0);

  int key = loadKey("leaf", "leafkey");
  ASSERT_EQ(quilAddPrivateKey(keyset, key, kCertPassword), 0);
  EXPECT_EQ(quilAddPrivateKey(keyset, key, kCertPassword), QUIL_ERROR_DUPLICATE);
  EXPECT_EQ(quilDestroyContext(key), 0);
  // Another key under the same label is refused before it takes a slot.
  key = loadKey("int", "leafkey");
  EXPECT_EQ(quilAddPrivateKey(keyset, key, kCertPassword), QUIL_ERROR_DUPLICATE);
  EXPECT_EQ(quilDestroyContext(key), 0);
  ASSERT_EQ(quilKeysetClose(keyset), 0);
  const std::vector<DumpedObject> objects = dumpFile(path("refuse.p15"));
  // The dump tells trusted certificates, cert1, from ordinary ones, cert0. One trusted root and
  // one key pair remain; the leaf's public key is still an object of its own, as no certificate
  // was added for it.
  EXPECT_EQ(countKind(objects, "cert1"), 1);
  EXPECT_EQ(countKind(objects, "privkey"), 1);
  EXPECT_EQ(countKind(objects, "pubkey"), 1);
}

// The chain puts three ordinary certificates in the file. Deleting by the key's label removes the
// private key together with the leaf, so 3 - 1 = 2 are left.
TEST_F(P15CertsStore, DeleteByLabelTakesKeyAndCertificate) {
  int keyset = storeLeafKey("delete.p15");
  ASSERT_EQ(addCert(keyset, "chain.p7b"), 0);
  ASSERT_EQ(quilKeysetClose(keyset), 0);
  ASSERT_EQ(countKind(dumpFile(path("delete.p15")), "cert0"), 3);
  ASSERT_EQ(open("delete.p15", QUIL_KEYOPT_NONE, &keyset), 0);
  EXPECT_EQ(quilDeleteKey(keyset, QUIL_KEYID_NAME, "leafkey"), 0);
  // A second delete finds nothing, so no other entry answers to the label.
  EXPECT_EQ(quilDeleteKey(keyset, QUIL_KEYID_NAME, "leafkey"), QUIL_ERROR_NOTFOUND);
  ASSERT_EQ(quilKeysetClose(keyset), 0);
  const std::vector<DumpedObject> objects = dumpFile(path("delete.p15"));
  EXPECT_EQ(countKind(objects, "privkey"), 0);
  EXPECT_EQ(countKind(objects, "cert0"), 2);  // the issuers stay
}

// Four kinds of ID, each asked for as a public and as a private item, make eight fetches, and all
// of them have to lead to the same leaf certificate.
TEST_F(P15CertsStore, LookupsByEveryKindOfID) {
  // Only the key's entry: the wildcard finds a keyset's one key when nothing else is there.
  int keyset = storeLeafKey("lookup.p15");
  ASSERT_EQ(addCert(keyset, "leaf.der"), 0);
  ASSERT_EQ(quilKeysetClose(keyset), 0);
  ASSERT_EQ(open("lookup.p15", QUIL_KEYOPT_READONLY, &keyset), 0);

  // The leaf's issuerAndSerialNumber, encoded by asn1crypto from openssl's certificate.
  int rc = -1;
  // The shell sees the script in double quotes, so the Python code inside uses single quotes only.
  // The certificate's path follows as sys.argv[1].
  const std::string iAndS = runCommand(
      "/usr/bin/python3 -c \"import sys; from asn1crypto import x509, cms; "
      "t = x509.Certificate.load(open(sys.argv[1], 'rb').read())['tbs_certificate']; "
      "print(cms.IssuerAndSerialNumber({'issuer': t['issuer'], "
      "'serial_number': t['serial_number']}).dump().hex())\" " + certFile("leaf.der"),
      &rc);
  ASSERT_EQ(rc, 0) << iAndS;
  struct Row {
    const char* name;
    int keyIdType;
    Bytes keyId;
  };
  // The script's output ends in a line break from print, which is cut off before the hex is
  // decoded. With find_last_not_of, the index of the last hex digit plus one is the length to
  // keep.
  const Row rows[] = {
      {"label", QUIL_KEYID_NAME, rsatest::textBytes("leafkey")},
      {"wildcard", QUIL_KEYID_NAME, rsatest::textBytes("[NONE]")},
      {"issuerAndSerialNumber", QUIL_IKEYID_ISSUERANDSERIALNUMBER,
       rsatest::fromHex(iAndS.substr(0, iAndS.find_last_not_of("\n") + 1))},
      // An unknown PGP key ID falls back to the keyset's only private key.
      {"PGP key ID", QUIL_IKEYID_PGPKEYID, Bytes{1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const int itemType : {KEYMGMT_ITEM_PUBLICKEY, KEYMGMT_ITEM_PRIVATEKEY}) {
      const bool isPrivate = itemType == KEYMGMT_ITEM_PRIVATEKEY;
      // Only the private item gets a password. The length is sizeof minus one because the array's
      // closing zero byte isn't part of the password.
      KeyMgmtInfo info{-1, row.keyIdType, row.keyId.data(), static_cast<int32_t>(row.keyId.size()),
                       isPrivate ? const_cast<char*>(kCertPassword) : nullptr,
                       isPrivate ? static_cast<int32_t>(sizeof(kCertPassword) - 1) : 0, 0};
      ASSERT_EQ(krnlSendMessage(keyset, internalMessage(MSG_KEY_GET_KEY), &info, itemType), 0)
          << errorText(keyset);
      EXPECT_EQ(rsatest::toHex(exportCert(info.objectHandle)), derHex("leaf.der"));
      (void)krnlSendNotifier(info.objectHandle, internalMessage(MSG_DEC_REFCOUNT));
    }
  }
  EXPECT_EQ(quilKeysetClose(keyset), 0);
}

// Stored certificate data that isn't a certificate: the fetch fails with a clear status and
// leaves nothing behind.
TEST_F(P15CertsStore, DamagedStoredCertificatesAreRefused) {
  // The leaf with its key's algorithm changed to one that doesn't exist.
  Bytes unknownKey = readFile(certFile("leaf.der"));
  const Bytes rsaEncryption{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
  const auto at = std::search(unknownKey.begin(), unknownKey.end(), rsaEncryption.begin(),
                              rsaEncryption.end());
  // Without a match the iterator would be the end of the buffer, and the write below would land
  // outside it.
  ASSERT_NE(at, unknownKey.end());
  // Changes the last of the nine identifier bytes from 0x01 to 0x7F. The length stays the same, so
  // the encoding around it still parses and only the algorithm is unknown.
  at[8] = 0x7F;
  const struct {
    const char* name;
    Bytes certificate;
  } rows[] = {
      {"not a certificate", fakeCertificate(0x31, 300)},
      {"unknown key algorithm", unknownKey},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    writeFile(path("damaged.p15"),
              pkcs15File({collection(4, {certObject("anchor", filled(20, 7), true,
                                                    row.certificate)})}));
    int keyset = -1;
    // The open succeeds with either kind of damage; the certificate isn't decoded until it's
    // fetched.
    ASSERT_EQ(open("damaged.p15", QUIL_KEYOPT_READONLY, &keyset), 0);
    int cert = -1;
    const int status = quilGetPublicKey(keyset, &cert, QUIL_KEYID_NAME, "anchor");
    // The error code may differ between the rows, so only failure is required here; the text below
    // is the same for both.
    EXPECT_LT(status, 0);
    EXPECT_EQ(errorText(keyset), "Couldn't recreate certificate from stored certificate data");
    EXPECT_EQ(cert, -1);
    EXPECT_EQ(quilKeysetClose(keyset), 0);
  }
}

// A self-signed certificate with padding bytes in two private extensions.
Bytes paddedCert(const std::string& dir, const std::string& name, int padding) {
  const std::string der = dir + "/" + name + ".der";
  // The two parts add up to the padding exactly, odd sizes included: 1001 gives 500 and 501.
  // Different letters keep the parts distinct.
  const std::string half(static_cast<size_t>(padding / 2), 'x');
  const std::string rest(static_cast<size_t>(padding - padding / 2), 'y');
  int rc = -1;
  (void)runCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout /dev/null -subj /CN=" +
                       name + " -days 30 -addext 1.3.6.1.4.1.32473.9.1=ASN1:UTF8String:" + half +
                       " -addext 1.3.6.1.4.1.32473.9.2=ASN1:UTF8String:" + rest +
                       " -outform DER -out " + der + " 2>&1",
                   &rc);
  EXPECT_EQ(rc, 0);
  return readFile(der);
}

// Trust is set only around the add, because it's library-wide and would otherwise reach later
// tests. The status is kept until the cleanup is done, so a refused add also withdraws trust and
// destroys the handle. A failed import returns at once, as there is no handle to clean up.
int addTrusted(int keyset, const Bytes& der) {
  int cert = -1;
  if (quilImportCert(der.data(), static_cast<int>(der.size()), QUIL_UNUSED, &cert) != 0) return -999;
  EXPECT_EQ(quilSetAttribute(cert, QUIL_ATTR_CERT_TRUSTED_IMPLICIT, 1), 0);
  const int status = quilAddPublicKey(keyset, cert);
  EXPECT_EQ(quilSetAttribute(cert, QUIL_ATTR_CERT_TRUSTED_IMPLICIT, 0), 0);
  EXPECT_EQ(quilDestroyCert(cert), 0);
  return status;
}

// The file's certificate collection holds at most 16383 bytes of objects: a store past that is
// refused when it is made, not when the file is written.
TEST_F(P15CertsStore, CertificateCollectionLimitAsRows) {
  // The frame around one object of 256..65535 bytes: ContentInfo, token, collection headers.
  constexpr int kFrame = 39;
  int keyset = -1;
  ASSERT_EQ(open("probe.p15", QUIL_KEYOPT_CREATE, &keyset), 0);
  ASSERT_EQ(addTrusted(keyset, paddedCert(dir, "probe0", 1000)), 0);
  ASSERT_EQ(quilKeysetClose(keyset), 0);
  // The probe measures what a stored certificate takes beyond its padding. If its file had 1900
  // bytes, the overhead would be 1900 - 39 - 1000 = 861, and an object of 2300 bytes would need
  // 1439 bytes of padding.
  const int overhead = static_cast<int>(readFile(path("probe.p15")).size()) - kFrame - 1000;
  // Seven objects of 2300 bytes make 16100 and fit under 16383. With 2500 bytes six make 15000 and
  // fit, but the seventh would bring the total to 17500.
  const struct {
    int objectSize;
    int seventh;
  } rows[] = {{2300, 0}, {2500, QUIL_ERROR_OVERFLOW}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.objectSize);
    const std::string file = "limit" + std::to_string(row.objectSize) + ".p15";
    ASSERT_EQ(open(file, QUIL_KEYOPT_CREATE, &keyset), 0);
    for (int i = 0; i < 7; i++) {
      const Bytes der = paddedCert(dir, "anchor" + std::to_string(i), row.objectSize - overhead);
      EXPECT_EQ(addTrusted(keyset, der), i < 6 ? 0 : row.seventh) << i;
    }
    // Closing succeeds even after the overflow, and the six objects accepted before it are in the
    // file.
    ASSERT_EQ(quilKeysetClose(keyset), 0);
    const std::vector<DumpedObject> objects = dumpFile(path(file));
    EXPECT_EQ(countKind(objects, "cert1"), row.seventh == 0 ? 7 : 6);
    // The objects were the size the row names.
    const int perObject = (static_cast<int>(readFile(path(file)).size()) - kFrame) /
                          countKind(objects, "cert1");
    // The tolerance absorbs small differences between certificates: "anchor0" is one character
    // longer than "probe0" and appears as both subject and issuer, and encoded integers can vary
    // by a byte.
    EXPECT_NEAR(perObject, row.objectSize, 8);
  }
}

}  // namespace
}  // namespace qv::kstest

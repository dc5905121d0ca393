// Large CRLs from openssl ca: a CA numbering its certificates from 1 writes entries of 21 bytes,
// so a thousand or more revoked certificates must import whatever the list's length.
#include <fstream>
#include <string>

#include "tests/certificates/checks_sign_support.h"
#include "tests/certificates/components_support.h"

namespace {

using comptest::Bytes;
using comptest::TempDir;

// A CRL by openssl ca with `count` revoked entries (serials 2000, 2001, ... in hex), as DER.
Bytes opensslCrl(const TempDir& dir, int count) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before openssl reads it.
  std::ofstream(dir.file("ca.cnf"))
      << "[ca]\ndefault_ca=CA_default\n[CA_default]\ndatabase=index.txt\ncrlnumber=crlnumber\n"
         "default_md=sha256\ndefault_crl_days=7\n";
  std::ofstream index(dir.file("index.txt"));
  for (int i = 0; i < count; i++) {
    char row[96];
    // openssl builds a CRL from the rows marked R, so no certificate has to be issued. The last of
    // 4000 serials is 2F9F, so each one is four hex digits and a two-byte positive INTEGER, and an
    // entry takes 2 + 4 + 15 = 21 bytes.
    std::snprintf(row, sizeof(row), "R\t301231235959Z\t261201000000Z\t%04X\tunknown\t/CN=c%d\n",
                  0x2000 + i, i);
    index << row;
  }
  // This stream lives until the function returns, so without the close its last buffered rows
  // could be absent from the CRL.
  index.close();
  if (dir.run("echo 01 > crlnumber && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key "
              "-out ca.pem -subj /CN=CRL-CA -days 30 && openssl ca -config ca.cnf -gencrl "
              "-keyfile ca.key -cert ca.pem -out crl.pem && openssl crl -in crl.pem -outform DER "
              "-out crl.der") != 0) {
    return {};
  }
  return comptest::readFile(dir.file("crl.der"));
}

TEST(CrlSize, OpensslListsOfAThousandEntriesAndMoreImport) {
  ASSERT_EQ(quilInit(), 0);
  // At 21 bytes an entry, 4000 entries come to 84000 bytes, more than a two-byte DER length can
  // hold; the smaller lists stay below 65536.
  for (const int count : {999, 1000, 1500, 4000}) {
    SCOPED_TRACE(count);
    TempDir dir;
    const Bytes crl = opensslCrl(dir, count);
    ASSERT_FALSE(crl.empty()) << "openssl ca failed";
    int handle = -1;
    ASSERT_EQ(quilImportCert(crl.data(), static_cast<int>(crl.size()), QUIL_UNUSED, &handle), 0);
    // Every entry came in: the export is openssl's CRL byte for byte.
    Bytes exported(crl.size() + 64);
    int length = 0;
    ASSERT_EQ(quilExportCert(exported.data(), static_cast<int>(exported.size()), &length,
                             QUIL_CERTFORMAT_CERTIFICATE, handle),
              0);
    exported.resize(static_cast<size_t>(length));
    EXPECT_EQ(exported, crl);
    EXPECT_EQ(quilDestroyCert(handle), 0);
  }
  EXPECT_EQ(quilEnd(), 0);
}

// CRLs of ours as large as the CA store issues, signed and verified by openssl.
class CrlSizeSign : public checkstest::SignFixture {
 protected:
  // One revokedCertificate: SEQUENCE { INTEGER 0x01nnnn, UTCTime 260101000000Z }.
  static Bytes entry(int serial) {
    // The content is 5 bytes of INTEGER and 15 of UTCTime, together 20 or 0x14. The leading 0x01
    // keeps the serials positive and three bytes long: 9999 is 0x270F and gives 01 27 0F. The
    // argument must fit in 16 bits, or serials would repeat.
    Bytes der = {0x30, 0x14, 0x02, 0x03, 0x01, static_cast<uint8_t>(serial >> 8),
                 static_cast<uint8_t>(serial), 0x17, 0x0D};
    for (const char c : std::string("260101000000Z")) der.push_back(static_cast<uint8_t>(c));
    return der;
  }
};

TEST_F(CrlSizeSign, ListsOfThousandsOfEntriesSignAndVerify) {
  if (!available_ || writerStatus_ != 0) GTEST_SKIP() << "signing not available";
  checkspeer::Pki pki;
  int rootPrivate = -1;
  const int root = signedRoot(pki, "root", "Large CRL Root", 0, &rootPrivate);
  pki.replace("root", exportDer(root));
  for (const int count : {999, 1000, 1001, 5000, 10000}) {
    SCOPED_TRACE(count);
    int crl = -1;
    ASSERT_EQ(quilCreateCert(&crl, QUIL_UNUSED, QUIL_CERTTYPE_CRL), 0);
    certs_.push_back(crl);
    for (int i = 0; i < count; i++) {
      Bytes der = entry(i);
      qv::MessageData msgData;
      qv::setMessageData(&msgData, der.data(), static_cast<int32_t>(der.size()));
      // Entries go in already encoded, so thousands of revocations need no certificates.
      ASSERT_EQ(qv::krnlSendMessage(crl, qv::internalMessage(qv::MSG_SET_ATTRIBUTE_STRING),
                                    &msgData, qv::QUIL_IATTR_CRLENTRY),
                0)
          << i;
    }
    ASSERT_EQ(quilSignCert(crl, rootPrivate), 0);
    const std::string file = pki.path("large.crl");
    checkspeer::writeFile(file, exportDer(crl, QUIL_CERTFORMAT_CERTIFICATE, 1 << 21));
    int status = -1;
    // openssl reports the verification on its error stream, so that is merged into the text
    // searched below.
    const std::string text =
        checkspeer::run("( (openssl crl -inform DER -in " + file + " -noout -text -CAfile " +
                            pki.path("root.pem") + ") 2>&1 )",
                        &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(text.find("verify OK"), std::string::npos);
    size_t found = 0;
    // The text dump has one such label for each revoked entry, so the count shows that none was
    // lost or added.
    for (size_t at = text.find("Serial Number:"); at != std::string::npos;
         at = text.find("Serial Number:", at + 1)) {
      found++;
    }
    EXPECT_EQ(found, static_cast<size_t>(count));
  }
}

}  // namespace

// Large CRLs from openssl ca: a CA numbering its certificates from 1 writes entries of 21 bytes,
// so a thousand or more revoked certificates must import whatever the list's length.
#include <fstream>
#include <string>

#include "tests/certificates/components_support.h"

namespace {

using comptest::Bytes;
using comptest::TempDir;

// A CRL by openssl ca with `count` revoked entries (serials 2000, 2001, ... in hex), as DER.
Bytes opensslCrl(const TempDir& dir, int count) {
  std::ofstream(dir.file("ca.cnf"))
      << "[ca]\ndefault_ca=CA_default\n[CA_default]\ndatabase=index.txt\ncrlnumber=crlnumber\n"
         "default_md=sha256\ndefault_crl_days=7\n";
  std::ofstream index(dir.file("index.txt"));
  for (int i = 0; i < count; i++) {
    char row[96];
    std::snprintf(row, sizeof(row), "R\t301231235959Z\t261201000000Z\t%04X\tunknown\t/CN=c%d\n",
                  0x2000 + i, i);
    index << row;
  }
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

}  // namespace

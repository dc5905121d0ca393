// The system's trusted roots (ca-certificates) in a database keyset: every ID column of every
// stored root recomputed by Python's hashlib from the DER, and roots that share a key, whose
// second add meets the unique keyID index.
#include <map>
#include <sstream>

#include "tests/keysets/dbms_test_support.h"

namespace qv::dbtest {
namespace {

constexpr const char* kRoots = "/usr/share/ca-certificates/mozilla";

class DbmsRootsTest : public DbmsTest {};

TEST_F(DbmsRootsTest, EveryRootsIdsMatchPython) {
  KS_REQUIRE_PEER("ls " + std::string(kRoots) + "/*.crt", "ca-certificates");
  KS_REQUIRE_PEER("/usr/bin/python3 -c 'import asn1crypto'", "python3-asn1crypto");
  TempDir dir;
  // One line per root: file, certID, nameID, issuerID, keyID as the columns hold them.
  const std::string script =
      "import sys,glob,hashlib,base64,os\n"
      "from asn1crypto import x509,cms,pem\n"
      "def idof(b): return base64.b64encode(hashlib.sha1(b).digest()[:16]).decode().rstrip('=')\n"
      "for f in sorted(glob.glob(sys.argv[1]+'/*.crt')):\n"
      "  d=open(f,'rb').read()\n"
      "  if pem.detect(d): d=pem.unarmor(d)[2]\n"
      "  out=os.path.join(sys.argv[2],os.path.basename(f)+'.der'); open(out,'wb').write(d)\n"
      "  c=x509.Certificate.load(d); t=c['tbs_certificate']\n"
      "  ias=cms.IssuerAndSerialNumber({'issuer':t['issuer'],'serial_number':t['serial_number'].native}).dump()\n"
      "  ski=c.key_identifier_value\n"
      "  k=idof(ski.native) if ski is not None else idof(hashlib.sha1(t['subject_public_key_info'].dump()).digest())\n"
      "  print(out, idof(d), idof(t['subject'].dump()), idof(ias), k)\n";
  std::ofstream(dir.file("ids.py")) << script;
  std::istringstream lines(runCommand("/usr/bin/python3 " + dir.file("ids.py") + " " + kRoots + " " + dir.path));
  struct Expected {
    std::string file, columns, keyID;
  };
  std::vector<Expected> roots;
  std::string file, certID, nameID, issuerID, keyID;
  while (lines >> file >> certID >> nameID >> issuerID >> keyID) {
    roots.push_back({file, certID + "|" + nameID + "|" + issuerID + "|" + keyID, keyID});
  }
  ASSERT_GE(roots.size(), 100u);

  int keyset = -1;
  ASSERT_EQ(create(&keyset), 0);
  std::map<std::string, int> addedByKey;  // keyID -> adds that succeeded
  int stored = 0, duplicates = 0, unreadable = 0;
  for (const Expected& root : roots) {
    const int cert = importCert(readFile(root.file));
    if (cert <= 0) {
      unreadable++;  // key types the certificate reader doesn't take
      continue;
    }
    const int status = quilAddPublicKey(keyset, cert);
    (void)quilDestroyCert(cert);
    if (status == 0) {
      stored++;
      EXPECT_EQ(addedByKey[root.keyID]++, 0) << root.file;
      EXPECT_EQ(sqlite(database(), "SELECT certID||'|'||nameID||'|'||issuerID||'|'||keyID FROM "
                                   "certificates WHERE certID='" +
                                       root.columns.substr(0, 22) + "'"),
                root.columns + "\n")
          << root.file;
    } else {
      // Only a key already stored may refuse a root.
      EXPECT_EQ(status, QUIL_ERROR_DUPLICATE) << root.file;
      EXPECT_EQ(addedByKey.count(root.keyID), 1u) << root.file;
      duplicates++;
    }
  }
  ASSERT_EQ(quilKeysetClose(keyset), 0);
  EXPECT_GE(stored, 80);
  EXPECT_EQ(sqlite(database(), "SELECT count(*) FROM certificates"), std::to_string(stored) + "\n");
  RecordProperty("stored", stored);
  RecordProperty("duplicates", duplicates);
  RecordProperty("unreadable", unreadable);
}

}  // namespace
}  // namespace qv::dbtest

// The identifier table row by row: each OID (encoded by openssl from its dotted form) reads back
// as its triple with its kind, each triple writes its first row's OID, and openssl names what we
// write.
#include <cstring>

#include "encodings/algoid.h"
#include "encodings/algoid_internal.h"
#include "algoid_test_util.h"

namespace qvtest {
namespace {

// The OBJECT names openssl asn1parse prints, in order.
std::vector<std::string> opensslObjectNames(const Bytes& derData) {
  TempDir dir;
  writeFile(dir.file("in.der"), derData.data(), derData.size());
  const std::string text = capture("openssl asn1parse -inform DER -in " + dir.file("in.der"));
  std::vector<std::string> names;
  size_t pos = 0;
  // Each pass takes the text between the colon after OBJECT and the end of that line, then resumes
  // the search from there. A name may hold spaces, as "X9.42 DH" does.
  while ((pos = text.find("OBJECT", pos)) != std::string::npos) {
    const size_t colon = text.find(':', pos);
    const size_t end = text.find('\n', colon);
    names.push_back(text.substr(colon + 1, end - colon - 1));
    pos = end;
  }
  return names;
}

// One expected table row. By the rows below, kind 1 is ciphers, 2 hashes and HMACs, 3 the generic
// secrets, 4 public keys and 5 signatures.
struct Row {
  const char* dotted;
  // For ciphers sub is the mode, for signatures the hash. The parameter is a size in bytes, 0 for
  // none, or a marker of 500 and up that is not a size.
  int32_t kind, algorithm, sub, parameter;
  int32_t writtenRow;    // the row whose OID writing this triple gives
  const char* name;      // what openssl calls it (its dotted form when it has no name)
};

constexpr int32_t RSA = QUIL_ALGO_RSA, DSA = QUIL_ALGO_DSA, SHA1 = QUIL_ALGO_SHA1,
                  SHA2 = QUIL_ALGO_SHA2, MD5 = QUIL_ALGO_MD5, AES = QUIL_ALGO_AES;
constexpr int32_t ECB = QUIL_MODE_ECB, CBC = QUIL_MODE_CBC, CFB = QUIL_MODE_CFB;

// Rows must stand in the same order as qv::algoIDinfoTbl, since the tests index both with the same
// number and writtenRow is such an index. Some OIDs appear twice: 1.2.840.113549.1.1.5 is an RSA
// signature with SHA-1 under kind 5 but a plain RSA key under kind 4, so the kind decides which
// row a read finds.
const Row kRows[] = {
    {"1.2.840.113549.1.1.1", 4, RSA, 0, 501, 0, "rsaEncryption"},
    {"1.2.840.113549.1.1.4", 5, RSA, MD5, 0, 1, "md5WithRSAEncryption"},
    {"1.2.840.113549.1.1.5", 5, RSA, SHA1, 0, 2, "sha1WithRSAEncryption"},
    {"1.3.14.3.2.29", 5, RSA, SHA1, 0, 2, "sha1WithRSA"},
    {"1.3.36.3.3.1.1", 5, RSA, SHA1, 0, 2, "1.3.36.3.3.1.1"},
    {"1.2.840.113549.1.1.11", 5, RSA, SHA2, 32, 5, "sha256WithRSAEncryption"},
    {"1.2.840.113549.1.1.12", 5, RSA, SHA2, 48, 6, "sha384WithRSAEncryption"},
    {"1.2.840.113549.1.1.13", 5, RSA, SHA2, 64, 7, "sha512WithRSAEncryption"},
    {"1.2.840.113549.1.1.5", 4, RSA, 0, 501, 0, "sha1WithRSAEncryption"},
    {"1.2.840.113549.1.1.11", 4, RSA, 0, 501, 0, "sha256WithRSAEncryption"},
    {"1.2.840.113549.1.1.12", 4, RSA, 0, 501, 0, "sha384WithRSAEncryption"},
    {"1.2.840.113549.1.1.13", 4, RSA, 0, 501, 0, "sha512WithRSAEncryption"},
    {"1.2.840.10040.4.1", 4, DSA, 0, 503, 12, "dsaEncryption"},
    {"1.3.14.3.2.12", 4, DSA, 0, 503, 12, "dsaEncryption-old"},
    {"1.2.840.10040.4.3", 5, DSA, SHA1, 503, 14, "dsaWithSHA1"},
    {"1.3.14.3.2.27", 5, DSA, SHA1, 503, 14, "dsaWithSHA1-old"},
    {"2.16.840.1.101.2.1.1.2", 5, DSA, SHA1, 503, 14, "2.16.840.1.101.2.1.1.2"},
    {"1.3.14.3.2.13", 5, DSA, SHA1, 503, 14, "dsaWithSHA"},
    {"2.16.840.1.101.3.4.3.2", 5, DSA, SHA2, 503, 18, "dsa_with_SHA256"},
    {"1.3.6.1.4.1.32473.1.2.1", 4, QUIL_ALGO_ELGAMAL, 0, 501, 19, "1.3.6.1.4.1.32473.1.2.1"},
    {"1.2.840.10046.2.1", 4, QUIL_ALGO_DH, 0, 503, 20, "X9.42 DH"},
    {"1.2.840.113549.2.5", 2, MD5, 0, 0, 21, "md5"},
    {"0.2.262.1.10.1.3.2", 2, MD5, 0, 0, 21, "0.2.262.1.10.1.3.2"},
    {"2.16.840.1.113719.1.2.8.50", 2, MD5, 0, 0, 21, "2.16.840.1.113719.1.2.8.50"},
    {"1.3.14.3.2.26", 2, SHA1, 0, 0, 24, "sha1"},
    {"2.16.840.1.113719.1.2.8.82", 2, SHA1, 0, 0, 24, "2.16.840.1.113719.1.2.8.82"},
    {"2.16.840.1.101.3.4.2.1", 2, SHA2, 0, 32, 26, "sha256"},
    {"2.16.840.1.101.3.4.2.2", 2, SHA2, 0, 48, 27, "sha384"},
    {"2.16.840.1.101.3.4.2.3", 2, SHA2, 0, 64, 28, "sha512"},
    {"1.3.6.1.5.5.8.1.2", 2, QUIL_ALGO_HMAC_SHA1, 0, 0, 29, "hmac-sha1"},
    {"1.2.840.113549.2.7", 2, QUIL_ALGO_HMAC_SHA1, 0, 0, 29, "hmacWithSHA1"},
    {"1.2.840.113549.2.9", 2, QUIL_ALGO_HMAC_SHA2, 0, 32, 31, "hmacWithSHA256"},
    {"1.2.840.113549.2.10", 2, QUIL_ALGO_HMAC_SHA2, 0, 48, 32, "hmacWithSHA384"},
    {"1.2.840.113549.2.11", 2, QUIL_ALGO_HMAC_SHA2, 0, 64, 33, "hmacWithSHA512"},
    {"2.16.840.1.101.3.4.1.1", 1, AES, ECB, 16, 34, "aes-128-ecb"},
    {"2.16.840.1.101.3.4.1.21", 1, AES, ECB, 24, 35, "aes-192-ecb"},
    {"2.16.840.1.101.3.4.1.41", 1, AES, ECB, 32, 36, "aes-256-ecb"},
    {"2.16.840.1.101.3.4.1.2", 1, AES, CBC, 16, 37, "aes-128-cbc"},
    {"2.16.840.1.101.3.4.1.22", 1, AES, CBC, 24, 38, "aes-192-cbc"},
    {"2.16.840.1.101.3.4.1.42", 1, AES, CBC, 32, 39, "aes-256-cbc"},
    {"2.16.840.1.101.3.4.1.4", 1, AES, CFB, 16, 40, "aes-128-cfb"},
    {"2.16.840.1.101.3.4.1.24", 1, AES, CFB, 24, 41, "aes-192-cfb"},
    {"2.16.840.1.101.3.4.1.44", 1, AES, CFB, 32, 42, "aes-256-cfb"},
    {"1.2.840.113533.7.66.10", 1, QUIL_ALGO_CAST, CBC, 0, 43, "cast5-cbc"},
    {"1.2.840.113549.3.7", 1, QUIL_ALGO_3DES, CBC, 0, 44, "des-ede3-cbc"},
    {"0.2.262.1.10.1.2.3.2", 1, QUIL_ALGO_3DES, CBC, 0, 44, "0.2.262.1.10.1.2.3.2"},
    {"1.2.840.113549.1.9.16.3.15", 3, QUIL_ALGO_GENERIC_SECRET, 0, 16, 46, "1.2.840.113549.1.9.16.3.15"},
    {"1.2.840.113549.1.9.16.3.16", 3, QUIL_ALGO_GENERIC_SECRET, 0, 32, 46, "1.2.840.113549.1.9.16.3.16"},
};
// A row added to just one of the two tables stops the build instead of shifting the comparisons.
static_assert(std::size(kRows) == qv::ALGOID_TABLE_ROWS);

// openssl's encoding of every dotted OID, in row order.
std::vector<Bytes> opensslOids() {
  TempDir dir;
  std::string conf = "asn1=SEQUENCE:seq\n[seq]\n";
  for (size_t i = 0; i < std::size(kRows); i++) {
    // Gives lines such as "o0=OID:1.2.840.113549.1.1.1". The row number makes each label distinct,
    // and the SEQUENCE keeps the entries in this order.
    conf += "o" + std::to_string(i) + "=OID:" + kRows[i].dotted + "\n";
  }
  writeFile(dir.file("oids.cnf"), conf.data(), conf.size());
  if (!run("openssl asn1parse -genconf " + dir.file("oids.cnf") + " -noout -out " +
           dir.file("oids.der") + " >/dev/null 2>&1")) {
    // The empty result makes the caller's size assertion fail, so a broken openssl run is not
    // taken for a pass.
    return {};
  }
  const Bytes all = readFile(dir.file("oids.der"));
  std::vector<Bytes> oids;
  size_t pos = 2;  // SEQUENCE header, short form for this size... or long form
  if (all.size() > 1 && all[1] == 0x81) pos = 3;
  // The OIDs together exceed 255 bytes, so the length takes the 0x82 form and the first OID starts
  // at offset 4.
  if (all.size() > 1 && all[1] == 0x82) pos = 4;
  while (pos + 2 <= all.size()) {
    // One length byte is enough, as each of these OIDs is far shorter than 128 bytes.
    const size_t length = all[pos + 1];
    // The slice keeps the tag and length bytes, because the table's entries are compared with
    // theirs included.
    oids.emplace_back(all.begin() + static_cast<long>(pos),
                      all.begin() + static_cast<long>(pos + 2 + length));
    pos += 2 + length;
  }
  return oids;
}

// The parameters each cipher form is read with.
Bytes cipherParams(const Row& row) {
  const Bytes iv16(16, 0xA5), iv8(8, 0x5A);
  const Bytes int128 = hex("02020080");
  // A generic secret needs an encryption and a MAC identifier, in that order; the optional KDF
  // part is left out.
  if (row.algorithm == QUIL_ALGO_GENERIC_SECRET) {
    const Bytes enc = der(0x30, cat({hex("0609608648016503040102"), der(0x04, iv16)}));
    const Bytes mac = der(0x30, hex("06082A864886F70D02090500"));
    return der(0x30, cat({enc, mac}));
  }
  // The order of these tests matters. ECB is settled first, then CAST and 3DES by algorithm, since
  // their CBC forms differ from that of AES. What reaches the last line is AES in CBC, with a bare
  // 16-byte IV.
  if (row.sub == ECB) return hex("0500");
  if (row.algorithm == QUIL_ALGO_CAST) return der(0x30, cat({der(0x04, iv8), int128}));
  if (row.algorithm == QUIL_ALGO_3DES) return der(0x04, iv8);
  if (row.sub == CFB) return der(0x30, cat({der(0x04, iv16), int128}));
  return der(0x04, iv16);
}

TEST(AlgoIdTable, EveryRowReadsAsItsTripleAndWritesItsFirstRow) {
  if (!haveTool("openssl")) GTEST_SKIP() << "no openssl";
  const std::vector<Bytes> oids = opensslOids();
  ASSERT_EQ(oids.size(), std::size(kRows));
  for (size_t i = 0; i < std::size(kRows); i++) {
    const Row& row = kRows[i];
    SCOPED_TRACE(row.dotted);
    // The table holds exactly openssl's bytes for the dotted form.
    const qv::AlgoIdInfo& tableRow = qv::algoIDinfoTbl[i];
    ASSERT_EQ(Bytes(tableRow.oid, tableRow.oid + qv::oidSize(tableRow.oid)), oids[i]);
    // The -1 values make sure that an expected 0 was stored by the reader and not left over from
    // here.
    int32_t algorithm = 0, sub = -1, parameter = -1;
    // Ciphers and generic secrets carry real parameters, so they go through the context reader.
    // The null context pointer is accepted, and the triple is taken from the query record.
    if (row.kind == 1 || row.kind == 3) {
      ReadStream in(der(0x30, cat({oids[i], cipherParams(row)})));
      qv::QueryInfo query{};
      ASSERT_EQ(qv::readContextAlgoID(in.get(), nullptr, &query, qv::TAG_DEFAULT, row.kind),
                qv::QUIL_OK);
      algorithm = query.keyAlgo;
      sub = query.keyMode;
      parameter = query.keySize;
      EXPECT_EQ(qv::sMemDataLeft(in.get()), 0);
    } else {
      // The other kinds take NULL parameters and can be read as a plain triple.
      ReadStream in(der(0x30, cat({oids[i], hex("0500")})));
      ASSERT_EQ(qv::readAlgoIDex(in.get(), &algorithm, &sub, &parameter, row.kind), qv::QUIL_OK);
      // With a sub-algorithm asked for, a signature's marker is not a size.
      if (row.kind == 5 && row.parameter >= 500) {
        EXPECT_EQ(parameter, 0);
      }
      // Puts the marker back so the shared comparison below holds for signatures too. DSA with
      // SHA-1 reads as 0, is checked above, and then becomes 503 again. Sizes such as RSA's 48 for
      // SHA-384 stay as they were read.
      if (row.kind == 5) parameter = row.parameter >= 500 ? row.parameter : parameter;
    }
    EXPECT_EQ(algorithm, row.algorithm);
    EXPECT_EQ(sub, row.sub);
    EXPECT_EQ(parameter, row.parameter);
    // Writing the triple gives the first row's OID; a generic secret always takes its first.
    const uint8_t* written =
        (row.kind == 4 || row.kind == 3) ? qv::algorithmToOID(row.algorithm, 0, 0)
                      : qv::algorithmToOID(row.algorithm, row.sub,
                                           row.parameter >= 500 ? 0 : row.parameter);
    ASSERT_NE(written, nullptr);
    // Compares addresses, not bytes: the result must point into the expected row. Row 3, an
    // alternative OID for RSA with SHA-1, writes as row 2, and row 47, the second generic secret,
    // writes as row 46.
    EXPECT_EQ(written, qv::algoIDinfoTbl[row.writtenRow].oid);
  }
}

TEST(AlgoIdTable, OpensslNamesEveryIdentifierWeWrite) {
  if (!haveTool("openssl")) GTEST_SKIP() << "no openssl";
  Bytes all;
  for (size_t i = 0; i < std::size(kRows); i++) {
    const qv::AlgoIdInfo& tableRow = qv::algoIDinfoTbl[i];
    WriteStream out;
    // Writes the row's own OID directly, without going through the triple, so alternative OIDs
    // that algorithmToOID would replace are named as well.
    ASSERT_EQ(qv::writeGenericAlgoID(out.get(), tableRow.oid, qv::oidSize(tableRow.oid)),
              qv::QUIL_OK);
    const Bytes one = out.written();
    all.insert(all.end(), one.begin(), one.end());
  }
  // The outer SEQUENCE makes one DER value of all the identifiers, so a single openssl run prints
  // the names in row order.
  const std::vector<std::string> names = opensslObjectNames(der(0x30, all));
  ASSERT_EQ(names.size(), std::size(kRows));
  for (size_t i = 0; i < std::size(kRows); i++) EXPECT_EQ(names[i], kRows[i].name) << i;
}

TEST(AlgoIdTable, LookupAndCheckAlgoID) {
  struct Case {
    int32_t algorithm, mode, expected;
  };
  const int32_t T = qv::TRUE_WORD, F = qv::FALSE_WORD;
  // Modes without a row are refused, as are the out-of-range values 5 and -1 and the algorithms 0
  // and 1001. Algorithms that have no mode are asked for with 0.
  const Case cases[] = {
      {AES, ECB, T}, {AES, CBC, T}, {AES, CFB, T}, {AES, QUIL_MODE_GCM, F},
      {QUIL_ALGO_3DES, CBC, T}, {QUIL_ALGO_3DES, ECB, F},
      {QUIL_ALGO_3DES, CFB, F},  // its old identifier was rc5-CBC-Pad's
      {QUIL_ALGO_CAST, CBC, T}, {QUIL_ALGO_IDEA, CBC, F}, {RSA, 0, T}, {SHA2, 0, T},
      {0, 0, F}, {1001, 0, F}, {AES, 5, F}, {AES, -1, F},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qv::checkAlgoID(c.algorithm, c.mode), c.expected) << c.algorithm << "/" << c.mode;
  }
  // rc5-CBC-Pad reads as unknown, whatever the kind.
  const Bytes rc5 = hex("300C06082A864886F70D03090500");
  for (int32_t kind = 1; kind <= 5; kind++) {
    ReadStream in(rc5);
    int32_t algorithm = 0, length = 0;
    EXPECT_EQ(qv::readAlgoIDparam(in.get(), &algorithm, &length, kind), QUIL_ERROR_NOTAVAIL);
    // An unknown algorithm is reported in the return value but not latched, unlike the malformed
    // identifiers in the context tests, so the stream's status stays good.
    EXPECT_EQ(in.get()->status, qv::QUIL_OK);
  }
}

}  // namespace
}  // namespace qvtest

// The PKCS #15 reader over hand-built files: merging by iD, the reader's tolerances and refusals,
// hostile input, and the table searches.
#include <cstring>

#include "keysets/pkcs15.h"
#include "tests/keysets/keyset_test_support.h"

namespace qv::kstest {
namespace {

const Bytes kId1 = filled(20, 0x01), kId2 = filled(20, 0x02), kId3 = filled(20, 0x03);

// Owns what the reader allocates. The table is zeroed up front because a failing header means the
// keyset reader never runs, and both the destructor and occupied() must then find only free
// entries. Fill it through a pointer and don't copy it: a copy would share the allocations and
// free them twice.
struct ReadResult {
  int status = 0;
  bool isAuthData = false;
  Pkcs15Info table[MAX_PKCS15_OBJECTS];
  ErrorInfo errorInfo{};
  ReadResult() { std::memset(static_cast<void*>(table), 0, sizeof(table)); }
  ~ReadResult() { pkcs15Free(table, MAX_PKCS15_OBJECTS); }
  std::string error() const { return std::string(errorInfo.errorString); }
};

// Runs the two stages of opening a file. The header reader finds where the token ends, and that
// position bounds the second stage, which is skipped when the header is refused. The first failing
// status is the one kept.
void readFileImage(const Bytes& file, ReadResult* result) {
  Stream stream;
  sMemConnect(&stream, file.data(), static_cast<int32_t>(file.size()));
  int32_t endPos = 0;
  result->status = readPkcs15Header(&stream, &endPos, &result->isAuthData, &result->errorInfo);
  if (result->status == 0) {
    result->status =
        readPkcs15Keyset(&stream, result->table, MAX_PKCS15_OBJECTS, endPos, &result->errorInfo);
  }
  (void)sMemDisconnect(&stream);
}

int occupied(const ReadResult& result) {
  int count = 0;
  for (const Pkcs15Info& entry : result.table) count += entry.type != P15_ENTRY_FREE;
  return count;
}

// Each row is checked for the same outcome, one entry in slot 0, whatever the number and order of
// the objects.
TEST(KeysetPkcs15Read, ObjectsMergeByID) {
  struct Row {
    const char* name;
    Bytes file;
    Pkcs15EntryType type;
  };
  // The three objects share kId1, the only thing that ties them together.
  const Bytes priv = privateKeyObject(0x30, "key", kId1);
  const Bytes pub = publicKeyObject(0x30, "key", kId1);
  const Bytes cert = certObject("key", kId1, false, fakeCertificate(9));
  const Row rows[] = {
      {"key, public key and certificate",
       pkcs15File({collection(0, {priv}), collection(1, {pub}), collection(4, {cert})}),
       P15_ENTRY_KEY},
      {"certificate before key", pkcs15File({collection(4, {cert}), collection(0, {priv})}),
       P15_ENTRY_KEY},
      {"certificate alone", pkcs15File({collection(4, {cert})}), P15_ENTRY_CERT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReadResult result;
    readFileImage(row.file, &result);
    ASSERT_EQ(result.status, 0) << result.error();
    // Three objects, or a certificate that came before its key, still take up one slot.
    EXPECT_EQ(occupied(result), 1);
    const Pkcs15Info& entry = result.table[0];
    EXPECT_EQ(entry.type, row.type);
    EXPECT_EQ(Bytes(entry.iD, entry.iD + entry.iDlength), kId1);
    EXPECT_EQ(entry.certData != nullptr, true);
    // The entry keeps the whole object, and the offset leads to the certificate inside it. The
    // certificate is the object's last field, so the bytes from the offset to the end are exactly
    // the certificate.
    EXPECT_EQ(entry.certData[entry.certOffset], 0x30);
    EXPECT_EQ(Bytes(entry.certData + entry.certOffset, entry.certData + entry.certDataSize),
              fakeCertificate(9));
  }
  ReadResult full;
  readFileImage(rows[0].file, &full);
  const Pkcs15Info& entry = full.table[0];
  // The key is kept as the complete object too, its attributes included. The private offset points
  // to the protected value with its A4 tag, the public one to the SEQUENCE within the [0] wrapper.
  EXPECT_EQ(Bytes(entry.privKeyData, entry.privKeyData + entry.privKeyDataSize), priv);
  EXPECT_EQ(entry.privKeyData[entry.privKeyOffset], 0xA4);
  EXPECT_EQ(entry.pubKeyData[entry.pubKeyOffset], 0x30);
  // Comes from the 06 40 BIT STRING of the builder, in which only bit 1 is set.
  EXPECT_EQ(entry.privKeyUsage, P15_USAGE_DECRYPT);
}

TEST(KeysetPkcs15Read, TolerancesAndRefusals) {
  const Bytes cert = fakeCertificate(3);
  std::vector<Bytes> nine;
  for (uint8_t i = 1; i <= 9; i++) nine.push_back(certObject("c", filled(20, i), true, cert));
  // The collection helper takes a fixed list, so objects made in a loop are joined first and
  // wrapped by hand in the next step.
  Bytes nineObjects;
  for (const Bytes& object : nine) nineObjects = cat({nineObjects, object});
  // Nine different iDs can't merge, so each needs a slot of its own and the table runs out.
  const Bytes ninth = tlv(0xA4, tlv(0xA0, nineObjects));
  const Bytes secretKey =
      seq({seq({utf8("secret key")}), seq({}), tlv(0xA1, seq({octets(filled(16, 3))}))});
  // A subclass is an optional [0] element; the row that uses it shows it is refused on a public
  // key.
  const Bytes subclass = tlv(0xA0, seq({integer(1)}));
  struct Row {
    const char* name;
    Bytes file;
    int status;
  };
  // The indefinite row is properly formed: three 0x80 lengths are closed by six zero bytes, two
  // for each. It fails for its length form, not for damage. The version row likewise differs from
  // a good file in its version number alone.
  const Row rows[] = {
      {"nine iDs", pkcs15File({ninth}), QUIL_ERROR_OVERFLOW},
      {"public key with subclass",
       pkcs15File({collection(1, {publicKeyObject(0x30, "p", kId1, subclass)})}),
       QUIL_ERROR_BADDATA},
      {"collection [8]", pkcs15File({collection(8, {certObject("c", kId1, true, cert)})}),
       QUIL_ERROR_BADDATA},
      {"certificate with a [1] tag",
       pkcs15File({collection(4, {tlv(0xA1, cat({seq({}), seq({octets(kId1)})}))})}),
       QUIL_ERROR_BADDATA},
      {"indefinite content",
       cat({{0x30, 0x80}, kPkcs15Oid, {0xA0, 0x80, 0x30, 0x80}, integer(0),
            seq({collection(4, {certObject("c", kId1, true, cert)})}), filled(6, 0)}),
       QUIL_ERROR_BADDATA},
      {"version 1", seq({kPkcs15Oid, tlv(0xA0, seq({integer(1), seq({collection(
                                                          4, {certObject("c", kId1, true,
                                                                         cert)})})}))}),
       QUIL_ERROR_BADDATA},
      {"secret keys", pkcs15File({collection(3, {secretKey})}), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReadResult result;
    readFileImage(row.file, &result);
    EXPECT_EQ(result.status, row.status) << result.error();
    // A refusal clears the table completely, including entries that were read before the failing
    // object.
    if (row.status != 0) {
      EXPECT_EQ(occupied(result), 0);
    }
  }
}

// The tag A3 marks a kind of private key the reader doesn't know. It must cost one slot, not the
// file: the objects after it are read and merged as usual.
TEST(KeysetPkcs15Read, UnrecognisedPrivateKeyKeepsItsIDAndLaterObjectsRead) {
  const Bytes file = pkcs15File(
      {collection(0, {privateKeyObject(0xA3, "odd", kId1), privateKeyObject(0x30, "rsa", kId2)}),
       collection(4, {certObject("rsa", kId2, false, fakeCertificate(2))})});
  ReadResult result;
  readFileImage(file, &result);
  ASSERT_EQ(result.status, 0) << result.error();
  EXPECT_EQ(result.table[0].type, P15_ENTRY_UNRECOGNISED);
  EXPECT_EQ(Bytes(result.table[0].iD, result.table[0].iD + result.table[0].iDlength), kId1);
  EXPECT_EQ(result.table[1].type, P15_ENTRY_KEY);
  // The certificate was joined to the second key by kId2, across the collections.
  EXPECT_NE(result.table[1].certData, nullptr);
  // A search by iD passes the unrecognised entry; by label it finds the later key.
  EXPECT_EQ(findEntry(result.table, MAX_PKCS15_OBJECTS, QUIL_KEYID_NAME, "rsa", 3, 0, false),
            &result.table[1]);
}

// This is the opposite of the test above. A secret key has no iD here, and an occupied entry
// without one ends a search, whereas an unrecognised entry that has an iD is merely passed.
TEST(KeysetPkcs15Read, SecretKeyEntryStopsSearches) {
  const Bytes secretKey = seq({seq({utf8("secret")}), seq({}), tlv(0xA1, seq({integer(1)}))});
  const Bytes file = pkcs15File({collection(3, {secretKey}),
                                 collection(4, {certObject("after", kId1, true,
                                                           fakeCertificate(1))})});
  ReadResult result;
  readFileImage(file, &result);
  ASSERT_EQ(result.status, 0) << result.error();
  EXPECT_EQ(result.table[0].type, P15_ENTRY_UNRECOGNISED);
  EXPECT_EQ(result.table[0].iDlength, 0);
  // The certificate was read and carries this label, but it lies behind the secret key, so the
  // search never reaches it.
  EXPECT_EQ(findEntry(result.table, MAX_PKCS15_OBJECTS, QUIL_KEYID_NAME, "after", 5, 0, false),
            nullptr);
  Pkcs15Sizes sizes;
  // Sizing the table is refused as well, because one of its entries can't be accounted for.
  EXPECT_EQ(pkcs15SizeTable(result.table, MAX_PKCS15_OBJECTS, nullptr, 0, &sizes),
            QUIL_ERROR_PERMISSION);
}

TEST(KeysetPkcs15Read, Validities) {
  // In a key's attributes the start is a plain GeneralizedTime and the end has the tag [0], hence
  // the 0x80.
  const Bytes keyEnd = privateKeyObject(0x30, "k", kId1, cat({genTime(), genTime(0x80)}));
  // The A4 form is constructed and holds both ends as UTCTime, with two-digit years: 25 and 35
  // stand for 2025 and 2035.
  const Bytes utcValidity = tlv(0xA4, cat({tlv(0x17, text("250101000000Z")),
                                           tlv(0x17, text("350101000000Z"))}));
  const Bytes certUtc = certObject("c", kId2, true, fakeCertificate(4), utcValidity);
  // Here the start is a plain time and 0x84, the primitive form of the same tag number, carries
  // the end alone. The reader has to tell the two forms apart by the constructed bit.
  const Bytes certGen =
      certObject("g", kId3, true, fakeCertificate(5), cat({genTime(), genTime(0x84)}));
  ReadResult result;
  readFileImage(pkcs15File({collection(0, {keyEnd}), collection(4, {certUtc, certGen})}), &result);
  ASSERT_EQ(result.status, 0) << result.error();
  // Seconds since 1970 at the start of each year: 2030 is 21915 days of 86400 seconds.
  constexpr int64_t k2030 = 1893456000, k2025 = 1735689600, k2035 = 2051222400;
  EXPECT_EQ(result.table[0].validTo, k2030);
  // Both ends are equal because genTime gives one fixed date.
  EXPECT_EQ(result.table[0].validFrom, k2030);
  EXPECT_EQ(result.table[1].validFrom, k2025);
  EXPECT_EQ(result.table[1].validTo, k2035);
  EXPECT_EQ(result.table[1].implicitTrust, TRUE_WORD);
  EXPECT_EQ(result.table[2].validTo, k2030);
}

TEST(KeysetPkcs15Read, AuthDataWrapper) {
  // The token has no content type of its own in this form; the encapsulating element below
  // supplies it.
  const Bytes token = seq({integer(0), seq({collection(4, {certObject("c", kId1, true,
                                                                     fakeCertificate(6))})})});
  const Bytes recipients = tlv(0x31, seq({integer(0), octets(filled(16, 1))}));
  const Bytes macAlgorithm = seq({tlv(0x06, {0x2B, 0x0E, 0x03, 0x02, 0x1A})});
  // The token travels as an OCTET STRING, so the reader has to step through one more layer than in
  // a plain file.
  const Bytes encap = seq({kPkcs15Oid, tlv(0xA0, octets(token))});
  const Bytes file = seq({kAuthDataOid, tlv(0xA0, seq({integer(0), recipients, macAlgorithm,
                                                       encap, octets(filled(20, 9))}))});
  ReadResult result;
  readFileImage(file, &result);
  // The last field of the file is mere filler where the MAC belongs, so a zero status also shows
  // that reading doesn't verify it.
  ASSERT_EQ(result.status, 0) << result.error();
  EXPECT_TRUE(result.isAuthData);
  EXPECT_EQ(result.table[0].type, P15_ENTRY_CERT);
}

TEST(KeysetPkcs15Read, HostileFiles) {
  const Bytes cert = fakeCertificate(7);
  Bytes ids;
  // Each round adds one more identifier of 11 bytes, all alike, so their number is what stands
  // out.
  for (int i = 0; i < 32; i++) ids = cat({ids, seq({integer(99), octets(filled(4, 1))})});
  const Bytes tooManyIds = privateKeyObject(0x30, "k", kId1, {}, tlv(0xA0, seq({tlv(0xA0, ids)})));
  Bytes manyCollections;
  for (int i = 0; i < 50; i++) {
    // The certificates share one iD as well, so the number of collections is reached without
    // filling the table; a full table would give the overflow status instead.
    manyCollections = cat({manyCollections, collection(4, {certObject("c", kId1, true, cert)})});
  }
  Bytes manyObjects;
  for (int i = 0; i < 1000; i++) {
    // Objects under one iD merge, so only the object count can stop the collection.
    manyObjects = cat({manyObjects, certObject("c", kId1, false, seq({integer(1)}))});
  }
  // The sizes add up to the limit: 16330 filler bytes grow to 16350 with their five headers, the
  // common attributes add 7 and the class attributes 27, giving 16384 bytes of content.
  const Bytes bigObject = certObject("big", kId1, true, seq({octets(filled(16330, 1))}));
  struct Row {
    const char* name;
    Bytes file;
    int status;
  };
  const Row rows[] = {
      {"32 key identifiers", pkcs15File({collection(0, {tooManyIds})}), QUIL_ERROR_BADDATA},
      {"50 collections", seq({kPkcs15Oid, tlv(0xA0, seq({integer(0), seq({manyCollections})}))}),
       QUIL_ERROR_INTERNAL},
      {"1000 objects", pkcs15File({tlv(0xA4, tlv(0xA0, manyObjects))}), QUIL_ERROR_INTERNAL},
      {"object of 16384 bytes", pkcs15File({collection(4, {bigObject})}), QUIL_ERROR_BADDATA},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReadResult result;
    readFileImage(row.file, &result);
    EXPECT_EQ(result.status, row.status) << result.error();
    // In the rows with many collections or objects, good entries existed before the limit was hit,
    // so this also checks that they were released.
    EXPECT_EQ(occupied(result), 0);
  }
  // Every strict prefix of a good file is refused, and nothing is left allocated.
  const Bytes good = pkcs15File({collection(0, {privateKeyObject(0x30, "k", kId1)}),
                                 collection(4, {certObject("k", kId1, false, cert)}),
                                 collection(7, {dataObject(1, seq({integer(1)}))})});
  // Starts at 1 and stops one short of the full file, so the cut falls once at every position:
  // within tags, lengths, content and between collections. The three collections put finished
  // entries in front of many of the cuts.
  for (size_t length = 1; length < good.size(); length++) {
    ReadResult result;
    readFileImage(Bytes(good.begin(), good.begin() + static_cast<long>(length)), &result);
    EXPECT_LT(result.status, 0) << length;
    EXPECT_EQ(occupied(result), 0);
  }
}

// A table of entries built directly, for the searches.
struct Table {
  // Unlike a read result this table is never freed: its key data points to a static array and not
  // to allocated memory.
  Pkcs15Info entries[MAX_PKCS15_OBJECTS];
  Table() { std::memset(static_cast<void*>(entries), 0, sizeof(entries)); }
  // Fills in just what the searches look at and returns the entry for further changes. The same
  // bytes serve as iD and keyID, so a match on either looks the same. The usages stay 0. The
  // caller picks a free index and an id that fits the fields.
  Pkcs15Info& add(int index, Pkcs15EntryType type, const Bytes& id, bool privateKey) {
    Pkcs15Info& entry = entries[index];
    entry.type = type;
    entry.index = index;
    std::memcpy(entry.iD, id.data(), id.size());
    entry.iDlength = static_cast<int32_t>(id.size());
    std::memcpy(entry.keyID, id.data(), id.size());
    entry.keyIDlength = static_cast<int32_t>(id.size());
    if (privateKey) {
      // One array serves all entries, since the searches need a key to be present but not a real
      // one. 30 1E announces 30 bytes, which with the header makes 32; the offset 2 lies just
      // behind that header.
      static uint8_t object[32] = {0x30, 0x1E};
      entry.privKeyData = object;
      entry.privKeyDataSize = sizeof(object);
      entry.privKeyOffset = 2;
    }
    return entry;
  }
};

TEST(KeysetPkcs15Search, WildcardAndPgpPrefix) {
  {
    Table table;
    table.add(0, P15_ENTRY_KEY, kId1, true);
    // A null ID with length 0 asks for whatever private key there is, which only works while the
    // choice is clear.
    EXPECT_EQ(findEntry(table.entries, 8, 0, nullptr, 0, 0, true), &table.entries[0]);
    table.add(1, P15_ENTRY_CERT, kId2, false);
    // An occupied entry after the key makes the answer ambiguous, even though it is only a
    // certificate.
    EXPECT_EQ(findEntry(table.entries, 8, 0, nullptr, 0, 0, true), nullptr);
  }
  {
    Table table;
    table.add(0, P15_ENTRY_CERT, kId2, false);
    table.add(1, P15_ENTRY_KEY, kId1, true);
    // With the certificate in front, the search passes it and finds nothing behind the key, so the
    // same two kinds of entry now give a result.
    EXPECT_EQ(findEntry(table.entries, 8, 0, nullptr, 0, 0, true), &table.entries[1]);
    // The usage filters look at both usages of the entry.
    EXPECT_EQ(findEntry(table.entries, 8, 0, kId1.data(), 20, KEYMGMT_FLAG_SIGNUSAGE, false),
              nullptr);
    // The iD matched before as well; the missing signing usage alone kept the entry from being
    // found.
    table.entries[1].privKeyUsage = P15_USAGE_SIGN;
    EXPECT_EQ(findEntry(table.entries, 8, 0, kId1.data(), 20, KEYMGMT_FLAG_SIGNUSAGE, false),
              &table.entries[1]);
  }
  {
    Table table;
    Bytes id = {1, 2, 3, 4, 5, 6, 7, 8};
    // The iD starts with the eight bytes 1 to 8 and is filled up to 20 with 0x77, so only its
    // beginning can equal the PGP ID.
    id.resize(20, 0x77);
    table.add(0, P15_ENTRY_CERT, kId2, false);
    table.add(1, P15_ENTRY_KEY, id, true);
    const Bytes pgpId(id.begin(), id.begin() + 8);
    // Neither entry has a stored PGP ID yet, so the match comes from the first eight bytes of the
    // longer ID.
    EXPECT_EQ(findEntry(table.entries, 8, QUIL_IKEYID_PGPKEYID, pgpId.data(), 8, 0, false),
              &table.entries[1]);
    // A stored PGP ID is found first, in the first pass.
    std::memcpy(table.entries[0].openPGPKeyID, pgpId.data(), 8);
    table.entries[0].openPGPKeyIDlength = 8;
    // Entry 1 would still match by its prefix, so getting entry 0 proves that stored IDs take
    // precedence.
    EXPECT_EQ(findEntry(table.entries, 8, QUIL_IKEYID_PGPKEYID, pgpId.data(), 8, 0, false),
              &table.entries[0]);
    // An inconsistent entry ends the search.
    table.entries[0].labelLength = 65;
    // Entry 1 is intact and would match by its prefix, yet it isn't returned: the bad entry in
    // front is not skipped.
    EXPECT_EQ(findEntry(table.entries, 8, QUIL_IKEYID_PGPKEYID, pgpId.data(), 8, 0, false),
              nullptr);
  }
}

}  // namespace
}  // namespace qv::kstest

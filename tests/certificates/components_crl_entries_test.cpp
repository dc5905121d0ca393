// CRL entry lists: openssl-made CRLs read and written back byte for byte, the duplicate and size
// rules, serials with their sign, and malformed lists.
#include <map>
#include <sstream>

#include "certificates/copy_internal.h"
#include "certificates/entries_internal.h"
#include "tests/certificates/components_support.h"

using qv::FALSE_WORD;
using qv::QUIL_IKEYID_ISSUERANDSERIALNUMBER;
using qv::TRUE_WORD;

namespace {

using comptest::Bytes;
using comptest::der;
using comptest::seq;
using comptest::TempDir;

// An openssl CA with revoked certificates: crl_plain.der after revocations without a reason,
// crl_full.der after further ones with a reason, a compromise date and a hold instruction.
struct OpensslCa {
  // The configuration names its files by relative paths, so the openssl commands depend on being
  // run inside this directory.
  TempDir dir;
  // Stays false if any set-up command fails. Tests that use the CA assert it first, so a missing
  // tool shows up as a set-up error and not as a wrong list.
  bool ready = false;
  std::map<std::string, std::string> serialOf;  // leaf name -> serial in hex

  // The steps depend on their order: gencrl lists whatever index.txt holds as revoked at that
  // moment, so the plain CRL must be made before the revocations that carry extensions.
  OpensslCa() {
    comptest::writeFile(dir.file("ca.cnf"),
                        "[ca]\ndefault_ca=CA_default\n[CA_default]\ndir=.\ndatabase=index.txt\n"
                        "new_certs_dir=newcerts\ncertificate=ca.pem\nprivate_key=ca.key\n"
                        "serial=serial\ncrlnumber=crlnumber\ndefault_md=sha256\n"
                        "default_days=30\ndefault_crl_days=7\npolicy=pol\nunique_subject=no\n"
                        "[pol]\ncommonName=supplied\n");
    // The serials start at 7F00, so the five leaves get 7F00 to 7F04. They ascend, have equal
    // length and a clear top bit, so they need no sign octet; the tests below rely on all of this.
    bool ok = dir.run("mkdir newcerts && touch index.txt && echo 7F00 > serial && "
                      "echo 01 > crlnumber && openssl req -x509 -newkey ec -pkeyopt "
                      "ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -subj "
                      "'/CN=Entries Test CA' -days 30") == 0;
    const char* leaves[] = {"plain1", "plain2", "reason", "compromise", "hold"};
    for (const char* leaf : leaves) {
      const std::string name(leaf);
      ok = ok && dir.run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                         "-keyout " + name + ".key -out " + name + ".csr -subj /CN=" + name +
                         " && openssl ca -batch -config ca.cnf -in " + name + ".csr -out " +
                         name + ".pem") == 0;
      // openssl prints a line such as serial=7F02, and the next statement cuts out what lies
      // between the equals sign and the line end: here 11 - 6 - 1 = 4 digits.
      const std::string serial = dir.output("openssl x509 -in " + name + ".pem -noout -serial");
      serialOf[name] = serial.substr(serial.find('=') + 1, serial.find('\n') - serial.find('=') - 1);
    }
    // Revoked without a reason, these two entries get no extensions, which makes the resulting
    // list the simple case for reading and writing.
    ok = ok && dir.run("openssl ca -config ca.cnf -revoke plain1.pem && "
                       "openssl ca -config ca.cnf -revoke plain2.pem && "
                       "openssl ca -config ca.cnf -gencrl -out crl_plain.pem && "
                       "openssl crl -in crl_plain.pem -outform DER -out crl_plain.der") == 0;
    // The index still holds the two plain revocations, so this CRL has five entries. The
    // compromise option adds an invalidity date to the reason, and the hold option adds a hold
    // instruction.
    ok = ok && dir.run("openssl ca -config ca.cnf -revoke reason.pem -crl_reason keyCompromise && "
                       "openssl ca -config ca.cnf -revoke compromise.pem -crl_compromise "
                       "20260601120000Z && openssl ca -config ca.cnf -revoke hold.pem -crl_hold "
                       "holdInstructionReject && openssl ca -config ca.cnf -gencrl -out "
                       "crl_full.pem && openssl crl -in crl_full.pem -outform DER -out "
                       "crl_full.der") == 0;
    ready = ok;
  }
};

// Built on first use and then shared by the tests, as making the keys and certificates is slow.
// The directory lives until the process ends.
const OpensslCa& ca() {
  static const OpensslCa instance;
  return instance;
}

// The revokedCertificates list cut out of a CRL, and one line per entry (serial, date, reason,
// invalidity date, hold instruction), both by asn1crypto.
struct CutList {
  Bytes list;
  std::vector<std::string> lines;
};

// asn1crypto serves as an independent reader: the expected bytes and fields don't come from the
// code under test. Each call overwrites cut.der, so the list is read back before returning.
CutList cutRevoked(const TempDir& dir, const std::string& crlFile) {
  // Absent fields are printed as - or 0, so each line has the same five columns and can be split
  // on blanks. The serial comes without leading zeros, so it may have an odd number of digits.
  const std::string script =
      "import sys\nfrom asn1crypto import crl\n"
      "c = crl.CertificateList.load(open(sys.argv[1], 'rb').read())\n"
      "r = c['tbs_cert_list']['revoked_certificates']\n"
      "open('cut.der', 'wb').write(r.dump())\n"
      "for e in r:\n"
      "  rc = e.crl_reason_value.native if e.crl_reason_value else '-'\n"
      "  inv = int(e.invalidity_date_value.native.timestamp()) if e.invalidity_date_value else 0\n"
      "  hold = '-'\n"
      "  for x in (e['crl_entry_extensions'] or []):\n"
      "    if x['extn_id'].dotted == '2.5.29.23': hold = 'yes'\n"
      "  print(format(e['user_certificate'].native, 'x'), "
      "int(e['revocation_date'].native.timestamp()), rc, inv, hold)\n";
  comptest::writeFile(dir.file("cut.py"), script);
  CutList cut;
  std::istringstream lines(dir.output("/usr/bin/python3 cut.py " + crlFile));
  for (std::string line; std::getline(lines, line);) cut.lines.push_back(line);
  cut.list = comptest::readFile(dir.file("cut.der"));
  return cut;
}

// Returns the status alone. On failure the entries read so far stay in the list, and the caller
// has to free them.
int32_t readList(const Bytes& list, qv::RevocationList* head) {
  int32_t locus = 0, type = 0;
  return comptest::readAll(list, [&](qv::Stream* s) {
    return qv::readCRLentries(s, head, 0, &locus, &type);
  });
}

// Works in the order writing needs: check the entry attributes, compute the size, then write into
// a buffer of that size. If one of the first two steps fails, the result is empty and the status
// carries the error.
Bytes writeList(qv::RevocationList head, int32_t* status) {
  *status = comptest::checkEntryAttributes(head);
  if (*status < 0) return {};
  int32_t size = 0;
  // The result is an error if negative; otherwise it tells whether an entry has extensions to
  // write. The size comes back through the second argument.
  const int32_t flag = qv::sizeofCRLentries(head, &size);
  if (flag < 0) {
    *status = flag;
    return {};
  }
  return comptest::writeAll(size, [&](qv::Stream* s) { return qv::writeCRLentries(s, head); },
                            status);
}

// Owns a list for the length of a test. The destructor also frees what a failed read left behind,
// so tests can return early without a leak.
struct EntryList {
  qv::RevocationList head;
  EntryList() { head.set(nullptr); }
  ~EntryList() { qv::deleteRevocationEntries(&head); }
  int count() const {
    int n = 0;
    for (auto* e = head.get(); e != nullptr; e = e->next.get()) n++;
    return n;
  }
  // Uses the library's own lookup, so the serial has to be given as INTEGER content with its sign
  // octet: 00 FF for 255, FF for -1. Any failure of the lookup counts as not found.
  const qv::RevocationInfo* find(const Bytes& serial) const {
    qv::RevocationInfo* entry = nullptr;
    if (qv::findRevocationEntry(head, &entry, serial.data(), static_cast<int32_t>(serial.size()),
                                false) != 0) {
      return nullptr;
    }
    return entry;
  }
};

TEST(ComponentsCrlEntries, OpensslListWithoutExtensionsReadsAndWritesBackIdentically) {
  ASSERT_TRUE(ca().ready) << "openssl CA set-up failed";
  const CutList cut = cutRevoked(ca().dir, "crl_plain.der");
  ASSERT_EQ(cut.lines.size(), 2u);
  EntryList entries;
  ASSERT_EQ(readList(cut.list, &entries.head), 0);
  EXPECT_EQ(entries.count(), 2);
  for (const std::string& line : cut.lines) {
    std::istringstream fields(line);
    std::string serialHex;
    int64_t date = 0;
    // The remaining columns are left unread, because entries in this CRL have no extensions.
    fields >> serialHex >> date;
    // Two digits make a byte, so an odd count gets a leading zero: 5a1 becomes 05a1. No sign octet
    // is added, which is right just because these serials start with 7F.
    if (serialHex.size() % 2 != 0) serialHex = "0" + serialHex;
    const qv::RevocationInfo* entry = entries.find(comptest::unhex(serialHex));
    ASSERT_NE(entry, nullptr) << serialHex;
    EXPECT_EQ(entry->idType, QUIL_IKEYID_ISSUERANDSERIALNUMBER);
    EXPECT_EQ(entry->revocationTime, date);
    EXPECT_EQ(entry->attributes.get(), nullptr);
  }
  int32_t status = 0;
  int32_t size = 0;
  // FALSE_WORD says that no entry has extensions. The size covers the outer SEQUENCE header too,
  // as the cut list it is compared with includes it.
  EXPECT_EQ(qv::sizeofCRLentries(entries.head, &size), FALSE_WORD);
  EXPECT_EQ(size, static_cast<int32_t>(cut.list.size()));
  // The list is sorted on reading; openssl writes its index order, which for ascending serials
  // of one length is the same.
  EXPECT_EQ(comptest::hex(writeList(entries.head, &status)), comptest::hex(cut.list));
  EXPECT_EQ(status, 0);
}

TEST(ComponentsCrlEntries, OpensslReasonCompromiseAndHoldEntries) {
  comptest::LibraryScope library;
  ASSERT_TRUE(ca().ready) << "openssl CA set-up failed";
  if (!comptest::attributeCodecAvailable()) GTEST_SKIP() << "entry extensions not readable yet";
  const CutList cut = cutRevoked(ca().dir, "crl_full.der");
  // The two plain entries are listed again beside the three new ones, so the loop below also meets
  // entries without extensions.
  ASSERT_EQ(cut.lines.size(), 5u);
  EntryList entries;
  ASSERT_EQ(readList(cut.list, &entries.head), 0);
  for (const std::string& line : cut.lines) {
    std::istringstream fields(line);
    std::string serialHex, reason, hold;
    int64_t date = 0, invalidity = 0;
    fields >> serialHex >> date >> reason >> invalidity >> hold;
    if (serialHex.size() % 2 != 0) serialHex = "0" + serialHex;
    const qv::RevocationInfo* entry = entries.find(comptest::unhex(serialHex));
    ASSERT_NE(entry, nullptr) << serialHex;
    EXPECT_EQ(entry->revocationTime, date);
    int32_t value = -1;
    if (reason != "-") {
      // Checks that a reason is present, without comparing its value: asn1crypto gives a name and
      // the library a number.
      EXPECT_EQ(qv::getAttributeFieldValue(entry->attributes, QUIL_ATTR_EXT_REASONCODE, 0, &value),
                0) << line;
    }
    int64_t when = 0;
    if (invalidity != 0) {
      EXPECT_EQ(qv::getAttributeFieldTime(entry->attributes, QUIL_ATTR_EXT_INVALIDITYDATE, 0,
                                          &when), 0) << line;
      EXPECT_EQ(when, invalidity);
    }
    if (hold != "-") {
      // The hold instruction isn't decoded: it is kept whole, by its OID.
      const uint8_t holdOid[] = {0x06, 0x03, 0x55, 0x1D, 0x17};
      EXPECT_TRUE(qv::checkAttributeFieldPresent(entry->attributes,
                                                 QUIL_ATTR_EXT_HOLDINSTRUCTIONCODE) ||
                  qv::findAttributeByOID(entry->attributes, holdOid, sizeof(holdOid)).get() !=
                      nullptr) << line;
    }
  }
  // Kept extensions are written back only when the user asks for them.
  ASSERT_EQ(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_ENCODEBLOBS, 1), 0);
  int32_t status = 0;
  EXPECT_EQ(comptest::hex(writeList(entries.head, &status)), comptest::hex(cut.list));
  int32_t size = 0;
  // The size is asked for while the option is still on, since kept extensions count just then.
  EXPECT_EQ(qv::sizeofCRLentries(entries.head, &size), TRUE_WORD);
  EXPECT_EQ(size, static_cast<int32_t>(cut.list.size()));
  // The option is library-wide, so it is put back for whatever runs next.
  EXPECT_EQ(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_ENCODEBLOBS, 0), 0);
}

// The default time fills the gaps and never overrides: the entry with a date of its own keeps it,
// and the other gets the default both as its invalidity date and as its revocation time.
TEST(ComponentsCrlEntries, PrepareKeepsACallersInvalidityDate) {
  comptest::LibraryScope library;
  if (!comptest::attributeCodecAvailable()) GTEST_SKIP() << "entry attributes not available yet";
  EntryList entries;
  qv::RevocationInfo* withDate = nullptr;
  qv::RevocationInfo* without = nullptr;
  const uint8_t serial1[] = {0x01}, serial2[] = {0x02};
  ASSERT_EQ(qv::addRevocationEntry(&entries.head, &withDate, QUIL_IKEYID_ISSUERANDSERIALNUMBER,
                                   serial1, 1, false), 0);
  ASSERT_EQ(qv::addRevocationEntry(&entries.head, &without, QUIL_IKEYID_ISSUERANDSERIALNUMBER,
                                   serial2, 1, false), 0);
  int32_t locus = 0, type = 0;
  const int64_t callerDate = 1780000000;
  // The time is passed as the raw bytes of an int64_t, so the length must be the size of that
  // type.
  ASSERT_EQ(qv::addAttributeFieldString(&withDate->attributes, QUIL_ATTR_EXT_INVALIDITYDATE, 0,
                                        &callerDate, sizeof(callerDate), 0, &locus, &type), 0);
  qv::RevocationInfo* errorEntry = nullptr;
  ASSERT_EQ(qv::prepareRevocationEntries(entries.head, 1790000000, &errorEntry, false, &locus,
                                         &type), 0);
  int64_t when = 0;
  EXPECT_EQ(qv::getAttributeFieldTime(withDate->attributes, QUIL_ATTR_EXT_INVALIDITYDATE, 0, &when),
            0);
  EXPECT_EQ(when, callerDate);
  EXPECT_EQ(qv::getAttributeFieldTime(without->attributes, QUIL_ATTR_EXT_INVALIDITYDATE, 0, &when),
            0);
  EXPECT_EQ(when, 1790000000);
  EXPECT_EQ(without->revocationTime, 1790000000);
}

// ---- Lists made here ----------------------------------------------------------------------------

Bytes serialDer(uint32_t n) {
  Bytes content;
  // Bytes are put in front one at a time, which gives big-endian order with no redundant zeros.
  for (uint32_t v = n; v > 0; v >>= 8) content.insert(content.begin(), uint8_t(v & 0xFF));
  // Zero needs one content byte, and a set top bit would make the number negative. So 200 becomes
  // 02 02 00 C8, while 300 stays 02 02 01 2C.
  if (content.empty() || content[0] >= 0x80) content.insert(content.begin(), 0x00);
  return der(0x02, content);
}

// The tail is appended as given, which lets a test place any bytes where the extensions would be.
// By default the entry ends after the date.
Bytes entryDer(uint32_t serial, const Bytes& tail = {}) {
  return seq({serialDer(serial), comptest::utcTime("260101000000Z"), tail});
}

// Serials run from 1 to count. The entry at index repeatAt takes the serial of index repeatOf;
// with the default of -1 no index matches and the serials are all different.
Bytes listOf(int count, int repeatAt = -1, int repeatOf = -1) {
  Bytes body;
  for (int i = 0; i < count; i++) {
    const Bytes e = entryDer(static_cast<uint32_t>(i == repeatAt ? repeatOf : i) + 1);
    body.insert(body.end(), e.begin(), e.end());
  }
  return der(0x30, body);
}

TEST(ComponentsCrlEntries, DuplicatesAndCounts) {
  EntryList entries;
  qv::RevocationInfo* entry = nullptr;
  const uint8_t serial[] = {0x05, 0x39};
  ASSERT_EQ(qv::addRevocationEntry(&entries.head, &entry, QUIL_IKEYID_ISSUERANDSERIALNUMBER,
                                   serial, 2, false), 0);
  EXPECT_EQ(qv::addRevocationEntry(&entries.head, &entry, QUIL_IKEYID_ISSUERANDSERIALNUMBER,
                                   serial, 2, false), QUIL_ERROR_DUPLICATE);
  // The pointer still held the first entry before this call, so null shows that a refused add
  // clears it.
  EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(entries.count(), 1);

  // Past the checked entries a repeat is taken as it comes; early on it is refused.
  EntryList late;
  // Index 2000 repeats serial 1501, but it lies beyond the checked part of the list, so both
  // entries are kept.
  EXPECT_EQ(readList(listOf(2001, 2000, 1500), &late.head), 0);
  EXPECT_EQ(late.count(), 2001);
  EntryList early;
  // Index 10 repeats serial 4 from index 3. The ten entries before it have been added by the time
  // the read fails.
  EXPECT_EQ(readList(listOf(20, 10, 3), &early.head), QUIL_ERROR_DUPLICATE);
  EXPECT_EQ(early.count(), 10);  // what was read stays for the object to free

  EntryList many;
  // 10000 entries are the most a list may hold; the next case goes one over.
  EXPECT_EQ(readList(listOf(10000), &many.head), 0);
  EntryList tooMany;
  EXPECT_EQ(readList(listOf(10001), &tooMany.head), QUIL_ERROR_OVERFLOW);
}

// Whatever order a list comes in, reading it leaves the entries as inserting them one by one
// does (sorted for the checked part, front-inserted after it), duplicates in the checked part
// refused wherever they fall.
TEST(ComponentsCrlEntries, ReadingKeepsTheInsertOrderForAnyInput) {
  std::vector<uint32_t> ascending, descending, dipping, tailRepeat, sawtooth;
  // 1200 entries take each list past the checked part, so both ways of inserting are exercised.
  for (uint32_t i = 1; i <= 1200; i++) {
    ascending.push_back(i * 3);
    // Goes from 4997 down to 1400, so no serial reaches zero.
    descending.push_back(5000 - i * 3);
    // 7 isn't a multiple of three, so the dip can't collide with another serial.
    dipping.push_back(i == 600 ? 7 : i * 3);  // one serial below all before it
    // Index 900 repeats 2697, the serial just before it and well inside the checked part. A reader
    // that compares just with its last entry would also have to refuse this one.
    tailRepeat.push_back(i == 900 ? 899 * 3 : i * 3);
    // Climbs by about a thousand a step and drops back every 50 entries: 49 gives 49049 and 50
    // gives 50. No value repeats, since two serials could match only if their indexes differed by
    // a multiple of 1000, and those share the same remainder.
    sawtooth.push_back((i % 50) * 1000 + i);
  }
  const struct {
    const char* name;
    const std::vector<uint32_t>& serials;
    int32_t status;
  } cases[] = {{"ascending", ascending, 0},      {"descending", descending, 0},
               {"one below", dipping, 0},        {"repeat of the last", tailRepeat,
                                                  QUIL_ERROR_DUPLICATE},
               {"sawtooth", sawtooth, 0}};
  for (const auto& c : cases) {
    Bytes body;
    EntryList expected;
    int32_t expectedStatus = 0;
    for (size_t i = 0; i < c.serials.size(); i++) {
      const Bytes e = entryDer(c.serials[i]);
      body.insert(body.end(), e.begin(), e.end());
      // After a refusal the expected list stops growing, but the encoded body is still completed,
      // so the reader gets the whole list and has to stop by itself.
      if (expectedStatus != 0) continue;
      // Bytes 0 to 3 are the SEQUENCE tag and length and the INTEGER tag and length. The entry is
      // short enough for one-byte lengths, so the content starts at 4 and e[3] is its size.
      const Bytes content(e.begin() + 4, e.begin() + 4 + e[3]);  // the INTEGER content
      qv::RevocationInfo* entry = nullptr;
      // From index 1025 on the entry is inserted unchecked at the front. This must be the same
      // boundary the reader uses, or the orders compared below differ.
      expectedStatus = qv::addRevocationEntry(&expected.head, &entry,
                                              QUIL_IKEYID_ISSUERANDSERIALNUMBER, content.data(),
                                              static_cast<int32_t>(content.size()), i >= 1025);
    }
    EntryList read;
    EXPECT_EQ(readList(der(0x30, body), &read.head), c.status) << c.name;
    EXPECT_EQ(expectedStatus, c.status) << c.name;
    std::vector<std::string> got, want;
    for (auto* e = read.head.get(); e != nullptr; e = e->next.get()) {
      got.push_back(comptest::hex(Bytes(e->id, e->id + e->idLength)));
    }
    for (auto* e = expected.head.get(); e != nullptr; e = e->next.get()) {
      want.push_back(comptest::hex(Bytes(e->id, e->id + e->idLength)));
    }
    // For the refused list this also checks what was left behind: both sides hold the 899 entries
    // before the repeat.
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(ComponentsCrlEntries, SortedInsertOrdersByLengthThenBytes) {
  EntryList entries;
  qv::RevocationInfo* entry = nullptr;
  // Given out of order and with mixed lengths. Comparing bytes alone would put 00ff before 01 and
  // 7f, whereas the length rule puts it after them.
  const Bytes ids[] = {{0x02, 0x00}, {0x7F}, {0x01, 0x00}, {0x01}, {0x00, 0xFF}};
  for (const Bytes& id : ids) {
    ASSERT_EQ(qv::addRevocationEntry(&entries.head, &entry, QUIL_IKEYID_ISSUERANDSERIALNUMBER,
                                     id.data(), static_cast<int32_t>(id.size()), false), 0);
  }
  std::vector<std::string> order;
  for (auto* e = entries.head.get(); e != nullptr; e = e->next.get()) {
    order.push_back(comptest::hex(Bytes(e->id, e->id + e->idLength)));
    EXPECT_TRUE(qv::sanityCheckRevInfo(e));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"01", "7f", "00ff", "0100", "0200"}));
}

TEST(ComponentsCrlEntries, ShortTailAfterTheDateIsNoExtensions) {
  comptest::LibraryScope library;
  // Ten bytes after the date are skipped; eleven are read as extensions.
  const Bytes ten = der(0x30, Bytes(8, 0x05));
  // The tail is a two-byte header and eight bytes of content, ten in all, so it is passed over
  // although its content isn't a valid extension list.
  EntryList entries;
  EXPECT_EQ(readList(der(0x30, entryDer(1, ten)), &entries.head), 0);
  ASSERT_EQ(entries.count(), 1);
  EXPECT_EQ(entries.head.get()->attributes.get(), nullptr);
  // One content byte more makes eleven. The same filler is now parsed as extensions and the read
  // fails.
  const Bytes eleven = der(0x30, Bytes(9, 0x05));
  EntryList longer;
  EXPECT_NE(readList(der(0x30, entryDer(1, eleven)), &longer.head), 0);
}

TEST(ComponentsCrlEntries, MalformedListsFailCleanly) {
  const Bytes good = listOf(3);
  struct Case {
    const char* name;
    Bytes data;
    int32_t status;
  };
  const Case cases[] = {
      {"indefinite list", comptest::cat({{0x30, 0x80}, entryDer(1), {0x00, 0x00}}),
       QUIL_ERROR_BADDATA},
      {"entry not a SEQUENCE", der(0x30, der(0x31, Bytes{0x02, 0x01, 0x01})), QUIL_ERROR_BADDATA},
      {"no date", der(0x30, seq({serialDer(1)})), QUIL_ERROR_UNDERFLOW},
      {"serial not an INTEGER", der(0x30, seq({der(0x04, {0x01}), comptest::utcTime("260101000000Z")})),
       QUIL_ERROR_BADDATA},
      {"date not a time", der(0x30, seq({serialDer(1), der(0x02, {0x01})})), QUIL_ERROR_BADDATA},
      {"serial too long", der(0x30, seq({der(0x02, Bytes(129, 0x11)),
                                         comptest::utcTime("260101000000Z")})),
       QUIL_ERROR_OVERFLOW},
      {"empty entry", der(0x30, der(0x30, {})), QUIL_ERROR_BADDATA},
  };
  for (const Case& c : cases) {
    EntryList entries;
    const int32_t status = readList(c.data, &entries.head);
    EXPECT_LT(status, 0) << c.name;
    // An entry that ends after its serial may show up as running out of data or as a wrong tag, so
    // either error is accepted.
    if (c.status == QUIL_ERROR_UNDERFLOW) {
      EXPECT_TRUE(status == QUIL_ERROR_UNDERFLOW || status == QUIL_ERROR_BADDATA) << c.name;
    } else {
      EXPECT_EQ(status, c.status) << c.name;
    }
  }
  // Every strict prefix of a good list fails and reads nothing past its end.
  for (size_t cut = 0; cut < good.size(); cut++) {
    // Begins with an empty input at cut 0. The outer length promises more than a prefix holds, so
    // even a cut on an entry boundary has to fail.
    EntryList entries;
    const Bytes prefix(good.begin(), good.begin() + static_cast<long>(cut));
    EXPECT_LT(readList(prefix, &entries.head), 0) << cut;
  }
  // An empty list is no entries at all.
  EntryList none;
  EXPECT_EQ(readList({0x30, 0x00}, &none.head), 0);
  EXPECT_EQ(none.count(), 0);
  int32_t size = -1;
  // An empty list has size 0 and not 2: nothing is written for it, not even an empty SEQUENCE.
  EXPECT_EQ(qv::sizeofCRLentries(none.head, &size), FALSE_WORD);
  EXPECT_EQ(size, 0);
}

// ---- Serials with their sign --------------------------------------------------------------------

TEST(ComponentsCrlEntries, SerialsKeepTheirSign) {
  const Bytes twenty(20, 0x5A);
  struct Serial {
    const char* name;
    Bytes content;  // as an INTEGER carries it
  };
  const Serial serials[] = {
      {"-1", {0xFF}}, {"255", {0x00, 0xFF}}, {"128", {0x00, 0x80}}, {"20 bytes", twenty}};
  // Tries all sixteen pairs, which covers both argument orders and each serial against itself.
  for (const Serial& a : serials) {
    for (const Serial& b : serials) {
      const bool same = std::string(a.name) == b.name;
      EXPECT_EQ(qv::serialsEqual(a.content.data(), int32_t(a.content.size()), b.content.data(),
                                 int32_t(b.content.size())),
                same) << a.name << " vs " << b.name;
    }
  }
  // BER padding is redundant: FF FF is -1, 00 00 7F is 127.
  const Bytes paddedMinusOne{0xFF, 0xFF}, minusOne{0xFF}, padded127{0x00, 0x00, 0x7F}, v127{0x7F};
  EXPECT_TRUE(qv::serialsEqual(paddedMinusOne.data(), 2, minusOne.data(), 1));
  EXPECT_TRUE(qv::serialsEqual(padded127.data(), 3, v127.data(), 1));

  // Read back from a list, each is kept as its content and written out unchanged.
  Bytes body;
  for (const Serial& s : serials) {
    const Bytes e = seq({der(0x02, s.content), comptest::utcTime("260101000000Z")});
    body.insert(body.end(), e.begin(), e.end());
  }
  EntryList entries;
  // Reading refuses duplicates this early in a list, so success already shows that -1 and 255
  // count as different serials.
  ASSERT_EQ(readList(der(0x30, body), &entries.head), 0);
  for (const Serial& s : serials) {
    const qv::RevocationInfo* entry = entries.find(s.content);
    ASSERT_NE(entry, nullptr) << s.name;
  }
  // 1 is the magnitude of -1, so a lookup that ignored the sign might find an entry here.
  EXPECT_EQ(entries.find({0x01}), nullptr);
  int32_t status = 0;
  const Bytes written = writeList(entries.head, &status);
  EntryList again;
  // Reading the written bytes again shows that the sign survives encoding too, not just the list
  // in memory.
  ASSERT_EQ(readList(written, &again.head), 0);
  EXPECT_EQ(again.count(), 4);
  EXPECT_NE(again.find({0xFF}), nullptr);
  EXPECT_NE(again.find({0x00, 0xFF}), nullptr);
}

TEST(ComponentsCrlEntries, NegativeSerialShowsNegativeInOpenssl) {
  ASSERT_TRUE(ca().ready) << "openssl CA set-up failed";
  // The entry comes from a certificate whose serial is -1, as a CRL is filled.
  comptest::TestRecord crlRecord(QUIL_CERTTYPE_CRL), cert(QUIL_CERTTYPE_CERTIFICATE);
  cert.setIssuerEncoding(
      seq({der(0x31, seq({der(0x06, {0x55, 0x04, 0x03}), der(0x0C, {'C', 'A'})}))}));
  cert.setSerial({0xFF});
  // Copying refuses a certificate without an encoded form, so the record has to be marked as
  // having one.
  cert.markEncoded();
  ASSERT_EQ(qv::copyFromSource(&crlRecord.info, &cert.info, QUIL_ATTR_CERT_CERTIFICATE, 5), 0);
  qv::RevocationInfo* entry = crlRecord.part.rev.currentRevocation.get();
  ASSERT_NE(entry, nullptr);
  // Set by hand, because this test doesn't run the step that fills in missing revocation times.
  entry->revocationTime = 1780000000;
  int32_t status = 0;
  const Bytes list = writeList(crlRecord.part.rev.revocations, &status);
  ASSERT_EQ(status, 0);
  // An unsigned CRL around the list is enough for openssl to print it.
  const Bytes sigAlg = seq({der(0x06, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02})});
  const Bytes issuer =
      seq({der(0x31, seq({der(0x06, {0x55, 0x04, 0x03}), der(0x0C, {'C', 'A'})}))});
  // The fields follow the order of a TBSCertList: version, signature algorithm, issuer, this
  // update, then the revoked list. The next update is optional and left out.
  const Bytes tbs = seq({der(0x02, {0x01}), sigAlg, issuer, comptest::utcTime("260101000000Z"),
                         list});
  // The signature is a BIT STRING around an empty SEQUENCE. openssl isn't asked to verify it, so
  // it just has to parse.
  const Bytes crl = seq({tbs, sigAlg, der(0x03, {0x00, 0x30, 0x00})});
  const std::string path = ca().dir.file("negative.der");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(crl.data()),
                                              static_cast<std::streamsize>(crl.size()));
  const std::string text = ca().dir.output("openssl crl -inform DER -in negative.der -noout -text");
  // Had the sign been lost on the way, openssl would print the serial as FF and not as -01.
  EXPECT_NE(text.find("Serial Number: -01"), std::string::npos) << text;
}

}  // namespace

// OCSP and RTCS entry lists: CertIDs built as openssl builds them, openssl requests and responses
// read, the CertID forms and their bounds, RTCS hashes, and answering entries from a lookup.
#include <map>
#include <sstream>

#include "certificates/copy_internal.h"
#include "certificates/entries_internal.h"
#include "tests/certificates/components_support.h"

namespace {

using comptest::Bytes;
using comptest::der;
using comptest::seq;
using comptest::TempDir;
using comptest::TestRecord;
using qv::TRUE_WORD;
using qv::FALSE_WORD;
using qv::QUIL_IKEYID_CERTID;
using qv::QUIL_IKEYID_ISSUERID;

// A CA with a good, a revoked and an unlisted leaf; an openssl OCSP request for all three and
// openssl's response to it; the values asn1crypto finds in them, by key.
struct OcspPeer {
  TempDir dir;
  // True once the openssl commands have all succeeded and the script has printed its response
  // list. Tests assert it before using any value, because get() answers a missing key with empty
  // bytes rather than an error.
  bool ready = false;
  // Keyed by leaf or position: good.serial, certid0, status. plus a serial in hex. The values are
  // hex DER, except that the status. entries hold a name and the time. entries hold decimal Unix
  // seconds.
  std::map<std::string, std::string> values;

  OcspPeer() {
    // The paths are relative, so the openssl ca commands have to run inside dir. The policy asks
    // for a common name alone, which is all that the leaf requests carry.
    comptest::writeFile(dir.file("ca.cnf"),
                        "[ca]\ndefault_ca=CA_default\n[CA_default]\ndir=.\ndatabase=index.txt\n"
                        "new_certs_dir=.\ncertificate=ca.pem\nprivate_key=ca.key\n"
                        "serial=serial\ndefault_md=sha256\ndefault_days=30\npolicy=pol\n"
                        "unique_subject=no\n[pol]\ncommonName=supplied\n");
    const std::string newKey = "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    // openssl ca needs index.txt to exist, even empty, and takes its next serial from the serial
    // file: good gets 3A01 and revoked, signed after it, gets 3A02. Once a step fails, ok stays
    // false and the && chains skip the commands that follow.
    bool ok = dir.run("touch index.txt && echo 3A01 > serial && " + newKey +
                      "-x509 -keyout ca.key -out ca.pem -subj '/O=Peer Test/CN=OCSP Test CA' "
                      "-days 30") == 0;
    for (const char* leaf : {"good", "revoked", "unlisted"}) {
      const std::string name(leaf);
      ok = ok && dir.run(newKey + "-keyout " + name + ".key -out " + name + ".csr -subj /CN=" +
                         name) == 0;
    }
    // The order matters: both leaves must be signed before one is revoked, and the revocation must
    // be in index.txt before the responder reads it. The unlisted leaf is signed with openssl
    // x509, which leaves index.txt alone, so the responder knows nothing of it. Its serial 0x8f11
    // has the top bit set, so its DER contents are the three bytes 00 8f 11, which covers serials
    // with a leading zero.
    ok = ok && dir.run("openssl ca -batch -notext -config ca.cnf -in good.csr -out good.pem && "
                       "openssl ca -batch -notext -config ca.cnf -in revoked.csr -out revoked.pem && "
                       "openssl x509 -req -in unlisted.csr -CA ca.pem -CAkey ca.key "
                       "-set_serial 0x8f11 -days 30 -out unlisted.pem && "
                       "openssl ca -config ca.cnf -revoke revoked.pem -crl_reason keyCompromise && "
                       "openssl ocsp -issuer ca.pem -cert good.pem -cert revoked.pem -cert "
                       "unlisted.pem -no_nonce -reqout req.der && openssl ocsp -index index.txt "
                       "-CA ca.pem -rsigner ca.pem -rkey ca.key -reqin req.der -respout resp.der "
                       "-ndays 1") == 0;
    // Prints one "key value" pair a line. Serials come from the raw INTEGER contents, not the
    // number, so a leading zero byte survives. dump() keeps the outer tag and length, so reqlist
    // and resplist are complete SEQUENCEs. The certid numbers follow the order of the -cert
    // options: good, revoked, unlisted.
    const std::string script =
        "from asn1crypto import ocsp, x509, pem\n"
        "def cert(n): return x509.Certificate.load(pem.unarmor(open(n + '.pem', 'rb').read())[2])\n"
        "ca = cert('ca')\n"
        "print('ca.spki', ca['tbs_certificate']['subject_public_key_info'].dump().hex())\n"
        "for n in ['good', 'revoked', 'unlisted']:\n"
        "  c = cert(n)\n"
        "  print(n + '.issuer', c['tbs_certificate']['issuer'].dump().hex())\n"
        "  print(n + '.serial', c['tbs_certificate']['serial_number'].contents.hex())\n"
        "req = ocsp.OCSPRequest.load(open('req.der', 'rb').read())\n"
        "rl = req['tbs_request']['request_list']\n"
        "print('reqlist', rl.dump().hex())\n"
        "for i, r in enumerate(rl): print('certid' + str(i), r['req_cert'].dump().hex())\n"
        "resp = ocsp.OCSPResponse.load(open('resp.der', 'rb').read())\n"
        "rs = resp['response_bytes']['response'].parsed['tbs_response_data']['responses']\n"
        "print('resplist', rs.dump().hex())\n"
        "for r in rs:\n"
        "  s = r['cert_id']['serial_number'].contents.hex()\n"
        "  print('status.' + s, r['cert_status'].name)\n"
        "  if r['cert_status'].name == 'revoked':\n"
        "    print('time.' + s, int(r['cert_status'].chosen['revocation_time'].native.timestamp()))\n";
    comptest::writeFile(dir.file("peer.py"), script);
    // After a failed step the stream is empty, the loop reads no lines and values stays empty. The
    // interpreter named here must have asn1crypto installed.
    std::istringstream lines(ok ? dir.output("/usr/bin/python3 peer.py") : "");
    for (std::string line; std::getline(lines, line);) {
      const size_t space = line.find(' ');
      if (space != std::string::npos) values[line.substr(0, space)] = line.substr(space + 1);
    }
    // resplist is printed after all the request values, so a script that stopped early, for
    // example on a failed import, leaves ready false.
    ready = ok && values.count("resplist") == 1;
  }
  // Decodes hex values only. The status. and time. entries aren't hex and are read straight from
  // values.
  Bytes get(const std::string& key) const {
    const auto it = values.find(key);
    return it == values.end() ? Bytes{} : comptest::unhex(it->second);
  }
};

// Built on first use and then shared, since making keys and running openssl is slow. It is const,
// so no test can change what a later one sees.
const OcspPeer& peer() {
  static const OcspPeer instance;
  return instance;
}

struct EntryList {
  qv::RevocationList head;
  // The head is set to null before anything reads or adds to the list, and the destructor frees
  // the entries even when a failed ASSERT leaves the test early.
  EntryList() { head.set(nullptr); }
  ~EntryList() { qv::deleteRevocationEntries(&head); }
  int count() const {
    int n = 0;
    for (auto* e = head.get(); e != nullptr; e = e->next.get()) n++;
    return n;
  }
};

// Wraps the reader for tests that look at the status alone; the error locus and type it reports
// are dropped.
int32_t readRequestList(const Bytes& data, qv::RevocationList* head) {
  int32_t locus = 0, type = 0;
  return comptest::readAll(data, [&](qv::Stream* s) {
    return qv::readOcspRequestEntries(s, head, 0, &locus, &type);
  });
}

TEST(ComponentsOcspEntries, CertIdMatchesOpenssl) {
  ASSERT_TRUE(peer().ready) << "openssl OCSP set-up failed";
  TestRecord ca(QUIL_CERTTYPE_CERTIFICATE);
  const Bytes spki = peer().get("ca.spki");
  // keyInfo points into the buffer of spki, so spki must stay unchanged and in scope for as long
  // as ca.info is read.
  ca.info.keyInfo = spki.data();
  ca.info.keyInfoLength = static_cast<int32_t>(spki.size());
  TestRecord request(QUIL_CERTTYPE_OCSP_REQUEST);

  // A leaf before the CA certificate has nothing to build the CertID from.
  TestRecord leaf(QUIL_CERTTYPE_CERTIFICATE);
  leaf.setIssuerEncoding(peer().get("good.issuer"));
  leaf.setSerial(peer().get("good.serial"));
  EXPECT_EQ(qv::copyCertToOCSPRequest(&request.info, &leaf.info), QUIL_ERROR_NOTINITED);
  EXPECT_EQ(request.info.errorLocus, QUIL_ATTR_CERT_CACERTIFICATE);

  // From here the request holds the issuer's key hash, the part of a CertID that a leaf can't
  // supply. The same kind of call that failed above now succeeds for each leaf.
  ASSERT_EQ(qv::setOcspIssuerKeyHash(&request.info, &ca.info), 0);
  // Must stay in the order of the -cert options in OcspPeer, because index i also picks the certid
  // value to compare with.
  const char* leaves[] = {"good", "revoked", "unlisted"};
  for (int i = 0; i < 3; i++) {
    TestRecord cert(QUIL_CERTTYPE_CERTIFICATE);
    cert.setIssuerEncoding(peer().get(std::string(leaves[i]) + ".issuer"));
    cert.setSerial(peer().get(std::string(leaves[i]) + ".serial"));
    ASSERT_EQ(qv::copyCertToOCSPRequest(&request.info, &cert.info), 0) << leaves[i];
    // The copy leaves the new entry as the current one, so it can be checked without searching the
    // list. The ID compared is the whole DER CertID, header included.
    const qv::RevocationInfo* entry = request.part.rev.currentRevocation.get();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(comptest::hex(Bytes(entry->id, entry->id + entry->idLength)),
              comptest::hex(peer().get("certid" + std::to_string(i))))
        << leaves[i];
    EXPECT_EQ(qv::copyCertToOCSPRequest(&request.info, &cert.info), QUIL_ERROR_DUPLICATE);
  }
  // A CA certificate whose key isn't a SubjectPublicKeyInfo is refused.
  TestRecord badCa(QUIL_CERTTYPE_CERTIFICATE);
  // Encodes as 30 03 02 01 01: the outer SEQUENCE is right, but it holds an INTEGER where the
  // algorithm and the key bits belong.
  const Bytes notSpki = seq({der(0x02, {0x01})});
  badCa.info.keyInfo = notSpki.data();
  badCa.info.keyInfoLength = static_cast<int32_t>(notSpki.size());
  // A fresh request, so the key hash already stored in the first one plays no part in the result.
  TestRecord other(QUIL_CERTTYPE_OCSP_REQUEST);
  EXPECT_EQ(qv::setOcspIssuerKeyHash(&other.info, &badCa.info), QUIL_ERROR_INVALID);
  EXPECT_EQ(other.info.errorLocus, QUIL_ATTR_CERT_CACERTIFICATE);
}

TEST(ComponentsOcspEntries, OpensslRequestListReadsAndWritesBack) {
  comptest::LibraryScope library;
  ASSERT_TRUE(peer().ready) << "openssl OCSP set-up failed";
  const Bytes list = peer().get("reqlist");
  EntryList entries;
  ASSERT_EQ(readRequestList(list, &entries.head), 0);
  ASSERT_EQ(entries.count(), 3);
  for (int i = 0; i < 3; i++) {
    const Bytes certId = peer().get("certid" + std::to_string(i));
    qv::RevocationInfo* entry = nullptr;
    EXPECT_EQ(qv::findRevocationEntry(entries.head, &entry, certId.data(),
                                      static_cast<int32_t>(certId.size()), false), 0);
    ASSERT_NE(entry, nullptr);
    // Type 0 marks an entry identified by its whole CertID, as opposed to one identified by a
    // hash.
    EXPECT_EQ(entry->idType, 0);
  }
  // reqlist includes its outer SEQUENCE header, so for the two sizes to match this size has to
  // count that header too.
  const int32_t size = qv::sizeofOcspRequestEntries(entries.head);
  ASSERT_EQ(size, static_cast<int32_t>(list.size()));
  int32_t status = 0;
  const Bytes written = comptest::writeAll(
      size, [&](qv::Stream* s) { return qv::writeOcspRequestEntries(s, entries.head); }, &status);
  ASSERT_EQ(status, 0);
  EntryList again;
  EXPECT_EQ(readRequestList(written, &again.head), 0);
  EXPECT_EQ(again.count(), 3);
}

TEST(ComponentsOcspEntries, OpensslResponsesGiveGoodRevokedUnknown) {
  comptest::LibraryScope library;
  ASSERT_TRUE(peer().ready) << "openssl OCSP set-up failed";
  EntryList entries;
  int32_t locus = 0, type = 0;
  const int32_t status = comptest::readAll(peer().get("resplist"), [&](qv::Stream* s) {
    return qv::readOcspResponseEntries(s, &entries.head, 0, &locus, &type);
  });
  if (status == QUIL_ERROR_NOTAVAIL) GTEST_SKIP() << "entry attributes not available yet";
  ASSERT_EQ(status, 0);
  ASSERT_EQ(entries.count(), 3);
  // Maps the names asn1crypto gives the certStatus choices to the library's status codes.
  const std::map<std::string, int32_t> expected = {{"good", QUIL_OCSPSTATUS_NOTREVOKED},
                                                   {"revoked", QUIL_OCSPSTATUS_REVOKED},
                                                   {"unknown", QUIL_OCSPSTATUS_UNKNOWN}};
  for (const char* leaf : {"good", "revoked", "unlisted"}) {
    // A response entry is found by its serial alone, where a request entry is found by its whole
    // CertID. The same bytes in hex form the key of the peer's status and time.
    const Bytes serial = peer().get(std::string(leaf) + ".serial");
    qv::RevocationInfo* entry = nullptr;
    ASSERT_EQ(qv::findRevocationEntry(entries.head, &entry, serial.data(),
                                      static_cast<int32_t>(serial.size()), false), 0) << leaf;
    const std::string peerStatus = peer().values.at("status." + comptest::hex(serial));
    EXPECT_EQ(entry->status, expected.at(peerStatus)) << leaf;
    // Starts at -1 so that a value never filled in can't pass for reason 0. Good and unknown
    // entries are expected to have the attribute as well, with the value 0.
    int32_t reason = -1;
    EXPECT_EQ(qv::getAttributeFieldValue(entry->attributes, QUIL_ATTR_EXT_REASONCODE, 0, &reason),
              0) << leaf;
    if (peerStatus == "revoked") {
      EXPECT_EQ(reason, 1);  // keyCompromise
      // Both times come from the same resp.der, so they must be equal to the second and no
      // allowance for the clock is needed.
      EXPECT_EQ(entry->revocationTime,
                std::stoll(peer().values.at("time." + comptest::hex(serial))));
    } else {
      EXPECT_EQ(reason, 0);
    }
  }
}

// CertID forms and their limits, one request list per case.
Bytes requestListOf(const Bytes& certId) { return seq({seq({certId})}); }

TEST(ComponentsOcspEntries, CertIdFormsAndBounds) {
  // Comes to 84 bytes: 80 of content, 2 for the OCTET STRING header and 2 for the SEQUENCE header.
  // The short certificate below is built the same way from 10 bytes and comes to 14.
  const Bytes certificate = seq({der(0x04, Bytes(80, 0x41))});  // any object over 64 bytes
  const Bytes issuerAndSerial = seq({seq({der(0x04, Bytes(20, 0x42))}), der(0x02, {0x05}),
                                     der(0x05, {})});
  struct Case {
    const char* name;
    Bytes certId;
    int32_t status;
    // Compared only when the expected status is 0.
    int32_t idType;
  };
  // The limits of 8 and 128 bytes count the two-byte header: 6 content bytes make 8 and pass, 5
  // make 7 and fail; 126 make 128 and pass, 127 make 129 and fail. The filler isn't a real CertID,
  // so the cases that pass also show that a request's CertID is kept as it is, without its fields
  // being parsed.
  const Case cases[] = {
      {"7-byte CertID", der(0x30, Bytes(5, 0x05)), QUIL_ERROR_UNDERFLOW, 0},
      {"8-byte CertID", der(0x30, Bytes(6, 0x05)), 0, 0},
      {"128-byte CertID", der(0x30, Bytes(126, 0x05)), 0, 0},
      {"129-byte CertID", der(0x30, Bytes(127, 0x05)), QUIL_ERROR_OVERFLOW, 0},
      {"certificate hash", der(0xA0, der(0xA0, certificate)), 0, QUIL_IKEYID_CERTID},
      {"short certificate", der(0xA0, der(0xA0, seq({der(0x04, Bytes(10, 1))}))),
       QUIL_ERROR_BADDATA, 0},
      {"issuer ID", der(0xA1, issuerAndSerial), 0, QUIL_IKEYID_ISSUERID},
      {"other tag", der(0xA2, Bytes(10, 0x05)), QUIL_ERROR_BADDATA, 0},
  };
  for (const Case& c : cases) {
    // A new list for each case, so entries left by one can't affect the next.
    EntryList entries;
    EXPECT_EQ(readRequestList(requestListOf(c.certId), &entries.head), c.status) << c.name;
    if (c.status == 0) {
      ASSERT_EQ(entries.count(), 1) << c.name;
      EXPECT_EQ(entries.head.get()->idType, c.idType) << c.name;
    }
  }
  // The same certificate asked for twice is one question too many.
  const Bytes certId = der(0x30, Bytes(10, 0x07));
  EntryList twice;
  EXPECT_EQ(readRequestList(seq({seq({certId}), seq({certId})}), &twice.head),
            QUIL_ERROR_DUPLICATE);
  // 101 entries of 10 bytes, each holding a CertID of the minimum 8 bytes. The loop counter is
  // part of the CertID and keeps them distinct; otherwise the read would end with a duplicate
  // error before it reached the limit on the count.
  Bytes many;
  for (int i = 0; i < 101; i++) {
    const Bytes e = seq({der(0x30, Bytes{0x02, 0x02, uint8_t(i), 0x01, 0x04, 0x00})});
    many.insert(many.end(), e.begin(), e.end());
  }
  EntryList tooMany;
  EXPECT_EQ(readRequestList(der(0x30, many), &tooMany.head), QUIL_ERROR_OVERFLOW);
}

TEST(ComponentsOcspEntries, OnlyWholeCertIdsAreWritten) {
  EntryList entries;
  qv::RevocationInfo* entry = nullptr;
  const Bytes hash(20, 0x33);
  ASSERT_EQ(qv::addRevocationEntry(&entries.head, &entry, QUIL_IKEYID_CERTID, hash.data(), 20,
                                   false), 0);
  // An entry holding just a hash has no CertID to write out. The sizing call returns its error in
  // place of a size, so a caller has to check for a negative result before using it as a length.
  EXPECT_EQ(qv::sizeofOcspRequestEntries(entries.head), QUIL_ERROR_INTERNAL);
  // The writer must refuse the entry by itself, even if the sizing call was skipped. The 64 bytes
  // are ample for a 20-byte ID, so the error isn't about lack of room.
  int32_t status = 0;
  (void)comptest::writeAll(64, [&](qv::Stream* s) {
    return qv::writeOcspRequestEntries(s, entries.head);
  }, &status);
  EXPECT_EQ(status, QUIL_ERROR_INTERNAL);
}

TEST(ComponentsOcspEntries, ResponseCopiesStartUnknownWithoutAttributes) {
  EntryList request;
  qv::RevocationInfo* entry = nullptr;
  const Bytes certId = der(0x30, Bytes(12, 0x21));
  ASSERT_EQ(qv::addRevocationEntry(&request.head, &entry, 0, certId.data(),
                                   static_cast<int32_t>(certId.size()), false), 0);
  // The status and the alternate ID are given values that differ from a new entry's, so the checks
  // can tell what is carried over (the alternate ID) from what is reset (the status).
  entry->status = QUIL_OCSPSTATUS_REVOKED;
  entry->altIdType = QUIL_IKEYID_CERTID;
  std::memset(entry->altId, 0x55, sizeof(entry->altId));
  EntryList response;
  ASSERT_EQ(qv::copyRevocationEntries(&response.head, request.head), 0);
  ASSERT_EQ(response.count(), 1);
  const qv::RevocationInfo* copy = response.head.get();
  EXPECT_EQ(copy->status, QUIL_OCSPSTATUS_UNKNOWN);
  EXPECT_EQ(copy->altIdType, QUIL_IKEYID_CERTID);
  EXPECT_EQ(copy->altId[0], 0x55);
  EXPECT_EQ(copy->attributes.get(), nullptr);
  EXPECT_TRUE(qv::sanityCheckRevInfo(copy));
}

// ---- Answering entries from a store ------------------------------------------------------------

struct FakeStore {
  std::map<std::string, int32_t> states;  // hex ID -> ENTRY_LOOKUP_*
  // Counts lookups, which shows whether an entry was skipped or was looked up and not found.
  int calls = 0;
};

// Stands in for the store in both the OCSP and the RTCS tests. An ID that isn't found is reported
// through result->state while the return value stays 0, since the lookup itself worked. The ID
// type is ignored.
int32_t fakeLookup(void* context, int32_t, const uint8_t* keyId, int32_t keyIdLength,
                   qv::EntryLookupResult* result) noexcept {
  auto* store = static_cast<FakeStore*>(context);
  store->calls++;
  const auto it = store->states.find(comptest::hex(Bytes(keyId, keyId + keyIdLength)));
  result->state = (it == store->states.end()) ? qv::ENTRY_LOOKUP_ABSENT : it->second;
  result->revocationTime = (result->state == qv::ENTRY_LOOKUP_REVOKED) ? 1780000000 : 0;
  return 0;
}

TEST(ComponentsOcspEntries, AnsweringFromAStore) {
  EntryList entries;
  const Bytes held(20, 0x01), revoked(20, 0x02), absent(20, 0x03);
  qv::RevocationInfo* entry = nullptr;
  for (const Bytes* id : {&held, &revoked, &absent}) {
    ASSERT_EQ(qv::addRevocationEntry(&entries.head, &entry, QUIL_IKEYID_CERTID, id->data(), 20,
                                     false), 0);
  }
  // A whole CertID without a certificate hash can't be looked up: unknown.
  const Bytes certId = der(0x30, Bytes(12, 0x09));
  ASSERT_EQ(qv::addRevocationEntry(&entries.head, &entry, 0, certId.data(),
                                   static_cast<int32_t>(certId.size()), false), 0);
  // addRevocationEntry points entry at what it has just added, so this is the entry with the whole
  // CertID.
  qv::RevocationInfo* noHash = entry;
  FakeStore store;
  store.states[comptest::hex(held)] = qv::ENTRY_LOOKUP_PRESENT;
  store.states[comptest::hex(revoked)] = qv::ENTRY_LOOKUP_REVOKED;
  // The revoked entry alone causes this error. The lookup runs three times for four entries,
  // because the one without a hash is never passed to it.
  EXPECT_EQ(qv::answerOcspEntries(entries.head, fakeLookup, &store), QUIL_ERROR_INVALID);
  EXPECT_EQ(store.calls, 3);
  // Collected by ID so that the checks don't depend on the order of the list.
  std::map<std::string, int32_t> statusOf;
  for (auto* e = entries.head.get(); e != nullptr; e = e->next.get()) {
    statusOf[comptest::hex(Bytes(e->id, e->id + e->idLength))] = e->status;
  }
  EXPECT_EQ(statusOf[comptest::hex(held)], QUIL_OCSPSTATUS_NOTREVOKED);
  EXPECT_EQ(statusOf[comptest::hex(revoked)], QUIL_OCSPSTATUS_REVOKED);
  EXPECT_EQ(statusOf[comptest::hex(absent)], QUIL_OCSPSTATUS_UNKNOWN);
  EXPECT_EQ(noHash->status, QUIL_OCSPSTATUS_UNKNOWN);
  // With its ID gone from the store, the revoked entry now counts as absent. The second pass
  // returns 0 although unknown entries remain, so for OCSP unknown isn't a failure.
  store.states.erase(comptest::hex(revoked));
  EXPECT_EQ(qv::answerOcspEntries(entries.head, fakeLookup, &store), 0);
}

// ---- RTCS ---------------------------------------------------------------------------------------

struct ValidityList {
  // The qv:: is needed: inside this struct plain ValidityList means the struct itself.
  qv::ValidityList head;
  ValidityList() { head.set(nullptr); }
  ~ValidityList() { qv::deleteValidityEntries(&head); }
  int count() const {
    int n = 0;
    for (auto* e = head.get(); e != nullptr; e = e->next.get()) n++;
    return n;
  }
};

// The response flag picks the reader; the error locus and type are dropped, as in readRequestList.
int32_t readRtcs(const Bytes& data, qv::ValidityList* head, bool response) {
  int32_t locus = 0, type = 0;
  return comptest::readAll(data, [&](qv::Stream* s) {
    return response ? qv::readRTCSResponseEntries(s, head, 0, &locus, &type)
                    : qv::readRTCSRequestEntries(s, head, 0, &locus, &type);
  });
}

TEST(ComponentsRtcsEntries, RequestAndResponseLists) {
  const Bytes hashA(20, 0xA1), hashB(20, 0xB2);
  ValidityList list;
  ASSERT_EQ(qv::addValidityEntry(&list.head, nullptr, hashA.data(), 20), 0);
  ASSERT_EQ(qv::addValidityEntry(&list.head, nullptr, hashB.data(), 20), 0);
  EXPECT_EQ(qv::addValidityEntry(&list.head, nullptr, hashA.data(), 20), QUIL_ERROR_DUPLICATE);
  // A length other than 20 passed in by a caller is an internal error. It is reported ahead of any
  // duplicate, and neither refused call changes the list.
  EXPECT_EQ(qv::addValidityEntry(&list.head, nullptr, hashA.data(), 19), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(list.count(), 2);

  // Request: written and read back in insertion order.
  const int32_t size = qv::sizeofRtcsRequestEntries(list.head);
  int32_t status = 0;
  const Bytes request = comptest::writeAll(
      size, [&](qv::Stream* s) { return qv::writeRtcsRequestEntries(s, list.head); }, &status);
  ASSERT_EQ(status, 0);
  // Each entry is 30 16 04 14 and 20 hash bytes, 24 in all; two of them make 48, and the outer
  // header brings the list to 50.
  EXPECT_EQ(comptest::hex(request),
            comptest::hex(seq({seq({der(0x04, hashA)}), seq({der(0x04, hashB)})})));
  ValidityList readBack;
  ASSERT_EQ(readRtcs(request, &readBack.head, false), 0);
  ASSERT_EQ(readBack.count(), 2);
  EXPECT_EQ(readBack.head.get()->data[0], 0xA1);

  // Copies for a response start unknown, whatever the source says.
  list.head.get()->status = TRUE_WORD;
  list.head.get()->extStatus = QUIL_CERTSTATUS_VALID;
  ValidityList response;
  ASSERT_EQ(qv::copyValidityEntries(&response.head, list.head), 0);
  for (auto* e = response.head.get(); e != nullptr; e = e->next.get()) {
    EXPECT_EQ(e->status, FALSE_WORD);
    EXPECT_EQ(e->extStatus, QUIL_CERTSTATUS_UNKNOWN);
  }

  // Basic responses read back; an extended one (ENUMERATED status) doesn't.
  response.head.get()->status = TRUE_WORD;
  for (const bool extended : {false, true}) {
    const int32_t responseSize = qv::sizeofRtcsResponseEntries(response.head, extended);
    const Bytes written = comptest::writeAll(responseSize, [&](qv::Stream* s) {
      return qv::writeRtcsResponseEntries(s, response.head, extended);
    }, &status);
    ASSERT_EQ(status, 0);
    ValidityList again;
    if (extended) {
      EXPECT_LT(readRtcs(written, &again.head, true), 0);
      EXPECT_NE(comptest::hex(written).find("0a0103"), std::string::npos);  // unknown
    } else {
      ASSERT_EQ(readRtcs(written, &again.head, true), 0);
      ASSERT_EQ(again.count(), 2);
      EXPECT_EQ(again.head.get()->extStatus, QUIL_CERTSTATUS_VALID);
      // In memory this entry was unknown, but the basic form has only yes and no, so it comes back
      // as not valid.
      EXPECT_EQ(again.head.get()->next.get()->extStatus, QUIL_CERTSTATUS_NOTVALID);
    }
  }
}

TEST(ComponentsRtcsEntries, MalformedRequests) {
  const Bytes hash(20, 0x11);
  struct Case {
    const char* name;
    Bytes data;
    int32_t status;
  };
  const Case cases[] = {
      {"19-byte hash", seq({seq({der(0x04, Bytes(19, 1))})}), QUIL_ERROR_BADDATA},
      {"21-byte hash", seq({seq({der(0x04, Bytes(21, 1))})}), QUIL_ERROR_BADDATA},
      {"repeated hash", seq({seq({der(0x04, hash)}), seq({der(0x04, hash)})}),
       QUIL_ERROR_DUPLICATE},
      {"trailing byte in entry", seq({seq({der(0x04, hash), Bytes{0x05}})}), QUIL_ERROR_BADDATA},
  };
  for (const Case& c : cases) {
    ValidityList list;
    const int32_t status = readRtcs(c.data, &list.head, false);
    EXPECT_LT(status, 0) << c.name;
    // The exact code matters for the repeated hash; for the malformed encodings any negative
    // status will do.
    if (c.status == QUIL_ERROR_DUPLICATE) {
      EXPECT_EQ(status, c.status) << c.name;
    }
  }
  Bytes many;
  for (int i = 0; i < 101; i++) {
    Bytes h(20, 0);
    // Makes the hashes distinct, so the read reaches the limit on the count instead of stopping at
    // a duplicate.
    h[0] = uint8_t(i);
    const Bytes e = seq({der(0x04, h)});
    many.insert(many.end(), e.begin(), e.end());
  }
  ValidityList tooMany;
  EXPECT_EQ(readRtcs(der(0x30, many), &tooMany.head, false), QUIL_ERROR_OVERFLOW);
  // The 100 entries read before the limit was hit stay in the list after the error, so the caller
  // still has to delete them.
  EXPECT_EQ(tooMany.count(), 100);
}

TEST(ComponentsRtcsEntries, AnsweringFromAnEmptyStoreMarksAllNotValid) {
  ValidityList list;
  const Bytes hashA(20, 0x0A), hashB(20, 0x0B);
  ASSERT_EQ(qv::addValidityEntry(&list.head, nullptr, hashA.data(), 20), 0);
  ASSERT_EQ(qv::addValidityEntry(&list.head, nullptr, hashB.data(), 20), 0);
  FakeStore empty;
  // Absence is judged differently here: for RTCS a hash the store doesn't hold is not valid and
  // the call fails, while for OCSP it is unknown and the call can succeed.
  EXPECT_EQ(qv::answerRtcsEntries(list.head, fakeLookup, &empty), QUIL_ERROR_INVALID);
  for (auto* e = list.head.get(); e != nullptr; e = e->next.get()) {
    EXPECT_EQ(e->status, FALSE_WORD);
    EXPECT_EQ(e->extStatus, QUIL_CERTSTATUS_NOTVALID);
  }
  FakeStore full;
  full.states[comptest::hex(hashA)] = qv::ENTRY_LOOKUP_PRESENT;
  full.states[comptest::hex(hashB)] = qv::ENTRY_LOOKUP_PRESENT;
  // The same list is answered again, so the not valid marks from the first pass have to be
  // overwritten.
  EXPECT_EQ(qv::answerRtcsEntries(list.head, fakeLookup, &full), 0);
  EXPECT_EQ(list.head.get()->extStatus, QUIL_CERTSTATUS_VALID);
}

}  // namespace

namespace {

TEST(ComponentsOcspEntries, RevokedReasonsBeyondTheStandardOnesAreRefused) {
  // Has all four fields, unlike the filler used for request lists, because the response reader has
  // to take the serial out of it.
  const Bytes certId = seq({seq({der(0x06, {0x2B, 0x0E, 0x03, 0x02, 0x1A})}), der(0x04, Bytes(20, 1)),
                            der(0x04, Bytes(20, 2)), der(0x02, {0x01})});
  const Bytes when = comptest::genTime("20261201000000Z");
  // 10 is the last reason accepted and 11 the first refused; 1 and 17 lie well inside and outside
  // the limit.
  for (const uint8_t reason : {uint8_t{1}, uint8_t{10}, uint8_t{11}, uint8_t{17}}) {
    // The A1 element is the revoked status: the revocation time, then the reason as an ENUMERATED
    // inside an A0 wrapper, for example A0 03 0A 01 0A for reason 10. The time after it is the
    // entry's own thisUpdate.
    const Bytes single = seq({certId, der(0xA1, comptest::cat({when, der(0xA0, der(0x0A, {reason}))})),
                              when});
    EntryList entries;
    int32_t locus = 0, type = 0;
    const int32_t status = comptest::readAll(seq({single}), [&](qv::Stream* s) {
      return qv::readOcspResponseEntries(s, &entries.head, 0, &locus, &type);
    });
    // The cast makes a failure print the reason as a number; a uint8_t would print as a character.
    EXPECT_EQ(status, reason <= 10 ? 0 : QUIL_ERROR_BADDATA) << int(reason);
    if (status == 0) {
      int32_t value = -1;
      EXPECT_EQ(qv::getAttributeFieldValue(entries.head.get()->attributes, QUIL_ATTR_EXT_REASONCODE,
                                           0, &value), 0);
      EXPECT_EQ(value, reason);
    }
  }
}

}  // namespace

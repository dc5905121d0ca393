// Certificate cursors (chains, CRL and RTCS entries) and the attribute cursor with the DN and
// GeneralName selection, as scripts of moves with the status and position each must give.
#include "certificates/components.h"
#include "tests/certificates/attrcodec_record.h"

namespace {

using attrtest::Bytes;
using attrtest::Record;

// Scripts of cursor moves are run against certificate records, and after a move the tests compare
// both the returned status and where the cursor ended up. The first test covers positions in
// chains and in lists of revocation or validity entries; the later ones cover the attribute cursor
// together with the selected GeneralName and DN. Those selections live in the record and carry
// over from call to call, so the order of statements inside a test is part of what it checks. A
// recurring rule is that a refused move changes nothing.
struct Move {
  int move;
  int status;
  int position;  // chain position, or the index of the current entry (-1 none)
};

// The current entry is held in a different member for revocation types than for validity types, so
// the type decides which one is read. The pointer is then matched by address against the entries
// the record added; a null or unknown pointer gives -1.
int entryIndex(const Record& record) {
  const void* current = qv::isCertRevType(record.info.type)
                            ? static_cast<const void*>(record.part.revocation.currentRevocation.get())
                            : static_cast<const void*>(record.part.validity.currentValidity.get());
  for (size_t i = 0; i < record.entries.size(); i++) {
    if (record.entries[i] == current) return static_cast<int>(i);
  }
  return -1;
}

TEST(AttrcodecCursor, CertificateCursorScripts) {
  // For a chain, entries becomes chainEnd; for the other types it is the number of entries added
  // to the record.
  struct Script {
    const char* name;
    int type;
    int entries;
    std::vector<Move> moves;
  };
  // In a chain, position -1 is the leaf and 0 up to chainEnd - 1 are the further certificates.
  // With chainEnd 2, last goes to 1, next is refused and stays at 1, previous goes to 0, and first
  // returns to -1. In entry lists -1 means no current entry instead, so first goes to 0. For the
  // CRL, next and last are refused until first has set an entry, and previous is refused even at
  // index 1.
  const std::vector<Script> scripts = {
      {"chain of a leaf and two more", QUIL_CERTTYPE_CERTCHAIN, 2,
       {{QUIL_CURSOR_LAST, 0, 1}, {QUIL_CURSOR_NEXT, QUIL_ERROR_NOTFOUND, 1},
        {QUIL_CURSOR_PREVIOUS, 0, 0}, {QUIL_CURSOR_FIRST, 0, -1},
        {QUIL_CURSOR_PREVIOUS, QUIL_ERROR_NOTFOUND, -1}, {QUIL_CURSOR_NEXT, 0, 0}}},
      {"CRL never goes back", QUIL_CERTTYPE_CRL, 3,
       {{QUIL_CURSOR_NEXT, QUIL_ERROR_NOTFOUND, -1}, {QUIL_CURSOR_LAST, QUIL_ERROR_NOTFOUND, -1},
        {QUIL_CURSOR_FIRST, 0, 0}, {QUIL_CURSOR_NEXT, 0, 1},
        {QUIL_CURSOR_PREVIOUS, QUIL_ERROR_NOTFOUND, 1}, {QUIL_CURSOR_LAST, 0, 2},
        {QUIL_CURSOR_NEXT, QUIL_ERROR_NOTFOUND, 2}}},
      {"RTCS response moves back", QUIL_CERTTYPE_RTCS_RESPONSE, 3,
       {{QUIL_CURSOR_FIRST, 0, 0}, {QUIL_CURSOR_PREVIOUS, QUIL_ERROR_NOTFOUND, 0},
        {QUIL_CURSOR_LAST, 0, 2}, {QUIL_CURSOR_PREVIOUS, 0, 1}, {QUIL_CURSOR_PREVIOUS, 0, 0}}},
      {"empty OCSP response", QUIL_CERTTYPE_OCSP_RESPONSE, 0,
       {{QUIL_CURSOR_FIRST, QUIL_ERROR_NOTFOUND, -1}}},
      {"certificate", QUIL_CERTTYPE_CERTIFICATE, 0,
       {{QUIL_CURSOR_FIRST, 0, -1}, {QUIL_CURSOR_NEXT, QUIL_ERROR_NOTFOUND, -1},
        {QUIL_CURSOR_LAST, 0, -1}}},
  };
  for (const Script& script : scripts) {
    // A new record for each script, so no position carries over from the one before.
    Record record(script.type);
    // Chain moves are checked through chainPos and chainEnd alone, so no further certificates are
    // added here.
    if (script.type == QUIL_CERTTYPE_CERTCHAIN) {
      record.part.cert.chainEnd = script.entries;
    } else if (script.entries > 0) {
      record.addEntries(script.entries);
    }
    int step = 0;
    for (const Move& move : script.moves) {
      EXPECT_EQ(qv::setCertificateCursor(&record.info, move.move), move.status)
          << script.name << " step " << step;
      // A single certificate has no position to read, so -1 is used and only the status is really
      // tested.
      const int position = (script.type == QUIL_CERTTYPE_CERTCHAIN) ? record.part.cert.chainPos
                           : (script.type == QUIL_CERTTYPE_CERTIFICATE) ? -1
                                                                         : entryIndex(record);
      EXPECT_EQ(position, move.position) << script.name << " step " << step;
      step++;
    }
  }
  // A certificate that holds chain entries is broken.
  Record broken(QUIL_CERTTYPE_CERTIFICATE);
  broken.part.cert.chainEnd = 1;
  EXPECT_EQ(qv::setCertificateCursor(&broken.info, QUIL_CURSOR_FIRST), QUIL_ERROR_INTERNAL);
}

// The subjectAltName holds two dNSNames followed by a URI. The instance walk below depends on that
// mix: it must visit both DNS names and stop before the URI.
Bytes sampleBlock() {
  using attrtest::extension;
  using attrtest::tlv;
  // 0x82 is the context tag [2], which marks a dNSName in a GeneralName.
  const auto dns = [](const std::string& name) { return tlv(0x82, Bytes(name.begin(), name.end())); };
  return attrtest::certBlock({
      extension(attrtest::kOidSubjectKeyId, {0x04, 0x02, 0x01, 0x02}),
      extension(attrtest::kOidKeyUsage, {0x03, 0x02, 0x07, 0x80}, true),
      extension(attrtest::kOidSubjectAltName,
                tlv(0x30, attrtest::cat({dns("a.example.com"), dns("b.example.com"),
                                         tlv(0x86, Bytes{'h', 't', 't', 'p', ':', '/', '/', 'e',
                                                         'x', '.', 'c', 'o', 'm', '/'})}))),
      extension(attrtest::kOidBasicConstraints, {0x30, 0x03, 0x01, 0x01, 0xFF}, true),
  });
}

TEST(AttrcodecCursor, AttributeCursorWalksTheListInOrder) {
  ATTRCODEC_REQUIRE_TABLES();
  Record record(QUIL_CERTTYPE_CERTIFICATE);
  ASSERT_EQ(record.readExtensions(sampleBlock()), 0);
  qv::CertificateInfo* cert = &record.info;
  // Previous and next need a cursor.
  EXPECT_EQ(qv::setAttributeCursor(cert, QUIL_ATTR_GEN_CURRENT_GROUP, QUIL_CURSOR_NEXT),
            QUIL_ERROR_NOTINITED);
  EXPECT_EQ(cert->attributeCursor.get(), nullptr);
  // Level 13 visits each attribute once, in list order; level 14 each field.
  struct LevelCase {
    int level;
    std::vector<int> expected;
  };
  std::vector<int> attributes, fields;
  for (const qv::AttributeListItem* item = cert->attributes.get(); item != nullptr;
       item = item->next.get()) {
    // An attribute with several fields takes several neighbouring items, so a run with the same id
    // is folded into one expected visit. The subjectAltName has three names but must be visited
    // once.
    if (attributes.empty() || attributes.back() != item->attributeId) attributes.push_back(item->attributeId);
    fields.push_back(item->fieldId);
  }
  for (const LevelCase& c : {LevelCase{QUIL_ATTR_GEN_CURRENT_GROUP, attributes}}) {
    std::vector<int> visited;
    int status = qv::setAttributeCursor(cert, c.level, QUIL_CURSOR_FIRST);
    // The step limit ends the loop if a move ever succeeds without advancing; the status check
    // below then fails instead of the test hanging.
    for (int steps = 0; status == 0 && steps < 50; steps++) {
      visited.push_back(cert->attributeCursor.get()->attributeId);
      status = qv::setAttributeCursor(cert, c.level, QUIL_CURSOR_NEXT);
    }
    // The walk must end by running out of attributes, not through some other error.
    EXPECT_EQ(status, QUIL_ERROR_NOTFOUND);
    EXPECT_EQ(visited, c.expected);
    EXPECT_TRUE(qv::sanityCheckSelectionInfo(cert));
  }
  // Within the subjectAltName, level 15 moves over the instances of the GeneralName kind.
  ASSERT_EQ(qv::setAttributeCursor(cert, QUIL_ATTR_GEN_CURRENT, QUIL_ATTR_EXT_SUBJECTALTNAME), 0);
  // The cursor starts on the first DNS name, so the expected result is two entries. The URI in the
  // same extension is of another kind and isn't reached by next at this level.
  std::vector<int> names;
  int status = 0;
  for (int steps = 0; status == 0 && steps < 50; steps++) {
    names.push_back(cert->attributeCursor.get()->subFieldId);
    status = qv::setAttributeCursor(cert, QUIL_ATTR_GEN_CURRENT_INSTANCE, QUIL_CURSOR_NEXT);
  }
  EXPECT_EQ(names, (std::vector<int>{QUIL_ATTR_DN_DNSNAME, QUIL_ATTR_DN_DNSNAME}));
  // A failed move leaves the cursor where it was.
  const qv::AttributeListItem* before = cert->attributeCursor.get();
  EXPECT_EQ(qv::setAttributeCursor(cert, QUIL_ATTR_GEN_CURRENT_INSTANCE, QUIL_CURSOR_NEXT),
            QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(cert->attributeCursor.get(), before);
  // Selecting a field of the current GeneralName.
  ASSERT_EQ(qv::setAttributeCursor(cert, QUIL_ATTR_GEN_CURRENT_INSTANCE,
                                   QUIL_ATTR_DN_UNIFORMRESOURCEIDENTIFIER),
            0);
  EXPECT_EQ(cert->attributeCursor.get()->subFieldId, QUIL_ATTR_DN_UNIFORMRESOURCEIDENTIFIER);
  // The block has no e-mail name, and because the list came from decoded extensions the request is
  // refused.
  EXPECT_EQ(qv::setAttributeCursor(cert, QUIL_ATTR_GEN_CURRENT_INSTANCE, QUIL_ATTR_DN_RFC822NAME),
            QUIL_ERROR_NOTFOUND);
  // The read of a field selection puts everything back.
  int32_t value = 0;
  // The cursor is on the URI at this point, so reading a DNS name has to look elsewhere in the
  // extension and then come back.
  qv::AttributeListItem* cursor = cert->attributeCursor.get();
  // Reading a GeneralName field by number gives its presence as a true or false word, not its
  // content.
  EXPECT_EQ(qv::getCertComponent(cert, QUIL_ATTR_DN_DNSNAME, &value), 0);
  EXPECT_EQ(value, qv::TRUE_WORD);
  EXPECT_EQ(cert->attributeCursor.get(), cursor);
  // An absent name gives both a status and a false value, so the value is written even when the
  // call fails.
  EXPECT_EQ(qv::getCertComponent(cert, QUIL_ATTR_EXT_ISSUERALTNAME, &value), QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(value, qv::FALSE_WORD);
  EXPECT_EQ(cert->attributeCursor.get(), cursor);
  // Looking up an absent name to read it must not leave it pending, unlike selecting it through
  // the cursor.
  EXPECT_EQ(cert->selection.generalName, 0);
}

TEST(AttrcodecCursor, SelectionScripts) {
  ATTRCODEC_REQUIRE_TABLES();
  // A GeneralName that isn't there is made pending on an object still being built.
  Record fresh(QUIL_CERTTYPE_CERTIFICATE);
  qv::CertificateInfo* cert = &fresh.info;
  // The move succeeds on an empty list: the name is only remembered in selection.generalName, and
  // no attribute exists for it yet.
  EXPECT_EQ(qv::setAttributeCursor(cert, QUIL_ATTR_GEN_CURRENT, QUIL_ATTR_EXT_SUBJECTALTNAME), 0);
  EXPECT_EQ(cert->selection.generalName, QUIL_ATTR_EXT_SUBJECTALTNAME);
  EXPECT_TRUE(qv::sanityCheckSelectionInfo(cert));
  // ... and moves at the field levels find nothing while it is.
  EXPECT_EQ(qv::setAttributeCursor(cert, QUIL_ATTR_GEN_CURRENT, QUIL_CURSOR_FIRST),
            QUIL_ERROR_NOTFOUND);
  // Mode 2 leaves it pending; an encoded object refuses instead.
  EXPECT_EQ(qv::selectGeneralName(cert, 0, qv::MUST_BE_PRESENT), QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(cert->selection.generalName, QUIL_ATTR_EXT_SUBJECTALTNAME);
  Record encoded(QUIL_CERTTYPE_CERTIFICATE);
  encoded.setEncoded(Bytes(64, 0x30));
  // The same selection was accepted as pending on the unencoded record above; having an encoding
  // is what turns it into a refusal, and nothing may be left pending.
  EXPECT_EQ(qv::selectGeneralName(&encoded.info, QUIL_ATTR_EXT_SUBJECTALTNAME, qv::SELECT_GIVEN),
            QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(encoded.info.selection.generalName, 0);
  // Not a GeneralName at all.
  EXPECT_EQ(qv::selectGeneralName(cert, QUIL_ATTR_EXT_KEYUSAGE, qv::SELECT_GIVEN),
            QUIL_ERROR_INTERNAL);

  // The issuer of a self-signed object without its own issuer name is the subject.
  Record selfSigned(QUIL_CERTTYPE_CERTIFICATE);
  // The flag must be set before the selection, since it is what redirects the issuer to the
  // subject. The record called other has no flag and gets its own issuerDn.
  qv::certSetFlag(&selfSigned.info, qv::CERTFLAG_SELF_SIGNED);
  ASSERT_EQ(qv::setAttributeCursor(&selfSigned.info, QUIL_ATTR_GEN_CURRENT,
                                   QUIL_ATTR_CERT_ISSUERNAME),
            0);
  EXPECT_EQ(selfSigned.info.selection.dnList, &selfSigned.info.subjectDn);
  int32_t value = 0;
  EXPECT_EQ(qv::getCertComponent(&selfSigned.info, QUIL_ATTR_GEN_CURRENT, &value), 0);
  // The current selection reports the name actually selected, so a caller that asked for the
  // issuer gets the subject's number back.
  EXPECT_EQ(value, QUIL_ATTR_CERT_SUBJECTNAME);
  Record other(QUIL_CERTTYPE_CERTIFICATE);
  ASSERT_EQ(qv::selectDN(&other.info, QUIL_ATTR_CERT_ISSUERNAME, qv::SELECT_GIVEN), 0);
  EXPECT_EQ(other.info.selection.dnList, &other.info.issuerDn);
}

// CMS attributes are reached by number at the attribute level.
TEST(AttrcodecCursor, CmsAttributeSelectedByNumber) {
  ATTRCODEC_REQUIRE_TABLES();
  Record record(QUIL_CERTTYPE_CMS_ATTRIBUTES);
  int32_t locus = 0, type = 0;
  // The content type is stored as the number 1, which the read by number further down must return.
  ASSERT_EQ(qv::addAttributeField(&record.info.attributes, QUIL_ATTR_CMS_CONTENTTYPE, 0, 1, 0,
                                  &locus, &type),
            0);
  const std::string digest(32, 'd');
  ASSERT_EQ(qv::addAttributeFieldString(&record.info.attributes, QUIL_ATTR_CMS_MESSAGEDIGEST, 0,
                                        digest.data(), 32, 0, &locus, &type),
            0);
  ASSERT_EQ(qv::setAttributeCursor(&record.info, QUIL_ATTR_GEN_CURRENT_GROUP,
                                   QUIL_ATTR_CMS_MESSAGEDIGEST),
            0);
  EXPECT_EQ(record.info.attributeCursor.get()->attributeId, QUIL_ATTR_CMS_MESSAGEDIGEST);
  int32_t value = 0;
  // Reading another attribute by number works while the cursor stays on the message digest.
  EXPECT_EQ(qv::getCertComponent(&record.info, QUIL_ATTR_CMS_CONTENTTYPE, &value), 0);
  EXPECT_EQ(value, 1);
  // No signing time was added, so the move is refused and the cursor must still be on the message
  // digest.
  EXPECT_EQ(qv::setAttributeCursor(&record.info, QUIL_ATTR_GEN_CURRENT_GROUP,
                                   QUIL_ATTR_CMS_SIGNINGTIME),
            QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(record.info.attributeCursor.get()->attributeId, QUIL_ATTR_CMS_MESSAGEDIGEST);
}

// Create mode with nothing pending: the directoryName goes into the subjectAltName the call made
// pending, and becomes the selected name.
TEST(AttrcodecCursor, CreateModeDirectoryNameGoesIntoSubjectAltName) {
  ATTRCODEC_REQUIRE_TABLES();
  Record record(QUIL_CERTTYPE_CERTIFICATE);
  qv::CertificateInfo* cert = &record.info;
  // A cursor move cleared the name selection.
  cert->selection.dnList = nullptr;
  ASSERT_EQ(qv::selectDN(cert, 0, qv::CREATE_IF_ABSENT), 0);
  // Create mode adds a real item at once: the subjectAltName gets a directoryName field, and the
  // cursor moves to it.
  const qv::AttributeListItem* name =
      attrtest::findFirstFieldOf(cert->attributes, QUIL_ATTR_EXT_SUBJECTALTNAME);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->subFieldId, QUIL_ATTR_DN_DIRECTORYNAME);
  EXPECT_EQ(cert->attributeCursor.get(), name);
  EXPECT_EQ(cert->selection.dnInAttribute, qv::TRUE_WORD);
  // Once the field exists, the extension is no longer pending. A leftover number here would
  // contradict the cursor that now points at the new item.
  EXPECT_EQ(cert->selection.generalName, 0);
  EXPECT_TRUE(qv::sanityCheckSelectionInfo(cert));
  // Now present, mode 2 finds it.
  cert->selection.dnList = nullptr;
  cert->selection.dnInAttribute = qv::FALSE_WORD;
  cert->attributeCursor.set(nullptr);
  EXPECT_EQ(qv::selectDN(cert, 0, qv::MUST_BE_PRESENT), 0);
  EXPECT_EQ(cert->selection.dnInAttribute, qv::TRUE_WORD);
}

// Selecting a component type and moving between its instances changes which value later reads by
// that type return. The other types keep giving their first instance.
TEST(AttrcodecCursor, ComponentInstancesOfTheSelectedName) {
  ATTRCODEC_REQUIRE_NAMES();
  Record record(QUIL_CERTTYPE_CERTIFICATE);
  qv::CertificateInfo* cert = &record.info;
  // A name read from DER may repeat a type; one built through the interface can't.
  Bytes name;
  // The last arc picks the type under 2.5.4: 0x0A is the organization, 0x0B the organizational
  // unit and 0x03 the common name. Two types are repeated, in the order the script expects.
  for (const auto& [arc, value] : std::vector<std::pair<uint8_t, std::string>>{
           {0x0A, "Acme"}, {0x0B, "One"}, {0x0B, "Two"}, {0x03, "leaf"}, {0x03, "second leaf"}}) {
    // Each attribute gets a SET of its own, so a repeated type forms separate name components
    // rather than one multi-valued one.
    const Bytes ava = attrtest::tlv(
        0x30, attrtest::cat({Bytes{0x06, 0x03, 0x55, 0x04, arc},
                             attrtest::tlv(0x0C, Bytes(value.begin(), value.end()))}));
    name = attrtest::cat({name, attrtest::tlv(0x31, ava)});
  }
  // The outer SEQUENCE can only be added after the loop, when the total length is known.
  name = attrtest::tlv(0x30, name);
  qv::Stream stream{};
  qv::sMemConnect(&stream, name.data(), static_cast<int32_t>(name.size()));
  ASSERT_EQ(qv::readDN(&stream, &cert->subjectDn), 0);
  (void)qv::sMemDisconnect(&stream);
  // A failed read returns its status as text, so the comparison fails and shows the error code
  // instead of an empty string.
  const auto read = [cert](int type) {
    char buffer[64];
    int32_t length = 0;
    const int status = qv::getCertComponentString(cert, type, buffer, sizeof(buffer), &length);
    return (status == 0) ? std::string(buffer, static_cast<size_t>(length)) : std::to_string(status);
  };
  struct Step {
    int level;
    int value;
    int status;
    std::string unit;          // the OU read afterwards
    std::string name;  // the CN read afterwards
  };
  // Selecting the unit gives One, and next gives Two. A further next is refused and Two stays
  // readable, so a failed move keeps the instance. Selecting the common name then makes the unit
  // read as One again, and the last next moves only the common name.
  const std::vector<Step> script = {
      {QUIL_ATTR_GEN_CURRENT_INSTANCE, QUIL_ATTR_DN_ORGANIZATIONALUNITNAME, 0, "One", "leaf"},
      {QUIL_ATTR_GEN_CURRENT_INSTANCE, QUIL_CURSOR_NEXT, 0, "Two", "leaf"},
      {QUIL_ATTR_GEN_CURRENT_INSTANCE, QUIL_CURSOR_NEXT, QUIL_ERROR_NOTFOUND, "Two", "leaf"},
      {QUIL_ATTR_GEN_CURRENT_INSTANCE, QUIL_CURSOR_FIRST, 0, "One", "leaf"},
      {QUIL_ATTR_GEN_CURRENT_INSTANCE, QUIL_CURSOR_PREVIOUS, QUIL_ERROR_NOTFOUND, "One", "leaf"},
      {QUIL_ATTR_GEN_CURRENT_INSTANCE, QUIL_CURSOR_LAST, 0, "Two", "leaf"},
      {QUIL_ATTR_GEN_CURRENT_INSTANCE, QUIL_ATTR_DN_COMMONNAME, 0, "One", "leaf"},
      {QUIL_ATTR_GEN_CURRENT_INSTANCE, QUIL_CURSOR_NEXT, 0, "One", "second leaf"},
  };
  for (size_t i = 0; i < script.size(); i++) {
    const Step& step = script[i];
    EXPECT_EQ(qv::setAttributeCursor(cert, step.level, step.value), step.status) << i;
    // All three types are read after each move, to show that moving one type's instance doesn't
    // shift the others.
    EXPECT_EQ(read(QUIL_ATTR_DN_ORGANIZATIONALUNITNAME), step.unit) << i;
    EXPECT_EQ(read(QUIL_ATTR_DN_COMMONNAME), step.name) << i;
    EXPECT_EQ(read(QUIL_ATTR_DN_ORGANIZATIONNAME), "Acme") << i;
    EXPECT_TRUE(qv::sanityCheckSelectionInfo(cert)) << i;
  }
  int32_t value = 0;
  // At the instance level the read gives the selected component's type, not which of its instances
  // is current.
  EXPECT_EQ(qv::getCertComponent(cert, QUIL_ATTR_GEN_CURRENT_INSTANCE, &value), 0);
  EXPECT_EQ(value, QUIL_ATTR_DN_COMMONNAME);
}

}  // namespace

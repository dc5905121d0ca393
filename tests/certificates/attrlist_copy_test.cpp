// Copying attributes from requests, issuers and protocol requests.
#include <cstring>

#include "tests/certificates/attrlist_test_support.h"

namespace qv {
namespace {

using attrtest::addNumber;
using attrtest::addString;
using attrtest::Bytes;
using attrtest::fromHex;
using attrtest::listLength;
using attrtest::listWellFormed;
using attrtest::OwnedList;

// The string is built from the stored length, so a value holding zero bytes compares in full and
// no terminator is needed. The item must not be null, because it is dereferenced at once.
std::string valueOf(const AttributeListItem* item) {
  return std::string(static_cast<const char*>(item->value), item->valueLength);
}

// A request: keyUsage, subjectAltName with two names, a challenge password and one blob.
void fillRequest(OwnedList& request) {
  ASSERT_EQ(addString(request, 2200, "secret-password"), QUIL_OK);
  ASSERT_EQ(addNumber(request, 2266, 0x05), QUIL_OK);
  // Both names go under field 2270 and are told apart only by their subfield, 2108 or 2109, so the
  // list holds two items for one attribute.
  ASSERT_EQ(addString(request, 2270, "a@example.com", 2108), QUIL_OK);
  ASSERT_EQ(addString(request, 2270, "www.example.com", 2109), QUIL_OK);
  // A DER OID: tag 06, length 03, then three content bytes, which makes the 5 passed below. The
  // blob's value, 05 00, contains a zero byte, so its length of 2 has to be given explicitly.
  const Bytes oid = fromHex("06032a0309");
  ASSERT_EQ(addAttribute(ATTRIBUTE_TABLE_EXTENSIONS, &request.head, oid.data(), 5, false,
                         "\x05\x00", 2, 0),
            QUIL_OK);
}

// Copies a filled request into a certificate that already holds one blob, then repeats the copy to
// provoke conflicts. The later steps depend on the first copy having put the request's items in
// the certificate.
TEST(AttrListCopy, RequestIntoCertificate) {
  OwnedList request;
  fillRequest(request);
  OwnedList certificate;
  const Bytes ownBlob = fromHex("06032a0308");
  ASSERT_EQ(addAttribute(ATTRIBUTE_TABLE_EXTENSIONS, &certificate.head, ownBlob.data(), 5, false,
                         "\x05\x00", 2, 0),
            QUIL_OK);
  // Starting both at -1 lets the zero checks below prove that a successful copy writes them,
  // rather than leaving whatever the caller had there.
  int32_t locus = -1;
  int32_t type = -1;
  ASSERT_EQ(copyAttributes(&certificate.head, request.head, &locus, &type), QUIL_OK);
  EXPECT_EQ(locus, 0);
  EXPECT_EQ(type, 0);
  EXPECT_TRUE(listWellFormed(certificate.head));
  // keyUsage, two names, then the certificate's own blob and the request's.
  const AttributeListItem* item = certificate.first();
  // Each row is a field and subfield in list order. The request holds five items, one of which is
  // dropped, and the certificate's own blob brings the total back to five. Blobs carry no numeric
  // identity, so both of theirs show as 0, 0.
  const int32_t expected[][2] = {{2266, 0}, {2270, 2108}, {2270, 2109}, {0, 0}, {0, 0}};
  for (const auto& e : expected) {
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->fieldId, e[0]);
    EXPECT_EQ(item->subFieldId, e[1]);
    item = item->next.get();
  }
  // The walk must end exactly here; a sixth item would mean that something was copied which should
  // have been left behind.
  EXPECT_EQ(item, nullptr);
  EXPECT_FALSE(checkAttributeFieldPresent(certificate.head, 2200));  // never copied
  // The fourth item is the first blob. The last byte of its OID is 08 for the certificate's own
  // blob and 09 for the request's, so this pins the existing blob ahead of the copied one.
  EXPECT_EQ(certificate.first()->next.get()->next.get()->next.get()->oid[4], 0x08);

  // A second copy finds the conflict before copying anything.
  const int32_t before = listLength(certificate.head);
  // The certificate now has a keyUsage of its own, so the same source is refused. An unchanged
  // length shows that the names and the blob were not appended before the refusal.
  EXPECT_EQ(copyAttributes(&certificate.head, request.head, &locus, &type),
            QUIL_ERROR_DUPLICATE);
  EXPECT_EQ(locus, 2266);
  EXPECT_EQ(type, QUIL_ERRTYPE_ATTR_PRESENT);
  EXPECT_EQ(listLength(certificate.head), before);

  // A blob conflict has no locus.
  OwnedList blobOnly;
  // The same OID as the request's blob, which the first copy placed in the certificate. With no
  // decoded attribute in this source, only the blob can cause the duplicate.
  const Bytes oid = fromHex("06032a0309");
  ASSERT_EQ(addAttribute(ATTRIBUTE_TABLE_EXTENSIONS, &blobOnly.head, oid.data(), 5, false,
                         "\x05\x00", 2, 0),
            QUIL_OK);
  EXPECT_EQ(copyAttributes(&certificate.head, blobOnly.head, &locus, &type),
            QUIL_ERROR_DUPLICATE);
  // The locus still held 2266 from the previous failure, so this also shows that the old value is
  // cleared.
  EXPECT_EQ(locus, 0);
  // An empty source is reported as an internal error, not treated as a copy of nothing, so callers
  // have to test for an empty list first.
  EXPECT_EQ(copyAttributes(&certificate.head, AttrList{CHECKED_NULL}, &locus, &type),
            QUIL_ERROR_INTERNAL);
}

// Copies a single item and then spoils the original, so that any memory shared between the two
// would show up in the copy.
TEST(AttrListCopy, CopiesAreDeep) {
  OwnedList source;
  ASSERT_EQ(addString(source, 2265, "key-identifier"), QUIL_OK);
  AttributeListItem* copy = nullptr;
  ASSERT_EQ(copyAttributeField(&copy, source.first()), QUIL_OK);
  // Overwrites the source's bytes in place. If the copy still pointed at that buffer, it would now
  // read as a run of X.
  std::memset(source.first()->value, 'X', source.first()->valueLength);
  EXPECT_EQ(valueOf(copy), "key-identifier");
  // The value pointer has to be rebased onto the copy's own storage; one carried over from the
  // source would refer to another item's memory.
  EXPECT_GE(static_cast<uint8_t*>(copy->value), copy->storage);
  // The copy comes back detached, without the source's link to a following item.
  EXPECT_EQ(copy->next.get(), nullptr);
  // No OwnedList holds this item, so it is put in a temporary list head for deleteAttributes to
  // release.
  AttrList holder{CHECKED_NULL};
  holder.set(copy);
  deleteAttributes(&holder);
}

// A source attribute that breaks half-way leaves the destination as it was.
TEST(AttrListCopy, FailedCopyLeavesDestination) {
  OwnedList source;
  // Three names in one field form a single attribute, so one copyAttribute call has to take all of
  // them or none.
  ASSERT_EQ(addString(source, 2270, "a@example.com", 2108), QUIL_OK);
  ASSERT_EQ(addString(source, 2270, "b@example.com", 2108), QUIL_OK);
  ASSERT_EQ(addString(source, 2270, "c@example.com", 2108), QUIL_OK);
  OwnedList dest;
  ASSERT_EQ(addNumber(dest, 2266, 1), QUIL_OK);
  // The last of the three is the one to break, so the two items before it are good and a copy
  // without rollback could leave them in the destination.
  AttributeListItem* third = source.first()->next.get()->next.get();
  third->fieldType = 300;  // fails the item check
  EXPECT_EQ(copyAttribute(&dest.head, source.head, COPY_DIRECT), QUIL_ERROR_INTERNAL);
  // Still only the keyUsage item: a partial copy would give 3 here.
  EXPECT_EQ(listLength(dest.head), 1);
  third->fieldType = 0x16;  // IA5String
  EXPECT_EQ(copyAttribute(&dest.head, source.head, COPY_DIRECT), QUIL_OK);
  // With the type restored the same call succeeds, and one existing item plus three names makes 4.
  EXPECT_EQ(listLength(dest.head), 4);
  // A copy mode of 3 is refused even though the source is now good.
  EXPECT_EQ(copyAttribute(&dest.head, source.head, 3), QUIL_ERROR_INTERNAL);
}

// The same structured attribute copied twice would split its fields; GeneralNames of one field
// merge.
TEST(AttrListCopy, SecondCopyOfAnAttribute) {
  // Fields 2273 and 2274 both belong to attribute 2272, so they must stay together as one unit.
  OwnedList source;
  ASSERT_EQ(addNumber(source, 2273, 1), QUIL_OK);
  ASSERT_EQ(addNumber(source, 2274, 2), QUIL_OK);
  ASSERT_EQ(addString(source, 2270, "a@example.com", 2108), QUIL_OK);
  OwnedList dest;
  // Looking up the attribute number gives its first field, 2273, which is where copyAttribute has
  // to start to take the whole attribute.
  const AttrList constraints = findAttribute(source.head, 2272, false);
  ASSERT_EQ(copyAttribute(&dest.head, constraints, COPY_DIRECT), QUIL_OK);
  EXPECT_EQ(copyAttribute(&dest.head, constraints, COPY_DIRECT), QUIL_ERROR_DUPLICATE);
  // Two items, not three: the copy stops at the end of the attribute and does not run on into the
  // name behind it, and the refused second copy added nothing.
  EXPECT_EQ(listLength(dest.head), 2);
  const AttrList altName = findAttributeField(source.head, 2270, 0);
  ASSERT_EQ(copyAttribute(&dest.head, altName, COPY_DIRECT), QUIL_OK);
  // The identical name is accepted again and not filtered out, so the count goes from 2 to 3 and
  // then to 4.
  ASSERT_EQ(copyAttribute(&dest.head, altName, COPY_DIRECT), QUIL_OK);
  EXPECT_EQ(listLength(dest.head), 4);
  EXPECT_TRUE(listWellFormed(dest.head));
}

// One row of the path length table. -1 stands for an absent constraint because 0 is a real limit
// and has to stay distinct from having none.
struct PathCase {
  int32_t issuerLength;
  bool subjectIsCA;
  int32_t subjectLength;  // -1: none
  int32_t expectedStatus;
  int32_t expectedLength;  // -1: none
};

TEST(AttrListCopy, IssuerPathLength) {
  // A subject that is a CA ends with the smaller of its own limit and the issuer's minus one. An
  // issuer at 3 gives 2 when the subject has none or has 5, but leaves a subject at 1 alone. An
  // issuer at 1 gives 0, and an issuer at 0 has nothing left to pass on, so the copy fails. A
  // subject that is not a CA gets no limit.
  const PathCase cases[] = {
      {0, true, -1, QUIL_ERROR_INVALID, -1}, {3, true, -1, QUIL_OK, 2},
      {3, true, 5, QUIL_OK, 2},              {3, true, 1, QUIL_OK, 1},
      {3, false, -1, QUIL_OK, -1},           {1, true, -1, QUIL_OK, 0},
  };
  for (const PathCase& c : cases) {
    OwnedList issuer;
    ASSERT_EQ(addNumber(issuer, 2273, 1), QUIL_OK);
    ASSERT_EQ(addNumber(issuer, 2274, c.issuerLength), QUIL_OK);
    OwnedList subject;
    ASSERT_EQ(addNumber(subject, 2273, c.subjectIsCA ? 1 : 0), QUIL_OK);
    if (c.subjectLength >= 0) {
      ASSERT_EQ(addNumber(subject, 2274, c.subjectLength), QUIL_OK);
    }
    int32_t locus = -1;
    int32_t type = -1;
    EXPECT_EQ(copyIssuerAttributes(&subject.head, issuer.head, QUIL_CERTTYPE_CERTIFICATE, &locus,
                                   &type),
              c.expectedStatus)
        << c.issuerLength << "/" << c.subjectLength;
    // The failure is reported against the path length field and marked as an issuer constraint,
    // which separates it from a problem in the subject's own data.
    if (c.expectedStatus == QUIL_ERROR_INVALID) {
      EXPECT_EQ(locus, 2274);
      EXPECT_EQ(type, QUIL_ERRTYPE_ISSUERCONSTRAINT);
    }
    int32_t length = -1;
    const int32_t status = getAttributeFieldValue(subject.head, 2274, 0, &length);
    // A field that can't be read is mapped to -1 so that absence compares directly with the table.
    // In the failing case this also shows that no limit was added.
    EXPECT_EQ(status == QUIL_OK ? length : -1, c.expectedLength)
        << c.issuerLength << "/" << c.subjectLength;
    EXPECT_TRUE(listWellFormed(subject.head));
  }
}

// Traces where issuer items land in the subject: the access location stays in field 2205, the key
// identifier moves from 2265 to 2304, and the name moves from 2270 to 2271.
TEST(AttrListCopy, IssuerNamesKeyIdentifierAndAccess) {
  OwnedList issuer;
  ASSERT_EQ(addString(issuer, 2205, "http://ocsp.example.com", 2113), QUIL_OK);
  ASSERT_EQ(addString(issuer, 2265, "issuer-key-id"), QUIL_OK);
  ASSERT_EQ(addString(issuer, 2270, "ca@example.com", 2108), QUIL_OK);

  OwnedList subject;
  ASSERT_EQ(addNumber(subject, 2266, 1), QUIL_OK);
  // An identifier the subject carried from its request, and one from a failed signing.
  ASSERT_EQ(addString(subject, 2304, "stale-key-id"), QUIL_OK);
  int32_t locus = 0;
  int32_t type = 0;
  // A cursor on the identifier being replaced moves off it.
  AttrList cursor = findAttributeField(subject.head, 2304, 0);
  // The first pass replaces the stale identifier and the second replaces the one left by the
  // first, as when signing is tried again. On the second pass the cursor already rests on 2266 and
  // must stay there.
  for (int attempt = 0; attempt < 2; attempt++) {
    ASSERT_EQ(copyIssuerAttributes(&subject.head, issuer.head, QUIL_CERTTYPE_CERTIFICATE, &locus,
                                   &type, &cursor),
              QUIL_OK);
    ASSERT_NE(cursor.get(), nullptr);
    EXPECT_EQ(cursor.get()->fieldId, 2266) << attempt;  // its predecessor
  }
  EXPECT_TRUE(listWellFormed(subject.head));
  const AttrList keyId = findAttributeField(subject.head, 2304, 0);
  ASSERT_NE(keyId.get(), nullptr);
  // The field found has to sit under attribute 2303, which shows that the identifier was
  // renumbered as a whole and not just in its field.
  EXPECT_EQ(keyId.get()->attributeId, 2303);
  EXPECT_EQ(valueOf(keyId.get()), "issuer-key-id");
  EXPECT_EQ(findNextFieldInstance(keyId).get(), nullptr);  // exactly one keyIdentifier
  const AttrList altName = findAttributeField(subject.head, 2271, 2108);
  ASSERT_NE(altName.get(), nullptr);
  EXPECT_EQ(valueOf(altName.get()), "ca@example.com");
  // The issuer's name must not also appear under its original number, where it would read as a
  // name of the subject.
  EXPECT_FALSE(checkAttributePresent(subject.head, 2270));
  EXPECT_EQ(valueOf(findAttributeField(subject.head, 2205, 2113).get()),
            "http://ocsp.example.com");
  // After two passes there is still a single access location, so repeating the copy doesn't pile
  // up entries.
  EXPECT_EQ(findNextFieldInstance(findAttributeField(subject.head, 2205, 2113)).get(), nullptr);

  // A subject with its own access information keeps it.
  OwnedList own;
  ASSERT_EQ(addString(own, 2206, "http://ca.example.com/ca.crt", 2113), QUIL_OK);
  ASSERT_EQ(copyIssuerAttributes(&own.head, issuer.head, QUIL_CERTTYPE_CERTIFICATE, &locus,
                                 &type),
            QUIL_OK);
  // The subject holds 2206 but not 2205, and still doesn't get the issuer's 2205: the choice is
  // made for the access information as a whole, not field by field.
  EXPECT_FALSE(checkAttributeFieldPresent(own.head, 2205));
  // Attribute certificates take only the path length.
  OwnedList attrCert;
  ASSERT_EQ(addNumber(attrCert, 2266, 1), QUIL_OK);
  ASSERT_EQ(copyIssuerAttributes(&attrCert.head, issuer.head, QUIL_CERTTYPE_ATTRIBUTE_CERT,
                                 &locus, &type),
            QUIL_OK);
  // This issuer has no path length, so nothing is added and the count stays at 1.
  EXPECT_EQ(listLength(attrCert.head), 1);
  // A certificate type of 17 is refused instead of falling back to one of the copying rules.
  EXPECT_EQ(copyIssuerAttributes(&attrCert.head, issuer.head, 17, &locus, &type),
            QUIL_ERROR_INTERNAL);
}

// Each protocol copy picks its own fields from the source and leaves the rest, so most sources
// here also carry an item that must not come across.
TEST(AttrListCopy, ProtocolCopies) {
  OwnedList request;
  ASSERT_EQ(addString(request, 2226, "request-nonce"), QUIL_OK);
  ASSERT_EQ(addString(request, 2270, "a@example.com", 2108), QUIL_OK);
  OwnedList response;
  ASSERT_EQ(addString(response, 2226, "old-nonce"), QUIL_OK);
  ASSERT_EQ(copyOCSPRequestAttributes(&response.head, request.head), QUIL_OK);
  // One item means two things: the old nonce was replaced and not joined by a second one, and the
  // request's name was left out.
  EXPECT_EQ(listLength(response.head), 1);
  EXPECT_EQ(valueOf(response.first()), "request-nonce");

  // RTCS requests carry their nonce among CMS attributes: nothing to copy from that list.
  OwnedList rtcsRequest;
  ASSERT_EQ(addString(rtcsRequest, QUIL_ATTR_CMS_RANDOMNONCE, "rtcs-nonce"), QUIL_OK);
  OwnedList rtcsResponse;
  ASSERT_EQ(copyRTCSRequestAttributes(&rtcsResponse.head, rtcsRequest.head), QUIL_OK);
  // Finding no nonce is a success that leaves the response empty, unlike an empty source list,
  // which is an error below.
  EXPECT_EQ(rtcsResponse.first(), nullptr);

  OwnedList crmf;
  ASSERT_EQ(copyCRMFRequestAttributes(&crmf.head, request.head), QUIL_OK);
  EXPECT_EQ(valueOf(findAttributeField(crmf.head, 2270, 2108).get()), "a@example.com");
  // The same request as in the OCSP case, with the opposite choice: here the name is copied and
  // the nonce stays behind.
  EXPECT_FALSE(checkAttributePresent(crmf.head, 2226));

  OwnedList entry;
  ASSERT_EQ(addNumber(entry, 2276, 4), QUIL_OK);
  const int64_t when = 1798761600;
  int32_t locus = 0;
  int32_t type = 0;
  // A time goes in through the string call, as the address and size of a 64-bit count of seconds.
  ASSERT_EQ(addAttributeFieldString(&entry.head, 2278, 0, &when, sizeof(when), 0, &locus, &type),
            QUIL_OK);
  ASSERT_EQ(addNumber(entry, 2201, 3), QUIL_OK);
  OwnedList revocation;
  ASSERT_EQ(copyRevocationAttributes(&revocation.head, entry.head), QUIL_OK);
  int32_t reason = 0;
  int64_t date = 0;
  EXPECT_EQ(getAttributeFieldValue(revocation.head, 2276, 0, &reason), QUIL_OK);
  EXPECT_EQ(reason, 4);
  EXPECT_EQ(getAttributeFieldTime(revocation.head, 2278, 0, &date), QUIL_OK);
  EXPECT_EQ(date, when);
  // Only the reason and the date belong in the revocation list; 2201 was added to the entry to
  // show that it is dropped.
  EXPECT_FALSE(checkAttributePresent(revocation.head, 2201));
  // The four functions share one signature, which lets the braced list deduce a single pointer
  // type. A copy function with different parameters would have to be tested separately.
  for (auto copy : {copyOCSPRequestAttributes, copyRTCSRequestAttributes,
                    copyCRMFRequestAttributes, copyRevocationAttributes}) {
    EXPECT_EQ(copy(&revocation.head, AttrList{CHECKED_NULL}), QUIL_ERROR_INTERNAL);
  }
}

}  // namespace
}  // namespace qv

// A certificate record filled directly, for the cursor and component-read tests.
#pragma once

#include <cstdlib>
#include <cstring>

#include "certificates/cert.h"
#include "certificates/dn.h"
#include "certificates/entries.h"
#include "tests/certificates/attrcodec_support.h"

namespace attrtest {

// Matches on fieldId alone, whatever the subfield, and returns null when nothing matches. The item
// still belongs to the list and dies with it.
inline const qv::AttributeListItem* findFirstFieldOf(qv::AttrList list, int fieldId) {
  for (const qv::AttributeListItem* item = list.get(); item != nullptr; item = item->next.get()) {
    if (item->fieldId == fieldId) return item;
  }
  return nullptr;
}

// Owns what its info points to: the attribute list, both names, the encoded bytes and the entries.
struct Record {
  qv::CertificateInfo info{};
  // Only the member that fits info.type is meaningful; the constructor and addEntries pick it by
  // the type tests.
  union {
    qv::CertCertInfo cert;
    qv::CertRequestInfo request;
    qv::CertRevInfo revocation;
    qv::CertValInfo validity;
    qv::CertPkiUserInfo pkiUser;
  } part{};
  // Backs info.encodedObject, so it must not be resized other than through setEncoded.
  Bytes encoded;
  // Every block from addEntries, kept here so that the destructor can free it without walking the
  // links.
  std::vector<void*> entries;

  explicit Record(int type) {
    info.type = type;
    info.flags.set(0);
    // This pointer, like dnList below, leads back into the same object. A copied or moved record
    // would still point into the old one, which is why copying is deleted.
    info.typeInfo.set(&part);
    info.attributes.set(nullptr);
    info.attributeCursor.set(nullptr);
    info.subjectDn.set(nullptr);
    info.issuerDn.set(nullptr);
    info.keyContext = -1;
    info.selection.dnList = &info.subjectDn;
    info.selection.dnInAttribute = qv::FALSE_WORD;
    info.selection.updateCursor = qv::FALSE_WORD;
    info.fingerprintSha1Valid = qv::FALSE_WORD;
    info.objectHandle = 2;
    info.ownerHandle = 1;
    if (qv::isCertCertType(type)) {
      part.cert.chainPos = -1;
      part.cert.trustedUsage = -1;
    }
    if (qv::isCertRevType(type)) {
      part.revocation.revocations.set(nullptr);
      part.revocation.currentRevocation.set(nullptr);
    }
    if (qv::isCertValType(type)) {
      part.validity.validities.set(nullptr);
      part.validity.currentValidity.set(nullptr);
    }
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  // Entries come from calloc and are released with free, so no destructor runs for them. An
  // attribute list hung on an entry has to be deleted before this point.
  ~Record() {
    qv::deleteAttributes(&info.attributes);
    qv::deleteDN(&info.subjectDn);
    qv::deleteDN(&info.issuerDn);
    for (void* entry : entries) std::free(entry);
  }
  // Revocation or validity entries, linked both ways, none current.
  void addEntries(int count) {
    // Untyped because one loop serves both entry types; each branch casts it back to its own. A
    // type that is not a revocation type is taken as a validity type, so call this for those two
    // kinds only.
    void* previous = nullptr;
    for (int i = 0; i < count; i++) {
      if (qv::isCertRevType(info.type)) {
        auto* entry = static_cast<qv::RevocationInfo*>(std::calloc(1, sizeof(qv::RevocationInfo)));
        entry->attributes.set(nullptr);
        entry->prev.set(static_cast<qv::RevocationInfo*>(previous));
        entry->next.set(nullptr);
        // The index serves as a recognisable mark: three entries carry 0, 1 and 2 in list order.
        entry->status = i;
        if (previous != nullptr) static_cast<qv::RevocationInfo*>(previous)->next.set(entry);
        // The first entry of a call becomes the head, so a second call starts a new list and does
        // not extend the old one.
        if (i == 0) part.revocation.revocations.set(entry);
        previous = entry;
      } else {
        auto* entry = static_cast<qv::ValidityInfo*>(std::calloc(1, sizeof(qv::ValidityInfo)));
        entry->attributes.set(nullptr);
        entry->prev.set(static_cast<qv::ValidityInfo*>(previous));
        entry->next.set(nullptr);
        entry->extStatus = i;
        if (previous != nullptr) static_cast<qv::ValidityInfo*>(previous)->next.set(entry);
        if (i == 0) part.validity.validities.set(entry);
        previous = entry;
      }
      entries.push_back(previous);
    }
  }
  void setEncoded(const Bytes& der) {
    encoded = der;
    // Taken after the assignment, which may have moved the buffer.
    info.encodedObject = encoded.data();
    info.encodedObjectLength = static_cast<int32_t>(encoded.size());
  }
  // The object's extensions read from a block.
  int readExtensions(const Bytes& block) {
    List list;
    const ReadResult result = readBlock(&list, block, QUIL_CERTTYPE_CERTIFICATE);
    // Replaces the pointer without freeing an earlier list, so the record should have no
    // attributes yet. Items read before a refusal are handed over too.
    info.attributes = list.head;
    // The record now owns the items. Without this the destructor of the local list would free them
    // and leave info.attributes dangling.
    list.head.set(nullptr);
    return result.status;
  }
};

}  // namespace attrtest

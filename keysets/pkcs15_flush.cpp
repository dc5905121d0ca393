// Writing the table back as a whole PKCS #15 file. Everything is sized first, so a table that
// can't be written fails before the first byte.
#include "encodings/algoid.h"
#include "keysets/pkcs15.h"

namespace qv {
namespace {

// length must be the exact total of the objects the loop will write, as computed by
// pkcs15SizeTable, because both headers go out before any object does.
[[nodiscard]] int32_t writeCollection(Stream* stream, const Pkcs15Info* table, int32_t noEntries,
                                      int32_t collection, int32_t tag, int32_t length) noexcept {
  // An empty collection leaves no trace in the file, not even its headers.
  if (length == 0) return QUIL_OK;
  //   [tag] { [0] { objects } }
  int32_t status = writeConstructed(stream, sizeofObject(length), tag);
  // The outer header counts this inner one too: for 100 bytes of objects the inner header says 100
  // and the outer says 102.
  if (statusOK(status)) status = writeConstructed(stream, length, 0);
  for (int32_t i = 0; i < noEntries && i < FAILSAFE_ITERATIONS_SMALL && statusOK(status); i++) {
    const Pkcs15Info& entry = table[i];
    switch (collection) {
      case P15_SIZE_PRIVKEY:
        if (entry.type == P15_ENTRY_KEY && entry.privKeyData != nullptr) {
          status = swrite(stream, entry.privKeyData, entry.privKeyDataSize);
        }
        break;
      case P15_SIZE_PUBKEY:
        if (entry.type == P15_ENTRY_KEY && entry.pubKeyData != nullptr) {
          status = swrite(stream, entry.pubKeyData, entry.pubKeyDataSize);
        }
        break;
      case P15_SIZE_CERT:
        if ((entry.type == P15_ENTRY_KEY || entry.type == P15_ENTRY_CERT) &&
            entry.certData != nullptr) {
          status = swrite(stream, entry.certData, entry.certDataSize);
        }
        break;
      default:
        // Data entries are encoded at this point, whereas keys and certificates are held ready
        // encoded and copied out as they are.
        if (entry.type == P15_ENTRY_DATA) status = writeDataObject(stream, &entry);
        break;
    }
  }
  return status;
}

}  // namespace

int32_t pkcs15Flush(Stream* stream, const Pkcs15Info* table, int32_t noEntries) noexcept {
  if (stream == nullptr || table == nullptr || noEntries < 1 || noEntries > MAX_PKCS15_OBJECTS) {
    return QUIL_ERROR_INTERNAL;
  }
  Pkcs15Sizes sizes;
  int32_t status = pkcs15SizeTable(table, noEntries, nullptr, 0, &sizes);
  // This status is passed on unchanged, before anything is written, so the caller can tell it from
  // a real sizing failure.
  if (status == QUIL_STATUS_SPECIAL) return status;
  if (statusError(status)) return QUIL_ERROR_INTERNAL;
  // The 3 is the encoded version integer written next (tag, length and value). With a content of
  // 300 bytes the SEQUENCE takes 304 in all, so the header announces 307.
  status = writeCMSheader(stream, OID_PKCS15_CONTENTTYPE, sizeof(OID_PKCS15_CONTENTTYPE),
                          3 + sizeofObject(sizes.content), FALSE_WORD);
  if (statusError(status)) return status;
  status = writeShortInteger(stream, 0, TAG_DEFAULT);
  if (statusOK(status)) status = writeSequence(stream, sizes.content);
  constexpr int32_t kTags[] = {P15_COLLECTION_PRIVKEY, P15_COLLECTION_PUBKEY, P15_COLLECTION_CERT,
                               P15_COLLECTION_DATA};
  for (int32_t i = 0; i < 4 && statusOK(status); i++) {
    // i is at once the P15_SIZE_ selector, the index into kTags and the index into the sizes, so
    // the three must keep the same order.
    status = writeCollection(stream, table, noEntries, i, kTags[i], sizes.collection[i]);
  }
  // A file the disk refused is reported as such; anything else here is an encoding fault.
  if (status == QUIL_ERROR_WRITE) return status;
  if (statusError(status)) return QUIL_ERROR_INTERNAL;
  // Output may still be buffered, so a write error can surface as late as this, and its status is
  // returned as it is.
  status = sflush(stream);
  return statusError(status) ? status : QUIL_OK;
}

}  // namespace qv

// Reading a CMS ContentInfo header (RFC 5652 3):
//   ContentInfo ::= SEQUENCE { contentType OBJECT IDENTIFIER, content [0] EXPLICIT ANY OPTIONAL }
// The stream is left at the start of the content, after its version where the type has one.
#include <cstring>

#include "encodings/cms_header_internal.h"

namespace qv {
namespace {

// Reads the outer layers of a CMS message: the SEQUENCE, the content type looked up in the
// caller's table, the [0] wrapper, the inner header and, for types with a version range, the
// version. One length variable is narrowed step by step until it describes what is left to read.
// Where the inner length is indefinite, the tracker can supply one from an enclosing definite
// element. The outputs are reset on entry and filled in only on success.
constexpr int32_t kMinContentSize = 5;

// The end of the innermost definite-length element seen so far, or -1.
struct DefiniteTracker {
  int32_t end = -1;
  void note(const Stream* stream, int32_t length) noexcept {
    // Must be called right after the element's header is read, while the stream stands at its
    // first content byte. An indefinite length keeps the end noted for the enclosing element.
    if (length != LENGTH_INDEFINITE) end = stell(stream) + length;
  }
};

[[nodiscard]] bool flagsAllowed(const OidInfo* table, int32_t flags,
                                const int32_t* contentLength) noexcept {
  if (flags < 0 || flags >= CMS_HEADER_FLAG_LIMIT || (flags & CMS_HEADER_AUTHENC) != 0) {
    return false;
  }
  const int32_t definiteFlags = CMS_HEADER_DEFINITE | CMS_HEADER_RESOLVE_LENGTH;
  // Both flags exist to deliver a length, so the caller must give a place for it.
  if ((flags & definiteFlags) != 0 && contentLength == nullptr) return false;
  // The inner header isn't read in this mode, so no length can be resolved from it, and a version,
  // which lies behind it, couldn't be checked.
  if ((flags & CMS_HEADER_HEADER_ONLY) != 0) {
    if ((flags & definiteFlags) != 0 || table[0].extraInfo != nullptr) return false;
  }
  return true;
}

[[nodiscard]] bool isDataType(const OidInfo* row) noexcept {
  // The row's own length byte is compared first, 9 + 2 = 11, so memcmp doesn't run past the end of
  // a shorter OID.
  return row->oid != nullptr && row->oid[1] + 2 == static_cast<int32_t>(sizeof(OID_CMS_DATA)) &&
         std::memcmp(row->oid, OID_CMS_DATA, sizeof(OID_CMS_DATA)) == 0;
}

// The inner content header: id-data is an OCTET STRING (primitive or constructed); other types a
// SEQUENCE, or under CMS_HEADER_LENIENT an OCTET STRING.
[[nodiscard]] int32_t readInnerHeader(Stream* stream, bool isData, int32_t flags,
                                      int32_t* length) noexcept {
  const int32_t tag = peekTag(stream);
  if (statusError(tag)) return tag;
  const bool octetString = tag == BER_OCTETSTRING || tag == BER_OCTETSTRING_CONSTRUCTED;
  const bool allowed = isData ? octetString
                              : (tag == BER_SEQUENCE ||
                                 (octetString && (flags & CMS_HEADER_LENIENT) != 0));
  if (!allowed) return sSetError(stream, QUIL_ERROR_BADDATA);
  return readLongGenericHoleExt(stream, length, tag, LENGTH_NONZERO_INDEF_ALLOWED);
}

// The version INTEGER with which content of a ranged type begins.
[[nodiscard]] int32_t readVersion(Stream* stream, const CmsVersionRange* range,
                                  int32_t* contentLength) noexcept {
  const int32_t start = stell(stream);
  int32_t version = 0;
  const int32_t status = readShortIntegerTag(stream, &version, TAG_DEFAULT);
  if (statusError(status)) return status;
  if (version < range->minVersion || version > range->maxVersion) {
    return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  // The version is part of the content, so its bytes come off a definite length: 02 01 00 turns
  // 100 into 97. The result may drop below zero, which the caller's minimum check catches.
  if (*contentLength != LENGTH_INDEFINITE) *contentLength -= stell(stream) - start;
  return QUIL_OK;
}

}  // namespace

int32_t readCMSheader(Stream* stream, const OidInfo* table, int32_t tableSize, int32_t* selection,
                      int32_t* contentLength, int32_t flags) noexcept {
  if (selection != nullptr) *selection = -1;
  if (contentLength != nullptr) *contentLength = 0;
  if (table == nullptr || tableSize < 1 || tableSize > MAX_OID_TABLE_SIZE ||
      !flagsAllowed(table, flags, contentLength)) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  DefiniteTracker definite;
  int32_t outerLength = 0;
  int32_t status = readLongSequence(stream, &outerLength);
  if (statusError(status)) return status;
  definite.note(stream, outerLength);
  const int32_t oidStart = stell(stream);
  const OidInfo* row = nullptr;
  status = readOIDEx(stream, table, tableSize, &row);
  if (statusError(status)) return status;
  const int32_t oidLength = stell(stream) - oidStart;
  const bool isData = isDataType(row);

  // No content: detached id-data only, and only when lenient.
  bool noContent = false;
  // A definite SEQUENCE that ends with the OID, such as length 11 around an 11-byte OID, has no
  // content. In the indefinite form, end-of-contents octets straight after the OID show the same.
  if (outerLength != LENGTH_INDEFINITE) {
    if (outerLength < oidLength) return sSetError(stream, QUIL_ERROR_BADDATA);
    noContent = outerLength == oidLength;
  } else {
    status = checkEOC(stream);
    if (statusError(status)) return status;
    noContent = status == TRUE_WORD;
  }
  if (noContent) {
    if (!isData || (flags & CMS_HEADER_LENIENT) == 0) return sSetError(stream, QUIL_ERROR_BADDATA);
    // contentLength stays 0, which tells the caller that the content is detached.
    if (selection != nullptr) *selection = row->selection;
    return QUIL_OK;
  }

  //   content [0] EXPLICIT ANY
  int32_t length = 0;
  status = readLongConstructed(stream, &length, 0);
  if (statusError(status)) return status;
  if (length == 0) return sSetError(stream, QUIL_ERROR_BADDATA);
  // With CMS_HEADER_HEADER_ONLY the stream stays at the inner header and the length returned is
  // that of the [0] wrapper.
  if ((flags & CMS_HEADER_HEADER_ONLY) == 0) {
    definite.note(stream, length);
    status = readInnerHeader(stream, isData, flags, &length);
    if (statusError(status)) return status;
    if (length == LENGTH_INDEFINITE &&
        (flags & (CMS_HEADER_DEFINITE | CMS_HEADER_RESOLVE_LENGTH)) != 0) {
      if (definite.end >= 0) {
        // The length is the room left in the noted element. An outer 4-byte header with length 496
        // at position 0 ends at 500; after an 11-byte OID and two 2-byte indefinite headers the
        // stream is at 19, giving 481.
        length = definite.end - stell(stream);
        // Without a definite element around it, the length stays indefinite under
        // CMS_HEADER_RESOLVE_LENGTH alone, but CMS_HEADER_DEFINITE makes that an error.
        if (length < 1 || length > MAX_INTLENGTH) return sSetError(stream, QUIL_ERROR_BADDATA);
      } else if ((flags & CMS_HEADER_DEFINITE) != 0) {
        return sSetError(stream, QUIL_ERROR_BADDATA);
      }
    }
    const auto* range = static_cast<const CmsVersionRange*>(row->extraInfo);
    if (!isData && range != nullptr) {
      // Comes after the length is resolved, so that the version is deducted from a resolved length
      // too.
      status = readVersion(stream, range, &length);
      if (statusError(status)) return status;
    }
    const int32_t minimum = isData ? 1 : kMinContentSize;
    if (length != LENGTH_INDEFINITE && length < minimum) {
      return sSetError(stream, QUIL_ERROR_BADDATA);
    }
  }
  if (selection != nullptr) *selection = row->selection;
  if (contentLength != nullptr) *contentLength = length;
  return QUIL_OK;
}

}  // namespace qv

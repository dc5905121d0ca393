// The object queries: the record's kind from its first tag and version (ASN.1) or its packet
// tag (OpenPGP), then the kind's own reader, which must end exactly at the record's end.
#include <cstring>

#include "encodings/asn1.h"
#include "encodings/encodings.h"
#include "mechanisms/keyex_records.h"
#include "mechanisms/query_object.h"
#include "mechanisms/sig_record.h"

namespace qv {

namespace {

inline constexpr int32_t MIN_QUERY_DATA = 64;
inline constexpr int32_t MAX_QUERY_OBJECT = 16384;
inline constexpr int32_t MIN_PGP_BODY = 8;

// reader can be null in two ways: skipWhole rows need none, while in other rows it means the
// format has no reader and the query ends with QUIL_ERROR_NOTAVAIL.
struct AsnKind {
  ReadKeyexFunction reader;
  int32_t objectType;
  int32_t formatType;
  bool skipWhole;
};

// The row of the tag and version table; false for a combination that names nothing.
[[nodiscard]] bool asnKind(int32_t tag, int32_t version, AsnKind* kind) noexcept {
  if (tag == BER_SEQUENCE) {
    // For a SEQUENCE the version alone separates the kinds: 0 and 2 are key transport, 1 and 3
    // signatures. A new record type that reuses one of these numbers could not be told apart here.
    switch (version) {
      case 0:
        *kind = {getReadKeytransFunction(KEYEX_CMS), QUIL_OBJECT_PKCENCRYPTED_KEY,
                 QUIL_FORMAT_CMS, false};
        return true;
      case 2:
        *kind = {getReadKeytransFunction(KEYEX_QUILVANE), QUIL_OBJECT_PKCENCRYPTED_KEY,
                 QUIL_FORMAT_QUILVANE, false};
        return true;
      case 1:
        *kind = {getReadSigFunction(SIGNATURE_CMS), QUIL_OBJECT_SIGNATURE, QUIL_FORMAT_CMS, false};
        return true;
      case 3:
        *kind = {getReadSigFunction(SIGNATURE_QUILVANE), QUIL_OBJECT_SIGNATURE,
                 QUIL_FORMAT_QUILVANE, false};
        return true;
      default:
        return false;
    }
  }
  // The version plays no part for the tagged kinds; it is still reported to the caller.
  if (tag == makeCtag(3)) {
    *kind = {getReadKekFunction(KEYEX_CMS), QUIL_OBJECT_ENCRYPTED_KEY, QUIL_FORMAT_QUILVANE,
             false};
    return true;
  }
  // Other recipient kinds ([1] KeyAgreeRecipientInfo, [4] and on) are passed over whole.
  if (tag == makeCtag(1) || (tag >= makeCtag(4) && tag <= makeCtag(9))) {
    *kind = {nullptr, QUIL_OBJECT_NONE, QUIL_FORMAT_QUILVANE, true};
    return true;
  }
  return false;
}

// Clears whatever a reader had filled in before it failed, so no half-read record gets out. A
// status that is not an error becomes QUIL_ERROR_INTERNAL, so this cannot return success.
[[nodiscard]] int32_t failQuery(Stream* stream, QueryInfo* queryInfo, int32_t status) noexcept {
  std::memset(queryInfo, 0, sizeof(QueryInfo));
  return statusError(status) ? status : sSetError(stream, QUIL_ERROR_INTERNAL);
}

[[nodiscard]] int32_t pgpKind(int32_t tag) noexcept {
  switch (tag) {
    case 1:
      return QUIL_OBJECT_PKCENCRYPTED_KEY;
    case 2:
      return QUIL_OBJECT_SIGNATURE;
    case 3:
      return QUIL_OBJECT_ENCRYPTED_KEY;
    case 4:
      // Tag 4 is a known packet without an object type of its own, which is why it differs from
      // the -1 of an unknown tag. queryPgpObject sends it to the one-pass reader through its
      // default case.
      return QUIL_OBJECT_NONE;
    default:
      return -1;
  }
}

}  // namespace

int32_t getPgpPacketInfo(Stream* stream, QueryInfo* queryInfo) noexcept {
  std::memset(queryInfo, 0, sizeof(QueryInfo));
  const int32_t start = stell(stream);
  int32_t ctb = 0, length = 0;
  const int32_t status = pgpReadPacketHeader(stream, &ctb, &length, MIN_PGP_BODY, MAX_INTLENGTH);
  if (statusError(status)) return status;
  // Both top bits set mark the new format: 0xC1 is tag 1 in the new format and gives version 4,
  // 0x84 is tag 1 in the old format and gives version 2.
  const bool newFormat = (ctb & 0xC0) == 0xC0;
  const int32_t kind = pgpKind(pgpPacketTag(ctb));
  if (kind < 0) return sSetError(stream, QUIL_ERROR_BADDATA);
  // The body must be wholly in memory, so the size reported below never runs past the data.
  if (sMemDataLeft(stream) < length) return sSetError(stream, QUIL_ERROR_UNDERFLOW);
  queryInfo->formatType = QUIL_FORMAT_PGP;
  queryInfo->objectType = kind;
  queryInfo->version = newFormat ? 4 : 2;
  // The stream now stands after the header, so the difference is the header's size: a 3-byte
  // header and a 268-byte body give 271.
  queryInfo->objectSize = stell(stream) - start + length;
  return QUIL_OK;
}

int32_t queryAsn1Object(Stream* stream, QueryInfo* queryInfo) noexcept {
  std::memset(queryInfo, 0, sizeof(QueryInfo));
  const int32_t start = stell(stream);
  if (sMemDataLeft(stream) < MIN_QUERY_DATA) return sSetError(stream, QUIL_ERROR_UNDERFLOW);
  int32_t objectLength = 0;
  int32_t status = getStreamObjectLength(stream, &objectLength);
  if (statusError(status)) return status;
  // The limit is applied before the object is fetched and its encoding checked, which bounds the
  // work a claimed length can cause.
  if (objectLength > MAX_QUERY_OBJECT) return sSetError(stream, QUIL_ERROR_BADDATA);
  void* objectData = nullptr;
  status = sMemGetDataBlock(stream, &objectData, objectLength);
  if (statusOK(status)) status = checkObjectEncoding(objectData, objectLength);
  if (statusError(status)) return statusError(status) ? status : QUIL_ERROR_BADDATA;
  // The outer tag and header, then the version INTEGER.
  const int32_t tag = peekTag(stream);
  if (statusError(tag)) return tag;
  int32_t version = -1;
  status = readGenericHoleExt(stream, nullptr, 16, TAG_DEFAULT, LENGTH_NONZERO);
  if (statusOK(status)) status = readShortIntegerTag(stream, &version, TAG_DEFAULT);
  if (statusError(status)) return status;
  AsnKind kind{};
  if (!asnKind(tag, version, &kind)) return sSetError(stream, QUIL_ERROR_BADDATA);
  // Tag and version were read just to choose the reader; the reader parses the record again from
  // its first byte.
  status = sseek(stream, start);
  if (statusError(status)) return status;
  if (kind.skipWhole) {
    status = sSkip(stream, objectLength, MAX_QUERY_OBJECT);
  } else if (kind.reader == nullptr) {
    return QUIL_ERROR_NOTAVAIL;
  } else {
    status = kind.reader(stream, queryInfo);
  }
  // A reader that stops short or runs over is refused even if it reported success: with start 0
  // and a length of 300, ending at 298 gives QUIL_ERROR_BADDATA.
  if (statusOK(status) && stell(stream) != start + objectLength) status = QUIL_ERROR_BADDATA;
  if (statusOK(status)) status = sseek(stream, start);
  if (statusError(status)) return failQuery(stream, queryInfo, status);
  // These are set after the reader has run, so the table's kind and the measured length replace
  // what the reader stored there.
  queryInfo->objectType = kind.objectType;
  queryInfo->formatType = kind.formatType;
  queryInfo->objectSize = objectLength;
  queryInfo->version = version;
  return QUIL_OK;
}

int32_t queryPgpObject(Stream* stream, QueryInfo* queryInfo) noexcept {
  std::memset(queryInfo, 0, sizeof(QueryInfo));
  const int32_t start = stell(stream);
  // The header goes into a record of its own, so the reader gets a queryInfo that is still all
  // zero and its values can be told from the header's.
  QueryInfo header;
  int32_t status = getPgpPacketInfo(stream, &header);
  // The reader takes the packet from its header on, so the header read here is undone.
  if (statusOK(status)) status = sseek(stream, start);
  if (statusError(status)) return status;
  ReadKeyexFunction reader = nullptr;
  switch (header.objectType) {
    case QUIL_OBJECT_PKCENCRYPTED_KEY:
      reader = getReadKeytransFunction(KEYEX_PGP);
      break;
    case QUIL_OBJECT_SIGNATURE:
      reader = getReadSigFunction(SIGNATURE_PGP);
      break;
    case QUIL_OBJECT_ENCRYPTED_KEY:
      reader = getReadKekFunction(KEYEX_PGP);
      break;
    default:
      reader = readPgpOnepassSigPacket;
      break;
  }
  if (reader == nullptr) return QUIL_ERROR_NOTAVAIL;
  status = reader(stream, queryInfo);
  if (statusOK(status) && stell(stream) != start + header.objectSize) status = QUIL_ERROR_BADDATA;
  if (statusOK(status)) status = sseek(stream, start);
  if (statusError(status)) return failQuery(stream, queryInfo, status);
  queryInfo->formatType = header.formatType;
  queryInfo->objectSize = header.objectSize;
  // The reader's own type and version win and the header's fill in zeros. A version of 2 or 4 here
  // may therefore state the packet format and not a version read from the record.
  if (queryInfo->objectType == 0) queryInfo->objectType = header.objectType;
  if (queryInfo->version == 0) queryInfo->version = header.version;
  return QUIL_OK;
}

}  // namespace qv

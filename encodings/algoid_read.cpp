// AlgorithmIdentifier readers for algorithms named by number.
//   AlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER, parameters ANY OPTIONAL }
#include <cstring>

#include "encodings/algoid_internal.h"

namespace qv {
namespace {

// OID content lengths we accept: the table's shortest is 5 bytes, and with tag and length an
// OID must fit MAX_OID_SIZE.
constexpr int32_t kMinOidContent = 5;
// Two less than the buffer, leaving room for the tag and length bytes stored ahead of the content.
constexpr int32_t kMaxOidContent = MAX_OID_SIZE - 2;
constexpr int32_t kNullSize = 2;

// readAlgoIDex serves only kinds whose parameters are absent or NULL. Ciphers carry an IV, so they
// go through other readers.
[[nodiscard]] bool isReadableKind(int32_t kind) noexcept {
  return kind == ALGOID_KIND_HASH || kind == ALGOID_KIND_PKC || kind == ALGOID_KIND_SIGNATURE;
}

// Returns the first row of the kind with exactly this OID. length counts the tag and length bytes
// as well as the content.
[[nodiscard]] const AlgoIdInfo* matchOid(const uint8_t* oid, int32_t length, int32_t kind) noexcept {
  for (int32_t i = 0; i < ALGOID_TABLE_ROWS; i++) {
    const AlgoIdInfo& row = algoIDinfoTbl[i];
    // Byte 6 is a cheap test before the full comparison. It exists in both, because 5 content
    // bytes after tag and length fill indexes 0 to 6, and the lengths are compared first.
    if (row.kind != kind || oidSize(row.oid) != length || row.oid[6] != oid[6]) continue;
    if (std::memcmp(row.oid, oid, static_cast<size_t>(length)) == 0) return &row;
  }
  return nullptr;
}

}  // namespace

int32_t readAlgoIDheader(Stream* stream, AlgoIdHeader* header, int32_t kind, int32_t tag) noexcept {
  *header = AlgoIdHeader{nullptr, 0, stell(stream)};
  int32_t length = 0;
  int32_t status = (tag == TAG_DEFAULT) ? readSequenceExt(stream, &length, LENGTH_NONZERO)
                                        : readConstructedExt(stream, &length, tag, LENGTH_NONZERO);
  if (statusError(status)) return status;
  // The OID is read by hand so that every malformed one is a latched data error.
  uint8_t oid[MAX_OID_SIZE];
  // The result is either a tag or an error code, so the error test has to come before the
  // comparison.
  status = readTag(stream);
  if (statusError(status)) return status;
  if (status != BER_OBJECT_IDENTIFIER) return sSetError(stream, QUIL_ERROR_BADDATA);
  const int32_t oidLength = sgetc(stream);
  if (statusError(oidLength)) return oidLength;
  if (oidLength < kMinOidContent || oidLength > kMaxOidContent) {
    return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  oid[0] = BER_OBJECT_IDENTIFIER;
  oid[1] = static_cast<uint8_t>(oidLength);
  // The length check above keeps this read inside oid: at most MAX_OID_SIZE - 2 bytes after the
  // first two.
  status = sread(stream, oid + 2, oidLength);
  if (statusError(status)) return status;
  // What remains after the OID belongs to the parameters. A content length of 13 with a 9-byte OID
  // leaves 13 - 11 = 2, the size of a NULL; a negative result means the OID runs past its
  // SEQUENCE.
  const int32_t extraLength = length - (oidLength + 2);
  if (extraLength < 0 || extraLength > MAX_INTLENGTH_SHORT) {
    return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  header->extraLength = extraLength;
  header->row = matchOid(oid, oidLength + 2, kind);
  // Unknown but well formed: left after the OID, unlatched, so the caller may skip it.
  return header->row != nullptr ? QUIL_OK : QUIL_ERROR_NOTAVAIL;
}

// Accepts 0 bytes or a 2-byte NULL. Any other length, including a negative one, is bad data.
int32_t readAlgoIDnullParams(Stream* stream, int32_t extraLength) noexcept {
  if (extraLength == 0) return QUIL_OK;
  if (extraLength != kNullSize) return sSetError(stream, QUIL_ERROR_BADDATA);
  return readNullTag(stream, TAG_DEFAULT);
}

int32_t readAlgoID(Stream* stream, int32_t* algorithm, int32_t kind) noexcept {
  return readAlgoIDex(stream, algorithm, nullptr, nullptr, kind);
}

// sub and parameter may be null, but algorithm may not. Outputs are zeroed first and filled only
// once the parameters have been read too.
int32_t readAlgoIDex(Stream* stream, int32_t* algorithm, int32_t* sub, int32_t* parameter,
                     int32_t kind) noexcept {
  if (algorithm != nullptr) *algorithm = 0;
  if (sub != nullptr) *sub = 0;
  if (parameter != nullptr) *parameter = 0;
  if (algorithm == nullptr || !isReadableKind(kind)) return sSetError(stream, QUIL_ERROR_INTERNAL);
  AlgoIdHeader header;
  int32_t status = readAlgoIDheader(stream, &header, kind, TAG_DEFAULT);
  if (statusOK(status)) status = readAlgoIDnullParams(stream, header.extraLength);
  if (statusError(status)) return status;
  *algorithm = header.row->algorithm;
  if (sub != nullptr) *sub = header.row->subAlgorithm;
  if (parameter != nullptr) {
    // In signature rows a parameter of 500 or more is a marker. It is hidden from a caller that
    // takes sub, but passed on to one that doesn't and so couldn't otherwise tell such rows apart.
    const bool markerOnly = kind == ALGOID_KIND_SIGNATURE && sub != nullptr &&
                            header.row->parameter >= 500;
    *parameter = markerOnly ? 0 : header.row->parameter;
  }
  return QUIL_OK;
}

// Leaves real parameters unread in the stream and reports their length, so the caller must read or
// skip that many bytes. A length of 0 means they were absent or a NULL already consumed.
int32_t readAlgoIDparam(Stream* stream, int32_t* algorithm, int32_t* parameterLength,
                        int32_t kind) noexcept {
  if (algorithm != nullptr) *algorithm = 0;
  if (parameterLength != nullptr) *parameterLength = 0;
  if (algorithm == nullptr || parameterLength == nullptr || kind < ALGOID_KIND_CIPHER ||
      kind > ALGOID_KIND_SIGNATURE) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  AlgoIdHeader header;
  int32_t status = readAlgoIDheader(stream, &header, kind, TAG_DEFAULT);
  if (statusError(status)) return status;
  // Two bytes of parameters can only be a NULL, which we consume.
  if (header.extraLength == kNullSize) {
    status = readNullTag(stream, TAG_DEFAULT);
    if (statusError(status)) return status;
  } else {
    *parameterLength = header.extraLength;
  }
  *algorithm = header.row->algorithm;
  return QUIL_OK;
}

// For an identifier whose OID is known beforehand, with no table lookup. oid is the full encoding,
// so oidLength includes its tag and length bytes.
int32_t readGenericAlgoID(Stream* stream, const uint8_t* oid, int32_t oidLength) noexcept {
  if (oid == nullptr || oidLength < 5 || oidLength > MAX_OID_SIZE) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  int32_t length = 0;
  int32_t status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  if (statusOK(status)) status = readFixedOID(stream, oid, oidLength);
  if (statusError(status)) return status;
  // If the SEQUENCE is shorter than the OID the difference is negative, which readAlgoIDnullParams
  // rejects.
  return readAlgoIDnullParams(stream, length - oidLength);
}

}  // namespace qv

// OBJECT IDENTIFIERs: table matching, fixed OIDs and raw copies.
#include <cstring>

#include "encodings/asn1_internal.h"

namespace qv {

namespace {

constexpr int32_t kMinOidSize = 5;

[[nodiscard]] bool isCatchAll(const uint8_t* oid) noexcept {
  // A real OID starts with 06, so only a row starting with FF is compared in full.
  return oid[0] == CATCHALL_OID[0] && memcmp(oid, CATCHALL_OID, sizeof(CATCHALL_OID)) == 0;
}

[[nodiscard]] bool oidMatches(const uint8_t* rowOid, const uint8_t* oid, int32_t oidLength) noexcept {
  const int32_t rowLength = rowOid[1] + 2;
  if (rowLength != oidLength || rowOid[rowLength - 1] != oid[oidLength - 1]) return false;
  return memcmp(rowOid, oid, static_cast<size_t>(oidLength)) == 0;
}

}  // namespace

int32_t readOIDEx(Stream* stream, const OidInfo* table, int32_t tableSize,
                  const OidInfo** oidInfo) noexcept {
  if (oidInfo != nullptr) *oidInfo = &nullOidSelection;
  if (table == nullptr || oidInfo == nullptr || tableSize < 1 || tableSize > MAX_OID_TABLE_SIZE) {
    return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  }
  uint8_t oid[MAX_OID_SIZE];
  int32_t oidLength = 0;
  const int32_t status = readRawObject(stream, oid, MAX_OID_SIZE, &oidLength, BER_OBJECT_IDENTIFIER);
  if (statusError(status)) return status;
  for (int32_t i = 0; i < tableSize; i++) {
    const OidInfo& row = table[i];
    if (row.oid == nullptr) return asn1Fault(stream, QUIL_ERROR_BADDATA);
    if (isCatchAll(row.oid)) {
      // Only as the last row: anything after it could never be reached.
      if (i + 1 >= tableSize || table[i + 1].oid != nullptr) {
        return asn1Fault(stream, QUIL_ERROR_INTERNAL);
      }
      *oidInfo = &row;
      return QUIL_OK;
    }
    if (oidMatches(row.oid, oid, oidLength)) {
      *oidInfo = &row;
      return QUIL_OK;
    }
  }
  // Every row examined and no end row: the table is larger than the caller said.
  if (tableSize >= MAX_OID_TABLE_SIZE) return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  return asn1Fault(stream, QUIL_ERROR_BADDATA);
}

int32_t readOID(Stream* stream, const OidInfo* table, int32_t tableSize, int32_t* selection) noexcept {
  if (selection == nullptr) return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  *selection = -1;
  const OidInfo* row = nullptr;
  const int32_t status = readOIDEx(stream, table, tableSize, &row);
  if (statusError(status)) return status;
  *selection = row->selection;
  return QUIL_OK;
}

int32_t readFixedOID(Stream* stream, const uint8_t* oid, int32_t oidLength) noexcept {
  if (oid == nullptr || oidLength < kMinOidSize || oidLength > MAX_OID_SIZE ||
      oid[0] != BER_OBJECT_IDENTIFIER || oid[1] + 2 != oidLength) {
    return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  }
  uint8_t read[MAX_OID_SIZE];
  int32_t readLength = 0;
  const int32_t status = readRawObject(stream, read, MAX_OID_SIZE, &readLength, BER_OBJECT_IDENTIFIER);
  if (statusError(status)) return status;
  if (readLength != oidLength || memcmp(read, oid, static_cast<size_t>(oidLength)) != 0) {
    return asn1Fault(stream, QUIL_ERROR_BADDATA);
  }
  return QUIL_OK;
}

int32_t readEncodedOID(Stream* stream, uint8_t* buffer, int32_t bufferMaxLength, int32_t* length,
                       int32_t tag) noexcept {
  if (length != nullptr) *length = 0;
  if (buffer == nullptr || length == nullptr || bufferMaxLength < kMinOidSize ||
      bufferMaxLength > MAX_INTLENGTH_SHORT || (tag != BER_OBJECT_IDENTIFIER && tag != TAG_NONE)) {
    return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  }
  int32_t readLength = 0;
  const int32_t status = readRawObject(stream, buffer, bufferMaxLength, &readLength, tag);
  if (statusError(status)) return status;
  const int32_t minimum = (tag == TAG_NONE) ? kMinOidSize - 1 : kMinOidSize;
  if (readLength < minimum) {
    clearOutput(buffer, bufferMaxLength);
    return asn1Fault(stream, QUIL_ERROR_BADDATA);
  }
  *length = readLength;
  return QUIL_OK;
}

}  // namespace qv

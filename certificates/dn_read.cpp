// Reading an encoded Name into a component list.
//   Name ::= SEQUENCE OF RelativeDistinguishedName
//   RelativeDistinguishedName ::= SET SIZE (1..MAX) OF AttributeTypeAndValue
//   AttributeTypeAndValue ::= SEQUENCE { type OBJECT IDENTIFIER, value ANY }
#include "certificates/dn_internal.h"

namespace qv {

namespace {

[[nodiscard]] int32_t badData(Stream* stream) noexcept {
  return sSetError(stream, QUIL_ERROR_BADDATA);
}

[[nodiscard]] bool isDnStringTag(int32_t tag) noexcept {
  return tag == BER_STRING_UTF8 || tag == BER_STRING_PRINTABLE || tag == BER_STRING_T61 ||
         tag == BER_STRING_IA5 || tag == BER_STRING_BMP;
}

// Whether the bytes hold exactly one object with a definite short or two-byte length. The
// header readers' any-set doesn't take string tags, so this looks at the bytes directly.
[[nodiscard]] bool isWholeObject(const uint8_t* data, int32_t length) noexcept {
  if (length < 2) return false;
  int32_t headerLength = 2, contentLength = data[1];
  if (data[1] == 0x81 || data[1] == 0x82) {
    const int32_t lengthBytes = data[1] & 0x7F;
    if (length < 2 + lengthBytes) return false;
    contentLength = 0;
    for (int32_t i = 0; i < lengthBytes; i++) contentLength = (contentLength << 8) | data[2 + i];
    headerLength += lengthBytes;
  } else if (data[1] >= 0x80) {
    return false;
  }
  return headerLength + contentLength == length;
}

struct AvaValue {
  int32_t tag;
  int32_t length;
};

// The value's string header, unwrapping a BIT STRING that holds a string (or bare text, taken as
// IA5String). The stream is left at the value's content.
[[nodiscard]] int32_t readValueHeader(Stream* stream, AvaValue* value) noexcept {
  *value = {0, 0};
  int32_t tag = peekTag(stream);
  if (statusError(tag)) return tag;
  if (tag == BER_BITSTRING) {
    int32_t bitLength = 0;
    int32_t status = readBitStringHole(stream, &bitLength, 1, TAG_DEFAULT);
    if (statusError(status)) return status;
    if (bitLength == 0) return QUIL_OK;
    void* data = nullptr;
    status = sMemGetDataBlock(stream, &data, bitLength);
    if (statusError(status)) return badData(stream);
    if (!isWholeObject(static_cast<const uint8_t*>(data), bitLength)) {
      *value = {BER_STRING_IA5, bitLength};
      return QUIL_OK;
    }
    tag = peekTag(stream);
    if (statusError(tag)) return tag;
  }
  if (!isDnStringTag(tag)) return badData(stream);
  int32_t length = 0;
  const int32_t status = readGenericHoleExt(stream, &length, 0, tag, LENGTH_ZERO_ALLOWED);
  if (statusError(status)) return status;
  *value = {tag, length};
  return QUIL_OK;
}

// One AVA; *added is the component it gave, nullptr when the AVA is ignored.
[[nodiscard]] int32_t readRDNcomponent(Stream* stream, DnList* dnList, int32_t bytesLeft,
                                       DnComponent** added) noexcept {
  *added = nullptr;
  if (bytesLeft < 1 || bytesLeft > MAX_INTLENGTH_SHORT) return QUIL_ERROR_INTERNAL;
  const int32_t avaStart = stell(stream);
  int32_t avaLength = 0;
  int32_t status = readSequenceExt(stream, &avaLength, LENGTH_NONZERO);
  if (statusError(status)) return status;
  const int32_t avaEnd = stell(stream) + avaLength;
  if (avaEnd - avaStart > bytesLeft) return badData(stream);

  uint8_t oid[MAX_OID_SIZE];
  int32_t oidLength = 0;
  status = readEncodedOID(stream, oid, MAX_OID_SIZE, &oidLength, BER_OBJECT_IDENTIFIER);
  if (statusError(status)) return status;
  const DnComponentInfo* info = findDNInfoByOID(oid, oidLength);
  if (info == nullptr) {
    // A type we don't know is passed over.
    status = readUniversal(stream);
    if (status == QUIL_STATUS_SPECIAL) return sseek(stream, avaEnd);
    if (statusError(status)) return status;
    return (stell(stream) == avaEnd) ? QUIL_OK : badData(stream);
  }

  AvaValue value{};
  status = readValueHeader(stream, &value);
  if (status == QUIL_STATUS_SPECIAL) return sseek(stream, avaEnd);
  if (statusError(status)) return status;
  // The value must fill what is left of the AVA exactly.
  if (stell(stream) + value.length != avaEnd) return badData(stream);
  if (value.length == 0) return QUIL_OK;
  void* data = nullptr;
  status = sMemGetDataBlock(stream, &data, value.length);
  if (statusError(status)) return badData(stream);
  uint8_t localValue[MAX_DN_VALUE_SIZE];
  int32_t localLength = 0, stringType = 0;
  status = copyFromAsn1String(localValue, MAX_DN_VALUE_SIZE, &localLength, &stringType, data,
                              value.length, value.tag);
  if (statusError(status)) return badData(stream);
  status = sSkip(stream, value.length, MAX_INTLENGTH_SHORT + 1);
  if (statusError(status)) return status;

  int32_t errorType = 0;
  status = insertDNstringEx(dnList, info->type, localValue, localLength, stringType,
                            DNFLAG_FROM_ENCODING, &errorType, added);
  if (statusError(status)) return (status == QUIL_ERROR_MEMORY) ? status : badData(stream);
  return QUIL_OK;
}

// The AVAs of one RDN, marking every kept AVA that a kept AVA of the same RDN follows.
[[nodiscard]] int32_t readRDN(Stream* stream, DnList* dnList, int32_t nameEnd) noexcept {
  int32_t setLength = 0;
  int32_t status = readSetExt(stream, &setLength, LENGTH_NONZERO);
  if (statusError(status)) return status;
  const int32_t setEnd = stell(stream) + setLength;
  if (setEnd > nameEnd) return badData(stream);
  DnComponent* lastKept = nullptr;
  for (int32_t avaCount = 0;; avaCount++) {
    if (avaCount >= MAX_AVA_COUNT) return badData(stream);
    DnComponent* added = nullptr;
    status = readRDNcomponent(stream, dnList, setEnd - stell(stream), &added);
    if (statusError(status)) return status;
    if (added != nullptr) {
      if (lastKept != nullptr) lastKept->flags.set(dnFlags(lastKept) | DNFLAG_CONTINUED);
      lastKept = added;
    }
    const int32_t left = setEnd - stell(stream);
    if (left == 0) return QUIL_OK;
    if (left < 0) return badData(stream);
  }
}

}  // namespace

int32_t readDN(Stream* stream, DnList* dnList) noexcept {
  if (stream == nullptr || dnList == nullptr) return QUIL_ERROR_INTERNAL;
  dnList->set(nullptr);
  int32_t length = 0;
  int32_t status = readSequenceExt(stream, &length, LENGTH_ZERO_ALLOWED);
  if (statusError(status)) return status;
  if (length == 0) return QUIL_OK;
  const int32_t nameEnd = stell(stream) + length;

  DnList list;
  list.set(nullptr);
  for (int32_t rdnCount = 0; stell(stream) < nameEnd; rdnCount++) {
    if (rdnCount >= MAX_RDN_COUNT) {
      status = badData(stream);
      break;
    }
    status = readRDN(stream, &list, nameEnd);
    if (statusError(status)) break;
  }
  if (statusOK(status) && stell(stream) != nameEnd) status = badData(stream);
  if (statusError(status)) {
    deleteDN(&list);
    return status;
  }
  *dnList = list;
  return QUIL_OK;
}

}  // namespace qv

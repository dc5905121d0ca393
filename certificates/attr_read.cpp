// Reading an object's extension block, PKCS #10 attribute set or CMS attribute set into its
// attribute list: the wrapper by object type, then one Extension or Attribute record at a time.
#include <cstring>

#include "certificates/attr_codec_internal.h"

namespace qv {

namespace {

// extensionRequest, and the older request OID some issuers still write.
constexpr uint8_t kExtensionRequestOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                            0x0D, 0x01, 0x09, 0x0E};
constexpr uint8_t kMsExtensionRequestOid[] = {0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01,
                                              0x82, 0x37, 0x02, 0x01, 0x0E};
// A wrapper announcing fewer content bytes than this is refused as bad data before a record is
// read.
constexpr int32_t kMinAreaLength = 11;
// The sixteenth attribute is still accepted and the seventeenth is refused. readRequestAttributes
// derives its loop bound from the same number.
constexpr int32_t kMaxRequestAttributes = 16;

// State shared by the readers during one readAttributes call. The pointers belong to the caller;
// table and complianceLevel are set before the first record and decide which attributes are
// decoded and which are kept as blobs or skipped.
struct ReadContext {
  Stream* stream;
  AttrList* attributeList;
  int32_t table;
  int32_t complianceLevel;
  int32_t* errorLocus;
  int32_t* errorType;
  int32_t requestAttributes;  // PKCS #10 attributes seen so far
};

// Passes the status through unchanged, so a caller can record the locus and type and return in one
// statement. A locus of 0 means that no known attribute can be named.
int32_t fail(ReadContext* context, int32_t locus, int32_t type, int32_t status) noexcept {
  *context->errorLocus = locus;
  *context->errorType = type;
  return status;
}

// Walks the list from its head and compares attribute IDs. The iteration bound stops a looped
// chain from hanging the reader; reaching it counts as not present.
bool isAttributePresent(AttrList list, int32_t attributeId) noexcept {
  const AttributeListItem* item = list.get();
  for (int32_t count = 0; item != nullptr && count < FAILSAFE_ITERATIONS_LARGE; count++) {
    if (item->attributeId == attributeId) return true;
    item = item->next.get();
  }
  return false;
}

// The length test comes first so that memcmp never runs past the shorter OID.
bool matchesOid(const uint8_t* oid, int32_t length, const uint8_t* known,
                int32_t knownLength) noexcept {
  return length == knownLength && std::memcmp(oid, known, length) == 0;
}

// A recognised attribute decoded at the configured level, else nullptr.
const AttributeInfo* findDecodable(const ReadContext* context, const uint8_t* oid,
                                   int32_t length, bool* aboveLevel) noexcept {
  *aboveLevel = false;
  const AttributeInfo* info = oidToAttribute(context->table, oid, length);
  if (info == nullptr) return nullptr;
  const int32_t level = (info->typeFlags & TYPEINFO_LEVEL_MASK) >> TYPEINFO_LEVEL_SHIFT;
  // An attribute that needs a higher level than the configured one is treated like an unknown one,
  // but aboveLevel lets readBlob mark it as ignored. At level 1, for example, a level 2 row
  // returns nullptr with aboveLevel set.
  if (level > context->complianceLevel) {
    *aboveLevel = true;
    return nullptr;
  }
  return info;
}

// The value of an attribute this build doesn't decode, kept whole.
int32_t readBlob(ReadContext* context, const uint8_t* oid, int32_t oidSize, bool critical,
                 int32_t valueLength, bool aboveLevel) noexcept {
  Stream* stream = context->stream;
  if (valueLength == 0) {
    // An empty value has nothing to keep, but a critical one can't be let through unseen.
    if (critical) return fail(context, 0, QUIL_ERRTYPE_ATTR_VALUE, QUIL_ERROR_BADDATA);
    return QUIL_OK;
  }
  void* data = nullptr;
  // Gets a pointer to the value inside the stream without moving the position, which is why the
  // value has to be skipped separately once it has been added.
  int32_t status = sMemGetDataBlock(stream, &data, valueLength);
  if (statusError(status)) return fail(context, 0, QUIL_ERRTYPE_ATTR_VALUE, status);
  status = addAttribute(context->table, context->attributeList, oid, oidSize, critical, data,
                        valueLength, ATTRFLAG_NOCHECK | (aboveLevel ? ATTRFLAG_IGNORED : 0));
  // The list itself detects a repeated blob and answers QUIL_ERROR_INITED. That is a fault of the
  // encoded data here, so it becomes bad data with the attribute-present error type.
  if (status == QUIL_ERROR_INITED) {
    return fail(context, 0, QUIL_ERRTYPE_ATTR_PRESENT, QUIL_ERROR_BADDATA);
  }
  if (statusError(status)) {
    // An argument error from the list means the value read from the data was unacceptable, not
    // that the caller passed something wrong, so it is reported as bad data.
    return fail(context, 0, QUIL_ERRTYPE_ATTR_VALUE,
                isArgError(status) ? QUIL_ERROR_BADDATA : status);
  }
  status = sSkip(stream, valueLength, MAX_INTLENGTH_SHORT);
  return statusError(status) ? fail(context, 0, QUIL_ERRTYPE_ATTR_VALUE, status) : QUIL_OK;
}

//   Extension ::= SEQUENCE { extnID OID, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
//   Attribute ::= SEQUENCE { attrType OID, attrValues SET OF ANY }
int32_t readRecord(ReadContext* context, int32_t areaEnd) noexcept {
  Stream* stream = context->stream;
  int32_t recordLength = 0;
  uint8_t oid[MAX_OID_SIZE];
  int32_t oidSize = 0;
  int32_t status = readSequenceExt(stream, &recordLength, LENGTH_NONZERO);
  // Has to be taken right after the header, while the position is at the start of the content. The
  // later length checks measure against this end.
  const int32_t recordEnd = stell(stream) + recordLength;
  if (statusOK(status) && recordEnd > areaEnd) status = sSetError(stream, QUIL_ERROR_BADDATA);
  if (statusOK(status)) {
    status = readEncodedOID(stream, oid, MAX_OID_SIZE, &oidSize, BER_OBJECT_IDENTIFIER);
  }
  if (statusError(status)) return fail(context, 0, QUIL_ERRTYPE_ATTR_VALUE, status);
  bool aboveLevel = false;
  const AttributeInfo* info = findDecodable(context, oid, oidSize, &aboveLevel);
  // Without a decodable row the faults below are reported with locus 0.
  const int32_t locus = (info != nullptr) ? rowFieldId(info) : 0;
  int32_t critical = FALSE_WORD;
  int32_t valueLength = 0;
  if (context->table == ATTRIBUTE_TABLE_EXTENSIONS) {
    // The flag has a default of FALSE and may be left out, so it is read only when its tag comes
    // next. Records of the other table have no such flag and stay non-critical.
    if (peekTag(stream) == BER_BOOLEAN) status = readBooleanTag(stream, &critical, TAG_DEFAULT);
    if (statusOK(status)) status = readGenericHoleExt(stream, &valueLength, 0, BER_OCTETSTRING,
                                                     LENGTH_ZERO_ALLOWED);
  } else {
    status = readSetExt(stream, &valueLength, LENGTH_ZERO_ALLOWED);
  }
  // The value must end exactly where its record ends. With the position at 40 and recordEnd at 60,
  // a length of 20 passes, while 19 would leave a stray byte and 21 would run into the next
  // record.
  if (statusOK(status) &&
      (valueLength > ATTR_MAX_VALUE_LENGTH || stell(stream) + valueLength != recordEnd)) {
    status = sSetError(stream, QUIL_ERROR_BADDATA);
  }
  if (statusError(status)) return fail(context, locus, QUIL_ERRTYPE_ATTR_VALUE, status);
  // Blobs leave before the presence test below, because they have no row ID to look for;
  // addAttribute finds their duplicates instead.
  if (info == nullptr) {
    return readBlob(context, oid, oidSize, critical == TRUE_WORD, valueLength, aboveLevel);
  }
  // A second record of the same attribute is refused, as a repeated blob is.
  if (isAttributePresent(*context->attributeList, locus)) {
    return fail(context, locus, QUIL_ERRTYPE_ATTR_PRESENT, QUIL_ERROR_BADDATA);
  }
  return readAttribute(stream, context->attributeList, info, valueLength, critical == TRUE_WORD,
                       context->errorLocus, context->errorType);
}

// Reads records until the position reaches areaEnd. An empty area, which an extension request may
// have, succeeds without reading anything.
int32_t readRecords(ReadContext* context, int32_t areaEnd) noexcept {
  for (int32_t count = 0; stell(context->stream) < areaEnd; count++) {
    if (count >= FAILSAFE_ITERATIONS_MED) return QUIL_ERROR_INTERNAL;
    const int32_t status = readRecord(context, areaEnd);
    if (statusError(status)) return status;
  }
  // The loop also ends when a record was read past the area's end, so the exact position is tested
  // before success is reported.
  return (stell(context->stream) == areaEnd) ? QUIL_OK
                                              : fail(context, 0, QUIL_ERRTYPE_ATTR_VALUE,
                                                     QUIL_ERROR_BADDATA);
}

// PKCS #10 attributes up to the extension request, whose SEQUENCE length comes back;
// QUIL_STATUS_SPECIAL when the set ends without one.
//   attributes [0] IMPLICIT SET OF Attribute
int32_t readCertReqWrapper(ReadContext* context, int32_t setEnd, int32_t* extensionLength) noexcept {
  Stream* stream = context->stream;
  *extensionLength = 0;
  while (stell(stream) < setEnd) {
    // The count lives in the context, not in this call, so it carries on when
    // readRequestAttributes comes back for the attributes after an extension request.
    if (++context->requestAttributes > kMaxRequestAttributes) {
      return fail(context, 0, QUIL_ERRTYPE_ATTR_VALUE, sSetError(stream, QUIL_ERROR_BADDATA));
    }
    int32_t length = 0;
    uint8_t oid[MAX_OID_SIZE];
    int32_t oidSize = 0;
    int32_t status = readSequenceExt(stream, &length, LENGTH_NONZERO);
    const int32_t recordEnd = stell(stream) + length;
    if (statusOK(status) && recordEnd > setEnd) status = sSetError(stream, QUIL_ERROR_BADDATA);
    if (statusOK(status)) {
      status = readEncodedOID(stream, oid, MAX_OID_SIZE, &oidSize, BER_OBJECT_IDENTIFIER);
    }
    if (statusError(status)) return fail(context, 0, QUIL_ERRTYPE_ATTR_VALUE, status);
    if (matchesOid(oid, oidSize, kExtensionRequestOid, sizeof(kExtensionRequestOid)) ||
        matchesOid(oid, oidSize, kMsExtensionRequestOid, sizeof(kMsExtensionRequestOid))) {
      status = readSetExt(stream, &length, LENGTH_NONZERO);
      if (statusOK(status)) status = readSequenceExt(stream, extensionLength, LENGTH_ZERO_ALLOWED);
      // The extension SEQUENCE has to fill the rest of its attribute. On success the position is
      // left at the first extension, ready for readRecords.
      if (statusOK(status) && stell(stream) + *extensionLength != recordEnd) {
        status = sSetError(stream, QUIL_ERROR_BADDATA);
      }
      return statusError(status) ? fail(context, 0, QUIL_ERRTYPE_ATTR_VALUE, status) : QUIL_OK;
    }
    bool aboveLevel = false;
    const AttributeInfo* info = findDecodable(context, oid, oidSize, &aboveLevel);
    if (info == nullptr) {
      // Attributes this build doesn't use are passed over.
      status = sSkip(stream, recordEnd - stell(stream), MAX_INTLENGTH_SHORT);
      if (statusError(status)) return fail(context, 0, QUIL_ERRTYPE_ATTR_VALUE, status);
      continue;
    }
    const int32_t locus = rowFieldId(info);
    if (isAttributePresent(*context->attributeList, locus)) {
      return fail(context, locus, QUIL_ERRTYPE_ATTR_PRESENT, QUIL_ERROR_BADDATA);
    }
    // A recognised attribute is decoded straight from its value SET, without an Extension wrapper
    // around it. An empty SET is refused, unlike in readRecord.
    status = readSetExt(stream, &length, LENGTH_NONZERO);
    if (statusOK(status) && stell(stream) + length != recordEnd) {
      status = sSetError(stream, QUIL_ERROR_BADDATA);
    }
    if (statusError(status)) return fail(context, locus, QUIL_ERRTYPE_ATTR_VALUE, status);
    // A request attribute carries no critical flag, so it is added as non-critical.
    status = readAttribute(stream, context->attributeList, info, length, false,
                           context->errorLocus, context->errorType);
    if (statusError(status)) return status;
  }
  return QUIL_STATUS_SPECIAL;
}

// Alternates between the two readers: readCertReqWrapper moves to the next extension request and
// readRecords takes in its extensions. A request set without any extension request is valid too.
int32_t readRequestAttributes(ReadContext* context, int32_t setEnd) noexcept {
  // Each round that goes on has used up at least one counted attribute. Sixteen extension requests
  // take sixteen rounds, and the seventeenth finds the end of the set or is refused by the count.
  for (int32_t count = 0; count < kMaxRequestAttributes + 1; count++) {
    int32_t extensionLength = 0;
    int32_t status = readCertReqWrapper(context, setEnd, &extensionLength);
    // Tested before the error check because it marks the normal end of the set.
    if (status == QUIL_STATUS_SPECIAL) return QUIL_OK;
    if (statusError(status)) return status;
    status = readRecords(context, stell(context->stream) + extensionLength);
    if (statusError(status)) return status;
  }
  return QUIL_ERROR_INTERNAL;
}

// The wrapper's header; *areaLength the content length that follows.
int32_t readWrapper(Stream* stream, int32_t type, int32_t attributeLength,
                    int32_t* areaLength) noexcept {
  int32_t length = 0;
  int32_t status = QUIL_OK;
  switch (type) {
    // The types that break out of the switch have an outer context tag here and share the SEQUENCE
    // read after it. For a certificate that is [3] followed by the SEQUENCE of extensions.
    case QUIL_CERTTYPE_CERTIFICATE:
    case QUIL_CERTTYPE_CERTCHAIN:
      status = readConstructedExt(stream, &length, 3, LENGTH_NONZERO);
      break;
    case QUIL_CERTTYPE_CRL:
      status = readConstructedExt(stream, &length, 0, LENGTH_NONZERO);
      break;
    case QUIL_CERTTYPE_OCSP_REQUEST:
      status = readConstructedExt(stream, &length, 2, LENGTH_NONZERO);
      break;
    case QUIL_CERTTYPE_OCSP_RESPONSE:
      status = readConstructedExt(stream, &length, 1, LENGTH_NONZERO);
      break;
    // These types have a [0] tag in place of the SET or SEQUENCE header, so the records follow it
    // directly and no second header is read.
    case QUIL_CERTTYPE_PKCS10_REQUEST:
    case QUIL_CERTTYPE_CMS_ATTRIBUTES:
    case QUIL_CERTTYPE_RTCS_RESPONSE:
      return readConstructedExt(stream, areaLength, 0, LENGTH_NONZERO);
    case QUIL_CERTTYPE_RTCS_REQUEST:
      return readSetExt(stream, areaLength, LENGTH_NONZERO);
    // No header is read for these types; the caller's attributeLength is taken as the length of
    // the records.
    case QUIL_CERTTYPE_CRMF_REQUEST:
    case QUIL_CERTTYPE_REVOCATION_REQUEST:
      *areaLength = attributeLength;
      return QUIL_OK;
    // Other types have no outer tag and start with the SEQUENCE itself.
    default:
      break;
  }
  if (statusError(status)) return status;
  return readSequenceExt(stream, areaLength, LENGTH_NONZERO);
}

}  // namespace

// Checks the arguments, reads the wrapper and passes its content to the record loop. Argument
// errors return with locus and type at 0, and records added before a later failure are not taken
// off the list here.
int32_t readAttributes(Stream* stream, AttrList* attributeList, int32_t type,
                       int32_t attributeLength, int32_t* errorLocus, int32_t* errorType) noexcept {
  if (stream == nullptr || attributeList == nullptr || errorLocus == nullptr ||
      errorType == nullptr || type < 0 || type > QUIL_CERTTYPE_LAST) {
    return QUIL_ERROR_INTERNAL;
  }
  *errorLocus = 0;
  *errorType = 0;
  // CMS attributes must be passed a length of 0, since their size comes from the encoding; every
  // other type needs a positive length.
  if ((type == QUIL_CERTTYPE_CMS_ATTRIBUTES) ? attributeLength != 0
                                             : (attributeLength < 1 || attributeLength > MAX_INTLENGTH)) {
    return QUIL_ERROR_INTERNAL;
  }
  // RTCS messages use the CMS attribute table and record form, although they must pass a length
  // like the certificate types.
  const bool cms = type == QUIL_CERTTYPE_CMS_ATTRIBUTES || type == QUIL_CERTTYPE_RTCS_REQUEST ||
                   type == QUIL_CERTTYPE_RTCS_RESPONSE;
  ReadContext context{stream, attributeList,
                      cms ? ATTRIBUTE_TABLE_CMS : ATTRIBUTE_TABLE_EXTENSIONS,
                      0, errorLocus, errorType, 0};
  int32_t status = getComplianceLevel(&context.complianceLevel);
  if (statusError(status)) return status;
  int32_t areaLength = 0;
  status = readWrapper(stream, type, attributeLength, &areaLength);
  if (statusOK(status) && (areaLength < kMinAreaLength || areaLength > MAX_INTLENGTH_SHORT)) {
    status = sSetError(stream, QUIL_ERROR_BADDATA);
  }
  if (statusError(status)) return fail(&context, 0, QUIL_ERRTYPE_ATTR_VALUE, status);
  // Taken after the wrapper has been read, so it is an absolute stream position that the loops can
  // compare with stell.
  const int32_t areaEnd = stell(stream) + areaLength;
  if (type == QUIL_CERTTYPE_PKCS10_REQUEST) return readRequestAttributes(&context, areaEnd);
  return readRecords(&context, areaEnd);
}

}  // namespace qv

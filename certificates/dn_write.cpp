// Writing a component list as a DER Name: the sizes of every RDN and AVA first, then the
// encoding, each value in the narrowest string type its characters allow.
#include "certificates/dn_internal.h"

namespace qv {

namespace {

struct DnEncodedSize {
  int32_t total;  // content of the Name's SEQUENCE
};

// A component whose next one starts a new RDN (the last one always does).
[[nodiscard]] bool endsRdn(const DnComponent* component) noexcept {
  return !dnHasFlag(component, DNFLAG_CONTINUED) || component->next.get() == nullptr;
}

// Sets stringType, asn1Tag and the AVA and RDN sizes of every component.
[[nodiscard]] int32_t preEncodeDN(DnComponent* head, DnEncodedSize* size) noexcept {
  size->total = 0;
  if (head == nullptr || head->prev.get() != nullptr) return QUIL_ERROR_INTERNAL;
  DnComponent* component = head;
  DnComponent* rdnStart = nullptr;
  int32_t total = 0;
  for (int32_t count = 0; component != nullptr; count++) {
    if (count >= MAX_DN_COMPONENTS || !sanityCheckDNComponent(component)) {
      return QUIL_ERROR_INTERNAL;
    }
    int32_t stringType = 0, asn1Tag = 0, encodedLength = 0;
    const int32_t status = getEncodedStringInfo(component, &stringType, &asn1Tag, &encodedLength);
    if (statusError(status)) return status;
    // T61String, not IA5String, for the types that have no IA5String form.
    if (asn1Tag == BER_STRING_IA5 && !component->typeInfo->ia5OK) asn1Tag = BER_STRING_T61;
    component->stringType = stringType;
    component->asn1Tag = asn1Tag;
    component->encodedAvaSize =
        sizeofShortObject(encodedLength) + sizeofDnOid(component->typeInfo->oid);
    component->encodedRdnSize = 0;
    if (rdnStart == nullptr) rdnStart = component;
    rdnStart->encodedRdnSize += sizeofShortObject(component->encodedAvaSize);
    if (rdnStart->encodedRdnSize > MAX_INTLENGTH_SHORT) return QUIL_ERROR_OVERFLOW;
    if (endsRdn(component)) {
      total += sizeofShortObject(rdnStart->encodedRdnSize);
      rdnStart = nullptr;
    }
    component = component->next.get();
  }
  size->total = total;
  return QUIL_OK;
}

}  // namespace

int32_t getEncodedStringInfo(const DnComponent* component, int32_t* stringType, int32_t* asn1Tag,
                             int32_t* encodedLength) noexcept {
  // What was read from an encoding keeps the reader's class: classifying the stored bytes again
  // would take 16-bit text for 8-bit text.
  if (dnHasFlag(component, DNFLAG_FROM_ENCODING)) {
    const int32_t length = component->valueLength;
    switch (component->stringType) {
      case ASNSTR_PRINTABLE:
        *stringType = ASNSTR_PRINTABLE;
        *asn1Tag = BER_STRING_PRINTABLE;
        *encodedLength = length;
        return QUIL_OK;
      case ASNSTR_IA5:
        *stringType = ASNSTR_IA5;
        *asn1Tag = BER_STRING_IA5;
        *encodedLength = length;
        return QUIL_OK;
      case ASNSTR_LATIN1:
        *stringType = ASNSTR_LATIN1;
        *asn1Tag = BER_STRING_T61;
        *encodedLength = length;
        return QUIL_OK;
      case ASNSTR_BMP:
        if ((length % 2) != 0) return QUIL_ERROR_INTERNAL;
        *stringType = ASNSTR_BMP;
        *asn1Tag = BER_STRING_BMP;
        *encodedLength = length;
        return QUIL_OK;
      default:
        break;
    }
  }
  return getAsn1StringInfo(component->value, component->valueLength, stringType, asn1Tag,
                           encodedLength, true);
}

int32_t sizeofDN(const DnList* dnList) noexcept {
  if (dnList == nullptr || !dnList->isValid()) return QUIL_ERROR_INTERNAL;
  DnComponent* head = dnList->get();
  if (head == nullptr) return sizeofObject(0);
  DnEncodedSize size{};
  const int32_t status = preEncodeDN(head, &size);
  if (statusError(status)) return status;
  return sizeofObject(size.total);
}

int32_t writeDN(Stream* stream, const DnList* dnList, int32_t tag) noexcept {
  if (stream == nullptr) return QUIL_ERROR_INTERNAL;
  if (dnList == nullptr || !dnList->isValid() || tag < TAG_DEFAULT || tag > MAX_CTAG_VALUE) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  DnComponent* head = dnList->get();
  if (head == nullptr) return writeConstructed(stream, 0, tag);
  DnEncodedSize size{};
  int32_t status = preEncodeDN(head, &size);
  if (statusError(status)) return sSetError(stream, status);

  status = writeConstructed(stream, size.total, tag);
  bool rdnStarts = true;
  DnComponent* component = head;
  for (int32_t count = 0; component != nullptr && statusOK(status); count++) {
    if (count >= MAX_DN_COMPONENTS) return sSetError(stream, QUIL_ERROR_INTERNAL);
    if (rdnStarts) {
      status = writeSet(stream, component->encodedRdnSize);
      if (statusError(status)) break;
    }
    uint8_t encoded[MAX_DN_VALUE_SIZE];
    int32_t encodedLength = 0;
    status = copyToAsn1String(encoded, MAX_DN_VALUE_SIZE, &encodedLength, component->value,
                              component->valueLength, component->stringType);
    if (statusError(status)) return sSetError(stream, status);
    status = writeSequence(stream, component->encodedAvaSize);
    if (statusOK(status)) {
      status = swrite(stream, component->typeInfo->oid, sizeofDnOid(component->typeInfo->oid));
    }
    if (statusOK(status)) {
      status = writeCharacterString(stream, encoded, encodedLength, component->asn1Tag);
    }
    rdnStarts = endsRdn(component);
    component = component->next.get();
  }
  return status;
}

}  // namespace qv

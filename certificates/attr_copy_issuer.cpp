// What an issuer passes on to the certificates it signs, and the small per-protocol copies of
// alternative names, nonces and revocation details.
#include "certificates/attr_list_internal.h"

namespace qv {

namespace {

// An attribute missing from the source counts as success, so callers can chain these calls and
// stop only on a real copy failure. The lookup passes false, so attributeId must name a whole
// attribute and not a field inside one.
int32_t copyIfPresent(AttrList* destList, AttrList srcList, int32_t attributeId,
                      int32_t copyMode) noexcept {
  const AttrList source = findAttribute(srcList, attributeId, false);
  if (source.get() == nullptr) return QUIL_OK;
  return copyAttribute(destList, source, copyMode);
}

// Absence is success here too. The list goes in by pointer because removing its first item changes
// the head. With listCursor left at nullptr, no cursor is moved off the items being freed.
int32_t deleteIfPresent(AttrList* list, int32_t attributeId,
                        AttrList* listCursor = nullptr) noexcept {
  const AttrList item = findAttribute(*list, attributeId, false);
  if (item.get() == nullptr) return QUIL_OK;
  return deleteAttribute(list, listCursor, item, nullptr);
}

// A CA subject's path length stays below the issuer's (RFC 5280 4.2.1.9).
int32_t applyPathLength(AttrList* subjectList, AttrList issuerList, int32_t* errorLocus,
                        int32_t* errorType) noexcept {
  const AttrList subjectCA = findAttributeField(*subjectList, QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, 0);
  const AttrList issuerPath =
      findAttributeField(issuerList, QUIL_ATTR_EXT_BASICCONSTRAINTS_PATHLENCONSTRAINT, 0);
  int32_t isCA = 0;
  // Without a CA flag in the subject or a path limit in the issuer there is nothing to enforce,
  // and the subject's list stays as it is.
  if (subjectCA.get() == nullptr || issuerPath.get() == nullptr) return QUIL_OK;
  int32_t issuerLength = 0;
  if (getAttributeDataValue(subjectCA, &isCA) < 0 ||
      getAttributeDataValue(issuerPath, &issuerLength) < 0) {
    *errorType = QUIL_ERRTYPE_ISSUERCONSTRAINT;
    return QUIL_ERROR_INTERNAL;
  }
  if (!isCA) return QUIL_OK;
  // An issuer limit of 0 leaves no room for a CA below it, so a CA subject is refused instead of
  // being given a length of -1.
  if (issuerLength < 1) {
    *errorLocus = QUIL_ATTR_EXT_BASICCONSTRAINTS_PATHLENCONSTRAINT;
    *errorType = QUIL_ERRTYPE_ISSUERCONSTRAINT;
    return QUIL_ERROR_INVALID;
  }
  const AttrList subjectPath =
      findAttributeField(*subjectList, QUIL_ATTR_EXT_BASICCONSTRAINTS_PATHLENCONSTRAINT, 0);
  if (subjectPath.get() != nullptr) {
    int32_t subjectLength = 0;
    if (getAttributeDataValue(subjectPath, &subjectLength) < 0) {
      *errorType = QUIL_ERRTYPE_ISSUERCONSTRAINT;
      return QUIL_ERROR_INTERNAL;
    }
    // This only tightens. Under an issuer limit of 2, a subject asking for 3 is cut to 1, while
    // one asking for 0 or 1 keeps its value.
    if (subjectLength >= issuerLength) subjectPath.get()->intValue = issuerLength - 1;
    return QUIL_OK;
  }
  int32_t locus = 0;
  int32_t type = 0;
  // A CA subject that states no limit gets one, for example 1 under an issuer limit of 2, with the
  // issuer item's flags. Local variables catch the error details so that a failure is reported as
  // an issuer constraint, whatever type the call itself set.
  const int32_t status = addAttributeField(
      subjectList, QUIL_ATTR_EXT_BASICCONSTRAINTS_PATHLENCONSTRAINT, 0, issuerLength - 1,
      issuerPath.get()->flags.value, &locus, &type);
  if (status < 0) {
    *errorLocus = locus;
    *errorType = QUIL_ERRTYPE_ISSUERCONSTRAINT;
  }
  return status;
}

}  // namespace

// The steps stop at the first failure and earlier ones are not undone, so destList may be partly
// changed after an error. The two error outputs are cleared only once the arguments pass, since
// they may be null before that.
int32_t copyIssuerAttributes(AttrList* destList, AttrList srcList, int32_t type,
                             int32_t* errorLocus, int32_t* errorType,
                             AttrList* listCursor) noexcept {
  if (destList == nullptr || !destList->isValid() || !sanityCheckAttribute(srcList) ||
      (listCursor != nullptr && !listCursor->isValid()) ||
      srcList.get() == nullptr || type < 1 || type > 16 || errorLocus == nullptr ||
      errorType == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  *errorLocus = 0;
  *errorType = 0;
  int32_t status = applyPathLength(destList, srcList, errorLocus, errorType);
  // Attribute certificates take the path length rule only; no identifiers or names are copied into
  // them.
  if (status < 0 || type == QUIL_CERTTYPE_ATTRIBUTE_CERT) return status;

  // An identifier left from an earlier signing attempt or the request would sit beside this
  // issuer's: the subject's authority key identifier must name this issuer alone.
  status = deleteIfPresent(destList, QUIL_ATTR_EXT_AUTHORITYKEYIDENTIFIER, listCursor);
  if (status < 0) return status;
  status = copyIfPresent(destList, srcList, QUIL_ATTR_EXT_SUBJECTALTNAME, COPY_SUBJECT_TO_ISSUER);
  if (status < 0) return status;
  status = copyIfPresent(destList, srcList, QUIL_ATTR_EXT_SUBJECTKEYIDENTIFIER,
                         COPY_SUBJECT_TO_ISSUER);
  if (status < 0) return status;
  // Authority information already in the subject's list wins over the issuer's. This is the last
  // step, so returning early skips nothing else.
  if (checkAttributePresent(*destList, QUIL_ATTR_EXT_AUTHORITYINFOACCESS)) return QUIL_OK;
  return copyIfPresent(destList, srcList, QUIL_ATTR_EXT_AUTHORITYINFOACCESS,
                       COPY_SUBJECT_TO_ISSUER);
}

int32_t copyCRMFRequestAttributes(AttrList* destList, AttrList srcList) noexcept {
  if (destList == nullptr || !sanityCheckAttribute(srcList) || srcList.get() == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  return copyIfPresent(destList, srcList, QUIL_ATTR_EXT_SUBJECTALTNAME, COPY_DIRECT);
}

namespace {

// The old nonce goes before the new one is copied, so the two never sit side by side. If the
// source has no nonce, destList ends up without one instead of keeping a stale value.
int32_t replaceNonce(AttrList* destList, AttrList srcList) noexcept {
  if (destList == nullptr || !destList->isValid() || !sanityCheckAttribute(srcList) ||
      srcList.get() == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t status = deleteIfPresent(destList, QUIL_ATTR_EXT_OCSP_NONCE);
  if (status < 0) return status;
  return copyIfPresent(destList, srcList, QUIL_ATTR_EXT_OCSP_NONCE, COPY_DIRECT);
}

}  // namespace

// An RTCS request's nonce travels in its signed attributes, never in this list, so this finds
// nothing there; kept for callers that pass extension lists.
int32_t copyRTCSRequestAttributes(AttrList* destList, AttrList srcList) noexcept {
  return replaceNonce(destList, srcList);
}

int32_t copyOCSPRequestAttributes(AttrList* destList, AttrList srcList) noexcept {
  return replaceNonce(destList, srcList);
}

// Both details are optional in the source. If copying the invalidity date fails, a reason code
// already copied stays in destList.
int32_t copyRevocationAttributes(AttrList* destList, AttrList srcList) noexcept {
  if (destList == nullptr || !sanityCheckAttribute(srcList) || srcList.get() == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t status = copyIfPresent(destList, srcList, QUIL_ATTR_EXT_REASONCODE, COPY_DIRECT);
  if (status < 0) return status;
  return copyIfPresent(destList, srcList, QUIL_ATTR_EXT_INVALIDITYDATE, COPY_DIRECT);
}

}  // namespace qv

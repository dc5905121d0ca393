// Checking a chain from the certificate its owner trusts down to the leaf, with RFC 5280's
// path-length count over the whole path.
#include <cstring>

#include "certificates/checks_internal.h"

namespace qv {
namespace {

// Markers recorded in the trace as the check proceeds. The verification at the end expects entry,
// anchor and exit once each and in that order, so a new path to success has to record the same
// three.
constexpr int32_t CFI_CHAIN_ENTRY = 8, CFI_CHAIN_ANCHOR = 12, CFI_CHAIN_EXIT = 26;
// The position value that selects the leaf. Slot s of a view matches position s - 1, so slot 0
// becomes -1 and slot 1 becomes member 0.
constexpr int32_t CHAIN_LEAF = -1;

// The certificates of a chain by position: [0] the leaf (the chain object itself), [1 + i] its
// member i; an anchor outside the chain goes in the slot after the last member.
struct ChainView {
  // One slot more than a chain can hold, for the anchor that comes from outside.
  CertificateInfo* cert[MAX_CHAINLENGTH + 1];
  int32_t handle[MAX_CHAINLENGTH + 1];
  // Tells which slots this code must release. Slot 0 stays false because the leaf is the caller's
  // own object, already held by it.
  bool acquired[MAX_CHAINLENGTH + 1];
  int32_t count;  // leaf and members
};

void releaseView(ChainView* view) noexcept {
  // Runs over the full array and not just count, because an outside anchor is held in the slot at
  // count.
  for (int32_t i = 0; i <= MAX_CHAINLENGTH; i++) {
    if (view->acquired[i]) (void)krnlReleaseObject(view->handle[i]);
    view->acquired[i] = false;
  }
}

int32_t acquireSlot(ChainView* view, int32_t slot, int32_t handle) noexcept {
  void* objectPtr = nullptr;
  const int32_t status =
      krnlAcquireObject(handle, OBJTYPE_CERTIFICATE, &objectPtr, QUIL_ERROR_SIGNATURE);
  if (statusError(status)) return status;
  // The slot is filled only after the acquire succeeds, so a failed one stays marked as not held
  // and releaseView passes over it.
  view->cert[slot] = static_cast<CertificateInfo*>(objectPtr);
  view->handle[slot] = handle;
  view->acquired[slot] = true;
  return QUIL_OK;
}

int32_t acquireView(CertificateInfo* chainInfo, const CertCertInfo* chainPart,
                    ChainView* view) noexcept {
  // Clears the acquired marks first; releaseView depends on them if a later member can't be
  // acquired.
  std::memset(view, 0, sizeof(ChainView));
  view->cert[0] = chainInfo;
  view->handle[0] = chainInfo->objectHandle;
  view->count = 1 + chainPart->chainEnd;
  for (int32_t i = 0; i < chainPart->chainEnd; i++) {
    const int32_t status = acquireSlot(view, 1 + i, chainPart->chain[i]);
    if (statusError(status)) {
      releaseView(view);
      return status;
    }
  }
  return QUIL_OK;
}

// The trust manager's answer for the certificate at a position; the chain's position points at
// it for the duration, as the trust manager reads the chain's current certificate.
int32_t trustOperation(CertificateInfo* chainInfo, CertCertInfo* chainPart, const ChainView& view,
                       int32_t slot, int32_t action, int32_t* issuerHandle) noexcept {
  const int32_t savedPosition = chainPart->chainPos;
  // The handle goes both ways: it names the certificate asked about and, for
  // MSG_TRUSTMGMT_GETISSUER, comes back as the trusted issuer. The copy keeps the view's own
  // handle from being overwritten.
  int32_t handle = view.handle[slot];
  chainPart->chainPos = (slot == 0) ? CHAIN_LEAF : slot - 1;
  const int32_t status = krnlSendMessage(chainInfo->ownerHandle,
                                         internalMessage(MSG_USER_TRUST_MGMT), &handle, action);
  // Restored whether or not the request succeeded, so searching the chain doesn't move the
  // position its owner has chosen.
  chainPart->chainPos = savedPosition;
  if (issuerHandle != nullptr) *issuerHandle = statusOK(status) ? handle : QUIL_UNUSED;
  return status;
}

// Compares the encoded subject and issuer names. It says nothing about who signed the certificate:
// a CA's key rollover certificate is self-issued without being self-signed.
[[nodiscard]] bool isSelfIssued(const CertificateInfo* certInfo) noexcept {
  return certInfo->subjectDnEncoding != nullptr && certInfo->issuerDnEncoding != nullptr &&
         certInfo->subjectDnEncodingLength == certInfo->issuerDnEncodingLength &&
         std::memcmp(certInfo->subjectDnEncoding, certInfo->issuerDnEncoding,
                     static_cast<size_t>(certInfo->subjectDnEncodingLength)) == 0;
}

// Selects the offending certificate and records the error on it as well as on the chain object.
// Slot 0 is the chain object itself, so it needs no separate record, and an anchor in the slot at
// count isn't a member of the chain.
void markFailure(CertificateInfo* chainInfo, CertCertInfo* chainPart, const ChainView& view,
                 int32_t slot, int32_t locus, int32_t type) noexcept {
  chainPart->chainPos = (slot == 0) ? CHAIN_LEAF : slot - 1;
  if (slot > 0 && slot < view.count) setCertError(view.cert[slot], locus, type, 0);
  (void)setCertError(chainInfo, locus, type, 0);
}

// Without a key object of its own the certificate yields QUIL_UNUSED, which goes to
// checkCertDetails as the issuer key.
[[nodiscard]] int32_t keyOf(const CertificateInfo* certInfo) noexcept {
  return certInfo->keyContext >= 2 ? certInfo->keyContext : QUIL_UNUSED;
}

// Looks for the lowest certificate with a trusted issuer, then checks path lengths, the anchor
// itself and each link from the anchor down to the leaf. Starting the search at the leaf gives the
// shortest path, so members above the anchor don't affect the result.
int32_t walkChain(CertificateInfo* chainInfo, CertCertInfo* chainPart, ChainView* view,
                  CfiTrace* trace) noexcept {
  // The leaf trusted in its own right needs nothing above it.
  if (statusOK(trustOperation(chainInfo, chainPart, *view, 0, MSG_TRUSTMGMT_CHECK, nullptr))) {
    cfiStep(trace, CFI_CHAIN_ANCHOR);
    return QUIL_OK;
  }
  int32_t anchorSlot = -1, trustedHandle = QUIL_UNUSED;
  for (int32_t slot = 0; slot < view->count && anchorSlot < 0; slot++) {
    if (statusError(trustOperation(chainInfo, chainPart, *view, slot, MSG_TRUSTMGMT_GETISSUER,
                                   &trustedHandle))) {
      continue;
    }
    if (slot + 1 < view->count) {
      int32_t memberHandle = view->handle[slot + 1];
      // The same certificate can exist as two objects, so a different handle isn't proof of a
      // different certificate; the comparison settles it.
      if (memberHandle == trustedHandle ||
          statusOK(krnlSendMessage(trustedHandle, internalMessage(MSG_COMPARE), &memberHandle,
                                   MSG_COMPARE_CERTOBJ))) {
        anchorSlot = slot + 1;
        break;
      }
    }
    // The trusted issuer isn't in the chain: it joins the view above the last one checked.
    const int32_t status = acquireSlot(view, view->count, trustedHandle);
    if (statusError(status)) return status;
    // Members above the certificate the anchor issued play no part in the path.
    view->cert[slot + 1] = view->cert[view->count];
    // For a leaf with members A and B where A's trusted issuer is outside, the anchor is acquired
    // in slot 3 and its pointer replaces B in slot 2, which gives the path leaf, A, anchor. The
    // handle and acquired mark of slot 2 still belong to B, so both objects are released properly.
    anchorSlot = slot + 1;
  }
  if (anchorSlot < 0) {
    const int32_t last = view->count - 1;
    // A chain ending in a self-signed root lacks just the trust in that root; one that ends
    // earlier lacks the next issuer's certificate. The two cases are reported with different
    // attributes.
    markFailure(chainInfo, chainPart, *view, last,
                certHasFlag(view->cert[last], CERTFLAG_SELF_SIGNED) ? QUIL_ATTR_CERT_TRUSTED_IMPLICIT
                                                                    : QUIL_ATTR_CERT_CERTIFICATE,
                QUIL_ERRTYPE_ATTR_ABSENT);
    return QUIL_ERROR_INVALID;
  }
  int32_t offender = 0;
  // Needs the whole path at once, so it runs here and not in the link checks, which see two
  // certificates at a time.
  if (statusError(checkChainPathLengths(view->cert, anchorSlot, &offender))) {
    markFailure(chainInfo, chainPart, *view, offender,
                QUIL_ATTR_EXT_BASICCONSTRAINTS_PATHLENCONSTRAINT, QUIL_ERRTYPE_ISSUERCONSTRAINT);
    return QUIL_ERROR_INVALID;
  }

  int32_t errorLocus = 0, errorType = 0;
  CertificateInfo* anchor = view->cert[anchorSlot];
  // The anchor has no issuer in the path, so it stands in as its own and is marked as the trust
  // anchor.
  int32_t status = checkCertDetails(anchor, anchor, keyOf(anchor), SIGFORMAT_X509, true, true,
                                    false, &errorLocus, &errorType);
  if (statusError(status)) {
    markFailure(chainInfo, chainPart, *view, anchorSlot, errorLocus, errorType);
    return status;
  }
  cfiStep(trace, CFI_CHAIN_ANCHOR);
  // Goes downward so that a certificate has passed its own check before its key is used to check
  // the one below it.
  for (int32_t slot = anchorSlot - 1, steps = 0; slot >= 0; slot--, steps++) {
    if (steps >= MAX_CHAINLENGTH + 1) return QUIL_ERROR_INTERNAL;
    CertificateInfo* issuer = view->cert[slot + 1];
    status = checkCertDetails(view->cert[slot], issuer, keyOf(issuer), SIGFORMAT_X509, false,
                              true, false, &errorLocus, &errorType);
    // An argument error here stems from the certificate or key in the chain and not from the
    // caller's arguments, so it is reported as a signature failure.
    if (isArgError(status)) status = QUIL_ERROR_SIGNATURE;
    if (statusError(status)) {
      markFailure(chainInfo, chainPart, *view, slot, errorLocus, errorType);
      return status;
    }
  }
  return QUIL_OK;
}

}  // namespace

// certs[0] is the leaf and topIndex the anchor. Each CA with a path length limits the number of
// CAs between it and the leaf. With the anchor at index 3 and a limit of 1, index 2 brings the
// count to 1 and index 1 to 2, so offender becomes 1. A limit of 0 allows the leaf alone below
// that CA.
int32_t checkChainPathLengths(CertificateInfo* const certs[], int32_t topIndex,
                              int32_t* offender) noexcept {
  if (certs == nullptr || offender == nullptr || topIndex < 0 || topIndex > MAX_CHAINLENGTH) {
    return QUIL_ERROR_INTERNAL;
  }
  *offender = -1;
  for (int32_t ca = topIndex; ca >= 1; ca--) {
    int32_t allowed = 0;
    // A CA without the path length field sets no limit, so it is passed over.
    if (!isCaCert(certs[ca]) ||
        !getFieldValue(certs[ca], QUIL_ATTR_EXT_BASICCONSTRAINTS_PATHLENCONSTRAINT, &allowed)) {
      continue;
    }
    int32_t intermediates = 0;
    // Stops at index 1, since RFC 5280 doesn't count the last certificate of the path, even if
    // that is itself a CA. Self-issued certificates are left out of the count by the same
    // standard.
    for (int32_t below = ca - 1; below >= 1; below--) {
      if (isSelfIssued(certs[below])) continue;
      if (++intermediates > allowed) {
        *offender = below;
        return QUIL_ERROR_INVALID;
      }
    }
  }
  return QUIL_OK;
}

int32_t checkCertChain(CertificateInfo* certInfo) noexcept {
  if (certInfo == nullptr || certInfo->type != QUIL_CERTTYPE_CERTCHAIN) return QUIL_ERROR_INTERNAL;
  CertCertInfo* chainPart = certCertInfo(certInfo);
  if (chainPart == nullptr || chainPart->chainEnd < 0 || chainPart->chainEnd > MAX_CHAIN_ENTRIES) {
    return QUIL_ERROR_INTERNAL;
  }
  if (certInfo->encodedObject == nullptr) return QUIL_ERROR_INTERNAL;  // an empty chain
  CfiTrace trace{0};
  cfiStep(&trace, CFI_CHAIN_ENTRY);
  ChainView view;
  int32_t status = acquireView(certInfo, chainPart, &view);
  if (statusError(status)) return status;
  // Put back on success only. After a failure the position that markFailure chose stays, so the
  // caller can see which certificate was at fault.
  const int32_t savedPosition = chainPart->chainPos;
  status = walkChain(certInfo, chainPart, &view, &trace);
  // Released before the status is looked at, so success and failure both give back the members and
  // the outside anchor.
  releaseView(&view);
  if (statusError(status)) return status;
  chainPart->chainPos = savedPosition;
  cfiStep(&trace, CFI_CHAIN_EXIT);
  // Success depends on the trace too: if the anchor step wasn't recorded, the comparison fails
  // even though the status so far is good.
  return cfiVerify(trace, cfiExpected(CFI_CHAIN_ENTRY, CFI_CHAIN_ANCHOR, CFI_CHAIN_EXIT));
}

}  // namespace qv

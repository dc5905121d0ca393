// The key load and generation hooks the three discrete-log capabilities share: a DlpKeyComponents
// record imported with its size and range rules, or the numbers already loaded, then the key check.
#include <span>

#include "contexts/dlp_internal.h"

namespace qv {

namespace {

// Loads or generates a key for DH, DSA and Elgamal in the context's components. A caller's record
// is imported number by number from tables of rules, p first, and then checked as a whole; with no
// record, the numbers already in place are checked. A failed record load empties the key again.
// Generation ends with a pairwise test chosen by algorithm.
constexpr int32_t MAX_COMPONENT_BITS = 8 * MAX_PKCSIZE;

// Says how one number is read from the record. Member pointers let importRow serve each component;
// the record's length fields count bits, while minBytes counts bytes.
struct ComponentRow {
  int32_t slot;
  int32_t DlpKeyComponents::*length;
  unsigned char (DlpKeyComponents::*value)[512];
  int32_t minBytes;
  bool boundByP;
};
constexpr ComponentRow kRowP = {DLP_P, &DlpKeyComponents::pLen, &DlpKeyComponents::p, 126, false};
constexpr ComponentRow kRowG = {DLP_G, &DlpKeyComponents::gLen, &DlpKeyComponents::g, 1, true};
constexpr ComponentRow kRowQ = {DLP_Q, &DlpKeyComponents::qLen, &DlpKeyComponents::q, 16, true};
constexpr ComponentRow kRowY = {DLP_Y, &DlpKeyComponents::yLen, &DlpKeyComponents::y,
                                DLP_MIN_PUBLIC_BYTES, true};
constexpr ComponentRow kRowX = {DLP_X, &DlpKeyComponents::xLen, &DlpKeyComponents::x, 16, true};

// DSA's order is p, q, g; DH and Elgamal p, g, q. A DH record may leave q, y and x out.
constexpr ComponentRow kDsaRows[] = {kRowP, kRowQ, kRowG, kRowY};
// p leads both lists because the rows marked boundByP are held against the p already imported. x
// is in neither: importRecord reads it last, and only for private keys.
constexpr ComponentRow kOtherRows[] = {kRowP, kRowG, kRowQ, kRowY};

[[nodiscard]] int32_t importRow(PkcInfo* pkc, const DlpKeyComponents* record,
                                const ComponentRow& row, bool optional) noexcept {
  const int32_t bits = record->*row.length;
  // Checking the range before rounding up also keeps bits + 7 from overflowing.
  if (bits < 0 || bits > MAX_COMPONENT_BITS) return QUIL_ARGERROR_STR1;
  if (bits == 0 && optional) return QUIL_OK;
  // Bits round up to whole bytes, so 161 bits are read as 21 bytes. Only p gets the key-size
  // check, and it has no other number as its bound.
  return importBignum(&pkc->components[row.slot], record->*row.value, (bits + 7) / 8,
                      row.minBytes, MAX_PKCSIZE, row.boundByP ? &pkc->components[DLP_P] : nullptr,
                      row.slot == DLP_P ? KEYSIZE_CHECK_PKC : KEYSIZE_CHECK_NONE);
}

[[nodiscard]] int32_t importRecord(ContextInfo* context, PkcInfo* pkc, int32_t algo,
                                   const DlpKeyComponents* record) noexcept {
  if (record->isPublicKey != 0 && record->isPublicKey != 1) return QUIL_ARGERROR_STR1;
  // Set before any number is read; if the import fails, clearKey takes the flag back.
  if (record->isPublicKey == 1) setContextFlag(context, CTXFLAG_PUBLIC_ONLY);
  const bool isDH = algo == QUIL_ALGO_DH;
  const std::span<const ComponentRow> rows =
      algo == QUIL_ALGO_DSA ? std::span<const ComponentRow>(kDsaRows) : kOtherRows;
  for (const ComponentRow& row : rows) {
    // DH may come as domain parameters alone; Elgamal from OpenPGP has no q.
    const bool optional = row.slot == DLP_Q ? algo != QUIL_ALGO_DSA : isDH && row.slot == DLP_Y;
    const int32_t status = importRow(pkc, record, row, optional);
    if (statusError(status)) return status;
  }
  // A public key ends here, so an x in its record is ignored.
  if (record->isPublicKey == 1) return QUIL_OK;
  return importRow(pkc, record, kRowX, isDH);
}

// Undoes a partial load, so that numbers from a refused record can't be used later. domainParams
// is only detached, because the context doesn't own the group.
void clearKey(ContextInfo* context, PkcInfo* pkc) noexcept {
  for (auto& number : pkc->components) BN_clear(&number);
  for (auto& montgomery : pkc->montgomery) BN_MONT_CTX_free(&montgomery);
  pkc->domainParams = nullptr;
  pkc->keySize = 0;
  pkc->checksum = 0;
  clearContextFlag(context, CTXFLAG_PUBLIC_ONLY | CTXFLAG_FROM_COMPONENTS);
}

[[nodiscard]] bool isDlpContext(const ContextInfo* context, int32_t* algo) noexcept {
  if (context == nullptr || context->ctxType != CTXTYPE_PKC || context->typeInfo == nullptr ||
      !contextFlagsValid(context)) {
    return false;
  }
  const CapabilityInfo* capability = contextCapability(context);
  if (capability == nullptr) return false;
  *algo = capability->algo;
  return *algo == QUIL_ALGO_DH || *algo == QUIL_ALGO_DSA || *algo == QUIL_ALGO_ELGAMAL;
}

// DH without q, and Elgamal from OpenPGP without q, are checked without the subgroup.
[[nodiscard]] bool keyHasNoQ(const PkcInfo* pkc, int32_t algo) noexcept {
  // A key attached to a domain group counts as having q even while its own component is zero,
  // since the group carries one.
  if (!BN_is_zero(&pkc->components[DLP_Q]) || pkc->domainParams != nullptr) return false;
  if (algo == QUIL_ALGO_DH) return true;
  if (algo != QUIL_ALGO_ELGAMAL) return false;
  return (pkc->flags.value & PKCINFO_FLAG_OPENPGPKEYID) != 0;
}

}  // namespace

// Accepts a full DlpKeyComponents record, or a null key with length 0 for numbers put in place
// beforehand, as dhPairwiseTest does. Any other combination is an internal error, and clearKey
// runs only for a failed record load.
int32_t dlpInitKey(ContextInfo* context, const void* key, int32_t keyLength) noexcept {
  int32_t algo = 0;
  if (!isDlpContext(context, &algo)) return QUIL_ERROR_INTERNAL;
  PkcInfo* pkc = pkcInfo(context);
  installDLValuesCodec(pkc);
  if (key == nullptr && keyLength == 0) {
    return initCheckDLPkey(context, keyHasNoQ(pkc, algo));
  }
  if (key == nullptr || keyLength != static_cast<int32_t>(sizeof(DlpKeyComponents))) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t status = importRecord(context, pkc, algo, static_cast<const DlpKeyComponents*>(key));
  if (statusOK(status)) {
    setContextFlag(context, CTXFLAG_FROM_COMPONENTS);
    // The structure is checked before initCheckDLPkey works on the numbers. keyHasNoQ has to wait
    // until the import is done, because it looks at the imported q.
    status = sanityCheckPKCInfo(pkc) ? initCheckDLPkey(context, keyHasNoQ(pkc, algo))
                                     : QUIL_ERROR_INTERNAL;
  }
  if (statusError(status)) clearKey(context, pkc);
  clearTempBignums(pkc);
  return status;
}

int32_t dlpGenerateKey(ContextInfo* context, int32_t keySizeBits) noexcept {
  int32_t algo = 0;
  if (!isDlpContext(context, &algo) || keySizeBits < DLP_MIN_KEYSIZE_BITS ||
      keySizeBits > DLP_MAX_KEYSIZE_BITS) {
    return QUIL_ERROR_INTERNAL;
  }
  installDLValuesCodec(pkcInfo(context));
  const int32_t status = generateDLPkey(context, keySizeBits);
  clearTempBignums(pkcInfo(context));
  // The caller supplied nothing but a size, which has passed its check, so an argument error from
  // inside generation is reported as a plain failure.
  if (isArgError(status)) return QUIL_ERROR_FAILED;
  if (statusError(status)) return status;
  bool passed = true;
  switch (algo) {
    case QUIL_ALGO_DH:
      passed = dhPairwiseTest(context);
      break;
    case QUIL_ALGO_DSA:
      passed = dsaPairwiseTest(context);
      break;
    default:
      // isDlpContext admits three algorithms, so this case is Elgamal. Its test runs only with
      // CTXFLAG_SIDECHANNEL set; without the flag the key counts as passed.
      passed = !hasContextFlag(context, CTXFLAG_SIDECHANNEL) || elgamalPairwiseTest(context, true);
      break;
  }
  return passed ? QUIL_OK : QUIL_ERROR_FAILED;
}

}  // namespace qv

// Object-less discrete-log contexts for the pairwise and self-tests, and the built-in test data:
// one 1024/160 key of our own shared by the three self-tests and the fixed DSA and Elgamal k.
#include <cstring>
#include <new>

#include "contexts/ctx_internal.h"
#include "contexts/dlp_internal.h"

namespace qv {

namespace {

// The five values of this key belong together: the key check wants g^q mod p == 1 and y == g^x mod
// p, so replacing one alone makes each self-test that loads the key fail.
constexpr char kTestP[] =
    "97276cdab1937ddfc2f8563fc2787c08579f610130b25f004bc8065b73046b94"
    "eeead708c7ae8c563728834650edac713392645ee508808c3954a99664a111a1"
    "78801f29fe3752a592f52533c6a2ee44a34ce33120a6944230faa1a4217b2e04"
    "d043950def89495841b4019fa03aea6c97b854feeb846507e129c6c1961b09d1";
constexpr char kTestQ[] = "db2c4572a8c3e7e43650eb7e7e77cca0947ed313";
constexpr char kTestG[] =
    "a03466ccced613b7c2468ac00374a5779c230b25eb086b961fe3ce3b2d00b550"
    "1ecb9f71870f7fc1278ae62d7ab8d760da18d0b14c535cfce9c6dc6b1a03dcb3"
    "88bc68bd152e5c1c3169569ebe2442cc2dca68f42556ceb6fe03cd58d1b558b8"
    "1de101a3d66ddd0e15cbeface8007f6ca01fb59b2f21a8bee60fe827401f44";
constexpr char kTestY[] =
    "854280cb011a6942244925340f14d85fd73a0da5fbfb25e8a47d86f8b3fc6c00"
    "84fd09888b0037ad204e8db9639eab928ad317e1aa6f4d470fd64ff3595822ea"
    "06b443cbe4f574cb120f1d15949dcd0ce2cb96dad263eeaa99d06b3fce962b4c"
    "1b2d961532934de6c09d28d7f5075e7e1c56810c4b570bc2c73a0b679ccca4e1";
constexpr char kTestX[] = "71bb37ec7f8a15688b91636b65de414d2529ecb5";
// A fixed k is for tests only. Two DSA signatures made with the same k under one key reveal x.
constexpr char kDsaK[] = "71082d16f247fe7d9c1340a1eec427e25b73cf42";
constexpr char kElgamalK[] =
    "19a81be95a72082c4c7def7d9eeedc322debaf2adb58257457450f41ed066d9b"
    "25aedc0b96e93bce3a0c62d027db1a6cc0f51d455f6f9b58892853839c36eb44"
    "690f3e6a2a87550b35bfae201113b6f5b8397e1976f5696d3b9669f155dfc1f6"
    "df359eb107da5e74268ea028c8191a2cbd56c0e2ad2dc58f5356bb83927e03bc";

struct TestKeyRow {
  int32_t slot;
  const char* hex;
  int32_t minBytes;
  bool boundByP;
};
// p has to stay first: loadDLPSelfTestKey imports the rows in order, and the others are bounded by
// the p already in its slot.
constexpr TestKeyRow kTestKeyRows[] = {
    {DLP_P, kTestP, 126, false}, {DLP_G, kTestG, 1, true},
    {DLP_Q, kTestQ, 16, true},   {DLP_Y, kTestY, DLP_MIN_PUBLIC_BYTES, true},
    {DLP_X, kTestX, 16, true},
};

// Decodes into a stack buffer and hands the bytes to importBignum with the given limits. Any
// import error becomes QUIL_ERROR_INTERNAL, because the data is built in and not the caller's.
[[nodiscard]] int32_t importHex(Bignum* target, const char* hex, int32_t minBytes,
                                const Bignum* bound, int32_t checkKind) noexcept {
  uint8_t bytes[MAX_PKCSIZE];
  int32_t length = 0;
  if (!decodeHex(hex, bytes, sizeof(bytes), &length)) return QUIL_ERROR_INTERNAL;
  const int32_t status =
      importBignum(target, bytes, length, minBytes, MAX_PKCSIZE, bound, checkKind);
  // The bytes may be those of x or k.
  std::memset(bytes, 0, sizeof(bytes));
  return statusError(status) ? QUIL_ERROR_INTERNAL : QUIL_OK;
}

}  // namespace

// On success the caller owns the heap storage and must release it with closeDlpStaticContext.
// After a failed allocation or bignum setup, pkc is null, so closing again does nothing.
int32_t openDlpStaticContext(DlpStaticContext* dlp, const CapabilityInfo* capability) noexcept {
  if (dlp == nullptr || capability == nullptr) return QUIL_ERROR_INTERNAL;
  std::memset(&dlp->context, 0, sizeof(ContextInfo));
  dlp->pkc = new (std::nothrow) PkcInfo;
  if (dlp->pkc == nullptr) return QUIL_ERROR_MEMORY;
  ContextInfo* context = &dlp->context;
  context->ctxType = CTXTYPE_PKC;
  setChecked(context->capabilityInfo, capability);
  context->flags.value = CTXFLAG_STATIC;
  // The flags are kept as a value and its complement, and both halves have to be written together.
  context->flags.complement = ~CTXFLAG_STATIC;
  context->typeInfo = dlp->pkc;
  context->deviceObject = -1;
  context->altDeviceObject = -1;
  const int32_t status = initContextBignums(dlp->pkc, FALSE_WORD);
  if (statusError(status)) {
    closeDlpStaticContext(dlp);
    return status;
  }
  installDLValuesCodec(dlp->pkc);
  return QUIL_OK;
}

void closeDlpStaticContext(DlpStaticContext* dlp) noexcept {
  if (dlp == nullptr || dlp->pkc == nullptr) return;
  // Has to come before the wipe, which would destroy the state this call works on.
  endContextBignums(dlp->pkc, FALSE_WORD);
  std::memset(static_cast<void*>(dlp->pkc), 0, sizeof(PkcInfo));
  delete dlp->pkc;
  // Makes a second close return at once, as happens when runDlpSelfTest closes a context whose
  // opening failed.
  dlp->pkc = nullptr;
  std::memset(&dlp->context, 0, sizeof(ContextInfo));
}

// Stops at the first number that fails to import, leaving the earlier ones in their slots for
// closeDlpStaticContext to clear. The key has no checksum until dlpInitKey has run.
int32_t loadDLPSelfTestKey(DlpStaticContext* dlp) noexcept {
  if (dlp == nullptr || dlp->pkc == nullptr) return QUIL_ERROR_INTERNAL;
  for (const TestKeyRow& row : kTestKeyRows) {
    const int32_t status =
        importHex(&dlp->pkc->components[row.slot], row.hex, row.minBytes,
                  row.boundByP ? &dlp->pkc->components[DLP_P] : nullptr,
                  row.slot == DLP_P ? KEYSIZE_CHECK_PKC : KEYSIZE_CHECK_NONE);
    if (statusError(status)) return status;
  }
  return QUIL_OK;
}

int32_t runDlpSelfTest(const CapabilityInfo* capability, bool sideChannel, DlpKeyTest test,
                       int32_t alterSlot) noexcept {
  // Zeroed so that pkc is null and the close at the end is harmless even if opening returns before
  // touching it.
  DlpStaticContext dlp{};
  int32_t status = openDlpStaticContext(&dlp, capability);
  if (statusOK(status)) status = loadDLPSelfTestKey(&dlp);
  if (statusOK(status)) {
    // Set before dlpInitKey so that the key check and the test both run with the flag in place.
    if (sideChannel) setContextFlag(&dlp.context, CTXFLAG_SIDECHANNEL);
    status = sanityCheckPKCInfo(dlp.pkc) ? dlpInitKey(&dlp.context, nullptr, 0)
                                         : QUIL_ERROR_INTERNAL;
    if (statusOK(status) && !test(&dlp.context)) status = QUIL_ERROR_FAILED;
  }
  if (statusOK(status) && alterSlot >= 0 && alterSlot < PKC_COMPONENT_COUNT) {
    // XOR with 0x11 flips bits 0 and 4, so the word is sure to differ. The checksum stored by
    // dlpInitKey must then report a mismatch, -1; any other answer fails the test. A negative slot
    // skips this step.
    dlp.pkc->components[alterSlot].words[0] ^= 0x11;
    if (checksumContextData(dlp.pkc, capability->algo, true) != -1) status = QUIL_ERROR_FAILED;
  }
  closeDlpStaticContext(&dlp);
  // Whatever went wrong, even a lack of memory, is reported as QUIL_ERROR_FAILED.
  return statusError(status) ? QUIL_ERROR_FAILED : QUIL_OK;
}

// Imported without an upper bound, so this k is not compared with q here; only its length is
// checked, at least 19 bytes.
int32_t getDSASelfTestK(Bignum* k) noexcept {
  return importHex(k, kDsaK, 19, nullptr, KEYSIZE_CHECK_NONE);
}

// This k is sized like p rather than q, hence the floor of 127 bytes.
int32_t getElgamalSelfTestK(Bignum* k) noexcept {
  return importHex(k, kElgamalK, 127, nullptr, KEYSIZE_CHECK_NONE);
}

}  // namespace qv

// The RSA self-test over a built-in 1024-bit key of our own (p > q, every check passes): key
// check and pairwise test, the blinded private operation twice (the second with renewed
// blinding values), and the checksum catching a changed modulus.
#include <cstring>
#include <new>

#include "contexts/ctx_internal.h"
#include "contexts/rsa_internal.h"

namespace qv {

namespace {

constexpr char kN[] =
    "a4b340d3c44224f583571b101168ce99bc6143c0fa4e967a3d95bfcc5084f846"
    "cdf58a96df49411cd5204dc5de0dcf2bcd6f0d3b922ade7e769ab1f416ab163d"
    "4dd3c8e578e7a0b0ab0f85f0206094139b13962d4c098a1e1a038f264be13f59"
    "bc8014304bcf2abc06767d08fefee75c6d61810fc968745c6d940caa2ef45669";

constexpr char kE[] =
    "010001";

constexpr char kD[] =
    "4aae7165d4e73d450a6234064c2e9f07fcf089bd7682ae1f0dcfda6175dd658b"
    "0d971a59a133e14f86a098437196076bd0425bd8b845b20fdc0df7453c062615"
    "b9a904b373964fc550305d2178585be5c3773d186299277dc813fe131aaf3cc3"
    "1c1f5ef6c6afb586a05eb59cc8e9fe8c6c6d1099f408a8017ade2afc14a8fad5";

constexpr char kP[] =
    "d9f38e8f199f105c0280b8285349e10934419586bdd7df2dfd56a2659f49365a"
    "61c48c9a8e515739a9555f34951c8c235d9b4648a947c147a97398934c9a60bb";

constexpr char kQ[] =
    "c173da66b3f78c8d57c3a905fe9288399b4416e590b46fc196998ed17753aede"
    "5a573aa7c19f516436adf4ec622d1117370fb1d4d7d42ac79f9cce745238552b";

constexpr char kU[] =
    "9b10ed665f8d182c959fca711b3832c5dff71666db0af65c4587cc31b7f4c539"
    "9f64d684b5c717e456e475a65ffd56659580014cf07a9a92e201ee36e86cf15e";

constexpr char kE1[] =
    "63a4700688462a6a865266df38c4cbf73346d09f9b677807448d390d90b71dfc"
    "503a55b5cb5ef0abd1f8cfdff053eed5b453eadc09585ecaee7384cbc2f7c945";

constexpr char kE2[] =
    "5c166727ae91af9174eec9ddf5a21140c2dd75bccfd664c0958d01844ab6462e"
    "c8786f8e7dc7f639ab21c1ce68a9a55214bededb3fe65a7aee4af9a83b9f5f43";

// n keeps its size floor; the other values are bounded by value, as in a component load.
struct SelfTestRow {
  int32_t slot;
  const char* hex;
  // Exact decoded length, two hex digits to a byte: kN's 256 digits must give 128, kE's 6 must
  // give 3. loadSelfTestKey refuses a row whose text decodes to any other length.
  int32_t bytes;
  int32_t minBytes;
  int32_t boundSlot;  // -1: none
  int32_t checkKind;
};
// Row order matters, since a bound is read from a component that an earlier row loaded: n comes
// before e, d, p and q, p before u and e1, and q before e2.
constexpr SelfTestRow kKeyRows[] = {
    {RSA_N, kN, 128, 128, -1, KEYSIZE_CHECK_PKC},    {RSA_E, kE, 3, 1, RSA_N, KEYSIZE_CHECK_NONE},
    {RSA_D, kD, 128, 1, RSA_N, KEYSIZE_CHECK_NONE},  {RSA_P, kP, 64, 1, RSA_N, KEYSIZE_CHECK_NONE},
    {RSA_Q, kQ, 64, 1, RSA_N, KEYSIZE_CHECK_NONE},   {RSA_U, kU, 64, 1, RSA_P, KEYSIZE_CHECK_NONE},
    {RSA_E1, kE1, 64, 1, RSA_P, KEYSIZE_CHECK_NONE}, {RSA_E2, kE2, 64, 1, RSA_Q, KEYSIZE_CHECK_NONE},
};

// Stops at the first row that fails and leaves the earlier components loaded; closing the context
// disposes of them.
[[nodiscard]] int32_t loadSelfTestKey(RsaStaticContext* rsa) noexcept {
  for (const SelfTestRow& row : kKeyRows) {
    uint8_t bytes[128];
    int32_t length = 0;
    if (!decodeHex(row.hex, bytes, sizeof(bytes), &length) || length != row.bytes) {
      return QUIL_ERROR_FAILED;
    }
    // Points at the component inside the context, not at the constant, so the bound is the value
    // as it was imported.
    const Bignum* bound = row.boundSlot < 0 ? nullptr : &rsa->pkc->components[row.boundSlot];
    const int32_t status = importBignum(&rsa->pkc->components[row.slot], bytes, length,
                                        row.minBytes, MAX_PKCSIZE, bound, row.checkKind);
    // Placed ahead of the status test so that it covers a failed import as well as a good one.
    std::memset(bytes, 0, sizeof(bytes));
    if (statusError(status)) return status;
  }
  return QUIL_OK;
}

// Public then private operation over a block with five marker bytes: they must come back.
[[nodiscard]] bool roundTrip(ContextInfo* context, const char* markers) noexcept {
  // Byte 0 stays zero and the markers take bytes 1 to 5, so the block, read as a big-endian
  // number, is below the modulus. RSA only gives a value back unchanged if it is smaller than n.
  uint8_t block[128] = {};
  std::memcpy(block + 1, markers, 5);
  uint8_t expected[128];
  // Copied first because both operations work in place on the block.
  std::memcpy(expected, block, sizeof(block));
  return statusOK(rsaPublicOperation(context, block, sizeof(block))) &&
         statusOK(rsaPrivateOperation(context, block, sizeof(block))) &&
         std::memcmp(block, expected, sizeof(block)) == 0;
}

[[nodiscard]] int32_t checkedKeyPasses(RsaStaticContext* rsa) noexcept {
  int32_t status = loadSelfTestKey(rsa);
  if (statusError(status)) return status;
  // A null key with length 0 makes the init function work on the components already in the
  // context, so the load has to come first. The pairwise test runs only if that init succeeded.
  if (statusError(getRSACapability()->initKeyFunction(&rsa->context, nullptr, 0)) ||
      !rsaPairwiseConsistencyTest(&rsa->context)) {
    return QUIL_ERROR_FAILED;
  }
  return QUIL_OK;
}

// Needs a context of its own, as its last step leaves the modulus altered.
[[nodiscard]] int32_t blindedOperationsPass(RsaStaticContext* rsa) noexcept {
  int32_t status = loadSelfTestKey(rsa);
  if (statusError(status)) return status;
  // Set before the key is initialised, so that the init call sees the flag as well as the
  // operations after it.
  setContextFlag(&rsa->context, CTXFLAG_SIDECHANNEL);
  // Both trips share one context, so the second runs on the state that the first left behind.
  if (statusError(getRSACapability()->initKeyFunction(&rsa->context, nullptr, 0)) ||
      !roundTrip(&rsa->context, "abcde") || !roundTrip(&rsa->context, "fghij")) {
    return QUIL_ERROR_FAILED;
  }
  // A changed modulus bit must be caught.
  rsa->pkc->components[RSA_N].words[0] ^= 2;
  // The sense is inverted here: -1, the checksum's failure answer, is the wanted result, and any
  // other value fails the self-test.
  const bool caught = checksumContextData(rsa->pkc, QUIL_ALGO_RSA, true) == -1;
  return caught ? QUIL_OK : QUIL_ERROR_FAILED;
}

}  // namespace

// On success the caller owns the allocated PkcInfo and must hand the context to
// closeRsaStaticContext. On failure nothing is left to release.
int32_t openRsaStaticContext(RsaStaticContext* rsa) noexcept {
  if (rsa == nullptr) return QUIL_ERROR_INTERNAL;
  std::memset(&rsa->context, 0, sizeof(ContextInfo));
  rsa->pkc = new (std::nothrow) PkcInfo;
  if (rsa->pkc == nullptr) return QUIL_ERROR_MEMORY;
  ContextInfo* context = &rsa->context;
  context->ctxType = CTXTYPE_PKC;
  setChecked(context->capabilityInfo, getRSACapability());
  // The flags are held as a value and its bitwise complement. The zeroed context doesn't satisfy
  // that (0 and 0), so both words are written.
  context->flags.value = CTXFLAG_STATIC;
  context->flags.complement = ~CTXFLAG_STATIC;
  context->typeInfo = rsa->pkc;
  context->deviceObject = -1;
  context->altDeviceObject = -1;
  // FALSE_WORD asks for the bignums of a key that isn't an elliptic-curve one.
  const int32_t status = initContextBignums(rsa->pkc, FALSE_WORD);
  if (statusError(status)) closeRsaStaticContext(rsa);
  return status;
}

// May be called after a failed open or a second time: the null pkc makes it return at once.
void closeRsaStaticContext(RsaStaticContext* rsa) noexcept {
  if (rsa == nullptr || rsa->pkc == nullptr) return;
  // The order is fixed: the bignums are ended while their structure is intact, then the memory is
  // cleared, then it is freed.
  endContextBignums(rsa->pkc, FALSE_WORD);
  std::memset(static_cast<void*>(rsa->pkc), 0, sizeof(PkcInfo));
  delete rsa->pkc;
  rsa->pkc = nullptr;
  // Also removes typeInfo, which still points at the freed PkcInfo.
  std::memset(&rsa->context, 0, sizeof(ContextInfo));
}

int32_t rsaSelfTest() noexcept {
  using Step = int32_t (*)(RsaStaticContext*);
  constexpr Step kSteps[] = {checkedKeyPasses, blindedOperationsPass};
  // Each step gets a newly opened context, so nothing one step does to the key reaches the next.
  for (const Step step : kSteps) {
    RsaStaticContext rsa{};
    int32_t status = openRsaStaticContext(&rsa);
    if (statusOK(status)) status = step(&rsa);
    // Runs whether the open or the step failed or not, so no path leaks the key.
    closeRsaStaticContext(&rsa);
    if (statusError(status)) return QUIL_ERROR_FAILED;
  }
  return QUIL_OK;
}

}  // namespace qv

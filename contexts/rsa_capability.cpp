// The RSA capability: raw public and private operations on key-size blocks, the component-record
// key load, the generation hook and the pairwise test. Padding is the mechanisms' job.
#include <cstring>

#include "contexts/ctx_internal.h"
#include "contexts/rsa_internal.h"

namespace qv {

namespace {

constexpr int32_t PUBLIC_INPUT_MIN_BYTES = 118;
constexpr int32_t PRIVATE_INPUT_MIN_BYTES = 36;
// This is PRIVATE_INPUT_MIN_BYTES in bits, 36 * 8.
constexpr int32_t PRIVATE_INPUT_EXACT_BITS = 288;
// The smallest bit count that fills 118 bytes, 8 * 117 + 1, which matches the floor for public
// input.
constexpr int32_t PRIVATE_INPUT_MIN_FULL_BITS = 937;
constexpr int32_t MAX_LEADING_ZEROS = 16;
constexpr int32_t MAX_COMPONENT_BITS = 8 * MAX_PKCSIZE;

[[nodiscard]] bool isRsaContext(const ContextInfo* context) noexcept {
  return context != nullptr && context->ctxType == CTXTYPE_PKC && context->typeInfo != nullptr &&
         contextFlagsValid(context);
}

// The result into the whole block, leading zeros written out.
[[nodiscard]] int32_t writeBlock(uint8_t* block, int32_t length, const Bignum* result) noexcept {
  uint8_t value[MAX_PKCSIZE];
  int32_t valueLength = 0;
  int32_t status = exportBignum(value, sizeof(value), &valueLength, result);
  // For a 256-byte block, a 254-byte result gets two leading zeros, while one of 239 bytes would
  // need 17 and is refused as bad data.
  if (statusOK(status) && (valueLength > length || length - valueLength > MAX_LEADING_ZEROS)) {
    status = QUIL_ERROR_BADDATA;
  }
  if (statusOK(status)) {
    // The caller's block is first written here, after export and length check have succeeded, so a
    // failure up to this point leaves the input in place.
    std::memset(block, 0, static_cast<size_t>(length - valueLength));
    std::memcpy(block + (length - valueLength), value, static_cast<size_t>(valueLength));
  }
  std::memset(value, 0, sizeof(value));
  return status;
}

[[nodiscard]] int32_t rsaCrypt(ContextInfo* context, void* buffer, int32_t length,
                               bool isPrivate) noexcept {
  if (!isRsaContext(context) || buffer == nullptr) return QUIL_ERROR_INTERNAL;
  PkcInfo* pkc = pkcInfo(context);
  // The block must be exactly the key size in bytes. An empty record has keySize 0, which would
  // match length 0, so the check for length < 1 is what turns it away.
  if (length != (pkc->keySize + 7) / 8 || length < 1 || length > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  auto* block = static_cast<uint8_t*>(buffer);
  Bignum* x = &pkc->temporaries[0];
  int32_t status = importBignum(x, block, length,
                                isPrivate ? PRIVATE_INPUT_MIN_BYTES : PUBLIC_INPUT_MIN_BYTES,
                                MAX_PKCSIZE, &pkc->components[RSA_N], KEYSIZE_CHECK_NONE);
  if (statusOK(status) && isPrivate) {
    const int32_t bits = BN_num_bits(x);
    // importBignum can only set a byte floor, so the finer rule follows here: exactly 288 bits, or
    // at least 937. A 36-byte block whose top bit is clear has 287 bits or fewer and is refused.
    if (bits != PRIVATE_INPUT_EXACT_BITS && bits < PRIVATE_INPUT_MIN_FULL_BITS) {
      status = QUIL_ERROR_BADDATA;
    }
  }
  if (statusOK(status)) {
    if (isPrivate) {
      status = rsaPrivateCRT(pkc, x, hasContextFlag(context, CTXFLAG_SIDECHANNEL));
    } else {
      status = rsaPublicPower(pkc, x);
    }
  }
  if (statusOK(status)) status = writeBlock(block, length, x);
  // Both work numbers are cleared on success and failure alike, since x holds the input or the
  // result.
  BN_clear(x);
  BN_clear(&pkc->temporaries[1]);
  // The record is checked again after the operation, so damage found then turns even a finished
  // result into an error.
  if (statusOK(status) && !sanityCheckPKCInfo(pkc)) status = QUIL_ERROR_INTERNAL;
  return status;
}

// Ties a component slot to the matching fields of the key record through member pointers, so one
// import routine serves all private values. The length field counts bits while the value is a byte
// array.
struct ComponentRow {
  int32_t slot;
  int32_t RsaKeyComponents::*length;
  unsigned char (RsaKeyComponents::*value)[512];
  int32_t boundSlot;  // -1: none
  bool optional;
};
// n and e keep their floors; the private values are bounded by value (1 < d < n, 1 < p, q < n,
// 1 < u, e1 < p, 1 < e2 < q) so that a valid key whose d or CRT value happens to be short loads.
constexpr ComponentRow kPrivateRows[] = {
    {RSA_D, &RsaKeyComponents::dLen, &RsaKeyComponents::d, RSA_N, true},
    {RSA_P, &RsaKeyComponents::pLen, &RsaKeyComponents::p, RSA_N, false},
    {RSA_Q, &RsaKeyComponents::qLen, &RsaKeyComponents::q, RSA_N, false},
    {RSA_U, &RsaKeyComponents::uLen, &RsaKeyComponents::u, RSA_P, true},
    {RSA_E1, &RsaKeyComponents::e1Len, &RsaKeyComponents::e1, RSA_P, true},
    {RSA_E2, &RsaKeyComponents::e2Len, &RsaKeyComponents::e2, RSA_Q, true},
};

[[nodiscard]] int32_t importComponent(PkcInfo* pkc, const RsaKeyComponents* record,
                                      const ComponentRow& row) noexcept {
  const int32_t bits = record->*row.length;
  if (bits < 0 || bits > MAX_COMPONENT_BITS) return QUIL_ARGERROR_STR1;
  // An absent optional value leaves its slot as it was and does not fail the load; initCheckRSAkey
  // then works with what is there.
  if (bits == 0 && row.optional) return QUIL_OK;
  return importBignum(&pkc->components[row.slot], record->*row.value, (bits + 7) / 8, 1,
                      MAX_PKCSIZE, &pkc->components[row.boundSlot], KEYSIZE_CHECK_NONE);
}

[[nodiscard]] int32_t importRecord(ContextInfo* context, PkcInfo* pkc,
                                   const RsaKeyComponents* record) noexcept {
  if (record->isPublicKey != 0 && record->isPublicKey != 1) return QUIL_ARGERROR_STR1;
  // The flag goes on before any number has been accepted; loadComponents takes it off again when
  // the load fails.
  if (record->isPublicKey == 1) setContextFlag(context, CTXFLAG_PUBLIC_ONLY);
  if (record->nLen < 0 || record->nLen > MAX_COMPONENT_BITS || record->eLen < 0 ||
      record->eLen > MAX_COMPONENT_BITS) {
    return QUIL_ARGERROR_STR1;
  }
  // The modulus has to come first, because it is handed to the imports of e, d, p and q as their
  // bound.
  int32_t status = importBignum(&pkc->components[RSA_N], record->n, (record->nLen + 7) / 8, 126,
                                MAX_PKCSIZE, nullptr, KEYSIZE_CHECK_PKC);
  if (statusOK(status)) {
    status = importBignum(&pkc->components[RSA_E], record->e, (record->eLen + 7) / 8, 1, 4,
                          &pkc->components[RSA_N], KEYSIZE_CHECK_NONE);
  }
  // For a public record the private fields are not read at all.
  if (statusError(status) || record->isPublicKey == 1) return status;
  // The order of the rows matters: p must be in place before u and e1, and q before e2, as they
  // serve as bounds for those values.
  for (const ComponentRow& row : kPrivateRows) {
    status = importComponent(pkc, record, row);
    if (statusError(status)) return status;
  }
  return QUIL_OK;
}

[[nodiscard]] int32_t loadComponents(ContextInfo* context,
                                     const RsaKeyComponents* record) noexcept {
  PkcInfo* pkc = pkcInfo(context);
  int32_t status = importRecord(context, pkc, record);
  if (statusOK(status)) {
    setContextFlag(context, CTXFLAG_FROM_COMPONENTS);
    // The record's structure is checked before initCheckRSAkey calculates with it.
    status = sanityCheckPKCInfo(pkc) ? initCheckRSAkey(context) : QUIL_ERROR_INTERNAL;
  }
  if (statusError(status)) {
    // A refused key leaves nothing behind.
    for (auto& number : pkc->components) BN_clear(&number);
    for (auto& montgomery : pkc->montgomery) BN_MONT_CTX_free(&montgomery);
    BN_clear(&pkc->blind);
    BN_clear(&pkc->unblind);
    // With keySize back at 0, rsaCrypt refuses any block, so the context cannot be used until a
    // key is loaded.
    pkc->keySize = 0;
    pkc->checksum = 0;
    clearContextFlag(context, CTXFLAG_PUBLIC_ONLY | CTXFLAG_FROM_COMPONENTS);
  }
  // Runs after success too, as the key check leaves intermediate values in the temporaries.
  clearTempBignums(pkc);
  return status;
}

int32_t rsaInitKey(ContextInfo* context, const void* key, int32_t keyLength) noexcept {
  if (!isRsaContext(context)) return QUIL_ERROR_INTERNAL;
  // No key data means that the components already sit in the context, and they only need checking
  // and completing.
  if (key == nullptr && keyLength == 0) return initCheckRSAkey(context);
  // The key is read as an RsaKeyComponents record, so its length must be exactly that of the
  // structure.
  if (key == nullptr || keyLength != static_cast<int32_t>(sizeof(RsaKeyComponents))) {
    return QUIL_ERROR_INTERNAL;
  }
  return loadComponents(context, static_cast<const RsaKeyComponents*>(key));
}

int32_t rsaGenerateKey(ContextInfo* context, int32_t keySizeBits) noexcept {
  if (!isRsaContext(context) || keySizeBits < RSA_MIN_KEYSIZE_BITS ||
      keySizeBits > MAX_PKCSIZE_BITS) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t status = generateRSAkey(context, keySizeBits);
  // Done before the status is looked at, so that a failed generation leaves no work values behind
  // either.
  clearTempBignums(pkcInfo(context));
  // Argument error codes from the generator become a general failure; other errors are passed on
  // unchanged.
  if (isArgError(status)) return QUIL_ERROR_FAILED;
  if (statusError(status)) return status;
  // The pairwise test runs only for contexts with the side-channel flag; there, a key that fails
  // its own round trip is reported as a failed generation.
  if (hasContextFlag(context, CTXFLAG_SIDECHANNEL) && !rsaPairwiseConsistencyTest(context)) {
    return QUIL_ERROR_FAILED;
  }
  return QUIL_OK;
}

constexpr CapabilityInfo makeRsaCapability() noexcept {
  CapabilityInfo info{};
  info.algo = QUIL_ALGO_RSA;
  info.blockSize = 0;
  info.algoName = "RSA";
  info.algoNameLen = 3;
  // The sizes are in bytes: 126 bytes is 1008 bits, the same floor that importRecord sets for n.
  info.minKeySize = 126;
  info.keySize = 192;
  info.maxKeySize = 512;
  info.selfTestFunction = rsaSelfTest;
  info.getInfoFunction = getDefaultInfo;
  info.initKeyFunction = rsaInitKey;
  info.generateKeyFunction = rsaGenerateKey;
  // Encrypting and signature checking are the same public power, and decrypting and signing the
  // same private one, so two functions fill four entries.
  info.encryptFunction = rsaPublicOperation;
  info.sigCheckFunction = rsaPublicOperation;
  info.decryptFunction = rsaPrivateOperation;
  info.signFunction = rsaPrivateOperation;
  return info;
}
constexpr CapabilityInfo kRsaCapability = makeRsaCapability();

}  // namespace

int32_t rsaPublicOperation(ContextInfo* context, void* buffer, int32_t length) noexcept {
  return rsaCrypt(context, buffer, length, false);
}

int32_t rsaPrivateOperation(ContextInfo* context, void* buffer, int32_t length) noexcept {
  return rsaCrypt(context, buffer, length, true);
}

// Runs a known block through the public and then the private operation in the same buffer and
// expects it back, which shows that both halves of the key belong together.
bool rsaPairwiseConsistencyTest(ContextInfo* context) noexcept {
  if (!isRsaContext(context)) return false;
  const int32_t length = (pkcInfo(context)->keySize + 7) / 8;
  if (length < 126 || length > MAX_PKCSIZE) return false;
  uint8_t block[MAX_PKCSIZE] = {};
  // The zero first byte keeps the value below a modulus that fills the block. At the minimum of
  // 126 bytes the value still has 125 bytes, above the 118 that public input needs.
  std::memcpy(block + 1, "abcde", 5);
  bool ok = statusOK(rsaPublicOperation(context, block, length)) &&
            statusOK(rsaPrivateOperation(context, block, length));
  // The ten bytes not listed are zero, so the comparison covers the leading zero, the text and the
  // start of the zero filling.
  static constexpr uint8_t kExpected[16] = {0, 'a', 'b', 'c', 'd', 'e'};
  ok = ok && std::memcmp(block, kExpected, sizeof(kExpected)) == 0;
  std::memset(block, 0, sizeof(block));
  return ok;
}

// The table is a compile-time constant with static lifetime; callers share it and must not free
// it.
const CapabilityInfo* getRSACapability() noexcept { return &kRsaCapability; }

}  // namespace qv

// The identifiers of a public key: the key ID (SHA-1 of the SubjectPublicKeyInfo), the PGP 2 key
// ID (the low 64 bits of an RSA n) and the OpenPGP key ID (from the version 4 key-packet body).
#include <cstdlib>
#include <cstring>

#include "contexts/key_read_internal.h"

namespace qv {

namespace {

// Serialises a public key, hashes the bytes and stores the resulting identifiers in the context's
// PkcInfo. calculateKeyID writes the key through the context's own write function; when an encoded
// key is held it hands over to calculateKeyIDFromEncoded, which hashes those bytes as they are.
// For the PGP identifiers that path decodes the bytes into a temporary context and runs
// calculateKeyID on it, then copies the results back. updateOpenPgpKeyID is for use after the
// creation time has changed, and initKeyID installs calculateKeyID as the context's hook.
constexpr int32_t KEYID_BUFFER_SIZE = 2098;  // a 4096-bit key in every format
constexpr int32_t MIN_ENCODED_KEY = 16;
constexpr int32_t MIN_ENCODED_PKC_KEY = 126;
constexpr int32_t MIN_ENCODED_ECC_KEY = 61;

// Writes the key in a format into buffer; the length written.
[[nodiscard]] int32_t writeKeyInto(const ContextInfo* context, WriteKeyFunction write,
                                   int32_t format, uint8_t* buffer, int32_t* length) noexcept {
  Stream stream;
  // The stream is told the full KEYID_BUFFER_SIZE whatever the caller passes, so buffer must be at
  // least that large.
  sMemOpen(&stream, buffer, KEYID_BUFFER_SIZE);
  int32_t status = QUIL_OK;
  const PkcInfo* pkc = pkcInfo(context);
  // A DH, DSA or Elgamal key whose q is zero, or which uses shared domain parameters, takes
  // writeDlpKeyIDInfo for the X.509 form. The PGP form still goes through the context's write
  // function.
  const bool noQ = isDlpAlgo(pkcContextAlgo(context)) &&
                   (BN_is_zero(&pkc->components[DLP_Q]) || pkc->domainParams != nullptr);
  if (format == KEYFORMAT_X509 && noQ) {
    status = writeDlpKeyIDInfo(&stream, context);
  } else {
    status = write(&stream, context, format, KEYWRITE_PUBLIC_TAG, KEYWRITE_PUBLIC_TAG_LENGTH);
  }
  *length = statusOK(status) ? stell(&stream) : 0;
  (void)sMemDisconnect(&stream);
  return status;
}

// Accepts 16 to MAX_INTLENGTH_SHORT bytes and leaves the stored key ID untouched when it refuses.
[[nodiscard]] int32_t setKeyIDOfEncoding(PkcInfo* pkc, const void* data, int32_t length) noexcept {
  if (data == nullptr || length < MIN_ENCODED_KEY || length > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  shaHashBufferAtomic(pkc->keyID, KEYID_SIZE, data, length);
  return QUIL_OK;
}

// Overwrites buffer with the PGP form, so whatever encoding the caller had there must already have
// been hashed. The creation time in PkcInfo has to be set first, because updateOpenPgpKeyID relies
// on the result changing with it.
[[nodiscard]] int32_t setOpenPgpKeyID(const ContextInfo* context, WriteKeyFunction write,
                                      uint8_t* buffer) noexcept {
  int32_t length = 0;
  const int32_t status = writeKeyInto(context, write, KEYFORMAT_PGP, buffer, &length);
  if (statusError(status)) return status;
  return setOpenPgpKeyIDOfBody(pkcInfo(context), buffer, length);
}

[[nodiscard]] bool hasPgpForm(int32_t algo) noexcept {
  return algo == QUIL_ALGO_RSA || algo == QUIL_ALGO_DSA || algo == QUIL_ALGO_ELGAMAL;
}

[[nodiscard]] const CapabilityInfo* builtInCapability(int32_t algo) noexcept {
  switch (algo) {
    case QUIL_ALGO_RSA:
      return getRSACapability();
    case QUIL_ALGO_DSA:
      return getDSACapability();
    case QUIL_ALGO_ELGAMAL:
      return getElgamalCapability();
    case QUIL_ALGO_DH:
      return getDHCapability();
    default:
      return nullptr;  // no elliptic-curve capability exists
  }
}

// Storage for an object-less context that reads a device-held key.
struct ScratchContext {
  ContextInfo context{};
  void* storage = nullptr;
  ~ScratchContext() {
    // Null storage means the context was never initialised, so there is nothing to destroy.
    if (storage == nullptr) return;
    // The context's PkcInfo lives in storage, so the context has to be destroyed before that
    // memory is released.
    staticDestroyContext(&context);
    std::memset(storage, 0, sizeof(PkcInfo));
    std::free(storage);
  }
};

// Early returns do no cleanup here: the caller's ScratchContext destructor releases whatever had
// been set up by then.
[[nodiscard]] int32_t readScratchKey(ScratchContext* scratch, const CapabilityInfo* capability,
                                     const void* data, int32_t length) noexcept {
  scratch->storage = std::calloc(1, sizeof(PkcInfo));
  if (scratch->storage == nullptr) return QUIL_ERROR_MEMORY;
  int32_t status = staticInitContext(&scratch->context, CTXTYPE_PKC, capability, scratch->storage,
                                     static_cast<int32_t>(sizeof(PkcInfo)), nullptr);
  if (statusError(status)) return status;
  const ReadKeyFunction read = checkedGet(pkcInfo(&scratch->context)->readPublicKeyFunction);
  if (read == nullptr || capability->initKeyFunction == nullptr) return QUIL_ERROR_INTERNAL;
  Stream stream;
  sMemConnect(&stream, data, length);
  status = read(&stream, &scratch->context, KEYFORMAT_X509, FALSE_WORD);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  setContextFlag(&scratch->context, CTXFLAG_PUBLIC_ONLY);
  // No key record is passed, since read has already put the numbers into the context.
  status = capability->initKeyFunction(&scratch->context, nullptr, 0);
  // The arguments are fixed here, so an argument error can only come from the numbers that were
  // decoded; it is reported as bad data instead of as a caller's mistake.
  if (isArgError(status)) return QUIL_ERROR_BADDATA;
  if (statusError(status)) return status;
  // Fills the scratch context's PGP identifiers, which calculateKeyIDFromEncoded then copies out.
  return calculateKeyID(&scratch->context);
}

}  // namespace

int32_t calculateKeyID(ContextInfo* context) noexcept {
  const int32_t algo = pkcContextAlgo(context);
  if (algo == 0) return QUIL_ERROR_INTERNAL;
  PkcInfo* pkc = pkcInfo(context);
  const WriteKeyFunction write = checkedGet(pkc->writePublicKeyFunction);
  if (write == nullptr) return QUIL_ERROR_INTERNAL;
  // The held encoding is hashed directly, because writing the key again might not give the same
  // bytes. The write function is still required above, even though this path does not call it on
  // this context.
  if (pkc->encodedKey != nullptr) return calculateKeyIDFromEncoded(context, algo);
  uint8_t buffer[KEYID_BUFFER_SIZE];
  int32_t length = 0;
  int32_t status = writeKeyInto(context, write, KEYFORMAT_X509, buffer, &length);
  if (statusOK(status)) status = setKeyIDOfEncoding(pkc, buffer, length);
  // A failure of lowKeyIDBytes does not fail the call: the PGP 2 flag just stays unset, and that
  // flag is what marks pgp2KeyID as usable.
  if (statusOK(status) && algo == QUIL_ALGO_RSA &&
      statusOK(lowKeyIDBytes(&pkc->components[RSA_N], pkc->pgp2KeyID))) {
    addPkcFlags(pkc, PKCINFO_FLAG_PGPKEYID);
  }
  // An ID taken from OpenPGP data stays; DH has no OpenPGP form.
  if (statusOK(status) && !(pkc->flags.value & PKCINFO_FLAG_OPENPGPKEYID) && hasPgpForm(algo)) {
    // Reuses buffer, which is possible only because the X.509 form was hashed above.
    status = setOpenPgpKeyID(context, write, buffer);
  }
  std::memset(buffer, 0, sizeof(buffer));
  return status;
}

int32_t calculateKeyIDFromEncoded(ContextInfo* context, int32_t algorithm) noexcept {
  if (pkcContextAlgo(context) == 0) return QUIL_ERROR_INTERNAL;
  PkcInfo* pkc = pkcInfo(context);
  // The key ID is stored before the later checks, so it is already set if one of them fails. A
  // 100-byte RSA encoding passes the 16-byte minimum here, then gives QUIL_ERROR_BADDATA below for
  // being under 126 bytes.
  int32_t status = setKeyIDOfEncoding(pkc, pkc->encodedKey, pkc->encodedKeyLength);
  if (statusError(status)) return status;
  const bool isDeviceKey = hasContextFlag(context, CTXFLAG_DEVICE_KEY);
  // Without a PGP form the key ID is all an ordinary key needs. A device-held DH key goes on,
  // solely to learn its key size from the decoded numbers.
  if (!hasPgpForm(algorithm)) {
    if (!isDeviceKey) return QUIL_OK;
    if (algorithm != QUIL_ALGO_DH) return QUIL_ERROR_INTERNAL;
  }
  const bool isECC = algorithm == QUIL_ALGO_ECDSA || algorithm == QUIL_ALGO_ECDH;
  if (pkc->encodedKeyLength < (isECC ? MIN_ENCODED_ECC_KEY : MIN_ENCODED_PKC_KEY)) {
    return QUIL_ERROR_BADDATA;
  }
  // The built-in capability, not a device's: the scratch key only has to be read and checked.
  const CapabilityInfo* capability = builtInCapability(algorithm);
  if (capability == nullptr) return QUIL_ERROR_INTERNAL;
  ScratchContext scratch;
  status = readScratchKey(&scratch, capability, pkc->encodedKey, pkc->encodedKeyLength);
  if (statusError(status)) return status;
  const PkcInfo* scratchPkc = pkcInfo(&scratch.context);
  if (isDeviceKey) pkc->keySize = scratchPkc->keySize;
  if (hasPgpForm(algorithm)) {
    constexpr int32_t kPgpFlags = PKCINFO_FLAG_PGPKEYID | PKCINFO_FLAG_OPENPGPKEYID;
    // Both identifiers are copied regardless, and the flags added below tell which of them count.
    // A DSA key, for example, gets no PGP 2 flag from calculateKeyID.
    std::memcpy(pkc->pgp2KeyID, scratchPkc->pgp2KeyID, PGP_KEYID_SIZE);
    std::memcpy(pkc->openPgpKeyID, scratchPkc->openPgpKeyID, PGP_KEYID_SIZE);
    addPkcFlags(pkc, scratchPkc->flags.value & kPgpFlags);
  }
  return QUIL_OK;
}

// Call this after pgpCreationTime has been changed, passing the old value. It tells a derived
// OpenPGP ID from an imported one by deriving it again with the old time: a match means the ID
// came from this key and that time and must follow the change, while a mismatch means it is kept.
// With times 1000 and then 2000, an ID that equals the one derived at 1000 is replaced by the one
// derived at 2000.
int32_t updateOpenPgpKeyID(ContextInfo* context, int64_t previousTime) noexcept {
  const int32_t algo = pkcContextAlgo(context);
  if (algo == 0) return QUIL_ERROR_INTERNAL;
  PkcInfo* pkc = pkcInfo(context);
  if (!hasPgpForm(algo) || !(pkc->flags.value & PKCINFO_FLAG_OPENPGPKEYID) ||
      pkc->encodedKey != nullptr || pkc->pgpCreationTime == previousTime) {
    return QUIL_OK;
  }
  const WriteKeyFunction write = checkedGet(pkc->writePublicKeyFunction);
  if (write == nullptr) return QUIL_ERROR_INTERNAL;
  uint8_t current[PGP_KEYID_SIZE];
  std::memcpy(current, pkc->openPgpKeyID, PGP_KEYID_SIZE);
  uint8_t buffer[KEYID_BUFFER_SIZE];
  const int64_t newTime = pkc->pgpCreationTime;
  pkc->pgpCreationTime = previousTime;
  int32_t status = setOpenPgpKeyID(context, write, buffer);
  // Restored before status is examined, so a failed write cannot leave the old time in the
  // context.
  pkc->pgpCreationTime = newTime;
  const bool derivedHere =
      statusOK(status) && std::memcmp(current, pkc->openPgpKeyID, PGP_KEYID_SIZE) == 0;
  // The trial run may have overwritten the ID, so it is put back; it then survives both a mismatch
  // and a failed trial.
  std::memcpy(pkc->openPgpKeyID, current, PGP_KEYID_SIZE);
  if (derivedHere) status = setOpenPgpKeyID(context, write, buffer);
  std::memset(buffer, 0, sizeof(buffer));
  return status;
}

// readScratchKey calls calculateKeyID directly and does not depend on this hook.
int32_t initKeyID(ContextInfo* context) noexcept {
  if (pkcContextAlgo(context) == 0) return QUIL_ERROR_INTERNAL;
  setChecked(pkcInfo(context)->calculateKeyIDFunction, calculateKeyID);
  return QUIL_OK;
}

}  // namespace qv

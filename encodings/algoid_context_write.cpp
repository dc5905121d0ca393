// AlgorithmIdentifiers of contexts: signature and hash identifiers named by a context's
// algorithm, and the content-encryption identifier of a cipher context with its IV.
#include "core/kernel/kernel.h"
#include "encodings/algoid_internal.h"

namespace qv {
namespace {

// Builds identifiers from the state of live contexts. contextOid serves hash, MAC, public-key and
// signature contexts, whose identifiers end in a NULL, while writeQuilContextAlgoID serves ciphers
// and generic secrets, whose parameters are first collected into a struct. Every SEQUENCE header
// needs its content length before the content is written, so sizes are added up first and must
// match the writes that follow. The size functions share the OID lookup or the writer itself,
// which keeps them in step with the output.
constexpr int32_t kMaxEncodedParams = 128;  // each encoded part of a generic-secret identifier
constexpr int32_t kCastIvSize = 8;
constexpr int32_t kMaxIvSize = 32;

// The identifier of a hash, MAC, public-key or signature context.
[[nodiscard]] int32_t contextOid(int32_t context, int32_t sub, int32_t hashSize,
                                 const uint8_t** oid) noexcept {
  *oid = nullptr;
  // A handle outside the object range is refused before any message is sent to it.
  if (!isContextHandle(context)) return QUIL_ERROR_INTERNAL;
  int32_t algorithm = 0;
  int32_t status = getContextNumeric(context, QUIL_ATTR_CTX_ALGO, &algorithm);
  if (statusError(status)) return status;
  if (isSha2Family(algorithm)) {
    // The output size picks the row.
    if (sub != 0 || hashSize != 0) return QUIL_ERROR_INTERNAL;
    // For this family the attribute gives the digest's size, which goes to the lookup as the table
    // parameter.
    int32_t outputSize = 0;
    status = getContextNumeric(context, QUIL_ATTR_CTX_BLOCKSIZE, &outputSize);
    if (statusError(status)) return status;
    *oid = algorithmToOID(algorithm, 0, outputSize);
  } else {
    int32_t subAlgorithm = 0, parameter = 0;
    // Splits the caller's combined argument; a value that fits no known form is the caller's
    // error.
    if (!splitAlgoSub(sub, hashSize, algorithm, &subAlgorithm, &parameter)) {
      return QUIL_ERROR_INTERNAL;
    }
    *oid = algorithmToOID(algorithm, subAlgorithm, parameter);
  }
  // An algorithm without a table row is reported as an internal error, so callers can use the OID
  // without a null test.
  return *oid != nullptr ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

// The encoded parameter parts of a generic secret: [0] KDF (optional), encryption, MAC.
struct GenericParams {
  // Indexed in encoding order, KDF, encryption, MAC, the same order as the attributes array below.
  uint8_t data[3][kMaxEncodedParams];
  int32_t length[3];
};

// The caller passes a zeroed struct, and a failed read leaves its length at 0.
[[nodiscard]] int32_t getGenericParams(int32_t context, GenericParams* params) noexcept {
  constexpr int32_t attributes[3] = {QUIL_IATTR_KDFPARAMS, QUIL_IATTR_ENCPARAMS,
                                     QUIL_IATTR_MACPARAMS};
  for (int32_t i = 0; i < 3; i++) {
    const int32_t status = getContextString(context, attributes[i], params->data[i],
                                            kMaxEncodedParams, &params->length[i]);
    // Only the KDF part may be missing; its length of 0 makes the writer skip it. A missing
    // encryption or MAC part ends the call with the error.
    if (i == 0 && status == QUIL_ERROR_NOTFOUND) continue;
    if (statusError(status)) return status;
  }
  return QUIL_OK;
}

[[nodiscard]] int32_t writeGenericSecretID(Stream* stream, int32_t context,
                                           const uint8_t* oid) noexcept {
  GenericParams params{};
  int32_t status = getGenericParams(context, &params);
  if (statusError(status)) return status;
  // The parts are stored already encoded, so their lengths simply add up. With no KDF, 20 bytes of
  // encryption and 15 of MAC give 35, and the inner SEQUENCE takes 37.
  const int32_t paramsLength = params.length[0] + params.length[1] + params.length[2];
  status = writeSequence(stream, oidSize(oid) + sizeofObject(paramsLength));
  if (statusOK(status)) status = swrite(stream, oid, oidSize(oid));
  if (statusOK(status)) status = writeSequence(stream, paramsLength);
  for (int32_t i = 0; i < 3 && statusOK(status); i++) {
    if (params.length[i] > 0) status = swrite(stream, params.data[i], params.length[i]);
  }
  return status;
}

// What a cipher context's identifier is built from.
struct CipherParams {
  // Filled in by writeQuilContextAlgoID before getCipherParams runs, which reads it to decide
  // whether a key size is needed.
  int32_t algorithm;
  int32_t mode;
  int32_t keySize;
  uint8_t iv[kMaxIvSize];
  int32_t ivLength;
};

// Expects a zeroed struct: a mode without an IV keeps ivLength 0, and a cipher other than AES
// keeps keySize 0.
[[nodiscard]] int32_t getCipherParams(int32_t context, CipherParams* params) noexcept {
  int32_t status = getContextNumeric(context, QUIL_ATTR_CTX_MODE, &params->mode);
  if (statusError(status)) return status;
  if (params->mode == QUIL_MODE_CBC || params->mode == QUIL_MODE_CFB ||
      params->mode == QUIL_MODE_GCM) {
    status = getContextString(context, QUIL_ATTR_CTX_IV, params->iv, kMaxIvSize,
                              &params->ivLength);
    if (statusError(status)) return status;
  }
  // AES has a separate OID for each key size, so the lookup needs it.
  if (params->algorithm == QUIL_ALGO_AES) {
    status = getContextNumeric(context, QUIL_ATTR_CTX_KEYSIZE, &params->keySize);
  }
  return status;
}

[[nodiscard]] int32_t writeCipherID(Stream* stream, const CipherParams& params,
                                    const uint8_t* oid) noexcept {
  const int32_t oidLength = oidSize(oid);
  // The IV's size with its tag and length, for example 18 for 16 bytes.
  const int32_t ivSize = sizeofObject(params.ivLength);
  // AES CFB and CAST-128 CBC: SEQUENCE { iv OCTET STRING, INTEGER block size in bits }.
  const bool cfb = params.mode == QUIL_MODE_CFB;
  const bool cast = params.algorithm == QUIL_ALGO_CAST;
  if (cast && params.ivLength != kCastIvSize) return sSetError(stream, QUIL_ERROR_INTERNAL);
  int32_t status = QUIL_OK;
  if (params.mode == QUIL_MODE_ECB) {
    // The 2 is the encoded NULL that stands in for parameters.
    status = writeSequence(stream, oidLength + 2);
    if (statusOK(status)) status = swrite(stream, oid, oidLength);
    return statusOK(status) ? writeNull(stream, TAG_DEFAULT) : status;
  }
  if (!cfb && !cast) {
    // The IV goes directly after the OID, with no inner SEQUENCE.
    status = writeSequence(stream, oidLength + ivSize);
    if (statusOK(status)) status = swrite(stream, oid, oidLength);
    return statusOK(status) ? writeOctetString(stream, params.iv, params.ivLength, TAG_DEFAULT)
                            : status;
  }
  // The value also sets the INTEGER's length: 128 has its top bit set and needs a leading zero
  // byte, so 2 bytes, while 64 fits in 1.
  const int32_t bits = (cast || params.algorithm == QUIL_ALGO_AES) ? 128 : 64;
  // AES CFB with a 16-byte IV gives 18 + 4 = 22; 3DES CFB with 8 bytes gives 10 + 3 = 13.
  const int32_t innerLength = ivSize + sizeofObject(bits == 128 ? 2 : 1);
  status = writeSequence(stream, oidLength + sizeofObject(innerLength));
  if (statusOK(status)) status = swrite(stream, oid, oidLength);
  if (statusOK(status)) status = writeSequence(stream, innerLength);
  if (statusOK(status)) status = writeOctetString(stream, params.iv, params.ivLength, TAG_DEFAULT);
  return statusOK(status) ? writeShortInteger(stream, bits, TAG_DEFAULT) : status;
}

}  // namespace

// sub and hashSize go to contextOid, which demands 0 for both when the context is of the SHA-2
// family.
int32_t writeContextAlgoIDex(Stream* stream, int32_t context, int32_t sub,
                             int32_t hashSize) noexcept {
  const uint8_t* oid = nullptr;
  const int32_t status = contextOid(context, sub, hashSize, &oid);
  // Internal errors are latched on the stream; errors from the context's own messages are returned
  // without touching it.
  if (status == QUIL_ERROR_INTERNAL) return sSetError(stream, status);
  if (statusError(status)) return status;
  int32_t written = writeSequence(stream, oidSize(oid) + 2);
  if (statusOK(written)) written = swrite(stream, oid, oidSize(oid));
  return statusOK(written) ? writeNull(stream, TAG_DEFAULT) : written;
}

int32_t writeContextAlgoID(Stream* stream, int32_t context) noexcept {
  return writeContextAlgoIDex(stream, context, 0, 0);
}

// Returns either a size or an error code in the same value, so callers must test it before adding
// it to other lengths.
int32_t sizeofContextAlgoID(int32_t context, int32_t sub, int32_t hashSize) noexcept {
  const uint8_t* oid = nullptr;
  const int32_t status = contextOid(context, sub, hashSize, &oid);
  return statusOK(status) ? algoIDSize(oid, 0) : status;
}

int32_t writeQuilContextAlgoID(Stream* stream, int32_t context) noexcept {
  if (!isContextHandle(context)) return sSetError(stream, QUIL_ERROR_INTERNAL);
  CipherParams params{};
  int32_t status = getContextNumeric(context, QUIL_ATTR_CTX_ALGO, &params.algorithm);
  if (statusError(status)) return status;
  // Handled first because a generic secret's number lies outside the cipher range tested below.
  if (params.algorithm == QUIL_ALGO_GENERIC_SECRET) {
    return writeGenericSecretID(stream, context, algorithmToOID(QUIL_ALGO_GENERIC_SECRET, 0, 0));
  }
  if (params.algorithm < 1 || params.algorithm > 99) return sSetError(stream, QUIL_ERROR_INTERNAL);
  status = getCipherParams(context, &params);
  if (statusError(status)) return status;
  const uint8_t* oid = algorithmToOID(params.algorithm, params.mode,
                                      params.algorithm == QUIL_ALGO_AES ? params.keySize : 0);
  // The cipher exists, but this combination of mode and key size has no identifier; the stream is
  // left unlatched.
  if (oid == nullptr) return QUIL_ERROR_NOTAVAIL;
  if (params.algorithm != QUIL_ALGO_3DES && params.algorithm != QUIL_ALGO_CAST &&
      params.algorithm != QUIL_ALGO_AES) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  return writeCipherID(stream, params, oid);
}

// Runs the real writer on a stream that stores nothing and takes the final position as the size.
// The position must be read before the stream is closed.
int32_t sizeofQuilContextAlgoID(int32_t context) noexcept {
  Stream nullStream;
  sMemNullOpen(&nullStream);
  int32_t status = writeQuilContextAlgoID(&nullStream, context);
  if (statusOK(status)) status = stell(&nullStream);
  (void)sMemClose(&nullStream);
  return status;
}

}  // namespace qv

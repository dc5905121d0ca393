// AlgorithmIdentifier writers and sizes for algorithms named by number:
//   AlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER, parameters ANY OPTIONAL }
#include "encodings/algoid_internal.h"

namespace qv {
namespace {

// With a non-zero parameterLength the header already counts the parameters, and the caller must
// write exactly that many bytes next.
[[nodiscard]] int32_t writeIdentifier(Stream* stream, const uint8_t* oid,
                                      int32_t parameterLength) noexcept {
  // This sum must stay equal to the one in algoIDSize, or lengths computed beforehand for
  // enclosing objects would be wrong.
  int32_t status = writeSequence(stream, oidSize(oid) + (parameterLength > 0 ? parameterLength : 2));
  if (statusOK(status)) status = swrite(stream, oid, oidSize(oid));
  if (statusOK(status) && parameterLength == 0) status = writeNull(stream, TAG_DEFAULT);
  return status;
}

}  // namespace

// Arguments and row are settled before the first byte goes out, so a refused call leaves no
// half-written identifier, just the latched error.
int32_t writeAlgoIDex(Stream* stream, int32_t algorithm, int32_t sub, int32_t hashSize,
                      int32_t parameterLength) noexcept {
  int32_t subAlgorithm = 0, parameter = 0;
  if (parameterLength < 0 || parameterLength > MAX_INTLENGTH_SHORT ||
      !splitAlgoSub(sub, hashSize, algorithm, &subAlgorithm, &parameter)) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  const uint8_t* oid = algorithmToOID(algorithm, subAlgorithm, parameter);
  // A valid split can still lack a row, as AES with GCM does.
  if (oid == nullptr) return sSetError(stream, QUIL_ERROR_INTERNAL);
  return writeIdentifier(stream, oid, parameterLength);
}

int32_t writeAlgoID(Stream* stream, int32_t algorithm) noexcept {
  return writeAlgoIDex(stream, algorithm, 0, 0, 0);
}

int32_t writeAlgoIDparam(Stream* stream, int32_t algorithm, int32_t parameterLength) noexcept {
  return writeAlgoIDex(stream, algorithm, 0, 0, parameterLength);
}

// Writes the OID with no parameters at all, not even NULL, so the result is 2 bytes shorter than
// algoIDSize gives for the same OID.
int32_t writeGenericAlgoID(Stream* stream, const uint8_t* oid, int32_t oidLength) noexcept {
  // The length is tested before bytes 0 and 1 are read.
  if (oid == nullptr || oidLength < 5 || oidLength > MAX_OID_SIZE ||
      oid[0] != BER_OBJECT_IDENTIFIER || oid[1] + 2 != oidLength) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  const int32_t status = writeSequence(stream, oidLength);
  return statusOK(status) ? swrite(stream, oid, oidLength) : status;
}

// An algorithm without a row gives a negative status, to be tested before the size is added to
// others.
int32_t sizeofAlgoID(int32_t algorithm) noexcept {
  return algoIDSize(algorithmToOID(algorithm, 0, 0), 0);
}

int32_t sizeofAlgoIDex(int32_t algorithm, int32_t sub) noexcept {
  // A hash is refused here: signature identifiers are sized through their context.
  int32_t subAlgorithm = 0, parameter = 0;
  if ((sub >= 200 && sub <= 299) || !splitAlgoSub(sub, 0, algorithm, &subAlgorithm, &parameter)) {
    return QUIL_ERROR_INTERNAL;
  }
  return algoIDSize(algorithmToOID(algorithm, subAlgorithm, parameter), 0);
}

// Counts the parameter bytes too, matching writeAlgoIDparam plus what its caller appends.
int32_t sizeofAlgoIDparam(int32_t algorithm, int32_t parameterLength) noexcept {
  return algoIDSize(algorithmToOID(algorithm, 0, 0), parameterLength);
}

}  // namespace qv

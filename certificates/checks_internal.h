// Helpers shared by the signing, checking and compliance files. Private to those files.
#pragma once

#include <cstdint>

#include "certificates/attributes.h"
#include "certificates/cert.h"
#include "certificates/checks.h"

namespace qv {

// core/services/services.h and contexts/context.h name constants that clash with the record's in
// cert.h; only these few of their functions are needed here.
[[nodiscard]] int64_t getTime() noexcept;
[[nodiscard]] int64_t getReliableTime(int32_t objectHandle) noexcept;
[[nodiscard]] int32_t cfiCheckSequence(int32_t value, int32_t checkpoint1, int32_t checkpoint2,
                                       int32_t checkpoint3) noexcept;
void shaHashBufferAtomic(uint8_t* output, int32_t outputSize, const void* data,
                         int32_t dataLength) noexcept;

// A clock reading the checks can rely on.
[[nodiscard]] constexpr bool isValidTime(int64_t timeValue) noexcept {
  return timeValue > MIN_TIME_VALUE && timeValue < MAX_TIME_VALUE;
}

// The owner's compliance level (0..3), or QUIL_ERROR_INTERNAL.
[[nodiscard]] int32_t getComplianceLevel(const CertificateInfo* certInfo,
                                         int32_t* complianceLevel) noexcept;
// The level an object is checked at: the owner's for encoded objects, 4 while being created.
[[nodiscard]] int32_t getCheckLevel(const CertificateInfo* certInfo, int32_t* level) noexcept;

// A field of the object's attribute list: true with the value when present.
[[nodiscard]] bool getFieldValue(const CertificateInfo* certInfo, int32_t fieldId,
                                 int32_t* value) noexcept;
[[nodiscard]] bool fieldPresent(const CertificateInfo* certInfo, int32_t fieldId) noexcept;
// cA TRUE in basicConstraints.
[[nodiscard]] bool isCaCert(const CertificateInfo* certInfo) noexcept;
// The key class the object's key algorithm belongs to (the KEYCLASS_* bits), 0 for none.
inline constexpr int32_t KEYCLASS_SIGN = 0x01;
inline constexpr int32_t KEYCLASS_ENCRYPT = 0x02;
inline constexpr int32_t KEYCLASS_AGREE = 0x04;
[[nodiscard]] int32_t keyClassOf(int32_t keyAlgorithm) noexcept;

// The string value of a field (up to maxLength bytes), false when absent or too long.
[[nodiscard]] bool getFieldString(const CertificateInfo* certInfo, int32_t fieldId,
                                  uint8_t* buffer, int32_t maxLength, int32_t* length) noexcept;

// RFC 5280 6.1.4 (l), (m) over a path: certs[0] the leaf, certs[topIndex] the trust anchor.
// Below a CA with pathLenConstraint n at most n non-self-issued intermediates may follow before
// the leaf; QUIL_ERROR_INVALID with *offender the index of the first one too many.
[[nodiscard]] int32_t checkChainPathLengths(CertificateInfo* const certs[], int32_t topIndex,
                                            int32_t* offender) noexcept;

// Clears a buffer in a way the compiler can't drop.
void wipeCertData(void* buffer, int32_t length) noexcept;

// Control-flow checkpoints: each checking function folds its own constants along its path and
// compares the result once at a successful exit.
struct CfiTrace {
  int32_t value;
};
inline void cfiStep(CfiTrace* trace, int32_t checkpoint) noexcept {
  trace->value = cfiCheckSequence(trace->value, checkpoint, -1, -1);
}
[[nodiscard]] constexpr int32_t cfiExpected(int32_t cp1, int32_t cp2, int32_t cp3) noexcept {
  return static_cast<int32_t>(((static_cast<uint32_t>(cp1) * 32u + static_cast<uint32_t>(cp2)) *
                               32u) + static_cast<uint32_t>(cp3));
}
// QUIL_OK when the trace matches, else QUIL_ERROR_INTERNAL.
[[nodiscard]] inline int32_t cfiVerify(const CfiTrace& trace, int32_t expected) noexcept {
  return trace.value == expected ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

}  // namespace qv

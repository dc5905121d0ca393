// The frame the four envelope helpers share: argument ranges, the internal envelope's life,
// one push, one flush, one pop, and how its failures reach the caller.
#pragma once

#include "envelopes/env_helpers.h"

namespace qv {

inline constexpr int32_t HELPER_MIN_DATA = 17;
inline constexpr int32_t HELPER_MAX_DATA = 0xFFFFFFE;
inline constexpr int32_t HELPER_MAX_PASSWORD = 64;
inline constexpr int32_t HELPER_OVERHEAD = 512;

// The buffer the envelope gets: room for all of the data at once.
[[nodiscard]] inline int32_t helperBufferSize(int32_t dataLength, int32_t floor,
                                              int32_t extra) noexcept {
  return (dataLength > floor ? dataLength : floor) + extra;
}

[[nodiscard]] bool helperDataOK(const void* data, int32_t length) noexcept;
[[nodiscard]] bool helperOutputOK(const void* data, int32_t maxLength, const int32_t* length) noexcept;
// No password and length 0, or 1..64 bytes of it.
[[nodiscard]] bool helperPasswordOK(const void* password, int32_t length) noexcept;
[[nodiscard]] bool helperKeyOK(int32_t key) noexcept;

struct HelperEnvelope {
  int32_t handle = -1;
  ErrorInfo* errorInfo = nullptr;
  void* outData = nullptr;
  int32_t outDataMaxLength = 0;
  bool outputFree = false;  // the input has been taken: the output may be written
};

// The envelope of the format with a buffer of bufferSize bytes; the output length is 0 and the
// caller's error text cleared.
[[nodiscard]] int32_t helperCreate(HelperEnvelope* helper, int32_t format, int32_t bufferSize,
                                   const void* inData, int32_t inDataLength, void* outData,
                                   int32_t outDataMaxLength, int32_t* outDataLength,
                                   ErrorInfo* errorInfo) noexcept;
[[nodiscard]] int32_t helperSetNumeric(HelperEnvelope* helper, int32_t attribute,
                                       int32_t value) noexcept;
[[nodiscard]] int32_t helperSetString(HelperEnvelope* helper, int32_t attribute, const void* data,
                                      int32_t length) noexcept;
[[nodiscard]] int32_t helperGetNumeric(HelperEnvelope* helper, int32_t attribute,
                                       int32_t* value) noexcept;
// The whole input in one push; *resourceStop set (and the stop not an error) when the envelope
// waits for a key, which the caller then adds before helperFinish.
[[nodiscard]] int32_t helperPush(HelperEnvelope* helper, const void* data, int32_t length,
                                 bool* resourceStop) noexcept;
[[nodiscard]] int32_t helperFlush(HelperEnvelope* helper) noexcept;
// The whole result in one pop, its length checked against the input's.
[[nodiscard]] int32_t helperPop(HelperEnvelope* helper, int32_t* outDataLength,
                                int32_t inDataLength, bool isEnveloping) noexcept;
// A failure: the envelope's text to the caller, the envelope destroyed, the status mapped.
[[nodiscard]] int32_t helperFail(HelperEnvelope* helper, int32_t status) noexcept;
// Success: the envelope destroyed; an enveloped result must pass the DER check.
[[nodiscard]] int32_t helperDone(HelperEnvelope* helper, int32_t outDataLength,
                                 bool isEnveloping) noexcept;
// The rest of a call once the input is in (status so far): flush, pop, and the envelope gone,
// with the output length 0 on any failure.
[[nodiscard]] int32_t helperComplete(HelperEnvelope* helper, int32_t status,
                                     int32_t* outDataLength, int32_t inDataLength,
                                     bool isEnveloping) noexcept;

}  // namespace qv

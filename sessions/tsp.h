// The time-stamping protocol (RFC 3161): its record, the slots, and the request parser and
// token walk that the tests and fuzz targets call directly. Private to sessions/ and its tests.
#pragma once

#include <cstdint>

#include "sessions/session.h"

namespace qv {

inline constexpr int32_t TSP_MAX_IMPRINT = 64;

// The message imprint to be timestamped.
struct TspInfo {
  int32_t imprintAlgo;  // QUIL_ALGO_* 200..299, 0 while unset
  uint8_t imprint[TSP_MAX_IMPRINT];
  int32_t imprintSize;  // 0 while unset
};
[[nodiscard]] bool sanityCheckSessionTSP(const SessionInfo* sessionInfo) noexcept;
[[nodiscard]] inline TspInfo* tspInfo(SessionInfo* sessionInfo) noexcept {
  return static_cast<TspInfo*>(sessionInfo->protocolData);
}
// Forgets the imprint, so that the session can timestamp another one.
[[nodiscard]] int32_t deleteTspImprint(SessionInfo* sessionInfo) noexcept;

// What the server takes from a TimeStampReq: the MessageImprint and the nonce as received, the
// hash algorithm of the imprint and whether certificates were asked for.
inline constexpr int32_t TSP_MAX_MESSAGEIMPRINT = 96;
inline constexpr int32_t TSP_MAX_NONCE = 64;
struct TspRequest {
  uint8_t messageImprint[TSP_MAX_MESSAGEIMPRINT];
  int32_t messageImprintLength;
  int32_t imprintAlgo;
  uint8_t nonce[TSP_MAX_NONCE];
  int32_t nonceLength;  // 0 without a nonce
  bool certReq;
};
// Parses a TimeStampReq; a failure is QUIL_ERROR_BADDATA with the reason in errorInfo.
[[nodiscard]] int32_t readTspRequest(const uint8_t* data, int32_t length, TspRequest* request,
                                     ErrorInfo* errorInfo) noexcept;
// Walks a TimeStampResp's token (starting at tokenStart) to its TSTInfo's messageImprint and
// compares it with the one sent.
[[nodiscard]] int32_t checkTimestampToken(const uint8_t* data, int32_t length, int32_t tokenStart,
                                          const uint8_t* messageImprint,
                                          int32_t messageImprintLength,
                                          ErrorInfo* errorInfo) noexcept;

// Pushes all the data into the envelope and flushes it.
[[nodiscard]] int32_t pushAndFlush(int32_t envelope, const uint8_t* data, int32_t length) noexcept;

[[nodiscard]] int32_t clientTransactTSP(SessionInfo* sessionInfo) noexcept;
[[nodiscard]] int32_t serverTransactTSP(SessionInfo* sessionInfo) noexcept;

}  // namespace qv

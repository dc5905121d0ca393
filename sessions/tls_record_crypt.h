// The cryptography of one TLS record, shared by the record writer and reader and their tests.
#pragma once

#include <cstdint>

#include "sessions/tls.h"

namespace qv {

inline constexpr int32_t TLS_MAX_ENCRYPT_DATA = 16448;

// The record MAC: seq_num, type, version and length, then extra (an explicit IV) and the data.
[[nodiscard]] int32_t macDataTLS(int32_t macContext, int32_t seqNo, int32_t version,
                                 const void* extra, int32_t extraLength, const void* data,
                                 int32_t dataLength, int32_t packetType) noexcept;
// The MAC of the payload appended after it under the write sequence number, which advances.
[[nodiscard]] int32_t createMacTLS(SessionInfo* sessionInfo, void* buffer, int32_t bufferLength,
                                   int32_t* length, int32_t payloadLength,
                                   int32_t packetType) noexcept;
// The MAC after payloadLength bytes, compared in constant time; silent leaves the text alone.
[[nodiscard]] int32_t checkMacTLS(SessionInfo* sessionInfo, const void* data, int32_t dataLength,
                                  int32_t payloadLength, int32_t packetType,
                                  bool silent) noexcept;
// MAC-then-encrypt: the MAC behind a secret payload length of minPayload..maxPayload, computed
// and compared by the MAC context in time set by the public bounds alone; the verdict as a mask
// (all ones: it matches), the status only for a check that couldn't be made.
[[nodiscard]] int32_t checkMacTLSConstTime(SessionInfo* sessionInfo, const uint8_t* data,
                                           int32_t dataLength, int32_t minPayload,
                                           int32_t maxPayload, int32_t payloadLength,
                                           int32_t packetType, uint32_t* matchMask) noexcept;
// The padding and MAC of a decrypted MAC-then-encrypt record of public length, without a branch
// or an index on its content: all ones in goodMask when both hold, with the payload length.
[[nodiscard]] int32_t checkMacThenEncryptRecord(SessionInfo* sessionInfo, const uint8_t* data,
                                                int32_t length, int32_t packetType,
                                                int32_t* payloadLength,
                                                uint32_t* goodMask) noexcept;
// Padded to getPaddedSize(dataLength + 1) with a block cipher, then encrypted in place.
[[nodiscard]] int32_t encryptData(SessionInfo* sessionInfo, void* buffer, int32_t bufferLength,
                                  int32_t* length, int32_t dataLength) noexcept;
// Decrypted in place; the payload length without padding, each padding fault with its text.
[[nodiscard]] int32_t decryptData(SessionInfo* sessionInfo, void* data, int32_t length,
                                  int32_t* payloadLength) noexcept;
// All ones when the CBC padding of the decrypted data (1..) is sound, else 0, in time set by
// the length alone; the payload length (the whole length when bad) and the padding value out.
[[nodiscard]] uint32_t checkPaddingConstTime(const uint8_t* data, int32_t length,
                                             int32_t* payloadLength, int32_t* padValue) noexcept;

}  // namespace qv

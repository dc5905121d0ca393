// The drivers behind iQuilExportKey and iQuilImportKey, private to this folder: one per kind of
// wrapping key and direction, and the small steps they share.
#pragma once

#include <cstdint>

#include "core/common.h"
#include "core/kernel/kernel.h"
#include "encodings/query_info.h"
#include "mechanisms/keyex_records.h"

namespace qv {

// Working buffers: a KEK-wrapped key, and a public-key-wrapped key (two Elgamal values).
inline constexpr int32_t KEYEX_KEK_BUFFER = 272;
inline constexpr int32_t KEYEX_PKC_BUFFER = 1040;
inline constexpr int32_t KEYEX_MIN_BUFFER = 65;  // the smallest output buffer or record
inline constexpr int32_t KEYEX_MAX_ISSUERSERIAL = MAX_INTLENGTH_SHORT;

[[nodiscard]] constexpr bool isKeyexHandle(int32_t handle) noexcept {
  return handle >= 2 && handle < MAX_NO_OBJECTS;
}

// An internal numeric attribute of an object.
[[nodiscard]] int32_t getKeyexNumeric(int32_t object, int32_t attribute, int32_t* value) noexcept;
// Wipes what a failed record writer may have left in the caller's buffer (records are never
// longer than 16384 bytes).
void wipeRecordBuffer(void* buffer, int32_t maxLength) noexcept;
// A wrap record for a key-exchange mechanism: no key data, no auxiliary context.
[[nodiscard]] MechanismWrapInfo keyexWrapInfo(void* wrapped, int32_t wrappedLength,
                                              int32_t keyContext, int32_t wrapContext) noexcept;
// One record read from the start of the data into a cleared query record; a record whose
// wrapped key doesn't lie inside the data is QUIL_ERROR_INTERNAL.
[[nodiscard]] int32_t readKeyexRecord(ReadKeyexFunction read, const void* data, int32_t dataLength,
                                      QueryInfo* query) noexcept;
// The object's exclusive-use lock (QUIL_IATTR_LOCKED).
[[nodiscard]] int32_t setKeyexLocked(int32_t object, bool locked) noexcept;

// sessionKey QUIL_UNUSED with KEYEX_PGP: the packet without an encrypted key.
[[nodiscard]] int32_t exportConventionalKey(void* buffer, int32_t maxLength, int32_t* length,
                                            int32_t sessionKey, int32_t kek,
                                            int32_t keyexType) noexcept;
// iAndS: the recipient's issuerAndSerialNumber (CMS key transport), or nullptr with 0.
[[nodiscard]] int32_t exportPublicKey(void* buffer, int32_t maxLength, int32_t* length,
                                      int32_t sessionKey, int32_t publicKey, const void* iAndS,
                                      int32_t iAndSLength, int32_t keyexType) noexcept;
// createdContext: with KEYEX_PGP and sessionKey QUIL_UNUSED the place for the new context,
// otherwise nullptr.
[[nodiscard]] int32_t importConventionalKey(const void* data, int32_t dataLength,
                                            int32_t sessionKey, int32_t kek,
                                            int32_t* createdContext, int32_t keyexType) noexcept;
[[nodiscard]] int32_t importPublicKey(const void* data, int32_t dataLength, int32_t sessionKey,
                                      int32_t privateKey, int32_t* createdContext,
                                      int32_t keyexType) noexcept;

}  // namespace qv

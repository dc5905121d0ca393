// The hello hash of TLS-LTS: SHA-256 over the ClientHello and ServerHello messages, kept as a raw
// hash state in the handshake record so that each key-exchange hash can finalise a copy of it.
#include <cstring>

#include "contexts/context.h"
#include "platform/platform.h"
#include "sessions/tls_hello.h"

namespace qv {
namespace {

inline constexpr int32_t LTS_HASH_SIZE = 32;
static_assert(sizeof(HashState) <= TLS_LTS_STATE_SIZE);

// The state lives in a byte array of the handshake record; it is worked on in an aligned copy.
void loadState(const SSLHandshakeInfo* handshakeInfo, HashState* state) noexcept {
  memcpy(state, handshakeInfo->ltsHashState, sizeof(HashState));
}

}  // namespace

int32_t ltsHashMessage(SSLHandshakeInfo* handshakeInfo, const void* message,
                       int32_t length) noexcept {
  if (handshakeInfo == nullptr || message == nullptr || length < 1 || length > MAX_BUFFER_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  HashState state;
  int32_t phase = HASH_CONTINUE;
  HashFunction function = nullptr;
  if (handshakeInfo->ltsHashSize == 0) {
    // The first message starts the hash.
    int32_t size = 0;
    const int32_t status = getHashParameters(QUIL_ALGO_SHA2, LTS_HASH_SIZE, &function, &size);
    if (statusError(status) || size != LTS_HASH_SIZE) return QUIL_ERROR_INTERNAL;
    handshakeInfo->ltsHashFunction = makeCheckedWord(function);
    handshakeInfo->ltsHashSize = size;
    phase = HASH_START;
  } else {
    function = checkedWordGet<HashFunction>(handshakeInfo->ltsHashFunction);
    if (function == nullptr || handshakeInfo->ltsHashSize != LTS_HASH_SIZE) {
      return QUIL_ERROR_INTERNAL;
    }
    loadState(handshakeInfo, &state);
  }
  function(&state, nullptr, 0, message, length, phase);
  memcpy(handshakeInfo->ltsHashState, &state, sizeof(HashState));
  platform::wipeMemory(&state, sizeof(state));
  return QUIL_OK;
}

int32_t ltsHashStreamSince(SSLHandshakeInfo* handshakeInfo, Stream* stream,
                           int32_t start) noexcept {
  const int32_t length = stell(stream) - start;
  if (start < 0 || length < 1) return QUIL_ERROR_INTERNAL;
  void* data = nullptr;
  const int32_t status = sMemGetDataBlockAbs(stream, start, &data, length);
  return statusOK(status) ? ltsHashMessage(handshakeInfo, data, length) : status;
}

int32_t ltsHashValue(const SSLHandshakeInfo* handshakeInfo, uint8_t* buffer,
                     int32_t bufferMaxLength, int32_t* length) noexcept {
  if (handshakeInfo == nullptr || buffer == nullptr || length == nullptr ||
      bufferMaxLength < LTS_HASH_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  *length = 0;
  const auto function = checkedWordGet<HashFunction>(handshakeInfo->ltsHashFunction);
  if (function == nullptr || handshakeInfo->ltsHashSize != LTS_HASH_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  HashState state;
  loadState(handshakeInfo, &state);
  function(&state, buffer, LTS_HASH_SIZE, nullptr, 0, HASH_END);
  platform::wipeMemory(&state, sizeof(state));
  *length = LTS_HASH_SIZE;
  return QUIL_OK;
}

void settleLtsOptions(SessionInfo* sessionInfo) noexcept {
  if (!hasTlsFlag(sessionInfo, TLS_PFLAG_LTS)) return;
  // TLS-LTS always runs with the extended master secret and, for block ciphers, encrypt-then-MAC.
  setTlsFlag(sessionInfo, TLS_PFLAG_EMS);
  if (!hasTlsFlag(sessionInfo, TLS_PFLAG_AEAD)) setTlsFlag(sessionInfo, TLS_PFLAG_ENCTHENMAC);
}

}  // namespace qv

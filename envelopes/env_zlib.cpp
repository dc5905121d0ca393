// zlib for envelopes: deflate when enveloping, inflate (zlib or raw deflate) when de-enveloping.
// zlib's windows hold plaintext, so its memory comes through hooks that remember each block's
// size and wipe it on free, as the envelope wipes its own buffers.
#include <cstring>

#include "envelopes/envelope.h"
#include "platform/platform.h"

namespace qv {
namespace {

// Each block carries its size in front of what zlib sees.
inline constexpr size_t ZBLOCK_HEADER = 16;
inline constexpr int32_t RAW_DEFLATE_WINDOW = -15;  // any distance RFC 1951 allows

voidpf zlibAlloc(voidpf opaque, uInt items, uInt size) {
  auto* env = static_cast<EnvelopeInfo*>(opaque);
  if (items == 0 || size == 0 || items > 0x7FFFFFFF / size) return Z_NULL;
  const size_t length = static_cast<size_t>(items) * size;
  auto* block = static_cast<uint8_t*>(platform::heapAlloc(length + ZBLOCK_HEADER));
  if (block == nullptr) return Z_NULL;
  std::memcpy(block, &length, sizeof(length));
  if (env != nullptr) {
    env->zAllocCount++;
    env->zAllocBytes += static_cast<int64_t>(length);
  }
  return block + ZBLOCK_HEADER;
}

void zlibFree(voidpf opaque, voidpf address) {
  if (address == Z_NULL) return;
  auto* env = static_cast<EnvelopeInfo*>(opaque);
  uint8_t* block = static_cast<uint8_t*>(address) - ZBLOCK_HEADER;
  size_t length = 0;
  std::memcpy(&length, block, sizeof(length));
  platform::wipeMemory(block, length + ZBLOCK_HEADER);
  platform::heapFree(block);
  if (env != nullptr) {
    env->zAllocCount--;
    env->zAllocBytes -= static_cast<int64_t>(length);
  }
}

void prepareStream(EnvelopeInfo* env) noexcept {
  std::memset(&env->zStream, 0, sizeof(env->zStream));
  env->zStream.zalloc = zlibAlloc;
  env->zStream.zfree = zlibFree;
  env->zStream.opaque = env;
}

}  // namespace

int32_t startEnvelopeDeflate(EnvelopeInfo* env) noexcept {
  if (isDeenvelope(env)) return QUIL_ERROR_INTERNAL;
  if (hasEnvFlag(env, ENV_FLAG_ZSTREAM_READY)) return QUIL_ERROR_INITED;
  prepareStream(env);
  if (deflateInit(&env->zStream, Z_DEFAULT_COMPRESSION) != Z_OK) return QUIL_ERROR_MEMORY;
  setEnvFlag(env, ENV_FLAG_ZSTREAM_READY);
  return QUIL_OK;
}

int32_t startEnvelopeInflate(EnvelopeInfo* env, bool rawDeflate) noexcept {
  if (!isDeenvelope(env)) return QUIL_ERROR_INTERNAL;
  if (hasEnvFlag(env, ENV_FLAG_ZSTREAM_READY)) return QUIL_ERROR_INITED;
  prepareStream(env);
  const int zStatus = rawDeflate ? inflateInit2(&env->zStream, RAW_DEFLATE_WINDOW)
                                 : inflateInit(&env->zStream);
  if (zStatus != Z_OK) return QUIL_ERROR_MEMORY;
  setEnvFlag(env, ENV_FLAG_ZSTREAM_READY);
  return QUIL_OK;
}

void endEnvelopeZstream(EnvelopeInfo* env) noexcept {
  if (!hasEnvFlag(env, ENV_FLAG_ZSTREAM_READY)) return;
  if (isDeenvelope(env)) {
    (void)inflateEnd(&env->zStream);
  } else {
    (void)deflateEnd(&env->zStream);
  }
  clearEnvFlag(env, ENV_FLAG_ZSTREAM_READY);
}

}  // namespace qv

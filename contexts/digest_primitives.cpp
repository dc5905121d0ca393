// libcrypto's low-level digests behind one table. Their state records are plain bytes, which
// the incremental functions, clones and HMAC's saved inner state rely on. The low-level interface
// is deprecated in OpenSSL 3, so that stays in this file.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <algorithm>
#include <iterator>

#include "contexts/ctx_internal.h"

namespace qv {

namespace {

// Puts MD5, SHA-1 and the SHA-2 digests behind one set of function pointers. A caller picks a row
// by id or by capability record, then runs init, any number of updates and final on a HashState it
// owns, whose bytes are viewed as the matching libcrypto context. Two further functions reach
// below that interface for SHA-1 and SHA-256, to compress a single block and to read the chaining
// value.
static_assert(sizeof(MD5_CTX) <= sizeof(HashState) && sizeof(SHA_CTX) <= sizeof(HashState) &&
              sizeof(SHA256_CTX) <= sizeof(HashState) && sizeof(SHA512_CTX) <= sizeof(HashState));

// The size assertion above is what keeps each context inside HashState; a digest with another
// context type needs its own term there.
template <typename Ctx>
[[nodiscard]] Ctx* as(HashState* state) noexcept {
  return reinterpret_cast<Ctx*>(state->data);
}

// The wrappers turn libcrypto's return value of 1 into true and put the state first, whereas
// libcrypto's Final functions take the output first.
bool md5Init(HashState* s) { return MD5_Init(as<MD5_CTX>(s)) == 1; }
bool md5Update(HashState* s, const void* d, size_t n) { return MD5_Update(as<MD5_CTX>(s), d, n) == 1; }
bool md5Final(HashState* s, uint8_t* o) { return MD5_Final(o, as<MD5_CTX>(s)) == 1; }

bool sha1Init(HashState* s) { return SHA1_Init(as<SHA_CTX>(s)) == 1; }
bool sha1Update(HashState* s, const void* d, size_t n) { return SHA1_Update(as<SHA_CTX>(s), d, n) == 1; }
bool sha1Final(HashState* s, uint8_t* o) { return SHA1_Final(o, as<SHA_CTX>(s)) == 1; }

bool sha256Init(HashState* s) { return SHA256_Init(as<SHA256_CTX>(s)) == 1; }
bool sha256Update(HashState* s, const void* d, size_t n) {
  return SHA256_Update(as<SHA256_CTX>(s), d, n) == 1;
}
bool sha256Final(HashState* s, uint8_t* o) { return SHA256_Final(o, as<SHA256_CTX>(s)) == 1; }

// SHA-384 runs on the SHA-512 context with its own initial values and a result cut to 48 bytes,
// which is why SHA512_CTX appears here.
bool sha384Init(HashState* s) { return SHA384_Init(as<SHA512_CTX>(s)) == 1; }
bool sha384Update(HashState* s, const void* d, size_t n) {
  return SHA384_Update(as<SHA512_CTX>(s), d, n) == 1;
}
bool sha384Final(HashState* s, uint8_t* o) { return SHA384_Final(o, as<SHA512_CTX>(s)) == 1; }

bool sha512Init(HashState* s) { return SHA512_Init(as<SHA512_CTX>(s)) == 1; }
bool sha512Update(HashState* s, const void* d, size_t n) {
  return SHA512_Update(as<SHA512_CTX>(s), d, n) == 1;
}
bool sha512Final(HashState* s, uint8_t* o) { return SHA512_Final(o, as<SHA512_CTX>(s)) == 1; }

// Row order must follow the ids, since getDigestOps uses the id as an index. The two sizes are in
// bytes: the result, then the input block.
constexpr DigestOps kDigests[] = {
    {DIGEST_MD5, QUIL_ALGO_MD5, 16, 64, md5Init, md5Update, md5Final},
    {DIGEST_SHA1, QUIL_ALGO_SHA1, 20, 64, sha1Init, sha1Update, sha1Final},
    {DIGEST_SHA256, QUIL_ALGO_SHA2, 32, 64, sha256Init, sha256Update, sha256Final},
    {DIGEST_SHA384, QUIL_ALGO_SHA2, 48, 128, sha384Init, sha384Update, sha384Final},
    {DIGEST_SHA512, QUIL_ALGO_SHA2, 64, 128, sha512Init, sha512Update, sha512Final},
};
static_assert(std::size(kDigests) == DIGEST_COUNT);

// Stops the build when a row is out of place; otherwise a lookup by id would quietly return
// another digest's functions.
consteval bool rowsCarryTheirIds() {
  for (size_t i = 0; i < std::size(kDigests); i++) {
    if (kDigests[i].id != static_cast<int32_t>(i)) return false;
  }
  return true;
}
static_assert(rowsCarryTheirIds());

}  // namespace

const DigestOps* getDigestOps(int32_t id) noexcept {
  if (id < 0 || id >= DIGEST_COUNT) return nullptr;
  return &kDigests[id];
}

// Runs the bare compression function on one 64-byte block. No padding is added and libcrypto's
// length count doesn't advance, so a later final wouldn't account for this block. Other digests
// return false with the state untouched.
bool digestCompressBlock(const DigestOps* ops, HashState* state, const uint8_t* block) noexcept {
  if (ops == nullptr || state == nullptr || block == nullptr) return false;
  if (ops->id == DIGEST_SHA1) {
    SHA1_Transform(as<SHA_CTX>(state), block);
    return true;
  }
  if (ops->id == DIGEST_SHA256) {
    SHA256_Transform(as<SHA256_CTX>(state), block);
    return true;
  }
  return false;
}

// Reads the chaining value without finishing the hash: 20 bytes for SHA-1, 32 for SHA-256. Input
// that an update has buffered but not yet compressed isn't reflected in it.
bool digestChainValue(const DigestOps* ops, HashState* state, uint8_t* output) noexcept {
  uint32_t words[8];
  int32_t count = 0;
  if (ops == nullptr || state == nullptr || output == nullptr) return false;
  if (ops->id == DIGEST_SHA1) {
    const SHA_CTX* ctx = as<SHA_CTX>(state);
    const uint32_t sha1Words[5] = {ctx->h0, ctx->h1, ctx->h2, ctx->h3, ctx->h4};
    std::copy(sha1Words, sha1Words + 5, words);
    count = 5;
  } else if (ops->id == DIGEST_SHA256) {
    const SHA256_CTX* ctx = as<SHA256_CTX>(state);
    std::copy(ctx->h, ctx->h + 8, words);
    count = 8;
  } else {
    return false;
  }
  // Writes the most significant byte first whatever the host's order: 0x67452301 becomes 67 45 23
  // 01.
  for (int32_t i = 0; i < count; i++) {
    output[i * 4] = static_cast<uint8_t>(words[i] >> 24);
    output[i * 4 + 1] = static_cast<uint8_t>(words[i] >> 16);
    output[i * 4 + 2] = static_cast<uint8_t>(words[i] >> 8);
    output[i * 4 + 3] = static_cast<uint8_t>(words[i]);
  }
  return true;
}

const DigestOps* digestOfCapability(const CapabilityInfo* capability) noexcept {
  if (capability == nullptr) return nullptr;
  // HMAC records name the digest by their MAC number.
  int32_t algo = capability->algo;
  if (algo == QUIL_ALGO_HMAC_SHA1) algo = QUIL_ALGO_SHA1;
  if (algo == QUIL_ALGO_HMAC_SHA2) algo = QUIL_ALGO_SHA2;
  for (const DigestOps& ops : kDigests) {
    // The SHA-2 digests share one algorithm number, so the size decides: QUIL_ALGO_SHA2 with a
    // blockSize of 48 finds the SHA-384 row. In these records blockSize is matched against the
    // result size.
    if (ops.algo == algo && ops.outputSize == capability->blockSize) return &ops;
  }
  return nullptr;
}

}  // namespace qv

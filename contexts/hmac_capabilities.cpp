// HMAC-SHA1 and HMAC-SHA2 (with the HMAC-SHA512 variant) over the library's digests, RFC 2104.
// The keyed inner state is computed once at key load and copied back for every new message.
#include <cstring>
#include <iterator>

#include "contexts/ctx_internal.h"

namespace qv {

namespace {

// Computes HMACs in two ways from one keyed inner state. Key loading reduces the key to at most
// one block, stores it and saves the state after the inner pad. The streaming function feeds data
// into a working copy, and a call of length 0 adds the outer hash. The TLS check copies the saved
// state to a local one and verifies a record whose payload length is secret, by touching the same
// memory for every possible length. The limit of 128 is the block size of SHA-512, the largest
// digest used here.
inline constexpr int32_t kMaxPadBlock = 128;

// The MAC state block: the working state, then the saved keyed inner state.
struct HmacState {
  // Consumed by each message; between a long key's hashing and the pads it also serves as scratch
  // space.
  HashState working;
  // Written at key load and only read afterwards, so a new message can start without hashing the
  // inner pad block again.
  HashState inner;
};

// The sanity check comes first because the type is read through the pointer.
[[nodiscard]] bool isMacContext(const ContextInfo* context) noexcept {
  return sanityCheckContext(context) && context->ctxType == CTXTYPE_MAC;
}

// Feeds the key, zero-padded to the digest's block and XORed with a pad byte.
[[nodiscard]] bool absorbPaddedKey(const DigestOps* ops, HashState* state, const MacInfo* mac,
                                   uint8_t padByte) noexcept {
  uint8_t block[kMaxPadBlock] = {};
  // The stored key must fit the block; hmacInitKey ensures it by hashing longer keys. The zeroed
  // array provides the padding.
  std::memcpy(block, mac->userKey, static_cast<size_t>(mac->userKeyLength));
  for (int32_t i = 0; i < ops->blockSize; i++) block[i] ^= padByte;
  const bool ok = ops->update(state, block, static_cast<size_t>(ops->blockSize));
  // The padded block reveals the key to anyone who knows the pad byte, so it is cleared before
  // returning.
  std::memset(block, 0, sizeof(block));
  return ok;
}

// The lower limit of 4 bytes admits the test key "Jefe", which is shorter than the 8-byte minimum
// in the capability record.
int32_t hmacInitKey(ContextInfo* context, const void* key, int32_t keyLength) noexcept {
  if (!isMacContext(context) || key == nullptr || keyLength < 4 ||
      keyLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  const DigestOps* ops = digestOfCapability(contextCapability(context));
  // absorbPaddedKey builds its block in a fixed array, so a digest with a larger block has to be
  // refused here.
  if (ops == nullptr || ops->blockSize > kMaxPadBlock) return QUIL_ERROR_INTERNAL;
  MacInfo* mac = macInfo(context);
  auto* state = static_cast<HmacState*>(mac->macState);

  // A key longer than the digest's block is replaced by its digest.
  if (keyLength > ops->blockSize) {
    // With HMAC-SHA1, an 80-byte key exceeds the 64-byte block, so its 20-byte SHA-1 digest
    // becomes the stored key. A key of exactly 64 bytes is kept as it is.
    uint8_t digest[MAX_HASHSIZE];
    if (!ops->init(&state->working) ||
        !ops->update(&state->working, key, static_cast<size_t>(keyLength)) ||
        !ops->final(&state->working, digest)) {
      return QUIL_ERROR_FAILED;
    }
    copyUserKey(mac->userKey, &mac->userKeyLength, digest, ops->outputSize);
    std::memset(digest, 0, sizeof(digest));
  } else {
    copyUserKey(mac->userKey, &mac->userKeyLength, key, keyLength);
  }
  // A fresh init is needed even after a long key, whose hashing has finished the working state.
  // 0x36 is the inner pad byte of HMAC.
  if (!ops->init(&state->working) || !absorbPaddedKey(ops, &state->working, mac, 0x36)) {
    return QUIL_ERROR_FAILED;
  }
  // Saved before any message data arrives, while the state holds exactly one block, the padded
  // key.
  std::memcpy(&state->inner, &state->working, sizeof(HashState));
  // The working state is already primed, so the first message can skip the reload. The flag also
  // makes hmacSha2InitParams refuse a change of digest.
  setContextFlag(context, CTXFLAG_HASH_STARTED);
  return QUIL_OK;
}

// Positive lengths add message data; length 0 finishes and writes the MAC to macValue.
int32_t hmacFunction(ContextInfo* context, void* buffer, int32_t length) noexcept {
  if (!isMacContext(context) || length < 0 || length > MAX_INTLENGTH ||
      (length > 0 && buffer == nullptr)) {
    return QUIL_ERROR_INTERNAL;
  }
  const DigestOps* ops = digestOfCapability(contextCapability(context));
  if (ops == nullptr) return QUIL_ERROR_INTERNAL;
  MacInfo* mac = macInfo(context);
  auto* state = static_cast<HmacState*>(mac->macState);
  // A clear flag means a new message, so the keyed state is restored. This function never sets the
  // flag: the caller must do so after the first piece, or the next would discard it.
  if (!hasContextFlag(context, CTXFLAG_HASH_STARTED)) {
    std::memcpy(&state->working, &state->inner, sizeof(HashState));
  }
  if (length > 0) {
    return ops->update(&state->working, buffer, static_cast<size_t>(length)) ? QUIL_OK
                                                                              : QUIL_ERROR_FAILED;
  }
  uint8_t innerValue[MAX_HASHSIZE];
  // The outer hash runs over the key block with 0x5C followed by the inner digest. It reuses the
  // working state, so the inner digest has to be taken out first. The chain stops at the first
  // failure.
  bool ok = ops->final(&state->working, innerValue) && ops->init(&state->working) &&
            absorbPaddedKey(ops, &state->working, mac, 0x5C) &&
            ops->update(&state->working, innerValue, static_cast<size_t>(ops->outputSize)) &&
            ops->final(&state->working, mac->macValue);
  std::memset(innerValue, 0, sizeof(innerValue));
  return ok ? QUIL_OK : QUIL_ERROR_FAILED;
}

// Masks for the record check: all ones or zero, without branches. Values stay below 2^31.
[[nodiscard]] uint32_t maskLess(uint32_t a, uint32_t b) noexcept { return 0U - ((a - b) >> 31); }
// Equal values give diff 0, whose top bit is clear, and 0 - 1 is all ones. Otherwise diff or its
// negation has the top bit set: for 5 and 7, diff is 2, its negation 0xFFFFFFFE, and 1 - 1 gives
// 0.
[[nodiscard]] uint32_t maskEqual(uint32_t a, uint32_t b) noexcept {
  const uint32_t diff = a ^ b;
  return ((diff | (0U - diff)) >> 31) - 1U;
}

// The fields take 8, 1, 2 and 2 bytes.
inline constexpr int32_t TLS_MAC_HEADER = 13;  // seq_num, type, version, length
// The compression block of SHA-1 and SHA-256; the check admits only these two because its block
// arithmetic is built on 64.
inline constexpr int32_t TLS_MAC_BLOCK = 64;
// Both digests end their padding with a 64-bit message length.
inline constexpr int32_t TLS_MAC_LENGTH_FIELD = 8;
// At most 18432 bytes, which keeps positions far below the 2^31 that maskLess needs and the bit
// count within 32 bits.
inline constexpr int32_t TLS_MAX_RECORD_DATA = 16384 + 2048;

// Tests only the public bounds. The payload length is secret, so it is not compared here, and the
// caller must keep it between minPayload and maxPayload.
[[nodiscard]] bool tlsCheckInfoValid(const TlsMacCheckInfo* info, int32_t macSize) noexcept {
  return info != nullptr && info->data != nullptr && info->dataLength > 0 &&
         info->dataLength <= TLS_MAX_RECORD_DATA && info->minPayload >= 0 &&
         info->minPayload <= info->maxPayload &&
         info->maxPayload + macSize <= info->dataLength;
}

// The inner hash over header || payload, from the keyed inner state. Every block that could
// hold the message's end is compressed, and the chaining value after the true last block kept.
[[nodiscard]] bool innerHashConstTime(const DigestOps* ops, HashState* working,
                                      const TlsMacCheckInfo* info, const uint8_t* header,
                                      uint8_t* innerValue) noexcept {
  // Nothing derived from this value may steer a branch or an index below; it enters only through
  // arithmetic and masks.
  const uint32_t total = TLS_MAC_HEADER + static_cast<uint32_t>(info->payloadLength);  // secret
  const uint32_t minTotal = TLS_MAC_HEADER + static_cast<uint32_t>(info->minPayload);
  const uint32_t maxTotal = TLS_MAC_HEADER + static_cast<uint32_t>(info->maxPayload);
  // The blocks before the earliest possible end are the same for every length.
  const uint32_t prefix = (minTotal / TLS_MAC_BLOCK) * TLS_MAC_BLOCK;
  // Header and data together make whole blocks, so nothing stays buffered when single blocks are
  // compressed later. With minPayload 100, minTotal is 113 and prefix 64: 13 header bytes and 51
  // of data.
  if (prefix > 0 && (!ops->update(working, header, TLS_MAC_HEADER) ||
                     !ops->update(working, info->data, prefix - TLS_MAC_HEADER))) {
    return false;
  }
  // The bit count includes the key block hashed before the message.
  const uint32_t bits = (TLS_MAC_BLOCK + total) * 8;
  // The end marker and the length field need 9 bytes after the message. A total of 55 just fits
  // block 0, as 63 >> 6 is 0, while 56 spills into block 1. A shift is used because the time of a
  // division can depend on its operands.
  const uint32_t finalBlock = (total + TLS_MAC_LENGTH_FIELD) >> 6;
  const uint32_t lastBlock = (maxTotal + TLS_MAC_LENGTH_FIELD) / TLS_MAC_BLOCK;
  uint8_t block[TLS_MAC_BLOCK], value[MAX_HASHSIZE];
  // The result is gathered by OR, so it has to start at zero.
  std::memset(innerValue, 0, static_cast<size_t>(ops->outputSize));
  for (uint32_t index = prefix / TLS_MAC_BLOCK; index <= lastBlock; index++) {
    // All ones for a single index in the loop, as long as the payload length is within its bounds.
    const uint32_t isFinal = maskEqual(index, finalBlock);
    for (uint32_t i = 0; i < TLS_MAC_BLOCK; i++) {
      const uint32_t position = index * TLS_MAC_BLOCK + i;
      uint32_t byte = 0;
      // This branch depends only on public values. Bytes beyond the real end are read too and
      // masked out afterwards.
      if (position < maxTotal) {
        byte = position < TLS_MAC_HEADER ? header[position] : info->data[position - TLS_MAC_HEADER];
      }
      // Keeps message bytes, puts 0x80 directly after them and turns the rest into zeros.
      byte = (byte & maskLess(position, total)) | (0x80U & maskEqual(position, total));
      // Writes the bit count big-endian into the last four bytes, and only in the final block. For
      // a total of 55 it is 952, or 0x3B8, so bytes 62 and 63 become 03 and B8.
      if (i >= TLS_MAC_BLOCK - 4) byte |= (bits >> (8 * (TLS_MAC_BLOCK - 1 - i))) & 0xFFU & isFinal;
      block[i] = static_cast<uint8_t>(byte);
    }
    if (!digestCompressBlock(ops, working, block) || !digestChainValue(ops, working, value)) {
      return false;
    }
    // Every block's chaining value passes through the same OR, so the work doesn't show which one
    // was kept.
    for (int32_t i = 0; i < ops->outputSize; i++) {
      innerValue[i] = static_cast<uint8_t>(innerValue[i] | (value[i] & isFinal));
    }
  }
  std::memset(block, 0, sizeof(block));
  std::memset(value, 0, sizeof(value));
  return true;
}

}  // namespace

// Needs a loaded key, and works on a local state, so a message in progress in the context is not
// disturbed. A wrong MAC still returns QUIL_OK: the verdict is in matchMask, which the caller must
// test.
int32_t hmacCheckTlsRecord(ContextInfo* context, TlsMacCheckInfo* info) noexcept {
  if (!isMacContext(context) || !hasContextFlag(context, CTXFLAG_KEY_SET)) {
    return QUIL_ERROR_INTERNAL;
  }
  const DigestOps* ops = digestOfCapability(contextCapability(context));
  if (ops == nullptr || (ops->id != DIGEST_SHA1 && ops->id != DIGEST_SHA256)) {
    return QUIL_ERROR_NOTAVAIL;
  }
  const int32_t macSize = ops->outputSize;
  if (!tlsCheckInfoValid(info, macSize)) return QUIL_ERROR_INTERNAL;
  MacInfo* mac = macInfo(context);
  const auto* state = static_cast<const HmacState*>(mac->macState);
  HashState working;
  std::memcpy(&working, &state->inner, sizeof(HashState));
  const uint32_t payload = static_cast<uint32_t>(info->payloadLength);
  uint8_t header[TLS_MAC_HEADER];
  // The caller supplies the first 11 bytes. The last two are the payload length, big-endian: 300
  // becomes 01 2C.
  std::memcpy(header, info->macHeader, TLS_MAC_HEADER - 2);
  header[TLS_MAC_HEADER - 2] = static_cast<uint8_t>(payload >> 8);
  header[TLS_MAC_HEADER - 1] = static_cast<uint8_t>(payload);

  uint8_t innerValue[MAX_HASHSIZE], computed[MAX_HASHSIZE], received[MAX_HASHSIZE] = {};
  // Same outer step as in hmacFunction, but on the local state. Its input has a fixed size, so
  // ordinary hashing reveals nothing about the payload length.
  bool ok = innerHashConstTime(ops, &working, info, header, innerValue) &&
            ops->init(&working) && absorbPaddedKey(ops, &working, mac, 0x5C) &&
            ops->update(&working, innerValue, static_cast<size_t>(macSize)) &&
            ops->final(&working, computed);
  // The received MAC starts at the secret payload length: every place it may start is read.
  const uint32_t windowEnd = static_cast<uint32_t>(info->maxPayload + macSize);
  // With minPayload 10, maxPayload 12 and a 20-byte MAC, positions 10 to 31 are read, whatever the
  // real length is.
  for (uint32_t position = static_cast<uint32_t>(info->minPayload); position < windowEnd;
       position++) {
    const uint32_t byte = info->data[position];
    // Each byte is offered to every MAC position, and the mask lets it into the one it belongs to,
    // if there is one.
    for (int32_t i = 0; i < macSize; i++) {
      received[i] = static_cast<uint8_t>(
          received[i] | (byte & maskEqual(position, payload + static_cast<uint32_t>(i))));
    }
  }
  // Differences are collected over the full MAC, because stopping at the first one would show how
  // many bytes matched.
  uint32_t difference = 0;
  for (int32_t i = 0; i < macSize; i++) difference |= static_cast<uint32_t>(computed[i] ^ received[i]);
  // All ones if the MACs agree and every hash step succeeded, otherwise zero, so the caller can
  // combine it with other masks without branching.
  info->matchMask = maskEqual(difference, 0) & (ok ? ~0U : 0U);
  std::memset(innerValue, 0, sizeof(innerValue));
  std::memset(computed, 0, sizeof(computed));
  std::memset(received, 0, sizeof(received));
  std::memset(&working, 0, sizeof(working));
  return ok ? QUIL_OK : QUIL_ERROR_FAILED;
}

namespace {

// The block holds two hash states, so the size given is that of HmacState.
int32_t hmacGetInfo(int32_t kind, ContextInfo* context, void* data, int32_t length) noexcept {
  return getInfoWithStateSize(sizeof(HmacState), kind, context, data, length);
}

// Allows 32 or 64 bytes; 48 is refused, as there is no HMAC-SHA384 record.
int32_t hmacSha2InitParams(ContextInfo* context, int32_t kind, const void* /*data*/,
                           int32_t value) noexcept {
  if (!isMacContext(context) || kind < INITPARAM_MODE || kind > INITPARAM_AAD) {
    return QUIL_ERROR_INTERNAL;
  }
  if (kind != INITPARAM_BLOCKSIZE) return initGenericParams(context, kind, nullptr, value);
  if (value == 32) return QUIL_OK;
  if (value != 64) return QUIL_ARGERROR_NUM1;
  // The keyed state was built for the digest in use when the key was loaded.
  if (hasContextFlag(context, CTXFLAG_HASH_STARTED)) return QUIL_ERROR_INITED;
  // Must happen before the key is loaded, so that hmacInitKey pads to the 128-byte block of
  // SHA-512 and not to 64.
  setChecked(context->capabilityInfo, getHmacSHA512Capability());
  return QUIL_OK;
}

constexpr KatBytes hex(const char* h) { return KatBytes{h, nullptr, 0, 0}; }
constexpr KatBytes text(const char* t) { return KatBytes{nullptr, t, 0, 0}; }
// A run of one repeated byte: fill(0xAA, 80) stands for an 80-byte key.
constexpr KatBytes fill(uint8_t byte, int32_t count) { return KatBytes{nullptr, nullptr, byte, count}; }
// The 25 bytes 01 to 19 in hex.
constexpr const char* kKey25 = "0102030405060708090a0b0c0d0e0f10111213141516171819";
constexpr const char* kJefeData = "what do ya want for nothing?";
constexpr const char* kLargeKeyText = "Test Using Larger Than Block-Size Key - Hash Key First";

// RFC 2202, test cases 1, 2, 3, 4, 6 and 7.
constexpr MacKatRow kHmacSHA1Kat[] = {
    {fill(0x0B, 20), text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
    {text("Jefe"), text(kJefeData), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {fill(0xAA, 20), fill(0xDD, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {hex(kKey25), fill(0xCD, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
    {fill(0xAA, 80), text(kLargeKeyText), "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {fill(0xAA, 80),
     text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
     "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
};

// RFC 4231 for HMAC-SHA-256, test cases 1, 2, 3, 4 and 6.
constexpr MacKatRow kHmacSHA2Kat[] = {
    {fill(0x0B, 20), text("Hi There"),
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {text("Jefe"), text(kJefeData),
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {fill(0xAA, 20), fill(0xDD, 50),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {hex(kKey25), fill(0xCD, 50),
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {fill(0xAA, 131), text(kLargeKeyText),
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
};

// Its two 80-byte keys exceed the 64-byte block and so exercise the path that hashes the key
// first.
int32_t hmacSha1SelfTest() noexcept {
  return runMacKat(getHmacSHA1Capability(), kHmacSHA1Kat,
                   static_cast<int32_t>(std::size(kHmacSHA1Kat)));
}
int32_t hmacSha2SelfTest() noexcept {
  return runMacKat(getHmacSHA2Capability(), kHmacSHA2Kat,
                   static_cast<int32_t>(std::size(kHmacSHA2Kat)));
}

// As with the hash records, blockSize holds the output size. Both cipher slots share hmacFunction,
// since a MAC is computed the same way in either direction.
constexpr CapabilityInfo macRecord(int32_t algo, int32_t size, const char* name,
                                   int32_t nameLength, int32_t defaultKey,
                                   SelfTestFunction selfTest, InitParamsFunction initParams) {
  CapabilityInfo info{};
  info.algo = algo;
  info.blockSize = size;
  info.algoName = name;
  info.algoNameLen = nameLength;
  info.minKeySize = 8;
  info.keySize = defaultKey;
  info.maxKeySize = MAX_KEYSIZE;
  info.selfTestFunction = selfTest;
  info.getInfoFunction = hmacGetInfo;
  info.initParamsFunction = initParams;
  info.initKeyFunction = hmacInitKey;
  info.encryptFunction = hmacFunction;
  info.decryptFunction = hmacFunction;
  return info;
}

constexpr CapabilityInfo kHmacSHA1 =
    macRecord(QUIL_ALGO_HMAC_SHA1, 20, "HMAC-SHA", 8, 20, hmacSha1SelfTest, nullptr);
// The only MAC record with a parameter function, through which the 64-byte variant is selected.
constexpr CapabilityInfo kHmacSHA2 =
    macRecord(QUIL_ALGO_HMAC_SHA2, 32, "HMAC-SHA2", 9, 32, hmacSha2SelfTest, hmacSha2InitParams);
constexpr CapabilityInfo kHmacSHA512 =
    macRecord(QUIL_ALGO_HMAC_SHA2, 64, "HMAC-SHA512", 11, 16, hmacSha2SelfTest, nullptr);

}  // namespace

const CapabilityInfo* getHmacSHA1Capability() noexcept { return &kHmacSHA1; }
const CapabilityInfo* getHmacSHA2Capability() noexcept { return &kHmacSHA2; }
const CapabilityInfo* getHmacSHA512Capability() noexcept { return &kHmacSHA512; }

// The rows are static and stay owned here; count is written without a null check, so it must be
// valid.
const MacKatRow* getHmacSHA1KatRows(int32_t* count) noexcept {
  *count = static_cast<int32_t>(std::size(kHmacSHA1Kat));
  return kHmacSHA1Kat;
}
const MacKatRow* getHmacSHA2KatRows(int32_t* count) noexcept {
  *count = static_cast<int32_t>(std::size(kHmacSHA2Kat));
  return kHmacSHA2Kat;
}

}  // namespace qv

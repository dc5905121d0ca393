// MD5, SHA-1 and SHA-2 (with its 384- and 512-bit variants) as context capabilities.
#include <cstring>
#include <iterator>

#include "contexts/ctx_internal.h"

namespace qv {

namespace {

// The one hash slot of every hash record: a length of 0 finishes into hashValue.
int32_t hashFunction(ContextInfo* context, void* buffer, int32_t length) noexcept {
  // A null buffer is accepted only with length 0, the call that finishes the hash.
  if (!sanityCheckContext(context) || context->ctxType != CTXTYPE_HASH || length < 0 ||
      length > MAX_INTLENGTH || (length > 0 && buffer == nullptr)) {
    return QUIL_ERROR_INTERNAL;
  }
  // The digest follows from the context's current capability record, so a switch made by
  // sha2InitParams takes effect here without further work.
  const DigestOps* ops = digestOfCapability(contextCapability(context));
  if (ops == nullptr) return QUIL_ERROR_INTERNAL;
  HashInfo* hash = hashInfo(context);
  auto* state = static_cast<HashState*>(hash->hashState);
  // The flag is read here but not set, so the caller must set it after the first call; otherwise
  // the next piece would initialise the state again and drop the data already hashed.
  if (!hasContextFlag(context, CTXFLAG_HASH_STARTED) && !ops->init(state)) {
    return QUIL_ERROR_FAILED;
  }
  if (length > 0) {
    return ops->update(state, buffer, static_cast<size_t>(length)) ? QUIL_OK : QUIL_ERROR_FAILED;
  }
  // Finishing with the flag still clear gives the digest of the empty message, because init has
  // just run.
  return ops->final(state, hash->hashValue) ? QUIL_OK : QUIL_ERROR_FAILED;
}

// Supplies the size of the state that hashFunction works on; the shared helper handles the query
// itself.
int32_t hashGetInfo(int32_t kind, ContextInfo* context, void* data, int32_t length) noexcept {
  return getInfoWithStateSize(sizeof(HashState), kind, context, data, length);
}

// SHA-2 selects its output size once; the variant records have no such slot.
int32_t sha2InitParams(ContextInfo* context, int32_t kind, const void* /*data*/,
                       int32_t value) noexcept {
  // Kinds are checked as a range, so this relies on INITPARAM_MODE and INITPARAM_AAD bounding the
  // valid values.
  if (!sanityCheckContext(context) || context->ctxType != CTXTYPE_HASH ||
      kind < INITPARAM_MODE || kind > INITPARAM_AAD) {
    return QUIL_ERROR_INTERNAL;
  }
  // Only the block size has a special meaning for SHA-2, where it chooses the output size; other
  // kinds take the generic path.
  if (kind != INITPARAM_BLOCKSIZE) return initGenericParams(context, kind, nullptr, value);
  const CapabilityInfo* variant = nullptr;
  switch (value) {
    // 32 is what the base record already produces, so nothing changes, even while a hash is
    // running.
    case 32:
      return QUIL_OK;
    case 48:
      variant = getSHA384Capability();
      break;
    case 64:
      variant = getSHA512Capability();
      break;
    default:
      return QUIL_ARGERROR_NUM1;
  }
  // A running state belongs to the size it was started with.
  if (hasContextFlag(context, CTXFLAG_HASH_STARTED)) return QUIL_ERROR_INITED;
  // Replacing the record is the whole switch: with 48, later calls find SHA-384 through it. The
  // new record has no parameter function, so the choice can't be made again through its slot.
  setChecked(context->capabilityInfo, variant);
  return QUIL_OK;
}

// Known-answer data: RFC 1321 A.5 for MD5; for SHA-1 and SHA-2 the empty message, "abc" and the
// two-block message of FIPS 180-2's examples.
constexpr const char* kTwoBlock = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// A KatBytes holds its value in one of several forms; this one sets only the text pointer.
constexpr KatBytes text(const char* t) { return KatBytes{nullptr, t, 0, 0}; }
// With both pointers null and a count of 0, this is the zero-length message.
constexpr KatBytes kEmpty = KatBytes{nullptr, nullptr, 0, 0};

// The first field of a row is an output size. It is 0 here because MD5 has just one.
constexpr HashKatRow kMD5Kat[] = {
    {0, kEmpty, "d41d8cd98f00b204e9800998ecf8427e"},
    {0, text("a"), "0cc175b9c0f1b6a831c399e269772661"},
    {0, text("abc"), "900150983cd24fb0d6963f7d28e17f72"},
    {0, text("message digest"), "f96b697d7cb7938d525a2f31aaf161d0"},
    {0, text("abcdefghijklmnopqrstuvwxyz"), "c3fcd3d76192e4007dfb496cca67e13b"},
    {0, text("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {0, text("1234567890123456789012345678901234567890123456789012345678901234567890123456"
             "7890"),
     "57edf4a22be3c955ac49da2e2107b67a"},
};

constexpr HashKatRow kSHA1Kat[] = {
    {0, kEmpty, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {0, text("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {0, text(kTwoBlock), "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
};

// The first field, 32, 48 or 64, says which SHA-2 size the digest belongs to, so one table covers
// the base record and both variants. The hex length matches it: 32 bytes are 64 digits.
constexpr HashKatRow kSHA2Kat[] = {
    {32, kEmpty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {32, text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {32, text(kTwoBlock), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {48, kEmpty,
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14"
     "898b95b"},
    {48, text("abc"),
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca13"
     "4c825a7"},
    {48, text(kTwoBlock),
     "3391fdddfc8dc7393707a65b1b4709397cf8b1d162af05abfe8f450de5f36bc6b0455a8520bc4e6f5fe95b1fe"
     "3c8452b"},
    {64, kEmpty,
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d28"
     "77eec2f63b931bd47417a81a538327af927da3e"},
    {64, text("abc"),
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a"
     "3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {64, text(kTwoBlock),
     "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea5"
     "7789ca031ad85c7a71dd70354ec631238ca3445"},
};

int32_t md5SelfTest() noexcept {
  return runHashKat(getMD5Capability(), kMD5Kat, static_cast<int32_t>(std::size(kMD5Kat)));
}
int32_t sha1SelfTest() noexcept {
  return runHashKat(getSHA1Capability(), kSHA1Kat, static_cast<int32_t>(std::size(kSHA1Kat)));
}
// All nine rows start from the SHA-2 record, including those of 48 and 64 bytes, which belong to
// the variants.
int32_t sha2SelfTest() noexcept {
  return runHashKat(getSHA2Capability(), kSHA2Kat, static_cast<int32_t>(std::size(kSHA2Kat)));
}

// Builds a record at compile time. Fields not assigned here, such as the key function, keep their
// defaults, as a hash takes no key.
constexpr CapabilityInfo hashRecord(int32_t algo, int32_t size, const char* name,
                                    int32_t nameLength, SelfTestFunction selfTest,
                                    InitParamsFunction initParams) {
  CapabilityInfo info{};
  info.algo = algo;
  // For a hash this field is the digest's output size, not the block it compresses: 32 for
  // SHA-256, which works on 64-byte blocks.
  info.blockSize = size;
  info.algoName = name;
  info.algoNameLen = nameLength;
  info.selfTestFunction = selfTest;
  info.getInfoFunction = hashGetInfo;
  info.initParamsFunction = initParams;
  // Hashing has no direction, so both slots hold the same function and either call feeds the same
  // state.
  info.encryptFunction = hashFunction;
  info.decryptFunction = hashFunction;
  return info;
}

// The variants' self-test is SHA-2's: they are reached only through it.
constexpr CapabilityInfo kMD5 = hashRecord(QUIL_ALGO_MD5, 16, "MD5", 3, md5SelfTest, nullptr);
constexpr CapabilityInfo kSHA1 = hashRecord(QUIL_ALGO_SHA1, 20, "SHA-1", 5, sha1SelfTest, nullptr);
// This is the one hash record with a parameter function, and so the entry point to the 48- and
// 64-byte sizes.
constexpr CapabilityInfo kSHA2 =
    hashRecord(QUIL_ALGO_SHA2, 32, "SHA-2", 5, sha2SelfTest, sha2InitParams);
constexpr CapabilityInfo kSHA384 =
    hashRecord(QUIL_ALGO_SHA2, 48, "SHA-384", 7, sha2SelfTest, nullptr);
// It shares the algorithm identifier with the other SHA-2 records, so only the size and name tell
// them apart.
constexpr CapabilityInfo kSHA512 =
    hashRecord(QUIL_ALGO_SHA2, 64, "SHA-512", 7, sha2SelfTest, nullptr);

}  // namespace

const CapabilityInfo* getMD5Capability() noexcept { return &kMD5; }
const CapabilityInfo* getSHA1Capability() noexcept { return &kSHA1; }
const CapabilityInfo* getSHA2Capability() noexcept { return &kSHA2; }
const CapabilityInfo* getSHA384Capability() noexcept { return &kSHA384; }
const CapabilityInfo* getSHA512Capability() noexcept { return &kSHA512; }

// Lends out the static table and writes its row count; count must not be null, and the caller must
// not free the rows.
const HashKatRow* getMD5KatRows(int32_t* count) noexcept {
  *count = static_cast<int32_t>(std::size(kMD5Kat));
  return kMD5Kat;
}
const HashKatRow* getSHA1KatRows(int32_t* count) noexcept {
  *count = static_cast<int32_t>(std::size(kSHA1Kat));
  return kSHA1Kat;
}
const HashKatRow* getSHA2KatRows(int32_t* count) noexcept {
  *count = static_cast<int32_t>(std::size(kSHA2Kat));
  return kSHA2Kat;
}

}  // namespace qv

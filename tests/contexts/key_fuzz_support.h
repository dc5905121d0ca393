// Shared by the key-format fuzz targets (no test framework: they also build as libFuzzer
// entries): object-less public-key contexts with every key slot, a stand-in capability for the
// discrete-log algorithms, and a reference key to bound private values.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "contexts/key_formats.h"
#include "contexts/key_read_internal.h"
#include "contexts/ctx_internal.h"
#include "tests/fuzz/encodings_fuzz_driver.h"

namespace keyfuzz {

inline int32_t acceptKey(qv::ContextInfo* context, const void*, int32_t) noexcept {
  qv::PkcInfo* pkc = qv::pkcInfo(context);
  pkc->keySize = qv::BN_num_bits(qv::dlpDomainP(pkc));
  return 0;
}
inline const qv::CapabilityInfo* capabilityOf(int32_t algo) {
  static qv::CapabilityInfo records[3] = {};
  const int32_t index = algo == QUIL_ALGO_DH ? 0 : algo == QUIL_ALGO_DSA ? 1 : 2;
  if (algo == QUIL_ALGO_RSA) return qv::getRSACapability();
  qv::CapabilityInfo& info = records[index];
  info.algo = algo;
  info.algoName = "DLP";
  info.algoNameLen = 3;
  info.initKeyFunction = acceptKey;
  return &info;
}

struct Scratch {
  qv::ContextInfo ctx{};
  void* storage;
  explicit Scratch(int32_t algo) {
    storage = std::calloc(1, sizeof(qv::PkcInfo));
    if (qv::staticInitContext(&ctx, qv::CTXTYPE_PKC, capabilityOf(algo), storage,
                              static_cast<int32_t>(sizeof(qv::PkcInfo)), nullptr) != 0) {
      __builtin_trap();
    }
  }
  ~Scratch() {
    qv::staticDestroyContext(&ctx);
    std::free(storage);
  }
  qv::PkcInfo* pkc() { return qv::pkcInfo(&ctx); }
  int32_t read(const uint8_t* data, size_t size, int32_t format, bool isPrivate,
               bool checkOnly = false) {
    qv::Stream stream;
    qv::sMemConnect(&stream, data, static_cast<int32_t>(size));
    const qv::ReadKeyFunction reader =
        checkedGet(isPrivate ? pkc()->readPrivateKeyFunction : pkc()->readPublicKeyFunction);
    const int32_t status = reader(&stream, &ctx, format,
                                  checkOnly ? qv::TRUE_WORD : qv::FALSE_WORD);
    // Nothing may be read past the data.
    if (qv::stell(&stream) > static_cast<int32_t>(size)) __builtin_trap();
    (void)qv::sMemDisconnect(&stream);
    return status;
  }
  // A read key must write out again (or be one the format can't express) and identify itself.
  void writeBack(int32_t format) {
    uint8_t buffer[4096];
    qv::Stream stream;
    qv::sMemOpen(&stream, buffer, sizeof(buffer));
    const int32_t status = checkedGet(pkc()->writePublicKeyFunction)(
        &stream, &ctx, format, qv::KEYWRITE_PUBLIC_TAG, qv::KEYWRITE_PUBLIC_TAG_LENGTH);
    (void)qv::sMemDisconnect(&stream);
    if (status != 0 && status != QUIL_ERROR_NOTAVAIL && status != QUIL_ERROR_INTERNAL) {
      __builtin_trap();
    }
    (void)qv::calculateKeyID(&ctx);
  }
};

// The public numbers that bound the private readers' values: n of openssl's 1024-bit test key
// (e = 65537) and p of the DSA test key.
inline constexpr char kModulus[] =
    "CC03CBF40B36A6EB2CA6B9CB712B3AE064A5C649DCE96032EE0B41A93B4C5C69"
    "C472FBF34A150969A2D0D004F42DCAFCBAB3B4E6849EBD163834A8B4FB4830E6"
    "3C79BAB447F4D63E22366E9B0121554542ECD1BD2DF72767133C95CB4EEBDF1C"
    "C1FDD0DD8B44FA2546FA86352D63BB33D41E313FC6012A50E533086E25B53767";
inline constexpr char kPrime[] =
    "00c08aa043bc652a17bd60390fd5df273e240d1c352aa683fb339afd759c6a33"
    "211bb70b50ea22c9a9fc347638050fa1b471ecea18d1d8801818911aa7a75014"
    "0c7f1929797b4b0597f62c70811b769b2f3acdcd1a3ebce869668771c0ec28c6"
    "4aedf526c1c22e843c1d32fbd36d2b2da8aa78cb1391552a8d242c9f621d37d4"
    "5e49cbb034b3b3602e8fb8f8d0ecf8375036b698f6517ff15185f96e0206459e"
    "f1eaa4cc970f54d3a57bda910ba5918e5d274bf5cf797ce70bdb955c976fd157"
    "43ca111228dcac717c6e5478541a1ddb8f9236efdff54af428ec9b414084a7d1"
    "3c8810c37b457be8b45820606630b9c87a8abb15aa3fe86cad7fbc3a2aaa9f44"
    "ed";

inline void setReferenceNumber(qv::Bignum* number, const char* hex) {
  uint8_t bytes[520];
  int32_t length = 0;
  if (!qv::decodeHex(hex, bytes, sizeof(bytes), &length) ||
      qv::BN_bin2bn(bytes, length, number) == nullptr) {
    __builtin_trap();
  }
}

}  // namespace keyfuzz

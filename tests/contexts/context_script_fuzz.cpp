// Fuzz target: a script of attribute, action, clone and destroy messages run on one context of
// each symmetric type. After every step the context must pass its consistency check, the status
// must be one the context can give, and a refused attribute change must leave the record as it
// was (error locus and type aside).
//
// Script: commands of [context 0..4] [operation] [attribute index] [length] [bytes...].
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#ifndef QV_LIBFUZZER
#include <gtest/gtest.h>
#endif

#include "contexts/ctx_internal.h"
#include "core/kernel/kernel_internal.h"

namespace {

using qv::ContextInfo;

// A command's attribute byte is reduced modulo the number of entries here, so the position of an
// entry is part of what a seed means. With 31 entries, byte 33 selects index 2, the keying
// algorithm option. Adding, removing or reordering entries makes stored seeds exercise other
// attributes.
constexpr int32_t kAttributes[] = {
    QUIL_ATTR_GEN_ERRORTYPE,        QUIL_ATTR_GEN_ERRORLOCUS,
    QUIL_ATTR_OPT_KEYING_ALGO,      QUIL_ATTR_OPT_KEYING_ITERATIONS,
    QUIL_ATTR_OPT_SIDECHANNELPROTECTION, QUIL_ATTR_CTX_ALGO,
    QUIL_ATTR_CTX_MODE,             QUIL_ATTR_CTX_ALGONAME,
    QUIL_ATTR_CTX_MODENAME,         QUIL_ATTR_CTX_KEYSIZE,
    QUIL_ATTR_CTX_BLOCKSIZE,        QUIL_ATTR_CTX_IVSIZE,
    QUIL_ATTR_CTX_KEYING_ALGO,      QUIL_ATTR_CTX_KEYING_ITERATIONS,
    QUIL_ATTR_CTX_KEYING_SALT,      QUIL_ATTR_CTX_KEYING_VALUE,
    QUIL_ATTR_CTX_KEY,              QUIL_ATTR_CTX_IV,
    QUIL_ATTR_CTX_HASHVALUE,        QUIL_ATTR_CTX_LABEL,
    QUIL_ATTR_CTX_PERSISTENT,       qv::QUIL_IATTR_KEYSIZE,
    qv::QUIL_IATTR_DEVICEOBJECT,    qv::QUIL_IATTR_EXISTINGLABEL,
    qv::QUIL_IATTR_KEYING_ALGOPARAM, qv::QUIL_IATTR_KDFPARAMS,
    qv::QUIL_IATTR_ENCPARAMS,       qv::QUIL_IATTR_MACPARAMS,
    qv::QUIL_IATTR_ICV,             qv::QUIL_IATTR_AAD,
    qv::QUIL_IATTR_DEVICESTORAGEID,
};

// OP_COUNT must stay last because it is the modulus for the operation byte: with 13 operations,
// byte 15 becomes 2, which is OP_SET. Adding an operation changes what the existing seeds do.
enum Op : uint8_t {
  OP_GET, OP_GET_STRING, OP_SET, OP_SET_STRING, OP_DELETE, OP_ENCRYPT, OP_DECRYPT, OP_HASH,
  OP_COMPARE, OP_CHECK, OP_GEN_IV, OP_GEN_KEY, OP_CLONE, OP_COUNT
};

// Both ranges include their ends. A status outside the listed values makes runScript trap, so a
// new error code that contexts may return has to be admitted here first.
[[nodiscard]] bool isContextStatus(int32_t status) {
  return status == 0 || status == -1 || (status <= -10 && status >= -50) ||
         (status <= -100 && status >= -105) || status == QUIL_ERROR_PARAM1;
}

// Bytes of the record that a refusal must not change.
std::vector<uint8_t> snapshot(const ContextInfo* ctx, size_t size) {
  std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(ctx),
                             reinterpret_cast<const uint8_t*>(ctx) + size);
  // The memset clears two adjacent 32-bit fields starting at errorLocus, so the error type has to
  // sit directly behind the locus in ContextInfo. A field moved between them would be hidden from
  // the comparison, and the error type would start to count as a change.
  const size_t locus = offsetof(ContextInfo, errorLocus);
  std::memset(bytes.data() + locus, 0, 2 * sizeof(int32_t));
  return bytes;
}

// Covers the common record and the per-type record that follows it in the same block. The
// algorithm state behind them is not included, so a refused change is not compared against the
// state.
[[nodiscard]] size_t blockSizeOf(const ContextInfo* ctx) {
  return sizeof(ContextInfo) + static_cast<size_t>(qv::perTypeRecordSize(ctx->ctxType));
}

// Starts and ends the library within the one call, so every script meets newly created contexts
// and a failing input can be replayed alone. Violations end in a trap rather than a return value,
// which stops both the fuzzer and the test build at the failing step.
void runScript(const uint8_t* data, size_t size) {
  if (qv::initQuilvane() != 0) return;
  const qv::CapabilityInfo* caps[] = {qv::getAESCapability(), qv::get3DESCapability(),
                                      qv::getSHA2Capability(), qv::getHmacSHA2Capability(),
                                      qv::getGenericSecretCapability()};
  // The order of the capabilities fixes the meaning of a command's first byte: modulo 5, byte 7
  // selects index 2, the SHA-2 context.
  ContextInfo* contexts[std::size(caps)] = {};
  for (size_t i = 0; i < std::size(caps); i++) {
    int32_t handle = -1;
    // A failed creation ends the run quietly, since no script step has been tried yet. Contexts
    // made earlier in the loop are not destroyed one by one; endQuilvane closes the run here as it
    // does at the end.
    if (qv::createContextFromCapability(&handle, qv::DEFAULT_USER_HANDLE, caps[i], 0) != 0) {
      (void)qv::endQuilvane();
      return;
    }
    // The script sends messages straight to the context's message function, so it needs the record
    // behind the handle. These pointers must not be used after endQuilvane.
    contexts[i] = static_cast<ContextInfo*>(qv::objectDataOf(qv::getObjectTable()[handle]));
  }
  alignas(16) static uint8_t cloneArea[8192];
  size_t pos = 0;
  // A command needs its full four-byte header, so one to three leftover bytes are ignored. The
  // limit of 64 steps bounds the time one input can take.
  for (int32_t step = 0; step < 64 && pos + 4 <= size; step++) {
    ContextInfo* ctx = contexts[data[pos] % std::size(caps)];
    const uint8_t op = data[pos + 1] % OP_COUNT;
    const int32_t attribute = kAttributes[data[pos + 2] % std::size(kAttributes)];
    size_t length = data[pos + 3];
    pos += 4;
    // A payload cut off by the end of the input is shortened, not rejected. With 6 bytes left and
    // a length byte of 200, the command runs with 6.
    if (length > size - pos) length = size - pos;
    // The length comes from one byte, so at most 255 bytes are copied and the rest stays zero.
    // That also gives the four-byte read of number defined contents when the payload is shorter.
    uint8_t buffer[512] = {};
    std::memcpy(buffer, data + pos, length);
    pos += length;
    int32_t number = 0;
    std::memcpy(&number, buffer, sizeof(number));
    const size_t recordSize = blockSizeOf(ctx);
    const std::vector<uint8_t> before = snapshot(ctx, recordSize);
    qv::MessageData msg{buffer, static_cast<int32_t>(length)};
    int32_t status = 0;
    switch (op) {
      case OP_GET:
        status = qv::contextMessageFunction(ctx, qv::MSG_GET_ATTRIBUTE, &number, attribute);
        break;
      case OP_GET_STRING:
        // The string read offers the whole buffer instead of the script's length, so the payload
        // size does not limit what can be returned.
        msg.length = sizeof(buffer);
        status = qv::contextMessageFunction(ctx, qv::MSG_GET_ATTRIBUTE_STRING, &msg, attribute);
        break;
      case OP_SET:
        status = qv::contextMessageFunction(ctx, qv::MSG_SET_ATTRIBUTE, &number, attribute);
        break;
      case OP_SET_STRING:
        status = qv::contextMessageFunction(ctx, qv::MSG_SET_ATTRIBUTE_STRING, &msg, attribute);
        break;
      case OP_DELETE:
        status = qv::contextMessageFunction(ctx, qv::MSG_DELETE_ATTRIBUTE, nullptr, attribute);
        break;
      case OP_ENCRYPT:
      case OP_DECRYPT:
      case OP_HASH: {
        const int32_t message = op == OP_ENCRYPT   ? qv::MSG_CTX_ENCRYPT
                                : op == OP_DECRYPT ? qv::MSG_CTX_DECRYPT
                                                   : qv::MSG_CTX_HASH;
        status = qv::contextMessageFunction(ctx, message, buffer, static_cast<int32_t>(length));
        break;
      }
      case OP_COMPARE:
        // A comparison is sent with at least one byte; for an empty payload that byte is the
        // buffer's zero. The comparison type stays within 1 to 5: a first byte of 7 gives 1 + 2 =
        // 3.
        msg.length = length > 0 ? static_cast<int32_t>(length) : 1;
        status = qv::contextMessageFunction(ctx, qv::MSG_COMPARE, &msg, 1 + buffer[0] % 5);
        break;
      case OP_CHECK:
        // Check types run from 1 to 25, so a first byte of 30 gives 1 + 5 = 6.
        status = qv::contextMessageFunction(ctx, qv::MSG_CHECK, nullptr, 1 + buffer[0] % 25);
        break;
      case OP_GEN_IV:
        status = qv::contextMessageFunction(ctx, qv::MSG_CTX_GEN_IV, nullptr, 0);
        break;
      case OP_GEN_KEY:
        status = qv::contextMessageFunction(ctx, qv::MSG_CTX_GEN_KEY, nullptr, 0);
        break;
      case OP_CLONE: {
        // A byte copy at another offset, as the kernel's clone makes it, then used once.
        const size_t offset = 8 * (buffer[0] % 2);
        int32_t stateSize = 0, alignment = 0;
        (void)qv::capabilityInfoValue(qv::contextCapability(ctx), qv::INFO_STATE_SIZE, nullptr,
                                      &stateSize);
        (void)qv::capabilityInfoValue(qv::contextCapability(ctx), qv::INFO_STATE_ALIGNMENT,
                                      nullptr, &alignment);
        // The alignment is added to the state size so that the copy also takes in the padding that
        // may lie before an aligned state. Copying only recordSize plus stateSize could cut off
        // the state's tail.
        const size_t whole = recordSize + static_cast<size_t>(stateSize + alignment);
        // Skipping an oversized clone leaves status at 0, so the checks after the switch still run
        // and pass judgement on the source alone.
        if (whole + offset > sizeof(cloneArea)) break;
        // After the byte copy, pointers in the clone still hold the source's values. The clone
        // notification must therefore come before any other use of the copy.
        std::memcpy(cloneArea + offset, ctx, whole);
        auto* clone = reinterpret_cast<ContextInfo*>(cloneArea + offset);
        int32_t newHandle = ctx->objectHandle + 1;
        status = qv::contextMessageFunction(clone, qv::MSG_CHANGE_NOTIFY, &newHandle,
                                            qv::MSG_CHANGENOTIFY_CLONE);
        if (status == 0) {
          // The clone is checked before its first use, then encrypts 32 bytes and is destroyed.
          // Both results are ignored because a clone without a key may refuse; what counts is that
          // the source still passes its own check afterwards.
          if (!qv::sanityCheckContext(clone)) __builtin_trap();
          uint8_t scratch[32] = {};
          (void)qv::contextMessageFunction(clone, qv::MSG_CTX_ENCRYPT, scratch, 32);
          (void)qv::contextMessageFunction(clone, qv::MSG_DESTROY, nullptr, 0);
        }
        break;
      }
      default:
        break;
    }
    if (!qv::sanityCheckContext(ctx) || !isContextStatus(status)) __builtin_trap();
    const bool isAttributeChange = op == OP_SET || op == OP_SET_STRING || op == OP_DELETE;
    // Only a refused change is compared with the snapshot; a successful one may alter the record.
    if (isAttributeChange && status < 0 && snapshot(ctx, recordSize) != before) {
      __builtin_trap();
    }
  }
  (void)qv::endQuilvane();
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  runScript(data, size);
  return 0;
}
#else
// In the test build: every seed and its prefixes, from the corpus beside this file.
TEST(ContextScriptFuzz, ReplaysSeedCorpus) {
  // The path comes from __FILE__, so the source tree must still be where it was at build time.
  const std::filesystem::path dir =
      std::filesystem::path(__FILE__).parent_path() / "context_script_corpus";
  int32_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    // The step grows with the prefix, giving lengths 0, 4, 9, 16, 25, 37 and so on. Many cuts fall
    // inside a header or payload, which exercises the truncation handling without running every
    // length. The loop stops short of the full size, hence the separate call after it.
    for (size_t n = 0; n < bytes.size(); n += 4 + n / 3) runScript(bytes.data(), n);
    runScript(bytes.data(), bytes.size());
    seeds++;
  }
  // Without this an empty corpus directory would pass without running anything.
  EXPECT_GT(seeds, 0);
}
#endif

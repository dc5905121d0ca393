// Timing harness of the PKCS #1 unwrap: the RSA context's decryption is wrapped so that the block
// it returns is undefined to valgrind's memcheck, and every fault class, through the normal, raw
// and OpenPGP variants, must raise no memcheck error before the verdict: no branch and no address
// depends on the block (pkcs1_consttime.supp names the verdict and the key load after a sound
// block). A naive separator scan on the same block is caught, so the harness is live.
// Pkcs1ConstTime.UnderMemcheck runs the inner tests in a child under valgrind; it skips where
// valgrind is missing or under a sanitizer. By hand:
//   valgrind --suppressions=tests/mechanisms/pkcs1_consttime.supp --num-callers=40
//     ./test_mechanisms --gtest_filter='Pkcs1UnderMemcheck.*'
#include <valgrind/memcheck.h>
#include <valgrind/valgrind.h>

#include <sstream>

#include "contexts/context.h"
#include "core/kernel/acl.h"
#include "pkcs1_wrap_support.h"

namespace qv::mechtest {
namespace {

constexpr int32_t kBlockSize = 128;  // RSA-1024

long errorCount() { return static_cast<long>(VALGRIND_COUNT_ERRORS); }
template <typename T>
void declassify(T* value, size_t size = sizeof(T)) {
  (void)VALGRIND_MAKE_MEM_DEFINED(value, size);
}

// The context's own decryption, then the whole block marked undefined.
CryptFunction plainDecrypt = nullptr;
int32_t decryptUndefined(ContextInfo* context, void* buffer, int32_t length) {
  const int32_t status = plainDecrypt(context, buffer, length);
  (void)VALGRIND_MAKE_MEM_UNDEFINED(buffer, static_cast<size_t>(length));
  return status;
}
[[nodiscard]] int32_t swapDecrypt(int32_t rsa, bool undefinedOutput) {
  void* data = nullptr;
  int32_t subtype = 0;
  const int32_t status = acquireKeyMaterial(rsa, &data, &subtype);
  if (status != QUIL_OK) return status;
  auto* context = static_cast<ContextInfo*>(data);
  if (undefinedOutput) {
    plainDecrypt = checkedGet(context->decryptFunction);
    setChecked(context->decryptFunction, decryptUndefined);
  } else {
    setChecked(context->decryptFunction, plainDecrypt);
  }
  return releaseKeyMaterial(rsa);
}

// A key that came from the undefined block is public again once loaded, so that reading and
// destroying the context raises nothing.
[[nodiscard]] int32_t declassifyKey(int32_t handle) {
  void* data = nullptr;
  int32_t subtype = 0;
  const int32_t status = acquireKeyMaterial(handle, &data, &subtype);
  if (status != QUIL_OK) return status;
  ConvInfo* conv = convInfo(static_cast<ContextInfo*>(data));
  declassify(conv);
  if (conv->keyState != nullptr) declassify(conv->keyState, static_cast<size_t>(conv->keyStateSize));
  return releaseKeyMaterial(handle);
}

// 00 02, non-zero padding, 00, then the payload closing the block.
Bytes typeTwo(const Bytes& payload) {
  Bytes block(kBlockSize, 0);
  block[1] = 0x02;
  const size_t separator = block.size() - payload.size() - 1;
  for (size_t i = 2; i < separator; i++) block[i] = static_cast<uint8_t>(1 + (i * 37) % 255);
  std::copy(payload.begin(), payload.end(), block.begin() + static_cast<long>(separator + 1));
  return block;
}
Bytes changed(Bytes block, size_t index, uint8_t value) {
  block[index] = value;
  return block;
}
// RFC 4880 5.1: algorithm byte, key, 16-bit sum of the key bytes.
Bytes pgpPayload(uint8_t algorithm, const Bytes& key, int sumDelta = 0) {
  uint32_t sum = 0;
  for (const uint8_t b : key) sum += b;
  sum = (sum + static_cast<uint32_t>(sumDelta)) & 0xFFFF;
  Bytes out(key.size() + 3);
  out[0] = algorithm;
  std::copy(key.begin(), key.end(), out.begin() + 1);
  out[key.size() + 1] = static_cast<uint8_t>(sum >> 8);
  out[key.size() + 2] = static_cast<uint8_t>(sum);
  return out;
}

enum class Variant { NORMAL, RAW, PGP };
struct Case {
  const char* name;
  Variant variant;
  Bytes block;
  int32_t expected;
};

std::vector<Case> cases() {
  const Bytes key(16, 0xC5), secret(16, 0x3A);
  const size_t keySeparator = kBlockSize - 17;
  const Bytes pgp = pgpPayload(7, key);  // AES-128
  const size_t pgpSeparator = kBlockSize - pgp.size() - 1;
  const int32_t bad = QUIL_ERROR_BADDATA;
  return {
      {"sound key", Variant::NORMAL, typeTwo(key), QUIL_OK},
      {"byte 0 not zero", Variant::NORMAL, changed(typeTwo(key), 0, 0x01), bad},
      {"block type 1", Variant::NORMAL, changed(typeTwo(key), 1, 0x01), bad},
      {"block type 0", Variant::NORMAL, changed(typeTwo(key), 1, 0x00), bad},
      {"no separator", Variant::NORMAL, changed(typeTwo(key), keySeparator, 0x5A), bad},
      {"separator at 30", Variant::NORMAL, changed(typeTwo(key), 30, 0x00), bad},
      {"separator at 69", Variant::NORMAL, changed(typeTwo(key), 69, 0x00), bad},
      {"key of 33", Variant::NORMAL, typeTwo(Bytes(33, 0xC5)), bad},
      {"key of 7", Variant::NORMAL, typeTwo(Bytes(7, 0xC5)), bad},
      {"sound secret", Variant::RAW, typeTwo(secret), QUIL_OK},
      {"raw byte 0 not zero", Variant::RAW, changed(typeTwo(secret), 0, 0x80), bad},
      {"raw block type 1", Variant::RAW, changed(typeTwo(secret), 1, 0x01), bad},
      {"raw no separator", Variant::RAW, changed(typeTwo(secret), keySeparator, 0x01), bad},
      {"raw separator at 69", Variant::RAW, changed(typeTwo(secret), 69, 0x00), bad},
      {"raw 17 for 16", Variant::RAW, typeTwo(Bytes(17, 0x3A)), bad},
      {"raw 15 for 16", Variant::RAW, typeTwo(Bytes(15, 0x3A)), bad},
      {"sound session key", Variant::PGP, typeTwo(pgp), QUIL_OK},
      {"bad sum", Variant::PGP, typeTwo(pgpPayload(7, key, 1)), bad},
      {"unknown algorithm", Variant::PGP, typeTwo(pgpPayload(0x63, key)), bad},
      {"DSA algorithm byte", Variant::PGP, typeTwo(pgpPayload(17, key)), bad},
      {"session key of 33", Variant::PGP, typeTwo(pgpPayload(7, Bytes(33, 0xC5))), bad},
      {"session key of 7", Variant::PGP, typeTwo(pgpPayload(7, Bytes(7, 0xC5))), bad},
      {"pgp byte 0 not zero", Variant::PGP, changed(typeTwo(pgp), 0, 0x02), bad},
      {"pgp no separator", Variant::PGP, changed(typeTwo(pgp), pgpSeparator, 0x07), bad},
      {"pgp separator at 69", Variant::PGP, changed(typeTwo(pgp), 69, 0x00), bad},
  };
}

class Pkcs1UnderMemcheck : public Pkcs1Library {
 protected:
  void SetUp() override {
    Pkcs1Library::SetUp();
    rsa_ = rsaContext(1024);
  }
  void TearDown() override {
    if (plainDecrypt != nullptr) {
      EXPECT_EQ(swapDecrypt(rsa_, false), QUIL_OK);
    }
    plainDecrypt = nullptr;
    Pkcs1Library::TearDown();
  }
  // The block as the RSA public operation leaves it for the private one to recover.
  Bytes wrap(const Bytes& block) const {
    Bytes wrapped = block;
    EXPECT_EQ(quilEncrypt(rsa_, wrapped.data(), kBlockSize), QUIL_OK);
    return wrapped;
  }
  int32_t rsa_ = -1;
};

TEST_F(Pkcs1UnderMemcheck, NoFaultClassLeaksBeforeTheVerdict) {
  if (!RUNNING_ON_VALGRIND) GTEST_SKIP() << "needs valgrind's memcheck (Pkcs1ConstTime runs it)";
  ASSERT_EQ(swapDecrypt(rsa_, true), QUIL_OK);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Bytes wrapped = wrap(c.block);
    Bytes raw(16, 0);
    MechanismWrapInfo info = wrapInfo(wrapped.data(), kBlockSize, nullptr, 0, QUIL_UNUSED, rsa_);
    if (c.variant == Variant::RAW) {
      info.keyData = raw.data();
      info.keyDataLength = static_cast<int32_t>(raw.size());
    } else if (c.variant == Variant::NORMAL) {
      info.keyContext = secretContext(QUIL_ALGO_AES, QUIL_MODE_ECB, {});
    }
    // The mechanism itself: the kernel's own use of the returned status comes after the verdict.
    const long before = errorCount();
    int32_t status = c.variant == Variant::PGP ? importPKCS1PGP(nullptr, &info)
                                               : importPKCS1(nullptr, &info);
    EXPECT_EQ(errorCount(), before) << "memcheck saw the block steer a branch or an address";
    declassify(&status);
    EXPECT_EQ(status, c.expected);
    if (c.variant == Variant::NORMAL && c.expected == QUIL_OK) {
      ASSERT_EQ(declassifyKey(info.keyContext), QUIL_OK);
      EXPECT_EQ(internalNumeric(info.keyContext, QUIL_ATTR_CTX_KEYSIZE), 16);
    }
    if (c.variant == Variant::RAW) {
      declassify(raw.data(), raw.size());
      if (c.expected == QUIL_OK) {
        EXPECT_EQ(raw, Bytes(16, 0x3A));
      } else {
        EXPECT_NE(raw, Bytes(16, 0x3A));
      }
    }
    if (c.variant == Variant::PGP) {
      declassify(&info.keyContext);
      if (c.expected == QUIL_OK) {
        ASSERT_GE(info.keyContext, 2);
        ASSERT_EQ(declassifyKey(info.keyContext), QUIL_OK);
        EXPECT_EQ(internalNumeric(info.keyContext, QUIL_ATTR_CTX_KEYSIZE), 16);
        EXPECT_EQ(krnlSendNotifier(info.keyContext, internalMessage(MSG_DEC_REFCOUNT)), QUIL_OK);
      } else {
        EXPECT_EQ(info.keyContext, QUIL_UNUSED);
      }
    }
  }
}

// An early-exit search for the separator over the same block is reported.
TEST_F(Pkcs1UnderMemcheck, NaiveSeparatorScanIsCaught) {
  if (!RUNNING_ON_VALGRIND) GTEST_SKIP() << "needs valgrind's memcheck (Pkcs1ConstTime runs it)";
  ASSERT_EQ(swapDecrypt(rsa_, true), QUIL_OK);
  Bytes block = wrap(typeTwo(Bytes(16, 0xC5)));
  ASSERT_EQ(krnlSendMessage(rsa_, internalMessage(MSG_CTX_DECRYPT), block.data(), kBlockSize),
            QUIL_OK);
  const long before = errorCount();
  volatile size_t separator = 0;
  for (size_t i = 2; i < block.size(); i++) {
    if (block[i] == 0) {
      separator = i;
      break;
    }
  }
  EXPECT_GT(errorCount(), before);
  declassify(block.data(), block.size());
  EXPECT_EQ(separator, static_cast<size_t>(kBlockSize - 17));
}

bool underSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

// The memcheck errors of a log, each with its stack, that the control test didn't raise.
std::vector<std::string> unexpectedErrors(const std::string& log) {
  std::vector<std::string> found;
  std::istringstream lines(log);
  std::string line, error;
  bool inError = false;
  const auto finish = [&] {
    if (inError && error.find("NaiveSeparatorScanIsCaught") == std::string::npos) {
      found.push_back(error);
    }
    inError = false;
    error.clear();
  };
  while (std::getline(lines, line)) {
    const size_t text = line.find("== ");
    const std::string body = text == std::string::npos ? line : line.substr(text + 3);
    bool header = false;
    for (const char* kind : {"Conditional jump or move", "Use of uninitialised value",
                             "Syscall param", "Invalid "}) {
      header = header || body.rfind(kind, 0) == 0;
    }
    if (header) {
      finish();
      inError = true;
    } else if (body.find_first_not_of(' ') == std::string::npos) {
      finish();
    }
    if (inError) error += line + "\n";
  }
  finish();
  return found;
}

// This binary's inner tests in a child under memcheck: they run and pass, and the one error
// the log holds is the control's.
TEST(Pkcs1ConstTime, UnderMemcheck) {
  if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "already under valgrind";
  if (underSanitizer()) GTEST_SKIP() << "valgrind can't run a sanitizer build";
  int status = -1;
  (void)runCommand("command -v valgrind >/dev/null 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "valgrind not installed";
  const std::string logPath = rsatest::tempPath("pkcs1_memcheck.log");
  const std::string output = runCommand(
      "valgrind --tool=memcheck --num-callers=40 --suppressions=" +
          dataPath("../pkcs1_consttime.supp") + " --log-file=" + logPath + " /proc/" +
          std::to_string(getpid()) + "/exe --gtest_filter='Pkcs1UnderMemcheck.*' 2>&1",
      &status);
  const Bytes logBytes = rsatest::readFile(logPath);
  std::remove(logPath.c_str());
  const std::string log(logBytes.begin(), logBytes.end());
  EXPECT_EQ(status, 0) << output << log;
  EXPECT_NE(output.find("[  PASSED  ] 2 tests"), std::string::npos) << output;
  EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
  EXPECT_NE(log.find("NaiveSeparatorScanIsCaught"), std::string::npos) << log;
  for (const std::string& error : unexpectedErrors(log)) ADD_FAILURE() << error;
}

}  // namespace
}  // namespace qv::mechtest

// The derivations as messages to the system device: the kernel's access rows refuse what is out
// of their range before any mechanism runs, and once the device's rows point at the mechanisms,
// the message path gives the function's bytes. Applications reach PBKDF2 through the keying
// attributes of a context.
#include <cstring>

#include "core/kernel/key_access.h"
#include "devices/device_info.h"
#include "mech_test_support.h"

namespace qv::mechtest {
namespace {

// The rows this folder's functions fill. While the system device's own table lacks them, the
// tests point the device at this table so that the message path is exercised all the same.
const MechanismFunctionInfo kDeriveRows[] = {
    {MSG_DEV_DERIVE, MECHANISM_DERIVE_PBKDF2, derivePBKDF2},
    {MSG_DEV_KDF, MECHANISM_DERIVE_PBKDF2, kdfPBKDF2},
    {MSG_DEV_DERIVE, MECHANISM_DERIVE_PGP, derivePGP},
    {MSG_DEV_DERIVE, MECHANISM_DERIVE_SSL, deriveSSL},
    {MSG_DEV_DERIVE, MECHANISM_DERIVE_TLS, deriveTLS},
    {MSG_DEV_DERIVE, MECHANISM_DERIVE_TLS12, deriveTLS12},
    {MSG_DEV_DERIVE, MECHANISM_DERIVE_CMP, deriveCMP},
    {MSG_DEV_EXPORT, MECHANISM_PRIVATEKEYWRAP, exportPrivateKey},
    {MSG_DEV_IMPORT, MECHANISM_PRIVATEKEYWRAP, importPrivateKey},
    {MSG_DEV_IMPORT, MECHANISM_PRIVATEKEYWRAP_PGP2, importPrivateKeyPGP2},
    {MSG_DEV_IMPORT, MECHANISM_PRIVATEKEYWRAP_OPENPGP_OLD, importPrivateKeyOpenPGPOld},
    {MSG_DEV_IMPORT, MECHANISM_PRIVATEKEYWRAP_OPENPGP, importPrivateKeyOpenPGP},
    {MSG_DEV_DERIVE, MECHANISM_SELFTEST_DERIVE, deriveSelftest},
    {MSG_DEV_KDF, MECHANISM_SELFTEST_KDF, kdfSelftest},
    {0, 0, nullptr},
};

// One block under AES-128-ECB with the key `openssl kdf ... PBKDF2` derives from the options.
std::string opensslPbkdf2Aes128Ecb(const std::string& kdfOptions, const std::string& blockHex) {
  // openssl kdf prints the key as hex pairs joined by colons. tr removes these and the newline,
  // leaving the 32 digits that enc takes after -K. kdfOptions lands behind the first -kdfopt, so
  // the caller writes " -kdfopt " before each further option itself.
  int rc = 0;
  const std::string key =
      runCommand("openssl kdf -keylen 16 -kdfopt " + kdfOptions + " PBKDF2 | tr -d ':\\n'", &rc);
  EXPECT_EQ(rc, 0);
  // xxd turns the hex into raw bytes, and -nopad keeps the output to the 16 bytes of the block;
  // with padding openssl would append a second one.
  const std::string block =
      runCommand("printf '" + blockHex + "' | xxd -r -p | openssl enc -aes-128-ecb -nopad -K " +
                     key + " | xxd -p | tr -d '\\n'",
                 &rc);
  EXPECT_EQ(rc, 0);
  return block;
}

// Starts the library for each test and ends it afterwards. In between, the system device may be
// pointed at kDeriveRows; that is shared state, so the device's own table is kept in saved_ and
// put back.
class StartedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(quilInit(), QUIL_OK);
    DeviceInfo* device = &systemDeviceStorage()->deviceInfo;
    // Saved before the probe, so TearDown can restore unconditionally, whether or not the table
    // was replaced.
    saved_ = {device->mechanismFunctions, device->mechanismFunctionCount};
    // The probe is a real message to the device, so it can only follow a successful quilInit. The
    // PBKDF2 row stands for the whole table: if it answers, none of the rows are replaced.
    if (!rowWired(MECHANISM_DERIVE_PBKDF2)) {
      device->mechanismFunctions = kDeriveRows;
      // The count includes the closing row of zeros.
      device->mechanismFunctionCount = static_cast<int32_t>(std::size(kDeriveRows));
    }
  }
  void TearDown() override {
    DeviceInfo* device = &systemDeviceStorage()->deviceInfo;
    // The device gets its own table back before quilEnd, so the library shuts down with the rows
    // it started with.
    device->mechanismFunctions = saved_.first;
    device->mechanismFunctionCount = saved_.second;
    EXPECT_EQ(quilEnd(), QUIL_OK);
  }
  std::pair<const MechanismFunctionInfo*, int32_t> saved_{nullptr, 0};

  // The status can come from the kernel's access rows or from the mechanism behind them; the
  // caller sees one value for both.
  static int32_t derive(MechanismDeriveInfo* info, int32_t mechanism) {
    return krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_DERIVE), info,
                           mechanism);
  }
  // A mechanism row without its function answers QUIL_ERROR_NOTAVAIL.
  static bool rowWired(int32_t mechanism) {
    uint8_t out[20];
    const Bytes pw = text("password"), salt = text("salt");
    // A request within the limits, with a 20-byte output, an 8-byte password, a 4-byte salt and
    // one iteration, so the access rows have no reason to refuse it. Any answer other than
    // QUIL_ERROR_NOTAVAIL counts as wired, even an error.
    MechanismDeriveInfo info{out, 20, pw.data(), 8, QUIL_ALGO_HMAC_SHA1, 0, salt.data(), 4, 1};
    // The probe record only fits PBKDF2, so any other mechanism is reported as not wired without a
    // message being sent.
    if (mechanism != MECHANISM_DERIVE_PBKDF2) return false;
    return derive(&info, mechanism) != QUIL_ERROR_NOTAVAIL;
  }
};

// What the access rows refuse, whatever the mechanism would say.
TEST_F(StartedLibrary, AccessRowsRefuseOutOfRangeRecords) {
  const Bytes pw = text("Password"), salt = text("NaCl"), secret(48, 1), seed12(12, 2);
  // Several of these requests are fine for the function itself: derive_kat_test.cpp runs 80000
  // iterations and a 784-byte TLS output with success. The kernel's ranges are narrower, with
  // 50001 iterations and 257 bytes already outside them for PBKDF2.
  struct Case {
    const char* what;
    int32_t mechanism, outLength;
    Bytes input;
    int32_t hashAlgo, hashParam;
    Bytes salt;
    int32_t iterations;
  } cases[] = {
      {"pbkdf2 RFC 7914 80000 iterations", MECHANISM_DERIVE_PBKDF2, 64, pw, 303, 0, salt, 80000},
      {"pbkdf2 50001 iterations", MECHANISM_DERIVE_PBKDF2, 32, pw, 303, 0, salt, 50001},
      {"pbkdf2 257-byte output", MECHANISM_DERIVE_PBKDF2, 257, pw, 303, 0, salt, 1},
      {"pbkdf2 plain SHA-1 as PRF", MECHANISM_DERIVE_PBKDF2, 20, pw, 203, 0, salt, 1},
      {"pbkdf2 3-byte salt", MECHANISM_DERIVE_PBKDF2, 20, pw, 301, 0, Bytes(3, 1), 1},
      {"tls 12-byte label+seed", MECHANISM_DERIVE_TLS, 48, secret, QUIL_USE_DEFAULT, 0, seed12, 1},
      {"tls 784 bytes", MECHANISM_DERIVE_TLS, 784, secret, QUIL_USE_DEFAULT, 0, Bytes(64, 3), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out(static_cast<size_t>(c.outLength));
    // The record holds pointers into out and the case, so both have to live until the message
    // returns.
    MechanismDeriveInfo info{out.data(), c.outLength, c.input.data(),
                             static_cast<int32_t>(c.input.size()), c.hashAlgo, c.hashParam,
                             c.salt.data(), static_cast<int32_t>(c.salt.size()), c.iterations};
    // The status tells who refused. For a plain hash as PRF derivePBKDF2 answers
    // QUIL_ERROR_NOTAVAIL, so QUIL_ERROR_INTERNAL here means that the request did not reach it.
    EXPECT_EQ(derive(&info, c.mechanism), QUIL_ERROR_INTERNAL);
  }
}

TEST_F(StartedLibrary, MessagePathGivesTheFunctionsBytes) {
  const auto rows = readDeriveVectors();
  for (const auto& v : rows) {
    // rfind with position 0 is a prefix test. Only the selftest- rows go through the kernel here;
    // derive_kat_test.cpp calls the functions directly for all rows. The selftest-kdf row is left
    // out of this loop of derive messages.
    if (v.name.rfind("selftest-", 0) != 0 || v.name == "selftest-kdf") continue;
    SCOPED_TRACE(v.name);
    Bytes out(v.output.size());
    MechanismDeriveInfo info{out.data(), static_cast<int32_t>(out.size()), v.input.data(),
                             static_cast<int32_t>(v.input.size()), v.hashAlgo, v.hashParam,
                             v.salt.data(), static_cast<int32_t>(v.salt.size()), v.iterations};
    EXPECT_EQ(derive(&info, v.mechanism), QUIL_OK);
    EXPECT_EQ(toHex(out), toHex(v.output));
  }
  // The self-test mechanism needs no buffers, so the kernel has to let a record of nulls and zeros
  // through for it.
  MechanismDeriveInfo selfTest{nullptr, 0, nullptr, 0, 0, 0, nullptr, 0, 0};
  EXPECT_EQ(derive(&selfTest, MECHANISM_SELFTEST_DERIVE), QUIL_OK);
}

// A password written to a context's keying value derives its key with PBKDF2; the ciphertext of
// one block must be what openssl gives under the key openssl derives.
TEST_F(StartedLibrary, KeyingValueDerivesTheKeyOpensslDerives) {
  // digest is openssl's name for the hash behind keyingAlgo; the two must agree or the keys
  // differ.
  struct Case {
    int32_t keyingAlgo;
    const char* digest;
  } cases[] = {{QUIL_ALGO_HMAC_SHA2, "SHA256"}, {QUIL_ALGO_HMAC_SHA1, "SHA1"}};
  const std::string saltHex = "000102030405060708090a0b0c0d0e0f";
  const Bytes salt = fromHex(saltHex);
  const std::string blockHex = "6bc1bee22e409f96e93d7e117393172a";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digest);
    int context = 0;
    ASSERT_EQ(quilCreateContext(&context, QUIL_UNUSED, QUIL_ALGO_AES), QUIL_OK);
    EXPECT_EQ(quilSetAttribute(context, QUIL_ATTR_CTX_MODE, QUIL_MODE_ECB), QUIL_OK);
    EXPECT_EQ(quilSetAttribute(context, QUIL_ATTR_CTX_KEYSIZE, 16), QUIL_OK);
    EXPECT_EQ(quilSetAttribute(context, QUIL_ATTR_CTX_KEYING_ALGO, c.keyingAlgo), QUIL_OK);
    EXPECT_EQ(quilSetAttribute(context, QUIL_ATTR_CTX_KEYING_ITERATIONS, 1000), QUIL_OK);
    EXPECT_EQ(quilSetAttributeString(context, QUIL_ATTR_CTX_KEYING_SALT, salt.data(), 16),
              QUIL_OK);
    // Writing the value is what derives the key, so it comes last: mode, key size, algorithm,
    // iterations and salt must already be in place. The length 8 leaves out the literal's closing
    // NUL.
    const int status = quilSetAttributeString(context, QUIL_ATTR_CTX_KEYING_VALUE, "password", 8);
    ASSERT_EQ(status, QUIL_OK);
    Bytes block = fromHex(blockHex);
    // Encrypts in place. ECB takes no IV, so the result depends on the key and the block alone,
    // and equal ciphertext shows that the derived key is the one openssl has.
    ASSERT_EQ(quilEncrypt(context, block.data(), 16), QUIL_OK);
    EXPECT_EQ(quilDestroyContext(context), QUIL_OK);

    EXPECT_EQ(toHex(block), opensslPbkdf2Aes128Ecb(std::string("digest:") + c.digest +
                                                      " -kdfopt pass:password -kdfopt hexsalt:" +
                                                      saltHex + " -kdfopt iter:1000",
                                                  blockHex));
  }
}

// Until the context module supplies the key-material functions, a stand-in reads a generic
// secret the way it will.
int32_t secretKeyState(const void* data) noexcept {
  const auto* context = static_cast<const ContextInfo*>(data);
  return genericInfo(context)->secretLength > 0 ? KEYSTATE_KEY_SET : 0;
}
// Accepts only a generic-secret context, and a secret of at least 8 bytes that fits the buffer;
// too short and too long give the same error. Just secretLength bytes are written, and the rest of
// the buffer keeps what it held.
int32_t copyGenericSecret(void* data, void* buffer, int32_t length) noexcept {
  const auto* context = static_cast<const ContextInfo*>(data);
  if (context->ctxType != CTXTYPE_GENERIC) return QUIL_ARGERROR_OBJECT;
  const GenericInfo* info = genericInfo(context);
  if (info->secretLength < 8 || info->secretLength > length) return QUIL_ERROR_OVERFLOW;
  std::memcpy(buffer, info->secret, static_cast<size_t>(info->secretLength));
  return QUIL_OK;
}
// Fills the write slot, so the table has no null entry and an unexpected call ends in an error
// status.
int32_t refuseWrite(void*, void*, int32_t, int32_t*, int32_t, const char*, int32_t) noexcept {
  return QUIL_ERROR_NOTAVAIL;
}
int32_t refuseRead(void*, const void*, int32_t, int32_t) noexcept { return QUIL_ERROR_NOTAVAIL; }
// The initialisers go by position: key state, copy, write, read. The table has static storage, so
// the address given to setKeyMaterialFunctions stays valid.
constexpr KeyMaterialFunctions kSecretStandIn{secretKeyState, copyGenericSecret, refuseWrite,
                                              refuseRead};

// MSG_DEV_KDF: a generic secret's bytes through one PBKDF2 iteration into an AES key, checked by
// encrypting a block and comparing with openssl under the key openssl derives.
TEST_F(StartedLibrary, KdfLoadsTheKeyOpensslDerives) {
  const std::string secretHex = "8f1f0cbbbb1cf1e3b853dce2f5bb28762f2eb324850d417a359d3064d860a4eb";
  const Bytes secret = fromHex(secretHex);
  CreateObjectInfo create;
  setMessageCreateObjectInfo(&create, QUIL_ALGO_GENERIC_SECRET);
  ASSERT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT), &create,
                            OBJTYPE_CONTEXT),
            QUIL_OK);
  // create is used again for the AES context, so the handle has to be taken out before that.
  const int32_t master = create.objectHandle;
  MessageData msgData{const_cast<uint8_t*>(secret.data()), 32};
  ASSERT_EQ(krnlSendMessage(master, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                            QUIL_ATTR_CTX_KEY),
            QUIL_OK);
  setMessageCreateObjectInfo(&create, QUIL_ALGO_AES);
  ASSERT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT), &create,
                            OBJTYPE_CONTEXT),
            QUIL_OK);
  const int32_t key = create.objectHandle;
  int32_t value = 16;
  ASSERT_EQ(krnlSendMessage(key, internalMessage(MSG_SET_ATTRIBUTE), &value,
                            QUIL_ATTR_CTX_KEYSIZE),
            QUIL_OK);
  value = QUIL_MODE_ECB;
  ASSERT_EQ(krnlSendMessage(key, internalMessage(MSG_SET_ATTRIBUTE), &value, QUIL_ATTR_CTX_MODE),
            QUIL_OK);
  uint8_t probe[32];
  const bool standIn = extractKeyData(master, probe, 32, KEYDATA_ACCESS_TAG,
                                      KEYDATA_ACCESS_TAG_LENGTH) == QUIL_ERROR_NOTAVAIL;
  if (standIn) setKeyMaterialFunctions(&kSecretStandIn);
  const Bytes salt = text("encryption");
  // The record names the two contexts by handle, target first and source second, and carries no
  // secret bytes. It has no iteration count either, which is why the openssl command below says
  // iter:1.
  MechanismKdfInfo kdf{key, master, QUIL_ALGO_HMAC_SHA2, 0, salt.data(),
                       static_cast<int32_t>(salt.size())};
  EXPECT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_KDF), &kdf,
                            MECHANISM_DERIVE_PBKDF2),
            QUIL_OK);
  if (standIn) setKeyMaterialFunctions(nullptr);
  const std::string blockHex = "00112233445566778899aabbccddeeff";
  Bytes block = fromHex(blockHex);
  // The key never leaves its context, so encrypting a known block is how the test observes it.
  EXPECT_EQ(krnlSendMessage(key, internalMessage(MSG_CTX_ENCRYPT), block.data(), 16), QUIL_OK);
  EXPECT_EQ(toHex(block), opensslPbkdf2Aes128Ecb("digest:SHA256 -kdfopt hexpass:" + secretHex +
                                                    " -kdfopt salt:encryption -kdfopt iter:1",
                                                blockHex));
  // Drops the references that creating the two contexts gave the test, before TearDown ends the
  // library and expects QUIL_OK.
  EXPECT_EQ(krnlSendMessage(key, internalMessage(MSG_DEC_REFCOUNT), nullptr, 0), QUIL_OK);
  EXPECT_EQ(krnlSendMessage(master, internalMessage(MSG_DEC_REFCOUNT), nullptr, 0), QUIL_OK);
}

}  // namespace
}  // namespace qv::mechtest

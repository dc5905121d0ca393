// A real token: SoftHSM2 with a token made in a temporary directory for each test, bound
// through option 128 and opened by label.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/bn.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/kernel/kernel.h"
#include "devices/pkcs11.h"
#include "tests/devices/softhsm_fixture.h"

// SoftHSM2 keeps allocations past C_Finalize; they are its own.
extern "C" const char* __lsan_default_suppressions() { return "leak:libsofthsm2.so\n"; }

namespace qv {
namespace softhsm {
namespace {

// Opens the same token under several spellings of its name, then asks the bound module directly
// who it is.
TEST_F(SoftHsmToken, BindingByName) {
  int device = -1;
  // The case with no module can be checked only while no driver is loaded, so it comes before
  // bind() and is skipped if one is already loaded.
  if (!pkcs11DriversLoaded()) {
    EXPECT_EQ(open(&device, "[Autodetect]"), QUIL_ERROR_OPEN);  // no module bound
  }
  bind();
  // The part before "::" picks the module and the part after it the token. Case doesn't matter in
  // either, and "Implementation" is enough for a longer driver name. An unknown module or token is
  // not found, but an empty token part is a bad parameter.
  const struct { const char* name; int status; } cases[] = {
      {"[Autodetect]::quiltest", QUIL_OK},
      {"[autodetect]::QUILTEST", QUIL_OK},
      {"Implementation::quiltest", QUIL_OK},
      {"Nonexistent::quiltest", QUIL_ERROR_NOTFOUND},
      {"[Autodetect]::nolabel", QUIL_ERROR_NOTFOUND},
      {"[Autodetect]::9", QUIL_ERROR_NOTFOUND},
      {"[Autodetect]::", QUIL_ERROR_PARAM4},
  };
  for (const auto& c : cases) {
    // Reset for each row, so that the close below runs only on a handle this row's open has set.
    device = -1;
    EXPECT_EQ(open(&device, c.name), c.status) << c.name;
    if (device != -1) {
      EXPECT_EQ(quilDeviceClose(device), QUIL_OK);
    }
  }
  const Pkcs11DriverInfo* driver = getPkcs11Driver(0);
  ASSERT_NE(driver, nullptr);
  // Compares the first 24 characters, the length of the expected text, so whatever follows in the
  // driver name doesn't matter.
  EXPECT_EQ(std::strncmp(driver->name, "Implementation of PKCS11", 24), 0);
  CK_INFO info{};
  ASSERT_EQ(driver->functionList->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 40);
  // manufacturerID is a blank-padded field with no terminator, so it is compared by prefix and not
  // as a C string.
  EXPECT_EQ(std::strncmp(reinterpret_cast<const char*>(info.manufacturerID), "SoftHSM", 7), 0);
}

// SoftHSM2 is a software token, so with this option set the name that opens it in the other tests
// fails. The error is the open error, not the not-found one that a wrong label gives.
TEST_F(SoftHsmToken, HardwareOnlyFindsNothing) {
  bind();
  // The option belongs to no device, hence QUIL_UNUSED, and it has to be set before the open that
  // it should affect.
  ASSERT_EQ(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_PKCS11_HARDWAREONLY, 1), QUIL_OK);
  int device = -1;
  EXPECT_EQ(open(&device, "[Autodetect]::quiltest"), QUIL_ERROR_OPEN);
}

TEST_F(SoftHsmToken, LoginAndPins) {
  bind();
  int device = -1;
  ASSERT_EQ(open(&device, "[Autodetect]::quiltest"), QUIL_OK);
  char label[65] = {};
  int labelLength = 0;
  EXPECT_EQ(quilGetAttributeString(device, QUIL_ATTR_DEV_LABEL, label, &labelLength), QUIL_OK);
  // The string is built from the returned length and doesn't count on a terminator in the buffer.
  EXPECT_EQ(std::string(label, static_cast<size_t>(labelLength)), "quiltest");
  // "9999" has an acceptable length, so it is tried and fails as a wrong key; "123" is refused as
  // a parameter for its length. The right PIN comes last and shows that neither failure blocks a
  // later login.
  EXPECT_EQ(login(device, "9999"), QUIL_ERROR_WRONGKEY);
  EXPECT_EQ(login(device, "123"), QUIL_ERROR_PARAM4);
  EXPECT_EQ(login(device, kUserPin), QUIL_OK);
  int loggedIn = 0;
  EXPECT_EQ(quilGetAttribute(device, QUIL_ATTR_DEV_LOGGEDIN, &loggedIn), QUIL_OK);
  EXPECT_EQ(loggedIn, 1);
  // Tokens have no nonce generator: the kernel refuses the read, and so would the device.
  uint8_t nonce[16];
  MessageData msgData;
  setMessageData(&msgData, nonce, sizeof(nonce));
  // Here any error will do, since the refusal comes from the kernel's own checks; the exact code
  // is checked on the direct call below.
  EXPECT_LT(krnlSendMessage(device, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                            QUIL_IATTR_RANDOM_NONCE),
            0);
  void* record = nullptr;
  // Takes the device record itself, so that the control function can be called without the
  // kernel's checks in front of it. The matching release has to come before the close.
  ASSERT_EQ(krnlAcquireObject(device, OBJTYPE_DEVICE, &record, QUIL_ERROR_SIGNALLED), QUIL_OK);
  EXPECT_EQ(pkcs11ControlFunction(static_cast<DeviceInfo*>(record), QUIL_IATTR_RANDOM_NONCE,
                                  nonce, sizeof(nonce), nullptr),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(krnlReleaseObject(device), QUIL_OK);
  EXPECT_EQ(quilDeviceClose(device), QUIL_OK);
}

// Four threads share two devices of one module.
TEST_F(SoftHsmToken, ConcurrentDevices) {
  bind();
  int devices[2] = {-1, -1};
  ASSERT_EQ(open(&devices[0], "[Autodetect]::quiltest"), QUIL_OK);
  ASSERT_EQ(open(&devices[1], "[Autodetect]::quiltest"), QUIL_OK);
  std::vector<std::thread> threads;
  // One slot for each thread, so the counts need no lock. They are checked after the joins, on the
  // test's own thread.
  int failures[4] = {};
  for (int t = 0; t < 4; t++) {
    // t is captured by value because the loop goes on changing it; devices and failures go by
    // reference and outlive the threads, which are joined below. Threads 0 and 2 use the first
    // device, 1 and 3 the second.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; i++) {
        QueryCapabilityInfo info;
        if (quilDeviceQueryCapability(devices[t % 2], QUIL_ALGO_AES, &info) != QUIL_OK) {
          failures[t]++;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  for (int d : devices) EXPECT_EQ(quilDeviceClose(d), QUIL_OK);
}

// Gives the expected ciphertext for the tests below. The data must be a whole number of cipher
// blocks, since padding is turned off; the IV has no effect in ECB mode.
std::vector<uint8_t> opensslEncrypt(const EVP_CIPHER* cipher, const uint8_t* key,
                                    const uint8_t* iv, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(data.size() + 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int length = 0, finalLength = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv);
  // With padding left on, openssl would add a whole block to aligned data: 64 bytes would become
  // 80 with AES, and no comparison with the token's output could match.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &length, data.data(), static_cast<int>(data.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + length, &finalLength);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(length + finalLength));
  return out;
}

// Encrypts on the token and compares the result with openssl's for the same key, IV and data: AES
// with two key lengths in two modes, then triple DES.
TEST_F(SoftHsmToken, SecretKeysMatchOpenssl) {
  int device = -1;
  ASSERT_NO_FATAL_FAILURE(openLoggedIn(&device));
  uint8_t key[32], iv[16];
  // The cast keeps the low byte: i = 14 gives 0xFF and i = 15 gives 0x110, stored as 0x10. The
  // first two 8-byte halves differ, so the triple DES key below has K1 and K2 distinct.
  for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(0x11 * (i + 1));
  for (int i = 0; i < 16; i++) iv[i] = static_cast<uint8_t>(0xA0 + i);
  std::vector<uint8_t> plain(64);
  for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<uint8_t>(i * 7);
  const struct { int mode; int keyLength; const EVP_CIPHER* cipher; } cases[] = {
      {QUIL_MODE_ECB, 16, EVP_aes_128_ecb()}, {QUIL_MODE_CBC, 16, EVP_aes_128_cbc()},
      {QUIL_MODE_ECB, 32, EVP_aes_256_ecb()}, {QUIL_MODE_CBC, 32, EVP_aes_256_cbc()},
  };
  for (const auto& c : cases) {
    int context = -1;
    ASSERT_EQ(quilDeviceCreateContext(device, &context, QUIL_ALGO_AES), QUIL_OK);
    ASSERT_EQ(quilSetAttribute(context, QUIL_ATTR_CTX_MODE, c.mode), QUIL_OK);
    ASSERT_EQ(quilSetAttributeString(context, QUIL_ATTR_CTX_KEY, key, c.keyLength), QUIL_OK);
    // ECB has no chaining, so an IV is set for the CBC rows alone.
    if (c.mode == QUIL_MODE_CBC) {
      ASSERT_EQ(quilSetAttributeString(context, QUIL_ATTR_CTX_IV, iv, 16), QUIL_OK);
    }
    std::vector<uint8_t> data = plain;
    // Two calls chain the IV as one call would.
    ASSERT_EQ(quilEncrypt(context, data.data(), 32), QUIL_OK);
    // Continues where the first call stopped. In CBC the first block here is chained to the last
    // ciphertext block of the previous 32 bytes; starting again from the IV would break the
    // comparison.
    ASSERT_EQ(quilEncrypt(context, data.data() + 32, 32), QUIL_OK);
    EXPECT_EQ(data, opensslEncrypt(c.cipher, key, iv, plain)) << c.mode << "/" << c.keyLength;
    EXPECT_EQ(quilDestroyContext(context), QUIL_OK);
  }
  // Triple DES: 16 bytes become K1 K2 K1; lengths that aren't whole keys are refused.
  int context = -1;
  // No mode is set on this context, yet the result is compared with CBC below, so the test also
  // relies on CBC being the default.
  ASSERT_EQ(quilDeviceCreateContext(device, &context, QUIL_ALGO_3DES), QUIL_OK);
  // 9 and 15 fall between one and two 8-byte keys, 17 and 23 between two and three. A refused key
  // must leave the context without one, because the 16-byte key is set on the same context
  // afterwards.
  for (int length : {9, 15, 17, 23}) {
    EXPECT_NE(quilSetAttributeString(context, QUIL_ATTR_CTX_KEY, key, length), QUIL_OK) << length;
  }
  ASSERT_EQ(quilSetAttributeString(context, QUIL_ATTR_CTX_KEY, key, 16), QUIL_OK);
  ASSERT_EQ(quilSetAttributeString(context, QUIL_ATTR_CTX_IV, iv, 8), QUIL_OK);
  std::vector<uint8_t> data = plain;
  ASSERT_EQ(quilEncrypt(context, data.data(), 64), QUIL_OK);
  // openssl's EDE3 cipher takes all 24 bytes, so the K1 K2 K1 form is built by hand: bytes 0 to 15
  // are the key and 16 to 23 repeat bytes 0 to 7.
  uint8_t ede3[24];
  std::memcpy(ede3, key, 16);
  std::memcpy(ede3 + 16, key, 8);
  EXPECT_EQ(data, opensslEncrypt(EVP_des_ede3_cbc(), ede3, iv, plain));
  EXPECT_EQ(quilDestroyContext(context), QUIL_OK);
  EXPECT_EQ(quilDeviceClose(device), QUIL_OK);
}

// Runs two MAC contexts against one device to show when the session is busy and when it is free,
// then checks which AES keys outlive their contexts.
TEST_F(SoftHsmToken, HmacAndKeyLifetime) {
  int device = -1;
  ASSERT_NO_FATAL_FAILURE(openLoggedIn(&device));
  uint8_t key[32];
  for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(0x5A ^ i);
  const char message[] = "The quick brown fox jumps over the lazy dog";
  const int messageLength = static_cast<int>(std::strlen(message));
  int first = -1, second = -1;
  ASSERT_EQ(quilDeviceCreateContext(device, &first, QUIL_ALGO_HMAC_SHA2), QUIL_OK);
  ASSERT_EQ(quilDeviceCreateContext(device, &second, QUIL_ALGO_HMAC_SHA2), QUIL_OK);
  ASSERT_EQ(quilSetAttributeString(first, QUIL_ATTR_CTX_KEY, key, 32), QUIL_OK);
  ASSERT_EQ(quilSetAttributeString(second, QUIL_ATTR_CTX_KEY, key, 32), QUIL_OK);
  std::vector<char> data(message, message + messageLength);
  // The 43-byte message goes in as 10 and then 33 bytes. Both pieces must count towards one MAC,
  // which is compared with openssl's MAC of the whole message.
  ASSERT_EQ(quilEncrypt(first, data.data(), 10), QUIL_OK);
  // The unfinished MAC holds the session.
  EXPECT_EQ(quilEncrypt(second, data.data(), 10), QUIL_ERROR_INCOMPLETE);
  ASSERT_EQ(quilEncrypt(first, data.data() + 10, messageLength - 10), QUIL_OK);
  // A zero-length call ends the MAC. Until then the hash value isn't complete and the other
  // context can't start.
  ASSERT_EQ(quilEncrypt(first, data.data(), 0), QUIL_OK);
  uint8_t mac[64];
  int macLength = 0;
  ASSERT_EQ(quilGetAttributeString(first, QUIL_ATTR_CTX_HASHVALUE, mac, &macLength), QUIL_OK);
  uint8_t expected[32];
  unsigned int expectedLength = 0;
  HMAC(EVP_sha256(), key, 32, reinterpret_cast<const uint8_t*>(message),
       static_cast<size_t>(messageLength), expected, &expectedLength);
  // The length is fatal if wrong, so that the comparison below reads 32 bytes that were really
  // written.
  ASSERT_EQ(macLength, 32);
  EXPECT_EQ(std::memcmp(mac, expected, 32), 0);
  // The same context was refused with an incomplete error above, so that refusal must not have
  // spoiled its key or state.
  EXPECT_EQ(quilEncrypt(second, data.data(), messageLength), QUIL_OK);  // free again
  EXPECT_EQ(quilEncrypt(second, data.data(), 0), QUIL_OK);
  EXPECT_EQ(quilDestroyContext(first), QUIL_OK);
  EXPECT_EQ(quilDestroyContext(second), QUIL_OK);

  // A persistent key stays on the token after its context; a session key goes with it.
  const char* const labels[] = {"qv-session-key", "qv-kept-key"};
  // The first pass makes a session key and the second a persistent one. Label and persistence are
  // set before the key, so both are known when the key is loaded.
  for (int kept = 0; kept < 2; kept++) {
    int context = -1;
    ASSERT_EQ(quilDeviceCreateContext(device, &context, QUIL_ALGO_AES), QUIL_OK);
    ASSERT_EQ(quilSetAttributeString(context, QUIL_ATTR_CTX_LABEL, labels[kept],
                                     static_cast<int>(std::strlen(labels[kept]))),
              QUIL_OK);
    if (kept) {
      ASSERT_EQ(quilSetAttribute(context, QUIL_ATTR_CTX_PERSISTENT, 1), QUIL_OK);
    }
    ASSERT_EQ(quilSetAttributeString(context, QUIL_ATTR_CTX_KEY, key, 16), QUIL_OK);
    EXPECT_EQ(quilDestroyContext(context), QUIL_OK);
  }
  // Both contexts are gone by now, so a count of 1 can come only from an object that the token
  // itself keeps.
  EXPECT_EQ(countObjects(device, labels[0]), 0);
  EXPECT_EQ(countObjects(device, labels[1]), 1);
  EXPECT_EQ(quilDeviceClose(device), QUIL_OK);
}

// Fetches alice's key pair from the token by name and by ID, then runs each RSA operation against
// openssl, so that a mistake made the same way in both directions on the token would still show.
TEST_F(SoftHsmToken, TokenRsaKeyFetchSignDecrypt) {
  int device = -1;
  ASSERT_NO_FATAL_FAILURE(openLoggedIn(&device));
  int32_t key = -1;
  // An existence check answers with the status alone: key must still be -1 afterwards, so there is
  // no context to release.
  EXPECT_EQ(getKey(device, KEYMGMT_ITEM_PRIVATEKEY, QUIL_KEYID_NAME, "alice", 5,
                   KEYMGMT_FLAG_EXISTS_ONLY, &key),
            QUIL_OK);
  EXPECT_EQ(key, -1);
  EXPECT_EQ(getKey(device, KEYMGMT_ITEM_PRIVATEKEY, QUIL_KEYID_NAME, "nobody", 6, 0, &key),
            QUIL_ERROR_NOTFOUND);
  int32_t byId = -1;
  ASSERT_EQ(getKey(device, KEYMGMT_ITEM_PRIVATEKEY, QUIL_IKEYID_KEYID, kAliceIdBytes, 3, 0, &byId),
            QUIL_OK);
  // getKey hands over a reference, and the caller must drop it. This fetch only proves the lookup
  // by ID; the operations below use the one by name.
  EXPECT_EQ(krnlSendNotifier(byId, internalMessage(MSG_DEC_REFCOUNT)), QUIL_OK);
  ASSERT_EQ(getKey(device, KEYMGMT_ITEM_PRIVATEKEY, QUIL_KEYID_NAME, "alice", 5, 0, &key), QUIL_OK);

  // PKCS #1 type 1 block over a SHA-256 DigestInfo, signed on the token, checked by openssl.
  uint8_t digest[32];
  const std::vector<uint8_t> signedBlock = sha256SignatureBlock("signed on the token", digest);
  // Signing overwrites its buffer, so it works on a copy and signedBlock stays intact for the
  // comparison further down.
  std::vector<uint8_t> block = signedBlock;
  ASSERT_EQ(krnlSendMessage(key, internalMessage(MSG_CTX_SIGN), block.data(), 256), QUIL_OK);
  writeFile(dir_ + "/sig.bin", block.data(), 256);
  writeFile(dir_ + "/digest.bin", digest, 32);
  // run gives the command's exit status, and 0 means that openssl accepted the signature. It gets
  // the bare digest and checks the padding and DigestInfo itself.
  EXPECT_EQ(run("openssl pkeyutl -verify -pubin -inkey " + dir_ + "/alice.pub -sigfile " + dir_ +
                "/sig.bin -in " + dir_ + "/digest.bin -pkeyopt digest:sha256"),
            0);

  // The public operations run on alice's public object (her CKA_ID sibling): openssl's
  // signature gives back the block it signed, and what the token encrypts openssl decrypts.
  ASSERT_EQ(run("openssl pkeyutl -sign -inkey " + dir_ + "/alice.pem -in " + dir_ +
                "/digest.bin -pkeyopt digest:sha256 -out " + dir_ + "/osig.bin"),
            0);
  std::vector<uint8_t> recovered = readFile(dir_ + "/osig.bin");
  // The size must be right before the buffer goes to an operation told to work on 256 bytes.
  ASSERT_EQ(recovered.size(), 256u);
  // The check works in place: it replaces the signature with the block recovered from it, which
  // has to equal the one the token signed, since the digest is the same.
  ASSERT_EQ(krnlSendMessage(key, internalMessage(MSG_CTX_SIG_CHECK), recovered.data(), 256),
            QUIL_OK);
  EXPECT_EQ(recovered, signedBlock);
  const uint8_t sealedSecret[16] = {0xC0, 0xFF, 0xEE, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // RSA here works on whole 256-byte blocks, so the 16-byte secret is padded before it goes to the
  // token. openssl removes the padding again, and only the secret is left to compare.
  std::vector<uint8_t> sealed = encryptionBlock(sealedSecret, sizeof(sealedSecret));
  ASSERT_EQ(krnlSendMessage(key, internalMessage(MSG_CTX_ENCRYPT), sealed.data(), 256), QUIL_OK);
  writeFile(dir_ + "/tct.bin", sealed.data(), sealed.size());
  ASSERT_EQ(run("openssl pkeyutl -decrypt -inkey " + dir_ + "/alice.pem -in " + dir_ +
                "/tct.bin -out " + dir_ + "/tpt.bin"),
            0);
  const std::vector<uint8_t> opened = readFile(dir_ + "/tpt.bin");
  EXPECT_EQ(opened, std::vector<uint8_t>(sealedSecret, sealedSecret + sizeof(sealedSecret)));

  // openssl encrypts to alice's public key; the token decrypts to a type 2 block.
  const uint8_t secret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  writeFile(dir_ + "/secret.bin", secret, sizeof(secret));
  ASSERT_EQ(run("openssl pkeyutl -encrypt -pubin -inkey " + dir_ + "/alice.pub -in " + dir_ +
                "/secret.bin -out " + dir_ + "/ct.bin"),
            0);
  std::vector<uint8_t> ct = readFile(dir_ + "/ct.bin");
  ASSERT_EQ(ct.size(), 256u);
  // Unlike openssl's command, the token path returns the block with its padding still on, so the
  // layout is checked byte by byte below.
  ASSERT_EQ(krnlSendMessage(key, internalMessage(MSG_CTX_DECRYPT), ct.data(), 256), QUIL_OK);
  EXPECT_EQ(ct[0], 0x00);
  EXPECT_EQ(ct[1], 0x02);
  // The 16-byte secret fills indexes 240 to 255 and the zero separator sits at 239. The padding
  // between, indexes 2 to 238, must hold no zero, or the payload would seem to start too early.
  EXPECT_EQ(ct[256 - 17], 0x00);
  for (int i = 2; i < 256 - 17; i++) EXPECT_NE(ct[i], 0x00) << i;
  EXPECT_EQ(std::memcmp(&ct[256 - 16], secret, 16), 0);
  // A corrupted ciphertext is bad data, as in software.
  std::vector<uint8_t> bad = readFile(dir_ + "/ct.bin");
  // The ciphertext was read from the file again because the decryption overwrote ct. One flipped
  // bit scrambles the whole decrypted block, so its padding no longer fits.
  bad[10] ^= 0x40;
  EXPECT_EQ(krnlSendMessage(key, internalMessage(MSG_CTX_DECRYPT), bad.data(), 256),
            QUIL_ERROR_BADDATA);
  EXPECT_EQ(krnlSendNotifier(key, internalMessage(MSG_DEC_REFCOUNT)), QUIL_OK);

  // The public key comes back as a software context from the public object.
  int32_t publicKey = -1;
  ASSERT_EQ(getKey(device, KEYMGMT_ITEM_PUBLICKEY, QUIL_KEYID_NAME, "alice", 5, 0, &publicKey),
            QUIL_OK);
  EXPECT_EQ(krnlSendNotifier(publicKey, internalMessage(MSG_DEC_REFCOUNT)), QUIL_OK);
  // Token objects stay after their contexts.
  EXPECT_EQ(countObjects(device, "alice"), 2);
  EXPECT_EQ(quilDeviceClose(device), QUIL_OK);
}

// Stores an AES key on the token through one context, destroys that context and fetches the key by
// label, so the second context must be working with the token's stored copy.
TEST_F(SoftHsmToken, SecretKeyFetch) {
  int device = -1;
  ASSERT_NO_FATAL_FAILURE(openLoggedIn(&device));
  int context = -1;
  ASSERT_EQ(quilDeviceCreateContext(device, &context, QUIL_ALGO_AES), QUIL_OK);
  ASSERT_EQ(quilSetAttributeString(context, QUIL_ATTR_CTX_LABEL, "qv-aes", 6), QUIL_OK);
  // Without persistence the key would go with its context, and the fetch below would find nothing.
  ASSERT_EQ(quilSetAttribute(context, QUIL_ATTR_CTX_PERSISTENT, 1), QUIL_OK);
  uint8_t key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                     0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
  ASSERT_EQ(quilSetAttributeString(context, QUIL_ATTR_CTX_KEY, key, 16), QUIL_OK);
  EXPECT_EQ(quilDestroyContext(context), QUIL_OK);
  int32_t fetched = -1;
  ASSERT_EQ(getKey(device, KEYMGMT_ITEM_SECRETKEY, QUIL_KEYID_NAME, "qv-aes", 6, 0, &fetched),
            QUIL_OK);
  // A fetched key is an internal object, in its high state, in the default CBC mode.
  uint8_t iv[16] = {};
  MessageData msgData;
  setMessageData(&msgData, iv, 16);
  ASSERT_EQ(krnlSendMessage(fetched, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                            QUIL_ATTR_CTX_IV),
            QUIL_OK);
  std::vector<uint8_t> plain(32, 0x5C);
  std::vector<uint8_t> data = plain;
  ASSERT_EQ(krnlSendMessage(fetched, internalMessage(MSG_CTX_ENCRYPT), data.data(), 32), QUIL_OK);
  // Encrypting is how the test shows that the fetched key is the stored one: openssl gets the
  // original key bytes, and both outputs must agree.
  EXPECT_EQ(data, opensslEncrypt(EVP_aes_128_cbc(), key, iv, plain));
  // Drops the reference that getKey gave; the persistent object on the token isn't removed by it.
  EXPECT_EQ(krnlSendNotifier(fetched, internalMessage(MSG_DEC_REFCOUNT)), QUIL_OK);
  EXPECT_EQ(quilDeviceClose(device), QUIL_OK);
}

// A real modulus of the given bits, so that the software context accepts the key.
std::vector<uint8_t> realModulus(int bits) {
  EVP_PKEY* pkey = EVP_RSA_gen(static_cast<unsigned int>(bits));
  BIGNUM* n = nullptr;
  std::vector<uint8_t> out;
  // EVP_PKEY_get_bn_param allocates the number, and it is freed below. If a step fails, the result
  // stays empty and the caller's size check reports it.
  if (pkey != nullptr && EVP_PKEY_get_bn_param(pkey, "n", &n) == 1) {
    out.resize(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
  }
  // Both free functions accept null, so the failure path needs no branch of its own.
  BN_free(n);
  EVP_PKEY_free(pkey);
  return out;
}

// Puts keys of chosen sizes on the token and fetches them through the device, to check the size
// limits; the second half covers keys without a label.
TEST_F(SoftHsmToken, FetchedKeySizesAndLabels) {
  int device = -1;
  ASSERT_NO_FATAL_FAILURE(openLoggedIn(&device));
  CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
  CK_KEY_TYPE rsaType = CKK_RSA;
  CK_BBOOL trueValue = CK_TRUE;
  CK_BYTE exponent[] = {0x01, 0x00, 0x01};
  // 1008 bits are 126 bytes and 4096 bits are 512, the two sizes that the table below expects to
  // be accepted.
  const std::vector<uint8_t> modulus126 = realModulus(1008);
  const std::vector<uint8_t> modulus512 = realModulus(4096);
  // The rows sit on both sides of each limit. 29 and 513 bytes are out of range altogether, 30 and
  // 125 are well formed but too short to be secure, and 126 and 512 are the ends of the accepted
  // range.
  const struct { int bytes; int status; } sizes[] = {
      {29, QUIL_ERROR_INTERNAL}, {30, QUIL_ERROR_NOSECURE}, {125, QUIL_ERROR_NOSECURE},
      {126, QUIL_OK}, {512, QUIL_OK}, {513, QUIL_ERROR_INTERNAL},
  };
  for (const auto& c : sizes) {
    // Filler is enough for the sizes that must be refused; the two accepted sizes get a real
    // modulus, because the software context looks at the key.
    std::vector<uint8_t> n(static_cast<size_t>(c.bytes), 0xC5);
    if (c.bytes == 126) n = modulus126;
    if (c.bytes == 512) n = modulus512;
    ASSERT_EQ(n.size(), static_cast<size_t>(c.bytes));
    const std::string label = "rsa-" + std::to_string(c.bytes);
    CK_ATTRIBUTE attrs[] = {
        {CKA_CLASS, &publicClass, sizeof(publicClass)}, {CKA_KEY_TYPE, &rsaType, sizeof(rsaType)},
        {CKA_VERIFY, &trueValue, 1}, {CKA_ENCRYPT, &trueValue, 1},
        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
        {CKA_MODULUS, n.data(), n.size()}, {CKA_PUBLIC_EXPONENT, exponent, sizeof(exponent)},
    };
    // The token itself must take the object, whatever its size. Only then does the status below
    // come from the fetch and not from a failed creation.
    ASSERT_NE(createRaw(device, attrs, 7), CK_INVALID_HANDLE_ALL_ONES) << c.bytes;
    int32_t handle = -1;
    EXPECT_EQ(getKey(device, KEYMGMT_ITEM_PUBLICKEY, QUIL_KEYID_NAME, label.data(),
                     static_cast<int32_t>(label.size()), 0, &handle),
              c.status)
        << c.bytes;
    // A refused fetch leaves the handle at -1 and there is nothing to release.
    if (handle != -1) {
      EXPECT_EQ(krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT)), QUIL_OK);
    }
  }

  // Secret keys: CKA_VALUE_LEN 8..256; a key without a label gets the fixed one.
  CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
  CK_KEY_TYPE genericType = CKK_GENERIC_SECRET;
  // 300 bytes cover the longest row, 257; each row passes its own length with the same buffer.
  std::vector<uint8_t> value(300, 0x3C);
  const struct { int length; int status; const char* id; } secrets[] = {
      {7, QUIL_ERROR_INTERNAL, "s7"}, {8, QUIL_OK, "s8"}, {256, QUIL_OK, "s256"},
      {257, QUIL_ERROR_INTERNAL, "s257"},
  };
  for (const auto& c : secrets) {
    // There is no CKA_LABEL on purpose, so each key carries its own CKA_ID and is fetched by that.
    // The length given for CKA_VALUE is what sets the key's size.
    CK_ATTRIBUTE attrs[] = {
        {CKA_CLASS, &secretClass, sizeof(secretClass)},
        {CKA_KEY_TYPE, &genericType, sizeof(genericType)},
        {CKA_SIGN, &trueValue, 1}, {CKA_VERIFY, &trueValue, 1},
        {CKA_ID, const_cast<char*>(c.id), std::strlen(c.id)},
        {CKA_VALUE, value.data(), static_cast<CK_ULONG>(c.length)},
    };
    ASSERT_NE(createRaw(device, attrs, 6), CK_INVALID_HANDLE_ALL_ONES) << c.length;
    int32_t handle = -1;
    EXPECT_EQ(getKey(device, KEYMGMT_ITEM_SECRETKEY, QUIL_IKEYID_KEYID, c.id,
                     static_cast<int32_t>(std::strlen(c.id)), 0, &handle),
              c.status)
        << c.length;
    // Rows that expect a refusal stop here, since there is no context to ask for a label.
    if (handle == -1) continue;
    char label[65] = {};
    MessageData msgData;
    setMessageData(&msgData, label, 64);
    EXPECT_EQ(krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                              QUIL_ATTR_CTX_LABEL),
              QUIL_OK);
    EXPECT_EQ(std::string(label, static_cast<size_t>(msgData.length)), "Label-less PKCS #11 key");
    EXPECT_EQ(krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT)), QUIL_OK);
  }
  // Asking for the label of a label-less key is refused; a labelled one answers with it. A
  // label-less private key alone (no public object, no certificate) gives no public key.
  CK_BYTE id[] = {0x10, 0x4B};
  {
    void* record = nullptr;
    ASSERT_EQ(krnlAcquireObject(device, OBJTYPE_DEVICE, &record, QUIL_ERROR_SIGNALLED), QUIL_OK);
    Pkcs11Info* p11 = pkcs11InfoOf(static_cast<DeviceInfo*>(record));
    CK_ULONG bits = 1024;
    CK_ATTRIBUTE publicTemplate[] = {{CKA_MODULUS_BITS, &bits, sizeof(bits)},
                                     {CKA_PUBLIC_EXPONENT, exponent, sizeof(exponent)}};
    // The private key gets an ID but no label, which both checks below need: a lookup by ID that
    // can't lead to a public key, and a label request that can't be answered.
    CK_ATTRIBUTE privateTemplate[] = {{CKA_SIGN, &trueValue, 1}, {CKA_ID, id, sizeof(id)},
                                      {CKA_PRIVATE, &trueValue, 1}};
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    // A failure here is not fatal: returning at this point would skip the release below and leave
    // the device record held.
    EXPECT_EQ(p11->functionList->C_GenerateKeyPair(p11->hSession, &mechanism, publicTemplate, 2,
                                                   privateTemplate, 3, &pub, &priv),
              CKR_OK);
    // With the public half gone, the private key is the one object made with this ID.
    EXPECT_EQ(p11->functionList->C_DestroyObject(p11->hSession, pub), CKR_OK);
    (void)krnlReleaseObject(device);
  }
  int32_t handle = -1;
  EXPECT_EQ(getKey(device, KEYMGMT_ITEM_PUBLICKEY, QUIL_IKEYID_KEYID, id, sizeof(id), 0, &handle),
            QUIL_ERROR_NOTFOUND);
  // The label buffer goes through the kernel to the token, as a keyset's would.
  char labelBuffer[64];
  KeyMgmtInfo info{-1, QUIL_IKEYID_KEYID, id, sizeof(id), labelBuffer, sizeof(labelBuffer),
                   KEYMGMT_FLAG_LABEL_WANTED};
  // Same request for a key that has a label. The last length is the buffer's size on the way in
  // and the label's length on the way out: 64 becomes 5 for "alice".
  KeyMgmtInfo named{-1, QUIL_KEYID_NAME, "alice", 5, labelBuffer, sizeof(labelBuffer),
                    KEYMGMT_FLAG_LABEL_WANTED};
  EXPECT_EQ(krnlSendMessage(device, internalMessage(MSG_KEY_GET_KEY), &info,
                            KEYMGMT_ITEM_PRIVATEKEY),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(krnlSendMessage(device, internalMessage(MSG_KEY_GET_KEY), &named,
                            KEYMGMT_ITEM_PRIVATEKEY),
            QUIL_OK);
  EXPECT_EQ(std::string(labelBuffer, static_cast<size_t>(named.auxInfoLength)), "alice");
  // A label request loads no key, so the handle keeps its starting value and needs no release.
  EXPECT_EQ(named.objectHandle, -1);
  EXPECT_EQ(quilDeviceClose(device), QUIL_OK);
}

// Generates a key pair on the token, uses both halves with openssl as the outside check, and then
// tries to read the private exponent.
TEST_F(SoftHsmToken, RsaGenerationOnTheToken) {
  int device = -1;
  ASSERT_NO_FATAL_FAILURE(openLoggedIn(&device));
  int context = -1;
  ASSERT_EQ(quilDeviceCreateContext(device, &context, QUIL_ALGO_RSA), QUIL_OK);
  ASSERT_EQ(quilSetAttributeString(context, QUIL_ATTR_CTX_LABEL, "qv-generated", 12), QUIL_OK);
  // The key size is given in bytes: 2048 / 8 = 256, which is also the length of each block below.
  ASSERT_EQ(quilSetAttribute(context, QUIL_ATTR_CTX_KEYSIZE, 2048 / 8), QUIL_OK);
  ASSERT_EQ(quilGenerateKey(context), QUIL_OK);
  // The generated public object checks and encrypts: openssl accepts the token's signature with
  // the context's public key, and the token's own check gives back the signed block.
  uint8_t digest[32];
  const std::vector<uint8_t> signedBlock = sha256SignatureBlock("generated on the token", digest);
  std::vector<uint8_t> block = signedBlock;
  ASSERT_EQ(krnlSendMessage(context, internalMessage(MSG_CTX_SIGN), block.data(), 256), QUIL_OK);
  // Exports the public key from the context, so openssl verifies with what the context holds and
  // not with a copy read from the token.
  const std::vector<uint8_t> spki = readAttribute(context, QUIL_IATTR_KEY_SPKI);
  ASSERT_FALSE(spki.empty());
  writeFile(dir_ + "/gen.der", spki.data(), spki.size());
  writeFile(dir_ + "/gensig.bin", block.data(), block.size());
  writeFile(dir_ + "/gendigest.bin", digest, 32);
  EXPECT_EQ(run("openssl pkeyutl -verify -pubin -keyform DER -inkey " + dir_ +
                "/gen.der -sigfile " + dir_ + "/gensig.bin -in " + dir_ +
                "/gendigest.bin -pkeyopt digest:sha256"),
            0);
  // block still holds the signature, since signing replaced the original. The check turns it back
  // into the signed block.
  ASSERT_EQ(krnlSendMessage(context, internalMessage(MSG_CTX_SIG_CHECK), block.data(), 256),
            QUIL_OK);
  EXPECT_EQ(block, signedBlock);
  const uint8_t payload[24] = {0x42, 0x43, 0x44};
  std::vector<uint8_t> sealed = encryptionBlock(payload, sizeof(payload));
  ASSERT_EQ(krnlSendMessage(context, internalMessage(MSG_CTX_ENCRYPT), sealed.data(), 256),
            QUIL_OK);
  ASSERT_EQ(krnlSendMessage(context, internalMessage(MSG_CTX_DECRYPT), sealed.data(), 256),
            QUIL_OK);
  // The payload sits at the end of the padded block: its 24 bytes start at index 256 - 24 = 232.
  EXPECT_EQ(std::memcmp(&sealed[256 - sizeof(payload)], payload, sizeof(payload)), 0);
  EXPECT_EQ(quilDestroyContext(context), QUIL_OK);
  // A token key pair, its private half never readable.
  EXPECT_EQ(countObjects(device, "qv-generated"), 2);
  void* record = nullptr;
  ASSERT_EQ(krnlAcquireObject(device, OBJTYPE_DEVICE, &record, QUIL_ERROR_SIGNALLED), QUIL_OK);
  Pkcs11Info* info = pkcs11InfoOf(static_cast<DeviceInfo*>(record));
  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
  // Both halves carry the same label, so the class is needed to find the private one.
  CK_ATTRIBUTE query[] = {{CKA_CLASS, &privateClass, sizeof(privateClass)},
                          {CKA_LABEL, const_cast<char*>("qv-generated"), 12}};
  CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE_ALL_ONES;
  EXPECT_EQ(findObject(info, &privateKey, query, 2), QUIL_OK);
  uint8_t exponent[512];
  // The buffer is larger than the 256 bytes a 2048-bit exponent needs, so the refusal can't be
  // about space; it must be that the key is sensitive.
  CK_ATTRIBUTE entry{CKA_PRIVATE_EXPONENT, exponent, sizeof(exponent)};
  EXPECT_EQ(info->functionList->C_GetAttributeValue(info->hSession, privateKey, &entry, 1),
            CKR_ATTRIBUTE_SENSITIVE);
  (void)krnlReleaseObject(device);
  // Sizes outside the token path's range never reach the token.
  ContextInfo unused{};
  // The context is empty, with no device behind it, so the size has to be refused before anything
  // in it is used. Both sizes are whole bytes, 125 and 513.
  EXPECT_EQ(rsaGenerateKey(&unused, 1000), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(rsaGenerateKey(&unused, 4104), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(quilDeviceClose(device), QUIL_OK);
}

// Permissions come from the token object's usage flags.
TEST_F(SoftHsmToken, ActionFlagsFromTokenObjects) {
  int device = -1;
  ASSERT_NO_FATAL_FAILURE(openLoggedIn(&device));
  const int32_t all = ACTION_PERM_ALL, internal = ACTION_PERM_INTERNAL;
  const auto perm = [](int32_t action, int32_t value) { return mkActionPerm(action, value); };
  // keyType decides only which object the token creates; algo is what getActionFlags is asked
  // about. That lets plain secret objects carry the flags for the RSA and DH rows. A signing flag
  // on an HMAC key becomes a hash permission, and DH gets none even with all flags set.
  const struct {
    CK_KEY_TYPE keyType;
    CK_BBOOL encrypt, decrypt, sign, verify;
    int32_t keyClass, algo, expected;
  } cases[] = {
      {CKK_AES, 1, 1, 0, 0, KEYCLASS_SECRET, QUIL_ALGO_AES,
       perm(MSG_CTX_ENCRYPT, all) | perm(MSG_CTX_DECRYPT, all)},
      {CKK_AES, 1, 0, 0, 0, KEYCLASS_SECRET, QUIL_ALGO_AES, perm(MSG_CTX_ENCRYPT, all)},
      {CKK_GENERIC_SECRET, 0, 0, 1, 0, KEYCLASS_SECRET, QUIL_ALGO_HMAC_SHA2,
       perm(MSG_CTX_HASH, all)},
      {CKK_GENERIC_SECRET, 0, 0, 0, 0, KEYCLASS_SECRET, QUIL_ALGO_HMAC_SHA2, 0},
      // RSA that only signs and checks is for internal use; with decryption too, for all.
      {CKK_GENERIC_SECRET, 0, 0, 1, 1, KEYCLASS_SECRET, QUIL_ALGO_RSA,
       perm(MSG_CTX_SIGN, internal) | perm(MSG_CTX_SIG_CHECK, internal)},
      {CKK_GENERIC_SECRET, 0, 1, 1, 1, KEYCLASS_SECRET, QUIL_ALGO_RSA,
       perm(MSG_CTX_DECRYPT, all) | perm(MSG_CTX_SIGN, all) | perm(MSG_CTX_SIG_CHECK, all)},
      {CKK_GENERIC_SECRET, 1, 1, 1, 1, KEYCLASS_SECRET, QUIL_ALGO_DH, 0},
  };
  void* record = nullptr;
  ASSERT_EQ(krnlAcquireObject(device, OBJTYPE_DEVICE, &record, QUIL_ERROR_SIGNALLED), QUIL_OK);
  Pkcs11Info* info = pkcs11InfoOf(static_cast<DeviceInfo*>(record));
  uint8_t value[32] = {7};
  for (const auto& c : cases) {
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE keyType = c.keyType;
    // Wrapping stands in for encryption: the token's own default mustn't decide.
    CK_BBOOL flags[5] = {c.encrypt, c.decrypt, c.sign, c.verify, CK_FALSE};
    // All the usage flags are given explicitly, so the result depends on the row and not on token
    // defaults. The value is cut to 16 bytes for AES, and the other types use all 32.
    CK_ATTRIBUTE attrs[] = {
        {CKA_CLASS, &secretClass, sizeof(secretClass)}, {CKA_KEY_TYPE, &keyType, sizeof(keyType)},
        {CKA_ENCRYPT, &flags[0], 1}, {CKA_DECRYPT, &flags[1], 1},
        {CKA_SIGN, &flags[2], 1}, {CKA_VERIFY, &flags[3], 1},
        {CKA_WRAP, &flags[4], 1}, {CKA_UNWRAP, &flags[4], 1},
        {CKA_VALUE, value, keyType == CKK_AES ? 16u : 32u},
    };
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE_ALL_ONES;
    ASSERT_EQ(info->functionList->C_CreateObject(info->hSession, attrs, 9, &object), CKR_OK);
    EXPECT_EQ(getActionFlags(info, object, c.keyClass, c.algo), c.expected) << c.algo;
    (void)info->functionList->C_DestroyObject(info->hSession, object);
  }
  // A key pair's permissions join both halves; without a CKA_ID nothing is paired by ID.
  CK_ULONG bits = 1024;
  CK_BYTE exponent[] = {0x01, 0x00, 0x01};
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE publicTemplate[] = {{CKA_MODULUS_BITS, &bits, sizeof(bits)},
                                   {CKA_PUBLIC_EXPONENT, exponent, sizeof(exponent)},
                                   {CKA_ENCRYPT, &yes, 1}, {CKA_VERIFY, &yes, 1}};
  // No CKA_ID here, so the public half can be joined to the private one only through the handle
  // that the caller passes.
  CK_ATTRIBUTE privateTemplate[] = {{CKA_SIGN, &yes, 1}, {CKA_DECRYPT, &yes, 1}};
  CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(info->functionList->C_GenerateKeyPair(info->hSession, &mechanism, publicTemplate, 4,
                                                  privateTemplate, 2, &pub, &priv),
            CKR_OK);
  const int32_t privateHalf = perm(MSG_CTX_DECRYPT, all) | perm(MSG_CTX_SIGN, all);
  const int32_t publicHalf = perm(MSG_CTX_ENCRYPT, all) | perm(MSG_CTX_SIG_CHECK, all);
  // The two halves are simply combined: decrypt and sign come from the private object, encrypt and
  // check from the public one.
  EXPECT_EQ(getKeyPairActionFlags(info, priv, pub, QUIL_ALGO_RSA), privateHalf | publicHalf);
  // Without a public handle only the private half's permissions remain, which also shows that no
  // partner was found by other means.
  EXPECT_EQ(getKeyPairActionFlags(info, priv, CK_INVALID_HANDLE_ALL_ONES, QUIL_ALGO_RSA),
            privateHalf);
  // The same two objects asked about as DSA: their encryption and decryption flags are ignored,
  // and what is left, signing and checking, is for internal use.
  EXPECT_EQ(getKeyPairActionFlags(info, priv, pub, QUIL_ALGO_DSA),
            perm(MSG_CTX_SIGN, internal) | perm(MSG_CTX_SIG_CHECK, internal));
  (void)info->functionList->C_DestroyObject(info->hSession, pub);
  (void)info->functionList->C_DestroyObject(info->hSession, priv);
  // An unknown key class or algorithm gives an error in the same return value that otherwise holds
  // permissions, so a caller must test for errors before using it as flags.
  EXPECT_EQ(getActionFlags(info, 1, 4, QUIL_ALGO_AES), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(getActionFlags(info, 1, KEYCLASS_SECRET, 400), QUIL_ERROR_INTERNAL);
  (void)krnlReleaseObject(device);
  EXPECT_EQ(quilDeviceClose(device), QUIL_OK);
}

// A mechanism the token device doesn't list runs on the system device: the same output.
TEST_F(SoftHsmToken, UnlistedMechanismRunsOnTheSystemDevice) {
  bind();
  int device = -1;
  ASSERT_EQ(open(&device, "[Autodetect]::quiltest"), QUIL_OK);
  // The bytes not listed are zero; the values don't matter as long as both devices get the same
  // ones.
  const uint8_t secret[48] = {0x11, 0x22, 0x33};
  const uint8_t seed[32] = {0x44, 0x55};
  uint8_t viaToken[32] = {}, viaSystem[32] = {};
  // Object 0 is the system device. Both passes send the same request and differ only in where the
  // output goes.
  for (int target : {device, 0}) {
    MechanismDeriveInfo info{target == 0 ? viaSystem : viaToken, 32, secret, 48,
                             QUIL_ALGO_SHA2, 32, seed, 32, 1};
    EXPECT_EQ(krnlSendMessage(target, internalMessage(MSG_DEV_DERIVE), &info,
                              MECHANISM_DERIVE_TLS12),
              QUIL_OK);
  }
  EXPECT_EQ(std::memcmp(viaToken, viaSystem, 32), 0);
  uint8_t zero[32] = {};
  // Two untouched buffers would also be equal, so the output must be shown to be more than zeros.
  EXPECT_NE(std::memcmp(viaToken, zero, 32), 0);
  EXPECT_EQ(quilDeviceClose(device), QUIL_OK);
}

// Runs last: it wipes the token. SoftHSM2's libcrypto has no single DES in its default provider,
// so the probe fails until the legacy provider is loaded for this test.
TEST_F(SoftHsmToken, InitialiseZeroiseAndSupervisorPin) {
  bind();
  int device = -1;
  ASSERT_EQ(open(&device, "[Autodetect]::quiltest"), QUIL_OK);
  const int soLength = static_cast<int>(std::strlen(kSoPin));
  // A 3-character PIN is refused as a bad parameter, which differs from the failure below, where
  // the PIN is right but the probe fails.
  EXPECT_EQ(quilSetAttributeString(device, QUIL_ATTR_DEV_INITIALISE, kSoPin, 3),
            QUIL_ERROR_PARAM4);
  EXPECT_NE(quilSetAttributeString(device, QUIL_ATTR_DEV_INITIALISE, kSoPin, soLength), QUIL_OK);
  // The refusal came before the token was touched: its label and user PIN still work.
  int again = -1;
  // A second handle, opened by label, looks at the token afresh while the first stays open for the
  // rest of the test.
  ASSERT_EQ(open(&again, "[Autodetect]::quiltest"), QUIL_OK);
  EXPECT_EQ(login(again, kUserPin), QUIL_OK);
  EXPECT_EQ(quilDeviceClose(again), QUIL_OK);

  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  // Loading any provider explicitly stops OpenSSL from loading the default one by itself, so it
  // has to be loaded next to the legacy one or the ordinary algorithms would be gone.
  OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
  // Some OpenSSL installations lack the legacy provider. Everything opened so far is given back
  // before the skip, which returns from the test.
  if (legacy == nullptr) {
    if (standard != nullptr) OSSL_PROVIDER_unload(standard);
    EXPECT_EQ(quilDeviceClose(device), QUIL_OK);
    GTEST_SKIP() << "OpenSSL's legacy provider is not available";
  }
  // The same call that was refused above now works; the providers are what changed in between.
  EXPECT_EQ(quilSetAttributeString(device, QUIL_ATTR_DEV_INITIALISE, kSoPin, soLength), QUIL_OK);
  // Initialising clears the old user PIN, so a new one is set before the user can log in again.
  EXPECT_EQ(quilSetAttributeString(device, QUIL_ATTR_DEV_SET_USERPIN, kUserPin, 4), QUIL_OK);
  // The new supervisor PIN equals the old one, so kSoPin is still right for the zeroise below. It
  // can be set once after initialising: the second, identical call is refused.
  EXPECT_EQ(quilSetAttributeString(device, QUIL_ATTR_DEV_SET_SUPERVISORPIN, kSoPin, soLength),
            QUIL_OK);
  EXPECT_EQ(quilSetAttributeString(device, QUIL_ATTR_DEV_SET_SUPERVISORPIN, kSoPin, soLength),
            QUIL_ERROR_NOTINITED);
  int locus = 0;
  // The error locus names the attribute that is missing: the device would have to be initialised
  // again before the supervisor PIN could be set.
  EXPECT_EQ(quilGetAttribute(device, QUIL_ATTR_GEN_ERRORLOCUS, &locus), QUIL_OK);
  EXPECT_EQ(locus, QUIL_ATTR_DEV_INITIALISE);
  OSSL_PROVIDER_unload(legacy);
  if (standard != nullptr) OSSL_PROVIDER_unload(standard);

  // Runs after the legacy provider was unloaded, so zeroising must work without the single DES
  // that initialising needed.
  EXPECT_EQ(quilSetAttributeString(device, QUIL_ATTR_DEV_ZEROISE, kSoPin, soLength), QUIL_OK);
  // Starts at 1, so the check below fails if the call reports success without writing a value.
  int loggedIn = 1;
  EXPECT_EQ(quilGetAttribute(device, QUIL_ATTR_DEV_LOGGEDIN, &loggedIn), QUIL_OK);
  EXPECT_EQ(loggedIn, 0);
  // The session survived: the token still answers.
  QueryCapabilityInfo info;
  EXPECT_EQ(quilDeviceQueryCapability(device, QUIL_ALGO_AES, &info), QUIL_OK);
  EXPECT_EQ(quilDeviceClose(device), QUIL_OK);
}

}  // namespace
}  // namespace softhsm
}  // namespace qv

// The actions behind enveloping resources: the automatic hash a signer brings and what takes
// it over, copies of the caller's contexts, password-derived keys checked against independent
// derivations, and what must be present before the first data.
#include "tests/envelopes/env_res_support.h"

namespace qv::envtest {
namespace {

// Attributes set on an envelope turn into actions in its pre, main and post lists, and the tests
// look into the record to see which actions appear, how they are linked and which contexts they
// hold. listsOf sums this up as the types in the three lists, the usage and the default hash,
// divided by bars: "|7|8|8|205" is a hash action, a signature action and the signing usage. Tests
// set attributes through the public calls and read the record inside withRecord. Set-up turns the
// test format off, and the one test that moves data turns it on again.
class EnvResActionsTest : public EnvelopeTest {
 protected:
  // Skipping here keeps the test body from running, so a machine where the key files can't be made
  // shows skipped tests, not failed ones.
  void SetUp() override {
    EnvelopeTest::SetUp();
    enableTestFormat(false);
    if (!signerFiles().ready) GTEST_SKIP() << "openssl could not make the keys";
  }
};

// The default hash is raised by the signer's certificate but not lowered: SHA-1 with a SHA-256
// certificate becomes SHA-256, while SHA-256 with a SHA-1 certificate stays. The rows then go on
// to replace the automatic hash with a finished one and check that the signature follows it.
TEST_F(EnvResActionsTest, SignerBringsItsHashAndADetachedHashTakesItOver) {
  const struct {
    const char* what;
    const char* key;
    int defaultHash, expectedHash;
  } rows[] = {
      {"a SHA-256 certificate raises a SHA-1 default", "a", QUIL_ALGO_SHA1, QUIL_ALGO_SHA2},
      {"a SHA-1 certificate leaves SHA-256 alone", "c", QUIL_ALGO_SHA2, QUIL_ALGO_SHA2},
      {"a SHA-1 certificate with a SHA-1 default", "c", QUIL_ALGO_SHA1, QUIL_ALGO_SHA1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const int key = loadKey(row.key, true);
    const int envelope = makeEnvelope(QUIL_FORMAT_CMS, row.defaultHash);
    ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_DETACHEDSIGNATURE, TRUE_WORD), QUIL_OK);
    // No hash has been set so far, so the hash action found below must come from adding the
    // signer.
    ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_SIGNATURE, key), QUIL_OK);
    // Kept for the check after the replacement, where the new context must differ from this one as
    // well as from the caller's.
    int32_t autoContext = -1;
    withRecord(envelope, [&](EnvelopeInfo* env) {
      EXPECT_EQ(env->defaultHash, row.expectedHash);
      const ActionList* hash = env->actionList.get();
      const ActionList* sign = env->postActionList.get();
      ASSERT_NE(hash, nullptr);
      ASSERT_NE(sign, nullptr);
      EXPECT_EQ(listsOf(env), "|7|8|8|" + std::to_string(row.expectedHash));
      EXPECT_EQ(readNumeric(hash->iActionContext, QUIL_ATTR_CTX_ALGO), row.expectedHash);
      // Automatic, and controlled by the signature now.
      EXPECT_EQ(actionFlags(hash), ACTION_FLAG_AUTO_ADDED);
      // This link tells the signature which hash it signs. It has to be moved when the hash action
      // is replaced, or it would still name the old one.
      EXPECT_EQ(sign->associatedAction.get(), hash);
      // The signer is held under the caller's own handle, unlike the hash below, which is copied.
      EXPECT_EQ(sign->iActionContext, key);
      autoContext = hash->iActionContext;
    });
    // The caller's finished hash replaces the automatic one, as a copy.
    const int hash = sha256Context(true);
    ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_HASH, hash), QUIL_OK);
    withRecord(envelope, [&](EnvelopeInfo* env) {
      const ActionList* action = env->actionList.get();
      ASSERT_NE(action, nullptr);
      EXPECT_EQ(action->next.get(), nullptr);
      // Neither the automatic mark nor the need for a controller is left: the hash is the
      // caller's, and the signature already in the post list controls it from the start.
      EXPECT_EQ(actionFlags(action), ACTION_FLAG_HASH_COMPLETE);
      EXPECT_NE(action->iActionContext, hash);
      EXPECT_NE(action->iActionContext, autoContext);
      EXPECT_EQ(env->postActionList.get()->associatedAction.get(), action);
      // The well-known SHA-256 value of "abc". Reading it from the envelope's context shows that
      // the copy took over the finished value and not just the algorithm.
      EXPECT_EQ(toHex(readString(action->iActionContext, QUIL_ATTR_CTX_HASHVALUE)),
                "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    });
    // The caller's objects stay the caller's.
    EXPECT_EQ(quilDestroyContext(hash), QUIL_OK);
    EXPECT_EQ(quilDestroyContext(key), QUIL_OK);
    // Both of the caller's handles are gone by now, so a value read here can only come from the
    // envelope's own copy.
    withRecord(envelope, [&](EnvelopeInfo* env) {
      EXPECT_EQ(toHex(readString(env->actionList.get()->iActionContext, QUIL_ATTR_CTX_HASHVALUE)),
                "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    });
    EXPECT_EQ(quilDestroyEnvelope(envelope), QUIL_OK);
  }
}

// The reverse order of the test before: the finished hash comes first and two signers follow. They
// must share the one hash action, with no automatic hash added beside it.
TEST_F(EnvResActionsTest, AHashFirstIsTheOneTheSignersSign) {
  const int keyA = loadKey("a", true), keyB = loadKey("b", true);
  const int hash = sha256Context(true);
  const int envelope = makeEnvelope(QUIL_FORMAT_CMS);
  ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_DETACHEDSIGNATURE, TRUE_WORD), QUIL_OK);
  ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_HASH, hash), QUIL_OK);
  // With no signer yet, nothing controls the hash, and the flag records that. Once the signers are
  // added only the mark of a finished hash remains.
  withRecord(envelope, [](EnvelopeInfo* env) {
    EXPECT_EQ(actionFlags(env->actionList.get()),
              ACTION_FLAG_NEEDS_CONTROLLER | ACTION_FLAG_HASH_COMPLETE);
  });
  ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_SIGNATURE, keyA), QUIL_OK);
  ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_SIGNATURE, keyB), QUIL_OK);
  withRecord(envelope, [](EnvelopeInfo* env) {
    const ActionList* hashAction = env->actionList.get();
    // One hash action in the main list, two signatures in the post list.
    EXPECT_EQ(listsOf(env), "|7|8,8|8|205");
    EXPECT_EQ(actionFlags(hashAction), ACTION_FLAG_HASH_COMPLETE);
    const ActionList* sign = env->postActionList.get();
    EXPECT_EQ(sign->associatedAction.get(), hashAction);
    EXPECT_EQ(sign->next.get()->associatedAction.get(), hashAction);
    // A flush without data passes, because the hash to be signed is already complete.
    EXPECT_EQ(checkMissingInfo(env, TRUE_WORD), QUIL_OK);
  });
  EXPECT_EQ(quilDestroyEnvelope(envelope), QUIL_OK);
  for (const int handle : {keyA, keyB, hash}) EXPECT_EQ(quilDestroyContext(handle), QUIL_OK);
}

TEST_F(EnvResActionsTest, ContentKeysAreCopies) {
  int key = -1;
  ASSERT_EQ(quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_AES), QUIL_OK);
  ASSERT_EQ(quilGenerateKey(key), QUIL_OK);
  const int envelope = makeEnvelope(QUIL_FORMAT_CMS);
  ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_SESSIONKEY, key), QUIL_OK);
  int32_t copy = -1;
  withRecord(envelope, [&](EnvelopeInfo* env) {
    ASSERT_NE(env->actionList.get(), nullptr);
    copy = env->actionList.get()->iActionContext;
    EXPECT_NE(copy, key);
    // No flags at all: the key was not added automatically and waits for no controlling action.
    EXPECT_EQ(actionFlags(env->actionList.get()), 0);
  });
  // The copy encrypts as the original does, and outlives it.
  const Bytes expected = zeroBlock(key);
  // Two contexts that encrypt the same block to the same result hold the same key, which shows the
  // match without reading a key out.
  EXPECT_EQ(toHex(zeroBlock(copy)), toHex(expected));
  EXPECT_EQ(quilDestroyContext(key), QUIL_OK);
  EXPECT_EQ(toHex(zeroBlock(copy)), toHex(expected));
  EXPECT_EQ(quilDestroyEnvelope(envelope), QUIL_OK);
}

// A CMS password becomes a key-encryption key in the pre list, while the main list stays empty.
// The key can't be read, so the test derives it again in Python from the recorded parameters and
// compares one encrypted block.
TEST_F(EnvResActionsTest, CmsPasswordKeysAKekOfTheDerivedKey) {
  REQUIRE_PEER(kPython);
  TempDir dir;
  const std::string password = "correct horse";
  const struct {
    const char* what;
    int defaultAlgo;
    int expectedAlgo;
  } rows[] = {{"AES default", QUIL_ALGO_AES, QUIL_ALGO_AES},
              {"RC4 has no CBC identifier: AES", QUIL_ALGO_RC4, QUIL_ALGO_AES}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const int envelope = makeEnvelope(QUIL_FORMAT_CMS);
    // Written into the record before the password is set, because the algorithm of the
    // key-encryption key is chosen when the password arrives.
    withRecord(envelope, [&](EnvelopeInfo* env) { env->defaultAlgo = row.defaultAlgo; });
    ASSERT_EQ(quilSetAttributeString(envelope, QUIL_ATTR_ENV_PASSWORD, password.data(),
                                     static_cast<int>(password.size())),
              QUIL_OK);
    // A second password is a second recipient; one byte is a password too.
    ASSERT_EQ(quilSetAttributeString(envelope, QUIL_ATTR_ENV_PASSWORD, "o", 1), QUIL_OK);
    withRecord(envelope, [&](EnvelopeInfo* env) {
      EXPECT_EQ(env->usage, ACTION_ENCRYPT);
      // One pre-action for each password, no content key yet, and 4 as the value of
      // ACTION_ENCRYPT.
      EXPECT_EQ(listsOf(env), "2,2|||4|205");
      // The head of the list must belong to the first password, as the derivation below uses that
      // one.
      const int32_t kek = env->preActionList.get()->iActionContext;
      EXPECT_EQ(readNumeric(kek, QUIL_ATTR_CTX_ALGO), row.expectedAlgo);
      EXPECT_EQ(readNumeric(kek, QUIL_ATTR_CTX_MODE), QUIL_MODE_CBC);
      // PBKDF2 with the parameters the context recorded, computed apart from the library.
      const int32_t prf = readNumeric(kek, QUIL_ATTR_CTX_KEYING_ALGO);
      const int32_t iterations = readNumeric(kek, QUIL_ATTR_CTX_KEYING_ITERATIONS);
      const int32_t keySize = readNumeric(kek, QUIL_ATTR_CTX_KEYSIZE);
      const Bytes salt = readString(kek, QUIL_ATTR_CTX_KEYING_SALT);
      // The script below treats whatever isn't HMAC-SHA1 as SHA-256, so another function must stop
      // here and not show up later as a puzzling mismatch.
      ASSERT_TRUE(prf == QUIL_ALGO_HMAC_SHA1 || prf == QUIL_ALGO_HMAC_SHA2) << prf;
      const std::string derived = runPython(
          dir, "import hashlib\nprint(hashlib.pbkdf2_hmac('" +
                   std::string(prf == QUIL_ALGO_HMAC_SHA1 ? "sha1" : "sha256") + "', b'" +
                   password + "', bytes.fromhex('" + toHex(salt) + "'), " +
                   std::to_string(iterations) + ", " + std::to_string(keySize) + ").hex())");
      // keySize counts bytes, so 16 gives aes-128-cbc and 32 gives aes-256-cbc.
      const std::string cipher = "aes-" + std::to_string(keySize * 8) + "-cbc";
      // Without -nopad openssl would add a whole block of padding to the 16 bytes and return 32,
      // which could not equal a single block.
      const Bytes expected = runFilter(dir, "openssl enc -" + cipher + " -nopad -K " + derived +
                                                " -iv 00000000000000000000000000000000",
                                       Bytes(16, 0));
      EXPECT_EQ(toHex(zeroBlock(kek)), toHex(expected));
    });
    EXPECT_EQ(quilDestroyEnvelope(envelope), QUIL_OK);
  }
}

TEST_F(EnvResActionsTest, PgpPasswordIsTheContentKeyFromIteratedS2K) {
  REQUIRE_PEER(kPython);
  TempDir dir;
  const std::string password = "pgp pass";
  const int envelope = makeEnvelope(QUIL_FORMAT_PGP);
  ASSERT_EQ(quilSetAttributeString(envelope, QUIL_ATTR_ENV_PASSWORD, password.data(),
                                   static_cast<int>(password.size())),
            QUIL_OK);
  withRecord(envelope, [&](EnvelopeInfo* env) {
    // In PGP the password makes the content key itself, so the action stands in the main list, not
    // in the pre list as with CMS.
    EXPECT_EQ(listsOf(env), "|4||4|205");
    const int32_t key = env->actionList.get()->iActionContext;
    EXPECT_EQ(readNumeric(key, QUIL_ATTR_CTX_MODE), QUIL_MODE_CFB);
    // Count byte 0x60 stands for (16 + 0) << (6 + 6) = 65536 bytes, and the attribute holds that
    // number divided by 64.
    EXPECT_EQ(readNumeric(key, QUIL_ATTR_CTX_KEYING_ITERATIONS), 1024);  // count byte 0x60
    EXPECT_EQ(readNumeric(key, QUIL_ATTR_CTX_KEYING_ALGO), QUIL_ALGO_SHA2);
    const Bytes salt = readString(key, QUIL_ATTR_CTX_KEYING_SALT);
    ASSERT_EQ(salt.size(), 8u);
    // The salt and "pgp pass" have 8 bytes each, so the repeated unit is 16 bytes. The script
    // makes 65536 / 16 + 1 = 4097 copies and cuts them to 65536 bytes. It then keeps two hex
    // digits of the digest for each key byte, which works for keys of up to 32 bytes.
    const int32_t keySize = readNumeric(key, QUIL_ATTR_CTX_KEYSIZE);
    // RFC 4880 3.7.1.3: the hash of salt || password repeated to 65536 bytes.
    const std::string derived = runPython(
        dir, "import hashlib\nd = bytes.fromhex('" + toHex(salt) + "') + b'" + password +
                 "'\nn = 65536\ns = (d * (n // len(d) + 1))[:n]\nprint(hashlib.sha256(s).hexdigest()[:" +
                 std::to_string(keySize * 2) + "])");
    // CFB keeps the length of its input, so 16 bytes come back as 16 and no padding option is
    // needed.
    const Bytes expected =
        runFilter(dir, "openssl enc -aes-" + std::to_string(keySize * 8) + "-cfb -K " + derived +
                           " -iv 00000000000000000000000000000000",
                  Bytes(16, 0));
    EXPECT_EQ(toHex(zeroBlock(key)), toHex(expected));
  });
  // The S2K derivation needs two characters or more.
  const int shortPassword = makeEnvelope(QUIL_FORMAT_PGP);
  EXPECT_EQ(quilSetAttributeString(shortPassword, QUIL_ATTR_ENV_PASSWORD, "x", 1), QUIL_ERROR_PARAM3);
  // The refused password leaves nothing behind: no action in any list, and the usage is still 0.
  withRecord(shortPassword, [](EnvelopeInfo* env) { EXPECT_EQ(listsOf(env), "|||0|205"); });
  EXPECT_EQ(quilDestroyEnvelope(shortPassword), QUIL_OK);
  // One content key: a second password, or a public key beside a password, is refused.
  EXPECT_EQ(quilSetAttributeString(envelope, QUIL_ATTR_ENV_PASSWORD, "again", 5),
            QUIL_ERROR_INITED);
  int locus = 0;
  EXPECT_EQ(quilGetAttribute(envelope, QUIL_ATTR_GEN_ERRORLOCUS, &locus), QUIL_OK);
  // The locus is the public-key attribute even though it is an earlier password that stands in the
  // way.
  EXPECT_EQ(locus, QUIL_ATTR_ENV_PUBLICKEY);
  EXPECT_EQ(quilDestroyEnvelope(envelope), QUIL_OK);

  const int recipient = loadKey("a", false);
  const int withKey = makeEnvelope(QUIL_FORMAT_PGP);
  ASSERT_EQ(quilSetAttribute(withKey, QUIL_ATTR_ENV_PUBLICKEY, recipient), QUIL_OK);
  EXPECT_EQ(quilSetAttributeString(withKey, QUIL_ATTR_ENV_PASSWORD, "pw", 2), QUIL_ERROR_INITED);
  // Only the public-key action is there, so the refused password added no content key.
  withRecord(withKey, [](EnvelopeInfo* env) { EXPECT_EQ(listsOf(env), "1|||4|205"); });
  EXPECT_EQ(quilDestroyEnvelope(withKey), QUIL_OK);
  EXPECT_EQ(quilDestroyContext(recipient), QUIL_OK);
}

// Each row sets its attributes in order and then asks the envelope's own check whether it may
// start. The flush value tells a flush apart from data about to come. On failure the locus names
// the attribute that is absent (NOTINITED) or in the way (INITED); on success it is 0.
TEST_F(EnvResActionsTest, WhatMustBeThereBeforeTheFirstData) {
  const int key = loadKey("a", true);
  const int hash = sha256Context(true);
  const struct {
    const char* what;
    std::vector<std::pair<int, int>> attributes;  // value -1: the key, -2: the hash
    int flush;
    int expected, locus;
  } rows[] = {
      {"nothing at all", {}, TRUE_WORD, QUIL_OK, 0},
      {"authenticated encryption without a key", {{QUIL_ATTR_ENV_INTEGRITY, 2}}, FALSE_WORD,
       QUIL_ERROR_NOTINITED, QUIL_ATTR_ENV_KEY},
      {"a MAC without a key", {{QUIL_ATTR_ENV_INTEGRITY, 1}}, FALSE_WORD, QUIL_ERROR_NOTINITED,
       QUIL_ATTR_ENV_KEY},
      {"detached without a signer", {{QUIL_ATTR_ENV_DETACHEDSIGNATURE, TRUE_WORD}}, FALSE_WORD,
       QUIL_ERROR_NOTINITED, QUIL_ATTR_ENV_SIGNATURE},
      {"detached, flushed over the automatic hash",
       {{QUIL_ATTR_ENV_DETACHEDSIGNATURE, TRUE_WORD}, {QUIL_ATTR_ENV_SIGNATURE, -1}}, TRUE_WORD,
       QUIL_ERROR_NOTINITED, QUIL_ATTR_ENV_HASH},
      {"detached with data over the automatic hash",
       {{QUIL_ATTR_ENV_DETACHEDSIGNATURE, TRUE_WORD}, {QUIL_ATTR_ENV_SIGNATURE, -1}}, FALSE_WORD,
       QUIL_OK, 0},
      {"detached, flushed over the caller's hash",
       {{QUIL_ATTR_ENV_DETACHEDSIGNATURE, TRUE_WORD},
        {QUIL_ATTR_ENV_SIGNATURE, -1},
        {QUIL_ATTR_ENV_HASH, -2}},
       TRUE_WORD, QUIL_OK, 0},
      // The caller's hash is finished: data pushed for it has nowhere to go.
      {"data for the caller's hash",
       {{QUIL_ATTR_ENV_DETACHEDSIGNATURE, TRUE_WORD},
        {QUIL_ATTR_ENV_SIGNATURE, -1},
        {QUIL_ATTR_ENV_HASH, -2}},
       FALSE_WORD, QUIL_ERROR_INITED, QUIL_ATTR_ENV_HASH},
  };
  // The two kinds of hash behave in opposite ways. The automatic one is empty, so it needs data,
  // and a flush alone leaves nothing to sign. The caller's is complete, so a flush is enough and
  // data is refused.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const int envelope = makeEnvelope(QUIL_FORMAT_CMS);
    for (const auto& [attribute, value] : row.attributes) {
      // The table is written with -1 and -2 in place of handles; other values go through as they
      // are.
      const int handle = value == -1 ? key : value == -2 ? hash : value;
      ASSERT_EQ(quilSetAttribute(envelope, attribute, handle), QUIL_OK);
    }
    withRecord(envelope, [&](EnvelopeInfo* env) {
      // Cleared first, so that a locus left over from setting the attributes can't pass for the
      // answer of the check.
      setEnvErrorInfo(env, 0, 0);
      // Runs the check through the pointer stored in the record, whereas the broken record below
      // calls checkMissingInfo directly.
      EXPECT_EQ(env->checkMissingInfoFunction.get()(env, row.flush), row.expected);
      EXPECT_EQ(env->errorLocus, row.locus);
    });
    EXPECT_EQ(quilDestroyEnvelope(envelope), QUIL_OK);
  }
  // The record's own rules: a hash without a signing usage is a broken record.
  const int broken = makeEnvelope(QUIL_FORMAT_CMS);
  withRecord(broken, [](EnvelopeInfo* env) {
    // The fields are set by hand to contradict each other: a detached signature in an envelope
    // whose usage is encryption. That counts as an internal error, not as a resource the caller
    // forgot.
    setEnvFlag(env, ENV_FLAG_DETACHED_SIG);
    env->usage = ACTION_ENCRYPT;
    EXPECT_EQ(checkMissingInfo(env, FALSE_WORD), QUIL_ERROR_INTERNAL);
  });
  EXPECT_EQ(quilDestroyEnvelope(broken), QUIL_OK);
  EXPECT_EQ(quilDestroyContext(key), QUIL_OK);
  EXPECT_EQ(quilDestroyContext(hash), QUIL_OK);
}

TEST_F(EnvResActionsTest, NothingIsAddedOnceDataMoved) {
  enableTestFormat(true);
  const int key = loadKey("a", true);
  const int envelope = makeEnvelope(QUIL_FORMAT_CMS);
  withRecord(envelope, [](EnvelopeInfo* env) { ASSERT_EQ(initEnvResourceHandling(env), QUIL_OK); });
  ASSERT_EQ(pushPopAll(envelope, pattern(100), 100, 4096, false).status, QUIL_OK);
  // The kernel already refuses these once the envelope is under way; the envelope's own
  // check says why.
  EXPECT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_SIGNATURE, key), QUIL_ERROR_PERMISSION);
  // These calls go straight to the envelope's functions, past the kernel's permission check, which
  // is why the same signer now gives INITED. The string attribute and the buffer size are held to
  // the same rule.
  withRecord(envelope, [&](EnvelopeInfo* env) {
    EXPECT_EQ(setEnvelopeAttribute(env, key, QUIL_ATTR_ENV_SIGNATURE), QUIL_ERROR_INITED);
    EXPECT_EQ(setEnvelopeAttribute(env, 16384, QUIL_ATTR_GEN_BUFFERSIZE), QUIL_ERROR_INITED);
    EXPECT_EQ(setEnvelopeAttributeS(env, "pw", 2, QUIL_ATTR_ENV_PASSWORD), QUIL_ERROR_INITED);
    // The refused calls must leave the lists, the usage and the default hash as they were.
    EXPECT_EQ(listsOf(env), "|||0|205");
  });
  Bytes output;
  // After the refusals the envelope must still be able to finish: flush, then pop what is left.
  EXPECT_EQ(quilFlushData(envelope), QUIL_OK);
  EXPECT_EQ(popAll(envelope, 4096, &output), 0);
  EXPECT_EQ(quilDestroyEnvelope(envelope), QUIL_OK);
  EXPECT_EQ(quilDestroyContext(key), QUIL_OK);
}

// A zero algorithm with a zero mode accepts whatever the context uses; otherwise both must match
// it, and an algorithm without a mode is refused. A null IV asks for a fresh one. The rows share
// one key, so a row must not release it.
TEST_F(EnvResActionsTest, ContentEncryptionFromAnActionContext) {
  int key = -1;
  ASSERT_EQ(quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_AES), QUIL_OK);
  ASSERT_EQ(quilGenerateKey(key), QUIL_OK);
  const Bytes iv16 = pattern(16, 7), iv8 = pattern(8, 7);
  const struct {
    const char* what;
    int32_t context, algorithm, mode;
    const Bytes* iv;
    int32_t copy, expected;
  } rows[] = {
      {"any algorithm, a fresh IV", key, 0, 0, nullptr, FALSE_WORD, QUIL_OK},
      {"the context's own algorithm and mode, a given IV", key, QUIL_ALGO_AES, QUIL_MODE_CBC,
       &iv16, FALSE_WORD, QUIL_OK},
      {"a copy", key, QUIL_ALGO_AES, QUIL_MODE_CBC, &iv16, TRUE_WORD, QUIL_OK},
      {"another mode", key, QUIL_ALGO_AES, QUIL_MODE_CFB, nullptr, FALSE_WORD,
       QUIL_ERROR_WRONGKEY},
      {"another algorithm", key, QUIL_ALGO_3DES, QUIL_MODE_CBC, nullptr, FALSE_WORD,
       QUIL_ERROR_WRONGKEY},
      {"an IV shorter than the block", key, 0, 0, &iv8, FALSE_WORD, QUIL_ERROR_BADDATA},
      {"an algorithm without a mode", key, QUIL_ALGO_AES, 0, nullptr, FALSE_WORD,
       QUIL_ERROR_INTERNAL},
      {"no context", 1, 0, 0, nullptr, FALSE_WORD, QUIL_ERROR_INTERNAL},
      {"a copy flag that is neither", key, 0, 0, nullptr, 2, QUIL_ERROR_INTERNAL},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const int envelope = makeEnvelope(QUIL_FORMAT_CMS);
    withRecord(envelope, [&](EnvelopeInfo* env) {
      const void* iv = row.iv != nullptr ? row.iv->data() : nullptr;
      const int32_t ivLength = row.iv != nullptr ? static_cast<int32_t>(row.iv->size()) : 0;
      EXPECT_EQ(initEnvelopeEncryption(env, row.context, row.algorithm, row.mode, iv, ivLength,
                                       row.copy),
                row.expected);
      if (row.expected != QUIL_OK) {
        // A refused call must not leave a half-prepared context behind; -1 means that there is
        // none.
        EXPECT_EQ(env->iContentContext, -1);
        return;
      }
      EXPECT_EQ(env->blockSize, 16);
      // -16 has its low four bits clear, so ANDing a length with it rounds down to whole blocks:
      // 100 & -16 is 96.
      EXPECT_EQ(env->blockSizeMask, -16);
      // Without a copy the envelope works on the caller's own handle; with one it must be a
      // different context.
      EXPECT_EQ(env->iContentContext != key, row.copy == TRUE_WORD);
      const Bytes loaded = readString(env->iContentContext, QUIL_ATTR_CTX_IV);
      if (row.iv != nullptr) {
        EXPECT_EQ(toHex(loaded), toHex(*row.iv));
      } else {
        // The value of a fresh IV can't be foretold, so only its length is checked, one AES block.
        EXPECT_EQ(loaded.size(), 16u);
      }
      // A copy is the caller's to keep; here nothing takes it over.
      if (row.copy == TRUE_WORD) {
        EXPECT_EQ(toHex(zeroBlock(env->iContentContext)), toHex(zeroBlock(key)));
        (void)krnlSendNotifier(env->iContentContext, internalMessage(MSG_DEC_REFCOUNT));
      }
      // The context is either the key that later rows still need or a copy already released above.
      // Taking it out of the record keeps the envelope's destruction from touching it.
      env->iContentContext = -1;
    });
    EXPECT_EQ(quilDestroyEnvelope(envelope), QUIL_OK);
  }
  EXPECT_EQ(quilDestroyContext(key), QUIL_OK);
}

TEST_F(EnvResActionsTest, RecipientFromTheEncryptionKeyset) {
  TempDir dir;
  const std::string path = dir.file("recipients.p15");
  int keyset = -1;
  ASSERT_EQ(quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_FILE, path.c_str(), QUIL_KEYOPT_CREATE),
            QUIL_OK);
  const int key = loadKey("a", false);
  ASSERT_EQ(quilAddPrivateKey(keyset, key, "secret"), QUIL_OK);
  // Destroyed before the envelope exists, so the recipient key found later can only have come from
  // the keyset.
  EXPECT_EQ(quilDestroyContext(key), QUIL_OK);
  const int envelope = makeEnvelope(QUIL_FORMAT_QUILVANE);
  ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_KEYSET_ENCRYPT, keyset), QUIL_OK);
  EXPECT_EQ(quilSetAttributeString(envelope, QUIL_ATTR_ENV_RECIPIENT, "nobody", 6),
            QUIL_ERROR_NOTFOUND);
  char text[200] = {};
  int length = 0;
  EXPECT_EQ(quilGetAttributeString(envelope, QUIL_ATTR_GEN_ERRORMESSAGE, text, &length), QUIL_OK);
  EXPECT_NE(std::string(text, static_cast<size_t>(std::max(length, 0)))
                .find("Couldn't retrieve encryption key from keyset"),
            std::string::npos);
  // The failed lookup added no action and left the usage at 0, so a recipient that does exist can
  // still be set.
  withRecord(envelope, [](EnvelopeInfo* env) { EXPECT_EQ(listsOf(env), "|||0|205"); });
  ASSERT_EQ(quilSetAttributeString(envelope, QUIL_ATTR_ENV_RECIPIENT, "key a", 5), QUIL_OK);
  withRecord(envelope, [](EnvelopeInfo* env) {
    EXPECT_EQ(listsOf(env), "1|||4|205");
    // Authenticated encryption is expected to be on for this format, although the test set no
    // integrity attribute.
    EXPECT_TRUE(hasEnvFlag(env, ENV_FLAG_AUTHENC));
  });
  // The key fetched is the envelope's alone: the same recipient again is a duplicate.
  EXPECT_EQ(quilSetAttributeString(envelope, QUIL_ATTR_ENV_RECIPIENT, "key a", 5),
            QUIL_ERROR_INITED);
  // The envelope goes first, then the keyset that it looked its recipients up in.
  EXPECT_EQ(quilDestroyEnvelope(envelope), QUIL_OK);
  EXPECT_EQ(quilKeysetClose(keyset), QUIL_OK);
}

}  // namespace
}  // namespace qv::envtest

// Envelope attribute checks before the resource handlers, option defaults, read-backs and the
// content-list cursor.
#include "envelopes/env_attr.h"
#include "tests/envelopes/env_test_support.h"

namespace qv::envtest {
namespace {

class EnvResAttributeTest : public EnvelopeTest {
 protected:
  void SetUp() override {
    EnvelopeTest::SetUp();
    // The real attribute layer and resource handlers, without a format behind them: a check
    // that fails gives its own status before any handler runs.
    enableTestFormat(false);
  }
  static int context(int algorithm, bool withKey) {
    int handle = -1;
    EXPECT_EQ(quilCreateContext(&handle, QUIL_UNUSED, algorithm), QUIL_OK);
    if (withKey) {
      EXPECT_EQ(quilGenerateKey(handle), QUIL_OK);
    }
    return handle;
  }
};

TEST_F(EnvResAttributeTest, ChecksRefuseBeforeTheHandlers) {
  const int aes = context(QUIL_ALGO_AES, true);
  const int sha256 = context(QUIL_ALGO_SHA2, false);
  const struct {
    const char* what;
    int format;
    int attribute;
    int value;
    int expected;
  } rows[] = {
      // Passes every check and becomes the content action.
      {"session key on CMS", QUIL_FORMAT_CMS, QUIL_ATTR_ENV_SESSIONKEY, aes, QUIL_OK},
      // A hash context is not a conventional key.
      {"hash as session key", QUIL_FORMAT_CMS, QUIL_ATTR_ENV_SESSIONKEY, sha256,
       QUIL_ERROR_PARAM3},
      // A CMS envelope needs a finished hash and a detached signature before it.
      {"unfinished hash", QUIL_FORMAT_CMS, QUIL_ATTR_ENV_HASH, sha256, QUIL_ERROR_PARAM3},
      // A conventional key as a signer.
      {"key as signer", QUIL_FORMAT_CMS, QUIL_ATTR_ENV_SIGNATURE, aes, QUIL_ERROR_PARAM3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const int envelope = create(row.format);
    EXPECT_EQ(quilSetAttribute(envelope, row.attribute, row.value), row.expected);
    withRecord(envelope, [&](EnvelopeInfo* env) {
      if (row.expected != QUIL_OK) {
        EXPECT_EQ(env->usage, ACTION_NONE);
      }
      EXPECT_EQ(sanityCheckEnvelope(env), TRUE_WORD);
    });
    EXPECT_EQ(quilDestroyEnvelope(envelope), QUIL_OK);
  }
  EXPECT_EQ(quilDestroyContext(aes), QUIL_OK);
  EXPECT_EQ(quilDestroyContext(sha256), QUIL_OK);
}

TEST_F(EnvResAttributeTest, KeyEncryptionKeysBecomePreActions) {
  const int kek = context(QUIL_ALGO_AES, true);
  const struct {
    int format;
    int integrity;
  } rows[] = {{QUIL_FORMAT_QUILVANE, 2}, {QUIL_FORMAT_CMS, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.format);
    const int envelope = create(row.format);
    ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_KEY, kek), QUIL_OK);
    // The same key-encryption key twice is refused and adds nothing.
    EXPECT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_KEY, kek), QUIL_ERROR_INITED);
    withRecord(envelope, [&](EnvelopeInfo* env) {
      EXPECT_EQ(env->usage, ACTION_ENCRYPT);
      const ActionList* action = env->preActionList.get();
      ASSERT_NE(action, nullptr);
      EXPECT_EQ(action->type, ACTION_KEYEXCHANGE);
      EXPECT_EQ(action->next.get(), nullptr);
      int32_t integrity = -1;
      EXPECT_EQ(getEnvelopeAttribute(env, &integrity, QUIL_ATTR_ENV_INTEGRITY), QUIL_OK);
      EXPECT_EQ(integrity, row.integrity);
      EXPECT_EQ(sanityCheckEnvelope(env), TRUE_WORD);
    });
    EXPECT_EQ(quilDestroyEnvelope(envelope), QUIL_OK);
  }
  // The envelopes released their references: the caller's key is still its own.
  EXPECT_EQ(quilDestroyContext(kek), QUIL_OK);
}

TEST_F(EnvResAttributeTest, SigningOptionsAndTheirConflicts) {
  const int envelope = create(QUIL_FORMAT_CMS);
  EXPECT_NE(quilSetAttribute(envelope, QUIL_IATTR_INCLUDESIGNCERT, TRUE_WORD), QUIL_OK);
  EXPECT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_DETACHEDSIGNATURE, TRUE_WORD), QUIL_OK);
  withRecord(envelope, [](EnvelopeInfo* env) {
    EXPECT_TRUE(hasEnvFlag(env, ENV_FLAG_DETACHED_SIG));
    EXPECT_EQ(env->usage, ACTION_SIGN);
    // Attributes-only and detached exclude each other.
    EXPECT_EQ(setEnvelopeAttribute(env, TRUE_WORD, QUIL_IATTR_ATTRONLY), QUIL_ERROR_INITED);
    EXPECT_EQ(env->errorLocus, QUIL_ATTR_ENV_DETACHEDSIGNATURE);
    EXPECT_EQ(setEnvelopeAttribute(env, FALSE_WORD, QUIL_IATTR_INCLUDESIGNCERT), QUIL_OK);
    EXPECT_TRUE(hasEnvFlag(env, ENV_FLAG_NO_SIGNING_CERTS));
    // A signing envelope encrypts nothing.
    EXPECT_EQ(setEnvelopeAttribute(env, 1, QUIL_ATTR_ENV_INTEGRITY), QUIL_ERROR_INITED);
  });
  EXPECT_EQ(quilDestroyEnvelope(envelope), QUIL_OK);
}

TEST_F(EnvResAttributeTest, PrivateKeyAndUsageConflicts) {
  // A private key names a recipient of a de-envelope only.
  const int own = create(QUIL_FORMAT_QUILVANE);
  const int aes = context(QUIL_ALGO_AES, true);
  EXPECT_LT(quilSetAttribute(own, QUIL_ATTR_ENV_PRIVATEKEY, aes), 0);
  // A compressing envelope can't also encrypt.
  withRecord(own, [](EnvelopeInfo* env) { env->usage = ACTION_COMPRESS; });
  EXPECT_EQ(quilSetAttribute(own, QUIL_ATTR_ENV_SESSIONKEY, aes), QUIL_ERROR_INITED);
  int locus = 0;
  EXPECT_EQ(quilGetAttribute(own, QUIL_ATTR_GEN_ERRORLOCUS, &locus), QUIL_OK);
  EXPECT_EQ(locus, QUIL_ATTR_ENV_SESSIONKEY);
  // A MAC envelope takes the recipients an encrypting one does.
  withRecord(own, [](EnvelopeInfo* env) { env->usage = ACTION_MAC; });
  EXPECT_EQ(quilSetAttribute(own, QUIL_ATTR_ENV_KEY, aes), QUIL_OK);
  withRecord(own, [](EnvelopeInfo* env) { EXPECT_EQ(env->usage, ACTION_MAC); });
  EXPECT_EQ(quilDestroyEnvelope(own), QUIL_OK);
  EXPECT_EQ(quilDestroyContext(aes), QUIL_OK);
}

TEST_F(EnvResAttributeTest, OptionsAndReadBacks) {
  const int envelope = create(QUIL_FORMAT_CMS);
  int value = 0;
  EXPECT_EQ(quilSetAttribute(envelope, QUIL_ATTR_OPT_HASH_ALGO, QUIL_ALGO_SHA2), QUIL_OK);
  EXPECT_EQ(quilGetAttribute(envelope, QUIL_ATTR_OPT_HASH_ALGO, &value), QUIL_OK);
  EXPECT_EQ(value, QUIL_ALGO_SHA2);
  EXPECT_EQ(quilSetAttribute(envelope, QUIL_ATTR_OPT_ENCR_ALGO, QUIL_ALGO_AES), QUIL_OK);
  EXPECT_EQ(quilGetAttribute(envelope, QUIL_ATTR_OPT_ENCR_ALGO, &value), QUIL_OK);
  EXPECT_EQ(value, QUIL_ALGO_AES);
  EXPECT_EQ(quilGetAttribute(envelope, QUIL_ATTR_ENV_CONTENTTYPE, &value), QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(quilGetAttribute(envelope, QUIL_ATTR_ENV_COMPRESSION, &value), QUIL_ERROR_NOTINITED);
  withRecord(envelope, [](EnvelopeInfo* env) {
    env->usage = ACTION_ENCRYPT;
    setEnvFlag(env, ENV_FLAG_AUTHENC);
  });
  withRecord(envelope, [](EnvelopeInfo* env) {
    int32_t integrity = -1;
    EXPECT_EQ(getEnvelopeAttribute(env, &integrity, QUIL_ATTR_ENV_INTEGRITY), QUIL_OK);
    EXPECT_EQ(integrity, 2);
  });
  EXPECT_EQ(quilGetAttribute(envelope, QUIL_ATTR_ENV_COMPRESSION, &value), QUIL_OK);
  EXPECT_EQ(value, FALSE_WORD);
  EXPECT_EQ(quilDestroyEnvelope(envelope), QUIL_OK);
}

TEST_F(EnvResAttributeTest, RecipientNeedsAnEncryptionKeyset) {
  const int envelope = create(QUIL_FORMAT_CMS);
  const char name[] = "someone@example.com";
  EXPECT_EQ(quilSetAttributeString(envelope, QUIL_ATTR_ENV_RECIPIENT, name, sizeof(name) - 1),
            QUIL_ERROR_NOTINITED);
  int locus = 0;
  EXPECT_EQ(quilGetAttribute(envelope, QUIL_ATTR_GEN_ERRORLOCUS, &locus), QUIL_OK);
  EXPECT_EQ(locus, QUIL_ATTR_ENV_KEYSET_ENCRYPT);
  EXPECT_EQ(quilDestroyEnvelope(envelope), QUIL_OK);
}

// Items made in the record the way the format readers will: a key-exchange item, then a
// signature item with a check key, then a second key-exchange item.
ContentList* addItem(EnvelopeInfo* env, int32_t type, int32_t envInfo) {
  auto* item = static_cast<ContentList*>(getMemPool(&env->memPoolState, sizeof(ContentList)));
  if (item == nullptr) return nullptr;
  memset(item, 0, sizeof(ContentList));
  item->type = type;
  item->envInfo = envInfo;
  item->flags.set(0);
  item->next.set(nullptr);
  item->prev.set(nullptr);
  ContentList* last = env->contentList.get();
  if (last == nullptr) {
    env->contentList.set(item);
    return item;
  }
  for (int i = 0; i < MAX_CONTENT_ITEMS && last->next.get() != nullptr; i++) last = last->next.get();
  last->next.set(item);
  item->prev.set(last);
  return item;
}

TEST_F(EnvResAttributeTest, CursorWalksItemsAndSignatureAttributes) {
  const int envelope = create(QUIL_FORMAT_AUTO);
  int value = 0;
  EXPECT_EQ(quilSetAttribute(envelope, QUIL_ATTR_GEN_CURRENT_GROUP, QUIL_CURSOR_FIRST),
            QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(quilSetAttribute(envelope, QUIL_ATTR_GEN_CURRENT_GROUP, QUIL_CURSOR_NEXT),
            QUIL_ERROR_NOTINITED);
  const int key = context(QUIL_ALGO_AES, false);
  withRecord(envelope, [&](EnvelopeInfo* env) {
    ASSERT_NE(addItem(env, CONTENT_ENCRYPTION, QUIL_ATTR_ENV_PRIVATEKEY), nullptr);
    ContentList* sig = addItem(env, CONTENT_SIGNATURE, QUIL_ATTR_ENV_SIGNATURE);
    ASSERT_NE(sig, nullptr);
    // The item holds its own reference, as a reader's item does; no extra data, no timestamp.
    ASSERT_EQ(krnlSendNotifier(key, internalMessage(MSG_INC_REFCOUNT)), QUIL_OK);
    sig->info.sigInfo.iSigCheckKey = key;
    ASSERT_NE(addItem(env, CONTENT_ENCRYPTION, QUIL_ATTR_ENV_PASSWORD), nullptr);
  });
  ASSERT_EQ(quilGetAttribute(envelope, QUIL_ATTR_GEN_CURRENT_GROUP, &value), QUIL_OK);
  EXPECT_EQ(value, QUIL_ATTR_ENV_PRIVATEKEY);
  // Attribute moves step through the signature item, skipping what it lacks, into the next.
  const int expected[] = {QUIL_ATTR_ENV_SIGNATURE_RESULT, QUIL_ATTR_ENV_SIGNATURE,
                          QUIL_ATTR_ENV_PASSWORD};
  for (const int attribute : expected) {
    ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_GEN_CURRENT, QUIL_CURSOR_NEXT), QUIL_OK);
    EXPECT_EQ(quilGetAttribute(envelope, QUIL_ATTR_GEN_CURRENT, &value), QUIL_OK);
    EXPECT_EQ(value, attribute);
  }
  EXPECT_EQ(quilSetAttribute(envelope, QUIL_ATTR_GEN_CURRENT, QUIL_CURSOR_NEXT),
            QUIL_ERROR_NOTFOUND);
  // Backwards from the last item lands on the signature item's last present attribute.
  ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_GEN_CURRENT, QUIL_CURSOR_PREVIOUS), QUIL_OK);
  EXPECT_EQ(quilGetAttribute(envelope, QUIL_ATTR_GEN_CURRENT, &value), QUIL_OK);
  EXPECT_EQ(value, QUIL_ATTR_ENV_SIGNATURE);
  // Group moves go item by item.
  ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_GEN_CURRENT_GROUP, QUIL_CURSOR_LAST), QUIL_OK);
  EXPECT_EQ(quilGetAttribute(envelope, QUIL_ATTR_GEN_CURRENT_GROUP, &value), QUIL_OK);
  EXPECT_EQ(value, QUIL_ATTR_ENV_PASSWORD);
  ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_GEN_CURRENT_GROUP, QUIL_CURSOR_PREVIOUS), QUIL_OK);
  ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_GEN_CURRENT_GROUP, QUIL_CURSOR_PREVIOUS), QUIL_OK);
  EXPECT_EQ(quilGetAttribute(envelope, QUIL_ATTR_GEN_CURRENT_GROUP, &value), QUIL_OK);
  EXPECT_EQ(value, QUIL_ATTR_ENV_PRIVATEKEY);
  EXPECT_EQ(quilSetAttribute(envelope, QUIL_ATTR_GEN_CURRENT_GROUP, QUIL_CURSOR_PREVIOUS),
            QUIL_ERROR_NOTFOUND);
  // A signature result needs the de-envelope to be done.
  withRecord(envelope, [](EnvelopeInfo* env) {
    env->usage = ACTION_SIGN;
    int32_t result = 0;
    EXPECT_EQ(getEnvelopeAttribute(env, &result, QUIL_ATTR_ENV_SIGNATURE_RESULT),
              QUIL_ERROR_INCOMPLETE);
    EXPECT_EQ(getEnvelopeAttribute(env, &result, QUIL_ATTR_GEN_CURRENT), QUIL_ERROR_INCOMPLETE);
  });
  EXPECT_EQ(quilDestroyEnvelope(envelope), QUIL_OK);
  EXPECT_EQ(quilDestroyContext(key), QUIL_OK);
}

TEST(EnvResAlgoCheck, FormatsDescribeTheirPairs) {
  const struct {
    int32_t algorithm, mode, cms, pgp;
  } rows[] = {
      {QUIL_ALGO_AES, 2, TRUE_WORD, FALSE_WORD},   // CBC: CMS only
      {QUIL_ALGO_AES, 3, TRUE_WORD, TRUE_WORD},    // CFB
      {QUIL_ALGO_SHA2, 0, TRUE_WORD, TRUE_WORD},
      {QUIL_ALGO_SHA2, 2, FALSE_WORD, FALSE_WORD}, // a hash has no mode
      {QUIL_ALGO_RSA, 0, TRUE_WORD, TRUE_WORD},
      {0, 0, FALSE_WORD, FALSE_WORD},
      {QUIL_ALGO_AES, 5, FALSE_WORD, FALSE_WORD},
      {305, 0, FALSE_WORD, FALSE_WORD},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.algorithm << "/" << row.mode);
    EXPECT_EQ(cmsCheckAlgo(row.algorithm, row.mode), row.cms);
    EXPECT_EQ(pgpCheckAlgo(row.algorithm, row.mode), row.pgp);
  }
}

}  // namespace
}  // namespace qv::envtest

// De-enveloping resources: keys, session keys and passwords matched to the content list items
// that need them, and the content key they recover.
#include "mechanisms/mechanism.h"
#include "tests/envelopes/denv_res_support.h"

namespace qv::envtest {
namespace {

constexpr int32_t kAesBlock = 16;

// The content key behind the envelope's decryption context equals `expected`: both encrypt
// the same block alike from the same IV.
void expectContentKey(EnvelopeInfo* env, int expected, const Bytes& iv) {
  ASSERT_GE(env->iContentContext, 2);
  Bytes ours(2 * kAesBlock, 0x3C), theirs(2 * kAesBlock, 0x3C);
  ASSERT_EQ(quilSetAttributeString(expected, QUIL_ATTR_CTX_IV, iv.data(), static_cast<int>(iv.size())), 0);
  ASSERT_EQ(quilEncrypt(expected, theirs.data(), static_cast<int>(theirs.size())), 0);
  ASSERT_EQ(krnlSendMessage(env->iContentContext, internalMessage(MSG_CTX_ENCRYPT), ours.data(),
                            static_cast<int32_t>(ours.size())),
            0);
  EXPECT_EQ(toHex(ours), toHex(theirs));
}

// A key or password that can't unwrap the record is refused with the unwrap text, and the
// content list and actions stay as they were.
void expectUnwrapRefused(int envelope, int status, int32_t items) {
  EXPECT_LT(status, 0);
  EXPECT_EQ(errorText(envelope), "Couldn't recover wrapped session key");
  withRecord(envelope, [&](EnvelopeInfo* env) {
    EXPECT_EQ(countItems(env), items);
    EXPECT_EQ(env->actionList.get(), nullptr);
    EXPECT_EQ(env->iContentContext, -1);
  });
}

using DenvResKeys = DenvResTest;

// Two recipients then the content description; the second recipient's key, given without a
// cursor, goes to the item that names it. With the cursor on the first item it can't unwrap.
TEST_F(DenvResKeys, SecondRecipientKeyFindsItsOwnItem) {
  REQUIRE_PEER("openssl");
  TempDir dir;
  const Recipient one = recipient(dir, "one"), two = recipient(dir, "two");
  const Bytes iv = pattern(kAesBlock, 7);
  for (const int32_t format : {QUIL_FORMAT_CMS, QUIL_FORMAT_QUILVANE}) {
    SCOPED_TRACE(format);
    const int sessionKey = secretKey();
    const Bytes first = exportKey(format, one.certificate, sessionKey);
    const Bytes second = exportKey(format, two.certificate, sessionKey);
    for (const bool cursorOnFirst : {false, true}) {
      SCOPED_TRACE(cursorOnFirst);
      const int envelope = deenvelope();
      withRecord(envelope, [&](EnvelopeInfo* env) {
        ASSERT_NE(addRecordItem(env, first, format), nullptr);
        ASSERT_NE(addRecordItem(env, second, format), nullptr);
        ASSERT_NE(addSessionKeyItem(env, QUIL_ALGO_AES, QUIL_MODE_CBC, iv), nullptr);
      });
      // What the list asks for, in order.
      std::vector<int> needs;
      for (int step = 0; step < 5; step++) {
        if (quilSetAttribute(envelope, QUIL_ATTR_GEN_CURRENT_GROUP,
                             step == 0 ? QUIL_CURSOR_FIRST : QUIL_CURSOR_NEXT) != 0) {
          break;
        }
        int need = 0;
        ASSERT_EQ(quilGetAttribute(envelope, QUIL_ATTR_GEN_CURRENT_GROUP, &need), 0);
        needs.push_back(need);
      }
      EXPECT_EQ(needs, (std::vector<int>{QUIL_ATTR_ENV_PRIVATEKEY, QUIL_ATTR_ENV_PRIVATEKEY,
                                         QUIL_ATTR_ENV_SESSIONKEY}));
      ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_GEN_CURRENT_GROUP, QUIL_CURSOR_FIRST), 0);
      if (!cursorOnFirst) {
        withRecord(envelope, [](EnvelopeInfo* env) { env->contentListCurrent.set(nullptr); });
      }
      const int status = quilSetAttribute(envelope, QUIL_ATTR_ENV_PRIVATEKEY, two.privateKey);
      if (cursorOnFirst) {
        expectUnwrapRefused(envelope, status, 3);
        continue;
      }
      ASSERT_EQ(status, 0);
      withRecord(envelope, [&](EnvelopeInfo* env) {
        EXPECT_EQ(env->contentList.get(), nullptr);
        EXPECT_EQ(countActions(env, ACTION_ENCRYPT), 1);
        expectContentKey(env, sessionKey, iv);
      });
    }
  }
}

// A bare session key for an encrypted-content item is copied, given the item's IV, and the
// list is done with; then nothing more matches.
TEST_F(DenvResKeys, SessionKeyIsCopiedWithTheItemsIV) {
  const Bytes iv = pattern(kAesBlock, 9);
  const int envelope = deenvelope();
  withRecord(envelope, [&](EnvelopeInfo* env) {
    ASSERT_NE(addSessionKeyItem(env, QUIL_ALGO_AES, QUIL_MODE_CBC, iv), nullptr);
  });
  const int sessionKey = secretKey();
  ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_SESSIONKEY, sessionKey), 0);
  withRecord(envelope, [&](EnvelopeInfo* env) {
    EXPECT_EQ(env->contentList.get(), nullptr);
    ASSERT_EQ(countActions(env, ACTION_ENCRYPT), 1);
    EXPECT_NE(env->actionList.get()->iActionContext, sessionKey);
    EXPECT_EQ(env->iContentContext, env->actionList.get()->iActionContext);
    EXPECT_EQ(env->blockSize, kAesBlock);
    expectContentKey(env, sessionKey, iv);
  });
  EXPECT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_SESSIONKEY, secretKey()), QUIL_ERROR_PARAM2);
  EXPECT_EQ(errorText(envelope), "Added item doesn't match any envelope information object");
}

// A key that the item's algorithm doesn't describe is refused and leaves nothing behind.
TEST_F(DenvResKeys, SessionKeyOfAnotherAlgorithmIsRefused) {
  const int envelope = deenvelope();
  withRecord(envelope, [&](EnvelopeInfo* env) {
    ASSERT_NE(addSessionKeyItem(env, QUIL_ALGO_3DES, QUIL_MODE_CBC, pattern(8)), nullptr);
  });
  EXPECT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_SESSIONKEY, secretKey()), QUIL_ERROR_WRONGKEY);
  withRecord(envelope, [](EnvelopeInfo* env) {
    EXPECT_EQ(countItems(env), 1);
    EXPECT_EQ(env->actionList.get(), nullptr);
    EXPECT_EQ(env->iContentContext, -1);
  });
}

// Resources that need no item, and the rules they follow.
TEST_F(DenvResKeys, HashesAndFlagsNeedNoItem) {
  int hash = -1;
  ASSERT_EQ(quilCreateContext(&hash, QUIL_UNUSED, QUIL_ALGO_SHA2), 0);
  keep(hash);
  ASSERT_EQ(quilEncrypt(hash, const_cast<char*>("abc"), 3), 0);
  ASSERT_EQ(quilEncrypt(hash, const_cast<char*>(""), 0), 0);
  const int envelope = deenvelope();
  // What the message holds is the message's to say.
  EXPECT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_CONTENTTYPE, 1), QUIL_ERROR_PERMISSION);
  // The hash of detached content needs the detached flag first.
  EXPECT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_HASH, hash), QUIL_ERROR_PARAM3);
  ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_DETACHEDSIGNATURE, 1), 0);
  ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_HASH, hash), 0);
  withRecord(envelope, [&](EnvelopeInfo* env) {
    EXPECT_TRUE(hasEnvFlag(env, ENV_FLAG_DETACHED_SIG));
    ASSERT_EQ(countActions(env, ACTION_HASH), 1);
    EXPECT_EQ(env->actionList.get()->iActionContext, hash);
  });
  EXPECT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_HASH, hash), QUIL_ERROR_INITED);
  int locus = 0;
  ASSERT_EQ(quilGetAttribute(envelope, QUIL_ATTR_GEN_ERRORLOCUS, &locus), 0);
  EXPECT_EQ(locus, QUIL_ATTR_ENV_HASH);
  // The envelope's reference keeps the hash alive after the caller lets go.
  ASSERT_EQ(quilDestroyObject(hash), 0);
  withRecord(envelope, [](EnvelopeInfo* env) {
    int32_t algorithm = 0;
    EXPECT_EQ(krnlSendMessage(env->actionList.get()->iActionContext, internalMessage(MSG_GET_ATTRIBUTE),
                              &algorithm, QUIL_ATTR_CTX_ALGO),
              0);
    EXPECT_EQ(algorithm, QUIL_ALGO_SHA2);
  });
}

// A key supplied while the envelope waits for it ends the wait.
TEST_F(DenvResKeys, KeyEndsTheResourceWait) {
  const Bytes iv = pattern(kAesBlock, 3);
  const int envelope = deenvelope();
  withRecord(envelope, [&](EnvelopeInfo* env) {
    ASSERT_NE(addSessionKeyItem(env, QUIL_ALGO_AES, QUIL_MODE_CBC, iv), nullptr);
    env->errorState = QUIL_ENVELOPE_RESOURCE;
  });
  ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_SESSIONKEY, secretKey()), 0);
  withRecord(envelope, [](EnvelopeInfo* env) { EXPECT_EQ(env->errorState, QUIL_OK); });
  // The envelope is now past the point where keys are taken.
  EXPECT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_SESSIONKEY, secretKey()), QUIL_ERROR_PERMISSION);
}

// Passwords: a KEK derived as the record says unwraps the key; a wrong one doesn't; with the
// cursor on a signature the password matches nothing.
TEST_F(DenvResKeys, PasswordUnwrapsThroughTheRecordsDerivation) {
  const Bytes iv = pattern(kAesBlock, 5);
  const std::string password = "correct horse";
  for (const int32_t format : {QUIL_FORMAT_CMS, QUIL_FORMAT_QUILVANE}) {
    SCOPED_TRACE(format);
    int kek = -1;
    ASSERT_EQ(quilCreateContext(&kek, QUIL_UNUSED, QUIL_ALGO_AES), 0);
    keep(kek);
    ASSERT_EQ(quilSetAttribute(kek, QUIL_ATTR_CTX_MODE, QUIL_MODE_CBC), 0);
    ASSERT_EQ(quilSetAttributeString(kek, QUIL_ATTR_CTX_KEYING_VALUE, password.data(),
                                     static_cast<int>(password.size())),
              0);
    const int sessionKey = secretKey();
    const Bytes record = exportKey(format, kek, sessionKey);
    for (const char* attempt : {"wrong horse", "correct horse"}) {
      SCOPED_TRACE(attempt);
      const int envelope = deenvelope();
      withRecord(envelope, [&](EnvelopeInfo* env) {
        ContentList* item = addRecordItem(env, record, format);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->envInfo, QUIL_ATTR_ENV_PASSWORD);
        ASSERT_NE(addSessionKeyItem(env, QUIL_ALGO_AES, QUIL_MODE_CBC, iv), nullptr);
      });
      const int status = quilSetAttributeString(envelope, QUIL_ATTR_ENV_PASSWORD, attempt,
                                                static_cast<int>(std::strlen(attempt)));
      if (std::string(attempt) != password) {
        expectUnwrapRefused(envelope, status, 2);
        continue;
      }
      ASSERT_EQ(status, 0);
      withRecord(envelope, [&](EnvelopeInfo* env) { expectContentKey(env, sessionKey, iv); });
    }
  }
}

// A password for a key-transport item unlocks the private key that the decryption keyset
// holds, found by the record's key ID (own format, a bare key) or issuerAndSerialNumber (CMS,
// a key with its certificate); the item's key label comes from the keyset too.
TEST_F(DenvResKeys, PasswordUnlocksKeysetPrivateKey) {
  REQUIRE_PEER("openssl");
  TempDir dir;
  const Recipient withCert = recipient(dir, "one");
  const rsatest::Components components = rsatest::readKeyFile(dir.file("one.key"));
  // The same key pair without a certificate: the own format names it by key ID.
  int privateKey = -1, publicKey = -1;
  for (const bool isPublic : {false, true}) {
    int* handle = isPublic ? &publicKey : &privateKey;
    ASSERT_EQ(quilCreateContext(handle, QUIL_UNUSED, QUIL_ALGO_RSA), 0);
    keep(*handle);
    ASSERT_EQ(quilSetAttributeString(*handle, QUIL_ATTR_CTX_LABEL, "one", 3), 0);
    const RsaKeyComponents record = rsatest::makeRecord(components, isPublic);
    ASSERT_EQ(quilSetAttributeString(*handle, QUIL_ATTR_CTX_KEY_COMPONENTS, &record, sizeof(record)), 0);
  }
  struct Case {
    int32_t format;
    int certificate;  // stored beside the key, or -1
    int exportKey;
  };
  const Case cases[] = {{QUIL_FORMAT_QUILVANE, -1, publicKey},
                        {QUIL_FORMAT_CMS, withCert.certificate, withCert.certificate}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string file = dir.file("keys" + std::to_string(c.format) + ".p15");
    int keyset = -1;
    ASSERT_EQ(quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_FILE, file.c_str(), QUIL_KEYOPT_CREATE), 0);
    const int addStatus = quilAddPrivateKey(keyset, privateKey, "key password");
    const int certStatus = c.certificate >= 0 ? quilAddPublicKey(keyset, c.certificate) : 0;
    ASSERT_EQ(quilKeysetClose(keyset), 0);
    ASSERT_EQ(addStatus, 0);
    ASSERT_EQ(certStatus, 0);
    ASSERT_EQ(quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_FILE, file.c_str(), QUIL_KEYOPT_READONLY), 0);
    keep(keyset);

    const Bytes iv = pattern(kAesBlock, 21);
    const int sessionKey = secretKey();
    const Bytes record = exportKey(c.format, c.exportKey, sessionKey);
    const int envelope = deenvelope();
    withRecord(envelope, [&](EnvelopeInfo* env) {
      ASSERT_NE(addRecordItem(env, record, c.format), nullptr);
      ASSERT_NE(addSessionKeyItem(env, QUIL_ALGO_AES, QUIL_MODE_CBC, iv), nullptr);
    });
    // Without a decryption keyset a password has no private key to unlock.
    EXPECT_EQ(quilSetAttributeString(envelope, QUIL_ATTR_ENV_PASSWORD, "key password", 12), QUIL_ERROR_PARAM2);
    char label[64] = {};
    int labelLength = 0;
    EXPECT_EQ(quilGetAttributeString(envelope, QUIL_ATTR_ENV_PRIVATEKEY_LABEL, label, &labelLength),
              QUIL_ERROR_NOTINITED);
    ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_KEYSET_DECRYPT, keyset), 0);
    ASSERT_EQ(quilGetAttributeString(envelope, QUIL_ATTR_ENV_PRIVATEKEY_LABEL, label, &labelLength), 0)
        << errorText(envelope);
    EXPECT_EQ(std::string(label, static_cast<size_t>(labelLength)), "one");
    // The stored key needs its password: the item still asks for the key.
    int need = 0;
    ASSERT_EQ(quilGetAttribute(envelope, QUIL_ATTR_GEN_CURRENT_GROUP, &need), 0);
    EXPECT_EQ(need, QUIL_ATTR_ENV_PRIVATEKEY);
    EXPECT_LT(quilSetAttributeString(envelope, QUIL_ATTR_ENV_PASSWORD, "wrong password", 14), 0);
    EXPECT_EQ(errorText(envelope).rfind("Couldn't retrieve private key from decryption keyset/device", 0), 0u)
        << errorText(envelope);
    withRecord(envelope, [](EnvelopeInfo* env) { EXPECT_EQ(countItems(env), 2); });
    ASSERT_EQ(quilSetAttributeString(envelope, QUIL_ATTR_ENV_PASSWORD, "key password", 12), 0)
        << errorText(envelope);
    withRecord(envelope, [&](EnvelopeInfo* env) {
      EXPECT_EQ(env->contentList.get(), nullptr);
      expectContentKey(env, sessionKey, iv);
    });
  }
}

// A MAC envelope's key, by password or by key transport, goes into the MAC the header set up.
TEST_F(DenvResKeys, MacKeyGoesIntoTheHeadersMac) {
  REQUIRE_PEER("openssl");
  TempDir dir;
  const Recipient one = recipient(dir, "one");
  int macKey = -1;
  ASSERT_EQ(quilCreateContext(&macKey, QUIL_UNUSED, QUIL_ALGO_HMAC_SHA2), 0);
  keep(macKey);
  ASSERT_EQ(quilSetAttributeString(macKey, QUIL_ATTR_CTX_LABEL, "mac key", 7), 0);
  ASSERT_EQ(quilGenerateKey(macKey), 0);
  int kek = -1;
  ASSERT_EQ(quilCreateContext(&kek, QUIL_UNUSED, QUIL_ALGO_AES), 0);
  keep(kek);
  ASSERT_EQ(quilSetAttribute(kek, QUIL_ATTR_CTX_MODE, QUIL_MODE_CBC), 0);
  ASSERT_EQ(quilSetAttributeString(kek, QUIL_ATTR_CTX_KEYING_VALUE, "mac password", 12), 0);
  const Bytes data = pattern(77, 8);
  Bytes expected = data;
  ASSERT_EQ(quilEncrypt(macKey, expected.data(), static_cast<int>(expected.size())), 0);
  ASSERT_EQ(quilEncrypt(macKey, nullptr, 0), 0);
  Bytes expectedValue(64);
  int valueLength = 0;
  ASSERT_EQ(quilGetAttributeString(macKey, QUIL_ATTR_CTX_HASHVALUE, expectedValue.data(), &valueLength), 0);
  expectedValue.resize(static_cast<size_t>(valueLength));

  for (const bool byPassword : {true, false}) {
    SCOPED_TRACE(byPassword);
    const Bytes record = exportKey(QUIL_FORMAT_CMS, byPassword ? kek : one.certificate, macKey);
    const int envelope = deenvelope();
    int32_t headerMac = -1;
    withRecord(envelope, [&](EnvelopeInfo* env) {
      CreateObjectInfo createInfo;
      setMessageCreateObjectInfo(&createInfo, QUIL_ALGO_HMAC_SHA2);
      ASSERT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT), &createInfo,
                                OBJTYPE_CONTEXT),
                0);
      headerMac = createInfo.objectHandle;
      ASSERT_EQ(addAction(env, ACTION_MAC, headerMac), 0);
      env->usage = ACTION_MAC;
      ASSERT_NE(addRecordItem(env, record, QUIL_FORMAT_CMS), nullptr);
    });
    if (byPassword) {
      ASSERT_EQ(quilSetAttributeString(envelope, QUIL_ATTR_ENV_PASSWORD, "mac password", 12), 0)
          << errorText(envelope);
    } else {
      ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_PRIVATEKEY, one.privateKey), 0)
          << errorText(envelope);
    }
    withRecord(envelope, [&](EnvelopeInfo* env) {
      EXPECT_EQ(env->usage, ACTION_MAC);
      EXPECT_EQ(env->contentList.get(), nullptr);
      EXPECT_EQ(countActions(env, ACTION_MAC), 1);
      EXPECT_EQ(countActions(env, ACTION_ENCRYPT), 0);
      Bytes copy = data;
      ASSERT_EQ(krnlSendMessage(headerMac, internalMessage(MSG_CTX_HASH), copy.data(),
                                static_cast<int32_t>(copy.size())),
                0);
      ASSERT_EQ(krnlSendMessage(headerMac, internalMessage(MSG_CTX_HASH), copy.data(), 0), 0);
      EXPECT_EQ(toHex(hashValueOf(headerMac)), toHex(expectedValue));
    });
  }
}

// OpenPGP passwords: without an encrypted key the S2K key is the content key; with one it
// unwraps the packet's key. Either way the content key becomes the decryption action.
TEST_F(DenvResKeys, PgpPasswordGivesTheContentKey) {
  const uint8_t salt[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  auto s2kKey = [&](const char* password) {
    int context = -1;
    EXPECT_EQ(quilCreateContext(&context, QUIL_UNUSED, QUIL_ALGO_AES), 0);
    keep(context);
    EXPECT_EQ(quilSetAttribute(context, QUIL_ATTR_CTX_MODE, QUIL_MODE_CFB), 0);
    EXPECT_EQ(pgpPasswordToKey(context, 16, password, static_cast<int32_t>(std::strlen(password)),
                               QUIL_ALGO_SHA2, 0, salt, 8, 1024),
              0);
    return context;
  };
  const int kek = s2kKey("pgp password");
  const int sessionKey = secretKey(QUIL_ALGO_AES, QUIL_MODE_CFB);
  for (const bool withKey : {false, true}) {
    SCOPED_TRACE(withKey);
    uint8_t record[512];
    int32_t length = 0;
    ASSERT_EQ(iQuilExportKey(record, sizeof(record), &length, QUIL_FORMAT_PGP,
                             withKey ? sessionKey : QUIL_UNUSED, kek),
              0);
    const int envelope = deenvelope();
    withRecord(envelope, [&](EnvelopeInfo* env) {
      ContentList* item = addRecordItem(env, Bytes(record, record + length), QUIL_FORMAT_PGP);
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(item->envInfo, QUIL_ATTR_ENV_PASSWORD);
    });
    if (withKey) {
      // A wrong password unwraps noise, which the packet's check refuses.
      const int status = quilSetAttributeString(envelope, QUIL_ATTR_ENV_PASSWORD, "pgp passwore", 12);
      EXPECT_TRUE(status == QUIL_ERROR_WRONGKEY || status == QUIL_ERROR_BADDATA) << status;
    }
    ASSERT_EQ(quilSetAttributeString(envelope, QUIL_ATTR_ENV_PASSWORD, "pgp password", 12), 0)
        << errorText(envelope);
    withRecord(envelope, [&](EnvelopeInfo* env) {
      ASSERT_EQ(countActions(env, ACTION_ENCRYPT), 1);
      const int32_t content = findAction(env, ACTION_ENCRYPT)->iActionContext;
      const int expected = withKey ? sessionKey : s2kKey("pgp password");
      const Bytes iv(16, 0);
      Bytes ours(16, 0x11), theirs(16, 0x11);
      MessageData msgData;
      setMessageData(&msgData, const_cast<uint8_t*>(iv.data()), 16);
      ASSERT_EQ(krnlSendMessage(content, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData, QUIL_ATTR_CTX_IV), 0);
      ASSERT_EQ(krnlSendMessage(content, internalMessage(MSG_CTX_ENCRYPT), ours.data(), 16), 0);
      ASSERT_EQ(quilSetAttributeString(expected, QUIL_ATTR_CTX_IV, iv.data(), 16), 0);
      ASSERT_EQ(quilEncrypt(expected, theirs.data(), 16), 0);
      EXPECT_EQ(toHex(ours), toHex(theirs));
    });
  }
}

// A key-encryption key unwraps its record; another key of the same kind can't, and the list
// and actions stay as they were.
TEST_F(DenvResKeys, KeyEncryptionKeyUnwraps) {
  const Bytes iv = pattern(kAesBlock, 13);
  const int kek = secretKey(), otherKek = secretKey();
  for (const int32_t format : {QUIL_FORMAT_CMS, QUIL_FORMAT_QUILVANE}) {
    SCOPED_TRACE(format);
    const int sessionKey = secretKey();
    const Bytes record = exportKey(format, kek, sessionKey);
    for (const int key : {otherKek, kek}) {
      const int envelope = deenvelope();
      withRecord(envelope, [&](EnvelopeInfo* env) {
        ContentList* item = addRecordItem(env, record, format);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->envInfo, QUIL_ATTR_ENV_KEY);
        ASSERT_NE(addSessionKeyItem(env, QUIL_ALGO_AES, QUIL_MODE_CBC, iv), nullptr);
      });
      const int status = quilSetAttribute(envelope, QUIL_ATTR_ENV_KEY, key);
      if (key == otherKek) {
        expectUnwrapRefused(envelope, status, 2);
        continue;
      }
      ASSERT_EQ(status, 0) << errorText(envelope);
      withRecord(envelope, [&](EnvelopeInfo* env) { expectContentKey(env, sessionKey, iv); });
    }
  }
}

// openssl's enveloped data: its two key-transport records and its password record recover the
// content key, which decrypts openssl's content as openssl cms -decrypt does.
TEST_F(DenvResKeys, OpensslRecipientsDecryptOpensslContent) {
  REQUIRE_PEER("openssl");
  REQUIRE_PEER(kPython);
  TempDir dir;
  const Recipient one = recipient(dir, "one"), two = recipient(dir, "two");
  const Bytes plaintext = pattern(100, 11);
  writeFile(dir.file("plain.bin"), plaintext);
  ASSERT_EQ(runShell("openssl x509 -inform DER -in " + dir.file("one.der") + " -out " + dir.file("one.pem") +
                     " && openssl x509 -inform DER -in " + dir.file("two.der") + " -out " + dir.file("two.pem")),
            0);
  const std::string encrypt = "openssl cms -encrypt -binary -aes256 -outform DER -in " + dir.file("plain.bin");
  ASSERT_EQ(runShell(encrypt + " -out " + dir.file("two.cms") + " " + dir.file("one.pem") + " " +
                     dir.file("two.pem")),
            0);
  ASSERT_EQ(runShell(encrypt + " -pwri_password Open-Sesame -out " + dir.file("pw.cms")), 0);
  const char* data = std::getenv("QV_TEST_DATA");
  const std::string script = std::string(data != nullptr ? data : "tests/envelopes/data") +
                             "/denv_res_split_cms.py";
  struct Case {
    const char* file;
    int key;  // -1: the password
  };
  const Case cases[] = {{"two.cms", two.privateKey}, {"two.cms", one.privateKey}, {"pw.cms", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<Bytes> recipients;
    Bytes algorithm, content;
    std::istringstream lines(rsatest::run(std::string(kPython) + " " + script + " " + dir.file(c.file)));
    std::string name, hex;
    while (lines >> name >> hex) {
      if (name == "recipient") recipients.push_back(fromHex(hex));
      if (name == "algorithm") algorithm = fromHex(hex);
      if (name == "content") content = fromHex(hex);
    }
    ASSERT_FALSE(recipients.empty());
    ASSERT_FALSE(content.empty());
    const int envelope = deenvelope();
    withRecord(envelope, [&](EnvelopeInfo* env) {
      for (const Bytes& record : recipients) ASSERT_NE(addRecordItem(env, record, QUIL_FORMAT_CMS), nullptr);
      ASSERT_NE(addSessionKeyItemFromAlgoID(env, algorithm), nullptr);
    });
    if (c.key >= 0) {
      ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_PRIVATEKEY, c.key), 0) << errorText(envelope);
    } else {
      ASSERT_EQ(quilSetAttributeString(envelope, QUIL_ATTR_ENV_PASSWORD, "Open-Sesame", 11), 0)
          << errorText(envelope);
    }
    withRecord(envelope, [&](EnvelopeInfo* env) {
      Bytes decrypted = content;
      ASSERT_EQ(krnlSendMessage(env->iContentContext, internalMessage(MSG_CTX_DECRYPT), decrypted.data(),
                                static_cast<int32_t>(decrypted.size())),
                0);
      ASSERT_FALSE(decrypted.empty());
      const size_t pad = decrypted.back();
      ASSERT_TRUE(pad >= 1 && pad <= kAesBlock);
      decrypted.resize(decrypted.size() - pad);
      EXPECT_EQ(toHex(decrypted), toHex(plaintext));
    });
  }
}

}  // namespace
}  // namespace qv::envtest

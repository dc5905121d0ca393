// Signature items of a de-envelope: checked once with the hash of their own algorithm and
// size, the outcome kept with the item.
#include "tests/envelopes/denv_res_support.h"

namespace qv::envtest {
namespace {

class DenvResSig : public DenvResTest {
 protected:
  void SetUp() override {
    DenvResTest::SetUp();
    signKey_ = rsaKey("signer");
  }
  int rsaKey(const char* label) {
    int key = -1;
    EXPECT_EQ(quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_RSA), 0);
    keep(key);
    EXPECT_EQ(quilSetAttributeString(key, QUIL_ATTR_CTX_LABEL, label, static_cast<int>(std::strlen(label))), 0);
    EXPECT_EQ(quilSetAttribute(key, QUIL_ATTR_CTX_KEYSIZE, 256), 0);
    EXPECT_EQ(quilGenerateKey(key), 0);
    return key;
  }
  // A finished SHA-2 hash of the data with the given output size.
  int hashOf(const Bytes& data, int size) {
    int hash = -1;
    EXPECT_EQ(quilCreateContext(&hash, QUIL_UNUSED, QUIL_ALGO_SHA2), 0);
    keep(hash);
    EXPECT_EQ(quilSetAttribute(hash, QUIL_ATTR_CTX_BLOCKSIZE, size), 0);
    Bytes copy = data;
    EXPECT_EQ(quilEncrypt(hash, copy.data(), static_cast<int>(copy.size())), 0);
    EXPECT_EQ(quilEncrypt(hash, nullptr, 0), 0);
    return hash;
  }
  Bytes sign(int hash) {
    int length = 0;
    EXPECT_EQ(quilCreateSignature(nullptr, 0, &length, signKey_, hash), 0);
    Bytes out(static_cast<size_t>(length));
    EXPECT_EQ(quilCreateSignature(out.data(), length, &length, signKey_, hash), 0);
    out.resize(static_cast<size_t>(length));
    return out;
  }
  // A signing de-envelope whose data is done, hashed by the given contexts.
  int signedEnvelope(const std::vector<int>& hashes, const std::vector<Bytes>& signatures,
                     int32_t state = ENVSTATE_DONE, int32_t format = QUIL_FORMAT_QUILVANE,
                     int32_t contentType = 1) {
    const int envelope = deenvelope();
    withRecord(envelope, [&](EnvelopeInfo* env) {
      for (const int hash : hashes) {
        ASSERT_EQ(krnlSendNotifier(hash, internalMessage(MSG_INC_REFCOUNT)), 0);
        ASSERT_EQ(addAction(env, ACTION_HASH, hash), 0);
      }
      for (const Bytes& signature : signatures) {
        ASSERT_NE(addRecordItem(env, signature, format), nullptr);
      }
      env->format = format == QUIL_FORMAT_CMS ? QUIL_FORMAT_CMS : env->format;
      env->contentType = contentType;
      env->usage = ACTION_SIGN;
      env->state = state;
    });
    // Past its header a de-envelope takes signature-check keys.
    if (state != ENVSTATE_NONE) {
      int32_t unused = QUIL_UNUSED;
      EXPECT_EQ(krnlSendMessage(envelope, internalMessage(MSG_SET_ATTRIBUTE), &unused,
                                QUIL_IATTR_INITIALISED),
                0);
    }
    return envelope;
  }
  static int result(int envelope) {
    int value = 1;
    const int status = quilGetAttribute(envelope, QUIL_ATTR_ENV_SIGNATURE_RESULT, &value);
    return status != 0 ? status : value;
  }
  int signKey_ = -1;
};

// SHA-256 and SHA-512 signers of one message each check against their own hash.
TEST_F(DenvResSig, EachSignerFindsTheHashOfItsSize) {
  const Bytes data = pattern(1024, 2);
  const int sha256 = hashOf(data, 32), sha512 = hashOf(data, 64);
  const int envelope = signedEnvelope({sha256, sha512}, {sign(sha256), sign(sha512)});
  withRecord(envelope, [](EnvelopeInfo* env) {
    const ContentList* second = env->contentList.get()->next.get();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->info.sigInfo.hashAlgoParam, 64);
  });
  for (const int move : {QUIL_CURSOR_FIRST, QUIL_CURSOR_NEXT}) {
    ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_GEN_CURRENT_GROUP, move), 0);
    ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_SIGNATURE, signKey_), 0);
    EXPECT_EQ(result(envelope), 0);
  }
}

// The outcome of each kind of failure, with its text; each is kept for the next question.
TEST_F(DenvResSig, FailuresAreKeptWithTheirText) {
  const Bytes data = pattern(300, 4);
  const int sha256 = hashOf(data, 32);
  const Bytes good = sign(sha256);
  Bytes flipped = good;
  flipped[flipped.size() - 5] ^= 0x01;
  const int otherKey = rsaKey("other");
  struct Case {
    const char* name;
    std::vector<int> hashes;
    Bytes signature;
    int key;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {"good", {sha256}, good, signKey_, 0, ""},
      {"other content", {hashOf(pattern(300, 5), 32)}, good, signKey_, QUIL_ERROR_SIGNATURE,
       "Signature verification failed"},
      // The padding no longer decodes.
      {"flipped value", {sha256}, flipped, signKey_, QUIL_ERROR_BADDATA, "Signature verification failed"},
      {"other key", {sha256}, good, otherKey, QUIL_ERROR_WRONGKEY,
       "Incorrect key used to verify signature"},
      {"no such hash", {hashOf(data, 64)}, good, signKey_, QUIL_ERROR_SIGNATURE,
       "Signature hash algorithm doesn't match hash algorithm applied to enveloped data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int envelope = signedEnvelope(c.hashes, {c.signature});
    EXPECT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_SIGNATURE, c.key), c.status);
    if (c.status != 0) {
      EXPECT_EQ(errorText(envelope), c.text);
    }
    EXPECT_EQ(result(envelope), c.status);
    withRecord(envelope, [&](EnvelopeInfo* env) {
      const ContentList* item = env->contentList.get();
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(item->object, nullptr);
      EXPECT_TRUE(checkedBits(item->flags) & CONTENT_FLAG_PROCESSED);
      EXPECT_EQ(item->info.sigInfo.processingResult, c.status);
    });
    // Another key doesn't change a checked result.
    EXPECT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_SIGNATURE, c.key == signKey_ ? otherKey : signKey_),
              c.status);
    EXPECT_EQ(result(envelope), c.status);
  }
}

// A key given while the data still comes is kept; the check runs when the result is asked.
TEST_F(DenvResSig, EarlyKeyIsCheckedOnceWhenAsked) {
  const Bytes data = pattern(64, 6);
  const int sha256 = hashOf(data, 32);
  const int envelope = signedEnvelope({sha256}, {sign(sha256)}, ENVSTATE_HEADER);
  ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_SIGNATURE, signKey_), 0);
  EXPECT_EQ(result(envelope), QUIL_ERROR_INCOMPLETE);
  withRecord(envelope, [&](EnvelopeInfo* env) {
    const ContentList* item = env->contentList.get();
    EXPECT_EQ(item->info.sigInfo.iSigCheckKey, signKey_);
    EXPECT_TRUE(checkedBits(item->flags) & CONTENT_FLAG_EXTERNAL_KEY);
    EXPECT_FALSE(checkedBits(item->flags) & CONTENT_FLAG_PROCESSED);
    env->state = ENVSTATE_DONE;
  });
  EXPECT_EQ(result(envelope), 0);
  EXPECT_EQ(result(envelope), 0);
}

// A certificate given as the check key stays the caller's: reading the signer back gives a
// copy of it, which the envelope then holds.
TEST_F(DenvResSig, CallersCertificateComesBackAsCopy) {
  REQUIRE_PEER("openssl");
  TempDir dir;
  const Recipient signer = recipient(dir, "signer");
  const int sha256 = hashOf(pattern(200, 9), 32);
  int length = 0;
  ASSERT_EQ(quilCreateSignature(nullptr, 0, &length, signer.privateKey, sha256), 0);
  Bytes signature(static_cast<size_t>(length));
  ASSERT_EQ(quilCreateSignature(signature.data(), length, &length, signer.privateKey, sha256), 0);
  signature.resize(static_cast<size_t>(length));
  const int envelope = signedEnvelope({sha256}, {signature});
  ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_SIGNATURE, signer.certificate), 0);
  EXPECT_EQ(result(envelope), 0);
  int copy = -1;
  ASSERT_EQ(quilGetAttribute(envelope, QUIL_ATTR_ENV_SIGNATURE, &copy), 0);
  keep(copy);
  EXPECT_NE(copy, signer.certificate);
  int certType = 0;
  EXPECT_EQ(quilGetAttribute(copy, QUIL_ATTR_CERT_CERTTYPE, &certType), 0);
  EXPECT_EQ(certType, QUIL_CERTTYPE_CERTIFICATE);
  withRecord(envelope, [&](EnvelopeInfo* env) {
    const ContentList* item = env->contentList.get();
    EXPECT_EQ(item->info.sigInfo.iSigCheckKey, copy);
    EXPECT_FALSE(checkedBits(item->flags) & CONTENT_FLAG_EXTERNAL_KEY);
  });
}

// openssl's CMS signatures, detached over the same content, each read back as a content list
// item and checked with the signer's certificate.
class DenvResCmsSig : public DenvResSig {
 protected:
  void SetUp() override {
    DenvResSig::SetUp();
    if (!havePeer("openssl") || !havePeer(kPython)) GTEST_SKIP() << "no openssl or python3";
    signer_ = recipient(dir_, "signer");
    other_ = recipient(dir_, "other");
    for (const char* name : {"signer", "other"}) {
      ASSERT_EQ(runShell("openssl x509 -inform DER -in " + dir_.file(std::string(name) + ".der") +
                         " -out " + dir_.file(std::string(name) + ".pem")),
                0);
    }
    writeFile(dir_.file("content.bin"), content_);
  }
  // The SignerInfos of openssl cms -sign with the given options.
  std::vector<Bytes> opensslSigners(const std::string& options) {
    const std::string out = dir_.file("signed.der");
    EXPECT_EQ(runShell("openssl cms -sign -binary -outform DER -in " + dir_.file("content.bin") +
                       " -signer " + dir_.file("signer.pem") + " -inkey " + dir_.file("signer.key") +
                       " " + options + " -out " + out + " 2>/dev/null"),
              0);
    const char* data = std::getenv("QV_TEST_DATA");
    const std::string script = std::string(data != nullptr ? data : "tests/envelopes/data") +
                               "/denv_res_split_cms.py";
    std::istringstream lines(rsatest::run(std::string(kPython) + " " + script + " " + out));
    std::vector<Bytes> signers;
    std::string name, hex;
    while (lines >> name >> hex) {
      if (name == "signer") signers.push_back(fromHex(hex));
    }
    EXPECT_EQ(signers.size(), 1u) << options;
    return signers;
  }
  TempDir dir_;
  Recipient signer_, other_;
  const Bytes content_ = pattern(1024, 12);
};

// SHA-256, SHA-384 and SHA-512 signers, with openssl's attribute choices, check against their
// own hash; the signed attributes come back as an object where there are any.
TEST_F(DenvResCmsSig, OpensslSignersCheck) {
  struct Case {
    const char* options;
    int hashSize;
    bool hasAttributes;
  };
  const Case cases[] = {{"-md sha256", 32, true},          {"-md sha384", 48, true},
                        {"-md sha512", 64, true},          {"-md sha256 -noattr", 32, false},
                        {"-md sha256 -nosmimecap", 32, true}, {"-md sha256 -cades", 32, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::vector<Bytes> signers = opensslSigners(c.options);
    ASSERT_FALSE(signers.empty());
    const int envelope = signedEnvelope({hashOf(content_, 32), hashOf(content_, c.hashSize)}, signers,
                                        ENVSTATE_DONE, QUIL_FORMAT_CMS);
    ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_SIGNATURE, signer_.certificate), 0)
        << errorText(envelope);
    EXPECT_EQ(result(envelope), 0);
    int attributes = -1;
    const int status = quilGetAttribute(envelope, QUIL_ATTR_ENV_SIGNATURE_EXTRADATA, &attributes);
    if (c.hasAttributes) {
      ASSERT_EQ(status, 0);
      keep(attributes);
      int contentType = 0;
      EXPECT_EQ(quilGetAttribute(attributes, QUIL_ATTR_CMS_CONTENTTYPE, &contentType), 0);
      EXPECT_EQ(contentType, 1);
    } else {
      EXPECT_EQ(status, QUIL_ERROR_NOTFOUND);
    }
  }
}

// One message signed with SHA-256 and with SHA-512: each signer finds its own hash.
TEST_F(DenvResCmsSig, TwoHashSizesBothCheck) {
  const Bytes sha256 = opensslSigners("-md sha256").at(0), sha512 = opensslSigners("-md sha512").at(0);
  const int envelope = signedEnvelope({hashOf(content_, 32), hashOf(content_, 64)}, {sha256, sha512},
                                      ENVSTATE_DONE, QUIL_FORMAT_CMS);
  for (const int move : {QUIL_CURSOR_FIRST, QUIL_CURSOR_NEXT}) {
    ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_GEN_CURRENT_GROUP, move), 0);
    ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_SIGNATURE, signer_.certificate), 0)
        << errorText(envelope);
    EXPECT_EQ(result(envelope), 0);
  }
}

// The signed content type must be the message's; other content, or another certificate, fails.
TEST_F(DenvResCmsSig, MismatchesFail) {
  const Bytes signerInfo = opensslSigners("-md sha256").at(0);
  struct Case {
    const char* name;
    Bytes content;
    int32_t contentType;
    int certificate;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {"content type", content_, 2, signer_.certificate, QUIL_ERROR_SIGNATURE,
       "Content-type in authenticated attributes doesn't match actual content type"},
      {"other content", pattern(1024, 13), 1, signer_.certificate, QUIL_ERROR_SIGNATURE,
       "Signature verification failed"},
      {"other certificate", content_, 1, other_.certificate, QUIL_ERROR_WRONGKEY,
       "Incorrect key used to verify signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int envelope = signedEnvelope({hashOf(c.content, 32)}, {signerInfo}, ENVSTATE_DONE,
                                        QUIL_FORMAT_CMS, c.contentType);
    EXPECT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_SIGNATURE, c.certificate), c.status);
    EXPECT_EQ(errorText(envelope), c.text);
    EXPECT_EQ(result(envelope), c.status);
  }
}

// Without a key from the caller the signer's certificate comes from the signature-check
// keyset, found by the SignerInfo's issuerAndSerialNumber.
TEST_F(DenvResCmsSig, SignerComesFromTheKeyset) {
  const Bytes signerInfo = opensslSigners("-md sha256").at(0);
  const int bare = keep([&] {
    int key = -1;
    EXPECT_EQ(quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_RSA), 0);
    EXPECT_EQ(quilSetAttributeString(key, QUIL_ATTR_CTX_LABEL, "signer", 6), 0);
    const RsaKeyComponents record = rsatest::makeRecord(rsatest::readKeyFile(dir_.file("signer.key")), false);
    EXPECT_EQ(quilSetAttributeString(key, QUIL_ATTR_CTX_KEY_COMPONENTS, &record, sizeof(record)), 0);
    return key;
  }());
  const std::string file = dir_.file("signers.p15");
  int keyset = -1;
  ASSERT_EQ(quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_FILE, file.c_str(), QUIL_KEYOPT_CREATE), 0);
  const int keyStatus = quilAddPrivateKey(keyset, bare, "keyset password");
  const int certStatus = quilAddPublicKey(keyset, signer_.certificate);
  ASSERT_EQ(quilKeysetClose(keyset), 0);
  ASSERT_EQ(keyStatus, 0);
  ASSERT_EQ(certStatus, 0);
  ASSERT_EQ(quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_FILE, file.c_str(), QUIL_KEYOPT_READONLY), 0);
  keep(keyset);

  // No key and no keyset: nothing to check with.
  const int withoutKeyset =
      signedEnvelope({hashOf(content_, 32)}, {signerInfo}, ENVSTATE_DONE, QUIL_FORMAT_CMS);
  EXPECT_EQ(result(withoutKeyset), QUIL_ERROR_NOTINITED);
  int locus = 0;
  ASSERT_EQ(quilGetAttribute(withoutKeyset, QUIL_ATTR_GEN_ERRORLOCUS, &locus), 0);
  EXPECT_EQ(locus, QUIL_ATTR_ENV_KEYSET_SIGCHECK);
  // The keyset goes in before the data, as keysets do.
  const int envelope =
      signedEnvelope({hashOf(content_, 32)}, {signerInfo}, ENVSTATE_NONE, QUIL_FORMAT_CMS);
  ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_KEYSET_SIGCHECK, keyset), 0);
  withRecord(envelope, [](EnvelopeInfo* env) { env->state = ENVSTATE_DONE; });
  int32_t unused = QUIL_UNUSED;
  ASSERT_EQ(krnlSendMessage(envelope, internalMessage(MSG_SET_ATTRIBUTE), &unused, QUIL_IATTR_INITIALISED), 0);
  EXPECT_EQ(result(envelope), 0) << errorText(envelope);
  // The item keeps the certificate it was checked with.
  int signer = -1;
  ASSERT_EQ(quilGetAttribute(envelope, QUIL_ATTR_ENV_SIGNATURE, &signer), 0);
  keep(signer);
  int certType = 0;
  EXPECT_EQ(quilGetAttribute(signer, QUIL_ATTR_CERT_CERTTYPE, &certType), 0);
}

// DER length octets.
Bytes derLength(size_t length) {
  if (length < 0x80) return {static_cast<uint8_t>(length)};
  if (length < 0x100) return {0x81, static_cast<uint8_t>(length)};
  return {0x82, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

// The SignerInfo with unsignedAttrs [1] holding `attributes` appended.
Bytes withUnsignedAttributes(const Bytes& signerInfo, const Bytes& attributes) {
  const size_t headerLength = (signerInfo[1] & 0x80) ? 2 + (signerInfo[1] & 0x7F) : 2;
  Bytes body(signerInfo.begin() + static_cast<long>(headerLength), signerInfo.end());
  body.push_back(0xA1);
  const Bytes setLength = derLength(attributes.size());
  body.insert(body.end(), setLength.begin(), setLength.end());
  body.insert(body.end(), attributes.begin(), attributes.end());
  Bytes out = {0x30};
  const Bytes outerLength = derLength(body.size());
  out.insert(out.end(), outerLength.begin(), outerLength.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Unsigned attributes are scanned for a timestamp: ordinary ones pass, a malformed one doesn't.
// (The record reader already refuses sets that approach the scan's 1000-attribute bound.)
TEST_F(DenvResCmsSig, UnsignedAttributesAreScanned) {
  const Bytes signerInfo = opensslSigners("-md sha256").at(0);
  //   Attribute ::= SEQUENCE { 1.2.3.4, SET { NULL } }
  const Bytes attribute = {0x30, 0x09, 0x06, 0x03, 0x2A, 0x03, 0x04, 0x31, 0x02, 0x05, 0x00};
  auto repeated = [&](size_t count) {
    Bytes out;
    for (size_t i = 0; i < count; i++) out.insert(out.end(), attribute.begin(), attribute.end());
    return out;
  };
  // Well-formed DER, but the values of the last attribute are a SEQUENCE, not a SET.
  Bytes wrongValues = repeated(8);
  wrongValues[wrongValues.size() - 4] = 0x30;
  struct Case {
    const char* name;
    Bytes attributes;
    int status;
  };
  const Case cases[] = {{"one small", repeated(1), 0},
                        {"eight", repeated(8), 0},
                        {"a hundred", repeated(100), 0},
                        {"malformed", wrongValues, QUIL_ERROR_BADDATA}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int envelope = signedEnvelope({hashOf(content_, 32)},
                                        {withUnsignedAttributes(signerInfo, c.attributes)},
                                        ENVSTATE_DONE, QUIL_FORMAT_CMS);
    EXPECT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_SIGNATURE, signer_.certificate), c.status);
    if (c.status != 0) {
      EXPECT_EQ(errorText(envelope), "Invalid unauthenticated attribute data");
    }
    EXPECT_EQ(result(envelope), c.status);
  }
}

// With the cursor on a signature a password matches nothing there.
TEST_F(DenvResSig, PasswordOnSelectedSignatureIsRefused) {
  const int sha256 = hashOf(pattern(16), 32);
  const int envelope = signedEnvelope({sha256}, {sign(sha256)}, ENVSTATE_NONE);
  ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_GEN_CURRENT_GROUP, QUIL_CURSOR_FIRST), 0);
  withRecord(envelope, [](EnvelopeInfo* env) { env->usage = ACTION_NONE; });
  EXPECT_EQ(quilSetAttributeString(envelope, QUIL_ATTR_ENV_PASSWORD, "pw", 2), QUIL_ERROR_PARAM2);
  EXPECT_EQ(errorText(envelope), "Added item doesn't match currently selected envelope information object");
  withRecord(envelope, [](EnvelopeInfo* env) { EXPECT_EQ(countItems(env), 1); });
}

}  // namespace
}  // namespace qv::envtest

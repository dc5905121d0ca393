// Enveloping resources: what each key, hash, signer, password and option becomes, what a
// refused addition leaves behind, and what must be there before the first data.
#include "tests/envelopes/env_res_support.h"

namespace qv::envtest {
namespace {

// Runs on the base fixture's initialised library but with the test format switched off, so
// envelopes here take the real format codes. The keys come from signerFiles(), which makes them on
// its first call and keeps them for the whole run.
class EnvResTest : public EnvelopeTest {
 protected:
  void SetUp() override {
    EnvelopeTest::SetUp();
    // Must follow the base SetUp, which switches the test format on for every envelope.
    enableTestFormat(false);
    // A skip here leaves out the test body, yet TearDown still runs and ends the library.
    if (!signerFiles().ready) GTEST_SKIP() << "openssl could not make the keys";
  }
};

// Names for the shared objects, used as keys into the handles map. BARE_ keys have no certificate
// attached and CERT_ keys do; ATTRS and ATTRS2 are certificate objects, not contexts, so they are
// created and destroyed by different calls.
enum Value { BARE_A, CERT_A, CERT_B, BARE_B, AES, AES2, HASH_DONE, HASH_OPEN, ATTRS, ATTRS2 };
// One set or read of an attribute. With both flags left false, value is looked up in the handles
// map and set, and expected is the status of that call.
struct Step {
  int attribute;
  int value;  // a Value, or a literal when literal is set
  int expected;
  bool literal = false;
  bool get = false;  // read the attribute: expected is the value read
};

// Each row gets a new envelope and runs its steps in order on it, so a later step depends on what
// the earlier ones added. The objects in handles are shared by all rows, so a row must leave them
// usable for the next.
TEST_F(EnvResTest, ResourceAdditionsTable) {
  std::map<int, int> handles = {
      {BARE_A, loadKey("a", false)}, {CERT_A, loadKey("a", true)}, {CERT_B, loadKey("b", true)},
      {BARE_B, loadKey("b", false)}, {AES, aesContext()},          {AES2, aesContext()},
      {HASH_DONE, sha256Context(true)}, {HASH_OPEN, sha256Context(false)}};
  for (const int kind : {ATTRS, ATTRS2}) {
    int attrs = -1;
    ASSERT_EQ(quilCreateCert(&attrs, QUIL_UNUSED, QUIL_CERTTYPE_CMS_ATTRIBUTES), QUIL_OK);
    handles[kind] = attrs;
  }
  // Marks the value as a plain number; without the flag it would be looked up in handles as a
  // Value.
  const auto lit = [](int attribute, int value, int expected) {
    return Step{attribute, value, expected, true, false};
  };
  // The value 0 is a filler, since a read step never uses it.
  const auto get = [](int attribute, int expected) {
    return Step{attribute, 0, expected, true, true};
  };
  const struct {
    const char* what;
    int format;
    std::vector<Step> steps;
  } rows[] = {
      {"the same recipient twice; the own format authenticates",
       QUIL_FORMAT_QUILVANE,
       {{QUIL_ATTR_ENV_PUBLICKEY, BARE_A, QUIL_OK},
        {QUIL_ATTR_ENV_PUBLICKEY, BARE_A, QUIL_ERROR_INITED},
        {QUIL_ATTR_ENV_PUBLICKEY, BARE_B, QUIL_OK},
        get(QUIL_ATTR_ENV_INTEGRITY, 2)}},
      {"a CMS recipient needs its certificate; CMS doesn't authenticate",
       QUIL_FORMAT_CMS,
       {{QUIL_ATTR_ENV_PUBLICKEY, BARE_A, QUIL_ERROR_PARAM3},
        {QUIL_ATTR_ENV_PUBLICKEY, CERT_A, QUIL_OK},
        get(QUIL_ATTR_ENV_INTEGRITY, 0)}},
      {"a MAC envelope takes a public key",
       QUIL_FORMAT_CMS,
       {lit(QUIL_ATTR_ENV_INTEGRITY, 1, QUIL_OK), {QUIL_ATTR_ENV_PUBLICKEY, CERT_A, QUIL_OK},
        get(QUIL_ATTR_ENV_INTEGRITY, 1)}},
      {"a private key on an envelope",
       QUIL_FORMAT_CMS,
       {{QUIL_ATTR_ENV_PRIVATEKEY, CERT_A, QUIL_ERROR_PARAM2}}},
      {"a hash before the detached-signature flag",
       QUIL_FORMAT_CMS,
       {{QUIL_ATTR_ENV_HASH, HASH_DONE, QUIL_ERROR_PARAM3}}},
      {"CMS takes only a finished hash",
       QUIL_FORMAT_CMS,
       {lit(QUIL_ATTR_ENV_DETACHEDSIGNATURE, TRUE_WORD, QUIL_OK),
        {QUIL_ATTR_ENV_HASH, HASH_OPEN, QUIL_ERROR_PARAM3},
        {QUIL_ATTR_ENV_HASH, HASH_DONE, QUIL_OK},
        {QUIL_ATTR_ENV_HASH, HASH_DONE, QUIL_ERROR_INITED},  // a second SHA-256
        {QUIL_ATTR_ENV_SIGNATURE, CERT_A, QUIL_OK},
        {QUIL_ATTR_ENV_SIGNATURE, CERT_A, QUIL_ERROR_INITED},
        {QUIL_ATTR_ENV_SIGNATURE, CERT_B, QUIL_OK},
        get(QUIL_ATTR_ENV_DETACHEDSIGNATURE, QUIL_ERROR_NOTFOUND)}},  // no content type yet
      {"including the signing certificates can only be turned off",
       QUIL_FORMAT_CMS,
       {lit(QUIL_IATTR_INCLUDESIGNCERT, TRUE_WORD, QUIL_ERROR_INTERNAL),
        lit(QUIL_IATTR_INCLUDESIGNCERT, FALSE_WORD, QUIL_OK)}},
      {"one signer per OpenPGP message",
       QUIL_FORMAT_PGP,
       {{QUIL_ATTR_ENV_SIGNATURE, BARE_A, QUIL_OK},
        {QUIL_ATTR_ENV_SIGNATURE, BARE_B, QUIL_ERROR_INITED}}},
      {"OpenPGP takes an unfinished hash in place of the automatic one",
       QUIL_FORMAT_PGP,
       {lit(QUIL_ATTR_ENV_DETACHEDSIGNATURE, TRUE_WORD, QUIL_OK),
        {QUIL_ATTR_ENV_SIGNATURE, BARE_A, QUIL_OK},
        {QUIL_ATTR_ENV_HASH, HASH_DONE, QUIL_ERROR_PARAM3},
        {QUIL_ATTR_ENV_HASH, HASH_OPEN, QUIL_OK},
        {QUIL_ATTR_ENV_HASH, HASH_OPEN, QUIL_ERROR_INITED}}},
      {"one session key, and none under authenticated encryption",
       QUIL_FORMAT_CMS,
       {{QUIL_ATTR_ENV_SESSIONKEY, AES, QUIL_OK},
        {QUIL_ATTR_ENV_SESSIONKEY, AES2, QUIL_ERROR_INITED},
        get(QUIL_ATTR_GEN_ERRORLOCUS, QUIL_ATTR_ENV_SESSIONKEY)}},
      {"authenticated encryption derives its own content key",
       QUIL_FORMAT_CMS,
       {lit(QUIL_ATTR_ENV_INTEGRITY, 2, QUIL_OK),
        {QUIL_ATTR_ENV_SESSIONKEY, AES, QUIL_ERROR_INITED},
        get(QUIL_ATTR_GEN_ERRORLOCUS, QUIL_ATTR_ENV_INTEGRITY),
        {QUIL_ATTR_ENV_KEY, AES, QUIL_OK}}},
      {"extra signed attributes go with the last signer, once",
       QUIL_FORMAT_CMS,
       {{QUIL_ATTR_ENV_SIGNATURE_EXTRADATA, ATTRS, QUIL_ERROR_NOTINITED},
        get(QUIL_ATTR_GEN_ERRORLOCUS, QUIL_ATTR_ENV_SIGNATURE),
        {QUIL_ATTR_ENV_SIGNATURE, CERT_A, QUIL_OK},
        {QUIL_ATTR_ENV_SIGNATURE_EXTRADATA, ATTRS, QUIL_OK},
        {QUIL_ATTR_ENV_SIGNATURE_EXTRADATA, ATTRS2, QUIL_ERROR_INITED}}},
      {"a signer on an encrypting envelope",
       QUIL_FORMAT_CMS,
       {{QUIL_ATTR_ENV_KEY, AES, QUIL_OK},
        {QUIL_ATTR_ENV_SIGNATURE, CERT_A, QUIL_ERROR_INITED}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const int envelope = makeEnvelope(row.format);
    std::string before;
    for (const Step& step : row.steps) {
      SCOPED_TRACE(testing::Message() << "attribute " << step.attribute);
      if (step.get) {
        // Some reads are the library's own: read the record the way the kernel would.
        withRecord(envelope, [&](EnvelopeInfo* env) {
          // Starts at -1 so that a successful read which stores nothing can't pass for an expected
          // 0.
          int32_t value = -1;
          const int32_t status = getEnvelopeAttribute(env, &value, step.attribute);
          // One expected field serves both outcomes: a read that succeeds with 2 compares 2, while
          // a failed read compares its negative status, as in the row that expects
          // QUIL_ERROR_NOTFOUND.
          EXPECT_EQ(status < 0 ? status : value, step.expected);
        });
        continue;
      }
      // Taken again before each set, so the comparison below covers this step alone and not the
      // additions accepted earlier in the row.
      withRecord(envelope, [&](EnvelopeInfo* env) { before = listsOf(env); });
      const int value = step.literal ? step.value : handles.at(step.value);
      // Attributes numbered 8000 and up go straight to the object as a kernel message, which takes
      // the value by address; lower ones use the public call.
      if (step.attribute >= 8000) {
        int32_t internalValue = value;
        EXPECT_EQ(krnlSendMessage(envelope, internalMessage(MSG_SET_ATTRIBUTE), &internalValue,
                                  step.attribute),
                  step.expected);
      } else {
        EXPECT_EQ(quilSetAttribute(envelope, step.attribute, value), step.expected);
      }
      withRecord(envelope, [&](EnvelopeInfo* env) {
        // Checked after accepted and refused sets alike.
        EXPECT_EQ(sanityCheckEnvelope(env), TRUE_WORD);
        // A refused addition leaves the lists, the usage and the defaults as they were.
        if (step.expected != QUIL_OK) {
          // The strings hold action types, not handles: a refused second hash must leave "7" and
          // not "7,7", but swapping one action for another of the same type wouldn't show.
          EXPECT_EQ(listsOf(env), before);
        }
      });
    }
    // Destroyed before the next row starts, while the shared handles stay open until the whole
    // table is done.
    EXPECT_EQ(quilDestroyEnvelope(envelope), QUIL_OK);
  }
  // TearDown expects quilEnd to succeed, so the test gives back everything it created, each kind
  // through its own destroy call.
  for (const auto& [kind, handle] : handles) {
    if (kind == ATTRS || kind == ATTRS2) {
      EXPECT_EQ(quilDestroyCert(handle), QUIL_OK);
    } else {
      EXPECT_EQ(quilDestroyContext(handle), QUIL_OK);
    }
  }
}

}  // namespace
}  // namespace qv::envtest

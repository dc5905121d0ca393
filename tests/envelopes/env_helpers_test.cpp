// The one-call envelope helpers: their argument ranges, in-place use, the text and status of a
// failing envelope, and their messages read and made by openssl.
#include <gtest/gtest.h>

#include "envelopes/env_helpers.h"
#include "tests/envelopes/cms_denv_support.h"

namespace qv::envtest {
namespace {

// Each test calls the one-call envelope functions on byte buffers and judges the result by reading
// it back or by handing it to the openssl command line. The fixture starts the library, loads key
// "a" and takes both down in the opposite order, so a test begins with a fresh library. That key
// serves as recipient, signer and check key, and error_ goes into each call so that text() can
// show the library's message when an assertion fails. Outputs are often preset to impossible
// values, which shows whether a call wrote them.
class EnvHelpers : public ::testing::Test {
 protected:
  // The assertions stop set-up at the first failure and leave key_ at -1; the test body is then
  // skipped, but TearDown still runs.
  void SetUp() override {
    ASSERT_EQ(quilInit(), QUIL_OK);
    ASSERT_TRUE(signerFiles().ready);
    key_ = loadKey("a", true);
  }
  void TearDown() override {
    // The key lives inside the library, so it goes before quilEnd. Its status is ignored, so a
    // key_ still at -1 after a failed set-up adds no failure from this line.
    quilDestroyContext(key_);
    EXPECT_EQ(quilEnd(), QUIL_OK);
  }
  // Built from pointer and length, so no terminator is needed. The length must not be negative, as
  // the cast would turn it into a huge size.
  std::string text() const { return std::string(error_.errorString, static_cast<size_t>(error_.errorStringLength)); }

  int key_ = -1;
  // Zeroed, so text() gives an empty string until a call has filled it in.
  ErrorInfo error_{};
};

// The limits are tried from both sides: 16 bytes refused and 17 accepted, 511 spare output bytes
// refused and 512 accepted, a 64-byte password accepted and one of 65 refused. The other rows show
// that a key and a password exclude each other, and that a password and its length must come
// together or both be absent.
TEST_F(EnvHelpers, ArgumentRanges) {
  Bytes in = pattern(100, 1), out(100 + 512);
  int32_t length = -1;
  const char* pw = "secret";
  struct Case {
    const char* what;
    int32_t inLength, outSize, key;
    const char* password;
    int32_t passwordLength;
    int expected;
  } cases[] = {
      {"16 bytes", 16, 16 + 512, QUIL_UNUSED, pw, 6, QUIL_ERROR_INTERNAL},
      {"17 bytes", 17, 17 + 512, QUIL_UNUSED, pw, 6, QUIL_OK},
      {"output 511 over", 100, 100 + 511, QUIL_UNUSED, pw, 6, QUIL_ERROR_INTERNAL},
      {"output 512 over", 100, 100 + 512, QUIL_UNUSED, pw, 6, QUIL_OK},
      {"key and password", 100, 612, key_, pw, 6, QUIL_ERROR_INTERNAL},
      {"password of length 0", 100, 612, QUIL_UNUSED, pw, 0, QUIL_ERROR_INTERNAL},
      {"length without password", 100, 612, QUIL_UNUSED, nullptr, 6, QUIL_ERROR_INTERNAL},
      {"neither: plain content", 100, 612, QUIL_UNUSED, nullptr, 0, QUIL_OK},
      {"64-byte password", 100, 612, QUIL_UNUSED, "0123456789012345678901234567890123456789012345678901234567890123", 64, QUIL_OK},
      {"65-byte password", 100, 612, QUIL_UNUSED, "01234567890123456789012345678901234567890123456789012345678901234", 65, QUIL_ERROR_INTERNAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset for each row: an accepted row leaves a real length behind, and a refused one must find
    // -1 untouched.
    length = -1;
    EXPECT_EQ(envelopeWrap(in.data(), c.inLength, out.data(), c.outSize, &length, QUIL_FORMAT_CMS, 0,
                           c.key, c.password, c.passwordLength, &error_),
              c.expected)
        << text();
    if (c.expected == QUIL_OK) {
      // Even plain content is wrapped in a structure of its own, so the output must be longer than
      // the input.
      EXPECT_GT(length, c.inLength);
    } else {
      EXPECT_EQ(length, -1);  // refused before anything was touched
    }
  }
  // The de-enveloping pair wants an output at least as large as the input.
  EXPECT_EQ(envelopeUnwrap(in.data(), 100, out.data(), 99, &length, QUIL_UNUSED, pw, 6, &error_),
            QUIL_ERROR_INTERNAL);
  int32_t result = 0;
  // This call gives no place for the result. The next one does, but has only 16 bytes of input, a
  // length that wrapping refuses too.
  EXPECT_EQ(envelopeSigCheck(in.data(), 100, out.data(), 100, &length, QUIL_UNUSED, nullptr, nullptr,
                             nullptr, &error_),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(envelopeSigCheck(in.data(), 16, out.data(), 100, &length, QUIL_UNUSED, &result, nullptr,
                             nullptr, &error_),
            QUIL_ERROR_INTERNAL);
  // Signing without content needs the attributes.
  EXPECT_EQ(envelopeSign(nullptr, 0, out.data(), 600, &length, 0, key_, QUIL_UNUSED, &error_),
            QUIL_ERROR_INTERNAL);
}

// Wrapped in place for a recipient and under a password: openssl opens both, and so does the
// unwrap, again in place.
TEST_F(EnvHelpers, WrapAndUnwrapInPlace) {
  REQUIRE_PEER("openssl");
  TempDir dir;
  const Bytes data = pattern(3000, 2);
  // The side not in use is passed as QUIL_UNUSED, or as a null password of length 0, since a key
  // together with a password is refused.
  for (const bool toKey : {true, false}) {
    SCOPED_TRACE(toKey ? "recipient" : "password");
    // 3000 bytes of data give a buffer of 3512: the 512 spare bytes are the least that
    // envelopeWrap accepts, and they take up the growth when input and output share the buffer.
    Bytes buffer(data.size() + 512);
    std::copy(data.begin(), data.end(), buffer.begin());
    int32_t length = 0;
    ASSERT_EQ(envelopeWrap(buffer.data(), static_cast<int32_t>(data.size()), buffer.data(),
                           static_cast<int32_t>(buffer.size()), &length, QUIL_FORMAT_CMS, 0,
                           toKey ? key_ : QUIL_UNUSED, toKey ? nullptr : "pass-word", toKey ? 0 : 9,
                           &error_),
              QUIL_OK)
        << text();
    // Only the first length bytes are the message; what follows is spare room and must not reach
    // openssl.
    const Bytes message(buffer.begin(), buffer.begin() + length);
    writeFile(dir.file("m.der"), message);
    const std::string how = toKey ? "-recip " + pemOf("a") + " -inkey " + keyPath("a") : "-pwri_password pass-word";
    ASSERT_EQ(runShell("openssl cms -decrypt -binary -inform DER -in " + dir.file("m.der") + " " + how +
                       " -out " + dir.file("out.bin") + " 2>/dev/null"),
              0);
    EXPECT_EQ(readFile(dir.file("out.bin")), data);
    int32_t outLength = 0;
    // The buffer still holds the message, and the unwrap writes the content over it. The 9 is the
    // length of "pass-word" without a terminator, as in the wrap.
    ASSERT_EQ(envelopeUnwrap(buffer.data(), length, buffer.data(), static_cast<int32_t>(buffer.size()),
                             &outLength, toKey ? key_ : QUIL_UNUSED, toKey ? nullptr : "pass-word",
                             toKey ? 0 : 9, &error_),
              QUIL_OK)
        << text();
    EXPECT_TRUE(Bytes(buffer.begin(), buffer.begin() + outLength) == data);
  }
}

// Without a key or password the content goes out as it is, under its own content type, and
// unwraps again without one.
TEST_F(EnvHelpers, PlainContentOfItsContentType) {
  REQUIRE_PEER("openssl");
  TempDir dir;
  const Bytes data = pattern(300, 7);
  // The colon is how asn1parse sets off an object's value. Type 0 is printed by its name, while 12
  // and 13 are looked for as numbers that differ only in their last arc.
  const struct {
    int32_t contentType;
    const char* oid;
  } cases[] = {{0, ":pkcs7-data"}, {12, ":1.3.6.1.4.1.32473.4.1.4"}, {13, ":1.3.6.1.4.1.32473.4.1.5"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    Bytes buffer(data.size() + 512);
    std::copy(data.begin(), data.end(), buffer.begin());
    int32_t length = 0;
    ASSERT_EQ(envelopeWrap(buffer.data(), static_cast<int32_t>(data.size()), buffer.data(),
                           static_cast<int32_t>(buffer.size()), &length, QUIL_FORMAT_CMS,
                           c.contentType, QUIL_UNUSED, nullptr, 0, &error_),
              QUIL_OK)
        << text();
    writeFile(dir.file("m.der"), Bytes(buffer.begin(), buffer.begin() + length));
    const Bytes printed =
        runFilter(dir, "openssl asn1parse -inform DER -in " + dir.file("m.der"), {});
    const std::string parsed(printed.begin(), printed.end());
    EXPECT_NE(parsed.find(c.oid), std::string::npos) << parsed;
    int32_t outLength = -1;
    ASSERT_EQ(envelopeUnwrap(buffer.data(), length, buffer.data(), static_cast<int32_t>(buffer.size()),
                             &outLength, QUIL_UNUSED, nullptr, 0, &error_),
              QUIL_OK)
        << text();
    EXPECT_TRUE(Bytes(buffer.begin(), buffer.begin() + outLength) == data);
  }
}

// Three failures in turn: a message for key_ opened with nothing, the same message opened with a
// password, and bytes that are no message. The wrong password needs only some negative status,
// while the other two must give one exact code.
TEST_F(EnvHelpers, UnwrapWithoutKeyKeepsTheEnvelopesText) {
  Bytes out(4000), message(4000);
  int32_t length = 0;
  const Bytes data = pattern(200, 3);
  ASSERT_EQ(envelopeWrap(data.data(), 200, message.data(), 4000, &length, QUIL_FORMAT_CMS, 0, key_,
                         nullptr, 0, &error_),
            QUIL_OK);
  // Starts at -1, so the 0 expected afterwards must have been written by the failing call.
  int32_t outLength = -1;
  EXPECT_EQ(envelopeUnwrap(message.data(), length, out.data(), 4000, &outLength, QUIL_UNUSED, nullptr, 0,
                           &error_),
            QUIL_ERROR_WRONGKEY);
  EXPECT_EQ(outLength, 0);
  // A wrong password is the envelope's own failure, with its text.
  EXPECT_LT(envelopeUnwrap(message.data(), length, out.data(), 4000, &outLength, QUIL_UNUSED, "nope", 4,
                           &error_),
            0);
  EXPECT_GT(error_.errorStringLength, 0);
  // Data that isn't a message at all.
  Bytes junk = pattern(100, 4);
  // 0x30 is the DER tag of a SEQUENCE, so the junk begins as a real message does and has to be
  // refused for what follows the tag.
  junk[0] = 0x30;
  EXPECT_EQ(envelopeUnwrap(junk.data(), 100, out.data(), 4000, &outLength, QUIL_UNUSED, "nope", 4, &error_),
            QUIL_ERROR_BADDATA);
  EXPECT_GT(error_.errorStringLength, 0) << text();
}

// Makes a signed-attributes object with one S/MIME capability; the caller must destroy it. The
// checks are EXPECT because ASSERT can't be used in a function that returns a value, so a failure
// is reported and the handle is returned all the same.
int attributesObject() {
  int attributes = -1;
  EXPECT_EQ(quilCreateCert(&attributes, QUIL_UNUSED, QUIL_CERTTYPE_CMS_ATTRIBUTES), QUIL_OK);
  EXPECT_EQ(quilSetAttribute(attributes, QUIL_ATTR_CMS_SMIMECAPABILITIES_AES128CBC, QUIL_UNUSED), QUIL_OK);
  return attributes;
}

// Signed in place with and without content: openssl verifies both, and the check hands back
// the content, the signer and the signed attributes.
TEST_F(EnvHelpers, SignAndCheckInPlace) {
  REQUIRE_PEER("openssl");
  TempDir dir;
  const Bytes data = pattern(5000, 5);
  const int attributes = attributesObject();
  for (const bool withContent : {true, false}) {
    SCOPED_TRACE(withContent ? "content" : "attributes only");
    // Besides the 5000 bytes of content the output has to hold the signature and the signer's
    // certificate.
    Bytes buffer(data.size() + 8192);
    std::copy(data.begin(), data.end(), buffer.begin());
    int32_t length = 0;
    ASSERT_EQ(envelopeSign(withContent ? buffer.data() : nullptr,
                           withContent ? static_cast<int32_t>(data.size()) : 0, buffer.data(),
                           static_cast<int32_t>(buffer.size()), &length, 0, key_,
                           withContent ? QUIL_UNUSED : attributes, &error_),
              QUIL_OK)
        << text();
    writeFile(dir.file("m.der"), Bytes(buffer.begin(), buffer.begin() + length));
    // openssl is given no separate signer certificate, so both passes rely on the one inside the
    // message. With content, certificate "a" also acts as its own CA. Without content, /dev/null
    // supplies the empty detached data and -noverify leaves out the check of the certificate.
    const std::string verify = "openssl cms -verify -binary -inform DER -in " + dir.file("m.der") +
                               (withContent ? " -CAfile " + pemOf("a") : " -content /dev/null -noverify") +
                               " -out " + dir.file("out.bin") + " 2>/dev/null";
    ASSERT_EQ(runShell(verify), 0);
    if (withContent) {
      EXPECT_EQ(readFile(dir.file("out.bin")), data);
    }
    // outLength starts at -1 and result at 1, so the values expected of them below can only come
    // from the call.
    int32_t outLength = -1, result = 1, cert = 5, signedAttributes = 5;
    ASSERT_EQ(envelopeSigCheck(buffer.data(), length, buffer.data(), static_cast<int32_t>(buffer.size()),
                               &outLength, QUIL_UNUSED, &result, &cert, &signedAttributes, &error_),
              QUIL_OK)
        << text();
    EXPECT_EQ(result, QUIL_OK);
    EXPECT_EQ(outLength, withContent ? static_cast<int32_t>(data.size()) : 0);
    if (withContent) {
      EXPECT_TRUE(Bytes(buffer.begin(), buffer.begin() + outLength) == data);
    }
    EXPECT_GE(cert, 2);
    EXPECT_GE(signedAttributes, 2);
    // The returned objects each carry a reference that is now the test's to drop, which is done
    // with an internal kernel message. The guard keeps a handle that was not handed out from being
    // released.
    if (cert >= 2) (void)krnlSendNotifier(cert, internalMessage(MSG_DEC_REFCOUNT));
    if (signedAttributes >= 2) (void)krnlSendNotifier(signedAttributes, internalMessage(MSG_DEC_REFCOUNT));
  }
  // envelopeSign was only lent the attributes, so the test still owns them after both passes.
  quilDestroyCert(attributes);
}

// openssl's signed data is checked too; a bad signature is a result, not a failure.
TEST_F(EnvHelpers, SigCheckOfOpensslAndBadSignature) {
  REQUIRE_PEER("openssl");
  TempDir dir;
  const Bytes data = pattern(2000, 6);
  writeFile(dir.file("in.bin"), data);
  // -nodetach puts the content inside the message; without it there would be nothing for the check
  // to hand back.
  ASSERT_EQ(runShell("openssl cms -sign -binary -nodetach -outform DER -in " + dir.file("in.bin") +
                     " -signer " + pemOf("a") + " -inkey " + keyPath("a") + " -out " + dir.file("m.der")),
            0);
  Bytes message = readFile(dir.file("m.der"));
  // The output must be at least as large as the input, and the content is shorter than the message
  // around it.
  Bytes out(message.size());
  int32_t outLength = 0, result = 1;
  ASSERT_EQ(envelopeSigCheck(message.data(), static_cast<int32_t>(message.size()), out.data(),
                             static_cast<int32_t>(out.size()), &outLength, QUIL_UNUSED, &result, nullptr,
                             nullptr, &error_),
            QUIL_OK)
      << text();
  EXPECT_EQ(result, QUIL_OK);
  EXPECT_TRUE(Bytes(out.begin(), out.begin() + outLength) == data);
  // One bit of the signature value (the last bytes of a message without unsigned attributes).
  // Asked for the signer and its attributes too, it still gives just the result.
  message[message.size() - 5] ^= 0x01;
  // The 5 must be replaced: -1 afterwards shows that a bad signature hands out no objects, so
  // there is nothing to release here.
  int32_t cert = 5, attributes = 5;
  ASSERT_EQ(envelopeSigCheck(message.data(), static_cast<int32_t>(message.size()), out.data(),
                             static_cast<int32_t>(out.size()), &outLength, QUIL_UNUSED, &result, &cert,
                             &attributes, &error_),
            QUIL_OK)
      << text();
  // A damaged RSA value may already fail its padding check.
  EXPECT_TRUE(result == QUIL_ERROR_SIGNATURE || result == QUIL_ERROR_BADDATA) << result;
  EXPECT_EQ(cert, -1);
  EXPECT_EQ(attributes, -1);
  // And with the key given by the caller.
  message[message.size() - 5] ^= 0x01;
  // Flipping the same bit twice restored the message. result still holds the error of the damaged
  // one, so QUIL_OK must come from this call.
  ASSERT_EQ(envelopeSigCheck(message.data(), static_cast<int32_t>(message.size()), out.data(),
                             static_cast<int32_t>(out.size()), &outLength, key_, &result, nullptr, nullptr,
                             &error_),
            QUIL_OK)
      << text();
  EXPECT_EQ(result, QUIL_OK);
}

}  // namespace
}  // namespace qv::envtest

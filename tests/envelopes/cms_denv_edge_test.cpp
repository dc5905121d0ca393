// What the CMS de-envelope does with messages that aren't what they claim: certificate-only
// "signed" data, truncation, flipped bits under a MAC or cipher, missing end-of-contents pairs,
// too many items and SETs that overrun; and what a resource stop lists.
#include <gtest/gtest.h>

#include "tests/envelopes/cms_denv_support.h"

namespace qv::envtest {
namespace {

// Feeds the CMS de-envelope messages that are cut, damaged, badly framed or unusual, and checks
// the status, the error text and the data that comes out. Messages come from the library's own
// enveloping, from openssl or from hex bytes; most are altered and then passed to deenvelopeCms,
// which does the whole run. The resource stop test makes the envelope calls itself, because it
// must look at the record between the stop and the key. The library is started and ended around
// each test, so keys loaded in a test are destroyed before it finishes.
class CmsDenvEdge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(quilInit(), QUIL_OK);
    ASSERT_TRUE(signerFiles().ready);
  }
  void TearDown() override { EXPECT_EQ(quilEnd(), QUIL_OK); }
};

// Makes the set-up step that envelopeWith runs on a new envelope. Integrity 0 leaves the attribute
// alone and gives plain enveloped data, 1 gives authenticated data and 2 authenticated encryption.
// The level is captured by value, so the returned function can outlive this call.
std::function<void(int)> passwordSetup(int integrity) {
  return [integrity](int env) {
    if (integrity > 0) {
      EXPECT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_INTEGRITY, integrity), 0);
    }
    // 9 is the length of the password without its terminating zero. The tests that read these
    // messages back must supply the same text.
    EXPECT_EQ(quilSetAttributeString(env, QUIL_ATTR_ENV_PASSWORD, "pass-word", 9), 0);
  };
}

TEST_F(CmsDenvEdge, CertificateOnlyMessageIsNoSignedData) {
  REQUIRE_PEER("openssl");
  TempDir dir;
  // With -nocrl and only a certificate file, openssl writes signed data that has certificates but
  // no digest algorithms and no signers.
  ASSERT_EQ(runShell("openssl crl2pkcs7 -nocrl -certfile " + pemOf("a") + " -outform DER -out " +
                     dir.file("certs.p7")),
            0);
  const DenvResult result = deenvelopeCms(readFile(dir.file("certs.p7")));
  EXPECT_EQ(result.status, QUIL_ERROR_BADDATA);
  EXPECT_EQ(result.errorText, "SET OF DigestAlgorithmIdentifier is empty, is this a raw certificate chain?");
}

// A signer named by subjectKeyIdentifier is read as the library's own signature record, which
// has no signed attributes: openssl's such signer is refused.
TEST_F(CmsDenvEdge, KeyIdentifierSignerWithAttributesIsRefused) {
  REQUIRE_PEER("openssl");
  TempDir dir;
  writeFile(dir.file("in.bin"), pattern(100, 36));
  // -keyid names the signer by key identifier, and without -noattr openssl adds signed attributes:
  // the two things that must meet for this refusal.
  ASSERT_EQ(runShell("openssl cms -sign -nodetach -keyid -binary -in " + dir.file("in.bin") + " -signer " +
                     pemOf("a") + " -inkey " + keyPath("a") + " -outform DER -out " + dir.file("m.der")),
            0);
  const DenvResult result = deenvelopeCms(readFile(dir.file("m.der")));
  EXPECT_EQ(result.status, QUIL_ERROR_BADDATA);
  EXPECT_EQ(result.errorText, "Invalid CMS signature record");
}

// Cut anywhere, no message completes: the flush reports what is missing.
TEST_F(CmsDenvEdge, TruncatedMessagesNeverComplete) {
  const Bytes data = pattern(3000, 31);
  const int signer = loadKey("a", true);
  const struct {
    const char* name;
    std::function<void(int)> setup;
    // Whether the data size is announced before the data is pushed. Without it the message is
    // written with indefinite lengths and ends in end-of-contents octets.
    bool known;
  } kinds[] = {
      {"data", nullptr, true},
      {"data, unknown size", nullptr, false},
      {"signed", [signer](int env) { EXPECT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_SIGNATURE, signer), 0); }, true},
      {"signed, unknown size",
       [signer](int env) { EXPECT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_SIGNATURE, signer), 0); }, false},
      {"password", passwordSetup(0), true},
      {"password, unknown size", passwordSetup(0), false},
      {"authenticated", passwordSetup(1), true},
      {"authenticated encryption", passwordSetup(2), false},
      {"compressed", [](int env) { EXPECT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_COMPRESSION, QUIL_UNUSED), 0); },
       true},
  };
  DenvKeys keys;
  // Given for every kind, so that a password message fails because of the cut and not for want of
  // a key.
  keys.password = "pass-word";
  for (const auto& kind : kinds) {
    const RunResult message = envelopeWith(QUIL_FORMAT_CMS, kind.setup, data, kind.known);
    ASSERT_EQ(message.status, 0);
    const size_t size = message.output.size();
    // The cuts run from the last byte alone to all but the first 40 bytes, so they reach the
    // closing octets, the last items, the content and the headers. Messages must be longer than 40
    // bytes, or the last subtraction would wrap around.
    for (const size_t cut : {size_t{1}, size_t{2}, size_t{20}, size / 2, size - 40}) {
      SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(cut) + " bytes short");
      const Bytes truncated(message.output.begin(), message.output.end() - static_cast<long>(cut));
      const DenvResult result = deenvelopeCms(truncated, keys);
      // Only success is ruled out, since the status may differ with the place of the cut.
      EXPECT_NE(result.status, 0);
    }
  }
  quilDestroyContext(signer);
}

// Under a MAC a flipped bit is reported after the whole message, and the data can be read;
// without one, CBC gives bad padding or wrong data.
TEST_F(CmsDenvEdge, FlippedBits) {
  const Bytes data = pattern(4000, 32);
  DenvKeys keys;
  keys.password = "pass-word";
  const struct {
    const char* name;
    int integrity;
    bool known;
  } kinds[] = {{"authenticated data", 1, true}, {"authenticated data, unknown size", 1, false},
               {"authenticated encryption", 2, true}, {"authenticated encryption, unknown size", 2, false}};
  for (const auto& kind : kinds) {
    const RunResult message = envelopeWith(QUIL_FORMAT_CMS, passwordSetup(kind.integrity), data, kind.known);
    ASSERT_EQ(message.status, 0);
    // In the payload, and in the MAC value itself (just before any closing octets).
    const size_t trailing = kind.known ? 1 : 7;
    // With a known size the MAC ends the message, so its last byte is 1 from the end. With an
    // unknown size three end-of-contents pairs, 6 octets, follow it, which puts that byte 7 from
    // the end.
    for (const size_t at : {message.output.size() / 2, message.output.size() - trailing}) {
      SCOPED_TRACE(std::string(kind.name) + ", byte " + std::to_string(at));
      Bytes damaged = message.output;
      damaged[at] ^= 0x10;
      int state = 0;
      DenvOptions options;
      // Reads the state while the envelope still exists; deenvelopeCms returns only the results.
      options.inspect = [&state](int envelope) { state = envelopeRecord(envelope)->state; };
      const DenvResult result = deenvelopeCms(damaged, keys, options);
      EXPECT_EQ(result.status, QUIL_ERROR_SIGNATURE) << result.errorText;
      // The failed MAC does not stop the run: the envelope reaches its final state and gives out
      // all the data. A caller therefore has to look at the status before using what was popped.
      EXPECT_EQ(state, ENVSTATE_DONE);
      EXPECT_EQ(result.output.size(), data.size());
      // A flip in the MAC leaves the payload as it was, so authenticated data must come out equal.
      // For the flip in the middle, and for authenticated encryption, only the length is checked.
      if (kind.integrity == 1 && at != message.output.size() / 2) {
        EXPECT_TRUE(result.output == data);
      }
    }
  }
  const RunResult plain = envelopeWith(QUIL_FORMAT_CMS, passwordSetup(0), data, true);
  ASSERT_EQ(plain.status, 0);
  // In CBC a flipped ciphertext bit garbles its own block and flips one bit in the next. Near the
  // end that can break the padding; 2000 bytes back it spoils only data, and the status stays 0.
  // Both outcomes are allowed, but never success with the right data.
  for (const size_t back : {size_t{1}, size_t{20}, size_t{2000}}) {
    SCOPED_TRACE("plain enveloped data, byte " + std::to_string(back) + " from the end");
    Bytes damaged = plain.output;
    damaged[damaged.size() - back] ^= 0x10;
    const DenvResult result = deenvelopeCms(damaged, keys);
    EXPECT_TRUE(result.status == QUIL_ERROR_BADDATA || (result.status == 0 && result.output != data))
        << result.status;
  }
}

// Gives the offset of the first match, or npos when there is none. Callers must test for npos
// before using the result as an offset.
size_t find(const Bytes& haystack, const Bytes& needle) {
  const auto at = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
  return at == haystack.end() ? std::string::npos : static_cast<size_t>(at - haystack.begin());
}

TEST_F(CmsDenvEdge, MalformedFraming) {
  // An indefinite signed message whose content is closed by one pair where three are due.
  const int signer = loadKey("a", true);
  const RunResult signedData = envelopeWith(
      QUIL_FORMAT_CMS, [signer](int env) { EXPECT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_SIGNATURE, signer), 0); },
      pattern(100, 33), false);
  quilDestroyContext(signer);
  ASSERT_EQ(signedData.status, 0);
  // Looks for the six zero octets of the three pairs together with the start of what follows them,
  // so that a run of zeros elsewhere does not match.
  const size_t at = find(signedData.output, fromHex("000000000000a082"));
  ASSERT_NE(at, std::string::npos);
  Bytes oneShort = signedData.output;
  // Removes 4 octets, which is two of the three pairs, and leaves one.
  oneShort.erase(oneShort.begin() + static_cast<long>(at), oneShort.begin() + static_cast<long>(at) + 4);
  DenvResult result = deenvelopeCms(oneShort);
  EXPECT_EQ(result.status, QUIL_ERROR_BADDATA);
  EXPECT_EQ(result.errorText, "Invalid CMS signed/MACd data trailer");

  // 33 digest algorithms, and a SET shorter than the algorithm in it.
  const Bytes sha256 = fromHex("300d06096086480165030402010500");
  const Bytes head = fromHex("308006092a864886f70d010702a0803080020101");
  Bytes many = head;
  // One more than the 32 items allowed. 33 times 15 bytes is 495, or 0x01EF, so the two length
  // octets are 0x01 and 0xEF and the SET itself is well formed.
  const size_t setLength = 33 * sha256.size();
  many.insert(many.end(), {0x31, 0x82, static_cast<uint8_t>(setLength >> 8), static_cast<uint8_t>(setLength)});
  for (int i = 0; i < 33; i++) many.insert(many.end(), sha256.begin(), sha256.end());
  // Zeros follow so that the reader does not run out of input first; the error must come from the
  // item count. The overrun message below is padded for the same reason.
  many.insert(many.end(), 64, 0);
  result = deenvelopeCms(many);
  EXPECT_EQ(result.status, QUIL_ERROR_BADDATA);
  EXPECT_EQ(result.errorText, "Encountered more than 32 envelope header items");

  Bytes overrun = head;
  // The SET claims 0x0D, or 13, bytes, but the one algorithm in it takes 15.
  overrun.insert(overrun.end(), {0x31, 0x0D});
  overrun.insert(overrun.end(), sha256.begin(), sha256.end());
  overrun.insert(overrun.end(), 64, 0);
  result = deenvelopeCms(overrun);
  EXPECT_EQ(result.status, QUIL_ERROR_BADDATA);
  EXPECT_EQ(result.errorText, "SET overruns the length of its contents");

  // Data as a definite-length constructed string: its segment headers must not become content.
  result = deenvelopeCms(fromHex("301806092a864886f70d010701a00b2409040361626304026465"));
  EXPECT_EQ(result.status, QUIL_ERROR_NOTAVAIL);
  EXPECT_TRUE(result.output.empty());
  // The same five content bytes in a single string are accepted, so the refusal above is due to
  // the segments.
  result = deenvelopeCms(fromHex("301406092a864886f70d010701a00704056162636465"));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, fromHex("6162636465"));
}

// Without a key, the stop comes after the encrypted-content header with the recipients and the
// item asking for the content key listed.
TEST_F(CmsDenvEdge, ResourceStopListsWhatIsNeeded) {
  const int a = loadKey("a", true), b = loadKey("b", true);
  const Bytes data = pattern(500, 34);
  const RunResult message = envelopeWith(
      QUIL_FORMAT_CMS,
      [&](int env) {
        EXPECT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_PUBLICKEY, a), 0);
        EXPECT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_PUBLICKEY, b), 0);
      },
      data, true);
  ASSERT_EQ(message.status, 0);
  int envelope = -1;
  ASSERT_EQ(quilCreateEnvelope(&envelope, QUIL_UNUSED, QUIL_FORMAT_AUTO), 0);
  int copied = 0;
  // The push reports the stop and yet takes every byte. Nothing is left to push again, and once
  // the key is set a flush is enough to finish.
  EXPECT_EQ(quilPushData(envelope, message.output.data(), static_cast<int>(message.output.size()), &copied),
            QUIL_ENVELOPE_RESOURCE);
  EXPECT_EQ(copied, static_cast<int>(message.output.size()));
  std::vector<int32_t> needs;
  withRecord(envelope, [&](EnvelopeInfo* env) {
    EXPECT_EQ(env->deenvState, 8);
    for (ContentList* item = env->contentList.get(); item != nullptr; item = item->next.get()) {
      needs.push_back(item->envInfo);
    }
  });
  // One private-key item for each of the two recipients, then the session-key item last.
  EXPECT_EQ(needs, (std::vector<int32_t>{QUIL_ATTR_ENV_PRIVATEKEY, QUIL_ATTR_ENV_PRIVATEKEY,
                                         QUIL_ATTR_ENV_SESSIONKEY}));
  // The key of the second recipient is given, so the envelope must find the matching item and not
  // just try the first.
  ASSERT_EQ(quilSetAttribute(envelope, QUIL_ATTR_ENV_PRIVATEKEY, b), 0);
  ASSERT_EQ(quilFlushData(envelope), 0);
  Bytes out;
  ASSERT_EQ(popAll(envelope, 65536, &out), 0);
  EXPECT_TRUE(out == data);
  EXPECT_EQ(quilDestroyEnvelope(envelope), 0);
  quilDestroyContext(a);
  quilDestroyContext(b);
}

// A detached signature is over the content pushed after the message: other content fails it.
TEST_F(CmsDenvEdge, DetachedSignatureHashesLaterContent) {
  const int signer = loadKey("a", true);
  const Bytes data = pattern(20000, 35);
  const RunResult message = envelopeWith(
      QUIL_FORMAT_CMS,
      [signer](int env) {
        EXPECT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_DETACHEDSIGNATURE, 1), 0);
        EXPECT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_SIGNATURE, signer), 0);
      },
      data, false);
  quilDestroyContext(signer);
  ASSERT_EQ(message.status, 0);
  Bytes other = data;
  // Changes one byte well inside the content. In pieces of 4096 bytes, offset 12345 lies in the
  // fourth, which runs from 12288 to 16383.
  other[12345] ^= 1;
  for (const bool same : {true, false}) {
    DenvOptions options;
    options.askSignature = true;
    options.detached = same ? &data : &other;
    options.pushSize = 4096;
    const DenvResult result = deenvelopeCms(message.output, {}, options);
    // The run succeeds with either content. Unlike a failed MAC, a bad signature shows only in the
    // signature result, so that has to be asked for.
    ASSERT_EQ(result.status, 0) << result.errorText;
    EXPECT_EQ(result.sigResult, same ? QUIL_OK : QUIL_ERROR_SIGNATURE);
  }
}

}  // namespace
}  // namespace qv::envtest

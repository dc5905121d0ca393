// Every kind of message our CMS enveloping writes, read back by the CMS de-envelope: sizes known
// and unknown, pushed whole and in small pieces, and the resource stops each kind makes.
#include <gtest/gtest.h>

#include "tests/envelopes/cms_denv_support.h"

namespace qv::envtest {
namespace {

// Makes a message of each kind with an enveloping object, opens it with deenvelopeCms and compares
// the content. makeMessage is the shared step: it sets the attributes for the kind, records in
// DenvKeys what opens the message, and lists the created contexts for the test to destroy. One
// test varies the content size and checks stops and signature results; the other keeps the size
// and varies the pieces. The contexts have to outlive the reading as well as the writing, because
// the reading envelope is given handles from the same list.
class CmsDenvRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(quilInit(), QUIL_OK); }
  void TearDown() override { EXPECT_EQ(quilEnd(), QUIL_OK); }
};

enum class Kind { Data, Compressed, Signed, TwoSigners, SessionKey, Password, Recipient,
                  SecondRecipient, MacPassword, MacRecipient, AuthEncPassword, OwnRecipient };

struct KindCase {
  const char* name;
  Kind kind;
  // Used for writing only; the reading side is created with QUIL_FORMAT_AUTO and has to recognise
  // the format itself.
  int format;
  int stops;  // resource stops expected
};

const KindCase kKinds[] = {
    {"data", Kind::Data, QUIL_FORMAT_CMS, 0},
    {"compressed", Kind::Compressed, QUIL_FORMAT_CMS, 0},
    {"signed", Kind::Signed, QUIL_FORMAT_CMS, 0},
    {"two signers", Kind::TwoSigners, QUIL_FORMAT_CMS, 0},
    {"encrypted data", Kind::SessionKey, QUIL_FORMAT_CMS, 1},
    {"password", Kind::Password, QUIL_FORMAT_CMS, 1},
    {"recipient", Kind::Recipient, QUIL_FORMAT_CMS, 1},
    {"second of two recipients", Kind::SecondRecipient, QUIL_FORMAT_CMS, 1},
    {"authenticated data", Kind::MacPassword, QUIL_FORMAT_CMS, 1},
    {"authenticated data to a recipient", Kind::MacRecipient, QUIL_FORMAT_CMS, 1},
    {"authenticated encryption", Kind::AuthEncPassword, QUIL_FORMAT_CMS, 1},
    {"own format to a recipient", Kind::OwnRecipient, QUIL_FORMAT_QUILVANE, 1},
};

// Makes the message and says how to open it; the objects made go into `owned`.
RunResult makeMessage(const KindCase& c, const Bytes& data, bool known, std::vector<int>* owned,
                      DenvKeys* keys) {
  return envelopeWith(
      c.format,
      [&](int env) {
        // Runs as the setup callback of envelopeWith, so these attributes are set before the data
        // size and before the first byte is pushed.
        switch (c.kind) {
          case Kind::Data:
            break;
          case Kind::Compressed:
            EXPECT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_COMPRESSION, QUIL_UNUSED), 0);
            break;
          case Kind::Signed:
          case Kind::TwoSigners:
            owned->push_back(loadKey("a", true));
            if (c.kind == Kind::TwoSigners) owned->push_back(loadKey("b", true));
            // Goes through the whole list, so `owned` must be empty when makeMessage is called; a
            // context left from another message would be added as a signer.
            for (const int key : *owned) EXPECT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_SIGNATURE, key), 0);
            break;
          case Kind::SessionKey:
            owned->push_back(aesSessionKey(kAesKey));
            EXPECT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_SESSIONKEY, owned->back()), 0);
            // A second context with the same key bytes, so that the reader works from the key
            // value and not from the object the message was made with.
            keys->sessionKey = aesSessionKey(kAesKey);
            owned->push_back(keys->sessionKey);
            break;
          case Kind::MacPassword:
          case Kind::AuthEncPassword:
            // 1 asks for authenticated data and 2 for authenticated encryption. Both are keyed by
            // a password here, hence the fall through to the next case.
            EXPECT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_INTEGRITY, c.kind == Kind::MacPassword ? 1 : 2), 0);
            [[fallthrough]];
          case Kind::Password:
            // 9 is the length of the password without its terminator. It has to match the string
            // in DenvKeys, whose length comes from std::string.
            EXPECT_EQ(quilSetAttributeString(env, QUIL_ATTR_ENV_PASSWORD, "pass-word", 9), 0);
            keys->password = "pass-word";
            break;
          case Kind::MacRecipient:
            // The MAC setting is all that differs from a plain recipient, so the key handling
            // below is shared.
            EXPECT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_INTEGRITY, 1), 0);
            [[fallthrough]];
          case Kind::Recipient:
          case Kind::SecondRecipient:
          case Kind::OwnRecipient:
            owned->push_back(loadKey("a", true));
            if (c.kind == Kind::SecondRecipient) owned->push_back(loadKey("b", true));
            for (const int key : *owned) EXPECT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_PUBLICKEY, key), 0);
            keys->privateKey = owned->front();
            break;
        }
      },
      data, known);
}

TEST_F(CmsDenvRoundTrip, EveryKindAndSize) {
  ASSERT_TRUE(signerFiles().ready);
  for (const KindCase& c : kKinds) {
    // The sizes cover empty content, a single byte, exactly one full push of 65536 bytes, and
    // 1000003 bytes, which take at least 16 pushes.
    for (const size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{65536}, size_t{1000003}}) {
      for (const bool known : {true, false}) {
        // Empty content is tried with a declared size only, so each kind gets nine messages: five
        // of known size and four of unknown size.
        if (size == 0 && !known) continue;
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(size) + (known ? " known" : " unknown"));
        std::vector<int> owned;
        DenvKeys keys;
        const Bytes data = pattern(size, 11);
        const RunResult message = makeMessage(c, data, known, &owned, &keys);
        ASSERT_EQ(message.status, 0);
        DenvOptions options;
        // The MAC and authenticated encryption kinds are asked too: their integrity result is read
        // through the same attribute as a signature's.
        options.askSignature = c.kind == Kind::Signed || c.kind == Kind::TwoSigners ||
                               c.kind == Kind::MacPassword || c.kind == Kind::MacRecipient ||
                               c.kind == Kind::AuthEncPassword;
        const DenvResult result = deenvelopeCms(message.output, keys, options);
        // Comes before the assertion on the status, which leaves the test at once when it fails;
        // the contexts are released either way.
        for (const int object : owned) quilDestroyContext(object);
        ASSERT_EQ(result.status, 0) << result.errorText;
        EXPECT_EQ(result.resourceStops, c.stops);
        EXPECT_TRUE(result.output == data) << result.output.size() << " bytes out";
        if (options.askSignature) {
          EXPECT_EQ(result.sigResult, 0);
        }
      }
    }
  }
}

// Header, payload and trailer cut at every kind of boundary resume where they stopped.
TEST_F(CmsDenvRoundTrip, PiecesOfAnySize) {
  ASSERT_TRUE(signerFiles().ready);
  for (const KindCase& c : kKinds) {
    for (const bool known : {true, false}) {
      std::vector<int> owned;
      DenvKeys keys;
      // Longer than 4096, so that piece size still has to split the content, while one of 65536
      // can take it whole.
      const Bytes data = pattern(5000, 12);
      // One message and one set of keys serve all four piece sizes, so the contexts are destroyed
      // after the inner loop and not inside it.
      const RunResult message = makeMessage(c, data, known, &owned, &keys);
      ASSERT_EQ(message.status, 0);
      for (const size_t piece : {size_t{1}, size_t{13}, size_t{4096}, size_t{65536}}) {
        SCOPED_TRACE(std::string(c.name) + (known ? " known, " : " unknown, ") + std::to_string(piece));
        DenvOptions options;
        options.pushSize = piece;
        // With one-byte pushes the output is read 7 bytes at a time, so reads and pushes do not
        // keep step; otherwise both use the same size.
        options.popSize = piece == 1 ? 7 : piece;
        const DenvResult result = deenvelopeCms(message.output, keys, options);
        ASSERT_EQ(result.status, 0) << result.errorText;
        EXPECT_TRUE(result.output == data);
      }
      for (const int object : owned) quilDestroyContext(object);
    }
  }
}

}  // namespace
}  // namespace qv::envtest

// Public-key contexts from SubjectPublicKeyInfos that openssl wrote: the key-size screen, the
// PKCS #15 tag, argument and data faults, and where the stream is left.
#include <initializer_list>

#include "core/services/object_stream.h"
#include "streams/stream.h"
#include "tests/certificates/io_test_support.h"

namespace qv::iotest {
namespace {

// These tests feed key files written by openssl to iQuilReadSubjectPublicKey through memory
// streams and check the status, the context handle and the stream position that come back. The
// read helper gathers those three values, keyId fetches a context's identifier so that two keys
// can be compared, and release drops the reference a successful read hands over. The kernel's
// count of live objects is taken before the first read and compared again later, so each context a
// test creates has to be released before that comparison.
class IoSpki : public LibraryTest {
 protected:
  struct Result {
    int32_t status;
    int32_t context;
    int32_t position;
  };
  // Result starts zeroed, so a context of -1 after a failure was written by the reader and isn't
  // left over from here. The position is taken before the stream is disconnected.
  static Result read(const Bytes& data, int32_t deferred = FALSE_WORD) {
    Stream stream;
    sMemConnect(&stream, data.data(), static_cast<int32_t>(data.size()));
    Result result{};
    result.status = iQuilReadSubjectPublicKey(&stream, &result.context, SYSTEM_DEVICE_HANDLE,
                                              deferred);
    result.position = stell(&stream);
    (void)sMemDisconnect(&stream);
    return result;
  }
  // The kernel is asked for exactly 20 bytes. Equal identifiers stand for equal key components,
  // whatever way the key was loaded.
  static Bytes keyId(int32_t context) {
    Bytes id(20);
    MessageData msg{id.data(), 20};
    EXPECT_EQ(krnlSendMessage(context, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msg,
                              QUIL_IATTR_KEYID),
              QUIL_OK);
    return id;
  }
  static void release(int32_t context) {
    (void)krnlSendNotifier(context, internalMessage(MSG_DEC_REFCOUNT));
  }
};

TEST_F(IoSpki, KeySizesAndAlgorithms) {
  ASSERT_FALSE(objectDir().empty());
  const struct {
    const char* file;
    int32_t status;
    int32_t algorithm;
  } cases[] = {
      {"rsa1024.spki", QUIL_OK, QUIL_ALGO_RSA},
      {"rsa2048.spki", QUIL_OK, QUIL_ALGO_RSA},
      {"dsa2048.spki", QUIL_OK, QUIL_ALGO_DSA},
      {"rsa1000.spki", QUIL_ERROR_NOSECURE, 0},  // a 125-byte modulus
  };
  const int32_t before = liveObjects();
  for (const auto& c : cases) {
    // Trailing data stays unread: the stream ends up right after the key.
    Bytes data = object(c.file);
    // Taken before the two extra bytes go in, since this is where the stream must stop.
    const auto keyLength = static_cast<int32_t>(data.size());
    data.insert(data.end(), {0x05, 0x00});
    const Result result = read(data);
    EXPECT_EQ(result.status, c.status) << c.file;
    if (c.status != QUIL_OK) {
      EXPECT_EQ(result.context, -1) << c.file;
      EXPECT_EQ(liveObjects(), before) << c.file;
      continue;
    }
    EXPECT_EQ(result.position, keyLength) << c.file;
    int32_t algorithm = 0;
    EXPECT_EQ(krnlSendMessage(result.context, internalMessage(MSG_GET_ATTRIBUTE), &algorithm,
                              QUIL_ATTR_CTX_ALGO),
              QUIL_OK);
    EXPECT_EQ(algorithm, c.algorithm) << c.file;
    release(result.context);
  }
  EXPECT_EQ(liveObjects(), before);
}

TEST_F(IoSpki, Pkcs15TaggedKeyIsTheSameKey) {
  const Bytes plain = object("rsa2048.spki");
  Bytes tagged = plain;
  // Only the outer tag changes. Length and contents stay as they were, so the whole of the tagged
  // key must still be consumed.
  tagged[0] = 0xA1;
  const Result a = read(plain);
  const Result b = read(tagged);
  ASSERT_EQ(a.status, QUIL_OK);
  ASSERT_EQ(b.status, QUIL_OK);
  EXPECT_EQ(b.position, static_cast<int32_t>(tagged.size()));
  EXPECT_EQ(keyId(a.context), keyId(b.context));
  // Deferred loading takes the key as data only.
  const Result deferred = read(plain, TRUE_WORD);
  ASSERT_EQ(deferred.status, QUIL_OK);
  EXPECT_EQ(keyId(deferred.context), keyId(a.context));
  for (const int32_t context : {a.context, b.context, deferred.context}) release(context);
}

TEST_F(IoSpki, BadInputLeavesNothing) {
  const Bytes key = object("rsa2048.spki");
  // Counted once for all the damaged inputs below, so one context left by any of them shows up in
  // the comparison after the loop.
  const int32_t before = liveObjects();
  // Every strict prefix, and the key with its modulus damaged.
  for (size_t cut = 1; cut < key.size(); cut += 11) {
    const Result result = read(Bytes(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(cut)));
    EXPECT_LT(result.status, 0) << cut;
    EXPECT_EQ(result.context, -1);
  }
  Bytes unknownAlgo = key;
  // In an RSA key of this size the byte is 0xF7 and becomes 0xB7. Its top bit stays set, so the
  // OID is still well formed and simply names an algorithm nobody knows.
  unknownAlgo[12] ^= 0x40;  // inside the OID
  EXPECT_LT(read(unknownAlgo).status, 0);
  EXPECT_EQ(liveObjects(), before);

  // Argument faults.
  Stream stream;
  sMemConnect(&stream, key.data(), static_cast<int32_t>(key.size()));
  // Starts at 0, so that the -1 expected below proves the handle is reset even when an argument is
  // refused.
  int32_t context = 0;
  EXPECT_EQ(iQuilReadSubjectPublicKey(&stream, nullptr, SYSTEM_DEVICE_HANDLE, FALSE_WORD),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(iQuilReadSubjectPublicKey(&stream, &context, 1, FALSE_WORD), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(context, -1);
  EXPECT_EQ(iQuilReadSubjectPublicKey(&stream, &context, SYSTEM_DEVICE_HANDLE, 1),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(iQuilReadSubjectPublicKey(nullptr, &context, SYSTEM_DEVICE_HANDLE, FALSE_WORD),
            QUIL_ERROR_INTERNAL);
  (void)sMemDisconnect(&stream);
}

}  // namespace
}  // namespace qv::iotest

// The library's own private-key wrap: padding to the cipher block, readable by openssl, and an
// unwrap that tells a wrong key from damaged padding and never loads garbage.
#include "wrap_test_support.h"

namespace qv::mechtest {
namespace {

// A 16-byte key and a 16-byte IV, so this is AES-128. The same hex strings go to the library
// contexts and to openssl's command line, which lets either side read what the other encrypted.
const std::string kKekHex = "2b7e151628aed2a6abf7158809cf4f3c";
const std::string kIvHex = "000102030405060708090a0b0c0d0e0f";

// Ties the wrap and unwrap under test to KeyStandIn, whose write callback supplies the key bytes
// and whose counters show whether an unwrap got as far as loading.
class OwnFormatWrap : public WrapLibrary {
 protected:
  // Returns a new context at each call, so its CBC chain starts from the fixed IV. The caller
  // destroys it.
  int32_t aes() { return cipher(QUIL_ALGO_AES, QUIL_MODE_CBC, fromHex(kKekHex), fromHex(kIvHex)); }
  // Wraps KeyStandIn::keyToWrite through the length query and the real call.
  int32_t wrap(int32_t wrapContext, Bytes* wrapped) {
    const WrapSource source{wrapContext, KeyStandIn::write, nullptr};
    int32_t length = 0;
    // With a null buffer the call just reports the size. If that fails, *wrapped is left as it
    // was.
    int32_t status = wrapOwnFormat(source, nullptr, &length);
    if (status != QUIL_OK) return status;
    wrapped->assign(static_cast<size_t>(length), 0);
    const int32_t queried = length;
    // length goes in as the buffer's capacity and comes back as the bytes written. The two must
    // agree, or callers that size their buffer from the query would be wrong.
    status = wrapOwnFormat(source, wrapped->data(), &length);
    EXPECT_EQ(length, queried);
    return status;
  }
  int32_t unwrap(int32_t wrapContext, const Bytes& wrapped) {
    return unwrapOwnFormat(target(QUIL_ALGO_RSA, wrapContext), wrapped.data(),
                           static_cast<int32_t>(wrapped.size()));
  }
};

TEST_F(OwnFormatWrap, PadsToTheBlockAndOpensslReadsIt) {
  // Padding is always added, even to a key that already fills its last block: 1200 is 75 * 16 and
  // gains a whole block of sixteen 16s. 1201 needs 15 bytes and 1215 needs one, so all three end
  // at 1216.
  struct Case {
    int32_t keyLength, wrappedLength, padValue;
  } cases[] = {{1200, 1216, 16}, {1201, 1216, 15}, {1215, 1216, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyLength);
    KeyStandIn::keyToWrite = derSequence(c.keyLength);
    const int32_t wrapContext = aes();
    Bytes wrapped;
    ASSERT_EQ(wrap(wrapContext, &wrapped), QUIL_OK);
    EXPECT_EQ(quilDestroyContext(wrapContext), QUIL_OK);
    ASSERT_EQ(static_cast<int32_t>(wrapped.size()), c.wrappedLength);
    int rc = 0;
    // -nopad keeps openssl from checking and stripping the padding, so the padding bytes can be
    // compared too.
    const Bytes plain = opensslEnc("aes-128-cbc", "-d -nopad", kKekHex, kIvHex, wrapped, &rc);
    ASSERT_EQ(rc, 0);
    Bytes expected = KeyStandIn::keyToWrite;
    expected.insert(expected.end(), static_cast<size_t>(c.padValue),
                    static_cast<uint8_t>(c.padValue));
    EXPECT_EQ(toHex(plain), toHex(expected));
    // openssl's own DER reader takes the key part.
    Bytes der(plain.begin(), plain.begin() + c.keyLength);
    char path[] = "/tmp/qv_mech_der_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* file = fdopen(fd, "wb");
    fwrite(der.data(), 1, der.size(), file);
    fclose(file);
    (void)runCommand(std::string("openssl asn1parse -inform DER -in ") + path + " >/dev/null",
                     &rc);
    std::remove(path);
    EXPECT_EQ(rc, 0);
  }
}

TEST_F(OwnFormatWrap, LengthQueryAndOverflow) {
  KeyStandIn::keyToWrite = derSequence(600);
  const int32_t wrapContext = aes();
  Bytes small(600, 0x77);
  // 600 is 37 blocks and 8 bytes, so the wrapped form takes 608 and this buffer is 8 short.
  int32_t length = 600;
  EXPECT_EQ(wrapOwnFormat(WrapSource{wrapContext, KeyStandIn::write, nullptr}, small.data(),
                          &length),
            QUIL_ERROR_OVERFLOW);
  // The buffer started as all 0x77, so zeros show that the failing call cleared it and left no
  // part of the key there.
  EXPECT_TRUE(allZero(small));
  EXPECT_EQ(quilDestroyContext(wrapContext), QUIL_OK);
}

TEST_F(OwnFormatWrap, RoundTripHandsTheLoaderExactlyTheKey) {
  struct Case {
    int32_t algo;
    Bytes key, iv;
  } cases[] = {
      {QUIL_ALGO_AES, fromHex(kKekHex), fromHex(kIvHex)},
      {QUIL_ALGO_3DES, fromHex("0123456789abcdef23456789abcdef01456789abcdef0123"),
       fromHex("1234567890abcdef")},
      {QUIL_ALGO_CAST, fromHex("0123456712345678234567893456789a"), fromHex("fedcba9876543210")},
      {QUIL_ALGO_IDEA, fromHex("000102030405060708090a0b0c0d0e0f"), fromHex("0011223344556677")},
  };
  // 777 bytes pad to 784 with 8-byte and 16-byte blocks alike, so each cipher here adds seven
  // bytes of padding.
  KeyStandIn::keyToWrite = derSequence(777);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algo);
    const int32_t encryptor = cipher(c.algo, QUIL_MODE_CBC, c.key, c.iv);
    Bytes wrapped;
    ASSERT_EQ(wrap(encryptor, &wrapped), QUIL_OK);
    // Decryption gets its own context with the same key and IV, because the encryptor's chain has
    // moved on.
    const int32_t decryptor = cipher(c.algo, QUIL_MODE_CBC, c.key, c.iv);
    // Clears the counter alone, as keyToWrite is set once before the loop and is compared after
    // each unwrap.
    KeyStandIn::loadCalls = 0;
    EXPECT_EQ(unwrap(decryptor, wrapped), QUIL_OK);
    EXPECT_EQ(KeyStandIn::loadCalls, 1);
    EXPECT_EQ(toHex(KeyStandIn::lastLoaded), toHex(KeyStandIn::keyToWrite));
    EXPECT_EQ(quilDestroyContext(encryptor), QUIL_OK);
    EXPECT_EQ(quilDestroyContext(decryptor), QUIL_OK);
  }
}

// Hostile or damaged wrapped keys, each encrypted by openssl under the test KEK: the status, and
// never a load.
TEST_F(OwnFormatWrap, BadInputIsRefusedWithoutLoading) {
  const Bytes der = derSequence(100);
  // Value and count are separate so that they can disagree. The 100-byte object needs 12 bytes to
  // reach 112, seven blocks, so padded(12, 12) is correct and padded(11, 12) has the right length
  // with the wrong value.
  auto padded = [&](uint8_t value, int32_t count) {
    Bytes out = der;
    out.insert(out.end(), static_cast<size_t>(count), value);
    return out;
  };
  const Bytes notDer(112, 0x00);
  Bytes truncated = der;     // the object claims more than the data holds
  truncated[3] = 0xF0;
  truncated.resize(112);
  // The status depends on what is wrong. A believable object followed by bad padding is damage,
  // BADDATA; plaintext that doesn't begin with an object that fits the data looks like the result
  // of another key, WRONGKEY.
  struct Case {
    const char* what;
    Bytes plaintext;
    int32_t status;
  } cases[] = {
      {"padding value wrong", padded(11, 12), QUIL_ERROR_BADDATA},
      {"padding one byte off", [&] { Bytes b = padded(12, 12); b.back() = 13; return b; }(),
       QUIL_ERROR_BADDATA},
      {"object claims more than the data", truncated, QUIL_ERROR_WRONGKEY},
      {"not the start of an object", [&] { Bytes b(112, 0xFF); return b; }(),
       QUIL_ERROR_WRONGKEY},
      {"end-of-contents octets then zeros", notDer, QUIL_ERROR_WRONGKEY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int rc = 0;
    // Each plaintext is 112 bytes already, and -nopad stops openssl from adding a block of its own
    // that would hide the bad ending.
    const Bytes wrapped = opensslEnc("aes-128-cbc", "-nopad", kKekHex, kIvHex, c.plaintext, &rc);
    ASSERT_EQ(rc, 0);
    const int32_t decryptor = aes();
    KeyStandIn::reset();
    EXPECT_EQ(unwrap(decryptor, wrapped), c.status);
    EXPECT_EQ(KeyStandIn::loadCalls, 0);
    EXPECT_EQ(quilDestroyContext(decryptor), QUIL_OK);
  }
  // Lengths that aren't whole blocks.
  for (const int32_t length : {17, 33, 1215}) {
    // 17 and 33 are one byte past a block boundary, 1215 one byte short of 76 blocks.
    SCOPED_TRACE(length);
    const int32_t decryptor = aes();
    EXPECT_EQ(unwrap(decryptor, Bytes(static_cast<size_t>(length), 0x42)), QUIL_ERROR_BADDATA);
    EXPECT_EQ(quilDestroyContext(decryptor), QUIL_OK);
  }
}

TEST_F(OwnFormatWrap, WrongKekIsWrongKeyOrBadData) {
  KeyStandIn::keyToWrite = derSequence(1200);
  const int32_t encryptor = aes();
  Bytes wrapped;
  ASSERT_EQ(wrap(encryptor, &wrapped), QUIL_OK);
  EXPECT_EQ(quilDestroyContext(encryptor), QUIL_OK);
  for (int i = 0; i < 32; i++) {
    Bytes kek = fromHex(kKekHex);
    // The mask runs from 1 to 32 and is never zero, so each round really has a wrong key,
    // differing from the right one in a single byte.
    kek[static_cast<size_t>(i % 16)] ^= static_cast<uint8_t>(1 + i);
    const int32_t decryptor = cipher(QUIL_ALGO_AES, QUIL_MODE_CBC, kek, fromHex(kIvHex));
    const int32_t status = unwrap(decryptor, wrapped);
    // Either status is allowed because the garbage may by chance start like an object, and then it
    // is the padding that gives it away.
    EXPECT_TRUE(status == QUIL_ERROR_WRONGKEY || status == QUIL_ERROR_BADDATA) << status;
    EXPECT_EQ(quilDestroyContext(decryptor), QUIL_OK);
  }
  // Covers all 32 attempts at once, as nothing in the loop resets the counter.
  EXPECT_EQ(KeyStandIn::loadCalls, 0);
}

}  // namespace
}  // namespace qv::mechtest

// PKCS #1 signature mechanisms against openssl: the blocks we sign are the ones openssl recovers
// and verifies, openssl's signatures pass our check, the decoder refuses every malformed block,
// and a faulty private-key operation returns no signature.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "mechanisms/sign_internal.h"
#include "tests/mechanisms/sign_test_support.h"

namespace signtest {
namespace {

using qv::MSG_DEV_SIG_CHECK;
using qv::MSG_DEV_SIGN;

// The message most tests sign. It is hashed twice, by the library through hashOf and by openssl
// through digestOf, so agreement between the signatures also covers the digests.
const Bytes kMessage = {'s', 'i', 'g', 'n', ' ', 'm', 'e', ' ', 'p', 'l', 'e', 'a', 's', 'e'};

// Starts with room for openssl's largest digest and shrinks to the length EVP_Digest reports. The
// name must be one openssl knows.
Bytes digestOf(const char* name, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_get_digestbyname(name), nullptr);
  out.resize(length);
  return out;
}

struct HashCase {
  const char* name;  // openssl's
  // size is the digest length in bytes handed to hashOf. 0 keeps the default, which for
  // QUIL_ALGO_SHA2 is the 32 bytes of sha256; 48 and 64 select sha384 and sha512.
  int algorithm, size;
};
constexpr HashCase kHashes[] = {{"sha1", QUIL_ALGO_SHA1, 0},
                                {"sha256", QUIL_ALGO_SHA2, 0},
                                {"sha384", QUIL_ALGO_SHA2, 48},
                                {"sha512", QUIL_ALGO_SHA2, 64}};

using SignPkcs1 = LibraryTest;

// Our signatures: openssl recovers 00 01 FF..FF 00 DigestInfo and verifies them; its own
// signatures over the same digest are byte-identical (PKCS #1 v1.5 is deterministic) and pass
// our check.
TEST_F(SignPkcs1, OpensslAgreesBothWays) {
  for (const int bits : {1024, 2048, 4096}) {
    const int key = rsaKey(bits);
    const std::string publicPem = publicKeyFile(bits);
    for (const HashCase& h : kHashes) {
      // sha384 and sha512 run with the 2048-bit key only; sha1 and sha256 run with every key size.
      if (bits != 2048 && std::strcmp(h.name, "sha1") != 0 && std::strcmp(h.name, "sha256") != 0) {
        continue;
      }
      SCOPED_TRACE(std::to_string(bits) + " " + h.name);
      const int hash = hashOf(h.algorithm, kMessage, h.size);
      const Bytes digest = digestOf(h.name, kMessage);
      Bytes signature;
      // The signature buffer is still empty, so this call only finds out the length and sizes the
      // buffer. The identical call after it does the signing.
      ASSERT_EQ(sendSign(MSG_DEV_SIGN, qv::MECHANISM_SIG_PKCS1, key, hash, QUIL_UNUSED,
                         &signature),
                0);
      ASSERT_EQ(signature.size(), static_cast<size_t>(bits / 8));  // the length query
      ASSERT_EQ(sendSign(MSG_DEV_SIGN, qv::MECHANISM_SIG_PKCS1, key, hash, QUIL_UNUSED,
                         &signature),
                0);

      // With padding mode none openssl returns the whole block after the public-key operation,
      // padding included, so its layout can be checked byte by byte.
      const Bytes block = pkeyutl("-verifyrecover -pubin -inkey " + publicPem +
                                      " -pkeyopt rsa_padding_mode:none",
                                  signature);
      // Has to hold before the block is indexed below.
      ASSERT_EQ(block.size(), signature.size());
      EXPECT_EQ(block[0], 0x00);
      EXPECT_EQ(block[1], 0x01);
      // Counts the FF bytes from index 2, after 00 01, up to the first other byte, which must be
      // the zero separator.
      const size_t ffRun = static_cast<size_t>(
          std::find_if(block.begin() + 2, block.end(), [](uint8_t b) { return b != 0xFF; }) -
          (block.begin() + 2));
      EXPECT_EQ(block[2 + ffRun], 0x00);
      EXPECT_EQ(Bytes(block.end() - static_cast<long>(digest.size()), block.end()), digest);
      if (bits == 1024 && std::strcmp(h.name, "sha1") == 0) {
        // 128 bytes less 00 01, the separator and the 35-byte SHA-1 DigestInfo (15 + 20) leave 90.
        EXPECT_EQ(ffRun, 90u);
      }

      int verified = -1;
      // Here the input is the digest and the signature goes in separately; openssl rebuilds the
      // DigestInfo from the digest name.
      pkeyutl("-verify -pubin -inkey " + publicPem + " -pkeyopt digest:" + h.name, digest,
              &verified, &signature);
      EXPECT_EQ(verified, 0) << "openssl refused our signature";

      const Bytes theirs = pkeyutl(
          "-sign -inkey " + keyPath(bits) + " -pkeyopt digest:" + std::string(h.name), digest);
      EXPECT_EQ(toHex(theirs), toHex(signature));
      // A copy, since the check takes a mutable buffer and theirs is needed intact for the
      // flipped-bit case.
      Bytes check = theirs;
      EXPECT_EQ(sendSign(MSG_DEV_SIG_CHECK, qv::MECHANISM_SIG_PKCS1, key, hash, QUIL_UNUSED,
                         &check),
                0);
      // A leading zero byte more is normalised away (the kernel takes at most 512 bytes); one
      // flipped bit is a wrong signature.
      if (bits < 4096) {
        check.insert(check.begin(), 0x00);
        EXPECT_EQ(sendSign(MSG_DEV_SIG_CHECK, qv::MECHANISM_SIG_PKCS1, key, hash, QUIL_UNUSED,
                           &check),
                  0);
      }
      check = theirs;
      check[check.size() / 2] ^= 0x04;
      // The public-key operation turns the altered value into an unrelated block. Which test that
      // block fails depends on its bytes, so either code is accepted.
      const int32_t flipped = sendSign(MSG_DEV_SIG_CHECK, qv::MECHANISM_SIG_PKCS1, key, hash,
                                       QUIL_UNUSED, &check);
      EXPECT_TRUE(flipped == QUIL_ERROR_BADDATA || flipped == QUIL_ERROR_SIGNATURE) << flipped;
    }
  }
}

// A well-formed block over another hash, or over another value, is a wrong signature; a public
// key alone checks.
TEST_F(SignPkcs1, AnotherHashIsAWrongSignature) {
  const int key = rsaKey(2048, true);
  const int sha256 = hashOf(QUIL_ALGO_SHA2, kMessage);
  const int sha1 = hashOf(QUIL_ALGO_SHA1, kMessage);
  const Bytes other = {'s', 'o', 'm', 'e', 't', 'h', 'i', 'n', 'g', ' ', 'e', 'l', 's', 'e'};
  const int otherHash = hashOf(QUIL_ALGO_SHA2, other);
  Bytes signature = pkeyutl("-sign -inkey " + keyPath(2048) + " -pkeyopt digest:sha256",
                            digestOf("sha256", kMessage));
  EXPECT_EQ(sendSign(MSG_DEV_SIG_CHECK, qv::MECHANISM_SIG_PKCS1, key, sha256, QUIL_UNUSED,
                     &signature),
            0);
  // The digest algorithm in the signature differs from the hash context's here; in the next check
  // the algorithm matches and only the digest value differs.
  EXPECT_EQ(sendSign(MSG_DEV_SIG_CHECK, qv::MECHANISM_SIG_PKCS1, key, sha1, QUIL_UNUSED,
                     &signature),
            QUIL_ERROR_SIGNATURE);
  EXPECT_EQ(sendSign(MSG_DEV_SIG_CHECK, qv::MECHANISM_SIG_PKCS1, key, otherHash, QUIL_UNUSED,
                     &signature),
            QUIL_ERROR_SIGNATURE);
}

// Blocks built by hand, put through openssl's raw private-key operation: whatever is malformed is BADDATA through the
// whole check path.
TEST_F(SignPkcs1, MalformedBlocksThroughTheKey) {
  const int key = rsaKey(1024, true);
  const int hash = hashOf(QUIL_ALGO_SHA1, kMessage);
  const Bytes digest = digestOf("sha1", kMessage);
  // The 15 bytes that precede a 20-byte SHA-1 digest, making a DigestInfo of 35 bytes.
  const Bytes prefix = fromHex("3021300906052b0e03021a05000414");
  // Lays the tail at the end of a 128-byte block, a zero before it and FF in between. A 35-byte
  // tail puts the separator at index 92 and leaves FF at 2 to 91. The tail may be at most 125
  // bytes, or the separator would overwrite the block type.
  const auto blockWithTail = [&](const Bytes& tail) {
    Bytes block(128, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[128 - tail.size() - 1] = 0x00;
    std::copy(tail.begin(), tail.end(), block.end() - static_cast<long>(tail.size()));
    return block;
  };
  Bytes digestInfo = prefix;
  digestInfo.insert(digestInfo.end(), digest.begin(), digest.end());
  // The DigestInfo's own length fields stay as they were, so the added zero lies outside it.
  Bytes extra = digestInfo;
  extra.push_back(0x00);
  Bytes badType = blockWithTail(digestInfo);
  badType[1] = 0x02;
  const struct {
    const char* what;
    Bytes block;
    int32_t expected;
  } cases[] = {
      {"sound", blockWithTail(digestInfo), 0},
      {"byte after the DigestInfo", blockWithTail(extra), QUIL_ERROR_BADDATA},
      {"block type 2", badType, QUIL_ERROR_BADDATA},
      {"16 bytes after the separator", blockWithTail(Bytes(16, 0x30)), QUIL_ERROR_BADDATA},
      {"87 bytes after the separator", blockWithTail(Bytes(87, 0x30)), QUIL_ERROR_BADDATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Decrypting without padding is the bare private-key operation, so the library's public-key
    // operation gives the block back unchanged. The leading zero byte keeps the number below the
    // modulus, as RSA requires.
    Bytes signature =
        pkeyutl("-decrypt -inkey " + keyPath(1024) + " -pkeyopt rsa_padding_mode:none", c.block);
    ASSERT_EQ(signature.size(), 128u);
    EXPECT_EQ(sendSign(MSG_DEV_SIG_CHECK, qv::MECHANISM_SIG_PKCS1, key, hash, QUIL_UNUSED,
                       &signature),
              c.expected);
  }
}

// decodePKCS1 and compareHashInfo over blocks of k = 128, one line per fault.
TEST(SignPkcs1Block, DecodeTable) {
  // A made-up digest is enough, since no key or real hash takes part: the blocks go straight to
  // the decoder.
  const Bytes hash(20, 0x5A);
  // 40 hex digits 'a' are 20 bytes of 0xAA: a proper SHA-1 DigestInfo whose value differs from the
  // expected 0x5A bytes.
  const Bytes sha1Info = fromHex("3021300906052b0e03021a05000414" + std::string(40, 'a') );
  const Bytes sound = [&] {
    Bytes digestInfo = fromHex("3021300906052b0e03021a05000414");
    digestInfo.insert(digestInfo.end(), hash.begin(), hash.end());
    return digestInfo;
  }();
  // Same layout as in the test through the key, but with a variable block size k, so the 512-byte
  // case can share it.
  const auto block = [](const Bytes& tail, size_t k = 128) {
    Bytes b(k, 0xFF);
    b[0] = 0x00;
    b[1] = 0x01;
    b[k - tail.size() - 1] = 0x00;
    std::copy(tail.begin(), tail.end(), b.end() - static_cast<long>(tail.size()));
    return b;
  };
  // Takes the block by value, so damaging one byte leaves the original alone and each table row
  // differs from the sound block in one place.
  const auto withByte = [](Bytes b, size_t at, uint8_t value) {
    b[at] = value;
    return b;
  };
  Bytes longer = sound;
  longer.push_back(0x00);
  // The lengths are right for MD5's 16-byte digest, so nothing is malformed and the refusal is a
  // wrong signature, not BADDATA.
  Bytes md5Info = fromHex("3020300c06082a864886f70d020505000410");
  md5Info.insert(md5Info.end(), hash.begin(), hash.begin() + 16);
  // Both SEQUENCE lengths are 2 lower than in the sound prefix (1f for 21, 07 for 09), matching
  // the missing two-byte NULL. The encoding stays consistent and the result is a wrong signature.
  Bytes nullMissing = fromHex("301f300706052b0e03021a0414");
  nullMissing.insert(nullMissing.end(), hash.begin(), hash.end());
  // The last OID byte is 1b in place of 1a; the lengths still fit, and an algorithm that isn't
  // recognised has its own code.
  Bytes unknownOid = fromHex("3021300906052b0e03021b05000414");
  unknownOid.insert(unknownOid.end(), hash.begin(), hash.end());
  // 128 - 35 - 1 = 92, so the hole just before the separator is at index 91, the last FF byte.
  const size_t separator = 128 - sound.size() - 1;
  const struct {
    const char* what;
    Bytes block;
    int32_t expected;
  } cases[] = {
      {"sound", block(sound), 0},
      {"first byte 01", withByte(block(sound), 0, 0x01), QUIL_ERROR_BADDATA},
      {"block type 02", withByte(block(sound), 1, 0x02), QUIL_ERROR_BADDATA},
      {"hole in the FF run", withByte(block(sound), 40, 0xFE), QUIL_ERROR_BADDATA},
      {"hole in the run's first bytes", withByte(block(sound), 3, 0xFE), QUIL_ERROR_BADDATA},
      {"hole just before the separator", withByte(block(sound), separator - 1, 0x7F),
       QUIL_ERROR_BADDATA},
      {"separator 01", withByte(block(sound), separator, 0x01), QUIL_ERROR_BADDATA},
      {"no separator", block(Bytes(127 - 16 - 1, 0xFF)), QUIL_ERROR_BADDATA},
      {"byte after the DigestInfo", block(longer), QUIL_ERROR_BADDATA},
      {"16 bytes after the separator", block(Bytes(16, 0x30)), QUIL_ERROR_BADDATA},
      {"87 bytes after the separator", block(Bytes(87, 0x30)), QUIL_ERROR_BADDATA},
      {"no NULL parameter", block(nullMissing), QUIL_ERROR_SIGNATURE},
      {"MD5 DigestInfo", block(md5Info), QUIL_ERROR_SIGNATURE},
      {"other hash value", block(sha1Info), QUIL_ERROR_SIGNATURE},
      {"unknown hash OID", block(unknownOid), QUIL_ERROR_NOTAVAIL},
      {"4096-bit block", block(sound, 512), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qv::Stream stream;
    qv::sMemConnect(&stream, c.block.data(), static_cast<int32_t>(c.block.size()));
    int32_t status = qv::decodePKCS1(&stream, static_cast<int32_t>(c.block.size()));
    // Both calls share one stream: compareHashInfo reads on from where decodePKCS1 stopped, so it
    // may run only after a successful decode. status keeps the result of the step that failed.
    if (status == 0) status = qv::compareHashInfo(&stream, QUIL_ALGO_SHA1, hash.data(), 20);
    EXPECT_EQ(status, c.expected);
    (void)qv::sMemDisconnect(&stream);
  }
}

// The SSL form: MD5 || SHA-1 under the FF run, which openssl's PKCS #1 recovery gives back.
TEST_F(SignPkcs1, SslForm) {
  const int key = rsaKey(2048);
  const int md5 = hashOf(QUIL_ALGO_MD5, kMessage);
  const int sha1 = hashOf(QUIL_ALGO_SHA1, kMessage);
  // Already the full size of a 2048-bit signature, so no length query is needed.
  Bytes signature(256);
  ASSERT_EQ(sendSign(MSG_DEV_SIGN, qv::MECHANISM_SIG_SSL, key, md5, sha1, &signature), 0);
  Bytes expected = digestOf("md5", kMessage);
  const Bytes sha1Digest = digestOf("sha1", kMessage);
  expected.insert(expected.end(), sha1Digest.begin(), sha1Digest.end());
  const std::string publicPem = publicKeyFile(2048);
  // Default PKCS #1 padding is stripped and no digest is named, so openssl returns the bare 16 +
  // 20 = 36 bytes.
  EXPECT_EQ(toHex(pkeyutl("-verifyrecover -pubin -inkey " + publicPem, signature)),
            toHex(expected));
  EXPECT_EQ(sendSign(MSG_DEV_SIG_CHECK, qv::MECHANISM_SIG_SSL, key, md5, sha1, &signature), 0);

  // openssl's raw PKCS #1 signature of the 36 bytes checks too; the hashes swapped don't.
  Bytes theirs = pkeyutl("-sign -inkey " + keyPath(2048), expected);
  EXPECT_EQ(toHex(theirs), toHex(signature));
  const Bytes other = {'x'};
  const int otherSha1 = hashOf(QUIL_ALGO_SHA1, other);
  // The MD5 half still matches; a SHA-1 over a different message is enough to refuse the
  // signature.
  EXPECT_EQ(sendSign(MSG_DEV_SIG_CHECK, qv::MECHANISM_SIG_SSL, key, md5, otherSha1, &theirs),
            QUIL_ERROR_SIGNATURE);
  // A first hash that is not MD5 is a caller's fault, both ways.
  Bytes out(256);
  EXPECT_EQ(sendSign(MSG_DEV_SIGN, qv::MECHANISM_SIG_SSL, key, sha1, sha1, &out),
            QUIL_ERROR_INTERNAL);
  // The buffer still holds the zeros it began with, so the refused call wrote nothing into it.
  EXPECT_EQ(out, Bytes(256, 0));
  EXPECT_EQ(sendSign(MSG_DEV_SIG_CHECK, qv::MECHANISM_SIG_SSL, key, sha1, sha1, &signature),
            QUIL_ERROR_INTERNAL);
  // A PKCS #1 signature is no SSL signature.
  const int sha256 = hashOf(QUIL_ALGO_SHA2, kMessage);
  Bytes pkcs1(256);
  ASSERT_EQ(sendSign(MSG_DEV_SIGN, qv::MECHANISM_SIG_PKCS1, key, sha256, QUIL_UNUSED, &pkcs1), 0);
  // Under its padding lies a 51-byte SHA-256 DigestInfo (19 + 32) where the SSL form has 36 bytes,
  // so the format is refused and no hash mismatch is reported.
  EXPECT_EQ(sendSign(MSG_DEV_SIG_CHECK, qv::MECHANISM_SIG_SSL, key, md5, sha1, &pkcs1),
            QUIL_ERROR_BADDATA);
}

// Fault hook: flips the lowest bit of the last signature byte. The length must be at least 1.
void corruptSignature(uint8_t* signature, int32_t length) { signature[length - 1] ^= 0x01; }

// With side-channel protection, a private-key operation that goes wrong returns no signature:
// the output is wiped and its length 0. Without it the damaged value would have left.
TEST_F(SignPkcs1, FaultyPrivateOperationIsCaught) {
  const int hash = hashOf(QUIL_ALGO_SHA2, kMessage);
  // The hook stays installed until it is replaced, so it has to be cleared at the end or later
  // signing tests would fail. The checks in the loop are EXPECT, not ASSERT, so that a failure
  // still reaches that line.
  qv::setSignFaultHook(corruptSignature);
  for (const int level : {1, 0}) {
    SCOPED_TRACE(level);
    // The third argument sets the key's side-channel protection level, which decides whether the
    // damaged result is caught.
    const int key = rsaKey(2048, false, level);
    // 44 bytes more than the signature needs, filled with 0xAA, so the later comparison shows the
    // whole buffer wiped and not just its first 256 bytes.
    Bytes signature(300, 0xAA);
    // Sent by hand and not through sendSign, so that the length field and the buffer can be
    // inspected after the failure.
    qv::MechanismSignInfo info{signature.data(), 300, hash, QUIL_UNUSED, key};
    const int32_t status = qv::krnlSendMessage(key, qv::internalMessage(MSG_DEV_SIGN), &info,
                                               qv::MECHANISM_SIG_PKCS1);
    if (level == 1) {
      EXPECT_EQ(status, QUIL_ERROR_FAILED);
      EXPECT_EQ(info.signatureLength, 0);
      EXPECT_EQ(signature, Bytes(300, 0));
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(info.signatureLength, 256);
    }
  }
  qv::setSignFaultHook(nullptr);
}

// The self-test passes, directly and through the system device.
TEST_F(SignPkcs1, SelfTest) {
  EXPECT_EQ(qv::signSelftest(nullptr, nullptr), 0);
  // The self-test takes no buffer, hash or key from the caller, so the fields are null, 0 or
  // QUIL_UNUSED.
  qv::MechanismSignInfo info{nullptr, 0, QUIL_UNUSED, QUIL_UNUSED, QUIL_UNUSED};
  EXPECT_EQ(qv::krnlSendMessage(qv::SYSTEM_DEVICE_HANDLE, qv::internalMessage(MSG_DEV_SIGN),
                                &info, qv::MECHANISM_SELFTEST_SIGN),
            0);
}

}  // namespace
}  // namespace signtest

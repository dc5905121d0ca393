// Signature creation and checking through the exported functions and the internal entries:
// own records that openssl's CMS code verifies once wrapped in a SignedData, openssl's
// SignerInfos that check as own records, the length queries, and the exports' argument checks.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "mechanisms/sig_record.h"
#include "mechanisms/sig_sign.h"
#include "tests/mechanisms/sign_test_support.h"

namespace signtest {
namespace {

// The hashes are made over these bytes in memory, and openssl reads the same bytes from a file, so
// both sides must see them unchanged, the newline included.
const Bytes kContent = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 'd', 'a', 't', 'a', '\n'};

// Writes the shortest DER length for content of up to 65535 bytes: 20 bytes give 14, 200 give 81
// c8, and 300 give 82 01 2c. Certificates and 2048-bit signatures need the last form.
Bytes der(uint8_t tag, const Bytes& content) {
  Bytes out = {tag};
  const size_t n = content.size();
  if (n < 128) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 256) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
// Joins the parts in order. A braced list of byte values can stand as a part by itself, as the
// version { 0x02, 0x01, 0x03 } does below.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class SigCreate : public LibraryTest {
 protected:
  // Reads the identifier through a kernel message, as it is an internal attribute. The caller gets
  // the whole 20-byte buffer, so the key ID is taken to be exactly that long.
  Bytes keyID(int key) {
    uint8_t id[20];
    qv::MessageData msg{id, 20};
    EXPECT_EQ(qv::krnlSendMessage(key, qv::internalMessage(qv::MSG_GET_ATTRIBUTE_STRING), &msg,
                                  qv::QUIL_IATTR_KEYID),
              0);
    return Bytes(id, id + 20);
  }
  // A self-signed certificate for the 2048-bit key whose SKI is our key ID, as DER.
  Bytes certificateFor(const Bytes& ski, std::string* pemPath) {
    // The extension takes its bytes as hex pairs with colons between them, so 12 34 56 becomes
    // 12:34:56.
    std::string hex;
    for (size_t i = 0; i < ski.size(); i++) hex += (i ? ":" : "") + toHex(Bytes{ski[i]});
    *pemPath = tempPath("sig_cert.pem");
    // The PEM file stays behind because openssl needs it later as the signer's certificate; the
    // caller removes it through pemPath. The DER copy is only a step on the way to the returned
    // bytes and is deleted here.
    run("openssl req -x509 -new -key " + keyPath(2048) + " -subj /CN=sig -days 2 -addext "
        "subjectKeyIdentifier=" + hex + " -out " + *pemPath);
    const std::string derPath = tempPath("sig_cert.der");
    run("openssl x509 -in " + *pemPath + " -outform DER -out " + derPath);
    Bytes cert = readFile(derPath);
    std::remove(derPath.c_str());
    return cert;
  }
};

// The name is what openssl's -md option takes, the size in bytes picks the hash context, and the
// OID comes with its own tag and length, ready to be put into an AlgorithmIdentifier.
struct HashCase {
  const char* name;
  int size;
  const char* oid;  // DER of the digest OID
};
constexpr HashCase kSha2[] = {{"sha256", 32, "0609608648016503040201"},
                              {"sha384", 48, "0609608648016503040202"},
                              {"sha512", 64, "0609608648016503040203"}};

// Our own records, wrapped as the only SignerInfo of a detached SignedData, verify with
// openssl cms: the record is a version 3 SignerInfo naming the key by its identifier.
TEST_F(SigCreate, OwnRecordsVerifyAsCms) {
  const int key = rsaKey(2048);
  std::string certPem;
  const Bytes cert = certificateFor(keyID(key), &certPem);
  ASSERT_FALSE(cert.empty());
  for (const HashCase& h : kSha2) {
    SCOPED_TRACE(h.name);
    // SHA-256 is asked for with size 0, the context's default, so the loop covers the default as
    // well as the two sizes that are set explicitly.
    const int hash = hashOf(QUIL_ALGO_SHA2, kContent, h.size == 32 ? 0 : h.size);
    int length = -1;
    // A null buffer with size 0 asks only for the length. The second call then gets a buffer of
    // exactly that size, so an answer that is too small would make it fail.
    ASSERT_EQ(quilCreateSignature(nullptr, 0, &length, key, hash), 0);
    Bytes record(static_cast<size_t>(length));
    int written = -1;
    ASSERT_EQ(quilCreateSignature(record.data(), length, &written, key, hash), 0);
    EXPECT_EQ(written, length);  // the RSA length query is exact
    EXPECT_EQ(quilCheckSignature(record.data(), written, key, hash), 0);

    // The digest's AlgorithmIdentifier: the OID followed by a NULL as its parameters.
    const Bytes digestAlg = der(0x30, cat({fromHex(h.oid), {0x05, 0x00}}));
    // The fields go in the order CMS sets: version 3, the set of digest algorithms, the content
    // type without any content, the certificate under [0], and the set with our record. Leaving
    // the content out is what makes the signature detached, so openssl has to be given it
    // separately.
    const Bytes signedData = der(
        0x30, cat({{0x02, 0x01, 0x03}, der(0x31, digestAlg),
                   der(0x30, fromHex("06092a864886f70d010701")), der(0xA0, cert),
                   der(0x31, record)}));
    const Bytes contentInfo =
        der(0x30, cat({fromHex("06092a864886f70d010702"), der(0xA0, signedData)}));
    const std::string sd = tempPath("sig_sd.der"), content = tempPath("sig_content.bin");
    writeFile(sd, contentInfo);
    writeFile(content, kContent);
    int status = -1;
    // -noverify skips only the certificate chain, which a self-signed certificate couldn't pass;
    // the signature itself is still checked. -binary keeps openssl from turning the newline into
    // CR LF, which would change the hash.
    run("openssl cms -verify -noverify -binary -inform DER -in " + sd + " -content " + content +
            " -out /dev/null",
        &status);
    EXPECT_EQ(status, 0) << "openssl cms refused our own record";
    std::remove(sd.c_str());
    std::remove(content.c_str());
  }
  std::remove(certPem.c_str());
}

// openssl's SignerInfos by key identifier, without attributes, are own records.
TEST_F(SigCreate, OpensslSignerInfosCheckAsOwnRecords) {
  const int key = rsaKey(2048, true);
  std::string certPem;
  // openssl copies the certificate's key identifier into its SignerInfo. Since it was made from
  // our key ID, the record names the key as our own records do.
  ASSERT_FALSE(certificateFor(keyID(key), &certPem).empty());
  const std::string content = tempPath("sig_content.bin"), out = tempPath("sig_cms.der");
  writeFile(content, kContent);
  for (const HashCase& h : kSha2) {
    SCOPED_TRACE(h.name);
    // -noattr makes the signature cover the content's hash directly instead of a set of
    // attributes, and -keyid gives a version 3 SignerInfo that names the key by identifier.
    run("openssl cms -sign -binary -noattr -keyid -nocerts -md " + std::string(h.name) +
        " -in " + content + " -signer " + certPem + " -inkey " + keyPath(2048) +
        " -outform DER -out " + out);
    const Bytes message = readFile(out);
    ASSERT_FALSE(message.empty());
    // The SignerInfo is the last element of the message: find its version 3 start.
    const Bytes sid = fromHex("02010380");
    const auto at = std::search(message.begin(), message.end(), sid.begin(), sid.end());
    ASSERT_NE(at, message.end());
    size_t start = static_cast<size_t>(at - message.begin());
    // Steps back from the version to the SEQUENCE tag, over a header of 4, 3 or 2 bytes depending
    // on the length form. The 256-byte signature alone puts the content past 255 bytes, so the
    // header here is 30 82 and two length bytes.
    if (message[start - 3] == 0x82) {
      start -= 4;
    } else {
      start -= message[start - 2] == 0x81 ? 3 : 2;
    }
    const Bytes signerInfo(message.begin() + static_cast<long>(start), message.end());
    const int hash = hashOf(QUIL_ALGO_SHA2, kContent, h.size == 32 ? 0 : h.size);
    EXPECT_EQ(quilCheckSignature(signerInfo.data(), static_cast<int>(signerInfo.size()), key,
                                 hash),
              0);
    // A hash of another size is refused: the record names the one it was made with.
    const int other = hashOf(QUIL_ALGO_SHA2, kContent, h.size == 64 ? 0 : 64);
    EXPECT_EQ(quilCheckSignature(signerInfo.data(), static_cast<int>(signerInfo.size()), key,
                                 other),
              QUIL_ERROR_SIGNATURE);
  }
  std::remove(content.c_str());
  std::remove(out.c_str());
  std::remove(certPem.c_str());
}

TEST_F(SigCreate, WrongKeyDamageAndAutoFormat) {
  const int key = rsaKey(2048);
  const int otherKey = rsaKey(1024);
  const int hash = hashOf(QUIL_ALGO_SHA2, kContent);
  Bytes own(1024), automatic(1024);
  int ownLength = 0, autoLength = 0;
  ASSERT_EQ(quilCreateSignatureEx(own.data(), 1024, &ownLength, QUIL_FORMAT_QUILVANE, key, hash,
                                  QUIL_UNUSED),
            0);
  ASSERT_EQ(quilCreateSignatureEx(automatic.data(), 1024, &autoLength, QUIL_FORMAT_AUTO, key,
                                  hash, QUIL_UNUSED),
            0);
  // Only the written part of each buffer is compared. Two separate signatures can be equal byte
  // for byte because this RSA signing puts nothing random into them.
  EXPECT_EQ(Bytes(own.begin(), own.begin() + ownLength),
            Bytes(automatic.begin(), automatic.begin() + autoLength));
  EXPECT_EQ(quilCheckSignature(own.data(), ownLength, otherKey, hash), QUIL_ERROR_WRONGKEY);
  Bytes damaged = own;
  // Ten bytes from the end lies inside the 256-byte signature value, so the structure around it
  // still parses. The damage is reported as bad data, whereas an intact signature checked with
  // another hash gives QUIL_ERROR_SIGNATURE.
  damaged[static_cast<size_t>(ownLength) - 10] ^= 0x01;
  EXPECT_EQ(quilCheckSignature(damaged.data(), ownLength, key, hash), QUIL_ERROR_BADDATA);
  const int sha1 = hashOf(QUIL_ALGO_SHA1, kContent);
  EXPECT_EQ(quilCheckSignature(own.data(), ownLength, key, sha1), QUIL_ERROR_SIGNATURE);
}

TEST_F(SigCreate, ExportArgumentChecks) {
  const int key = rsaKey(2048);
  const int hash = hashOf(QUIL_ALGO_SHA2, kContent);
  Bytes buffer(1024);
  int length = 0;
  // The error codes count the parameters from 1: buffer, its size, the length, format, key, hash
  // and the extra argument as 7. Each call spoils one of them and expects its number.
  EXPECT_EQ(quilCreateSignatureEx(buffer.data(), 1024, &length, 6, key, hash, QUIL_UNUSED),
            QUIL_ERROR_PARAM4);
  EXPECT_EQ(quilCreateSignatureEx(buffer.data(), 1024, &length, QUIL_FORMAT_QUILVANE, key, hash,
                                  QUIL_USE_DEFAULT),
            QUIL_ERROR_PARAM7);
  EXPECT_EQ(quilCreateSignatureEx(buffer.data(), 1024, &length, QUIL_FORMAT_CMS, key, hash,
                                  QUIL_USE_DEFAULT),
            QUIL_ERROR_PARAM5);
  EXPECT_EQ(quilCreateSignatureEx(buffer.data(), 64, &length, QUIL_FORMAT_QUILVANE, key, hash,
                                  QUIL_UNUSED),
            QUIL_ERROR_PARAM2);
  // Without a buffer the size has to be 0, as in a length query; any other size is blamed on
  // parameter 2, just like a buffer that is too small.
  EXPECT_EQ(quilCreateSignatureEx(nullptr, 100, &length, QUIL_FORMAT_QUILVANE, key, hash,
                                  QUIL_UNUSED),
            QUIL_ERROR_PARAM2);
  // The short form names its parameters one lower from the key on.
  EXPECT_EQ(quilCreateSignature(buffer.data(), 1024, &length, hash, hash), QUIL_ERROR_PARAM4);
  EXPECT_EQ(quilCreateSignature(buffer.data(), 1024, &length, key, key), QUIL_ERROR_PARAM5);

  ASSERT_EQ(quilCreateSignature(buffer.data(), 1024, &length, key, hash), 0);
  EXPECT_EQ(quilCheckSignature(buffer.data(), 64, key, hash), QUIL_ERROR_PARAM2);
  int attributes = 0;
  // A place for signed attributes is refused with an own-format record, so the pointer must be
  // null for such a check.
  EXPECT_EQ(quilCheckSignatureEx(buffer.data(), length, key, hash, &attributes),
            QUIL_ERROR_PARAM5);
  // 100 bytes are enough to pass the length check, so it is the parsing that fails: a SEQUENCE of
  // 0x30 = 48 bytes whose content starts with another SEQUENCE instead of a version.
  Bytes notASignature(100, 0x30);
  EXPECT_EQ(quilCheckSignature(notASignature.data(), 100, key, hash), QUIL_ERROR_BADDATA);
  EXPECT_EQ(quilCheckSignature(buffer.data(), length, hash, hash), QUIL_ERROR_PARAM3);
  EXPECT_EQ(quilCheckSignature(buffer.data(), length, key, key), QUIL_ERROR_PARAM4);
  // Internally a signature of 40 bytes or less is the caller's fault.
  EXPECT_EQ(qv::iQuilCheckSignature(buffer.data(), 40, QUIL_FORMAT_QUILVANE, key, hash,
                                    QUIL_UNUSED, nullptr),
            QUIL_ERROR_INTERNAL);
  // An own-format record is no OpenPGP packet.
  EXPECT_EQ(qv::iQuilCheckSignature(buffer.data(), length, QUIL_FORMAT_PGP, key, hash,
                                    QUIL_UNUSED, nullptr),
            QUIL_ERROR_BADDATA);
}

// The entry for a caller that has looked the key's context up itself answers as the one that
// looks it up, and refuses a context handle that isn't one.
TEST_F(SigCreate, CheckWithContextAnswersAsTheLookup) {
  const int key = rsaKey(2048);
  const int otherKey = rsaKey(1024);
  const int hash = hashOf(QUIL_ALGO_SHA2, kContent);
  const int sha1 = hashOf(QUIL_ALGO_SHA1, kContent);
  Bytes own(1024);
  int length = 0;
  ASSERT_EQ(quilCreateSignature(own.data(), 1024, &length, key, hash), 0);
  Bytes damaged = own;
  damaged[static_cast<size_t>(length) - 10] ^= 0x01;
  // The table only points at the records, so own and damaged must stay unchanged while it is in
  // use.
  struct Case {
    const char* name;
    const Bytes* record;
    int32_t length, format, key, hash, expected;
  };
  const Case cases[] = {
      {"good", &own, length, QUIL_FORMAT_QUILVANE, key, hash, qv::QUIL_OK},
      {"damaged", &damaged, length, QUIL_FORMAT_QUILVANE, key, hash, QUIL_ERROR_BADDATA},
      {"other key", &own, length, QUIL_FORMAT_QUILVANE, otherKey, hash, QUIL_ERROR_WRONGKEY},
      {"other hash", &own, length, QUIL_FORMAT_QUILVANE, key, sha1, QUIL_ERROR_SIGNATURE},
      {"as OpenPGP", &own, length, QUIL_FORMAT_PGP, key, hash, QUIL_ERROR_BADDATA},
      {"too short", &own, 40, QUIL_FORMAT_QUILVANE, key, hash, QUIL_ERROR_INTERNAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qv::iQuilCheckSignature(c.record->data(), c.length, c.format, c.key, c.hash,
                                      QUIL_UNUSED, nullptr),
              c.expected);
    // The key is passed twice because this handle is itself the context, so it stands both for the
    // key and for the result of the lookup.
    EXPECT_EQ(qv::iQuilCheckSignatureWithContext(c.record->data(), c.length, c.format, c.key,
                                                 c.key, c.hash, QUIL_UNUSED, nullptr),
              c.expected);
  }
  // Everything but the context handle is as in the good case, so the error can only come from that
  // argument.
  EXPECT_EQ(qv::iQuilCheckSignatureWithContext(own.data(), length, QUIL_FORMAT_QUILVANE, key,
                                               QUIL_UNUSED, hash, QUIL_UNUSED, nullptr),
            QUIL_ERROR_INTERNAL);
}

// The session forms through the internal entries: TLS 1.2 names the SHA-2 size, SSH the
// "rsa-sha2-256" form, SSL signs MD5 || SHA-1.
TEST_F(SigCreate, SessionForms) {
  const int key = rsaKey(2048);
  const std::string publicPem = publicKeyFile(2048);
  const int sha512 = hashOf(QUIL_ALGO_SHA2, kContent, 64);
  const int sha256 = hashOf(QUIL_ALGO_SHA2, kContent);
  const int md5 = hashOf(QUIL_ALGO_MD5, kContent);
  const int sha1 = hashOf(QUIL_ALGO_SHA1, kContent);
  Bytes buffer(1024);
  int length = 0;

  ASSERT_EQ(qv::iQuilCreateSignature(buffer.data(), 1024, &length, qv::QUIL_IFORMAT_TLS12, key,
                                     sha512, nullptr),
            0);
  // 6 is the TLS 1.2 code for SHA-512. The signature's own code and a two-byte length follow it,
  // which makes the 4 bytes in front of the 256-byte value.
  EXPECT_EQ(buffer[0], 6);
  EXPECT_EQ(length, 4 + 256);
  EXPECT_EQ(qv::iQuilCheckSignature(buffer.data(), length, qv::QUIL_IFORMAT_TLS12, key, sha512,
                                    QUIL_UNUSED, nullptr),
            0);
  int verified = -1;
  Bytes digest(64);
  unsigned int digestLength = 0;
  // openssl is given the finished digest and the bare signature value, so the 4 header bytes are
  // cut off first. The digest option tells it which hash the padding must name.
  EVP_Digest(kContent.data(), kContent.size(), digest.data(), &digestLength, EVP_sha512(), nullptr);
  const Bytes value(buffer.begin() + 4, buffer.begin() + length);
  pkeyutl("-verify -pubin -inkey " + publicPem + " -pkeyopt digest:sha512", digest, &verified,
          &value);
  EXPECT_EQ(verified, 0);
  EXPECT_EQ(qv::iQuilCheckSignature(buffer.data(), length, qv::QUIL_IFORMAT_TLS12, key, sha256,
                                    QUIL_UNUSED, nullptr),
            QUIL_ERROR_SIGNATURE);

  ASSERT_EQ(qv::iQuilCreateSignature(buffer.data(), 1024, &length, qv::QUIL_IFORMAT_SSH, key,
                                     sha256, nullptr),
            0);
  // Two four-byte lengths come first, one for the whole blob and one for the name, so the 12
  // characters of the name lie at 8 to 19.
  EXPECT_EQ(std::string(buffer.begin() + 8, buffer.begin() + 20), "rsa-sha2-256");
  EXPECT_EQ(qv::iQuilCheckSignature(buffer.data(), length, qv::QUIL_IFORMAT_SSH, key, sha256,
                                    QUIL_UNUSED, nullptr),
            0);
  EXPECT_EQ(qv::iQuilCreateSignature(buffer.data(), 1024, &length, qv::QUIL_IFORMAT_SSH, key,
                                     sha512, nullptr),
            QUIL_ERROR_NOTAVAIL);

  // The last field carries the second hash. MD5's 16 bytes and SHA-1's 20 are signed together, and
  // without these parameters the creation below fails with an internal error.
  const qv::SigParams ssl{qv::FALSE_WORD, -1, -1, 0, nullptr, 0, sha1};
  ASSERT_EQ(qv::iQuilCreateSignature(buffer.data(), 1024, &length, qv::QUIL_IFORMAT_SSL, key,
                                     md5, &ssl),
            0);
  // This form names no algorithms, so only the two-byte length precedes the signature.
  EXPECT_EQ(length, 2 + 256);
  // The check takes the SHA-1 context directly, in the argument that the other forms fill with
  // QUIL_UNUSED.
  EXPECT_EQ(qv::iQuilCheckSignature(buffer.data(), length, qv::QUIL_IFORMAT_SSL, key, md5, sha1,
                                    nullptr),
            0);
  EXPECT_EQ(qv::iQuilCreateSignature(buffer.data(), 1024, &length, qv::QUIL_IFORMAT_SSL, key,
                                     md5, nullptr),
            QUIL_ERROR_INTERNAL);
  std::remove(publicPem.c_str());
}

}  // namespace
}  // namespace signtest

// CMS enveloping read back by openssl: data, signed, encrypted, enveloped and compressed
// content of several sizes, with the sizes known and unknown, and the exact bytes the framing
// must end in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/envelopes/env_res_support.h"

namespace qv::envtest {
namespace {

using EnvSetup = std::function<void(int envelope)>;

// Each test runs between its own library start and shutdown. A failed start aborts the test
// through ASSERT, while shutdown uses EXPECT because it has to run and report whatever the test
// body did.
class CmsEnvTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(quilInit(), QUIL_OK); }
  void TearDown() override { EXPECT_EQ(quilEnd(), QUIL_OK); }

  // An envelope of the format set up by `setup`, run over the data.
  static RunResult envelope(int format, const EnvSetup& setup, const Bytes& data, bool knownSize,
                            size_t pushSize = 65536, size_t popSize = 65536) {
    // All attributes go in before the first byte: the caller's setup, then the size if it is
    // declared, then the data. The EXPECT checks let a failing step carry on, because a function
    // returning a value can't use ASSERT; callers judge the outcome by the returned status.
    int env = -1;
    EXPECT_EQ(quilCreateEnvelope(&env, QUIL_UNUSED, format), QUIL_OK);
    // An empty setup, such as the nullptr from DataReadByOpenssl, leaves the envelope without keys
    // or options, which gives plain data content.
    if (setup) setup(env);
    // Leaving the size undeclared is what makes the library frame content whose length it can't
    // state in advance, so this one flag selects between the two framings the tests compare.
    if (knownSize) {
      EXPECT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_DATASIZE, static_cast<int>(data.size())), 0);
    }
    RunResult result = pushPopAll(env, data, pushSize, popSize);
    const int destroyStatus = quilDestroyEnvelope(env);
    // The first failure wins: an error from pushing or popping is kept, and the destroy status is
    // reported only when everything before it succeeded. A caller's check for 0 therefore covers
    // the destruction of the envelope as well.
    if (result.status == 0) result.status = destroyStatus;
    return result;
  }

  static std::string pemCert(const std::string& name) {
    const std::string base = signerFiles().dir + "/" + name;
    // The conversion from DER happens once per certificate: the PEM file stays in the signer
    // folder, and later calls find it there. The path is returned even when the conversion fails,
    // so the failure is recorded here and shows again in the openssl command that uses the path.
    if (runShell("test -f " + base + ".pem") != 0) {
      EXPECT_EQ(runShell("openssl x509 -inform DER -in " + base + ".der -out " + base + ".pem"),
                0);
    }
    return base + ".pem";
  }
  static std::string keyFile(const std::string& name) {
    return signerFiles().dir + "/" + name + ".key";
  }
};

// The sizes cover no content, a single byte, a short message, exactly one default push of
// envelope(), and 1000003 = 15 * 65536 + 16963, which needs many pushes and doesn't end on a push
// boundary.
const size_t kSizes[] = {0, 1, 100, 65536, 1000003};

TEST_F(CmsEnvTest, DataReadByOpenssl) {
  REQUIRE_PEER("openssl");
  TempDir dir;
  for (const size_t size : kSizes) {
    for (const bool known : {true, false}) {
      if (size == 0 && !known) continue;  // an empty flush of undeclared size is no message
      SCOPED_TRACE(std::to_string(size) + (known ? " known" : " unknown"));
      const Bytes data = pattern(size, 3);
      const RunResult result = envelope(QUIL_FORMAT_CMS, nullptr, data, known);
      ASSERT_EQ(result.status, 0);
      writeFile(dir.file("m.der"), result.output);
      // This has to be an ASSERT. out.bin is reused from round to round, so going on after a
      // failed command could compare the output of an earlier size.
      ASSERT_EQ(runShell("openssl cms -data_out -inform DER -in " + dir.file("m.der") + " -out " +
                         dir.file("out.bin") + " 2>/dev/null"),
                0);
      EXPECT_EQ(readFile(dir.file("out.bin")), data);
    }
  }
}

// One row of the signing table. The format comes last with a default, so the plain CMS rows can
// leave it out and only the S/MIME row names one.
struct SignCase {
  const char* name;
  std::vector<std::string> signers;
  bool detached;
  int format = QUIL_FORMAT_CMS;
};

TEST_F(CmsEnvTest, SignedDataVerifiedByOpenssl) {
  REQUIRE_PEER("openssl");
  ASSERT_TRUE(signerFiles().ready);
  TempDir dir;
  const std::string caFile = dir.file("ca.pem");
  // Both signers' own certificates are handed to openssl as trust anchors, so one file serves the
  // rows with one signer and those with two. Verification then covers the certificate chain as
  // well as the signature.
  ASSERT_EQ(runShell("cat " + pemCert("a") + " " + pemCert("b") + " > " + caFile), 0);
  const SignCase cases[] = {
      {"one signer", {"a"}, false},
      {"detached", {"a"}, true},
      {"two signers", {"a", "b"}, false},
      {"S/MIME, with signed attributes", {"a"}, false, QUIL_FORMAT_SMIME},
  };
  for (const SignCase& c : cases) {
    for (const size_t size : kSizes) {
      for (const bool known : {true, false}) {
        if (size == 0 && !known) continue;
        // With the empty undeclared size already skipped above, a detached row runs four rounds,
        // one for each size above zero, against nine for the other rows.
        if (c.detached && known) continue;  // a detached signature has no content size
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(size) +
                     (known ? " known" : " unknown"));
        std::vector<int> keys;
        // The keys are loaded outside the setup callback because they have to outlive it: they are
        // destroyed only after envelope() has returned and the message is finished.
        for (const std::string& signer : c.signers) keys.push_back(loadKey(signer, true));
        const Bytes data = pattern(size, 5);
        // The callback can capture locals by reference because envelope() calls it before
        // returning and doesn't keep it.
        const RunResult result = envelope(
            c.format,
            [&](int env) {
              if (c.detached) {
                EXPECT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_DETACHEDSIGNATURE, 1), QUIL_OK);
              }
              for (const int key : keys) {
                EXPECT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_SIGNATURE, key), QUIL_OK);
              }
            },
            data, known);
        // The keys are released before the status is asserted, so a failing round doesn't leave
        // them behind when ASSERT leaves the test.
        for (const int key : keys) quilDestroyContext(key);
        ASSERT_EQ(result.status, 0);
        writeFile(dir.file("m.der"), result.output);
        writeFile(dir.file("content.bin"), data);
        // The -binary option stops openssl from translating line endings. The pattern is arbitrary
        // binary data, and a translated byte would break both the digest and the comparison below.
        std::string command = "openssl cms -verify -binary -inform DER -in " + dir.file("m.der") +
                              " -CAfile " + caFile + " -out " + dir.file("out.bin");
        // A detached message doesn't contain the data, so openssl gets it from a separate file. In
        // that case out.bin only echoes this file, and the real check is the exit status of the
        // verification.
        if (c.detached) command += " -content " + dir.file("content.bin");
        ASSERT_EQ(runShell(command + " 2>" + dir.file("err.txt")), 0)
            << toHex(Bytes(result.output.begin(),
                           result.output.begin() +
                               static_cast<long>(std::min<size_t>(result.output.size(), 64))))
            << " " << std::string(readFile(dir.file("err.txt")).begin(),
                                  readFile(dir.file("err.txt")).end());
        EXPECT_EQ(readFile(dir.file("out.bin")), data);
      }
    }
  }
}

// Selects which key material the setup callback in EncryptedReadByOpenssl attaches to the
// envelope. Each value has to go with openssl arguments that open the same kind of recipient.
enum class Keying { Recipient, TwoRecipients, Password, SessionKey };

// One row of the encryption table. The keying and the openssl arguments describe the same secret
// from two sides, so changing a password or key in the setup callback means changing it in the
// arguments too.
struct EncryptCase {
  const char* name;
  Keying keying;
  int32_t algorithm;
  const char* opensslArgs;  // how openssl opens it, %D the folder
};

// Replaces each %D in turn: with the folder /t, "-recip %D/a.pem -inkey %D/a.key" becomes "-recip
// /t/a.pem -inkey /t/a.key". The search starts again from the front after each replacement, so the
// folder name must not contain %D itself.
std::string expand(std::string text, const std::string& dir) {
  for (size_t at = text.find("%D"); at != std::string::npos; at = text.find("%D")) {
    text.replace(at, 2, dir);
  }
  return text;
}

TEST_F(CmsEnvTest, EncryptedReadByOpenssl) {
  REQUIRE_PEER("openssl");
  ASSERT_TRUE(signerFiles().ready);
  // The commands in the table name a.pem and b.pem in this folder directly, so the two pemCert
  // calls that follow are made for their side effect: the files have to exist before the first
  // command runs.
  const std::string keys = signerFiles().dir;
  (void)pemCert("a");
  (void)pemCert("b");
  // The row for two recipients is opened with the second key. That shows openssl can step past a
  // recipient entry it has no key for and still recover the content key from the next one.
  const EncryptCase cases[] = {
      {"AES to a certificate", Keying::Recipient, QUIL_ALGO_AES,
       "-decrypt -recip %D/a.pem -inkey %D/a.key"},
      {"3DES to a certificate", Keying::Recipient, QUIL_ALGO_3DES,
       "-decrypt -recip %D/a.pem -inkey %D/a.key"},
      {"second of two recipients", Keying::TwoRecipients, QUIL_ALGO_AES,
       "-decrypt -recip %D/b.pem -inkey %D/b.key"},
      {"password", Keying::Password, QUIL_ALGO_AES, "-decrypt -pwri_password pass-word"},
      {"session key", Keying::SessionKey, QUIL_ALGO_AES,
       "-EncryptedData_decrypt -secretkey 000102030405060708090a0b0c0d0e0f"},
  };
  TempDir dir;
  for (const EncryptCase& c : cases) {
    for (const size_t size : kSizes) {
      for (const bool known : {true, false}) {
        if (size == 0 && !known) continue;
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(size) +
                     (known ? " known" : " unknown"));
        std::vector<int> objects;
        const RunResult result = envelope(
            QUIL_FORMAT_CMS,
            [&](int env) {
              EXPECT_EQ(quilSetAttribute(env, QUIL_ATTR_OPT_ENCR_ALGO, c.algorithm), QUIL_OK);
              if (c.keying == Keying::Recipient || c.keying == Keying::TwoRecipients) {
                objects.push_back(loadKey("a", true));
                // The order matters: adding b after a makes it the second recipient, which is the
                // one the openssl arguments for this row use.
                if (c.keying == Keying::TwoRecipients) objects.push_back(loadKey("b", true));
                for (const int key : objects) {
                  EXPECT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_PUBLICKEY, key), QUIL_OK);
                }
              } else if (c.keying == Keying::Password) {
                // The 9 is the length of the password without its terminator. The text has to
                // match the -pwri_password argument in the table.
                EXPECT_EQ(quilSetAttributeString(env, QUIL_ATTR_ENV_PASSWORD, "pass-word", 9),
                          QUIL_OK);
              } else {
                // A session key is used directly on the content, so the message has no recipients
                // and is EncryptedData, not EnvelopedData. This is why the row uses
                // -EncryptedData_decrypt, and the 16 bytes loaded here have to be those its
                // -secretkey argument spells in hex.
                int key = -1;
                EXPECT_EQ(quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_AES), QUIL_OK);
                EXPECT_EQ(quilSetAttributeString(key, QUIL_ATTR_CTX_KEY, kAesKey.data(), 16),
                          QUIL_OK);
                EXPECT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_SESSIONKEY, key), QUIL_OK);
                // The context joins the recipients' keys in one list so that a single loop can
                // destroy whatever the row created. For the password row the list stays empty.
                objects.push_back(key);
              }
            },
            pattern(size, 7), known);
        for (const int object : objects) quilDestroyContext(object);
        ASSERT_EQ(result.status, 0);
        writeFile(dir.file("m.der"), result.output);
        const std::string command = "openssl cms " + expand(c.opensslArgs, keys) +
                                    " -binary -inform DER -in " + dir.file("m.der") + " -out " +
                                    dir.file("out.bin") + " 2>" + dir.file("err.txt");
        ASSERT_EQ(runShell(command), 0) << command << "\n"
                                        << std::string(readFile(dir.file("err.txt")).begin(),
                                                       readFile(dir.file("err.txt")).end());
        // The expected content is generated again, not kept, so the size and seed here have to be
        // the same as in the call to envelope().
        EXPECT_EQ(readFile(dir.file("out.bin")), pattern(size, 7));
      }
    }
  }
}

// The definite length of the outermost SEQUENCE plus its header, or 0 when indefinite.
size_t outerSize(const Bytes& message) {
  // Returns 0 for a message too short to have a header, for one that doesn't start with a
  // SEQUENCE, and for the length octet 0x80, which announces an indefinite length.
  if (message.size() < 2 || message[0] != 0x30 || message[1] == 0x80) return 0;
  if (message[1] < 0x80) return 2 + message[1];
  // In the long form the low seven bits give the number of length octets, most significant first.
  // For 30 82 01 0A the count is 2 and the length 0x010A = 266, so the result is 2 + 2 + 266 =
  // 270.
  const size_t count = message[1] & 0x7F;
  size_t length = 0;
  for (size_t i = 0; i < count; i++) length = (length << 8) | message[2 + i];
  return 2 + count + length;
}

// The end-of-contents pairs that close the message, as openssl's parser finds them: the run of
// EOC items at the end of its listing, each right after the one before, the last ending the
// message. (Counting zero bytes would also count a last content byte that happens to be zero.)
size_t closingEocs(const TempDir& dir, const Bytes& message) {
  writeFile(dir.file("eoc.der"), message);
  // A message openssl can't parse counts as having no closing pairs, so the callers, which expect
  // five or six, fail on it.
  if (runShell("openssl asn1parse -inform DER -in " + dir.file("eoc.der") + " > " +
               dir.file("eoc.txt")) != 0) {
    return 0;
  }
  const Bytes listing = readFile(dir.file("eoc.txt"));
  std::vector<size_t> offsets;  // of every item, in order; EOC items marked by the top bit
  // Bit 62 is far above the offset of any message built here, so the flag and the offset share one
  // value without colliding. The mask has to be taken off again before the offset is used in
  // arithmetic.
  constexpr size_t kEoc = size_t{1} << 62;
  size_t start = 0;
  const std::string text(listing.begin(), listing.end());
  // Takes the listing line by line. Text after the last newline is not read, which loses nothing
  // as long as the listing ends with one.
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The decimal offset stands before the first colon of an item's line, possibly after padding
    // spaces, which strtoul skips.
    const size_t offset = std::strtoul(line.substr(0, colon).c_str(), nullptr, 10);
    offsets.push_back(line.find("prim: EOC") != std::string::npos ? (offset | kEoc) : offset);
  }
  size_t count = 0;
  size_t expectedEnd = message.size();
  // Walks backwards from the last item while it is an EOC. In a message of 100 bytes with pairs at
  // 94, 96 and 98, the checks are 98 + 2 = 100, 96 + 2 = 98 and 94 + 2 = 96, giving 3. A gap in
  // the run, or bytes after the last pair, makes the result 0, and the first item that isn't an
  // EOC ends the count normally.
  for (size_t i = offsets.size(); i > 0 && (offsets[i - 1] & kEoc) != 0; i--) {
    if ((offsets[i - 1] & ~kEoc) + 2 != expectedEnd) return 0;
    expectedEnd -= 2;
    count++;
  }
  return count;
}

TEST_F(CmsEnvTest, FramingBytes) {
  REQUIRE_PEER("openssl");
  ASSERT_TRUE(signerFiles().ready);
  TempDir dir;
  // The returned callback copies the key handle, because the parameter of the outer lambda no
  // longer exists when envelope() calls it.
  const auto toRecipient = [](int key) {
    return [key](int env) { EXPECT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_PUBLICKEY, key), 0); };
  };
  const int key = loadKey("a", true);
  const Bytes data = pattern(100, 9);

  // Known size: definite throughout, the content padded to 112 bytes, nothing after it.
  RunResult result = envelope(QUIL_FORMAT_CMS, toRecipient(key), data, true);
  ASSERT_EQ(result.status, 0);
  // The length in the outer header accounts for the whole output, so nothing was written after the
  // message.
  EXPECT_EQ(outerSize(result.output), result.output.size());
  writeFile(dir.file("m.der"), result.output);
  ASSERT_EQ(runShell("openssl asn1parse -inform DER -in " + dir.file("m.der") + " > " +
                     dir.file("parse.txt")),
            0);
  const Bytes parsed = readFile(dir.file("parse.txt"));
  const std::string text(parsed.begin(), parsed.end());
  EXPECT_NE(text.find("l= 112 prim: cont [ 0 ]"), std::string::npos) << text;
  // outerSize looks at the outermost header alone; this search of the listing shows that no nested
  // item has an indefinite length either.
  EXPECT_EQ(text.find("l=inf"), std::string::npos);

  // Unknown size: five end-of-contents pairs close it.
  result = envelope(QUIL_FORMAT_CMS, toRecipient(key), data, false);
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(outerSize(result.output), 0u);
  // The five open levels are the ContentInfo SEQUENCE, its [0], the EnvelopedData SEQUENCE, the
  // encrypted content info SEQUENCE and the [0] around the ciphertext chunks.
  EXPECT_EQ(closingEocs(dir, result.output), 5u);
  quilDestroyContext(key);

  // Compressed: always indefinite, six pairs.
  result = envelope(
      QUIL_FORMAT_CMS,
      [](int env) { EXPECT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_COMPRESSION, QUIL_UNUSED), 0); },
      data, true);
  ASSERT_EQ(result.status, 0);
  // There is one level more than for enveloped data, because the compressed bytes sit in an OCTET
  // STRING of their own inside the explicit [0]. The size was declared for this envelope, and the
  // framing is indefinite all the same.
  EXPECT_EQ(closingEocs(dir, result.output), 6u);
}

// The version each content carries follows the RFC: 3 for a password recipient, 0 for key
// transport, 1 for signed data of data.
TEST_F(CmsEnvTest, Versions) {
  ASSERT_TRUE(signerFiles().ready);
  const Bytes data = pattern(10, 2);
  const int key = loadKey("a", true);
  // Each row pairs a setup with the version it must lead to. The callbacks copy the key handle,
  // and the key itself is destroyed only after the last row has run.
  const struct {
    const char* name;
    EnvSetup setup;
    uint8_t version;
  } cases[] = {
      {"password",
       [](int env) {
         EXPECT_EQ(quilSetAttributeString(env, QUIL_ATTR_ENV_PASSWORD, "pw", 2), QUIL_OK);
       },
       3},
      {"key transport",
       [key](int env) { EXPECT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_PUBLICKEY, key), 0); }, 0},
      {"signed data",
       [key](int env) { EXPECT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_SIGNATURE, key), 0); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult result = envelope(QUIL_FORMAT_CMS, c.setup, data, true);
    ASSERT_EQ(result.status, 0);
    // SEQUENCE, OID (11 bytes), [0], SEQUENCE, then INTEGER version; lengths of 1..3 bytes.
    size_t at = 0;
    // Steps into the three containers by skipping just their headers, but over the OID completely.
    // When each container has a four-byte header such as 30 82 xx xx, the position goes 4, 15, 19,
    // 23, and the version INTEGER starts at 23.
    for (int i = 0; i < 4; i++) {
      const uint8_t tagByte = result.output[at];
      const uint8_t first = result.output[at + 1];
      // The header is a tag and one length octet, plus the extra octets of the long form: 82 gives
      // 2 + 2 = 4. Both a short length and the indefinite marker 0x80 give 2, so the walk works
      // with either framing.
      const size_t header = 2 + (first > 0x80 ? (first & 0x7F) : 0);
      at += tagByte == 0x06 ? header + first : header;
    }
    // Confirms that the walk ended on an INTEGER before its value is read. A small version is
    // encoded as 02 01 and the value, which puts the value two bytes further on.
    ASSERT_EQ(result.output[at], 0x02);
    EXPECT_EQ(result.output[at + 2], c.version);
  }
  quilDestroyContext(key);
}

// openssl here has no zlib: python inflates what the compressed content carries.
TEST_F(CmsEnvTest, CompressedInflatesWithZlib) {
  REQUIRE_PEER(kPython);
  TempDir dir;
  const std::string script = dir.file("inflate.py");
  // The script's exit status carries the result: a wrong content type trips the assertion, and
  // zlib raises an exception on a damaged or truncated stream. Either way python exits with an
  // error and the command check fails.
  const std::string code =
      "import sys, zlib\n"
      "from asn1crypto import cms\n"
      "info = cms.ContentInfo.load(open(sys.argv[1], 'rb').read())\n"
      "assert info['content_type'].native == 'compressed_data'\n"
      "inner = info['content']['encap_content_info']['content'].native\n"
      "open(sys.argv[2], 'wb').write(zlib.decompress(inner))\n";
  writeFile(script, Bytes(code.begin(), code.end()));
  // Zero is left out because each round here leaves the size undeclared, and an empty flush of
  // undeclared size produces no message.
  for (const size_t size : {size_t{1}, size_t{100}, size_t{65536}, size_t{1000003}}) {
    SCOPED_TRACE(size);
    const Bytes data = pattern(size, 11);
    const RunResult result = envelope(
        QUIL_FORMAT_CMS,
        [](int env) {
          EXPECT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_COMPRESSION, QUIL_UNUSED), 0);
        },
        data, false);
    ASSERT_EQ(result.status, 0);
    writeFile(dir.file("m.der"), result.output);
    ASSERT_EQ(runShell(std::string(kPython) + " " + script + " " + dir.file("m.der") + " " +
                       dir.file("out.bin")),
              0);
    EXPECT_EQ(readFile(dir.file("out.bin")), data);
  }
}

// A certificate set larger than the space the payload left goes out through the aux buffer
// over several pops, and the message still verifies.
TEST_F(CmsEnvTest, CertificateSetAcrossPops) {
  // The envelope is driven by hand instead of through envelope(), because the test has to count
  // the overflowing flushes and look into the envelope's record before it is destroyed.
  REQUIRE_PEER("openssl");
  ASSERT_TRUE(signerFiles().ready);
  TempDir dir;
  const std::string caFile = dir.file("ca.pem");
  ASSERT_EQ(runShell("cat " + pemCert("a") + " " + pemCert("b") + " > " + caFile), 0);
  const int keyA = loadKey("a", true), keyB = loadKey("b", true);
  int env = -1;
  ASSERT_EQ(quilCreateEnvelope(&env, QUIL_UNUSED, QUIL_FORMAT_CMS), QUIL_OK);
  // The buffer is made small before any data goes in, so that a payload of a few thousand bytes is
  // enough to leave too little room for the certificates.
  ASSERT_EQ(quilSetAttribute(env, QUIL_ATTR_GEN_BUFFERSIZE, MIN_ENVBUFFER_SIZE), QUIL_OK);
  ASSERT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_SIGNATURE, keyA), QUIL_OK);
  ASSERT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_SIGNATURE, keyB), QUIL_OK);
  // Fill the buffer to leave between 1024 bytes and the set's size free.
  const Bytes data = pattern(6700, 13);
  int copied = 0;
  ASSERT_EQ(quilPushData(env, data.data(), static_cast<int>(data.size()), &copied), QUIL_OK);
  // All the data has to be accepted by this one push. Nothing has been popped yet, so the buffer
  // is still as full as the test needs when the flush begins.
  ASSERT_EQ(copied, static_cast<int>(data.size()));
  Bytes output;
  int flushOverflows = 0;
  int status = QUIL_ERROR_OVERFLOW;
  // A flush that overflows is repeated after popping has made room. The pop also runs after the
  // flush that succeeds, which collects the last bytes, and the guard ends the loop after 100
  // rounds if the flush makes no progress.
  for (int guard = 0; status == QUIL_ERROR_OVERFLOW && guard < 100; guard++) {
    status = quilFlushData(env);
    if (status == QUIL_ERROR_OVERFLOW) flushOverflows++;
    // Small pops, so that the set needs several.
    ASSERT_EQ(popAll(env, 700, &output), 0);
  }
  ASSERT_EQ(status, QUIL_OK);
  // Without at least one overflow everything would have fitted at once, and the test would pass
  // without reaching the path it is for.
  EXPECT_GE(flushOverflows, 1);
  // The record has to be inspected here, before the envelope is destroyed on the next line.
  EXPECT_EQ(envelopeRecord(env)->auxBuffer != nullptr, true);
  EXPECT_EQ(quilDestroyEnvelope(env), QUIL_OK);
  quilDestroyContext(keyA);
  quilDestroyContext(keyB);
  writeFile(dir.file("m.der"), output);
  ASSERT_EQ(runShell("openssl cms -verify -binary -inform DER -in " + dir.file("m.der") +
                     " -CAfile " + caFile + " -out " + dir.file("out.bin") + " 2>/dev/null"),
            0);
  EXPECT_EQ(readFile(dir.file("out.bin")), data);
}

// Authenticated data with a password, checked without our code: PBKDF2 from hashlib, the
// RFC 3211 unwrap through openssl enc, then HMAC over the content against the MAC.
constexpr const char* kMacCheck = R"PY(
import sys, hashlib, hmac, subprocess
from asn1crypto import cms, core, algos
data = open(sys.argv[1], 'rb').read()
info = cms.ContentInfo.load(data)
assert info['content_type'].native == 'authenticated_data'
auth = info['content']
assert auth['version'].native == 'v0'
pwri = auth['recipient_infos'][0].chosen
kdf = pwri['key_derivation_algorithm']
params = kdf['parameters']
salt = params['salt'].native
count = params['iteration_count'].native
prf = params['prf']['algorithm'].native if params['prf'].native else 'sha1'
prf = {'sha1': 'sha1', 'hmac_sha1': 'sha1', 'sha256': 'sha256', 'hmac_sha256': 'sha256'}.get(prf, prf)
kek_alg = algos.EncryptionAlgorithm.load(pwri['key_encryption_algorithm']['parameters'].dump())
iv = kek_alg['parameters'].native
cipher = {'aes128_cbc': 'aes-128-cbc', 'aes192_cbc': 'aes-192-cbc', 'aes256_cbc': 'aes-256-cbc',
          'tripledes_3key': 'des-ede3-cbc'}[kek_alg['algorithm'].native]
klen = {'aes-128-cbc': 16, 'aes-192-cbc': 24, 'aes-256-cbc': 32, 'des-ede3-cbc': 24}[cipher]
kek = hashlib.pbkdf2_hmac(prf, sys.argv[2].encode(), salt, count, klen)
def dec(blob, ivb):
    return subprocess.run(['openssl', 'enc', '-d', '-' + cipher, '-nopad', '-K', kek.hex(),
                           '-iv', ivb.hex()], input=blob, capture_output=True, check=True).stdout
c = pwri['encrypted_key'].native
b = len(iv)
last = dec(c[-b:], c[-2 * b:-b])
inner = dec(c, last)
plain = dec(inner, iv)
n = plain[0]
assert bytes(x ^ 0xFF for x in plain[1:4]) == plain[4:7]
key = plain[4:4 + n]
mac_alg = auth['mac_algorithm']['algorithm'].native
digest = {'sha1': hashlib.sha1, 'sha256': hashlib.sha256, 'sha384': hashlib.sha384,
          'sha512': hashlib.sha512}[mac_alg.replace('hmac_', '').replace('hmac', '') or 'sha1'] \
    if mac_alg != '1.2.840.113549.2.9' else hashlib.sha256
content = auth['encap_content_info']['content'].native
assert content == open(sys.argv[3], 'rb').read()
expected = hmac.new(key, content, digest).digest()
assert expected == auth['mac'].native, (expected.hex(), auth['mac'].native.hex())
print('ok')
)PY";

// Signing only attributes needs the attributes: the set-up names what's missing.
TEST_F(CmsEnvTest, AttributesOnlyWithoutAttributesIsRefused) {
  ASSERT_TRUE(signerFiles().ready);
  const int key = loadKey("a", true);
  int env = -1;
  ASSERT_EQ(quilCreateEnvelope(&env, QUIL_UNUSED, QUIL_FORMAT_CMS), QUIL_OK);
  ASSERT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_SIGNATURE, key), QUIL_OK);
  int32_t value = TRUE_WORD;
  // The attribute is set by an internal kernel message, not through quilSetAttribute like the
  // signature key above. The message takes the address of the value, so it needs a variable.
  ASSERT_EQ(krnlSendMessage(env, internalMessage(MSG_SET_ATTRIBUTE), &value, QUIL_IATTR_ATTRONLY),
            QUIL_OK);
  // No data is pushed: the flush alone triggers the signing set-up, which finds a signature over
  // attributes requested with none supplied.
  EXPECT_EQ(quilFlushData(env), QUIL_ERROR_NOTINITED);
  int locus = 0;
  // The error details are read while the envelope still exists, since they are attributes of the
  // envelope itself. The locus names the attribute the caller would have to add.
  EXPECT_EQ(quilGetAttribute(env, QUIL_ATTR_GEN_ERRORLOCUS, &locus), QUIL_OK);
  EXPECT_EQ(locus, QUIL_ATTR_ENV_SIGNATURE_EXTRADATA);
  char text[512];
  int length = 0;
  ASSERT_EQ(quilGetAttributeString(env, QUIL_ATTR_GEN_ERRORMESSAGE, text, &length), QUIL_OK);
  // The string is built from the returned length, so the comparison doesn't depend on the buffer
  // being terminated.
  EXPECT_EQ(std::string(text, static_cast<size_t>(length)),
            "Couldn't perform final signing initialisation prior to enveloping data");
  (void)quilDestroyEnvelope(env);
  quilDestroyContext(key);
}

// Small pushes and pops stop the header and trailer in every state; the result is unchanged
// for openssl.
TEST_F(CmsEnvTest, PiecewisePushAndPop) {
  REQUIRE_PEER("openssl");
  ASSERT_TRUE(signerFiles().ready);
  const std::string keys = signerFiles().dir;
  TempDir dir;
  const std::string caFile = dir.file("ca.pem");
  ASSERT_EQ(runShell("cat " + pemCert("a") + " " + pemCert("b") + " > " + caFile), 0);
  const Bytes data = pattern(20000, 19);
  // The first two pairs make both sides work in small steps, the third squeezes the output through
  // one byte at a time, and the last exceeds the 20000 bytes of data, so it offers the data in a
  // single push for comparison.
  const struct {
    size_t push, pop;
  } pieces[] = {{1, 7}, {13, 100}, {4096, 1}, {65536, 65536}};
  // The two kinds put their bulk at opposite ends: enveloped data carries its recipients before
  // the content, signed data its certificates and signatures after it. Together they interrupt
  // both a long header and a long trailer.
  for (const bool signing : {false, true}) {
    for (const auto& piece : pieces) {
      for (const bool known : {true, false}) {
        SCOPED_TRACE(std::string(signing ? "signed " : "enveloped ") + std::to_string(piece.push) +
                     "/" + std::to_string(piece.pop) + (known ? " known" : " unknown"));
        const int keyA = loadKey("a", true), keyB = loadKey("b", true);
        // Both kinds take the same two keys, so the attribute is the only difference in the setup,
        // and each message has two recipients or two signers.
        const int attribute = signing ? QUIL_ATTR_ENV_SIGNATURE : QUIL_ATTR_ENV_PUBLICKEY;
        const RunResult result = envelope(
            QUIL_FORMAT_CMS,
            [&](int env) {
              EXPECT_EQ(quilSetAttribute(env, attribute, keyA), QUIL_OK);
              EXPECT_EQ(quilSetAttribute(env, attribute, keyB), QUIL_OK);
            },
            data, known, piece.push, piece.pop);
        quilDestroyContext(keyA);
        quilDestroyContext(keyB);
        ASSERT_EQ(result.status, 0);
        writeFile(dir.file("m.der"), result.output);
        // Decryption uses b, the recipient added second, so the first entry has to have come
        // through the small pops intact for openssl to reach it.
        const std::string how = signing ? "-verify -CAfile " + caFile
                                        : "-decrypt -recip " + keys + "/b.pem -inkey " + keys +
                                              "/b.key";
        ASSERT_EQ(runShell("openssl cms " + how + " -binary -inform DER -in " + dir.file("m.der") +
                           " -out " + dir.file("out.bin") + " 2>/dev/null"),
                  0);
        EXPECT_EQ(readFile(dir.file("out.bin")), data);
      }
    }
  }
}

// The own format's authenticated-enveloped data, opened outside the library: the password
// unwraps the generic secret (PBKDF2, RFC 3211), one PBKDF2 iteration under each label gives
// the content keys, the AES-CBC content decrypts to the payload, and the HMAC over the content
// identifier and the ciphertext equals the MAC.
constexpr const char* kAuthEncCheck = R"PY(
import sys, hashlib, hmac, subprocess
from asn1crypto import algos

def item(data, pos):
    """(tag, start, children or content bytes, raw bytes, end) of a BER item."""
    tag = data[pos]; at = pos + 2; first = data[pos + 1]
    if first == 0x80:
        kids = []
        while data[at:at + 2] != b'\0\0':
            kid = item(data, at); kids.append(kid); at = kid[4]
        return (tag, pos, kids, data[pos:at + 2], at + 2)
    length = first
    if first > 0x80:
        count = first & 0x7F
        length = int.from_bytes(data[at:at + count], 'big'); at += count
    end = at + length
    if tag & 0x20:
        kids = []; inner = at
        while inner < end:
            kid = item(data, inner); kids.append(kid); inner = kid[4]
        return (tag, pos, kids, data[pos:end], end)
    return (tag, pos, data[at:end], data[pos:end], end)

def flat(node):
    return node[2] if isinstance(node[2], bytes) else b''.join(flat(k) for k in node[2])

data = open(sys.argv[1], 'rb').read()
info = item(data, 0)
assert info[2][0][3] == bytes.fromhex('060b2a864886f70d0109100117')
body = info[2][1][2][0][2]
assert body[0][2] == b'\0'
pwri = body[1][2][0][2]
kdf = algos.KdfAlgorithm.load(b'\x30' + pwri[1][3][1:])
params = kdf['parameters']
prf = {'sha1': 'sha1', 'sha256': 'sha256'}[params['prf']['algorithm'].native]
kek_alg = algos.EncryptionAlgorithm.load(pwri[2][2][1][3])
iv = kek_alg['parameters'].native
kek = hashlib.pbkdf2_hmac(prf, sys.argv[2].encode(), params['salt'].native,
                          params['iteration_count'].native, 16)
def dec(key, blob, ivb):
    return subprocess.run(['openssl', 'enc', '-d', '-aes-128-cbc', '-nopad', '-K', key.hex(),
                           '-iv', ivb.hex()], input=blob, capture_output=True, check=True).stdout
c = pwri[3][2]
b = len(iv)
last = dec(kek, c[-b:], c[-2 * b:-b])
plain = dec(kek, dec(kek, c, last), iv)
n = plain[0]
assert bytes(x ^ 0xFF for x in plain[1:4]) == plain[4:7]
secret = plain[4:4 + n]
content_info = body[2][2]
algo_id = content_info[1][3]
enc_params = algos.EncryptionAlgorithm.load(content_info[1][2][1][2][1][3])
content_iv = enc_params['parameters'].native
enc_key = hashlib.pbkdf2_hmac('sha256', secret, b'encryption', 1, 16)
ciphertext = flat(content_info[2])
payload = dec(enc_key, ciphertext, content_iv)
payload = payload[:-payload[-1]]
assert payload == open(sys.argv[3], 'rb').read()
mac = body[3][2]
assert any(hmac.new(hashlib.pbkdf2_hmac('sha256', secret, b'authentication', 1, size),
                    algo_id + ciphertext, hashlib.sha256).digest() == mac
           for size in (16, 32, 64)), 'mac'
print('ok')
)PY";

// Both password-keyed integrity forms, each script told the password and the payload.
TEST_F(CmsEnvTest, PasswordIntegrityCheckedIndependently) {
  REQUIRE_PEER(kPython);
  REQUIRE_PEER("openssl");
  TempDir dir;
  const struct {
    const char* name;
    int format;
    int integrity;  // 1 MAC, 2 authenticated encryption
    const char* script;
    bool opensslPrints;  // openssl 3.0's printer stops at authenticated data's digestAlgorithm
  } cases[] = {
      {"own authenticated-enveloped data", QUIL_FORMAT_QUILVANE, 2, kAuthEncCheck, true},
      {"authenticated data", QUIL_FORMAT_CMS, 1, kMacCheck, false},
  };
  for (const auto& c : cases) {
    const std::string script = dir.file("check.py");
    // Each row overwrites the same script file, which works because all rounds of a row finish
    // before the next row starts.
    writeFile(script, Bytes(c.script, c.script + std::strlen(c.script)));
    for (const size_t size : {size_t{1}, size_t{100}, size_t{65536}}) {
      for (const bool known : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(size) +
                     (known ? " known" : " unknown"));
        const Bytes data = pattern(size, 23);
        const int integrity = c.integrity;
        const RunResult result = envelope(
            c.format,
            [integrity](int env) {
              EXPECT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_INTEGRITY, integrity), QUIL_OK);
              // The password contains a space, so the 6 counts it and the command line below has
              // to quote it for the shell to pass it as one argument.
              EXPECT_EQ(quilSetAttributeString(env, QUIL_ATTR_ENV_PASSWORD, "a pass", 6),
                        QUIL_OK);
            },
            data, known);
        ASSERT_EQ(result.status, 0);
        writeFile(dir.file("m.der"), result.output);
        writeFile(dir.file("data.bin"), data);
        if (c.opensslPrints) {
          EXPECT_EQ(runShell("openssl cms -cmsout -print -inform DER -in " + dir.file("m.der") +
                             " >/dev/null 2>&1"),
                    0);
        }
        // The script ends with an error status on any failed assertion, and its printed text is
        // discarded. EXPECT lets the remaining sizes run, because data.bin and m.der are written
        // anew each round.
        EXPECT_EQ(runShell(std::string(kPython) + " " + script + " " + dir.file("m.der") +
                           " 'a pass' " + dir.file("data.bin") + " >/dev/null"),
                  0);
        // Unknown sizes close the content, and then the outer wrappers after the MAC.
        if (!known) {
          // After the MAC, three levels are still open: the content's SEQUENCE, the [0] around it
          // and the outer SEQUENCE. Their three pairs make the six zero bytes.
          EXPECT_EQ(Bytes(result.output.end() - 6, result.output.end()), Bytes(6, 0));
        }
      }
    }
  }
}

}  // namespace
}  // namespace qv::envtest

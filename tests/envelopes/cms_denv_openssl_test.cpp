// Messages written by openssl read by the CMS de-envelope: enveloped to one and two
// certificates, by key identifier, under a password, encrypted, plain and signed data (attached,
// detached, streamed, SHA-384, CAdES), and the recipient kinds it skips, each pushed whole and in
// pieces of 1, 13, 4096 and 65536 bytes.
#include <gtest/gtest.h>

#include "tests/envelopes/cms_denv_support.h"

namespace qv::envtest {
namespace {

// Runs a table of openssl commands over one input file and reads each resulting message back at
// several push sizes, comparing content, resource stops and signature result. Each table row holds
// a command with marks for the paths, the key that opens the message, and flags for detached
// content and signatures. fill puts the real paths in, the shell writes m.der, and deenvelopeCms
// pushes it with the row's key. The fixture starts the library before each test and ends it after,
// and skips the test where openssl is not installed.
class CmsDenvOpenssl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(quilInit(), QUIL_OK);
    if (!havePeer("openssl")) GTEST_SKIP() << "openssl not installed";
    ASSERT_TRUE(signerFiles().ready);
  }
  void TearDown() override { EXPECT_EQ(quilEnd(), QUIL_OK); }
};

// Selects what DenvKeys is filled with. None also means that no resource stop is expected; the
// other values expect exactly one.
enum class Key { None, A, B, Password, SessionKey };

struct OpensslCase {
  const char* name;
  const char* command;  // %I input, %O output, %A/%B certificates, %a key a
  Key key;
  // The content is pushed after the message, and nothing is expected to come out.
  bool detached = false;
  bool signature = false;
};

std::string fill(std::string text, const TempDir& dir) {
  const std::pair<const char*, std::string> names[] = {
      {"%I", dir.file("in.bin")}, {"%O", dir.file("m.der")}, {"%A", pemOf("a")},
      {"%B", pemOf("b")},         {"%a", keyPath("a")}};
  // Marks are case-sensitive, so %A (certificate) and %a (private key) stay apart. Each search
  // starts again at the front of the text, so a path that contained its own mark would keep this
  // loop going for ever.
  for (const auto& [mark, value] : names) {
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
      // Every mark is two characters long, a percent sign and a letter.
      text.replace(at, 2, value);
    }
  }
  return text;
}

// Must stay equal to the -secretkey value in the "encrypted data" row, as this is the key that
// message is opened with.
constexpr const char* kAesHex = "000102030405060708090a0b0c0d0e0f";

const OpensslCase kCases[] = {
    {"AES-128 to a certificate", "cms -encrypt -aes128 -binary -in %I -outform DER -out %O %A", Key::A},
    {"AES-256 to a certificate", "cms -encrypt -aes256 -binary -in %I -outform DER -out %O %A", Key::A},
    {"3DES to a certificate", "cms -encrypt -des3 -binary -in %I -outform DER -out %O %A", Key::A},
    {"by key identifier", "cms -encrypt -aes128 -keyid -binary -in %I -outform DER -out %O %A", Key::A},
    {"streamed", "cms -encrypt -aes128 -stream -binary -in %I -outform DER -out %O %A", Key::A},
    {"second of two recipients", "cms -encrypt -aes128 -binary -in %I -outform DER -out %O %A %B", Key::B},
    {"password", "cms -encrypt -aes128 -pwri_password pass-word -binary -in %I -outform DER -out %O",
     Key::Password},
    {"recipient and key-encryption key",
     "cms -encrypt -aes128 -binary -in %I -outform DER -out %O -recip %A -secretkey "
     "0f0e0d0c0b0a09080706050403020100 -secretkeyid 0102",
     Key::A},
    {"encrypted data",
     "cms -EncryptedData_encrypt -aes128 -secretkey 000102030405060708090a0b0c0d0e0f -binary -in %I "
     "-outform DER -out %O",
     Key::SessionKey},
    {"data", "cms -data_create -binary -in %I -outform DER -out %O", Key::None},
    {"signed", "cms -sign -nodetach -binary -in %I -signer %A -inkey %a -outform DER -out %O", Key::None,
     false, true},
    {"signed, detached", "cms -sign -binary -in %I -signer %A -inkey %a -outform DER -out %O", Key::None,
     true, true},
    {"signed, streamed",
     "cms -sign -nodetach -stream -binary -in %I -signer %A -inkey %a -outform DER -out %O", Key::None,
     false, true},
    {"signed with SHA-384",
     "cms -sign -nodetach -md sha384 -binary -in %I -signer %A -inkey %a -outform DER -out %O", Key::None,
     false, true},
    {"signed, CAdES", "cms -sign -nodetach -cades -binary -in %I -signer %A -inkey %a -outform DER -out %O",
     Key::None, false, true},
};

TEST_F(CmsDenvOpenssl, ReadInPieces) {
  TempDir dir;
  // Longer than the largest fixed piece, so even 65536 needs two pushes for the content: 65536
  // bytes, then at least the remaining 4464.
  const Bytes data = pattern(70000, 21);
  writeFile(dir.file("in.bin"), data);
  std::vector<int> owned;
  for (const OpensslCase& c : kCases) {
    const std::string command = "openssl " + fill(c.command, dir);
    // Each row overwrites m.der, so it has to be read before the next command runs. The command's
    // own error output is dropped, and the full command is shown on failure instead.
    ASSERT_EQ(runShell(command + " 2>/dev/null"), 0) << command;
    const Bytes message = readFile(dir.file("m.der"));
    // Fresh for each row, so a key from an earlier row cannot open a later message.
    DenvKeys keys;
    if (c.key == Key::A || c.key == Key::B) {
      // The second recipient's key is given without moving the cursor to its item.
      keys.privateKey = loadKey(c.key == Key::A ? "a" : "b", true);
      owned.push_back(keys.privateKey);
    } else if (c.key == Key::Password) {
      keys.password = "pass-word";
    } else if (c.key == Key::SessionKey) {
      keys.sessionKey = aesSessionKey(fromHex(kAesHex));
      owned.push_back(keys.sessionKey);
    }
    // The last size pushes the message in one go. For a detached row it is the size of the
    // signature message alone, so the content that follows still goes in several pieces.
    for (const size_t piece : {size_t{1}, size_t{13}, size_t{4096}, size_t{65536}, message.size()}) {
      // The data is 70000 bytes, so the size test holds and one-byte pushes run just for the rows
      // without a key.
      if (piece == 1 && data.size() > 20000 && c.key != Key::None) continue;  // kept quick: 13 covers it
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      DenvOptions options;
      options.pushSize = piece;
      options.askSignature = c.signature;
      if (c.detached) options.detached = &data;
      const DenvResult result = deenvelopeCms(message, keys, options);
      ASSERT_EQ(result.status, 0) << result.errorText;
      // One stop is expected even where a message has two recipients, since a single key has to be
      // enough.
      EXPECT_EQ(result.resourceStops, c.key == Key::None ? 0 : 1);
      if (c.detached) {
        EXPECT_TRUE(result.output.empty());
      } else {
        EXPECT_TRUE(result.output == data) << result.output.size() << " bytes";
      }
      if (c.signature) {
        // 0 is a good signature. The field starts at 1, so a result that was not filled in fails
        // here.
        EXPECT_EQ(result.sigResult, 0);
      }
    }
  }
  // The contexts have to go before TearDown calls quilEnd, which is expected to return QUIL_OK.
  for (const int object : owned) quilDestroyContext(object);
}

}  // namespace
}  // namespace qv::envtest

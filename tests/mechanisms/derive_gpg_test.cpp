// The OpenPGP string-to-key against GnuPG: the session key of a password-only message is the
// S2K output itself.
#include <fstream>

#include "gpg_peer.h"

namespace qv::mechtest {
namespace {

struct GpgS2kCase {
  const char* cipher;
  int32_t keyLength;
};

TEST(DerivePgp, ReproducesGnuPGSessionKeys) {
  GpgHome home;
  if (!home.usable()) GTEST_SKIP() << "gpg not available";
  {
    // The stream is a temporary, so the file is flushed and closed at the semicolon, before gpg
    // reads it.
    std::ofstream(home.path() + "/plain.txt") << "derivation test\n";
  }
  // AES256 needs 32 bytes: two SHA-1 hashes, the second preloaded with a zero byte.
  for (const GpgS2kCase c : {GpgS2kCase{"AES", 16}, GpgS2kCase{"AES256", 32}}) {
    SCOPED_TRACE(c.cipher);
    const std::string out = home.path() + "/" + c.cipher + ".gpg";
    int status = 0;
    (void)home.gpg("pw", "--symmetric --s2k-mode 3 --s2k-digest-algo SHA1 --s2k-count 65536 "
                         "--cipher-algo " + std::string(c.cipher) + " -o '" + out + "' '" +
                         home.path() + "/plain.txt'",
                   &status);
    ASSERT_EQ(status, 0);
    const std::string listing = home.gpg("pw", "--show-session-key --list-packets '" + out + "'");
    const std::string salt = fieldAfter(listing, "salt ");
    const std::string count = fieldAfter(listing, "count ");
    std::string sessionKey = fieldAfter(listing, "session key: '");
    // The listing gives the key as algorithm number, colon, hex digits, and only the digits are
    // compared. Without a colon, find returns npos, npos + 1 wraps to 0 and the whole string is
    // kept.
    sessionKey = sessionKey.substr(sessionKey.find(':') + 1);
    ASSERT_EQ(salt.size(), 16u) << listing;
    ASSERT_EQ(count, "65536") << listing;
    // Two hex digits a byte: 32 for AES, 64 for AES256.
    ASSERT_EQ(sessionKey.size(), static_cast<size_t>(c.keyLength) * 2) << listing;
    // derivePGP takes the byte count divided by 64, so 65536 is passed as 1024.
    const auto call = callDerive(derivePGP, c.keyLength, text("pw"), QUIL_ALGO_SHA1, 0,
                                 fromHex(salt), std::stoi(count) / 64);
    ASSERT_EQ(call.status, QUIL_OK);
    std::string expected = sessionKey;
    // gpg prints the key in upper case, while toHex gives lower case.
    for (char& ch : expected) ch = static_cast<char>(std::tolower(ch));
    EXPECT_EQ(toHex(call.output), expected);
  }
}

}  // namespace
}  // namespace qv::mechtest

// The suite catalogue and policy, checked against what openssl and GnuTLS list: the rows' numbers
// and algorithms, a client's offer at each version, and a server's choice by its key.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "core/kernel/kernel.h"
#include "tests/contexts/rsa_key_text.h"
#include "tests/sessions/tls_test_support.h"

namespace tlstest {
namespace {

using namespace qv;
using sesstest::sessionRecord;

// Compares the suite catalogue and the choices made from it with lists that the openssl and
// gnutls-cli programs print. listSuites runs a command and turns its lines into numbers and names;
// an empty list means that the program is missing or failed, and the tests then skip or leave out
// that comparison. On the library's side getCipherSuiteInfo gives the table in order of
// preference, getClientSuiteOffer filters it for a client, and chooseServerSuite and
// setClientSuite write the result into the handshake and the session record. The priority string
// below widens GnuTLS's list to the older versions and the suites that the table holds.
const char kGnutlsPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.2:+VERS-TLS1.1:+VERS-TLS1.0:+3DES-CBC:+PSK:+DHE-PSK:+DHE-RSA:"
    "+RSA:+SHA1:+SHA256";

struct Listed {
  int32_t suite;
  std::string name;
};

// "0xC0,0x2C - NAME" (openssl ciphers -V) or "NAME  0xc0, 0x2c  TLS1.2" (gnutls-cli --list).
std::vector<Listed> listSuites(const std::string& command) {
  int exitStatus = -1;
  const std::string output = rsatest::run(command + " 2>/dev/null", &exitStatus);
  std::vector<Listed> result;
  // A failed command gives an empty list, the same result as a missing program.
  if (exitStatus != 0) return result;
  // The two formats can't be mistaken for each other: openssl puts the number first and no space
  // after the comma, GnuTLS puts the name first and a space after the comma. Lines that fit
  // neither, such as headings, are passed over.
  const std::regex openssl(R"(0x([0-9A-Fa-f]{2}),0x([0-9A-Fa-f]{2}) - (\S+))");
  const std::regex gnutls(R"((TLS_\S+)\s+0x([0-9A-Fa-f]{2}), 0x([0-9A-Fa-f]{2}))");
  std::istringstream lines(output);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, m, openssl)) {
      // The two hex bytes are joined and read as one number: "C0" and "2C" become "C02C", which is
      // 0xC02C.
      result.push_back({std::stoi(m[1].str() + m[2].str(), nullptr, 16), m[3]});
    } else if (std::regex_search(line, m, gnutls)) {
      // Here the name is the first group, so the bytes are groups 2 and 3.
      result.push_back({std::stoi(m[2].str() + m[3].str(), nullptr, 16), m[1]});
    }
  }
  return result;
}

// Keeps the order of the list, because a client's list is passed on in the order in which it was
// printed.
std::vector<int32_t> numbers(const std::vector<Listed>& listed) {
  std::vector<int32_t> result;
  for (const Listed& l : listed) result.push_back(l.suite);
  return result;
}

std::vector<Listed> opensslList(const char* version) {
  if (!sesstest::peerAvailable("/usr/bin/openssl", "openssl")) return {};
  // Security level 0 lifts openssl's own strength limits, which would otherwise shorten the list
  // at the older versions. The -s option keeps to what the given version can really use.
  return listSuites(std::string("openssl ciphers -V -s ") + version + " 'ALL:@SECLEVEL=0'");
}

std::vector<Listed> gnutlsList() {
  if (!sesstest::peerAvailable("/usr/bin/gnutls-cli", "gnutls-cli")) return {};
  return listSuites(std::string("gnutls-cli --list --priority '") + kGnutlsPriority + "'");
}

class TlsSuites : public TlsTest {
 protected:
  struct Choice {
    int32_t status;
    SSLHandshakeInfo handshake;
    // Points at the live session's record, not a copy, so it can be used just as long as that
    // session exists.
    const SessionInfo* record;
  };
  // Makes a new server session for each choice. A key of -1 means that none is set, which leaves
  // the suites that need no RSA key.
  Choice choose(int key, int32_t version, const std::vector<int32_t>& offered) {
    const int session = create(QUIL_SESSION_SSL_SERVER);
    SessionInfo* record = sessionRecord(session);
    if (key != -1) {
      EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, key), 0);
    }
    // The version is written straight into the record, in place of what a handshake would have
    // agreed with the client.
    record->version = version;
    Choice choice{0, {}, record};
    initHandshakeInfo(&choice.handshake);
    choice.status = chooseServerSuite(record, &choice.handshake, offered.data(),
                                      static_cast<int32_t>(offered.size()));
    return choice;
  }
  // Returns the suites that a new client session would offer. The user name is what lets the
  // pre-shared key suites in.
  std::vector<int32_t> offer(int32_t version, bool withUserName) {
    const int session = create(QUIL_SESSION_SSL);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_VERSION, version), 0);
    if (withUserName) {
      EXPECT_EQ(sesstest::setString(session, QUIL_ATTR_SESS_USERNAME, "alice"), 0);
    }
    int32_t suites[64] = {};
    int32_t count = 0;
    EXPECT_EQ(getClientSuiteOffer(sessionRecord(session), suites, 64, &count), 0);
    return std::vector<int32_t>(suites, suites + count);
  }
  // The text is built from the stored length, not from a terminating zero.
  static std::string text(const SessionInfo* record) {
    return std::string(record->errorInfo.errorString, record->errorInfo.errorStringLength);
  }
};

TEST_F(TlsSuites, TheTableIsBuiltOnceInPreferenceOrder) {
  const CipherSuiteInfo* const* table = nullptr;
  const CipherSuiteInfo* const* again = nullptr;
  int32_t count = 0, countAgain = 0;
  ASSERT_EQ(getCipherSuiteInfo(&table, &count), 0);
  ASSERT_EQ(getCipherSuiteInfo(&again, &countAgain), 0);
  // The count of 19 is made up of 18 suites and one closing row.
  EXPECT_EQ(count, 19);
  // The same pointer from both calls shows that the table isn't built again.
  EXPECT_EQ(table, again);
  EXPECT_EQ(countAgain, 19);
  // The order is the preference: DHE with a pre-shared key, plain pre-shared key, DHE with RSA,
  // then plain RSA. Within each group the SHA-256 suites come first and 3DES comes last.
  const std::vector<int32_t> expected = {0x00B2, 0x0090, 0x0091, 0x008F, 0x00AE, 0x008C,
                                         0x008D, 0x008B, 0x0067, 0x006B, 0x0033, 0x0039,
                                         0x0016, 0x003C, 0x003D, 0x002F, 0x0035, 0x000A};
  std::vector<int32_t> got;
  for (int32_t i = 0; i < count && table[i]->suite != 0; i++) got.push_back(table[i]->suite);
  EXPECT_EQ(got, expected);
  // Two zero rows close the table, one inside the count and one just after it, so a loop that
  // looks for suite 0 also ends.
  EXPECT_EQ(table[18]->suite, 0);
  EXPECT_EQ(table[19]->suite, 0);
}

// GnuTLS names each of our numbers: the name must say what the row does.
TEST_F(TlsSuites, EveryRowAgreesWithGnutlsName) {
  const std::vector<Listed> listed = gnutlsList();
  if (listed.empty()) GTEST_SKIP() << "no gnutls-cli";
  const CipherSuiteInfo* const* table = nullptr;
  int32_t count = 0;
  ASSERT_EQ(getCipherSuiteInfo(&table, &count), 0);
  for (int32_t i = 0; i < count && table[i]->suite != 0; i++) {
    const CipherSuiteInfo& row = *table[i];
    // The lookup goes by number, so the name found is independent evidence of what the row should
    // contain.
    const auto found = std::find_if(listed.begin(), listed.end(),
                                    [&](const Listed& l) { return l.suite == row.suite; });
    ASSERT_NE(found, listed.end()) << std::hex << row.suite << " isn't in GnuTLS's list";
    const std::string& name = found->name;
    SCOPED_TRACE(name);
    // The prefixes exclude one another: for example, "TLS_DHE_PSK_" doesn't start with "TLS_PSK_".
    // The assertion below stops at a name that fits none of them, since the expectations after it
    // would then mean nothing.
    const bool dhePsk = name.starts_with("TLS_DHE_PSK_"), psk = name.starts_with("TLS_PSK_");
    const bool dheRsa = name.starts_with("TLS_DHE_RSA_"), rsa = name.starts_with("TLS_RSA_");
    ASSERT_TRUE(dhePsk || psk || dheRsa || rsa);
    // As an example, TLS_DHE_RSA_AES_128_CBC_SHA1 asks for a DH key exchange, RSA authentication,
    // a 16-byte AES key and a 20-byte HMAC-SHA1. A plain pre-shared key suite has 0 for both the
    // key exchange and the authentication.
    EXPECT_EQ(row.keyexAlgo, dhePsk || dheRsa ? QUIL_ALGO_DH : rsa ? QUIL_ALGO_RSA : 0);
    EXPECT_EQ(row.authAlgo, dheRsa || rsa ? QUIL_ALGO_RSA : 0);
    EXPECT_EQ((row.flags & CIPHERSUITE_FLAG_PSK) != 0, dhePsk || psk);
    EXPECT_EQ((row.flags & CIPHERSUITE_FLAG_DH) != 0, dhePsk || dheRsa);
    const bool aes128 = name.find("AES_128_CBC") != std::string::npos;
    const bool aes256 = name.find("AES_256_CBC") != std::string::npos;
    const bool des3 = name.find("3DES_EDE_CBC") != std::string::npos;
    ASSERT_TRUE(aes128 || aes256 || des3);
    EXPECT_EQ(row.cipherAlgo, des3 ? QUIL_ALGO_3DES : QUIL_ALGO_AES);
    // Key sizes are in bytes; 24 is the three-key form of 3DES.
    EXPECT_EQ(row.cipherKeySize, aes128 ? 16 : aes256 ? 32 : 24);
    const bool sha256 = name.ends_with("SHA256");
    ASSERT_TRUE(sha256 || name.ends_with("SHA1"));
    EXPECT_EQ(row.macAlgo, sha256 ? QUIL_ALGO_HMAC_SHA2 : QUIL_ALGO_HMAC_SHA1);
    EXPECT_EQ(row.macSize, sha256 ? 32 : 20);
    // GnuTLS marks the SHA-256 suites as TLS 1.2 ones.
    EXPECT_EQ((row.flags & CIPHERSUITE_FLAG_TLS12) != 0, sha256);
    EXPECT_EQ(row.prfHashParam, 0);
  }
}

TEST_F(TlsSuites, AClientOffersWhatItsVersionAndNameAllow) {
  struct Case {
    int32_t version;
    bool userName;
    size_t count;
  };
  // The counts follow from the table's 18 suites, of which 8 use pre-shared keys and 6 are for TLS
  // 1.2. Without a user name 18 - 8 leaves 10. Below TLS 1.2 the 4 remaining SHA-256 suites go
  // too, which leaves 6. With a name the counts are 18 and 18 - 6 = 12.
  const Case cases[] = {{3, false, 10}, {2, false, 6}, {1, false, 6},
                        {3, true, 18},  {2, true, 12}, {1, true, 12}};
  // The program runs once, before the loop, and its list serves all the cases.
  const std::vector<Listed> tls11 = opensslList("-tls1_1");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + (c.userName ? " with a user name" : ""));
    const std::vector<int32_t> offered = offer(c.version, c.userName);
    EXPECT_EQ(offered.size(), c.count);
    const CipherSuiteInfo* const* table = nullptr;
    int32_t count = 0;
    ASSERT_EQ(getCipherSuiteInfo(&table, &count), 0);
    // Starting at -1 lets the first row, index 0, pass. As each index must be greater than the one
    // before, a suite offered twice would fail as well.
    int32_t previous = -1;
    for (const int32_t suite : offered) {
      int32_t index = 0;
      while (index < count && table[index]->suite != suite) index++;
      // This must stop the test, because the row at index is read next.
      ASSERT_LT(index, count);
      EXPECT_GT(index, previous) << "offered in table order";
      previous = index;
      const int32_t flags = table[index]->flags;
      if (c.version < 3) {
        EXPECT_EQ(flags & CIPHERSUITE_FLAG_TLS12, 0) << std::hex << suite;
      }
      if (!c.userName) {
        EXPECT_EQ(flags & CIPHERSUITE_FLAG_PSK, 0) << std::hex << suite;
      }
      // What openssl offers at TLS 1.1 holds each of our non-PSK AES suites there (Debian's
      // openssl leaves 3DES out at any level).
      if (c.version == 2 && !tls11.empty() && (flags & CIPHERSUITE_FLAG_PSK) == 0 &&
          table[index]->cipherAlgo == QUIL_ALGO_AES) {
        const std::vector<int32_t> theirs = numbers(tls11);
        EXPECT_NE(std::find(theirs.begin(), theirs.end(), suite), theirs.end()) << std::hex
                                                                                << suite;
      }
    }
  }
  // and none of the suites that we keep for TLS 1.2.
  const std::vector<int32_t> theirs = numbers(tls11);
  const CipherSuiteInfo* const* table = nullptr;
  int32_t count = 0;
  ASSERT_EQ(getCipherSuiteInfo(&table, &count), 0);
  for (int32_t i = 0; i < count && table[i]->suite != 0; i++) {
    // Rows without the TLS 1.2 flag may well be in openssl's list, so they are left out of this
    // comparison.
    if ((table[i]->flags & CIPHERSUITE_FLAG_TLS12) == 0) continue;
    EXPECT_EQ(std::find(theirs.begin(), theirs.end(), table[i]->suite), theirs.end())
        << std::hex << table[i]->suite;
  }
}

TEST_F(TlsSuites, AServerChoosesByPreferenceAndItsKey) {
  if (!needOpenssl()) return;
  // All five suites with a plain RSA key exchange, which a server without a key can't carry out.
  const std::vector<int32_t> rsaOnly = {0x002F, 0x0035, 0x000A, 0x003C, 0x003D};
  const int32_t decryptOnly = mkActionPerm(MSG_CTX_DECRYPT, ACTION_PERM_ALL);
  struct Case {
    const char* what;
    bool hasKey;
    int32_t perms;
    int32_t version;
    std::vector<int32_t> offered;
    // Suite numbers are positive and error statuses negative, so the sign tells the two apart.
    int32_t expected;  // the suite, or a status
  };
  // The server goes by its own table, not by the client's order: from {0x002F, 0x0033} it takes
  // 0x0033, which stands earlier in the table. At version 2 the list {0x003C, 0x0067, 0x002F}
  // loses its two SHA-256 suites and 0x002F remains. Lists of no suites and of 201 are refused as
  // internal errors, since the hello parser is to pass on neither.
  const Case cases[] = {
      {"DHE before RSA", true, -1, 3, {0x002F, 0x0033}, 0x0033},
      {"TLS 1.2 suites first", true, -1, 3, {0x002F, 0x003C, 0x0067}, 0x0067},
      {"no SHA-256 suites below TLS 1.2", true, -1, 2, {0x003C, 0x0067, 0x002F}, 0x002F},
      {"signals and numbers out of range pass", true, -1, 3,
       {0x00FF, 0x5600, 0x0003, 0xC03C, 0x1301, 0x000A}, 0x000A},
      {"only signals", true, -1, 3, {0x00FF, 0x5600}, QUIL_ERROR_NOTAVAIL},
      {"a key that can't sign: no DH", true, decryptOnly, 3, {0x0033, 0x0067, 0x002F}, 0x002F},
      {"no key: RSA suites unusable", false, -1, 3, rsaOnly, QUIL_ERROR_NOTAVAIL},
      {"no key: DHE-RSA unusable too", false, -1, 3, {0x0033, 0x002F}, QUIL_ERROR_NOTAVAIL},
      {"no key: pre-shared keys", false, -1, 3, {0x002F, 0x008C, 0x0090}, 0x0090},
      {"an empty list", true, -1, 3, {}, QUIL_ERROR_INTERNAL},
      {"201 suites", true, -1, 3, std::vector<int32_t>(201, 0x002F), QUIL_ERROR_INTERNAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Choice choice = choose(c.hasKey ? rsaKeyWithCert("leaf", c.perms) : -1, c.version,
                                 c.offered);
    if (c.expected < 0) {
      EXPECT_EQ(choice.status, c.expected);
      // The text belongs to a failed match alone; the rows with a list of the wrong length are
      // judged by their status.
      if (c.expected == QUIL_ERROR_NOTAVAIL) {
        EXPECT_EQ(text(choice.record),
                  "No encryption mechanism compatible with the remote system could be found");
      }
      continue;
    }
    EXPECT_EQ(choice.status, 0);
    EXPECT_EQ(choice.handshake.cipherSuite, c.expected);
  }
}

TEST_F(TlsSuites, TheChoiceSetsTheSuitesParameters) {
  if (!needOpenssl()) return;
  struct Case {
    int32_t suite;
    // The results are spread over two places: the key exchange and key size go into the handshake,
    // while the cipher, MAC and block size go into the session record.
    int32_t keyex, cipher, keySize, mac, macSize, blockSize;
  };
  const Case cases[] = {
      {0x0033, QUIL_ALGO_DH, QUIL_ALGO_AES, 16, QUIL_ALGO_HMAC_SHA1, 20, 16},
      {0x003D, QUIL_ALGO_RSA, QUIL_ALGO_AES, 32, QUIL_ALGO_HMAC_SHA2, 32, 16},
      {0x000A, QUIL_ALGO_RSA, QUIL_ALGO_3DES, 24, QUIL_ALGO_HMAC_SHA1, 20, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite);
    // Both sides must end up with the same parameters: the server chooses from a list of one
    // suite, and the client takes the number as if the server had sent it.
    for (const bool server : {true, false}) {
      Choice choice{};
      if (server) {
        choice = choose(rsaKeyWithCert("leaf"), 3, {c.suite});
      } else {
        // The client's version isn't set because a new session already has version 3, which 0x003D
        // needs.
        const int session = create(QUIL_SESSION_SSL);
        SessionInfo* record = sessionRecord(session);
        choice.record = record;
        initHandshakeInfo(&choice.handshake);
        choice.status = setClientSuite(record, &choice.handshake, c.suite);
      }
      ASSERT_EQ(choice.status, 0) << (server ? "server" : "client");
      const SSLHandshakeInfo& h = choice.handshake;
      EXPECT_EQ(h.cipherSuite, c.suite);
      EXPECT_EQ(h.keyexAlgo, c.keyex);
      EXPECT_EQ(h.authAlgo, QUIL_ALGO_RSA);
      EXPECT_EQ(h.cipherKeySize, c.keySize);
      EXPECT_EQ(h.prfHashParam, 0);
      EXPECT_EQ(choice.record->cipherAlgo, c.cipher);
      EXPECT_EQ(choice.record->integrityAlgo, c.mac);
      EXPECT_EQ(choice.record->macSize, c.macSize);
      // The block size depends on the cipher, 16 for AES and 8 for 3DES, so the last row would
      // show a fixed value.
      EXPECT_EQ(choice.record->cipherBlockSize, c.blockSize);
      EXPECT_FALSE(hasTlsFlag(choice.record, TLS_PFLAG_AEAD));
    }
  }
}

TEST_F(TlsSuites, AClientRefusesASuiteItCantUse) {
  for (const int32_t version : {2, 3}) {
    // The last number depends on the version: 0x003C is in the table but is kept for TLS 1.2, so
    // version 2 must refuse it, and 0x0005 isn't in the table at all. The value 0x0000 must not
    // match the zero rows that close the table.
    for (const int32_t suite : {0x1301, 0xC02F, 0x0000, version == 2 ? 0x003C : 0x0005}) {
      const int session = create(QUIL_SESSION_SSL);
      SessionInfo* record = sessionRecord(session);
      record->version = version;
      SSLHandshakeInfo handshake;
      initHandshakeInfo(&handshake);
      EXPECT_EQ(setClientSuite(record, &handshake, suite), QUIL_ERROR_NOTAVAIL) << suite;
      EXPECT_EQ(text(record),
                "No encryption mechanism compatible with the remote system could be found");
      // A refusal leaves the handshake without a suite, so later code can't go on with a refused
      // number.
      EXPECT_EQ(handshake.cipherSuite, 0);
    }
  }
}

// What openssl and GnuTLS clients offer, to servers with and without a key.
TEST_F(TlsSuites, ChoicesFromRealClientLists) {
  if (!needOpenssl()) return;
  const std::vector<int32_t> openssl12 = numbers(opensslList("-tls1_2"));
  const std::vector<int32_t> openssl11 = numbers(opensslList("-tls1_1"));
  const std::vector<int32_t> gnutls = numbers(gnutlsList());
  // The openssl lists have to be there for the test to mean something, whereas an empty GnuTLS
  // list just leaves out its own cases.
  ASSERT_FALSE(openssl12.empty());
  ASSERT_FALSE(openssl11.empty());
  struct Case {
    const char* what;
    // A reference is enough, since the lists are declared before the cases and outlive them.
    const std::vector<int32_t>& offered;
    bool hasKey;
    int32_t version;
    int32_t expected;
  };
  // With openssl's lists the first usable row is a DHE-RSA one, 0x0067, or 0x0033 below TLS 1.2;
  // without a key nothing is left. GnuTLS also offers pre-shared keys, so 0x00B2 wins with or
  // without a key. At TLS 1.1 that suite is ruled out by its version, and 0x0090, the next row, is
  // taken.
  const Case cases[] = {
      {"openssl at TLS 1.2", openssl12, true, 3, 0x0067},
      {"openssl at TLS 1.1", openssl11, true, 2, 0x0033},
      {"openssl at TLS 1.2, no key", openssl12, false, 3, QUIL_ERROR_NOTAVAIL},
      {"gnutls at TLS 1.2", gnutls, true, 3, 0x00B2},
      {"gnutls at TLS 1.1", gnutls, true, 2, 0x0090},
      {"gnutls, no key", gnutls, false, 3, 0x00B2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.offered.empty()) continue;  // gnutls-cli missing: its own test says so
    // A client list above 200 is cut where a hello parser would stop reading it.
    std::vector<int32_t> offered = c.offered;
    // An uncut list would fail as an internal error, as the case with 201 suites shows. The cut
    // works on a copy, because the original serves several cases.
    if (offered.size() > 200) offered.resize(200);
    const Choice choice = choose(c.hasKey ? rsaKeyWithCert("leaf") : -1, c.version, offered);
    if (c.expected < 0) {
      EXPECT_EQ(choice.status, c.expected);
    } else {
      EXPECT_EQ(choice.status, 0);
      EXPECT_EQ(choice.handshake.cipherSuite, c.expected);
      EXPECT_EQ(choice.handshake.altECCSuite, 0);
    }
  }
}

}  // namespace
}  // namespace tlstest

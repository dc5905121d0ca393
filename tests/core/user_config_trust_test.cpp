// Trusted certificates in the configuration file across restarts: each start of the library runs
// in a child process on a folder of the test's own. Certificates are made by openssl; the file is
// read back by the schema script as well as by the next start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/kernel/kernel.h"
#include "quilvane.h"
#include "tests/core/user_store_fixture.h"
#include "tests/keysets/keyset_test_support.h"

namespace qv {
namespace {

using Bytes = std::vector<uint8_t>;

// The keyset tests' schema script over a written file: "" when it passed.
std::string schemaCheck(const std::string& file) {
  if (!kstest::havePeer("/usr/bin/python3 -c 'import asn1crypto'")) {
    return kstest::isCI() ? "python3-asn1crypto is missing" : "";
  }
  const char* data = std::getenv("QV_TEST_DATA");
  const std::string script =
      (std::filesystem::path(data != nullptr ? data : "tests/core/data").parent_path().parent_path() /
       "keysets" / "pkcs15_schema.py")
          .string();
  int status = -1;
  const std::string out = kstest::runCommand("/usr/bin/python3 " + script + " check " + file +
                                                 " 2>&1",
                                             &status);
  return status == 0 ? "" : out;
}

class UserConfigTrust : public UserFolderTest {
 protected:
  void SetUp() override {
    UserFolderTest::SetUp();
    KS_REQUIRE_PEER("openssl version", "openssl");
  }
  // A self-signed certificate by openssl; extra goes on the req command line, key is a kind of
  // new key or a key file's path.
  Bytes makeCert(const std::string& name, const std::string& extra = "",
                 const std::string& key = "rsa:2048") const {
    const std::string der = home() + "/" + name + ".der";
    // A key given as a path is used as it is; otherwise a new one of that kind is made.
    const std::string keyOptions = key.front() == '/' ? "-key " + key
                                                      : "-newkey " + key + " -nodes -keyout /dev/null";
    const std::string command = "openssl req -x509 " + keyOptions + " -subj /CN=" + name +
                                " -days 30 " + extra + " -outform DER -out " + der +
                                " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(der, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // A certificate above 3 KB: RSA-4096 and long private extensions the library passes over.
  Bytes makeLargeCert(const std::string& name) const {
    const std::string text(900, 'x');
    return makeCert(name,
                    "-addext 1.3.6.1.4.1.32473.9.1=ASN1:UTF8String:" + text +
                        " -addext 1.3.6.1.4.1.32473.9.2=ASN1:UTF8String:" + text,
                    "rsa:4096");
  }
  static int setTrust(const Bytes& cert, int trusted) {
    int handle = -1;
    CHILD_REQUIRE(quilImportCert(cert.data(), static_cast<int>(cert.size()), QUIL_UNUSED,
                                 &handle) == 0);
    CHILD_REQUIRE(quilSetAttribute(handle, QUIL_ATTR_CERT_TRUSTED_IMPLICIT, trusted) == 0);
    CHILD_REQUIRE(quilDestroyCert(handle) == 0);
    return 0;
  }
  static int isTrusted(const Bytes& cert) {
    int handle = -1;
    if (quilImportCert(cert.data(), static_cast<int>(cert.size()), QUIL_UNUSED, &handle) != 0) {
      return -1;
    }
    int trusted = -1;
    const int status = quilGetAttribute(handle, QUIL_ATTR_CERT_TRUSTED_IMPLICIT, &trusted);
    (void)quilDestroyCert(handle);
    return status == 0 ? trusted : -1;
  }
  static int option(int number) {
    int value = -1;
    return quilGetAttribute(QUIL_UNUSED, number, &value) == 0 ? value : -1;
  }
  static int commit() { return quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CONFIGCHANGED, 0); }
};

TEST_F(UserConfigTrust, TrustedCertificatesAndAnOptionSurviveARestart) {
  const struct {
    const char* name;
    bool large;
  } cases[] = {{"ordinary", false}, {"3 KB", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home() + "/data");
    const Bytes cert = c.large ? makeLargeCert("big") : makeCert("anchor");
    if (c.large) {
      ASSERT_GT(cert.size(), 3000u);
    }
    ASSERT_EQ(runStart([&] {
                CHILD_REQUIRE(setTrust(cert, 1) == 0);
                CHILD_REQUIRE(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_VALIDITY, 730) == 0);
                CHILD_REQUIRE(commit() == 0);
                return 0;
              }),
              0);
    EXPECT_FALSE(exists("quilvane_new.p15"));
    EXPECT_EQ(schemaCheck(configFile()), "");
    EXPECT_EQ(runStart([&] {
                CHILD_REQUIRE(option(QUIL_ATTR_OPT_CERT_VALIDITY) == 730);
                CHILD_REQUIRE(isTrusted(cert) == 1);
                return 0;
              }),
              0);
  }
}

TEST_F(UserConfigTrust, DistrustIsKeptAcrossARestart) {
  const Bytes first = makeCert("first");
  const Bytes second = makeCert("second");
  ASSERT_EQ(runStart([&] {
              CHILD_REQUIRE(setTrust(first, 1) == 0);
              CHILD_REQUIRE(setTrust(second, 1) == 0);
              CHILD_REQUIRE(commit() == 0);
              return 0;
            }),
            0);
  // One of two distrusted: the other stays, the first doesn't come back.
  ASSERT_EQ(runStart([&] {
              CHILD_REQUIRE(isTrusted(first) == 1);
              CHILD_REQUIRE(setTrust(first, 0) == 0);
              CHILD_REQUIRE(commit() == 0);
              return 0;
            }),
            0);
  ASSERT_EQ(runStart([&] {
              CHILD_REQUIRE(isTrusted(first) == 0);
              CHILD_REQUIRE(isTrusted(second) == 1);
              // The last one distrusted, no options set: nothing is left to keep.
              CHILD_REQUIRE(setTrust(second, 0) == 0);
              CHILD_REQUIRE(commit() == 0);
              return 0;
            }),
            0);
  EXPECT_FALSE(exists("quilvane.p15"));
  EXPECT_EQ(runStart([&] { return isTrusted(second) == 0 ? 0 : 1; }), 0);
}

// Eight entries: the option data and seven certificates fit, an eighth certificate makes the
// commit fail and the file from before stays.
TEST_F(UserConfigTrust, AnEighthCertificateBesideTheOptionsIsRefused) {
  std::vector<Bytes> certs;
  for (int i = 0; i < 8; i++) certs.push_back(makeCert("anchor" + std::to_string(i)));
  ASSERT_EQ(runStart([&] {
              for (int i = 0; i < 7; i++) CHILD_REQUIRE(setTrust(certs[i], 1) == 0);
              CHILD_REQUIRE(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_VALIDITY, 730) == 0);
              CHILD_REQUIRE(commit() == 0);
              return 0;
            }),
            0);
  EXPECT_EQ(runStart([&] {
              CHILD_REQUIRE(setTrust(certs[7], 1) == 0);
              CHILD_REQUIRE(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_VALIDITY, 800) == 0);
              CHILD_REQUIRE(commit() == QUIL_ERROR_WRITE);
              return 0;
            }),
            0);
  EXPECT_FALSE(exists("quilvane_new.p15"));
  EXPECT_EQ(runStart([&] {
              CHILD_REQUIRE(option(QUIL_ATTR_OPT_CERT_VALIDITY) == 730);
              for (int i = 0; i < 7; i++) CHILD_REQUIRE(isTrusted(certs[i]) == 1);
              CHILD_REQUIRE(isTrusted(certs[7]) == 0);
              return 0;
            }),
            0);
}

// A root re-issued over the same key: the key file keeps one certificate per key, so the second
// can't be written beside the first, but the commit still keeps everything else.
TEST_F(UserConfigTrust, ARootReissuedOverTheSameKeyDoesNotStopTheCommit) {
  const std::string key = home() + "/root.key";
  ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                         key + " >/dev/null 2>&1")
                            .c_str()),
            0);
  const Bytes first = makeCert("root", "-set_serial 1", key);
  const Bytes second = makeCert("root-2027", "-set_serial 2", key);
  ASSERT_NE(first, second);
  ASSERT_EQ(runStart([&] {
              CHILD_REQUIRE(setTrust(first, 1) == 0);
              CHILD_REQUIRE(setTrust(second, 1) == 0);
              CHILD_REQUIRE(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_VALIDITY, 730) == 0);
              CHILD_REQUIRE(commit() == 0);
              return 0;
            }),
            0);
  EXPECT_EQ(runStart([&] {
              CHILD_REQUIRE(option(QUIL_ATTR_OPT_CERT_VALIDITY) == 730);
              CHILD_REQUIRE(isTrusted(first) == 1 || isTrusted(second) == 1);
              return 0;
            }),
            0);
}

}  // namespace
}  // namespace qv

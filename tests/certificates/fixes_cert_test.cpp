// Certificates made by the openssl command line read through the exported interface: time
// attributes by quilGetAttributeString, and subjectAltNames with long DNS names.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "quilvane.h"
#include "tests/certificates/checks_peer.h"

namespace {

using checkspeer::Bytes;
using checkspeer::Pki;

// Compares what the library reads from freshly made certificates with what openssl wrote or prints
// for them. The fixture starts the library, make() has openssl write a DER file, and import()
// loads it and notes the handle, which TearDown destroys before it ends the library. The tests
// then ask for attributes with and without a buffer, or step through the names of an extension.
// This function decides whether a test can run at all, by the exit status of a harmless openssl
// command.
bool haveOpenssl() {
  int status = -1;
  (void)rsatest::run("openssl version", &status);
  return status == 0;
}

class FixesCert : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveOpenssl()) {
      // With CI set in the environment, a missing openssl is a failure, so that a build machine
      // can't pass by skipping these tests.
      if (std::getenv("CI") != nullptr) FAIL() << "openssl is missing";
      GTEST_SKIP() << "openssl is missing";
    }
    ASSERT_EQ(quilInit(), 0);
  }
  void TearDown() override {
    // The certificates go before quilEnd, whose status is checked and which should find none of
    // them left.
    for (int cert : certs_) (void)quilDestroyCert(cert);
    EXPECT_EQ(quilEnd(), 0);
  }
  // A self-signed certificate with the CN and extra req arguments, as DER.
  std::string make(const std::string& name, const std::string& extra) {
    // The file name goes unquoted into a shell command, where a space would split it. "Fixes
    // Times" becomes Fixes_Times for the files, while the CN in the config keeps its space.
    std::string file = name;
    for (char& c : file) c = c == ' ' ? '_' : c;
    const std::string config = pki_.path(file + ".cnf");
    rsatest::writeFile(config, toBytes("[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=" +
                                       name + "\n"));
    // The exit status isn't taken here. A failed command shows up in import(), which expects the
    // file to have content.
    rsatest::run("openssl req -x509 -new -sha256 -days 400 -key " + pki_.key("fixes") +
                 " -config " + config + " " + extra + " -outform DER -out " +
                 pki_.path(file + ".der"));
    return pki_.path(file + ".der");
  }
  int import(const std::string& path, int* cert) {
    const Bytes der = rsatest::readFile(path);
    EXPECT_FALSE(der.empty());
    const int status =
        quilImportCert(der.data(), static_cast<int>(der.size()), QUIL_UNUSED, cert);
    // Only a successful import leaves a handle to destroy, so refused ones never reach the list.
    if (status == 0) certs_.push_back(*cert);
    return status;
  }
  // openssl's reading of one of the certificate's dates, in seconds since 1970.
  int64_t opensslDate(const std::string& path, const std::string& which) {
    // openssl prints a line such as notBefore=DATE. cut keeps the part after the equals sign, and
    // date turns it into seconds in UTC.
    const std::string text = rsatest::run("date -u +%s -d \"$(openssl x509 -inform DER -noout -" +
                                          which + " -in " + path + " | cut -d= -f2)\"");
    return std::strtoll(text.c_str(), nullptr, 10);
  }
  static Bytes toBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

  Pki pki_;
  std::vector<int> certs_;
};

TEST_F(FixesCert, TimeAttributesReadWithAndWithoutBuffer) {
  const std::string path = make("Fixes Times", "");
  int cert = -1;
  ASSERT_EQ(import(path, &cert), 0);
  const struct {
    int attribute;
    const char* opensslOption;
  } cases[] = {{QUIL_ATTR_CERT_VALIDFROM, "startdate"}, {QUIL_ATTR_CERT_VALIDTO, "enddate"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opensslOption);
    int length = -1;
    // A null buffer asks for the length alone. The answer is 8, the size of the int64_t that the
    // next call fills.
    EXPECT_EQ(quilGetAttributeString(cert, c.attribute, nullptr, &length), 0);
    EXPECT_EQ(length, 8);
    int64_t value = 0;
    // Set back to -1 so that the second call has to write the length itself.
    length = -1;
    EXPECT_EQ(quilGetAttributeString(cert, c.attribute, &value, &length), 0);
    EXPECT_EQ(length, 8);
    EXPECT_EQ(value, opensslDate(path, c.opensslOption));
  }
}

TEST_F(FixesCert, AbsentTimeAttributeFailsAlikeWithAndWithoutBuffer) {
  int cert = -1;
  ASSERT_EQ(import(make("Fixes No Period", ""), &cert), 0);
  int length = 0;
  // make() adds no private key usage period, so the attribute is absent. The null-buffer query
  // must say so too, and not answer the fixed size of a time value.
  EXPECT_EQ(quilGetAttributeString(cert, QUIL_ATTR_EXT_PRIVATEKEYUSAGEPERIOD_NOTAFTER, nullptr,
                                   &length),
            QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(length, -1);
  int64_t value = 0x1234;
  EXPECT_EQ(quilGetAttributeString(cert, QUIL_ATTR_EXT_PRIVATEKEYUSAGEPERIOD_NOTAFTER, &value,
                                   &length),
            QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(length, -1);
  // An unwritable buffer is still the buffer's fault.
  EXPECT_EQ(quilGetAttributeString(cert, QUIL_ATTR_CERT_VALIDTO,
                                   reinterpret_cast<void*>(uintptr_t{8}), &length),
            QUIL_ERROR_PARAM3);
}

// Long DNS names read back as openssl wrote them while the extension value stays within the
// 1023 bytes an extension may hold; a larger one is refused as damaged.
TEST_F(FixesCert, LongDnsNamesInSubjectAltName) {
  // Each name is 130 letters plus ".test", 135 bytes, and takes 138 with its tag and two length
  // bytes. Seven names and the 4-byte sequence header make 970 bytes, within 1023; twelve make
  // 1660, which is over.
  const struct {
    int names;
    int status;
  } cases[] = {{7, 0}, {12, QUIL_ERROR_BADDATA}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names);
    std::string san;
    for (int i = 0; i < c.names; i++) {
      // Every name has its own letter, so reading them back also proves their order.
      san += (i == 0 ? "DNS:" : ",DNS:") + std::string(130, static_cast<char>('a' + i)) + ".test";
    }
    int cert = -1;
    ASSERT_EQ(import(make("Fixes San " + std::to_string(c.names),
                          "-addext \"subjectAltName=" + san + "\""),
                     &cert),
              c.status);
    // A refused certificate has no handle to read names from.
    if (c.status != 0) continue;
    // Makes the extension the current one and selects its first name. The loop moves on before
    // each later read, so the first name isn't skipped.
    ASSERT_EQ(quilSetAttribute(cert, QUIL_ATTR_GEN_CURRENT, QUIL_ATTR_EXT_SUBJECTALTNAME), 0);
    for (int i = 0; i < c.names; i++) {
      if (i > 0) {
        ASSERT_EQ(quilSetAttribute(cert, QUIL_ATTR_GEN_CURRENT_INSTANCE, QUIL_CURSOR_NEXT), 0);
      }
      char name[256] = {};
      int length = 0;
      ASSERT_EQ(quilGetAttributeString(cert, QUIL_ATTR_DN_DNSNAME, name, &length), 0);
      // The string is built from the returned length and doesn't depend on a terminating zero.
      EXPECT_EQ(std::string(name, static_cast<size_t>(length)),
                std::string(130, static_cast<char>('a' + i)) + ".test");
    }
  }
}

}  // namespace

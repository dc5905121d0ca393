// The configuration file across restarts: each start of the library runs in a child process on a
// per-user folder of the test's own, so that what one run commits is what the next run reads.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/kernel/kernel.h"
#include "core/user/user_config.h"
#include "core/user/user_config_file.h"
#include "quilvane.h"
#include "streams/stream.h"
#include "tests/core/user_store_fixture.h"
#include "tests/keysets/keyset_test_support.h"

namespace qv {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

using UserConfigFile = UserFolderTest;

const Bytes kValidity730 = {0x30, 0x07, 0x02, 0x01, 0x65, 0x02, 0x02, 0x02, 0xDA};
const Bytes kCompliance3 = {0x30, 0x06, 0x02, 0x01, 0x67, 0x02, 0x01, 0x03};

int32_t option(int32_t number) {
  int value = -1;
  return quilGetAttribute(QUIL_UNUSED, number, &value) == QUIL_OK ? value : -1;
}

// The configuration data item of the file, read through a keyset as the library reads it.
Bytes storedConfigData() {
  ConfigPath path;
  int32_t keyset = -1;
  if (buildConfigPath(&path, CONFIG_FILE_NAME, BUILDPATH_GETPATH) != QUIL_OK ||
      openConfigKeyset(&keyset, path, QUIL_KEYOPT_READONLY) != QUIL_OK) {
    return {};
  }
  Bytes data(MAX_INTLENGTH_SHORT);
  MessageData msgData;
  setMessageData(&msgData, data.data(), static_cast<int32_t>(data.size()));
  const int32_t status = krnlSendMessage(keyset, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                         &msgData, QUIL_IATTR_CONFIGDATA);
  (void)krnlSendNotifier(keyset, internalMessage(MSG_DEC_REFCOUNT));
  data.resize(status == QUIL_OK ? static_cast<size_t>(msgData.length) : 0);
  return data;
}

TEST_F(UserConfigFile, ChangedOptionSurvivesARestartAndDefaultErasesIt) {
  EXPECT_EQ(runStart([] {
              // Nothing changed: clearing 142 writes nothing.
              CHILD_REQUIRE(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CONFIGCHANGED, 1) == 0);
              CHILD_REQUIRE(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CONFIGCHANGED, 0) == 0);
              CHILD_REQUIRE(storedConfigData().empty());
              CHILD_REQUIRE(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_VALIDITY, 730) == 0);
              CHILD_REQUIRE(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CONFIGCHANGED, 0) == 0);
              CHILD_REQUIRE(storedConfigData() == kValidity730);
              return 0;
            }),
            0);
  EXPECT_TRUE(exists("quilvane.p15"));
  EXPECT_FALSE(exists("quilvane_new.p15"));
  // The data item is in the file as it was encoded.
  std::ifstream in(configFile(), std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(file.find(std::string(kValidity730.begin(), kValidity730.end())), std::string::npos);

  EXPECT_EQ(runStart([] {
              CHILD_REQUIRE(option(QUIL_ATTR_OPT_CERT_VALIDITY) == 730);
              // Loaded options count as set, so 142 reads TRUE.
              CHILD_REQUIRE(option(QUIL_ATTR_OPT_CONFIGCHANGED) == 1);
              CHILD_REQUIRE(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_VALIDITY, 365) == 0);
              CHILD_REQUIRE(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CONFIGCHANGED, 0) == 0);
              return 0;
            }),
            0);
  EXPECT_FALSE(exists("quilvane.p15"));
  EXPECT_EQ(runStart([] {
              CHILD_REQUIRE(option(QUIL_ATTR_OPT_CERT_VALIDITY) == 365);
              CHILD_REQUIRE(option(QUIL_ATTR_OPT_CONFIGCHANGED) == 0);
              return 0;
            }),
            0);
}

TEST_F(UserConfigFile, DamagedAndHostileFilesKeepTheDefaults) {
  const Bytes unknown999 = {0x30, 0x08, 0x02, 0x02, 0x03, 0xE7, 0x02, 0x02, 0x01, 0x00};
  const Bytes emptyDriver = {0x30, 0x05, 0x02, 0x02, 0x01, 0x2C, 0x0C, 0x00};
  const Bytes validity9999 = {0x30, 0x07, 0x02, 0x01, 0x65, 0x02, 0x02, 0x27, 0x0F};
  const Bytes textForNumber = {0x30, 0x07, 0x02, 0x01, 0x65, 0x0C, 0x02, '7', '3'};
  Bytes hugeDriver = {0x30, 0x82, 0x13, 0x90, 0x02, 0x02, 0x01, 0x2C, 0x0C, 0x82, 0x13, 0x88};
  hugeDriver.resize(hugeDriver.size() + 5000, 'p');
  Bytes many;
  for (int i = 0; i < 1001; i++) many = many + kCompliance3;
  const struct {
    const char* name;
    Bytes data;
    int32_t readStatus;  // what reading the file answers; start-up goes on regardless
    int32_t validity;
    int32_t compliance;
  } cases[] = {
      {"unknown index skipped", unknown999 + kValidity730, QUIL_OK, 730, 2},
      // The key file's own reader refuses a data item that isn't clean DER (an empty string, more
      // objects than it walks): the file opens as no file, and every option keeps its default.
      {"empty string", kValidity730 + emptyDriver + kCompliance3, QUIL_OK, 365, 2},
      {"value out of range refused", validity9999 + kCompliance3, QUIL_OK, 365, 3},
      {"text for a number refused", textForNumber + kCompliance3, QUIL_OK, 365, 3},
      {"string longer than the option takes", hugeDriver + kValidity730, QUIL_OK, 730, 2},
      {"1001 entries", many, QUIL_OK, 365, 2},
      {"not an entry", kValidity730 + Bytes{0x04, 0x02, 0xDE, 0xAD}, QUIL_ERROR_BADDATA, 730, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written as a foreign writer would: the library itself stores only well-formed entries.
    std::filesystem::create_directories(std::filesystem::path(configFile()).parent_path());
    kstest::writeFile(configFile(),
                      kstest::pkcs15File({kstest::collection(7, {kstest::dataObject(1, c.data)})}));
    EXPECT_EQ(runStart([&] {
                CHILD_REQUIRE(option(QUIL_ATTR_OPT_CERT_VALIDITY) == c.validity);
                CHILD_REQUIRE(option(QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL) == c.compliance);
                char driver[300];
                int length = 0;
                CHILD_REQUIRE(quilGetAttributeString(QUIL_UNUSED, QUIL_ATTR_OPT_PKCS11_DRIVER1,
                                                     driver, &length) == QUIL_ERROR_NOTFOUND);
                // Read again by hand: the status start-up left unreported.
                CHILD_REQUIRE(readConfig(DEFAULT_USER_HANDLE, CONFIG_FILE_NAME, nullptr) ==
                              c.readStatus);
                return 0;
              }),
              0);
  }
}

TEST_F(UserConfigFile, FailedCommitKeepsTheOldFile) {
  ASSERT_EQ(runStart([] {
              CHILD_REQUIRE(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_VALIDITY, 730) == 0);
              CHILD_REQUIRE(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CONFIGCHANGED, 0) == 0);
              return 0;
            }),
            0);
  EXPECT_EQ(runStart([] {
              CHILD_REQUIRE(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_VALIDITY, 800) == 0);
              // No file may grow beyond a few bytes now: the new one can't be written.
              signal(SIGXFSZ, SIG_IGN);
              struct rlimit limit = {16, 16};
              CHILD_REQUIRE(setrlimit(RLIMIT_FSIZE, &limit) == 0);
              CHILD_REQUIRE(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CONFIGCHANGED, 0) ==
                            QUIL_ERROR_WRITE);
              return 0;
            }),
            0);
  EXPECT_FALSE(exists("quilvane_new.p15"));
  EXPECT_EQ(runStart([] { return option(QUIL_ATTR_OPT_CERT_VALIDITY) == 730 ? 0 : 1; }), 0);
}

// Trusted certificates go into the file as certificate objects of the key file, beside the
// options, in one commit.
TEST_F(UserConfigFile, TrustedCertificateCommitIsWholeOrNothing) {
  const std::string der = home() + "/trusted.der";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout /dev/null -subj "
                         "/CN=anchor -days 30 -outform DER -out " + der + " >/dev/null 2>&1")
                            .c_str()),
            0);
  std::ifstream in(der, std::ios::binary);
  const Bytes cert((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(runStart([] {
              CHILD_REQUIRE(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_VALIDITY, 730) == 0);
              CHILD_REQUIRE(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CONFIGCHANGED, 0) == 0);
              return 0;
            }),
            0);
  const int result = runStart([&] {
    int handle = -1;
    CHILD_REQUIRE(quilImportCert(cert.data(), static_cast<int>(cert.size()), QUIL_UNUSED,
                                 &handle) == 0);
    CHILD_REQUIRE(quilSetAttribute(handle, QUIL_ATTR_CERT_TRUSTED_IMPLICIT, 1) == 0);
    CHILD_REQUIRE(quilDestroyCert(handle) == 0);
    CHILD_REQUIRE(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL, 3) == 0);
    const int status = quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CONFIGCHANGED, 0);
    return status == 0 ? 0 : (status == QUIL_ERROR_WRITE ? 200 : 201);
  });
  ASSERT_EQ(result, 0);
  EXPECT_FALSE(exists("quilvane_new.p15"));
  const bool written = result == 0;
  EXPECT_EQ(runStart([&] {
              CHILD_REQUIRE(option(QUIL_ATTR_OPT_CERT_VALIDITY) == 730);
              CHILD_REQUIRE(option(QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL) == (written ? 3 : 2));
              int handle = -1;
              CHILD_REQUIRE(quilImportCert(cert.data(), static_cast<int>(cert.size()),
                                           QUIL_UNUSED, &handle) == 0);
              int trusted = -1;
              CHILD_REQUIRE(quilGetAttribute(handle, QUIL_ATTR_CERT_TRUSTED_IMPLICIT, &trusted) ==
                            0);
              CHILD_REQUIRE(trusted == (written ? 1 : 0));
              CHILD_REQUIRE(quilDestroyCert(handle) == 0);
              return 0;
            }),
            0);
}

// A file holding trusted certificates beside the options, as a complete writer leaves it: a
// certificate above 2 KB (RSA-4096 with a dozen names) is trusted again, and one that can't be trusted doesn't keep the
// options from loading.
TEST_F(UserConfigFile, LargeTrustedCertificateLoadsWithTheOptions) {
  const std::string der = home() + "/large.der";
  std::string names = "subjectAltName=";
  for (int i = 0; i < 12; i++) {
    names += "DNS:" + std::string(30, static_cast<char>('a' + i)) + "." + std::string(30, 'h') +
             ".example,";
  }
  names.pop_back();
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:4096 -nodes -keyout /dev/null -subj "
                         "/CN=large -days 30 -addext " + names + " -outform DER -out " + der +
                         " >/dev/null 2>&1")
                            .c_str()),
            0);
  std::ifstream in(der, std::ios::binary);
  const Bytes cert((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(cert.size(), 2048u);
  using namespace kstest;
  const struct {
    const char* name;
    Bytes certificate;
    bool trusted;
  } cases[] = {
      {"3 KB certificate", cert, true},
      {"no certificate at all", fakeCertificate(7, 80), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(std::filesystem::path(configFile()).parent_path());
    writeFile(configFile(),
              pkcs15File({collection(4, {certObject("anchor", filled(20, 3), true,
                                                    c.certificate)}),
                          collection(7, {dataObject(1, kValidity730)})}));
    EXPECT_EQ(runStart([&] {
                CHILD_REQUIRE(option(QUIL_ATTR_OPT_CERT_VALIDITY) == 730);
                int handle = -1;
                CHILD_REQUIRE(quilImportCert(cert.data(), static_cast<int>(cert.size()),
                                             QUIL_UNUSED, &handle) == 0);
                int trusted = -1;
                CHILD_REQUIRE(quilGetAttribute(handle, QUIL_ATTR_CERT_TRUSTED_IMPLICIT,
                                               &trusted) == 0);
                CHILD_REQUIRE(trusted == (c.trusted ? 1 : 0));
                CHILD_REQUIRE(quilDestroyCert(handle) == 0);
                return 0;
              }),
              0);
  }
}

TEST(UserConfigDisposition, WhatACommitDoes) {
  constexpr int32_t T = TRUE_WORD;
  constexpr int32_t F = FALSE_WORD;
  const struct {
    int32_t optionsChanged, trustChanged, dataLength, trusted, disposition;
  } cases[] = {
      {F, F, 0, F, CONFIG_DISPOSITION_NONE},
      // Certificates loaded at start-up and nothing changed: the file stays as it is.
      {F, F, 0, T, CONFIG_DISPOSITION_NONE},
      {T, F, 0, F, CONFIG_DISPOSITION_DELETE},
      // The only certificate distrusted: it must not come back at the next start.
      {F, T, 0, F, CONFIG_DISPOSITION_DELETE},
      {F, T, 0, T, CONFIG_DISPOSITION_TRUSTED_ONLY},
      // Options set back to their defaults beside certificates: the old options must go.
      {T, F, 0, T, CONFIG_DISPOSITION_TRUSTED_ONLY},
      {T, F, 9, F, CONFIG_DISPOSITION_DATA_ONLY},
      {T, T, 9, T, CONFIG_DISPOSITION_BOTH},
      {T, F, 9, T, CONFIG_DISPOSITION_BOTH},
  };
  for (const auto& c : cases) {
    int32_t disposition = 0;
    EXPECT_EQ(getConfigDisposition(c.optionsChanged, c.trustChanged, c.dataLength, c.trusted,
                                   &disposition),
              QUIL_OK);
    EXPECT_EQ(disposition, c.disposition)
        << c.optionsChanged << " " << c.trustChanged << " " << c.dataLength << " " << c.trusted;
  }
  int32_t disposition = 0;
  EXPECT_EQ(getConfigDisposition(T, T, -1, T, &disposition), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(commitConfigData(CONFIG_FILE_NAME, nullptr, 5, QUIL_UNUSED), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(commitConfigData(CONFIG_FILE_NAME, kValidity730.data(), 9, 0), QUIL_ERROR_INTERNAL);
}

}  // namespace
}  // namespace qv

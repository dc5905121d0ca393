// Opening key files: kind by extension when creating and by content otherwise, the option rules
// of each kind, name lengths, and files held by another writer.
#include <cstring>

#include "keysets/keysets.h"
#include "tests/keysets/keyset_test_support.h"

namespace qv::kstest {
namespace {

using KeysetOpen = KeysetTest;

// An old-format PGP public-key packet (tag 6) of version 4 with a 100-byte body.
Bytes pgpPublicKeyPacket() {
  Bytes packet = {0x99, 0x00, 0x64, 0x04};
  packet.resize(3 + 100, 0x11);
  return packet;
}
Bytes pgpSecretKeyPacket() {
  Bytes packet = {0x95, 0x01, 0x00, 0x04};
  packet.resize(3 + 256, 0x22);
  return packet;
}
Bytes minimalFile() {
  return pkcs15File({collection(7, {dataObject(1, seq({integer(5)}))})});
}

TEST_F(KeysetOpen, KindAndOptionTable) {
  struct Row {
    const char* name;
    Bytes content;  // empty: no file before the open
    int option;
    int expected;
  };
  const Row rows[] = {
      // Content wins over the extension.
      {"keys.P15", pgpPublicKeyPacket(), QUIL_KEYOPT_READONLY, 0},
      {"keys.P15", pgpPublicKeyPacket(), QUIL_KEYOPT_NONE, QUIL_ERROR_PARAM5},
      {"ring.pgp", pgpPublicKeyPacket(), QUIL_KEYOPT_NONE, QUIL_ERROR_PARAM5},
      // A secret ring of one key of an unknown algorithm holds nothing to read.
      {"ring.skr", pgpSecretKeyPacket(), QUIL_KEYOPT_READONLY, QUIL_ERROR_NOTFOUND},
      {"ring.skr", pgpSecretKeyPacket(), QUIL_KEYOPT_NONE, QUIL_ERROR_NOTAVAIL},
      // Creating looks at the extension only.
      {"ring.skr", {}, QUIL_KEYOPT_CREATE, QUIL_ERROR_NOTAVAIL},
      {"x.p12", {}, QUIL_KEYOPT_CREATE, QUIL_ERROR_NOTAVAIL},
      {"X.PFX", {}, QUIL_KEYOPT_CREATE, QUIL_ERROR_NOTAVAIL},
      {"new.pgp", {}, QUIL_KEYOPT_CREATE, 0},  // closed empty: erased
      {"keys.p15", minimalFile(), QUIL_KEYOPT_NONE, 0},
      {"keys.pgp", minimalFile(), QUIL_KEYOPT_READONLY, 0},
      {"garbage.p15", text("this is not a key file at all, nor is it anything else"),
       QUIL_KEYOPT_NONE, QUIL_ERROR_BADDATA},
      {"short.p15", seq({kPkcs15Oid}), QUIL_KEYOPT_NONE, QUIL_ERROR_BADDATA},
      {"missing.p15", {}, QUIL_KEYOPT_NONE, QUIL_ERROR_NOTFOUND},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " option " + std::to_string(row.option));
    std::filesystem::remove(path(row.name));
    if (!row.content.empty()) writeFile(path(row.name), row.content);
    int keyset = -1;
    EXPECT_EQ(open(row.name, row.option, &keyset), row.expected);
    if (row.expected == 0) {
      EXPECT_EQ(quilKeysetClose(keyset), 0);
    }
    // A refused open leaves an existing file as it was and creates none.
    EXPECT_EQ(fileExists(path(row.name)), !row.content.empty());
    if (!row.content.empty()) {
      EXPECT_EQ(readFile(path(row.name)), row.content);
    }
  }
}

TEST_F(KeysetOpen, OpensslPkcs12IsRefused) {
  KS_REQUIRE_PEER("openssl version", "openssl");
  const std::string key = path("k.pem"), cert = path("c.pem"), p12 = path("bundle.p12");
  int status = -1;
  (void)runCommand("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=p12 -days 30 -keyout " +
                       key + " -out " + cert + " 2>/dev/null && openssl pkcs12 -export -inkey " +
                       key + " -in " + cert + " -out " + p12 + " -passout pass:secret 2>/dev/null",
                   &status);
  ASSERT_EQ(status, 0);
  // The same content under a PKCS #15 name is still found to be PKCS #12.
  std::filesystem::copy_file(p12, path("bundle.p15"));
  for (const char* name : {"bundle.p12", "bundle.p15"}) {
    for (const int option : {QUIL_KEYOPT_NONE, QUIL_KEYOPT_READONLY}) {
      SCOPED_TRACE(std::string(name) + " option " + std::to_string(option));
      int keyset = -1;
      EXPECT_EQ(open(name, option, &keyset), QUIL_ERROR_NOTAVAIL);
    }
  }
}

TEST_F(KeysetOpen, NameLengths) {
  // 259 characters open, 260 are refused as the name parameter.
  std::string base = dir + "/";
  const std::string sub(100, 'd');
  base += sub;
  std::filesystem::create_directory(base);
  base += "/";
  const size_t fill259 = 259 - base.size() - 4;
  const std::string name259 = base + std::string(fill259, 'n') + ".p15";
  const std::string name260 = base + std::string(fill259 + 1, 'n') + ".p15";
  ASSERT_EQ(name259.size(), 259u);
  int keyset = -1;
  ASSERT_EQ(quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_FILE, name259.c_str(),
                           QUIL_KEYOPT_CREATE),
            0);
  EXPECT_EQ(setItem(keyset, QUIL_IATTR_CONFIGDATA, seq({integer(1), integer(1)})), 0);
  EXPECT_EQ(quilKeysetClose(keyset), 0);
  EXPECT_TRUE(fileExists(name259));
  EXPECT_EQ(quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_FILE, name260.c_str(),
                           QUIL_KEYOPT_CREATE),
            QUIL_ERROR_PARAM4);
  EXPECT_FALSE(fileExists(name260));
}

TEST_F(KeysetOpen, PermissionRules) {
  int keyset = -1;
  EXPECT_EQ(quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_HTTP, "http://localhost/keys",
                           QUIL_KEYOPT_NONE),
            QUIL_ERROR_PERMISSION);
  // Read-only opens connect: nothing serves there.
  EXPECT_NE(quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_HTTP, "http://localhost/keys",
                           QUIL_KEYOPT_READONLY),
            QUIL_OK);
  EXPECT_EQ(quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_LDAP, "ldap://localhost",
                           QUIL_KEYOPT_CREATE),
            QUIL_ERROR_PERMISSION);
  writeFile(path("ro.p15"), minimalFile());
  ASSERT_EQ(chmod(path("ro.p15").c_str(), 0400), 0);
  // Root writes whatever the mode says; an immutable file it can't.
  bool immutable = false;
  if (geteuid() == 0) {
    int status = -1;
    (void)runCommand("chattr +i " + path("ro.p15") + " 2>/dev/null", &status);
    if (status != 0) GTEST_SKIP() << "root writes read-only files and chattr is missing";
    immutable = true;
  }
  EXPECT_EQ(open("ro.p15", QUIL_KEYOPT_CREATE, &keyset), QUIL_ERROR_PERMISSION);
  // Without CREATE a read-only file opens as a read-only keyset.
  ASSERT_EQ(open("ro.p15", QUIL_KEYOPT_NONE, &keyset), 0);
  EXPECT_EQ(setItem(keyset, QUIL_IATTR_CONFIGDATA, seq({integer(2), integer(2)})), QUIL_ERROR_PERMISSION);
  EXPECT_EQ(deleteItem(keyset, QUIL_KEYID_NAME, text("none")), QUIL_ERROR_PERMISSION);
  EXPECT_EQ(quilKeysetClose(keyset), 0);
  EXPECT_EQ(readFile(path("ro.p15")), minimalFile());
  if (immutable) (void)runCommand("chattr -i " + path("ro.p15"));
}

TEST_F(KeysetOpen, SecondWriterTimesOut) {
  writeFile(path("shared.p15"), minimalFile());
  int first = -1, second = -1;
  ASSERT_EQ(open("shared.p15", QUIL_KEYOPT_NONE, &first), 0);
  EXPECT_EQ(open("shared.p15", QUIL_KEYOPT_NONE, &second), QUIL_ERROR_TIMEOUT);
  EXPECT_EQ(open("shared.p15", QUIL_KEYOPT_CREATE, &second), QUIL_ERROR_TIMEOUT);
  EXPECT_EQ(quilKeysetClose(first), 0);
  ASSERT_EQ(open("shared.p15", QUIL_KEYOPT_NONE, &second), 0);
  EXPECT_EQ(quilKeysetClose(second), 0);
}

// The user index is opened this way: no other opener, reader or writer, while it is held.
TEST_F(KeysetOpen, ExclusiveAccess) {
  writeFile(path("index.p15"), minimalFile());
  const std::string name = path("index.p15");
  CreateObjectInfo info;
  setMessageCreateObjectInfo(&info, QUIL_KEYSET_FILE);
  info.intArg2 = QUIL_IKEYOPT_EXCLUSIVEACCESS;
  info.strArg1 = name.c_str();
  info.strArgLen1 = static_cast<int32_t>(name.size());
  ASSERT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT), &info,
                            OBJTYPE_KEYSET),
            0);
  int reader = -1;
  EXPECT_EQ(open("index.p15", QUIL_KEYOPT_READONLY, &reader), QUIL_ERROR_TIMEOUT);
  const Bytes index = seq({octets(filled(20, 1)), utf8("user")});
  EXPECT_EQ(setItem(info.objectHandle, QUIL_IATTR_USERINDEX, index), 0);
  EXPECT_EQ(krnlSendNotifier(info.objectHandle, internalMessage(MSG_DEC_REFCOUNT)), 0);
  ASSERT_EQ(open("index.p15", QUIL_KEYOPT_READONLY, &reader), 0);
  Bytes value;
  EXPECT_EQ(getItem(reader, QUIL_IATTR_USERINDEX, &value), 0);
  EXPECT_EQ(value, index);
  EXPECT_EQ(quilKeysetClose(reader), 0);
}

}  // namespace
}  // namespace qv::kstest

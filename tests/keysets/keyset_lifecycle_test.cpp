// Keyset lifecycle through the public API and the internal data-item messages: what a created,
// changed or untouched keyset leaves on disk, and the data items' limits.
#include "core/services/services.h"
#include "tests/keysets/keyset_test_support.h"

namespace qv::kstest {
namespace {

// Drives file keysets through open, set, get, delete and close, and checks what is left on disk.
// Close is the step that decides the file's fate: a keyset with something to store is written
// then, and one that ends up empty leaves no file. The checks on files therefore mostly follow
// quilKeysetClose, while refusals are expected from the call that sets the item. Where exact
// content matters, the expected file is built from the support helpers and compared byte for byte.
const Bytes kConfig9 = {0x30, 0x07, 0x02, 0x01, 0x65, 0x02, 0x02, 0x02, 0xDA};

using KeysetLifecycle = KeysetTest;

TEST_F(KeysetLifecycle, CreatedAndLeftEmptyLeavesNoFile) {
  int keyset = -1;
  ASSERT_EQ(open("empty.p15", QUIL_KEYOPT_CREATE, &keyset), 0);
  EXPECT_TRUE(fileExists(path("empty.p15")));  // held while open
  EXPECT_EQ(quilKeysetClose(keyset), 0);
  EXPECT_FALSE(fileExists(path("empty.p15")));

  // A user ID alone changes nothing that is written.
  ASSERT_EQ(open("user.p15", QUIL_KEYOPT_CREATE, &keyset), 0);
  EXPECT_EQ(setItem(keyset, QUIL_IATTR_USERID, filled(20, 0x11)), 0);
  EXPECT_EQ(quilKeysetClose(keyset), 0);
  EXPECT_FALSE(fileExists(path("user.p15")));
}

TEST_F(KeysetLifecycle, ConfigurationDataRoundTrips) {
  int keyset = -1;
  ASSERT_EQ(open("config.p15", QUIL_KEYOPT_CREATE, &keyset), 0);
  EXPECT_EQ(setItem(keyset, QUIL_IATTR_CONFIGDATA, kConfig9), 0);
  EXPECT_EQ(quilKeysetClose(keyset), 0);
  ASSERT_TRUE(fileExists(path("config.p15")));
  EXPECT_FALSE(fileExists(path("config.p15.tmp")));
  struct stat info {};
  ASSERT_EQ(stat(path("config.p15").c_str(), &info), 0);
  // The mask drops the file-type bits; what remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Read back the way the user object does: the length first, then exactly that many bytes.
  ASSERT_EQ(open("config.p15", QUIL_KEYOPT_READONLY, &keyset), 0);
  DynBuf value;
  ASSERT_EQ(dynCreate(&value, keyset, QUIL_IATTR_CONFIGDATA), 0);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(value.data),
                  static_cast<uint8_t*>(value.data) + value.length),
            kConfig9);
  // The comparison above copied the bytes out, so the buffer can be released here, before the
  // keyset it was read from is closed.
  dynDestroy(&value);
  Bytes other;
  // Only the configuration item was stored, so another attribute is reported as missing instead of
  // giving empty data.
  EXPECT_EQ(getItem(keyset, QUIL_IATTR_USERINDEX, &other), QUIL_ERROR_NOTFOUND);
  // A read-only keyset refuses the set at once instead of losing it at close.
  EXPECT_EQ(setItem(keyset, QUIL_IATTR_CONFIGDATA, kConfig9), QUIL_ERROR_PERMISSION);
  EXPECT_EQ(quilKeysetClose(keyset), 0);
}

TEST_F(KeysetLifecycle, SecondSetKeepsOneEntry) {
  int keyset = -1;
  ASSERT_EQ(open("twice.p15", QUIL_KEYOPT_CREATE, &keyset), 0);
  // The first value is longer than the second, so remains of it would show up both in the item
  // read back and in the file.
  const Bytes first = seq({integer(1), octets(filled(30, 1))});
  const Bytes second = seq({integer(2), integer(3)});
  EXPECT_EQ(setItem(keyset, QUIL_IATTR_CONFIGDATA, first), 0);
  EXPECT_EQ(setItem(keyset, QUIL_IATTR_CONFIGDATA, second), 0);
  Bytes value;
  EXPECT_EQ(getItem(keyset, QUIL_IATTR_CONFIGDATA, &value), 0);
  EXPECT_EQ(value, second);
  EXPECT_EQ(quilKeysetClose(keyset), 0);
  // One collection with one data object: a second set that added an entry would make the file
  // longer than this.
  const Bytes expected =
      pkcs15File({collection(7, {dataObject(1, second)})});
  EXPECT_EQ(readFile(path("twice.p15")), expected);
}

// The largest configuration payload whose data collection still fits, and one byte more.
TEST_F(KeysetLifecycle, DataItemSizesAtTheLimit) {
  struct Row {
    size_t contentLength;
    int expected;
  };
  // payload = OCTET STRING of n bytes; object overhead puts the limit here.
  const Row rows[] = {{6, 0}, {16334, 0}, {16335, QUIL_ERROR_OVERFLOW}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.contentLength);
    int keyset = -1;
    ASSERT_EQ(open("limit.p15", QUIL_KEYOPT_CREATE, &keyset), 0);
    const Bytes payload = octets(filled(row.contentLength, 0x42));
    // The overflow is reported by the set itself. The keyset then still has nothing to write, so
    // close succeeds and leaves no file.
    EXPECT_EQ(setItem(keyset, QUIL_IATTR_CONFIGDATA, payload), row.expected);
    EXPECT_EQ(quilKeysetClose(keyset), 0);
    if (row.expected != 0) {
      EXPECT_FALSE(fileExists(path("limit.p15")));
      continue;
    }
    ASSERT_EQ(open("limit.p15", QUIL_KEYOPT_READONLY, &keyset), 0);
    Bytes value;
    EXPECT_EQ(getItem(keyset, QUIL_IATTR_CONFIGDATA, &value), 0);
    EXPECT_EQ(value, payload);
    EXPECT_EQ(quilKeysetClose(keyset), 0);
    // Each row must start without a file, or the check in the overflow row would find the one
    // written by the row before.
    std::filesystem::remove(path("limit.p15"));
  }
}

TEST_F(KeysetLifecycle, PayloadsThatCouldNotBeReadBackAreRefused) {
  int keyset = -1;
  ASSERT_EQ(open("bad.p15", QUIL_KEYOPT_CREATE, &keyset), 0);
  // Twelve 0xFF bytes don't form a complete ASN.1 item.
  EXPECT_EQ(setItem(keyset, QUIL_IATTR_CONFIGDATA, filled(12, 0xFF)), QUIL_ERROR_BADDATA);
  // The sequence is well formed, but an integer follows it: a payload must be one item with
  // nothing after it.
  EXPECT_EQ(setItem(keyset, QUIL_IATTR_USERINFO, cat({seq({octets(filled(70, 1))}), integer(1)})),
            QUIL_ERROR_BADDATA);
  EXPECT_EQ(quilKeysetClose(keyset), 0);
  EXPECT_FALSE(fileExists(path("bad.p15")));
}

TEST_F(KeysetLifecycle, DeletingTheLastItemErasesTheFile) {
  writeFile(path("one.p15"),
            pkcs15File({collection(0, {privateKeyObject(0x30, "only key", filled(20, 7))})}));
  int keyset = -1;
  ASSERT_EQ(open("one.p15", QUIL_KEYOPT_NONE, &keyset), 0);
  // The failed delete must leave the keyset as it was, since the next line still finds the real
  // key.
  EXPECT_EQ(deleteItem(keyset, QUIL_KEYID_NAME, text("no such key")), QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(deleteItem(keyset, QUIL_KEYID_NAME, text("only key")), 0);
  EXPECT_EQ(quilKeysetClose(keyset), 0);
  EXPECT_FALSE(fileExists(path("one.p15")));
}

TEST_F(KeysetLifecycle, ErrorMessageBeforeAnyError) {
  int keyset = -1;
  ASSERT_EQ(open("err.p15", QUIL_KEYOPT_CREATE, &keyset), 0);
  char buffer[64];
  int length = 0;
  // No error has been recorded yet, so there is no message. This query is itself a failure, and
  // the locus and type read next describe it: the attribute asked for, and that it is absent.
  EXPECT_EQ(quilGetAttributeString(keyset, QUIL_ATTR_GEN_ERRORMESSAGE, buffer, &length),
            QUIL_ERROR_NOTFOUND);
  int value = 0;
  EXPECT_EQ(quilGetAttribute(keyset, QUIL_ATTR_GEN_ERRORLOCUS, &value), 0);
  EXPECT_EQ(value, QUIL_ATTR_GEN_ERRORMESSAGE);
  EXPECT_EQ(quilGetAttribute(keyset, QUIL_ATTR_GEN_ERRORTYPE, &value), 0);
  EXPECT_EQ(value, QUIL_ERRTYPE_ATTR_ABSENT);
  EXPECT_EQ(quilKeysetClose(keyset), 0);
}

}  // namespace
}  // namespace qv::kstest

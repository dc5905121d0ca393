// The user store, driven directly since the library creates no user but the default one: the
// index encoding as python3-asn1crypto reads it, the zeroise words, the officer's set-up that
// leaves a whole store or none, start-up reading the index, and zeroisation erasing it all.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/kernel/kernel.h"
#include "core/user/user_config_file.h"
#include "core/user/user_index.h"
#include "streams/stream.h"
#include "tests/core/user_store_fixture.h"

namespace qv {
namespace {

using Bytes = std::vector<uint8_t>;
using UserStore = UserFolderTest;

// Builds a user entry in memory. The braces zero every other field, and the name goes in without a
// terminator, so userNameLength alone says where it ends. Nothing here checks that the name fits
// userName, so keep names short. idFill is repeated over the whole ID: 0xA1 gives the twenty A1
// bytes that the encoding test looks for.
UserInfo makeUser(const char* name, int32_t fileRef, uint8_t idFill) {
  UserInfo info{};
  info.state = USER_STATE_BUILTIN;
  info.type = QUIL_USER_NORMAL;
  info.userNameLength = static_cast<int32_t>(std::strlen(name));
  std::memcpy(info.userName, name, static_cast<size_t>(info.userNameLength));
  std::memset(info.userID, idFill, USER_ID_SIZE);
  std::memcpy(info.creatorID, PRIMARY_SO_USER_ID, USER_ID_SIZE);
  info.fileRef = fileRef;
  return info;
}

// Encodes into a roomy scratch buffer, then cuts it to the length the writer reports, so that
// data.size() is the size of the encoding. It uses EXPECT because an ASSERT can't stand in a
// function that returns a value; a failure is recorded and the test runs on.
Bytes encodeIndex(const UserIndex& index) {
  Bytes data(4096);
  int32_t length = 0;
  EXPECT_EQ(writeUserIndexData(index, data.data(), static_cast<int32_t>(data.size()), &length),
            QUIL_OK);
  data.resize(static_cast<size_t>(length));
  return data;
}

// Makes a user record by hand, without the library's constructor. flagsCheck is all ones, the
// bitwise complement of the zero that the braces leave elsewhere. The two handles are set to
// QUIL_UNUSED because the zero they would otherwise hold is a real handle, the system device's.
UserRecord storeUser(const UserInfo& info) {
  UserRecord user{};
  user.flagsCheck = ~0;
  user.userInfo = info;
  user.userKeyset = QUIL_UNUSED;
  user.userKey = QUIL_UNUSED;
  return user;
}

// The index file as the store writes it: its one data item through a keyset.
int32_t writeIndexFile(const Bytes& data) {
  ConfigPath path;
  int32_t keyset = -1;
  int32_t status = buildConfigPath(&path, USER_INDEX_FILE_NAME, BUILDPATH_CREATEPATH);
  if (status == QUIL_OK) status = openConfigKeyset(&keyset, path, QUIL_KEYOPT_CREATE);
  if (status != QUIL_OK) return status;
  MessageData msgData;
  // The message block takes a writable pointer even for a set, hence the cast on the const data.
  setMessageData(&msgData, const_cast<uint8_t*>(data.data()), static_cast<int32_t>(data.size()));
  status = krnlSendMessage(keyset, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                           QUIL_IATTR_USERINDEX);
  // The keyset is released even when storing the item failed, or the handle would stay open. The
  // first error is the one returned, and a failed release counts only after a successful store.
  const int32_t closeStatus = krnlSendNotifier(keyset, internalMessage(MSG_DEC_REFCOUNT));
  return status != QUIL_OK ? status : closeStatus;
}

// The two-user index that most tests here share. File numbers become six hex digits in the key
// file names: the officer's 0 is u000000.p15 and alice's 0x1A is u00001a.p15. count has to be kept
// in step with the filled entries by hand.
UserIndex officerAndAlice() {
  UserIndex index{};
  index.entries[0] = getPrimarySoUserInfo();
  index.entries[0].fileRef = 0;
  index.entries[1] = makeUser("alice", 0x1A, 0xA1);
  index.count = 2;
  return index;
}

// Checks the encoding against a reader that shares no code with the library, then decodes the same
// bytes with the library's own reader. A mistake made alike in writer and reader would pass the
// second half but not the first.
TEST(UserStoreIndex, EncodingReadByAsn1crypto) {
  const Bytes data = encodeIndex(officerAndAlice());
  char pattern[] = "/tmp/qv-index-XXXXXX";
  // mkdtemp writes the folder's final name over the X characters, so pattern must be a writable
  // array and is the folder's path from here on.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string file = std::string(pattern) + "/index.der";
  // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
  // before the script opens the file.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // The index is a run of sequences with no outer wrapper. strict=False lets a load ignore what
  // follows the first entry, and the length of that entry's dump says how much to drop. Python
  // evaluates the whole right side first, so both loads see the same data.
  const std::string script =
      "import sys\n"
      "from asn1crypto import core\n"
      "class Entry(core.Sequence):\n"
      "    _fields = [('userID', core.OctetString), ('creatorID', core.OctetString),\n"
      "               ('name', core.UTF8String), ('fileRef', core.Integer)]\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "while data:\n"
      "    e, data = Entry.load(data, strict=False), data[len(Entry.load(data, strict=False).dump()):]\n"
      "    print(e['userID'].native.hex(), e['creatorID'].native.hex(), e['name'].native,\n"
      "          e['fileRef'].native)\n";
  const std::string scriptFile = std::string(pattern) + "/read.py";
  std::ofstream(scriptFile) << script;
  std::string output;
  // Error output is joined to the pipe because the check for a missing module below searches for
  // Python's message in it.
  FILE* pipe = popen(("/usr/bin/python3 " + scriptFile + " " + file + " 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[1024];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  // The output has been read to its end, so pclose only waits for the script to finish, and the
  // folder can then be removed.
  const int exitStatus = pclose(pipe);
  std::filesystem::remove_all(pattern);
  // Only a missing module skips the test, and on CI even that fails it. Any other script failure
  // falls through to the comparison, where the error text doesn't match.
  if (exitStatus != 0 && output.find("No module named") != std::string::npos) {
    if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") {
      FAIL() << "python3-asn1crypto is missing";
    }
    GTEST_SKIP() << "python3-asn1crypto is not installed";
  }
  // The cast matters where char is signed: 0xA1 would be widened to ffffffa1 and cut to "ff" by
  // the three-byte buffer.
  auto hex = [](const std::string& bytes) {
    std::string out;
    for (const char c : bytes) {
      char digits[3];
      std::snprintf(digits, sizeof(digits), "%02x", static_cast<unsigned char>(c));
      out += digits;
    }
    return out;
  };
  const std::string so = hex(PRIMARY_SO_USER_ID);
  // One line per entry: user ID, creator ID, name and file number. The script prints the number in
  // decimal, so 0x1A appears as 26.
  EXPECT_EQ(output, so + " " + hex(PRIMARY_SO_CREATOR_ID) + " Security officer 0\n" +
                        hex(std::string(20, '\xA1')) + " " + so + " alice 26\n");

  // And back: the same entries, the officer known by its ID.
  UserIndex read{};
  ASSERT_EQ(readUserIndexData(data.data(), static_cast<int32_t>(data.size()), &read), QUIL_OK);
  ASSERT_EQ(read.count, 2);
  // The encoding has no field for the user type, so the reader has to work it out.
  EXPECT_EQ(read.entries[0].type, QUIL_USER_SO);
  EXPECT_EQ(std::string(read.entries[0].userName, 16), "Security officer");
  EXPECT_EQ(read.entries[1].type, QUIL_USER_NORMAL);
  EXPECT_EQ(read.entries[1].fileRef, 0x1A);
  EXPECT_EQ(std::memcmp(read.entries[1].userID, std::string(20, '\xA1').data(), 20), 0);
}

// Each damaged encoding must give a negative status and leave the index with no entries, even when
// some entries before the damage were readable.
TEST(UserStoreIndex, DamagedIndexIsRefused) {
  const Bytes good = encodeIndex(officerAndAlice());
  const Bytes id(20, 0x11);
  // Builds one DER entry by hand. Every length is a single byte, which DER allows only up to 127;
  // the largest body here is 22 + 22 + 3 + 6 = 53 bytes.
  auto entry = [&](const Bytes& userID, const Bytes& fileRef) {
    Bytes body = {0x04, static_cast<uint8_t>(userID.size())};
    body.insert(body.end(), userID.begin(), userID.end());
    body.insert(body.end(), {0x04, 20});
    body.insert(body.end(), id.begin(), id.end());
    body.insert(body.end(), {0x0C, 0x01, 'x', 0x02, static_cast<uint8_t>(fileRef.size())});
    body.insert(body.end(), fileRef.begin(), fileRef.end());
    Bytes out = {0x30, static_cast<uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  // 7F FF FF FF is still a positive 32-bit number, so only a limit on file numbers can refuse it.
  // Cutting three bytes removes alice's file number, 02 01 1A, and leaves the officer's entry
  // whole.
  const struct {
    const char* name;
    Bytes data;
    int32_t status;
  } cases[] = {
      {"file number above the limit", entry(id, {0x7F, 0xFF, 0xFF, 0xFF}), QUIL_ERROR_BADDATA},
      {"short user ID", entry(Bytes(19, 0x11), {0x01}), QUIL_ERROR_BADDATA},
      {"truncated", Bytes(good.begin(), good.end() - 3), QUIL_ERROR_UNDERFLOW},
  };
  for (const auto& c : cases) {
    UserIndex index{};
    const int32_t status =
        readUserIndexData(c.data.data(), static_cast<int32_t>(c.data.size()), &index);
    EXPECT_LT(status, 0) << c.name;
    EXPECT_EQ(index.count, 0) << c.name;
  }
}

TEST_F(UserStore, PasswordsTheStoreRefuses) {
  EXPECT_EQ(runStart([] {
              UserRecord officer = storeUser(getPrimarySoUserInfo());
              CHILD_REQUIRE(setUserPassword(&officer, "purgeall", 8) == QUIL_ERROR_WRONGKEY);
              CHILD_REQUIRE(setUserPassword(&officer, "wipedall", 8) == QUIL_ERROR_WRONGKEY);
              // The default user has no key file to set a password for.
              UserRecord defaultUser = storeUser(makeUser("default", QUIL_UNUSED, 0x3C));
              // The password is an ordinary one, so the different error comes from the user, whose
              // fileRef is QUIL_UNUSED.
              CHILD_REQUIRE(setUserPassword(&defaultUser, "anything", 8) == QUIL_ERROR_INTERNAL);
              // So does the default user's own password attribute.
              CHILD_REQUIRE(quilSetAttributeString(QUIL_UNUSED, QUIL_ATTR_USER_PASSWORD,
                                                   "password", 8) != QUIL_OK);
              return 0;
            }),
            0);
  // The refused calls must not have left an index behind.
  EXPECT_FALSE(exists("index.p15"));
}

// Accepts either outcome of the set-up but no state in between: index and key file are both there
// or both gone. The child's memory is its own after the fork, so the status travels back in the
// exit code.
TEST_F(UserStore, OfficerSetUpLeavesAWholeStoreOrNone) {
  int32_t setUpStatus = 0;
  const int result = runStart([&] {
    UserRecord officer = storeUser(getPrimarySoUserInfo());
    const int32_t status = setUserPassword(&officer, "officer secret", 14);
    std::printf("set-up: %d\n", status);
    CHILD_REQUIRE(status == QUIL_OK ? officer.userInfo.fileRef == 0 : true);
    return status == QUIL_OK ? 0 : 100 + (-status);
  });
  // Undoes the child's coding: a status of -20 is sent as 120 and becomes -20 again.
  setUpStatus = result >= 100 ? -(result - 100) : 0;
  if (setUpStatus == 0) {
    // A failed child check exits with 1, which is below 100 and so also gives setUpStatus 0; this
    // line tells it from success.
    ASSERT_EQ(result, 0);
    EXPECT_TRUE(exists("index.p15"));
    EXPECT_TRUE(exists("u000000.p15"));
  } else {
    // Storing the officer's key needs the key file's private-key slots; without them the
    // half-made store is taken away again.
    EXPECT_FALSE(exists("index.p15"));
    EXPECT_FALSE(exists("u000000.p15"));
  }
}

// The child processes run in a fixed order on one folder: write the index, load it, zeroise, then
// start again with no index.
TEST_F(UserStore, StartUpReadsTheIndexAndZeroiseErasesTheStore) {
  // This run comes first because it also makes the store's folder; the streams below create files
  // but no folders.
  ASSERT_EQ(runStart([] { return writeIndexFile(encodeIndex(officerAndAlice())) == 0 ? 0 : 1; }),
            0);
  // Key files of both users and a file of somebody else's.
  for (const char* name : {"u000000.p15", "u00001a.p15", "quilvane.p15"}) {
    std::ofstream(inFolder(name)) << "placeholder";
  }
  // What initUserIndex loads, zeroiseUsers erases.
  EXPECT_EQ(runStart([] {
              UserRecord user = storeUser(makeUser("x", QUIL_UNUSED, 0));
              CHILD_REQUIRE(initUserIndex(&user) == QUIL_OK && user.userIndex != nullptr);
              const auto* index = static_cast<const UserIndex*>(user.userIndex);
              CHILD_REQUIRE(index->count == 2 && index->entries[1].fileRef == 0x1A);
              // The index hangs on the user record, so it is ended only after the last look at it.
              endUserIndex(&user);
              return 0;
            }),
            0);
  // Loading an index and ending it must not erase any key file.
  EXPECT_TRUE(exists("u00001a.p15"));
  // The default user read the index at start-up: zeroising it erases the users' key files,
  // which only the index names, and then the index, as the library shuts down.
  std::fflush(nullptr);
  // Forked by hand because runStart turns a failed quilEnd into an error, while here only the
  // zeroise status counts.
  const pid_t pid = fork();
  if (pid == 0) {
    if (quilInit() != QUIL_OK) _exit(1);
    const int32_t status = krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_USER_USER_MGMT),
                                           nullptr, MSG_USERMGMT_ZEROISE);
    (void)quilEnd();
    _exit(status == QUIL_OK ? 0 : 2);
  }
  int childStatus = -1;
  ASSERT_EQ(waitpid(pid, &childStatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0);
  EXPECT_FALSE(exists("index.p15"));
  EXPECT_FALSE(exists("u000000.p15"));
  EXPECT_FALSE(exists("u00001a.p15"));
  // The index doesn't name this file, so it stays: erasing goes by the index and not by what lies
  // in the folder.
  EXPECT_TRUE(exists("quilvane.p15"));
  // Without an index only the index would go; no store at all is no index and no error.
  EXPECT_EQ(runStart([] {
              UserRecord user = storeUser(makeUser("x", QUIL_UNUSED, 0));
              CHILD_REQUIRE(initUserIndex(&user) == QUIL_OK && user.userIndex == nullptr);
              return 0;
            }),
            0);
}

}  // namespace
}  // namespace qv

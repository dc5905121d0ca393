// What a key file goes through when things go wrong: a disk that refuses the new content, two
// enumerations at once, and files whose content the writer could not give back.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "tests/keysets/keyset_test_support.h"

namespace qv::kstest {
namespace {

using KeysetMends = KeysetTest;

// Puts key files through failed writes, replacement, links and content that can't be written back,
// and compares the files with what they should hold. existingFile gives several tests the same
// start, a private key and a configuration item, so that both a lost key and a stale item would
// show. Changes stay in memory until quilKeysetClose, which is where a write can fail and where
// the new file takes the old one's place. Files the library can read but not rewrite behave
// differently: they open, and each attempted change is refused at once.
Bytes existingFile() {
  return pkcs15File({collection(0, {privateKeyObject(0x30, "old key", filled(20, 4))}),
                     collection(7, {dataObject(1, seq({integer(1), integer(2)}))})});
}

// Runs body in a child whose files may not grow past limit bytes; its exit status is returned.
template <typename Body>
int inLimitedChild(rlim_t limit, Body body) {
  // The size limit and the ignored signal belong to the whole process, so they are set in a child
  // and vanish with it.
  const pid_t child = fork();
  if (child == 0) {
    // Writing past the limit would by default kill the process with SIGXFSZ. Ignored, the signal
    // turns into a failed write, which the library can report.
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(99);
    // _exit skips the exit handlers and the buffered output copied from the parent, which would
    // otherwise run or be printed twice.
    _exit(body());
  }
  int status = 0;
  // A failed fork or wait, or a child ended by a signal, gives -1, so a crash can't pass for exit
  // status 0.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(KeysetMends, FailedRewriteKeepsTheOldFile) {
  const Bytes old = existingFile();
  // 3000 bytes can't fit under the limit of 1024, so the new content can't be written in full.
  const Bytes big = seq({octets(filled(3000, 0x33))});
  // Opening with NONE reads the old content and CREATE ignores it, but a failed close must spare
  // the old file either way.
  for (const int option : {QUIL_KEYOPT_NONE, QUIL_KEYOPT_CREATE}) {
    SCOPED_TRACE(option);
    writeFile(path("keys.p15"), old);
    const std::string name = path("keys.p15");
    // A test macro that failed in the child wouldn't be counted in the parent, so the exit status
    // tells the result: 2 for open, 3 for the set, 0 for the expected write error. Any other close
    // status is taken from 100, so an unexpected success gives 100 and a status of -5 would give
    // 105.
    const int result = inLimitedChild(1024, [&]() {
      int keyset = -1;
      if (quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_FILE, name.c_str(), option) != 0) {
        return 2;
      }
      if (setItem(keyset, QUIL_IATTR_CONFIGDATA, big) != 0) return 3;
      const int closed = quilKeysetClose(keyset);
      return closed == QUIL_ERROR_WRITE ? 0 : 100 - closed;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(readFile(path("keys.p15")), old);
    // The temporary name must be gone as well, or part of the new content would stay beside the
    // key file.
    EXPECT_FALSE(fileExists(path("keys.p15.tmp")));
  }
  // A file that did not exist before is not left behind half made.
  const std::string fresh = path("fresh.p15");
  EXPECT_EQ(inLimitedChild(1024,
                           [&]() {
                             int keyset = -1;
                             if (quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_FILE,
                                                fresh.c_str(), QUIL_KEYOPT_CREATE) != 0) {
                               return 2;
                             }
                             if (setItem(keyset, QUIL_IATTR_CONFIGDATA, big) != 0) return 3;
                             const int closed = quilKeysetClose(keyset);
      return closed == QUIL_ERROR_WRITE ? 0 : 100 - closed;
                           }),
            0);
  EXPECT_FALSE(fileExists(fresh));
  EXPECT_FALSE(fileExists(fresh + ".tmp"));
}

TEST_F(KeysetMends, CreateKeepsTheOldFileUntilClose) {
  const Bytes old = existingFile();
  writeFile(path("keys.p15"), old);
  int keyset = -1;
  ASSERT_EQ(open("keys.p15", QUIL_KEYOPT_CREATE, &keyset), 0);
  EXPECT_EQ(readFile(path("keys.p15")), old);
  const Bytes config = seq({integer(7), integer(8)});
  EXPECT_EQ(setItem(keyset, QUIL_IATTR_CONFIGDATA, config), 0);
  // A successful set hasn't touched the disk either; only the close below does.
  EXPECT_EQ(readFile(path("keys.p15")), old);
  EXPECT_EQ(quilKeysetClose(keyset), 0);
  // The new content replaces the old, which a created keyset doesn't read.
  EXPECT_EQ(readFile(path("keys.p15")), pkcs15File({collection(7, {dataObject(1, config)})}));
}

// The old content, no longer named by the key file, is wiped: a second name for the old file
// (a hard link) shows what is left of it.
TEST_F(KeysetMends, ReplacedContentIsWiped) {
  writeFile(path("keys.p15"), existingFile());
  // Both names lead to the same file. When the key file is replaced, keys.p15 names the new file
  // and old.p15 still names the old one.
  std::filesystem::create_hard_link(path("keys.p15"), path("old.p15"));
  int keyset = -1;
  ASSERT_EQ(open("keys.p15", QUIL_KEYOPT_NONE, &keyset), 0);
  EXPECT_EQ(setItem(keyset, QUIL_IATTR_CONFIGDATA, seq({integer(3), integer(4)})), 0);
  EXPECT_EQ(quilKeysetClose(keyset), 0);
  // Zero bytes means the old file was emptied, not merely unlinked. Had the key file been
  // rewritten in place, this name would show the new content instead.
  EXPECT_EQ(std::filesystem::file_size(path("old.p15")), 0u);
  EXPECT_NE(readFile(path("keys.p15")), existingFile());
}

TEST_F(KeysetMends, LinkedKeyFileKeepsItsLink) {
  std::filesystem::create_directory(path("real"));
  writeFile(path("real/keys.p15"), existingFile());
  // The new file has to replace the link's target. Replacing the link itself would leave a plain
  // file here and the old keys in the real folder.
  std::filesystem::create_symlink(path("real/keys.p15"), path("link.p15"));
  int keyset = -1;
  ASSERT_EQ(open("link.p15", QUIL_KEYOPT_NONE, &keyset), 0);
  const Bytes config = seq({integer(9), integer(9)});
  EXPECT_EQ(setItem(keyset, QUIL_IATTR_CONFIGDATA, config), 0);
  EXPECT_EQ(quilKeysetClose(keyset), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(path("link.p15")));
  // The private key is carried over unchanged, and the configuration item takes the place of the
  // old one instead of joining it.
  EXPECT_EQ(readFile(path("real/keys.p15")),
            pkcs15File({collection(0, {privateKeyObject(0x30, "old key", filled(20, 4))}),
                        collection(7, {dataObject(1, config)})}));
  // The temporary file could have been made beside the target or beside the link, so both places
  // are checked.
  EXPECT_FALSE(fileExists(path("real/keys.p15.tmp")));
  EXPECT_FALSE(fileExists(path("link.p15.tmp")));
}

TEST_F(KeysetMends, TrustedCertificateCursorsArePerKeyset) {
  const Bytes a1 = fakeCertificate(0xA1, 80), a2 = fakeCertificate(0xA2, 90);
  const Bytes b1 = fakeCertificate(0xB1, 100), b2 = fakeCertificate(0xB2, 110);
  // The untrusted entry sits between the two trusted ones and holds the same bytes as a1, so an
  // enumeration that failed to skip it would return a1 twice.
  writeFile(path("a.p15"),
            pkcs15File({collection(4, {certObject("a1", filled(20, 1), true, a1),
                                       certObject("untrusted", filled(20, 9), false, a1),
                                       certObject("a2", filled(20, 2), true, a2)})}));
  writeFile(path("b.p15"), pkcs15File({collection(4, {certObject("b1", filled(20, 3), true, b1),
                                                      certObject("b2", filled(20, 4), true, b2)})}));
  int a = -1, b = -1;
  ASSERT_EQ(open("a.p15", QUIL_KEYOPT_READONLY, &a), 0);
  ASSERT_EQ(open("b.p15", QUIL_KEYOPT_READONLY, &b), 0);
  struct Step {
    int keyset;
    int attribute;
    int status;
    Bytes cert;
  };
  // The steps alternate between the keysets. With one shared position, starting b would disturb
  // the place reached in a, and the next step on a would not give a2. The last step shows that
  // FIRST starts again after the end was reached.
  const Step steps[] = {
      {a, QUIL_IATTR_TRUSTEDCERT_FIRST, 0, a1}, {b, QUIL_IATTR_TRUSTEDCERT_FIRST, 0, b1},
      {a, QUIL_IATTR_TRUSTEDCERT_NEXT, 0, a2},  {b, QUIL_IATTR_TRUSTEDCERT_NEXT, 0, b2},
      {a, QUIL_IATTR_TRUSTEDCERT_NEXT, QUIL_ERROR_NOTFOUND, {}},
      {b, QUIL_IATTR_TRUSTEDCERT_NEXT, QUIL_ERROR_NOTFOUND, {}},
      {a, QUIL_IATTR_TRUSTEDCERT_FIRST, 0, a1},
  };
  for (const Step& step : steps) {
    Bytes cert;
    EXPECT_EQ(getItem(step.keyset, step.attribute, &cert, 2048), step.status);
    // A step that finds nothing must leave the output empty, as the empty certificate in its row
    // says.
    EXPECT_EQ(cert, step.cert);
  }
  EXPECT_EQ(quilKeysetClose(a), 0);
  EXPECT_EQ(quilKeysetClose(b), 0);
}

TEST_F(KeysetMends, FilesTheWriterCantGiveBackOpenReadOnly) {
  const Bytes secretKey =
      seq({seq({utf8("secret key")}), seq({}), tlv(0xA1, seq({octets(filled(16, 3))}))});
  const Bytes foreignData = tlv(0xA1, cat({seq({utf8("foreign")}), seq({utf8("app")}),
                                           tlv(0xA1, seq({octets(filled(16, 1))}))}));
  // This content is a certificate collection such as the cursor test opens; the wrapper built
  // around it below is what makes the file one that can't be rewritten.
  const Bytes token = seq({integer(0), seq({collection(4, {certObject("c", filled(20, 1), true,
                                                                      fakeCertificate(6))})})});
  const Bytes authData =
      seq({kAuthDataOid,
           tlv(0xA0, seq({integer(0), tlv(0x31, seq({integer(0), octets(filled(16, 1))})),
                          seq({tlv(0x06, {0x2B, 0x0E, 0x03, 0x02, 0x1A})}),
                          seq({kPkcs15Oid, tlv(0xA0, octets(token))}), octets(filled(20, 9))}))});
  struct Row {
    const char* name;
    Bytes file;
  };
  const Row rows[] = {
      {"secret key", pkcs15File({collection(3, {secretKey})})},
      {"unrecognised private key",
       pkcs15File({collection(0, {privateKeyObject(0xA3, "odd", filled(20, 2))})})},
      {"foreign data object", pkcs15File({collection(7, {foreignData})})},
      {"AuthData wrapper", authData},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writeFile(path("keys.p15"), row.file);
    int keyset = -1;
    // The open asks for write access and succeeds; the restriction shows only when a change is
    // tried.
    ASSERT_EQ(open("keys.p15", QUIL_KEYOPT_NONE, &keyset), 0);
    EXPECT_EQ(setItem(keyset, QUIL_IATTR_CONFIGDATA, seq({integer(1), integer(1)})),
              QUIL_ERROR_PERMISSION);
    // No row holds an item called "cc". In a writable keyset that would be a not-found error, so
    // the permission error shows that the refusal comes before the search.
    EXPECT_EQ(deleteItem(keyset, QUIL_KEYID_NAME, text("cc")), QUIL_ERROR_PERMISSION);
    EXPECT_EQ(quilKeysetClose(keyset), 0);
    // Close succeeds and the file is the same byte for byte, including the parts the writer
    // couldn't reproduce.
    EXPECT_EQ(readFile(path("keys.p15")), row.file);
  }
}

TEST_F(KeysetMends, StoreIntoFileWithSecretKeyIsRefused) {
  const Bytes secretKey =
      seq({seq({utf8("secret key")}), seq({}), tlv(0xA1, seq({octets(filled(16, 3))}))});
  writeFile(path("keys.p15"), pkcs15File({collection(3, {secretKey})}));
  int context = -1;
  ASSERT_EQ(quilCreateContext(&context, QUIL_UNUSED, QUIL_ALGO_RSA), 0);
  ASSERT_EQ(quilSetAttributeString(context, QUIL_ATTR_CTX_LABEL, "rsa key", 7), 0);
  ASSERT_EQ(quilSetAttribute(context, QUIL_ATTR_CTX_KEYSIZE, 128), 0);
  ASSERT_EQ(quilGenerateKey(context), 0);
  int keyset = -1;
  ASSERT_EQ(open("keys.p15", QUIL_KEYOPT_NONE, &keyset), 0);
  // The refusal comes from the add itself, so the caller learns at once that the key wasn't
  // stored, not at close.
  EXPECT_EQ(quilAddPrivateKey(keyset, context, "password"), QUIL_ERROR_PERMISSION);
  EXPECT_EQ(quilKeysetClose(keyset), 0);
  // Elsewhere the key is stored.
  ASSERT_EQ(open("other.p15", QUIL_KEYOPT_CREATE, &keyset), 0);
  // The same context and password work here, so the refusal above was due to the file and not to
  // the key.
  EXPECT_EQ(quilAddPrivateKey(keyset, context, "password"), 0);
  EXPECT_EQ(quilKeysetClose(keyset), 0);
  EXPECT_TRUE(fileExists(path("other.p15")));
  // Adding the key didn't take over the context: it stays the caller's to destroy.
  EXPECT_EQ(quilDestroyContext(context), 0);
}

}  // namespace
}  // namespace qv::kstest

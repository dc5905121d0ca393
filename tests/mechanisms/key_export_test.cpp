// Key export and import through the exported functions: the argument rules, the KEK left
// unlocked after every failure, and round trips for every format, KEK and key size the export
// takes (and -20 for what the import couldn't take back).
#include <functional>
#include <thread>

#include "core/kernel/kernel_internal.h"
#include "key_export_support.h"

namespace qv::mechtest {
namespace {

// The two keys differ in length and content, so a comparison against one of them also shows which
// context a record carried.
const Bytes kKey16 = fromHex("00112233445566778899aabbccddeeff");
const Bytes kKey32 = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// The KEK can be used from another thread: nothing left it locked.
bool usableElsewhere(int kek) {
  // The status starts as a failure, and a real query has to replace it before this can return
  // true.
  int status = -1;
  // The query needs a thread of its own because the calling thread may still get at an object that
  // it holds locked itself. The lambda captures by reference, so the locals must stay alive until
  // the thread ends.
  std::thread other([&] {
    int value = 0;
    status = quilGetAttribute(kek, QUIL_ATTR_CTX_ALGO, &value);
  });
  // The join comes before the read of status. Without it the read would race with the write in the
  // other thread.
  other.join();
  return status == QUIL_OK;
}

// One set of contexts serves a whole table of failing calls, so a call that locked or changed a
// context would upset the cases after it. The valid exports at the start supply well-formed
// records, which lets the import cases fail on their arguments and not on the data. The import at
// the end shows what the failures left behind.
TEST_F(KeyExport, ArgumentsAreCheckedLeftToRight) {
  const int kek = secretContext(QUIL_ALGO_AES, QUIL_MODE_CBC, kKey16);
  // This KEK is wrong in two ways, depending on the format. CMS refuses its CFB mode, while
  // OpenPGP accepts the mode but finds that the key was loaded directly and not derived from a
  // password.
  const int cfbKek = secretContext(QUIL_ALGO_AES, QUIL_MODE_CFB, kKey16);
  const int session = secretContext(QUIL_ALGO_AES, QUIL_MODE_CBC, kKey32);
  const int cfbSession = secretContext(QUIL_ALGO_AES, QUIL_MODE_CFB, kKey16);
  // This context is named as the target by many of the failing imports, and the successful import
  // at the end needs it still empty.
  const int keyless = secretContext(QUIL_ALGO_AES, QUIL_MODE_CBC, {});
  const int keyed = secretContext(QUIL_ALGO_AES, QUIL_MODE_CBC, kKey16);
  const int des = secretContext(QUIL_ALGO_3DES, QUIL_MODE_CBC, Bytes(24, 0x3C));
  const int rsa = rsaRecipient(rsaKeyPath(1024));
  int hash = -1;
  ASSERT_EQ(quilCreateContext(&hash, QUIL_UNUSED, QUIL_ALGO_SHA1), QUIL_OK);
  created_.push_back(hash);
  int status = -1;
  // The CMS record carries the 32-byte key of session under kek. It is used by the import cases
  // that need sound data.
  const Bytes record = exportRecord(QUIL_FORMAT_CMS, kek, session, &status);
  ASSERT_EQ(status, QUIL_OK);
  // The OpenPGP record is made from the CFB session key because the RSA export in this format
  // refuses the CBC one, as a case below checks.
  Bytes pkesk = exportRecord(QUIL_FORMAT_PGP, rsa, cfbSession, &status);
  ASSERT_EQ(status, QUIL_OK);

  Bytes buffer(512);
  uint8_t* out = buffer.data();
  int length = 0, created = 0;
  // The address isn't null, so a null check alone wouldn't give the expected parameter error.
  void* unmapped = reinterpret_cast<void*>(0x1000);
  // 30 48 opens a SEQUENCE of 72 bytes and 02 01 01 is the INTEGER 1. The zeros added next bring
  // the data up to the minimum length, so the refusal comes from the content and not from the size
  // argument.
  Bytes ktri1 = fromHex("3048020101");  // a SEQUENCE with version 1
  ktri1.resize(kMinRecord, 0x00);
  // C1 is the new-format header of packet type 1, 1E is the body length 30 and 03 is the packet
  // version. Zeros again fill the data to the minimum length.
  Bytes pkesk30 = fromHex("c11e03");  // a public-key packet with a 30-byte body
  pkesk30.resize(kMinRecord, 0x00);
  // The calls are stored as functions so that nothing runs until the loop below reaches it. The
  // lambdas refer to the local handles and buffers, which therefore have to outlive the loop.
  struct Case {
    const char* name;
    std::function<int()> call;
    int expected;
  };
  // The expected code gives the position of the refused argument, so it depends on the function
  // called. The short export has no format argument: a bad export key is parameter 4 there and
  // parameter 5 in the Ex form. A null buffer with a maximum of 100 is blamed on parameter 2,
  // because a null buffer goes with a maximum of 0.
  const Case cases[] = {
      {"maximum 64", [&] { return quilExportKeyEx(out, 64, &length, 3, kek, session); },
       QUIL_ERROR_PARAM2},
      {"no buffer, maximum 100",
       [&] { return quilExportKeyEx(nullptr, 100, &length, 3, kek, session); }, QUIL_ERROR_PARAM2},
      {"unmapped buffer", [&] { return quilExportKeyEx(unmapped, 100, &length, 3, kek, session); },
       QUIL_ERROR_PARAM1},
      {"no length", [&] { return quilExportKeyEx(out, 512, nullptr, 3, kek, session); },
       QUIL_ERROR_PARAM3},
      {"format 1", [&] { return quilExportKeyEx(out, 512, &length, 1, kek, session); },
       QUIL_ERROR_PARAM4},
      {"format 6", [&] { return quilExportKeyEx(out, 512, &length, 6, kek, session); },
       QUIL_ERROR_PARAM4},
      {"export key 1", [&] { return quilExportKeyEx(out, 512, &length, 3, 1, session); },
       QUIL_ERROR_PARAM5},
      {"session key 1024", [&] { return quilExportKeyEx(out, 512, &length, 3, kek, 1024); },
       QUIL_ERROR_PARAM6},
      {"hash as KEK", [&] { return quilExportKeyEx(out, 512, &length, 3, hash, session); },
       QUIL_ERROR_PARAM5},
      {"CMS with a CFB KEK", [&] { return quilExportKeyEx(out, 512, &length, 3, cfbKek, session); },
       QUIL_ERROR_PARAM5},
      {"PGP with a CBC KEK", [&] { return quilExportKeyEx(out, 512, &length, 5, kek, session); },
       QUIL_ERROR_PARAM5},
      {"PGP with a KEK from no password",
       [&] { return quilExportKeyEx(out, 512, &length, 5, cfbKek, cfbSession); },
       QUIL_ERROR_NOTAVAIL},
      {"PGP, RSA, CBC session key",
       [&] { return quilExportKeyEx(out, 512, &length, 5, rsa, session); }, QUIL_ERROR_PARAM6},
      {"session key without a key",
       [&] { return quilExportKeyEx(out, 512, &length, 3, kek, keyless); }, QUIL_ERROR_NOTINITED},
      {"CMS transport without a certificate",
       [&] { return quilExportKeyEx(out, 512, &length, 3, rsa, session); }, QUIL_ERROR_PARAM5},
      {"short: export key 1", [&] { return quilExportKey(out, 512, &length, 1, session); },
       QUIL_ERROR_PARAM4},
      {"short: session key 1", [&] { return quilExportKey(out, 512, &length, kek, 1); },
       QUIL_ERROR_PARAM5},
      {"short: maximum 64", [&] { return quilExportKey(out, 64, &length, kek, session); },
       QUIL_ERROR_PARAM2},

      {"data of 64", [&] { return quilImportKeyEx(record.data(), 64, kek, keyless, nullptr); },
       QUIL_ERROR_PARAM2},
      {"data of 16384",
       [&] { return quilImportKeyEx(buffer.data(), 16384, kek, keyless, nullptr); },
       QUIL_ERROR_PARAM2},
      {"unmapped data", [&] { return quilImportKeyEx(unmapped, 100, kek, keyless, nullptr); },
       QUIL_ERROR_PARAM1},
      {"SEQUENCE version 1",
       [&] { return quilImportKeyEx(ktri1.data(), kMinRecord, rsa, keyless, nullptr); },
       QUIL_ERROR_BADDATA},
      {"PKESK body of 30",
       [&] { return quilImportKeyEx(pkesk30.data(), kMinRecord, rsa, QUIL_UNUSED, &created); },
       QUIL_ERROR_BADDATA},
      {"import key 0",
       [&] { return quilImportKeyEx(record.data(), (int)record.size(), 0, keyless, nullptr); },
       QUIL_ERROR_PARAM3},
      {"session key 1",
       [&] { return quilImportKeyEx(record.data(), (int)record.size(), kek, 1, nullptr); },
       QUIL_ERROR_PARAM4},
      {"hash as KEK",
       [&] { return quilImportKeyEx(record.data(), (int)record.size(), hash, keyless, nullptr); },
       QUIL_ERROR_PARAM3},
      {"keyed target",
       [&] { return quilImportKeyEx(record.data(), (int)record.size(), kek, keyed, nullptr); },
       QUIL_ERROR_PARAM4},
      {"no target",
       [&] {
         // A CMS record needs a context to load the key into, so QUIL_UNUSED is refused as
         // parameter 4. The opposite mistake, a place for a new context with this kind of record,
         // is parameter 5 in a later case.
         return quilImportKeyEx(record.data(), (int)record.size(), kek, QUIL_UNUSED, nullptr);
       },
       QUIL_ERROR_PARAM4},
      {"foreign KEK record",
       [&] { return quilImportKeyEx(record.data(), (int)record.size(), des, keyless, nullptr); },
       QUIL_ERROR_PARAM4},
      {"KEK record, mode CFB",
       [&] { return quilImportKeyEx(record.data(), (int)record.size(), cfbKek, keyless, nullptr); },
       QUIL_ERROR_PARAM4},
      {"place for a context",
       [&] { return quilImportKeyEx(record.data(), (int)record.size(), kek, keyless, &created); },
       QUIL_ERROR_PARAM5},
      {"PGP into a target",
       [&] { return quilImportKeyEx(pkesk.data(), (int)pkesk.size(), rsa, keyless, &created); },
       QUIL_ERROR_PARAM4},
      {"PGP without a place",
       [&] { return quilImportKey(pkesk.data(), (int)pkesk.size(), rsa, QUIL_UNUSED); },
       QUIL_ERROR_PARAM5},
  };
  // The trace puts the name of the case into a failure message, since the line number is the same
  // for all of them. EXPECT lets the remaining cases run after a mismatch.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.expected);
  }
  // Every failure left the keys usable from any thread, and the target still without a key.
  EXPECT_TRUE(usableElsewhere(kek));
  // The RSA context has been through failures of its own, as an export key and as an import key,
  // so it is checked as well.
  EXPECT_TRUE(usableElsewhere(rsa));
  // This succeeds only if no earlier case loaded a key into the target, because a target that has
  // a key is refused, as the "keyed target" case shows.
  EXPECT_EQ(quilImportKey(record.data(), static_cast<int>(record.size()), kek, keyless), QUIL_OK);
  // The expected value is the session key of the record, not kKey16, which is the key of the KEK.
  EXPECT_EQ(keyOf(keyless), kKey32);
}

TEST_F(KeyExport, LengthQueriesMatchTheRealCall) {
  // The session key is in CFB mode because one context has to suit all the formats below, and
  // OpenPGP doesn't take CBC. The KEK is CBC, so it appears only with the CMS and own formats.
  const int kek = pbkdf2Kek(QUIL_ALGO_AES, QUIL_MODE_CBC, 16, "length check");
  const int session = secretContext(QUIL_ALGO_AES, QUIL_MODE_CFB, kKey16);
  const int rsa = rsaRecipient(rsaKeyPath(2048));
  const int elgamal = elgamalRecipient();
  struct Case {
    int format, exportKey;
  };
  // The public keys aren't paired with CMS, since that transport is refused for a key without a
  // certificate.
  for (const Case& c : {Case{QUIL_FORMAT_CMS, kek}, Case{QUIL_FORMAT_QUILVANE, kek},
                        Case{QUIL_FORMAT_QUILVANE, rsa}, Case{QUIL_FORMAT_PGP, rsa},
                        Case{QUIL_FORMAT_QUILVANE, elgamal}, Case{QUIL_FORMAT_PGP, elgamal}}) {
    // The label packs both values into one number: format 5 with handle 12 reads 5012.
    SCOPED_TRACE(c.format * 1000 + c.exportKey);
    // A null buffer with length 0 reports the size; a buffer of exactly that size takes the
    // record (exportRecord does both and checks the record fits).
    for (int round = 0; round < 4; round++) {
      // The padding and the Elgamal values are random, so the wrapped bytes differ from one export
      // to the next. Repeating the export checks that the reported size holds for more than one
      // outcome.
      int status = -1;
      const Bytes record = exportRecord(c.format, c.exportKey, session, &status);
      ASSERT_EQ(status, QUIL_OK);
      EXPECT_FALSE(record.empty());
    }
  }
  // The Elgamal pair at its longest: two 257-byte INTEGERs in a SEQUENCE.
  MechanismWrapInfo info = wrapInfo(nullptr, 0, nullptr, 0, session, elgamal);
  ASSERT_EQ(exportVia(&info, MECHANISM_ENC_PKCS1), QUIL_OK);
  // A 256-byte value whose top bit is set takes a leading zero byte in DER, which makes 257. Each
  // INTEGER adds a tag and three length bytes, and so does the SEQUENCE: 4 + 2 * 261 = 526. A size
  // query has to report this maximum, because the actual values aren't known yet.
  EXPECT_EQ(info.wrappedDataLength, 4 + 2 * (4 + 257));
  // The short form is the own format.
  int viaShort = -1, viaEx = -1;
  ASSERT_EQ(quilExportKey(nullptr, 0, &viaShort, rsa, session), QUIL_OK);
  ASSERT_EQ(quilExportKeyEx(nullptr, 0, &viaEx, QUIL_FORMAT_QUILVANE, rsa, session), QUIL_OK);
  EXPECT_EQ(viaShort, viaEx);
  // One byte less than the record is an overflow, and leaves nothing behind.
  int status = -1;
  const Bytes record = exportRecord(QUIL_FORMAT_QUILVANE, kek, session, &status);
  ASSERT_EQ(status, QUIL_OK);
  // The buffer starts as 0xEE, so zeros after the call prove that the export cleared it and didn't
  // just leave it untouched.
  Bytes small(record.size() - 1, 0xEE);
  int length = -1;
  EXPECT_EQ(quilExportKeyEx(small.data(), static_cast<int>(small.size()), &length,
                            QUIL_FORMAT_QUILVANE, kek, session),
            QUIL_ERROR_OVERFLOW);
  // The length was -1 before the call, so the zero was written by the failing export.
  EXPECT_EQ(length, 0);
  EXPECT_EQ(small, Bytes(small.size(), 0));
  EXPECT_TRUE(usableElsewhere(kek));
}

// The name is a std::string because some specs take theirs from a capability record that lives
// only for one pass of a loop.
struct KeySpec {
  std::string name;
  int32_t algo;
  int32_t size;
};

// Key bytes with odd parity, which DES keys keep and every other cipher ignores.
Bytes keyBytes(int32_t size, uint8_t first, uint8_t step) {
  // The step makes neighbouring bytes differ, and it also keeps the three 8-byte parts of a 3DES
  // key apart: with step 7, bytes eight places apart differ by 56 before the parity bit is set.
  Bytes key(static_cast<size_t>(size));
  for (size_t i = 0; i < key.size(); i++) {
    // The lowest bit is cleared to make room for the parity bit, and the cast wraps the sum at
    // 256.
    const auto b = static_cast<uint8_t>((first + step * i) & 0xFE);
    // The low bit is set when the other seven hold an even number of ones. With first 0x21 and
    // step 7, byte 0 is 0x20, which has one bit set and stays, and byte 1 is 0x28, which has two
    // and becomes 0x29. Without this, a DES key could come back with its parity bits changed and
    // the comparison would fail.
    key[i] = static_cast<uint8_t>(b | ((__builtin_popcount(b) & 1) == 0 ? 1 : 0));
  }
  return key;
}

// Each KEK and session key the CMS and own KEK records take, both ways.
TEST_F(KeyExport, KekRecordsRoundTrip) {
  // IDEA has no AlgorithmIdentifier: neither record can name it.
  const KeySpec keks[] = {{"AES-128", QUIL_ALGO_AES, 16},
                          {"AES-192", QUIL_ALGO_AES, 24},
                          {"AES-256", QUIL_ALGO_AES, 32},
                          {"3DES", QUIL_ALGO_3DES, 24},
                          {"CAST", QUIL_ALGO_CAST, 16}};
  {
    // Both contexts are in CBC mode, which CMS accepts, so the refusals below come from the
    // algorithm.
    const int idea = secretContext(QUIL_ALGO_IDEA, QUIL_MODE_CBC, Bytes(16, 0x1D));
    const int aes = secretContext(QUIL_ALGO_AES, QUIL_MODE_CBC, Bytes(16, 0x1E));
    int length = -1;
    // IDEA is refused in either role, and the code tells which: parameter 5 as the KEK, parameter
    // 6 as the session key. A size query is enough to get the refusal.
    EXPECT_EQ(quilExportKeyEx(nullptr, 0, &length, QUIL_FORMAT_CMS, idea, aes), QUIL_ERROR_PARAM5);
    EXPECT_EQ(quilExportKeyEx(nullptr, 0, &length, QUIL_FORMAT_CMS, aes, idea), QUIL_ERROR_PARAM6);
  }
  // The list takes its sizes from the library's own capabilities, at the smallest and the largest
  // key of each algorithm, so it follows a change in those limits.
  std::vector<KeySpec> sessions;
  for (const int32_t algo :
       {QUIL_ALGO_AES, QUIL_ALGO_3DES, QUIL_ALGO_CAST, QUIL_ALGO_HMAC_SHA1, QUIL_ALGO_HMAC_SHA2}) {
    QueryCapabilityInfo info;
    ASSERT_EQ(quilQueryCapability(algo, &info), QUIL_OK);
    sessions.push_back({info.algoName, algo, info.minKeySize});
    // The upper size is capped at 32 because longer keys are refused on export, which the next
    // test covers.
    sessions.push_back({info.algoName, algo, std::min(info.maxKeySize, 32)});
  }
  // Five KEK ciphers, each loaded directly and derived from a password, with ten session specs in
  // two formats make 200 round trips.
  for (const KeySpec& kekSpec : keks) {
    for (const bool fromPassword : {false, true}) {
      const int kek = fromPassword ? pbkdf2Kek(kekSpec.algo, QUIL_MODE_CBC, kekSpec.size, "pw")
                                   : secretContext(kekSpec.algo, QUIL_MODE_CBC,
                                                   Bytes(static_cast<size_t>(kekSpec.size), 0x4B));
      for (const KeySpec& s : sessions) {
        for (const int format : {QUIL_FORMAT_CMS, QUIL_FORMAT_QUILVANE}) {
          SCOPED_TRACE(std::string(kekSpec.name) + (fromPassword ? " from a password, " : ", ") +
                       s.name + " " + std::to_string(s.size) + ", format " +
                       std::to_string(format));
          // Algorithm numbers from 300 up are treated as MACs. Those have no cipher mode, so 0 is
          // passed for it, here and for the target below.
          const bool mac = s.algo >= 300;
          const Bytes key = keyBytes(s.size, 0x21, 7);
          const int session = secretContext(s.algo, mac ? 0 : QUIL_MODE_CBC, key);
          int status = -1;
          const Bytes record = withTail(exportRecord(format, kek, session, &status));
          ASSERT_EQ(status, QUIL_OK);
          QueryObjectInfo query;
          ASSERT_EQ(quilQueryObject(record.data(), static_cast<int>(record.size()), &query),
                    QUIL_OK);
          EXPECT_EQ(query.objectType, QUIL_OBJECT_ENCRYPTED_KEY);
          // The query works without the KEK and reports the algorithm of the KEK, not that of the
          // session key inside. This is what a caller needs to know to build the right KEK.
          EXPECT_EQ(query.keyAlgo, kekSpec.algo);
          // These records don't yield a context of their own, so the target is set up with the
          // same algorithm and mode as the source and has no key until the import loads one.
          const int target = secretContext(s.algo, mac ? 0 : QUIL_MODE_CBC, {});
          ASSERT_EQ(quilImportKey(record.data(), static_cast<int>(record.size()), kek, target),
                    QUIL_OK);
          EXPECT_EQ(toHex(keyOf(target)), toHex(key));
        }
      }
    }
  }
}

TEST_F(KeyExport, KeysImportCouldNotTakeBackAreRefused) {
  const int kek = secretContext(QUIL_ALGO_AES, QUIL_MODE_CBC, kKey16);
  const int rsa = rsaRecipient(rsaKeyPath(1024));
  const int s2k = s2kKek(QUIL_ALGO_AES, 16, "pass", QUIL_ALGO_SHA1, Bytes(8, 0x11), 1024);
  // 33 is one byte over the largest key accepted, and 64 is well past it.
  for (const int size : {33, 64}) {
    const int hmac = secretContext(QUIL_ALGO_HMAC_SHA2, 0, Bytes(static_cast<size_t>(size), 0x42));
    int length = -1;
    // The limit must hold at export time, since a record written with such a key could never be
    // read back. Both the KEK path and the public-key path are tried.
    EXPECT_EQ(quilExportKeyEx(nullptr, 0, &length, QUIL_FORMAT_CMS, kek, hmac),
              QUIL_ERROR_NOTAVAIL);
    EXPECT_EQ(quilExportKeyEx(nullptr, 0, &length, QUIL_FORMAT_QUILVANE, rsa, hmac),
              QUIL_ERROR_NOTAVAIL);
    // No OpenPGP ID names a MAC.
    EXPECT_EQ(quilExportKeyEx(nullptr, 0, &length, QUIL_FORMAT_PGP, s2k, hmac), QUIL_ERROR_PARAM6);
    // The failing queries replace the initial -1 with 0, so a caller that ignores the status
    // doesn't get a stale size.
    EXPECT_EQ(length, 0);
  }
  // The OpenPGP password packet takes ciphers at the size their ID fixes.
  const int cast10 = secretContext(QUIL_ALGO_CAST, QUIL_MODE_CFB, Bytes(10, 0x42));
  int length = -1;
  // CAST does have an OpenPGP ID, and it stands for a 16-byte key. A 10-byte key is therefore
  // unavailable, whereas the MAC above is a wrong parameter.
  EXPECT_EQ(quilExportKeyEx(nullptr, 0, &length, QUIL_FORMAT_PGP, s2k, cast10),
            QUIL_ERROR_NOTAVAIL);
  EXPECT_TRUE(usableElsewhere(kek));
  EXPECT_TRUE(usableElsewhere(s2k));
}

// RSA of 126, 128, 256 and 512 bytes and Elgamal, in the own key-transport record and the
// OpenPGP packet; a value RSA gave with leading zeros is written at the full key size.
TEST_F(KeyExport, PublicKeyRecordsRoundTrip) {
  struct Recipient {
    const char* name;
    int handle;
    int keySize;
  };
  // The order matters: the end of this test uses entries 1 and 2 as the right and the wrong
  // private key. The 126-byte modulus fits a one-byte DER length, while 128 bytes and more need
  // the long form.
  const Recipient recipients[] = {
      {"RSA 126", rsaRecipient(dataPath("sign_rsa_1008.pem")), 126},
      {"RSA 128", rsaRecipient(rsaKeyPath(1024)), 128},
      {"RSA 256", rsaRecipient(rsaKeyPath(2048)), 256},
      {"RSA 512", rsaRecipient(rsaKeyPath(4096)), 512},
      {"Elgamal 256", elgamalRecipient(), 256},
  };
  const KeySpec sessions[] = {
      {"AES-128", QUIL_ALGO_AES, 16}, {"AES-256", QUIL_ALGO_AES, 32},
      {"3DES", QUIL_ALGO_3DES, 24},   {"CAST", QUIL_ALGO_CAST, 16},
      {"IDEA", QUIL_ALGO_IDEA, 16},   {"HMAC-SHA1", QUIL_ALGO_HMAC_SHA1, 20}};
  // IDEA goes only where an OpenPGP ID names it, a MAC only where an AlgorithmIdentifier does.
  for (const Recipient& r : recipients) {
    for (const KeySpec& s : sessions) {
      for (const int format : {QUIL_FORMAT_QUILVANE, QUIL_FORMAT_PGP}) {
        const bool mac = s.algo >= 300;
        // Two of the twelve combinations for each recipient are skipped, which leaves 10 for each
        // and 50 in all.
        if ((mac && format == QUIL_FORMAT_PGP) ||
            (s.algo == QUIL_ALGO_IDEA && format != QUIL_FORMAT_PGP)) {
          continue;
        }
        SCOPED_TRACE(std::string(r.name) + ", " + s.name + ", format " + std::to_string(format));
        const Bytes key = keyBytes(s.size, 0x90, 3);
        // The mode follows the format, because the RSA export to OpenPGP refuses a CBC session
        // key.
        const int mode = format == QUIL_FORMAT_PGP ? QUIL_MODE_CFB : QUIL_MODE_CBC;
        const int session = secretContext(s.algo, mac ? 0 : mode, key);
        int status = -1;
        const Bytes record = exportRecord(format, r.handle, session, &status);
        ASSERT_EQ(status, QUIL_OK);
        QueryObjectInfo query;
        ASSERT_EQ(quilQueryObject(record.data(), static_cast<int>(record.size()), &query), QUIL_OK);
        EXPECT_EQ(query.objectType, QUIL_OBJECT_PKCENCRYPTED_KEY);
        // An OpenPGP import creates the session context itself, so the helper does the import and
        // compares the key. The other format goes on to load a prepared target.
        if (format == QUIL_FORMAT_PGP) {
          expectCreatedContext(record, r.handle, s.algo, key);
          continue;
        }
        const int target = secretContext(s.algo, mac ? 0 : QUIL_MODE_CBC, {});
        ASSERT_EQ(quilImportKey(record.data(), static_cast<int>(record.size()), r.handle, target),
                  QUIL_OK);
        EXPECT_EQ(toHex(keyOf(target)), toHex(key));
      }
    }
  }
  // The wrong private key is named as such, and the target stays empty.
  int status = -1;
  const int session = secretContext(QUIL_ALGO_AES, QUIL_MODE_CBC, kKey16);
  const Bytes record = exportRecord(QUIL_FORMAT_QUILVANE, recipients[1].handle, session, &status);
  ASSERT_EQ(status, QUIL_OK);
  const int target = secretContext(QUIL_ALGO_AES, QUIL_MODE_CBC, {});
  // The record was made for the 1024-bit key and is opened with the 2048-bit one.
  EXPECT_EQ(
      quilImportKey(record.data(), static_cast<int>(record.size()), recipients[2].handle, target),
      QUIL_ERROR_WRONGKEY);
  // The same target then takes the key with the right private key. That would be refused if the
  // failed import had left a key in it.
  EXPECT_EQ(
      quilImportKey(record.data(), static_cast<int>(record.size()), recipients[1].handle, target),
      QUIL_OK);
}

// One RSA value in 256 from a 126-byte key starts with a zero byte: the own record still holds
// 126 bytes, so every record has the length the query gave, and the OpenPGP packet (whose MPI
// drops the zeros) still reads back.
TEST_F(KeyExport, ShortRsaValuesKeepTheKeySize) {
  const int rsa = rsaRecipient(dataPath("sign_rsa_1008.pem"));
  const int session = secretContext(QUIL_ALGO_AES, QUIL_MODE_CFB, kKey16);
  int queried = -1;
  // The size is asked for once, before any value exists, and is compared with every record made in
  // the loop.
  ASSERT_EQ(quilExportKeyEx(nullptr, 0, &queried, QUIL_FORMAT_QUILVANE, rsa, session), QUIL_OK);
  // At odds of about 1 in 256 for each value, 48 rounds meet a short one only in some runs. A
  // failure here may therefore not repeat at the next attempt.
  for (int round = 0; round < 48; round++) {
    int status = -1;
    const Bytes record = exportRecord(QUIL_FORMAT_QUILVANE, rsa, session, &status);
    ASSERT_EQ(status, QUIL_OK);
    EXPECT_EQ(static_cast<int>(record.size()), queried);
    // The size of the packet isn't compared, because an MPI is as long as its value. Only the
    // import is checked.
    const Bytes packet = exportRecord(QUIL_FORMAT_PGP, rsa, session, &status);
    ASSERT_EQ(status, QUIL_OK);
    int created = -1;
    ASSERT_EQ(
        quilImportKeyEx(packet.data(), static_cast<int>(packet.size()), rsa, QUIL_UNUSED, &created),
        QUIL_OK);
    // Each round destroys the context it got, so they don't pile up over the 48 rounds.
    EXPECT_EQ(quilDestroyContext(created), QUIL_OK);
  }
}

// The OpenPGP password packet with a session key (RFC 4880 5.3): export under the S2K KEK,
// import creates the CFB session-key context; bad contents are a wrong key.
TEST_F(KeyExport, PgpPasswordPacketCarriesTheSessionKey) {
  const Bytes salt = fromHex("0a1b2c3d4e5f6071");
  for (const KeySpec& s :
       {KeySpec{"AES-128", QUIL_ALGO_AES, 16}, KeySpec{"AES-192", QUIL_ALGO_AES, 24},
        KeySpec{"AES-256", QUIL_ALGO_AES, 32}, KeySpec{"3DES", QUIL_ALGO_3DES, 24},
        KeySpec{"CAST", QUIL_ALGO_CAST, 16}, KeySpec{"IDEA", QUIL_ALGO_IDEA, 16}}) {
    SCOPED_TRACE(s.name);
    // The KEK of the same cipher as the session key (AES-256 for every AES key).
    const int32_t kekSize = s.algo == QUIL_ALGO_AES ? 32 : s.size;
    const int kek = s2kKek(s.algo, kekSize, "correct horse", QUIL_ALGO_SHA1, salt, 1024);
    const Bytes key = keyBytes(s.size, 0x31, 5);
    const int session = secretContext(s.algo, QUIL_MODE_CFB, key);
    int status = -1;
    const Bytes record = exportRecord(QUIL_FORMAT_PGP, kek, session, &status);
    ASSERT_EQ(status, QUIL_OK);
    // Two header bytes, then 13 in the clear: version, cipher, and 11 for the S2K type, hash, salt
    // and count. One encrypted algorithm byte and the key follow, so an AES-128 key gives 2 + 13 +
    // 1 + 16 = 32.
    ASSERT_EQ(record.size(), 2u + 13u + 1u + key.size());
    // 0xC3 is a new-format header for packet type 3.
    EXPECT_EQ(record[0], 0xC3);
    const Bytes data = withTail(record);
    QueryObjectInfo query;
    ASSERT_EQ(quilQueryObject(data.data(), static_cast<int>(data.size()), &query), QUIL_OK);
    EXPECT_EQ(query.objectType, QUIL_OBJECT_ENCRYPTED_KEY);
    EXPECT_EQ(query.keyAlgo, s.algo);
    EXPECT_EQ(query.iterations, 1024);

    // The import uses a second KEK, derived again from the password, so it can't lean on anything
    // the export left in the first one.
    const int importKek = s2kKek(s.algo, kekSize, "correct horse", QUIL_ALGO_SHA1, salt, 1024);
    expectCreatedContext(data, importKek, s.algo, key);
  }

  // The encrypted part built here under the KEK: an unknown algorithm byte, a key length no ID
  // has. Either is a wrong key, and creates nothing.
  const int kek = s2kKek(QUIL_ALGO_AES, 16, "pw", QUIL_ALGO_SHA1, salt, 1024);
  const int session = secretContext(QUIL_ALGO_AES, QUIL_MODE_CFB, kKey16);
  int status = -1;
  const Bytes sound = exportRecord(QUIL_FORMAT_PGP, kek, session, &status);
  ASSERT_EQ(status, QUIL_OK);
  // 0x63 is 99, which names no OpenPGP cipher. 0x07 is AES-128, but the two zero bytes added at
  // the end make its key 18 bytes long.
  for (const std::string& plainHex : {"63" + toHex(kKey16), "07" + toHex(kKey16) + "0000"}) {
    SCOPED_TRACE(plainHex);
    Bytes esk = fromHex(plainHex);
    // The packet's encrypted part starts from a zero IV in CFB mode. It has to be set again in
    // each pass, since an encryption moves the chaining state on.
    ASSERT_EQ(quilSetAttributeString(kek, QUIL_ATTR_CTX_IV, Bytes(16, 0).data(), 16), QUIL_OK);
    ASSERT_EQ(quilEncrypt(kek, esk.data(), static_cast<int>(esk.size())), QUIL_OK);
    // The first 15 bytes are the header and the clear fields of the sound packet. Keeping them
    // means the S2K values still match this KEK, and only the encrypted part is bad.
    Bytes packet(sound.begin(), sound.begin() + 15);
    // The body length has to follow the new contents: 13 + 17 = 30 for the first and 13 + 19 = 32
    // for the second. Otherwise the packet would be malformed instead of holding a wrong key.
    packet[1] = static_cast<uint8_t>(13 + esk.size());
    packet.insert(packet.end(), esk.begin(), esk.end());
    packet = withTail(packet);
    // It starts at 0, so the -1 expected below must come from the failed import.
    int created = 0;
    EXPECT_EQ(
        quilImportKeyEx(packet.data(), static_cast<int>(packet.size()), kek, QUIL_UNUSED, &created),
        QUIL_ERROR_WRONGKEY);
    EXPECT_EQ(created, -1);
  }
  // A packet without a session key has nothing to import; a CBC KEK isn't the packet's.
  int length = -1;
  Bytes bare(static_cast<size_t>(kMinRecord));
  // With no session key named, the export writes just the S2K parameters: 2 header bytes and 13 of
  // body, 15 in all.
  ASSERT_EQ(iQuilExportKey(bare.data(), kMinRecord, &length, QUIL_FORMAT_PGP, QUIL_UNUSED, kek),
            QUIL_OK);
  ASSERT_EQ(length, 15);
  int created = 0;
  // The import needs at least kMinRecord bytes. The filler gives it that length, and the bytes
  // behind the packet must not be taken for an encrypted key.
  std::fill(bare.begin() + 15, bare.end(), 0xA5);
  EXPECT_EQ(iQuilImportKey(bare.data(), kMinRecord, QUIL_FORMAT_PGP, kek, QUIL_UNUSED, &created),
            QUIL_ERROR_NOTAVAIL);
  const Bytes data = withTail(sound);
  // The same KEK opens a complete packet straight after the failure, so that failure did it no
  // harm.
  EXPECT_EQ(quilImportKeyEx(data.data(), kMinRecord, kek, QUIL_UNUSED, &created), QUIL_OK);
  created_.push_back(created);
  const int cbcKek = secretContext(QUIL_ALGO_AES, QUIL_MODE_CBC, kKey16);
  // As with the CFB KEK in the argument test, a KEK whose mode doesn't fit the record is reported
  // as parameter 4, not as parameter 3.
  EXPECT_EQ(quilImportKeyEx(data.data(), kMinRecord, cbcKek, QUIL_UNUSED, &created),
            QUIL_ERROR_PARAM4);
  EXPECT_TRUE(usableElsewhere(kek));
}

// Objects bound to a thread: the context an OpenPGP import creates is bound to the import key's
// thread, and a session key keeps its binding through a failed import and a good one.
TEST_F(KeyExport, ThreadBindingsCarryOver) {
  // The objects are bound to the thread that runs the test, so it can go on using them.
  const int tid = krnlThreadId();
  const int rsa = rsaRecipient(rsaKeyPath(1024));
  const int kek = secretContext(QUIL_ALGO_AES, QUIL_MODE_CBC, kKey16);
  const int session = secretContext(QUIL_ALGO_AES, QUIL_MODE_CFB, kKey16);
  int status = -1;
  const Bytes packet = exportRecord(QUIL_FORMAT_PGP, rsa, session, &status);
  ASSERT_EQ(status, QUIL_OK);
  const Bytes record = exportRecord(QUIL_FORMAT_QUILVANE, kek, session, &status);
  ASSERT_EQ(status, QUIL_OK);
  const int target = secretContext(QUIL_ALGO_AES, QUIL_MODE_CFB, {});
  // The binding is set after the exports and before the imports, whose effect on it is what the
  // test looks at.
  for (const int handle : {rsa, kek, target}) {
    ASSERT_EQ(quilSetAttribute(handle, QUIL_ATTR_PROP_OWNERTHREAD, tid), QUIL_OK);
  }
  int created = -1, owner = 0;
  // Nobody sets an owner on the created context, so the one read back below was carried over from
  // the RSA key.
  ASSERT_EQ(
      quilImportKeyEx(packet.data(), static_cast<int>(packet.size()), rsa, QUIL_UNUSED, &created),
      QUIL_OK);
  created_.push_back(created);
  EXPECT_EQ(quilGetAttribute(created, QUIL_ATTR_PROP_OWNERTHREAD, &owner), QUIL_OK);
  EXPECT_EQ(owner, tid);
  Bytes damaged = record;
  // The encrypted key is at the end of the record, so flipping a bit in the last byte leaves the
  // ASN.1 structure intact. The damage shows only when the key is unwrapped, and is reported as a
  // wrong key.
  damaged[damaged.size() - 1] ^= 0x01;
  EXPECT_EQ(quilImportKey(damaged.data(), static_cast<int>(damaged.size()), kek, target),
            QUIL_ERROR_WRONGKEY);
  EXPECT_EQ(quilGetAttribute(target, QUIL_ATTR_PROP_OWNERTHREAD, &owner), QUIL_OK);
  EXPECT_EQ(owner, tid);
  // The undamaged record goes into the same target, so this also shows that the failure left it
  // empty and ready for another attempt.
  EXPECT_EQ(quilImportKey(record.data(), static_cast<int>(record.size()), kek, target), QUIL_OK);
  EXPECT_EQ(quilGetAttribute(target, QUIL_ATTR_PROP_OWNERTHREAD, &owner), QUIL_OK);
  EXPECT_EQ(owner, tid);
  EXPECT_EQ(keyOf(target), kKey16);
}

// The kernel's rules for mechanism 4: a cipher session key and a cipher KEK on export; on import
// the mechanism makes the context, so none may be named.
TEST_F(KeyExport, PgpKekMechanismRules) {
  const int kek = s2kKek(QUIL_ALGO_AES, 16, "rules", QUIL_ALGO_SHA1, Bytes(8, 0x22), 1024);
  const int session = secretContext(QUIL_ALGO_AES, QUIL_MODE_CFB, kKey16);
  const int hmac = secretContext(QUIL_ALGO_HMAC_SHA1, 0, Bytes(20, 0x33));
  const int empty = secretContext(QUIL_ALGO_AES, QUIL_MODE_CFB, {});
  const int rsa = rsaRecipient(rsaKeyPath(1024));
  uint8_t wrapped[272];
  // The structure is passed by value, so what one call writes into it can't reach the next.
  auto send = [](int message, MechanismWrapInfo info) {
    return krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(message), &info,
                           MECHANISM_ENC_PGP_KEK);
  };
  EXPECT_EQ(send(MSG_DEV_EXPORT, wrapInfo(wrapped, 272, nullptr, 0, session, kek)), QUIL_OK);
  // A null buffer of length 0 is the size query and has to pass the kernel's checks too.
  EXPECT_EQ(send(MSG_DEV_EXPORT, wrapInfo(nullptr, 0, nullptr, 0, session, kek)), QUIL_OK);
  // Argument error 1 points at the session key context and error 2 at the KEK. A MAC and a cipher
  // without a key are both refused as the session key, and an RSA key is refused as the KEK.
  EXPECT_EQ(send(MSG_DEV_EXPORT, wrapInfo(wrapped, 272, nullptr, 0, hmac, kek)),
            QUIL_ARGERROR_NUM1);
  EXPECT_EQ(send(MSG_DEV_EXPORT, wrapInfo(wrapped, 272, nullptr, 0, empty, kek)),
            QUIL_ARGERROR_NUM1);
  EXPECT_EQ(send(MSG_DEV_EXPORT, wrapInfo(wrapped, 272, nullptr, 0, session, rsa)),
            QUIL_ARGERROR_NUM2);
  // The contents are the algorithm byte and a 16-byte key, 17 in all, so a buffer of 16 is one
  // byte short.
  EXPECT_EQ(send(MSG_DEV_EXPORT, wrapInfo(wrapped, 16, nullptr, 0, session, kek)),
            QUIL_ERROR_INTERNAL);
  // The length would suit an AES-128 key. The call fails because it names a context, even an empty
  // one.
  EXPECT_EQ(send(MSG_DEV_IMPORT, wrapInfo(wrapped, 17, nullptr, 0, empty, kek)),
            QUIL_ARGERROR_NUM1);
  // The longest contents are 1 + 32 = 33 bytes, so 34 is one too many.
  EXPECT_EQ(send(MSG_DEV_IMPORT, wrapInfo(wrapped, 34, nullptr, 0, QUIL_UNUSED, kek)),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(send(MSG_DEV_IMPORT, wrapInfo(nullptr, 0, nullptr, 0, QUIL_UNUSED, kek)),
            QUIL_ERROR_INTERNAL);
}

// What envelopes and keysets use: a generic secret under a password, and the bare OpenPGP
// packet whose S2K key is the session key.
TEST_F(KeyExport, InternalEntriesTakeGenericSecrets) {
  // The secrets are created through kernel messages. The lambda returns a value, and ASSERT macros
  // can't be used in such a function, so it uses EXPECT.
  auto generic = [](const Bytes& key) {
    CreateObjectInfo createInfo;
    setMessageCreateObjectInfo(&createInfo, QUIL_ALGO_GENERIC_SECRET);
    EXPECT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                              &createInfo, OBJTYPE_CONTEXT),
              QUIL_OK);
    // An empty argument skips the key, so the same helper makes both the secret to export and the
    // target to import into.
    if (!key.empty()) {
      MessageData msgData;
      setMessageData(&msgData, const_cast<uint8_t*>(key.data()), static_cast<int32_t>(key.size()));
      EXPECT_EQ(krnlSendMessage(createInfo.objectHandle, internalMessage(MSG_SET_ATTRIBUTE_STRING),
                                &msgData, QUIL_ATTR_CTX_KEY),
                QUIL_OK);
    }
    // The caller owns the reference and gives it back at the end of the test.
    return createInfo.objectHandle;
  };
  const int kek = pbkdf2Kek(QUIL_ALGO_AES, QUIL_MODE_CBC, 32, "keyset password");
  const int secret = generic(kKey32);
  int length = -1;
  // The internal export takes the secret first and the KEK second, the reverse of the exported
  // function. The import names the KEK first.
  ASSERT_EQ(iQuilExportKey(nullptr, 0, &length, QUIL_FORMAT_CMS, secret, kek), QUIL_OK);
  // The record may be shorter than the smallest buffer the export accepts, so the buffer is
  // rounded up to that and the true length is taken from the call.
  Bytes record(static_cast<size_t>(std::max(length, kMinRecord)));
  int written = -1;
  ASSERT_EQ(iQuilExportKey(record.data(), static_cast<int>(record.size()), &written,
                           QUIL_FORMAT_CMS, secret, kek),
            QUIL_OK);
  EXPECT_EQ(written, length);
  const int target = generic({});
  ASSERT_EQ(iQuilImportKey(record.data(), written, QUIL_FORMAT_CMS, kek, target, nullptr), QUIL_OK);
  EXPECT_EQ(keyOf(target), kKey32);
  // Argument faults stay inside: no PARAM code, no argument status.
  EXPECT_EQ(iQuilExportKey(record.data(), 10, &written, QUIL_FORMAT_CMS, secret, kek),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(iQuilImportKey(record.data(), written, QUIL_FORMAT_CMS, kek, QUIL_UNUSED, nullptr),
            QUIL_ERROR_INTERNAL);
  // The KEK isn't in this list because it came from the shared helper and not from the lambda.
  for (const int handle : {secret, target}) {
    EXPECT_EQ(krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT)), QUIL_OK);
  }
}

}  // namespace
}  // namespace qv::mechtest

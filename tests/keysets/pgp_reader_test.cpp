// The ring reader over hand-made rings: what a group keeps (first subkey, 16 user IDs), groups
// it skips while the keys after them are still found, private rings in the forms gpg won't
// write, and damaged rings, each refused with its status and text.
#include "tests/keysets/pgp_test_support.h"

namespace qv::kstest {
namespace {

// A new-format packet header (RFC 4880 4.2.2).
Bytes packet(int tag, const Bytes& body) {
  // The two top bits mark the new format and the low six hold the tag, so tag 6 gives 0xC6 and tag
  // 13 gives 0xCD.
  Bytes out = {static_cast<uint8_t>(0xC0 | tag)};
  const size_t n = body.size();
  // The length takes one, two or five bytes. For n = 1000, n - 192 is 808, which gives 195 and 40;
  // for n = 9000 the bytes are FF 00 00 23 28. The 9000 and 70000 byte packets below depend on the
  // last form.
  if (n < 192) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 8384) {
    out.push_back(static_cast<uint8_t>(((n - 192) >> 8) + 192));
    out.push_back(static_cast<uint8_t>((n - 192) & 0xFF));
  } else {
    out.push_back(0xFF);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
// The left side is taken by value, so appending to it leaves the caller's ring or key body as it
// was and pieces can be chained freely.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes uid(const std::string& text) { return packet(13, textBytes(text)); }
// Forty filler bytes, not a real signature. Rings that hold it still give up their keys, so a
// lookup doesn't depend on what is in it.
Bytes signature() { return packet(2, Bytes(40, 0x5A)); }

// The body has no packet header, so a test can put it under any tag or damage a copy of it. The ID
// is the text that openPgpKeyID gives for the context the body came from.
struct Key {
  Bytes body;  // the public-key packet body
  std::string keyID;
};

class PgpReader : public KeysetTest {
 protected:
  // Key generation is slow, so three 1024-bit RSA keys (128 bytes) are made once and shared by the
  // tests. The contexts are destroyed afterwards; what remains is the exported public body and the
  // key ID.
  static void SetUpTestSuite() {
    KeysetTest::SetUpTestSuite();
    for (Key& key : keys) {
      int context = -1;
      ASSERT_EQ(quilCreateContext(&context, QUIL_UNUSED, QUIL_ALGO_RSA), QUIL_OK);
      ASSERT_EQ(quilSetAttributeString(context, QUIL_ATTR_CTX_LABEL, "ring key", 8), QUIL_OK);
      ASSERT_EQ(quilSetAttribute(context, QUIL_ATTR_CTX_KEYSIZE, 128), QUIL_OK);
      ASSERT_EQ(quilGenerateKey(context), QUIL_OK);
      key.body.assign(1024, 0);
      MessageData msgData{key.body.data(), 1024};
      ASSERT_EQ(krnlSendMessage(context, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                                QUIL_IATTR_KEY_PGP),
                QUIL_OK);
      key.body.resize(static_cast<size_t>(msgData.length));
      key.keyID = openPgpKeyID(context);
      ASSERT_EQ(quilDestroyContext(context), QUIL_OK);
    }
  }
  // The same body serves under tag 6 or tag 14, and its key ID is the same in both places. Rings
  // can therefore use keys[1] as a primary in one row and as a subkey in another.
  static Bytes primary(int index) { return packet(6, keys[index].body); }
  static Bytes subkey(int index) { return packet(14, keys[index].body); }
  // Runs the fixture script; "" when python3 or its modules are missing outside CI.
  std::string fixture(const std::string& args, const std::string& out, bool needsPgpy = false) {
    const std::string probe = needsPgpy ? "/usr/bin/python3 -c 'import pgpy'"
                                        : "/usr/bin/python3 -c 'import cryptography'";
    // Missing modules give an empty string, which callers turn into a skip. Under CI the failure
    // is recorded as well, so the tests can't drop out there unnoticed.
    if (!havePeer(probe)) {
      if (isCI()) ADD_FAILURE() << "python3 fixture modules are missing";
      return "";
    }
    int status = -1;
    // The script gets its arguments, then the output path, then extraArgs. What it prints are key
    // IDs, and the trailing newline is stripped below so that they compare equal to openPgpKeyID.
    std::string ids = runCommand("/usr/bin/python3 -W ignore " + fixtureScript() + " " + args +
                                     " " + path(out) + extraArgs + " 2>/dev/null",
                                 &status);
    EXPECT_EQ(status, 0) << args;
    while (!ids.empty() && (ids.back() == '\n' || ids.back() == ' ')) ids.pop_back();
    return ids;
  }
  // Appended to the command as it is, so a value must begin with a space. It stays in force for
  // later fixture calls until it is cleared.
  std::string extraArgs;
  // An existing file of that name is replaced, which lets the loops reuse "ring.pgp" once the
  // keyset before it is closed. The open status is returned unchecked because some rings are
  // expected to fail right here.
  int openFile(const Bytes& content, const std::string& name, int* keyset) {
    writeFile(path(name), content);
    return quilKeysetOpen(keyset, QUIL_UNUSED, QUIL_KEYSET_FILE, path(name).c_str(),
                          QUIL_KEYOPT_READONLY);
  }
  // The OpenPGP key ID found for a name in a public ring, or the failure and its text.
  std::string lookup(int keyset, const std::string& name, int* status) {
    int context = -1;
    *status = getKey(keyset, KEYMGMT_ITEM_PUBLICKEY, QUIL_KEYID_NAME, textBytes(name), &context);
    if (*status != QUIL_OK) return errorText(keyset);
    const std::string id = openPgpKeyID(context);
    EXPECT_EQ(releaseKey(context), QUIL_OK);
    return id;
  }
  // Shared by the whole suite, so tests change copies of a body, never the entry itself.
  static Key keys[3];
};
Key PgpReader::keys[3];

TEST_F(PgpReader, WhatAGroupKeepsAndWhatIsSkipped) {
  // Ten header bytes: version, four bytes of time, the algorithm, and a four-byte count of 60 for
  // the key material. Filling up to 70 makes that count exact, so the packet is well formed and
  // its version is what gets it skipped.
  Bytes version5 = {5, 0x5F, 0, 0, 0, 1, 0, 0, 0, 60};
  version5.resize(70, 0x33);
  Bytes manyUserIDs = primary(0);
  // The names run from user100 to user116, so user115 is the 16th and user116 the 17th, one on
  // each side of the limit.
  for (int i = 0; i < 17; i++) manyUserIDs = manyUserIDs + uid("user" + std::to_string(100 + i));
  // A cv25519 subkey: the curve's OID and a 263-bit point (RFC 6637, draft RFC 4880bis).
  Bytes curve = {4, 0x5F, 0, 0, 0, 18, 10, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x97, 0x55, 0x01, 0x05, 0x01,
                 0x01, 0x07, 0x40};
  // The bit count 0x0107 is 263: seven bits for the 0x40 prefix and 256 for the 32 bytes added
  // here. The four bytes after them are the key derivation field, a length of 3 and its contents.
  curve.resize(curve.size() + 32, 0x44);
  curve = curve + Bytes{3, 1, 8, 7};
  // The modulus bit count follows version, time and algorithm, at offsets 6 and 7. Setting it to
  // 0x0200 means 512 bits, hence 64 bytes kept after the first 8. The exponent is put back behind
  // them: 0x0011 = 17 bits for 01 00 01.
  Bytes shortKey = keys[1].body;
  shortKey[6] = 0x02;  // n of 512+ bits only: 0x02xx bits
  shortKey[7] = 0x00;
  shortKey.resize(8 + 64);
  shortKey = shortKey + Bytes{0x00, 0x11, 0x01, 0x00, 0x01};
  // A row with an error status and an empty keyID checks the status alone. An empty name stands
  // for "cut", filled in at the lookup.
  struct Row {
    const char* what;
    Bytes ring;
    std::string name;
    int status;
    std::string keyID;  // or a piece of the error text
  } rows[] = {
      {"version 5 key first", packet(6, version5) + uid("five") + primary(0) + uid("alice"),
       "alice", QUIL_OK, keys[0].keyID},
      {"version 5 key alone", packet(6, version5) + uid("five"), "five", QUIL_ERROR_NOTFOUND, ""},
      {"first of three subkeys", primary(0) + uid("three") + subkey(1) + signature() +
                                     subkey(2) + signature() + subkey(0),
       "0x" + keys[1].keyID, QUIL_OK, keys[1].keyID},
      {"second of three subkeys", primary(0) + uid("three") + subkey(1) + subkey(2) + subkey(0),
       "0x" + keys[2].keyID, QUIL_ERROR_NOTFOUND, ""},
      {"16th user ID", manyUserIDs, "user115", QUIL_OK, keys[0].keyID},
      {"17th user ID", manyUserIDs, "user116", QUIL_ERROR_NOTFOUND, ""},
      {"no user ID", primary(2) + signature(), "(no user ID found)", QUIL_OK, keys[2].keyID},
      {"9000-byte group", primary(0) + uid("big") + packet(17, Bytes(9000, 1)), "big",
       QUIL_ERROR_NOTFOUND, ""},
      {"9000-byte group first", primary(0) + uid("big") + packet(17, Bytes(9000, 1)) +
                                    primary(1) + uid("after"),
       "after", QUIL_OK, keys[1].keyID},
      {"huge packet stepped over", primary(0) + uid("big") + packet(17, Bytes(70000, 1)) +
                                       primary(1) + uid("after"),
       "after", QUIL_OK, keys[1].keyID},
      {"RSA under 1008 bits first", packet(6, shortKey) + uid("short") + primary(2) + uid("after"),
       "after", QUIL_OK, keys[2].keyID},
      {"cv25519 subkey first", primary(0) + uid("curve") + packet(14, curve) + primary(1) +
                                   uid("after"),
       "curve", QUIL_ERROR_NOTFOUND, ""},
      {"cv25519 subkey before", primary(0) + uid("curve") + packet(14, curve) + primary(1) +
                                    uid("after"),
       "after", QUIL_OK, keys[1].keyID},
      // Damaged rings end the read with the reader's text.
      {"truncated packet", primary(0) + uid("cut"), "", QUIL_ERROR_BADDATA,
       "Couldn't parse key packet group 0"},
      {"partial length", primary(1) + uid("ok") + Bytes{0xC6, 0xE1} + Bytes(2, 4) + uid("xx"), "xx",
       QUIL_ERROR_BADDATA, "Couldn't parse key packet group 0"},
      {"unknown packet in group", primary(0) + uid("xx") + packet(20, Bytes(10, 0)), "xx",
       QUIL_ERROR_BADDATA, "Couldn't parse key packet group 0"},
      {"32 packets in a group", [] {
         // Key and user ID are two packets, so thirty signatures bring the group to 32.
         Bytes ring = primary(0) + uid("xx");
         for (int i = 0; i < 30; i++) ring = ring + signature();
         return ring;
       }(),
       "xx", QUIL_ERROR_BADDATA, "Couldn't parse key packet group 0"},
      {"16 key packets", [] {
         // The primary and fifteen subkeys make 16 key packets. With the user ID that is 17
         // packets in all, well below the 32 of the row above, so the key count is what trips.
         Bytes ring = primary(0) + uid("xx");
         for (int i = 0; i < 15; i++) ring = ring + subkey(1);
         return ring;
       }(),
       "xx", QUIL_ERROR_OVERFLOW, "Too many key packets in key packet group 0"},
      {"second group damaged", primary(0) + uid("first") + primary(1) + Bytes{0x0D, 0x01}, "zz",
       QUIL_ERROR_BADDATA, "Couldn't parse key packet group 1"},
  };
  // The bit count of n past the body.
  Bytes pastBody = keys[0].body;
  // The high byte alone turns the count into at least 0x7F00 = 32512 bits, or 4064 bytes. The
  // whole body fitted in 1024, so the number must run past its end.
  pastBody[6] = 0x7F;
  Bytes truncated = primary(0) + uid("cut");
  // The user ID packet still announces three bytes but now holds two.
  truncated.pop_back();
  // 13 is the position of the "truncated packet" row, counted from 0. A row added or removed above
  // it has to move this index too, or another row's ring gets replaced.
  rows[13].ring = truncated;
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    int keyset = -1;
    // Damaged public rings open without complaint as well; the refusal comes with the lookup.
    // Private rings differ, as PrivateRingForms shows: those are refused at the open.
    ASSERT_EQ(openFile(row.ring, "ring.pgp", &keyset), QUIL_OK);
    int status = 0;
    const std::string found = lookup(keyset, row.name.empty() ? "cut" : row.name, &status);
    EXPECT_EQ(status, row.status) << found;
    if (row.status == QUIL_OK) {
      EXPECT_EQ(found, row.keyID);
    } else if (!row.keyID.empty()) {
      // The expected text is searched for as a part of the message, so words around it don't
      // matter.
      EXPECT_NE(found.find(row.keyID), std::string::npos) << found;
    }
    EXPECT_EQ(quilKeysetClose(keyset), QUIL_OK);
  }
  int keyset = -1;
  ASSERT_EQ(openFile(packet(6, pastBody) + uid("past"), "ring.pgp", &keyset), QUIL_OK);
  int status = 0;
  EXPECT_NE(lookup(keyset, "past", &status).find("Invalid PGP public-key components"),
            std::string::npos);
  EXPECT_EQ(status, QUIL_ERROR_BADDATA);
  // After a failed lookup the keyset still works.
  EXPECT_EQ(quilKeysetClose(keyset), QUIL_OK);
}

// Version 3 keys are found by both their key IDs, computed by the fixture script independently.
TEST_F(PgpReader, Version3KeyUnderBothIDs) {
  const std::string ids = fixture("v3", "v3.pgp");
  if (ids.empty()) GTEST_SKIP() << "python3-cryptography is missing";
  // The script prints two IDs with a blank between them. Both are used for the search, but the
  // second is the one a context reports, so both lookups expect it.
  const size_t blank = ids.find(' ');
  ASSERT_NE(blank, std::string::npos);
  int keyset = -1;
  ASSERT_EQ(quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_FILE, path("v3.pgp").c_str(),
                           QUIL_KEYOPT_READONLY),
            QUIL_OK);
  // The context names the key by the PGP 2 ID, as other programs show a version 3 key.
  for (const std::string& id : {ids.substr(0, blank), ids.substr(blank + 1)}) {
    int status = 0;
    EXPECT_EQ(lookup(keyset, "0x" + id, &status), ids.substr(blank + 1)) << id;
    EXPECT_EQ(status, QUIL_OK);
  }
  int status = 0;
  EXPECT_EQ(lookup(keyset, "0x0000000000000000", &status), "No key found for this ID");
  EXPECT_EQ(quilKeysetClose(keyset), QUIL_OK);
}

// pgpy's key with a photo ID is a group over 8192 bytes: stepped over, and the key after it found.
TEST_F(PgpReader, PgpyImageGroupIsSteppedOver) {
  if (fixture("pgpy-image", "image.part", true).empty()) GTEST_SKIP() << "python3-pgpy is missing";
  const Bytes image = readFile(path("image.part"));
  // Guards the premise: a smaller group might be read in the normal way, and the test would no
  // longer reach the stepping over.
  ASSERT_GT(image.size(), 8192u);
  int keyset = -1;
  ASSERT_EQ(openFile(image + primary(1) + uid("after"), "ring.pgp", &keyset), QUIL_OK);
  int status = 0;
  EXPECT_EQ(lookup(keyset, "after", &status), keys[1].keyID);
  EXPECT_EQ(status, QUIL_OK);
  (void)lookup(keyset, "pgpy-image", &status);
  EXPECT_EQ(status, QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(quilKeysetClose(keyset), QUIL_OK);
}

TEST_F(PgpReader, PrivateRingForms) {
  // The password for the next two fixtures, with the leading space that extraArgs needs. It is
  // cleared before the legacy and unprotected rings are made.
  extraArgs = " pass-16";
  // The pgpy ring is optional: without that module its block is left out and the rest still runs.
  // The other three rings are required.
  const bool haveAes = !fixture("pgpy-aes256", "aes.skr", true).empty();
  const std::string sum16 = fixture("sum16", "sum16.part");
  extraArgs.clear();
  const std::string legacy = fixture("legacy", "legacy.part");
  const std::string unprotected = fixture("unprotected", "unprotected.part");
  if (sum16.empty() || legacy.empty() || unprotected.empty()) {
    GTEST_SKIP() << "python3-cryptography is missing";
  }
  const Bytes sum16Ring = readFile(path("sum16.part"));
  const Bytes legacyRing = readFile(path("legacy.part"));
  const Bytes unprotectedRing = readFile(path("unprotected.part"));
  int keyset = -1, key = -1;

  // The legacy form before the wanted key: skipped, and the keyset turns read-only.
  ASSERT_EQ(openFile(legacyRing + sum16Ring, "ring.skr", &keyset), QUIL_OK) << errorText(keyset);
  // A wrong password comes first to show that the failure leaves the entry usable for the right
  // one straight after.
  EXPECT_EQ(quilGetPrivateKey(keyset, &key, QUIL_KEYID_NAME, "sum16", "pass-17"),
            QUIL_ERROR_WRONGKEY);
  ASSERT_EQ(quilGetPrivateKey(keyset, &key, QUIL_KEYID_NAME, "sum16", "pass-16"), QUIL_OK)
      << errorText(keyset);
  EXPECT_EQ(openPgpKeyID(key), sum16);
  EXPECT_EQ(quilDestroyContext(key), QUIL_OK);
  // The open succeeded with this key in the file, yet it can't be found by name, so it was left
  // out and not kept as an unusable entry.
  EXPECT_EQ(quilGetPrivateKey(keyset, &key, QUIL_KEYID_NAME, "legacy", "pass-16"),
            QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(quilKeysetClose(keyset), QUIL_OK);

  if (haveAes) {
    ASSERT_EQ(openFile(readFile(path("aes.skr")), "aes.skr", &keyset), QUIL_OK);
    ASSERT_EQ(quilGetPrivateKey(keyset, &key, QUIL_KEYID_NAME, "pgpy-aes256", "pass-16"),
              QUIL_OK)
        << errorText(keyset);
    EXPECT_EQ(quilDestroyContext(key), QUIL_OK);
    EXPECT_EQ(quilKeysetClose(keyset), QUIL_OK);
  }

  // With nothing but unprotected keys the open itself fails, so there is no keyset to close. The
  // same holds for the next open: the legacy ring alone leaves no usable key, though it was passed
  // over when sum16 followed it.
  EXPECT_EQ(openFile(unprotectedRing + unprotectedRing, "plain.skr", &keyset),
            QUIL_ERROR_NOSECURE);
  EXPECT_EQ(openFile(legacyRing, "legacy.skr", &keyset), QUIL_ERROR_NOTFOUND);
  Bytes seventeen;
  // Copies of one key each take a place, so 17 of them overflow the table while the 16 below just
  // fit.
  for (int i = 0; i < 17; i++) seventeen = seventeen + sum16Ring;
  EXPECT_EQ(openFile(seventeen, "many.skr", &keyset), QUIL_ERROR_OVERFLOW);
  Bytes sixteen;
  for (int i = 0; i < 16; i++) sixteen = sixteen + sum16Ring;
  ASSERT_EQ(openFile(sixteen, "sixteen.skr", &keyset), QUIL_OK);
  EXPECT_EQ(quilKeysetClose(keyset), QUIL_OK);
}

}  // namespace
}  // namespace qv::kstest

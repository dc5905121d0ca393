// The key attribute parts the key stores will write, from real RSA and DSA contexts: what they
// hold, that the reader takes them back, and that the schema script parses them strictly.
#include <cstring>

#include "keysets/pkcs15.h"
#include "tests/keysets/keyset_test_support.h"

namespace qv::kstest {
namespace {

using KeysetPkcs15KeyAttributes = KeysetTest;

// Returns -1 on any failure, after destroying a context that was already made, so a caller has
// something to destroy only when the result is not negative. The chain of conditions stops at the
// first failing step, so no key is generated without its label and size.
int makeKey(int algorithm, const char* label) {
  int context = -1;
  if (quilCreateContext(&context, QUIL_UNUSED, algorithm) != 0) return -1;
  if (quilSetAttributeString(context, QUIL_ATTR_CTX_LABEL, label,
                             static_cast<int>(std::strlen(label))) != 0 ||
      quilSetAttribute(context, QUIL_ATTR_CTX_KEYSIZE, 128) != 0 || quilGenerateKey(context) != 0) {
    (void)quilDestroyContext(context);
    return -1;
  }
  return context;
}

// Gives an empty result when the context can't supply its public key.
Bytes spkiOf(int context) {
  Bytes spki(2048);
  MessageData msgData{spki.data(), 2048};
  if (krnlSendMessage(context, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                      QUIL_IATTR_KEY_SPKI) != 0) {
    return {};
  }
  // The buffer was sized for the largest answer expected; the unused tail must go, or it would end
  // up inside the object built around the key.
  spki.resize(static_cast<size_t>(msgData.length));
  return spki;
}

TEST_F(KeysetPkcs15KeyAttributes, RsaAndDsaContexts) {
  struct Row {
    int algorithm;
    // The tag names the key type in both objects: a plain SEQUENCE for RSA, [2] for DSA.
    uint8_t tag;
    const char* label;
    int32_t privateUsage;
  };
  const Row rows[] = {
      {QUIL_ALGO_RSA, 0x30, "rsa key", P15_USAGE_ENCRYPT | P15_USAGE_DECRYPT | P15_USAGE_SIGN |
                                           P15_USAGE_VERIFY},
      {QUIL_ALGO_DSA, 0xA2, "dsa key", P15_USAGE_SIGN | P15_USAGE_VERIFY},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const int context = makeKey(row.algorithm, row.label);
    ASSERT_GE(context, 0);
    // Both forms of the attributes, with and without the key identifiers, must pass the same
    // checks, so the values read back may not depend on the flag.
    for (const bool withIDs : {true, false}) {
      Pkcs15Info entry;
      // The entry starts zeroed because the writer fills it from the context; the checks below
      // compare its fields with what the context was given.
      std::memset(static_cast<void*>(&entry), 0, sizeof(entry));
      uint8_t privAttributes[512], pubAttributes[512];
      int32_t privLength = 0, pubLength = 0;
      ASSERT_EQ(writeKeyAttributes(privAttributes, 512, &privLength, pubAttributes, 512,
                                   &pubLength, &entry, context, withIDs),
                0);
      EXPECT_EQ(Bytes(entry.label, entry.label + entry.labelLength), text(row.label));
      EXPECT_EQ(entry.iDlength, 20);
      EXPECT_EQ(entry.privKeyUsage, row.privateUsage);
      // The public usage is the private one without the bits that only a private key can have, so
      // the table needs no second column.
      EXPECT_EQ(entry.pubKeyUsage, row.privateUsage & ~P15_PRIVATE_ONLY_USAGE);

      // Whole objects around the parts, as the stores will build them.
      const Bytes protectedValue = tlv(0xA4, cat({integer(2), octets(filled(24, 0x5A))}));
      // The written part covers the common and class attributes only. The test adds the type
      // attributes and the outer tag, which is why the lengths returned above must be exact.
      const Bytes priv = tlv(row.tag, cat({Bytes(privAttributes, privAttributes + privLength),
                                           tlv(0xA1, seq({protectedValue}))}));
      const Bytes pub = tlv(row.tag, cat({Bytes(pubAttributes, pubAttributes + pubLength),
                                          tlv(0xA1, seq({tlv(0xA0, spkiOf(context))}))}));
      const Bytes file = pkcs15File({collection(0, {priv}), collection(1, {pub})});
      writeFile(path("keys.p15"), file);
      // An empty answer means the script accepted the file.
      EXPECT_EQ(schemaCheck(path("keys.p15")), "");

      Pkcs15Info table[MAX_PKCS15_OBJECTS];
      ErrorInfo errorInfo{};
      Stream stream;
      sMemConnect(&stream, file.data(), static_cast<int32_t>(file.size()));
      int32_t endPos = 0;
      bool isAuthData = false;
      ASSERT_EQ(readPkcs15Header(&stream, &endPos, &isAuthData, &errorInfo), 0);
      ASSERT_EQ(readPkcs15Keyset(&stream, table, MAX_PKCS15_OBJECTS, endPos, &errorInfo), 0)
          << errorInfo.errorString;
      (void)sMemDisconnect(&stream);
      // Private and public key share an iD, so two objects must give one entry and leave the next
      // slot free. The stream is already disconnected here, so the entry has to stand without it.
      const Pkcs15Info& read = table[0];
      EXPECT_EQ(read.type, P15_ENTRY_KEY);
      EXPECT_EQ(table[1].type, P15_ENTRY_FREE);
      EXPECT_EQ(Bytes(read.iD, read.iD + read.iDlength), Bytes(entry.iD, entry.iD + 20));
      EXPECT_EQ(Bytes(read.keyID, read.keyID + read.keyIDlength),
                Bytes(entry.keyID, entry.keyID + entry.keyIDlength));
      EXPECT_EQ(read.privKeyUsage, entry.privKeyUsage);
      EXPECT_EQ(read.pubKeyUsage, entry.pubKeyUsage);
      // The table is declared anew in each round, so what the reader allocated has to be freed
      // before the round ends.
      pkcs15Free(table, MAX_PKCS15_OBJECTS);

      // The key-identifier list on its own.
      const int32_t idLength = sizeofObjectIDs(&entry);
      // This size is that of the content alone; writing adds the tag and length, so 100 bytes of
      // content would take up 102 in the stream.
      ASSERT_GE(idLength, 16);
      uint8_t ids[256];
      Stream idStream;
      sMemOpen(&idStream, ids, sizeof(ids));
      EXPECT_EQ(writeObjectIDs(&idStream, &entry, idLength, 2), 0);
      EXPECT_EQ(stell(&idStream), sizeofObject(idLength));
      (void)sMemDisconnect(&idStream);
      // The tag number 2 passed to the writer comes out as a constructed context tag.
      EXPECT_EQ(ids[0], 0xA2);
    }
    EXPECT_EQ(quilDestroyContext(context), 0);
  }
}

}  // namespace
}  // namespace qv::kstest

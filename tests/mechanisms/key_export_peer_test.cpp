// Key export and import against real peers: openssl cms opens an EnvelopedData built here
// around our recipient records, and its recipients import; gpg reads our password packet with
// a session key (and decrypts a message under it), and its own such packet imports under a KEK
// from the passphrase.
#include <openssl/evp.h>

#include "gpg_peer.h"
#include "key_export_support.h"
#include "mechanisms/keyex_records.h"
#include "streams/stream.h"

namespace qv::mechtest {
namespace {

// DER tag-length-value.
Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out;
  // The four spare bytes cover the largest header built here: one tag byte and up to three length
  // bytes.
  out.reserve(content.size() + 4);
  out.push_back(tag);
  const size_t n = content.size();
  // DER wants the shortest length form: 20 bytes of content give 14, 200 give 81 C8, and 300
  // (0x12C) give 82 01 2C. The push after the branches adds the low byte for all three forms. Two
  // length bytes are the most this writes, so content must stay below 65536 bytes.
  if (n >= 0x100) {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
  } else if (n >= 0x80) {
    out.push_back(0x81);
  }
  out.push_back(static_cast<uint8_t>(n));
  for (const uint8_t b : content) out.push_back(b);
  return out;
}
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// These constants are complete elements, tag 06 and length included, so they go into concat() as
// they are; passing them through tlv() would wrap them twice.
const Bytes kOidData = fromHex("06092a864886f70d010701");
const Bytes kOidEnvelopedData = fromHex("06092a864886f70d010703");
const Bytes kOidAes128Cbc = fromHex("0609608648016503040102");
// The length matters to decryptContent(), which works out the ciphertext size from it and expects
// a one-byte DER length. That holds up to 111 bytes of text, which pad to 112; 112 bytes would pad
// to 128 and need the 81 form.
const std::string kMessage = "quilvane key export check\n";

// RFC 5652 6.1: ContentInfo { envelopedData, [0] EnvelopedData { version, SET { recipient },
// EncryptedContentInfo { data, aes128-CBC with the IV, [0] ciphertext } } }, the content
// encrypted here with the session key.
Bytes envelopedData(int version, const Bytes& recipient, int sessionKey) {
  const Bytes iv = fromHex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  Bytes content = text(kMessage);
  // CBC padding adds 1 to 16 bytes, each holding the pad count. The 26-byte message leaves 10
  // over, so six bytes of 06 bring it to 32; a multiple of 16 would gain a whole block.
  const size_t pad = 16 - content.size() % 16;
  content.insert(content.end(), pad, static_cast<uint8_t>(pad));
  // The context must already hold its key. The IV loaded here has to be the one written into the
  // algorithm parameters below, or the first block decrypts wrongly. quilEncrypt works in place,
  // so content is ciphertext from here on.
  EXPECT_EQ(quilSetAttributeString(sessionKey, QUIL_ATTR_CTX_IV, iv.data(), 16), QUIL_OK);
  EXPECT_EQ(quilEncrypt(sessionKey, content.data(), static_cast<int>(content.size())), QUIL_OK);
  // Tag 80 is the primitive, implicit [0] that holds the ciphertext directly, while the A0 around
  // the EnvelopedData below is a constructed, explicit [0].
  const Bytes encryptedContent = tlv(
      0x30,
      concat({kOidData, tlv(0x30, concat({kOidAes128Cbc, tlv(0x04, iv)})), tlv(0x80, content)}));
  // The version depends on the kind of recipient, so the caller supplies it. The SET has a single
  // member, so DER's ordering of set elements does not come into play.
  const Bytes enveloped = tlv(0x30, concat({tlv(0x02, {static_cast<uint8_t>(version)}),
                                            tlv(0x31, recipient), encryptedContent}));
  return tlv(0x30, concat({kOidEnvelopedData, tlv(0xA0, enveloped)}));
}

// The arguments are pasted into the command line, so a value with spaces must bring its own
// quotes. What the command printed is returned for comparison with the message, and status tells
// whether openssl accepted it.
std::string opensslDecrypt(const Bytes& message, const std::string& arguments, int* status) {
  const std::string path = rsatest::tempPath("keyexport_env.der");
  rsatest::writeFile(path, message);
  const std::string out =
      rsatest::run("openssl cms -decrypt -inform DER -in " + path + " " + arguments, status);
  std::remove(path.c_str());
  return out;
}

// openssl cms -encrypt of kMessage; the DER message.
Bytes opensslEncrypt(const std::string& arguments) {
  const std::string in = rsatest::tempPath("keyexport_in.txt");
  const std::string out = rsatest::tempPath("keyexport_out.der");
  rsatest::writeFile(in, text(kMessage));
  int status = -1;
  // -binary keeps the line ending as it is. Without it openssl turns the newline into CR LF, and
  // decryptContent() would compare against a changed text.
  rsatest::run(
      "openssl cms -encrypt -binary -in " + in + " -outform DER -out " + out + " " + arguments,
      &status);
  EXPECT_EQ(status, 0);
  Bytes message = rsatest::readFile(out);
  std::remove(in.c_str());
  std::remove(out.c_str());
  return message;
}

// The DER element starting at `at` (a one- or two-byte length form).
Bytes elementAt(const Bytes& data, size_t at) {
  // The offset must point at the tag of an element that lies wholly inside data. For 30 82 01 2C
  // the header is 4 bytes and the length 300, so 304 bytes are copied, header included.
  size_t length = data[at + 1], header = 2;
  if (length == 0x81) {
    length = data[at + 2];
    header = 3;
  } else if (length == 0x82) {
    length = (static_cast<size_t>(data[at + 2]) << 8) | data[at + 3];
    header = 4;
  }
  return Bytes(data.begin() + static_cast<long>(at),
               data.begin() + static_cast<long>(at + header + length));
}
// Gives the first match, or npos when there is none; callers assert on that before they index
// backwards from the result.
size_t find(const Bytes& data, const Bytes& pattern) {
  const auto it = std::search(data.begin(), data.end(), pattern.begin(), pattern.end());
  return it == data.end() ? std::string::npos : static_cast<size_t>(it - data.begin());
}

// Adds to the KeyExport fixture the check the import tests share: an imported session key is right
// if it decrypts what openssl encrypted.
class KeyExportPeer : public KeyExport {
 protected:
  // The content of an openssl message (AES-128 CBC, IV and ciphertext closing it) decrypted
  // with the session key a recipient gave.
  static std::string decryptContent(const Bytes& message, int sessionKey) {
    // The 26-byte message gives (26 / 16 + 1) * 16 = 32 bytes of ciphertext. Counting back from
    // the end avoids parsing the whole message, but relies on nothing following the ciphertext.
    const size_t cipherLength = (kMessage.size() / 16 + 1) * 16;
    const size_t cipherAt = message.size() - cipherLength;
    EXPECT_EQ(message[cipherAt - 2], 0x80);
    // Just before the ciphertext stand its tag 80 and one length byte, and before those the 16 IV
    // bytes, hence the range from 18 to 2 bytes back. The check on the tag catches a different
    // layout.
    const Bytes iv(message.begin() + static_cast<long>(cipherAt - 18),
                   message.begin() + static_cast<long>(cipherAt - 2));
    EXPECT_EQ(quilSetAttributeString(sessionKey, QUIL_ATTR_CTX_IV, iv.data(), 16), QUIL_OK);
    Bytes plain(message.begin() + static_cast<long>(cipherAt), message.end());
    EXPECT_EQ(quilDecrypt(sessionKey, plain.data(), static_cast<int>(plain.size())), QUIL_OK);
    // Cutting at the message length drops the padding without checking it.
    return std::string(plain.begin(), plain.begin() + static_cast<long>(kMessage.size()));
  }
};

TEST_F(KeyExportPeer, OpensslOpensOurPasswordRecipient) {
  for (const int32_t prf : {QUIL_ALGO_HMAC_SHA1, QUIL_ALGO_HMAC_SHA2}) {
    SCOPED_TRACE(prf);
    const int kek = secretContext(QUIL_ALGO_AES, QUIL_MODE_CBC, {});
    const Bytes salt = fromHex("f0e1d2c3b4a59687");
    // Key size, PRF, iteration count and salt are set before the password, since PBKDF2 needs all
    // of them together with it.
    ASSERT_EQ(quilSetAttribute(kek, QUIL_ATTR_CTX_KEYSIZE, 16), QUIL_OK);
    ASSERT_EQ(quilSetAttribute(kek, QUIL_ATTR_CTX_KEYING_ALGO, prf), QUIL_OK);
    ASSERT_EQ(quilSetAttribute(kek, QUIL_ATTR_CTX_KEYING_ITERATIONS, 2048), QUIL_OK);
    ASSERT_EQ(quilSetAttributeString(kek, QUIL_ATTR_CTX_KEYING_SALT, salt.data(), 8), QUIL_OK);
    ASSERT_EQ(quilSetAttributeString(kek, QUIL_ATTR_CTX_KEYING_VALUE, "correct horse", 13),
              QUIL_OK);
    // Sixteen bytes, because envelopedData() names AES-128 CBC as the content cipher whatever the
    // context holds.
    const int session = secretContext(QUIL_ALGO_AES, QUIL_MODE_CBC, Bytes(16, 0x6B));
    int status = -1;
    const Bytes recipient = exportRecord(QUIL_FORMAT_CMS, kek, session, &status);
    ASSERT_EQ(status, QUIL_OK);
    // A3 is the [3] choice of RecipientInfo, a password recipient. Its presence also requires
    // version 3 for the EnvelopedData built next.
    ASSERT_EQ(recipient[0], 0xA3);
    const Bytes message = envelopedData(3, recipient, session);
    EXPECT_EQ(opensslDecrypt(message, "-pwri_password 'correct horse'", &status), kMessage);
    EXPECT_EQ(status, 0);
    (void)opensslDecrypt(message, "-pwri_password 'wrong horse'", &status);
    EXPECT_NE(status, 0);
  }
}

TEST_F(KeyExportPeer, OpensslOpensOurKeyTransportRecipient) {
  const int rsa = rsaRecipient(rsaKeyPath(2048));
  const int session = secretContext(QUIL_ALGO_AES, QUIL_MODE_CBC, Bytes(16, 0x2D));
  int status = -1;
  const Bytes recipient = exportRecord(QUIL_FORMAT_QUILVANE, rsa, session, &status);
  ASSERT_EQ(status, QUIL_OK);
  // KTRI v2 (rid: subjectKeyIdentifier) puts the EnvelopedData at version 2.
  const Bytes message = envelopedData(2, recipient, session);
  // openssl gets the private key without a certificate, so it tries the key on the recipient
  // instead of matching the identifier. Both sides load the same PEM file.
  EXPECT_EQ(opensslDecrypt(message, "-inkey " + rsaKeyPath(2048), &status), kMessage);
  EXPECT_EQ(status, 0);
}

TEST_F(KeyExportPeer, OpensslPasswordRecipientsImport) {
  for (const std::string cipher : {"-aes128", "-aes256"}) {
    SCOPED_TRACE(cipher);
    const Bytes message = opensslEncrypt(cipher + " -pwri_password 'battery staple'");
    // The EnvelopedData's own version is 3 here, so this pattern does not match at the outer level
    // but inside the password recipient, just after its header.
    const size_t at = find(message, fromHex("020100a0"));  // version 0, [0] PBKDF2
    ASSERT_NE(at, std::string::npos);
    // Steps back over the recipient's header: A3 LL puts the tag two bytes before the version, A3
    // 81 LL three. In the longer form the byte at -2 is 81, so the test tells them apart.
    const size_t start = message[at - 2] == 0xA3 ? at - 2 : at - 3;
    const Bytes record = withTail(elementAt(message, start));
    QueryObjectInfo query;
    ASSERT_EQ(quilQueryObject(record.data(), static_cast<int>(record.size()), &query), QUIL_OK);
    EXPECT_EQ(query.objectType, QUIL_OBJECT_ENCRYPTED_KEY);
    EXPECT_EQ(query.keyMode, QUIL_MODE_CBC);
    const int keySize = cipher == "-aes128" ? 16 : 32;
    // Salt and iteration count come from the query, as for a reader who has just the record and
    // the password. The one keySize serves both the KEK and the imported key, as openssl wraps
    // with the content cipher.
    const int kek = pbkdf2Kek(query.keyAlgo, QUIL_MODE_CBC, keySize, "battery staple",
                              Bytes(query.salt, query.salt + query.saltSize), query.iterations);
    const int content = secretContext(QUIL_ALGO_AES, QUIL_MODE_CBC, {});
    ASSERT_EQ(quilImportKey(record.data(), static_cast<int>(record.size()), kek, content), QUIL_OK);
    EXPECT_EQ(internalNumeric(content, QUIL_ATTR_CTX_KEYSIZE), keySize);
    EXPECT_EQ(decryptContent(message, content), kMessage);
    // The wrong password: a wrong key, and the KEK is free again.
    const int wrong = pbkdf2Kek(query.keyAlgo, QUIL_MODE_CBC, keySize, "battery stapler",
                                Bytes(query.salt, query.salt + query.saltSize), query.iterations);
    // A fresh context, since content already holds the key imported above.
    const int target = secretContext(QUIL_ALGO_AES, QUIL_MODE_CBC, {});
    EXPECT_EQ(quilImportKey(record.data(), static_cast<int>(record.size()), wrong, target),
              QUIL_ERROR_WRONGKEY);
    int length = -1;
    // A null buffer asks just for the length, yet still goes through the KEK, so success shows
    // that the failed import did not leave it locked.
    EXPECT_EQ(quilExportKeyEx(nullptr, 0, &length, QUIL_FORMAT_CMS, wrong, content), QUIL_OK);
  }
}

// -keyid names the recipient by the certificate's subjectKeyIdentifier: a certificate openssl
// makes for our key, with our key ID as its SKI, gives a KTRI v2 that our key imports.
TEST_F(KeyExportPeer, OpensslKeyIdRecipientImports) {
  const int rsa = rsaRecipient(rsaKeyPath(2048));
  uint8_t keyID[20];
  MessageData msgData;
  setMessageData(&msgData, keyID, sizeof(keyID));
  ASSERT_EQ(
      krnlSendMessage(rsa, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData, QUIL_IATTR_KEYID),
      QUIL_OK);
  const std::string cert = rsatest::tempPath("keyexport_cert.pem");
  int status = -1;
  rsatest::run("openssl req -x509 -new -key " + rsaKeyPath(2048) +
                   " -subj /CN=quilvane-keyexport -days 2 -addext subjectKeyIdentifier=" +
                   toHex(keyID, 20) + " -out " + cert,
               &status);
  ASSERT_EQ(status, 0);
  const Bytes message = opensslEncrypt("-aes128 -keyid -recip " + cert);
  std::remove(cert.c_str());
  // Version 2 (02 01 02), then the key identifier as implicit [0] of 20 bytes (80 14). With our
  // key ID appended, the pattern finds the recipient and not the bare ID.
  Bytes rid = fromHex("0201028014");
  rid.insert(rid.end(), keyID, keyID + 20);
  const size_t at = find(message, rid);
  ASSERT_NE(at, std::string::npos);
  // The RSA-2048 encrypted key alone takes 256 bytes, so the enclosing SEQUENCE has a four-byte
  // header, 30 82 and two length bytes. That size also clears the 65-byte minimum without a tail.
  ASSERT_EQ(message[at - 4], 0x30);
  const Bytes record = elementAt(message, at - 4);
  const int content = secretContext(QUIL_ALGO_AES, QUIL_MODE_CBC, {});
  ASSERT_EQ(quilImportKey(record.data(), static_cast<int>(record.size()), rsa, content), QUIL_OK);
  EXPECT_EQ(decryptContent(message, content), kMessage);
}

// RFC 4880 5.13: a SEIPD packet holding a literal data packet and the MDC, CFB-encrypted under
// the session key with a zero IV.
Bytes encryptedMessage(int sessionKey, const std::string& literalText) {
  // The prefix is one 16-byte cipher block plus a repeat of its last two bytes, by which a reader
  // can quickly spot a wrong key. The copies keep that rule even if the fill byte is changed.
  Bytes plain(18, 0x3C);
  plain[16] = plain[14];
  plain[17] = plain[15];
  // Literal data: binary, no file name, date 0, the text.
  plain.push_back(0xCB);
  // The 6 counts the format byte, the empty name's length byte and four date bytes. The 14-byte
  // text used below gives 20.
  plain.push_back(static_cast<uint8_t>(6 + literalText.size()));
  plain.push_back('b');
  for (int i = 0; i < 5; i++) plain.push_back(0);
  for (const char c : literalText) plain.push_back(static_cast<uint8_t>(c));
  // The MDC packet's header, D3 14, goes in before hashing because the SHA-1 covers it as well as
  // the prefix and the literal packet.
  plain.push_back(0xD3);
  plain.push_back(0x14);
  uint8_t digest[20];
  unsigned int digestLength = 0;
  EXPECT_EQ(EVP_Digest(plain.data(), plain.size(), digest, &digestLength, EVP_sha1(), nullptr), 1);
  plain.insert(plain.end(), digest, digest + 20);
  int blockSize = 0;
  EXPECT_EQ(quilGetAttribute(sessionKey, QUIL_ATTR_CTX_IVSIZE, &blockSize), QUIL_OK);
  const Bytes zeros(static_cast<size_t>(blockSize), 0);
  EXPECT_EQ(quilSetAttributeString(sessionKey, QUIL_ATTR_CTX_IV, zeros.data(), blockSize), QUIL_OK);
  EXPECT_EQ(quilEncrypt(sessionKey, plain.data(), static_cast<int>(plain.size())), QUIL_OK);
  Bytes packet;
  packet.push_back(0xD2);
  // One more than the ciphertext, for the version byte. A 14-byte text gives 62 + 1 = 63. One-byte
  // packet lengths end at 191, so the text may be at most 142 bytes.
  packet.push_back(static_cast<uint8_t>(plain.size() + 1));
  packet.push_back(0x01);
  for (const uint8_t b : plain) packet.push_back(b);
  return packet;
}

TEST_F(KeyExportPeer, GpgReadsOurPasswordPacketWithSessionKey) {
  GpgHome home;
  if (!home.usable()) GTEST_SKIP() << "no gpg";
  const Bytes salt = fromHex("1122334455667788");
  // The KEK is AES-256 and the session key AES-128, so the two show up differently in gpg's
  // output: cipher 9 in the packet listing, 7 before the session key.
  const int kek = s2kKek(QUIL_ALGO_AES, 32, "tr0ub4dor", QUIL_ALGO_SHA2, salt, 3072);
  const Bytes sessionBytes = fromHex("8899aabbccddeeff0011223344556677");
  const int session = secretContext(QUIL_ALGO_AES, QUIL_MODE_CFB, sessionBytes);
  int status = -1;
  const Bytes packet = exportRecord(QUIL_FORMAT_PGP, kek, session, &status);
  ASSERT_EQ(status, QUIL_OK);
  // The password packet must come first, as it tells gpg how to obtain the key for the data that
  // follows.
  const Bytes message = concat({packet, encryptedMessage(session, "opened by gpg\n")});
  const std::string path = home.path() + "/message.gpg";
  rsatest::writeFile(path, message);
  const std::string listing = home.gpg("", "--list-packets " + path);
  EXPECT_NE(listing.find("symkey enc packet: version 4, cipher 9"), std::string::npos) << listing;
  EXPECT_NE(listing.find("s2k 3, hash 8"), std::string::npos) << listing;
  // The S2K count is in bytes and our iteration value in units of 64: 3072 * 64 = 196608.
  EXPECT_NE(listing.find("salt 1122334455667788, count 196608"), std::string::npos) << listing;
  const std::string out = rsatest::tempPath("keyexport_gpg_out.txt");
  const std::string result =
      home.gpg("tr0ub4dor", "--show-session-key -o " + out + " --decrypt " + path, &status);
  // gpg prints the session key in upper case while toHex() gives lower case, so the expected text
  // is converted. The line is found in result because gpg() merges stderr into its output.
  EXPECT_NE(result.find("session key: '7:" +
                        [&] {
                          std::string hex = toHex(sessionBytes);
                          for (char& c : hex)
                            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                          return hex;
                        }()),
            std::string::npos)
      << result;
  const Bytes opened = rsatest::readFile(out);
  EXPECT_EQ(std::string(opened.begin(), opened.end()), "opened by gpg\n");
  std::remove(out.c_str());
}

TEST_F(KeyExportPeer, GpgPasswordPacketWithSessionKeyImports) {
  GpgHome home;
  if (!home.usable()) GTEST_SKIP() << "no gpg";
  int status = -1;
  (void)home.gpg(
      "", "--quick-gen-key 'Key Export <keyexport@example.org>' future-default default never",
      &status);
  ASSERT_EQ(status, 0);
  // The file is encrypted to both a passphrase and the new key. That makes gpg choose a separate
  // session key and store it encrypted in the password packet, which is what the import needs.
  const std::string in = home.path() + "/plain.txt", path = home.path() + "/both.gpg";
  rsatest::writeFile(in, text(kMessage));
  (void)home.gpg("correct battery",
                 "-c -e -r keyexport@example.org --s2k-count 65536 -o " + path + " " + in, &status);
  ASSERT_EQ(status, 0);
  // gpg's own view of the session key is the reference for the comparison at the end.
  const std::string shown =
      home.gpg("correct battery", "--show-session-key -o /dev/null --decrypt " + path);
  const std::string sessionText = fieldAfter(shown, "session key: '");
  ASSERT_FALSE(sessionText.empty()) << shown;

  // The password packet and what follows it.
  const Bytes message = rsatest::readFile(path);
  // Walks over whole packets until tag 3, the password packet, since gpg may put the public-key
  // packet first. After the header is read, stell() is its size, so a 2-byte header with length 94
  // moves on by 96.
  size_t at = 0;
  for (int packets = 0; at < message.size() && packets < 4; packets++) {
    if (pgpPacketTag(message[at]) == 3) break;
    Stream stream;
    sMemConnect(&stream, message.data() + at, static_cast<int32_t>(message.size() - at));
    int32_t ctb = 0, length = 0;
    ASSERT_EQ(pgpReadPacketHeader(&stream, &ctb, &length, 1, 16383), QUIL_OK);
    at += static_cast<size_t>(stell(&stream) + length);
    (void)sMemDisconnect(&stream);
  }
  ASSERT_LT(at, message.size()) << home.gpg("", "--list-packets " + path);
  // Everything after the packet is kept too, so that a short one still meets the minimum input
  // length.
  const Bytes data(message.begin() + static_cast<long>(at), message.end());
  QueryInfo query;
  Stream stream;
  sMemConnect(&stream, data.data(), static_cast<int32_t>(data.size()));
  ASSERT_EQ(readPgpKek(&stream, &query), QUIL_OK);
  (void)sMemDisconnect(&stream);
  // A password packet may lack an encrypted session key, the passphrase then giving the message
  // key directly; such a packet would have nothing to import.
  ASSERT_GT(query.dataLength, 0);
  // The --s2k-count of 65536 bytes divided by 64.
  EXPECT_EQ(query.keySetupIterations, 1024);
  const int kek =
      s2kKek(query.keyAlgo, query.keySize, "correct battery", query.keySetupAlgo,
             Bytes(query.salt, query.salt + query.saltLength), query.keySetupIterations);
  int created = -1;
  // No target context is passed: an OpenPGP import creates one for the cipher named inside the
  // encrypted key and returns its handle.
  ASSERT_EQ(quilImportKeyEx(data.data(), static_cast<int>(data.size()), kek, QUIL_UNUSED, &created),
            QUIL_OK);
  created_.push_back(created);
  // gpg shows "<algorithm>:<key in hex>".
  const size_t colon = sessionText.find(':');
  ASSERT_NE(colon, std::string::npos);
  int32_t algo = 0, parameter = 0;
  // The number before the colon is an OpenPGP cipher ID, so it is mapped to the library's own
  // before comparing with the created context.
  ASSERT_EQ(pgpToQuilvaneAlgo(std::stoi(sessionText.substr(0, colon)), PGP_CLASS_KEYED_CIPHER,
                              &algo, &parameter),
            QUIL_OK);
  int value = -1;
  EXPECT_EQ(quilGetAttribute(created, QUIL_ATTR_CTX_ALGO, &value), QUIL_OK);
  EXPECT_EQ(value, algo);
  std::string expected = sessionText.substr(colon + 1);
  for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(toHex(keyOf(created)), expected);
}

}  // namespace
}  // namespace qv::mechtest

// The KEK record (RFC 3211 PasswordRecipientInfo): an openssl-made recipient read, its key
// unwrapped under our PBKDF2 KEK and the content decrypted; our records written and read back;
// and a table of malformed records.
#include "encodings/asn1.h"
#include "mechanisms/keyex_records.h"
#include "pkcs1_wrap_support.h"
#include "streams/stream.h"

namespace qv::mechtest {
namespace {

// Runs the reader over a record held in memory. The stream starts at the first byte of the record,
// so the data offset in the query can be used directly as an index into it.
int32_t readRecord(const Bytes& record, QueryInfo* query, int32_t* consumed = nullptr) {
  Stream stream;
  sMemConnect(&stream, record.data(), static_cast<int32_t>(record.size()));
  const int32_t status = readQuilvaneKek(&stream, query);
  // The position has to be read while the stream is still connected. It tells the tests whether
  // the reader stopped exactly at the end of the record.
  if (consumed != nullptr) *consumed = stell(&stream);
  (void)sMemDisconnect(&stream);
  return status;
}

class KekRecord : public Pkcs1Library {
 protected:
  // An AES-128 CBC KEK from a password through PBKDF2.
  static int32_t passwordKek(int32_t prf, int32_t iterations, const Bytes& salt,
                             const std::string& password) {
    return pbkdf2Context(QUIL_ALGO_AES, QUIL_MODE_CBC, 16, prf, password, salt, iterations);
  }
  // Writes the record twice, first to a null stream that only counts and then to a buffer of
  // exactly that size. A writer whose two passes differ in length is caught here.
  static Bytes writeRecord(int32_t kek, const Bytes& wrapped) {
    Stream sizing;
    sMemNullOpen(&sizing);
    EXPECT_EQ(writeQuilvaneKek(&sizing, kek, wrapped.data(), static_cast<int32_t>(wrapped.size())),
              QUIL_OK);
    Bytes out(static_cast<size_t>(stell(&sizing)));
    (void)sMemClose(&sizing);
    Stream stream;
    sMemOpen(&stream, out.data(), static_cast<int32_t>(out.size()));
    EXPECT_EQ(writeQuilvaneKek(&stream, kek, wrapped.data(), static_cast<int32_t>(wrapped.size())),
              QUIL_OK);
    // The second pass has to fill the buffer completely, or the sizing pass reported too much.
    EXPECT_EQ(stell(&stream), static_cast<int32_t>(out.size()));
    (void)sMemDisconnect(&stream);
    return out;
  }
};

// The message comes from an independent implementation, so a mistake shared by our reader and
// writer would show here. The content is decrypted as well, because that succeeds only if the
// unwrapped key is right.
TEST_F(KekRecord, OpensslPasswordRecipientOpens) {
  const std::string dir = rsatest::tempPath("pwri");
  const std::string in = dir + ".txt", der = dir + ".der";
  rsatest::writeFile(in, text("quilvane pwri check\n"));
  int status = -1;
  rsatest::run("openssl cms -encrypt -in " + in + " -outform DER -out " + der +
                   " -binary -aes128 -pwri_password 'correct horse'",
               &status);
  ASSERT_EQ(status, 0);
  const Bytes message = rsatest::readFile(der);
  std::remove(in.c_str());
  std::remove(der.c_str());
  // The [3] recipient: its tag, a one-byte length, version 0.
  size_t at = 0;
  // The recipient is found by its first bytes, A3, a length, 02 01 00, and not by parsing the
  // outer layers. The bound keeps the look-ahead inside the message.
  while (at + 5 < message.size() &&
         !(message[at] == 0xA3 && message[at + 2] == 0x02 && message[at + 3] == 0x01 &&
           message[at + 4] == 0x00)) {
    at++;
  }
  ASSERT_LT(at + 5, message.size());
  // The record is the tag, the length byte and as many bytes as that length says.
  const Bytes record(message.begin() + static_cast<long>(at),
                     message.begin() + static_cast<long>(at + 2 + message[at + 1]));
  QueryInfo query;
  int32_t consumed = 0;
  ASSERT_EQ(readRecord(record, &query, &consumed), QUIL_OK);
  EXPECT_EQ(consumed, static_cast<int32_t>(record.size()));
  EXPECT_EQ(query.keyAlgo, QUIL_ALGO_AES);
  EXPECT_EQ(query.keyMode, QUIL_MODE_CBC);
  EXPECT_EQ(query.keySetupAlgo, QUIL_ALGO_HMAC_SHA1);
  EXPECT_EQ(query.keySetupIterations, 2048);
  EXPECT_EQ(query.saltLength, 8);
  EXPECT_EQ(query.ivLength, 16);
  // The wrapped block holds a length byte, three check bytes and the 16-byte content key. These 20
  // bytes are padded to two AES blocks, which gives 32.
  ASSERT_EQ(query.dataLength, 32);

  // Unwrap the content key under our PBKDF2 KEK, then decrypt the content with it.
  const int32_t kek = passwordKek(QUIL_ALGO_HMAC_SHA1, query.keySetupIterations,
                                  Bytes(query.salt, query.salt + query.saltLength),
                                  "correct horse");
  // The IV comes from the record and must be set before the unwrap, which would otherwise yield a
  // wrong key.
  ASSERT_EQ(quilSetAttributeString(kek, QUIL_ATTR_CTX_IV, query.iv, query.ivLength), QUIL_OK);
  const int32_t content = secretContext(QUIL_ALGO_AES, QUIL_MODE_CBC, {});
  Bytes wrapped(record.begin() + query.dataStart,
                record.begin() + query.dataStart + query.dataLength);
  MechanismWrapInfo info = wrapInfo(wrapped.data(), 32, nullptr, 0, content, kek);
  ASSERT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_IMPORT), &info,
                            MECHANISM_ENC_CMS),
            QUIL_OK);
  // EncryptedContentInfo: the content IV and [0] ciphertext close the message.
  const size_t cipherAt = message.size() - 32;
  // The plaintext has 20 bytes and is padded to 32, so the ciphertext is the last 32 bytes of the
  // message. Its [0] tag and length byte stand before it, and the 16 bytes before those are the
  // IV.
  ASSERT_EQ(message[cipherAt - 2], 0x80);
  const Bytes contentIV(message.begin() + static_cast<long>(cipherAt - 18),
                        message.begin() + static_cast<long>(cipherAt - 2));
  ASSERT_EQ(quilSetAttributeString(content, QUIL_ATTR_CTX_IV, contentIV.data(), 16), QUIL_OK);
  Bytes plain(message.begin() + static_cast<long>(cipherAt), message.end());
  // Decryption works in place and leaves the block padding at the end, so only the first 20 bytes
  // are compared.
  ASSERT_EQ(quilDecrypt(content, plain.data(), 32), QUIL_OK);
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + 20), "quilvane pwri check\n");

  // A wrong password is a wrong key.
  const int32_t wrongKek = passwordKek(QUIL_ALGO_HMAC_SHA1, 2048,
                                       Bytes(query.salt, query.salt + 8), "wrong horse");
  ASSERT_EQ(quilSetAttributeString(wrongKek, QUIL_ATTR_CTX_IV, query.iv, 16), QUIL_OK);
  // A new empty target is needed, because the first one already has its key.
  info = wrapInfo(wrapped.data(), 32, nullptr, 0, secretContext(QUIL_ALGO_AES, QUIL_MODE_CBC, {}),
                  wrongKek);
  EXPECT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_IMPORT), &info,
                            MECHANISM_ENC_CMS),
            QUIL_ERROR_WRONGKEY);
}

// The three cases cover a record without key derivation, one with the default prf and one with a
// prf that has to be named.
TEST_F(KekRecord, OurRecordsReadBack) {
  const Bytes wrapped(32, 0x5C), salt = fromHex("0102030405060708090a0b0c0d0e0f10");
  struct Case {
    const char* name;
    int32_t prf;  // 0: a KEK loaded directly
    bool prfWritten;
  };
  for (const Case& c : {Case{"direct", 0, false}, Case{"HMAC-SHA1", QUIL_ALGO_HMAC_SHA1, false},
                        Case{"HMAC-SHA256", QUIL_ALGO_HMAC_SHA2, true}}) {
    SCOPED_TRACE(c.name);
    int32_t kek;
    if (c.prf == 0) {
      kek = secretContext(QUIL_ALGO_AES, QUIL_MODE_CBC, Bytes(16, 0x3A));
    } else {
      kek = passwordKek(c.prf, 1000, salt, "pass phrase");
    }
    // The 16 salt bytes also serve as the IV, which is why the IV read back is compared with them.
    ASSERT_EQ(quilSetAttributeString(kek, QUIL_ATTR_CTX_IV, salt.data(), 16), QUIL_OK);
    const Bytes record = writeRecord(kek, wrapped);
    // The prf identifier (hmacWithSHA256 1.2.840.113549.2.9) only where it isn't the default.
    const std::string hex = toHex(record);
    // The comparison works both ways: the identifier must be there for SHA-256 and must be absent
    // for the other two, since DER leaves a default value out.
    EXPECT_EQ(hex.find("06082a864886f70d0209") != std::string::npos, c.prfWritten);
    QueryInfo query;
    int32_t consumed = 0;
    ASSERT_EQ(readRecord(record, &query, &consumed), QUIL_OK);
    EXPECT_EQ(consumed, static_cast<int32_t>(record.size()));
    EXPECT_EQ(query.keyAlgo, QUIL_ALGO_AES);
    EXPECT_EQ(toHex(query.iv, static_cast<size_t>(query.ivLength)), toHex(salt));
    EXPECT_EQ(query.dataLength, 32);
    // The wrapped key has to run from the reported offset to the very end of the record.
    EXPECT_EQ(Bytes(record.begin() + query.dataStart, record.end()), wrapped);
    if (c.prf == 0) {
      // A KEK that was loaded directly has no derivation to describe, so there is no salt, and the
      // checks below don't apply.
      EXPECT_EQ(query.saltLength, 0);
      continue;
    }
    EXPECT_EQ(query.keySetupAlgo, c.prf);
    EXPECT_EQ(query.keySetupIterations, 1000);
    EXPECT_EQ(toHex(query.salt, static_cast<size_t>(query.saltLength)), toHex(salt));
  }
}

// [3] { 0, [0] { PBKDF2, params }, PWRI-KEK(aes128-CBC, IV), OCTET STRING(16) } with the
// PBKDF2 parameters given, and whatever follows the record's content.
Bytes pwriRecord(const std::string& paramsHex, const std::string& tailHex = "") {
  // The record is built from the inside out, since each length depends on what it encloses.
  const Bytes params = fromHex(paramsHex);
  Bytes derivation = fromHex("06092a864886f70d01050c");
  derivation.push_back(0x30);
  // One byte is enough for a DER length up to 127. The sound record has 14 bytes of parameters, 27
  // of derivation and 96 of content; longer parameters have to keep the content below 128.
  derivation.push_back(static_cast<uint8_t>(params.size()));
  derivation.insert(derivation.end(), params.begin(), params.end());
  Bytes content = fromHex("020100");
  content.push_back(0xA0);
  content.push_back(static_cast<uint8_t>(derivation.size()));
  content.insert(content.end(), derivation.begin(), derivation.end());
  // The 32 letters are hex digits, so the wrapped key is 16 bytes of 0xAA. The tail is counted in
  // the outer length, which makes it surplus content inside the record and not data after it.
  const Bytes rest = fromHex(
      "302c060b2a864886f70d0109100309301d060960864801650304010204100102030405060708090a0b0c0d0e0f10"
      "0410" + std::string(32, 'a') + tailHex);
  content.insert(content.end(), rest.begin(), rest.end());
  Bytes record = {0xA3, static_cast<uint8_t>(content.size())};
  record.insert(record.end(), content.begin(), content.end());
  return record;
}

TEST(KekRecordRules, MalformedRecordsAreRefused) {
  const std::string salt = "04080102030405060708";
  struct Case {
    const char* name;
    Bytes record;
    int32_t expected;
  };
  // The bad values sit just outside the accepted range where there is one: c351 is 50001, and 07
  // and 21 are key lengths of 7 and 33. The valid count 03e8 is 1000. The first three cases must
  // pass, so that the refusals can be put down to the one change made in each.
  const Case cases[] = {
      {"sound", pwriRecord(salt + "020203e8"), QUIL_OK},
      {"keyLength 16", pwriRecord(salt + "020203e8020110"), QUIL_OK},
      {"prf SHA-256", pwriRecord(salt + "020203e8300c06082a864886f70d02090500"), QUIL_OK},
      {"iterations 0", pwriRecord(salt + "020100"), QUIL_ERROR_BADDATA},
      {"iterations 50001", pwriRecord(salt + "020300c351"), QUIL_ERROR_BADDATA},
      {"keyLength 7", pwriRecord(salt + "020203e8020107"), QUIL_ERROR_BADDATA},
      {"keyLength 33", pwriRecord(salt + "020203e8020121"), QUIL_ERROR_BADDATA},
      {"params trailing", pwriRecord(salt + "020203e8300c06082a864886f70d020905000500"),
       QUIL_ERROR_BADDATA},
      {"salt of 1", pwriRecord("040101020203e8"), QUIL_ERROR_UNDERFLOW},
      {"record trailing", pwriRecord(salt + "020203e8", "0500"), QUIL_ERROR_BADDATA},
      {"version 1", fromHex("a303020101"), QUIL_ERROR_BADDATA},
      {"KEKRI v4", fromHex("a2050201040400"), QUIL_ERROR_NOTAVAIL},
      {"KEKRI v3", fromHex("a2050201030400"), QUIL_ERROR_BADDATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryInfo query;
    EXPECT_EQ(readRecord(c.record, &query), c.expected);
  }
  // Every strict prefix of a sound record is refused.
  const Bytes sound = pwriRecord(salt + "020203e8");
  // The lengths run from 0 to 97, one short of the full 98 bytes. The code may differ with the
  // place of the cut, so any negative status will do.
  for (size_t length = 0; length < sound.size(); length++) {
    QueryInfo query;
    EXPECT_LT(readRecord(Bytes(sound.begin(), sound.begin() + static_cast<long>(length)), &query),
              0)
        << length;
  }
}

}  // namespace
}  // namespace qv::mechtest

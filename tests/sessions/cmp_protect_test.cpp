// CMP message protection: openssl's PBM-protected messages (owf SHA-1, HMAC-SHA1) verify, one
// flipped byte fails, the MAC parameters' short form and repeats keep the key, a new salt
// rekeys, and bad parameters or MAC values are refused with their failure bits.
#include <gtest/gtest.h>

#include "encodings/asn1.h"
#include "tests/sessions/cmp_message_support.h"

namespace {

using cmptest::MessageBytes;

// All positions are byte offsets from the start of the message. protectedLength counts from
// headerStart, and a protAlgoPos of 0 means that no protectionAlg was found.
struct Located {
  int32_t headerStart = 0, headerEnd = 0, protectedLength = 0, protAlgoPos = 0, protectionPos = 0;
};

// Where the parts of a PKIMessage sit: the protected part, the protectionAlg's
// AlgorithmIdentifier and the protection's BIT STRING.
bool locate(const MessageBytes& message, Located* where) {
  qv::Stream stream;
  qv::sMemConnect(&stream, message.data(), static_cast<int32_t>(message.size()));
  int32_t length = 0, headerLength = 0;
  // Every step is chained through ok, so the first failure stops further reads. The offsets mean
  // something only when the function returns true.
  bool ok = qv::readSequenceExt(&stream, &length, qv::LENGTH_NONZERO) == 0;
  where->headerStart = qv::stell(&stream);
  ok = ok && qv::readSequenceExt(&stream, &headerLength, qv::LENGTH_NONZERO) == 0;
  // The stream now stands at the header's content, so adding the content length gives the offset
  // just past the header.
  const int32_t headerEnd = qv::stell(&stream) + headerLength;
  where->headerEnd = headerEnd;
  // The count of 20 bounds the walk even if the stream stops advancing.
  for (int i = 0; ok && i < 20 && qv::stell(&stream) < headerEnd; i++) {
    // Reading the [1] wrapper consumes only its tag and length. The AlgorithmIdentifier inside is
    // then skipped below like any other element, which leaves the stream at the next header field.
    if (qv::peekTag(&stream) == qv::makeCtag(1)) {
      ok = qv::readConstructedExt(&stream, &length, 1, qv::LENGTH_NONZERO) == 0;
      where->protAlgoPos = qv::stell(&stream);
    }
    int32_t objectLength = 0;
    ok = ok && qv::getStreamObjectLength(&stream, &objectLength) == 0 &&
         qv::sSkip(&stream, objectLength, 16383) == 0;
  }
  // The body is skipped as one element, so the protected range is header plus body, back to back.
  // The outer SEQUENCE's own tag and length stay out of it, as that length also counts the
  // protection.
  int32_t bodyLength = 0;
  ok = ok && qv::getStreamObjectLength(&stream, &bodyLength) == 0 &&
       qv::sSkip(&stream, bodyLength, 16383) == 0;
  where->protectedLength = qv::stell(&stream) - where->headerStart;
  ok = ok && qv::readConstructedExt(&stream, &length, 0, qv::LENGTH_NONZERO) == 0;
  where->protectionPos = qv::stell(&stream);
  (void)qv::sMemDisconnect(&stream);
  // 0 can't be a real position, because the outer SEQUENCE header comes first.
  return ok && where->protAlgoPos > 0;
}

// info_ plays the reading side throughout. readParams keys its MAC context, and checkMessage and
// macOver then use that key.
class CmpProtect : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(quilInit(), 0);
    qv::initCMPprotocolInfo(&info_, false, true);
    ASSERT_EQ(qv::createCmpMacContext(&info_.macContext), 0);
  }
  // The protocol info, with its MAC context, has to go while the library is still up.
  void TearDown() override {
    qv::destroyCMPprotocolInfo(&info_);
    EXPECT_EQ(quilEnd(), 0);
  }
  // Replaces the whole state, so no key, salt or count from an earlier message or password can
  // affect the next check.
  void freshRecord() {
    qv::destroyCMPprotocolInfo(&info_);
    qv::initCMPprotocolInfo(&info_, false, true);
    ASSERT_EQ(qv::createCmpMacContext(&info_.macContext), 0);
  }
  // Derives the MAC key from the encoded parameters and the password and leaves it in info_.
  // lastText_ is overwritten on each call, so it is always the text of the latest read.
  int32_t readParams(const MessageBytes& params, const std::string& password = "test1234") {
    qv::Stream stream;
    qv::sMemConnect(&stream, params.data(), static_cast<int32_t>(params.size()));
    qv::ErrorInfo errorInfo{};
    const int32_t status = qv::readMacInfo(&stream, &info_, password.data(),
                                           static_cast<int32_t>(password.size()), &errorInfo);
    lastText_ = std::string(errorInfo.errorString, static_cast<size_t>(errorInfo.errorStringLength));
    (void)qv::sMemDisconnect(&stream);
    return status;
  }
  // Keys the MAC from the message's parameters and checks its protection.
  int32_t checkMessage(const MessageBytes& message, const std::string& password = "test1234") {
    Located where;
    // -999 marks a message whose structure could not be walked, to tell it apart from a status of
    // the library.
    if (!locate(message, &where)) return -999;
    // The copy runs on to the end of the message. The AlgorithmIdentifier at its front carries its
    // own length, so the end needn't be cut exactly.
    const MessageBytes params(message.begin() + where.protAlgoPos, message.end());
    const int32_t status = readParams(params, password);
    // Refused parameters are reported as they are, and no MAC is compared under a missing or older
    // key.
    if (status != 0) return status;
    qv::Stream stream;
    // The protection is read from the stream at its BIT STRING, while the bytes it covers are
    // passed separately as a pointer and length into the same message.
    qv::sMemConnect(&stream, message.data(), static_cast<int32_t>(message.size()));
    (void)qv::sseek(&stream, where.protectionPos);
    const int32_t result = qv::checkMessageMAC(&stream, &info_, message.data() + where.headerStart,
                                               where.protectedLength);
    (void)qv::sMemDisconnect(&stream);
    return result;
  }
  // Returns the encoded BIT STRING, not the bare MAC. With HMAC-SHA1 that is 3 bytes of tag,
  // length and unused-bits count plus 20 of MAC, 23 in all.
  MessageBytes macOver(const MessageBytes& data) {
    uint8_t out[64];
    int32_t length = 0;
    EXPECT_EQ(qv::writeMacProtinfo(info_.macContext, data.data(), static_cast<int32_t>(data.size()),
                                   out, sizeof(out), &length),
              0);
    return MessageBytes(out, out + length);
  }
  qv::CmpProtocolInfo info_{};
  std::string lastText_;
};

// openssl cmp -digest sha1 requests and confirmations, MAC'd under "test1234".
TEST_F(CmpProtect, OpensslSha1MessagesVerifyAndAFlippedByteFails) {
  for (const char* name : {"ir_req.der", "ir_conf.der", "cr_req.der", "kur_req.der",
                           "p10cr_req.der", "rr_req.der", "genm_req.der"}) {
    SCOPED_TRACE(name);
    MessageBytes message = cmptest::readDataFile(name);
    ASSERT_GT(message.size(), 100u);
    // Each file has its own parameters, so each starts from an unkeyed context.
    freshRecord();
    EXPECT_EQ(checkMessage(message), 0);
    // Both numbers come from the message's own parameters, so they show that the reader took them
    // over.
    EXPECT_EQ(info_.iterations, 500);
    EXPECT_EQ(info_.saltSize, 16);
    Located where;
    ASSERT_TRUE(locate(message, &where));
    // The header ends inside the sender nonce's content.
    message[static_cast<size_t>(where.headerEnd - 1)] ^= 0x01;
    // No fresh state here: the parameters are unchanged. Only a content byte was flipped, so the
    // lengths still parse and the failure must come from the MAC comparison.
    EXPECT_EQ(checkMessage(message), QUIL_ERROR_SIGNATURE);
    freshRecord();
    // The file is read again because the copy in memory was altered. The password differs in its
    // last character only.
    EXPECT_EQ(checkMessage(cmptest::readDataFile(name), "test1235"), QUIL_ERROR_SIGNATURE);
  }
}

// The full form of our own parameters, written and read back, then the short form and repeats.
TEST_F(CmpProtect, ShortFormAndRepeatsKeepTheKeyAndANewSaltRekeys) {
  // A second, separate info acts as the sender, so the reader learns the salt and count only
  // through the encoded parameters.
  qv::CmpProtocolInfo writer{};
  qv::initCMPprotocolInfo(&writer, false, false);
  ASSERT_EQ(qv::setCMPprotocolInfo(&writer, nullptr, 0, qv::CMPINIT_FLAG_MACINFO, false), 0);
  EXPECT_EQ(writer.iterations, 2000);
  // Each encoding is also compared with sizeofMacInfo, since a size that disagrees with the bytes
  // written would spoil the lengths of the enclosing elements.
  auto encode = [](const qv::CmpProtocolInfo& from, bool isFull) {
    uint8_t buffer[256];
    qv::Stream stream;
    qv::sMemOpen(&stream, buffer, sizeof(buffer));
    EXPECT_EQ(qv::writeMacInfo(&stream, &from, isFull), 0);
    const MessageBytes out(buffer, buffer + qv::stell(&stream));
    EXPECT_EQ(static_cast<int32_t>(out.size()), qv::sizeofMacInfo(&from, isFull));
    (void)qv::sMemDisconnect(&stream);
    return out;
  };
  const MessageBytes data = {1, 2, 3, 4, 5, 6, 7, 8};
  // The full form must come first, as the short form names neither salt nor count and relies on
  // what the reader already holds.
  ASSERT_EQ(readParams(encode(writer, true)), 0);
  const int32_t firstContext = info_.macContext;
  const MessageBytes firstMac = macOver(data);

  const MessageBytes shortForm = encode(writer, false);
  // The OID takes 2 + 9 = 11 bytes and the NULL takes 2, so the content is 13 and the SEQUENCE
  // header brings it to 15.
  EXPECT_EQ(shortForm.size(), 15u);  // SEQUENCE of 13 content bytes
  ASSERT_EQ(readParams(shortForm), 0);
  EXPECT_EQ(info_.macContext, firstContext);
  ASSERT_EQ(readParams(encode(writer, true)), 0);
  EXPECT_EQ(info_.macContext, firstContext);
  // An equal handle alone wouldn't prove that the key is unchanged, so the MAC over the same data
  // is compared too.
  EXPECT_EQ(macOver(data), firstMac);

  // Asking for MAC information again gives the writer a new salt, and the last argument lowers the
  // count from 2000 to 500. The reader must derive a new key from them.
  ASSERT_EQ(qv::setCMPprotocolInfo(&writer, nullptr, 0, qv::CMPINIT_FLAG_MACINFO, true), 0);
  EXPECT_EQ(writer.iterations, 500);
  ASSERT_EQ(readParams(encode(writer, true)), 0);
  EXPECT_NE(macOver(data), firstMac);
  EXPECT_EQ(info_.iterations, 500);
  qv::destroyCMPprotocolInfo(&writer);
}

// Builds the DER of a PBM AlgorithmIdentifier as hex text. saltHex starts with its length byte but
// has no tag, while the other three are complete elements. Lengths are written as one byte, so the
// whole content must stay below 128 bytes.
MessageBytes pbm(const std::string& saltHex, const std::string& owf, const std::string& count,
                 const std::string& mac) {
  const std::string params = "04" + saltHex + owf + count + mac;
  // For a 16-byte salt, SHA-1, a count of 500 and HMAC-SHA1, params holds 18 + 9 + 4 + 12 = 43
  // bytes, so the length is 2B. Adding the 11-byte OID and this 2-byte header makes a body of 56,
  // written as 38 below.
  const std::string body = "06092A864886F67D07420D30" +
                           std::string(1, "0123456789ABCDEF"[(params.size() / 2) >> 4]) +
                           std::string(1, "0123456789ABCDEF"[(params.size() / 2) & 15]) + params;
  std::string hex = "30";
  hex += "0123456789ABCDEF"[(body.size() / 2) >> 4];
  hex += "0123456789ABCDEF"[(body.size() / 2) & 15];
  hex += body;
  MessageBytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST_F(CmpProtect, BadParametersAreRefusedWithBadAlg) {
  const std::string salt16 = "10000102030405060708090A0B0C0D0E0F";
  const std::string sha1 = "300706052B0E03021A", sha256 = "300B0609608648016503040201";
  const std::string hmacSha1 = "300A06082B06010505080102";
  // Each row but the last changes one part of a valid set. 01F4 is a count of 500 and 2711 is
  // 10001, one above the largest count accepted at the end of this test.
  const struct {
    const char* what;
    MessageBytes params;
    int32_t status;
    const char* text;
  } cases[] = {
      {"3-byte salt", pbm("03010203", sha1, "020201F4", hmacSha1), QUIL_ERROR_BADDATA,
       "Invalid passwod-based MAC algorithm information"},
      {"10001 iterations", pbm(salt16, sha1, "02022711", hmacSha1), QUIL_ERROR_BADDATA,
       "Invalid passwod-based MAC iteration count 10001"},
      {"owf SHA-256", pbm(salt16, sha256, "020201F4", hmacSha1), QUIL_ERROR_NOTAVAIL,
       "Invalid passwod-based MAC algorithm information"},
      {"mac SHA-1", pbm(salt16, sha1, "020201F4", sha1), QUIL_ERROR_NOTAVAIL,
       "Invalid passwod-based MAC algorithm information"},
      {"not PBM", {0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF6, 0x7D, 0x07, 0x42, 0x0E},
       QUIL_ERROR_BADDATA, "Unrecognised password-based MAC mechanism"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each row, so a bit left by the previous refusal can't pass for this one's.
    info_.pkiFailInfo = 0;
    EXPECT_EQ(readParams(c.params), c.status);
    EXPECT_EQ(lastText_, c.text);
    // The short salt is refused without a failure bit, and the other rows must set bit 0.
    EXPECT_EQ(info_.pkiFailInfo, (c.status == QUIL_ERROR_BADDATA &&
                                  std::string(c.what) == "3-byte salt")
                                     ? 0
                                     : 1);
  }
  // The valid form of the same table passes and sets the count.
  EXPECT_EQ(readParams(pbm(salt16, sha1, "02022710", hmacSha1)), 0);
  EXPECT_EQ(info_.iterations, 10000);
}

TEST_F(CmpProtect, MacValuesOfTheWrongSizeOrValue) {
  const MessageBytes data = {0x30, 0x03, 0x02, 0x01, 0x00};
  // Here the salt and count are generated locally and the key is set directly, without reading any
  // encoded parameters.
  ASSERT_EQ(qv::setCMPprotocolInfo(&info_, nullptr, 0, qv::CMPINIT_FLAG_MACINFO, false), 0);
  ASSERT_EQ(qv::initMacInfo(info_.macContext, "pw", 2, info_.salt, info_.saltSize,
                            info_.iterations),
            0);
  const MessageBytes good = macOver(data);
  ASSERT_EQ(good.size(), 23u);  // BIT STRING of 20 bytes
  auto check = [&](const MessageBytes& protection) {
    qv::Stream stream;
    qv::sMemConnect(&stream, protection.data(), static_cast<int32_t>(protection.size()));
    const int32_t status =
        qv::checkMessageMAC(&stream, &info_, data.data(), static_cast<int32_t>(data.size()));
    (void)qv::sMemDisconnect(&stream);
    return status;
  };
  EXPECT_EQ(check(good), 0);
  MessageBytes wrong = good;
  // One bit in the last byte is enough to fail, so the comparison must reach the end of the MAC.
  wrong.back() ^= 0x80;
  EXPECT_EQ(check(wrong), QUIL_ERROR_SIGNATURE);
  // Length 0x10 is the unused-bits byte plus 15 bytes of MAC. The bytes are a correct prefix, but
  // a value this short is bad data and isn't compared.
  MessageBytes short15 = {0x03, 0x10, 0x00};
  short15.insert(short15.end(), good.begin() + 3, good.begin() + 18);
  EXPECT_EQ(check(short15), QUIL_ERROR_BADDATA);
  // Length 0x16 is the unused-bits byte plus 21: the correct 20 and an extra zero. This size is
  // read, but a correct prefix must not verify.
  MessageBytes long21 = {0x03, 0x16, 0x00};
  long21.insert(long21.end(), good.begin() + 3, good.end());
  long21.push_back(0);
  EXPECT_EQ(check(long21), QUIL_ERROR_SIGNATURE);
}

}  // namespace

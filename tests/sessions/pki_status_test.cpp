// PKIStatusInfo: peer statuses and failure bits to our codes and texts, and the encodings we send.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "encodings/asn1.h"
#include "sessions/pki_status.h"

namespace {

// Checks the PKIStatusInfo reader and writer against DER written out as hex, using memory streams
// and no session or network. The reading tests turn hex into bytes, connect a stream to them and
// compare the returned code and the error text. The writing tests go the other way and also hold
// the size function to the length really written. The last test joins both halves by reading back
// what was just written. The cases share no state: each has its own buffer, stream and error
// record.
std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  // Takes two digits at a time; an odd digit at the end would be dropped without notice. Spaces
  // must be removed beforehand, or the pairs shift.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string toHex(const uint8_t* data, int32_t length) {
  // Upper case only, so the expected strings in the writing table must be upper case too, as they
  // are compared as text.
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (int32_t i = 0; i < length; i++) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0x0F];
  }
  return out;
}

// isServer describes the side that is reading, so the text names the other one: false gives
// "Server returned ...", true gives "Client returned ...".
struct ReadCase {
  const char* name;
  const char* der;
  bool isServer;
  int32_t status;
  const char* text;  // exact text, or nullptr for none
};

// Failure bits are in named-bit order: bit 0 is the top bit of the first content byte.
const ReadCase kReadCases[] = {
    {"granted", "3003020100", false, 0, nullptr},
    {"granted ignores failInfo", "300702010003020284", false, 0, nullptr},
    {"grantedWithMods fails", "3003020101", false, QUIL_ERROR_FAILED,
     "Server returned nonspecific failure code"},
    {"rejection without bits", "3003020102", true, QUIL_ERROR_FAILED,
     "Client returned nonspecific failure code"},
    {"badAlg", "300702010203020780", false, QUIL_ERROR_NOTAVAIL,
     "Server returned error code 1 (bit 0): Unrecognized or unsupported Algorithm Identifier"},
    // bits 2 and 19 set: the lowest decides
    {"bits 2 and 19", "3009020102030404200010", false, QUIL_ERROR_PERMISSION,
     "Server returned error code 80004 (bit 2): This transaction is not permitted or supported"},
    {"badCertTemplate", "3009020102030404000010", false, QUIL_ERROR_INVALID,
     "Server returned error code 80000 (bit 19): Invalid certificate template or missing "
     "mandatory information"},
    {"duplicateCertReq", "300A02010203050500000020", true, QUIL_ERROR_DUPLICATE,
     "Client returned error code 4000000 (bit 26): Certificate cannot be issued because a "
     "duplicate certificate already exists"},
    {"statusString skipped", "3010020102300716057772 6f6e67030203 08", false, QUIL_ERROR_NOTFOUND,
     "Server returned error code 10 (bit 4): No certificate could be found matching the provided "
     "criteria"},
    {"waiting with signerNotTrusted", "3009020103030403000008", false, QUIL_ERROR_WRONGKEY,
     "Server returned error code 100000 (bit 20): Signer of the message unknown or not trusted"},
    {"only undefined bits", "300A02010203050300000010", false, QUIL_ERROR_FAILED,
     "Server returned error code 8000000 (bit 0): Unknown PKI failure code"},
};

TEST(PkiStatusRead, StatusesAndFailureBits) {
  for (const ReadCase& c : kReadCases) {
    std::string hex;
    for (const char* p = c.der; *p; p++) {
      // Spaces in the table are only there for legibility.
      if (*p != ' ') hex += *p;
    }
    std::vector<uint8_t> der = fromHex(hex);
    qv::Stream stream;
    qv::sMemConnect(&stream, der.data(), static_cast<int32_t>(der.size()));
    qv::ErrorInfo errorInfo;
    // Leaves an old message in place, so that the granted cases prove the reader clears it instead
    // of just not writing one.
    qv::setErrorString(&errorInfo, "stale", 5);
    // For bits 2 and 19 the content is 04 20 00 10: four unused bits, then 0x20 for bit 2 in the
    // first byte and 0x10 for bit 19 in the third. Bit n carries the value 1 << n, so the text
    // shows 4 + 80000 = 80004 in hex, while the code comes from bit 2 alone.
    EXPECT_EQ(qv::readPkiStatusInfo(&stream, c.isServer, &errorInfo), c.status) << c.name;
    if (c.text != nullptr) {
      EXPECT_EQ(std::string(errorInfo.errorString, errorInfo.errorStringLength), c.text) << c.name;
    }
    if (c.status == 0) {
      EXPECT_EQ(errorInfo.errorStringLength, 0) << c.name;
    }
    EXPECT_EQ(qv::sMemDisconnect(&stream), 0);
  }
}

// The text tells which element was at fault. In "status too large" the INTEGER is well formed and
// only its value, 7FFFFFFF, is out of range. In "trailing element" the outer length of 8 covers
// three bytes of status, four of bit string and one stray byte, so the reader must notice what is
// left inside the sequence.
TEST(PkiStatusRead, MalformedInput) {
  const struct {
    const char* name;
    const char* der;
    const char* text;
  } cases[] = {
      {"not a sequence", "3103020100", "Invalid PKI status value"},
      {"empty sequence", "3000", "Invalid PKI status value"},
      {"status not an integer", "3003040100", "Invalid PKI status value"},
      {"status too large", "300602047FFFFFFF", "Invalid PKI status value"},
      {"truncated", "30070201020302", "Invalid PKI failure information"},
      {"failInfo not a bit string", "300702010204020780", "Invalid PKI failure information"},
      {"trailing element", "30080201020302078001", "Invalid PKI failure information"},
      {"bit string too long", "300B020102030603000000000001", "Invalid PKI failure information"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> der = fromHex(c.der);
    qv::Stream stream;
    qv::sMemConnect(&stream, der.data(), static_cast<int32_t>(der.size()));
    qv::ErrorInfo errorInfo;
    clearErrorString(&errorInfo);
    const int32_t status = qv::readPkiStatusInfo(&stream, false, &errorInfo);
    // Either code will do, since input that ends early may be reported as an underflow and not as
    // bad data. The text is compared exactly.
    EXPECT_TRUE(status == QUIL_ERROR_BADDATA || status == QUIL_ERROR_UNDERFLOW)
        << c.name << " " << status;
    EXPECT_EQ(std::string(errorInfo.errorString, errorInfo.errorStringLength), c.text) << c.name;
    EXPECT_EQ(qv::sMemDisconnect(&stream), 0);
  }
}

// A status of 0 is written as granted, and any failInfo given with it is dropped. Errors are
// written as rejection (2), with a bit derived from the code unless failInfo supplies one:
// QUIL_ERROR_DUPLICATE alone gives bit 26, but with 0x2000 it gives bit 13, encoded as 02 00 04
// with two unused bits. Trailing zero bits are trimmed, so the bit string's length varies with the
// highest bit set.
TEST(PkiStatusWrite, Encodings) {
  const struct {
    int32_t status, failInfo;
    const char* der;
  } cases[] = {
      {0, 0, "3003020100"},
      {0, qv::PKIFAILINFO_MAX, "3003020100"},
      {QUIL_ERROR_FAILED, 0, "3003020102"},  // no bit stands for a plain failure
      {QUIL_ERROR_NOTAVAIL, 0, "300702010203020780"},
      {QUIL_ERROR_PERMISSION, 0, "300702010203020520"},
      {QUIL_ERROR_BADDATA, 0, "300702010203020204"},
      {QUIL_ERROR_SIGNATURE, 0, "300702010203020640"},
      {QUIL_ERROR_INVALID, 0, "3009020102030404000010"},
      {QUIL_ERROR_WRONGKEY, 0, "3009020102030403000008"},
      {QUIL_ERROR_DUPLICATE, 0, "300A02010203050500000020"},
      {QUIL_ERROR_DUPLICATE, 0x2000, "3008020102030302 0004"},
      {QUIL_ERROR_FAILED, 0x100, "3008020102030307 0080"},
  };
  for (const auto& c : cases) {
    std::string expectedHex;
    for (const char* p = c.der; *p; p++) {
      if (*p != ' ') expectedHex += *p;
    }
    uint8_t buffer[32] = {};
    qv::Stream stream;
    qv::sMemOpen(&stream, buffer, sizeof(buffer));
    EXPECT_EQ(qv::writePkiStatusInfo(&stream, c.status, c.failInfo), 0);
    const int32_t written = qv::stell(&stream);
    EXPECT_EQ(toHex(buffer, written), expectedHex) << c.status << " " << c.failInfo;
    // A caller that sizes an enclosing structure first depends on this figure matching the bytes
    // written.
    EXPECT_EQ(qv::sizeofPkiStatusInfo(c.status, c.failInfo), written);
    EXPECT_EQ(qv::sMemDisconnect(&stream), 0);
  }
}

TEST(PkiStatusWrite, BadArgumentsAreInternal) {
  // A positive status is no error code, and failInfo must lie between 0 and PKIFAILINFO_MAX even
  // when the status is success and it would be dropped. 0x8000000 is bit 27, one past the last
  // defined bit.
  const int32_t cases[][2] = {{1, 0}, {0, qv::PKIFAILINFO_MAX + 1}, {QUIL_ERROR_FAILED, -1},
                              {QUIL_ERROR_FAILED, 0x8000000}};
  for (const auto& c : cases) {
    uint8_t buffer[32];
    qv::Stream stream;
    qv::sMemOpen(&stream, buffer, sizeof(buffer));
    EXPECT_EQ(qv::sizeofPkiStatusInfo(c[0], c[1]), QUIL_ERROR_INTERNAL);
    EXPECT_EQ(qv::writePkiStatusInfo(&stream, c[0], c[1]), QUIL_ERROR_INTERNAL);
    // The arguments must be checked before the first byte goes out, so a refused call leaves no
    // partial encoding in the stream.
    EXPECT_EQ(qv::stell(&stream), 0);
    EXPECT_EQ(qv::sMemDisconnect(&stream), 0);
  }
}

// Every defined bit written on its own reads back as that bit's status.
TEST(PkiStatusWrite, EveryBitReadsBack) {
  // Bits 0 to 26 are the defined ones.
  for (int32_t bit = 0; bit < 27; bit++) {
    uint8_t buffer[32];
    qv::Stream stream;
    qv::sMemOpen(&stream, buffer, sizeof(buffer));
    ASSERT_EQ(qv::writePkiStatusInfo(&stream, QUIL_ERROR_FAILED, 1 << bit), 0);
    // The position has to be taken while the stream is still connected; it then bounds the reading
    // stream to the encoding, without the rest of the buffer.
    const int32_t written = qv::stell(&stream);
    EXPECT_EQ(qv::sMemDisconnect(&stream), 0);
    qv::sMemConnect(&stream, buffer, written);
    qv::ErrorInfo errorInfo;
    // The exact code differs from bit to bit, so only failure is required here and the text below
    // identifies the bit.
    EXPECT_LT(qv::readPkiStatusInfo(&stream, true, &errorInfo), 0);
    const std::string text(errorInfo.errorString, errorInfo.errorStringLength);
    // The closing bracket is part of the match, so that bit 2 isn't found in "(bit 20): ".
    EXPECT_NE(text.find("(bit " + std::to_string(bit) + "): "), std::string::npos) << text;
    // The reader must consume the whole encoding, leaving the stream at whatever follows it in a
    // larger message.
    EXPECT_EQ(qv::stell(&stream), written);
    EXPECT_EQ(qv::sMemDisconnect(&stream), 0);
  }
}

}  // namespace

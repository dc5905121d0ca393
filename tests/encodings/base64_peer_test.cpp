// Base64 and PEM against real peers: openssl's decoder and certificate tools, ssh-keygen's RFC
// 4716 export and gpg's armour.
#include <cstring>
#include <random>

#include "encodings_test_util.h"

using namespace qv;
using qvtest::Bytes;
using qvtest::dataPath;
using qvtest::readFile;
using qvtest::readText;

namespace {

// Encodes into an oversized buffer and cuts it to the reported length. A certType of 0 gives the
// raw form, and a QUIL_CERTTYPE value gives PEM.
std::string encode(const Bytes& data, int32_t certType) {
  // Base64 needs 4 characters for 3 bytes, so doubling covers the body and its line ends, and the
  // extra 256 leaves room for the BEGIN and END lines when data is tiny. For 1000 bytes the body
  // is 1336 characters in a buffer of 2256.
  std::string buffer(data.size() * 2 + 256, '\0');
  int32_t length = 0;
  EXPECT_EQ(base64encode(buffer.data(), static_cast<int32_t>(buffer.size()), &length, data.data(),
                         static_cast<int32_t>(data.size()), certType),
            QUIL_OK);
  return buffer.substr(0, static_cast<size_t>(length));
}

// Detects the form of text and decodes it from the detected start.
Bytes detectAndDecode(const std::string& text, int32_t expectedFormat) {
  int32_t format = -1, start = -1;
  EXPECT_EQ(base64checkHeader(text.data(), static_cast<int32_t>(text.size()), &format, &start),
            QUIL_OK);
  EXPECT_EQ(format, expectedFormat);
  // Decoding never yields more bytes than there are characters, so the text size is always enough.
  Bytes buffer(text.size());
  int32_t length = 0;
  // Start moves the pointer and shortens the length by the same amount; changing only one would
  // make the decoder run past the text or miss its end.
  EXPECT_EQ(base64decode(buffer.data(), static_cast<int32_t>(buffer.size()), &length,
                         text.data() + start, static_cast<int32_t>(text.size()) - start, format),
            QUIL_OK);
  buffer.resize(static_cast<size_t>(length));
  return buffer;
}

}  // namespace

TEST(Base64Peer, OpensslDecodesOurOutput) {
  if (!qvtest::haveTool("openssl")) GTEST_SKIP() << "openssl not installed";
  qvtest::TempDir dir;
  // The fixed seed gives the same bytes on each run, so a failing size can be reproduced.
  std::mt19937 gen(7);
  // 10, 11 and 12 leave 1, 2 and 0 bytes after the groups of three: 10 bytes encode to 14
  // characters and need two "=" to reach 16. 48 bytes fill one 64-character line exactly, with 47
  // and 49 on either side of that edge.
  for (size_t n : {10u, 11u, 12u, 47u, 48u, 49u, 200u, 1000u}) {
    Bytes data(n);
    for (auto& b : data) b = static_cast<uint8_t>(gen());
    const std::string pem = encode(data, QUIL_CERTTYPE_CERTIFICATE);
    qvtest::writeFile(dir.file("in.pem"), pem.data(), pem.size());
    ASSERT_TRUE(qvtest::run("openssl base64 -d -in " + dir.file("in.pem") + " -out " +
                            dir.file("out.bin")));
    EXPECT_EQ(readFile(dir.file("out.bin")), data) << n;

    // Our raw form has no padding; openssl's one-line decoder wants it for a partial quantum.
    std::string raw = encode(data, 0);
    while (raw.size() % 4 != 0) raw += '=';
    qvtest::writeFile(dir.file("in.b64"), raw.data(), raw.size());
    // The output file is reused, so a failed run has to stop the test here; otherwise the previous
    // result would be compared.
    ASSERT_TRUE(qvtest::run("openssl base64 -d -A -in " + dir.file("in.b64") + " -out " +
                            dir.file("out.bin")));
    EXPECT_EQ(readFile(dir.file("out.bin")), data) << n;
  }
}

TEST(Base64Peer, OpensslReadsOurCertificatePem) {
  if (!qvtest::haveTool("openssl")) GTEST_SKIP() << "openssl not installed";
  qvtest::TempDir dir;
  const Bytes der = readFile(dataPath("cert.der"));
  // 256 bytes of DER already fill five 64-character lines and begin a sixth, so the PEM is sure to
  // have several lines.
  ASSERT_GT(der.size(), 256u);
  const std::string pem = encode(der, QUIL_CERTTYPE_CERTIFICATE);
  qvtest::writeFile(dir.file("ours.pem"), pem.data(), pem.size());
  ASSERT_TRUE(qvtest::run("openssl x509 -inform PEM -in " + dir.file("ours.pem") +
                          " -outform DER -out " + dir.file("back.der")));
  EXPECT_EQ(readFile(dir.file("back.der")), der);
  // openssl's own PEM of the same certificate holds the same body lines, CR LF aside.
  std::string theirs = readText(dataPath("cert.pem"));
  std::string ours = pem;
  ours.erase(std::remove(ours.begin(), ours.end(), '\r'), ours.end());
  // The whole text is compared, so the BEGIN and END lines must match as well as the body.
  EXPECT_EQ(ours, theirs);
}

// Works from stored files alone, so it runs even where openssl is not installed.
TEST(Base64Peer, OpensslPemDecodesToItsDer) {
  for (const char* name : {"cert", "req", "crl"}) {
    SCOPED_TRACE(name);
    const std::string pem = readText(dataPath(std::string(name) + ".pem"));
    const Bytes der = readFile(dataPath(std::string(name) + ".der"));
    // Without this, an empty DER file could match an empty decoding result.
    ASSERT_FALSE(der.empty());
    EXPECT_EQ(detectAndDecode(pem, BASE64_FORMAT_TEXT), der);
    // The DER itself is detected as binary.
    int32_t format = -1, start = -1;
    EXPECT_EQ(base64checkHeader(der.data(), static_cast<int32_t>(der.size()), &format, &start),
              QUIL_OK);
    EXPECT_EQ(format, BASE64_FORMAT_NONE);
    EXPECT_EQ(start, 0);
  }
}

TEST(Base64Peer, SshKeygenRfc4716Export) {
  const std::string exported = readText(dataPath("ssh_rsa_rfc4716.txt"));
  // The export must contain a header line, or the test would not show that detection skips one.
  ASSERT_NE(exported.find("Comment:"), std::string::npos);
  int32_t format = -1, start = -1;
  ASSERT_EQ(
      base64checkHeader(exported.data(), static_cast<int32_t>(exported.size()), &format, &start),
      QUIL_OK);
  EXPECT_EQ(format, BASE64_FORMAT_TEXT);
  // The key blob opens with the four-byte length 00 00 00 07, and its three leading zero bytes
  // encode as "AAAA". The next check makes sure that this is the beginning of a line.
  EXPECT_EQ(exported.compare(static_cast<size_t>(start), 4, "AAAA"), 0);
  EXPECT_EQ(exported[static_cast<size_t>(start) - 1], '\n');

  // The one-line form "ssh-rsa <base64> comment" carries the same blob.
  const std::string oneLine = readText(dataPath("ssh_rsa.pub"));
  // The base64 is the text between the first and second spaces.
  const size_t first = oneLine.find(' ') + 1;
  const std::string blobText = oneLine.substr(first, oneLine.find(' ', first) - first);
  const Bytes blob = qvtest::decodeBase64(blobText);
  EXPECT_EQ(detectAndDecode(exported, BASE64_FORMAT_TEXT), blob);
  // Guards the iterators below, which reach 11 bytes in: 4 of length and the 7 letters of
  // "ssh-rsa".
  ASSERT_GT(blob.size(), 11u);
  EXPECT_EQ(std::string(blob.begin() + 4, blob.begin() + 11), "ssh-rsa");
}

TEST(Base64Peer, GpgArmouredExport) {
  const std::string armour = readText(dataPath("gpg_key.asc"));
  int32_t format = -1, start = -1;
  ASSERT_EQ(base64checkHeader(armour.data(), static_cast<int32_t>(armour.size()), &format, &start),
            QUIL_OK);
  EXPECT_EQ(format, BASE64_FORMAT_TEXT);
  // The first empty line ends the armour headers. The match covers two newlines, so the data
  // begins 2 bytes after it.
  const size_t blank = armour.find("\n\n");
  ASSERT_NE(blank, std::string::npos);
  EXPECT_EQ(start, static_cast<int32_t>(blank + 2));

  // The armour ends in "=" and a CRC line (RFC 4880 6.1) before the END line: the data stops at
  // the "=" and is exactly gpg's binary export.
  Bytes buffer(armour.size());
  int32_t length = 0;
  // The checksum and END line are passed in too, so the decoder has to find the end of the data
  // itself.
  ASSERT_EQ(
      base64decode(buffer.data(), static_cast<int32_t>(buffer.size()), &length,
                   armour.data() + start, static_cast<int32_t>(armour.size()) - start, format),
      QUIL_OK);
  buffer.resize(static_cast<size_t>(length));
  // Checksum bytes decoded by mistake would lengthen the buffer and fail this comparison.
  EXPECT_EQ(buffer, readFile(dataPath("gpg_key.gpg")));
}

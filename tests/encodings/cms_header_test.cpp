// CMS ContentInfo headers: the written forms byte for byte, the reader's rules one line per case,
// and both directions against openssl cms.
#include <cstring>

#include "encodings/algoid.h"
#include "algoid_test_util.h"

namespace qvtest {
namespace {

// Checks qv::writeCMSheader against expected bytes and qv::readCMSheader against a table of
// encoded headers, then joins the two. The constants are whole DER object identifiers, tag and
// length included, and serve both as writer input and as rows of the OID tables the reader selects
// from. The CmsPeer tests run the openssl command on files in a scratch folder and are skipped
// where it is absent. They work in both directions: openssl's output goes through the reader, and
// the writer's headers are completed with content for openssl to parse.
const Bytes kData = hex("06092A864886F70D010701");
const Bytes kSignedData = hex("06092A864886F70D010702");
const Bytes kIndirectData = hex("060A2B0601040182370201 04");
const Bytes kEncryptedData = hex("06092A864886F70D010706");

const qv::CmsVersionRange kSignedRange{1, 5};
// The second column is the selection the reader reports, 1 for data and 2 for signed data, and the
// third limits the version that follows the header. The null row ends the table and is not part of
// the count of 2 passed to the reader.
const qv::OidInfo kTable[] = {{kData.data(), 1, nullptr},
                              {kSignedData.data(), 2, &kSignedRange},
                              {nullptr, 0, nullptr}};
// The same rows with the version-ranged one first, an order that a header-only read refuses.
const qv::OidInfo kRangedFirst[] = {{kSignedData.data(), 2, &kSignedRange},
                                    {kData.data(), 1, nullptr},
                                    {nullptr, 0, nullptr}};

Bytes cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Returns just the bytes written, cut at the stream position. The status check is an EXPECT
// because gtest's ASSERT macros need a void function, so after a failure the caller's comparison
// still runs.
Bytes write(const Bytes& type, int32_t length, int32_t isOctetString) {
  WriteStream out;
  EXPECT_EQ(qv::writeCMSheader(out.get(), type.data(), static_cast<int32_t>(type.size()), length,
                               isOctetString),
            qv::QUIL_OK);
  return out.written();
}

TEST(CmsHeaderWrite, FormsByteForByte) {
  const int32_t T = qv::TRUE_WORD, F = qv::FALSE_WORD;
  // Length 0 leaves out the [0] wrapper altogether: the outer SEQUENCE holds only the 11-byte OID,
  // hence 0B.
  EXPECT_EQ(write(kData, 0, F), hex("300B 06092A864886F70D010701"));
  EXPECT_EQ(write(kData, QUIL_UNUSED, F), hex("3080 06092A864886F70D010701 A080 2480"));
  EXPECT_EQ(write(kSignedData, QUIL_UNUSED, F), hex("3080 06092A864886F70D010702 A080 3080"));
  EXPECT_EQ(write(kSignedData, QUIL_UNUSED, T), hex("3080 06092A864886F70D010702 A080 2480"));
  // The indirect-data type keeps its SEQUENCE even when asked for an OCTET STRING.
  EXPECT_EQ(write(kIndirectData, QUIL_UNUSED, T), hex("3080 060A2B060104018237020104 A080 3080"));
  // Definite lengths add up from the inside: 5 content bytes make 7 with the OCTET STRING header,
  // 9 with the [0] header and 20 (0x14) with the 11-byte OID.
  EXPECT_EQ(write(kData, 5, F), hex("3014 06092A864886F70D010701 A007 0405"));
  // Longer lengths widen the headers too: 300 is 0x012C, its 4-byte header makes the [0] content
  // 304 (0x0130), and another 4-byte header plus the OID gives 319 (0x013F).
  EXPECT_EQ(write(kSignedData, 300, F), hex("3082013F 06092A864886F70D010702 A0820130 3082012C"));
  struct Bad {
    Bytes type;
    int32_t length, isOctetString;
  };
  // Each row breaks one rule: a negative length, a length one past the maximum, a flag of 1 where
  // only TRUE_WORD or FALSE_WORD will do, an OID with a two-byte body, and a value tagged 04
  // instead of 06.
  const Bad bad[] = {{kData, -5, F}, {kData, qv::MAX_INTLENGTH + 1, F}, {kData, 5, 1},
                     {hex("0602 2A03"), 5, F}, {hex("0409 2A864886F70D010701"), 5, F}};
  for (const Bad& b : bad) {
    WriteStream out;
    EXPECT_EQ(qv::writeCMSheader(out.get(), b.type.data(), static_cast<int32_t>(b.type.size()),
                                 b.length, b.isOctetString),
              QUIL_ERROR_INTERNAL);
  }
}

TEST(CmsHeaderRead, Cases) {
  struct Case {
    const char* name;
    const char* data;
    int32_t flags, status, selection, length;
    const qv::OidInfo* table = kTable;
  };
  const int32_t LENIENT = qv::CMS_HEADER_LENIENT, DEFINITE = qv::CMS_HEADER_DEFINITE,
                RESOLVE = qv::CMS_HEADER_RESOLVE_LENGTH, ONLY = qv::CMS_HEADER_HEADER_ONLY;
  // The expected length is what remains of the content after the reader has taken its part. For
  // signed data that excludes the version: a SEQUENCE of 10 bytes less the 3 of 020101 leaves 7. A
  // header-only read stops before the content's own header, so the same id-data message gives 7
  // there and 5 otherwise. In the definite-around-indefinite rows, the outer 26 bytes less 11 for
  // the OID and 4 for the two indefinite headers leave 11, end markers included.
  const Case cases[] = {
      {"id-data without content, lenient", "300B06092A864886F70D010701", LENIENT, 0, 1, 0},
      {"id-data without content", "300B06092A864886F70D010701", 0, QUIL_ERROR_BADDATA, -1, 0},
      {"indefinite id-data ending after the OID", "308006092A864886F70D0107010000", LENIENT, 0, 1, 0},
      {"signed-data without content", "300B06092A864886F70D010702", LENIENT, QUIL_ERROR_BADDATA, -1, 0},
      {"outer shorter than the OID", "300A06092A864886F70D010701", LENIENT, QUIL_ERROR_BADDATA, -1, 0},
      {"id-data definite", "301406092A864886F70D010701A00704050102030405", 0, 0, 1, 5},
      {"id-data constructed indefinite", "308006092A864886F70D010701A0802480", 0, 0, 1, QUIL_UNUSED},
      {"id-data empty content", "301106092A864886F70D010701A0020400", 0, QUIL_ERROR_BADDATA, -1, 0},
      {"id-data as SEQUENCE", "301406092A864886F70D010701A00730050102030405", 0, QUIL_ERROR_BADDATA, -1, 0},
      {"signed-data version 1", "301906092A864886F70D010702A00C300A020101 3105 0403010203", 0, 0, 2, 7},
      {"signed-data version 5", "301906092A864886F70D010702A00C300A020105 3105 0403010203", 0, 0, 2, 7},
      {"signed-data version 0", "301906092A864886F70D010702A00C300A020100 3105 0403010203", 0, QUIL_ERROR_BADDATA, -1, 0},
      {"signed-data version 6", "301906092A864886F70D010702A00C300A020106 3105 0403010203", 0, QUIL_ERROR_BADDATA, -1, 0},
      {"signed-data too short after version", "301606092A864886F70D010702A0093007020101 04020102", 0, QUIL_ERROR_BADDATA, -1, 0},
      {"signed-data as OCTET STRING", "301906092A864886F70D010702A00C040A020101 3105 0403010203", 0, QUIL_ERROR_BADDATA, -1, 0},
      {"signed-data as OCTET STRING, lenient", "301906092A864886F70D010702A00C040A020101 3105 0403010203", LENIENT, 0, 2, 7},
      {"unknown type", "301406092A864886F70D010703A00704050102030405", 0, QUIL_ERROR_BADDATA, -1, 0},
      // Definite outer, indefinite [0] and content: the outer SEQUENCE's remainder.
      {"definite around indefinite", "301A06092A864886F70D010701A08024800403010203000000000000", DEFINITE, 0, 1, 11},
      {"definite around indefinite, resolved", "301A06092A864886F70D010701A08024800403010203000000000000", RESOLVE, 0, 1, 11},
      {"indefinite throughout, definite", "308006092A864886F70D010701A08024800403010203", DEFINITE, QUIL_ERROR_BADDATA, -1, 0},
      {"indefinite throughout, resolve", "308006092A864886F70D010701A08024800403010203", RESOLVE, 0, 1, QUIL_UNUSED},
      {"header only", "301406092A864886F70D010701A00704050102030405", ONLY, 0, 1, 7},
      {"header only, first row ranged", "301406092A864886F70D010701A00704050102030405", ONLY, QUIL_ERROR_INTERNAL, -1, 0, kRangedFirst},
      {"header only with definite", "301406092A864886F70D010701A00704050102030405", ONLY | DEFINITE, QUIL_ERROR_INTERNAL, -1, 0},
      {"header only with resolve", "301406092A864886F70D010701A00704050102030405", ONLY | RESOLVE, QUIL_ERROR_INTERNAL, -1, 0},
      {"flag 32", "301406092A864886F70D010701A00704050102030405", 32, QUIL_ERROR_INTERNAL, -1, 0},
      {"authenc flag", "301406092A864886F70D010701A00704050102030405", qv::CMS_HEADER_AUTHENC, QUIL_ERROR_INTERNAL, -1, 0},
      {"empty [0]", "300D06092A864886F70D010701A000", 0, QUIL_ERROR_BADDATA, -1, 0},
      {"truncated", "301406092A864886F70D010701A007", 0, QUIL_ERROR_UNDERFLOW, -1, 0},
  };
  for (const Case& c : cases) {
    ReadStream in(hex(c.data));
    // Seeded with values no row expects, so a failing read has to store -1 and 0 itself to pass.
    int32_t selection = 99, length = 99;
    EXPECT_EQ(qv::readCMSheader(in.get(), c.table, 2, &selection, &length, c.flags), c.status)
        << c.name;
    EXPECT_EQ(in.get()->status, c.status) << c.name;  // latched
    EXPECT_EQ(selection, c.selection) << c.name;
    EXPECT_EQ(length, c.length) << c.name;
  }
  // The definite flags need somewhere to put the length.
  ReadStream in(hex("301406092A864886F70D010701A00704050102030405"));
  EXPECT_EQ(qv::readCMSheader(in.get(), kTable, 2, nullptr, nullptr, qv::CMS_HEADER_DEFINITE),
            QUIL_ERROR_INTERNAL);
}

TEST(CmsHeaderRead, WhatWeWriteReadsBack) {
  // The 8 bytes announced to the writer cover the version as well: 3 for 020101 and 5 for the
  // value after it. The reader consumes the version, so it reports 5, which must equal what is
  // left in the stream.
  const Bytes definite = cat(write(kSignedData, 8, qv::FALSE_WORD), hex("020101 0403010203"));
  ReadStream in(definite);
  int32_t selection = 0, length = 0;
  ASSERT_EQ(qv::readCMSheader(in.get(), kTable, 2, &selection, &length, 0), qv::QUIL_OK);
  EXPECT_EQ(selection, 2);
  EXPECT_EQ(length, 5);
  EXPECT_EQ(qv::sMemDataLeft(in.get()), 5);
}

// ---- against openssl ---------------------------------------------------------------------

class CmsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests can rely on both the tool and
    // the message file.
    if (!haveTool("openssl")) GTEST_SKIP() << "no openssl";
    writeFile(dir.file("msg"), message.data(), message.size());
  }
  TempDir dir;
  const std::string message = "Content carried by a CMS message, long enough to matter.\n";
};

TEST_F(CmsPeer, DataCreateReadsAsIdData) {
  // With -binary openssl leaves line endings alone; its usual conversion to CRLF would make the
  // content longer than the message compared below.
  ASSERT_TRUE(run("openssl cms -data_create -binary -in " + dir.file("msg") + " -outform DER -out " +
                  dir.file("data.der")));
  ReadStream in(readFile(dir.file("data.der")));
  int32_t selection = 0, length = 0;
  ASSERT_EQ(qv::readCMSheader(in.get(), kTable, 2, &selection, &length, 0), qv::QUIL_OK);
  EXPECT_EQ(selection, 1);
  ASSERT_EQ(length, static_cast<int32_t>(message.size()));
  std::string content(static_cast<size_t>(length), '\0');
  // Reading directly after the header works only if the reader stopped on the first content byte.
  ASSERT_EQ(qv::sread(in.get(), content.data(), length), qv::QUIL_OK);
  EXPECT_EQ(content, message);
}

TEST_F(CmsPeer, StreamedSignedDataReadsWithResolvedLength) {
  // A throwaway key and self-signed certificate, since cms -sign needs a signer.
  ASSERT_TRUE(run("openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=cms-test -days 2 -keyout " +
                  dir.file("key.pem") + " -out " + dir.file("cert.pem") + " >/dev/null 2>&1"));
  ASSERT_TRUE(run("openssl cms -sign -binary -stream -outform DER -signer " + dir.file("cert.pem") +
                  " -inkey " + dir.file("key.pem") + " -in " + dir.file("msg") + " -out " +
                  dir.file("signed.der")));
  const Bytes signedData = readFile(dir.file("signed.der"));
  ASSERT_GT(signedData.size(), 2u);
  EXPECT_EQ(signedData[1], 0x80);  // streamed: indefinite
  ReadStream in(signedData);
  int32_t selection = 0, length = 0;
  // No enclosing level has a definite length here, so there is nothing to resolve from, and the
  // length stays QUIL_UNUSED without an error.
  ASSERT_EQ(qv::readCMSheader(in.get(), kTable, 2, &selection, &length,
                              qv::CMS_HEADER_RESOLVE_LENGTH),
            qv::QUIL_OK);
  EXPECT_EQ(selection, 2);
  EXPECT_EQ(length, QUIL_UNUSED);
  // Standing after the version: the digestAlgorithms SET follows.
  EXPECT_EQ(qv::peekTag(in.get()), qv::BER_SET);
  // A fresh stream is needed because the first one has moved past the header. Requiring a definite
  // length turns the same input into bad data.
  ReadStream strict(signedData);
  EXPECT_EQ(qv::readCMSheader(strict.get(), kTable, 2, &selection, &length,
                              qv::CMS_HEADER_DEFINITE),
            QUIL_ERROR_BADDATA);
}

TEST_F(CmsPeer, OpensslReadsOurDataHeaders) {
  const Bytes content(message.begin(), message.end());
  const int32_t n = static_cast<int32_t>(content.size());
  // One length byte is enough only below 128; the message is 57 bytes. A longer one would need the
  // long form here.
  Bytes octetString = hex("04");
  octetString.push_back(static_cast<uint8_t>(n));
  const Bytes definite = cat(write(kData, n, qv::FALSE_WORD), content);
  // The writer opens three indefinite levels, SEQUENCE, [0] and constructed OCTET STRING. The
  // content therefore goes in as a primitive OCTET STRING segment, and three end-of-contents
  // pairs, six zero bytes, close the levels.
  const Bytes indefinite =
      cat(cat(cat(write(kData, QUIL_UNUSED, qv::FALSE_WORD), octetString), content),
          hex("000000000000"));
  for (const Bytes* form : {&definite, &indefinite}) {
    writeFile(dir.file("ours.der"), form->data(), form->size());
    EXPECT_EQ(capture("openssl cms -data_out -inform DER -in " + dir.file("ours.der")), message);
  }
}

}  // namespace
}  // namespace qvtest

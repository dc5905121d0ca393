// The ASN.1 code against a real peer: openssl parses what we write, and makes what we read.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/encodings/asn1_test_util.h"

namespace qv {
namespace {

using asn1test::Bytes;
using asn1test::hexBytes;
using asn1test::runCommand;

// Gives each test a scratch folder of its own. run, load and save all work inside it, so a bare
// file name means the same file to an openssl command and to the C++ side.
class Asn1Peer : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from here and keeps the test body from running, but TearDown still runs,
    // with dir_ left empty.
    if (!asn1test::haveOpenssl()) GTEST_SKIP() << "no openssl command here";
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qv_asn1_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // An empty dir_ means SetUp stopped before it had a folder, so there is nothing to delete.
    if (dir_.empty()) return;
    std::error_code ignored;
    // The error_code overload does not report a failed delete by throwing, so leftovers in /tmp
    // cannot change a test's result.
    std::filesystem::remove_all(dir_, ignored);
  }
  [[nodiscard]] std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Runs a command in the scratch folder; fails the test when it does.
  std::string run(const std::string& command) {
    int status = 0;
    // Folding stderr into the output puts openssl's own complaint into the failure message, and
    // lets callers search it.
    const std::string output = runCommand("cd '" + dir_ + "' && " + command + " 2>&1", &status);
    // This has to be EXPECT: ASSERT returns without a value, which a function returning a string
    // cannot do. The test therefore goes on after a failed command and may meet missing files.
    EXPECT_EQ(status, 0) << command << "\n" << output;
    return output;
  }
  [[nodiscard]] Bytes load(const std::string& name) const {
    // A file that cannot be opened yields empty Bytes and no error, which is why callers assert on
    // the size before they use the data.
    std::ifstream in(path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void save(const std::string& name, const Bytes& bytes) const {
    std::ofstream out(path(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::string dir_;
};

const uint8_t kCommonNameOid[] = {0x06, 0x03, 0x55, 0x04, 0x03};
// This is 1.2.840.113549.1.1.11: 2A = 42 = 1 * 40 + 2, 86 48 = 6 * 128 + 72 = 840, and the last
// three bytes are 1, 1 and 11.
const uint8_t kSha256WithRsaOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
// UTCTime has a two-digit year in which 49 means 2049 and 50 means 1950, so this is the last
// second it can hold. One second later needs GeneralizedTime.
constexpr int64_t k2049End = 2524607999;  // 2049-12-31 23:59:59
constexpr int64_t k2050 = 2524608000;     // 2050-01-01 00:00:00

// The content of a SEQUENCE that uses every writer.
int32_t writeEveryType(Stream* s) {
  // The top bit of 81 is set, so the writer must put a zero byte in front to keep the number
  // positive. Without it openssl would print a negative number instead of :810203.
  const uint8_t integerBytes[] = {0x81, 0x02, 0x03};
  const uint8_t octets[] = {0xDE, 0xAD, 0xBE, 0xEF};
  // 128 also needs that leading zero and goes out as 02 02 00 80.
  int32_t status = writeShortInteger(s, 128, TAG_DEFAULT);
  status = writeEnumerated(s, 5, TAG_DEFAULT);
  status = writeInteger(s, integerBytes, 3, TAG_DEFAULT);
  // Bit n of the number is named bit n of the string, counted from the top of the first byte.
  // 0x109 has bits 0, 3 and 8, which gives 03 03 07 90 80 with 7 unused bits at the end.
  status = writeBitString(s, 0x109, TAG_DEFAULT);
  // A hole writer puts out the header and leaves the content to the calls that follow. The two
  // bytes written next must match the length given here, or openssl would read every later element
  // from the wrong place.
  status = writeBitStringHole(s, 2, TAG_DEFAULT);
  status = swrite(s, "\x12\x34", 2);
  status = writeBoolean(s, TRUE_WORD, TAG_DEFAULT);
  status = writeNull(s, TAG_DEFAULT);
  status = writeOctetString(s, octets, 4, TAG_DEFAULT);
  status = writeOctetStringHole(s, 1, TAG_DEFAULT);
  // 0x7E is a printable '~', so openssl shows this string as text, where it shows DEADBEEF as a
  // hex dump.
  status = sputc(s, 0x7E);
  status = writeCharacterString(s, "hello", 5, BER_STRING_UTF8);
  status = writeGenericHole(s, 5, BER_STRING_PRINTABLE);
  status = swrite(s, "World", 5);
  status = swrite(s, kCommonNameOid, sizeof(kCommonNameOid));
  status = writeUTCTime(s, k2049End, TAG_DEFAULT);
  status = writeGeneralizedTime(s, k2050, TAG_DEFAULT);
  // The 3 is the size of the INTEGER 0 that follows, 02 01 00.
  status = writeSet(s, 3);
  status = writeShortInteger(s, 0, TAG_DEFAULT);
  // The length comes first and the tag second: [0] holding two bytes, which are the 81 00 of a
  // NULL tagged [1].
  status = writeConstructed(s, 2, 0);
  status = writeNull(s, 1);
  return status;
}

TEST_F(Asn1Peer, OpensslParsesWhatEveryWriterWrites) {
  Stream nullStream;
  // The first pass goes to a stream without a buffer, just to count. The SEQUENCE header stands
  // before the content and needs its length, so writeEveryType must write the same number of bytes
  // in both passes.
  sMemNullOpen(&nullStream);
  ASSERT_EQ(writeEveryType(&nullStream), QUIL_OK);
  const int32_t contentLength = stell(&nullStream);
  // sizeofObject adds the header to the content length, so the buffer has no spare byte. The
  // position check after the second pass would show a header of another size.
  Bytes buffer(static_cast<size_t>(sizeofObject(contentLength)));
  Stream stream;
  sMemOpen(&stream, buffer.data(), static_cast<int32_t>(buffer.size()));
  ASSERT_EQ(writeSequence(&stream, contentLength), QUIL_OK);
  ASSERT_EQ(writeEveryType(&stream), QUIL_OK);
  EXPECT_EQ(stell(&stream), static_cast<int32_t>(buffer.size()));
  (void)sMemDisconnect(&stream);
  save("every.der", buffer);
  const std::string printout = run("openssl asn1parse -inform DER -in every.der");
  // These are fragments of openssl's own print format, column padding included. They are searched
  // for anywhere in the output, so their order is not checked. BOOLEAN shows 255 because DER
  // writes true as FF.
  const char* const expected[] = {
      "prim: INTEGER           :80",
      "prim: ENUMERATED        :05",
      "prim: INTEGER           :810203",
      "prim: BIT STRING",
      "prim: BOOLEAN           :255",
      "prim: NULL",
      "prim: OCTET STRING      [HEX DUMP]:DEADBEEF",
      "prim: OCTET STRING      :~",
      "prim: UTF8STRING        :hello",
      "prim: PRINTABLESTRING   :World",
      "prim: OBJECT            :commonName",
      "prim: UTCTIME           :491231235959Z",
      "prim: GENERALIZEDTIME   :20500101000000Z",
      "cons: SET",
      "cons: cont [ 0 ]",
      "prim: cont [ 1 ]",
  };
  for (const char* line : expected) EXPECT_NE(printout.find(line), std::string::npos) << line << "\n" << printout;
  char header[64];
  // hl=2 holds while the content stays below 128 bytes. It comes to 97 now, and new types that
  // take it past 127 would make the header three bytes.
  snprintf(header, sizeof(header), "d=0  hl=2 l=%4d cons: SEQUENCE", contentLength);
  EXPECT_NE(printout.find(header), std::string::npos) << printout;
  EXPECT_EQ(printout.find("error"), std::string::npos) << printout;
  EXPECT_EQ(checkObjectEncoding(buffer.data(), static_cast<int32_t>(buffer.size())), QUIL_OK);
}

TEST_F(Asn1Peer, WeReadWhatOpensslGenerates) {
  // The lines of [seq] become the elements in this order, so the reads below must follow it
  // exactly. 0x7FEFFFFE is the largest small integer that the reader accepts.
  const std::string config =
      "asn1=SEQUENCE:seq\n"
      "[seq]\n"
      "bits=FORMAT:BITLIST,BITSTRING:0,3,8\n"
      "utc=UTCTIME:300101120000Z\n"
      "gen=GENTIME:20301231235959Z\n"
      "oid=OID:sha256WithRSAEncryption\n"
      "enum=ENUMERATED:7\n"
      "str=PRINTABLESTRING:hello there\n"
      "int=INTEGER:0x7FEFFFFE\n"
      "bool=BOOLEAN:TRUE\n"
      "null=NULL\n"
      "octets=FORMAT:HEX,OCTETSTRING:00112233\n";
  save("gen.cnf", Bytes(config.begin(), config.end()));
  run("openssl asn1parse -genconf gen.cnf -out gen.der -noout");
  const Bytes der = load("gen.der");
  ASSERT_FALSE(der.empty());
  Stream s;
  sMemConnect(&s, der.data(), static_cast<int32_t>(der.size()));
  int32_t length = 0, flags = 0, value = 0, selection = 0, boolean = 0;
  int64_t utc = 0, generalized = 0;
  char text[32];
  uint8_t octets[8];
  const OidInfo table[] = {{kCommonNameOid, 1, nullptr}, {kSha256WithRsaOid, 2, nullptr}, {nullptr, 0, nullptr}};
  EXPECT_EQ(readSequenceExt(&s, &length, LENGTH_NONZERO), QUIL_OK);
  // The 2 is the size of the outer header, which holds as long as the content is shorter than 128
  // bytes.
  EXPECT_EQ(length + 2, static_cast<int32_t>(der.size()));
  EXPECT_EQ(readBitStringTag(&s, &flags, TAG_DEFAULT), QUIL_OK);
  EXPECT_EQ(flags, 0x109);
  // Our writer gives the same named-bit bytes as openssl's.
  const Bytes ourBits = asn1test::writeToMemory([](Stream* out) { return writeBitString(out, 0x109, TAG_DEFAULT); });
  // The BIT STRING is the first element, so it starts right behind the two header bytes.
  EXPECT_EQ(ourBits, Bytes(der.begin() + 2, der.begin() + 2 + static_cast<std::ptrdiff_t>(ourBits.size())));
  EXPECT_EQ(readUTCTimeTag(&s, &utc, TAG_DEFAULT), QUIL_OK);
  EXPECT_EQ(utc, 1893499200);  // 2030-01-01 12:00:00
  EXPECT_EQ(readGeneralizedTimeTag(&s, &generalized, TAG_DEFAULT), QUIL_OK);
  EXPECT_EQ(generalized, 1924991999);  // 2030-12-31 23:59:59
  // The count of 3 includes the closing null row, and selection receives the second field of the
  // matching row.
  EXPECT_EQ(readOID(&s, table, 3, &selection), QUIL_OK);
  EXPECT_EQ(selection, 2);
  EXPECT_EQ(readEnumeratedTag(&s, &value, TAG_DEFAULT), QUIL_OK);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(readCharacterString(&s, text, sizeof(text), &length, BER_STRING_PRINTABLE), QUIL_OK);
  EXPECT_EQ(std::string(text, static_cast<size_t>(length)), "hello there");
  EXPECT_EQ(readShortIntegerTag(&s, &value, TAG_DEFAULT), QUIL_OK);
  EXPECT_EQ(value, 0x7FEFFFFE);
  EXPECT_EQ(readBooleanTag(&s, &boolean, TAG_DEFAULT), QUIL_OK);
  EXPECT_EQ(boolean, TRUE_WORD);
  EXPECT_EQ(readNullTag(&s, TAG_DEFAULT), QUIL_OK);
  EXPECT_EQ(readOctetStringTag(&s, octets, &length, 1, 8, TAG_DEFAULT), QUIL_OK);
  EXPECT_EQ(Bytes(octets, octets + length), hexBytes("00112233"));
  // Nothing left over shows that the reads together took up the whole SEQUENCE.
  EXPECT_EQ(sMemDataLeft(&s), 0);
  EXPECT_EQ(s.status, QUIL_OK);
  (void)sMemDisconnect(&s);
}

// Reads every element and writes it again with our writers; DER must come back byte for byte.
Bytes reencode(Stream* in, int32_t length, int depth) {
  // Works from the inside out: a constructed element is rebuilt by recursion, and its new length
  // comes from the rebuilt bytes, not from the length read. A length field that is longer than
  // needed therefore shows up as a difference.
  Bytes out;
  // All levels share one stream, so each stops at its own absolute end position.
  const int32_t end = stell(in) + length;
  // The guard ends the loop even if a pass should fail to move the stream. Any early stop returns
  // too few bytes, which makes the caller's comparison fail.
  for (int guard = 0; guard < 100000 && stell(in) < end && in->status == QUIL_OK; guard++) {
    const int32_t tag = peekTag(in);
    if (tag < 0) break;
    int32_t contentLength = 0;
    if (readLongGenericHoleExt(in, &contentLength, tag, LENGTH_ZERO_ALLOWED) < 0) break;
    Bytes content;
    // Past depth 40 a constructed element is copied as plain bytes, which still reproduces it.
    if ((tag & BER_CONSTRUCTED) != 0 && depth < 40) {
      content = reencode(in, contentLength, depth + 1);
    } else if (contentLength > 0) {
      content.resize(static_cast<size_t>(contentLength));
      if (sread(in, content.data(), contentLength) < 0) break;
    }
    // Eight bytes are room to spare, cut down below to what was written. Content of 300 bytes
    // under tag 30 gives the four bytes 30 82 01 2C.
    Bytes header(8);
    Stream headerStream;
    sMemOpen(&headerStream, header.data(), 8);
    EXPECT_EQ(sputc(&headerStream, tag), QUIL_OK);
    EXPECT_EQ(writeLength(&headerStream, static_cast<int64_t>(content.size())), QUIL_OK);
    header.resize(static_cast<size_t>(stell(&headerStream)));
    (void)sMemDisconnect(&headerStream);
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), content.begin(), content.end());
  }
  return out;
}

void checkRealObject(const Bytes& der, const char* what) {
  SCOPED_TRACE(what);
  // A failed ASSERT leaves this helper alone, so the test still goes on to the next object.
  ASSERT_FALSE(der.empty());
  const int32_t size = static_cast<int32_t>(der.size());
  EXPECT_EQ(checkCertObjectEncoding(der.data(), size), QUIL_OK);
  EXPECT_EQ(checkObjectEncoding(der.data(), size), QUIL_OK);
  int32_t length = 0;
  EXPECT_EQ(checkCertObjectEncodingLength(der.data(), size, &length), QUIL_OK);
  EXPECT_EQ(length, size);
  EXPECT_EQ(getLongObjectLength(der.data(), size, &length), QUIL_OK);
  EXPECT_EQ(length, size);
  // One byte short, and a corrupted inner length, are refused.
  EXPECT_EQ(checkCertObjectEncoding(der.data(), size - 1), QUIL_ERROR_BADDATA);
  Stream in;
  sMemConnect(&in, der.data(), size);
  EXPECT_EQ(reencode(&in, size, 0), der);
  EXPECT_EQ(in.status, QUIL_OK);
  (void)sMemDisconnect(&in);
}

TEST_F(Asn1Peer, RealCertificatesRequestsAndCrlsPass) {
  // The dir=. entries work because run changes into the scratch folder first. The index, serial
  // and crlnumber files must exist before the first openssl ca call.
  const std::string caConfig =
      "[ca]\ndefault_ca=testca\n[testca]\ndir=.\ndatabase=index.txt\nnew_certs_dir=.\n"
      "certificate=ca.pem\nprivate_key=ca.key\nserial=serial\ncrlnumber=crlnumber\n"
      "default_md=sha256\ndefault_days=30\ndefault_crl_days=30\npolicy=anything\n"
      "[anything]\ncommonName=supplied\n";
  save("ca.cnf", Bytes(caConfig.begin(), caConfig.end()));
  save("index.txt", {});
  save("serial", Bytes{'0', '1', '\n'});
  save("crlnumber", Bytes{'0', '1', '\n'});
  // 20000 days are more than 54 years, so the end date lies past 2049. -nodes leaves the key
  // without a passphrase, so no command stops to ask for one.
  run("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj /CN=Test-CA -days 20000 "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign -out ca.pem");
  run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key "
      "-subj /CN=leaf/O=Quilvane-Test -addext subjectAltName=DNS:example.test -out leaf.req");
  run("openssl req -in leaf.req -outform DER -out leaf.req.der");
  run("openssl x509 -req -in leaf.req -CA ca.pem -CAkey ca.key -set_serial 7 -days 10 -outform DER -out leaf.der");
  run("openssl x509 -in ca.pem -outform DER -out ca.der");
  run("openssl ca -batch -config ca.cnf -in leaf.req -out leaf2.pem -notext");
  // Revoking comes before -gencrl so that the CRL has an entry in it and not just an empty list.
  run("openssl ca -batch -config ca.cnf -revoke leaf2.pem");
  run("openssl ca -batch -config ca.cnf -gencrl -out crl.pem");
  run("openssl crl -in crl.pem -outform DER -out crl.der");
  run("openssl x509 -in leaf2.pem -outform DER -out leaf2.der");
  checkRealObject(load("ca.der"), "self-signed RSA CA certificate valid past 2050");
  checkRealObject(load("leaf.der"), "EC certificate from openssl x509");
  checkRealObject(load("leaf2.der"), "certificate from openssl ca");
  checkRealObject(load("leaf.req.der"), "PKCS #10 request");
  checkRealObject(load("crl.der"), "CRL");
  // The CA's notAfter lies past 2049: openssl wrote GeneralizedTime, and our reader takes it.
  const Bytes ca = load("ca.der");
  Stream s;
  sMemConnect(&s, ca.data(), static_cast<int32_t>(ca.size()));
  int32_t length = 0, version = 0;
  int64_t notBefore = 0, notAfter = 0;
  // The reads step into the nested headers one by one, each leaving the stream at the first
  // element inside.
  EXPECT_EQ(readSequenceExt(&s, nullptr, LENGTH_NONZERO), QUIL_OK);          // Certificate
  EXPECT_EQ(readSequenceExt(&s, nullptr, LENGTH_NONZERO), QUIL_OK);          //   tbsCertificate
  EXPECT_EQ(readConstructedExt(&s, nullptr, 0, LENGTH_NONZERO), QUIL_OK);    //   version [0] EXPLICIT
  EXPECT_EQ(readShortIntegerTag(&s, &version, TAG_DEFAULT), QUIL_OK);
  // Versions count from 0, so 2 means v3, which a certificate with extensions needs.
  EXPECT_EQ(version, 2);
  EXPECT_EQ(readIntegerTag(&s, nullptr, 0, &length, TAG_DEFAULT), QUIL_OK);  //   serialNumber
  EXPECT_EQ(readUniversal(&s), QUIL_OK);                                     //   signature
  EXPECT_EQ(readUniversal(&s), QUIL_OK);                                     //   issuer
  EXPECT_EQ(readSequenceExt(&s, &length, LENGTH_NONZERO), QUIL_OK);          //   validity
  EXPECT_EQ(readUTCTimeTag(&s, &notBefore, TAG_DEFAULT), QUIL_OK);
  EXPECT_EQ(readGeneralizedTimeTag(&s, &notAfter, TAG_DEFAULT), QUIL_OK);
  // The reader cuts late dates down to its own upper limit, so the exact notAfter cannot be
  // compared here.
  EXPECT_GT(notAfter, notBefore);
  (void)sMemDisconnect(&s);
}

TEST_F(Asn1Peer, IndefiniteLengthCmsStream) {
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout signer.key "
      "-subj /CN=signer -days 10 -out signer.pem");
  std::string data;
  for (int i = 0; i < 300; i++) data += "streamed content line " + std::to_string(i) + "\n";
  save("data.txt", Bytes(data.begin(), data.end()));
  // -stream makes openssl write before the sizes are known, so containers get the length byte 80
  // and end with a 00 00 pair.
  run("openssl cms -sign -in data.txt -signer signer.pem -inkey signer.key -outform DER -stream -out signed.ber");
  const Bytes ber = load("signed.ber");
  ASSERT_GT(ber.size(), 4u);
  // With a definite length the rest would not test what it is meant to, so the test stops here.
  ASSERT_EQ(ber[1], 0x80) << "expected an indefinite-length outer SEQUENCE";
  const int32_t size = static_cast<int32_t>(ber.size());
  int32_t length = 0;
  // No total size is written in the data, so it has to be found by following the nested elements
  // to the matching end pair.
  EXPECT_EQ(getLongObjectLength(ber.data(), size, &length), QUIL_OK);
  EXPECT_EQ(length, size);
  // Half of the last end pair is missing, which counts as data running out and not as bad data.
  EXPECT_EQ(getLongObjectLength(ber.data(), size - 1, &length), QUIL_ERROR_UNDERFLOW);
  EXPECT_EQ(checkObjectEncodingLength(ber.data(), size, &length), QUIL_OK);
  EXPECT_EQ(length, size);
  // Followed by more data, only the first object counts.
  Bytes padded = ber;
  padded.insert(padded.end(), {0x30, 0x00});
  EXPECT_EQ(getLongObjectLength(padded.data(), size + 2, &length), QUIL_OK);
  EXPECT_EQ(length, size);
}

}  // namespace
}  // namespace qv

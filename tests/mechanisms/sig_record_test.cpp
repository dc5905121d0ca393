// Signature records: every writer's bytes and what its reader finds in them, the TLS 1.2 and SSH
// names mended to say the hash actually used, CMS SignerInfos made by openssl, OpenPGP packets
// made by gpg, and tables of malformed records.
#include <cstring>
#include <functional>

#include "encodings/query_info.h"
#include "mechanisms/sig_record.h"
#include "tests/mechanisms/sign_test_support.h"

namespace signtest {
namespace {

using qv::QueryInfo;

// Reads a fixture from QV_TEST_DATA, or from the path relative to the working directory when that
// is not set.
Bytes dataFile(const std::string& name) {
  const char* dir = std::getenv("QV_TEST_DATA");
  return readFile(std::string(dir != nullptr ? dir : "tests/mechanisms/data") + "/" + name);
}

// Joins the parts in order. A nested brace list such as {4, 1} becomes a Bytes of its own, which
// lets the tests write fixed header bytes inline.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Big-endian, keeping only the low 16 bits: u16(256) gives 01 00.
Bytes u16(size_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes u32(size_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
Bytes value(size_t length, uint8_t first = 0x9C) {
  Bytes v(length);
  for (size_t i = 0; i < length; i++) v[i] = static_cast<uint8_t>(first + 7 * i);
  return v;
}

// What a reader returned, what it found, and how far it moved the stream. The tests look at info
// after a status of 0.
struct ReadResult {
  int32_t status;
  QueryInfo info;
  int32_t consumed;
};
// The result starts zeroed, so a field that the reader leaves alone stays 0. All positions in info
// count from the first byte of the record, where the stream is connected.
ReadResult readRecord(qv::ReadSigFunction read, const Bytes& record) {
  ReadResult result{};
  qv::Stream stream;
  qv::sMemConnect(&stream, record.data(), static_cast<int32_t>(record.size()));
  result.status = read(&stream, &result.info);
  // The position has to be taken while the stream is still connected.
  result.consumed = qv::stell(&stream);
  (void)qv::sMemDisconnect(&stream);
  return result;
}
// The type must have a reader, since the looked-up function is called without a null test; the
// table answers null for 9, for example.
ReadResult readType(int32_t type, const Bytes& record) {
  return readRecord(qv::getReadSigFunction(type), record);
}

struct WriteResult {
  int32_t status;
  Bytes record;
};
// Runs the writer for a type into a large buffer, then trims the buffer to the stream position, so
// record holds exactly the bytes written. The tests pass QUIL_UNUSED as the key except for the
// Quilvane and X.509 types, whose tests use a real one.
WriteResult writeType(int32_t type, int key, int32_t hashAlgo, int32_t hashSize, int32_t sigAlgo,
                      const Bytes& signature) {
  WriteResult result{0, Bytes(20000)};
  qv::Stream stream;
  qv::sMemOpen(&stream, result.record.data(), static_cast<int32_t>(result.record.size()));
  result.status = qv::getWriteSigFunction(type)(&stream, key, hashAlgo, hashSize, sigAlgo,
                                                signature.data(),
                                                static_cast<int32_t>(signature.size()));
  // This also happens when the writer fails, so the record is worth comparing only after the
  // status has been checked.
  result.record.resize(static_cast<size_t>(qv::stell(&stream)));
  (void)qv::sMemDisconnect(&stream);
  return result;
}

// Every strict prefix of a sound record is refused.
void expectPrefixesRefused(int32_t type, const Bytes& record) {
  // Starts with the empty record and stops one byte short of the whole. Any error will do, because
  // the place of the cut decides which field runs out first.
  for (size_t length = 0; length < record.size(); length++) {
    const Bytes prefix(record.begin(), record.begin() + static_cast<long>(length));
    EXPECT_NE(readType(type, prefix).status, 0) << "prefix of " << length << " bytes read";
  }
}

TEST(SigRecordTable, TypesOneToEight) {
  for (int32_t type = 1; type <= 8; type++) {
    EXPECT_NE(qv::getWriteSigFunction(type), nullptr) << type;
    EXPECT_NE(qv::getReadSigFunction(type), nullptr) << type;
  }
  // The values just outside the range answer null instead of a function.
  EXPECT_EQ(qv::getWriteSigFunction(0), nullptr);
  EXPECT_EQ(qv::getReadSigFunction(9), nullptr);
}

// TLS 1.2: the hash identifier names the SHA-2 size used (4, 5, 6), and reads back with it.
TEST(SigRecordTls12, HashIdentifiersNameTheSize) {
  const Bytes sig = value(256);
  const struct {
    int32_t hashAlgo, hashSize, sigAlgo;
    uint8_t hashID, sigID;
  } rows[] = {{QUIL_ALGO_SHA1, 20, QUIL_ALGO_RSA, 2, 1},
              {QUIL_ALGO_SHA2, 32, QUIL_ALGO_RSA, 4, 1},
              {QUIL_ALGO_SHA2, 48, QUIL_ALGO_RSA, 5, 1},
              {QUIL_ALGO_SHA2, 64, QUIL_ALGO_DSA, 6, 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.hashSize);
    const WriteResult written =
        writeType(qv::SIGNATURE_TLS12, QUIL_UNUSED, row.hashAlgo, row.hashSize, row.sigAlgo, sig);
    ASSERT_EQ(written.status, 0);
    // For SHA-2 with 32 bytes and RSA the header is 04 01 01 00: hash, signature algorithm, then
    // the length 256 in two bytes.
    EXPECT_EQ(written.record, concat({{row.hashID, row.sigID}, u16(256), sig}));
    const ReadResult read = readType(qv::SIGNATURE_TLS12, written.record);
    ASSERT_EQ(read.status, 0);
    EXPECT_EQ(read.info.hashAlgo, row.hashAlgo);
    EXPECT_EQ(read.info.keyAlgo, row.sigAlgo);
    // QUIL_ALGO_SHA2 covers several sizes, so only there is the parameter needed to tell them
    // apart.
    if (row.hashAlgo == QUIL_ALGO_SHA2) {
      EXPECT_EQ(read.info.hashAlgoParam, row.hashSize);
    }
    EXPECT_EQ(read.info.dataStart, 4);
    EXPECT_EQ(read.info.dataLength, 256);
  }
  // A SHA-2 size without an identifier here is reported as not available, while MD5 counts as an
  // internal error. The two statuses must stay distinct.
  EXPECT_EQ(writeType(qv::SIGNATURE_TLS12, QUIL_UNUSED, QUIL_ALGO_SHA2, 28, QUIL_ALGO_RSA, sig)
                .status,
            QUIL_ERROR_NOTAVAIL);
  EXPECT_EQ(writeType(qv::SIGNATURE_TLS12, QUIL_UNUSED, QUIL_ALGO_MD5, 16, QUIL_ALGO_RSA, sig)
                .status,
            QUIL_ERROR_INTERNAL);
}

TEST(SigRecordTls12, MalformedRecords) {
  const Bytes sig = value(128);
  // Each record has one thing wrong. Identifier 3 gives a different status from 0 and 7: it is
  // recognised but not supported, whereas the others are bad data. The last case announces 128
  // bytes and holds 127.
  const struct {
    const char* what;
    Bytes record;
    int32_t expected;
  } cases[] = {
      {"SHA-224 (3)", concat({{3, 1}, u16(128), sig}), QUIL_ERROR_NOTAVAIL},
      {"hash 7", concat({{7, 1}, u16(128), sig}), QUIL_ERROR_BADDATA},
      {"hash 0", concat({{0, 1}, u16(128), sig}), QUIL_ERROR_BADDATA},
      {"signature 4", concat({{4, 4}, u16(128), sig}), QUIL_ERROR_BADDATA},
      {"60-byte value", concat({{4, 1}, u16(60), value(60)}), QUIL_ERROR_BADDATA},
      {"513-byte value", concat({{4, 1}, u16(513), value(513)}), QUIL_ERROR_BADDATA},
      {"value cut short", concat({{4, 1}, u16(128), value(127)}), QUIL_ERROR_UNDERFLOW},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t status = readType(qv::SIGNATURE_TLS12, c.record).status;
    // For the shortened value the expected status only marks the case; any error is accepted.
    if (c.expected == QUIL_ERROR_UNDERFLOW) {
      EXPECT_NE(status, 0);
    } else {
      EXPECT_EQ(status, c.expected);
    }
  }
}

// SSH: the exact bytes of "rsa-sha2-256"; names only for the hash and key they mean.
TEST(SigRecordSsh, NamesAndBlobs) {
  const Bytes sig = value(256);
  const WriteResult sha256 =
      writeType(qv::SIGNATURE_SSH, QUIL_UNUSED, QUIL_ALGO_SHA2, 32, QUIL_ALGO_RSA, sig);
  ASSERT_EQ(sha256.status, 0);
  // The outer length leaves out its own four bytes: 4 + 12 + 4 + 256 = 276, in a record of 280
  // bytes.
  EXPECT_EQ(sha256.record, concat({u32(4 + 12 + 4 + 256), u32(12), text("rsa-sha2-256"),
                                   u32(256), sig}));
  ReadResult read = readType(qv::SIGNATURE_SSH, sha256.record);
  ASSERT_EQ(read.status, 0);
  EXPECT_EQ(read.info.keyAlgo, QUIL_ALGO_RSA);
  EXPECT_EQ(read.info.hashAlgo, QUIL_ALGO_SHA2);
  // The value follows the outer length, the name length, the name and the blob length: 4 + 4 + 12
  // + 4 = 24.
  EXPECT_EQ(read.info.dataStart, 24);
  EXPECT_EQ(read.info.dataLength, 256);
  expectPrefixesRefused(qv::SIGNATURE_SSH, sha256.record);

  const WriteResult dss =
      writeType(qv::SIGNATURE_SSH, QUIL_UNUSED, QUIL_ALGO_SHA1, 20, QUIL_ALGO_DSA, value(40));
  ASSERT_EQ(dss.status, 0);
  // The DSA value is a fixed 40 bytes, r and s of 20 bytes each, with no DER around them.
  EXPECT_EQ(dss.record, concat({u32(4 + 7 + 4 + 40), u32(7), text("ssh-dss"), u32(40), value(40)}));
  EXPECT_EQ(readType(qv::SIGNATURE_SSH, dss.record).info.keyAlgo, QUIL_ALGO_DSA);

  // The writer must refuse these pairs instead of writing a name that stands for another hash or
  // key type. Even SHA-2 with RSA is accepted only at the 32-byte size used above.
  const struct {
    int32_t hashAlgo, hashSize, sigAlgo;
  } refused[] = {{QUIL_ALGO_SHA2, 64, QUIL_ALGO_RSA},
                 {QUIL_ALGO_SHA2, 48, QUIL_ALGO_RSA},
                 {QUIL_ALGO_SHA2, 32, QUIL_ALGO_DSA},
                 {QUIL_ALGO_SHA1, 20, QUIL_ALGO_ECDSA}};
  for (const auto& r : refused) {
    EXPECT_EQ(writeType(qv::SIGNATURE_SSH, QUIL_UNUSED, r.hashAlgo, r.hashSize, r.sigAlgo, sig)
                  .status,
              QUIL_ERROR_NOTAVAIL);
  }

  // Frames any name and blob with correct lengths, so a refusal below comes from the name or the
  // blob size. The 8 is the two inner length fields; for ssh-rsa with 256 bytes the outer length
  // is 8 + 7 + 256 = 271.
  const auto record = [](const std::string& name, const Bytes& blob) {
    return concat({u32(8 + name.size() + blob.size()), u32(name.size()), text(name),
                   u32(blob.size()), blob});
  };
  // The bare prefix "ecdsa-sha2-" shows that a curve name has to follow it. DSA blobs are held to
  // their exact size, so one byte over 40 is refused.
  const struct {
    const char* what;
    Bytes record;
    int32_t expected;
  } cases[] = {
      {"ssh-dss 41 bytes", record("ssh-dss", value(41)), QUIL_ERROR_BADDATA},
      {"ssh-rsa 125 bytes", record("ssh-rsa", value(125)), QUIL_ERROR_BADDATA},
      {"ssh-ed25519", record("ssh-ed25519", value(64)), QUIL_ERROR_BADDATA},
      {"ecdsa-sha2-nistp256", record("ecdsa-sha2-nistp256", value(72)), 0},
      {"ecdsa-sha2-", record("ecdsa-sha2-", value(72)), QUIL_ERROR_BADDATA},
      {"ssh-rsa", record("ssh-rsa", value(256)), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(readType(qv::SIGNATURE_SSH, c.record).status, c.expected);
  }
}

// SSL and raw: length-prefixed and BIT STRING values.
TEST(SigRecordSimple, SslAndRaw) {
  const Bytes sig = value(128);
  const WriteResult ssl =
      writeType(qv::SIGNATURE_SSL, QUIL_UNUSED, QUIL_ALGO_MD5, 16, QUIL_ALGO_RSA, sig);
  ASSERT_EQ(ssl.status, 0);
  // This format carries no algorithm identifiers, only a two-byte length before the value, hence
  // the dataStart of 2 below.
  EXPECT_EQ(ssl.record, concat({u16(128), sig}));
  ReadResult read = readType(qv::SIGNATURE_SSL, ssl.record);
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.info.dataStart, 2);
  EXPECT_EQ(readType(qv::SIGNATURE_SSL, concat({u16(60), value(60)})).status, QUIL_ERROR_BADDATA);

  const WriteResult raw =
      writeType(qv::SIGNATURE_RAW, QUIL_UNUSED, QUIL_ALGO_SHA2, 32, QUIL_ALGO_RSA, sig);
  ASSERT_EQ(raw.status, 0);
  // The content is 128 + 1 = 129 bytes because the unused-bits byte counts. That is over 127, so
  // DER needs the long form: the first 81 says that one length byte follows, the second is 129
  // itself.
  EXPECT_EQ(raw.record, concat({{0x03, 0x81, 0x81, 0x00}, sig}));
  read = readType(qv::SIGNATURE_RAW, raw.record);
  EXPECT_EQ(read.status, 0);
  // The position skips the unused-bits byte, and the length of 128 leaves it out.
  EXPECT_EQ(read.info.dataStart, 4);
  EXPECT_EQ(read.info.dataLength, 128);
  expectPrefixesRefused(qv::SIGNATURE_RAW, raw.record);
  // The framing is correct, 0x24 being 35 + 1, so it is the short value that is refused. The
  // writer below likewise refuses one of 39 bytes.
  EXPECT_NE(readType(qv::SIGNATURE_RAW, concat({{0x03, 0x24, 0x00}, value(35)})).status, 0);
  EXPECT_EQ(writeType(qv::SIGNATURE_RAW, QUIL_UNUSED, 0, 0, 0, value(39)).status,
            QUIL_ERROR_INTERNAL);
}

// A minimal DER walker for the fixtures: the element at `offset` and its children.
struct Tlv {
  // offset is where the tag stands in the whole buffer, header is the size of tag and length bytes
  // together, and length is the content alone.
  size_t offset, header, length;
  size_t end() const { return offset + header + length; }
};
// Expects a complete element with a one-byte tag and a definite length. For 30 82 01 0A the low
// bits of 82 give two length bytes, so length is 266 and header is 4.
Tlv tlvAt(const Bytes& der, size_t offset) {
  size_t length = der[offset + 1], header = 2;
  if (length & 0x80) {
    const size_t count = length & 0x7F;
    length = 0;
    for (size_t i = 0; i < count; i++) length = (length << 8) | der[offset + 2 + i];
    header += count;
  }
  return {offset, header, length};
}
// Each step begins where the element just added ends, so back() always has an element to refer to.
// The offsets stay relative to der and not to the parent, which lets the tests compare them with
// the reader's positions. An empty parent gives an empty list.
std::vector<Tlv> children(const Bytes& der, const Tlv& parent) {
  std::vector<Tlv> out;
  for (size_t at = parent.offset + parent.header; at < parent.end(); at = out.back().end()) {
    out.push_back(tlvAt(der, at));
  }
  return out;
}
// ContentInfo { OID, [0] { SignedData { ..., signerInfos SET { SignerInfo } } } }.
Bytes firstSignerInfo(const Bytes& der) {
  // Element 0 is the content type OID, and element 1 the [0] wrapper around SignedData.
  const Tlv content = children(der, tlvAt(der, 0))[1];
  const Tlv signedData = children(der, content)[0];
  // Taken from the end, because optional certificates and revocation lists may come before
  // signerInfos and shift its index.
  const Tlv signerInfos = children(der, signedData).back();
  const Tlv signerInfo = children(der, signerInfos)[0];
  return Bytes(der.begin() + static_cast<long>(signerInfo.offset),
               der.begin() + static_cast<long>(signerInfo.end()));
}
// Replaces the outer header so that extra lies inside the SEQUENCE; bytes merely appended would
// fall outside its length and not be part of the record. The 82 form takes a two-byte length,
// which suits these records because their 256-byte signatures alone put the content above 255
// bytes.
Bytes reframe(const Bytes& signerInfo, const Bytes& extra) {
  const Tlv outer = tlvAt(signerInfo, 0);
  Bytes content(signerInfo.begin() + static_cast<long>(outer.header), signerInfo.end());
  content.insert(content.end(), extra.begin(), extra.end());
  return concat({{0x30, 0x82}, u16(content.size()), content});
}

TEST(SigRecordCms, OpensslSignerInfos) {
  for (const char* file : {"sig_cms_attrs.der", "sig_cms_noattr.der"}) {
    SCOPED_TRACE(file);
    const bool withAttributes = std::strcmp(file, "sig_cms_attrs.der") == 0;
    const Bytes signerInfo = firstSignerInfo(dataFile(file));
    const ReadResult read = readType(qv::SIGNATURE_CMS, signerInfo);
    ASSERT_EQ(read.status, 0);
    // The reader must consume the whole SignerInfo and leave the stream directly after it.
    EXPECT_EQ(read.consumed, static_cast<int32_t>(signerInfo.size()));
    EXPECT_EQ(read.info.formatType, QUIL_FORMAT_CMS);
    EXPECT_EQ(read.info.objectType, QUIL_OBJECT_SIGNATURE);
    EXPECT_EQ(read.info.keyAlgo, QUIL_ALGO_RSA);
    EXPECT_EQ(read.info.hashAlgo, QUIL_ALGO_SHA2);
    // The two fixtures use different SHA-2 sizes, so a reader that assumed one size would fail on
    // the other.
    EXPECT_EQ(read.info.hashAlgoParam, withAttributes ? 32 : 48);
    // The iAndS is the third element, the signature the OCTET STRING ending the record.
    const std::vector<Tlv> fields = children(signerInfo, tlvAt(signerInfo, 0));
    // fields[0] is the version, and fields[1] the issuer and serial number. The reported range
    // includes the header of that element, not just its content.
    EXPECT_EQ(static_cast<size_t>(read.info.iAndSStart), fields[1].offset);
    EXPECT_EQ(static_cast<size_t>(read.info.iAndSLength), fields[1].header + fields[1].length);
    EXPECT_EQ(read.info.dataLength, 256);
    EXPECT_EQ(static_cast<size_t>(read.info.dataStart + read.info.dataLength), signerInfo.size());
    if (withAttributes) {
      // The range begins at the [0] tag itself, and its length covers tag, length bytes and
      // content.
      EXPECT_EQ(signerInfo[static_cast<size_t>(read.info.attributeStart)], 0xA0);
      EXPECT_EQ(static_cast<size_t>(read.info.attributeStart), fields[3].offset);
      EXPECT_EQ(static_cast<size_t>(read.info.attributeLength),
                fields[3].header + fields[3].length);
    } else {
      EXPECT_EQ(read.info.attributeLength, 0);
    }
    // Unsigned attributes after the value are noted; anything else after it is bad data.
    const Bytes unsignedAttrs = {0xA1, 0x0A, 0x30, 0x08, 0x06, 0x03, 0x2A, 0x03, 0x04,
                                 0x31, 0x01, 0x00};
    // These attributes take 12 bytes, so they must be found 12 bytes before the end of the new
    // record, header included.
    const Bytes withUnsigned = reframe(signerInfo, unsignedAttrs);
    const ReadResult unsignedRead = readType(qv::SIGNATURE_CMS, withUnsigned);
    ASSERT_EQ(unsignedRead.status, 0);
    EXPECT_EQ(static_cast<size_t>(unsignedRead.info.unauthAttributeStart),
              withUnsigned.size() - unsignedAttrs.size());
    EXPECT_EQ(unsignedRead.info.unauthAttributeLength, 12);
    // A lone zero byte stands where the A1 tag would be allowed.
    EXPECT_EQ(readType(qv::SIGNATURE_CMS, reframe(signerInfo, {0x00})).status,
              QUIL_ERROR_BADDATA);
    // Here the attributes are sound, but one byte is left after them within the SEQUENCE, so the
    // reader has to check that it ends exactly at the record's end.
    Bytes trailing = unsignedAttrs;
    trailing.push_back(0x00);
    EXPECT_EQ(readType(qv::SIGNATURE_CMS, reframe(signerInfo, trailing)).status,
              QUIL_ERROR_BADDATA);
    Bytes version3 = signerInfo;
    // The version is a one-byte INTEGER, 02 01 and then the value, so its value is two bytes past
    // its tag. Nothing else in the record changes.
    version3[fields[0].offset + 2] = 3;
    EXPECT_EQ(readType(qv::SIGNATURE_CMS, version3).status, QUIL_ERROR_BADDATA);
    expectPrefixesRefused(qv::SIGNATURE_CMS, signerInfo);
  }
}

// The own record and the X.509 tail, written with a real key.
using SigRecordKeyed = LibraryTest;

TEST_F(SigRecordKeyed, OwnRecordNamesTheHashSize) {
  const int key = rsaKey(2048, true);
  uint8_t keyID[20];
  qv::MessageData msg{keyID, 20};
  // The identifier is fetched from the key itself, so that the one the writer puts in the record
  // can be compared with it below.
  ASSERT_EQ(qv::krnlSendMessage(key, qv::internalMessage(qv::MSG_GET_ATTRIBUTE_STRING), &msg,
                                qv::QUIL_IATTR_KEYID),
            0);
  const Bytes sig = value(256);
  // The three SHA-2 OIDs differ only in their last byte, 01, 02 or 03, which is what records the
  // size.
  const struct {
    int32_t hashAlgo, hashSize;
    const char* oid;  // the digest AlgorithmIdentifier's OID content
  } rows[] = {{QUIL_ALGO_SHA1, 20, "2b0e03021a"},
              {QUIL_ALGO_SHA2, 32, "608648016503040201"},
              {QUIL_ALGO_SHA2, 48, "608648016503040202"},
              {QUIL_ALGO_SHA2, 64, "608648016503040203"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.hashSize);
    const WriteResult written =
        writeType(qv::SIGNATURE_QUILVANE, key, row.hashAlgo, row.hashSize, QUIL_ALGO_RSA, sig);
    ASSERT_EQ(written.status, 0);
    EXPECT_NE(toHex(written.record).find(row.oid), std::string::npos);
    const ReadResult read = readType(qv::SIGNATURE_QUILVANE, written.record);
    ASSERT_EQ(read.status, 0);
    EXPECT_EQ(read.consumed, static_cast<int32_t>(written.record.size()));
    EXPECT_EQ(read.info.formatType, QUIL_FORMAT_QUILVANE);
    EXPECT_EQ(read.info.hashAlgo, row.hashAlgo);
    if (row.hashAlgo == QUIL_ALGO_SHA2) {
      EXPECT_EQ(read.info.hashAlgoParam, row.hashSize);
    }
    EXPECT_EQ(read.info.keyAlgo, QUIL_ALGO_RSA);
    EXPECT_EQ(Bytes(read.info.keyID, read.info.keyID + read.info.keyIDlength),
              Bytes(keyID, keyID + 20));
    EXPECT_EQ(read.info.dataLength, 256);
    // The signature value closes the record, unchanged.
    EXPECT_EQ(Bytes(written.record.end() - 256, written.record.end()), sig);
    if (row.hashSize == 32) expectPrefixesRefused(qv::SIGNATURE_QUILVANE, written.record);
  }
  // A 28-byte SHA-2 is refused instead of being written under the OID of another size.
  EXPECT_EQ(writeType(qv::SIGNATURE_QUILVANE, key, QUIL_ALGO_SHA2, 28, QUIL_ALGO_RSA, sig).status,
            QUIL_ERROR_NOTAVAIL);

  // Hand-made faults: version, a 7-byte key identifier, a byte after the value.
  const Bytes rsaAlgoID = fromHex("300d06092a864886f70d0101010500");
  const Bytes sha256ID = fromHex("300d06096086480165030402010500");
  // Builds the record by hand with one length byte after 81, so the content must stay between 128
  // and 255 bytes. With a 20-byte identifier it is 3 + 22 + 15 + 15 + 3 + 128 = 186, and 188 with
  // the two extra bytes.
  const auto own = [&](int version, size_t keyIDsize, const Bytes& extra) {
    const Bytes content = concat({{0x02, 0x01, static_cast<uint8_t>(version)},
                                  {0x80, static_cast<uint8_t>(keyIDsize)}, value(keyIDsize),
                                  sha256ID, rsaAlgoID, {0x04, 0x81, 0x80}, value(128), extra});
    return concat({{0x30, 0x81, static_cast<uint8_t>(content.size())}, content});
  };
  // The sound form is read first, which shows that the failures after it come from the one part
  // that was changed.
  EXPECT_EQ(readType(qv::SIGNATURE_QUILVANE, own(3, 20, {})).status, 0);
  EXPECT_EQ(readType(qv::SIGNATURE_QUILVANE, own(2, 20, {})).status, QUIL_ERROR_BADDATA);
  EXPECT_EQ(readType(qv::SIGNATURE_QUILVANE, own(3, 7, {})).status, QUIL_ERROR_BADDATA);
  EXPECT_EQ(readType(qv::SIGNATURE_QUILVANE, own(3, 20, {0x05, 0x00})).status,
            QUIL_ERROR_BADDATA);
}

TEST_F(SigRecordKeyed, X509Tail) {
  const int key = rsaKey(2048, true);
  const Bytes sig = value(256);
  // One OID names both RSA and the hash; its last byte, 0b, 0c or 0d, gives the size that the
  // reader must report.
  const struct {
    int32_t hashSize;
    const char* algoID;
  } rows[] = {{32, "300d06092a864886f70d01010b0500"},
              {48, "300d06092a864886f70d01010c0500"},
              {64, "300d06092a864886f70d01010d0500"}};
  for (const auto& row : rows) {
    const WriteResult written =
        writeType(qv::SIGNATURE_X509, key, QUIL_ALGO_SHA2, row.hashSize, QUIL_ALGO_RSA, sig);
    ASSERT_EQ(written.status, 0);
    // The length 0101 is 257: the 256-byte signature and the unused-bits byte 00 before it.
    EXPECT_EQ(toHex(written.record), std::string(row.algoID) + "03820101" + "00" + toHex(sig));
    const ReadResult read = readType(qv::SIGNATURE_X509, written.record);
    ASSERT_EQ(read.status, 0);
    EXPECT_EQ(read.info.keyAlgo, QUIL_ALGO_RSA);
    EXPECT_EQ(read.info.hashAlgo, QUIL_ALGO_SHA2);
    EXPECT_EQ(read.info.hashAlgoParam, row.hashSize);
    // 15 bytes of algorithm identifier, then the four header bytes of the BIT STRING and its
    // unused-bits byte.
    EXPECT_EQ(read.info.dataStart, 15 + 5);
  }
}

// ---- OpenPGP ----------------------------------------------------------------------------------

constexpr const char* kGpgKeyID = "dbd53ba1da23065f";

// The packet at `offset` of an OpenPGP message (new or old format header).
Bytes pgpPacketAt(const Bytes& data, size_t offset) {
  const uint8_t ctb = data[offset];
  size_t header = 0, length = 0;
  if ((ctb & 0xC0) == 0xC0) {
    // Takes a new-format length as a single byte, so such a packet must have a body shorter than
    // 192 bytes.
    length = data[offset + 1];
    header = 2;
  } else {
    // In the old format the low two bits choose 1, 2 or 4 length bytes. For a tag byte of 0x89
    // they are 1, which gives two length bytes and a header of 3.
    const size_t count = size_t{1} << (ctb & 3);
    for (size_t i = 0; i < count; i++) length = (length << 8) | data[offset + 1 + i];
    header = 1 + count;
  }
  return Bytes(data.begin() + static_cast<long>(offset),
               data.begin() + static_cast<long>(offset + header + length));
}

TEST(SigRecordPgp, GpgPackets) {
  const Bytes detached = dataFile("sig_gpg_detached.sig");
  ReadResult read = readType(qv::SIGNATURE_PGP, detached);
  ASSERT_EQ(read.status, 0);
  EXPECT_EQ(read.consumed, static_cast<int32_t>(detached.size()));
  EXPECT_EQ(read.info.formatType, QUIL_FORMAT_PGP);
  EXPECT_EQ(read.info.objectType, QUIL_OBJECT_SIGNATURE);
  EXPECT_EQ(read.info.version, 4);
  EXPECT_EQ(read.info.keyAlgo, QUIL_ALGO_RSA);
  EXPECT_EQ(read.info.hashAlgo, QUIL_ALGO_SHA2);  // gpg: digest algo 8
  EXPECT_EQ(read.info.hashAlgoParam, 32);
  EXPECT_EQ(toHex(Bytes(read.info.keyID, read.info.keyID + read.info.keyIDlength)), kGpgKeyID);
  EXPECT_EQ(read.info.attributeStart, 3);  // the version byte after the 3-byte header
  EXPECT_EQ(read.info.dataLength, 256);
  // The value runs to the last byte of the packet.
  EXPECT_EQ(static_cast<size_t>(read.info.dataStart + read.info.dataLength), detached.size());
  expectPrefixesRefused(qv::SIGNATURE_PGP, detached);

  // gpg --sign: one-pass packet, literal data, signature packet (gpg: digest algo 10).
  const Bytes message = dataFile("sig_gpg_signed.gpg");
  const Bytes onePass = pgpPacketAt(message, 0);
  read = readRecord(qv::readPgpOnepassSigPacket, onePass);
  ASSERT_EQ(read.status, 0);
  EXPECT_EQ(read.info.hashAlgo, QUIL_ALGO_SHA2);
  EXPECT_EQ(read.info.hashAlgoParam, 64);
  EXPECT_EQ(read.info.keyAlgo, QUIL_ALGO_RSA);
  EXPECT_EQ(toHex(Bytes(read.info.keyID, read.info.keyID + 8)), kGpgKeyID);
  // The literal packet is cut out only for its size, which gives the start of the signature packet
  // after it.
  const Bytes literal = pgpPacketAt(message, onePass.size());
  const Bytes signature = pgpPacketAt(message, onePass.size() + literal.size());
  read = readType(qv::SIGNATURE_PGP, signature);
  ASSERT_EQ(read.status, 0);
  EXPECT_EQ(read.info.hashAlgoParam, 64);
  EXPECT_EQ(toHex(Bytes(read.info.keyID, read.info.keyID + 8)), kGpgKeyID);
  Bytes notLast = onePass;
  // The last byte of a one-pass packet is a flag, and zero means that another one-pass packet
  // follows. The reader accepts only a packet that is the last.
  notLast.back() = 0;
  EXPECT_EQ(readRecord(qv::readPgpOnepassSigPacket, notLast).status, QUIL_ERROR_BADDATA);
}

// Hand-made version 4 packets: RSA with SHA-256, chosen subpackets in each area.
Bytes subpacket(uint8_t type, const Bytes& body) {
  // The length byte counts the type as well as the body: the 8-byte issuer starts 09 10. As a
  // one-byte length it has to stay below 192.
  return concat({{static_cast<uint8_t>(body.size() + 1), type}, body});
}
// The creation time and the issuer are the two subpackets that a packet must have to be read, so
// most cases below start from them.
const Bytes kCreated = subpacket(2, u32(1798261092));
const Bytes kIssuer = subpacket(16, fromHex(kGpgKeyID));
// The top bit of the type marks a subpacket as critical: 20 is 0x14, and with 0x80 added it is
// 0x94. The body is four flag bytes, the two lengths, then the name and the data.
Bytes notation(bool critical, const std::string& name, const Bytes& data) {
  return subpacket(critical ? 0x94 : 20,
                   concat({{0x80, 0, 0, 0}, u16(name.size()), u16(data.size()), text(name), data}));
}
// The value starts with 0x81, whose top bit is set, so its bit count is the full 256 * 8 = 2048.
// FF in the header announces a four-byte length, which works for every size the cases need. AB CD
// stands in the place of the leading hash bytes.
Bytes pgpSignature(const Bytes& hashed, const Bytes& unhashed) {
  const Bytes body = concat({{4, 0x00, 1, 8}, u16(hashed.size()), hashed, u16(unhashed.size()),
                             unhashed, {0xAB, 0xCD}, u16(2048), value(256, 0x81)});
  return concat({{0xC2, 0xFF}, u32(body.size()), body});
}
Bytes repeat(const Bytes& part, int count) {
  Bytes out;
  for (int i = 0; i < count; i++) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(SigRecordPgp, SubpacketAreas) {
  const Bytes filler = subpacket(101, {0x01});  // non-critical, unknown: skipped
  const Bytes iAndS = value(40, 0x30);
  // The creation time counts only in the hashed area, while the issuer may be in either. The limit
  // lies between 29 and 30 subpackets: 2 + 27 fillers read, 2 + 28 do not. E4 and 83 are types 100
  // and 3 with the critical bit, which must not be skipped when they cannot be honoured. The last
  // case announces 9 bytes with only one left in the area.
  const struct {
    const char* what;
    Bytes packet;
    int32_t expected;
  } cases[] = {
      {"creation and issuer hashed", pgpSignature(concat({kCreated, kIssuer}), {}), 0},
      {"issuer unhashed", pgpSignature(kCreated, kIssuer), 0},
      {"no creation time", pgpSignature(kIssuer, {}), QUIL_ERROR_INVALID},
      {"creation time unhashed only", pgpSignature({}, concat({kCreated, kIssuer})),
       QUIL_ERROR_INVALID},
      {"no issuer", pgpSignature(kCreated, {}), QUIL_ERROR_INVALID},
      {"29 subpackets", pgpSignature(concat({kCreated, kIssuer, repeat(filler, 27)}), {}), 0},
      {"30 subpackets", pgpSignature(concat({kCreated, kIssuer, repeat(filler, 28)}), {}),
       QUIL_ERROR_BADDATA},
      {"30 unhashed", pgpSignature(kCreated, concat({kIssuer, repeat(filler, 29)})),
       QUIL_ERROR_BADDATA},
      {"critical type 100", pgpSignature(concat({kCreated, kIssuer, subpacket(0xE4, {1})}), {}),
       QUIL_ERROR_NOTAVAIL},
      {"critical expiry", pgpSignature(concat({kCreated, kIssuer, subpacket(0x83, u32(60))}), {}),
       QUIL_ERROR_NOTAVAIL},
      {"critical expiry unhashed", pgpSignature(kCreated, concat({kIssuer, subpacket(0x83, u32(60))})),
       QUIL_ERROR_NOTAVAIL},
      {"critical unknown notation",
       pgpSignature(concat({kCreated, kIssuer, notation(true, "x@example.org", {1})}), {}),
       QUIL_ERROR_NOTAVAIL},
      {"non-critical notation",
       pgpSignature(concat({kCreated, kIssuer, notation(false, "x@example.org", {1})}), {}), 0},
      {"critical issuerAndSerialNumber",
       pgpSignature(concat({kCreated, kIssuer, notation(true, "issuerAndSerialNumber", iAndS)}),
                    {}),
       0},
      {"issuer of 7 bytes", pgpSignature(concat({kCreated, subpacket(16, value(7))}), {}),
       QUIL_ERROR_BADDATA},
      {"zero-length subpacket", pgpSignature(concat({kCreated, kIssuer, Bytes{0x00}}), {}),
       QUIL_ERROR_BADDATA},
      {"subpacket past the area", pgpSignature(concat({kCreated, kIssuer, Bytes{0x09, 101}}), {}),
       QUIL_ERROR_BADDATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ReadResult read = readType(qv::SIGNATURE_PGP, c.packet);
    EXPECT_EQ(read.status, c.expected);
    // Packets that are accepted must still yield the key identifier and the value, whatever other
    // subpackets surround them.
    if (c.expected == 0) {
      EXPECT_EQ(toHex(Bytes(read.info.keyID, read.info.keyID + 8)), kGpgKeyID);
      EXPECT_EQ(read.info.dataLength, 256);
    }
  }
  // The issuerAndSerialNumber value is located from the packet's first byte.
  const Bytes packet =
      pgpSignature(concat({kCreated, kIssuer, notation(false, "issuerAndSerialNumber", iAndS)}), {});
  const ReadResult read = readType(qv::SIGNATURE_PGP, packet);
  ASSERT_EQ(read.status, 0);
  // The start should be 59: 6 bytes of packet header, 4 fixed bytes, 2 for the area length, 6 and
  // 10 for the first two subpackets, then 2 + 4 + 4 + 21 for the notation up to its data.
  EXPECT_EQ(read.info.iAndSLength, 40);
  EXPECT_EQ(Bytes(packet.begin() + read.info.iAndSStart,
                  packet.begin() + read.info.iAndSStart + 40),
            iAndS);
}

TEST(SigRecordPgp, Writer) {
  const Bytes rsa = value(256, 0x81);
  const WriteResult written =
      writeType(qv::SIGNATURE_PGP, QUIL_UNUSED, QUIL_ALGO_SHA2, 32, QUIL_ALGO_RSA, rsa);
  ASSERT_EQ(written.status, 0);
  // The writer adds only the bit count before an RSA value; the packet header and the subpackets
  // are not its work.
  EXPECT_EQ(written.record, concat({u16(2048), rsa}));
  // A DSA value is handed over already as two numbers, each with its bit count, 44 bytes in all,
  // and must come out unchanged.
  const Bytes dlp = concat({u16(160), value(20), u16(160), value(20, 0x90)});
  const WriteResult dsa =
      writeType(qv::SIGNATURE_PGP, QUIL_UNUSED, QUIL_ALGO_SHA1, 20, QUIL_ALGO_DSA, dlp);
  ASSERT_EQ(dsa.status, 0);
  EXPECT_EQ(dsa.record, dlp);
  // An algorithm that cannot sign is refused as an internal error.
  EXPECT_EQ(writeType(qv::SIGNATURE_PGP, QUIL_UNUSED, QUIL_ALGO_SHA1, 20, QUIL_ALGO_AES, dlp)
                .status,
            QUIL_ERROR_INTERNAL);
}

}  // namespace
}  // namespace signtest

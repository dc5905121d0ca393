// The object queries: each record kind identified by tag and version or packet tag, its reader
// run to the record's exact end, the stream back at the start, and the kinds that name nothing.
#include "mechanisms/keyex_records.h"
#include "mechanisms/query_object.h"
#include "pkcs1_wrap_support.h"
#include "streams/stream.h"

namespace qv::mechtest {
namespace {

using Query = int32_t (*)(Stream*, QueryInfo*);

// The return to the start is checked only on success; the position after a failed query is left
// unjudged.
int32_t runQuery(Query query, const Bytes& data, QueryInfo* info) {
  Stream stream;
  sMemConnect(&stream, data.data(), static_cast<int32_t>(data.size()));
  const int32_t status = query(&stream, info);
  if (status == QUIL_OK) {
    EXPECT_EQ(stell(&stream), 0);
  }
  (void)sMemDisconnect(&stream);
  return status;
}

// Content of 128 to 255 bytes gets 0x81 before its length byte; there is no longer form, so
// content must stay under 256 bytes. 65 bytes give the length 0x41.
Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out = {tag};
  if (content.size() >= 128) {
    out.push_back(0x81);
  }
  out.push_back(static_cast<uint8_t>(content.size()));
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

TEST(QueryObject, AsnKindsByTagAndVersion) {
  // [3] PWRI with a directly loaded KEK: no [0], AES-128 CBC, 32 wrapped bytes.
  const Bytes padded = fromHex("a353020100302c060b2a864886f70d0109100309301d0609608648016503040102"
                         "04100102030405060708090a0b0c0d0e0f100420" + std::string(64, 'a'));
  QueryInfo info;
  ASSERT_EQ(runQuery(queryAsn1Object, padded, &info), QUIL_OK);
  EXPECT_EQ(info.objectType, QUIL_OBJECT_ENCRYPTED_KEY);
  EXPECT_EQ(info.formatType, QUIL_FORMAT_QUILVANE);
  EXPECT_EQ(info.objectSize, static_cast<int32_t>(padded.size()));
  EXPECT_EQ(info.keyAlgo, QUIL_ALGO_AES);
  EXPECT_EQ(info.dataLength, 32);

  // A KeyAgreeRecipientInfo [1] is passed over whole as kind 0.
  Bytes kariContent = fromHex("020103");
  const Bytes inner = tlv(0x04, Bytes(65, 0x05));
  kariContent.insert(kariContent.end(), inner.begin(), inner.end());
  const Bytes kariShaped = tlv(0xA1, kariContent);
  ASSERT_EQ(runQuery(queryAsn1Object, kariShaped, &info), QUIL_OK);
  EXPECT_EQ(info.objectType, QUIL_OBJECT_NONE);
  // 2 header bytes, 3 for the version, then 2 + 65 for the OCTET STRING make 72.
  EXPECT_EQ(info.objectSize, 72);

  struct Case {
    const char* name;
    Bytes data;
    int32_t expected;
  };
  // Both variants keep the lengths of the accepted record and change only the outer tag, or that
  // and the version value at index 4, so a broken length can't cause the refusal.
  Bytes kekri = kariShaped;
  kekri[0] = 0xA2;
  Bytes version5 = kariShaped;
  version5[0] = 0x30;
  version5[4] = 0x05;
  Bytes trailing = padded;
  trailing.push_back(0x00);
  const Case cases[] = {
      {"KEKRecipientInfo [2]", kekri, QUIL_ERROR_BADDATA},
      {"SEQUENCE version 5", version5, QUIL_ERROR_BADDATA},
      {"63 bytes", Bytes(padded.begin(), padded.begin() + 63), QUIL_ERROR_UNDERFLOW},
      {"cut short", Bytes(padded.begin(), padded.end() - 1), QUIL_ERROR_UNDERFLOW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runQuery(queryAsn1Object, c.data, &info), c.expected);
    EXPECT_EQ(info.objectType, 0);
  }
  // Data after the record is left alone: the query covers one record.
  ASSERT_EQ(runQuery(queryAsn1Object, trailing, &info), QUIL_OK);
  EXPECT_EQ(info.objectSize, static_cast<int32_t>(padded.size()));
}

TEST(QueryObject, PgpKindsByPacketTag) {
  // 13 bytes, the 0x0d of the header: version, cipher, S2K type and hash, 8 bytes of salt, and the
  // coded count 0x60.
  const std::string body = "04070302a1b2c3d4e5f6071860";
  Bytes skesk = fromHex("c30d" + body);
  QueryInfo info;
  ASSERT_EQ(runQuery(queryPgpObject, skesk, &info), QUIL_OK);
  EXPECT_EQ(info.objectType, QUIL_OBJECT_ENCRYPTED_KEY);
  EXPECT_EQ(info.formatType, QUIL_FORMAT_PGP);
  EXPECT_EQ(info.objectSize, 15);
  EXPECT_EQ(info.version, 4);
  // OpenPGP reads the coded count 0x60 as 16 << 12 = 65536 bytes; the value expected here is that
  // divided by 64.
  EXPECT_EQ(info.keySetupIterations, 1024);

  // 1 + 8 + 1 + 2 + 128 = 140 bytes, the 0x8c of the header. 0x0400 is the bit count of the number
  // after it, 1024 bits or 128 bytes, which starts at 2 + 12 = 14.
  const std::string pkeskBody = "03" + std::string(16, '1') + "01" + "0400" + std::string(256, 'c');
  Bytes pkesk = fromHex("c18c" + pkeskBody);
  ASSERT_EQ(runQuery(queryPgpObject, pkesk, &info), QUIL_OK);
  EXPECT_EQ(info.objectType, QUIL_OBJECT_PKCENCRYPTED_KEY);
  EXPECT_EQ(info.objectSize, 142);
  EXPECT_EQ(info.dataStart, 14);
  EXPECT_EQ(info.dataLength, 128);

  struct Case {
    const char* name;
    Bytes data;
    int32_t expected;
  };
  // The length bytes fit their cases: 0x8d covers the extra byte, so that packet is whole, while
  // 0x0e asks for 14 bytes where 13 are there.
  const Case cases[] = {
      {"PKESK with a trailing byte in its body", fromHex("c18d" + pkeskBody + "00"),
       QUIL_ERROR_BADDATA},
      {"packet tag 9", fromHex("c90d" + body), QUIL_ERROR_BADDATA},
      {"body beyond the data", fromHex("c30e" + body), QUIL_ERROR_UNDERFLOW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runQuery(queryPgpObject, c.data, &info), c.expected);
    // info still holds the PKESK's kind when the first case runs, so a zero here shows that the
    // failed query overwrote it.
    EXPECT_EQ(info.objectType, 0);
  }
}

}  // namespace
}  // namespace qv::mechtest

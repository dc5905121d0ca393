// The key-transport records: our KTRI v0/v2 and PKESK records as openssl and gpg parse them,
// read back to the same wrapped bytes, and malformed records refused.
#include "mechanisms/keyex_records.h"
#include "pgp_key_support.h"
#include "streams/stream.h"

namespace qv::mechtest {
namespace {

using Writer = WriteKeytransFunction;

// Runs the writer twice. The first pass goes to a null stream that stores nothing and yields the
// size through stell; the second fills a buffer of exactly that size. A writer whose two passes
// differ in length therefore can't go unnoticed: a longer second pass has no room. An empty iAndS
// is passed as a null pointer with length 0, which is how the tests ask for a record without
// issuer and serial.
Bytes writeRecord(Writer write, int32_t pkc, const Bytes& wrapped, const Bytes& iAndS) {
  Stream sizing;
  sMemNullOpen(&sizing);
  const void* rid = iAndS.empty() ? nullptr : iAndS.data();
  EXPECT_EQ(write(&sizing, pkc, wrapped.data(), static_cast<int32_t>(wrapped.size()), rid,
                  static_cast<int32_t>(iAndS.size())),
            QUIL_OK);
  Bytes out(static_cast<size_t>(stell(&sizing)));
  (void)sMemClose(&sizing);
  Stream stream;
  sMemOpen(&stream, out.data(), static_cast<int32_t>(out.size()));
  EXPECT_EQ(write(&stream, pkc, wrapped.data(), static_cast<int32_t>(wrapped.size()), rid,
                  static_cast<int32_t>(iAndS.size())),
            QUIL_OK);
  (void)sMemDisconnect(&stream);
  return out;
}
// Reads a record held in memory and returns the reader's own status, so callers can test refusals
// as well as successes. The position is taken before the stream is disconnected; on success it
// shows whether the reader stopped exactly at the end of the record.
int32_t readRecord(ReadKeyexFunction read, const Bytes& record, QueryInfo* query,
                   int32_t* consumed = nullptr) {
  Stream stream;
  sMemConnect(&stream, record.data(), static_cast<int32_t>(record.size()));
  const int32_t status = read(&stream, query);
  if (consumed != nullptr) *consumed = stell(&stream);
  (void)sMemDisconnect(&stream);
  return status;
}

// Gives the tests a real RSA-wrapped AES session key to frame, so that the bytes they compare are
// genuine PKCS #1 output and not a pattern.
class Keytrans : public Pkcs1Library {
 protected:
  void SetUp() override {
    Pkcs1Library::SetUp();
    rsa_ = rsaContext(2048);
    const int32_t session = secretContext(QUIL_ALGO_AES, QUIL_MODE_CBC, Bytes(16, 0x61));
    // A 2048-bit modulus gives 256 bytes of ciphertext. The buffer is sized for that first and
    // then cut to the length the export reports.
    wrapped_.assign(256, 0);
    MechanismWrapInfo info = wrapInfo(wrapped_.data(), 256, nullptr, 0, session, rsa_);
    ASSERT_EQ(exportVia(&info, MECHANISM_ENC_PKCS1), QUIL_OK);
    wrapped_.resize(static_cast<size_t>(info.wrappedDataLength));
  }
  int32_t rsa_ = -1;
  Bytes wrapped_;
};

TEST_F(Keytrans, CmsRecordsParseAndReadBack) {
  // issuerAndSerialNumber { Name (empty), serial 5 }
  const Bytes iAndS = fromHex("30053000020105");
  const Bytes v0 = writeRecord(writeCmsKeytrans, rsa_, wrapped_, iAndS);
  const Bytes v2 = writeRecord(writeQuilvaneKeytrans, rsa_, wrapped_, {});
  // Both records must be well-formed DER to an independent parser before our own readers are
  // tried; otherwise a writer and reader sharing the same mistake would agree with each other.
  for (const Bytes* record : {&v0, &v2}) {
    const std::string path = rsatest::tempPath("ktri.der");
    rsatest::writeFile(path, *record);
    int status = -1;
    const std::string parsed = rsatest::run("openssl asn1parse -inform DER -in " + path, &status);
    std::remove(path.c_str());
    EXPECT_EQ(status, 0) << parsed;
    EXPECT_NE(parsed.find("rsaEncryption"), std::string::npos) << parsed;
  }
  QueryInfo query;
  int32_t consumed = 0;
  ASSERT_EQ(readRecord(readCmsKeytrans, v0, &query, &consumed), QUIL_OK);
  EXPECT_EQ(consumed, static_cast<int32_t>(v0.size()));
  EXPECT_EQ(query.keyAlgo, QUIL_ALGO_RSA);
  // The offsets in QueryInfo count from the start of the record, so they index v0 directly. The
  // wrapped key is the last element, which is why the data comparison below runs from dataStart to
  // the end.
  EXPECT_EQ(Bytes(v0.begin() + query.iAndSStart, v0.begin() + query.iAndSStart + query.iAndSLength),
            iAndS);
  EXPECT_EQ(Bytes(v0.begin() + query.dataStart, v0.end()), wrapped_);

  ASSERT_EQ(readRecord(readQuilvaneKeytrans, v2, &query, &consumed), QUIL_OK);
  EXPECT_EQ(consumed, static_cast<int32_t>(v2.size()));
  // Without a certificate the identifier is the 20-byte key ID.
  uint8_t keyID[32];
  MessageData msgData;
  setMessageData(&msgData, keyID, sizeof(keyID));
  ASSERT_EQ(krnlSendMessage(rsa_, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                            QUIL_IATTR_KEYID),
            QUIL_OK);
  // An ASSERT, because the next line reads 20 bytes of the identifier and means nothing if the
  // length differs.
  ASSERT_EQ(query.keyIDlength, 20);
  EXPECT_EQ(toHex(query.keyID, 20), toHex(keyID, 20));
  EXPECT_EQ(Bytes(v2.begin() + query.dataStart, v2.end()), wrapped_);

  // Each version read as the other, a trailing byte inside the SEQUENCE, and every prefix.
  EXPECT_EQ(readRecord(readCmsKeytrans, v2, &query), QUIL_ERROR_BADDATA);
  EXPECT_EQ(readRecord(readQuilvaneKeytrans, v0, &query), QUIL_ERROR_BADDATA);
  Bytes trailing = v2;
  trailing.push_back(0x00);
  // Raising the length together with the added byte keeps the outer SEQUENCE consistent with the
  // buffer, so the refusal has to come from noticing content left over after the last field.
  // Changing the low length byte alone is enough as long as it isn't 0xFF, where a carry would be
  // needed.
  trailing[3] = static_cast<uint8_t>(trailing[3] + 1);  // 30 82 LL LL: one byte more inside
  EXPECT_LT(readRecord(readQuilvaneKeytrans, trailing, &query), 0);
  // Samples the prefixes of 0, 7, 14 and so on bytes, stopping short of the full record. The error
  // code depends on which field the cut falls in, so a negative status is enough.
  for (size_t length = 0; length < v2.size(); length += 7) {
    EXPECT_LT(readRecord(readQuilvaneKeytrans, Bytes(v2.begin(), v2.begin() + static_cast<long>(length)),
                         &query),
              0)
        << length;
  }
}

// The key ID our PKESK carries is the one gpg computes for the same key and creation time, and
// gpg lists the packet with it.
TEST_F(Keytrans, PgpPacketAsGpgListsIt) {
  GpgHome home;
  if (!home.usable()) GTEST_SKIP() << "gpg not available";
  const rsatest::Components key = rsatest::readKeyFile(rsaKeyPath(2048));
  const int32_t rsa = rsaContextCreatedAt(key, kPgpCreated2025, "pkesk recipient");
  // rsaContextCreatedAt leaves the handle to its caller, so it is handed to the fixture's list.
  created_.push_back(rsa);
  const std::string id = openPgpKeyID(rsa);
  // openPgpKeyID returns an empty string on failure, and searching a listing for an empty string
  // succeeds. The length of 16 hex digits must hold before the ID is used as a search key.
  ASSERT_EQ(id.size(), 16u);
  const std::string keyListing =
      gpgListPackets(home, rsaPublicKeyPacket(key, kPgpCreated2025), "public.pgp");
  EXPECT_NE(keyListing.find("created " + std::to_string(kPgpCreated2025)), std::string::npos)
      << keyListing;
  EXPECT_EQ(fieldAfter(keyListing, "keyid: "), id) << keyListing;

  const Bytes packet = writeRecord(writePgpKeytrans, rsa, wrapped_, {});
  const std::string listing = gpgListPackets(home, packet, "pkesk.pgp");
  EXPECT_NE(listing.find("pubkey enc packet: version 3, algo 1, keyid " + id), std::string::npos)
      << listing;
  // gpg prints the MPI's bit count, which depends on the leading bits of this ciphertext. A first
  // byte of 0x5A has 7 significant bits, giving 7 + 255 * 8 = 2047 and not 2048, so the expected
  // number is computed from the value.
  const Bytes mpi = pgpMpi(toHex(wrapped_));
  EXPECT_NE(listing.find("data: [" + std::to_string((mpi[0] << 8) | mpi[1]) + " bits]"),
            std::string::npos)
      << listing;
  QueryInfo query;
  int32_t consumed = 0;
  ASSERT_EQ(readRecord(readPgpKeytrans, packet, &query, &consumed), QUIL_OK);
  EXPECT_EQ(consumed, static_cast<int32_t>(packet.size()));
  EXPECT_EQ(query.objectSize, static_cast<int32_t>(packet.size()));
  EXPECT_EQ(query.keyAlgo, QUIL_ALGO_RSA);
  std::string readID = toHex(query.keyID, 8);
  for (char& c : readID) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(readID, id);
  EXPECT_EQ(Bytes(packet.begin() + query.dataStart, packet.end()), wrapped_);
}

TEST(KeytransRules, PgpPacketsAreCheckedToTheByte) {
  // c1 LL 03 keyid(8) 01 MPI(1024 bits) — then the same with a byte more in the body.
  std::string mpi = "0400" + std::string(256, 'c');
  // Version, key ID, algorithm, bit count and value take 1 + 8 + 1 + 2 + 128 = 140 bytes. The
  // value starts with 0xCC, whose top bit is set, so 1024 is its true bit length.
  const std::string body = "03" + std::string(16, '1') + "01" + mpi;
  // Writes a new-format header with a one-byte length, a form that holds only for bodies under 192
  // bytes. The longest body here is 141.
  const auto packet = [](const std::string& content) {
    const Bytes bytes = fromHex(content);
    Bytes out(bytes.size() + 2);
    out[0] = 0xC1;
    out[1] = static_cast<uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), out.begin() + 2);
    return out;
  };
  struct Case {
    const char* name;
    Bytes record;
    int32_t expected;
  };
  // The bad cases depart from the sound packet in one respect. The 125-byte MPI states 0x03E8 =
  // 1000 bits and carries just that many, so it is refused for its size and not for a mismatch.
  // Algorithm 0x11 is 17, DSA: the packet is readable but its algorithm unsupported, hence a
  // different error.
  const Case cases[] = {
      {"sound", packet(body), QUIL_OK},
      {"version 2", packet("02" + body.substr(2)), QUIL_OK},
      {"version 4", packet("04" + body.substr(2)), QUIL_ERROR_BADDATA},
      {"body longer than its MPI", packet(body + "00"), QUIL_ERROR_BADDATA},
      {"MPI of 125 bytes", packet("03" + std::string(16, '1') + "0103e8" + std::string(250, 'c')),
       QUIL_ERROR_BADDATA},
      {"DSA", packet("03" + std::string(16, '1') + "11" + mpi), QUIL_ERROR_NOTAVAIL},
      {"tag 3", [&] { Bytes b = packet(body); b[0] = 0xC3; return b; }(), QUIL_ERROR_BADDATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryInfo query;
    EXPECT_EQ(readRecord(readPgpKeytrans, c.record, &query), c.expected);
  }
}

TEST(KeyexTables, EveryTypeHasItsFunctions) {
  for (const int32_t type : {KEYEX_CMS, KEYEX_QUILVANE, KEYEX_PGP}) {
    EXPECT_NE(getReadKekFunction(type), nullptr);
    EXPECT_NE(getWriteKekFunction(type), nullptr);
    EXPECT_NE(getReadKeytransFunction(type), nullptr);
    EXPECT_NE(getWriteKeytransFunction(type), nullptr);
  }
  // A non-null pointer would also pass if two table entries were swapped, so these readers are
  // compared by identity.
  EXPECT_EQ(getReadKeytransFunction(KEYEX_CMS), readCmsKeytrans);
  EXPECT_EQ(getReadKeytransFunction(KEYEX_QUILVANE), readQuilvaneKeytrans);
  // An unknown type yields a null pointer, which a caller has to check before calling through it.
  for (const int32_t type : {0, 2, 5, -1}) {
    EXPECT_EQ(getReadKekFunction(type), nullptr);
    EXPECT_EQ(getWriteKeytransFunction(type), nullptr);
  }
}

}  // namespace
}  // namespace qv::mechtest

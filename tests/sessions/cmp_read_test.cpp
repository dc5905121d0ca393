// Reading PKIMessages on a client: the header walk's refusals with their failure bits, an error
// body read whatever was expected, generalInfo limits, and the session attributes' conflicts.
#include <algorithm>

#include "encodings/asn1.h"
#include "tests/sessions/cmp_message_support.h"
#include "tests/sessions/cmp_test_support.h"

namespace {

using checkspeer::Bytes;

// Encodes one DER element with the shortest length form. For example, 50 markers of 15 bytes are
// 750 bytes, 0x02EE, so the length is written 82 02 EE. Content must stay below 65536 bytes, as no
// longer form is produced.
Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out = {tag};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
// Joins encoded pieces without adding a tag. An empty piece adds nothing, which is how optional
// fields are left out.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The generalInfo test copies this value into info_ so that crafted messages get past the
// transaction ID check.
const Bytes kTransID(16, 0x42);
// Used for both sender and recipient: a directory name with no components, so it identifies
// nobody.
const Bytes kEmptyName = tlv(0xA4, {0x30, 0x00});
const Bytes kSha256WithRsa = tlv(0xA1, {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                                        0x01, 0x01, 0x0B, 0x05, 0x00});
// One generalInfo entry with an OID and no value, 15 bytes long. Its presence tells the reader
// that the peer runs this library.
const Bytes kMarker = {0x30, 0x0D, 0x06, 0x0B, 0x2B, 0x06, 0x01, 0x04, 0x01,
                       0x81, 0xFD, 0x59, 0x03, 0x01, 0x01};

// A signed ir-shaped message with an empty sender and `markers` generalInfo entries.
Bytes craftedMessage(int markers) {
  // All entries are the same marker, so the count is the only thing that varies. The body and the
  // signature bytes are placeholders, so the message is never expected to read successfully.
  Bytes entries;
  for (int i = 0; i < markers; i++) entries.insert(entries.end(), kMarker.begin(), kMarker.end());
  Bytes header = cat({{0x02, 0x01, 0x02}, kEmptyName, kEmptyName, kSha256WithRsa,
                      tlv(0xA4, tlv(0x04, kTransID))});
  // With no markers the generalInfo field is left out entirely, not written as an empty list.
  if (markers > 0) header = cat({header, tlv(0xA8, tlv(0x30, entries))});
  return tlv(0x30, cat({tlv(0x30, header), tlv(0xA0, {0x30, 0x03, 0x02, 0x01, 0x00}),
                        tlv(0xA0, {0x03, 0x02, 0x00, 0x00})}));
}

// Many tests read back a message that they just wrote: writing leaves it in the record's receive
// buffer, which is also where readPkiMessage looks.
class CmpRead : public cmptest::CmpMessageFixture {
 protected:
  // Copies without a bound, so the message must fit in the receive buffer.
  void load(const Bytes& message) {
    std::memcpy(record_->receiveBuffer, message.data(), message.size());
    record_->receiveBufEnd = static_cast<int32_t>(message.size());
  }
  std::string text() const {
    return std::string(record_->errorInfo.errorString,
                       static_cast<size_t>(record_->errorInfo.errorStringLength));
  }
  // The credentials go to the session as well as into info_, since a read works with both. As in
  // any MAC setup, the salt and count must exist before initMacInfo derives the key.
  void macIr() {
    setString(session_, QUIL_ATTR_SESS_USERNAME, "user0001");
    setString(session_, QUIL_ATTR_SESS_PASSWORD, "test1234");
    EXPECT_EQ(quilSetAttribute(session_, QUIL_ATTR_SESS_REQUESTTYPE, 1), 0);
    EXPECT_EQ(quilSetAttribute(session_, QUIL_ATTR_SESS_REQUEST, crmfRequest("cmp-ir", "Issued")), 0);
    ASSERT_EQ(qv::setCMPprotocolInfo(&info_, "user0001", 8, qv::CMPINIT_FLAG_MAX, false), 0);
    ASSERT_EQ(qv::initMacInfo(info_.macContext, "test1234", 8, info_.salt, info_.saltSize,
                              info_.iterations),
              0);
    info_.operation = qv::CTAG_PB_IR;
  }
};

TEST_F(CmpRead, AForeignTransactionIDIsRefused) {
  macIr();
  ASSERT_EQ(qv::writePkiMessage(record_, &info_, qv::CMPBODY_NORMAL), 0);
  // Changed after writing, so the message keeps the old ID and only our side of the comparison
  // differs.
  info_.transID[0] ^= 0xFF;
  EXPECT_EQ(qv::readPkiMessage(record_, &info_, qv::CTAG_PB_IR), QUIL_ERROR_SIGNATURE);
  EXPECT_EQ(text(), "Returned message transaction ID doesn't match our transaction ID");
  // Failure information is a bit mask: 0x2000 is bit 13.
  EXPECT_EQ(info_.pkiFailInfo, 0x2000);
}

TEST_F(CmpRead, ASignedIrIsRefused) {
  const std::string clientCert = issue("client", "cmp-client", "Test Client");
  EXPECT_EQ(quilSetAttribute(session_, QUIL_ATTR_SESS_REQUESTTYPE, 1), 0);
  EXPECT_EQ(quilSetAttribute(session_, QUIL_ATTR_SESS_REQUEST, crmfRequest("cmp-ir", "Issued")), 0);
  // A signing key in authContext makes the protection a signature. The write itself succeeds, so
  // the refusal tested here belongs to the reader.
  info_.authContext = signingKey("cmp-client", clientCert);
  info_.operation = qv::CTAG_PB_IR;
  ASSERT_EQ(qv::setCMPprotocolInfo(&info_, "01234567", 8,
                                   qv::CMPINIT_FLAG_USERID | qv::CMPINIT_FLAG_TRANSID, false),
            0);
  ASSERT_EQ(qv::writePkiMessage(record_, &info_, qv::CMPBODY_NORMAL), 0);
  EXPECT_EQ(qv::readPkiMessage(record_, &info_, qv::CTAG_PB_IR), QUIL_ERROR_SIGNATURE);
  EXPECT_EQ(text(), "Received signed ir, should be MAC'd");
  // 0x1000 is bit 12, a different bit from a transaction ID mismatch, although both return the
  // same status.
  EXPECT_EQ(info_.pkiFailInfo, 0x1000);
}

// An error answer where a cp was expected reports the error itself.
TEST_F(CmpRead, AnErrorBodyIsReadWhateverWasExpected) {
  macIr();
  // This status goes into the error body and comes back as the result of the read. In the text,
  // code 4 is the mask 1 << 2, hence bit 2.
  info_.status = QUIL_ERROR_PERMISSION;
  ASSERT_EQ(qv::writePkiMessage(record_, &info_, qv::CMPBODY_ERROR), 0);
  EXPECT_EQ(qv::readPkiMessage(record_, &info_, qv::CTAG_PB_CP), QUIL_ERROR_PERMISSION);
  EXPECT_EQ(text(),
            "Server returned error code 4 (bit 2): This transaction is not permitted or supported");
}

TEST_F(CmpRead, GeneralInfoLimitsAndTheSignerCheck) {
  // Without a matching transaction ID the read would be refused before reaching the checks tested
  // here.
  std::memcpy(info_.transID, kTransID.data(), kTransID.size());
  info_.transIDsize = 16;
  // One entry over the limit.
  load(craftedMessage(51));
  EXPECT_EQ(qv::readPkiMessage(record_, &info_, qv::CTAG_PB_IR), QUIL_ERROR_BADDATA);
  EXPECT_EQ(text(), "Invalid generalInfo information in PKI header");
  // Every entry was the marker, but a refused list must not mark the peer as this library.
  EXPECT_FALSE(sesstest::sessionRecord(session_)->flags.value & qv::SESSION_FLAG_PEERISSELF);

  // A signed message naming no signer: no certificate ID, an empty sender DN.
  load(craftedMessage(0));
  // Reset so that the bit checked below can only come from this read.
  info_.pkiFailInfo = 0;
  EXPECT_EQ(qv::readPkiMessage(record_, &info_, qv::CTAG_PB_IR), QUIL_ERROR_WRONGKEY);
  EXPECT_EQ(text(), "Missing certificate ID for signature authentication of PKI messages");
  EXPECT_EQ(info_.pkiFailInfo, 0x100000);

  // 50 entries pass; the marker among them says the peer is this library.
  load(craftedMessage(50));
  // The message still names no signer, so it must fail, but for some reason other than the
  // generalInfo limit.
  EXPECT_LT(qv::readPkiMessage(record_, &info_, qv::CTAG_PB_IR), 0);
  EXPECT_NE(text(), "Invalid generalInfo information in PKI header");
  // The finding is kept both in the session's flags and in the protocol info, so the two must
  // agree.
  EXPECT_TRUE(qv::hasSessionFlag(record_, qv::SESSION_FLAG_PEERISSELF));
  EXPECT_TRUE(info_.peerIsSelf);
}

// Truncations of an openssl message never read as success.
TEST_F(CmpRead, EveryPrefixOfAMessageIsRefused) {
  setString(session_, QUIL_ATTR_SESS_USERNAME, "user0001");
  setString(session_, QUIL_ATTR_SESS_PASSWORD, "test1234");
  const Bytes message = cmptest::readDataFile("ir_req.der");
  ASSERT_GT(message.size(), 100u);
  // Tries lengths 1, 8, 15 and so on, always short of the full message.
  for (size_t n = 1; n < message.size(); n += 7) {
    // Each prefix starts from a clean info, so values learned from the previous one can't
    // influence the result.
    qv::destroyCMPprotocolInfo(&info_);
    qv::initCMPprotocolInfo(&info_, false, false);
    load(Bytes(message.begin(), message.begin() + static_cast<long>(n)));
    EXPECT_LT(qv::readPkiMessage(record_, &info_, qv::CTAG_PB_IR), 0) << n;
  }
}

class CmpSessionAttributes : public cmptest::CmpFixture {
 protected:
  int locus(int session) {
    // If the query fails, the locus reads as 0.
    int value = 0;
    (void)quilGetAttribute(session, QUIL_ATTR_GEN_ERRORLOCUS, &value);
    return value;
  }
};

TEST_F(CmpSessionAttributes, ConflictsNameTheirLocus) {
  int value = 0;
  // This session stays without a request type, because it is used again below to add a key store
  // first.
  const int fresh = newSession();
  EXPECT_EQ(quilGetAttribute(fresh, QUIL_ATTR_SESS_REQUESTTYPE, &value), QUIL_ERROR_NOTFOUND);

  // cr, then a revocation request
  const int cr = newSession();
  ASSERT_EQ(quilSetAttribute(cr, QUIL_ATTR_SESS_REQUESTTYPE, 2), 0);
  int revocation = -1;
  ASSERT_EQ(quilCreateCert(&revocation, QUIL_UNUSED, QUIL_CERTTYPE_REVOCATION_REQUEST), 0);
  certs_.push_back(revocation);
  ASSERT_EQ(quilSetAttribute(revocation, QUIL_ATTR_CERT_CERTIFICATE, importCert(ca_)), 0);
  // The locus names the attribute already there that the new value conflicts with.
  EXPECT_EQ(quilSetAttribute(cr, QUIL_ATTR_SESS_REQUEST, revocation), QUIL_ERROR_INVALID);
  EXPECT_EQ(locus(cr), QUIL_ATTR_SESS_REQUESTTYPE);
  // The refused request must leave the earlier request type as it was.
  EXPECT_EQ(quilGetAttribute(cr, QUIL_ATTR_SESS_REQUESTTYPE, &value), 0);
  EXPECT_EQ(value, 2);

  // a revocation request, then ir
  const int rr = newSession();
  ASSERT_EQ(quilSetAttribute(rr, QUIL_ATTR_SESS_REQUEST, revocation), 0);
  // The same conflict in the opposite order, so the locus now names the request. Type 4 then
  // passes because it matches a revocation request.
  EXPECT_EQ(quilSetAttribute(rr, QUIL_ATTR_SESS_REQUESTTYPE, 1), QUIL_ERROR_INVALID);
  EXPECT_EQ(locus(rr), QUIL_ATTR_SESS_REQUEST);
  EXPECT_EQ(quilSetAttribute(rr, QUIL_ATTR_SESS_REQUESTTYPE, 4), 0);

  // a key store after the request type
  int keyset = -1;
  ASSERT_EQ(quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_FILE, path("keys.p15").c_str(),
                           QUIL_KEYOPT_CREATE),
            0);
  // cr still holds type 2 from above, which rules out a key store. The status says that something
  // is already set, not that the value is invalid.
  EXPECT_EQ(quilSetAttribute(cr, QUIL_ATTR_SESS_PRIVKEYSET, keyset), QUIL_ERROR_INITED);
  EXPECT_EQ(locus(cr), QUIL_ATTR_SESS_REQUESTTYPE);
  // ... and a request type after a key store
  EXPECT_EQ(quilSetAttribute(fresh, QUIL_ATTR_SESS_PRIVKEYSET, keyset), 0);
  EXPECT_EQ(quilSetAttribute(fresh, QUIL_ATTR_SESS_REQUESTTYPE, 1), QUIL_ERROR_INITED);
  EXPECT_EQ(locus(fresh), QUIL_ATTR_SESS_PRIVKEYSET);
  (void)quilKeysetClose(keyset);

  // the CA certificate must be a finished certificate
  const int ca = newSession();
  EXPECT_LT(quilSetAttribute(ca, QUIL_ATTR_SESS_CACERTIFICATE, revocation), 0);
  // Setting a proper certificate still works on the same session, so the refused attempt left
  // nothing behind.
  EXPECT_EQ(quilSetAttribute(ca, QUIL_ATTR_SESS_CACERTIFICATE, importCert(ca_)), 0);

  // a password longer than the MAC key derivation takes never reaches a message
  const std::string longPassword(65, 'p');
  EXPECT_EQ(quilSetAttributeString(ca, QUIL_ATTR_SESS_USERNAME, "user0001", 8), 0);
  EXPECT_LT(quilSetAttributeString(ca, QUIL_ATTR_SESS_PASSWORD, longPassword.data(), 65), 0);

  // a client without its request type can't start
  EXPECT_EQ(quilSetAttribute(ca, QUIL_ATTR_SESS_ACTIVE, 1), QUIL_ERROR_NOTINITED);
  EXPECT_EQ(locus(ca), QUIL_ATTR_SESS_REQUESTTYPE);
}

// A server reading the client's certConf for a certificate it issued: the hash is that of the
// certificate's signature hash, at its size (openssl dgst computes the expected values), and a
// CertStatus whose statusInfo isn't accepted refuses the certificate.
class CmpConfirmation : public cmptest::CmpFixture {
 protected:
  // Feeds the body's content straight to readCmpBody, with no header or protection around it, so
  // no MAC key or transaction ID is needed.
  int read(qv::SessionInfo* record, qv::CmpProtocolInfo* info, const Bytes& certStatus) {
    qv::Stream stream;
    qv::sMemConnect(&stream, certStatus.data(), static_cast<int32_t>(certStatus.size()));
    const int status = qv::readCmpBody(&stream, record, info, qv::CTAG_PB_CERTCONF,
                                       static_cast<int32_t>(certStatus.size()));
    (void)qv::sMemDisconnect(&stream);
    return status;
  }
  // Hashes the certificate's DER form with openssl, giving a value that doesn't depend on the
  // library under test.
  Bytes digest(const std::string& pem, const std::string& hash) {
    const std::string der = pem + ".der";
    pemToDer(pem);
    int status = -1;
    const std::string out = cmptest::run(
        std::string(cmptest::kOpenssl) + " dgst -" + hash + " -r " + der, &status);
    Bytes value;
    // With -r the output is the hex digest, a space and the file name, so parsing stops at the
    // first space.
    for (size_t i = 0; i + 1 < out.size() && out[i] != ' '; i += 2) {
      value.push_back(static_cast<uint8_t>(std::stoi(out.substr(i, 2), nullptr, 16)));
    }
    return value;
  }
};

TEST_F(CmpConfirmation, TheHashAndStatusDecideTheCertificate) {
  int server = -1;
  ASSERT_EQ(quilCreateSession(&server, QUIL_UNUSED, QUIL_SESSION_CMP_SERVER), 0);
  sessions_.push_back(server);
  qv::SessionInfo* record = messageRecord(server);
  ASSERT_NE(record, nullptr);
  const Bytes certReqId = {0x02, 0x01, 0x00};
  const Bytes accepted = tlv(0x30, {0x02, 0x01, 0x00});
  // Status 2 is rejection, followed by failure information as a BIT STRING.
  const Bytes rejection = tlv(0x30, cat({{0x02, 0x01, 0x02}, {0x03, 0x02, 0x00, 0x01}}));
  // status is what the read returns, and confirmed is what the client decided. The last row shows
  // why both are needed: a rejection is read without error but doesn't confirm the certificate.
  const struct {
    const char* what;
    const char* signedWith;  // the certificate's signature hash
    const char* hashedWith;  // the certHash sent
    bool flipHash;
    Bytes statusInfo;
    int status;
    bool confirmed;
  } cases[] = {
      {"SHA-256", "sha256", "sha256", false, {}, 0, true},
      {"SHA-384 at 48 bytes", "sha384", "sha384", false, {}, 0, true},
      {"SHA-384 certificate hashed with SHA-256", "sha384", "sha256", false, {}, QUIL_ERROR_NOTFOUND,
       false},
      {"a changed hash", "sha256", "sha256", true, {}, QUIL_ERROR_NOTFOUND, false},
      {"accepted status", "sha256", "sha256", false, accepted, 0, true},
      {"rejection status", "sha256", "sha256", false, rejection, 0, false},
  };
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The serial gives each case its own file name and therefore its own certificate.
    const std::string pem = issue("conf" + std::to_string(serial++), "cmp-ir", "Issued", c.signedWith);
    // The record needs its own reference to the certificate, because releaseCmpHandle gives one up
    // on the next pass.
    const int cert = importCert(pem);
    (void)qv::krnlSendNotifier(cert, qv::internalMessage(qv::MSG_INC_REFCOUNT));
    // Drops the previous case's certificate before the handle is overwritten, or its reference
    // would be lost.
    qv::releaseCmpHandle(&record->responseObject);
    record->responseObject = cert;
    Bytes hash = digest(pem, c.hashedWith);
    if (c.flipHash) hash[0] ^= 0x01;
    qv::CmpProtocolInfo info;
    qv::initCMPprotocolInfo(&info, false, true);
    // An empty statusInfo adds no bytes. The field is then absent, which counts as accepted.
    const Bytes certStatus = tlv(0x30, cat({tlv(0x04, hash), certReqId, c.statusInfo}));
    EXPECT_EQ(read(record, &info, certStatus), c.status)
        << std::string(record->errorInfo.errorString,
                       static_cast<size_t>(record->errorInfo.errorStringLength));
    if (c.status == 0) {
      // A status of 0 means confirmed and -1 means rejected. Checking both comparisons rules out
      // any third value.
      EXPECT_EQ(info.status == 0, c.confirmed);
      EXPECT_EQ(info.status == -1, !c.confirmed);
    } else {
      // 0x10 is bit 4, expected for a wrong hash algorithm as well as for a changed hash.
      EXPECT_EQ(info.pkiFailInfo, 0x10);
    }
    qv::destroyCMPprotocolInfo(&info);
  }
  // An empty certConf: nothing accepted.
  qv::CmpProtocolInfo info;
  qv::initCMPprotocolInfo(&info, false, true);
  // The last case's certificate is still in the record, so -1 here comes from the missing
  // CertStatus and not from a missing certificate.
  EXPECT_EQ(read(record, &info, {}), 0);
  EXPECT_EQ(info.status, -1);
  qv::destroyCMPprotocolInfo(&info);
}

TEST(CmpState, ResponseBodiesForRequests) {
  EXPECT_EQ(qv::reqToResp(qv::CTAG_PB_IR), qv::CTAG_PB_IP);
  // p10cr has no response type of its own and is answered with a cp.
  EXPECT_EQ(qv::reqToResp(qv::CTAG_PB_P10CR), qv::CTAG_PB_CP);
  EXPECT_EQ(qv::reqToResp(qv::CTAG_PB_RR), qv::CTAG_PB_RP);
  EXPECT_EQ(qv::reqToResp(qv::CTAG_PB_GENM), qv::CTAG_PB_GENP);
  // An error is a known body without a response, so it is not available. Values outside the table,
  // at the end or negative, are internal errors instead.
  EXPECT_EQ(qv::reqToResp(qv::CTAG_PB_ERROR), QUIL_ERROR_NOTAVAIL);
  EXPECT_EQ(qv::reqToResp(qv::CTAG_PB_LAST), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(qv::reqToResp(-1), QUIL_ERROR_INTERNAL);
}

}  // namespace

namespace {

// Within a server's transaction the client's user ID can't change: the MAC key of the first
// message stays, and the changed header is bad data.
TEST(CmpServerRead, ASenderKIDChangedWithinATransactionIsRefused) {
  // The inner block makes the session go before quilEnd is called and checked.
  ASSERT_EQ(quilInit(), 0);
  {
    cmptest::MessageSession session;
    ASSERT_TRUE(session.open(true));
    session.setString(QUIL_ATTR_SESS_USERNAME, "user0001");
    session.setString(QUIL_ATTR_SESS_PASSWORD, "test1234");
    qv::CmpProtocolInfo info;
    qv::initCMPprotocolInfo(&info, false, true);
    // The user ID is known in advance, so the first message's header matches it and the password
    // can key the MAC.
    std::memcpy(info.userID, "user0001", 8);
    info.userIDsize = 8;
    session.load(cmptest::readDataFile("ir_req.der"));
    // The request verifies; with no PKI user behind it, the body can't be placed.
    EXPECT_LT(qv::readPkiMessage(session.record(), &info, qv::CTAG_PB_READ_ANY), 0);
    EXPECT_NE(session.errorText(), "Bad message MAC");
    // The failed read must still have created the MAC context, since the rest of the test depends
    // on it being kept.
    ASSERT_NE(info.macContext, -1);
    const int32_t macContext = info.macContext;

    Bytes confirmation = cmptest::readDataFile("ir_conf.der");
    const std::string original = "user0001";
    auto at = std::search(confirmation.begin(), confirmation.end(), original.begin(), original.end());
    ASSERT_NE(at, confirmation.end());
    // Turns "user0001" into "user0002". The length stays the same, so all the DER lengths hold.
    // The header's MAC no longer fits either, but the expected error is about the user ID.
    at[7] = '2';
    session.load(confirmation);
    EXPECT_EQ(qv::readPkiMessage(session.record(), &info, qv::CTAG_PB_CERTCONF), QUIL_ERROR_BADDATA);
    EXPECT_EQ(session.errorText(), "Invalid PKI user ID in PKI header");
    // The refused message must not have replaced the context keyed by the first one.
    EXPECT_EQ(info.macContext, macContext);
    qv::destroyCMPprotocolInfo(&info);
  }
  EXPECT_EQ(quilEnd(), 0);
}

}  // namespace

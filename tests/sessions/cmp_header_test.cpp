// The headers we write, parsed field by field by openssl asn1parse: short forms to a peer of
// this library once it has seen the marker, user ID and MAC parameters; full DNs, nonces and
// MAC parameters to foreign peers; and the signer's certificate ID once.
#include "tests/sessions/cmp_message_support.h"
#include "tests/sessions/cmp_test_support.h"
#include "tests/sessions/session_test_support.h"

namespace {

using checkspeer::Bytes;

// Each test fills info_ once and then writes two messages from it. What differs between the two
// outputs comes from the state that the first write left behind.
class CmpHeader : public cmptest::CmpMessageFixture {
 protected:
  // Sets up an ir that is protected by a MAC. setCMPprotocolInfo has to run before initMacInfo,
  // because it fills in the salt and iteration count from which the key is derived.
  void macRequest(bool peerIsSelf) {
    info_.peerIsSelf = peerIsSelf;
    EXPECT_EQ(quilSetAttribute(session_, QUIL_ATTR_SESS_REQUESTTYPE, 1), 0);
    EXPECT_EQ(quilSetAttribute(session_, QUIL_ATTR_SESS_CACERTIFICATE, importCert(ca_)), 0);
    EXPECT_EQ(quilSetAttribute(session_, QUIL_ATTR_SESS_REQUEST, crmfRequest("cmp-ir", "Issued")), 0);
    ASSERT_EQ(qv::setCMPprotocolInfo(&info_, "user0001", 8, qv::CMPINIT_FLAG_MAX, peerIsSelf), 0);
    ASSERT_EQ(qv::initMacInfo(info_.macContext, "test1234", 8, info_.salt, info_.saltSize,
                              info_.iterations),
              0);
    info_.operation = qv::CTAG_PB_IR;
  }
  // The message written, as asn1parse shows it.
  std::string writeAndParse(const std::string& name) {
    // The encoded message ends up in the record's receive buffer with receiveBufEnd as its length,
    // so exactly those bytes go to the file.
    EXPECT_EQ(qv::writePkiMessage(record_, &info_, qv::CMPBODY_NORMAL), 0);
    checkspeer::writeFile(path(name), Bytes(record_->receiveBuffer,
                                            record_->receiveBuffer + record_->receiveBufEnd));
    int status = -1;
    const std::string parsed =
        cmptest::run(std::string(cmptest::kOpenssl) + " asn1parse -inform DER -i -in " + path(name), &status);
    EXPECT_EQ(status, 0) << parsed;
    // Only the header: everything before the body, the second element at depth 1.
    size_t lineStart = 0;
    // Cutting at the second depth-1 line matters because a CRMF template in the body also uses
    // tags [5] and [6] and carries a subject name. Without the cut, checks for nonces or DNs in
    // the header could match the body.
    int depthOne = 0;
    while (lineStart < parsed.size()) {
      const size_t lineEnd = parsed.find('\n', lineStart);
      // find may return a hit on a later line, so the position is compared with the end of the
      // current line. The counter sits last in the chain and rises only for lines that are really
      // at depth 1.
      if (parsed.compare(lineStart, std::string::npos, "", 0) != 0 &&
          parsed.find("d=1 ", lineStart) < (lineEnd == std::string::npos ? parsed.size() : lineEnd) &&
          ++depthOne == 2) {
        return parsed.substr(0, lineStart);
      }
      // Without this break, npos + 1 would wrap to 0 and the walk would start over forever.
      if (lineEnd == std::string::npos) break;
      lineStart = lineEnd + 1;
    }
    // With fewer than two depth-1 elements the whole output is returned, so the checks still have
    // text to print when they fail.
    return parsed;
  }
  static bool has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
  }
};

TEST_F(CmpHeader, ToOurOwnLibraryTheSecondMessageIsShort) {
  macRequest(true);
  const std::string first = writeAndParse("first.der");
  EXPECT_TRUE(has(first, "1.3.6.1.4.1.32473.3.1.1")) << first;  // the marker
  EXPECT_TRUE(has(first, "cont [ 2 ]")) << first;              // senderKID
  EXPECT_TRUE(has(first, ":sha1")) << first;                   // full PBM parameters
  EXPECT_TRUE(has(first, ":hmac-sha1")) << first;
  EXPECT_FALSE(has(first, "cont [ 5 ]")) << first;  // abbreviated: no nonces, empty DNs
  EXPECT_FALSE(has(first, ":commonName")) << first;
  // Same info_, second write: the marker and user ID are gone, and the algorithm keeps its OID but
  // has NULL in place of the salt, hashes and count.
  const std::string second = writeAndParse("second.der");
  EXPECT_FALSE(has(second, "1.3.6.1.4.1.32473.3.1.1")) << second;
  EXPECT_FALSE(has(second, "cont [ 2 ]")) << second;
  EXPECT_FALSE(has(second, ":sha1")) << second;
  EXPECT_TRUE(has(second, ":password based MAC")) << second;
  EXPECT_TRUE(has(second, "prim:     NULL")) << second;
}

TEST_F(CmpHeader, ToForeignPeersEveryHeaderIsFull) {
  macRequest(false);
  // Stands in for a nonce received from the peer. Its 16 bytes must come back as 32 hex digits
  // under tag [6].
  info_.recipNonceSize = 16;
  std::memset(info_.recipNonce, 0xA5, 16);
  // Both passes share one info_, so the second proves that nothing is shortened after the first
  // message to a foreign peer.
  for (const char* name : {"first.der", "second.der"}) {
    SCOPED_TRACE(name);
    const std::string parsed = writeAndParse(name);
    EXPECT_TRUE(has(parsed, ":Issued")) << parsed;       // sender: the request's subject
    EXPECT_TRUE(has(parsed, ":Test CMP CA")) << parsed;  // recipient: the CA
    EXPECT_TRUE(has(parsed, "cont [ 5 ]")) << parsed;
    EXPECT_TRUE(has(parsed, "cont [ 6 ]")) << parsed;
    EXPECT_TRUE(has(parsed, "A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5")) << parsed;
    EXPECT_TRUE(has(parsed, ":sha1")) << parsed;
    EXPECT_TRUE(has(parsed, "cont [ 2 ]")) << parsed;
    EXPECT_FALSE(has(parsed, "id-smime-aa-signingCertificate")) << parsed;  // MAC'd: no cert ID
  }
}

TEST_F(CmpHeader, SignedCrCarriesTheCertificateIDOnce) {
  const std::string clientCert = issue("client", "cmp-client", "Test Client");
  const int key = signingKey("cmp-client", clientCert);
  EXPECT_EQ(quilSetAttribute(session_, QUIL_ATTR_SESS_REQUESTTYPE, 2), 0);
  EXPECT_EQ(quilSetAttribute(session_, QUIL_ATTR_SESS_REQUEST, crmfRequest("cmp-cr", "Issued")), 0);
  // Protection here is a signature made with this key, so no MAC key is set up. The type set on
  // the session and the operation both say cr.
  info_.authContext = key;
  info_.operation = qv::CTAG_PB_CR;
  ASSERT_EQ(qv::setCMPprotocolInfo(&info_, "01234567", 8,
                                   qv::CMPINIT_FLAG_USERID | qv::CMPINIT_FLAG_TRANSID, false),
            0);
  const std::string first = writeAndParse("first.der");
  EXPECT_TRUE(has(first, "id-smime-aa-signingCertificate")) << first;
  EXPECT_TRUE(has(first, ":sha256WithRSAEncryption")) << first;
  // The request's subject is "Issued", so finding this name shows that the sender comes from the
  // signer's certificate and not from the request.
  EXPECT_TRUE(has(first, ":Test Client")) << first;  // the signer names itself
  const std::string second = writeAndParse("second.der");
  EXPECT_FALSE(has(second, "id-smime-aa-signingCertificate")) << second;
  EXPECT_TRUE(has(second, ":sha256WithRSAEncryption")) << second;
}

}  // namespace

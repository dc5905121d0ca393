// CMS SignerInfos against openssl: ours, wrapped in a detached SignedData, pass
// `openssl cms -verify -CAfile`; openssl's (default, -noattr, -cades, -nosmimecap) check with the
// signer's certificate; changed attributes, other content and other certificates are refused.
#include <algorithm>
#include <cstring>
#include <fstream>

#include "tests/mechanisms/cms_sig_support.h"

namespace cmssigtest {
namespace {

// Sends CMS SignerInfos both ways between the library and the openssl command line. Our signatures
// come from the fixture's sign, are wrapped into a SignedData by the python tool and go to
// openssl; openssl's messages are cut down to their SignerInfo by the same tool and go to the
// fixture's check. Data passes between the programs through temporary files, which each helper or
// test removes after use. Both sides work on these content bytes, openssl from a file and the
// library from a hash object, so the two must stay the same.
const Bytes kContent = {'c', 'm', 's', ' ', 's', 'i', 'g', 'n', 'e', 'd', ' ', 'd', 'a', 't', 'a'};

// The same hash is named twice: md for openssl's command line, algorithm with size for hashOf. A
// row where the two disagree makes valid signatures fail.
struct HashRow {
  const char* key;
  const char* md;
  int algorithm, size;
};
// Size 0 leaves the digest length to hashOf; 48 and 64 select the longer SHA-2 digests, to match
// sha384 and sha512. The four RSA rows share one certificate, since signerFiles keeps what it
// made.
constexpr HashRow kHashes[] = {
    {"rsa_2048", "sha256", QUIL_ALGO_SHA2, 0},      {"rsa_2048", "sha384", QUIL_ALGO_SHA2, 48},
    {"rsa_2048", "sha512", QUIL_ALGO_SHA2, 64},     {"rsa_2048", "sha1", QUIL_ALGO_SHA1, 0},
    {"dsa_2048_256", "sha256", QUIL_ALGO_SHA2, 0},
};

class CmsSigPeer : public CmsSigTest {
 protected:
  // openssl cms -verify of a SignerInfo of ours around the content.
  int opensslVerify(const Bytes& signerInfo, const SignerFiles& files) {
    // The content travels in its own file because the SignedData is detached and doesn't carry it.
    const std::string si = tempPath("cms_si.der"), sd = tempPath("cms_sd.der"),
                      content = tempPath("cms_content.bin");
    writeFile(si, signerInfo);
    writeFile(content, kContent);
    // Starts as a failure, so a status that is not set can't pass for success.
    int status = -1;
    tool("wrap " + si + " " + files.certDer + " " + sd, &status);
    EXPECT_EQ(status, 0) << "the SignedData wrapper failed";
    // The signer's certificate is self-signed, so it serves as its own trust anchor in -CAfile.
    // Without -binary openssl would translate line endings as for MIME text and could hash other
    // bytes than ours.
    run("openssl cms -verify -binary -inform DER -in " + sd + " -content " + content +
            " -CAfile " + files.certPem + " -out /dev/null",
        &status);
    std::remove(si.c_str());
    std::remove(sd.c_str());
    std::remove(content.c_str());
    return status;
  }
  // openssl's SignerInfo over the content, made with the given extra options.
  Bytes opensslSignerInfo(const SignerFiles& files, const std::string& md,
                          const std::string& options) {
    const std::string content = tempPath("cms_content.bin"), msg = tempPath("cms_msg.der"),
                      si = tempPath("cms_si.der");
    writeFile(content, kContent);
    // The options stand unquoted in the command, so an empty string adds nothing and openssl's
    // defaults apply. With -binary the digest is over the exact bytes of kContent, the ones hashOf
    // gets.
    run("openssl cms -sign -binary -md " + md + " " + options + " -in " + content + " -signer " +
        files.certPem + " -inkey " + files.key + " -outform DER -out " + msg);
    tool("signerinfo " + msg + " " + si);
    Bytes out = readFile(si);
    std::remove(content.c_str());
    std::remove(msg.c_str());
    std::remove(si.c_str());
    return out;
  }
};

TEST_F(CmsSigPeer, OursPassOpensslVerify) {
  // attrs goes straight to sign: -1 signs the content hash without attributes, 0 asks for the
  // format's default attributes.
  struct AttrMode {
    const char* name;
    int format, attrs;
  };
  constexpr AttrMode kModes[] = {{"no attributes", QUIL_FORMAT_CMS, -1},
                                 {"CMS defaults", QUIL_FORMAT_CMS, 0},
                                 {"S/MIME defaults", QUIL_FORMAT_SMIME, 0}};
  for (const HashRow& row : kHashes) {
    const SignerFiles& files = signerFiles(row.key);
    const int key = signingKey(files);
    const int cert = certificate(files);
    // One hash object serves all three modes, for signing as well as checking, so neither
    // operation may use it up or change it.
    const int hash = hashOf(row.algorithm, kContent, row.size);
    for (const AttrMode& mode : kModes) {
      SCOPED_TRACE(std::string(row.key) + " " + row.md + " " + mode.name);
      int status = -1, queried = 0;
      // sign asks for the length first and then signs into a larger buffer; queried keeps the
      // first answer for the comparison below.
      const Bytes ours = sign(mode.format, key, hash, mode.attrs, &status, -1, &queried);
      ASSERT_EQ(status, 0);
      // An RSA signature is as long as the modulus, so its length is known beforehand. A DSA
      // signature is two DER INTEGERs: a 256-bit value takes 33 bytes when its top bit is set and
      // 32 or fewer otherwise, so the query can give just an upper bound.
      if (files.algorithm == QUIL_ALGO_RSA) {
        EXPECT_EQ(queried, static_cast<int>(ours.size())) << "the RSA length query is exact";
      } else {
        EXPECT_GE(queried, static_cast<int>(ours.size()));
      }
      EXPECT_EQ(opensslVerify(ours, files), 0) << "openssl cms refused our SignerInfo";
      int32_t attributes = -1;
      EXPECT_EQ(check(ours, cert, hash, &attributes, mode.format), 0);
      // An attributes object must come back exactly when attributes were signed: with attrs -1
      // both sides are false, with 0 both are true.
      EXPECT_EQ(attributes >= 0, mode.attrs >= 0);
      // Having asked for the object, the test holds a reference to it and must drop it here.
      if (attributes >= 0) (void)qv::krnlSendNotifier(attributes, qv::internalMessage(qv::MSG_DEC_REFCOUNT));
    }
  }
}

// S/MIME's signing certificate is the certificate's SHA-256 fingerprint; the capabilities come
// in table order and end with preferBinaryInside.
TEST_F(CmsSigPeer, SmimeAttributesAsOpensslReadsThem) {
  const SignerFiles& files = signerFiles("rsa_2048");
  const int key = signingKey(files);
  const int hash = hashOf(QUIL_ALGO_SHA2, kContent);
  int status = -1;
  const Bytes ours = sign(QUIL_FORMAT_SMIME, key, hash, 0, &status);
  ASSERT_EQ(status, 0);
  const std::string si = tempPath("cms_smime.der");
  writeFile(si, ours);
  const std::string described = tool("describe " + si);
  std::remove(si.c_str());
  // These are the names the tool prints. The dotted one is the PKCS #9 random nonce, searched for
  // by its number.
  for (const char* name : {"content_type", "message_digest", "signing_time", "1.2.840.113549.1.9.25.3",
                           "signing_certificate_v2", "smime_capabilities"}) {
    EXPECT_NE(described.find(name), std::string::npos) << name << " in " << described;
  }
  // X.690 11.6: a SET OF is in the order of its encodings.
  EXPECT_NE(described.find("der-order yes\n"), std::string::npos) << described;
  // openssl prints a label, '=', and colon-separated upper-case hex, while the tool prints plain
  // lower-case hex. The steps below turn "=AA:0B" into "aa0b", so the two can be compared as text.
  std::string fingerprint = run("openssl x509 -in " + files.certPem + " -noout -fingerprint -sha256");
  fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
  fingerprint.erase(std::remove_if(fingerprint.begin(), fingerprint.end(),
                                   [](char c) { return c == ':' || c == '\n'; }),
                    fingerprint.end());
  std::transform(fingerprint.begin(), fingerprint.end(), fingerprint.begin(),
                 [](char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_NE(described.find("esscert " + fingerprint + "\n"), std::string::npos) << described;
  // 3DES, AES-128, SHA-256, SHA-1, HMAC-SHA256 and HMAC-SHA1, in this order directly after the
  // "caps" label, which pins them to the start of the list.
  EXPECT_NE(described.find("caps 1.2.840.113549.3.7 2.16.840.1.101.3.4.1.2 "
                           "2.16.840.1.101.3.4.2.1 1.3.14.3.2.26 1.2.840.113549.2.9 "
                           "1.3.6.1.5.5.8.1.2"),
            std::string::npos)
      << described;
  // RSA with SHA-256, RSA with SHA-1, DSA with SHA-1, then preferBinaryInside. The newline in the
  // pattern is what proves that the last one ends the list.
  EXPECT_NE(described.find("1.2.840.113549.1.1.11 1.2.840.113549.1.1.5 1.2.840.10040.4.3 "
                           "1.2.840.113549.1.9.16.11.1\n"),
            std::string::npos)
      << described;
}

// A key whose certificate chain is attached signs as its leaf, whatever certificate the chain's
// cursor is on, and the cursor stays where the application left it.
TEST_F(CmsSigPeer, ChainSignsAsItsLeaf) {
  const std::string root = tempPath("cms_root.pem"), leaf = tempPath("cms_leaf.pem"),
                    request = tempPath("cms_leaf.csr"), ext = tempPath("cms_leaf.ext"),
                    chain = tempPath("cms_chain.p7b"), leafDer = tempPath("cms_leaf.der");
  const std::string rootKey = dataFile("sign_rsa_4096.pem"), leafKey = dataFile("sign_rsa_2048.pem");
  writeFile(ext, Bytes{});
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // openssl reads it.
  std::ofstream(ext) << "keyUsage=critical,digitalSignature\n";
  // The root needs CA:TRUE and keyCertSign, or openssl would not accept it as the leaf's issuer in
  // the verification below.
  run("openssl req -x509 -new -sha256 -key " + rootKey + " -subj /CN=cms-root -days 30 -addext "
      "basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -out " + root);
  run("openssl req -new -key " + leafKey + " -subj /CN=cms-leaf -out " + request);
  // The fixed serial number spares openssl a serial file beside the root. The extension file gives
  // the leaf the digitalSignature usage.
  run("openssl x509 -req -sha256 -in " + request + " -CA " + root + " -CAkey " + rootKey +
      " -set_serial 77 -days 30 -extfile " + ext + " -out " + leaf);
  run("openssl x509 -in " + leaf + " -outform DER -out " + leafDer);
  run("openssl crl2pkcs7 -nocrl -certfile " + leaf + " -certfile " + root + " -outform DER -out " +
      chain);
  const SignerFiles leafFiles{leafKey, leaf, leafDer, QUIL_ALGO_RSA};
  // Made without a certificate, because signingKey would attach a single one and the chain is to
  // take that place.
  const int key = signingKey(leafFiles, false);
  attach(key, readFile(chain), QUIL_CERTTYPE_CERTCHAIN);
  // Puts the cursor on the root. If signing took the certificate under the cursor, the SignerInfo
  // would name the root and the check with the leaf would fail.
  ASSERT_EQ(quilSetAttribute(key, QUIL_ATTR_CERT_CERTCURSOR, QUIL_CURSOR_LAST), 0);
  const int hash = hashOf(QUIL_ALGO_SHA2, kContent);
  int status = -1;
  const Bytes ours = sign(QUIL_FORMAT_SMIME, key, hash, 0, &status);
  ASSERT_EQ(status, 0);
  char name[64] = {};
  int length = 0;
  // Read after signing: the name comes from the certificate under the cursor, so "cms-root" shows
  // that signing put the cursor back or left it alone.
  EXPECT_EQ(quilGetAttributeString(key, QUIL_ATTR_DN_COMMONNAME, name, &length), 0);
  EXPECT_EQ(std::string(name, static_cast<size_t>(length)), "cms-root");
  EXPECT_EQ(check(ours, certificate(leafFiles), hash), 0);
  const std::string si = tempPath("cms_chain_si.der"), sd = tempPath("cms_chain_sd.der"),
                    content = tempPath("cms_chain_content.bin");
  writeFile(si, ours);
  writeFile(content, kContent);
  tool("wrap " + si + " " + leafDer + " " + sd);
  // Just the root is trusted here; openssl has to build the path from the leaf inside the
  // SignedData up to it.
  run("openssl cms -verify -binary -inform DER -in " + sd + " -content " + content +
          " -CAfile " + root + " -out /dev/null",
      &status);
  EXPECT_EQ(status, 0) << "openssl cms refused the leaf's SignerInfo";
  for (const std::string& path : {root, leaf, request, ext, chain, leafDer, si, sd, content}) {
    std::remove(path.c_str());
  }
}

TEST_F(CmsSigPeer, OpensslSignerInfosCheck) {
  // attributes tells whether openssl signs attributes with these options; of the four rows,
  // -noattr alone leaves them out.
  struct OptionRow {
    const char* options;
    bool attributes;
  };
  constexpr OptionRow kOptions[] = {
      {"", true}, {"-noattr", false}, {"-cades", true}, {"-nosmimecap", true}};
  const Bytes other = {'o', 't', 'h', 'e', 'r'};
  for (const HashRow& row : kHashes) {
    if (std::strcmp(row.md, "sha1") == 0) continue;  // openssl signs with SHA-2 by default
    const SignerFiles& files = signerFiles(row.key);
    const int cert = certificate(files);
    // A second certificate for the same key. The signature would verify with its public key, so a
    // refusal has to come from the certificate's identity.
    const int otherCert = certificate(signerFiles(row.key, "b"));
    const int hash = hashOf(row.algorithm, kContent, row.size);
    const int otherHash = hashOf(row.algorithm, other, row.size);
    for (const OptionRow& option : kOptions) {
      SCOPED_TRACE(std::string(row.key) + " " + row.md + " '" + option.options + "'");
      const Bytes theirs = opensslSignerInfo(files, row.md, option.options);
      // Even a DSA SignerInfo is longer than this, with its signature, issuer and serial number; a
      // shorter result means that openssl or the tool failed.
      ASSERT_GT(theirs.size(), 64u);
      int32_t attributes = -1;
      EXPECT_EQ(check(theirs, cert, hash, &attributes), 0);
      EXPECT_EQ(attributes >= 0, option.attributes);
      if (attributes >= 0) {
        int contentType = 0;
        EXPECT_EQ(qv::krnlSendMessage(attributes, qv::internalMessage(qv::MSG_GET_ATTRIBUTE),
                                      &contentType, QUIL_ATTR_CMS_CONTENTTYPE),
                  0);
        // openssl signs its content as plain data unless told otherwise, and that type reads as 1.
        EXPECT_EQ(contentType, 1);
        (void)qv::krnlSendNotifier(attributes, qv::internalMessage(qv::MSG_DEC_REFCOUNT));
      }
      EXPECT_EQ(check(theirs, otherCert, hash), QUIL_ERROR_WRONGKEY);
      // With attributes the message digest attribute disagrees with the hash; without them the
      // signature itself does. Both give the same error.
      EXPECT_EQ(check(theirs, cert, otherHash), QUIL_ERROR_SIGNATURE);
      if (option.attributes) {
        // A digit of the signing time: the attributes no longer match their signature.
        const Bytes oid = signtest::fromHex("2a864886f70d010905");
        Bytes damaged = theirs;
        const auto at = std::search(damaged.begin(), damaged.end(), oid.begin(), oid.end());
        ASSERT_NE(at, damaged.end());
        // The OID is followed by the SET header and the time's header, two bytes each, then two
        // year digits, so offset 6 is the first digit of the month. Flipping the lowest bit turns
        // '0' into '1' or back: the byte stays a digit and no length changes.
        at[static_cast<long>(oid.size()) + 6] ^= 0x01;
        EXPECT_EQ(check(damaged, cert, hash), QUIL_ERROR_SIGNATURE);
      }
    }
  }
}

// The signing certificate binds whatever form of ESSCertIDv2 carries a SHA-256 hash, and the
// attributes RFC 5652 requires must be there: openssl's -cades SignerInfos re-signed with changes.
TEST_F(CmsSigPeer, SignedAttributeRulesOnResignedSignerInfos) {
  const SignerFiles& files = signerFiles("rsa_2048");
  const int cert = certificate(files);
  const int hash = hashOf(QUIL_ALGO_SHA2, kContent);
  const Bytes cades = opensslSignerInfo(files, "sha256", "-cades");
  const std::string in = tempPath("cms_cades.der"), out = tempPath("cms_resigned.der");
  writeFile(in, cades);
  // Every case is signed again with the signer's own key, so the signature holds and a refusal
  // comes from the attribute rules. The "b" certificate has the same key but another hash, and is
  // refused. The signing certificate is optional, so a SignerInfo without it passes.
  const struct {
    std::string operation;
    int status;
  } cases[] = {
      {"esscert:" + files.certDer, 0},
      {"esscert:" + signerFiles("rsa_2048", "b").certDer, QUIL_ERROR_SIGNATURE},
      {"drop:message_digest", QUIL_ERROR_SIGNATURE},
      {"drop:content_type", QUIL_ERROR_SIGNATURE},
      {"drop:signing_certificate_v2", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    int status = -1;
    // Each case starts from the unchanged input and overwrites the output of the one before. The
    // tool's status is asserted first, so a failed run can't leave an older file to be checked.
    tool("resign " + in + " " + files.key + " " + c.operation + " " + out, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(check(readFile(out), cert, hash), c.status);
  }
  std::remove(in.c_str());
  std::remove(out.c_str());
}

}  // namespace
}  // namespace cmssigtest

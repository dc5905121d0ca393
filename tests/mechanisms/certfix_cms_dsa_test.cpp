// DSA SignerInfos: ours name the signature with its hash (dsa-with-sha1, dsa-with-sha256) and
// verify with openssl cms once wrapped in a SignedData; openssl's, which use the same names,
// read back as DSA records and check with the key.
#include <cstring>

#include "mechanisms/sig_record.h"
#include "mechanisms/sig_sign.h"
#include "tests/mechanisms/cms_sig_support.h"

namespace cmssigtest {
namespace {

const Bytes kContent = {'d', 's', 'a', ' ', 'c', 'm', 's', '\n'};

// Builds a detached SignedData around a signature tail (signatureAlgorithm, signature) with
// asn1crypto, or takes openssl's SignerInfo apart; prints what it finds.
const char* const kScript = R"(
import sys
from asn1crypto import cms, core, x509, algos
mode, cert_path = sys.argv[1], sys.argv[2]
if mode == 'wrap':
    tail = open(sys.argv[3], 'rb').read()
    alg = algos.SignedDigestAlgorithm.load(tail, strict=False)
    rest = tail[len(alg.dump()):]
    sig = core.OctetString.load(rest)
    cert = x509.Certificate.load(open(cert_path, 'rb').read())
    digest = algos.DigestAlgorithm({'algorithm': sys.argv[5]})
    signer = cms.SignerInfo({'version': 'v1',
        'sid': cms.SignerIdentifier({'issuer_and_serial_number': cms.IssuerAndSerialNumber(
            {'issuer': cert.issuer, 'serial_number': cert.serial_number})}),
        'digest_algorithm': digest, 'signature_algorithm': alg, 'signature': sig.native})
    sd = cms.SignedData({'version': 'v1', 'digest_algorithms': [digest],
        'encap_content_info': {'content_type': 'data'}, 'certificates': [cert],
        'signer_infos': [signer]})
    open(sys.argv[4], 'wb').write(cms.ContentInfo({'content_type': 'signed_data',
                                                   'content': sd}).dump())
    print(alg['algorithm'].dotted)
else:
    info = cms.ContentInfo.load(open(sys.argv[3], 'rb').read())
    signer = info['content']['signer_infos'][0]
    open(sys.argv[4], 'wb').write(signer.dump())
    print(signer['signature_algorithm']['algorithm'].dotted)
)";

class CertFixCmsDsa : public CmsSigTest {
 protected:
  std::string python(const std::string& arguments, int* status) {
    const std::string script = tempPath("certfix_cms.py");
    writeFile(script, Bytes(kScript, kScript + std::strlen(kScript)));
    std::string out = run("/usr/bin/python3 " + script + " " + arguments, status);
    std::remove(script.c_str());
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
};

struct DsaCase {
  const char* key;  // a signing key of the fixtures
  const char* digest;
  int algorithm;
  const char* oid;  // the signature algorithm a SignerInfo names
};
constexpr DsaCase kCases[] = {{"dsa_1024_160", "sha1", QUIL_ALGO_SHA1, "1.2.840.10040.4.3"},
                              {"dsa_2048_256", "sha256", QUIL_ALGO_SHA2, "2.16.840.1.101.3.4.3.2"}};

TEST_F(CertFixCmsDsa, OursVerifyWithOpensslAndTheirsCheck) {
  for (const DsaCase& c : kCases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.digest);
    const SignerFiles& files = signerFiles(c.key);
    const int key = signingKey(files, false);
    const int hash = hashOf(c.algorithm, kContent);
    const std::string tailFile = tempPath("certfix_tail"), sdFile = tempPath("certfix_sd.der"),
                      content = tempPath("certfix_data"), signerFile = tempPath("certfix_si.der");
    writeFile(content, kContent);
    int status = -1;

    // Ours: the tail of a SignerInfo names dsa-with-<hash>, and openssl verifies it.
    Bytes tail(qv::SIG_WORKBUFFER);
    int32_t length = 0;
    ASSERT_EQ(qv::createSignature(tail.data(), static_cast<int32_t>(tail.size()), &length, key,
                                  hash, QUIL_UNUSED, qv::SIGNATURE_CMS),
              0);
    tail.resize(static_cast<size_t>(length));
    writeFile(tailFile, tail);
    EXPECT_EQ(
        python("wrap " + files.certDer + " " + tailFile + " " + sdFile + " " + c.digest, &status),
        c.oid);
    ASSERT_EQ(status, 0);
    run("openssl cms -verify -noverify -binary -inform DER -in " + sdFile + " -content " +
            content + " -out /dev/null",
        &status);
    EXPECT_EQ(status, 0) << "openssl cms refused our DSA SignerInfo";

    // Theirs: openssl names the same identifier; the SignerInfo reads as DSA and checks.
    run("openssl cms -sign -binary -noattr -md " + std::string(c.digest) + " -in " + content +
            " -signer " + files.certPem + " -inkey " + files.key + " -outform DER -out " + sdFile,
        &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(python("split " + files.certDer + " " + sdFile + " " + signerFile, &status), c.oid);
    const Bytes signerInfo = readFile(signerFile);
    ASSERT_FALSE(signerInfo.empty());
    qv::Stream stream;
    qv::sMemConnect(&stream, signerInfo.data(), static_cast<int32_t>(signerInfo.size()));
    qv::QueryInfo info{};
    EXPECT_EQ(qv::readCmsSignature(&stream, &info), 0);
    (void)qv::sMemDisconnect(&stream);
    EXPECT_EQ(info.keyAlgo, QUIL_ALGO_DSA);
    EXPECT_EQ(qv::checkSignature(signerInfo.data(), static_cast<int32_t>(signerInfo.size()),
                                 key, hash, QUIL_UNUSED, qv::SIGNATURE_CMS),
              0);
    for (const std::string& file : {tailFile, sdFile, content, signerFile}) {
      std::remove(file.c_str());
    }
  }
}

}  // namespace
}  // namespace cmssigtest

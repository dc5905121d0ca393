// The writers no openssl command reads whole, checked by python3-asn1crypto instead: RTCS
// requests and responses (their grammar spelled out in the script), a CMS attribute set, and an
// attribute certificate whose signature openssl verifies with the issuer's key. Each decoded
// object must also re-encode to the same bytes, so what we write is DER.
#include <cstring>
#include <string>

#include "certificates/cert_io.h"
#include "certificates/checks.h"
#include "streams/stream.h"
#include "tests/certificates/checks_sign_support.h"

namespace checkstest {
namespace {

// These tests write objects with the library, save them in a temporary directory and have Python
// scripts decode and re-encode them. A script stops with an assertion if the bytes differ, and
// otherwise prints a short summary that the test compares word for word. RTCS objects are sealed
// without a signature, the attribute set is written by calling its writer directly, and the
// attribute certificate is signed with the root's key. The script here lists the entries in the
// order they are encoded and names each one by matching its hash against the certificate files
// passed to it.
const char kRtcsScript[] =
    "import sys, hashlib\n"
    "from asn1crypto import core\n"
    "class RequestEntry(core.Sequence):\n"
    "  _fields = [('cert_hash', core.OctetString), ('legacy_id', core.Any, {'optional': True})]\n"
    "class ResponseEntry(core.Sequence):\n"
    "  _fields = [('cert_hash', core.OctetString), ('status', core.Boolean),\n"
    "             ('attributes', core.Any, {'explicit': 0, 'optional': True})]\n"
    "class Requests(core.SequenceOf):\n"
    "  _child_spec = RequestEntry\n"
    "class Responses(core.SequenceOf):\n"
    "  _child_spec = ResponseEntry\n"
    "class Request(core.Sequence):\n"
    "  _fields = [('entries', Requests), ('attributes', core.SetOf, {'optional': True})]\n"
    "data = open(sys.argv[2], 'rb').read()\n"
    "# A response without attributes is its entries' SEQUENCE alone.\n"
    "m = (Request if sys.argv[1] == 'request' else Responses).load(data)\n"
    "assert m.dump(force=True) == data, 'not DER'\n"
    "certs = {hashlib.sha1(open(f, 'rb').read()).hexdigest(): f for f in sys.argv[3:]}\n"
    "for e in (m['entries'] if sys.argv[1] == 'request' else m):\n"
    "  name = certs.get(e['cert_hash'].native.hex(), 'unknown hash')\n"
    "  print(name.split('/')[-1], e['status'].native if 'status' in e else '-')\n";

// With an implicit tag only the first byte differs from a plain SET, so replacing 0xA0 by 0x31
// leaves length and contents valid. A forced dump builds the encoding again from the decoded
// values and sorts the set, so attributes in the wrong order fail the comparison. Byte strings are
// printed in hex, other values by name.
const char kAttributesScript[] =
    "import sys\n"
    "from asn1crypto import cms\n"
    "data = bytearray(open(sys.argv[1], 'rb').read())\n"
    "assert data[0] == 0xA0\n"
    "data[0] = 0x31  # [0] IMPLICIT SET OF Attribute as a plain SET\n"
    "a = cms.CMSAttributes.load(bytes(data))\n"
    "assert a.dump(force=True) == bytes(data), 'not DER'\n"
    "for x in a:\n"
    "  v = x['values'][0].native\n"
    "  print(x['type'].native, v.hex() if isinstance(v, bytes) else v)\n";

// Splits the certificate into the part that was signed and the signature, and writes both to the
// working directory for openssl to check. The second argument is the issuer's public key in PEM.
// The output is one line: version, holder, issuer, signature algorithm and verdict.
const char kAttributeCertScript[] =
    "import sys, subprocess\n"
    "from asn1crypto import cms\n"
    "data = open(sys.argv[1], 'rb').read()\n"
    "ac = cms.AttributeCertificateV2.load(data)\n"
    "assert ac.dump(force=True) == data, 'not DER'\n"
    "info = ac['ac_info']\n"
    "open('ac_tbs.der', 'wb').write(info.dump())\n"
    "open('ac_sig.bin', 'wb').write(ac['signature'].native)\n"
    "ok = subprocess.run(['openssl', 'dgst', '-sha256', '-verify', sys.argv[2], '-signature',\n"
    "                     'ac_sig.bin', 'ac_tbs.der'], capture_output=True).returncode == 0\n"
    "holder = info['holder']['entity_name'][0].chosen.native['common_name']\n"
    "issuer = info['issuer'].chosen['issuer_name'][0].chosen.native['common_name']\n"
    "print(info['version'].native, holder, issuer, ac['signature_algorithm']['algorithm'].native,\n"
    "      'verified' if ok else 'bad')\n";

// Adds to the signing fixture a small PKI and the means to seal objects and run the scripts. The
// three handles below stay -1 until makePki has run, so a test that needs them calls it first.
class IoWritersPeer : public SignFixture {
 protected:
  // Our root and a leaf it issued, both written out as DER files.
  void makePki(Pki& pki) {
    // The root comes first because this call fills in rootPrivate_, which the next one needs to
    // issue the leaf.
    root_ = signedRoot(pki, "root", "Writers Root", 0, &rootPrivate_);
    leaf_ = issuedLeaf(pki, "writers-leaf", rootPrivate_);
    // The file names matter: the RTCS script prints the name of the file whose hash matches, and
    // the expected texts contain leaf.der and root.der.
    checkspeer::writeFile(pki.path("root.der"), exportDer(root_));
    checkspeer::writeFile(pki.path("leaf.der"), exportDer(leaf_));
  }
  // Seals an object that carries no signature through the signing code's unsigned path and
  // moves it to the high state, as signing does; gives its stored encoding.
  static Bytes sealed(int handle) {
    void* objectPtr = nullptr;
    EXPECT_EQ(qv::krnlAcquireObject(handle, qv::OBJTYPE_CERTIFICATE, &objectPtr,
                                    QUIL_ERROR_INTERNAL),
              0);
    auto* certInfo = static_cast<qv::CertificateInfo*>(objectPtr);
    // No issuer record and no signing key are passed, and the last argument asks for the unsigned
    // path.
    EXPECT_EQ(qv::createSignedObject(certInfo, nullptr, QUIL_UNUSED, 0, 0, 0, true), 0);
    Bytes out;
    // The bytes are copied out while the record is still held. If nothing was encoded the result
    // is empty, and the callers assert that it isn't.
    if (certInfo->encodedObject != nullptr) {
      out.assign(certInfo->encodedObject, certInfo->encodedObject + certInfo->encodedObjectLength);
    }
    EXPECT_EQ(qv::krnlReleaseObject(handle), 0);
    int32_t unused = QUIL_UNUSED;
    // Sent by handle once the record has been released. The attribute carries no value of its own,
    // hence QUIL_UNUSED.
    EXPECT_EQ(qv::krnlSendMessage(handle, qv::internalMessage(qv::MSG_SET_ATTRIBUTE), &unused,
                                  qv::QUIL_IATTR_INITIALISED),
              0);
    return out;
  }
  // Rewrites check.py on each call and runs it inside the PKI directory, so arguments can be plain
  // file names and files the script makes land there too. Error output is merged in, so a failed
  // assertion appears as a traceback in the comparison and can't pass for an empty result.
  static std::string python(Pki& pki, const char* script, const std::string& args) {
    checkspeer::writeFile(pki.path("check.py"), Bytes(script, script + std::strlen(script)));
    return checkspeer::run("( cd " + pki.path("") + " && /usr/bin/python3 check.py " + args +
                           " 2>&1 )");
  }
  int create(int type) {
    int handle = -1;
    EXPECT_EQ(quilCreateCert(&handle, QUIL_UNUSED, type), 0);
    certs_.push_back(handle);
    return handle;
  }
  int rootPrivate_ = -1, root_ = -1, leaf_ = -1;
};

TEST_F(IoWritersPeer, RtcsRequestAndResponse) {
  if (!available_) GTEST_SKIP() << "certificate objects aren't available yet";
  if (writerStatus_ != 0) GTEST_SKIP() << "the writer answers " << writerStatus_;
  Pki pki;
  makePki(pki);
  // Leaf first, then root: the script reports entries in encoded order, so the order of these two
  // additions is what the expected text checks.
  const int request = create(QUIL_CERTTYPE_RTCS_REQUEST);
  ASSERT_EQ(quilSetAttribute(request, QUIL_ATTR_CERT_CERTIFICATE, leaf_), 0);
  ASSERT_EQ(quilSetAttribute(request, QUIL_ATTR_CERT_CERTIFICATE, root_), 0);
  const Bytes requestDer = sealed(request);
  ASSERT_FALSE(requestDer.empty());
  checkspeer::writeFile(pki.path("rtcs_req.der"), requestDer);
  // Starts with a space because it is appended to the script's other arguments. The same list
  // serves the request and the response.
  const std::string certs = " " + pki.path("leaf.der") + " " + pki.path("root.der");
  // Each certificate named by the SHA-1 of its encoding, in the order added.
  EXPECT_EQ(python(pki, kRtcsScript, "request rtcs_req.der" + certs), "leaf.der -\nroot.der -\n");

  const int response = create(QUIL_CERTTYPE_RTCS_RESPONSE);
  // The response gets no certificates of its own. Handing it the request's handle makes it take
  // over both entries, in the same order, and the message wants a pointer to that handle.
  int32_t requestHandle = request;
  ASSERT_EQ(qv::krnlSendMessage(response, qv::internalMessage(qv::MSG_SET_ATTRIBUTE),
                                &requestHandle, qv::QUIL_IATTR_RTCSREQUEST),
            0);
  const Bytes responseDer = sealed(response);
  ASSERT_FALSE(responseDer.empty());
  checkspeer::writeFile(pki.path("rtcs_resp.der"), responseDer);
  // Copied entries start as not known valid.
  EXPECT_EQ(python(pki, kRtcsScript, "response rtcs_resp.der" + certs),
            "leaf.der False\nroot.der False\n");
}

TEST_F(IoWritersPeer, CmsAttributeSetInDerOrder) {
  if (!available_) GTEST_SKIP() << "certificate objects aren't available yet";
  Pki pki;
  const int attributes = create(QUIL_CERTTYPE_CMS_ATTRIBUTES);
  Bytes digest(32);
  // Gives 0xA0 up to 0xBF, 32 different values, so a shifted or shortened digest would show in the
  // hex text.
  for (size_t i = 0; i < digest.size(); i++) digest[i] = static_cast<uint8_t>(0xA0 + i);
  // The digest is set before the content type, the reverse of the order expected in the output.
  // DER sorts a set by encoded bytes: the content type's SEQUENCE has length 0x18 and the digest's
  // 0x2F, so the second byte already puts the content type first.
  ASSERT_EQ(quilSetAttributeString(attributes, QUIL_ATTR_CMS_MESSAGEDIGEST, digest.data(),
                                   static_cast<int>(digest.size())),
            0);
  ASSERT_EQ(quilSetAttribute(attributes, QUIL_ATTR_CMS_CONTENTTYPE, 1), 0);
  void* objectPtr = nullptr;
  ASSERT_EQ(qv::krnlAcquireObject(attributes, qv::OBJTYPE_CERTIFICATE, &objectPtr,
                                  QUIL_ERROR_INTERNAL),
            0);
  auto* certInfo = static_cast<qv::CertificateInfo*>(objectPtr);
  // The writer is fetched by type and called directly, so the set is neither sealed nor signed.
  // The record stays acquired through both passes below.
  const qv::WriteCertFunction writer = qv::getCertWriteFunction(QUIL_CERTTYPE_CMS_ATTRIBUTES);
  ASSERT_NE(writer, nullptr);
  qv::Stream stream;
  // The first pass only counts. Its result sizes the buffer for the second pass exactly, so the
  // two passes must agree to the byte or the write fails or stops short.
  qv::sMemNullOpen(&stream);
  EXPECT_EQ(writer(&stream, certInfo, nullptr, QUIL_UNUSED), 0);
  const int32_t size = qv::stell(&stream);
  (void)qv::sMemClose(&stream);
  ASSERT_GT(size, 0);
  Bytes encoded(static_cast<size_t>(size));
  qv::sMemOpen(&stream, encoded.data(), size);
  EXPECT_EQ(writer(&stream, certInfo, nullptr, QUIL_UNUSED), 0);
  EXPECT_EQ(qv::stell(&stream), size);
  (void)qv::sMemDisconnect(&stream);
  EXPECT_EQ(qv::krnlReleaseObject(attributes), 0);
  checkspeer::writeFile(pki.path("attrs.der"), encoded);
  // contentType's encoding sorts before messageDigest's; both are there with our values.
  EXPECT_EQ(python(pki, kAttributesScript, "attrs.der"),
            "content_type data\nmessage_digest " + rsatest::toHex(digest) + "\n");
  int status = -1;
  // A second reader, independent of the Python library, has to parse the whole encoding without
  // error.
  checkspeer::run("openssl asn1parse -inform DER -in " + pki.path("attrs.der"), &status);
  EXPECT_EQ(status, 0);
}

TEST_F(IoWritersPeer, AttributeCertificateSignedByItsIssuer) {
  if (!available_) GTEST_SKIP() << "certificate objects aren't available yet";
  if (writerStatus_ != 0) GTEST_SKIP() << "the writer answers " << writerStatus_;
  Pki pki;
  makePki(pki);
  // Only the holder's name is set, with no public key. The issuer's name expected in the output,
  // Writers Root, has to come from the root certificate that belongs to the signing key.
  const int attributeCert = create(QUIL_CERTTYPE_ATTRIBUTE_CERT);
  ASSERT_EQ(quilSetAttributeString(attributeCert, QUIL_ATTR_DN_COUNTRYNAME, "NZ", 2), 0);
  ASSERT_EQ(quilSetAttributeString(attributeCert, QUIL_ATTR_DN_COMMONNAME, "Attribute Holder",
                                   16),
            0);
  ASSERT_EQ(quilSignCert(attributeCert, rootPrivate_), 0);
  checkspeer::writeFile(pki.path("ac.der"), exportDer(attributeCert));
  // The public key is taken from the root's written certificate and not from the key context, so
  // the check ties the signature to the certificate that others would see.
  checkspeer::run("openssl x509 -inform DER -in " + pki.path("root.der") + " -noout -pubkey > " +
                  pki.path("root_pub.pem"));
  EXPECT_EQ(python(pki, kAttributeCertScript, "ac.der root_pub.pem"),
            "v2 Attribute Holder Writers Root sha256_rsa verified\n");
}

}  // namespace
}  // namespace checkstest

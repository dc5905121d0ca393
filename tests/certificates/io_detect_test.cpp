// Finding the object and its type in openssl-made data, and refusing what isn't one.
#include "certificates/cert_io.h"
#include "streams/stream.h"
#include "tests/certificates/io_test_support.h"

namespace qv::iotest {
namespace {

struct Located {
  int32_t status;
  int32_t offset;
  int32_t length;
  int32_t type;
};

Located locate(const Bytes& data, int32_t hint = QUIL_CERTTYPE_NONE) {
  Stream stream;
  sMemConnect(&stream, data.data(), static_cast<int32_t>(data.size()));
  Located result{};
  result.status = getCertObjectInfo(&stream, &result.offset, &result.length, &result.type, hint);
  (void)sMemDisconnect(&stream);
  return result;
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(IoDetect, OpensslObjectsByShape) {
  ASSERT_FALSE(objectDir().empty()) << "openssl could not make the test objects";
  const struct {
    const char* file;
    int32_t type;
  } cases[] = {
      {"v1.der", QUIL_CERTTYPE_CERTIFICATE},      {"v3.der", QUIL_CERTTYPE_CERTIFICATE},
      {"rsa4096.der", QUIL_CERTTYPE_CERTIFICATE}, {"dsa.der", QUIL_CERTTYPE_CERTIFICATE},
      {"csr.der", QUIL_CERTTYPE_PKCS10_REQUEST},  {"crl.der", QUIL_CERTTYPE_CRL},
      {"crl_empty.der", QUIL_CERTTYPE_CRL},       {"crmf.der", QUIL_CERTTYPE_CRMF_REQUEST},
      {"ocsp_basic.der", QUIL_CERTTYPE_OCSP_RESPONSE},
  };
  for (const auto& c : cases) {
    const Bytes data = object(c.file);
    ASSERT_FALSE(data.empty()) << c.file;
    const Located found = locate(data);
    EXPECT_EQ(found.status, QUIL_OK) << c.file;
    EXPECT_EQ(found.type, c.type) << c.file;
    EXPECT_EQ(found.offset, 0) << c.file;
    EXPECT_EQ(found.length, static_cast<int32_t>(data.size())) << c.file;
  }
}

TEST(IoDetect, WrappersGiveUpTheirCertificates) {
  // crl2pkcs7: the certificates field holds the two certificates in the order given.
  const Bytes chain = object("chain.p7b");
  const Bytes expected = concat(object("v3.der"), object("ca.der"));
  Located found = locate(chain);
  ASSERT_EQ(found.status, QUIL_OK);
  EXPECT_EQ(found.type, QUIL_CERTTYPE_CERTCHAIN);
  ASSERT_EQ(found.length, static_cast<int32_t>(expected.size()));
  EXPECT_EQ(Bytes(chain.begin() + found.offset, chain.begin() + found.offset + found.length),
            expected);
  // The same through a requested chain type.
  EXPECT_EQ(locate(chain, QUIL_CERTTYPE_CERTCHAIN).offset, found.offset);

  // An unencrypted certBag gives its certificate; the password-protected form is refused.
  const Bytes clear = object("clear.p12");
  const Bytes cert = object("v3.der");
  found = locate(clear);
  ASSERT_EQ(found.status, QUIL_OK);
  EXPECT_EQ(found.type, QUIL_CERTTYPE_CERTIFICATE);
  ASSERT_EQ(found.length, static_cast<int32_t>(cert.size()));
  EXPECT_EQ(Bytes(clear.begin() + found.offset, clear.begin() + found.offset + found.length), cert);
  EXPECT_EQ(locate(object("encrypted.p12")).status, QUIL_ERROR_NOTAVAIL);
}

TEST(IoDetect, RequestedTypes) {
  const Bytes cert = object("v3.der");
  EXPECT_EQ(locate(cert, QUIL_CERTTYPE_OCSP_REQUEST).type, QUIL_CERTTYPE_OCSP_REQUEST);
  // A single CRL entry reports as a CRL; the TLS list is the whole rest of the data.
  EXPECT_EQ(locate(cert, QUIL_ICERTTYPE_REVINFO).type, QUIL_CERTTYPE_CRL);
  const Located tls = locate(cert, QUIL_ICERTTYPE_SSL_CERTCHAIN);
  EXPECT_EQ(tls.length, static_cast<int32_t>(cert.size()));
  EXPECT_EQ(tls.type, QUIL_ICERTTYPE_SSL_CERTCHAIN);
  // Below a type's minimum: a 40-byte object is no certificate but can be an OCSP request.
  Bytes small = {0x30, 38};
  small.resize(40, 0x05);
  EXPECT_EQ(locate(small, QUIL_CERTTYPE_CERTIFICATE).status, QUIL_ERROR_BADDATA);
  EXPECT_EQ(locate(small, QUIL_CERTTYPE_OCSP_REQUEST).status, QUIL_OK);
}

TEST(IoDetect, LongObjectsReportOverflow) {
  // A SEQUENCE of 20000 bytes: located, typed, and flagged as long.
  Bytes big = {0x30, 0x82, 0x4E, 0x20};
  const Bytes crl = object("crl.der");
  // Reuse the CRL's TBS so the shape says CRL, then pad the outer object.
  Bytes body(crl.begin() + 4, crl.end());
  body.resize(20000, 0);
  big.insert(big.end(), body.begin(), body.end());
  const Located found = locate(big);
  EXPECT_EQ(found.status, QUIL_ERROR_OVERFLOW);
  EXPECT_EQ(found.type, QUIL_CERTTYPE_CRL);
  EXPECT_EQ(found.length, 20004);
}

TEST(IoDetect, HostileInput) {
  const Bytes cert = object("v3.der");
  // Every strict prefix of a certificate is refused, never read past.
  for (size_t cut = 1; cut < cert.size(); cut += 7) {
    const Bytes prefix(cert.begin(), cert.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_LT(locate(prefix).status, 0) << cut;
  }
  // Shapes that match no type.
  const Bytes junk[] = {
      Bytes(300, 0x00),
      [] { Bytes b = {0x30, 0x82, 0x01, 0x28, 0x04, 0x82, 0x01, 0x24}; b.resize(300, 0x41); return b; }(),
      [] { Bytes b = {0x30, 0x82, 0x01, 0x28, 0x30, 0x82, 0x01, 0x24, 0x0C, 0x82, 0x01, 0x20};
           b.resize(300, 0x41); return b; }(),
  };
  for (const Bytes& data : junk) EXPECT_LT(locate(data).status, 0);
  // A PKCS #7 wrapper of another content type.
  Bytes wrapper = object("chain.p7b");
  for (size_t i = 0; i + 11 < wrapper.size(); i++) {
    if (wrapper[i] == 0x06 && wrapper[i + 1] == 0x09 && wrapper[i + 10] == 0x02) {
      wrapper[i + 10] = 0x03;  // signedData -> envelopedData
      break;
    }
  }
  EXPECT_EQ(locate(wrapper).status, QUIL_ERROR_BADDATA);
}

}  // namespace
}  // namespace qv::iotest

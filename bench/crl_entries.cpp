// CRL entry lists on a 10,000-entry CRL made by openssl ca -gencrl from a generated index:
// readCRLentries, sizeofCRLentries with writeCRLentries, and the revocation lookup for a listed
// and an unlisted serial, beside libcrypto's d2i_X509_CRL, i2d_X509_CRL and
// X509_CRL_get0_by_serial on the same CRL. Reports only.
// Run from the repository root: ./build/bench_crl_entries
#include <openssl/bn.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/op_rate.h"
#include "certificates/entries.h"
#include "certificates/entries_internal.h"
#include "streams/stream.h"

namespace {

using Bytes = std::vector<uint8_t>;
using benchrate::perSecond;

constexpr int ENTRIES = 10000;
// All serials run from 0x100000 to 0x10270F, so each fits in exactly three bytes with the top bit
// clear. CertRecord relies on this when it fills three bytes and sets the length to 3.
constexpr int FIRST_SERIAL = 0x100000;

void require(bool ok, const char* what) {
  if (ok) return;
  std::printf("%s failed\n", what);
  std::exit(1);
}

// A file that can't be opened gives an empty vector, not an error.
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the CA, the index and the CRL in dir; returns the CRL's DER.
Bytes makeCrl(const std::string& dir) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before openssl reads it. The paths inside are relative, which is why the command below changes
  // into dir first.
  std::ofstream(dir + "/ca.cnf")
      << "[ca]\ndefault_ca=CA_default\n[CA_default]\ndir=.\ndatabase=index.txt\n"
         "new_certs_dir=.\ncertificate=ca.pem\nprivate_key=ca.key\nserial=serial\n"
         "crlnumber=crlnumber\ndefault_md=sha256\ndefault_crl_days=7\npolicy=pol\n"
         "unique_subject=no\n[pol]\ncommonName=supplied\n";
  {
    // The inner block closes the index before the command runs; otherwise the last lines could
    // still sit in the stream's buffer.
    std::ofstream index(dir + "/index.txt");
    char line[160];
    for (int i = 0; i < ENTRIES; i++) {
      // Tab-separated fields of the openssl index: status R, expiry, revocation time, serial, file
      // name, subject. The moduli keep the times valid: i = 29 gives day 02, hour 05, so
      // 261102050000Z with serial 10001D and /CN=e29.
      std::snprintf(line, sizeof(line), "R\t301231235959Z\t2611%02d%02d0000Z\t%06X\tunknown\t/CN=e%d\n",
                    1 + i % 28, i % 24, FIRST_SERIAL + i, i);
      index << line;
    }
  }
  // The && chain makes the exit status nonzero as soon as one step fails, which the require below
  // turns into an exit. The key is written unencrypted so that no step prompts for a passphrase.
  const std::string command =
      "cd '" + dir + "' && echo 01 > crlnumber && echo 01 > serial && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
      "-out ca.pem -subj '/CN=Bench CA' -days 30 >/dev/null 2>&1 && "
      "openssl ca -config ca.cnf -gencrl -out crl.pem >/dev/null 2>&1 && "
      "openssl crl -in crl.pem -outform DER -out crl.der";
  require(std::system(command.c_str()) == 0, "openssl CRL generation");
  return readFile(dir + "/crl.der");
}

// The revokedCertificates list inside the CRL, found by walking its DER headers.
struct Tlv {
  size_t header, length;
};
// Reads a one-byte tag and its length at pos, which must be the start of a complete header. In the
// long form the low seven bits count the length bytes: 30 82 01 0A gives count 2, length 266 and
// header 4.
Tlv tlvAt(const Bytes& der, size_t pos) {
  size_t length = der[pos + 1];
  size_t header = 2;
  if (length & 0x80) {
    const size_t count = length & 0x7F;
    length = 0;
    for (size_t i = 0; i < count; i++) length = (length << 8) | der[pos + 2 + i];
    header += count;
  }
  return {header, length};
}
// Steps into the outer SEQUENCE and then into tbsCertList, and from there skips field by field.
// The result includes the list's own tag and length.
Bytes cutRevokedList(const Bytes& crl) {
  const Tlv outer = tlvAt(crl, 0);
  size_t pos = outer.header;  // tbsCertList
  const Tlv tbs = tlvAt(crl, pos);
  const size_t end = pos + tbs.header + tbs.length;
  pos += tbs.header;
  // version, signature, issuer, thisUpdate, nextUpdate, then the SEQUENCE of entries.
  for (int field = 0; pos < end; field++) {
    const Tlv t = tlvAt(crl, pos);
    // The signature algorithm (field 1) and the issuer (field 2) are SEQUENCEs too, so the tag
    // alone isn't enough. From field 3 on come the two times, whose tags differ, and then the list
    // at field 5.
    if (crl[pos] == 0x30 && field >= 3) return Bytes(crl.begin() + long(pos),
                                                    crl.begin() + long(pos + t.header + t.length));
    pos += t.header + t.length;
  }
  // Reached when tbsCertList ends without a list; main treats the empty result as a failure.
  return {};
}

// A CRL object filled by hand for the lookup. info points into rev and encoded of the same object,
// and later into issuer, so a record must stay where it was constructed and not be copied.
struct CrlRecord {
  qv::CertificateInfo info{};
  qv::CertRevInfo rev{};
  Bytes issuer;
  uint8_t encoded[64] = {};
  CrlRecord() {
    info.type = QUIL_CERTTYPE_CRL;
    info.flags.set(0);
    info.typeInfo.set(&rev);
    info.attributes.set(nullptr);
    info.issuerDn.set(nullptr);
    info.encodedObject = encoded;
    info.encodedObjectLength = sizeof(encoded);
    rev.revocations.set(nullptr);
    rev.currentRevocation.set(nullptr);
  }
  ~CrlRecord() {
    // The index is built from the entries, so it is deleted before them; the read benchmark below
    // keeps the same order.
    qv::deleteRevocationIndex(&rev.revocationIndex);
    qv::deleteRevocationEntries(&rev.revocations);
  }
};

struct CertRecord {
  qv::CertificateInfo info{};
  qv::CertCertInfo cert{};
  // The issuer encoding is borrowed, not copied, so the vector passed in must outlive this object.
  // serialNumber points at the object's own buffer, which rules out copying here as well.
  CertRecord(const Bytes& issuer, int serial) {
    info.type = QUIL_CERTTYPE_CERTIFICATE;
    info.flags.set(0);
    info.typeInfo.set(&cert);
    info.attributes.set(nullptr);
    info.issuerDn.set(nullptr);
    info.issuerDnEncoding = issuer.data();
    info.issuerDnEncodingLength = static_cast<int32_t>(issuer.size());
    // Big-endian, as in the DER integer: 0x101388 becomes 10 13 88.
    cert.serialNumberBuffer[0] = uint8_t(serial >> 16);
    cert.serialNumberBuffer[1] = uint8_t(serial >> 8);
    cert.serialNumberBuffer[2] = uint8_t(serial);
    cert.serialNumber = cert.serialNumberBuffer;
    cert.serialNumberLength = 3;
  }
};

// Reads straight from the list's bytes. Callers set head to null first and own the entries
// afterwards, whatever the status.
int32_t readList(const Bytes& list, qv::RevocationList* head) {
  qv::Stream stream{};
  qv::sMemConnect(&stream, list.data(), static_cast<int32_t>(list.size()));
  int32_t locus = 0, type = 0;
  const int32_t status = qv::readCRLentries(&stream, head, 0, &locus, &type);
  (void)qv::sMemDisconnect(&stream);
  return status;
}

// The ratio is libcrypto's rate over ours, so a value below 1 means ours is faster: 1000 against
// 500 prints 0.50.
void report(const char* what, double ours, double theirs) {
  std::printf("%-34s %12.1f /s   libcrypto %12.1f /s   ratio %.2f\n", what, ours, theirs,
              theirs > 0 ? theirs / ours : 0.0);
}

}  // namespace

int main() {
  // mkdtemp replaces the X characters in place, so this has to be a writable array, and made
  // points into it.
  char pattern[] = "/tmp/qv_bench_crl_XXXXXX";
  const char* made = mkdtemp(pattern);
  require(made != nullptr, "temporary folder");
  const std::string dir(made);
  const Bytes crl = makeCrl(dir);
  const Bytes list = cutRevokedList(crl);
  require(!list.empty(), "finding revokedCertificates");

  CrlRecord record;
  require(readList(list, &record.rev.revocations) == 0, "reading the entries");
  // The CRL's issuer, for the lookup: taken from libcrypto's parse.
  const uint8_t* p = crl.data();
  // d2i moves the pointer it is given past the parsed bytes, hence the separate p.
  X509_CRL* x509crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(crl.size()));
  require(x509crl != nullptr, "libcrypto parse");
  uint8_t* issuerDer = nullptr;
  const int issuerLength = i2d_X509_NAME(X509_CRL_get_issuer(x509crl), &issuerDer);
  // i2d allocated the buffer because issuerDer was null. The bytes are copied into the record,
  // then the buffer goes back to libcrypto.
  record.issuer.assign(issuerDer, issuerDer + issuerLength);
  OPENSSL_free(issuerDer);
  record.info.issuerDnEncoding = record.issuer.data();
  record.info.issuerDnEncodingLength = issuerLength;
  const int64_t now = std::time(nullptr);
  // The validity window runs from an hour ago to a day ahead, so the current time stays inside it
  // for the whole run.
  record.info.validFrom = now - 3600;
  record.info.validTo = now + 86400;

  std::printf("CRL of %d entries, %zu bytes (list %zu bytes)\n", ENTRIES, crl.size(), list.size());

  const double readRate = perSecond([&] {
    qv::RevocationList head;
    head.set(nullptr);
    // With the index a first lookup builds, as libcrypto sorts on its first lookup.
    qv::RevocationIndex index{};
    // Each round starts with an empty list and index. The index is built only if reading worked,
    // while both deletes run either way.
    const bool ok = readList(list, &head) == 0 && qv::buildRevocationIndex(head, &index) == 0;
    qv::deleteRevocationIndex(&index);
    qv::deleteRevocationEntries(&head);
    return ok;
  });
  const double d2iRate = perSecond([&] {
    const uint8_t* q = crl.data();
    X509_CRL* parsed = d2i_X509_CRL(nullptr, &q, static_cast<long>(crl.size()));
    // Like the reader, libcrypto builds its entry table (sorted) on first lookup.
    ASN1_INTEGER* serial = ASN1_INTEGER_new();
    ASN1_INTEGER_set(serial, FIRST_SERIAL);
    X509_REVOKED* revoked = nullptr;
    (void)X509_CRL_get0_by_serial(parsed, &revoked, serial);
    ASN1_INTEGER_free(serial);
    X509_CRL_free(parsed);
    return parsed != nullptr;
  });
  report("read entries / d2i_X509_CRL", readRate, d2iRate);

  // One buffer serves all rounds, so allocation isn't part of the timing. Each round opens the
  // stream with the size just computed.
  Bytes out(list.size() + 16);
  const double writeRate = perSecond([&] {
    int32_t size = 0;
    if (qv::sizeofCRLentries(record.rev.revocations, &size) < 0) return false;
    qv::Stream stream{};
    qv::sMemOpen(&stream, out.data(), size);
    const int32_t status = qv::writeCRLentries(&stream, record.rev.revocations);
    (void)qv::sMemDisconnect(&stream);
    return status == 0;
  });
  const double i2dRate = perSecond([&] {
    X509_CRL* copy = X509_CRL_dup(x509crl);  // a fresh object, so no encoding is cached
    uint8_t* der = nullptr;
    const int length = i2d_X509_CRL(copy, &der);
    OPENSSL_free(der);
    X509_CRL_free(copy);
    return length > 0;
  });
  // The libcrypto side copies and encodes the whole CRL, not just the entry list, so the two rates
  // cover different amounts of work.
  report("size+write entries / dup+i2d", writeRate, i2dRate);

  for (const bool listed : {true, false}) {
    // The listed serial is 0x101388, in the middle of the range. The unlisted one is 0x102717,
    // eight past the last entry 0x10270F.
    const int serial = listed ? FIRST_SERIAL + ENTRIES / 2 : FIRST_SERIAL + ENTRIES + 7;
    CertRecord cert(record.issuer, serial);
    // A revoked certificate is reported as QUIL_ERROR_INVALID, so for the listed serial the error
    // is the right answer and the round counts as successful.
    const int32_t expected = listed ? QUIL_ERROR_INVALID : 0;
    const double checkRate = perSecond([&] {
      return qv::checkRevocationAgainst(&cert.info, &record.info) == expected;
    });
    ASN1_INTEGER* asnSerial = ASN1_INTEGER_new();
    ASN1_INTEGER_set(asnSerial, serial);
    const double lookupRate = perSecond([&] {
      X509_REVOKED* revoked = nullptr;
      // The call returns 1 for a revoked entry and 0 for none. Comparing with listed makes a miss
      // the success case for the unlisted serial.
      return (X509_CRL_get0_by_serial(x509crl, &revoked, asnSerial) == 1) == listed;
    });
    ASN1_INTEGER_free(asnSerial);
    report(listed ? "checkCRL listed / get0_by_serial" : "checkCRL unlisted / get0_by_serial",
           checkRate, lookupRate);
  }
  X509_CRL_free(x509crl);
  std::error_code ignored;
  // The error_code overload doesn't throw, so a folder that can't be removed doesn't change the
  // exit status.
  std::filesystem::remove_all(dir, ignored);
  return 0;
}

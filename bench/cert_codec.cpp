// Certificate import and export beside libcrypto on the same data: an RSA-2048 certificate with
// typical extensions in DER and PEM, its export as DER and PEM, and a 1,000-entry CRL. Ours also
// builds the key context on import, as libcrypto does when asked for the key and the extensions.
// Prints the rates and the ratios; asserts nothing.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/op_rate.h"
#include "certificates/cert_io.h"
#include "core/kernel/kernel.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector rather than an error.
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The objects, made by openssl (and a CRL of 1,000 entries by python3-asn1crypto).
std::string makeObjects() {
  // mkdtemp writes the final name into this array, so it must be a writable local, and the name is
  // copied to a string before the array goes out of scope.
  char pattern[] = "/tmp/qv_bench_codec_XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (dir == nullptr) return {};
  const std::string d = dir;
  // The steps are joined with &&, so the first failure ends the script with a non-zero status.
  // openssl signs an empty CRL and Python fills in 1,000 entries with 16-byte serials, (1 << 120)
  // + i. The old signature is carried over, so the result serves for parsing, not for verifying.
  // force=True makes asn1crypto encode the changed structure anew.
  const std::string script =
      "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -sha256 -days 365 "
      "-subj '/C=US/O=Quilvane Bench/CN=www.example.com' "
      "-addext 'subjectAltName=DNS:www.example.com,DNS:example.com' "
      "-addext 'keyUsage=critical,digitalSignature,keyEncipherment' "
      "-addext 'extendedKeyUsage=serverAuth,clientAuth' "
      "-addext 'certificatePolicies=2.23.140.1.2.1' -out c.pem 2>/dev/null && "
      "openssl x509 -in c.pem -outform DER -out c.der && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj /CN=CA -out ca.pem 2>/dev/null && "
      ": > idx && echo 01 > crln && printf '[ca]\\ndefault_ca=x\\n[x]\\ndatabase=idx\\ncrlnumber=crln\\n"
      "default_md=sha256\\ndefault_crl_days=30\\n' > ca.cnf && "
      "openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -out crl.pem 2>/dev/null && "
      "openssl crl -in crl.pem -outform DER -out crl0.der && /usr/bin/python3 -c \""
      "import datetime\nfrom asn1crypto import crl, x509\n"
      "b = crl.CertificateList.load(open('crl0.der','rb').read())\nt = b['tbs_cert_list']\n"
      "w = x509.Time({'utc_time': datetime.datetime(2026, 11, 1, tzinfo=datetime.timezone.utc)})\n"
      "t['revoked_certificates'] = crl.RevokedCertificates([crl.RevokedCertificate("
      "{'user_certificate': (1 << 120) + i, 'revocation_date': w}) for i in range(1000)])\n"
      "open('crl.der','wb').write(crl.CertificateList({'tbs_cert_list': t, "
      "'signature_algorithm': b['signature_algorithm'], 'signature': b['signature']}).dump(force=True))\"";
  // An empty string tells main that the set-up failed.
  return std::system(script.c_str()) == 0 ? d : std::string();
}

// One timed operation is an import and the release of its handle. Without the release, each round
// would leave another certificate object behind.
bool importOnce(const Bytes& data, int32_t type) {
  int32_t handle = -1;
  if (qv::importCert(data.data(), static_cast<int32_t>(data.size()), &handle,
                     qv::DEFAULT_USER_HANDLE, 0, nullptr, 0, 0, type) != 0) {
    return false;
  }
  return qv::krnlSendNotifier(handle, qv::internalMessage(qv::MSG_DEC_REFCOUNT)) == 0;
}

// Divides libcrypto's rate by ours, which equals our time over libcrypto's: 5,000/s against
// 10,000/s prints 2.00x, twice the time. A rate of zero or less prints n/a, which also avoids
// dividing by zero.
void report(const char* what, double ours, double theirs) {
  if (ours <= 0) {
    std::printf("  %-34s ours        n/a   libcrypto %9.0f/s\n", what, theirs);
    return;
  }
  std::printf("  %-34s ours %9.0f/s   libcrypto %9.0f/s   ratio %.2fx\n", what, ours, theirs,
              theirs / ours);
}

}  // namespace

int main() {
  const std::string dir = makeObjects();
  // The library is started only if the objects were made. A failed set-up still returns 0, since
  // this program only reports.
  if (dir.empty() || quilInit() != 0) {
    std::printf("cert_codec: set-up failed\n");
    return 0;
  }
  const Bytes der = readFile(dir + "/c.der");
  const Bytes pem = readFile(dir + "/c.pem");
  const Bytes crlDer = readFile(dir + "/crl.der");
  std::printf("Certificate codec: RSA-2048 certificate, %zu bytes DER; CRL of 1,000 entries, %zu bytes\n",
              der.size(), crlDer.size());

  const double importDer = benchrate::perSecond([&] { return importOnce(der, 0); });
  const double theirImportDer = benchrate::perSecond([&] {
    // d2i_X509 moves the pointer past what it has read, so each round needs a new one set to the
    // start.
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // Fetching the key and calling X509_check_purpose with -1, which tests no purpose but makes
    // libcrypto parse and cache the extensions, brings its work closer to what our import does.
    const bool ok = x != nullptr && X509_get0_pubkey(x) != nullptr && X509_check_purpose(x, -1, 0) >= 0;
    X509_free(x);
    return ok;
  });
  report("import DER (d2i_X509 + key + purpose)", importDer, theirImportDer);

  const double importPem = benchrate::perSecond([&] { return importOnce(pem, 0); });
  const double theirImportPem = benchrate::perSecond([&] {
    // The BIO reads the vector in place without copying it. Reading uses it up, so every round
    // creates its own.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    const bool ok = x != nullptr && X509_get0_pubkey(x) != nullptr && X509_check_purpose(x, -1, 0) >= 0;
    X509_free(x);
    BIO_free(bio);
    return ok;
  });
  report("import PEM (PEM_read_bio_X509)", importPem, theirImportPem);

  int32_t handle = -1;
  // Both stay 0 if the import or the acquire below fails, and report then prints n/a.
  double exportDer = 0, exportPem = 0;
  if (qv::importCert(der.data(), static_cast<int32_t>(der.size()), &handle, qv::DEFAULT_USER_HANDLE,
                     0, nullptr, 0, 0, 0) == 0) {
    void* objectPtr = nullptr;
    // Acquiring the object gives direct access to its CertificateInfo, so exportCert is timed
    // without a kernel message around it. The object is released before its reference is dropped.
    if (qv::krnlAcquireObject(handle, qv::OBJTYPE_CERTIFICATE, &objectPtr, QUIL_ERROR_INTERNAL) == 0) {
      const auto* certInfo = static_cast<const qv::CertificateInfo*>(objectPtr);
      // One buffer serves all rounds and both formats, so no allocation of ours is timed; an
      // export that does not fit counts as failed.
      std::vector<uint8_t> buffer(8192);
      const auto exportAs = [&](int32_t format) {
        int32_t length = 0;
        return qv::exportCert(buffer.data(), static_cast<int32_t>(buffer.size()), &length, format,
                              certInfo) == 0;
      };
      exportDer = benchrate::perSecond([&] { return exportAs(QUIL_CERTFORMAT_CERTIFICATE); });
      exportPem = benchrate::perSecond([&] { return exportAs(QUIL_CERTFORMAT_TEXT_CERTIFICATE); });
      (void)qv::krnlReleaseObject(handle);
    }
    (void)qv::krnlSendNotifier(handle, qv::internalMessage(qv::MSG_DEC_REFCOUNT));
  }
  const unsigned char* p = der.data();
  // Decoded once, outside the timing, and shared by both export loops below.
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  const double theirExportDer = benchrate::perSecond([&] {
    // A null pointer makes i2d_X509 allocate the output itself, so the buffer has to be freed in
    // each round.
    unsigned char* out = nullptr;
    const int n = i2d_X509(x, &out);
    OPENSSL_free(out);
    return n > 0;
  });
  const double theirExportPem = benchrate::perSecond([&] {
    // A new memory BIO each time, since writing to the same one would append and grow without end.
    BIO* bio = BIO_new(BIO_s_mem());
    const bool ok = PEM_write_bio_X509(bio, x) == 1;
    BIO_free(bio);
    return ok;
  });
  X509_free(x);
  report("export DER (i2d_X509)", exportDer, theirExportDer);
  report("export PEM (PEM_write_bio_X509)", exportPem, theirExportPem);

  // Type 0 is passed as for the certificates, so the same call handles both kinds of object.
  const double importCrl = benchrate::perSecond([&] { return importOnce(crlDer, 0); });
  const double theirCrl = benchrate::perSecond([&] {
    // Reset each round for the same reason as above: d2i_X509_CRL advances it.
    const unsigned char* q = crlDer.data();
    X509_CRL* crl = d2i_X509_CRL(nullptr, &q, static_cast<long>(crlDer.size()));
    const bool ok = crl != nullptr;
    X509_CRL_free(crl);
    return ok;
  });
  report("import 1,000-entry CRL (d2i_X509_CRL)", importCrl, theirCrl);
  std::printf("  targets: import within 2x, export within 1.5x (ratio = ours' time / libcrypto's)\n");
  (void)quilEnd();
  return 0;
}

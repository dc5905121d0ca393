// Extension blocks: readAttributes beside libcrypto's d2i_X509_EXTENSIONS with X509V3_EXT_d2i of
// each extension; checkAttributes, sizeofAttributes and writeAttributes beside X509V3_EXT_i2d of
// each decoded value with i2d_X509_EXTENSIONS; and reading the first dNSName beside
// X509_get_ext_d2i(NID_subject_alt_name). On the block of cryptography.io.pem (the cryptography
// vectors) and of an eight-extension openssl leaf made at run time. Reports only.
// Run from the repository root: ./build/bench_cert_extensions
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
#include "certificates/attributes.h"
#include "streams/stream.h"

namespace {

using Bytes = std::vector<uint8_t>;
using benchrate::perSecond;

// Stops the whole run with status 1. It guards the set-up steps; the timed functions return their
// result instead.
void require(bool ok, const char* what) {
  if (ok) return;
  std::printf("%s failed\n", what);
  std::exit(1);
}

// Tries PEM first, then DER. The rewind is needed because the PEM attempt has already read through
// the file. Returns null if the file is missing or neither form parses; otherwise the caller frees
// the certificate.
X509* loadCertificate(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return nullptr;
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  if (cert == nullptr) {
    std::rewind(file);
    cert = d2i_X509_fp(file, nullptr);
  }
  std::fclose(file);
  return cert;
}

// The Extensions SEQUENCE, and the same inside the certificate's [3] wrapper.
Bytes extensionsDer(X509* cert) {
  // The stack still belongs to the certificate and must not be freed here. The cast below only
  // satisfies the encoder's parameter type.
  const STACK_OF(X509_EXTENSION)* extensions = X509_get0_extensions(cert);
  unsigned char* der = nullptr;
  const int length = i2d_X509_EXTENSIONS(const_cast<X509_EXTENSIONS*>(extensions), &der);
  require(length > 0, "extension encoding");
  // The encoder allocated der, so the bytes are copied out and that buffer is released with
  // OPENSSL_free.
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}
// Writes tag A3 and the shortest DER length: 100 bytes give A3 64, 200 give A3 81 C8 and 300 give
// A3 82 01 2C. Two length bytes reach up to 65535.
Bytes wrapped(const Bytes& sequence) {
  Bytes out{0xA3};
  const size_t n = sequence.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), sequence.begin(), sequence.end());
  return out;
}

// Fills the caller's list, which the caller deletes even when this returns false. The stream is
// disconnected on both outcomes.
bool readOurs(const Bytes& block, qv::AttrList* list) {
  qv::Stream stream{};
  qv::sMemConnect(&stream, block.data(), static_cast<int32_t>(block.size()));
  int32_t locus = 0, type = 0;
  const int32_t status = qv::readAttributes(&stream, list, QUIL_CERTTYPE_CERTIFICATE,
                                            static_cast<int32_t>(block.size()), &locus, &type);
  (void)qv::sMemDisconnect(&stream);
  return status == 0;
}

// The order matters: the list is checked first, then measured, and the measured size is passed to
// the writer. An empty result, or one that leaves fewer than 16 spare bytes in out, counts as
// failure.
bool writeOurs(qv::AttrList list, Bytes* out) {
  int32_t locus = 0, type = 0;
  if (qv::checkAttributes(qv::ATTRIBUTE_TABLE_EXTENSIONS, list, &locus, &type) != 0) return false;
  const int32_t size = qv::sizeofAttributes(list, QUIL_CERTTYPE_CERTIFICATE);
  if (size <= 0 || static_cast<size_t>(size) + 16 > out->size()) return false;
  qv::Stream stream{};
  qv::sMemOpen(&stream, out->data(), static_cast<int32_t>(out->size()));
  const int32_t status = qv::writeAttributes(&stream, list, QUIL_CERTTYPE_CERTIFICATE, size);
  (void)qv::sMemDisconnect(&stream);
  return status == 0;
}

// libcrypto's decode of every extension it knows; the decoded values stay for the write side.
struct Decoded {
  X509_EXTENSIONS* extensions = nullptr;
  // Runs parallel to critical: entry i of both describes the same extension, so they must be
  // filled and cleared together.
  std::vector<std::pair<int, void*>> values;  // NID, decoded value
  std::vector<int> critical;
  // The values are untyped pointers, so each is freed through the ASN.1 item that libcrypto holds
  // for its NID. Everything is reset at the end, so the object is empty again. It also works after
  // a failed decode, as freeing a null stack does nothing.
  void release() {
    for (auto& [nid, value] : values) {
      const X509V3_EXT_METHOD* method = X509V3_EXT_get_nid(nid);
      if (method != nullptr && method->it != nullptr) {
        ASN1_item_free(static_cast<ASN1_VALUE*>(value), ASN1_ITEM_ptr(method->it));
      }
    }
    values.clear();
    critical.clear();
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    extensions = nullptr;
  }
};

// Takes the bare SEQUENCE, without the [3] wrapper that our reader gets. On success the caller has
// to call release, since the decoded values stay allocated.
bool decodeLibcrypto(const Bytes& sequence, Decoded* decoded) {
  const unsigned char* p = sequence.data();
  decoded->extensions = d2i_X509_EXTENSIONS(nullptr, &p, static_cast<long>(sequence.size()));
  if (decoded->extensions == nullptr) return false;
  for (int i = 0; i < sk_X509_EXTENSION_num(decoded->extensions); i++) {
    X509_EXTENSION* extension = sk_X509_EXTENSION_value(decoded->extensions, i);
    void* value = X509V3_EXT_d2i(extension);
    // Null means libcrypto has no decoder for this extension or could not parse it. It is left
    // out, so the write side covers only what was decoded.
    if (value == nullptr) continue;
    decoded->values.emplace_back(OBJ_obj2nid(X509_EXTENSION_get_object(extension)), value);
    decoded->critical.push_back(X509_EXTENSION_get_critical(extension));
  }
  return true;
}

// Builds new extensions from the decoded values without changing them, so the same Decoded can
// serve every round. The stack takes over each extension pushed, and one pop_free releases them
// all.
bool encodeLibcrypto(const Decoded& decoded) {
  STACK_OF(X509_EXTENSION)* out = sk_X509_EXTENSION_new_null();
  for (size_t i = 0; i < decoded.values.size(); i++) {
    X509_EXTENSION* extension =
        X509V3_EXT_i2d(decoded.values[i].first, decoded.critical[i], decoded.values[i].second);
    if (extension == nullptr) continue;
    sk_X509_EXTENSION_push(out, extension);
  }
  unsigned char* der = nullptr;
  const int length = i2d_X509_EXTENSIONS(out, &der);
  OPENSSL_free(der);
  sk_X509_EXTENSION_pop_free(out, X509_EXTENSION_free);
  return length > 0;
}

// A ratio of rates, so above 1 means ours is faster; a zero libcrypto rate prints 0.00x.
void report(const char* what, double ours, double theirs) {
  std::printf("  %-28s %12.0f/s   libcrypto %12.0f/s   ratio %.2fx\n", what, ours, theirs,
              theirs > 0 ? ours / theirs : 0.0);
}

// Times reading, writing and name lookup in turn. The last two work on a list and a Decoded made
// once outside the timing, which are freed only after the last measurement. The certificate
// remains the caller's.
void run(const char* name, X509* cert) {
  const Bytes sequence = extensionsDer(cert);
  const Bytes block = wrapped(sequence);
  std::printf("%s: %d extensions, %zu bytes\n", name, X509_get_ext_count(cert), block.size());

  const double readRate = perSecond([&] {
    // Each round starts from an empty list and deletes it again, so freeing counts on both sides.
    qv::AttrList list{qv::CHECKED_NULL};
    const bool ok = readOurs(block, &list);
    qv::deleteAttributes(&list);
    return ok;
  });
  const double theirRead = perSecond([&] {
    Decoded decoded;
    const bool ok = decodeLibcrypto(sequence, &decoded);
    decoded.release();
    return ok;
  });
  report("read", readRate, theirRead);

  qv::AttrList list{qv::CHECKED_NULL};
  require(readOurs(block, &list), "reading the block");
  // The extra 256 bytes leave room for the 16 spare bytes that writeOurs insists on.
  Bytes out(block.size() + 256);
  const double writeRate = perSecond([&] { return writeOurs(list, &out); });
  Decoded decoded;
  require(decodeLibcrypto(sequence, &decoded), "libcrypto decode");
  const double theirWrite = perSecond([&] { return encodeLibcrypto(decoded); });
  report("check, size and write", writeRate, theirWrite);

  // Searches the list already in memory, whereas libcrypto's side decodes the whole subjectAltName
  // again each round, so this compares two ways of access rather than two decoders.
  const double nameRate = perSecond([&] {
    const qv::AttrList item =
        qv::findAttributeField(list, QUIL_ATTR_EXT_SUBJECTALTNAME, QUIL_ATTR_DN_DNSNAME);
    void* data = nullptr;
    int32_t length = 0;
    return item.get() != nullptr && qv::getAttributeDataPtr(item, &data, &length) == 0 &&
           length > 0;
  });
  const double theirName = perSecond([&] {
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    bool ok = false;
    // Other name types, such as an e-mail address, are passed over. The loop ends at the first
    // dNSName that is not empty; with no such name, ok stays false. A null result from the decoder
    // skips the loop.
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names) && !ok; i++) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
      ok = gn->type == GEN_DNS && ASN1_STRING_length(gn->d.dNSName) > 0;
    }
    GENERAL_NAMES_free(names);
    return ok;
  });
  report("first dNSName", nameRate, theirName);
  decoded.release();
  qv::deleteAttributes(&list);
}

}  // namespace

int main() {
  (void)quilInit();
  const std::string vectors = "/usr/lib/python3/dist-packages/cryptography_vectors/x509/";
  X509* site = loadCertificate(vectors + "cryptography.io.pem");
  // The vectors come from an optional package, so their absence skips this half and the leaf is
  // still measured.
  if (site == nullptr) {
    std::printf("cryptography.io.pem not found (python3-cryptography-vectors)\n");
  } else {
    run("cryptography.io.pem", site);
    X509_free(site);
  }
  // Must be a writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/bench_ext_XXXXXX";
  require(mkdtemp(dir) != nullptr, "temporary folder");
  const std::string base(dir);
  // The small configuration supplies the subject with prompt=no, so openssl asks nothing. Eight
  // -addext options give the eight extensions. The last is quoted because the shell would
  // otherwise end the command at its semicolon.
  const std::string command =
      "printf '[req]\\ndistinguished_name=dn\\nprompt=no\\n[dn]\\nCN=leaf\\n' > " + base +
      "/c.cnf && openssl req -new -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
      " -keyout " + base + "/k.pem -out " + base + "/c.pem -config " + base + "/c.cnf -days 30"
      " -addext subjectKeyIdentifier=hash -addext keyUsage=critical,digitalSignature"
      " -addext subjectAltName=DNS:www.example.com,DNS:example.com,email:ops@example.com"
      " -addext basicConstraints=critical,CA:FALSE"
      " -addext crlDistributionPoints=URI:http://crl.example.com/ca.crl"
      " -addext authorityKeyIdentifier=keyid:always"
      " -addext extendedKeyUsage=serverAuth,clientAuth"
      " -addext 'authorityInfoAccess=OCSP;URI:http://ocsp.example.com/' >/dev/null 2>&1";
  require(std::system(command.c_str()) == 0, "openssl leaf");
  // Loaded fully into memory, so the temporary folder can be removed afterwards.
  X509* leaf = loadCertificate(base + "/c.pem");
  require(leaf != nullptr, "loading the leaf");
  run("openssl leaf", leaf);
  X509_free(leaf);
  (void)std::system(("rm -rf " + base).c_str());
  (void)quilEnd();
  return 0;
}

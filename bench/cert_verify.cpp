// Certificate checking and signing with RSA-2048 and SHA-256: quilCheckCert of a 3-certificate
// chain imported fresh each round against a trusted root, and quilSignCert of a leaf, beside our
// import alone, our raw RSA operations on the same keys, and libcrypto's d2i_X509 x3 with
// X509_verify_cert (a store holding the root) and X509_sign. Reports only.
// Run from the repository root: ./build/bench_cert_verify
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/op_rate.h"
#include "core/kernel/kernel.h"
#include "tests/certificates/checks_peer.h"

namespace {

using benchrate::perSecond;
using checkspeer::Bytes;
using checkspeer::Pki;

// Each figure is measured this many times and the highest rate is kept, which drops rounds slowed
// by other load.
constexpr int ROUNDS = 3;
// The RSA-2048 block length: 2048 / 8 = 256 bytes.
constexpr int KEY_BYTES = 256;

void require(bool ok, const char* what) {
  if (ok) return;
  std::printf("%s failed\n", what);
  std::exit(1);
}

// Loads one half of a key file into a context. The leaf file is loaded twice, once for each half,
// because signLeaf needs both. The context belongs to the caller, and any failure ends the
// process.
int rsaContext(const std::string& keyFile, bool isPublic) {
  int handle = -1;
  require(quilCreateContext(&handle, QUIL_UNUSED, QUIL_ALGO_RSA) == 0, "context creation");
  require(quilSetAttributeString(handle, QUIL_ATTR_CTX_LABEL, isPublic ? "pub" : "priv", isPublic ? 3 : 4) == 0,
          "label");
  const RsaKeyComponents record = rsatest::makeRecord(rsatest::readKeyFile(keyFile), isPublic);
  require(quilSetAttributeString(handle, QUIL_ATTR_CTX_KEY_COMPONENTS, &record, sizeof(record)) == 0,
          "key load");
  return handle;
}

// A file that can't be opened and one that can't be parsed both end in the same require. The
// caller owns the key and frees it with EVP_PKEY_free.
EVP_PKEY* libcryptoKey(const std::string& keyFile) {
  FILE* file = std::fopen(keyFile.c_str(), "r");
  EVP_PKEY* pkey = file != nullptr ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
  if (file != nullptr) std::fclose(file);
  require(pkey != nullptr, "libcrypto key read");
  return pkey;
}

// d2i_X509 advances the pointer it is given, so a local copy is passed. The result is null for
// bytes that don't parse, and otherwise belongs to the caller.
X509* parse(const Bytes& der) {
  const unsigned char* p = der.data();
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// A self-signed leaf of ours, filled and signed; false when any step fails.
bool signLeaf(int publicKey, int privateKey, bool sign) {
  int cert = -1;
  if (quilCreateCert(&cert, QUIL_UNUSED, QUIL_CERTTYPE_CERTIFICATE) != 0) return false;
  bool ok = quilSetAttribute(cert, QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO, publicKey) == 0 &&
            quilSetAttributeString(cert, QUIL_ATTR_DN_COUNTRYNAME, "NZ", 2) == 0 &&
            quilSetAttributeString(cert, QUIL_ATTR_DN_COMMONNAME, "bench leaf", 10) == 0 &&
            quilSetAttribute(cert, QUIL_ATTR_CERT_SELFSIGNED, 1) == 0;
  // With sign false everything but this step is done, so the time of a filled leaf can be
  // subtracted from that of a signed one. The two keys must be halves of one pair, as the
  // certificate is self-signed.
  if (ok && sign) ok = quilSignCert(cert, privateKey) == 0;
  (void)quilDestroyCert(cert);
  return ok;
}

// Rates in operations per second, turned into microseconds only when printed. A figure that was
// never measured stays 0, and taking the maximum leaves it so.
struct Figures {
  double check = 0, import = 0, rawPublic = 0, sign = 0, fill = 0, rawPrivate = 0;
  double sslVerify = 0, sslSign = 0;
};

}  // namespace

int main() {
  Pki pki;
  // Issuing runs from the root down, as each certificate names an issuer made before it. The ids
  // r, i and l pick certificates; root, ca and leaf pick the key files read below.
  pki.root("r", "Bench Root", "root", checkspeer::kRootExt);
  pki.issue("i", "Bench CA", "ca", "r", "root", checkspeer::kCaExt);
  pki.issue("l", "leaf.example.com", "leaf", "i", "ca", checkspeer::kLeafExt);
  const Bytes rootDer = pki.der("r"), caDer = pki.der("i"), leafDer = pki.der("l");
  // Only the leaf and the CA are in the set. The third certificate of the chain, the root, is
  // imported separately and marked as trusted.
  const Bytes chainSet = pki.certSet({"l", "i"});
  require(!rootDer.empty() && !caDer.empty() && !leafDer.empty() && !chainSet.empty(), "openssl PKI");

  require(quilInit() == 0, "quilInit");
  const int rootPublic = rsaContext(pki.key("root"), true);
  const int caPublic = rsaContext(pki.key("ca"), true);
  const int leafPrivate = rsaContext(pki.key("leaf"), false);
  const int leafPublic = rsaContext(pki.key("leaf"), true);
  // The leading zero byte keeps the block, read as a number, below a 2048-bit modulus, whose top
  // bit is set. Raw RSA needs its input smaller than the modulus.
  Bytes block(KEY_BYTES, 0x5A), work(KEY_BYTES);
  block[0] = 0x00;
  block[1] = 0x01;
  const auto raw = [&](int key, int32_t message) {
    // The message gets a writable buffer, so the block is restored before each call and every
    // operation starts from the same input.
    work = block;
    return qv::krnlSendMessage(key, qv::internalMessage(message), work.data(), KEY_BYTES) == 0;
  };
  require(raw(rootPublic, qv::MSG_CTX_SIG_CHECK) && raw(leafPrivate, qv::MSG_CTX_SIGN), "raw RSA");

  int root = -1;
  const int importStatus =
      quilImportCert(rootDer.data(), static_cast<int>(rootDer.size()), QUIL_UNUSED, &root);
  // The trust setting is tried only after a successful import. If either fails, checking is
  // reported as not available and the other figures are still measured.
  const bool haveImport = importStatus == 0 &&
                          quilSetAttribute(root, QUIL_ATTR_CERT_TRUSTED_IMPLICIT, 1) == 0;
  // With check false this times the import alone. The chain object is destroyed in each call, so
  // the next one parses afresh and reuses nothing from this object.
  const auto importChain = [&](bool check) {
    int chain = -1;
    if (quilImportCert(chainSet.data(), static_cast<int>(chainSet.size()), QUIL_UNUSED, &chain) != 0) {
      return false;
    }
    const bool ok = !check || quilCheckCert(chain, QUIL_UNUSED) == 0;
    (void)quilDestroyCert(chain);
    return ok;
  };
  const bool haveCheck = haveImport && importChain(true);
  const bool haveSign = signLeaf(leafPublic, leafPrivate, true);

  // The store takes its own reference to the root, so sslRoot is still ours and is freed
  // separately at the end.
  X509_STORE* store = X509_STORE_new();
  X509* sslRoot = parse(rootDer);
  require(store != nullptr && sslRoot != nullptr && X509_STORE_add_cert(store, sslRoot) == 1,
          "libcrypto store");
  const auto sslVerify = [&] {
    X509* leaf = parse(leafDer);
    X509* ca = parse(caDer);
    X509* again = parse(rootDer);
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    // Pushing doesn't transfer ownership. That is why the stack is released with sk_X509_free,
    // which leaves its elements alone, and the CA is freed by itself.
    sk_X509_push(untrusted, ca);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    const bool ok = leaf != nullptr && ca != nullptr && again != nullptr && ctx != nullptr &&
                    X509_STORE_CTX_init(ctx, store, leaf, untrusted) == 1 &&
                    X509_verify_cert(ctx) == 1;
    // The context refers to the leaf and the untrusted stack without owning them, so it goes
    // before they do.
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    X509_free(leaf);
    X509_free(ca);
    X509_free(again);
    return ok;
  };
  require(sslVerify(), "X509_verify_cert");
  EVP_PKEY* sslLeafKey = libcryptoKey(pki.key("leaf"));
  X509* sslLeaf = parse(leafDer);
  // Replaces the parsed leaf's signature with one by its own key. This object is used for nothing
  // but signing, so it needn't verify afterwards. X509_sign returns the signature length, hence
  // the test for above 0.
  require(sslLeaf != nullptr && X509_sign(sslLeaf, sslLeafKey, EVP_sha256()) > 0, "X509_sign");

  Figures best;
  for (int round = 0; round < ROUNDS; round++) {
    Figures f;
    if (haveCheck) {
      f.check = perSecond([&] { return importChain(true); });
      f.import = perSecond([&] { return importChain(false); });
    }
    f.rawPublic = perSecond([&] { return raw(caPublic, qv::MSG_CTX_SIG_CHECK); });
    if (haveSign) {
      f.sign = perSecond([&] { return signLeaf(leafPublic, leafPrivate, true); });
      f.fill = perSecond([&] { return signLeaf(leafPublic, leafPrivate, false); });
    }
    f.rawPrivate = perSecond([&] { return raw(leafPrivate, qv::MSG_CTX_SIGN); });
    f.sslVerify = perSecond(sslVerify);
    f.sslSign = perSecond([&] { return X509_sign(sslLeaf, sslLeafKey, EVP_sha256()) > 0; });
    // Each maximum is taken on its own, so the figures printed together may come from different
    // rounds.
    best.check = std::max(best.check, f.check);
    best.import = std::max(best.import, f.import);
    best.rawPublic = std::max(best.rawPublic, f.rawPublic);
    best.sign = std::max(best.sign, f.sign);
    best.fill = std::max(best.fill, f.fill);
    best.rawPrivate = std::max(best.rawPrivate, f.rawPrivate);
    best.sslVerify = std::max(best.sslVerify, f.sslVerify);
    best.sslSign = std::max(best.sslSign, f.sslSign);
  }
  X509_free(sslLeaf);
  EVP_PKEY_free(sslLeafKey);
  X509_free(sslRoot);
  X509_STORE_free(store);
  if (root >= 0) (void)quilDestroyCert(root);
  for (int key : {rootPublic, caPublic, leafPrivate, leafPublic}) (void)quilDestroyContext(key);
  (void)quilEnd();

  std::printf("RSA-2048, SHA-256; times per operation in microseconds\n");
  // A rate of 20000 per second becomes 50 microseconds; an unmeasured 0 stays 0.
  const auto us = [](double rate) { return rate > 0 ? 1e6 / rate : 0.0; };
  if (haveCheck) {
    // The check's own work is what it adds to the import: its target is two public operations.
    const double budget = us(best.import) + 2 * us(best.rawPublic);
    std::printf("  import + quilCheckCert (3 certs)  %9.1f   import alone %9.1f   raw public %7.1f\n",
                us(best.check), us(best.import), us(best.rawPublic));
    // With an import of 100 and a raw public operation of 20 the budget is 140, so a check taking
    // 154 prints +10.0%.
    std::printf("    over import + 2 raw public: %+.1f%% (target under +20%%)\n",
                100.0 * (us(best.check) / budget - 1.0));
  } else {
    std::printf("  quilCheckCert: not available yet (import %d)\n", importStatus);
  }
  if (haveSign) {
    // Times can be subtracted where rates can't: 1000 signed leaves per second is 1000
    // microseconds, 20000 filled ones is 50, leaving 950 for the signature.
    const double signOnly = us(best.sign) - us(best.fill);
    std::printf("  quilSignCert of a leaf            %9.1f   (object made and filled: %.1f more)\n",
                signOnly, us(best.fill));
    std::printf("    over one raw private (%7.1f): %+.1f%% (target under +15%%)\n",
                us(best.rawPrivate), 100.0 * (signOnly / us(best.rawPrivate) - 1.0));
  } else {
    std::printf("  quilSignCert: not available yet\n");
  }
  // Our figure includes the import here, because the libcrypto one includes parsing its
  // certificates.
  std::printf("  libcrypto d2i_X509 x3 + X509_verify_cert %9.1f   ours/libcrypto %.2f\n",
              us(best.sslVerify), haveCheck ? us(best.check) / us(best.sslVerify) : 0.0);
  std::printf("  libcrypto X509_sign                      %9.1f   ours/libcrypto %.2f\n",
              us(best.sslSign),
              haveSign ? (us(best.sign) - us(best.fill)) / us(best.sslSign) : 0.0);
  return 0;
}

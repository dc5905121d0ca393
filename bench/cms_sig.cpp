// CMS signatures with RSA-2048 and SHA-256 over 1 KiB of content, each operation hashing the
// content: SignerInfos created with the default signed attributes and without, and checked,
// beside the own-format signature on the same key and libcrypto's CMS_sign (CMS_BINARY |
// CMS_DETACHED) and CMS_verify on the same key, certificate and content. Reports only.
// Run from the repository root: ./build/bench_cms_sig
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/op_rate.h"
#include "core/kernel/kernel.h"
#include "mechanisms/mechanism.h"
#include "tests/contexts/rsa_key_text.h"

namespace {

using benchrate::perSecond;
using rsatest::Bytes;

// Each round measures all six operations once.
constexpr int ROUNDS = 3;
const char kKeyPath[] = "tests/mechanisms/data/sign_rsa_2048.pem";
const std::string kCertPath = "/tmp/qv_bench_cms_sig_cert.pem";
const std::string kCertDerPath = "/tmp/qv_bench_cms_sig_cert.der";

void require(bool ok, const char* what) {
  if (ok) return;
  std::printf("%s failed\n", what);
  std::exit(1);
}

// The key with its certificate attached, as a keyset attaches it.
int signingKey(const Bytes& certDer) {
  int key = -1;
  require(quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_RSA) == 0, "context creation");
  // Set before the key is loaded and used, and stated in the heading of the report, since the
  // rates apply to this setting only.
  require(quilSetAttribute(key, QUIL_ATTR_OPT_SIDECHANNELPROTECTION, 1) == 0, "side channel");
  require(quilSetAttributeString(key, QUIL_ATTR_CTX_LABEL, "bench", 5) == 0, "label");
  const RsaKeyComponents record = rsatest::makeRecord(rsatest::readKeyFile(kKeyPath), false);
  require(quilSetAttributeString(key, QUIL_ATTR_CTX_KEY_COMPONENTS, &record, sizeof(record)) == 0,
          "key load");
  qv::CreateObjectInfo info;
  qv::setMessageCreateObjectInfo(&info, QUIL_CERTTYPE_CERTIFICATE);
  info.intArg3 = 0x08;
  // The request holds a pointer into certDer and not a copy, so the bytes must stay valid until
  // the message has been handled.
  info.strArg1 = certDer.data();
  info.strArgLen1 = static_cast<int32_t>(certDer.size());
  require(qv::krnlSendMessage(qv::SYSTEM_DEVICE_HANDLE,
                              qv::internalMessage(qv::MSG_DEV_CREATE_OBJECT_INDIRECT), &info,
                              qv::OBJTYPE_CERTIFICATE) == 0,
          "certificate import");
  int32_t cert = info.objectHandle;
  // With the increment option the key holds its own reference to the certificate, so the notifier
  // that follows gives up the one from the import. Reversing the two could destroy the certificate
  // before it is attached.
  require(qv::krnlSendMessage(key, qv::internalMessage(qv::MSG_SET_DEPENDENT), &cert,
                              qv::SETDEP_OPTION_INCREF) == 0,
          "certificate attach");
  (void)qv::krnlSendNotifier(cert, qv::internalMessage(qv::MSG_DEC_REFCOUNT));
  return key;
}

// A new SHA-256 context over the content, completed; destroyed by the caller.
int hashOf(const Bytes& content) {
  int hash = -1;
  if (quilCreateContext(&hash, QUIL_UNUSED, QUIL_ALGO_SHA2) != 0) return -1;
  // quilEncrypt works on a writable buffer, so the shared content is copied first. This small copy
  // is part of every rate measured on our side.
  Bytes copy = content;
  // The first call feeds the content and the second, with length 0, completes the hash. A context
  // that was not completed is not returned.
  if (quilEncrypt(hash, copy.data(), static_cast<int>(copy.size())) != 0 ||
      quilEncrypt(hash, copy.data(), 0) != 0) {
    (void)quilDestroyContext(hash);
    // Callers test for a negative handle, so a hashing failure counts as a failed operation.
    return -1;
  }
  return hash;
}

// Operations per second. The zeros let the first round win when the maximum is taken.
struct Figures {
  double cmsPlain = 0, cmsAttrs = 0, cmsCheck = 0, own = 0, evpSign = 0, evpVerify = 0;
};

}  // namespace

int main() {
  // The commands are joined by &&, so the DER conversion runs only if the certificate was made,
  // and one exit status covers both. libcrypto later reads the PEM file and our side the DER.
  require(std::system(("openssl req -x509 -new -sha256 -key " + std::string(kKeyPath) +
                       " -subj /CN=bench -days 2 -out " + kCertPath + " 2>/dev/null && openssl x509 -in " +
                       kCertPath + " -outform DER -out " + kCertDerPath)
                          .c_str()) == 0,
          "openssl certificate");
  const Bytes certDer = rsatest::readFile(kCertDerPath);
  const Bytes content(1024, 0x5A);
  require(quilInit() == 0, "quilInit");
  const int key = signingKey(certDer);
  int cert = -1;
  // A separate import of the certificate already attached to the signing key. Checking uses this
  // handle, so it works from the certificate and not from the private key.
  require(quilImportCert(certDer.data(), static_cast<int>(certDer.size()), QUIL_UNUSED, &cert) == 0,
          "checking certificate");

  // sign and own both write here, so a result that has to last must be copied out before the next
  // call.
  Bytes out(4096);
  // Returns the signature length, or 0 on failure. The hash is made anew in each call and
  // destroyed in each, so hashing is part of the measured time.
  const auto sign = [&](int format, int attrs) {
    const int hash = hashOf(content);
    // attrs selects signed attributes through the first field only, so the two CMS variants differ
    // in nothing else.
    const qv::SigParams params{attrs ? qv::TRUE_WORD : qv::FALSE_WORD, -1, -1, 0, nullptr, 0, -1};
    int32_t length = 0;
    const bool ok = hash >= 0 && qv::iQuilCreateSignature(out.data(), static_cast<int32_t>(out.size()),
                                                          &length, format, key, hash, &params) == 0;
    (void)quilDestroyContext(hash);
    return ok ? length : 0;
  };
  const int signedLength = sign(QUIL_FORMAT_CMS, 1);
  require(signedLength > 0, "CMS signature");
  // Copied because the timed signing calls overwrite out, while check needs the same signature
  // throughout.
  const Bytes signerInfo(out.begin(), out.begin() + signedLength);
  const auto check = [&] {
    const int hash = hashOf(content);
    int32_t attributes = -1;
    const bool ok = hash >= 0 && qv::iQuilCheckSignature(signerInfo.data(),
                                                         static_cast<int32_t>(signerInfo.size()),
                                                         QUIL_FORMAT_CMS, cert, hash, QUIL_UNUSED,
                                                         &attributes) == 0;
    // A check may hand back an object with the signed attributes. It is released here, otherwise
    // each timed call would leave one behind.
    if (attributes >= 0) (void)qv::krnlSendNotifier(attributes, qv::internalMessage(qv::MSG_DEC_REFCOUNT));
    (void)quilDestroyContext(hash);
    return ok;
  };
  // One untimed check first, so a broken signature is reported by name before any measuring
  // starts.
  require(check(), "CMS check");
  const auto own = [&] {
    const int hash = hashOf(content);
    int length = 0;
    const bool ok = hash >= 0 && quilCreateSignature(out.data(), static_cast<int>(out.size()),
                                                     &length, key, hash) == 0;
    (void)quilDestroyContext(hash);
    return ok;
  };

  FILE* file = std::fopen(kKeyPath, "r");
  // A missing file leaves the pointer null, and the single test further down reports that as well
  // as a parse failure.
  EVP_PKEY* pkey = file != nullptr ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
  if (file != nullptr) std::fclose(file);
  file = std::fopen(kCertPath.c_str(), "r");
  X509* x509 = file != nullptr ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
  if (file != nullptr) std::fclose(file);
  require(pkey != nullptr && x509 != nullptr, "libcrypto key and certificate");
  STACK_OF(X509)* certs = sk_X509_new_null();
  // The push returns the new number of entries, so 1 is expected here. The stack takes no
  // reference of its own, so x509 must outlive its use.
  require(certs != nullptr && sk_X509_push(certs, x509) > 0, "certificate stack");
  // A detached message carries no content, so evpVerify has to supply it again and hashes it on
  // every call, as check does.
  constexpr unsigned kFlags = CMS_BINARY | CMS_DETACHED;
  // The caller owns the returned message. CMS_STREAM is not set, so the signature is complete when
  // CMS_sign returns and the input can be freed.
  const auto evpSign = [&]() -> CMS_ContentInfo* {
    BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    CMS_ContentInfo* cms = in != nullptr ? CMS_sign(x509, pkey, nullptr, in, kFlags) : nullptr;
    BIO_free(in);
    return cms;
  };
  CMS_ContentInfo* evpMessage = evpSign();
  require(evpMessage != nullptr, "CMS_sign");
  const auto evpVerify = [&] {
    BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    // The message stays parsed between calls, while check passes encoded bytes each time. There is
    // no trust store, so the flag leaves out the chain and keeps the signature check.
    const bool ok = in != nullptr && CMS_verify(evpMessage, certs, nullptr, in, nullptr,
                                                kFlags | CMS_NO_SIGNER_CERT_VERIFY) > 0;
    BIO_free(in);
    return ok;
  };
  require(evpVerify(), "CMS_verify");

  // The machine may be shared: the measurements alternate and each keeps its best round.
  Figures best;
  for (int round = 0; round < ROUNDS; round++) {
    Figures f;
    f.cmsPlain = perSecond([&] { return sign(QUIL_FORMAT_CMS, 0) > 0; });
    f.cmsAttrs = perSecond([&] { return sign(QUIL_FORMAT_CMS, 1) > 0; });
    f.own = perSecond(own);
    f.cmsCheck = perSecond(check);
    f.evpSign = perSecond([&] {
      CMS_ContentInfo* cms = evpSign();
      CMS_ContentInfo_free(cms);
      return cms != nullptr;
    });
    f.evpVerify = perSecond(evpVerify);
    // A rate that is not positive ends the run, which also keeps the divisions in the report away
    // from zero.
    require(f.cmsPlain > 0 && f.cmsAttrs > 0 && f.own > 0 && f.cmsCheck > 0 && f.evpSign > 0 &&
                f.evpVerify > 0,
            "an operation");
    // Every figure is maximised on its own, so the values reported may come from different rounds.
    // Rates of 900, 950 and 920 give 950.
    best.cmsPlain = std::max(best.cmsPlain, f.cmsPlain);
    best.cmsAttrs = std::max(best.cmsAttrs, f.cmsAttrs);
    best.own = std::max(best.own, f.own);
    best.cmsCheck = std::max(best.cmsCheck, f.cmsCheck);
    best.evpSign = std::max(best.evpSign, f.evpSign);
    best.evpVerify = std::max(best.evpVerify, f.evpVerify);
  }
  // Released only now because the timed lambdas use these objects by reference in every round.
  CMS_ContentInfo_free(evpMessage);
  sk_X509_free(certs);
  X509_free(x509);
  EVP_PKEY_free(pkey);
  (void)quilDestroyCert(cert);
  (void)quilDestroyContext(key);
  (void)quilEnd();
  std::remove(kCertPath.c_str());
  std::remove(kCertDerPath.c_str());

  std::printf("CMS SignerInfo, RSA-2048, SHA-256 over 1 KiB (hashing included), side-channel "
              "protection on\n");
  // The percentages below show the extra time per operation against this rate, not the drop in
  // rate: 1000/s here and 800/s for CMS gives +25%.
  std::printf("  own record                 %9.1f/s\n", best.own);
  std::printf("  CMS, no attributes         %9.1f/s   vs own %+.1f%%\n", best.cmsPlain,
              100.0 * (best.own / best.cmsPlain - 1.0));
  std::printf("  CMS, default attributes    %9.1f/s   vs own %+.1f%% (target under +15%%)\n",
              best.cmsAttrs, 100.0 * (best.own / best.cmsAttrs - 1.0));
  // This ratio compares rates, so above 1 means ours is faster.
  std::printf("  libcrypto CMS_sign         %9.1f/s   default attributes/libcrypto %.2f "
              "(target at least 0.8)\n",
              best.evpSign, best.cmsAttrs / best.evpSign);
  std::printf("  CMS check                  %9.1f/s\n", best.cmsCheck);
  std::printf("  libcrypto CMS_verify       %9.1f/s   check/libcrypto %.2f (target at least 0.8)\n",
              best.evpVerify, best.cmsCheck / best.evpVerify);
  return 0;
}

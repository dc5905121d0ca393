// DH-2048 agreement and DSA-2048 signing and verification per second beside libcrypto on the
// same keys and group: both sides load the same PEM files, ours from their components.
// Each of our rows runs on every Montgomery kernel the processor has, forced through the kernel
// switch. Agreement and signing raise to their secret exponents on the IFMA kernel where it is in
// use; verification's big-number products have no IFMA kernel, so its ifma row runs the BMI2/ADX
// products again and shows the spread of the machine. Reports only. Run from the repository root:
// ./build/bench_dlp_operations
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/kernels.h"
#include "bench/op_rate.h"
#include "contexts/context.h"
#include "contexts/dlp_internal.h"

using qv::QUIL_OK;

namespace {

using benchrate::perSecond;
using Bytes = std::vector<uint8_t>;

constexpr int ROUNDS = 3;

std::string dataPath(const char* name) {
  const char* dir = std::getenv("QV_TEST_DATA");
  return std::string(dir != nullptr ? dir : "tests/contexts/data") + "/" + name;
}

EVP_PKEY* readPrivateKey(const char* name) {
  FILE* file = std::fopen(dataPath(name).c_str(), "r");
  if (file == nullptr) return nullptr;
  EVP_PKEY* pkey = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  return pkey;
}

// One named number of libcrypto's key, big-endian, into a component field (length in bits).
bool copyNumber(const EVP_PKEY* pkey, const char* name, unsigned char* value, int* bits) {
  BIGNUM* number = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &number) != 1) return false;
  const bool fits = BN_num_bytes(number) <= 512;
  if (fits) {
    (void)BN_bn2bin(number, value);
    *bits = BN_num_bits(number);
  }
  BN_clear_free(number);
  return fits;
}

bool componentsOf(const EVP_PKEY* pkey, DlpKeyComponents* record) {
  *record = DlpKeyComponents{};
  return copyNumber(pkey, OSSL_PKEY_PARAM_FFC_P, record->p, &record->pLen) &&
         copyNumber(pkey, OSSL_PKEY_PARAM_FFC_Q, record->q, &record->qLen) &&
         copyNumber(pkey, OSSL_PKEY_PARAM_FFC_G, record->g, &record->gLen) &&
         copyNumber(pkey, OSSL_PKEY_PARAM_PUB_KEY, record->y, &record->yLen) &&
         copyNumber(pkey, OSSL_PKEY_PARAM_PRIV_KEY, record->x, &record->xLen);
}

// Our object-less context holding the key of a PEM file, and libcrypto's key from the same file.
struct KeyPair {
  qv::DlpStaticContext dlp{};
  bool open = false;
  EVP_PKEY* pkey = nullptr;
  KeyPair(const qv::CapabilityInfo* capability, const char* name) {
    pkey = readPrivateKey(name);
    DlpKeyComponents record{};
    if (pkey == nullptr || !componentsOf(pkey, &record)) return;
    if (qv::openDlpStaticContext(&dlp, capability) != 0) return;
    open = true;
    if (capability->initKeyFunction(&dlp.context, &record, sizeof(record)) != 0) {
      qv::closeDlpStaticContext(&dlp);
      open = false;
    }
    OPENSSL_cleanse(&record, sizeof(record));
  }
  ~KeyPair() {
    if (open) qv::closeDlpStaticContext(&dlp);
    EVP_PKEY_free(pkey);
  }
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  bool ready() const { return open && pkey != nullptr; }
};

void report(const char* what, const char* kernel, double ours, double theirs) {
  std::printf("%-22s %-8s %9.1f/s  libcrypto %9.1f/s  ratio %.2f\n", what, kernel, ours, theirs,
              theirs > 0 ? ours / theirs : 0.0);
}

// Ours on each kernel (best of the rounds) beside libcrypto's best, measured in turn.
template <typename Ours, typename Theirs>
void compare(const char* what, Ours ours, Theirs theirs) {
  const std::vector<benchkernel::Kernel> kernels = benchkernel::available();
  std::vector<double> oursRate(kernels.size(), 0);
  double theirsRate = 0;
  for (int round = 0; round < ROUNDS; round++) {
    for (size_t i = 0; i < kernels.size(); i++) {
      oursRate[i] = std::max(oursRate[i], benchkernel::with(kernels[i], [&] {
                               return perSecond(ours);
                             }));
    }
    theirsRate = std::max(theirsRate, perSecond(theirs));
  }
  for (size_t i = 0; i < kernels.size(); i++) {
    report(what, kernels[i].name, oursRate[i], theirsRate);
  }
}

void benchmarkAgreement() {
  // a is ours and libcrypto's; b's public value is the peer on both sides.
  KeyPair a(qv::getDHCapability(), "dlp_dhx_2048_a.pem");
  EVP_PKEY* peer = readPrivateKey("dlp_dhx_2048_b.pem");
  DlpKeyComponents peerRecord{};
  EVP_PKEY_CTX* derive = a.pkey != nullptr ? EVP_PKEY_CTX_new(a.pkey, nullptr) : nullptr;
  if (!a.ready() || peer == nullptr || !componentsOf(peer, &peerRecord) || derive == nullptr ||
      EVP_PKEY_derive_init(derive) <= 0 || EVP_PKEY_derive_set_peer(derive, peer) <= 0) {
    std::printf("DH-2048: set-up failed\n");
    EVP_PKEY_CTX_free(derive);
    EVP_PKEY_free(peer);
    return;
  }
  const int32_t peerLength = (peerRecord.yLen + 7) / 8;
  Bytes ourValue, theirValue(512);
  size_t theirLength = 0;
  const auto ours = [&] {
    qv::KeyAgreeParams params{};
    std::copy(peerRecord.y, peerRecord.y + peerLength, params.publicValue);
    params.publicValueLength = peerLength;
    if (qv::dhDecrypt(&a.dlp.context, &params, sizeof(params)) != 0) return false;
    ourValue.assign(params.agreedValue, params.agreedValue + params.agreedValueLength);
    return true;
  };
  const auto theirs = [&] {
    theirLength = theirValue.size();
    return EVP_PKEY_derive(derive, theirValue.data(), &theirLength) > 0;
  };
  compare("DH-2048 agreement", ours, theirs);
  // Leading zeros may differ between the two sides: compare the numbers.
  theirValue.resize(theirLength);
  const auto strip = [](Bytes value) {
    const auto first = std::find_if(value.begin(), value.end(), [](uint8_t b) { return b != 0; });
    value.erase(value.begin(), first);
    return value;
  };
  std::printf("  agreed values %s\n", strip(ourValue) == strip(theirValue) ? "agree" : "DIFFER");
  EVP_PKEY_CTX_free(derive);
  EVP_PKEY_free(peer);
}

void benchmarkSignatures() {
  KeyPair key(qv::getDSACapability(), "dlp_dsa_2048_256.pem");
  EVP_PKEY_CTX* sign = key.pkey != nullptr ? EVP_PKEY_CTX_new(key.pkey, nullptr) : nullptr;
  EVP_PKEY_CTX* verify = key.pkey != nullptr ? EVP_PKEY_CTX_new(key.pkey, nullptr) : nullptr;
  if (!key.ready() || sign == nullptr || verify == nullptr || EVP_PKEY_sign_init(sign) <= 0 ||
      EVP_PKEY_verify_init(verify) <= 0) {
    std::printf("DSA-2048: set-up failed\n");
    EVP_PKEY_CTX_free(sign);
    EVP_PKEY_CTX_free(verify);
    return;
  }
  Bytes hash(32);
  for (size_t i = 0; i < hash.size(); i++) hash[i] = static_cast<uint8_t>(13 * i + 1);
  // Our DER signature is checked by both sides, so each verifies the same value.
  Bytes signature(256), theirSignature(256);
  const auto oursSign = [&] {
    qv::DlpParams params;
    signature.resize(256);
    qv::setDlpParams(params, hash.data(), static_cast<int32_t>(hash.size()), signature.data(),
                     static_cast<int32_t>(signature.size()), QUIL_FORMAT_QUILVANE);
    if (qv::dsaSign(&key.dlp.context, &params, sizeof(params)) != 0) return false;
    signature.resize(static_cast<size_t>(params.outputLength));
    return true;
  };
  const auto theirsSign = [&] {
    size_t length = theirSignature.size();
    return EVP_PKEY_sign(sign, theirSignature.data(), &length, hash.data(), hash.size()) > 0;
  };
  const auto oursVerify = [&] {
    qv::DlpParams params;
    qv::setDlpParams(params, hash.data(), static_cast<int32_t>(hash.size()), nullptr, 0,
                     QUIL_FORMAT_QUILVANE);
    params.input2 = signature.data();
    params.input2Length = static_cast<int32_t>(signature.size());
    return qv::dsaSigCheck(&key.dlp.context, &params, sizeof(params)) == 0;
  };
  const auto theirsVerify = [&] {
    return EVP_PKEY_verify(verify, signature.data(), signature.size(), hash.data(), hash.size()) ==
           1;
  };
  // The machine may be shared: rounds alternate between the two sides and each keeps its best.
  compare("DSA-2048/256 sign", oursSign, theirsSign);
  // Verification checks the signature the last signing made.
  compare("DSA-2048/256 verify", oursVerify, theirsVerify);
  EVP_PKEY_CTX_free(sign);
  EVP_PKEY_CTX_free(verify);
}

}  // namespace

int main() {
  // Signing draws its k from the kernel's random pool.
  if (quilInit() != QUIL_OK) {
    std::printf("quilInit failed\n");
    return 1;
  }
  benchkernel::noteLibcryptoKernel();
  benchmarkAgreement();
  benchmarkSignatures();
  return quilEnd() == QUIL_OK ? 0 : 1;
}

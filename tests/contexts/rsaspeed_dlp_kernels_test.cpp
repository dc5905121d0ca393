// Diffie-Hellman agreement and DSA signing with the fixed test k on every Montgomery kernel the
// processor has, forced through the kernel switch: the secret powers take the IFMA kernel where
// it is in use and the big-number fixed-window path otherwise, and every kernel gives the same
// bytes.
#include <vector>

#include "bench/kernels.h"
#include "dlp_test_support.h"

namespace {

using dlptest::Bytes;
using dlptest::Components;

// f's bytes on each kernel the processor has, forced as the benchmarks force them; the first is
// the portable one.
template <typename F>
std::vector<Bytes> onEveryKernel(F f) {
  std::vector<Bytes> out;
  for (const benchkernel::Kernel& k : benchkernel::available()) {
    out.push_back(benchkernel::with(k, f));
  }
  return out;
}

TEST(RsaSpeedDlpKernels, AgreementIsTheSameOnEveryKernel) {
  if (!dlptest::systemRandomAvailable()) GTEST_SKIP() << "no random data";
  const Components a = dlptest::readKeyFile(dlptest::dataPath("dlp_dhx_2048_a.pem"));
  const Components b = dlptest::readKeyFile(dlptest::dataPath("dlp_dhx_2048_b.pem"));
  dlptest::DlpContext ours(qv::getDHCapability());
  ASSERT_EQ(ours.load(a), 0);
  const Bytes peer = rsatest::fromHex(b.at("y"));
  const std::vector<Bytes> values = onEveryKernel([&] {
    qv::KeyAgreeParams params{};
    std::copy(peer.begin(), peer.end(), params.publicValue);
    params.publicValueLength = static_cast<int32_t>(peer.size());
    EXPECT_EQ(qv::dhDecrypt(ours.context(), &params, sizeof(params)), 0);
    return Bytes(params.agreedValue, params.agreedValue + params.agreedValueLength);
  });
  ASSERT_FALSE(values.empty());
  EXPECT_GE(values[0].size(), 240u);
  for (size_t i = 1; i < values.size(); i++) EXPECT_EQ(values[i], values[0]) << benchkernel::available()[i].name;
}

TEST(RsaSpeedDlpKernels, SignatureWithTheTestKIsTheSameOnEveryKernel) {
  if (!dlptest::systemRandomAvailable()) GTEST_SKIP() << "no random data";
  // p of 16 and 32 limbs, the lengths the IFMA kernel takes.
  for (const char* file : {"dlp_dsa_1024_160.pem", "dlp_dsa_2048_256.pem"}) {
    SCOPED_TRACE(file);
    dlptest::DlpContext ours(qv::getDSACapability());
    ASSERT_EQ(ours.load(dlptest::readKeyFile(dlptest::dataPath(file))), 0);
    Bytes hash(20);
    for (size_t i = 0; i < hash.size(); i++) hash[i] = static_cast<uint8_t>(7 * i + 3);
    const std::vector<Bytes> signatures = onEveryKernel([&] {
      Bytes signature(256);
      qv::DlpParams params;
      qv::setDlpParams(params, hash.data(), static_cast<int32_t>(hash.size()), signature.data(),
                       static_cast<int32_t>(signature.size()), QUIL_FORMAT_QUILVANE);
      params.input2Length = qv::DLPPARAM_SELFTEST_K;
      EXPECT_EQ(qv::dsaSign(ours.context(), &params, sizeof(params)), 0);
      signature.resize(static_cast<size_t>(params.outputLength));
      return signature;
    });
    ASSERT_FALSE(signatures.empty());
    for (size_t i = 1; i < signatures.size(); i++) {
      EXPECT_EQ(signatures[i], signatures[0]) << benchkernel::available()[i].name;
    }
    qv::DlpParams check;
    qv::setDlpParams(check, hash.data(), static_cast<int32_t>(hash.size()), nullptr, 0,
                     QUIL_FORMAT_QUILVANE);
    check.input2 = signatures[0].data();
    check.input2Length = static_cast<int32_t>(signatures[0].size());
    EXPECT_EQ(qv::dsaSigCheck(ours.context(), &check, sizeof(check)), 0);
  }
}

}  // namespace

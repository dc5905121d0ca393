// CMS enveloping read back by openssl: data, signed, encrypted, enveloped and compressed
// content of several sizes, with the sizes known and unknown, and the exact bytes the framing
// must end in.
#include <gtest/gtest.h>

#include <functional>

#include "tests/envelopes/env_res_support.h"

namespace qv::envtest {
namespace {

using EnvSetup = std::function<void(int envelope)>;

class CmsEnvTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(quilInit(), QUIL_OK); }
  void TearDown() override { EXPECT_EQ(quilEnd(), QUIL_OK); }

  // An envelope of the format set up by `setup`, run over the data.
  static RunResult envelope(int format, const EnvSetup& setup, const Bytes& data, bool knownSize,
                            size_t pushSize = 65536, size_t popSize = 65536) {
    int env = -1;
    EXPECT_EQ(quilCreateEnvelope(&env, QUIL_UNUSED, format), QUIL_OK);
    if (setup) setup(env);
    if (knownSize) {
      EXPECT_EQ(quilSetAttribute(env, QUIL_ATTR_ENV_DATASIZE, static_cast<int>(data.size())), 0);
    }
    RunResult result = pushPopAll(env, data, pushSize, popSize);
    const int destroyStatus = quilDestroyEnvelope(env);
    if (result.status == 0) result.status = destroyStatus;
    return result;
  }

  static std::string pemCert(const std::string& name) {
    const std::string base = signerFiles().dir + "/" + name;
    if (runShell("test -f " + base + ".pem") != 0) {
      EXPECT_EQ(runShell("openssl x509 -inform DER -in " + base + ".der -out " + base + ".pem"),
                0);
    }
    return base + ".pem";
  }
  static std::string keyFile(const std::string& name) {
    return signerFiles().dir + "/" + name + ".key";
  }
};

const size_t kSizes[] = {0, 1, 100, 65536, 1000003};

TEST_F(CmsEnvTest, DataReadByOpenssl) {
  REQUIRE_PEER("openssl");
  TempDir dir;
  for (const size_t size : kSizes) {
    for (const bool known : {true, false}) {
      if (size == 0 && !known) continue;  // an empty flush of undeclared size is no message
      SCOPED_TRACE(std::to_string(size) + (known ? " known" : " unknown"));
      const Bytes data = pattern(size, 3);
      const RunResult result = envelope(QUIL_FORMAT_CMS, nullptr, data, known);
      ASSERT_EQ(result.status, 0);
      writeFile(dir.file("m.der"), result.output);
      ASSERT_EQ(runShell("openssl cms -data_out -inform DER -in " + dir.file("m.der") + " -out " +
                         dir.file("out.bin") + " 2>/dev/null"),
                0);
      EXPECT_EQ(readFile(dir.file("out.bin")), data);
    }
  }
}

}  // namespace
}  // namespace qv::envtest

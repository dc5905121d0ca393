// Fuzz target: the input picks, orders and corrupts certificates from a pool of openssl-made
// ones, frames them as a CMS certificate set or a TLS list, and reads and checks the chain with
// the pool's root trusted. Every answer must be a public status and the number of live objects
// must be the same afterwards. In the ordinary build it replays chains_set_corpus/.
#include <cstdlib>
#include <string>

#include "tests/certificates/chains_lib_support.h"
#include "tests/fuzz/encodings_fuzz_driver.h"

namespace {

using chainstest::Bytes;

const std::vector<Bytes>& pool() {
  static const std::vector<Bytes> certs = [] {
    const char* dataDir = std::getenv("QV_TEST_DATA");
    const std::string dir =
        std::string(dataDir != nullptr ? dataDir : "tests/certificates/data") + "/chains_pool/";
    std::vector<Bytes> loaded;
    for (const char* name : {"root", "int", "leaf", "other"}) {
      loaded.push_back(chainstest::readFile(dir + name + ".der"));
      if (loaded.back().empty()) std::abort();
    }
    return loaded;
  }();
  return certs;
}

bool isPublicStatus(int32_t status) { return status == 0 || (status < 0 && status >= -50); }

// byte 0: bit 0 TLS list, bit 1 trust the root, bit 2 indefinite-length set; byte 1: count;
// then one pool pick per certificate, then (offset high, offset low, xor) corruptions.
void readOne(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const bool tls = (data[0] & 1) != 0, trustRoot = (data[0] & 2) != 0;
  const bool indefinite = (data[0] & 4) != 0;
  const size_t count = data[1] % 10;
  if (size < 2 + count) return;
  std::vector<Bytes> picked;
  for (size_t i = 0; i < count; i++) picked.push_back(pool()[data[2 + i] % pool().size()]);
  Bytes framed;
  if (tls) {
    framed = chainstest::tlsList(picked);
  } else if (indefinite) {
    framed = {0xA0, 0x80};
    for (const Bytes& cert : picked) framed.insert(framed.end(), cert.begin(), cert.end());
    framed.insert(framed.end(), {0x00, 0x00});
  } else {
    framed = chainstest::cmsSet(picked);
  }
  for (size_t i = 2 + count; i + 2 < size && i < 2 + count + 48 && !framed.empty(); i += 3) {
    const size_t offset = ((size_t{data[i]} << 8) | data[i + 1]) % framed.size();
    framed[offset] ^= data[i + 2];
  }

  const int32_t before = chainstest::liveObjects();
  int32_t root = -1;
  if (trustRoot && chainstest::importObject(pool()[0], &root) == 0) {
    if (qv::krnlSendMessage(qv::DEFAULT_USER_HANDLE, qv::internalMessage(qv::MSG_USER_TRUST_MGMT),
                            &root, qv::MSG_TRUSTMGMT_ADD) != 0) {
      std::abort();
    }
  }
  int32_t chain = -1;
  const int32_t status = chainstest::readChain(
      framed, tls ? qv::QUIL_ICERTTYPE_SSL_CERTCHAIN : qv::QUIL_ICERTTYPE_CMS_CERTSET, &chain);
  if (!isPublicStatus(status) || (status == 0) != (chain >= 0)) std::abort();
  if (!chainstest::allIdle()) std::abort();
  if (status == 0) {
    const int32_t checked = qv::krnlSendMessage(chain, qv::internalMessage(qv::MSG_CERT_SIG_CHECK),
                                                nullptr, QUIL_UNUSED);
    if (checked > 0 || checked < -50) {
      if (checked != qv::QUIL_ARGERROR_VALUE && checked != qv::QUIL_ARGERROR_OBJECT) std::abort();
    }
    if (!chainstest::allIdle()) std::abort();
    chainstest::destroy(chain);
  }
  if (root >= 0) {
    (void)qv::krnlSendMessage(qv::DEFAULT_USER_HANDLE, qv::internalMessage(qv::MSG_USER_TRUST_MGMT),
                              &root, qv::MSG_TRUSTMGMT_DELETE);
    chainstest::destroy(root);
  }
  if (chainstest::liveObjects() != before) std::abort();
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = [] {
    if (qv::initQuilvane() != 0) std::abort();
    std::atexit([] { (void)qv::endQuilvane(); });
    return true;
  }();
  (void)started;
  readOne(data, size);
  return 0;
}
#else
TEST(ChainsSetFuzz, ReplaysSeedCorpus) {
  const int32_t status = qv::initQuilvane();
  ASSERT_TRUE(status == 0 || status == QUIL_ERROR_INITED);
  EXPECT_GE(replayCorpus("chains_set_corpus", readOne), 4);
  (void)qv::endQuilvane();
}
#endif

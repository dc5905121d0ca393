// Fuzz target: the OCSP responder's look at a request's outer shape before anything is
// imported, the client's reading of the issuer key hash from its own encoded request, and the
// RTCS client's and responder's look at a message's ContentInfo header.
// Seeds (ocsp_shape_corpus/): openssl requests with and without a nonce, SHA-1 and SHA-256;
// our RTCS request (plain) and response (signed).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "encodings/asn1.h"
#include "sessions/ocsp.h"
#include "sessions/rtcs.h"
#include "tests/sessions/ocsp_fuzz_support.h"

namespace {

using namespace qv;

int rtcsMessages = 0;

int32_t runOne(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  const std::vector<uint8_t> input(data, data + size);
  const auto length = static_cast<int32_t>(input.size());
  Stream stream;
  sMemConnect(&stream, input.data(), length);
  const int32_t status = readOcspRequestShape(&stream);
  if (status == 0 && (stell(&stream) < 8 || stell(&stream) > length)) std::abort();
  (void)sMemDisconnect(&stream);
  OcspInfo info;
  std::memset(&info, 0xA5, sizeof(info));
  keepIssuerKeyHash(&info, input.data(), length);
  if (info.issuerKeyHashSize != 0 && info.issuerKeyHashSize != OCSP_KEYHASH_SIZE) std::abort();
  if (info.issuerKeyHashSize != 0 && status != 0) std::abort();
  ocspfuzz::requirePublic(status);
  // RTCS messages are at most 16383 bytes; a longer one is the caller's fault.
  int32_t rtcsType = -1;
  const int32_t rtcsStatus =
      length <= 16383 ? checkRtcsHeader(input.data(), length, &rtcsType) : QUIL_ERROR_BADDATA;
  ocspfuzz::requirePublic(rtcsStatus);
  if (rtcsStatus == 0 && (rtcsType < RTCS_ENCAPS_PLAIN || rtcsType > RTCS_ENCAPS_SIGNED)) {
    std::abort();
  }
  if (rtcsStatus == 0) rtcsMessages++;
  return info.issuerKeyHashSize;
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)runOne(data, size);
  return 0;
}
#else
#include <gtest/gtest.h>

TEST(OcspShapeFuzz, ReplaysSeedCorpus) {
  int hashes = 0;
  const int seeds = ocspfuzz::replaySeeds("ocsp_shape_corpus", [&](const uint8_t* data,
                                                                   size_t size) {
    if (runOne(data, size) > 0) hashes++;
  });
  EXPECT_GE(seeds, 3);
  // Only the whole SHA-1 requests give a key hash (a CertID is the last thing read).
  EXPECT_GE(hashes, 2);
  EXPECT_GE(rtcsMessages, 2);
}
#endif

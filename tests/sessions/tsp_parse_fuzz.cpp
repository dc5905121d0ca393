// Fuzz target: the time-stamping authority's TimeStampReq parser (byte 0 even) and the client's
// walk into a TimeStampResp's token to the imprint of a fixed query (byte 0 odd). A parsed
// request's imprint and nonce must be whole DER, since they are signed as they are. Seeds
// (tsp_parse_corpus/): openssl ts queries for SHA-1..SHA-512 with and without nonce and with a
// policy, an MD5 query, and openssl's granted reply and badAlg refusal.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "encodings/asn1.h"
#include "sessions/tsp.h"
#include "tests/sessions/ocsp_fuzz_support.h"

namespace {

using namespace qv;

const TspRequest& fixedQuery() {
  static const TspRequest query = [] {
    TspRequest request{};
    const std::vector<uint8_t> data =
        ocspfuzz::readFile(ocspfuzz::dataDir() / "tsp_fuzz_query.der");
    ErrorInfo errorInfo{};
    if (data.empty() || readTspRequest(data.data(), static_cast<int32_t>(data.size()), &request,
                                       &errorInfo) != 0) {
      std::abort();
    }
    return request;
  }();
  return query;
}

// Whether the bytes are exactly one DER object.
bool isWholeObject(const uint8_t* data, int32_t length) {
  int32_t objectLength = 0;
  return checkObjectEncodingLength(data, length, &objectLength) == 0 && objectLength == length;
}

int32_t runOne(const uint8_t* data, size_t size) {
  if (size < 2 || size > 16384) return 0;
  const std::vector<uint8_t> input(data + 1, data + size);
  const auto length = static_cast<int32_t>(input.size());
  ErrorInfo errorInfo{};
  int32_t status = 0;
  if (data[0] % 2 == 0) {
    TspRequest request;
    status = readTspRequest(input.data(), length, &request, &errorInfo);
    if (status == 0 &&
        (!isWholeObject(request.messageImprint, request.messageImprintLength) ||
         (request.nonceLength > 0 && !isWholeObject(request.nonce, request.nonceLength)))) {
      std::abort();
    }
    if (status != 0 && status != QUIL_ERROR_BADDATA) std::abort();
  } else {
    // TimeStampResp ::= SEQUENCE { status PKIStatusInfo, timeStampToken }
    Stream stream;
    sMemConnect(&stream, input.data(), length);
    int32_t contentLength = 0;
    int32_t tokenStart = 0;
    if (readSequenceExt(&stream, &contentLength, LENGTH_NONZERO) == 0 &&
        readUniversal(&stream) == 0) {
      tokenStart = stell(&stream);
    }
    (void)sMemDisconnect(&stream);
    if (tokenStart >= length) return 0;
    const TspRequest& query = fixedQuery();
    status = checkTimestampToken(input.data(), length, tokenStart, query.messageImprint,
                                 query.messageImprintLength, &errorInfo);
  }
  ocspfuzz::requirePublic(status);
  return status;
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)runOne(data, size);
  return 0;
}
#else
#include <gtest/gtest.h>

TEST(TspParseFuzz, ReplaysSeedCorpus) {
  int accepted = 0;
  const int seeds = ocspfuzz::replaySeeds("tsp_parse_corpus", [&](const uint8_t* data,
                                                                  size_t size) {
    if (runOne(data, size) == 0 && size > 40) accepted++;
  });
  EXPECT_GE(seeds, 10);
  // The queries but MD5's parse whole, and the granted reply's token carries the imprint.
  EXPECT_GE(accepted, 8);
}
#endif

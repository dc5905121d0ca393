// Fuzz target: the client reader, the input being everything the peer sends. Up to three
// responses are read from it; each must end in a status, never past an announced length.
#include <cstdlib>

#include "tests/fuzz/encodings_fuzz_driver.h"
#include "tests/streams/http_fuzz_support.h"

namespace {

void fuzzClientRead(const uint8_t* data, size_t size) {
  if (size > 65536) return;
  auto* fuzz = new qv::httpfuzz::FuzzStream(data, size, false, qv::HTTP_FLAG_POST);
  qv::httpfuzz::Guarded<4096> buffer;
  for (int message = 0; message < 3; message++) {
    qv::HttpDataInfo info;
    if (qv::initHttpInfo(&info, buffer.data(), 4096, 0, nullptr, nullptr) != qv::QUIL_OK) abort();
    int32_t count = 0;
    const int32_t status = qv::readResponseFunction(&fuzz->stream, &info, sizeof(info), &count);
    if (status >= 0 && (info.bytesTransferred != info.bytesAvail || info.bytesAvail > 4096)) abort();
    if (fuzz->peer.position > fuzz->peer.size) abort();
    if (status < 0) break;
  }
  delete fuzz;
}

}  // namespace

QV_FUZZ_TARGET(HttpClientFuzz, "http_client_corpus", fuzzClientRead)

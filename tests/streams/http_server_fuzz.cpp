// Fuzz target: the server reader accepting GET and POST, the input being everything the client
// sends. Up to three requests are read; a GET's URI parts stay within their 63 characters.
#include <cstdlib>

#include "tests/fuzz/encodings_fuzz_driver.h"
#include "tests/streams/http_fuzz_support.h"

namespace {

void fuzzServerRead(const uint8_t* data, size_t size) {
  if (size > 65536) return;
  auto* fuzz = new qv::httpfuzz::FuzzStream(data, size, true, qv::HTTP_FLAG_GET | qv::HTTP_FLAG_POST);
  qv::httpfuzz::Guarded<1024> buffer;
  for (int message = 0; message < 3; message++) {
    qv::HttpDataInfo info;
    qv::HttpUriInfo uri;
    if (qv::initHttpInfo(&info, buffer.data(), 1024, 0, nullptr, &uri) != qv::QUIL_OK) abort();
    int32_t count = 0;
    const int32_t status = qv::readRequestFunction(&fuzz->stream, &info, sizeof(info), &count);
    if (uri.locationLength > 63 || uri.attributeLength > 63 || uri.valueLength > 63 ||
        uri.extraDataLength > 63) {
      abort();
    }
    if (status >= 0 && info.reqType == qv::HTTP_REQTYPE_POST && info.bytesTransferred < 32) abort();
    if (status < 0) break;
  }
  delete fuzz;
}

}  // namespace

QV_FUZZ_TARGET(HttpServerFuzz, "http_server_corpus", fuzzServerRead)

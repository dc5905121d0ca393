// Fuzz target: the AlgorithmIdentifier readers of every kind, the generic and context readers
// (no context is created) and the DigestInfo reader, each started at every offset of the first
// bytes. Outside data must never give QUIL_ERROR_INTERNAL, and a failure other than an unknown
// algorithm must be latched.
#include <cstdlib>

#include "encodings/algoid.h"
#include "encodings_fuzz_driver.h"

namespace {

void require(bool condition) {
  if (!condition) abort();
}

void checkResult(const qv::Stream& stream, int32_t status) {
  require(status != QUIL_ERROR_INTERNAL);
  if (status < 0 && status != QUIL_ERROR_NOTAVAIL) require(stream.status == status);
}

void readAll(const uint8_t* data, int32_t size) {
  const uint8_t sha1Oid[] = {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A};
  for (int32_t kind = 1; kind <= 5; kind++) {
    qv::Stream stream;
    int32_t algorithm = 0, sub = 0, parameter = 0;
    qv::sMemConnect(&stream, data, size);
    if (kind == 2 || kind == 4 || kind == 5) {
      checkResult(stream, qv::readAlgoID(&stream, &algorithm, kind));
      qv::sMemConnect(&stream, data, size);
      checkResult(stream, qv::readAlgoIDex(&stream, &algorithm, &sub, &parameter, kind));
      qv::sMemConnect(&stream, data, size);
    }
    checkResult(stream, qv::readAlgoIDparam(&stream, &algorithm, &parameter, kind));
    require(parameter >= 0 && parameter <= 16383);
    if (kind <= 3) {
      qv::sMemConnect(&stream, data, size);
      qv::QueryInfo query;
      const int32_t status = qv::readContextAlgoID(&stream, nullptr, &query, qv::TAG_DEFAULT, kind);
      checkResult(stream, status);
      if (status == 0 && kind == 3) {
        // The parts lie inside the identifier copied into the record.
        require(query.authEncParamLength >= 17 && query.authEncParamLength <= 128);
        require(query.macParamStart + query.macParamLength <= query.authEncParamLength);
        require(query.encParamStart + query.encParamLength <= query.macParamStart);
      }
    }
  }
  qv::Stream stream;
  qv::sMemConnect(&stream, data, size);
  checkResult(stream, qv::readGenericAlgoID(&stream, sha1Oid, sizeof(sha1Oid)));
  uint8_t hash[64];
  int32_t hashAlgorithm = 0, hashLength = 0;
  qv::sMemConnect(&stream, data, size);
  checkResult(stream, qv::readMessageDigest(&stream, &hashAlgorithm, hash, sizeof(hash), &hashLength));
  require(hashLength >= 0 && hashLength <= 64);
}

void fuzzOne(const uint8_t* data, size_t size) {
  const int32_t length = size > 65536 ? 65536 : static_cast<int32_t>(size);
  for (int32_t offset = 0; offset < length && offset < 256; offset++) {
    readAll(data + offset, length - offset);
  }
}

}  // namespace

QV_FUZZ_TARGET(AlgoIdIdentFuzz, "algoid_ident_corpus", fuzzOne)

// Fuzz target: the four checker front ends and the four object-length getters over the input.
// What one says must agree with the others, and no length may lie beyond the data.
#include <cstdlib>
#include <initializer_list>

#include "encodings/asn1.h"
#include "encodings_fuzz_driver.h"

namespace {

using qv::QUIL_OK;

void require(bool condition) {
  if (!condition) abort();
}

void checkerTarget(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return;
  const int32_t length = static_cast<int32_t>(size);
  int32_t certLength = -1, messageLength = -1, shortLength = -1, longLength = -1;
  const int32_t normal = qv::checkObjectEncoding(data, length);
  const int32_t cert = qv::checkCertObjectEncoding(data, length);
  const int32_t certWithLength = qv::checkCertObjectEncodingLength(data, length, &certLength);
  const int32_t message = qv::checkObjectEncodingLength(data, length, &messageLength);
  const int32_t shortStatus = qv::getObjectLength(data, length, &shortLength);
  const int32_t longStatus = qv::getLongObjectLength(data, length, &longLength);
  for (const int32_t status : {normal, cert, certWithLength, message}) {
    require(status == QUIL_OK || status == QUIL_ERROR_BADDATA);
  }
  require(cert == certWithLength);
  require(certWithLength != QUIL_OK || (certLength >= 2 && certLength <= length));
  require(message != QUIL_OK || (messageLength >= 2 && messageLength <= length));
  require(longStatus != QUIL_OK || (longLength >= 3 && longLength <= length));
  require(shortStatus != QUIL_OK || (longStatus == QUIL_OK && shortLength == longLength));
  // Outside data never yields an internal error.
  require(shortStatus != QUIL_ERROR_INTERNAL && longStatus != QUIL_ERROR_INTERNAL);
  // Whatever the checker walked, the length finder measures the same way.
  if (normal == QUIL_OK && longStatus == QUIL_OK && messageLength >= 3) {
    require(messageLength == longLength);
  }
  // The stream forms agree with the buffer forms and leave the position alone.
  qv::Stream stream;
  qv::sMemConnect(&stream, data, length);
  int32_t streamLength = -1;
  const int32_t streamStatus = qv::getLongStreamObjectLength(&stream, &streamLength);
  require(streamStatus == longStatus);
  require(streamStatus != QUIL_OK || (streamLength == longLength && qv::stell(&stream) == 0));
  (void)qv::sMemDisconnect(&stream);
  qv::sMemConnect(&stream, data, length);
  const int32_t shortStreamStatus = qv::getStreamObjectLength(&stream, &streamLength);
  require(shortStreamStatus == shortStatus);
  (void)qv::sMemDisconnect(&stream);
}

}  // namespace

QV_FUZZ_TARGET(Asn1CheckFuzz, "asn1_check_corpus", checkerTarget)

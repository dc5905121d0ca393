// Fuzz target: text-form detection followed by decoding in the detected form, and the decoder
// and line reader directly.
#include <vector>

#include "encodings/encodings.h"
#include "encodings_fuzz_driver.h"

namespace {

void fuzzBase64(const uint8_t* data, size_t size) {
  if (size > qv::MAX_BUFFER_SIZE) return;
  const int32_t length = static_cast<int32_t>(size);
  const char* text = reinterpret_cast<const char*>(data);
  // The 16 extra bytes keep the buffer non-empty for empty input, so its data pointer stays
  // usable.
  std::vector<uint8_t> out(size + 16);
  const int32_t outSize = static_cast<int32_t>(out.size());
  int32_t decoded = 0;

  int32_t format = 0, start = 0;
  // The detected form is decoded from the start offset that the header check reported, and only
  // when at least 10 characters remain after it.
  if (qv::base64checkHeader(data, length, &format, &start) == qv::QUIL_OK &&
      format != qv::BASE64_FORMAT_NONE && format != qv::BASE64_FORMAT_BINARY_MIME &&
      length - start >= 10) {
    (void)qv::base64decode(out.data(), outSize, &decoded, text + start, length - start, format);
  }
  // Decodes the whole input whatever the detection said, so the decoder also meets text that
  // doesn't suit the mode.
  for (int32_t mode : {qv::BASE64_FORMAT_NONE, qv::BASE64_FORMAT_TEXT, qv::BASE64_FORMAT_MIME}) {
    (void)qv::base64decode(out.data(), outSize < 11 ? 11 : outSize, &decoded, text, length, mode);
  }
  (void)qv::base64decodeLen(text, length, &decoded);

  qv::Stream stream;
  qv::sMemConnect(&stream, data, length);
  char line[64];
  int32_t lineLength = 0;
  // Odd rounds pass TRUE_WORD and even ones FALSE_WORD, so both settings are used on one stream.
  // The first negative result ends the loop.
  for (int i = 0; i < 64; i++) {
    if (qv::readTextLine(qv::readCharFunction, &stream, line, sizeof(line), &lineLength, nullptr,
                         i % 2 ? qv::TRUE_WORD : qv::FALSE_WORD) < 0) {
      break;
    }
  }
  (void)qv::sMemDisconnect(&stream);
}

}  // namespace

QV_FUZZ_TARGET(FuzzEncodingsBase64, "encodings_base64_corpus", fuzzBase64)

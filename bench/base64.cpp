// Base64 encode and decode beside libcrypto's EVP_EncodeBlock/EVP_DecodeBlock on the same random
// data, with PEM figures for information. Reports only.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "encodings/encodings.h"

namespace {

using Clock = std::chrono::steady_clock;
// Minimum measuring time for each figure, in seconds.
constexpr double kSecondsPerRun = 0.3;

// Input bytes per second of repeated work() calls; failed calls are counted in failures.
template <typename Work>
double measure(size_t inputBytes, int32_t& failures, Work work) {
  size_t bytes = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    // The clock is read once per 16 calls, which keeps its cost small beside the 1 KiB inputs. At
    // least 16 calls are made however slow the work is.
    for (int32_t i = 0; i < 16; i++) {
      if (!work()) failures++;
      bytes += inputBytes;
    }
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < kSecondsPerRun);
  // Decimal megabytes of binary input, not of Base64 text. Failed calls count toward the rate too,
  // so a figure only means something when failures stays 0.
  return static_cast<double>(bytes) / elapsed / 1e6;
}

// These are rates, so the ratio is ours over libcrypto's and a value above 1 means ours is faster.
void printRow(const char* what, size_t size, double ours, double theirs) {
  std::printf("%-8s %9zu %12.1f %12.1f %7.2f\n", what, size, ours, theirs,
              theirs > 0 ? ours / theirs : 0.0);
}

// Runs the raw encode, raw decode and PEM rounds for one size. The size must be at least 5,
// because the PEM part overwrites the first five bytes with a header.
void benchSize(size_t size) {
  std::vector<uint8_t> data(size);
  uint32_t seed = 0x9E3779B9u ^ static_cast<uint32_t>(size);
  for (uint8_t& b : data) b = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  const int32_t dataLength = static_cast<int32_t>(size);
  int32_t failures = 0;

  // Encode: ours raw (unpadded) against EVP_EncodeBlock (padded), same input.
  int32_t textCapacity = 0;
  // The same format argument, 0 for raw text, goes to the length query and to the encoder, so the
  // capacity matches what is written.
  if (qv::base64encodeLen(dataLength, &textCapacity, 0) != 0) return;
  std::vector<char> ours(static_cast<size_t>(textCapacity));
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL.
  // For 1024 bytes that is 4 * 342 + 1 = 1369.
  std::vector<unsigned char> theirs(4 * ((size + 2) / 3) + 1);
  int32_t oursLength = 0;
  const double encodeOurs = measure(size, failures, [&] {
    return qv::base64encode(ours.data(), textCapacity, &oursLength, data.data(), dataLength, 0) ==
           0;
  });
  int theirsLength = 0;
  const double encodeTheirs = measure(size, failures, [&] {
    theirsLength = EVP_EncodeBlock(theirs.data(), data.data(), dataLength);
    return theirsLength > 0;
  });
  // Ours must be libcrypto's text without its "=" padding.
  const bool sameText = oursLength <= theirsLength &&
                        std::memcmp(ours.data(), theirs.data(), static_cast<size_t>(oursLength)) ==
                            0;
  printRow("encode", size, encodeOurs, encodeTheirs);

  // Decode the same padded text with both; our decoder stops at the first "=".
  const char* text = reinterpret_cast<const char*>(theirs.data());
  // EVP_DecodeBlock writes whole groups of three, with zero bytes where the padding was: 1024
  // bytes come back as 1026. The three spare bytes make room for that.
  std::vector<uint8_t> decodedOurs(size + 3), decodedTheirs(size + 3);
  int32_t decodedLength = 0;
  const double decodeOurs = measure(size, failures, [&] {
    return qv::base64decode(decodedOurs.data(), static_cast<int32_t>(decodedOurs.size()),
                            &decodedLength, text, theirsLength, qv::BASE64_FORMAT_NONE) == 0;
  });
  const double decodeTheirs = measure(size, failures, [&] {
    // The returned count includes the padding's zero bytes, so it is only tested for success and
    // not compared with the input size.
    return EVP_DecodeBlock(decodedTheirs.data(), theirs.data(), theirsLength) > 0;
  });
  // Only the first size bytes are compared, which leaves out the zero bytes at the end. This has
  // to come before the PEM rounds, which decode into decodedOurs again.
  const bool sameData = decodedLength == dataLength &&
                        std::memcmp(decodedOurs.data(), data.data(), size) == 0 &&
                        std::memcmp(decodedTheirs.data(), data.data(), size) == 0;
  printRow("decode", size, decodeOurs, decodeTheirs);

  // PEM certificate armour, for information: encode, then detect and decode. Detection looks for
  // a DER SEQUENCE in the first line, so the data gets a SEQUENCE header over its whole length.
  std::vector<uint8_t> der(data);
  // The header takes 5 bytes: the tag, 0x83 for three length bytes, and those three. For 1024
  // bytes the content is 1019 = 0x0003FB, giving 30 83 00 03 FB and an object that fills the
  // buffer exactly.
  const size_t content = size - 5;
  const uint8_t header[5] = {0x30, 0x83, static_cast<uint8_t>(content >> 16),
                             static_cast<uint8_t>(content >> 8), static_cast<uint8_t>(content)};
  std::memcpy(der.data(), header, sizeof(header));
  int32_t pemCapacity = 0;
  if (qv::base64encodeLen(dataLength, &pemCapacity, QUIL_CERTTYPE_CERTIFICATE) != 0) return;
  std::vector<char> pem(static_cast<size_t>(pemCapacity));
  int32_t pemLength = 0;
  const double pemEncode = measure(size, failures, [&] {
    return qv::base64encode(pem.data(), pemCapacity, &pemLength, der.data(), dataLength,
                            QUIL_CERTTYPE_CERTIFICATE) == 0;
  });
  int32_t pemDecoded = 0;
  const double pemDecode = measure(size, failures, [&] {
    int32_t format = 0, start = 0;
    // Detection yields the format and the offset at which decoding begins, and both go to the
    // decoder. It is inside the timed call, so the figure covers detection as well.
    if (qv::base64checkHeader(pem.data(), pemLength, &format, &start) != 0) return false;
    return qv::base64decode(decodedOurs.data(), static_cast<int32_t>(decodedOurs.size()),
                            &pemDecoded, pem.data() + start, pemLength - start, format) == 0;
  });
  // Compared with der and not data, since the first five bytes were replaced by the SEQUENCE
  // header.
  const bool samePem = pemDecoded == dataLength &&
                       std::memcmp(decodedOurs.data(), der.data(), size) == 0;
  std::printf("%-8s %9zu %12.1f %12s\n", "PEM enc", size, pemEncode, "-");
  std::printf("%-8s %9zu %12.1f %12s   (header detection + decode)\n", "PEM dec", size,
              pemDecode, "-");
  std::printf("  same text as libcrypto %s, same data back %s, PEM round trip %s, failed calls %d\n",
              sameText ? "yes" : "NO", sameData ? "yes" : "NO", samePem ? "yes" : "NO", failures);
}

}  // namespace

int main() {
  std::printf("MB/s of binary data (raw base64; libcrypto EVP_EncodeBlock/EVP_DecodeBlock)\n");
  std::printf("%-8s %9s %12s %12s %7s\n", "", "bytes", "ours", "libcrypto", "ratio");
  benchSize(size_t{1} << 20);
  benchSize(size_t{1} << 10);
  return 0;
}

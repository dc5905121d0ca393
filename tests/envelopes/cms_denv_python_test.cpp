// Compressed data framed by python and compressed with python's zlib, definite and as
// indefinite-length segments, inflated by the CMS de-envelope.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/envelopes/cms_denv_support.h"

namespace qv::envtest {
namespace {

// Writes a small python script to a temporary directory, lets it compress and frame content of
// three sizes in two encodings, and checks that the de-envelope returns the content unchanged. The
// script takes the input path, the output path and the form as arguments, and the test then reads
// the output file and pushes it in small pieces and whole. The fixture starts and ends the library
// around each test and skips it where python is missing.
class CmsDenvPython : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(quilInit(), QUIL_OK);
    if (!havePeer(kPython)) GTEST_SKIP() << "python3 missing";
  }
  void TearDown() override { EXPECT_EQ(quilEnd(), QUIL_OK); }
};

// tlv writes a length below 128 as one byte and a longer one as a count byte followed by the
// length: 4000 becomes 82 0F A0. indef writes 80 for the length and closes with two zero bytes.
// The indefinite form also cuts the packed data into octet strings of 1000 bytes, with a shorter
// last one, inside a constructed octet string.
constexpr const char* kFramer = R"(
import sys, zlib
def tlv(tag, body):
    n = len(body)
    if n < 128: head = bytes([n])
    else:
        b = n.to_bytes((n.bit_length() + 7) // 8, 'big'); head = bytes([0x80 | len(b)]) + b
    return bytes([tag]) + head + body
def indef(tag, body): return bytes([tag, 0x80]) + body + b'\0\0'
oid_compressed = bytes.fromhex('060b2a864886f70d0109100109')
oid_data = bytes.fromhex('06092a864886f70d010701')
zlib_algo = tlv(0x30, bytes.fromhex('060b2a864886f70d0109100308'))
content = open(sys.argv[1], 'rb').read()
packed = zlib.compress(content, 9)
if sys.argv[3] == 'definite':
    inner = tlv(0x30, oid_data + tlv(0xA0, tlv(0x04, packed)))
    message = tlv(0x30, oid_compressed + tlv(0xA0, tlv(0x30, bytes.fromhex('020100') + zlib_algo + inner)))
else:
    chunks = b''.join(tlv(0x04, packed[i:i + 1000]) for i in range(0, len(packed), 1000))
    inner = indef(0x30, oid_data + indef(0xA0, indef(0x24, chunks)))
    message = indef(0x30, oid_compressed + indef(0xA0, indef(0x30, bytes.fromhex('020100') + zlib_algo + inner)))
open(sys.argv[2], 'wb').write(message)
)";

TEST_F(CmsDenvPython, ZlibCompressedDataInflates) {
  TempDir dir;
  // strlen leaves the terminating zero out of the script file.
  writeFile(dir.file("framer.py"), Bytes(kFramer, kFramer + std::strlen(kFramer)));
  for (const size_t size : {size_t{1}, size_t{5000}, size_t{300000}}) {
    // Compressible, but not trivially so.
    Bytes data = pattern(size, 41);
    // Maps each byte to one of seven letters, 'a' to 'g': 200 % 7 is 4, which gives 'e'.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(data[i] % 7 + 'a');
    writeFile(dir.file("content.bin"), data);
    for (const char* form : {"definite", "indefinite"}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + form);
      ASSERT_EQ(runShell(std::string(kPython) + " " + dir.file("framer.py") + " " + dir.file("content.bin") + " " +
                         dir.file("m.der") + " " + form),
                0);
      const Bytes message = readFile(dir.file("m.der"));
      for (const size_t piece : {size_t{13}, message.size()}) {
        DenvOptions options;
        options.pushSize = piece;
        // Does not divide the larger sizes, so the output ends in a short read: 5000 bytes are six
        // reads of 777 and one of 338.
        options.popSize = 777;
        // No key is given, so a resource stop would come back as a nonzero status and fail the
        // test.
        const DenvResult result = deenvelopeCms(message, {}, options);
        ASSERT_EQ(result.status, 0) << result.errorText;
        EXPECT_TRUE(result.output == data) << result.output.size();
      }
    }
  }
}

}  // namespace
}  // namespace qv::envtest

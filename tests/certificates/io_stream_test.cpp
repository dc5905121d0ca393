// Writing an object's attribute, random bytes or an exported certificate straight into a stream,
// and taking a certificate's bytes off a stream before the object is made.
#include <cstring>

#include "core/services/object_stream.h"
#include "streams/stream.h"
#include "tests/certificates/io_test_support.h"

namespace qv::iotest {
namespace {

// These tests drive the helpers that move data between kernel objects and streams, and judge them
// mainly by how far the stream has advanced. Exports go to a counting stream, which gives only the
// length, and to memory streams, whose bytes are then compared. Imports start from a connected
// buffer and must consume exactly the certificate's length whether or not the certificate is
// accepted. Arguments out of range are refused before the stream moves.
class IoStreamHelpers : public LibraryTest {
 protected:
  // The caller owns the context and has to destroy it. No key is loaded, as the label is all these
  // tests export.
  int32_t makeLabelledContext(const std::string& label) {
    int handle = -1;
    EXPECT_EQ(quilCreateContext(&handle, QUIL_UNUSED, QUIL_ALGO_AES), 0);
    EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_LABEL, label.data(),
                                     static_cast<int>(label.size())),
              0);
    return handle;
  }
};

TEST_F(IoStreamHelpers, AttributeIntoNullAndMemoryStreams) {
  const std::string label = "io stream label";
  const int32_t context = makeLabelledContext(label);
  // The counting stream only advances, by the attribute's length.
  Stream stream;
  sMemNullOpen(&stream);
  ASSERT_EQ(exportAttributeToStream(&stream, context, QUIL_ATTR_CTX_LABEL), QUIL_OK);
  EXPECT_EQ(stell(&stream), static_cast<int32_t>(label.size()));
  (void)sMemClose(&stream);
  // A memory stream gets the bytes at its position, after what was there.
  uint8_t buffer[64] = {};
  sMemOpen(&stream, buffer, sizeof(buffer));
  ASSERT_EQ(sputc(&stream, 0x42), QUIL_OK);
  ASSERT_EQ(exportAttributeToStream(&stream, context, QUIL_ATTR_CTX_LABEL), QUIL_OK);
  // One byte from sputc and 15 of label make 16. The comparison starts at buffer + 1 for the same
  // reason.
  EXPECT_EQ(stell(&stream), static_cast<int32_t>(label.size()) + 1);
  EXPECT_EQ(std::memcmp(buffer + 1, label.data(), label.size()), 0);
  (void)sMemDisconnect(&stream);
  // Too little room: the object's refusal, the stream unmoved.
  uint8_t small[4] = {};
  sMemOpen(&stream, small, sizeof(small));
  // Four bytes can't hold the 15-byte label, so the export has to fail and not shorten it.
  EXPECT_LT(exportAttributeToStream(&stream, context, QUIL_ATTR_CTX_LABEL), 0);
  (void)sMemDisconnect(&stream);
  EXPECT_EQ(quilDestroyContext(context), 0);
}

TEST_F(IoStreamHelpers, NonceBytes) {
  uint8_t buffer[40] = {};
  Stream stream;
  sMemOpen(&stream, buffer, sizeof(buffer));
  ASSERT_EQ(exportVarsizeAttributeToStream(&stream, SYSTEM_DEVICE_HANDLE, QUIL_IATTR_RANDOM_NONCE, 16),
            QUIL_OK);
  ASSERT_EQ(exportVarsizeAttributeToStream(&stream, SYSTEM_DEVICE_HANDLE, QUIL_IATTR_RANDOM_NONCE, 16),
            QUIL_OK);
  // Two exports of 16 bytes each, the second starting where the first ended.
  EXPECT_EQ(stell(&stream), 32);
  // Separate requests must give separate nonces. Two equal ones by chance would be a 1 in 2^128
  // event.
  EXPECT_NE(std::memcmp(buffer, buffer + 16, 16), 0);
  // The first byte after both nonces still holds the zero it was set to, so nothing was written
  // beyond the requested lengths.
  EXPECT_EQ(buffer[32], 0);
  (void)sMemDisconnect(&stream);
  sMemNullOpen(&stream);
  ASSERT_EQ(exportVarsizeAttributeToStream(&stream, SYSTEM_DEVICE_HANDLE, QUIL_IATTR_RANDOM_NONCE, 8),
            QUIL_OK);
  EXPECT_EQ(stell(&stream), 8);
  (void)sMemClose(&stream);
}

TEST_F(IoStreamHelpers, ArgumentFaults) {
  uint8_t buffer[64];
  Stream stream;
  sMemOpen(&stream, buffer, sizeof(buffer));
  // The calls run while this table is being built, and the loop only compares their results. They
  // cover a null stream, handles, attributes and certificate formats out of range, and nonce
  // lengths of 7 and 1025; NonceBytes shows that 8 is accepted.
  const struct {
    int32_t status;
    int32_t expected;
  } cases[] = {
      {exportAttributeToStream(nullptr, 2, QUIL_ATTR_CTX_LABEL), QUIL_ERROR_INTERNAL},
      {exportAttributeToStream(&stream, 1, QUIL_ATTR_CTX_LABEL), QUIL_ERROR_INTERNAL},
      {exportAttributeToStream(&stream, 2, 7006), QUIL_ERROR_INTERNAL},
      {exportAttributeToStream(&stream, 2, 8074), QUIL_ERROR_INTERNAL},
      {exportVarsizeAttributeToStream(&stream, 2, QUIL_IATTR_RANDOM_NONCE, 16), QUIL_ERROR_INTERNAL},
      {exportVarsizeAttributeToStream(&stream, 0, QUIL_IATTR_RANDOM, 16), QUIL_ERROR_INTERNAL},
      {exportVarsizeAttributeToStream(&stream, 0, QUIL_IATTR_RANDOM_NONCE, 7), QUIL_ERROR_INTERNAL},
      {exportVarsizeAttributeToStream(&stream, 0, QUIL_IATTR_RANDOM_NONCE, 1025), QUIL_ERROR_INTERNAL},
      {exportCertToStream(&stream, 2, 0), QUIL_ERROR_INTERNAL},
      {exportCertToStream(&stream, 2, 12), QUIL_ERROR_INTERNAL},
      {exportCertToStream(&stream, 1024, 1), QUIL_ERROR_INTERNAL},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, c.expected);
  // One check serves for all the calls above, since they share the stream and any byte written by
  // one of them would have moved it.
  EXPECT_EQ(stell(&stream), 0);
  (void)sMemDisconnect(&stream);
}

TEST_F(IoStreamHelpers, CertificateBytesAreConsumedFirst) {
  Bytes data = object("v3.der");
  // The length is passed to the import separately, so it must be taken before the two trailing
  // bytes are added.
  const auto certLength = static_cast<int32_t>(data.size());
  data.insert(data.end(), {0x05, 0x00});
  Stream stream;
  sMemConnect(&stream, data.data(), static_cast<int32_t>(data.size()));
  // Starts at 0, a value neither outcome leaves behind: success gives a handle of 2 or more,
  // failure gives -1.
  int32_t cert = 0;
  const int32_t before = liveObjects();
  const int32_t status = importCertFromStream(&stream, &cert, DEFAULT_USER_HANDLE,
                                              QUIL_CERTTYPE_CERTIFICATE, certLength, 0);
  // Whatever the certificate's fate, its bytes are gone from the stream.
  EXPECT_EQ(stell(&stream), certLength);
  if (status == QUIL_OK) {
    EXPECT_GE(cert, 2);
    (void)krnlSendNotifier(cert, internalMessage(MSG_DEC_REFCOUNT));
  } else {
    EXPECT_EQ(cert, -1);
  }
  // Holds on both branches, because a successful import has just had its reference dropped.
  EXPECT_EQ(liveObjects(), before);
  // A refused certificate is consumed too.
  Bytes junk(300, 0x41);
  sMemConnect(&stream, junk.data(), static_cast<int32_t>(junk.size()));
  // 256 of the 300 bytes are declared as the certificate. They fail to parse, yet the stream must
  // stand at 256 with the last 44 unread.
  EXPECT_LT(importCertFromStream(&stream, &cert, DEFAULT_USER_HANDLE, QUIL_CERTTYPE_CERTIFICATE,
                                 256, 0),
            0);
  EXPECT_EQ(cert, -1);
  EXPECT_EQ(stell(&stream), 256);
  // Only the data-only option; lengths and types within their ranges.
  const struct {
    // Each row has one value wrong: types 0 and 17, lengths 63 and 16384, then two option words.
    // 0x09 is refused for carrying more than one bit.
    int32_t type, length, options;
  } bad[] = {{0, 256, 0}, {17, 256, 0}, {1, 63, 0}, {1, 16384, 0}, {1, 256, 0x10}, {1, 256, 0x09}};
  for (const auto& c : bad) {
    // Connected afresh for each row, so a position of 0 afterwards says that this row's call
    // consumed nothing.
    sMemConnect(&stream, junk.data(), static_cast<int32_t>(junk.size()));
    EXPECT_EQ(importCertFromStream(&stream, &cert, DEFAULT_USER_HANDLE, c.type, c.length,
                                   c.options),
              QUIL_ERROR_INTERNAL);
    EXPECT_EQ(stell(&stream), 0);
  }
  // Type, length and options are good here; the owner handle 0 is what gets refused.
  EXPECT_EQ(importCertFromStream(&stream, &cert, 0, 1, 256, 0), QUIL_ERROR_INTERNAL);
  (void)sMemDisconnect(&stream);
}

}  // namespace
}  // namespace qv::iotest

// Reading encoded collections: framing faults refused before any certificate is created, and
// (once certificates import) sets in any order built into leaf -> intermediate -> root.
#include "tests/certificates/chains_lib_support.h"

namespace {

using chainstest::Bytes;
using chainstest::der;
using chainstest::readChain;

// Gives readCertChain malformed sets and then unusable arguments, and checks both the status and
// that the handle ends as -1. The fixture adds nothing to LibraryTest, whose teardown also fails a
// test when a refused read leaves an object behind, busy or locked.
class ChainsRead : public chainstest::LibraryTest {};

TEST_F(ChainsRead, FramingFaultsAreRefused) {
  const Bytes leaf = der("leaf");
  ASSERT_FALSE(leaf.empty());
  // The length prefix, 00 00 FF, agrees with the data here, so it is the size of the entry that is
  // at fault.
  Bytes shortEntry = chainstest::tlsList({Bytes(255, 0x30)});
  Bytes lengthMismatch = chainstest::tlsList({leaf});
  lengthMismatch[2] ^= 0x01;  // the 24-bit length no longer agrees with the DER length
  Bytes truncated = chainstest::cmsSet({leaf});
  // The outer length still promises the 40 bytes that are gone.
  truncated.resize(truncated.size() - 40);
  struct Case {
    const char* what;
    Bytes data;
    int32_t type;
    int32_t status;
  };
  const Case cases[] = {
      {"a TLS entry of 255 bytes", shortEntry, qv::QUIL_ICERTTYPE_SSL_CERTCHAIN,
       QUIL_ERROR_BADDATA},
      {"a TLS length that disagrees", lengthMismatch, qv::QUIL_ICERTTYPE_SSL_CERTCHAIN,
       QUIL_ERROR_BADDATA},
      {"an empty set", Bytes{0xA0, 0x00}, qv::QUIL_ICERTTYPE_CMS_CERTSET, QUIL_ERROR_BADDATA},
      {"a set cut short", truncated, qv::QUIL_ICERTTYPE_CMS_CERTSET, QUIL_ERROR_BADDATA},
      {"a certificate below 256 bytes", chainstest::tlv(0x30, Bytes(200, 0x01)),
       QUIL_CERTTYPE_CERTCHAIN, QUIL_ERROR_BADDATA},
      {"a set with the wrong tag", chainstest::tlv(0x31, leaf), qv::QUIL_ICERTTYPE_CMS_CERTSET,
       QUIL_ERROR_BADDATA},
  };
  for (const Case& c : cases) {
    // Starts as a plausible handle, so finding -1 afterwards proves the refused call wrote it.
    int32_t handle = 5;
    EXPECT_EQ(readChain(c.data, c.type, &handle), c.status) << c.what;
    EXPECT_EQ(handle, -1) << c.what;
  }
}

TEST_F(ChainsRead, ArgumentsOutsideTheLimits) {
  // The set is well formed, so a refusal comes from the arguments and not from the data.
  const Bytes set = chainstest::cmsSet({der("leaf")});
  qv::Stream stream{};
  qv::sMemConnect(&stream, set.data(), static_cast<int32_t>(set.size()));
  int32_t handle = 5;
  const uint8_t keyId[20] = {};
  struct Case {
    int32_t type, keyIdType;
    const void* keyId;
    int32_t keyIdLength, options;
  };
  // Each row breaks one thing: a type that is not a chain, a key identifier of 4 bytes, an option
  // refused beside a 20-byte identifier, an identifier type the reader does not take, and two
  // option values refused without an identifier. These are caller errors, hence the internal
  // status instead of the bad-data one.
  const Case cases[] = {
      {QUIL_CERTTYPE_CERTIFICATE, 0, nullptr, 0, 0},
      {qv::QUIL_ICERTTYPE_CMS_CERTSET, qv::QUIL_IKEYID_KEYID, keyId, 4, 0},
      {qv::QUIL_ICERTTYPE_CMS_CERTSET, qv::QUIL_IKEYID_KEYID, keyId, 20, 0x08},
      {qv::QUIL_ICERTTYPE_CMS_CERTSET, QUIL_KEYID_NAME, keyId, 20, 0},
      {qv::QUIL_ICERTTYPE_CMS_CERTSET, 0, nullptr, 0, 0x80},
      {qv::QUIL_ICERTTYPE_CMS_CERTSET, 0, nullptr, 0, 0x04},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qv::readCertChain(&stream, &handle, qv::DEFAULT_USER_HANDLE, c.type, c.keyIdType,
                                c.keyId, c.keyIdLength, c.options),
              QUIL_ERROR_INTERNAL);
    EXPECT_EQ(handle, -1);
  }
  (void)qv::sMemDisconnect(&stream);
}

}  // namespace

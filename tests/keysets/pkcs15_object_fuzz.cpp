// Fuzz target: the attribute decoder of single PKCS #15 objects and the key-identifier list.
// The first byte picks what is read: 1..6 an object of that class, 0x80 a key-identifier list.
// Nothing may crash or read outside the object. In the ordinary test build it replays its seeds
// (pkcs15_object_corpus/: one object of each class and a key-identifier list): every seed decodes,
// and no prefix of one crashes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "keysets/pkcs15.h"

namespace {

int decodeOne(const uint8_t* data, size_t size) {
  if (size < 2 || size > 0x10000) return -1;
  const uint8_t selector = data[0];
  qv::Pkcs15Info attributes;
  std::memset(static_cast<void*>(&attributes), 0, sizeof(attributes));
  qv::ErrorInfo errorInfo{};
  qv::Stream stream;
  qv::sMemConnect(&stream, data + 1, static_cast<int32_t>(size - 1));
  int32_t status;
  if (selector == 0x80) {
    status = qv::readKeyIdentifiers(&stream, &attributes, static_cast<int32_t>(size - 1));
  } else if (selector >= qv::P15_CLASS_PUBKEY && selector <= qv::P15_CLASS_UNRECOGNISED) {
    status = qv::readObjectAttributes(&stream, &attributes,
                                      static_cast<qv::Pkcs15ObjectClass>(selector), &errorInfo);
    const int32_t size1 = static_cast<int32_t>(size - 1);
    const int32_t offsets[] = {attributes.pubKeyOffset, attributes.privKeyOffset,
                               attributes.certOffset, attributes.dataOffset};
    for (const int32_t offset : offsets) {
      if (offset < 0 || offset > size1) std::abort();
    }
  } else {
    status = -1;
  }
  (void)qv::sMemDisconnect(&stream);
  if (attributes.labelLength < 0 || attributes.labelLength > qv::PKCS15_LABEL_SIZE ||
      attributes.iDlength < 0 || attributes.iDlength > qv::PKCS15_ID_SIZE ||
      attributes.keyIDlength < 0 || attributes.keyIDlength > qv::PKCS15_ID_SIZE) {
    std::abort();
  }
  return (status == 0 || status == qv::QUIL_STATUS_SPECIAL) ? 0 : -1;
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)decodeOne(data, size);
  return 0;
}
#else
#include <gtest/gtest.h>

#include "tests/keysets/seed_replay.h"
TEST(KeysetPkcs15ObjectFuzz, ReplaysSeedCorpus) {
  const int seeds = qv::kstest::forEachSeed("pkcs15_object_corpus", [](const std::string& name,
                                                                        const std::vector<uint8_t>& bytes) {
    SCOPED_TRACE(name);
    EXPECT_EQ(decodeOne(bytes.data(), bytes.size()), 0);
    for (size_t n = 2; n < bytes.size(); n++) (void)decodeOne(bytes.data(), n);
  });
  EXPECT_GE(seeds, 6);
}
#endif

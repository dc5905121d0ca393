// Fuzz target: the PKCS #15 open path (the header, plain or wrapped in AuthData, and the object
// collections) over arbitrary file content. Nothing may crash, leak or answer with anything but
// a status; a failed read leaves no entry. In the ordinary test build it replays its seeds
// (pkcs15_open_corpus/: the schema script's fixtures and files the writer made): every whole seed
// reads, every strict prefix fails (up to the end of the token).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "keysets/pkcs15.h"

namespace {

int readOne(const uint8_t* data, size_t size) {
  if (size > 0x100000) return -1;
  qv::Pkcs15Info table[qv::MAX_PKCS15_OBJECTS];
  std::memset(static_cast<void*>(table), 0, sizeof(table));
  qv::ErrorInfo errorInfo{};
  qv::Stream stream;
  qv::sMemConnect(&stream, data, static_cast<int32_t>(size));
  int32_t endPos = 0;
  bool isAuthData = false;
  int32_t status = qv::readPkcs15Header(&stream, &endPos, &isAuthData, &errorInfo);
  if (status == 0) {
    status = qv::readPkcs15Keyset(&stream, table, qv::MAX_PKCS15_OBJECTS, endPos, &errorInfo);
  }
  (void)qv::sMemDisconnect(&stream);
  if (status == 0) {
    // What was read can be searched and sized without harm.
    qv::Pkcs15Sizes sizes;
    (void)qv::pkcs15SizeTable(table, qv::MAX_PKCS15_OBJECTS, nullptr, 0, &sizes);
    (void)qv::findEntry(table, qv::MAX_PKCS15_OBJECTS, 0, nullptr, 0, 0, true);
  } else {
    for (const qv::Pkcs15Info& entry : table) {
      if (entry.type != qv::P15_ENTRY_FREE) std::abort();
    }
  }
  qv::pkcs15Free(table, qv::MAX_PKCS15_OBJECTS);
  return status == 0 ? 0 : -1;
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)readOne(data, size);
  return 0;
}
#else
#include <gtest/gtest.h>

#include "tests/keysets/seed_replay.h"
TEST(KeysetPkcs15OpenFuzz, ReplaysSeedCorpus) {
  const int seeds = qv::kstest::forEachSeed("pkcs15_open_corpus", [](const std::string& name,
                                                                      const std::vector<uint8_t>& bytes) {
    SCOPED_TRACE(name);
    EXPECT_EQ(readOne(bytes.data(), bytes.size()), 0);
    // The reader stops at the end of the token: an AuthData file cut inside its (unchecked) MAC
    // still reads.
    const bool hasTrailer = name.rfind("authdata", 0) == 0;
    for (size_t n = 1; n < bytes.size(); n++) {
      const int status = readOne(bytes.data(), n);
      if (!hasTrailer) {
        EXPECT_NE(status, 0) << n;
      }
    }
  });
  EXPECT_GE(seeds, 4);
}
#endif

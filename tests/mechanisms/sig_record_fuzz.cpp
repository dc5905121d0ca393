// Fuzz target: the signature record readers, the first byte choosing the type (1..8, 9 the
// one-pass packet). Nothing may crash, read past the data or answer with anything but a public
// status. In the ordinary test build it replays its seeds (sig_record_corpus/, made by
// data/make_sig_record_seeds.py): every whole seed reads, every strict prefix fails cleanly.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "mechanisms/sig_record.h"

namespace {

int32_t readOne(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return QUIL_ERROR_BADDATA;
  const int32_t type = data[0] % 10;
  const qv::ReadSigFunction read =
      type == 9 ? qv::readPgpOnepassSigPacket : qv::getReadSigFunction(type);
  if (read == nullptr) return QUIL_ERROR_BADDATA;
  // A copy of exactly the record's length, so that any over-read is caught by the sanitizers.
  std::vector<uint8_t> record(data + 1, data + size);
  qv::Stream stream;
  qv::sMemConnect(&stream, record.empty() ? data : record.data(),
                  static_cast<int32_t>(record.size()));
  qv::QueryInfo queryInfo{};
  const int32_t status = read(&stream, &queryInfo);
  (void)qv::sMemDisconnect(&stream);
  if (status > 0 || status < -50) std::abort();
  if (status == 0 && (queryInfo.dataStart < 0 || queryInfo.dataLength < 0 ||
                      static_cast<size_t>(queryInfo.dataStart + queryInfo.dataLength) >
                          record.size())) {
    std::abort();
  }
  return status;
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)readOne(data, size);
  return 0;
}
#else
#include <gtest/gtest.h>

#include "tests/fuzz/encodings_fuzz_driver.h"

TEST(SigRecordFuzz, ReplaysSeedCorpus) {
  int seeds = 0;
  for (const CorpusSeed& seed : corpusSeeds("sig_record_corpus")) {
    const std::vector<uint8_t>& bytes = seed.bytes;
    SCOPED_TRACE(seed.name);
    EXPECT_EQ(readOne(bytes.data(), bytes.size()), 0);
    for (size_t n = 1; n < bytes.size(); n++) EXPECT_NE(readOne(bytes.data(), n), 0) << n;
    seeds++;
  }
  EXPECT_GE(seeds, 12);
}
#endif

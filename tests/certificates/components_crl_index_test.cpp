// The sorted index a CRL lookup bisects must find what a walk of the entry list finds: the same
// entry for every serial (the first one listed where a long CRL repeats a serial), nothing for
// serials it doesn't hold, and the list left in its own order for writing.
#include <vector>

#include "certificates/entries_internal.h"
#include "tests/certificates/components_support.h"

namespace {

using comptest::Bytes;

// Serials of one to three bytes, out of order, with repeats past the sorted part of a read.
Bytes serialFor(int n) {
  Bytes out;
  const int value = (n * 7919) % 70001 + 1;
  if (value > 0xFFFF) out.push_back(static_cast<uint8_t>(value >> 16));
  if (value > 0xFF) out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
  return out;
}

TEST(ComponentsCrlIndex, FindsWhatTheWalkFinds) {
  comptest::TestRecord crl(QUIL_CERTTYPE_CRL);
  qv::RevocationList& list = crl.part.rev.revocations;
  std::vector<Bytes> added;
  for (int n = 0; n < 3000; n++) {
    // Entries 2000.. repeat serials 1500.., as a long CRL may.
    const Bytes serial = serialFor(n >= 2000 ? n - 500 : n);
    qv::RevocationInfo* entry = nullptr;
    ASSERT_EQ(qv::addRevocationEntry(&list, &entry, qv::QUIL_IKEYID_ISSUERANDSERIALNUMBER,
                                     serial.data(), static_cast<int32_t>(serial.size()), true),
              0);
    entry->revocationTime = n;  // tells repeats apart
    added.push_back(serial);
  }
  const qv::RevocationInfo* firstBefore = list.get();
  qv::RevocationIndex& index = crl.part.rev.revocationIndex;
  ASSERT_EQ(qv::buildRevocationIndex(list, &index), 0);
  EXPECT_EQ(index.count, 3000);
  EXPECT_TRUE(qv::sanityCheckRevocationIndex(&index));
  EXPECT_EQ(qv::buildRevocationIndex(list, &index), QUIL_ERROR_INTERNAL);  // built once
  EXPECT_EQ(list.get(), firstBefore);

  std::vector<Bytes> probes = added;
  for (const Bytes& absent : {Bytes{0x00}, Bytes{0xFF, 0xFF, 0xFF}, Bytes{0x01, 0x00, 0x00, 0x00},
                              Bytes{0x7F, 0x12}}) {
    probes.push_back(absent);
  }
  for (const Bytes& serial : probes) {
    qv::RevocationInfo *walked = nullptr, *bisected = nullptr;
    const int32_t walkStatus = qv::findRevocationEntry(
        list, &walked, serial.data(), static_cast<int32_t>(serial.size()), false);
    const int32_t indexStatus = qv::findIndexedRevocationEntry(
        &index, &bisected, serial.data(), static_cast<int32_t>(serial.size()));
    ASSERT_EQ(indexStatus, walkStatus) << comptest::hex(serial);
    ASSERT_EQ(bisected, walked) << comptest::hex(serial);
  }
  // An empty list has an empty index that finds nothing.
  qv::RevocationIndex empty{};
  qv::RevocationList none;
  none.set(nullptr);
  EXPECT_EQ(qv::buildRevocationIndex(none, &empty), 0);
  qv::RevocationInfo* found = nullptr;
  EXPECT_EQ(qv::findIndexedRevocationEntry(&empty, &found, added[0].data(),
                                           static_cast<int32_t>(added[0].size())),
            QUIL_ERROR_NOTFOUND);
}

}  // namespace

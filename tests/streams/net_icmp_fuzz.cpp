// Fuzz target: the ICMP reply interpreter over raw packets, with and without an IP header.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "streams/net_internal.h"
#include "tests/fuzz/encodings_fuzz_driver.h"

namespace {

void fuzzIcmp(const uint8_t* data, size_t size) {
  if (size > 4096) return;
  for (const bool hasIpHeader : {true, false}) {
    int32_t type = -1;
    int32_t code = -1;
    const int32_t status = qv::interpretIcmpReply(data, static_cast<int32_t>(size), hasIpHeader,
                                                  &type, &code);
    if (status != qv::QUIL_OK && status != QUIL_ERROR_BADDATA) abort();
    if (status == qv::QUIL_OK && (type < 0 || type > 255 || code < 0 || code > 255)) abort();
  }
}

}  // namespace

QV_FUZZ_TARGET(NetIcmpFuzz, "net_icmp_corpus", fuzzIcmp)

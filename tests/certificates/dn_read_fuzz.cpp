// Fuzz target: readDN, writeDN, readDN. A name that reads must write, read back to the same
// list and write the same bytes again; a name that doesn't read leaves nothing behind. In the
// ordinary build it replays dn_read_corpus/ (root subjects, openssl BMPString, T61String,
// UTF8String and multi-valued names) and every prefix of each seed.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "certificates/dn_internal.h"
#include "streams/stream.h"
#include "tests/fuzz/encodings_fuzz_driver.h"

namespace {

// Names the broken property before stopping, so a reproducer says what it shows.
[[noreturn]] void fail(int line) {
  std::fprintf(stderr, "%s:%d: property broken\n", __FILE__, line);
  std::abort();
}

int32_t readOnce(const std::vector<uint8_t>& bytes, qv::DnList* list) {
  qv::Stream stream{};
  qv::sMemConnect(&stream, bytes.empty() ? nullptr : bytes.data(),
                  static_cast<int32_t>(bytes.size()));
  const int32_t status = qv::readDN(&stream, list);
  (void)qv::sMemDisconnect(&stream);
  return status;
}

std::vector<uint8_t> writeOnce(const qv::DnList* list) {
  const int32_t size = qv::sizeofDN(list);
  if (size < 2) fail(__LINE__);
  std::vector<uint8_t> out(static_cast<size_t>(size));
  qv::Stream stream{};
  qv::sMemOpen(&stream, out.data(), size);
  if (qv::writeDN(&stream, list, qv::TAG_DEFAULT) != 0 || qv::stell(&stream) != size) fail(__LINE__);
  (void)qv::sMemDisconnect(&stream);
  return out;
}

void readWriteRead(const uint8_t* data, size_t size) {
  if (size > 16384) return;
  // A copy of exactly the input's length, so that an over-read is caught by the sanitizers.
  const std::vector<uint8_t> input(data, data + size);
  qv::DnList first, second;
  first.set(nullptr);
  second.set(nullptr);
  const int32_t status = readOnce(input, &first);
  if (status != 0) {
    if (first.get() != nullptr || status > 0 || status < -50) fail(__LINE__);
    return;
  }
  const std::vector<uint8_t> written = writeOnce(&first);
  if (readOnce(written, &second) != 0) fail(__LINE__);
  if (!qv::compareDN(&first, &second, false, nullptr)) fail(__LINE__);
  if (writeOnce(&second) != written) fail(__LINE__);
  qv::deleteDN(&first);
  qv::deleteDN(&second);
}

}  // namespace

QV_FUZZ_TARGET(DnReadFuzz, "dn_read_corpus", readWriteRead)

// The PKCS #1 signature self-test: a 256-byte SHA-1 block is encoded, then decoded unchanged
// and with one byte damaged at each point where the decoder must notice.
#include <cstring>
#include <iterator>

#include "mechanisms/mechanism.h"
#include "mechanisms/mechanism_internal.h"
#include "mechanisms/sign_internal.h"

namespace qv {
namespace {

constexpr int32_t kBlockSize = 256;
constexpr uint8_t kHash[20] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71, 0x82, 0x93,
                               0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9, 0x01, 0x12, 0x23, 0x34};

struct Damage {
  int32_t offset;  // -1: unchanged
  int32_t delta;
};
// Leading zero, block type, inside the 0xFF run, the separator, the hash OID's length byte and
// inside the hash value.
constexpr Damage kCases[] = {{-1, 0}, {0, 1}, {1, 1}, {30, -1}, {220, 1}, {226, 1}, {244, 1}};
static_assert(std::size(kCases) == 7);

[[nodiscard]] int32_t decodeCase(const uint8_t* encoded, const Damage& damage) noexcept {
  uint8_t block[kBlockSize];
  std::memcpy(block, encoded, kBlockSize);
  if (damage.offset >= 0) {
    block[damage.offset] = static_cast<uint8_t>(block[damage.offset] + damage.delta);
  }
  Stream stream;
  sMemConnect(&stream, block, kBlockSize);
  int32_t status = decodePKCS1(&stream, kBlockSize);
  if (statusOK(status)) status = compareHashInfo(&stream, QUIL_ALGO_SHA1, kHash, sizeof(kHash));
  (void)sMemDisconnect(&stream);
  return status;
}

}  // namespace

int32_t signSelftest(void* /*deviceInfo*/, void* /*mechanismInfo*/) noexcept {
  uint8_t encoded[kBlockSize];
  Stream stream;
  sMemOpen(&stream, encoded, kBlockSize);
  int32_t status = encodePKCS1(&stream, QUIL_ALGO_SHA1, kHash, sizeof(kHash), kBlockSize);
  if (statusOK(status) && stell(&stream) != kBlockSize) status = QUIL_ERROR_INTERNAL;
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;

  status = decodeCase(encoded, kCases[0]);
  if (statusError(status)) return status;
  // Each damaged header byte is bad data; the damaged OID names no hash, and only then does the
  // damaged hash value run, which must be a signature mismatch.
  for (size_t i = 1; i <= 5; i++) {
    status = decodeCase(encoded, kCases[i]);
    if (status != QUIL_ERROR_BADDATA) break;
  }
  if (status == QUIL_ERROR_NOTAVAIL) status = decodeCase(encoded, kCases[6]);
  return status == QUIL_ERROR_SIGNATURE ? QUIL_OK : (statusError(status) ? status : QUIL_ERROR_FAILED);
}

}  // namespace qv

// Fuzz target: the first byte picks a sequence of SSH/TLS/PGP readers that then run over the
// rest of the input on one stream.
#include <iterator>

#include "encodings/encodings.h"
#include "encodings_fuzz_driver.h"

namespace {

using Step = int32_t (*)(qv::Stream*);

// Shared scratch space for the readers; its contents are not checked. No step passes a limit above
// its size.
uint8_t gBuffer[16384];

int32_t stepUint16(qv::Stream* s) { return qv::readUint16(s); }
int32_t stepUint32(qv::Stream* s) { return qv::readUint32(s); }
int32_t stepTime(qv::Stream* s) {
  time_t t = 0;
  return qv::readUint32Time(s, &t);
}
// The limit is 16383, one below the buffer size, while the optional form below allows only 64
// bytes, so moderate lengths are accepted by one and too long for the other.
int32_t stepString(qv::Stream* s) {
  int32_t length = 0;
  return qv::readString32(s, gBuffer, sizeof(gBuffer) - 1, &length);
}
int32_t stepStringOpt(qv::Stream* s) {
  int32_t length = 0;
  return qv::readString32Opt(s, gBuffer, 64, &length);
}
int32_t stepRaw(qv::Stream* s) {
  int32_t length = 0;
  return qv::readRawObject32(s, gBuffer, 1024, &length);
}
int32_t stepUniversal16(qv::Stream* s) { return qv::readUniversal16(s); }
int32_t stepUniversal32(qv::Stream* s) { return qv::readUniversal32(s); }
int32_t stepInteger16U(qv::Stream* s) {
  int32_t length = 0;
  return qv::readInteger16U(s, gBuffer, &length, 1, 512);
}
int32_t stepInteger16Ubits(qv::Stream* s) {
  int32_t length = 0;
  return qv::readInteger16Ubits(s, gBuffer, &length, 1, 512);
}
// Passes no buffer, so the value's bytes have nowhere to go and only the length comes back.
int32_t stepInteger32(qv::Stream* s) {
  int32_t length = 0;
  return qv::readInteger32(s, nullptr, &length, 1, 512);
}
// The minimum of 126 bytes, against 1 in stepInteger16U, sends short integers down the rejection
// path.
int32_t stepInteger16UChecked(qv::Stream* s) {
  int32_t length = 0;
  return qv::readInteger16UChecked(s, gBuffer, &length, 126, 512);
}
int32_t stepInteger32Checked(qv::Stream* s) {
  int32_t length = 0;
  return qv::readInteger32Checked(s, gBuffer, &length, 126, 512);
}
// Same reader as stepInteger32Checked with the bounds 61 to 145, so a 100-byte value is long
// enough here but too short there.
int32_t stepPoint(qv::Stream* s) {
  int32_t length = 0;
  return qv::readInteger32Checked(s, gBuffer, &length, 61, 145);
}
int32_t stepPacketHeader(qv::Stream* s) {
  int32_t ctb = 0, length = 0;
  return qv::pgpReadPacketHeader(s, &ctb, &length, 0, 16384);
}
int32_t stepPacketHeaderI(qv::Stream* s) {
  int32_t ctb = 0, length = 0;
  return qv::pgpReadPacketHeaderI(s, &ctb, &length, 0);
}
int32_t stepPartial(qv::Stream* s) {
  int32_t length = 0;
  return qv::pgpReadPartialLength(s, &length);
}
// The third argument is fixed, so this reader can run at any position without a packet header
// having been read first.
int32_t stepShortLength(qv::Stream* s) {
  int32_t length = 0;
  return qv::pgpReadShortLength(s, &length, 0xC2);
}

// The position in this table is part of the corpus format: reordering or inserting entries changes
// which readers a saved seed runs.
constexpr Step kSteps[] = {stepUint16,           stepUint32,      stepTime,
                           stepString,           stepStringOpt,   stepRaw,
                           stepUniversal16,      stepUniversal32, stepInteger16U,
                           stepInteger16Ubits,   stepInteger32,   stepInteger16UChecked,
                           stepInteger32Checked, stepPoint,       stepPacketHeader,
                           stepPacketHeaderI,    stepPartial,     stepShortLength};
static_assert(std::size(kSteps) == 18);

// Two bytes are the least that give a selector and a non-empty stream.
void fuzzWire(const uint8_t* data, size_t size) {
  if (size < 2 || size > qv::MAX_BUFFER_SIZE) return;
  const uint8_t selector = data[0];
  qv::Stream stream;
  qv::sMemConnect(&stream, data + 1, static_cast<int32_t>(size - 1));
  // The selector's bits pick up to eight steps; a NOSECURE or a latched fault ends the run.
  for (int i = 0; i < 8; i++) {
    // The shift binds before the or, so the stride is always odd and consecutive rounds never pick
    // the same reader. Selector 20 has stride 3 and visits entries 2, 5, 8, 11, 14, 17, 2 and 5.
    const Step step = kSteps[(selector + i * (selector >> 3 | 1)) % std::size(kSteps)];
    // A negative result alone doesn't stop the run. If the stream's status is still clear, the
    // next reader goes on from wherever this one left the position.
    if (step(&stream) < 0 && stream.status < 0) break;
  }
  (void)qv::sMemDisconnect(&stream);
}

}  // namespace

QV_FUZZ_TARGET(FuzzEncodingsWire, "encodings_wire_corpus", fuzzWire)

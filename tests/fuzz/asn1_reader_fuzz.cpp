// Fuzz target: the first byte gives a number of steps, the next bytes pick the typed readers
// (with their tag, bounds and length kind) that then run over the rest of the input on one
// stream. Every data fault must be latched, outputs cleared on failure, the record consistent,
// and outside data must never produce QUIL_ERROR_INTERNAL.
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "bignum/bignum.h"
#include "encodings/asn1.h"
#include "encodings_fuzz_driver.h"

namespace {

using qv::QUIL_OK;

void require(bool condition) {
  if (!condition) abort();
}

// Shared by the steps and not cleared between them. The largest limit passed with it is 236, from
// step byte 235 in case 18, so the readers stay within its size.
uint8_t gBuffer[1024];
// The last big number read, which the comparison reader then checks the input against.
qv::Bignum gBignum;
// Copy of the last big number read successfully, and the value case 29 compares the input with. It
// is zero until such a read succeeds.
qv::Bignum gHeld;

const uint8_t kOidA[] = {0x06, 0x03, 0x55, 0x04, 0x03};
const uint8_t kOidB[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
// The null row ends the table. The catch-all row before it gives an OID other than the first two a
// row to land on, with value 3.
const qv::OidInfo kTable[] = {{kOidA, 1, nullptr},
                              {kOidB, 2, nullptr},
                              {qv::CATCHALL_OID, 3, nullptr},
                              {nullptr, 0, nullptr}};
// Has no catch-all row, so here an OID other than the two listed finds no match.
const qv::OidInfo kStrictTable[] = {{kOidA, 1, nullptr}, {kOidB, 2, nullptr}, {nullptr, 0, nullptr}};

// The tag argument a step byte picks: the default, none, or a context number.
int32_t tagOf(uint8_t selector) {
  // The same byte also picks the reader, so the choices are coupled. Step bytes 13, 75 and 137 all
  // run case 13, with the default tag, no tag and context tag 9. The remainder by 31 turns 31 into
  // 0, because tag number 31 in a single tag byte announces a longer tag form.
  switch (selector >> 6) {
    case 0:
      return qv::TAG_DEFAULT;
    case 1:
      return qv::TAG_NONE;
    default:
      return (selector & 0x1F) % 31;
  }
}

int32_t constructedTagOf(uint8_t selector) {
  // Unlike tagOf, this never gives TAG_NONE: selectors from 0x40 up all become context numbers.
  return (selector >> 6) == 0 ? qv::TAG_DEFAULT : (selector & 0x1F) % 31;
}

// Gives 1, 2 or 3; the top bits 0 and 3 both give 1.
int32_t checkKindOf(uint8_t selector) { return 1 + (selector >> 6) % 3; }

// Runs one reader and returns its result unchanged, so that readerTarget can compare it with the
// status latched in the stream. The remainder by 31 picks the case and the raw bits give the
// arguments, so each reader is reached by eight or nine step bytes with different settings.
int32_t run(qv::Stream* s, uint8_t step) {
  const uint8_t selector = step;
  // The outputs checked for zero after a failure start at -1, so a reader that leaves them
  // untouched is caught.
  int32_t length = 0, value = -1;
  int64_t timeValue = -1;
  switch (step % 31) {
    case 0:
      return qv::readTag(s);
    case 1:
      return qv::peekTag(s);
    case 2:
      return qv::checkEOC(s);
    case 3:
      return qv::readUniversal(s);
    case 4:
      return qv::readSequenceExt(s, &length, checkKindOf(selector));
    case 5:
      return qv::readSetExt(s, (selector & 0x40) ? nullptr : &length, checkKindOf(selector));
    case 6:
      return qv::readConstructedExt(s, &length, constructedTagOf(selector), checkKindOf(selector));
    case 7:
      return (selector & 0x40) ? qv::readLongSet(s, &length) : qv::readLongSequence(s, &length);
    case 8:
      return qv::readGenericHoleExt(s, &length, 1, qv::TAG_DEFAULT, checkKindOf(selector));
    case 9:
      return qv::readLongGenericHoleExt(s, &length, qv::TAG_DEFAULT, checkKindOf(selector));
    case 10:
      return qv::readGenericObjectHeader(s, &length, (selector & 0x40) ? qv::TRUE_WORD : qv::FALSE_WORD);
    case 11:
      return qv::readOctetStringHole(s, &length, 1 + (selector >> 6), constructedTagOf(selector));
    case 12:
      return qv::readBitStringHole(s, &length, 1, constructedTagOf(selector));
    case 13: {
      const int32_t status = qv::readShortIntegerTag(s, &value, tagOf(selector));
      require(status == 0 || value == 0);
      return status;
    }
    case 14: {
      const int32_t status = qv::readEnumeratedTag(s, &value, tagOf(selector));
      require(status == 0 ? (value >= 0 && value <= 1000) : value == 0);
      return status;
    }
    case 15: {
      // Bit 0x40 passes no buffer, which exercises the path that reads an integer without storing
      // it.
      const int32_t status = qv::readIntegerTag(s, (selector & 0x40) ? nullptr : gBuffer,
                                                1 + (selector >> 2), &length, tagOf(selector));
      require(status == 0 || length == 0);
      return status;
    }
    case 16:
      return qv::readNullTag(s, tagOf(selector));
    case 17: {
      const int32_t status = qv::readBooleanTag(s, &value, tagOf(selector));
      require(value == qv::TRUE_WORD || value == qv::FALSE_WORD);
      return status;
    }
    case 18: {
      const int32_t status = qv::readOctetStringTag(s, gBuffer, &length, 1, 1 + selector, tagOf(selector));
      // The buffer may still hold bytes from an earlier step, so a zero first byte shows that the
      // failing reader cleared it.
      require(status == 0 ? (length >= 1 && length <= 1 + selector) : (length == 0 && gBuffer[0] == 0));
      return status;
    }
    case 19:
      return qv::readCharacterString(s, gBuffer, 1 + (selector >> 3), &length, selector % 31);
    case 20: {
      const int32_t status = qv::readBitStringTag(s, &value, tagOf(selector));
      require(status == 0 ? (value >= 0 && value <= qv::MAX_INTLENGTH) : value == 0);
      return status;
    }
    case 21: {
      const int32_t status = (selector & 0x40) ? qv::readGeneralizedTimeTag(s, &timeValue, tagOf(selector))
                                               : qv::readUTCTimeTag(s, &timeValue, tagOf(selector));
      require(status == 0 ? (timeValue >= qv::MIN_ENCODED_TIME && timeValue <= qv::MAX_ENCODED_TIME)
                          : timeValue == 0);
      return status;
    }
    case 22: {
      const int32_t status = (selector & 0x40)
                                 ? qv::readOID(s, kStrictTable, std::size(kStrictTable), &value)
                                 : qv::readOID(s, kTable, std::size(kTable), &value);
      // A failed OID lookup reports -1, since table values are the caller's to choose; the integer
      // readers above report 0 instead.
      require(status == 0 ? (value >= 1 && value <= 3) : value == -1);
      return status;
    }
    case 23: {
      const qv::OidInfo* row = nullptr;
      const int32_t status = qv::readOIDEx(s, kTable, std::size(kTable), &row);
      // The row must be non-null even after a failure, so a caller can look at its fields without
      // a null test. After a success it must not be the placeholder row.
      require(row != nullptr && (status != 0 || row != &qv::nullOidSelection));
      return status;
    }
    case 24:
      return qv::readFixedOID(s, kOidB, sizeof(kOidB));
    case 25:
      return qv::readEncodedOID(s, gBuffer, 32, &length, (selector & 0x40) ? qv::TAG_NONE : 0x06);
    case 26:
      return qv::readRawObject(s, gBuffer, 3 + (selector >> 1), &length,
                               (selector & 0x80) ? qv::TAG_NONE : 0x30);
    case 27:
    case 28: {
      // Bounds from the step byte: minLength 1..8, maxLength up to 512.
      const int32_t minLength = 1 + (selector & 7);
      // Step byte 27 gives 4 to 512 and step byte 151 gives 8 to 17. The upper bound is never
      // below the lower one.
      const int32_t maxLength = (selector & 0x08) ? 512 : minLength + (selector >> 4);
      const int32_t status =
          (step % 31 == 27)
              ? qv::readBignumTag(s, &gBignum, minLength, maxLength, nullptr, tagOf(selector))
              : qv::readBignumChecked(s, &gBignum, minLength, maxLength, nullptr);
      require(status == 0 || qv::BN_is_zero(&gBignum));  // a failed read leaves zero
      // Copied only on success, because a later failed read zeroes gBignum while case 29 still
      // needs the last good value.
      if (status == 0) require(qv::BN_copy(&gHeld, &gBignum) != nullptr);
      return status;
    }
    case 29:
      return qv::checkBignumRead(s, &gHeld, 1, 512, nullptr, tagOf(selector));
    // Only remainder 30 gets here.
    default: {
      void* object = nullptr;
      const int32_t status = qv::readRawObjectAlloc(s, &object, &length, 16, 16383);
      require((status == 0) == (object != nullptr));
      if (object != nullptr) {
        // The allocated copy must be a complete encoding by itself, so its length has to match the
        // object's own header.
        require(qv::checkObjectEncoding(object, length) == 0);
        // The reader hands ownership of the object to the caller, who releases it with free.
        free(object);
      }
      return status;
    }
  }
}

void readerTarget(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65536) return;
  // A first byte of 18 gives 3 steps: bytes 1 to 3 pick the readers and the input starts at byte
  // 4. The size test below then demands at least 5 bytes, so the stream is never empty.
  const size_t steps = 1 + data[0] % 16;
  if (size <= 1 + steps) return;
  const uint8_t* input = data + 1 + steps;
  const int32_t inputLength = static_cast<int32_t>(size - 1 - steps);
  // The two numbers are globals, so they are set up afresh for each input; otherwise a result
  // could depend on the input before it.
  qv::BN_init(&gBignum);
  qv::BN_init(&gHeld);
  qv::Stream stream;
  qv::sMemConnect(&stream, input, inputLength);
  for (size_t i = 0; i < steps; i++) {
    // Taken before the step runs, because the step itself may latch a fault.
    const int32_t before = stream.status;
    const int32_t status = run(&stream, data[1 + i]);
    require(status != QUIL_ERROR_INTERNAL);
    require(qv::sanityCheckStream(&stream));
    if (before < 0) require(status == before);  // the first fault sticks
    if (status == QUIL_ERROR_BADDATA || status == QUIL_ERROR_OVERFLOW ||
        status == QUIL_ERROR_UNDERFLOW) {
      require(stream.status == status);  // and every data fault is latched
    }
  }
  (void)qv::sMemDisconnect(&stream);
}

}  // namespace

QV_FUZZ_TARGET(Asn1ReaderFuzz, "asn1_reader_corpus", readerTarget)

// Writers of the TLS, OpenPGP and SSH integer forms from big-endian bytes.
#include "encodings/wire_integer.h"

namespace qv {

// Turns a big-endian byte string into one of three integer encodings on a stream. The exported
// writers only supply the format; writeIntegerValue strips leading zeros, writes a length computed
// from what remains, and then writes the magnitude. Stripping must come first, since the bit count
// and the sign test both look at the first remaining byte.
int32_t writeIntegerValue(Stream* stream, const uint8_t* data, int32_t length,
                          int32_t format) noexcept {
  if (data == nullptr || length < 1 || length > MAX_INTEGER_SIZE ||
      (format != INTEGER_FORMAT_16U && format != INTEGER_FORMAT_16UBITS &&
       format != INTEGER_FORMAT_32)) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  while (length > 0 && *data == 0) {  // bounded by length
    data++;
    length--;
  }
  if (length == 0) return sSetError(stream, QUIL_ERROR_INTERNAL);

  int32_t status = QUIL_OK;
  switch (format) {
    case INTEGER_FORMAT_16U:
      status = writeUint16(stream, length);
      break;
    case INTEGER_FORMAT_16UBITS: {
      // Finds the highest set bit of the first byte, which is non-zero by now. For 01 00 01
      // topBits is 1 and the count is 2 * 8 + 1 = 17.
      int32_t topBits = 8;
      while (topBits > 1 && !(data[0] & (1 << (topBits - 1)))) topBits--;
      status = writeUint16(stream, (length - 1) * 8 + topBits);
      break;
    }
    case INTEGER_FORMAT_32: {
      const bool signByte = (data[0] & 0x80) != 0;
      // The length includes the sign byte: 128 bytes starting with 0x80 are announced as 129,
      // followed by a zero and the magnitude.
      status = writeUint32(stream, length + (signByte ? 1 : 0));
      if (statusOK(status) && signByte) status = sputc(stream, 0);
      break;
    }
    default:
      return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  if (statusError(status)) return status;
  return swrite(stream, data, length);
}

int32_t writeInteger16U(Stream* stream, const void* data, int32_t length) noexcept {
  return writeIntegerValue(stream, static_cast<const uint8_t*>(data), length, INTEGER_FORMAT_16U);
}

int32_t writeInteger16Ubits(Stream* stream, const void* data, int32_t length) noexcept {
  return writeIntegerValue(stream, static_cast<const uint8_t*>(data), length,
                           INTEGER_FORMAT_16UBITS);
}

int32_t writeInteger32(Stream* stream, const void* data, int32_t length) noexcept {
  return writeIntegerValue(stream, static_cast<const uint8_t*>(data), length, INTEGER_FORMAT_32);
}

}  // namespace qv

// Small readers and writers the TLS handshake messages share: 24-bit lengths, an ECDH point with
// its one-byte length, the header of a handshake message, and the names of records and messages.
#include <cstddef>
#include <cstring>

#include "encodings/encodings.h"
#include "sessions/tls.h"

namespace qv {
namespace {

// Turns bytes on a Stream into range-checked integers and points, and record or message types into
// text for error reports. readUint24 hands back its value or an error code in the same int32_t, so
// a caller must rule out an error before using the number. checkHSPacketHeader builds on it for
// the length, takes names from getSSLHSPacketName for its error text, and on success leaves the
// stream at the message body. No state is kept between calls.
inline constexpr int32_t TLS_HAND_CERTIFICATE_REQUEST = 13;
// A CertificateRequest's CA list may go on in later records.
inline constexpr int32_t CERTREQ_EXTRA_ALLOWED = 8191;
// Both pairs are inclusive and count the bytes after the length byte. An uncompressed P-256 point
// takes 1 + 2 * 32 = 65 bytes and is accepted, 49 falls in the weak range, and 60 lies in neither,
// so it is bad data.
inline constexpr int32_t ECDH_POINT_MIN = 61, ECDH_POINT_MAX = 145;
inline constexpr int32_t ECDH_POINT_WEAK_MIN = 30, ECDH_POINT_WEAK_MAX = 59;

struct PacketName {
  int32_t type;
  const char* name;
};
constexpr PacketName kRecordNames[] = {
    {TLS_MSG_CHANGE_CIPHER_SPEC, "change_cipher_spec"},
    {TLS_MSG_ALERT, "alert"},
    {TLS_MSG_HANDSHAKE, "handshake (encrypted)"},
    {TLS_MSG_APPLICATION_DATA, "application_data"},
};
constexpr PacketName kHandshakeNames[] = {
    {1, "client_hello"},        {2, "server_hello"},
    {11, "certificate"},        {12, "server_key_exchange"},
    {13, "certificate_request"}, {14, "server_hello_done"},
    {15, "certificate_verify"}, {16, "client_key_exchange"},
    {20, "finished"},           {23, "supplemental_data"},
};

// N is deduced from the table, so a row can be added without touching a count. The result is a
// string literal and never null, so it can go straight to a %s.
template <size_t N>
[[nodiscard]] const char* packetName(const PacketName (&names)[N], int32_t type) noexcept {
  if (type < 0 || type >= 256) return "<Internal error>";
  for (const PacketName& row : names) {
    if (row.type == type) return row.name;
  }
  return "<Unknown type>";
}

}  // namespace

const char* getSSLPacketName(int32_t type) noexcept { return packetName(kRecordNames, type); }

const char* getSSLHSPacketName(int32_t type) noexcept { return packetName(kHandshakeNames, type); }

int32_t readUint24(Stream* stream) noexcept {
  //   uint24 length;  (the high byte must be 0: nothing here comes near 64 KiB)
  const int32_t high = sgetc(stream);
  if (statusError(high)) return high;
  // The bytes 00 01 2C give 300, while 01 00 00 stops here with the last two bytes still unread.
  if (high != 0) return QUIL_ERROR_BADDATA;
  return readUint16(stream);
}

int32_t writeUint24(Stream* stream, int32_t length) noexcept {
  // Refused before anything is written, so a bad length leaves the stream as it was.
  if (length < 0 || length > TLS_MAX_UINT24_WRITE) return QUIL_ERROR_INTERNAL;
  const int32_t status = sputc(stream, 0);
  if (statusError(status)) return status;
  return writeUint16(stream, length);
}

int32_t readEcdhValue(Stream* stream, void* value, int32_t valueMaxLength,
                      int32_t* valueLength) noexcept {
  if (value == nullptr || valueLength == nullptr || valueMaxLength < 64 ||
      valueMaxLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  memset(value, 0, 16);
  *valueLength = 0;
  //   opaque point <1..2^8-1>;
  const int32_t length = sgetc(stream);
  if (statusError(length)) return length;
  // Tested ahead of the general range, which would report these lengths as bad data and hide that
  // the point is merely too small.
  if (length >= ECDH_POINT_WEAK_MIN && length <= ECDH_POINT_WEAK_MAX) return QUIL_ERROR_NOSECURE;
  if (length < ECDH_POINT_MIN || length > ECDH_POINT_MAX) return QUIL_ERROR_BADDATA;
  const int32_t status = sread(stream, value, length);
  if (statusError(status)) return status;
  *valueLength = length;
  return QUIL_OK;
}

int32_t checkHSPacketHeader(SessionInfo* sessionInfo, Stream* stream, int32_t* length,
                            int32_t type, int32_t minLength) noexcept {
  if (sessionInfo == nullptr || stream == nullptr || length == nullptr || type < 1 || type > 23 ||
      minLength < 0 || minLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  *length = 0;
  ErrorInfo* errorInfo = &sessionInfo->errorInfo;
  //   HandshakeType msg_type;  uint24 length;
  if (sMemDataLeft(stream) < TLS_HS_HEADER_SIZE) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid handshake packet header");
  }
  const int32_t gotType = sgetc(stream);
  if (statusError(gotType)) return gotType;
  if (gotType != type) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid handshake packet %s (%d), expected %s (%d)",
           getSSLHSPacketName(gotType), gotType, getSSLHSPacketName(type), type);
  }
  const int32_t messageLength = readUint24(stream);
  // Taken after the header is consumed, so it counts body bytes only. With 36 left the limit is
  // 36, or 36 + 8191 = 8227 for a certificate request.
  const int32_t dataLeft = sMemDataLeft(stream);
  int32_t maxLength = dataLeft < TLS_MAX_PACKET ? dataLeft : TLS_MAX_PACKET;
  if (type == TLS_HAND_CERTIFICATE_REQUEST) maxLength += CERTREQ_EXTRA_ALLOWED;
  // An error code from readUint24 is negative and minLength is at least 0, so a failed read is
  // rejected here as well.
  if (messageLength < minLength || messageLength > maxLength) {
    retExt(QUIL_ERROR_BADDATA, errorInfo,
           "Invalid length %d for %s (%d) handshake packet, should be %d...%d", messageLength,
           getSSLHSPacketName(type), type, minLength, maxLength);
  }
  *length = messageLength;
  return QUIL_OK;
}

}  // namespace qv

// Error mapping: every Winsock row with its status and latching, the errno translation, and the
// ICMP reply interpreter on crafted packets.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "streams/net_internal.h"

namespace qv {
namespace {

// Builds the string from the stored length, so it doesn't depend on a terminator.
std::string text(const NetStreamInfo& info) {
  return std::string(info.errorInfo.errorString, static_cast<size_t>(info.errorInfo.errorStringLength));
}

// One row of the expected mapping: a Winsock number, the status it becomes and the start of its
// text. A latched row must also leave its status in persistentStatus; the others leave 0 there.
struct MapCase {
  int32_t code;
  int32_t status;  // with default QUIL_ERROR_READ
  bool latched;
  const char* prefix;
};

// Rows that show QUIL_ERROR_READ may simply return the default passed in. The last two numbers
// have no named error: 0 reads as "no error information", 20002 as "no additional information".
const MapCase kMapCases[] = {
    {10061, QUIL_ERROR_PERMISSION, true, "WSAECONNREFUSED: The attempt to connect was rejected"},
    {10049, QUIL_ERROR_NOTFOUND, true, "WSAEADDRNOTAVAIL:"},
    {10053, QUIL_ERROR_READ, true, "WSAECONNABORTED:"},
    {10054, QUIL_ERROR_READ, true, "WSAECONNRESET:"},
    {10065, QUIL_ERROR_READ, true, "WSAEHOSTUNREACH:"},
    {10040, QUIL_ERROR_OVERFLOW, false, "WSAEMSGSIZE:"},
    {10050, QUIL_ERROR_READ, false, "WSAENETDOWN:"},
    {10052, QUIL_ERROR_READ, false, "WSAENETRESET:"},
    {10051, QUIL_ERROR_NOTAVAIL, false, "WSAENETUNREACH:"},
    {10055, QUIL_ERROR_MEMORY, false, "WSAENOBUFS:"},
    {10057, QUIL_ERROR_READ, true, "WSAENOTCONN:"},
    {10060, QUIL_ERROR_TIMEOUT, false, "WSAETIMEDOUT:"},
    {11001, QUIL_ERROR_NOTFOUND, false, "WSAHOST_NOT_FOUND:"},
    {11002, QUIL_ERROR_READ, false, "WSATRY_AGAIN:"},
    {11004, QUIL_ERROR_READ, false, "WSANO_ADDRESS:"},
    {0, QUIL_ERROR_READ, false, "Networking error code = 0, no error information available"},
    {20002, QUIL_ERROR_READ, false,
     "Networking error code = 20002, no additional information available"},
};

TEST(TcpErrors, MapNetworkErrorRows) {
  for (const MapCase& row : kMapCases) {
    SCOPED_TRACE(row.code);
    // Fresh for each row, because a status latched by one row would still be there when the next
    // is checked.
    NetStreamInfo info;
    initNetStreamInfo(&info);
    EXPECT_EQ(mapNetworkError(&info, row.code, QUIL_ERROR_READ), row.status);
    EXPECT_EQ(text(info).rfind(row.prefix, 0), 0u) << text(info);
    EXPECT_EQ(info.persistentStatus, row.latched ? row.status : 0);
  }
}

TEST(TcpErrors, ErrnoTranslation) {
  // Several errno values may share a number: EPIPE and ECONNRESET both give 10054. A value without
  // a counterpart is moved up by 20000, so EBADF, 9 on Linux, becomes 20009 and can't be mistaken
  // for a Winsock number.
  const std::pair<int, int32_t> kRows[] = {
      {0, 0},
      {ECONNREFUSED, 10061}, {EADDRNOTAVAIL, 10049}, {ECONNABORTED, 10053}, {ECONNRESET, 10054},
      {EPIPE, 10054},        {EHOSTUNREACH, 10065},  {EMSGSIZE, 10040},     {ENETDOWN, 10050},
      {ENETRESET, 10052},    {ENETUNREACH, 10051},   {ENOBUFS, 10055},      {ENOTCONN, 10057},
      {ETIMEDOUT, 10060},    {EAGAIN, 10035},        {EINPROGRESS, 10036},  {EBADF, 20000 + EBADF},
      {EINVAL, 20000 + EINVAL},
  };
  for (const auto& [errnoValue, winsock] : kRows) {
    EXPECT_EQ(platform::winsockErrorFromErrno(errnoValue), winsock) << errnoValue;
  }
  // The unmapped range has no row: it reads as "no additional information".
  NetStreamInfo info;
  initNetStreamInfo(&info);
  // The default is QUIL_ERROR_WRITE this time, which shows that an unmapped number returns
  // whatever the caller passed.
  EXPECT_EQ(mapNetworkError(&info, platform::winsockErrorFromErrno(EBADF), QUIL_ERROR_WRITE),
            QUIL_ERROR_WRITE);
  EXPECT_NE(text(info).find("no additional information"), std::string::npos);
}

// The header length is given in 32-bit words: 5 makes 20 bytes and a first byte of 0x45, and with
// the 8 ICMP bytes the packet is 28 long. The checksum and total length fields stay 0, so an
// accepted packet can't depend on them.
std::vector<uint8_t> ipv4(uint8_t ihlWords, uint8_t protocol, uint8_t type, uint8_t code) {
  std::vector<uint8_t> packet(static_cast<size_t>(ihlWords) * 4, 0);
  packet[0] = static_cast<uint8_t>(0x40 | ihlWords);
  packet[9] = protocol;
  const uint8_t icmp[8] = {type, code, 0, 0, 0, 0, 0, 0};
  packet.insert(packet.end(), icmp, icmp + 8);
  return packet;
}

// The IPv6 header has a fixed 40 bytes, so the ICMP part starts at offset 40 and the packet is 48
// long. Only the version and the next header byte are filled in.
std::vector<uint8_t> ipv6(uint8_t nextHeader, uint8_t type, uint8_t code) {
  std::vector<uint8_t> packet(40, 0);
  packet[0] = 0x60;
  packet[6] = nextHeader;
  const uint8_t icmp[8] = {type, code, 0, 0, 0, 0, 0, 0};
  packet.insert(packet.end(), icmp, icmp + 8);
  return packet;
}

// The expected type and code count only in rows that succeed; in the others they are placeholders.
struct IcmpCase {
  const char* name;
  std::vector<uint8_t> packet;
  bool hasIpHeader;
  int32_t status;
  int32_t type, code;
};

TEST(TcpErrors, IcmpReplyInterpreter) {
  // A valid 28-byte packet stretched to 600 bytes, so its length is the only reason to refuse it.
  std::vector<uint8_t> padded = ipv4(5, 1, 3, 1);
  padded.resize(600, 0);
  // Drops the last byte: the 20-byte IP header is whole, but only 7 of the 8 ICMP bytes remain.
  std::vector<uint8_t> truncated = ipv4(5, 1, 0, 0);
  truncated.pop_back();
  // The row with options has a 7-word header, so its ICMP part starts at 28 instead of 20; reading
  // at a fixed offset would find zeros and miss type 11. The datagram rows carry no IP header, and
  // their ICMP part starts at byte 0.
  const IcmpCase kCases[] = {
      {"v4 echo reply", ipv4(5, 1, 0, 0), true, QUIL_OK, 0, 0},
      {"v4 unreachable", ipv4(5, 1, 3, 3), true, QUIL_OK, 3, 3},
      {"v4 options", ipv4(7, 1, 11, 0), true, QUIL_OK, 11, 0},
      {"v4 header too short", ipv4(4, 1, 0, 0), true, QUIL_ERROR_BADDATA, 0, 0},
      {"v4 not ICMP", ipv4(5, 6, 0, 0), true, QUIL_ERROR_BADDATA, 0, 0},
      {"v4 too long", padded, true, QUIL_ERROR_BADDATA, 0, 0},
      {"v4 truncated", truncated, true, QUIL_ERROR_BADDATA, 0, 0},
      {"v6 echo", ipv6(1, 0, 0), true, QUIL_OK, 0, 0},
      {"v6 wrong next header", ipv6(6, 0, 0), true, QUIL_ERROR_BADDATA, 0, 0},
      {"v5", std::vector<uint8_t>(28, 0x50), true, QUIL_ERROR_BADDATA, 0, 0},
      {"datagram reply", {0, 0, 0xFF, 0xFF, 0, 1, 0, 1}, false, QUIL_OK, 0, 0},
      {"datagram short", {0, 0, 0xFF}, false, QUIL_ERROR_BADDATA, 0, 0},
  };
  for (const IcmpCase& row : kCases) {
    SCOPED_TRACE(row.name);
    // Starts at -1 because 0 is a valid type and code; a reply that was never stored would
    // otherwise pass as an echo reply.
    int32_t type = -1;
    int32_t code = -1;
    EXPECT_EQ(interpretIcmpReply(row.packet.data(), static_cast<int32_t>(row.packet.size()),
                                 row.hasIpHeader, &type, &code),
              row.status);
    if (row.status == QUIL_OK) {
      EXPECT_EQ(type, row.type);
      EXPECT_EQ(code, row.code);
    }
  }
}

}  // namespace
}  // namespace qv

// Connection diagnosis: after a failed connect, an ICMP echo tells the caller whether the host is
// up at all. Only the text changes, never the status.
#include <cstdio>
#include <cstring>

#include "core/services/services.h"
#include "streams/net_internal.h"

namespace qv {

namespace {

constexpr int32_t kDiagnosePort = 514;
constexpr int32_t kMaxAddresses = 16;
constexpr int32_t kPingTimeoutMs = 10000;
constexpr int32_t kMaxReplySize = 512;
constexpr int32_t kMaxReplies = 8;
constexpr int32_t kIcmpEchoRequest = 8;
constexpr int32_t kIcmpEchoReply = 0;

// Type 8, code 0, checksum 0xF7FF, identifier 0, sequence 0.
constexpr uint8_t kPingPacket[8] = {0x08, 0x00, 0xF7, 0xFF, 0x00, 0x00, 0x00, 0x00};

// The first reply that isn't our own request echoed back on loopback: 0 with type and code.
[[nodiscard]] int32_t pingHost(const platform::AddressList* address, int32_t* icmpType,
                               int32_t* icmpCode) noexcept {
  bool hasIpHeader = true;
  const SocketHandle icmpSocket = platform::icmpOpen(&hasIpHeader);
  if (icmpSocket == SOCKET_INVALID) return QUIL_ERROR_NOTAVAIL;
  int32_t status = QUIL_ERROR_WRITE;
  if (platform::icmpSendTo(icmpSocket, kPingPacket, 8, address) == 0) {
    status = QUIL_ERROR_TIMEOUT;
    const int64_t deadline = platform::monotonicMilliseconds() + kPingTimeoutMs;
    for (int32_t reply = 0; reply < kMaxReplies; reply++) {
      const int64_t left = deadline - platform::monotonicMilliseconds();
      int32_t ready = 0;
      if (left <= 0 || platform::socketPoll(icmpSocket, platform::POLL_READABLE,
                                            static_cast<int32_t>(left), &ready) != 0 ||
          ready == 0) {
        status = QUIL_ERROR_TIMEOUT;
        break;
      }
      uint8_t packet[kMaxReplySize + 1];
      int32_t received = 0;
      if (platform::icmpRecv(icmpSocket, packet, kMaxReplySize + 1, &received) != 0) {
        status = QUIL_ERROR_READ;
        break;
      }
      status = interpretIcmpReply(packet, received, hasIpHeader, icmpType, icmpCode);
      if (statusError(status) || *icmpType != kIcmpEchoRequest) break;
    }
  }
  (void)platform::socketClose(icmpSocket);
  return status;
}

}  // namespace

int32_t interpretIcmpReply(const uint8_t* packet, int32_t packetLength, bool hasIpHeader,
                           int32_t* icmpType, int32_t* icmpCode) noexcept {
  *icmpType = *icmpCode = 0;
  if (packet == nullptr || packetLength < (hasIpHeader ? 28 : 8) || packetLength > kMaxReplySize) {
    return QUIL_ERROR_BADDATA;
  }
  int32_t offset = 0;
  if (hasIpHeader) {
    const int32_t version = packet[0] >> 4;
    if (version == 4) {
      //   version(4) IHL(4) ... protocol(8) at offset 9; ICMP follows the header.
      const int32_t headerLength = (packet[0] & 0x0F) * 4;
      if (headerLength < 20 || headerLength + 8 > packetLength || packet[9] != 1) {
        return QUIL_ERROR_BADDATA;
      }
      offset = headerLength;
    } else if (version == 6) {
      //   fixed 40-byte header, next header at offset 6 (58 is ICMPv6; 1 as the raw reader sees it)
      if (packetLength < 48 || packet[6] != 1) return QUIL_ERROR_BADDATA;
      offset = 40;
    } else {
      return QUIL_ERROR_BADDATA;
    }
  }
  *icmpType = packet[offset];
  *icmpCode = packet[offset + 1];
  return QUIL_OK;
}

int32_t diagnoseConnectionProblem(NetStreamInfo* netStream, const char* host, int32_t hostLength,
                                  int32_t status) noexcept {
  if (host == nullptr || hostLength < 1 || hostLength > MAX_HOST_SIZE) return status;
  NetStreamInfo scratch;
  initNetStreamInfo(&scratch);
  platform::AddressList* list = nullptr;
  if (statusError(getAddressInfo(&scratch, &list, host, hostLength, kDiagnosePort, false, true))) {
    return status;
  }
  const platform::AddressList* target = nullptr;
  int32_t count = 0;
  for (const platform::AddressList* entry = list; entry != nullptr && count < kMaxAddresses;
       entry = platform::addressNext(entry), count++) {
    if (platform::addressFamily(entry) == 4) {
      target = entry;
      break;
    }
  }
  int32_t icmpType = 0;
  int32_t icmpCode = 0;
  const int32_t pingStatus = target != nullptr ? pingHost(target, &icmpType, &icmpCode)
                                               : QUIL_ERROR_NOTFOUND;
  freeAddressInfo(list);
  if (statusError(pingStatus)) return status;
  if (icmpType == kIcmpEchoReply) {
    (void)retExtErrAltFn(status, &netStream->errorInfo,
                         ", however an ICMP ping to the host succeeded, indicating that the host "
                         "is up");
  } else {
    (void)retExtErrAltFn(status, &netStream->errorInfo,
                         ", and an ICMP ping to the host returned ICMP packet type %d, code %d",
                         icmpType, icmpCode);
  }
  return status;
}

int32_t checkFirewallError(NetStreamInfo* /*netStream*/) noexcept {
  // The firewall-driver lookup has no meaning here: the time-out text stays as it is.
  return QUIL_ERROR_TIMEOUT;
}

}  // namespace qv

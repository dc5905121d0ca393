// Name resolution for the TCP transport: names and ports to socket addresses, and a client's
// address back to text, with the resolver's own wording for its failures.
#include <cstdio>
#include <cstring>

#include "core/services/services.h"
#include "streams/net_internal.h"

namespace qv {

namespace {

// Turns a host name and port into an address list for opening sockets, and a peer's socket address
// back into text. openResolvedSocket runs the whole outward path: getAddressInfo resolves, the
// given open function tries the list, and freeAddressInfo releases it. Resolver failures leave
// their text in the stream's errorInfo, while getNameInfo falls back to a placeholder address.
constexpr char kUnknownAddress[] = "<Unknown>";
constexpr int32_t kUnknownAddressLength = 9;
constexpr int32_t kMaxNameLength = 254;

}  // namespace

int32_t getAddressInfo(NetStreamInfo* netStream, platform::AddressList** addrInfoPtr,
                       const char* name, int32_t nameLength, int32_t port, bool isServer,
                       bool isDgram) noexcept {
  *addrInfoPtr = nullptr;
  if (port < MIN_PORT_NUMBER || port > MAX_TRANSPORT_PORT) return QUIL_ERROR_INTERNAL;
  // Only a null pointer together with length 0 counts as "no name". A null name with length 5 is a
  // caller's error and is refused below.
  const bool noName = name == nullptr && nameLength == 0;
  // A server may leave out the name, which reaches the resolver as a null host; a client must name
  // its peer.
  if (noName ? !isServer : (name == nullptr || nameLength < 1 || nameLength > kMaxNameLength)) {
    return QUIL_ERROR_INTERNAL;
  }
  // Names arrive with a length and no terminator, but the resolver takes C strings: 254 characters
  // plus the NUL.
  char nameBuffer[kMaxNameLength + 1];
  char portBuffer[16];
  if (!noName) {
    memcpy(nameBuffer, name, static_cast<size_t>(nameLength));
    nameBuffer[nameLength] = '\0';
  }
  snprintf(portBuffer, sizeof(portBuffer), "%d", port);

  // Service discovery names (SRV records) aren't provided here.
  if (!isServer && !noName &&
      (name[0] == '_' || (nameLength == 12 && strFindStr(name, nameLength, "[Autodetect]", 12) == 0))) {
    retExt(QUIL_ERROR_NOTAVAIL, &netStream->errorInfo, "DNS SRV services not available");
  }

  char errorText[1024];
  const int32_t status = platform::addressResolve(addrInfoPtr, noName ? nullptr : nameBuffer,
                                                  portBuffer, isServer, isDgram, errorText,
                                                  static_cast<int32_t>(sizeof(errorText)));
  if (status != 0) {
    *addrInfoPtr = nullptr;
    // The text is measured with strlen, so addressResolve has to terminate it on failure, even
    // when it has nothing to say.
    const int32_t textLength = static_cast<int32_t>(strlen(errorText));
    if (textLength > 0) {
      setErrorString(&netStream->errorInfo, errorText, textLength);
    } else {
      setErrorString(&netStream->errorInfo, "<<<Unknown>>>", 13);
    }
    // A resolver failure is recorded on the stream as well as returned; the argument errors above
    // are only returned.
    netStream->persistentStatus = QUIL_ERROR_OPEN;
    return QUIL_ERROR_OPEN;
  }
  return QUIL_OK;
}

void freeAddressInfo(platform::AddressList* addrInfoPtr) noexcept {
  platform::addressFree(addrInfoPtr);
}

// The address list lives only for the duration of the open call, so the open function must not
// keep a pointer into it. It is freed whether or not opening succeeds.
int32_t openResolvedSocket(NetStreamInfo* netStream, const char* host, int32_t hostLength,
                           int32_t port, bool isServer, AddressOpenFunction open,
                           SocketHandle* socket) noexcept {
  *socket = SOCKET_INVALID;
  platform::AddressList* list = nullptr;
  const int32_t status = getAddressInfo(netStream, &list, host, hostLength, port, isServer,
                                        hasNetFlag(netStream, NSTREAM_FLAG_DGRAM));
  if (statusError(status)) return status;
  const int32_t openStatus = open(netStream, list, socket);
  freeAddressInfo(list);
  return openStatus;
}

int32_t getNameInfo(const void* sockAddr, int32_t sockAddrLen, char* address,
                    int32_t addressMaxLen, int32_t* addressLen, int32_t* port) noexcept {
  if (address == nullptr || addressMaxLen < kUnknownAddressLength || addressLen == nullptr ||
      port == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  // The placeholder and port 0 are written first, so the later failures leave the caller something
  // printable. The text has no terminating NUL: addressLen gives its end.
  memcpy(address, kUnknownAddress, kUnknownAddressLength);
  *addressLen = kUnknownAddressLength;
  *port = 0;
  if (sockAddr == nullptr || sockAddrLen < 8 || sockAddrLen > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_BADDATA;
  }
  char host[64];
  char service[16];
  if (platform::addressToText(sockAddr, sockAddrLen, host, static_cast<int32_t>(sizeof(host)),
                              service, static_cast<int32_t>(sizeof(service))) != 0) {
    return QUIL_ERROR_BADDATA;
  }
  const int32_t hostLength = static_cast<int32_t>(strlen(host));
  const int32_t serviceLength = static_cast<int32_t>(strlen(service));
  // An address too long for the caller's buffer is not cut short: the placeholder stays.
  if (hostLength < 1 || hostLength > addressMaxLen) return QUIL_ERROR_BADDATA;
  memcpy(address, host, static_cast<size_t>(hostLength));
  *addressLen = hostLength;
  int32_t portValue = 0;
  // A port that can't be parsed is no failure: the address is still returned, with port 0.
  if (serviceLength >= 1 && serviceLength <= 8 &&
      statusOK(strGetNumeric(service, serviceLength, &portValue, 1, 65536))) {
    *port = portValue;
  }
  return QUIL_OK;
}

}  // namespace qv

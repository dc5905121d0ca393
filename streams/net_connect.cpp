// Opening and closing network streams: argument rules, time-outs, the option, the proxy, the
// record with its storage, and the connection itself.
#include <cstdlib>
#include <cstring>

#include "core/kernel/kernel.h"
#include "core/services/services.h"
#include "core/sync/sync.h"
#include "streams/http.h"
#include "streams/net_internal.h"
#include "streams/stream_internal.h"

namespace qv {

namespace {

// Client and server opens share one path: the arguments are checked, a record is filled on the
// stack, the name and proxy are parsed into a ConnectState, and then the record is copied into a
// single heap block that also holds the HTTP buffers, host and path. That block is attached to the
// stream before the transport connects, because the proxy handshake runs on the stream itself. A
// null host in either UrlInfo steers the later steps, so a failed parse resets it. Closing
// reverses this: transport first, then the block, then the stream.
constexpr int32_t kHttpStorageSize = 2 * (NET_HTTP_BUFFER_SIZE + 2 * SAFEBUFFER_GUARD_SIZE);
// Counts characters without a terminator; ConnectState::proxy has one byte more.
constexpr int32_t kMaxProxyLength = 255;
constexpr char kAutodetect[] = "[Autodetect]";

// Lives on openNetStream's stack for a single open: processConnectOptions fills it and
// completeConnect reads it. It starts out zeroed, so both hosts are null until a parse succeeds.
struct ConnectState {
  UrlInfo urlInfo;        // the parsed name or interface (host absent: none)
  UrlInfo proxyUrlInfo;   // the parsed proxy (host absent: direct)
  char proxy[kMaxProxyLength + 1];
  bool useHttpProxyForm;  // the proxy came from option 136
};

// Absent means null with length 0, present means a pointer with a length from 1 to
// MAX_INTLENGTH_SHORT. The mixed forms, a null with a length or a pointer with length 0, are
// refused.
[[nodiscard]] bool optionalText(const void* text, int32_t length) noexcept {
  return (text == nullptr && length == 0) ||
         (text != nullptr && length >= 1 && length <= MAX_INTLENGTH_SHORT);
}

// All four are required, the context included, so a virtual transport can't be set up with part of
// its callbacks.
[[nodiscard]] bool virtualSlotsSet(const NetConnectInfo* info) noexcept {
  return checkedWordSet(info->virtualRead) && checkedWordSet(info->virtualWrite) &&
         checkedWordSet(info->virtualError) && checkedWordSet(info->virtualContext);
}

[[nodiscard]] bool virtualSlotsClear(const NetConnectInfo* info) noexcept {
  const CheckedWord slots[] = {info->virtualRead, info->virtualWrite, info->virtualError,
                              info->virtualContext};
  for (const CheckedWord& slot : slots) {
    // Zero alone isn't enough: a slot whose check value doesn't match is refused even though the
    // chosen option doesn't use it.
    if (!slot.isValid() || slot.value != 0) return false;
  }
  return true;
}

[[nodiscard]] bool connectInfoOK(const NetConnectInfo* info, int32_t protocol,
                                 bool isServer) noexcept {
  if (info == nullptr || protocol < STREAM_PROTOCOL_TCP || protocol > STREAM_PROTOCOL_HTTP) {
    return false;
  }
  if (info->iUserObject < 1 || info->iUserObject >= MAX_NO_OBJECTS) return false;
  // A name without a key, or a key without a name, is refused; leaving out both is fine.
  if ((info->authName == nullptr) != (info->authKey == nullptr) ||
      !optionalText(info->authName, info->authNameLength) ||
      !optionalText(info->authKey, info->authKeyLength)) {
    return false;
  }
  // -1 is the one negative value let through; userTimeout then takes the time-out from the user
  // object.
  if (info->timeout < -1 || info->connectTimeout < -1) return false;
  // Either half of the pair counts as given, so a stray length can't slip past the option rules
  // below.
  const bool hasName = info->name != nullptr || info->nameLength != 0;
  const bool hasInterface = info->interface != nullptr || info->interfaceLength != 0;
  const bool hasSocket = info->networkSocket != SOCKET_INVALID;
  if (!optionalText(info->name, info->nameLength) ||
      !optionalText(info->interface, info->interfaceLength)) {
    return false;
  }
  // The option decides which sources may appear together. A client that connects by name needs
  // one, while a server must leave name empty and can give an interface instead.
  switch (info->option) {
    case NET_OPTION_HOSTNAME:
      if (hasSocket || !virtualSlotsClear(info)) return false;
      return isServer ? !hasName : hasName;
    case NET_OPTION_NETWORKSOCKET:
    case NET_OPTION_NETWORKSOCKET_DUMMY:
      // The dummy form is for clients, as it checks a socket instead of opening a connection.
      if (isServer && info->option != NET_OPTION_NETWORKSOCKET) return false;
      return !hasName && !hasInterface && hasSocket && virtualSlotsClear(info);
    case NET_OPTION_VIRTUAL:
      // A virtual transport still needs a name on the client side, but mustn't come with a socket.
      if (hasSocket || !virtualSlotsSet(info)) return false;
      return isServer ? !hasName : hasName;
    default:
      return false;
  }
}

// An explicit value wins, 0 included. A negative one asks the user object for the attribute, and a
// failed query or a value outside 0..NET_TIMEOUT_MAX gives NET_TIMEOUT_DEFAULT.
[[nodiscard]] int32_t userTimeout(int32_t iUserObject, int32_t requested, int32_t option) noexcept {
  if (requested >= 0) return requested;
  int32_t value = 0;
  if (statusError(krnlSendMessage(iUserObject, internalMessage(MSG_GET_ATTRIBUTE), &value,
                                  option)) ||
      value < 0 || value > NET_TIMEOUT_MAX) {
    return NET_TIMEOUT_DEFAULT;
  }
  return value;
}

// The stream becomes a network stream; the record is built locally until it is stored.
void initStream(Stream* stream, NetStreamInfo* netStream, int32_t protocol,
                const NetConnectInfo* info, bool isServer) noexcept {
  memset(stream, 0, sizeof(Stream));
  stream->type = STREAM_TYPE_NETWORK;
  // The complement of the zero flags set by the memset; the two fields have to change together.
  stream->flagsCheck = ~0;
  initNetStreamInfo(netStream);
  netStream->protocol = protocol;
  int32_t flags = isServer ? NSTREAM_FLAG_ISSERVER : 0;
  if (protocol == STREAM_PROTOCOL_UDP) flags |= NSTREAM_FLAG_DGRAM;
  setNetFlags(netStream, flags);
  // Provisional: completeConnect replaces it with the port from the parsed name when there is a
  // host.
  netStream->port = info->port;
  int32_t timeout = userTimeout(info->iUserObject, info->connectTimeout,
                                QUIL_ATTR_OPT_NET_CONNECTTIMEOUT);
  // The connect time-out has a lower bound as well as an upper one; the read time-out below is
  // capped at the top alone, so a requested 0 stays 0.
  if (timeout < NET_TIMEOUT_MIN_CONNECT) timeout = NET_TIMEOUT_MIN_CONNECT;
  netStream->timeout = timeout > NET_TIMEOUT_MAX ? NET_TIMEOUT_MAX : timeout;
  const int32_t savedTimeout = userTimeout(info->iUserObject, info->timeout,
                                           QUIL_ATTR_OPT_NET_READTIMEOUT);
  netStream->savedTimeout = savedTimeout > NET_TIMEOUT_MAX ? NET_TIMEOUT_MAX : savedTimeout;
}

[[nodiscard]] bool isLocalHost(const char* host, int32_t hostLength) noexcept {
  // Handling short names first also keeps the 4-byte comparison below inside the host text. A bare
  // "127." has length 4 and isn't local.
  if (hostLength <= 4) return hostLength == 3 && memcmp(host, "::1", 3) == 0;
  if (memcmp(host, "127.", 4) == 0) return true;
  // With equal lengths, a match at position 0 means the whole name matches. The second form is the
  // same name with the trailing dot of a fully qualified name.
  return (hostLength == 9 && strFindStr(host, hostLength, "localhost", 9) == 0) ||
         (hostLength == 10 && strFindStr(host, hostLength, "localhost.", 10) == 0);
}

[[nodiscard]] int32_t readProxyOption(int32_t iUserObject, int32_t option, char* proxy,
                                      int32_t* proxyLength) noexcept {
  MessageData msgData;
  setMessageData(&msgData, proxy, kMaxProxyLength);
  *proxyLength = 0;
  const int32_t status = krnlSendMessage(iUserObject, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                         &msgData, option);
  // A failed query, an empty value and one that is too long all become QUIL_ERROR_NOTFOUND, so the
  // caller can simply try the next option.
  if (statusError(status) || msgData.length < 1 || msgData.length > kMaxProxyLength) {
    return QUIL_ERROR_NOTFOUND;
  }
  *proxyLength = msgData.length;
  return QUIL_OK;
}

// Picks the proxy for a non-local client host; state->proxyUrlInfo.host stays NULL for none.
[[nodiscard]] int32_t selectProxy(ConnectState* state, NetStreamInfo* netStream,
                                  const NetConnectInfo* info, ErrorInfo* errorInfo) noexcept {
  const UrlInfo& url = state->urlInfo;
  // Loopback hosts connect directly, whatever proxy is configured.
  if (isLocalHost(url.host, url.hostLength)) return QUIL_OK;
  int32_t proxyLength = 0;
  bool httpForm = false;
  int32_t status = QUIL_ERROR_NOTFOUND;
  // HTTP streams try their own proxy option first and fall back to the general one; other
  // protocols go straight to the general one.
  if (netStream->protocol == STREAM_PROTOCOL_HTTP) {
    status = readProxyOption(info->iUserObject, QUIL_ATTR_OPT_NET_HTTPPROXY, state->proxy,
                             &proxyLength);
    httpForm = statusOK(status);
  }
  if (statusError(status)) {
    status = readProxyOption(info->iUserObject, QUIL_ATTR_OPT_NET_PROXYSERVER, state->proxy,
                             &proxyLength);
  }
  if (statusError(status)) return QUIL_OK;  // no proxy
  // The marker is 12 characters long. The same buffer serves as input and output: findProxyUrl
  // replaces the marker with the proxy it found and updates proxyLength.
  if (proxyLength == 12 && strFindStr(state->proxy, proxyLength, kAutodetect, 12) == 0) {
    status = findProxyUrl(state->proxy, kMaxProxyLength, &proxyLength, url.host, url.hostLength,
                          httpForm);
    if (status == QUIL_STATUS_SPECIAL) return QUIL_OK;  // no_proxy names the host
    if (statusError(status)) retExt(QUIL_ERROR_OPEN, errorInfo, "Couldn't auto-detect HTTP proxy");
  }
  // The length is checked again because autodetection may have changed it. A proxy URL without a
  // port gets 80.
  if (proxyLength < 1 || proxyLength > kMaxProxyLength ||
      statusError(parseURL(&state->proxyUrlInfo, state->proxy, proxyLength, 80, URL_TYPE_HTTP,
                           false))) {
    // Later steps take a non-null host as the sign that a proxy is in use, so whatever a failed
    // parse left behind is cleared.
    state->proxyUrlInfo = UrlInfo{};
    retExt(QUIL_ERROR_OPEN, errorInfo, "Invalid HTTP proxy URL");
  }
  state->useHttpProxyForm = httpForm;
  // setHttpFlags overwrites the field rather than adding to it, so the present flags are passed
  // along.
  if (httpForm) setHttpFlags(netStream, netStream->nhFlags | HTTP_FLAG_PROXY);
  return QUIL_OK;
}

[[nodiscard]] int32_t processConnectOptions(ConnectState* state, NetStreamInfo* netStream,
                                            const NetConnectInfo* info, bool isServer,
                                            ErrorInfo* errorInfo) noexcept {
  if (info->option == NET_OPTION_NETWORKSOCKET ||
      info->option == NET_OPTION_NETWORKSOCKET_DUMMY) {
    // setNetFlags adds to the flags from initStream. This one makes cleanupStream leave the
    // transport alone, so the caller's socket isn't closed with the stream.
    setNetFlags(netStream, NSTREAM_FLAG_USERSOCKET);
    netStream->netSocket = info->networkSocket;
    return QUIL_OK;
  }
  if (info->option == NET_OPTION_VIRTUAL) {
    // Shares the user-socket flag but goes on to parse the name, since the virtual transport is
    // still given a host to connect to.
    setNetFlags(netStream, NSTREAM_FLAG_USERSOCKET);
    netStream->virtualRead = info->virtualRead;
    netStream->virtualWrite = info->virtualWrite;
    netStream->virtualError = info->virtualError;
    netStream->virtualContext = info->virtualContext;
  }
  const char* name = isServer ? info->interface : info->name;
  const int32_t nameLength = isServer ? info->interfaceLength : info->nameLength;
  if (name == nullptr) return QUIL_OK;  // a server on every interface
  // A port outside the valid range becomes QUIL_UNUSED, so the parser isn't handed a bogus
  // default.
  const int32_t defaultPort = (info->port >= MIN_PORT_NUMBER && info->port <= MAX_PORT_NUMBER)
                                  ? info->port
                                  : QUIL_UNUSED;
  const int32_t status =
      parseURL(&state->urlInfo, name, nameLength, defaultPort,
               netStream->protocol == STREAM_PROTOCOL_HTTP ? URL_TYPE_HTTP : URL_TYPE_NONE, false);
  if (statusError(status)) {
    state->urlInfo = UrlInfo{};
    retExt(QUIL_ERROR_OPEN, errorInfo, "Invalid %s name/URL", isServer ? "interface" : "host");
  }
  // Servers and virtual transports don't use a proxy.
  if (!isServer && info->option == NET_OPTION_HOSTNAME) {
    return selectProxy(state, netStream, info, errorInfo);
  }
  return QUIL_OK;
}

// Frees the record (wiped) and zeroes the stream; a full close also closes the transport.
void cleanupStream(Stream* stream, NetStreamInfo* netStream, bool fullDisconnect) noexcept {
  if (fullDisconnect && !hasNetFlag(netStream, NSTREAM_FLAG_USERSOCKET)) {
    callTransportDisconnect(netStream, true);
  }
  // Worked out before the wipe, because storageSize is itself inside the record. It covers the
  // trailing buffers and host text too.
  const size_t size = sizeof(NetStreamInfo) + static_cast<size_t>(netStream->storageSize);
  memset(netStream, 0, size);
  free(netStream);
  memset(stream, 0, sizeof(Stream));
}

[[nodiscard]] int32_t openNetworkConnection(NetStreamInfo* netStream, const ConnectState* state,
                                            int32_t option) noexcept {
  // A caller's socket is already connected: the plain option accepts it as it is, the dummy option
  // runs the transport's check on it. Virtual streams carry the same flag but still have to
  // connect.
  if (hasNetFlag(netStream, NSTREAM_FLAG_USERSOCKET) && option != NET_OPTION_VIRTUAL) {
    if (option != NET_OPTION_NETWORKSOCKET_DUMMY) return QUIL_OK;
    const auto check = checkedWordGet<TransportCheckFunction>(netStream->transportCheckFunction);
    return check == nullptr ? QUIL_ERROR_INTERNAL : check(netStream);
  }
  // With a proxy the connection goes to the proxy's address, while netStream->host keeps naming
  // the real target.
  if (state->proxyUrlInfo.host != nullptr) {
    return callTransportConnect(netStream, state->proxyUrlInfo.host,
                                state->proxyUrlInfo.hostLength, state->proxyUrlInfo.port);
  }
  return callTransportConnect(netStream, netStream->host, netStream->hostLength, netStream->port);
}

[[nodiscard]] int32_t completeConnect(Stream* stream, NetStreamInfo* localStream,
                                      const ConnectState* state, const NetConnectInfo* info,
                                      ErrorInfo* errorInfo) noexcept {
  const bool isServer = hasNetFlag(localStream, NSTREAM_FLAG_ISSERVER);
  const bool isHttp = localStream->protocol == STREAM_PROTOCOL_HTTP;
  // The transport and layer functions have to be in place before transportOKFunction is looked up
  // below and before the record is copied to the heap.
  if (info->option == NET_OPTION_VIRTUAL) {
    setAccessMethodTransportVirtual(localStream);
  } else {
    setAccessMethodTCP(localStream);
  }
  if (isHttp) {
    setStreamLayerHTTP(localStream);
  } else {
    setStreamLayerDirect(localStream);
  }
  if (!isServer && state->urlInfo.host == nullptr && localStream->netSocket == SOCKET_INVALID) {
    memset(stream, 0, sizeof(Stream));
    return QUIL_ERROR_INTERNAL;
  }
  const auto transportOK = checkedWordGet<TransportOKFunction>(localStream->transportOKFunction);
  // Waits for the driver binding to finish before asking the transport whether it is usable.
  // Nothing has been allocated yet, so zeroing the stream is all the cleanup needed.
  if (krnlWaitSemaphore(SEMAPHORE_DRIVERBIND) != TRUE_WORD || transportOK == nullptr ||
      !transportOK()) {
    memset(stream, 0, sizeof(Stream));
    retExt(QUIL_ERROR_NOTINITED, errorInfo, "Networking subsystem not available");
  }

  const UrlInfo& url = state->urlInfo;
  // Host and path are stored without terminators: "example.com" with "/a" takes 11 + 2 = 13 bytes,
  // plus kHttpStorageSize for HTTP.
  const int32_t storageSize = (isHttp ? kHttpStorageSize : 0) + url.hostLength + url.locationLength;
  if (storageSize > MAX_INTLENGTH_SHORT) {
    memset(stream, 0, sizeof(Stream));
    return QUIL_ERROR_INTERNAL;
  }
  // Record and storage share one block, so a single free releases both, and pointers into the
  // storage are valid just as long as the record.
  auto* netStream = static_cast<NetStreamInfo*>(
      calloc(1, sizeof(NetStreamInfo) + static_cast<size_t>(storageSize)));
  if (netStream == nullptr) {
    memset(stream, 0, sizeof(Stream));
    return QUIL_ERROR_MEMORY;
  }
  memcpy(netStream, localStream, sizeof(NetStreamInfo));
  // Must follow the memcpy, which would overwrite it with the local record's value.
  netStream->storageSize = storageSize;
  uint8_t* storage = reinterpret_cast<uint8_t*>(netStream) + sizeof(NetStreamInfo);
  if (isHttp) {
    // Each region is a guard, the buffer and another guard. If a guard were 8 bytes and a buffer
    // 100, a region would take 116, with the read buffer at offset 8 and the write buffer at 116 +
    // 8 = 124.
    constexpr int32_t kRegion = NET_HTTP_BUFFER_SIZE + 2 * SAFEBUFFER_GUARD_SIZE;
    safeBufferInit(storage + SAFEBUFFER_GUARD_SIZE, NET_HTTP_BUFFER_SIZE);
    safeBufferInit(storage + kRegion + SAFEBUFFER_GUARD_SIZE, NET_HTTP_BUFFER_SIZE);
    stream->buffer = storage + SAFEBUFFER_GUARD_SIZE;
    stream->bufSize = NET_HTTP_BUFFER_SIZE;
    netStream->writeBuffer = storage + kRegion + SAFEBUFFER_GUARD_SIZE;
    netStream->writeBufSize = NET_HTTP_BUFFER_SIZE;
    storage += kHttpStorageSize;
  }
  // Copied because the record outlives both ConnectState and the caller's text.
  if (url.host != nullptr) {
    memcpy(storage, url.host, static_cast<size_t>(url.hostLength));
    netStream->host = reinterpret_cast<const char*>(storage);
    netStream->hostLength = url.hostLength;
    storage += url.hostLength;
    if (url.location != nullptr) {
      memcpy(storage, url.location, static_cast<size_t>(url.locationLength));
      netStream->path = reinterpret_cast<const char*>(storage);
      netStream->pathLength = url.locationLength;
    }
    netStream->port = url.port;
  }
  // Checked before the stream refers to the record; no connection is open yet, so a plain free is
  // enough.
  if (!sanityCheckNetStreamInfo(netStream)) {
    memset(stream, 0, sizeof(Stream));
    free(netStream);
    return QUIL_ERROR_INTERNAL;
  }
  stream->netStream = netStream;
  // The stored complement has to match the pointer, so both are set together.
  stream->netStreamCheck = ~reinterpret_cast<uintptr_t>(netStream);

  int32_t status = openNetworkConnection(netStream, state, info->option);
  // The connection to the proxy must be open first; the handshake then works through the stream,
  // which is why the record was attached above.
  if (statusOK(status) && state->proxyUrlInfo.host != nullptr) {
    status = httpProxyConnect(stream, errorInfo);
  }
  if (statusError(status)) {
    // Copied out first, since cleanupStream wipes the record that holds the error details.
    copyErrorInfo(errorInfo, &netStream->errorInfo);
    cleanupStream(stream, netStream, false);
    return status;
  }
  return QUIL_OK;
}

[[nodiscard]] int32_t openNetStream(Stream* stream, int32_t protocol, const NetConnectInfo* info,
                                    ErrorInfo* errorInfo, bool isServer) noexcept {
  if (!isValidPointer(stream) || !isValidPointer(errorInfo) ||
      !connectInfoOK(info, protocol, isServer)) {
    return QUIL_ERROR_INTERNAL;
  }
  clearErrorString(errorInfo);
  NetStreamInfo localStream;
  initStream(stream, &localStream, protocol, info, isServer);
  ConnectState state{};
  int32_t status = processConnectOptions(&state, &localStream, info, isServer, errorInfo);
  if (statusError(status)) {
    // The record is still a local here, so there is no heap block to release.
    memset(stream, 0, sizeof(Stream));
    return status;
  }
  // completeConnect clears the stream on its own failures, so the error is passed on without
  // further cleanup.
  status = completeConnect(stream, &localStream, &state, info, errorInfo);
  if (statusError(status)) return status;
  return sanityCheckNetStreamInfo(stream->netStream) ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

}  // namespace

// After a failure the stream has no record to query, so the details reach the caller through
// errorInfo.
int32_t sNetConnect(Stream* stream, int32_t protocol, const NetConnectInfo* connectInfo,
                    ErrorInfo* errorInfo) noexcept {
  return openNetStream(stream, protocol, connectInfo, errorInfo, false);
}

// Takes the address to listen on from the interface fields; without one the server listens on
// every interface.
int32_t sNetListen(Stream* stream, int32_t protocol, const NetConnectInfo* connectInfo,
                   ErrorInfo* errorInfo) noexcept {
  return openNetStream(stream, protocol, connectInfo, errorInfo, true);
}

// Pending writes aren't flushed here, so they have to be sent beforehand. The stream itself
// belongs to the caller and is zeroed, not freed.
int32_t sNetDisconnect(Stream* stream) noexcept {
  if (!isValidPointer(stream)) return QUIL_ERROR_INTERNAL;
  NetStreamInfo* netStream = getNetStream(stream);
  if (netStream == nullptr) return latchStatus(stream, QUIL_ERROR_INTERNAL);
  cleanupStream(stream, netStream, true);
  return QUIL_OK;
}

// For errors on an open stream. Without a valid record errorInfo is left untouched, so the caller
// should initialise it.
void sNetGetErrorInfo(Stream* stream, ErrorInfo* errorInfo) noexcept {
  if (!isValidPointer(errorInfo)) return;
  const NetStreamInfo* netStream = getNetStream(stream);
  if (netStream == nullptr) return;
  copyErrorInfo(errorInfo, &netStream->errorInfo);
}

}  // namespace qv

// The two records of a connection: the caller's request and the network record, with the
// record's consistency check and the checked calls through its transport slots.
#include <cstring>

#include "core/services/services.h"
#include "streams/net_internal.h"

namespace qv {

namespace {

// Prepares and validates the two connection records, and calls the transport through the function
// slots that the network record holds. A fresh network record does not pass its check: the
// stream-layer and transport setters must fill all eight function slots first. Stream functions
// then reach the record through getNetStream, which repeats the whole check on every use, so a
// damaged record is refused before it is acted on. The callTransport functions check only the slot
// they are about to use and rely on their caller for the rest.
[[nodiscard]] bool optionalText(const char* text, int32_t length, int32_t min, int32_t max) noexcept {
  return (text == nullptr && length == 0) || (text != nullptr && length >= min && length <= max);
}

// Only a server may wait without limit; a client's timeout must lie in 0..NET_TIMEOUT_MAX.
[[nodiscard]] bool timeoutOK(int32_t timeout, bool isServer) noexcept {
  return (timeout >= 0 && timeout <= NET_TIMEOUT_MAX) ||
         (isServer && timeout == NET_TIMEOUT_INFINITE);
}

}  // namespace

void initNetConnectInfo(NetConnectInfo* connectInfo, int32_t iUserObject, int32_t timeout,
                        int32_t connectTimeout, int32_t option) noexcept {
  // Clearing comes first because the fields set below need a non-zero "none": on POSIX, for
  // example, 0 is a valid socket descriptor.
  memset(connectInfo, 0, sizeof(NetConnectInfo));
  connectInfo->networkSocket = SOCKET_INVALID;
  connectInfo->virtualRead = connectInfo->virtualWrite = CHECKED_NULL;
  connectInfo->virtualError = connectInfo->virtualContext = CHECKED_NULL;
  connectInfo->iUserObject = iUserObject;
  connectInfo->timeout = timeout;
  connectInfo->connectTimeout = connectTimeout;
  connectInfo->option = option;
}

void setNetConnectVirtual(NetConnectInfo* connectInfo, VirtualReadFunction readFunction,
                          VirtualWriteFunction writeFunction, VirtualErrorFunction errorFunction,
                          void* context) noexcept {
  // sanityCheckNetStreamInfo accepts these four in a network record only when all are set or all
  // are null, so a context is needed even if the callbacks ignore it.
  connectInfo->virtualRead = makeCheckedWord(readFunction);
  connectInfo->virtualWrite = makeCheckedWord(writeFunction);
  connectInfo->virtualError = makeCheckedWord(errorFunction);
  connectInfo->virtualContext = makeCheckedWord(context);
}

void initNetStreamInfo(NetStreamInfo* netStream) noexcept {
  memset(netStream, 0, sizeof(NetStreamInfo));
  // The complement of the zeroed flags. Whoever changes a flag word must change its complement
  // too, or the next check refuses the record.
  netStream->nFlagsCheck = ~0;
  netStream->nhFlagsCheck = ~0;
  netStream->netSocket = SOCKET_INVALID;
  netStream->listenSocket = SOCKET_INVALID;
  CheckedWord* slots[] = {&netStream->readFunction,          &netStream->writeFunction,
                         &netStream->transportConnectFunction,
                         &netStream->transportDisconnectFunction,
                         &netStream->transportReadFunction, &netStream->transportWriteFunction,
                         &netStream->transportOKFunction,   &netStream->transportCheckFunction,
                         &netStream->virtualRead,           &netStream->virtualWrite,
                         &netStream->virtualError,          &netStream->virtualContext};
  // Stored through pointers so that the record's own slots are written, not copies of them.
  for (CheckedWord* slot : slots) *slot = CHECKED_NULL;
}

bool sanityCheckNetStreamInfo(const NetStreamInfo* netStream) noexcept {
  if (netStream == nullptr) return false;
  if (netStream->protocol < STREAM_PROTOCOL_TCP || netStream->protocol > STREAM_PROTOCOL_HTTP) {
    return false;
  }
  // A word XORed with its complement gives all ones: flags 0x5 with check ~0x5 yields ~0. If only
  // one of the two is overwritten, some bit comes out 0 and the record is refused.
  if ((netStream->nFlags ^ netStream->nFlagsCheck) != ~0 || netStream->nFlags < 0 ||
      netStream->nFlags > NSTREAM_FLAG_MAX) {
    return false;
  }
  if ((netStream->nhFlags ^ netStream->nhFlagsCheck) != ~0 || netStream->nhFlags < 0 ||
      netStream->nhFlags > HTTP_FLAG_MAX) {
    return false;
  }
  // Read only after nFlags has been verified, since this flag loosens the timeout rule.
  const bool isServer = hasNetFlag(netStream, NSTREAM_FLAG_ISSERVER);
  // The infinite timeout is accepted for timeout alone; savedTimeout must be finite even on a
  // server.
  if (!timeoutOK(netStream->timeout, isServer) ||
      netStream->savedTimeout < 0 || netStream->savedTimeout > NET_TIMEOUT_MAX) {
    return false;
  }
  if (netStream->peerServerType < 0 || netStream->peerServerType > 3) return false;
  // An absent text is a null pointer with length 0. A pointer with length 0, or a length without a
  // pointer, is refused.
  if (!optionalText(netStream->host, netStream->hostLength, 1, MAX_HOST_SIZE) ||
      !optionalText(netStream->path, netStream->pathLength, MIN_LOCATION_SIZE,
                    MAX_LOCATION_SIZE)) {
    return false;
  }
  // Port 0 passes as not set. With a socket supplied by the user the port isn't examined at all.
  if (!hasNetFlag(netStream, NSTREAM_FLAG_USERSOCKET) && netStream->port != 0 &&
      (netStream->port < MIN_PORT_NUMBER || netStream->port > MAX_PORT_NUMBER)) {
    return false;
  }
  if (netStream->clientAddressLength < 0 || netStream->clientAddressLength > CLIENT_ADDRESS_SIZE) {
    return false;
  }
  // Without a buffer both counters must be 0. With one, 0 <= writeBufEnd <= writeBufSize must
  // hold, so a full buffer is valid, and the guard check runs last because it needs a plausible
  // size.
  if (netStream->writeBuffer == nullptr) {
    if (netStream->writeBufSize != 0 || netStream->writeBufEnd != 0) return false;
  } else if (netStream->writeBufSize < 1 || netStream->writeBufSize > MAX_BUFFER_SIZE ||
             netStream->writeBufEnd < 0 || netStream->writeBufEnd > netStream->writeBufSize ||
             safeBufferCheck(netStream->writeBuffer, netStream->writeBufSize) != TRUE_WORD) {
    return false;
  }
  const CheckedWord slots[] = {netStream->readFunction,
                              netStream->writeFunction,
                              netStream->transportConnectFunction,
                              netStream->transportDisconnectFunction,
                              netStream->transportReadFunction,
                              netStream->transportWriteFunction,
                              netStream->transportOKFunction,
                              netStream->transportCheckFunction};
  // None of these slots is optional: a transport with nothing to do for an operation still has to
  // install a function for it.
  for (const CheckedWord& slot : slots) {
    if (!checkedWordSet(slot)) return false;
  }
  const CheckedWord virtualSlots[] = {netStream->virtualRead, netStream->virtualWrite,
                                     netStream->virtualError, netStream->virtualContext};
  // The context stands for the whole group: if it is set, a null virtualError is refused, and if
  // it is null, a leftover virtualRead is refused.
  const bool virtualSet = checkedWordSet(netStream->virtualContext);
  for (const CheckedWord& slot : virtualSlots) {
    if (!slot.isValid() || (slot.value != 0) != virtualSet) return false;
  }
  return netStream->storageSize >= 0 && netStream->storageSize <= MAX_INTLENGTH_SHORT;
}

NetStreamInfo* getNetStream(const Stream* stream) noexcept {
  // The pointer is compared with its stored complement before anything is read through it, so an
  // overwritten pointer yields null instead of being followed.
  if (stream == nullptr || stream->type != STREAM_TYPE_NETWORK || stream->netStream == nullptr ||
      (reinterpret_cast<uintptr_t>(stream->netStream) ^ stream->netStreamCheck) != ~uintptr_t{0}) {
    return nullptr;
  }
  return sanityCheckNetStreamInfo(stream->netStream) ? stream->netStream : nullptr;
}

int32_t callTransportConnect(NetStreamInfo* netStream, const char* host, int32_t hostLength,
                             int32_t port) noexcept {
  const auto function =
      checkedWordGet<TransportConnectFunction>(netStream->transportConnectFunction);
  return function == nullptr ? QUIL_ERROR_INTERNAL : function(netStream, host, hostLength, port);
}

void callTransportDisconnect(NetStreamInfo* netStream, bool fullDisconnect) noexcept {
  // There is no status to return here, so an unusable slot just means that no disconnect is made.
  const auto function =
      checkedWordGet<TransportDisconnectFunction>(netStream->transportDisconnectFunction);
  if (function != nullptr) function(netStream, fullDisconnect);
}

int32_t callTransportRead(NetStreamInfo* netStream, uint8_t* buffer, int32_t length,
                          int32_t* bytesRead, int32_t flags) noexcept {
  *bytesRead = 0;
  // The count is already 0 at this point, so a refused slot never leaves the caller with a stale
  // byte count.
  const auto function = checkedWordGet<TransportReadFunction>(netStream->transportReadFunction);
  return function == nullptr ? QUIL_ERROR_INTERNAL
                             : function(netStream, buffer, length, bytesRead, flags);
}

int32_t callTransportWrite(NetStreamInfo* netStream, const uint8_t* data, int32_t length,
                           int32_t* bytesWritten, int32_t flags) noexcept {
  *bytesWritten = 0;
  const auto function = checkedWordGet<TransportWriteFunction>(netStream->transportWriteFunction);
  return function == nullptr ? QUIL_ERROR_INTERNAL
                             : function(netStream, data, length, bytesWritten, flags);
}

}  // namespace qv

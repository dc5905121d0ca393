// The network branches of the generic operations: sread and swrite through the stream layer with
// the short-transfer rules, and the network control codes.
#include <cstring>

#include "core/services/services.h"
#include "streams/net_internal.h"
#include "streams/stream_internal.h"

namespace qv {

namespace {

// The connection's latched error also becomes the stream's.
void copyPersistentStatus(Stream* stream, const NetStreamInfo* netStream) noexcept {
  // The returned status is dropped because the callers report the transfer's own error; latching
  // matters for the next checkStreamEntry.
  if (netStream->persistentStatus < 0) (void)latchStatus(stream, netStream->persistentStatus);
}

// One of the three conditions is enough. A datagram can be shorter than the caller's buffer, so a
// short count there doesn't mean that time ran out.
[[nodiscard]] bool shortTransferAllowed(const Stream* stream, const NetStreamInfo* netStream,
                                        int32_t flag) noexcept {
  return hasFlag(stream, flag) || hasNetFlag(netStream, NSTREAM_FLAG_DGRAM) ||
         hasNetFlag(netStream, NSTREAM_FLAG_HTTPLAYER);
}

[[nodiscard]] int32_t putInt(void* data, int32_t dataMaxLength, int32_t value) noexcept {
  // The size must match exactly: a larger buffer is refused as well as a smaller one.
  if (dataMaxLength != static_cast<int32_t>(sizeof(int32_t))) return QUIL_ERROR_INTERNAL;
  // memcpy is used because the caller's buffer need not be aligned for an int32_t.
  memcpy(data, &value, sizeof(value));
  return QUIL_OK;
}

// STREAM_IOCTL_HTTPREQTYPE: the method bits of each request type.
[[nodiscard]] int32_t httpRequestFlags(int32_t requestType) noexcept {
  switch (requestType) {
    case 1: return HTTP_FLAG_GET;
    case 2: return HTTP_FLAG_POST;
    case 3: return HTTP_FLAG_POST | HTTP_FLAG_GET_QUERY;
    case 4: return HTTP_FLAG_GET | HTTP_FLAG_POST;
    case 5: return HTTP_FLAG_GET | HTTP_FLAG_UPGRADE;
    // The -1 marks an unknown request type; netStreamIoctlSet tests for a negative value before
    // using the bits.
    default: return -1;
  }
}

}  // namespace

bool sanityCheckNetStream(const Stream* stream) noexcept {
  // netStreamConsistent calls this last, after it has matched the netStream pointer against
  // netStreamCheck.
  return sanityCheckNetStreamInfo(stream->netStream);
}

int32_t netStreamRead(Stream* stream, uint8_t* buffer, int32_t length) noexcept {
  NetStreamInfo* netStream = stream->netStream;
  const auto readFunction = checkedWordGet<StreamReadFunction>(netStream->readFunction);
  // The stored function pointer goes through checkedWordGet, and a null result stops here before
  // it can be called.
  if (readFunction == nullptr) return latchStatus(stream, QUIL_ERROR_INTERNAL);
  int32_t bytesRead = 0;
  const int32_t status = readFunction(stream, buffer, length, &bytesRead);
  if (statusError(status)) {
    // Only an error the connection holds as persistent is latched in the stream. Any other failure
    // is returned for this call alone, so the caller can try again.
    copyPersistentStatus(stream, netStream);
    if (status == QUIL_ERROR_COMPLETE) {
      // The peer closed the connection: later reads see the closed flag and the read error.
      setNetFlags(netStream, NSTREAM_FLAG_CONNCLOSED);
      // The caller gets QUIL_ERROR_READ in place of QUIL_ERROR_COMPLETE, and
      // STREAM_IOCTL_CONNSTATE answers FALSE_WORD from now on.
      return QUIL_ERROR_READ;
    }
    return status;
  }
  // Asking for 100 bytes and getting 40 counts as a timeout unless short reads are allowed; with
  // PARTIALREAD the caller gets 40.
  if (bytesRead < length && !shortTransferAllowed(stream, netStream, STREAM_FLAG_PARTIALREAD)) {
    retExt(QUIL_ERROR_TIMEOUT, &netStream->errorInfo, "Read timed out with %d of %d bytes read",
           bytesRead, length);
  }
  // A full read returns its count too, unlike a file or memory read, which gives QUIL_OK unless a
  // flag asks for the count.
  return bytesRead;
}

int32_t netStreamWrite(Stream* stream, const uint8_t* buffer, int32_t length) noexcept {
  NetStreamInfo* netStream = stream->netStream;
  const auto writeFunction = checkedWordGet<StreamWriteFunction>(netStream->writeFunction);
  if (writeFunction == nullptr) return latchStatus(stream, QUIL_ERROR_INTERNAL);
  int32_t bytesWritten = 0;
  const int32_t status = writeFunction(stream, buffer, length, &bytesWritten);
  if (statusError(status)) {
    copyPersistentStatus(stream, netStream);
    return status;
  }
  // The rule is stricter than for reads: only PARTIALWRITE excuses a short write, and datagram or
  // HTTP streams get no exception.
  if (bytesWritten < length && !hasFlag(stream, STREAM_FLAG_PARTIALWRITE)) {
    retExt(QUIL_ERROR_TIMEOUT, &netStream->errorInfo,
           "Write timed out with %d of %d bytes written", bytesWritten, length);
  }
  return bytesWritten;
}

// Accepted codes return from inside the switch. A break means refusal and leads to the shared
// latch at the end, so one bad value puts the whole stream in error.
int32_t netStreamIoctlSet(Stream* stream, int32_t code, int32_t value) noexcept {
  NetStreamInfo* netStream = stream->netStream;
  const bool isHttp = hasNetFlag(netStream, NSTREAM_FLAG_HTTPLAYER);
  switch (code) {
    case STREAM_IOCTL_PARTIALWRITE:
      if (value == TRUE_WORD) {
        setStreamFlags(stream, STREAM_FLAG_PARTIALWRITE);
      } else if (value == FALSE_WORD) {
        clearStreamFlags(stream, STREAM_FLAG_PARTIALWRITE);
      } else {
        break;
      }
      return QUIL_OK;
    case STREAM_IOCTL_READTIMEOUT:
    // Both codes share one field, so setting the write timeout also changes the read timeout, and
    // the last value set applies to both.
    case STREAM_IOCTL_WRITETIMEOUT:
      if (value > NET_TIMEOUT_MAX) break;
      netStream->timeout = value;
      return QUIL_OK;
    case STREAM_IOCTL_USEREADTIMEOUT:
      // With a timeout of 0 the switch to savedTimeout is refused, and savedTimeout must itself be
      // within 0 to NET_TIMEOUT_MAX before it is taken over.
      if (value != TRUE_WORD || netStream->timeout == 0 || netStream->savedTimeout < 0 ||
          netStream->savedTimeout > NET_TIMEOUT_MAX) {
        break;
      }
      netStream->timeout = netStream->savedTimeout;
      return QUIL_OK;
    case STREAM_IOCTL_LASTMESSAGE:
      if (!isHttp || value != TRUE_WORD) break;
      setNetFlags(netStream, NSTREAM_FLAG_LASTMSG);
      return QUIL_OK;
    case STREAM_IOCTL_HTTPREQTYPE: {
      const int32_t requestFlags = httpRequestFlags(value);
      if (!isHttp || requestFlags < 0) break;
      // The old method bits are cleared first. Otherwise going from type 3 to type 1 would leave
      // POST and GET_QUERY set beside GET.
      setHttpFlags(netStream, (netStream->nhFlags &
                               ~(HTTP_FLAG_GET | HTTP_FLAG_POST | HTTP_FLAG_GET_QUERY)) |
                                  requestFlags);
      return QUIL_OK;
    }
    case STREAM_IOCTL_CLOSESENDCHANNEL:
      // The send side can't be closed through this code when NSTREAM_FLAG_USERSOCKET is set.
      if (value != TRUE_WORD || hasNetFlag(netStream, NSTREAM_FLAG_USERSOCKET)) break;
      callTransportDisconnect(netStream, false);
      return QUIL_OK;
    default:
      break;
  }
  return latchStatus(stream, QUIL_ERROR_INTERNAL);
}

int32_t netStreamIoctlSetString(Stream* stream, int32_t code, void* data,
                                int32_t dataLength) noexcept {
  // The size must equal that of ErrorInfo before data is cast to that type below.
  if (code != STREAM_IOCTL_ERRORINFO || dataLength != static_cast<int32_t>(sizeof(ErrorInfo))) {
    return latchStatus(stream, QUIL_ERROR_INTERNAL);
  }
  copyErrorInfo(&stream->netStream->errorInfo, static_cast<const ErrorInfo*>(data));
  return QUIL_OK;
}

int32_t netStreamIoctlGet(Stream* stream, int32_t code, void* data,
                          int32_t dataMaxLength) noexcept {
  const NetStreamInfo* netStream = stream->netStream;
  // Starting from an error means that an unknown code, or a break on a wrong size, ends in the
  // latch at the bottom without further code.
  int32_t status = QUIL_ERROR_INTERNAL;
  switch (code) {
    case STREAM_IOCTL_READTIMEOUT:
    case STREAM_IOCTL_WRITETIMEOUT:
      status = putInt(data, dataMaxLength, netStream->timeout);
      break;
    case STREAM_IOCTL_CONNSTATE:
      status = putInt(data, dataMaxLength,
                      hasNetFlag(netStream, NSTREAM_FLAG_CONNCLOSED) ? FALSE_WORD : TRUE_WORD);
      break;
    case STREAM_IOCTL_PEERADDRESS:
      // Neither "no address" nor "too short" is latched: the caller may ask again.
      if (netStream->clientAddressLength <= 0) return QUIL_ERROR_NOTFOUND;
      // The caller can ask for STREAM_IOCTL_PEERADDRESSLEN first and then pass a buffer of at
      // least that many bytes.
      if (dataMaxLength < netStream->clientAddressLength) return QUIL_ERROR_OVERFLOW;
      memcpy(data, netStream->clientAddress, static_cast<size_t>(netStream->clientAddressLength));
      return QUIL_OK;
    case STREAM_IOCTL_PEERADDRESSLEN:
      // The size is tested before the address, so a wrong size is latched even when there is no
      // address to report; a missing address alone is not.
      if (dataMaxLength != 4) break;
      if (netStream->clientAddressLength <= 0) return QUIL_ERROR_NOTFOUND;
      status = putInt(data, dataMaxLength, netStream->clientAddressLength);
      break;
    case STREAM_IOCTL_PEERPORT:
      if (dataMaxLength != 4) break;
      // A port of 0 or less counts as not known and is reported without latching, so the stream
      // stays usable.
      if (netStream->clientPort <= 0) return QUIL_ERROR_NOTFOUND;
      status = putInt(data, dataMaxLength, netStream->clientPort);
      break;
    case STREAM_IOCTL_HTTPSERVERTYPE:
      status = putInt(data, dataMaxLength, netStream->peerServerType);
      break;
    default:
      break;
  }
  // Failures that reach this point, such as a size putInt refuses, are latched; the direct returns
  // above bypass this on purpose.
  return statusOK(status) ? status : latchStatus(stream, status);
}

}  // namespace qv

// For the HTTP fuzz targets: an HTTP stream over the virtual transport built without the
// kernel, whose peer sends exactly the fuzz input and swallows whatever is written.
#pragma once

#include <algorithm>
#include <cstring>

#include "core/services/services.h"
#include "streams/http.h"
#include "streams/http_internal.h"
#include "streams/net_internal.h"

namespace qv::httpfuzz {

// An HTTP stream for fuzzing is assembled here by hand, with no socket and no connect call.
// FuzzStream fills in the network record and the generic stream, installs the virtual transport's
// callbacks and puts the HTTP layer on top. Reads then pull the fuzz input through peerRead, which
// moves Peer's position forward, while peerWrite reports each write as fully taken. The input is
// borrowed, so it must outlive the stream.
struct Peer {
  const uint8_t* data;
  size_t size, position;
};

inline int32_t peerRead(void* context, void* buffer, int32_t length, int32_t* bytesRead) {
  auto* peer = static_cast<Peer*>(context);
  // Once the input is used up this gives 0 bytes with QUIL_OK, so the end of the data is not
  // reported as a transport error.
  const size_t count = std::min<size_t>(static_cast<size_t>(length), peer->size - peer->position);
  memcpy(buffer, peer->data + peer->position, count);
  peer->position += count;
  *bytesRead = static_cast<int32_t>(count);
  return QUIL_OK;
}
inline int32_t peerWrite(void*, const void*, int32_t length, int32_t* bytesWritten) {
  *bytesWritten = length;
  return QUIL_OK;
}
inline void peerError(void*, ErrorInfo*) {}

// Guarded buffers with their guard space, as the HTTP layer expects them.
template <int32_t Size>
struct Guarded {
  alignas(8) uint8_t storage[Size + 2 * SAFEBUFFER_GUARD_SIZE];
  Guarded() { safeBufferInit(data(), Size); }
  uint8_t* data() { return storage + SAFEBUFFER_GUARD_SIZE; }
};

struct FuzzStream {
  NetStreamInfo netStream;
  Stream stream;
  Peer peer;
  Guarded<NET_HTTP_BUFFER_SIZE> readBuffer, writeBuffer;

  FuzzStream(const uint8_t* data, size_t size, bool isServer, int32_t httpFlags) {
    peer = Peer{data, size, 0};
    initNetStreamInfo(&netStream);
    netStream.protocol = STREAM_PROTOCOL_HTTP;
    netStream.timeout = netStream.savedTimeout = 5;
    netStream.host = "fuzz.example";
    netStream.hostLength = 12;
    netStream.port = 80;
    setAccessMethodTransportVirtual(&netStream);
    netStream.virtualRead = makeCheckedWord(&peerRead);
    netStream.virtualWrite = makeCheckedWord(&peerWrite);
    netStream.virtualError = makeCheckedWord(&peerError);
    // The records hold pointers to peer, netStream and the buffers inside this object, so a
    // FuzzStream must not be copied or moved.
    netStream.virtualContext = makeCheckedWord(&peer);
    netStream.writeBuffer = writeBuffer.data();
    netStream.writeBufSize = NET_HTTP_BUFFER_SIZE;
    setStreamLayerHTTP(&netStream);
    if (isServer) setNetFlags(&netStream, NSTREAM_FLAG_ISSERVER);
    setHttpFlags(&netStream, httpFlags);
    memset(&stream, 0, sizeof(stream));
    stream.type = STREAM_TYPE_NETWORK;
    // The memset left flags at 0, and the check word is its complement.
    stream.flagsCheck = ~0;
    stream.buffer = readBuffer.data();
    stream.bufSize = NET_HTTP_BUFFER_SIZE;
    stream.netStream = &netStream;
    stream.netStreamCheck = ~reinterpret_cast<uintptr_t>(&netStream);
  }
};

}  // namespace qv::httpfuzz

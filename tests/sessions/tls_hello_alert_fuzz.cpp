// Fuzz target: an alert record read by processAlert, and a handshake message header checked by
// checkHSPacketHeader. Byte 0 picks the version (bits 0-1: TLS 1.0 to 1.2), the side (bit 2: a
// server) and the reader (bit 3: the handshake header, whose type is byte 1 and whose minimum
// length is byte 2, over the rest; else an alert: the next five bytes are the record header and
// the peer sends what follows). Every status is public and never an internal error; an alert
// always ends in an error, as every alert ends the session; a handshake header claims no more
// than the data holds (a CertificateRequest, whose CA list may go on, up to 8191 bytes more). In the ordinary test build it replays its seeds (tls_hello_alert_corpus/:
// the alert openssl s_server sends a broken hello, close_notify, bad levels and types, a record
// header from an HTTP server, and handshake headers of captured messages).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sessions/tls.h"
#include "streams/net.h"
#include "tests/public_status.h"
#include "tests/sessions/session_test_support.h"
#include "tests/sessions/tls_fuzz_seeds.h"
#ifdef QV_LIBFUZZER
#include "tests/sessions/session_test_protocols.cpp"
#endif

namespace {

using namespace qv;

struct Peer {
  const uint8_t* data;
  size_t size, position;
};

int32_t peerRead(void* context, void* buffer, int32_t length, int32_t* bytesRead) {
  auto* peer = static_cast<Peer*>(context);
  *bytesRead = 0;
  if (peer->position >= peer->size) return QUIL_ERROR_READ;  // the peer has closed
  const size_t count = std::min(peer->size - peer->position, static_cast<size_t>(length));
  memcpy(buffer, peer->data + peer->position, count);
  peer->position += count;
  *bytesRead = static_cast<int32_t>(count);
  return QUIL_OK;
}
int32_t peerWrite(void*, const void*, int32_t length, int32_t* bytesWritten) {
  *bytesWritten = length;
  return QUIL_OK;
}
void peerError(void*, ErrorInfo* errorInfo) { setErrorString(errorInfo, "peer closed", 11); }

[[nodiscard]] bool connectPeer(SessionInfo* record, Peer* peer) {
  NetConnectInfo info;
  initNetConnectInfo(&info, DEFAULT_USER_HANDLE, 1, 5, NET_OPTION_VIRTUAL);
  info.name = "fuzz.example";
  info.nameLength = 12;
  info.port = 443;
  setNetConnectVirtual(&info, peerRead, peerWrite, peerError, peer);
  ErrorInfo errorInfo{};
  return sNetConnect(&record->stream, STREAM_PROTOCOL_TCP, &info, &errorInfo) == 0;
}

int checkAlert(SessionInfo* record, const uint8_t* data, size_t size) {
  if (size < TLS_HEADER_SIZE) return 0;
  Peer peer{data + TLS_HEADER_SIZE, size - TLS_HEADER_SIZE, 0};
  if (!connectPeer(record, &peer)) return 2;
  const std::vector<uint8_t> header(data, data + TLS_HEADER_SIZE);
  int32_t readState = 0;
  const int32_t status = processAlert(record, header.data(), TLS_HEADER_SIZE, &readState);
  (void)sNetDisconnect(&record->stream);
  if (status >= 0 || status == QUIL_ERROR_INTERNAL || !isPublicStatus(status)) return 3;
  if (peer.position > peer.size) return 4;
  return 0;
}

int checkHandshakeHeader(SessionInfo* record, const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int32_t type = 1 + data[0] % 23, minLength = data[1];
  // An exact-size copy, so that a read past the end is the sanitiser's to see.
  const std::vector<uint8_t> message(data + 2, data + size);
  Stream stream;
  sMemConnect(&stream, message.data(), static_cast<int32_t>(message.size()));
  int32_t length = -1;
  const int32_t status = checkHSPacketHeader(record, &stream, &length, type, minLength);
  const int32_t left = sMemDataLeft(&stream);
  (void)sMemDisconnect(&stream);
  if (status == QUIL_ERROR_INTERNAL || !isPublicStatus(status)) return 3;
  // Only a CertificateRequest's CA list may go on into later records.
  const int32_t beyond = type == 13 ? 8191 : 0;
  if (status == 0 && (length < minLength || length > left + beyond)) return 5;
  if (status != 0 && length != 0) return 6;
  return 0;
}

int checkOne(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  sesstest::install(QUIL_SESSION_SSL, sesstest::Protocol::LIBRARY);
  sesstest::install(QUIL_SESSION_SSL_SERVER, sesstest::Protocol::LIBRARY);
  const int initStatus = quilInit();
  if (initStatus != 0 && initStatus != QUIL_ERROR_INITED) return 1;
  const bool isServer = (data[0] & 4) != 0;
  int session = -1;
  if (quilCreateSession(&session, QUIL_UNUSED,
                        isServer ? QUIL_SESSION_SSL_SERVER : QUIL_SESSION_SSL) != 0) {
    return 2;
  }
  SessionInfo* record = sesstest::sessionRecord(session);
  record->version = 1 + (data[0] & 3) % 3;
  const int result = (data[0] & 8) != 0 ? checkHandshakeHeader(record, data + 1, size - 1)
                                        : checkAlert(record, data + 1, size - 1);
  if (quilDestroyObject(session) != 0) return 7;
  return result;
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (checkOne(data, size) > 2) std::abort();
  return 0;
}
#else
#include <gtest/gtest.h>

TEST(TlsHelloAlertFuzz, ReplaysSeedCorpus) {
  int seeds = 0;
  for (auto& [name, bytes] : sesstest::readSeeds("tls_hello_alert_corpus")) {
    SCOPED_TRACE(name);
    // Each input at every version on both sides, then cut short at every length.
    const uint8_t reader = bytes.empty() ? 0 : (bytes[0] & 8);
    for (uint8_t selector = 0; selector < 8 && bytes.size() > 1; selector++) {
      bytes[0] = static_cast<uint8_t>(reader | selector);
      EXPECT_EQ(checkOne(bytes.data(), bytes.size()), 0) << int{selector};
    }
    for (size_t length = 2; length < bytes.size(); length++) {
      EXPECT_EQ(checkOne(bytes.data(), length), 0) << length;
    }
    seeds++;
  }
  EXPECT_GE(seeds, 4);
  (void)quilEnd();
}
#endif

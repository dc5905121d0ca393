// Shared by the hello tests: hellos and extension blocks built byte by byte, and a TLS session of
// either side whose hello reader a test feeds.
#pragma once

#include <openssl/sha.h>

#include <string>
#include <vector>

#include "sessions/tls_hello.h"
#include "streams/stream.h"
#include "tests/sessions/session_test_support.h"
#include "tests/sessions/tls_test_support.h"

namespace tlstest {

inline void appendUint16(Bytes* out, size_t value) {
  out->push_back(static_cast<uint8_t>(value >> 8));
  out->push_back(static_cast<uint8_t>(value));
}

// One extension: type, 16-bit length, body.
inline Bytes extension(int type, const Bytes& body = {}) {
  Bytes out;
  appendUint16(&out, static_cast<size_t>(type));
  appendUint16(&out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A block of extensions with its 16-bit total.
inline Bytes extensionBlock(const std::vector<Bytes>& extensions) {
  Bytes list;
  for (const Bytes& item : extensions) list.insert(list.end(), item.begin(), item.end());
  Bytes out;
  appendUint16(&out, list.size());
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

inline Bytes serverNameBody(const std::string& host) {
  Bytes out;
  appendUint16(&out, host.size() + 3);
  out.push_back(0);
  appendUint16(&out, host.size());
  out.insert(out.end(), host.begin(), host.end());
  return out;
}

struct HelloSpec {
  int major = 3, minor = 3;
  Bytes sessionID;
  std::vector<int> suites = {0x008C};
  Bytes compression = {1, 0};  // a ClientHello's list; a ServerHello uses its last byte
  Bytes extensions;            // the whole block with its total, or empty for none
};

// The handshake message, header included. A ServerHello carries the first suite.
inline Bytes helloMessage(const HelloSpec& spec, bool isClientHello) {
  Bytes body = {static_cast<uint8_t>(spec.major), static_cast<uint8_t>(spec.minor)};
  for (int i = 0; i < 32; i++) body.push_back(static_cast<uint8_t>(0xA0 + i));
  body.push_back(static_cast<uint8_t>(spec.sessionID.size()));
  body.insert(body.end(), spec.sessionID.begin(), spec.sessionID.end());
  if (isClientHello) {
    appendUint16(&body, spec.suites.size() * 2);
    for (const int suite : spec.suites) appendUint16(&body, static_cast<size_t>(suite));
    body.insert(body.end(), spec.compression.begin(), spec.compression.end());
  } else {
    appendUint16(&body, static_cast<size_t>(spec.suites.at(0)));
    body.push_back(spec.compression.back());
  }
  body.insert(body.end(), spec.extensions.begin(), spec.extensions.end());
  Bytes out = {static_cast<uint8_t>(isClientHello ? 1 : 2)};
  appendUint24(&out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline Bytes sha1Of(const std::string& text) {
  Bytes out(SHA_DIGEST_LENGTH);
  SHA1(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out.data());
  return out;
}

struct HelloResult {
  int status = 0;
  std::string text;
  int32_t flags = 0;
  int32_t version = 0;
  int32_t position = 0;  // where the reader left the stream
};

class TlsHelloTest : public TlsTest {
 protected:
  // A fresh session of the side that reads the hello, at the given version.
  qv::SessionInfo* freshSession(bool isServer, int version = 3) {
    const int session = create(isServer ? QUIL_SESSION_SSL_SERVER : QUIL_SESSION_SSL);
    if (isServer && serverKey_ != -1) {
      EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, serverKey_), 0);
    }
    qv::SessionInfo* record = sesstest::sessionRecord(session);
    if (record != nullptr) record->version = version;
    qv::initHandshakeInfo(&handshake_);
    return record;
  }
  // The hello read by a fresh session of the reading side.
  HelloResult readHello(const Bytes& hello, bool isServer, int version = 3) {
    record_ = freshSession(isServer, version);
    return feed(record_, hello, isServer);
  }
  HelloResult feed(qv::SessionInfo* record, const Bytes& hello, bool isServer) {
    HelloResult result;
    if (record == nullptr) return result;
    qv::Stream stream;
    qv::sMemConnect(&stream, hello.data(), static_cast<int32_t>(hello.size()));
    result.status = qv::processHelloSSL(record, &handshake_, &stream, isServer);
    result.position = qv::stell(&stream);
    (void)qv::sMemDisconnect(&stream);
    result.text.assign(record->errorInfo.errorString, record->errorInfo.errorStringLength);
    result.flags = qv::tlsProtocolFlags(record);
    result.version = record->version;
    return result;
  }

  qv::SSLHandshakeInfo handshake_{};
  int serverKey_ = -1;  // given to every server session when set
  qv::SessionInfo* record_ = nullptr;
};

}  // namespace tlstest

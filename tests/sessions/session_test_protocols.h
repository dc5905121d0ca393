// Two protocols the session frame runs before and beside the real ones, installed per session type
// through the library's filler hook:
//  - a stream protocol with an empty handshake and 5-byte plaintext record headers (type, two
//    version bytes, a 16-bit length), whose shutdown sends a close notification;
//  - a request/response protocol doing one HTTP POST per exchange (clients), or reading one request
//    and echoing it (servers); a client's response also becomes a SHA-256 context over the body.
// The state below is the tests' window into what the protocols saw. Programs that include this
// header link session_test_protocols.cpp (the fuzz target includes that file itself).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "sessions/session.h"

namespace sesstest {

enum class Protocol : int32_t {
  LIBRARY = 0,  // no test protocol: the library's own filler
  STREAM = 1,
  REQRESP = 2,
  FAILING = 3,    // the filler sets everything up, then fails
  NOTRANSACT = 4,  // the filler leaves the required transact slot empty
  CUSTOM = 5       // State::customFiller
};

// Which protocol a session type 1..15 gets (LIBRARY for all after reset()).
void install(int32_t sessionType, Protocol protocol);
void installAll(Protocol protocol);
void reset();

// The descriptions the two protocols hand out; tests may change a field for one case, and
// reset() restores them.
qv::ProtocolInfo& streamInfo();
qv::ProtocolInfo& reqRespInfo();

struct State {
  std::atomic<int32_t> handshakeStatus{0};  // what the stream handshake returns
  std::atomic<bool> makeReadContext{true};  // the handshake creates a read cipher context
  std::atomic<int32_t> checkKeyMode{0};     // 0 no check slot, 1 takes the key, 2 refuses it
  std::atomic<int32_t> lingerSeen{-1};      // the stream time-out during the last close
  std::atomic<int32_t> shutdowns{0};
  std::atomic<int32_t> exchanges{0};
  std::atomic<int32_t> authNotified{0};  // the last authResponse the protocol was told of
  std::string requestBody = "ping from the request/response test protocol";
  std::string lastResponse;  // the body a client received last
  // Replaces the stream protocol's body processing (which hands the body out as payload).
  std::atomic<qv::SessionReadFunction> bodyHook{nullptr};
  // Above 0: a server reads one message of at least this length and echoes it with the type.
  std::atomic<int32_t> datagramMinimum{0};
  std::atomic<int32_t> datagramLength{-1};  // the length the read left in receiveBufEnd
  std::string datagramType = "application/pkixcmp";
  std::atomic<qv::SessionFillerFunction> customFiller{nullptr};  // for Protocol::CUSTOM
};
State& state();

}  // namespace sesstest

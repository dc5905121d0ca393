// The test protocols and the library's filler hook that installs them.
#include "tests/sessions/session_test_protocols.h"

#include <array>
#include <cstring>

#include "core/services/services.h"
#include "core/services/test_hooks.h"
#include "streams/http.h"

namespace sesstest {
namespace {

using namespace qv;

constexpr int32_t kHeaderSize = 5;
constexpr uint8_t kRecordType = 0x17;

// Uses kHeaderSize so that this description and the header code below can't drift apart.
constexpr ProtocolInfo kStreamDefaults = {0, 0, 4433, REQATTR_NONE, REQATTR_NONE, 3,    1,
                                          3, 0, 2,    16896,        kHeaderSize,  16384};
constexpr ProtocolInfo kReqRespDefaults = {
    TRUE_WORD, SESSION_FLAG_HTTPTRANSPORT, 80, REQATTR_NONE, REQATTR_NONE, 1, 1, 2, 0, 0, 0, 0, 0};

// Working copies that tests may edit; the constexpr originals stay intact so reset() can copy them
// back.
ProtocolInfo streamProtocol = kStreamDefaults;
ProtocolInfo reqRespProtocol = kReqRespDefaults;
// Indexed by session type, 0 to 15. Zero is Protocol::LIBRARY, so before any install the hook
// returns null for each type.
std::array<std::atomic<int32_t>, 16> installed{};

// Asks the system device for a new object under the given owner. On failure handle becomes -1, the
// value streamHandshake tests for "no context yet".
[[nodiscard]] int32_t createObject(int32_t owner, int32_t type, int32_t algorithm,
                                   int32_t* handle) {
  CreateObjectInfo info;
  setMessageCreateObjectInfo(&info, algorithm);
  info.ownerHandle = owner;
  const int32_t status =
      krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT), &info, type);
  *handle = statusOK(status) ? info.objectHandle : -1;
  return status;
}

// ---- The stream protocol
// -------------------------------------------------------------------------

void streamShutdown(SessionInfo* sessionInfo) noexcept {
  // Counted first, so a shutdown shows up even when the close notification can't be sent; the
  // result of that send is ignored.
  state().shutdowns++;
  (void)sendCloseNotification(sessionInfo, nullptr, 0);
  int32_t timeout = -1;
  // The time-out is only asked for on a connected session; otherwise lingerSeen keeps its earlier
  // value, -1 after reset().
  if (hasSessionFlag(sessionInfo, SESSION_FLAG_CONNECTED) &&
      statusOK(sioctlGet(&sessionInfo->stream, STREAM_IOCTL_WRITETIMEOUT, &timeout,
                         static_cast<int32_t>(sizeof(timeout))))) {
    state().lingerSeen = timeout;
  }
}

// Exchanges no bytes with the peer. An error in handshakeStatus is returned before any object is
// made, so a failed handshake leaves no context behind.
int32_t streamHandshake(SessionInfo* sessionInfo) noexcept {
  const int32_t status = state().handshakeStatus.load();
  if (statusError(status)) return status;
  // The -1 test keeps a repeated call from overwriting, and so losing, the handle of a context
  // made earlier.
  if (state().makeReadContext && sessionInfo->readCipherContext == -1) {
    return createObject(sessionInfo->ownerHandle, OBJTYPE_CONTEXT, QUIL_ALGO_AES,
                        &sessionInfo->readCipherContext);
  }
  return QUIL_OK;
}

int32_t streamGetAttribute(SessionInfo*, void*, int32_t) noexcept { return QUIL_ERROR_NOTFOUND; }

int32_t streamSetAttribute(SessionInfo*, const void* data, int32_t type) noexcept {
  if (type == QUIL_ATTR_SESS_AUTHRESPONSE) {
    const int32_t value = *static_cast<const int32_t*>(data);
    // Stored before it is judged, so a test can see the value 2 even though the call then fails.
    state().authNotified = value;
    return value == 2 ? QUIL_ERROR_PERMISSION : QUIL_OK;  // this protocol refuses a denial
  }
  return QUIL_OK;
}

// checkKeyMode counts twice: fillStream reads it to decide whether this function gets a slot at
// all, and each call reads it again to choose the answer. Changing it from 0 after the session is
// filled therefore has no effect on that session.
int32_t streamCheckAttribute(SessionInfo*, const void*, int32_t type) noexcept {
  if (type != QUIL_ATTR_SESS_PRIVATEKEY) return QUIL_OK;
  return state().checkKeyMode == 1 ? QUIL_STATUS_SPECIAL : QUIL_ARGERROR_NUM1;
}

// Header: type, two version bytes, the body length; a header split across pops is resumed.
int32_t streamReadHeader(SessionInfo* sessionInfo, int32_t* readState) noexcept {
  *readState = READSTATE_NONE;
  // The header lands just behind the data already buffered, and receiveBufEnd isn't moved here.
  uint8_t* header = sessionInfo->receiveBuffer + sessionInfo->receiveBufEnd;
  const int32_t status = readFixedHeader(sessionInfo, header, kHeaderSize);
  // Here the special status means the header is still incomplete, and 0 with READSTATE_NONE
  // reports that nothing is ready. This function's own special status at the end means the
  // opposite: a whole header was taken in.
  if (status == QUIL_STATUS_SPECIAL) return 0;
  if (statusError(status)) return status;
  // High byte first: 0x01 0x2C gives 256 + 44 = 300.
  const int32_t length = (header[3] << 8) | header[4];
  // An empty record is refused as well as one above maxPacketSize, so the pending lengths set
  // below are at least 1. The version bytes aren't checked.
  if (header[0] != kRecordType || length < 1 || length > sessionInfo->maxPacketSize) {
    *readState = READSTATE_FATAL;
    return QUIL_ERROR_BADDATA;
  }
  sessionInfo->pendingPacketLength = sessionInfo->pendingPacketRemaining = length;
  *readState = READSTATE_NOOP;
  return QUIL_STATUS_SPECIAL;
}

int32_t streamProcessBody(SessionInfo* sessionInfo, int32_t* readState) noexcept {
  *readState = READSTATE_NONE;
  // Loaded once into a local, so a hook cleared by another thread after the null test can't lead
  // to a null call.
  const qv::SessionReadFunction hook = state().bodyHook.load();
  if (hook != nullptr) return hook(sessionInfo, readState);
  // The body is plaintext, so the payload is as long as the packet.
  return sessionInfo->pendingPacketLength;
}

// Writes the header into the kHeaderSize bytes in front of the payload, so sendBufStartOfs must be
// at least 5. With a start of 5 and a position of 305 the length is 300, the header fills bytes 0
// to 4 and ends in 1 and 44, and the result is the end position 305, not the length.
int32_t streamPreparePacket(SessionInfo* sessionInfo) noexcept {
  const int32_t length = sessionInfo->sendBufPos - sessionInfo->sendBufStartOfs;
  if (length < 0 || length > sessionInfo->maxPacketSize) return QUIL_ERROR_INTERNAL;
  uint8_t* header = sessionInfo->sendBuffer + sessionInfo->sendBufStartOfs - kHeaderSize;
  header[0] = kRecordType;
  header[1] = 3;
  header[2] = 3;
  header[3] = static_cast<uint8_t>(length >> 8);
  header[4] = static_cast<uint8_t>(length);
  return sessionInfo->sendBufPos;
}

int32_t fillStream(SessionInfo* sessionInfo) noexcept {
  sessionInfo->protocolInfo.set(&streamProtocol);
  sessionInfo->shutdownFunction = makeCheckedWord(&streamShutdown);
  sessionInfo->transactFunction = makeCheckedWord(&streamHandshake);
  sessionInfo->getAttributeFunction = makeCheckedWord(&streamGetAttribute);
  sessionInfo->setAttributeFunction = makeCheckedWord(&streamSetAttribute);
  if (state().checkKeyMode != 0) {
    sessionInfo->checkAttributeFunction = makeCheckedWord(&streamCheckAttribute);
  }
  sessionInfo->readHeaderFunction = makeCheckedWord(&streamReadHeader);
  sessionInfo->processBodyFunction = makeCheckedWord(&streamProcessBody);
  sessionInfo->preparePacketFunction = makeCheckedWord(&streamPreparePacket);
  return QUIL_OK;
}

// ---- The request/response protocol
// ---------------------------------------------------------------

[[nodiscard]] int32_t streamFailure(SessionInfo* sessionInfo, int32_t status) noexcept {
  // Copies the stream's error details into the session, so they accompany the status that the
  // exchange returns.
  sNetGetErrorInfo(&sessionInfo->stream, &sessionInfo->errorInfo);
  return status;
}

[[nodiscard]] int32_t makeResponseObject(SessionInfo* sessionInfo, uint8_t* body,
                                         int32_t length) noexcept {
  int32_t hash = -1;
  int32_t status = createObject(sessionInfo->ownerHandle, OBJTYPE_CONTEXT, QUIL_ALGO_SHA2, &hash);
  if (statusError(status)) return status;
  if (length > 0) status = krnlSendMessage(hash, internalMessage(MSG_CTX_HASH), body, length);
  // The zero-length message ends the hash. It is sent for an empty body too, which skips the data
  // message above.
  if (statusOK(status)) status = krnlSendMessage(hash, internalMessage(MSG_CTX_HASH), body, 0);
  if (statusError(status)) {
    (void)krnlSendNotifier(hash, internalMessage(MSG_DEC_REFCOUNT));
    return status;
  }
  // From here on the session holds the context; on the error path above it is released instead, or
  // it would be left behind.
  sessionInfo->responseObject = hash;
  return QUIL_OK;
}

int32_t clientExchange(SessionInfo* sessionInfo) noexcept {
  const std::string& body = state().requestBody;
  // One buffer serves both directions: the response overwrites the request, and lastResponse keeps
  // a copy for the test.
  uint8_t* buffer = sessionInfo->receiveBuffer;
  const int32_t size = sessionInfo->receiveBufSize;
  memcpy(buffer, body.data(), body.size());
  HttpDataInfo http;
  if (statusError(
          initHttpInfo(&http, buffer, size, static_cast<int32_t>(body.size()), nullptr, nullptr))) {
    return QUIL_ERROR_INTERNAL;
  }
  http.contentType = "application/octet-stream";
  // Length without the terminating null: 11 + 1 + 12 = 24.
  http.contentTypeLen = 24;
  int32_t status = swrite(&sessionInfo->stream, &http, sizeof(http));
  if (statusError(status)) return streamFailure(sessionInfo, status);
  // Set up again with length 0, since http still describes the request just sent.
  if (statusError(initHttpInfo(&http, buffer, size, 0, nullptr, nullptr))) {
    return QUIL_ERROR_INTERNAL;
  }
  status = sread(&sessionInfo->stream, &http, sizeof(http));
  if (statusError(status)) return streamFailure(sessionInfo, status);
  state().lastResponse.assign(reinterpret_cast<const char*>(buffer),
                              static_cast<size_t>(http.bytesTransferred));
  state().exchanges++;
  return makeResponseObject(sessionInfo, buffer, http.bytesTransferred);
}

// The server side through the session's own datagram path, when a test asks for it.
int32_t serverDatagramExchange(SessionInfo* sessionInfo) noexcept {
  const int32_t status = readPkiDatagram(sessionInfo, state().datagramMinimum);
  // Recorded before the status check, so a test can also see what a refused read left behind.
  state().datagramLength = sessionInfo->receiveBufEnd;
  if (statusError(status)) return status;
  state().exchanges++;
  const std::string& type = state().datagramType;
  return writePkiDatagram(sessionInfo, type.c_str(), static_cast<int32_t>(type.size()));
}

int32_t serverExchange(SessionInfo* sessionInfo) noexcept {
  if (state().datagramMinimum > 0) return serverDatagramExchange(sessionInfo);
  uint8_t* buffer = sessionInfo->receiveBuffer;
  HttpDataInfo http;
  if (statusError(initHttpInfo(&http, buffer, sessionInfo->receiveBufSize, 0, nullptr, nullptr))) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t status = sread(&sessionInfo->stream, &http, sizeof(http));
  if (statusError(status)) return streamFailure(sessionInfo, status);
  // Saved before http is set up again for the reply, which sends the same bytes back from the same
  // buffer.
  const int32_t length = http.bytesTransferred;
  if (statusError(
          initHttpInfo(&http, buffer, sessionInfo->receiveBufSize, length, nullptr, nullptr))) {
    return QUIL_ERROR_INTERNAL;
  }
  http.contentType = "application/octet-stream";
  http.contentTypeLen = 24;
  status = swrite(&sessionInfo->stream, &http, sizeof(http));
  if (statusError(status)) return streamFailure(sessionInfo, status);
  state().exchanges++;
  return QUIL_OK;
}

int32_t fillReqResp(SessionInfo* sessionInfo) noexcept {
  sessionInfo->protocolInfo.set(&reqRespProtocol);
  // The side is chosen once, here, so the session's role must be known before the filler runs.
  sessionInfo->transactFunction =
      makeCheckedWord(isServerSession(sessionInfo) ? &serverExchange : &clientExchange);
  return QUIL_OK;
}

int32_t fillFailing(SessionInfo* sessionInfo) noexcept {
  (void)fillStream(sessionInfo);
  return QUIL_ERROR_MEMORY;
}

int32_t fillNoTransact(SessionInfo* sessionInfo) noexcept {
  (void)fillStream(sessionInfo);
  // Must follow fillStream, which has just set this slot.
  sessionInfo->transactFunction = CHECKED_NULL;
  return QUIL_OK;
}

}  // namespace

void install(int32_t sessionType, Protocol protocol) {
  // A type outside the table is ignored without an error, so the session keeps whatever the hook
  // gives it.
  if (sessionType >= 0 && sessionType < static_cast<int32_t>(installed.size())) {
    installed[static_cast<size_t>(sessionType)] = static_cast<int32_t>(protocol);
  }
}

void installAll(Protocol protocol) {
  for (auto& entry : installed) entry = static_cast<int32_t>(protocol);
}

// The strings and descriptions are plain objects, not atomics, so call this only while no other
// thread uses them.
void reset() {
  installAll(Protocol::LIBRARY);
  streamProtocol = kStreamDefaults;
  reqRespProtocol = kReqRespDefaults;
  State& s = state();
  // These values repeat the initializers in State; keep both in step, or the first test starts
  // differently from later ones.
  s.handshakeStatus = 0;
  s.makeReadContext = true;
  s.checkKeyMode = 0;
  s.lingerSeen = -1;
  s.shutdowns = 0;
  s.exchanges = 0;
  s.authNotified = 0;
  s.requestBody = "ping from the request/response test protocol";
  s.lastResponse.clear();
  s.bodyHook = nullptr;
  s.datagramMinimum = 0;
  s.datagramLength = -1;
  s.datagramType = "application/pkixcmp";
  s.customFiller = nullptr;
}

ProtocolInfo& streamInfo() { return streamProtocol; }
ProtocolInfo& reqRespInfo() { return reqRespProtocol; }

State& state() {
  // Built on the first call, so it is ready even for code that runs during static initialization.
  static State instance;
  return instance;
}

}  // namespace sesstest

namespace qv::testhooks {

SessionFillerHook sessionFillerHook(int32_t sessionType) noexcept {
  // Checked before the table is indexed; the 16 must match the size of installed.
  if (sessionType < 0 || sessionType >= 16) return nullptr;
  switch (static_cast<sesstest::Protocol>(
      sesstest::installed[static_cast<size_t>(sessionType)].load())) {
    case sesstest::Protocol::STREAM:
      return sesstest::fillStream;
    case sesstest::Protocol::REQRESP:
      return sesstest::fillReqResp;
    case sesstest::Protocol::FAILING:
      return sesstest::fillFailing;
    case sesstest::Protocol::NOTRANSACT:
      return sesstest::fillNoTransact;
    case sesstest::Protocol::CUSTOM:
      // Null while no custom filler is set, which has the same effect as LIBRARY.
      return sesstest::state().customFiller.load();
    default:
      return nullptr;
  }
}

}  // namespace qv::testhooks

// The session object inside the session module: the record every protocol fills through its nine
// slots, the constant per-protocol description, the attribute list, and the common machinery the
// protocols call (activation, close, attribute checks). Private to sessions/ and its tests.
#pragma once

#include <cstdint>

#include "core/checked.h"
#include "core/common.h"
#include "core/errors/error_info.h"
#include "core/kernel/kernel.h"
#include "streams/net.h"
#include "streams/stream.h"

namespace qv {

struct SessionInfo;

// ---- Session flags (SessionInfo.flags, at most 0x7FFF) -----------------------------------------

inline constexpr int32_t SESSION_FLAG_NONE = 0x0000;
inline constexpr int32_t SESSION_FLAG_OPEN = 0x0001;
inline constexpr int32_t SESSION_FLAG_PARTIALOPEN = 0x0002;
inline constexpr int32_t SESSION_FLAG_SENDCLOSED = 0x0004;
inline constexpr int32_t SESSION_FLAG_CLOSING = 0x0008;
inline constexpr int32_t SESSION_FLAG_NOREPORTERROR = 0x0010;
inline constexpr int32_t SESSION_FLAG_SERVER = 0x0020;
inline constexpr int32_t SESSION_FLAG_SECUREREAD = 0x0040;
inline constexpr int32_t SESSION_FLAG_SECUREWRITE = 0x0080;
inline constexpr int32_t SESSION_FLAG_PEERISSELF = 0x0100;
inline constexpr int32_t SESSION_FLAG_HTTPTRANSPORT = 0x0200;
inline constexpr int32_t SESSION_FLAG_RESUMED = 0x0800;
inline constexpr int32_t SESSION_FLAG_NOTIFYAUTH = 0x2000;
inline constexpr int32_t SESSION_FLAG_CONNECTED = 0x4000;
inline constexpr int32_t SESSION_FLAG_MAX = 0x7FFF;

// ---- Required-attribute bits (below 2048) -------------------------------------------------------

inline constexpr int32_t REQATTR_NONE = 0x000;
inline constexpr int32_t REQATTR_USERNAME = 0x001;
inline constexpr int32_t REQATTR_PASSWORD = 0x002;
inline constexpr int32_t REQATTR_PRIVKEY = 0x004;
inline constexpr int32_t REQATTR_PRIVKEY_DECRYPT = 0x008;
inline constexpr int32_t REQATTR_PRIVKEY_SIGN = 0x010;
inline constexpr int32_t REQATTR_PRIVKEY_CERT = 0x020;
inline constexpr int32_t REQATTR_PRIVKEY_CA = 0x040;
inline constexpr int32_t REQATTR_PASSWORD_OR_KEY = 0x080;
inline constexpr int32_t REQATTR_REQUEST = 0x100;
inline constexpr int32_t REQATTR_KEYSET = 0x200;
inline constexpr int32_t REQATTR_KEYSET_CASTORE = 0x400;
inline constexpr int32_t REQATTR_LIMIT = 2048;

// ---- Read states of the two read slots ----------------------------------------------------------

inline constexpr int32_t READSTATE_NONE = 0;
inline constexpr int32_t READSTATE_HEADERDATA = 1;
inline constexpr int32_t READSTATE_NOOP = 2;
inline constexpr int32_t READSTATE_PARTIAL = 3;
inline constexpr int32_t READSTATE_FATAL = 4;
inline constexpr int32_t READSTATE_FATALCRYPTO = 5;

// ---- Sizes
// ---------------------------------------------------------------------------------------

inline constexpr int32_t SESSION_MIN_BUFSIZE = 8192;
inline constexpr int32_t SESSION_MAX_BUFSIZE = MAX_BUFFER_SIZE;
inline constexpr int32_t SESSION_MAX_STARTOFS = 21;
inline constexpr int32_t SESSION_MIN_PACKETSIZE = 1024;
inline constexpr int32_t SESSION_MAX_PACKETSIZE = 0x100000;
inline constexpr int32_t SESSION_MAX_TYPE = QUIL_SESSION_CERTSTORE_SERVER;
inline constexpr int32_t SESSION_MAX_VERSION = 5;
inline constexpr int32_t SESSION_MAX_USERNAME = 64;     // user names and passwords
inline constexpr int32_t SESSION_MAX_SERVERNAME = 254;  // server names and host + location
inline constexpr int32_t SESSION_LINGER_SHUTDOWN = 2;   // seconds to linger while the library ends
inline constexpr int32_t SESSION_LINGER_MIN = 5;
inline constexpr int32_t SESSION_LINGER_MAX = 15;

// Number of message handles a session may hold (keyex .. responseObject, privateKey ..
// privKeyStore).
inline constexpr int32_t SESSION_HANDLE_COUNT = 11;

// ---- The constant description of a protocol -----------------------------------------------------

struct ProtocolInfo {
  int32_t isReqResp;  // TRUE_WORD for request/response protocols, 0 for stream protocols
  int32_t flags;      // initial SESSION_FLAG_* bits
  int32_t port;       // default port
  int32_t clientReqAttrFlags, serverReqAttrFlags;
  int32_t version, minVersion, maxVersion;
  int32_t reserved1, reserved2;
  int32_t bufSize;  // stream protocols: 8192..0xFFFFFFE; request/response: 0
  int32_t sendBufStartOfs;
  int32_t maxPacketSize;
};

[[nodiscard]] bool sanityCheckProtocolInfo(const ProtocolInfo* protocolInfo) noexcept;

// ---- The attribute list -------------------------------------------------------------------------

inline constexpr int32_t ATTR_FLAG_NONE = 0x00;
inline constexpr int32_t ATTR_FLAG_ENCODEDVALUE = 0x01;  // a PKI-user text that decodes
inline constexpr int32_t ATTR_FLAG_MULTIVALUED = 0x02;
inline constexpr int32_t ATTR_FLAG_COMPOSITE = 0x04;
inline constexpr int32_t ATTR_FLAG_EPHEMERAL = 0x10;
inline constexpr int32_t ATTR_FLAG_LIMIT = 32;

// Move codes of a composite item's access function.
inline constexpr int32_t ATTR_MOVE_ID = 0;    // *value := the attribute id at the inner position
inline constexpr int32_t ATTR_MOVE_PREV = 2;  // move within; *value := TRUE_WORD if it moved
inline constexpr int32_t ATTR_MOVE_NEXT = 3;

struct SessionAttributeItem;
using SessionAccessFunction = int32_t (*)(SessionAttributeItem* item, int32_t moveCode,
                                          int32_t* value, int32_t* instance) noexcept;

// Heap-allocated with valueCapacity bytes of data directly behind it; every release wipes the
// whole block, since items hold passwords, pre-shared keys and fingerprints.
struct SessionAttributeItem {
  int32_t groupID;
  int32_t attributeID;  // 6001..6031
  CheckedWord accessFunction;
  CheckedInt flags;
  int32_t intValue;
  void* value;
  int32_t valueLength;  // 1..16383 for strings, 0 for numbers
  CheckedPtr<SessionAttributeItem*> prev, next;
  int32_t valueCapacity;
};

[[nodiscard]] bool sanityCheckSessionItem(const SessionAttributeItem* item) noexcept;

[[nodiscard]] const SessionAttributeItem* findSessionInfo(const SessionInfo* sessionInfo,
                                                          int32_t attributeID) noexcept;
[[nodiscard]] const SessionAttributeItem* findSessionInfoNext(const SessionAttributeItem* item,
                                                              int32_t attributeID) noexcept;
[[nodiscard]] const SessionAttributeItem* findSessionInfoEx(const SessionInfo* sessionInfo,
                                                            int32_t attributeID, const void* value,
                                                            int32_t valueLength) noexcept;
[[nodiscard]] int32_t addSessionInfo(SessionInfo* sessionInfo, int32_t attributeID,
                                     int32_t value) noexcept;
[[nodiscard]] int32_t addSessionInfoS(SessionInfo* sessionInfo, int32_t attributeID,
                                      const void* data, int32_t dataLength) noexcept;
[[nodiscard]] int32_t addSessionInfoEx(SessionInfo* sessionInfo, int32_t attributeID,
                                       const void* data, int32_t dataLength,
                                       int32_t flags) noexcept;
[[nodiscard]] int32_t addSessionInfoComposite(SessionInfo* sessionInfo, int32_t attributeID,
                                              SessionAccessFunction accessFunction,
                                              const void* data, int32_t dataLength,
                                              int32_t flags) noexcept;
[[nodiscard]] int32_t updateSessionInfo(SessionInfo* sessionInfo, int32_t attributeID,
                                        const void* data, int32_t dataLength, int32_t dataMaxLength,
                                        int32_t flags) noexcept;
[[nodiscard]] int32_t deleteSessionInfo(SessionInfo* sessionInfo,
                                        SessionAttributeItem* item) noexcept;
[[nodiscard]] int32_t deleteSessionInfoAll(SessionInfo* sessionInfo) noexcept;
void lockEphemeralAttributes(SessionAttributeItem* listHead) noexcept;
// 0, or the attribute that is missing.
[[nodiscard]] int32_t checkMissingInfo(const SessionAttributeItem* listHead,
                                       bool isServer) noexcept;
[[nodiscard]] int32_t getSessionAttributeCursor(SessionInfo* sessionInfo, int32_t sessionInfoType,
                                                int32_t* valuePtr) noexcept;
[[nodiscard]] int32_t setSessionAttributeCursor(SessionInfo* sessionInfo, int32_t sessionInfoType,
                                                int32_t position) noexcept;
// The session list's accessor for the generic cursor services.
[[nodiscard]] const void* getSessionAttrFunction(const void* attributePtr, int32_t* groupID,
                                                 int32_t* attributeID, int32_t* instanceID,
                                                 int32_t moveCode);

// ---- Slots
// ----------------------------------------------------------------------------------------

using SessionShutdownFunction = void (*)(SessionInfo* sessionInfo) noexcept;
using SessionConnectFunction = int32_t (*)(SessionInfo* sessionInfo) noexcept;
using SessionGetAttributeFunction = int32_t (*)(SessionInfo* sessionInfo, void* data,
                                                int32_t type) noexcept;
using SessionSetAttributeFunction = int32_t (*)(SessionInfo* sessionInfo, const void* data,
                                                int32_t type) noexcept;
using SessionTransactFunction = int32_t (*)(SessionInfo* sessionInfo) noexcept;
using SessionReadFunction = int32_t (*)(SessionInfo* sessionInfo, int32_t* readState) noexcept;
using SessionPrepareFunction = int32_t (*)(SessionInfo* sessionInfo) noexcept;

// ---- The session record -------------------------------------------------------------------------

struct SessionInfo {
  int32_t type;  // base type 1, 3, 5 .. 15
  CheckedPtr<const ProtocolInfo*> protocolInfo;
  int32_t version, cipherAlgo, integrityAlgo;
  CheckedInt flags, protocolFlags;
  int32_t authResponse;  // 0 none pending, 1 accepted, 2 denied
  void* protocolData;    // the protocol's record, behind this one in the object's storage
  int32_t clientReqAttrFlags, serverReqAttrFlags;

  int32_t readErrorState, writeErrorState, pendingReadErrorState, pendingWriteErrorState;
  uint8_t* sendBuffer;
  uint8_t* receiveBuffer;
  int32_t sendBufSize, receiveBufSize;
  int32_t sendBufPos, receiveBufPos, sendBufStartOfs, receiveBufStartOfs, receiveBufEnd;
  int32_t maxPacketSize, pendingPacketLength, pendingPacketRemaining, partialHeaderRemaining;
  int32_t partialWrite, sendBufPartialBufPos;

  int32_t keyexContext, peerAuthContext, readCipherContext, writeCipherContext;
  int32_t readMacContext, writeMacContext, requestObject, responseObject;
  int32_t cipherBlockSize, macSize;
  int32_t privateKey, certKeyset, privKeyStore;

  CheckedPtr<SessionAttributeItem*> attributeList, attributeCursor;
  int32_t networkSocket;  // the caller's socket, -1 none
  int32_t readTimeout, writeTimeout, connectTimeout;

  Stream stream;
  ErrorInfo errorInfo;

  CheckedWord shutdownFunction, connectFunction, getAttributeFunction, setAttributeFunction,
      checkAttributeFunction, transactFunction, readHeaderFunction, processBodyFunction,
      preparePacketFunction;

  int32_t errorLocus, errorType;
  int32_t objectHandle, ownerHandle, protocolDataSize;
};

[[nodiscard]] bool sanityCheckSession(const SessionInfo* sessionInfo) noexcept;

// Flag words, through their complement check (an invalid pair reads as no flags set).
[[nodiscard]] inline int32_t sessionFlags(const SessionInfo* sessionInfo) noexcept {
  return sessionInfo->flags.isValid() ? sessionInfo->flags.value : 0;
}
[[nodiscard]] inline bool hasSessionFlag(const SessionInfo* sessionInfo, int32_t flag) noexcept {
  return (sessionFlags(sessionInfo) & flag) != 0;
}
inline void setSessionFlag(SessionInfo* sessionInfo, int32_t flag) noexcept {
  sessionInfo->flags.set(sessionFlags(sessionInfo) | flag);
}
inline void clearSessionFlag(SessionInfo* sessionInfo, int32_t flag) noexcept {
  sessionInfo->flags.set(sessionFlags(sessionInfo) & ~flag);
}
[[nodiscard]] inline bool isServerSession(const SessionInfo* sessionInfo) noexcept {
  return hasSessionFlag(sessionInfo, SESSION_FLAG_SERVER);
}
[[nodiscard]] inline const ProtocolInfo* sessionProtocol(const SessionInfo* sessionInfo) noexcept {
  return sessionInfo->protocolInfo.get();
}
[[nodiscard]] inline bool isReqRespSession(const SessionInfo* sessionInfo) noexcept {
  const ProtocolInfo* protocolInfo = sessionProtocol(sessionInfo);
  return protocolInfo != nullptr && protocolInfo->isReqResp != 0;
}
template <typename Function>
[[nodiscard]] inline Function sessionSlot(CheckedWord slot) noexcept {
  return checkedWordGet<Function>(slot);
}

// Records the attribute at fault and returns status.
int32_t setSessionErrorLocus(SessionInfo* sessionInfo, int32_t locus, int32_t errorType,
                             int32_t status) noexcept;
void clearSessionErrorLocus(SessionInfo* sessionInfo) noexcept;

// ---- The message function and the module's own entry points
// --------------------------------------

[[nodiscard]] int32_t sessionMessageFunction(void* objectInfoPtr, int32_t message,
                                             void* messageDataPtr, int32_t messageValue);

// Attributes the session answers itself (everything outside the protocol range).
[[nodiscard]] int32_t getSessionAttribute(SessionInfo* sessionInfo, int32_t* valuePtr,
                                          int32_t attribute) noexcept;
[[nodiscard]] int32_t getSessionAttributeS(SessionInfo* sessionInfo, MessageData* msgData,
                                           int32_t attribute) noexcept;
[[nodiscard]] int32_t setSessionAttribute(SessionInfo* sessionInfo, int32_t value,
                                          int32_t attribute) noexcept;
[[nodiscard]] int32_t setSessionAttributeS(SessionInfo* sessionInfo, const void* data,
                                           int32_t dataLength, int32_t attribute) noexcept;
[[nodiscard]] int32_t deleteSessionAttribute(SessionInfo* sessionInfo, int32_t attribute) noexcept;
[[nodiscard]] int32_t setSessionPrivateKey(SessionInfo* sessionInfo, int32_t privateKey) noexcept;
[[nodiscard]] int32_t setSessionNetworkSocket(SessionInfo* sessionInfo, int32_t socket) noexcept;
[[nodiscard]] int32_t setSessionUserInfo(SessionInfo* sessionInfo, const void* data,
                                         int32_t dataLength, int32_t attribute) noexcept;
[[nodiscard]] int32_t addUrl(SessionInfo* sessionInfo, const void* url, int32_t urlLength) noexcept;

// Activation, connection and close.
[[nodiscard]] int32_t activateSession(SessionInfo* sessionInfo) noexcept;
[[nodiscard]] int32_t closeSession(SessionInfo* sessionInfo) noexcept;
[[nodiscard]] int32_t sendCloseNotification(SessionInfo* sessionInfo, const void* data,
                                            int32_t length) noexcept;
[[nodiscard]] int32_t cleanupReqResp(SessionInfo* sessionInfo, bool isPreTransact) noexcept;
void defaultShutdownFunction(SessionInfo* sessionInfo) noexcept;
[[nodiscard]] int32_t defaultClientStartupFunction(SessionInfo* sessionInfo) noexcept;
[[nodiscard]] int32_t defaultServerStartupFunction(SessionInfo* sessionInfo) noexcept;
[[nodiscard]] int32_t defaultGetAttributeFunction(SessionInfo* sessionInfo, void* data,
                                                  int32_t type) noexcept;
[[nodiscard]] int32_t initSessionNetConnectInfo(const SessionInfo* sessionInfo,
                                                NetConnectInfo* connectInfo) noexcept;
[[nodiscard]] bool checkAttributesConsistent(SessionInfo* sessionInfo, int32_t attribute) noexcept;
[[nodiscard]] int32_t checkServerCertValid(int32_t certificate, ErrorInfo* errorInfo) noexcept;
// The text of a failed check from the certificate's error locus and type (readable: whether they
// could be read at all); always QUIL_ERROR_INVALID.
[[nodiscard]] int32_t describeServerCertError(bool readable, int32_t locus, int32_t type,
                                              ErrorInfo* errorInfo) noexcept;
[[nodiscard]] int32_t getPaddedSize(int32_t length) noexcept;
[[nodiscard]] int32_t getSessionErrorInfo(const SessionInfo* sessionInfo,
                                          ErrorInfo* errorInfo) noexcept;
// The linger time for a close notification: 2 s while the library ends, else the stream's
// time-out clamped to 5..15 s.
[[nodiscard]] int32_t getCloseLingerTime(SessionInfo* sessionInfo) noexcept;

// The data path of push and pop: the count of bytes taken or handed out, or a status. A push
// without data flushes.
[[nodiscard]] int32_t putSessionData(SessionInfo* sessionInfo, const void* data,
                                     int32_t length) noexcept;
[[nodiscard]] int32_t getSessionData(SessionInfo* sessionInfo, void* data, int32_t length) noexcept;
// 0 when everything buffered left, QUIL_STATUS_SPECIAL while a packet is only partly written.
[[nodiscard]] int32_t flushData(SessionInfo* sessionInfo) noexcept;
// 0 for a complete header, QUIL_STATUS_SPECIAL while part of it is missing (resumed next call).
[[nodiscard]] int32_t readFixedHeader(SessionInfo* sessionInfo, void* header,
                                      int32_t headerSize) noexcept;
[[nodiscard]] int32_t readFixedHeaderAtomic(SessionInfo* sessionInfo, void* header,
                                            int32_t headerSize) noexcept;
// One HTTP-carried message into the receive buffer (receiveBufEnd its length), and back out.
[[nodiscard]] int32_t readPkiDatagram(SessionInfo* sessionInfo, int32_t minLength) noexcept;
// One HTTP request or answer into the receive buffer, its URI parts in uriInfo (may be null);
// *http says what came (request type, bytes transferred).
struct HttpDataInfo;
struct HttpUriInfo;
[[nodiscard]] int32_t readHttpIntoReceiveBuffer(SessionInfo* sessionInfo, HttpUriInfo* uriInfo,
                                                HttpDataInfo* http) noexcept;
[[nodiscard]] int32_t writePkiDatagram(SessionInfo* sessionInfo, const char* contentType,
                                       int32_t contentTypeLength) noexcept;

// ---- Protocol fillers
// ------------------------------------------------------------------------------

using SessionFillerFunction = int32_t (*)(SessionInfo* sessionInfo) noexcept;
[[nodiscard]] int32_t setAccessMethodSSH(SessionInfo* sessionInfo) noexcept;
[[nodiscard]] int32_t setAccessMethodSSL(SessionInfo* sessionInfo) noexcept;
[[nodiscard]] int32_t setAccessMethodRTCS(SessionInfo* sessionInfo) noexcept;
[[nodiscard]] int32_t setAccessMethodOCSP(SessionInfo* sessionInfo) noexcept;
[[nodiscard]] int32_t setAccessMethodTSP(SessionInfo* sessionInfo) noexcept;
[[nodiscard]] int32_t setAccessMethodCMP(SessionInfo* sessionInfo) noexcept;
[[nodiscard]] int32_t setAccessMethodSCEP(SessionInfo* sessionInfo) noexcept;
[[nodiscard]] int32_t setAccessMethodCertstore(SessionInfo* sessionInfo) noexcept;

}  // namespace qv

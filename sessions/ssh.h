// SSH 2 inside the session module: the protocol record behind the session, the per-handshake
// record, the peer quirk flags, and the packet, negotiation and key-exchange functions the
// handshake phases share. Private to sessions/ and its tests.
#pragma once

#include <cstdint>

#include "encodings/encodings.h"
#include "platform/platform.h"
#include "sessions/session.h"

namespace qv {

// ---- Sizes and identification -------------------------------------------------------------------

inline constexpr int32_t SSH2_HEADER_SIZE = 16;        // the first cipher block we read at once
inline constexpr int32_t SSH2_MIN_PADLENGTH_SIZE = 4;
inline constexpr int32_t SSH2_PAYLOAD_HEADER_SIZE = 9;  // channel data type, channel, length - 1
inline constexpr int32_t SSH_SEND_STARTOFS = 14;         // length, padding, type, channel, length
inline constexpr int32_t SSH_MAX_IDLINE = 255;
inline constexpr int32_t SSH_MAX_BANNER_LINES = 20;
inline constexpr int32_t SSH_MAX_NOOP_PACKETS = 5;
inline constexpr int32_t SSH_MAX_HASHSIZE = 64;
inline constexpr int32_t SSH_MAX_KEYEX_VALUE = 528;     // an mpint with its 32-bit length
inline constexpr int32_t SSH_MAX_SECRET = 512;
inline constexpr int32_t SSH_MAX_GEXREQUEST = 20;
inline constexpr int32_t SSH_MAX_MACSIZE = 64;
inline constexpr char SSH_ID_STRING[] = "SSH-2.0-quilvane";
inline constexpr int32_t SSH_ID_STRING_SIZE = 16;

// ---- Packet types -------------------------------------------------------------------------------

inline constexpr int32_t SSH_MSG_DISCONNECT = 1;
inline constexpr int32_t SSH_MSG_IGNORE = 2;
inline constexpr int32_t SSH_MSG_UNIMPLEMENTED = 3;
inline constexpr int32_t SSH_MSG_DEBUG = 4;
inline constexpr int32_t SSH_MSG_SERVICE_REQUEST = 5;
inline constexpr int32_t SSH_MSG_SERVICE_ACCEPT = 6;
inline constexpr int32_t SSH_MSG_EXT_INFO = 7;
inline constexpr int32_t SSH_MSG_KEXINIT = 20;
inline constexpr int32_t SSH_MSG_NEWKEYS = 21;
inline constexpr int32_t SSH_MSG_KEXDH_INIT = 30;
inline constexpr int32_t SSH_MSG_KEXDH_REPLY = 31;
inline constexpr int32_t SSH_MSG_KEX_DH_GEX_INIT = 32;
inline constexpr int32_t SSH_MSG_KEX_DH_GEX_REPLY = 33;
inline constexpr int32_t SSH_MSG_KEX_DH_GEX_REQUEST = 34;
inline constexpr int32_t SSH_MSG_USERAUTH_REQUEST = 50;
inline constexpr int32_t SSH_MSG_USERAUTH_FAILURE = 51;
inline constexpr int32_t SSH_MSG_USERAUTH_SUCCESS = 52;
inline constexpr int32_t SSH_MSG_USERAUTH_BANNER = 53;
inline constexpr int32_t SSH_MSG_USERAUTH_INFO_REQUEST = 60;
inline constexpr int32_t SSH_MSG_USERAUTH_INFO_RESPONSE = 61;
inline constexpr int32_t SSH_MSG_GLOBAL_REQUEST = 80;
inline constexpr int32_t SSH_MSG_CHANNEL_OPEN = 90;
inline constexpr int32_t SSH_MSG_CHANNEL_WINDOW_ADJUST = 93;
inline constexpr int32_t SSH_MSG_CHANNEL_DATA = 94;
inline constexpr int32_t SSH_MSG_CHANNEL_REQUEST = 98;
inline constexpr int32_t SSH_MSG_CHANNEL_FAILURE = 100;

// Expected types standing for a set of acceptable ones.
inline constexpr int32_t SSH_MSG_SPECIAL_USERAUTH = 501;
inline constexpr int32_t SSH_MSG_SPECIAL_USERAUTH_PAM = 502;
inline constexpr int32_t SSH_MSG_SPECIAL_CHANNEL = 503;
inline constexpr int32_t SSH_MSG_SPECIAL_REQUEST = 504;
inline constexpr int32_t SSH_MSG_SPECIAL_SERVICEACCEPT = 505;
inline constexpr int32_t SSH_MSG_SPECIAL_LAST = 506;

// Packet classes of the header check.
inline constexpr int32_t SSH_PACKETCLASS_HANDSHAKE = 1;
inline constexpr int32_t SSH_PACKETCLASS_AUTH = 2;
inline constexpr int32_t SSH_PACKETCLASS_DATA = 3;

// ---- Peer quirks (SessionInfo.protocolFlags) ----------------------------------------------------

inline constexpr int32_t SSH_QUIRK_SHORTHMACKEY = 0x01;
inline constexpr int32_t SSH_QUIRK_BAREDSASIG = 0x02;
inline constexpr int32_t SSH_QUIRK_NOSECRETINKEYS = 0x04;
inline constexpr int32_t SSH_QUIRK_RAWSESSIONID = 0x08;
inline constexpr int32_t SSH_QUIRK_PADRSASIG = 0x10;
inline constexpr int32_t SSH_QUIRK_SMALLWINDOW = 0x20;
inline constexpr int32_t SSH_QUIRK_TEXTERRORS = 0x40;
inline constexpr int32_t SSH_QUIRK_NOPAMSUBMETHOD = 0x80;
inline constexpr int32_t SSH_QUIRK_NONEAUTHFIRST = 0x100;
inline constexpr int32_t SSH_QUIRK_EMPTYFAILURELIST = 0x200;
inline constexpr int32_t SSH_QUIRK_EMPTYIGNORE = 0x400;
inline constexpr int32_t SSH_QUIRK_EMPTYSERVICEACCEPT = 0x1000;
inline constexpr int32_t SSH_QUIRK_REALPKOK = 0x2000;
inline constexpr int32_t SSH_QUIRK_NOMANDATORYALGOS = 0x4000;
inline constexpr int32_t SSH_QUIRK_OLDGEXREQUEST = 0x8000;
inline constexpr int32_t SSH_QUIRK_ABORTSATNEWKEYS = 0x10000;
inline constexpr int32_t SSH_QUIRK_MAX = 0x3FFFF;

// Algorithm numbers that aren't contexts.
inline constexpr int32_t SSH_AUTHMETHOD_PASSWORD = 97;
inline constexpr int32_t SSH_AUTHMETHOD_KEYBOARD = 98;
inline constexpr int32_t SSH_ALGO_NONE = 1001;
inline constexpr int32_t SSH_ALGO_COPR_NONE = 8;

// ---- The protocol record ------------------------------------------------------------------------

struct SSHSessionInfo {
  int32_t packetType, padLength;
  int32_t readSeqNo, writeSeqNo;
  int32_t currReadChannel, currWriteChannel, nextChannelNo, nextChannelID;
  int32_t responseType;
  uint8_t responseData[16];
  int32_t responseDataLen;
  int32_t authPending;
  uint8_t headerBuffer[SSH2_HEADER_SIZE];
  int32_t partialPacketDataLength;
  uint8_t authUserNameHash[20];
  int32_t authMethod;
  // A data-phase packet whose decrypted length failed its checks: read to a fixed bound, then
  // refused as a MAC failure, so the length check leaks nothing.
  int32_t badLengthPending;
  int32_t channelDataLength;  // CHANNEL_DATA header values, acted on once the MAC verifies
  int32_t channelNo;
};

[[nodiscard]] inline int32_t sshQuirks(const SessionInfo* sessionInfo) noexcept {
  return sessionInfo->protocolFlags.isValid() ? sessionInfo->protocolFlags.value : 0;
}
[[nodiscard]] bool sanityCheckSessionSSH(const SessionInfo* sessionInfo) noexcept;
[[nodiscard]] inline SSHSessionInfo* sshInfo(SessionInfo* sessionInfo) noexcept {
  return static_cast<SSHSessionInfo*>(sessionInfo->protocolData);
}

// ---- The handshake record -----------------------------------------------------------------------

struct SSHAlgorithmInfo;
struct SSHHandshakeInfo;
using SSHHandshakeFunction = int32_t (*)(SessionInfo* sessionInfo,
                                         SSHHandshakeInfo* handshakeInfo) noexcept;

struct SSHHandshakeInfo {
  uint8_t exchangeHash[SSH_MAX_HASHSIZE];
  int32_t exchangeHashLength;
  int32_t exchangeHashAlgo;
  int32_t exchangeHashContext, altExchangeHashContext;
  uint8_t clientKeyexValue[SSH_MAX_KEYEX_VALUE];
  uint8_t serverKeyexValue[SSH_MAX_KEYEX_VALUE];
  int32_t clientKeyexValueLength, serverKeyexValueLength;
  int32_t hostKeyAlgo, hostKeyHashAlgo, cipherKeySize;
  uint8_t sharedSecret[SSH_MAX_SECRET];
  int32_t sharedSecretLength;
  int32_t keyexAlgo;
  int32_t dhContext, dhKeySize, requestedKeySize;
  uint8_t gexRequest[SSH_MAX_GEXREQUEST];
  int32_t gexRequestLength;
  int32_t isFixedGroup, isECDH, sendExtInfo;
  const SSHAlgorithmInfo* hostKeyTable;
  int32_t hostKeyTableSize;
  CheckedWord beginHandshakeFunction, exchangeKeysFunction, completeHandshakeFunction;
};

void initHandshakeInfo(SSHHandshakeInfo* handshakeInfo) noexcept;
void destroyHandshakeInfo(SSHHandshakeInfo* handshakeInfo) noexcept;

// The phase initialisers of the client and server handshakes.
[[nodiscard]] int32_t initSSH2clientProcessing(SSHHandshakeInfo* handshakeInfo) noexcept;
[[nodiscard]] int32_t initSSH2serverProcessing(SSHHandshakeInfo* handshakeInfo) noexcept;

// ---- Identification -----------------------------------------------------------------------------

// Reads the peer's identification line into the receive buffer (receiveBufEnd its length) and
// records what it says about the peer.
[[nodiscard]] int32_t readIdentificationSSH(SessionInfo* sessionInfo) noexcept;
// The peer flags and SESSION_FLAG_PEERISSELF for a software version.
void recogniseSSHPeer(SessionInfo* sessionInfo, const char* software, int32_t length) noexcept;
[[nodiscard]] int32_t completeStartupSSH(SessionInfo* sessionInfo) noexcept;
[[nodiscard]] int32_t serverStartupSSH(SessionInfo* sessionInfo) noexcept;
[[nodiscard]] int32_t completeHandshakeSSH(SessionInfo* sessionInfo,
                                           SSHHandshakeInfo* handshakeInfo) noexcept;
// The shared tail of every failed handshake step.
[[nodiscard]] int32_t failHandshakeSSH(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo,
                                       int32_t status, bool releaseContexts) noexcept;
// The server's fingerprint attribute from its private key's SSH form.
[[nodiscard]] int32_t addServerFingerprintSSH(SessionInfo* sessionInfo, int32_t key) noexcept;

// ---- Packet reading -----------------------------------------------------------------------------

[[nodiscard]] const char* getSSHPacketName(int32_t packetType) noexcept;
[[nodiscard]] bool packetTypeInClass(int32_t packetType, int32_t packetClass) noexcept;
// The type or a member of the set an expected type above 500 stands for.
[[nodiscard]] bool packetTypeMatches(int32_t packetType, int32_t expectedType) noexcept;
// The type a failure names as missing when it expected this one.
[[nodiscard]] int32_t reportedPacketType(int32_t expectedType) noexcept;
[[nodiscard]] int32_t readHSPacketSSH2(SessionInfo* sessionInfo, int32_t expectedType,
                                       int32_t minPacketSize) noexcept;
[[nodiscard]] int32_t readAuthPacketSSH2(SessionInfo* sessionInfo, int32_t expectedType,
                                         int32_t minPacketSize) noexcept;
// The MAC over sequence number, length and data against the macSize bytes behind the data.
[[nodiscard]] int32_t checkMacSSH(int32_t macContext, int32_t seqNo, const uint8_t* data,
                                  int32_t dataMaxLength, int32_t dataLength,
                                  int32_t macSize) noexcept;
[[nodiscard]] int32_t checkMacSSHIncremental(int32_t macContext, int32_t seqNo,
                                             const uint8_t* data, int32_t dataMaxLength,
                                             int32_t dataLength, int32_t packetDataLength,
                                             int32_t phase, int32_t macSize) noexcept;
[[nodiscard]] int32_t getDisconnectInfo(SessionInfo* sessionInfo, Stream* stream) noexcept;
[[nodiscard]] int32_t readHeaderFunctionSSH(SessionInfo* sessionInfo, int32_t* readState) noexcept;
[[nodiscard]] int32_t processBodyFunctionSSH(SessionInfo* sessionInfo,
                                             int32_t* readState) noexcept;
// The largest packet length the receive buffer admits from `bufferFree` free bytes: the fixed
// amount a reader consumes after a refused length.
[[nodiscard]] int32_t sshBogusLength(const SessionInfo* sessionInfo, int32_t bufferFree) noexcept;

// Handed CHANNEL_DATA's channel and length, and every control message, once the MAC verifies.
// The channel code answers NOTAVAIL until it is built.
[[nodiscard]] int32_t processChannelControlMessage(SessionInfo* sessionInfo, Stream* stream) noexcept;
[[nodiscard]] int32_t selectChannelDataSSH(SessionInfo* sessionInfo, int32_t channelNo,
                                           int32_t dataLength) noexcept;
[[nodiscard]] int32_t getCurrentChannelNo(SessionInfo* sessionInfo) noexcept;
[[nodiscard]] int32_t closeChannelsSSH(SessionInfo* sessionInfo) noexcept;
// Appends a queued control response as a further packet of the open stream.
[[nodiscard]] int32_t appendChannelResponseSSH(SessionInfo* sessionInfo, Stream* stream) noexcept;

// ---- Packet writing -----------------------------------------------------------------------------

[[nodiscard]] int32_t openPacketStreamSSH(Stream* stream, const SessionInfo* sessionInfo,
                                          int32_t packetType) noexcept;
[[nodiscard]] int32_t openPacketStreamSSHEx(Stream* stream, const SessionInfo* sessionInfo,
                                            int32_t bufferSize, int32_t packetType) noexcept;
[[nodiscard]] int32_t continuePacketStreamSSH(Stream* stream, int32_t packetType,
                                              int32_t* packetOffset) noexcept;
[[nodiscard]] int32_t streamBookmarkComplete(Stream* stream, void** dataPtrPtr, int32_t* length,
                                             int32_t bookmark) noexcept;
[[nodiscard]] int32_t wrapPlaintextPacketSSH2(SessionInfo* sessionInfo, Stream* stream,
                                              int32_t offset) noexcept;
[[nodiscard]] int32_t wrapPacketSSH2(SessionInfo* sessionInfo, Stream* stream, int32_t offset,
                                     bool useQuantisedPadding) noexcept;
[[nodiscard]] int32_t sendPacketSSH2(SessionInfo* sessionInfo, Stream* stream) noexcept;
[[nodiscard]] int32_t wrapSendPacketSSH2(SessionInfo* sessionInfo, Stream* stream) noexcept;
[[nodiscard]] int32_t createMacSSH(int32_t macContext, int32_t seqNo, uint8_t* data,
                                   int32_t dataMaxLength, int32_t dataLength) noexcept;
void initSSH2processing(SessionInfo* sessionInfo) noexcept;
void shutdownFunctionSSH(SessionInfo* sessionInfo) noexcept;
[[nodiscard]] int32_t preparePacketFunctionSSH(SessionInfo* sessionInfo) noexcept;
// Takes length bytes of the peer's window for the send channel, first waiting (up to the write
// time-out) for window adjusts when it holds less.
[[nodiscard]] int32_t reserveSendWindowSSH(SessionInfo* sessionInfo, int32_t length) noexcept;

// ---- Algorithm negotiation ----------------------------------------------------------------------

struct SSHAlgorithmInfo {
  const char* name;
  int32_t nameLen;
  int32_t algo, subAlgo, parameter;
};

inline constexpr int32_t ALGOMATCH_FIRST = 1;
inline constexpr int32_t ALGOMATCH_FIRST_CHECKED = 2;
inline constexpr int32_t ALGOMATCH_PREFERRED = 3;

struct AlgoListReadInfo {
  const SSHAlgorithmInfo* algoInfo;
  int32_t noAlgoInfoEntries;
  int32_t wantedAlgo, matchMode;
  int32_t wantedParameter;  // with a wanted algorithm: the row's parameter too (0 = any)
  int32_t allowECC, lookForExtInfo;
  int32_t algo, subAlgo, parameter;
  int32_t guessMismatch, extInfoFound;
};

inline constexpr int32_t SSH_ALGOCLASS_KEYEX = 1;
inline constexpr int32_t SSH_ALGOCLASS_KEYEX_NOECC = 2;
inline constexpr int32_t SSH_ALGOCLASS_ENCR = 3;
inline constexpr int32_t SSH_ALGOCLASS_SIGN = 4;
inline constexpr int32_t SSH_ALGOCLASS_MAC = 5;
inline constexpr int32_t SSH_ALGOCLASS_COPR = 6;

extern const SSHAlgorithmInfo algoStringKeyexTbl[];
// The build has no elliptic curves, so the two key-exchange tables are the same.
inline const SSHAlgorithmInfo* const algoStringKeyexNoECCTbl = algoStringKeyexTbl;
extern const SSHAlgorithmInfo algoStringPubkeyTbl[];
extern const SSHAlgorithmInfo algoStringPubkeyRSATbl[];
extern const SSHAlgorithmInfo algoStringPubkeyDSATbl[];
extern const SSHAlgorithmInfo algoStringEncrTbl[];
extern const SSHAlgorithmInfo algoStringMACTbl[];
extern const SSHAlgorithmInfo algoStringCoprTbl[];
extern const SSHAlgorithmInfo algoStringMapTbl[];
extern const SSHAlgorithmInfo algoStringUserauthentPWTbl[];
extern const SSHAlgorithmInfo algoStringUserauthentPKCTbl[];
// Rows of each table counting its terminator.
extern const int32_t algoStringKeyexTblSize, algoStringPubkeyTblSize, algoStringPubkeyRSATblSize,
    algoStringPubkeyDSATblSize, algoStringEncrTblSize, algoStringMACTblSize, algoStringCoprTblSize,
    algoStringMapTblSize, algoStringUserauthentTblSize;

[[nodiscard]] int32_t readAlgoStringEx(Stream* stream, AlgoListReadInfo* algoListInfo,
                                       ErrorInfo* errorInfo) noexcept;
[[nodiscard]] int32_t readAlgoString(Stream* stream, const SSHAlgorithmInfo* algoInfo,
                                     int32_t noAlgoInfoEntries, int32_t* algo, bool isServer,
                                     ErrorInfo* errorInfo) noexcept;
[[nodiscard]] int32_t readAlgoStringPair(Stream* stream, const SSHAlgorithmInfo* algoInfo,
                                         int32_t noAlgoInfoEntries, int32_t* algo,
                                         int32_t* subAlgo, int32_t* parameter, bool isServer,
                                         ErrorInfo* errorInfo) noexcept;
[[nodiscard]] int32_t writeAlgoList(Stream* stream, const SSHAlgorithmInfo* algoInfo,
                                    int32_t noAlgoInfoEntries) noexcept;
[[nodiscard]] int32_t writeAlgoClassList(Stream* stream, int32_t algoClass) noexcept;
[[nodiscard]] int32_t writeAlgoString(Stream* stream, int32_t algo) noexcept;
[[nodiscard]] int32_t writeAlgoStringEx(Stream* stream, int32_t algo, int32_t subAlgo,
                                        int32_t parameter, int32_t option) noexcept;
[[nodiscard]] int32_t processHelloSSH(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo,
                                      int32_t* keyexLength, bool isServer) noexcept;
// The negotiation half of processHelloSSH over a KEXINIT payload after its type byte.
[[nodiscard]] int32_t processKexinitSSH(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo,
                                        Stream* stream, bool isServer) noexcept;
[[nodiscard]] int32_t readExtensionsSSH(SessionInfo* sessionInfo, Stream* stream) noexcept;
[[nodiscard]] int32_t writeExtensionsSSH(SessionInfo* sessionInfo, Stream* stream) noexcept;
[[nodiscard]] int32_t checkReadPublicKey(Stream* stream, int32_t* pubkeyAlgo,
                                         int32_t* keyDataStart, ErrorInfo* errorInfo) noexcept;
[[nodiscard]] int32_t hashHandshakeStrings(SSHHandshakeInfo* handshakeInfo,
                                           const void* clientString, int32_t clientStringLength,
                                           const void* serverString,
                                           int32_t serverStringLength) noexcept;

// ---- Key exchange -------------------------------------------------------------------------------

[[nodiscard]] int32_t initDHcontextSSH(int32_t* context, int32_t* keySize, const void* keyData,
                                       int32_t keyDataLength, int32_t requestedKeySize) noexcept;
// p and g of a DH context, as the mpints of its SSH form: they start 14 bytes into buffer (behind
// the total length and "ssh-dh"), *groupLength bytes long.
[[nodiscard]] int32_t getDHGroupSSH(int32_t dhContext, uint8_t* buffer, int32_t bufferSize,
                                    int32_t* groupLength) noexcept;
[[nodiscard]] int32_t completeKeyex(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo,
                                    bool isServer) noexcept;
[[nodiscard]] int32_t hashAsString(int32_t hashContext, const void* data,
                                   int32_t dataLength) noexcept;
[[nodiscard]] int32_t hashAsMPI(int32_t hashContext, const void* data, int32_t dataLength) noexcept;
[[nodiscard]] int32_t initSecurityContextsSSH(SessionInfo* sessionInfo,
                                              SSHHandshakeInfo* handshakeInfo) noexcept;
void destroySecurityContextsSSH(SessionInfo* sessionInfo) noexcept;
[[nodiscard]] int32_t initSecurityInfo(SessionInfo* sessionInfo,
                                       SSHHandshakeInfo* handshakeInfo) noexcept;
// One derived value (8..40 bytes) of key derivation: HASH(K || H || label || H), extended by
// HASH(K || H || first block) when longer than one hash.
[[nodiscard]] int32_t deriveKeySSH(int32_t hashAlgo, const uint8_t* secret, int32_t secretLength,
                                   const uint8_t* exchangeHash, int32_t exchangeHashLength,
                                   const uint8_t* sessionId, int32_t sessionIdLength, char label,
                                   bool omitSecret, uint8_t* output, int32_t outputLength) noexcept;

// Creating a context through the system device, and releasing a handle.
[[nodiscard]] int32_t createContextSSH(int32_t ownerHandle, int32_t algorithm,
                                       int32_t* context) noexcept;
void releaseContextSSH(int32_t* context) noexcept;
// Big-endian 32-bit words in packet buffers; a word above 0x7FFFFFFF reads as -1.
inline void sshPutUint32(uint8_t* buffer, int32_t value) noexcept {
  const auto word = static_cast<uint32_t>(value);
  buffer[0] = static_cast<uint8_t>(word >> 24);
  buffer[1] = static_cast<uint8_t>(word >> 16);
  buffer[2] = static_cast<uint8_t>(word >> 8);
  buffer[3] = static_cast<uint8_t>(word);
}
[[nodiscard]] inline int32_t sshGetUint32(const uint8_t* buffer) noexcept {
  const uint32_t value = (static_cast<uint32_t>(buffer[0]) << 24) |
                         (static_cast<uint32_t>(buffer[1]) << 16) |
                         (static_cast<uint32_t>(buffer[2]) << 8) | buffer[3];
  return value > 0x7FFFFFFFU ? -1 : static_cast<int32_t>(value);
}
inline void wipeSSH(void* buffer, int32_t length) noexcept {
  platform::wipeMemory(buffer, static_cast<size_t>(length));
}

}  // namespace qv

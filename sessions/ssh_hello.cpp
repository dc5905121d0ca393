// The peer's SSH_MSG_KEXINIT turned into the negotiated key exchange, host key, cipher and MAC.
#include <cstring>

#include "core/services/services.h"
#include "sessions/ssh.h"

namespace qv {
namespace {

constexpr int32_t KEXINIT_COOKIE_SIZE = 16;
constexpr int32_t MIN_KEXINIT_SIZE = 128;

// Sets up the read of one name-list. A server matches against the algorithm it wants and learns
// whether the client's guess was off, while a client picks by preference, and writeClientKexinit
// then offers just that pick.
[[nodiscard]] int32_t readListInto(Stream* stream, AlgoListReadInfo* info,
                                   const SSHAlgorithmInfo* table, int32_t rows, bool isServer,
                                   int32_t wantedAlgo, bool lookForExtInfo,
                                   ErrorInfo* errorInfo) noexcept {
  *info = AlgoListReadInfo{};
  info->lookForExtInfo = lookForExtInfo ? TRUE_WORD : 0;
  info->algoInfo = table;
  info->noAlgoInfoEntries = rows;
  if (isServer) {
    info->matchMode = ALGOMATCH_FIRST_CHECKED;
    info->wantedAlgo = wantedAlgo;
  } else {
    info->matchMode = ALGOMATCH_PREFERRED;
  }
  return readAlgoStringEx(stream, info, errorInfo);
}

// Adds an explanation when no cipher or MAC matched and the server is known to lack the mandatory
// ones. The status itself is returned as it came.
[[nodiscard]] int32_t mandatoryAlgosText(SessionInfo* sessionInfo, int32_t status) noexcept {
  if (status == QUIL_ERROR_NOTAVAIL && (sshQuirks(sessionInfo) & SSH_QUIRK_NOMANDATORYALGOS) != 0) {
    return retExtErrAltFn(status, &sessionInfo->errorInfo,
                          ", the server doesn't support the mandatory-to-implement SSH algorithms");
  }
  return status;
}

}  // namespace

//   byte         SSH_MSG_KEXINIT (already read)
//   byte[16]     cookie
//   name-list    kex_algorithms, server_host_key_algorithms,
//                encryption c2s, s2c, mac c2s, s2c, compression c2s, s2c, languages c2s, s2c
//   boolean      first_kex_packet_follows
//   uint32       0 (reserved)
int32_t processKexinitSSH(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo, Stream* stream,
                          bool isServer) noexcept {
  ErrorInfo* errorInfo = &sessionInfo->errorInfo;
  // The cookie matters only to the exchange hash, which takes the whole packet from the buffer, so
  // it's skipped here.
  int32_t status = sSkip(stream, KEXINIT_COOKIE_SIZE, KEXINIT_COOKIE_SIZE);
  if (statusError(status)) return status;

  // Only a server looks for ext-info-c; a client treats it as a name it doesn't know.
  AlgoListReadInfo info{};
  status = readListInto(stream, &info, algoStringKeyexTbl, algoStringKeyexTblSize, isServer,
                        QUIL_ALGO_DH, isServer, errorInfo);
  if (statusError(status)) return status;
  // Saved now, as the host key read below resets info.
  const bool keyexMismatch = info.guessMismatch != 0;
  handshakeInfo->keyexAlgo = info.algo;
  // A parameter of zero stands for group exchange, where the group is agreed on later. Otherwise
  // it gives the size of the fixed group, and isFixedGroup then steers the client's choice of
  // messages.
  if (info.algo == QUIL_ALGO_DH) {
    handshakeInfo->exchangeHashAlgo = info.subAlgo;
    if (info.parameter == 0) {
      handshakeInfo->requestedKeySize = 192;
    } else {
      handshakeInfo->requestedKeySize = info.parameter;
      handshakeInfo->isFixedGroup = TRUE_WORD;
    }
  } else {
    handshakeInfo->isECDH = TRUE_WORD;
    handshakeInfo->exchangeHashAlgo = info.subAlgo;
  }
  if (info.extInfoFound != 0) handshakeInfo->sendExtInfo = TRUE_WORD;

  int32_t ownKeyAlgo = 0;
  // A server can offer only the key it has, so its first table row supplies the wanted algorithm.
  // A table with fewer than two rows is a setup error on our side.
  if (isServer) {
    if (handshakeInfo->hostKeyTable == nullptr || handshakeInfo->hostKeyTableSize < 2) {
      return QUIL_ERROR_INTERNAL;
    }
    ownKeyAlgo = handshakeInfo->hostKeyTable[0].algo;
  }
  status = readListInto(stream, &info, handshakeInfo->hostKeyTable, handshakeInfo->hostKeyTableSize,
                        isServer, ownKeyAlgo, false, errorInfo);
  if (statusError(status)) return status;
  const bool hostKeyMismatch = info.guessMismatch != 0;
  handshakeInfo->hostKeyAlgo = info.algo;
  handshakeInfo->hostKeyHashAlgo = info.subAlgo;

  int32_t subAlgo = 0, parameter = 0;
  // Reads the lists for both directions into one cipher, since the session has no room for a
  // different one each way.
  status = readAlgoStringPair(stream, algoStringEncrTbl, algoStringEncrTblSize,
                              &sessionInfo->cipherAlgo, &subAlgo, &parameter, isServer, errorInfo);
  if (statusError(status)) return mandatoryAlgosText(sessionInfo, status);
  // Must be taken before the MAC lists are read, because that call writes to the same variable.
  handshakeInfo->cipherKeySize = parameter;
  status = readAlgoStringPair(stream, algoStringMACTbl, algoStringMACTblSize,
                              &sessionInfo->integrityAlgo, &subAlgo, &parameter, isServer,
                              errorInfo);
  if (statusError(status)) return mandatoryAlgosText(sessionInfo, status);
  int32_t compression = 0;
  // The result is dropped: the lists are read to make sure that there's a match in each direction.
  for (int32_t direction = 0; direction < 2; direction++) {
    status = readAlgoString(stream, algoStringCoprTbl, algoStringCoprTblSize, &compression,
                            isServer, errorInfo);
    if (statusError(status)) return status;
  }
  // The two language lists are skipped, whatever they hold.
  status = readUniversal32(stream);
  if (statusOK(status)) status = readUniversal32(stream);
  int32_t guessFollows = 0;
  if (statusOK(status)) {
    // A negative value is a read error and is passed on. Otherwise the reserved word must still be
    // present, though its value is ignored.
    guessFollows = sgetc(stream);
    status = guessFollows < 0 ? guessFollows : readUint32(stream);
  }
  if (statusError(status)) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid hello packet language string/trailer data");
  }
  // From here on exchangeHashContext is the one in use. Both contexts already hold the
  // identification strings, so swapping them for SHA-2 loses nothing.
  if (handshakeInfo->exchangeHashAlgo == QUIL_ALGO_SHA2) {
    const int32_t context = handshakeInfo->exchangeHashContext;
    handshakeInfo->exchangeHashContext = handshakeInfo->altExchangeHashContext;
    handshakeInfo->altExchangeHashContext = context;
  }
  // The peer has already sent a key exchange packet built on a wrong guess. The special status
  // lets the caller know, so that the packet isn't taken for the real one.
  if (guessFollows != 0 && (keyexMismatch || hostKeyMismatch)) return QUIL_STATUS_SPECIAL;
  return QUIL_OK;
}

// Leaves the KEXINIT in receiveBuffer and returns its length through keyexLength, because the
// caller still has to hash it. No other packet may be read before that.
int32_t processHelloSSH(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo,
                        int32_t* keyexLength, bool isServer) noexcept {
  *keyexLength = 0;
  const int32_t length = readHSPacketSSH2(sessionInfo, SSH_MSG_KEXINIT, MIN_KEXINIT_SIZE);
  if (statusError(length)) return length;
  *keyexLength = length;
  Stream stream;
  sMemConnect(&stream, sessionInfo->receiveBuffer, length);
  const int32_t status = processKexinitSSH(sessionInfo, handshakeInfo, &stream, isServer);
  (void)sMemDisconnect(&stream);
  return status;
}

}  // namespace qv

// SSH_MSG_EXT_INFO both ways, the header of a public-key blob, and the identification strings
// in the exchange hash.
#include <cstring>

#include "core/services/services.h"
#include "sessions/ssh.h"

namespace qv {
namespace {

// Bounds the loop in readExtensionsSSH, whose count comes from the peer.
constexpr int32_t MAX_EXTENSIONS = 16;
constexpr int32_t MAX_EXTENSION_NAME = 64;

}  // namespace

//   uint32   nr-extensions
//   repeat   string extension-name, string extension-value
int32_t readExtensionsSSH(SessionInfo* sessionInfo, Stream* stream) noexcept {
  // The extensions are parsed for form only: names are kept just long enough for an error message,
  // values are skipped, and nothing is stored in the session.
  ErrorInfo* errorInfo = &sessionInfo->errorInfo;
  const int32_t count = readUint32(stream);
  if (statusError(count)) retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid SSH extension information");
  if (count > MAX_EXTENSIONS) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid SSH extension count %d, should be 0...%d", count,
           MAX_EXTENSIONS);
  }
  for (int32_t i = 0; i < count; i++) {
    // One byte more than the longest name, and zeroed, so the text stays terminated.
    char name[MAX_EXTENSION_NAME + 1] = {};
    int32_t nameLength = 0;
    if (statusError(readString32(stream, name, MAX_EXTENSION_NAME, &nameLength))) {
      retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid SSH extension name for extension %d", i);
    }
    const int32_t valueLength = readUint32(stream);
    // An empty value is allowed and needs no skip. A length beyond the data that's left fails in
    // sSkip.
    if (statusError(valueLength) || valueLength > MAX_INTLENGTH_SHORT ||
        (valueLength > 0 && statusError(sSkip(stream, valueLength, MAX_INTLENGTH_SHORT)))) {
      // The name is the peer's data, so it's sanitised before it goes into a message.
      retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid extension data for extension %d, '%s'", i,
             sanitiseString(name, MAX_EXTENSION_NAME + 1, nameLength));
    }
  }
  return QUIL_OK;
}

// Announces the signature algorithms of our public-key table and a preference, "p", for doing
// without flow control.
int32_t writeExtensionsSSH(SessionInfo*, Stream* stream) noexcept {
  // The count has to equal the number of name and value pairs written below.
  int32_t status = writeUint32(stream, 2);
  if (statusOK(status)) status = writeString32(stream, "server-sig-algs", 15);
  if (statusOK(status)) status = writeAlgoList(stream, algoStringPubkeyTbl, algoStringPubkeyTblSize);
  if (statusOK(status)) status = writeString32(stream, "no-flow-control", 15);
  if (statusOK(status)) status = writeString32(stream, "p", 1);
  return status;
}

//   uint32   blob length
//   string   "ssh-rsa": mpint e, mpint n      "ssh-dss": mpint p, q, g, y
int32_t checkReadPublicKey(Stream* stream, int32_t* pubkeyAlgo, int32_t* keyDataStart,
                           ErrorInfo* errorInfo) noexcept {
  *pubkeyAlgo = 0;
  *keyDataStart = 0;
  // Read to get past it. Whether it agrees with what follows is for the caller to check, as
  // checkHostKeySSH does.
  const int32_t blobLength = readUint32(stream);
  if (statusError(blobLength)) return blobLength;
  AlgoListReadInfo info{};
  info.algoInfo = algoStringPubkeyTbl;
  info.noAlgoInfoEntries = algoStringPubkeyTblSize;
  info.matchMode = ALGOMATCH_FIRST;
  int32_t status = readAlgoStringEx(stream, &info, errorInfo);
  if (statusError(status)) return status;
  // Where the key's integers begin. For "ssh-rsa" in a stream that starts with the blob, that's 4
  // + 4 + 7 = 15.
  const int32_t offset = stell(stream);
  int32_t length = 0;
  // The integers are walked over without being stored. Those that show the key's strength, n for
  // RSA and p and y for DSA, go through the checked read with its range of 126 to 512 bytes, while
  // the others need only be well formed.
  switch (info.algo) {
    case QUIL_ALGO_RSA:
      status = readInteger32(stream, nullptr, &length, 1, MAX_INTEGER_SIZE);
      if (statusOK(status)) status = readInteger32Checked(stream, nullptr, &length, 126, 512);
      break;
    case QUIL_ALGO_DSA:
      status = readInteger32Checked(stream, nullptr, &length, 126, 512);
      if (statusOK(status)) status = readInteger32(stream, nullptr, &length, 1, MAX_INTEGER_SIZE);
      if (statusOK(status)) status = readInteger32(stream, nullptr, &length, 1, MAX_INTEGER_SIZE);
      if (statusOK(status)) status = readInteger32Checked(stream, nullptr, &length, 126, 512);
      break;
    // The table matched an algorithm whose layout isn't handled here. A new row in it needs a case
    // above.
    default:
      return QUIL_ERROR_INTERNAL;
  }
  if (statusError(status)) return status;
  *pubkeyAlgo = info.algo;
  *keyDataStart = offset;
  return QUIL_OK;
}

// The strings are exchanged before the hash algorithm is negotiated, so they go into both
// candidate contexts. processKexinitSSH later decides which of the two carries on.
int32_t hashHandshakeStrings(SSHHandshakeInfo* handshakeInfo, const void* clientString,
                             int32_t clientStringLength, const void* serverString,
                             int32_t serverStringLength) noexcept {
  if (clientStringLength < 1 || clientStringLength > MAX_INTLENGTH_SHORT || serverStringLength < 1 ||
      serverStringLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t contexts[2] = {handshakeInfo->exchangeHashContext,
                               handshakeInfo->altExchangeHashContext};
  for (const int32_t context : contexts) {
    // This hash context doesn't exist, so there's nothing to feed.
    if (context == -1) continue;
    // Client before server, whichever side we are, or the two ends would arrive at different
    // hashes.
    int32_t status = hashAsString(context, clientString, clientStringLength);
    if (statusOK(status)) status = hashAsString(context, serverString, serverStringLength);
    if (statusError(status)) return status;
  }
  return QUIL_OK;
}

}  // namespace qv

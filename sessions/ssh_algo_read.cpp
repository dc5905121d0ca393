// Reading an SSH name-list and matching it against one of our algorithm tables.
#include <cstring>

#include "core/services/services.h"
#include "sessions/ssh.h"

namespace qv {
namespace {

// Takes one SSH name-list off a stream and settles on one row of the caller's algorithm table.
// readAlgoStringEx does the work: it checks the request, reads the whole list into a local buffer,
// then walks the names once, with findRow, rowUsable and rowWanted deciding which rows count. The
// match mode sets whether the remote side's order or the table's order wins, and the answer goes
// back in the info struct. readAlgoString and readAlgoStringPair wrap this, choosing the mode by
// role and, for a pair, feeding the first answer into the second read.
constexpr int32_t MAX_NAME_LENGTH = 128;  // longer is refused
constexpr int32_t MAX_NAMES = 32;
// Four still admits "none", the shortest name in the tables.
constexpr int32_t MIN_USABLE_NAME = 4;    // shorter or longer ones are passed over
constexpr int32_t MAX_USABLE_NAME = 64;
constexpr int32_t MAX_LIST_LENGTH = 16383;
constexpr char kExtInfoName[] = "ext-info-c";

// The row of a name, or -1.
[[nodiscard]] int32_t findRow(const AlgoListReadInfo* info, const char* name,
                              int32_t length) noexcept {
  // The tables' size constants count the closing row, so the null-name test is what ends the
  // search there.
  for (int32_t i = 0; i < info->noAlgoInfoEntries && info->algoInfo[i].name != nullptr; i++) {
    const SSHAlgorithmInfo& row = info->algoInfo[i];
    // The name is a slice of the list with no terminator. Comparing lengths first keeps memcmp
    // inside the slice and stops "ssh-rs" from matching "ssh-rsa".
    if (row.nameLen == length && memcmp(row.name, name, static_cast<size_t>(length)) == 0) return i;
  }
  return -1;
}

[[nodiscard]] bool rowUsable(const AlgoListReadInfo* info, const SSHAlgorithmInfo& row) noexcept {
  if (row.algo != SSH_AUTHMETHOD_PASSWORD && row.algo != SSH_AUTHMETHOD_KEYBOARD &&
      row.algo != SSH_ALGO_NONE && algoAvailable(row.algo) != TRUE_WORD) {
    return false;
  }
  // subAlgo is looked up as an algorithm only in this range, because other rows can hold something
  // else there, such as the CBC mode in the cipher table.
  if (row.algo >= 100 && row.algo < 200 && row.subAlgo != 0 &&
      algoAvailable(row.subAlgo) != TRUE_WORD) {
    return false;
  }
  if ((row.algo == QUIL_ALGO_ECDSA || row.algo == QUIL_ALGO_ECDH) && info->allowECC == 0) {
    return false;
  }
  return true;
}

// Only ALGOMATCH_FIRST can turn a row down here. The checked mode accepts a different algorithm
// and reports it through guessMismatch, and the preferred mode carries no wanted algorithm.
[[nodiscard]] bool rowWanted(const AlgoListReadInfo* info, const SSHAlgorithmInfo& row) noexcept {
  if (info->matchMode != ALGOMATCH_FIRST || info->wantedAlgo == 0) return true;
  return row.algo == info->wantedAlgo &&
         (info->wantedParameter == 0 || row.parameter == info->wantedParameter);
}

[[nodiscard]] int32_t noMatch(const char* list, int32_t length, ErrorInfo* errorInfo) noexcept {
  char text[256];
  // One of the 256 bytes stays free, so a longer list is cut to its first 255 bytes for the
  // message.
  const int32_t shown = length < 255 ? length : 255;
  memcpy(text, list, static_cast<size_t>(shown));
  retExt(QUIL_ERROR_NOTAVAIL, errorInfo,
         "No algorithm compatible with the remote system's selection was found: '%s'",
         sanitiseString(text, 256, shown));
}

}  // namespace

int32_t readAlgoStringEx(Stream* stream, AlgoListReadInfo* info, ErrorInfo* errorInfo) noexcept {
  // The checked mode needs a guess to compare with, and the preferred mode must come without one.
  // A bad request is returned before the stream is touched.
  if (info->algoInfo == nullptr || info->noAlgoInfoEntries < 1 || info->noAlgoInfoEntries > 19 ||
      info->matchMode < ALGOMATCH_FIRST || info->matchMode > ALGOMATCH_PREFERRED ||
      (info->matchMode == ALGOMATCH_FIRST_CHECKED &&
       (info->wantedAlgo < 1 || info->wantedAlgo > 304)) ||
      (info->matchMode == ALGOMATCH_PREFERRED && info->wantedAlgo != 0)) {
    return QUIL_ERROR_INTERNAL;
  }
  // Cleared before reading, so a failed call leaves no algorithm from an earlier use of the same
  // struct.
  info->algo = info->subAlgo = info->parameter = 0;
  info->guessMismatch = info->extInfoFound = 0;
  //   name-list  a string of comma-separated names (RFC 4251 section 5)
  const int32_t length = readUint32(stream);
  // The upper bound is also the size of the buffer below, so it must be tested before the read.
  if (length < 4 || length > MAX_LIST_LENGTH) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid algorithm ID string");
  }
  char list[MAX_LIST_LENGTH];
  if (statusError(sread(stream, list, length))) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid algorithm ID string");
  }
  int32_t bestRow = -1;
  bool matched = false;
  int32_t nameCount = 0;
  // With <= a trailing comma yields one last empty name: "ssh-rsa," has length 8, so the second
  // pass starts at 8, counts an empty name and passes over it.
  for (int32_t start = 0; start <= length && nameCount <= MAX_NAMES;) {
    int32_t end = start;
    while (end < length && list[end] != ',') end++;
    const int32_t nameLength = end - start;
    const char* name = list + start;
    start = end + 1;
    // Every name counts, even one passed over or following the match, so a 33rd name fails the
    // whole list.
    if (++nameCount > MAX_NAMES) {
      retExt(QUIL_ERROR_OVERFLOW, errorInfo,
             "Excessive number (more than %d) of SSH algorithm strings encountered", MAX_NAMES);
    }
    // A name of 65 to 128 characters is merely ignored, while one of 129 fails the whole list.
    if (nameLength > MAX_NAME_LENGTH) {
      retExt(QUIL_ERROR_OVERFLOW, errorInfo,
             "Excessively long (more than %d characters) SSH algorithm string encountered",
             MAX_NAME_LENGTH);
    }
    if (nameLength < MIN_USABLE_NAME || nameLength > MAX_USABLE_NAME) continue;
    // This comes before the matched test so the marker is noticed anywhere in the list, and before
    // findRow so it doesn't count as a wrong guess.
    if (info->lookForExtInfo != 0 && nameLength == 10 && memcmp(name, kExtInfoName, 10) == 0) {
      info->extInfoFound = TRUE_WORD;
      continue;
    }
    // The walk goes on after a match so that the limits and the marker test still cover the
    // remaining names.
    if (matched) continue;
    const int32_t row = findRow(info, name, nameLength);
    if (row < 0 || !rowUsable(info, info->algoInfo[row])) {
      // Reached only before a match, so a name we can't use ahead of the chosen one means the
      // remote's first choice was not the guess.
      if (info->matchMode == ALGOMATCH_FIRST_CHECKED) info->guessMismatch = TRUE_WORD;
      continue;
    }
    if (!rowWanted(info, info->algoInfo[row])) continue;
    if (info->matchMode == ALGOMATCH_PREFERRED) {
      // The lowest row wins, whatever the list order. For "ssh-dss,rsa-sha2-256" against
      // algoStringPubkeyTbl the rows are 2 then 0, so RSA is chosen, where ALGOMATCH_FIRST would
      // take DSA.
      if (bestRow < 0 || row < bestRow) bestRow = row;
      if (bestRow == 0) matched = true;
      continue;
    }
    if (info->matchMode == ALGOMATCH_FIRST_CHECKED && info->algoInfo[row].algo != info->wantedAlgo) {
      info->guessMismatch = TRUE_WORD;
    }
    bestRow = row;
    matched = true;
  }
  if (bestRow < 0) return noMatch(list, length, errorInfo);
  const SSHAlgorithmInfo& row = info->algoInfo[bestRow];
  info->algo = row.algo;
  info->subAlgo = row.subAlgo;
  info->parameter = row.parameter;
  return QUIL_OK;
}

int32_t readAlgoString(Stream* stream, const SSHAlgorithmInfo* algoInfo, int32_t noAlgoInfoEntries,
                       int32_t* algo, bool isServer, ErrorInfo* errorInfo) noexcept {
  *algo = 0;
  if (noAlgoInfoEntries < 1 || noAlgoInfoEntries > 100) return QUIL_ERROR_INTERNAL;
  AlgoListReadInfo info{};
  info.algoInfo = algoInfo;
  info.noAlgoInfoEntries = noAlgoInfoEntries;
  // The client's order decides in SSH: a server follows the list it receives, a client ranks the
  // server's names by its own table.
  info.matchMode = isServer ? ALGOMATCH_FIRST : ALGOMATCH_PREFERRED;
  const int32_t status = readAlgoStringEx(stream, &info, errorInfo);
  if (statusOK(status)) *algo = info.algo;
  return status;
}

// One algorithm serves both directions, so the second list must hold the first list's choice.
int32_t readAlgoStringPair(Stream* stream, const SSHAlgorithmInfo* algoInfo,
                           int32_t noAlgoInfoEntries, int32_t* algo, int32_t* subAlgo,
                           int32_t* parameter, bool isServer, ErrorInfo* errorInfo) noexcept {
  *algo = *subAlgo = *parameter = 0;
  AlgoListReadInfo info{};
  info.algoInfo = algoInfo;
  info.noAlgoInfoEntries = noAlgoInfoEntries;
  info.matchMode = isServer ? ALGOMATCH_FIRST : ALGOMATCH_PREFERRED;
  int32_t status = readAlgoStringEx(stream, &info, errorInfo);
  if (statusError(status)) return status;
  AlgoListReadInfo second{};
  second.algoInfo = algoInfo;
  second.noAlgoInfoEntries = noAlgoInfoEntries;
  second.matchMode = ALGOMATCH_FIRST;
  // The parameter is carried over as well as the algorithm: after "aes128-cbc" (16) the second
  // list must offer AES with 16, and "aes256-cbc" (32) is passed over. A parameter of 0 leaves
  // that test out.
  second.wantedAlgo = info.algo;
  second.wantedParameter = info.parameter;
  status = readAlgoStringEx(stream, &second, errorInfo);
  if (statusError(status)) return status;
  *algo = second.algo;
  *subAlgo = second.subAlgo;
  *parameter = second.parameter;
  return QUIL_OK;
}

}  // namespace qv

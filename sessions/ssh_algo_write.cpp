// Writing SSH name-lists of our tables, and single names for a chosen algorithm.
#include <cstring>

#include "core/services/services.h"
#include "sessions/ssh.h"

namespace qv {
namespace {

// Writes algorithm names to a stream as SSH strings, either a comma-separated list of the
// available rows of a table or one name for a chosen algorithm. writeAlgoClassList finds the table
// for a class and hands it to writeAlgoList, which builds the list in a local buffer and writes it
// in one go. writeAlgoString is the plain case of writeAlgoStringEx, which searches
// algoStringMapTbl and can add the "ext-info-c" marker.
constexpr int32_t MAX_WRITTEN_NAMES = 16;

[[nodiscard]] bool rowAvailable(const SSHAlgorithmInfo& row) noexcept {
  if (row.algo != SSH_AUTHMETHOD_PASSWORD && row.algo != SSH_AUTHMETHOD_KEYBOARD &&
      algoAvailable(row.algo) != TRUE_WORD) {
    return false;
  }
  // Below 100 the sub-algorithm is not looked up, as that field can also hold a cipher mode.
  return row.subAlgo == 0 || row.algo < 100 || algoAvailable(row.subAlgo) == TRUE_WORD;
}

struct AlgoClass {
  int32_t algoClass;
  const SSHAlgorithmInfo* table;
  // A pointer, because the value is defined in another source file: its address is a constant
  // here, and the size is read when a list is written.
  const int32_t* size;
};
const AlgoClass kAlgoClasses[] = {
    {SSH_ALGOCLASS_KEYEX, algoStringKeyexTbl, &algoStringKeyexTblSize},
    {SSH_ALGOCLASS_KEYEX_NOECC, algoStringKeyexNoECCTbl, &algoStringKeyexTblSize},
    {SSH_ALGOCLASS_ENCR, algoStringEncrTbl, &algoStringEncrTblSize},
    {SSH_ALGOCLASS_SIGN, algoStringPubkeyTbl, &algoStringPubkeyTblSize},
    {SSH_ALGOCLASS_MAC, algoStringMACTbl, &algoStringMACTblSize},
    {SSH_ALGOCLASS_COPR, algoStringCoprTbl, &algoStringCoprTblSize}};

}  // namespace

int32_t writeAlgoList(Stream* stream, const SSHAlgorithmInfo* algoInfo,
                      int32_t noAlgoInfoEntries) noexcept {
  if (algoInfo == nullptr || noAlgoInfoEntries < 1 || noAlgoInfoEntries > 10) {
    return QUIL_ERROR_INTERNAL;
  }
  // A name is at most 63 bytes and takes one comma, so 16 names need at most 16 * 63 + 15 = 1023
  // of the 1024 bytes.
  char list[MAX_WRITTEN_NAMES * 64];
  int32_t length = 0, count = 0;
  for (int32_t i = 0; i < noAlgoInfoEntries && algoInfo[i].name != nullptr; i++) {
    const SSHAlgorithmInfo& row = algoInfo[i];
    if (!rowAvailable(row) || count >= MAX_WRITTEN_NAMES || row.nameLen > 63) continue;
    // Keyed on names written rather than on i, so a skipped first row leaves no leading comma.
    if (count > 0) list[length++] = ',';
    memcpy(list + length, row.name, static_cast<size_t>(row.nameLen));
    length += row.nameLen;
    count++;
  }
  // With no row available the call fails before writing, so an empty list is never sent.
  if (count == 0) return QUIL_ERROR_INTERNAL;
  return writeString32(stream, list, length);
}

int32_t writeAlgoClassList(Stream* stream, int32_t algoClass) noexcept {
  for (const AlgoClass& row : kAlgoClasses) {
    if (row.algoClass == algoClass) return writeAlgoList(stream, row.table, *row.size);
  }
  return QUIL_ERROR_INTERNAL;
}

int32_t writeAlgoString(Stream* stream, int32_t algo) noexcept {
  // With no sub-algorithm or parameter the first row wins, so RSA is written as "rsa-sha2-256".
  return writeAlgoStringEx(stream, algo, 0, 0, 0);
}

// The first row of the algorithm, then among the rows that follow with the same algorithm the
// one with the sub-algorithm and the one with the parameter asked for.
int32_t writeAlgoStringEx(Stream* stream, int32_t algo, int32_t subAlgo, int32_t parameter,
                          int32_t option) noexcept {
  if (algo < 1 || (algo > 304 && algo != SSH_ALGO_NONE) || subAlgo < 0 || subAlgo > 304 ||
      parameter < 0 || parameter > 16383 || option < 0 || option > 2) {
    return QUIL_ERROR_INTERNAL;
  }
  // Leaves out the closing row, whose name is null.
  const int32_t rows = algoStringMapTblSize - 1;
  int32_t index = -1;
  for (int32_t i = 0; i < rows; i++) {
    if (algoStringMapTbl[i].algo == algo) {
      index = i;
      break;
    }
  }
  if (index < 0) return QUIL_ERROR_INTERNAL;
  // Moves on from the first row: RSA with SHA1 starts at row 4, "rsa-sha2-256", and stops at row
  // 5, "ssh-rsa".
  if (subAlgo != 0) {
    while (index < rows && algoStringMapTbl[index].algo == algo &&
           algoStringMapTbl[index].subAlgo != subAlgo) {
      index++;
    }
  }
  if (parameter != 0) {
    while (index < rows && algoStringMapTbl[index].algo == algo &&
           algoStringMapTbl[index].parameter != parameter) {
      index++;
    }
  }
  // A search that finds nothing ends on the next algorithm's row or past the last one. DSA with
  // SHA2 starts at row 6 and runs on to AES at row 7, so it fails here.
  if (index >= rows || algoStringMapTbl[index].algo != algo) return QUIL_ERROR_INTERNAL;
  if (option == 2) {
    // The fixed-group variant two rows further on.
    const int32_t fixed = index + 2;
    // Guards the jump: from row 0 it lands on row 2, group14 with the same hash, but from row 2 it
    // would land on RSA and is refused.
    if (fixed >= rows || algoStringMapTbl[fixed].algo != algo ||
        algoStringMapTbl[fixed].subAlgo != algoStringMapTbl[index].subAlgo) {
      return QUIL_ERROR_INTERNAL;
    }
    index = fixed;
  }
  const SSHAlgorithmInfo& row = algoStringMapTbl[index];
  if (option == 0) return writeString32(stream, row.name, row.nameLen);
  static constexpr char kExtInfo[] = ",ext-info-c";
  // Options 1 and 2 both get the marker. The longest name in the map has 36 characters, and 36 +
  // 11 = 47 fits; a longer name added there must stay within 69.
  char text[80];
  memcpy(text, row.name, static_cast<size_t>(row.nameLen));
  memcpy(text + row.nameLen, kExtInfo, 11);
  return writeString32(stream, text, row.nameLen + 11);
}

}  // namespace qv

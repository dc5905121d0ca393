// The PKCS #15 access method: its slots, and opening and closing the table. The file is read
// whole when the keyset opens and written back whole, as a replacement, when it closes changed.
#include <cstdlib>
#include <cstring>

#include "keysets/pkcs15.h"

namespace qv {
namespace {

constexpr int32_t kTableSize = static_cast<int32_t>(sizeof(Pkcs15Info)) * MAX_PKCS15_OBJECTS;

// Also the cleanup for a failed open, so it accepts a keyset without a table and still resets the
// three fields. The entries' own buffers go first, because the pointers to them live in the table
// that is freed next.
void releaseTable(KeysetInfo* keysetInfo) noexcept {
  auto* table = static_cast<Pkcs15Info*>(keysetInfo->keyData.get());
  if (table != nullptr) {
    pkcs15Free(table, MAX_PKCS15_OBJECTS);
    std::free(table);
  }
  // initFunction refuses a keyset whose keyData is still set, so a pointer left here would dangle
  // and also block a later open.
  keysetInfo->keyData.set(nullptr);
  keysetInfo->keyDataSize = 0;
  keysetInfo->keyDataNoObjects = 0;
}

// What the writer can't give back (secret keys, unrecognised or foreign objects, collections
// past the writer's limits, an AuthData wrapper) makes the keyset read-only: a store accepted now
// would be lost at close.
void markUnwritable(KeysetInfo* keysetInfo, const Pkcs15Info* table, bool isAuthData) noexcept {
  Pkcs15Sizes sizes;
  // Sizes the table as it stands, with no replacement entry. QUIL_STATUS_SPECIAL only means there
  // is nothing to write yet, so an empty keyset stays writable, while a QUIL_ERROR_PERMISSION for
  // an entry that can't be written back sets the flag.
  const int32_t status = pkcs15SizeTable(table, MAX_PKCS15_OBJECTS, nullptr, 0, &sizes);
  if (isAuthData || (statusError(status) && status != QUIL_STATUS_SPECIAL)) {
    keysetSetFlag(keysetInfo, KEYSET_READONLY);
  }
}

// The objects are read from memory: one read of the file, then parsing without file-stream
// bookkeeping per byte. A content length beyond the file's end is a truncated file.
[[nodiscard]] int32_t readObjects(KeysetInfo* keysetInfo, FileKeysetInfo* fileInfo,
                                  Pkcs15Info* table, int32_t endPos) noexcept {
  // The header reader has left the stream at the first object, so this position is where the
  // content begins. Bytes after endPos are tolerated, but content that is empty or runs past the
  // file is not.
  const int32_t start = stell(&fileInfo->stream);
  int64_t fileSize = 0;
  if (statusError(platform::fileGetSize(fileInfo->stream.fileHandle, &fileSize)) ||
      endPos <= start || endPos > fileSize) {
    retExt(QUIL_ERROR_BADDATA, &keysetInfo->errorInfo,
           "Invalid PKCS #15 keyset length information");
  }
  // endPos counts from the start of the file, but the memory stream starts at 0, so the parser
  // gets the length as its end position. With start 40 and endPos 1040, it parses from 0 to 1000.
  const int32_t length = endPos - start;
  Stream memStream;
  void* buffer = nullptr;
  int32_t status = sFileToMemStream(&memStream, &fileInfo->stream, &buffer, length);
  if (statusError(status)) {
    retExt(QUIL_ERROR_BADDATA, &keysetInfo->errorInfo, "Couldn't read PKCS #15 object data");
  }
  status = readPkcs15Keyset(&memStream, table, MAX_PKCS15_OBJECTS, length, &keysetInfo->errorInfo);
  (void)sMemDisconnect(&memStream);
  // The buffer held the private-key objects as read, so it is wiped whether or not parsing
  // succeeded. The memory stream is disconnected first because it works on this buffer.
  std::memset(buffer, 0, static_cast<size_t>(length));
  std::free(buffer);
  return status;
}

[[nodiscard]] int32_t initFunction(KeysetInfo* keysetInfo, const char* name, int32_t nameLength,
                                   int32_t options) noexcept {
  FileKeysetInfo* fileInfo = fileKeysetInfo(keysetInfo);
  // The file is already attached to the keyset, so a name is a caller's error, as is any option
  // but create or a second open over an existing table.
  if (fileInfo == nullptr || name != nullptr || nameLength != 0 ||
      (options != 0 && options != QUIL_KEYOPT_CREATE) || keysetInfo->keyData.get() != nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  auto* table = static_cast<Pkcs15Info*>(std::calloc(MAX_PKCS15_OBJECTS, sizeof(Pkcs15Info)));
  if (table == nullptr) return QUIL_ERROR_MEMORY;
  // The table is attached before anything is read, so that releaseTable can find and free it when
  // reading fails.
  keysetInfo->keyData.set(table);
  keysetInfo->keyDataSize = kTableSize;
  keysetInfo->keyDataNoObjects = MAX_PKCS15_OBJECTS;
  // A new keyset needs no parsing: calloc has zeroed the table, and zero is P15_ENTRY_FREE for all
  // eight entries.
  if (options == QUIL_KEYOPT_CREATE) return QUIL_OK;

  int32_t endPos = 0;
  bool isAuthData = false;
  int32_t status = readPkcs15Header(&fileInfo->stream, &endPos, &isAuthData, &keysetInfo->errorInfo);
  if (statusOK(status)) status = readObjects(keysetInfo, fileInfo, table, endPos);
  if (statusError(status)) {
    // A failed open leaves no half-read table behind. The stream's error is cleared and its
    // position set back to 0, and the caller still gets the status of the read, not of the seek.
    releaseTable(keysetInfo);
    sClearError(&fileInfo->stream);
    (void)sseek(&fileInfo->stream, 0);
    return status;
  }
  markUnwritable(keysetInfo, table, isAuthData);
  return QUIL_OK;
}

// Writes the table to a replacement file. Once that file is open, each path ends in either
// abandonReplacementFile or commitReplacementFile; if opening fails, neither is called.
[[nodiscard]] int32_t writeReplacement(KeysetInfo* keysetInfo, FileKeysetInfo* fileInfo,
                                       const Pkcs15Info* table) noexcept {
  Stream stream;
  int32_t status = openReplacementFile(fileInfo, &stream);
  if (statusError(status)) return status;
  GuardedIoBuffer<KEYSET_IOBUFFER_SIZE> ioBuffer;
  status = sioctlSetString(&stream, STREAM_IOCTL_IOBUFFER, ioBuffer.init(), KEYSET_IOBUFFER_SIZE);
  if (statusOK(status)) status = pkcs15Flush(&stream, table, keysetInfo->keyDataNoObjects);
  // The I/O buffer is local to this function, so it is detached from the stream even after a
  // failed flush. A detach error counts only if nothing failed earlier, so the first error is the
  // one reported.
  const int32_t detach = sioctlSet(&stream, STREAM_IOCTL_IOBUFFER, 0);
  if (statusOK(status)) status = detach;
  if (statusError(status)) {
    abandonReplacementFile(fileInfo, &stream);
    return status;
  }
  return commitReplacementFile(fileInfo, &stream);
}

// Writes only if the keyset is marked dirty, and frees the table on every path, so changes that
// couldn't be written are gone after this returns with an error.
[[nodiscard]] int32_t shutdownFunction(KeysetInfo* keysetInfo) noexcept {
  FileKeysetInfo* fileInfo = fileKeysetInfo(keysetInfo);
  const Pkcs15Info* table = pkcs15Table(keysetInfo);
  if (fileInfo == nullptr || table == nullptr) {
    releaseTable(keysetInfo);
    return QUIL_ERROR_INTERNAL;
  }
  int32_t status = QUIL_OK;
  if (keysetHasFlag(keysetInfo, KEYSET_DIRTY)) {
    Pkcs15Sizes sizes;
    // Sizing first separates the three outcomes: an empty table, one that can't be written, and
    // one that goes on to writeReplacement.
    status = pkcs15SizeTable(table, keysetInfo->keyDataNoObjects, nullptr, 0, &sizes);
    if (status == QUIL_STATUS_SPECIAL) {
      // Nothing left to write: the keyset object erases the file.
      keysetSetFlag(keysetInfo, KEYSET_EMPTY);
      status = QUIL_OK;
    } else {
      if (statusOK(status)) status = writeReplacement(keysetInfo, fileInfo, table);
      // Covers a failure of the sizing as well as of the writing.
      if (statusError(status)) {
        status = retExtFn(status, &keysetInfo->errorInfo,
                          "Couldn't send PKCS #15 data to persistent storage");
      }
    }
  }
  releaseTable(keysetInfo);
  return status;
}

}  // namespace

// Only fills in the slots, after checking the keyset's kind. No table exists until initFunction
// runs.
int32_t setAccessMethodPKCS15(KeysetInfo* keysetInfo) noexcept {
  if (keysetInfo == nullptr || !isPkcs15Keyset(keysetInfo)) return QUIL_ERROR_INTERNAL;
  keysetInfo->initFunction.set(initFunction);
  keysetInfo->shutdownFunction.set(shutdownFunction);
  keysetInfo->getItemFunction.set(pkcs15GetItem);
  keysetInfo->getSpecialItemFunction.set(pkcs15GetSpecialItem);
  keysetInfo->getFirstItemFunction.set(pkcs15GetFirstItem);
  keysetInfo->getNextItemFunction.set(pkcs15GetNextItem);
  keysetInfo->setItemFunction.set(pkcs15SetItem);
  keysetInfo->setSpecialItemFunction.set(pkcs15SetSpecialItem);
  keysetInfo->deleteItemFunction.set(pkcs15DeleteItem);
  return QUIL_OK;
}

}  // namespace qv

// The key ring access methods: a public ring keeps one entry with its scan buffer (or, when
// created, the entry that receives the new key), a private ring a table of entries read at open.
// A created ring with new content is written as a replacement of the file at close.
#include <cstdlib>
#include <cstring>

#include "keysets/pgp.h"

namespace qv {
namespace {

// Returns null until allocEntries has run and again after releaseEntries; the other functions use
// this to tell whether a table exists.
[[nodiscard]] PgpInfo* entries(KeysetInfo* keysetInfo) noexcept {
  return static_cast<PgpInfo*>(keysetInfo->keyData.get());
}

// Each entry's own buffer is released before the table that points to it. Clearing the fields
// afterwards makes a second call harmless and lets initArgsOK accept the keyset again.
void releaseEntries(KeysetInfo* keysetInfo) noexcept {
  PgpInfo* table = entries(keysetInfo);
  if (table != nullptr) {
    for (int32_t i = 0; i < keysetInfo->keyDataNoObjects; i++) pgpFreeEntry(&table[i]);
    std::free(table);
  }
  keysetInfo->keyData.set(nullptr);
  keysetInfo->keyDataSize = 0;
  keysetInfo->keyDataNoObjects = 0;
}

// The zeroed memory matters: every record starts out empty and every keyData pointer null.
// keyDataNoObjects counts all slots, used or not, so releaseEntries also covers a table that was
// only partly filled.
[[nodiscard]] int32_t allocEntries(KeysetInfo* keysetInfo, int32_t count) noexcept {
  auto* table = static_cast<PgpInfo*>(std::calloc(static_cast<size_t>(count), sizeof(PgpInfo)));
  if (table == nullptr) return QUIL_ERROR_MEMORY;
  keysetInfo->keyData.set(table);
  keysetInfo->keyDataSize = count * static_cast<int32_t>(sizeof(PgpInfo));
  keysetInfo->keyDataNoObjects = count;
  return QUIL_OK;
}

// A ring is opened by its file alone, so a name is refused. The null check on keyData keeps a
// second initialisation from replacing, and so leaking, an existing table.
[[nodiscard]] bool initArgsOK(KeysetInfo* keysetInfo, const char* name, int32_t nameLength,
                              int32_t options) noexcept {
  return fileKeysetInfo(keysetInfo) != nullptr && name == nullptr && nameLength == 0 &&
         (options == 0 || options == QUIL_KEYOPT_CREATE) &&
         keysetInfo->keyData.get() == nullptr;
}

// Reads nothing from the stream: an existing ring only gets its scan buffer here. A ring being
// created keeps a null keyData, which shutdownFunction checks for before writing.
[[nodiscard]] int32_t initPublicFunction(KeysetInfo* keysetInfo, const char* name,
                                         int32_t nameLength, int32_t options) noexcept {
  if (!initArgsOK(keysetInfo, name, nameLength, options)) return QUIL_ERROR_INTERNAL;
  int32_t status = allocEntries(keysetInfo, 1);
  if (statusError(status) || options == QUIL_KEYOPT_CREATE) return status;
  PgpInfo* entry = entries(keysetInfo);
  entry->keyData = static_cast<uint8_t*>(std::calloc(1, PGP_READ_BUFFER_SIZE));
  if (entry->keyData == nullptr) {
    releaseEntries(keysetInfo);
    return QUIL_ERROR_MEMORY;
  }
  entry->keyDataAlloc = PGP_READ_BUFFER_SIZE;
  return QUIL_OK;
}

// Unlike the public ring, the whole file is read into the table now. A ring being created skips
// the read and starts with empty entries.
[[nodiscard]] int32_t initPrivateFunction(KeysetInfo* keysetInfo, const char* name,
                                          int32_t nameLength, int32_t options) noexcept {
  if (!initArgsOK(keysetInfo, name, nameLength, options)) return QUIL_ERROR_INTERNAL;
  int32_t status = allocEntries(keysetInfo, PGP_MAX_PRIVATE_ENTRIES);
  if (statusError(status) || options == QUIL_KEYOPT_CREATE) return status;
  status = pgpReadPrivKeyring(&fileKeysetInfo(keysetInfo)->stream, entries(keysetInfo),
                              PGP_MAX_PRIVATE_ENTRIES, &keysetInfo->errorInfo);
  // This status has to be caught before the error test. The table is kept and the open succeeds,
  // but the keyset is marked read-only.
  if (status == QUIL_STATUS_SPECIAL) {
    keysetSetFlag(keysetInfo, KEYSET_READONLY);
    return QUIL_OK;
  }
  if (statusError(status)) releaseEntries(keysetInfo);
  return status;
}

// Writes the entry's bytes to a replacement file, which is committed only after the write, the
// flush and the detach have all succeeded. Any earlier failure abandons the replacement.
[[nodiscard]] int32_t writeRing(KeysetInfo* keysetInfo, FileKeysetInfo* fileInfo,
                                const PgpInfo* entry) noexcept {
  Stream stream;
  int32_t status = openReplacementFile(fileInfo, &stream);
  if (statusError(status)) return status;
  GuardedIoBuffer<KEYSET_IOBUFFER_SIZE> ioBuffer;
  status = sioctlSetString(&stream, STREAM_IOCTL_IOBUFFER, ioBuffer.init(), KEYSET_IOBUFFER_SIZE);
  if (statusOK(status)) status = swrite(&stream, entry->keyData, entry->keyDataLen);
  if (statusOK(status)) status = sflush(&stream);
  // The buffer is detached even after a failed write, because ioBuffer is destroyed before stream,
  // which would otherwise still refer to it. The detach result counts only if nothing failed
  // earlier, so the first error is the one reported.
  const int32_t detach = sioctlSet(&stream, STREAM_IOCTL_IOBUFFER, 0);
  if (statusOK(status)) status = detach;
  if (statusError(status)) {
    abandonReplacementFile(fileInfo, &stream);
    return retExtFn(status, &keysetInfo->errorInfo,
                    "Couldn't send PGP key ring data to persistent storage");
  }
  return commitReplacementFile(fileInfo, &stream);
}

// Only a public ring marked dirty is written; a private ring is just released. A missing table or
// file record gives QUIL_ERROR_INTERNAL.
[[nodiscard]] int32_t shutdownFunction(KeysetInfo* keysetInfo) noexcept {
  FileKeysetInfo* fileInfo = fileKeysetInfo(keysetInfo);
  PgpInfo* entry = entries(keysetInfo);
  int32_t status = QUIL_OK;
  if (fileInfo == nullptr || entry == nullptr) {
    status = QUIL_ERROR_INTERNAL;
  } else if (keysetHasFlag(keysetInfo, KEYSET_DIRTY) &&
             keysetInfo->subType == KEYSET_SUBTYPE_PGP_PUBLIC) {
    if (entry->isComplete == TRUE_WORD && entry->keyData != nullptr && entry->keyDataLen > 0) {
      status = writeRing(keysetInfo, fileInfo, entry);
    } else {
      // Only an encryption subkey, with no primary key to carry it: no ring to write.
      keysetSetFlag(keysetInfo, KEYSET_EMPTY);
    }
  }
  // Comes after the write, which still reads entry->keyData, and runs on every path, so a failed
  // write doesn't leak the table. The write's status is still returned.
  releaseEntries(keysetInfo);
  return status;
}

// Both ring types share every function except init, so shutdownFunction has to check subType
// itself. Nothing is set when the keyset's type or subtype doesn't match.
[[nodiscard]] int32_t setSlots(KeysetInfo* keysetInfo, KeysetSubtype subType,
                               KeysetInitFunction init) noexcept {
  if (keysetInfo == nullptr || keysetInfo->type != KEYSET_FILE || keysetInfo->subType != subType) {
    return QUIL_ERROR_INTERNAL;
  }
  keysetInfo->initFunction.set(init);
  keysetInfo->shutdownFunction.set(shutdownFunction);
  keysetInfo->getItemFunction.set(pgpGetItem);
  keysetInfo->setItemFunction.set(pgpSetItem);
  return QUIL_OK;
}

}  // namespace

int32_t setAccessMethodPGPPublic(KeysetInfo* keysetInfo) noexcept {
  return setSlots(keysetInfo, KEYSET_SUBTYPE_PGP_PUBLIC, initPublicFunction);
}

int32_t setAccessMethodPGPPrivate(KeysetInfo* keysetInfo) noexcept {
  return setSlots(keysetInfo, KEYSET_SUBTYPE_PGP_PRIVATE, initPrivateFunction);
}

// maxLength goes in through msgData and the actual length comes back in the same record. The
// length is a separate result because no terminator is added here.
int32_t pgpReadString(int32_t handle, int32_t attribute, void* buffer, int32_t maxLength,
                      int32_t* length) noexcept {
  MessageData msgData;
  setMessageData(&msgData, buffer, maxLength);
  const int32_t status =
      krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData, attribute);
  *length = statusOK(status) ? msgData.length : 0;
  return status;
}

}  // namespace qv

// Creating keyset objects: the record with its per-kind storage in one kernel allocation, the
// opening of key files, and the check that a kind filled the slots it needs.
#include <cstring>

#include "core/sync/sync.h"
#include "keysets/keyset.h"
#include "keysets/keysets.h"

namespace qv {
namespace {

// Builds a keyset from a creation request in createKeyset: it checks the arguments, opens and
// identifies a key file when one is asked for, then allocates the kernel object. The function
// slots start out empty; completeKeysetFileOpen or openOtherKeyset has the matching access method
// fill them, passes them through checkKeysetFunctions and then calls the init function.
// KEYSET_OPEN is set after that, and destroyKeyset does nothing without it, so a half-opened file
// is cleaned up here. The stream has one owner at a time: createKeyset until the hand-over, the
// keyset's storage afterwards.
inline constexpr size_t STORAGE_ALIGN = alignof(std::max_align_t);
// Rounds the record size up to a multiple of the alignment, so that the storage placed behind the
// record is itself aligned. With a record of 200 bytes and an alignment of 16, (200 + 15) & ~15
// gives 208; a record of 208 stays at 208. The mask works because alignments are powers of two.
inline constexpr int32_t STORAGE_OFFSET =
    static_cast<int32_t>((sizeof(KeysetInfo) + STORAGE_ALIGN - 1) & ~(STORAGE_ALIGN - 1));

// The file subtype counts for file keysets alone. Key files other than PKCS #15 and PGP public
// ones get the read-only kernel subtype, and QUIL_KEYSET_DATABASE_STORE reaches the outer default.
[[nodiscard]] int32_t kernelSubtypeOf(int32_t keysetType, KeysetSubtype fileSubtype) noexcept {
  switch (keysetType) {
    case QUIL_KEYSET_FILE:
      switch (fileSubtype) {
        case KEYSET_SUBTYPE_PKCS15:
          return SUBTYPE_KEYSET_FILE;
        case KEYSET_SUBTYPE_PGP_PUBLIC:
          return SUBTYPE_KEYSET_FILE_PGPPUBLIC;
        default:
          return SUBTYPE_KEYSET_FILE_READONLY;
      }
    case QUIL_KEYSET_HTTP:
      return SUBTYPE_KEYSET_HTTP;
    case QUIL_KEYSET_LDAP:
      return SUBTYPE_KEYSET_LDAP;
    case QUIL_KEYSET_ODBC:
    case QUIL_KEYSET_DATABASE:
      return SUBTYPE_KEYSET_DBMS;
    default:
      return SUBTYPE_KEYSET_DBMS_STORE;
  }
}

// Goes by keysetInfo->subType, so that field must be set before the call.
[[nodiscard]] int32_t setAccessMethodFile(KeysetInfo* keysetInfo) noexcept {
  switch (keysetInfo->subType) {
    case KEYSET_SUBTYPE_PKCS15:
      return setAccessMethodPKCS15(keysetInfo);
    case KEYSET_SUBTYPE_PGP_PUBLIC:
      return setAccessMethodPGPPublic(keysetInfo);
    case KEYSET_SUBTYPE_PGP_PRIVATE:
      return setAccessMethodPGPPrivate(keysetInfo);
    default:
      return QUIL_ERROR_NOTAVAIL;  // PKCS #12 files are recognised, never read
  }
}

// HTTP, database and directory keysets, once the driver-bind thread has finished.
[[nodiscard]] int32_t openOtherKeyset(KeysetInfo* keysetInfo, int32_t keysetType,
                                      const char* name, int32_t nameLength,
                                      int32_t option) noexcept {
  keysetInfo->type = (keysetType == QUIL_KEYSET_HTTP) ? KEYSET_HTTP : KEYSET_DBMS;
  // A wait that ends in anything but TRUE_WORD stops the open before an access method is chosen.
  // LDAP also waits here, and is then turned away with its slots still empty.
  if (krnlWaitSemaphore(SEMAPHORE_DRIVERBIND) != TRUE_WORD) return QUIL_ERROR_PERMISSION;
  int32_t status;
  if (keysetType == QUIL_KEYSET_HTTP) {
    status = setAccessMethodHTTP(keysetInfo);
  } else if (keysetType == QUIL_KEYSET_LDAP) {
    return QUIL_ARGERROR_NUM1;
  } else {
    status = setAccessMethodDBMS(keysetInfo, keysetType);
  }
  if (statusError(status)) return status;
  if (statusError(checkKeysetFunctions(keysetInfo))) return QUIL_ERROR_INTERNAL;
  const KeysetInitFunction init = keysetInfo->initFunction.get();
  // Init learns of the create option alone; the other options arrive as 0. Read-only is carried by
  // the KEYSET_READONLY flag, which createKeyset set earlier.
  status = init(keysetInfo, name, nameLength, option == QUIL_KEYOPT_CREATE ? QUIL_KEYOPT_CREATE : 0);
  if (statusError(status)) return status;
  // Set once init has succeeded: destroyKeyset calls the shutdown function for keysets with this
  // flag, so a failed init is not followed by a shutdown.
  keysetSetFlag(keysetInfo, KEYSET_OPEN);
  if (option == QUIL_KEYOPT_CREATE) keysetSetFlag(keysetInfo, KEYSET_EMPTY);
  return QUIL_OK;
}

}  // namespace

// Must run after an access method has filled the slots and before one of them is called. It asks
// first whether each slot is intact, then whether the three common functions are there, then what
// the kind itself needs.
int32_t checkKeysetFunctions(const KeysetInfo* keysetInfo) noexcept {
  const CheckedWord slots[] = {
      keysetInfo->initFunction.word,           keysetInfo->shutdownFunction.word,
      keysetInfo->getItemFunction.word,        keysetInfo->getSpecialItemFunction.word,
      keysetInfo->setItemFunction.word,        keysetInfo->setSpecialItemFunction.word,
      keysetInfo->deleteItemFunction.word,     keysetInfo->getFirstItemFunction.word,
      keysetInfo->getNextItemFunction.word,    keysetInfo->isBusyFunction.word};
  // Valid and set are separate questions: a slot left at CHECKED_NULL has to pass this test too,
  // and the tests below tell whether it holds a function.
  for (const CheckedWord& slot : slots) {
    if (!slot.isValid()) return QUIL_ERROR_INTERNAL;
  }
  if (!checkedWordSet(keysetInfo->initFunction.word) ||
      !checkedWordSet(keysetInfo->shutdownFunction.word) ||
      !checkedWordSet(keysetInfo->getItemFunction.word)) {
    return QUIL_ERROR_INTERNAL;
  }
  const auto isSet = [](const CheckedWord& word) { return checkedWordSet(word); };
  switch (keysetInfo->type) {
    case KEYSET_HTTP:
      return QUIL_OK;
    case KEYSET_DBMS:
      return (isSet(keysetInfo->getFirstItemFunction.word) &&
              isSet(keysetInfo->getNextItemFunction.word) &&
              isSet(keysetInfo->setItemFunction.word) &&
              isSet(keysetInfo->deleteItemFunction.word) && isSet(keysetInfo->isBusyFunction.word))
                 ? QUIL_OK
                 : QUIL_ERROR_INTERNAL;
    case KEYSET_FILE:
      switch (keysetInfo->subType) {
        case KEYSET_SUBTYPE_PKCS12:
          // Here a filled slot is the error: a PKCS #12 keyset must not offer a store.
          return isSet(keysetInfo->setItemFunction.word) ? QUIL_ERROR_INTERNAL : QUIL_OK;
        case KEYSET_SUBTYPE_PGP_PUBLIC:
        case KEYSET_SUBTYPE_PGP_PRIVATE:
          return isSet(keysetInfo->setItemFunction.word) ? QUIL_OK : QUIL_ERROR_INTERNAL;
        case KEYSET_SUBTYPE_PKCS15:
          return (isSet(keysetInfo->setItemFunction.word) &&
                  isSet(keysetInfo->getSpecialItemFunction.word) &&
                  isSet(keysetInfo->setSpecialItemFunction.word) &&
                  isSet(keysetInfo->deleteItemFunction.word) &&
                  isSet(keysetInfo->getFirstItemFunction.word) &&
                  isSet(keysetInfo->getNextItemFunction.word))
                     ? QUIL_OK
                     : QUIL_ERROR_INTERNAL;
        default:
          return QUIL_ERROR_INTERNAL;
      }
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

// Takes over an open stream, fills the slots and runs init. Once the stream has been moved into
// the storage, a failure closes it here and the caller must not; erasing a newly made file stays
// with the caller.
int32_t completeKeysetFileOpen(KeysetInfo* keysetInfo, KeysetSubtype subType, Stream* stream,
                               const char* name, int32_t nameLength, int32_t option) noexcept {
  FileKeysetInfo* fileInfo = fileKeysetInfo(keysetInfo);
  if (fileInfo == nullptr || stream == nullptr || name == nullptr ||
      subType < KEYSET_SUBTYPE_PGP_PUBLIC || subType > KEYSET_SUBTYPE_PKCS15) {
    return QUIL_ERROR_INTERNAL;
  }
  if (nameLength < 1 || nameLength > MAX_KEYSET_FILENAME) return QUIL_ARGERROR_STR1;
  // setAccessMethodFile and checkKeysetFunctions both switch on this field, so it comes before
  // either.
  keysetInfo->subType = subType;
  std::memcpy(fileInfo->fileName, name, static_cast<size_t>(nameLength));
  fileInfo->fileName[nameLength] = '\0';
  std::memcpy(&fileInfo->stream, stream, sizeof(Stream));
  // The stream is moved, not shared. Without the zeroing, two records would refer to the same open
  // file and either could close it.
  std::memset(stream, 0, sizeof(Stream));
  fileInfo->iHardwareDevice = QUIL_UNUSED;
  fileInfo->trustedCertIndex = 0;

  int32_t status = setAccessMethodFile(keysetInfo);
  if (statusOK(status) && statusError(checkKeysetFunctions(keysetInfo))) {
    status = QUIL_ERROR_INTERNAL;
  }
  if (statusOK(status)) {
    // The buffer lives on the stack for this block, so the stream may use it during init but must
    // let go of it before the block ends.
    GuardedIoBuffer<KEYSET_IOBUFFER_SIZE> ioBuffer;
    status = sioctlSetString(&fileInfo->stream, STREAM_IOCTL_IOBUFFER, ioBuffer.init(),
                             KEYSET_IOBUFFER_SIZE);
    if (statusOK(status)) {
      const KeysetInitFunction init = keysetInfo->initFunction.get();
      status = init(keysetInfo, nullptr, 0, option == QUIL_KEYOPT_CREATE ? QUIL_KEYOPT_CREATE : 0);
    }
    // Runs after a failed init as well, since the stream would otherwise keep a pointer to a
    // buffer that is gone. An earlier error wins over a detach error.
    const int32_t detach = sioctlSet(&fileInfo->stream, STREAM_IOCTL_IOBUFFER, 0);
    if (statusOK(status) && statusError(detach)) status = detach;
  }
  if (statusError(status)) {
    (void)sFileClose(&fileInfo->stream);
    return status;
  }
  // A PGP public keyset keeps its stream even when read-only; other kinds keep it unless opened
  // with the read-only option. KEYSET_STREAM_OPEN tells destroyKeyset that there is still a file
  // to close.
  if (subType == KEYSET_SUBTYPE_PGP_PUBLIC || option != QUIL_KEYOPT_READONLY) {
    keysetSetFlag(keysetInfo, KEYSET_OPEN | KEYSET_STREAM_OPEN);
    // Marks a new keyset with nothing stored yet. A successful store clears the flag, and
    // closeKeysetFile consults it when deciding whether to erase the file.
    if (option == QUIL_KEYOPT_CREATE) keysetSetFlag(keysetInfo, KEYSET_EMPTY);
    return QUIL_OK;
  }
  // Read whole by its init: nothing is written back, so the file is let go now.
  (void)sFileClose(&fileInfo->stream);
  keysetSetFlag(keysetInfo, KEYSET_OPEN);
  return QUIL_OK;
}

// Until krnlCreateObject succeeds, the stream and perhaps a new file are undone by hand. After
// that, failures go through abandonNewObject.
int32_t createKeyset(CreateObjectInfo* createInfo, const void* auxData, int32_t auxValue) noexcept {
  if (createInfo == nullptr || auxData != nullptr || auxValue != 0 ||
      createInfo->intArg1 < QUIL_KEYSET_FILE || createInfo->intArg1 > QUIL_KEYSET_DATABASE_STORE ||
      createInfo->intArg2 < 0 || createInfo->intArg2 > QUIL_IKEYOPT_EXCLUSIVEACCESS ||
      createInfo->strArg1 == nullptr || createInfo->strArgLen1 < 2 ||
      createInfo->strArgLen1 > MAX_KEYSET_NAME || createInfo->ownerHandle < DEFAULT_USER_HANDLE ||
      createInfo->ownerHandle >= MAX_NO_OBJECTS) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t keysetType = createInfo->intArg1;
  const int32_t option = createInfo->intArg2;
  const auto* name = static_cast<const char*>(createInfo->strArg1);
  const int32_t nameLength = createInfo->strArgLen1;
  bool readOnly = option == QUIL_KEYOPT_READONLY;
  // HTTP keysets can be opened read-only and no other way; LDAP refuses just the create option at
  // this point.
  if (!readOnly && (keysetType == QUIL_KEYSET_HTTP ||
                    (keysetType == QUIL_KEYSET_LDAP && option == QUIL_KEYOPT_CREATE))) {
    return QUIL_ERROR_PERMISSION;
  }

  Stream stream{};
  KeysetSubtype fileSubtype = KEYSET_SUBTYPE_NONE;
  bool createdFile = false;
  char fileName[MAX_KEYSET_FILENAME + 1];
  if (keysetType == QUIL_KEYSET_FILE) {
    if (nameLength > MAX_KEYSET_FILENAME) return QUIL_ARGERROR_STR1;
    std::memcpy(fileName, name, static_cast<size_t>(nameLength));
    fileName[nameLength] = '\0';
    // Catches a zero byte inside the name. A three-byte name 'a', 0, 'b' has a strlen of 1, so it
    // is refused; otherwise the file opened would be "a" while the extension test looked at the
    // full length.
    if (std::strlen(fileName) != static_cast<size_t>(nameLength)) return QUIL_ARGERROR_STR1;
    bool fileReadOnly = false;
    int32_t status = openKeysetStream(&stream, fileName, nameLength, option, &fileSubtype,
                                      &fileReadOnly, &createdFile);
    if (statusError(status)) return status;
    // A write-protected file makes the keyset read-only although the caller did not ask for it;
    // option itself stays as given.
    if (fileReadOnly) readOnly = true;
    // PKCS #15 takes each option, PGP public takes read-only or create, and the remaining kinds
    // take read-only. A PGP public file opened with QUIL_KEYOPT_NONE thus ends in
    // QUIL_ARGERROR_NUM2.
    const bool optionAllowed =
        fileSubtype == KEYSET_SUBTYPE_PGP_PUBLIC
            ? (option == QUIL_KEYOPT_READONLY || option == QUIL_KEYOPT_CREATE)
            : (fileSubtype == KEYSET_SUBTYPE_PKCS15 || option == QUIL_KEYOPT_READONLY);
    if (!optionAllowed) {
      (void)sFileClose(&stream);
      if (createdFile) fileErase(fileName);
      return QUIL_ARGERROR_NUM2;
    }
  }

  const int32_t storageSize = static_cast<int32_t>(
      keysetType == QUIL_KEYSET_FILE ? sizeof(FileKeysetInfo) : sizeof(OtherKeysetInfo));
  void* block = nullptr;
  int32_t handle = -1;
  // One block holds record and storage, so the size is the aligned offset plus the storage size,
  // not the sum of the two sizes.
  int32_t status = krnlCreateObject(&handle, &block, STORAGE_OFFSET + storageSize, OBJTYPE_KEYSET,
                                    kernelSubtypeOf(keysetType, fileSubtype), OBJECT_CREATE_NONE,
                                    createInfo->ownerHandle, 0, keysetMessageFunction);
  if (statusError(status)) {
    if (keysetType == QUIL_KEYSET_FILE) {
      (void)sFileClose(&stream);
      if (createdFile) fileErase(fileName);
    }
    return status;
  }
  auto* keysetInfo = static_cast<KeysetInfo*>(block);
  keysetInfo->objectHandle = handle;
  keysetInfo->ownerHandle = createInfo->ownerHandle;
  keysetInfo->storageSize = storageSize;
  keysetInfo->keysetStorage = static_cast<uint8_t*>(block) + STORAGE_OFFSET;
  keysetInfo->keyData.set(nullptr);
  keysetInfo->flags.set(readOnly ? KEYSET_READONLY : 0);
  // Slots must hold this value before an access method runs, so that those it leaves alone read as
  // valid but unset in checkKeysetFunctions.
  const CheckedWord empty = CHECKED_NULL;
  CheckedWord* slots[] = {
      &keysetInfo->initFunction.word,        &keysetInfo->shutdownFunction.word,
      &keysetInfo->getItemFunction.word,     &keysetInfo->getSpecialItemFunction.word,
      &keysetInfo->setItemFunction.word,     &keysetInfo->setSpecialItemFunction.word,
      &keysetInfo->deleteItemFunction.word,  &keysetInfo->getFirstItemFunction.word,
      &keysetInfo->getNextItemFunction.word, &keysetInfo->isBusyFunction.word};
  for (CheckedWord* slot : slots) *slot = empty;

  if (keysetType == QUIL_KEYSET_FILE) {
    keysetInfo->type = KEYSET_FILE;
    FileKeysetInfo* fileInfo = fileKeysetInfo(keysetInfo);
    fileInfo->iHardwareDevice = QUIL_UNUSED;
    // Kept for the close: after a failed write, closeKeysetFile erases the file if this keyset
    // made it, and leaves an older one alone.
    fileInfo->createdFile = createdFile ? TRUE_WORD : FALSE_WORD;
    status = completeKeysetFileOpen(keysetInfo, fileSubtype, &stream, fileName, nameLength, option);
    // A failed create takes back only a file it made itself.
    if (statusError(status) && createdFile) fileErase(fileName);
  } else {
    static_cast<OtherKeysetInfo*>(keysetInfo->keysetStorage)->flags.set(0);
    status = openOtherKeyset(keysetInfo, keysetType, name, nameLength, option);
  }
  // Checked last, when type, slots and flags have their final values; the object is published only
  // if this holds.
  if (statusOK(status) && !sanityCheckKeyset(keysetInfo)) status = QUIL_ERROR_INTERNAL;
  if (statusError(status)) {
    return abandonNewObject(handle, status);
  }
  return publishNewObject(handle, createInfo);
}

}  // namespace qv

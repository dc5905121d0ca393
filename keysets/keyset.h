// The keyset object's record, its per-kind slots and the shell's internal functions. Private to
// keysets/.
#pragma once

#include <cstdint>

#include "core/checked.h"
#include "core/common.h"
#include "core/errors/error_info.h"
#include "core/kernel/kernel.h"
#include "core/services/services.h"
#include "keysets/keysets.h"
#include "streams/stream.h"

namespace qv {

enum KeysetKind : int32_t {
  KEYSET_NONE = 0,
  KEYSET_FILE = 1,
  KEYSET_DBMS = 2,
  KEYSET_LDAP = 3,  // never completes creation
  KEYSET_HTTP = 4,
};

enum KeysetSubtype : int32_t {
  KEYSET_SUBTYPE_NONE = 0,
  KEYSET_SUBTYPE_PGP_PUBLIC = 1,
  KEYSET_SUBTYPE_PGP_PRIVATE = 2,
  KEYSET_SUBTYPE_PKCS12 = 3,
  KEYSET_SUBTYPE_PKCS15 = 4,
};

// KeysetInfo.flags.
inline constexpr int32_t KEYSET_OPEN = 0x01;
inline constexpr int32_t KEYSET_EMPTY = 0x02;
inline constexpr int32_t KEYSET_DIRTY = 0x04;
inline constexpr int32_t KEYSET_READONLY = 0x08;
inline constexpr int32_t KEYSET_STREAM_OPEN = 0x10;
inline constexpr int32_t KEYSET_FLAG_MAX = 0x1F;

inline constexpr int32_t MAX_KEYSET_FILENAME = 259;    // characters, without the terminator
inline constexpr int32_t MAX_KEYSET_NAME = 1023;       // file name, URL or connect string
inline constexpr int32_t KEYSET_IOBUFFER_SIZE = 4096;  // guarded buffer while reading and writing
inline constexpr int32_t KEYSET_SNIFF_BUFFER_SIZE = 512;
inline constexpr int32_t KEYSET_MAX_TABLE_ENTRIES = 16;
inline constexpr int32_t KEYID_BUFFER_SIZE = 20;  // initKeysetUpdate's issuer-ID buffer

struct KeysetInfo;

// A guarded I/O buffer for a file stream, in the caller's frame.
template <int32_t SIZE>
struct GuardedIoBuffer {
  alignas(16) uint8_t area[SIZE + SAFEBUFFER_OVERHEAD];
  [[nodiscard]] uint8_t* init() noexcept {
    safeBufferInit(area + SAFEBUFFER_GUARD_SIZE, SIZE);
    return area + SAFEBUFFER_GUARD_SIZE;
  }
};

using KeysetInitFunction = int32_t (*)(KeysetInfo* keysetInfo, const char* name,
                                       int32_t nameLength, int32_t options) noexcept;
using KeysetShutdownFunction = int32_t (*)(KeysetInfo* keysetInfo) noexcept;
using KeysetGetItemFunction = int32_t (*)(KeysetInfo* keysetInfo, int32_t* objectHandle,
                                          int32_t itemType, int32_t keyIDtype, const void* keyID,
                                          int32_t keyIDlength, void* auxInfo,
                                          int32_t* auxInfoLength, int32_t flags) noexcept;
using KeysetGetSpecialItemFunction = int32_t (*)(KeysetInfo* keysetInfo, int32_t attribute,
                                                 void* data, int32_t dataMaxLength,
                                                 int32_t* dataLength) noexcept;
using KeysetSetItemFunction = int32_t (*)(KeysetInfo* keysetInfo, int32_t objectHandle,
                                          int32_t itemType, const void* password,
                                          int32_t passwordLength, int32_t flags) noexcept;
using KeysetSetSpecialItemFunction = int32_t (*)(KeysetInfo* keysetInfo, int32_t attribute,
                                                 const void* data, int32_t dataLength) noexcept;
using KeysetDeleteItemFunction = int32_t (*)(KeysetInfo* keysetInfo, int32_t itemType,
                                             int32_t keyIDtype, const void* keyID,
                                             int32_t keyIDlength) noexcept;
using KeysetGetFirstItemFunction = int32_t (*)(KeysetInfo* keysetInfo, int32_t* certHandle,
                                               int32_t* stateInfo, int32_t itemType,
                                               int32_t keyIDtype, const void* keyID,
                                               int32_t keyIDlength, int32_t flags) noexcept;
using KeysetGetNextItemFunction = int32_t (*)(KeysetInfo* keysetInfo, int32_t* certHandle,
                                              int32_t* stateInfo, int32_t flags) noexcept;
using KeysetIsBusyFunction = int32_t (*)(KeysetInfo* keysetInfo) noexcept;

// The storage of a file keyset, in the same allocation after the record.
struct FileKeysetInfo {
  Stream stream;
  char fileName[MAX_KEYSET_FILENAME + 1];  // as given, NUL-terminated
  int32_t iHardwareDevice;                 // 2..1023 or QUIL_UNUSED
  int32_t trustedCertIndex;                // the trusted-certificate cursor of this keyset
  int32_t createdFile;                     // TRUE_WORD: this open made the file (nothing before)
  int32_t replaced;                        // TRUE_WORD: new content has replaced the old file
};

// The storage of the other kinds: reserved space until their access methods are built.
struct OtherKeysetInfo {
  CheckedInt flags;  // database storage flags, at most 0x20
  int32_t bufPos;    // HTTP buffer position, at most 0xFFFFFFE
  uint8_t reserved[256];
};

struct KeysetInfo {
  KeysetKind type;
  KeysetSubtype subType;
  CheckedInt flags;
  void* keysetStorage;

  CheckedPtr<KeysetInitFunction> initFunction;
  CheckedPtr<KeysetShutdownFunction> shutdownFunction;
  CheckedPtr<KeysetGetItemFunction> getItemFunction;
  CheckedPtr<KeysetGetSpecialItemFunction> getSpecialItemFunction;
  CheckedPtr<KeysetSetItemFunction> setItemFunction;
  CheckedPtr<KeysetSetSpecialItemFunction> setSpecialItemFunction;
  CheckedPtr<KeysetDeleteItemFunction> deleteItemFunction;
  CheckedPtr<KeysetGetFirstItemFunction> getFirstItemFunction;
  CheckedPtr<KeysetGetNextItemFunction> getNextItemFunction;
  CheckedPtr<KeysetIsBusyFunction> isBusyFunction;

  CheckedPtr<void*> keyData;
  int32_t keyDataSize;
  int32_t keyDataNoObjects;

  int32_t errorLocus;
  int32_t errorType;
  ErrorInfo errorInfo;
  int32_t objectHandle;
  int32_t ownerHandle;
  int32_t storageSize;
};

// ---- Record access -----------------------------------------------------------------------------

[[nodiscard]] inline int32_t keysetFlags(const KeysetInfo* keysetInfo) noexcept {
  return keysetInfo->flags.isValid() ? keysetInfo->flags.value : 0;
}
[[nodiscard]] inline bool keysetHasFlag(const KeysetInfo* keysetInfo, int32_t flag) noexcept {
  return (keysetFlags(keysetInfo) & flag) != 0;
}
inline void keysetSetFlag(KeysetInfo* keysetInfo, int32_t flag) noexcept {
  keysetInfo->flags.set(keysetFlags(keysetInfo) | flag);
}
inline void keysetClearFlag(KeysetInfo* keysetInfo, int32_t flag) noexcept {
  keysetInfo->flags.set(keysetFlags(keysetInfo) & ~flag);
}
[[nodiscard]] inline FileKeysetInfo* fileKeysetInfo(KeysetInfo* keysetInfo) noexcept {
  return keysetInfo->type == KEYSET_FILE ? static_cast<FileKeysetInfo*>(keysetInfo->keysetStorage)
                                         : nullptr;
}
[[nodiscard]] inline bool isPkcs15Keyset(const KeysetInfo* keysetInfo) noexcept {
  return keysetInfo->type == KEYSET_FILE && keysetInfo->subType == KEYSET_SUBTYPE_PKCS15;
}

// ---- The shell ---------------------------------------------------------------------------------

[[nodiscard]] int32_t keysetMessageFunction(void* objectInfoPtr, int32_t message,
                                            void* messageDataPtr, int32_t messageValue) noexcept;
[[nodiscard]] bool sanityCheckKeyset(const KeysetInfo* keysetInfo) noexcept;
// QUIL_OK when every slot the kind needs is filled and every pair is intact.
[[nodiscard]] int32_t checkKeysetFunctions(const KeysetInfo* keysetInfo) noexcept;

// Opens a key file and reports its subtype and whether the keyset must be read-only.
[[nodiscard]] int32_t openKeysetStream(Stream* stream, const char* name, int32_t nameLength,
                                       int32_t option, KeysetSubtype* subType, bool* isReadOnly,
                                       bool* createdFile) noexcept;
[[nodiscard]] int32_t completeKeysetFileOpen(KeysetInfo* keysetInfo, KeysetSubtype subType,
                                             Stream* stream, const char* name, int32_t nameLength,
                                             int32_t option) noexcept;

// The key-management preamble: issuerAndSerialNumber IDs become issuer IDs in keyIDbuffer.
[[nodiscard]] int32_t initKeysetUpdate(KeysetInfo* keysetInfo, KeyMgmtInfo* keyMgmtInfo,
                                       uint8_t* keyIDbuffer, int32_t keyIDbufferSize,
                                       bool isRead) noexcept;
[[nodiscard]] bool isFileKeysetAccessPermitted(const KeysetInfo* keysetInfo, int32_t itemType,
                                               bool isRead) noexcept;
[[nodiscard]] int32_t keysetKeyMgmtMessage(KeysetInfo* keysetInfo, int32_t message,
                                           KeyMgmtInfo* keyMgmtInfo, int32_t itemType) noexcept;
[[nodiscard]] int32_t destroyKeyset(KeysetInfo* keysetInfo) noexcept;

[[nodiscard]] int32_t getKeysetAttribute(KeysetInfo* keysetInfo, int32_t* value,
                                         int32_t attribute) noexcept;
[[nodiscard]] int32_t getKeysetAttributeS(KeysetInfo* keysetInfo, MessageData* msgData,
                                          int32_t attribute) noexcept;
[[nodiscard]] int32_t setKeysetAttribute(KeysetInfo* keysetInfo, int32_t value,
                                         int32_t attribute) noexcept;
[[nodiscard]] int32_t setKeysetAttributeS(KeysetInfo* keysetInfo, const void* data,
                                          int32_t dataLength, int32_t attribute) noexcept;

// Replacing a key file at close: the new content goes to an owner-only file beside the old one,
// which takes the old name only once it is complete and on the disk.
[[nodiscard]] int32_t openReplacementFile(const FileKeysetInfo* fileInfo, Stream* stream) noexcept;
// Closes the replacement, whose content the writer has flushed to the disk with sflush, and
// renames it over the key file; on any failure the replacement is removed and the old file stays
// as it was.
[[nodiscard]] int32_t commitReplacementFile(FileKeysetInfo* fileInfo, Stream* stream) noexcept;
void abandonReplacementFile(const FileKeysetInfo* fileInfo, Stream* stream) noexcept;

// Access methods of the kinds.
[[nodiscard]] int32_t setAccessMethodPKCS15(KeysetInfo* keysetInfo) noexcept;
[[nodiscard]] int32_t setAccessMethodPGPPublic(KeysetInfo* keysetInfo) noexcept;
[[nodiscard]] int32_t setAccessMethodPGPPrivate(KeysetInfo* keysetInfo) noexcept;
[[nodiscard]] int32_t setAccessMethodHTTP(KeysetInfo* keysetInfo) noexcept;
[[nodiscard]] int32_t setAccessMethodDBMS(KeysetInfo* keysetInfo, int32_t keysetType) noexcept;
// The database driver manager; QUIL_ERROR_NOTAVAIL when there is none.
[[nodiscard]] int32_t dbxInitODBC() noexcept;
void dbxEndODBC() noexcept;

}  // namespace qv

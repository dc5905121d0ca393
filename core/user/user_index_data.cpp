// The user index's encoding: one entry per user in use.
#include <cstring>

#include "core/user/user_index.h"
#include "encodings/asn1.h"
#include "streams/stream.h"

namespace qv {
namespace {

// Gives the content length that goes into the SEQUENCE header before the fields are written, so it
// must match what writeUserIndexData then writes, byte for byte. An ASN.1 INTEGER is signed, so
// 0x7F takes one byte, 0x80 needs a leading zero and takes two, and 0x8000 takes three.
[[nodiscard]] int32_t sizeofEntry(const UserInfo& entry) noexcept {
  return sizeofObject(USER_ID_SIZE) * 2 + sizeofObject(entry.userNameLength) +
         sizeofObject(entry.fileRef < 0x80 ? 1 : entry.fileRef < 0x8000 ? 2 : 3);
}

// The upper bound 0x7FFFFF is the largest value that fits the three bytes sizeofEntry allows for.
// A file number of -1, not yet assigned, is refused here too, so an entry must have its number
// before the index is written.
[[nodiscard]] bool entryWritable(const UserInfo& entry) noexcept {
  return entry.userNameLength >= 1 && entry.userNameLength <= USER_NAME_MAX &&
         entry.fileRef >= 0 && entry.fileRef <= 0x7FFFFF;
}

}  // namespace

// On any failure *length stays 0 once the arguments are accepted, though the buffer may already
// hold some entries. The count is only range-checked; the entries themselves decide what is
// written.
int32_t writeUserIndexData(const UserIndex& index, void* buffer, int32_t bufferSize,
                           int32_t* length) noexcept {
  if (buffer == nullptr || length == nullptr || bufferSize < 1 || index.count < 0 ||
      index.count > USER_INDEX_MAX) {
    return QUIL_ERROR_INTERNAL;
  }
  *length = 0;
  Stream stream;
  sMemOpen(&stream, buffer, bufferSize);
  int32_t status = QUIL_OK;
  for (int32_t i = 0; i < USER_INDEX_MAX && statusOK(status); i++) {
    const UserInfo& entry = index.entries[i];
    // The scan covers the whole table, and a zero type marks a slot to skip. Gaps are therefore
    // lost: users in slots 0 and 5 are written back to back and read again as slots 0 and 1.
    if (entry.type == 0) continue;
    if (!entryWritable(entry)) {
      status = QUIL_ERROR_INTERNAL;
      break;
    }
    //   SEQUENCE { userID OCTET STRING, creatorID OCTET STRING, name UTF8String, fileRef INTEGER }
    status = writeSequence(&stream, sizeofEntry(entry));
    if (statusOK(status)) status = writeOctetString(&stream, entry.userID, USER_ID_SIZE, TAG_DEFAULT);
    if (statusOK(status)) {
      status = writeOctetString(&stream, entry.creatorID, USER_ID_SIZE, TAG_DEFAULT);
    }
    if (statusOK(status)) {
      status = writeCharacterString(&stream, entry.userName, entry.userNameLength,
                                    BER_STRING_UTF8);
    }
    if (statusOK(status)) status = writeShortInteger(&stream, entry.fileRef, TAG_DEFAULT);
  }
  // The position must be taken while the stream is still connected. The disconnect then runs on
  // the error path as well.
  const int32_t written = stell(&stream);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  if (written < 1) return QUIL_ERROR_NOTFOUND;  // an index of no users is no index
  *length = written;
  return QUIL_OK;
}

int32_t readUserIndexData(const void* data, int32_t length, UserIndex* index) noexcept {
  if (data == nullptr || length < 1 || length > MAX_BUFFER_SIZE || index == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  // Clearing first leaves the slots after the last entry with a zero type, which the writer skips.
  std::memset(index, 0, sizeof(UserIndex));
  Stream stream;
  sMemConnect(&stream, data, length);
  int32_t status = QUIL_OK;
  int32_t count = 0;
  for (; count < USER_INDEX_MAX && sMemDataLeft(&stream) > 0 && statusOK(status); count++) {
    UserInfo& entry = index->entries[count];
    int32_t entryLength = 0;
    int32_t idLength = 0;
    int32_t creatorLength = 0;
    int32_t fileRef = 0;
    status = readSequenceExt(&stream, &entryLength, LENGTH_NONZERO);
    if (statusOK(status)) {
      // Minimum and maximum are both 20 bytes, so a shorter or longer ID is an error and the
      // returned length needs no check.
      status = readOctetStringTag(&stream, entry.userID, &idLength, USER_ID_SIZE, USER_ID_SIZE,
                                  TAG_DEFAULT);
    }
    if (statusOK(status)) {
      status = readOctetStringTag(&stream, entry.creatorID, &creatorLength, USER_ID_SIZE,
                                  USER_ID_SIZE, TAG_DEFAULT);
    }
    if (statusOK(status)) {
      status = readCharacterString(&stream, entry.userName, USER_NAME_MAX,
                                   &entry.userNameLength, BER_STRING_UTF8);
    }
    // The reader refuses anything above 0x7FEFFFFE: such a file number is damage.
    if (statusOK(status)) status = readShortIntegerTag(&stream, &fileRef, TAG_DEFAULT);
    // State and type aren't in the file. They are set here, the type from the user ID alone: the
    // primary security officer's ID gives QUIL_USER_SO, any other QUIL_USER_NORMAL.
    if (statusOK(status)) {
      entry.state = USER_STATE_BUILTIN;
      entry.type = (std::memcmp(entry.userID, PRIMARY_SO_USER_ID, USER_ID_SIZE) == 0)
                       ? QUIL_USER_SO
                       : QUIL_USER_NORMAL;
      entry.fileRef = fileRef;
    }
  }
  (void)sMemDisconnect(&stream);
  if (statusError(status)) {
    // Entries read before the damaged one are dropped too, so the caller gets a full index or an
    // empty one.
    std::memset(index, 0, sizeof(UserIndex));
    return status;
  }
  index->count = count;
  return QUIL_OK;
}

}  // namespace qv

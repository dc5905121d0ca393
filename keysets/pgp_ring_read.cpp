// Reading a key ring: the ring is cut into key packet groups through one 8192-byte buffer, each
// group parsed in turn, and either matched against a request (a public ring, scanned again on
// every lookup) or kept in the next entry (a private ring, read once).
#include <cstdlib>
#include <cstring>

#include "keysets/pgp_read.h"

namespace qv {
namespace {

constexpr int32_t kMaxRounds = 100000;
// Packets of a group too long to buffer are only stepped over, so their bodies may be longer
// than a group's packets may be.
constexpr int32_t kMaxSkippedBody = 0x1000000;

struct RingReader {
  Stream* stream;
  uint8_t* buffer;
  int32_t length;  // buffered bytes
  bool atEnd;      // the stream gave all it had
};

[[nodiscard]] int32_t fillBuffer(RingReader* reader) noexcept {
  if (reader->atEnd || reader->length >= PGP_READ_BUFFER_SIZE) return QUIL_OK;
  int32_t wanted = PGP_READ_BUFFER_SIZE - reader->length;
  if (reader->stream->type == STREAM_TYPE_MEMORY) {
    // Memory streams read whole or not at all: ask for what they hold.
    const int32_t left = sMemDataLeft(reader->stream);
    if (left < wanted) {
      reader->atEnd = true;
      wanted = left;
    }
    if (wanted <= 0) return QUIL_OK;
  }
  const int32_t got = sread(reader->stream, reader->buffer + reader->length, wanted);
  if (got == QUIL_ERROR_UNDERFLOW || got == 0) {
    // A memory stream at its end, or a file at its end.
    sClearError(reader->stream);
    reader->atEnd = true;
    return QUIL_OK;
  }
  if (statusError(got)) return got;
  if (got > wanted) return QUIL_ERROR_INTERNAL;
  reader->length += got;
  if (reader->stream->type == STREAM_TYPE_MEMORY) return QUIL_OK;
  if (got < wanted) reader->atEnd = true;
  return QUIL_OK;
}

void consume(RingReader* reader, int32_t count) noexcept {
  const int32_t rest = reader->length - count;
  if (rest > 0) std::memmove(reader->buffer, reader->buffer + count, static_cast<size_t>(rest));
  reader->length = rest;
}

// Steps over a group that doesn't fit into the buffer, packet by packet by the lengths in their
// headers, until a new primary key packet starts or the ring ends.
[[nodiscard]] int32_t skipOversizedGroup(RingReader* reader, int32_t groupNo,
                                         ErrorInfo* errorInfo) noexcept {
  bool isContinuation = false;
  for (int32_t round = 0; round < kMaxRounds; round++) {
    int32_t status = fillBuffer(reader);
    if (statusError(status)) return status;
    if (reader->length == 0) return QUIL_OK;
    int32_t length = 0;
    status = pgpGroupLength(reader->buffer, reader->length, isContinuation, kMaxSkippedBody,
                            &length);
    isContinuation = true;
    if (statusOK(status)) {
      consume(reader, length);
      if (reader->length > 0 || reader->atEnd) return QUIL_OK;
      continue;
    }
    if (status == QUIL_ERROR_UNDERFLOW && !reader->atEnd && length > 0) {
      consume(reader, length);  // a header cut by the buffer's end: read it whole next round
      continue;
    }
    if (status != QUIL_STATUS_SPECIAL || reader->atEnd) {
      retExt(QUIL_ERROR_BADDATA, errorInfo, "Couldn't parse key packet group %d", groupNo);
    }
    // The rest of a packet lies beyond the buffer: read past it.
    int32_t toSkip = length - reader->length;
    reader->length = 0;
    for (int32_t i = 0; i < kMaxRounds && toSkip > 0; i++) {
      status = fillBuffer(reader);
      if (statusError(status)) return status;
      if (reader->length == 0) {
        retExt(QUIL_ERROR_BADDATA, errorInfo, "Couldn't parse key packet group %d", groupNo);
      }
      const int32_t used = reader->length < toSkip ? reader->length : toSkip;
      consume(reader, used);
      toSkip -= used;
    }
    if (toSkip > 0) return QUIL_ERROR_INTERNAL;
  }
  return QUIL_ERROR_INTERNAL;
}

[[nodiscard]] int32_t placeGroup(PgpInfo* entry, const uint8_t* data, int32_t length,
                                 bool isScan) noexcept {
  if (isScan) {
    if (entry->keyData == nullptr || entry->keyDataAlloc != PGP_READ_BUFFER_SIZE) {
      return QUIL_ERROR_INTERNAL;
    }
  } else {
    if (entry->keyData != nullptr) pgpFreeEntry(entry);
    entry->keyData = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length)));
    if (entry->keyData == nullptr) return QUIL_ERROR_MEMORY;
    entry->keyDataAlloc = length;
  }
  std::memcpy(entry->keyData, data, static_cast<size_t>(length));
  entry->keyDataLen = length;
  return QUIL_OK;
}

}  // namespace

int32_t processKeyringPackets(Stream* stream, PgpInfo* entries, int32_t count, uint8_t* buffer,
                              const PgpKeyMatch* match, const PgpKeyInfo** keyInfo, bool* skipped,
                              ErrorInfo* errorInfo) noexcept {
  const bool isScan = match != nullptr;
  if (stream == nullptr || entries == nullptr || buffer == nullptr || skipped == nullptr ||
      count < 1 || count > MAX_INTLENGTH_SHORT || isScan != (keyInfo != nullptr) ||
      (isScan && count != 1)) {
    return QUIL_ERROR_INTERNAL;
  }
  *skipped = false;
  if (keyInfo != nullptr) *keyInfo = nullptr;
  RingReader reader{stream, buffer, 0, false};
  int32_t used = 0;
  bool sawUnprotected = false;
  for (int32_t groupNo = 0; groupNo < kMaxRounds; groupNo++) {
    int32_t status = fillBuffer(&reader);
    if (statusError(status)) return status;
    if (reader.length == 0) {
      if (isScan) return QUIL_ERROR_NOTFOUND;
      if (used > 0) return *skipped ? QUIL_STATUS_SPECIAL : QUIL_OK;
      return sawUnprotected ? QUIL_ERROR_NOSECURE : QUIL_ERROR_NOTFOUND;
    }
    int32_t length = 0;
    status = pgpGroupLength(buffer, reader.length, false, kMaxSkippedBody, &length);
    if (statusOK(status) && length == reader.length && !reader.atEnd) {
      status = QUIL_STATUS_SPECIAL;  // a full buffer: the group may go on past it
    }
    if ((status == QUIL_STATUS_SPECIAL || status == QUIL_ERROR_UNDERFLOW) &&
        reader.length == PGP_READ_BUFFER_SIZE) {
      // Too long to hold: stepped over whole, as a group the library can't use.
      (void)retExtFn(QUIL_ERROR_OVERFLOW, errorInfo, "Key packet group %d is longer than %d bytes",
                     groupNo, PGP_READ_BUFFER_SIZE);
      *skipped = true;
      status = skipOversizedGroup(&reader, groupNo, errorInfo);
      if (statusError(status)) return status;
      continue;
    }
    if (statusError(status)) {
      retExt(QUIL_ERROR_BADDATA, errorInfo, "Couldn't parse key packet group %d", groupNo);
    }
    if (!isScan && used >= count) {
      retExt(QUIL_ERROR_OVERFLOW, errorInfo,
             "Maximum keyset object item count %d reached, no more room to add further items",
             count);
    }
    PgpInfo* entry = isScan ? &entries[0] : &entries[used];
    status = placeGroup(entry, buffer, length, isScan);
    if (statusError(status)) return status;
    consume(&reader, length);
    bool noSecure = false;
    status = pgpReadKeyGroup(entry, groupNo, &noSecure, errorInfo);
    if (status == QUIL_STATUS_SPECIAL) {
      *skipped = true;
      if (noSecure) sawUnprotected = true;
      if (!isScan) pgpFreeEntry(entry);
      continue;
    }
    if (statusError(status)) {
      if (!isScan) pgpFreeEntry(entry);
      return status;
    }
    if (!isScan) {
      used++;
      continue;
    }
    *keyInfo = pgpMatchGroup(entry, match);
    if (*keyInfo != nullptr) return *skipped ? QUIL_STATUS_SPECIAL : QUIL_OK;
  }
  return QUIL_ERROR_INTERNAL;
}

int32_t pgpScanPubKeyring(Stream* stream, PgpInfo* entry, const PgpKeyMatch* match,
                          const PgpKeyInfo** keyInfo, ErrorInfo* errorInfo) noexcept {
  if (entry == nullptr || entry->keyData == nullptr ||
      entry->keyDataAlloc != PGP_READ_BUFFER_SIZE || match == nullptr || keyInfo == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t status = sioctlSet(stream, STREAM_IOCTL_PARTIALREAD, TRUE_WORD);
  if (statusError(status)) return status;
  const bool isFile = stream->type == STREAM_TYPE_FILE;
  GuardedIoBuffer<KEYSET_IOBUFFER_SIZE> ioBuffer;
  if (isFile) {
    status = sioctlSetString(stream, STREAM_IOCTL_IOBUFFER, ioBuffer.init(), KEYSET_IOBUFFER_SIZE);
    if (statusError(status)) return status;
  }
  uint8_t* readBuffer = static_cast<uint8_t*>(std::malloc(PGP_READ_BUFFER_SIZE));
  bool skipped = false;
  status = readBuffer == nullptr ? QUIL_ERROR_MEMORY
                                 : processKeyringPackets(stream, entry, 1, readBuffer, match,
                                                         keyInfo, &skipped, errorInfo);
  if (readBuffer != nullptr) {
    std::memset(readBuffer, 0, PGP_READ_BUFFER_SIZE);
    std::free(readBuffer);
  }
  if (isFile) (void)sioctlSet(stream, STREAM_IOCTL_IOBUFFER, 0);
  return status;
}

int32_t pgpReadPrivKeyring(Stream* stream, PgpInfo* entries, int32_t count,
                           ErrorInfo* errorInfo) noexcept {
  if (entries == nullptr || count < 1 || count > MAX_INTLENGTH_SHORT) return QUIL_ERROR_INTERNAL;
  int32_t status = sioctlSet(stream, STREAM_IOCTL_PARTIALREAD, TRUE_WORD);
  if (statusError(status)) return status;
  uint8_t* readBuffer = static_cast<uint8_t*>(std::malloc(PGP_READ_BUFFER_SIZE));
  if (readBuffer == nullptr) return QUIL_ERROR_MEMORY;
  bool skipped = false;
  status = processKeyringPackets(stream, entries, count, readBuffer, nullptr, nullptr, &skipped,
                                 errorInfo);
  std::memset(readBuffer, 0, PGP_READ_BUFFER_SIZE);
  std::free(readBuffer);
  return status;
}

}  // namespace qv

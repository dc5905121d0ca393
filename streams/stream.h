// Streams: the one record through which every encoder and all I/O read and write. The first error
// an operation meets is latched in the record and every later call returns it, so encoders write a
// run of calls and test only the last result. This header is what the rest of the library may call.
#pragma once

#include <cstdint>

#include "core/common.h"
#include "platform/file_io.h"

namespace qv {

struct NetStreamInfo;  // the network record, defined with the network streams
struct ErrorInfo;      // extended error text, core/errors/error_info.h

// Stream kinds; 0 is a closed or never-opened record.
inline constexpr int32_t STREAM_TYPE_NONE = 0;
inline constexpr int32_t STREAM_TYPE_NULL = 1;
inline constexpr int32_t STREAM_TYPE_MEMORY = 2;
inline constexpr int32_t STREAM_TYPE_FILE = 3;
inline constexpr int32_t STREAM_TYPE_NETWORK = 4;

// Flags, stored with their complement in flagsCheck.
inline constexpr int32_t STREAM_FLAG_READONLY = 0x001;
inline constexpr int32_t STREAM_FLAG_PARTIALREAD = 0x002;
inline constexpr int32_t STREAM_FLAG_PARTIALWRITE = 0x004;
inline constexpr int32_t STREAM_FLAG_DIRTY = 0x008;
inline constexpr int32_t STREAM_MFLAG_PSEUDO = 0x040;
inline constexpr int32_t STREAM_FFLAG_BUFFERSET = 0x080;
inline constexpr int32_t STREAM_FFLAG_EOF = 0x100;
inline constexpr int32_t STREAM_FFLAG_POSCHANGED = 0x200;
inline constexpr int32_t STREAM_FFLAG_POSCHANGED_NOSEEK = 0x400;
inline constexpr int32_t STREAM_FLAG_MAX = 0xFFF;

// Control codes of sioctlSet / sioctlSetString / sioctlGet.
inline constexpr int32_t STREAM_IOCTL_NONE = 0;
inline constexpr int32_t STREAM_IOCTL_IOBUFFER = 1;
inline constexpr int32_t STREAM_IOCTL_PARTIALREAD = 2;
inline constexpr int32_t STREAM_IOCTL_PARTIALWRITE = 3;
inline constexpr int32_t STREAM_IOCTL_READTIMEOUT = 4;
inline constexpr int32_t STREAM_IOCTL_WRITETIMEOUT = 5;
inline constexpr int32_t STREAM_IOCTL_USEREADTIMEOUT = 6;
inline constexpr int32_t STREAM_IOCTL_CONNSTATE = 7;
inline constexpr int32_t STREAM_IOCTL_LASTMESSAGE = 8;
inline constexpr int32_t STREAM_IOCTL_PEERADDRESS = 9;
inline constexpr int32_t STREAM_IOCTL_PEERADDRESSLEN = 10;
inline constexpr int32_t STREAM_IOCTL_PEERPORT = 11;
inline constexpr int32_t STREAM_IOCTL_HTTPSERVERTYPE = 12;
inline constexpr int32_t STREAM_IOCTL_HTTPREQTYPE = 13;
inline constexpr int32_t STREAM_IOCTL_CLOSESENDCHANNEL = 14;
inline constexpr int32_t STREAM_IOCTL_ERRORINFO = 15;
inline constexpr int32_t STREAM_IOCTL_LAST = 16;

// Largest position or length a stream handles, and the first value beyond it.
inline constexpr int32_t STREAM_MAX_LENGTH = MAX_BUFFER_SIZE;  // 0xFFFFFFE
inline constexpr int32_t STREAM_POS_LIMIT = MAX_BUFFER_SIZE + 1;

// File open modes (bits of sFileOpen's mode; higher bits are ignored).
inline constexpr int32_t FILE_MODE_NONE = 0;
inline constexpr int32_t FILE_MODE_READ = 1;
inline constexpr int32_t FILE_MODE_WRITE = 2;
inline constexpr int32_t FILE_MODE_READWRITE = 3;
inline constexpr int32_t FILE_MODE_EXCLUSIVE = 4;
inline constexpr int32_t FILE_MODE_PRIVATE = 8;
inline constexpr int32_t FILE_MODE_MASK = 0x0F;

// The sizes of a file stream's I/O buffer.
inline constexpr int32_t STREAM_IOBUFFER_MIN = 512;
inline constexpr int32_t STREAM_IOBUFFER_MAX = 16384;

// fileBuildQuilvanePath options.
inline constexpr int32_t BUILDPATH_NONE = 0;
inline constexpr int32_t BUILDPATH_CREATEPATH = 1;   // a file about to be written: create the folder
inline constexpr int32_t BUILDPATH_GETPATH = 2;      // a file only read or deleted
inline constexpr int32_t BUILDPATH_RNDSEEDFILE = 3;  // the random-seed file, no name given
inline constexpr int32_t BUILDPATH_MIN_SIZE = 260;   // smallest path buffer that can hold the base

// An operating-system file handle: a descriptor here, a HANDLE-sized value on Win64.
using FileHandle = platform::FileHandle;
inline constexpr FileHandle FILE_HANDLE_INVALID = platform::FILE_HANDLE_INVALID;

// The record. Owned by whoever opens it (a local or a member of another record); never allocated
// by the library. Zeroed means closed.
struct Stream {
  int32_t type;        // STREAM_TYPE_*
  int32_t flags;       // STREAM_*FLAG_*, at most 0xFFF
  int32_t flagsCheck;  // ~flags
  int32_t status;      // 0 or the latched negative status
  uint8_t* buffer;     // memory: the data; file: the attached I/O buffer; network: read-ahead
  int32_t bufSize;     // capacity of buffer
  int32_t bufPos;      // position within buffer (null streams: the byte count)
  int32_t bufEnd;      // end of valid data (the high-water mark for writers)
  int32_t bufCount;    // file streams: the file block, of bufSize bytes, that the buffer holds
  FileHandle fileHandle;       // file streams only
  NetStreamInfo* netStream;    // network streams only
  uintptr_t netStreamCheck;    // ~(uintptr_t)netStream
};

// ---- Record checks -----------------------------------------------------------------------------

[[nodiscard]] bool sanityCheckStream(const Stream* stream) noexcept;
[[nodiscard]] bool sanityCheckStreamMem(const Stream* stream) noexcept;

// ---- Generic operations ------------------------------------------------------------------------

// 0 (memory, file), or the byte count with STREAM_FLAG_PARTIALREAD or on a pseudo stream, or an
// error. A failed memory read zeroes the first min(length, 16) bytes of buffer.
[[nodiscard]] int32_t sread(Stream* stream, void* buffer, int32_t length) noexcept;
// 0 (memory, null, file), or the byte count (network), or an error.
[[nodiscard]] int32_t swrite(Stream* stream, const void* buffer, int32_t length) noexcept;
// The next byte 0..255, or an error.
[[nodiscard]] int32_t sgetc(Stream* stream) noexcept;
// The next byte 0..255 without consuming it, or an error.
[[nodiscard]] int32_t sPeek(Stream* stream) noexcept;
// ch 0..255; a larger value is QUIL_ERROR_INTERNAL without latching.
[[nodiscard]] int32_t sputc(Stream* stream, int32_t ch) noexcept;
[[nodiscard]] int32_t sseek(Stream* stream, int32_t position) noexcept;
// The absolute position; 0 for a stream in error, an inconsistent record or a network stream.
[[nodiscard]] int32_t stell(const Stream* stream) noexcept;
// Skips length bytes; more than maxLength (or a target at or past 0xFFFFFFF) latches BADDATA.
[[nodiscard]] int32_t sSkip(Stream* stream, int32_t length, int32_t maxLength) noexcept;
// File streams: writes the dirty block back and flushes the file to disk.
[[nodiscard]] int32_t sflush(Stream* stream) noexcept;
// Latches status (negative; anything else latches QUIL_ERROR_INTERNAL) unless an error is already
// latched; returns what is latched afterwards.
int32_t sSetError(Stream* stream, int32_t status) noexcept;
void sClearError(Stream* stream) noexcept;
// TRUE_WORD for a null stream (a refused memory open included), else FALSE_WORD.
[[nodiscard]] int32_t sIsNullStream(const Stream* stream) noexcept;

// Control codes (STREAM_IOCTL_*). File streams: set 1 (value 0: detach the I/O buffer) and 2;
// set-string 1 (attach a guarded buffer of 512..16384 bytes, a power of two) and 15.
[[nodiscard]] int32_t sioctlSet(Stream* stream, int32_t code, int32_t value) noexcept;
[[nodiscard]] int32_t sioctlSetString(Stream* stream, int32_t code, void* data,
                                      int32_t dataLength) noexcept;
[[nodiscard]] int32_t sioctlGet(Stream* stream, int32_t code, void* data, int32_t dataMaxLength) noexcept;

// Reads length bytes of a buffered file stream into a new heap block (*bufPtrPtr, freed by the
// caller with free() after sMemDisconnect) and connects memStream to it.
[[nodiscard]] int32_t sFileToMemStream(Stream* memStream, Stream* fileStream, void** bufPtrPtr,
                                       int32_t length) noexcept;

// ---- Memory and null streams -------------------------------------------------------------------

// A write stream over buffer (clears its first min(length, 16) bytes). A refused open leaves a
// read-only null stream with QUIL_ERROR_INTERNAL latched.
void sMemOpen(Stream* stream, void* buffer, int32_t length) noexcept;
// A null stream: counts what is written (sizing passes).
void sMemNullOpen(Stream* stream) noexcept;
// sMemOpen when buffer is given, else exactly sMemNullOpen.
void sMemOpenOpt(Stream* stream, void* buffer, int32_t length) noexcept;
// A read-only stream over existing data.
void sMemConnect(Stream* stream, const void* buffer, int32_t length) noexcept;
// As sMemConnect, for code written for network streams: writes and controls do nothing.
void sMemPseudoConnect(Stream* stream, const void* buffer, int32_t length) noexcept;
// Wipes what was written, then the record. Refuses read-only streams.
[[nodiscard]] int32_t sMemClose(Stream* stream) noexcept;
// Zeroes the record, leaving the data alone.
[[nodiscard]] int32_t sMemDisconnect(Stream* stream) noexcept;
// bufSize - bufPos of a memory stream; 0 for other kinds, a stream in error or a bad record.
[[nodiscard]] int32_t sMemDataLeft(const Stream* stream) noexcept;
// Pointers into the buffer without moving the position, bounded by bufSize. *dataPtrPtr is NULL
// on every failure.
[[nodiscard]] int32_t sMemGetDataBlock(Stream* stream, void** dataPtrPtr, int32_t length) noexcept;
[[nodiscard]] int32_t sMemGetDataBlockAbs(Stream* stream, int32_t position, void** dataPtrPtr,
                                          int32_t length) noexcept;
// Everything from the position to bufSize; an empty rest is QUIL_ERROR_UNDERFLOW (not latched).
[[nodiscard]] int32_t sMemGetDataBlockRemaining(Stream* stream, void** dataPtrPtr,
                                                int32_t* lengthPtr) noexcept;

// ---- File streams and private files ------------------------------------------------------------

// mode: FILE_MODE_* bits. QUIL_ERROR_OPEN, _PERMISSION, _NOTFOUND, _TIMEOUT (busy) on failure; a
// failed open leaves a file-typed record with an invalid handle, which sFileClose accepts.
[[nodiscard]] int32_t sFileOpen(Stream* stream, const char* fileName, int32_t mode) noexcept;
// Writes a dirty block back, closes the handle and zeroes the record; reports a failed write-back.
[[nodiscard]] int32_t sFileClose(Stream* stream) noexcept;
// Low-level primitives used by the stream buffering and the file functions, never by encoders.
[[nodiscard]] int32_t fileRead(Stream* stream, void* buffer, int32_t length, int32_t* bytesRead) noexcept;
[[nodiscard]] int32_t fileWrite(Stream* stream, const void* buffer, int32_t length) noexcept;
[[nodiscard]] int32_t fileFlush(Stream* stream) noexcept;
[[nodiscard]] int32_t fileSeek(Stream* stream, int32_t position) noexcept;
// TRUE_WORD when the file exists but opening it for writing is refused, else FALSE_WORD.
[[nodiscard]] int32_t fileReadonly(const char* fileName) noexcept;
// Overwrites the file from the current file pointer to its end, truncates it there and flushes.
[[nodiscard]] int32_t fileClearToEOF(Stream* stream) noexcept;
// Overwrites, truncates and deletes a file; whatever can't be overwritten is at least deleted.
void fileErase(const char* fileName) noexcept;
// The path of a file in the per-user folder as a counted string (no NUL after it).
[[nodiscard]] int32_t fileBuildQuilvanePath(char* path, int32_t pathMaxLen, int32_t* pathLen,
                                            const char* fileName, int32_t fileNameLen,
                                            int32_t option) noexcept;

}  // namespace qv

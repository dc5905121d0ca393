// Opening a key file and telling its kind: by extension when creating, otherwise by content.
#include <cctype>
#include <iterator>

#include "encodings/asn1.h"
#include "encodings/encodings.h"
#include "keysets/keyset.h"
#include "keysets/pkcs15.h"

namespace qv {
namespace {

struct ExtensionRow {
  char extension[4];
  KeysetSubtype subType;
};
constexpr ExtensionRow kExtensions[] = {
    {"pgp", KEYSET_SUBTYPE_PGP_PUBLIC},  {"gpg", KEYSET_SUBTYPE_PGP_PUBLIC},
    {"pkr", KEYSET_SUBTYPE_PGP_PUBLIC},  {"skr", KEYSET_SUBTYPE_PGP_PRIVATE},
    {"pfx", KEYSET_SUBTYPE_PKCS12},      {"p12", KEYSET_SUBTYPE_PKCS12},
};

[[nodiscard]] KeysetSubtype subtypeFromExtension(const char* name, int32_t nameLength) noexcept {
  if (nameLength < 5 || name[nameLength - 4] != '.') return KEYSET_SUBTYPE_PKCS15;
  const char* ext = name + nameLength - 3;
  for (const ExtensionRow& row : kExtensions) {
    bool same = true;
    for (int32_t i = 0; i < 3; i++) {
      if (std::tolower(static_cast<unsigned char>(ext[i])) != row.extension[i]) same = false;
    }
    if (same) return row.subType;
  }
  return KEYSET_SUBTYPE_PKCS15;
}

// PGP packet types that begin a key ring, and the body lengths each may have.
constexpr int32_t PGP_PACKET_SECKEY = 5;
constexpr int32_t PGP_PACKET_PUBKEY = 6;

// The content decides: a DER SEQUENCE holding a PKCS #12 version or a key-file content type, or a
// PGP key packet.
[[nodiscard]] int32_t sniffSubtype(Stream* stream, KeysetSubtype* subType) noexcept {
  const int32_t first = sPeek(stream);
  if (statusError(first)) return first;
  if (first == BER_SEQUENCE) {
    int32_t length = 0;
    int32_t status = readLongSequence(stream, &length);
    if (statusError(status)) return status;
    // Up to what the reader itself accepts: four full collections exceed 64 KB.
    if (length != LENGTH_INDEFINITE && (length < 64 || length > MAX_BUFFER_SIZE)) {
      return QUIL_ERROR_BADDATA;
    }
    const int32_t tag = peekTag(stream);
    if (statusError(tag)) return tag;
    if (tag == BER_INTEGER) {
      int32_t version = 0;
      status = readShortIntegerTag(stream, &version, TAG_DEFAULT);
      if (statusError(status) || version != 3) return QUIL_ERROR_BADDATA;
      *subType = KEYSET_SUBTYPE_PKCS12;
      return QUIL_OK;
    }
    int32_t selection = -1;
    status = readOID(stream, keyFileOIDinfo, KEYFILE_OIDINFO_SIZE, &selection);
    if (statusError(status) || selection < 0) return QUIL_ERROR_BADDATA;
    *subType = KEYSET_SUBTYPE_PKCS15;
    return QUIL_OK;
  }
  if ((first & 0x80) == 0) return QUIL_ERROR_BADDATA;
  const int32_t type = ((first & 0xC0) == 0xC0) ? (first & 0x3F) : ((first >> 2) & 0x0F);
  int32_t minLength, maxLength;
  KeysetSubtype found;
  switch (type) {
    // A ring may begin with a key the reader skips (an elliptic-curve key, a newer version):
    // any key packet length a ring's group can hold is taken.
    case PGP_PACKET_PUBKEY:
      minLength = 8;
      maxLength = 16383;
      found = KEYSET_SUBTYPE_PGP_PUBLIC;
      break;
    case PGP_PACKET_SECKEY:
      minLength = 8;
      maxLength = 16383;
      found = KEYSET_SUBTYPE_PGP_PRIVATE;
      break;
    default:
      return QUIL_ERROR_BADDATA;
  }
  int32_t length = 0;
  int32_t status = pgpReadPacketHeader(stream, nullptr, &length, minLength, maxLength);
  if (statusError(status)) return status;
  const int32_t version = sgetc(stream);
  if (statusError(version) || version < 2 || version > 6) return QUIL_ERROR_BADDATA;
  *subType = found;
  return QUIL_OK;
}

[[nodiscard]] int32_t sniffFile(Stream* stream, KeysetSubtype* subType) noexcept {
  GuardedIoBuffer<KEYSET_SNIFF_BUFFER_SIZE> ioBuffer;
  int32_t status =
      sioctlSetString(stream, STREAM_IOCTL_IOBUFFER, ioBuffer.init(), KEYSET_SNIFF_BUFFER_SIZE);
  if (statusOK(status)) status = sniffSubtype(stream, subType);
  sClearError(stream);
  const int32_t rewind = sseek(stream, 0);
  const int32_t detach = sioctlSet(stream, STREAM_IOCTL_IOBUFFER, 0);
  if (statusError(status)) return QUIL_ERROR_BADDATA;
  return statusError(rewind) ? rewind : detach;
}

// Creating: an existing file is held, not replaced, until the new content takes its place at
// close; a missing one is made now, owner-only.
[[nodiscard]] int32_t openForCreate(Stream* stream, const char* fileName,
                                    bool* createdFile) noexcept {
  int32_t status = sFileOpen(stream, fileName, FILE_MODE_READWRITE | FILE_MODE_EXCLUSIVE);
  if (status != QUIL_ERROR_NOTFOUND) return status;
  (void)sFileClose(stream);
  status = sFileOpen(stream, fileName,
                     FILE_MODE_WRITE | FILE_MODE_EXCLUSIVE | FILE_MODE_PRIVATE | 0x10);
  if (statusOK(status)) *createdFile = true;
  return status;
}

}  // namespace

int32_t openKeysetStream(Stream* stream, const char* name, int32_t nameLength, int32_t option,
                         KeysetSubtype* subType, bool* isReadOnly, bool* createdFile) noexcept {
  if (stream == nullptr || name == nullptr || nameLength < 2 || nameLength > MAX_KEYSET_FILENAME ||
      subType == nullptr || isReadOnly == nullptr || createdFile == nullptr || option < 0 ||
      option > QUIL_IKEYOPT_EXCLUSIVEACCESS) {
    return QUIL_ERROR_INTERNAL;
  }
  *subType = subtypeFromExtension(name, nameLength);
  *isReadOnly = false;
  *createdFile = false;
  // A keyset opened read-only reads the file whatever its permissions say.
  const bool readOnlyFile = option != QUIL_KEYOPT_READONLY && fileReadonly(name) == TRUE_WORD;
  if (readOnlyFile) {
    if (option == QUIL_KEYOPT_CREATE) return QUIL_ERROR_PERMISSION;
    *isReadOnly = true;
  }
  if (option == QUIL_KEYOPT_CREATE) {
    if (*subType != KEYSET_SUBTYPE_PGP_PUBLIC && *subType != KEYSET_SUBTYPE_PKCS15) {
      return QUIL_ERROR_NOTAVAIL;
    }
    return openForCreate(stream, name, createdFile);
  }

  int32_t status = sFileOpen(stream, name, FILE_MODE_READ);
  if (statusError(status)) return status;
  status = sniffFile(stream, subType);
  if (statusOK(status) &&
      (*subType == KEYSET_SUBTYPE_PKCS12 || *subType == KEYSET_SUBTYPE_PGP_PRIVATE) &&
      option != QUIL_KEYOPT_READONLY) {
    status = QUIL_ERROR_NOTAVAIL;
  }
  if (statusError(status)) {
    (void)sFileClose(stream);
    return status;
  }
  if (option == QUIL_KEYOPT_READONLY || (readOnlyFile && option == QUIL_KEYOPT_NONE)) {
    if (option == QUIL_KEYOPT_READONLY) *isReadOnly = true;
    return QUIL_OK;
  }
  (void)sFileClose(stream);
  int32_t mode = FILE_MODE_READWRITE;
  if (option == QUIL_IKEYOPT_EXCLUSIVEACCESS) {
    mode = readOnlyFile ? (FILE_MODE_READ | FILE_MODE_EXCLUSIVE)
                        : (FILE_MODE_READWRITE | FILE_MODE_EXCLUSIVE);
  }
  status = sFileOpen(stream, name, mode);
  if (statusError(status)) (void)sFileClose(stream);
  return status;
}

}  // namespace qv

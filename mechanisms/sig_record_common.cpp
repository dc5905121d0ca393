// What every signature record reader and writer shares: the query record's start, skipping a
// signature value, argument checks, and the dispatch tables by record type.
#include <cstring>
#include <iterator>

#include "core/kernel/kernel.h"
#include "encodings/algoid.h"
#include "mechanisms/sig_record.h"

namespace qv {
namespace {

// Gives the record readers and writers their shared steps and finds the function for a record
// type. A lookup checks the type's range, then indexes a constant table at type - 1, which works
// only while the rows stay in type order, so compile-time checks enforce that. A reader calls
// beginSigRead first, because the start position it returns is the base for the offsets that
// skipSigValue stores.
struct SigWriteRow {
  int32_t type;
  WriteSigFunction function;
};
struct SigReadRow {
  int32_t type;
  ReadSigFunction function;
};

constexpr SigWriteRow sigWriteTable[] = {
    {SIGNATURE_RAW, writeRawSignature},   {SIGNATURE_X509, writeX509Signature},
    {SIGNATURE_CMS, writeCmsSignature},   {SIGNATURE_QUILVANE, writeQuilvaneSignature},
    {SIGNATURE_PGP, writePgpSignature},   {SIGNATURE_SSH, writeSshSignature},
    {SIGNATURE_SSL, writeSslSignature},   {SIGNATURE_TLS12, writeTls12Signature},
    {SIGNATURE_NONE, nullptr},
};
constexpr SigReadRow sigReadTable[] = {
    {SIGNATURE_RAW, readRawSignature},   {SIGNATURE_X509, readX509Signature},
    {SIGNATURE_CMS, readCmsSignature},   {SIGNATURE_QUILVANE, readQuilvaneSignature},
    {SIGNATURE_PGP, readPgpSignature},   {SIGNATURE_SSH, readSshSignature},
    {SIGNATURE_SSL, readSslSignature},   {SIGNATURE_TLS12, readTls12Signature},
    {SIGNATURE_NONE, nullptr},
};
static_assert(std::size(sigWriteTable) == SIGNATURE_LAST);
static_assert(std::size(sigReadTable) == SIGNATURE_LAST);

// Row i must hold type i + 1, and the SIGNATURE_NONE row must come last. A new type therefore
// needs a row at its own position in both tables, or the build stops.
template <typename Row>
consteval bool rowsInOrder(const Row (&table)[SIGNATURE_LAST]) {
  for (int32_t i = 0; i + 1 < SIGNATURE_LAST; i++) {
    if (table[i].type != i + 1) return false;
  }
  return table[SIGNATURE_LAST - 1].type == SIGNATURE_NONE;
}
static_assert(rowsInOrder(sigWriteTable));
static_assert(rowsInOrder(sigReadTable));

}  // namespace

WriteSigFunction getWriteSigFunction(int32_t type) noexcept {
  // The valid types are 1 to SIGNATURE_LAST - 1, so type - 1 stays inside the table and doesn't
  // reach the closing SIGNATURE_NONE row.
  if (type <= SIGNATURE_NONE || type >= SIGNATURE_LAST) return nullptr;
  return sigWriteTable[type - 1].function;
}

ReadSigFunction getReadSigFunction(int32_t type) noexcept {
  if (type <= SIGNATURE_NONE || type >= SIGNATURE_LAST) return nullptr;
  return sigReadTable[type - 1].function;
}

int32_t beginSigRead(Stream* stream, QueryInfo* queryInfo, int32_t* start) noexcept {
  // Fields that a reader doesn't set stay zero, so the clearing must come before any parsing.
  std::memset(queryInfo, 0, sizeof(QueryInfo));
  *start = stell(stream);
  if (*start < 0 || *start > MAX_BUFFER_SIZE) return QUIL_ERROR_INTERNAL;
  return QUIL_OK;
}

int32_t skipSigValue(Stream* stream, QueryInfo* queryInfo, int32_t start,
                     int32_t length) noexcept {
  // The offset has to be taken before the skip moves the stream. With a record starting at 100 and
  // the value at 104, dataStart is 4.
  queryInfo->dataStart = stell(stream) - start;
  queryInfo->dataLength = length;
  return sSkip(stream, length, SIG_MAX_SKIP);
}

bool validSigKey(int32_t key) noexcept { return key >= 2 && key < MAX_NO_OBJECTS; }

bool validSigValue(const uint8_t* signature, int32_t length, int32_t minLength) noexcept {
  return signature != nullptr && length >= minLength && length <= MAX_INTLENGTH_SHORT;
}

bool validKeyedSigWrite(int32_t key, int32_t hashAlgo, const uint8_t* signature,
                        int32_t length) noexcept {
  return validSigKey(key) && hashAlgo >= 200 && hashAlgo <= 299 &&
         validSigValue(signature, length, SIG_MIN_VALUE);
}

int32_t getSigKeyIdentifier(int32_t key, uint8_t* keyID, int32_t* keyIDlength) noexcept {
  *keyIDlength = 0;
  MessageData msgData;
  // The buffer behind keyID must hold at least 128 bytes. The length stays 0 when the message
  // fails.
  setMessageData(&msgData, keyID, 128);
  const int32_t status = krnlSendMessage(key, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                                         QUIL_IATTR_KEYID);
  if (statusError(status)) return status;
  *keyIDlength = msgData.length;
  return QUIL_OK;
}

int32_t writeHashAlgoID(Stream* stream, int32_t hashAlgo, int32_t hashSize) noexcept {
  if (hashAlgo == QUIL_ALGO_SHA2) return writeAlgoIDex(stream, hashAlgo, hashSize, 0, 0);
  return writeAlgoID(stream, hashAlgo);
}

int32_t sizeofHashAlgoID(int32_t hashAlgo, int32_t hashSize) noexcept {
  // Must branch as writeHashAlgoID does: writeQuilvaneSignature puts this size into the SEQUENCE
  // length before it writes the identifier.
  if (hashAlgo == QUIL_ALGO_SHA2) return sizeofAlgoIDex(hashAlgo, hashSize);
  return sizeofAlgoID(hashAlgo);
}

}  // namespace qv

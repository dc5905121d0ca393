// CMS de-enveloping: the content types a message may be and may carry, and the slots every
// new de-envelope starts with (an OpenPGP message replaces them when it is detected).
#include <cstring>

#include "envelopes/cms_denv.h"
#include "envelopes/cms_env.h"
#include "envelopes/env_attr.h"
#include "platform/platform.h"
#include "streams/stream.h"

namespace qv {
namespace {

// One outer type: its content type number, the selection handed to the header reader, and the
// version numbers accepted. A negative minimum means that the type has no version to check. The
// row for type 2 thus gives selection 8 and versions 0 to 3.
struct OuterRow {
  int32_t contentType;
  int32_t selection;
  CmsVersionRange versions;
};

// Selection values: the usage the type gives (see cms_denv_header.cpp).
constexpr OuterRow kOuterRows[] = {
    {1, 0, {-1, -1}},  {2, 8, {0, 3}},     {3, 2, {0, 4}},     {6, 4, {0, 2}},
    {7, 6, {0, 0}},    {8, 5, {0, 0}},     {9, 3, {0, 0}},     {10, 10, {-1, -1}},
    {11, 11, {-1, -1}}, {12, 12, {-1, -1}}, {13, 13, {-1, -1}}, {14, 14, {-1, -1}},
};
constexpr int32_t kOuterCount = static_cast<int32_t>(sizeof(kOuterRows) / sizeof(kOuterRows[0]));
// Types 1 to 15 without a gap, because buildInnerTable derives both the OID and the selection from
// the row number.
constexpr int32_t kInnerCount = 15;

struct OuterTable {
  // One row more than there are types, for the closing row with a null OID.
  OidInfo rows[kOuterCount + 1];
};
struct InnerTable {
  OidInfo rows[kInnerCount + 1];
};

OuterTable buildOuterTable() noexcept {
  OuterTable table{};
  for (int32_t i = 0; i < kOuterCount; i++) {
    // This must stay a reference: the table keeps the address of row.versions, which is valid for
    // the whole run only because it points into kOuterRows itself.
    const OuterRow& row = kOuterRows[i];
    table.rows[i] = {cmsContentOid(row.contentType), row.selection,
                     row.versions.minVersion < 0 ? nullptr : &row.versions};
  }
  table.rows[kOuterCount] = {nullptr, 0, nullptr};
  return table;
}

InnerTable buildInnerTable() noexcept {
  InnerTable table{};
  // The selection is the content type number itself, row 0 giving type 1, so the header readers
  // can store it as contentType without translating it.
  for (int32_t i = 0; i < kInnerCount; i++) table.rows[i] = {cmsContentOid(i + 1), i + 1, nullptr};
  table.rows[kInnerCount] = {nullptr, 0, nullptr};
  return table;
}

// 1 when the constructed header at the position has an indefinite length, 0 when definite;
// the stream is left inside it.
int32_t indefiniteHeader(Stream* stream) noexcept {
  const int32_t tag = readTag(stream);
  if (statusError(tag)) return tag;
  const int32_t first = sgetc(stream);
  if (statusError(first)) return first;
  // The first length octet decides. 0x80 is indefinite, a smaller value is the length itself, and
  // 0x81 to 0x84 announce one to four more octets, which are skipped without looking at their
  // value; 0x82 skips two. Longer forms are refused.
  if (first == 0x80) return 1;
  if (first > 0x84) return sSetError(stream, QUIL_ERROR_BADDATA);
  if (first > 0x80) {
    const int32_t status = sSkip(stream, first & 0x7F, 4);
    if (statusError(status)) return status;
  }
  return 0;
}

// A second stream over what is left of this one, for looking ahead without moving it.
int32_t connectLookahead(Stream* stream, Stream* look) noexcept {
  // On QUIL_OK the caller must disconnect the second stream; on any other status it was never
  // connected. Its positions count from the first stream's current position, not from the start of
  // the buffer.
  if (sMemDataLeft(stream) < 2) return QUIL_ERROR_UNDERFLOW;
  void* data = nullptr;
  int32_t length = 0;
  const int32_t status = sMemGetDataBlockRemaining(stream, &data, &length);
  if (statusError(status)) return status;
  sMemConnect(look, data, length);
  return QUIL_OK;
}

int32_t countIndefinite(Stream* stream, int32_t depth) noexcept {
  // Works down one header at a time. For 30 80, an OID, A0 80 and 30 82, a depth of 3 gives 2: two
  // indefinite headers and one definite.
  int32_t count = 0;
  int32_t status = indefiniteHeader(stream);
  if (statusError(status)) return status;
  count += status;
  if (depth > 1) status = readUniversal(stream);
  // A content-type with nothing after it ends here.
  for (int32_t level = 1; statusOK(status) && level < depth; level++) {
    const int32_t tag = peekTag(stream);
    // Running out of bytes or finding something other than [0] at the first level isn't an error;
    // the count so far is the answer. That is the case for a detached signature.
    if (statusError(tag) || (level == 1 && tag != makeCtag(0))) break;
    status = indefiniteHeader(stream);
    if (statusOK(status)) count += status;
  }
  return statusError(status) ? status : count;
}

}  // namespace

const OidInfo* cmsOuterTypes(int32_t* count) noexcept {
  // Built on the first call and kept, so the returned pointer stays valid. The count handed back
  // includes the closing row.
  static const OuterTable table = buildOuterTable();
  *count = kOuterCount + 1;
  return table.rows;
}

const OidInfo* cmsInnerTypes(int32_t* count) noexcept {
  static const InnerTable table = buildInnerTable();
  *count = kInnerCount + 1;
  return table.rows;
}

int32_t countIndefiniteHeaders(Stream* stream, int32_t depth) noexcept {
  // The callers use 1 for encrypted content, 2 for data and encapsulated content, and 3 for the
  // other outer types.
  if (depth < 1 || depth > 3) return QUIL_ERROR_INTERNAL;
  Stream look;
  const int32_t status = connectLookahead(stream, &look);
  if (statusError(status)) return status;
  const int32_t count = countIndefinite(&look, depth);
  (void)sMemDisconnect(&look);
  return count;
}

int32_t initCMSDeenveloping(EnvelopeInfo* env) noexcept {
  // An envelope that is being written is left alone and this still succeeds, so it can be called
  // for either direction.
  if (!isDeenvelope(env)) return QUIL_OK;
  env->checkAlgoFunction.set(cmsCheckAlgo);
  env->processPreambleFunction.set(cmsProcessPreamble);
  env->processPostambleFunction.set(cmsProcessPostamble);
  env->deenvState = CMSDENV_OUTER;
  env->cmsPayloadEOCs = env->cmsClosingEOCs = env->cmsItemCount = env->cmsMacMismatch = 0;
  return QUIL_OK;
}

}  // namespace qv

namespace qv {

int32_t encrHeaderAvailable(Stream* stream) noexcept {
  Stream look;
  int32_t status = connectLookahead(stream, &look);
  if (statusError(status)) return status;
  int32_t length = 0;
  status = readLongSequence(&look, &length);
  for (int32_t i = 0; i < 2 && statusOK(status); i++) {
    // The content type and the algorithm, whole.
    status = getStreamObjectLength(&look, &length);
    // Comparing with the bytes present first makes a cut element an underflow, whatever sSkip
    // would have returned.
    if (statusOK(status)) status = sMemDataLeft(&look) >= length ? sSkip(&look, length, STREAM_MAX_LENGTH)
                                                                 : QUIL_ERROR_UNDERFLOW;
  }
  // The content's tag and length octets.
  if (statusOK(status)) {
    status = sMemDataLeft(&look) >= 2 ? sSkip(&look, 1, 1) : QUIL_ERROR_UNDERFLOW;
  }
  if (statusOK(status)) {
    const int32_t first = sgetc(&look);
    // Octets still to come after the first length octet: 0x82 needs two more, while 0x80 and the
    // short form need none.
    const int32_t octets = first > 0x80 ? (first & 0x7F) : 0;
    if (statusOK(first) && sMemDataLeft(&look) < octets) status = QUIL_ERROR_UNDERFLOW;
  }
  (void)sMemDisconnect(&look);
  // A malformed header is left for the reader to report.
  return status == QUIL_ERROR_UNDERFLOW ? status : QUIL_OK;
}

int32_t isDefiniteSegmented(Stream* stream, int32_t start, bool isEncrypted) noexcept {
  const int32_t end = stell(stream);
  int32_t status = sseek(stream, start);
  Stream look;
  if (statusOK(status)) status = connectLookahead(stream, &look);
  // The position is restored before either status is examined, so every return leaves the stream
  // where it was.
  const int32_t seek = sseek(stream, end);
  if (statusError(status)) return status;
  if (statusError(seek)) {
    (void)sMemDisconnect(&look);
    return seek;
  }
  int32_t length = 0;
  bool hasContent = true;
  status = indefiniteHeader(&look);
  if (statusOK(status)) status = readUniversal(&look);
  if (statusOK(status)) {
    // Encrypted content follows the algorithm directly, so that is skipped; plain content sits
    // inside [0], which is entered. Without a [0] there is no content to judge.
    if (isEncrypted) {
      status = getStreamObjectLength(&look, &length);
      if (statusOK(status)) status = sSkip(&look, length, STREAM_MAX_LENGTH);
    } else if (peekTag(&look) == makeCtag(0)) {
      status = indefiniteHeader(&look);
    } else {
      hasContent = false;
    }
  }
  int32_t result = FALSE_WORD;
  if (statusOK(status) && hasContent) {
    const int32_t tag = peekTag(&look);
    // The content is segmented when its tag has the constructed bit, [0] for encrypted content and
    // the constructed OCTET STRING otherwise. Only a definite length then gives TRUE_WORD, and a
    // header that can't be read gives FALSE_WORD.
    const bool constructed = isEncrypted ? tag == makeCtag(0) : tag == BER_OCTETSTRING_CONSTRUCTED;
    if (constructed && indefiniteHeader(&look) == 0) result = TRUE_WORD;
  }
  (void)sMemDisconnect(&look);
  return result;
}

void dropBufferBytes(EnvelopeInfo* env, int32_t start, int32_t count) noexcept {
  // A count of zero is the normal case when nothing was committed. Ranges outside the used part
  // are ignored, and the subtraction keeps the test from overflowing.
  if (count <= 0 || start < 0 || count > env->bufPos - start) return;
  const int32_t rest = env->bufPos - start - count;
  // The two areas can overlap, hence memmove. With 500 bytes used and 400 dropped from the start,
  // bytes 400 to 499 move to 0, then 100 to 499 are wiped so that no old copy stays behind.
  std::memmove(env->buffer + start, env->buffer + start + count, static_cast<size_t>(rest));
  platform::wipeMemory(env->buffer + start + rest, static_cast<size_t>(count));
  env->bufPos -= count;
}

int32_t readCmsEOC(Stream* stream) noexcept {
  if (sMemDataLeft(stream) < 2) return QUIL_ERROR_UNDERFLOW;
  return checkEOC(stream);
}

int32_t peekContentSelection(Stream* stream, const OidInfo* table, int32_t count,
                             int32_t* selection) noexcept {
  *selection = -1;
  Stream look;
  int32_t status = connectLookahead(stream, &look);
  if (statusError(status)) return status;
  int32_t length = 0;
  status = readLongSequence(&look, &length);
  if (statusOK(status)) status = readOID(&look, table, count, selection);
  (void)sMemDisconnect(&look);
  return status;
}

int32_t readEmptyContentHeader(Stream* stream, const OidInfo* table, int32_t count,
                               int32_t* selection) noexcept {
  Stream look;
  int32_t status = connectLookahead(stream, &look);
  if (statusError(status)) return status;
  int32_t length = 0, found = -1;
  status = readLongSequence(&look, &length);
  if (statusOK(status)) status = readOID(&look, table, count, &found);
  if (statusOK(status)) status = readLongConstructed(&look, &length, 0);
  // The filler can't match an empty OCTET STRING, so a read that fails leaves nothing to be
  // mistaken for one.
  uint8_t octetString[2] = {0xFF, 0xFF};
  if (statusOK(status)) status = sread(&look, octetString, 2);
  // Counted from the stream's current position, so it is the distance to skip. For plain data with
  // short lengths it is 17: 2 for the SEQUENCE, 11 for the OID, 2 for the [0] and 2 for the
  // string.
  const int32_t used = stell(&look);
  (void)sMemDisconnect(&look);
  // A header that is cut off also gives FALSE_WORD, and the general reader then decides whether to
  // wait or to report an error.
  if (statusError(status) || octetString[0] != BER_OCTETSTRING || octetString[1] != 0) {
    return FALSE_WORD;
  }
  *selection = found;
  status = sSkip(stream, used, STREAM_MAX_LENGTH);
  return statusError(status) ? status : TRUE_WORD;
}

}  // namespace qv

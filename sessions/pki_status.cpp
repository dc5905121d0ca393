// PKIStatusInfo reading and writing with the PKIFailureInfo table.
#include "sessions/pki_status.h"

#include "encodings/asn1.h"

namespace qv {
namespace {

// PKIStatus values (RFC 4210 section 5.2.3).
inline constexpr int32_t PKISTATUS_GRANTED = 0;
// The value 1, grantedWithMods, has no constant because the writer doesn't produce it and the
// reader treats it like any other value that isn't granted.
inline constexpr int32_t PKISTATUS_REJECTION = 2;

// One row for each failure bit: the status code that readPkiStatusInfo returns for it and the text
// it reports.
struct FailureInfo {
  int32_t bit;  // -1 in the end rows
  int32_t value;
  int32_t status;
  const char* text;
};

// The row number is the bit number, and lowestFailure indexes the table that way, so a row can't
// be moved or left out. The end rows stand for bits that aren't defined.
constexpr FailureInfo kFailureInfo[] = {
    {0, 0x1, QUIL_ERROR_NOTAVAIL, "Unrecognized or unsupported Algorithm Identifier"},
    {1, 0x2, QUIL_ERROR_SIGNATURE, "The integrity check failed (e.g. signature did not verify)"},
    {2, 0x4, QUIL_ERROR_PERMISSION, "This transaction is not permitted or supported"},
    {3, 0x8, QUIL_ERROR_FAILED,
     "The messageTime was not sufficiently close to the system time as defined by local policy"},
    {4, 0x10, QUIL_ERROR_NOTFOUND,
     "No certificate could be found matching the provided criteria"},
    {5, 0x20, QUIL_ERROR_BADDATA, "The data submitted has the wrong format"},
    {6, 0x40, QUIL_ERROR_FAILED,
     "The authority indicated in the request is different from the one creating the response "
     "token"},
    {7, 0x80, QUIL_ERROR_FAILED, "The requester's data is incorrect (used for notary services)"},
    {8, 0x100, QUIL_ERROR_FAILED, "Timestamp is missing but should be there (by policy)"},
    {9, 0x200, QUIL_ERROR_SIGNATURE, "The proof-of-possession failed"},
    {10, 0x400, QUIL_ERROR_FAILED, "The certificate has already been revoked"},
    {11, 0x800, QUIL_ERROR_FAILED, "The certificate has already been confirmed"},
    {12, 0x1000, QUIL_ERROR_FAILED,
     "Invalid integrity, password based instead of signature or vice versa"},
    {13, 0x2000, QUIL_ERROR_FAILED, "Invalid recipient nonce, either missing or wrong value"},
    {14, 0x4000, QUIL_ERROR_FAILED, "The TSA's time source is not available"},
    {15, 0x8000, QUIL_ERROR_INVALID, "The requested TSA policy is not supported by the TSA"},
    {16, 0x10000, QUIL_ERROR_INVALID, "The requested extension is not supported by the TSA"},
    {17, 0x20000, QUIL_ERROR_FAILED,
     "The additional information requested could not be understood or is not available"},
    {18, 0x40000, QUIL_ERROR_FAILED, "Invalid sender nonce, either missing or wrong size"},
    {19, 0x80000, QUIL_ERROR_INVALID,
     "Invalid certificate template or missing mandatory information"},
    {20, 0x100000, QUIL_ERROR_WRONGKEY, "Signer of the message unknown or not trusted"},
    {21, 0x200000, QUIL_ERROR_DUPLICATE, "The transaction identifier is already in use"},
    {22, 0x400000, QUIL_ERROR_NOTAVAIL, "The version of the message is not supported"},
    {23, 0x800000, QUIL_ERROR_PERMISSION,
     "The sender was not authorized to make the preceding request or perform the preceding "
     "action"},
    {24, 0x1000000, QUIL_ERROR_FAILED,
     "The request cannot be handled due to system unavailability"},
    {25, 0x2000000, QUIL_ERROR_FAILED, "The request cannot be handled due to system failure"},
    {26, 0x4000000, QUIL_ERROR_DUPLICATE,
     "Certificate cannot be issued because a duplicate certificate already exists"},
    {-1, 0, QUIL_ERROR_FAILED, "Unknown PKI failure code"},
    {-1, 0, QUIL_ERROR_FAILED, "Unknown PKI failure code"}};
// Counts the rows for real bits; the two end rows come on top, which makes 29 in the table.
inline constexpr int32_t FAILUREINFO_DEFINED = 27;
static_assert(sizeof(kFailureInfo) / sizeof(kFailureInfo[0]) == FAILUREINFO_DEFINED + 2);
// Ties the table to the limit in the header: 27 bits give 0x7FFFFFF, and a new bit has to change
// both.
static_assert((1 << FAILUREINFO_DEFINED) - 1 == PKIFAILINFO_MAX);

// Runs only during compilation, so a misplaced row stops the build. Row 5, for instance, must have
// bit 5 and value 0x20.
consteval bool failureRowsInOrder() {
  for (int32_t i = 0; i < FAILUREINFO_DEFINED; i++) {
    if (kFailureInfo[i].bit != i || kFailureInfo[i].value != (1 << i)) return false;
  }
  return true;
}
static_assert(failureRowsInOrder());

// The failure bit we report for one of our own statuses; ended by a 0 row.
struct StatusMap {
  int32_t status;
  int32_t failInfo;
};
// Where several failure bits share a status, one is chosen: QUIL_ERROR_INVALID is read from bits
// 15, 16 and 19 but written as 19. Each bit here leads back to the same status through
// kFailureInfo. A status without a row, such as QUIL_ERROR_FAILED, is sent without a failure bit.
constexpr StatusMap kPkiStatusMap[] = {
    {QUIL_ERROR_NOTAVAIL, 0x1},      {QUIL_ERROR_SIGNATURE, 0x2}, {QUIL_ERROR_PERMISSION, 0x4},
    {QUIL_ERROR_BADDATA, 0x20},      {QUIL_ERROR_INVALID, 0x80000},
    {QUIL_ERROR_DUPLICATE, 0x4000000}, {QUIL_ERROR_WRONGKEY, 0x100000}, {0, 0}};
static_assert(sizeof(kPkiStatusMap) / sizeof(kPkiStatusMap[0]) <= 8);

// With several bits set, only the lowest decides. 0x6 has bits 1 and 2 and gives row 1, the failed
// integrity check.
[[nodiscard]] const FailureInfo* lowestFailure(int32_t failInfo) noexcept {
  for (int32_t bit = 0; bit < FAILUREINFO_DEFINED; bit++) {
    if (failInfo & (1 << bit)) return &kFailureInfo[bit];
  }
  // Reached when no defined bit is set, as with 0x8000000, which is one above the last.
  return &kFailureInfo[FAILUREINFO_DEFINED];
}

[[nodiscard]] int32_t mapStatusToFailInfo(int32_t status) noexcept {
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_SMALL; i++) {
    // The 0 row ends the search, so a status that isn't listed gives 0, meaning no failure bit.
    if (kPkiStatusMap[i].status == 0) return 0;
    if (kPkiStatusMap[i].status == status) return kPkiStatusMap[i].failInfo;
  }
  return 0;
}

// The PKIStatus value and failInfo to write, or QUIL_ERROR_INTERNAL for bad arguments.
[[nodiscard]] int32_t statusToWrite(int32_t status, int32_t failInfo, int32_t* pkiStatus,
                                    int32_t* bits) noexcept {
  *pkiStatus = PKISTATUS_GRANTED;
  *bits = 0;
  // failInfo is range checked even for a status of 0, where it is otherwise ignored.
  if (status > 0 || failInfo < 0 || failInfo > PKIFAILINFO_MAX) return QUIL_ERROR_INTERNAL;
  // Past this point the status is an error and becomes a rejection. An explicit failInfo takes
  // precedence; QUIL_ERROR_BADDATA with 0 is written as 0x20.
  if (status == QUIL_OK) return QUIL_OK;
  *pkiStatus = PKISTATUS_REJECTION;
  *bits = (failInfo != 0) ? failInfo : mapStatusToFailInfo(status);
  return QUIL_OK;
}

// The 3 covers tag, length and the count of unused bits; the rest is the bits up to the highest
// one set, rounded up to bytes. 0x20 needs 6 bits and so 4 bytes in all, 0x100000 needs 21 bits
// and so 6 bytes. The result must agree with what writeBitString writes.
[[nodiscard]] int32_t bitStringSize(int32_t bits) noexcept {
  int32_t bitCount = 0;
  for (uint32_t rest = static_cast<uint32_t>(bits); rest != 0; rest >>= 1) bitCount++;
  return 3 + (bitCount + 7) / 8;
}

// The status takes 3 bytes. Granted therefore has 3 bytes of content, and a rejection with 0x20
// has 3 + 4 = 7.
[[nodiscard]] int32_t statusInfoContentSize(int32_t pkiStatus, int32_t bits) noexcept {
  return sizeofObject(1) + ((pkiStatus != PKISTATUS_GRANTED && bits != 0) ? bitStringSize(bits) : 0);
}

}  // namespace

//   PKIStatusInfo ::= SEQUENCE {
//       status        PKIStatus,
//       statusString  PKIFreeText     OPTIONAL,
//       failInfo      PKIFailureInfo  OPTIONAL }
int32_t readPkiStatusInfo(Stream* stream, bool isServer, ErrorInfo* errorInfo) noexcept {
  if (stream == nullptr || errorInfo == nullptr) return QUIL_ERROR_INTERNAL;
  const char* peerName = isServer ? "Client" : "Server";
  clearErrorString(errorInfo);

  int32_t length = 0;
  int32_t status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  // Meaningful only if the header was read; otherwise the error return below comes before its
  // first use.
  const int32_t endPos = stell(stream) + length;
  int32_t pkiStatus = 0;
  if (statusOK(status)) status = readShortIntegerTag(stream, &pkiStatus, TAG_DEFAULT);
  if (statusError(status)) retExt(status, errorInfo, "Invalid PKI status value");

  int32_t failInfo = 0;
  // The optional status text is skipped unread, so the peer's own wording doesn't reach the error
  // text.
  if (stell(stream) < endPos && peekTag(stream) == BER_SEQUENCE) status = readUniversal(stream);
  if (statusOK(status) && stell(stream) < endPos) {
    status = readBitStringTag(stream, &failInfo, TAG_DEFAULT);
  }
  // The elements must fill the SEQUENCE exactly. Anything left over, or an element running past
  // the end, is bad data.
  if (statusOK(status) && stell(stream) != endPos) status = QUIL_ERROR_BADDATA;
  if (statusError(status)) retExt(status, errorInfo, "Invalid PKI failure information");

  // Decided only after the whole structure has been read, so a granted status with a faulty
  // remainder is still an error. Failure bits sent along with granted are ignored.
  if (pkiStatus == PKISTATUS_GRANTED) return QUIL_OK;
  // Without a failure bit there is no row to look up, so this case has its own text.
  if (failInfo == 0) retExt(QUIL_ERROR_FAILED, errorInfo, "%s returned nonspecific failure code", peerName);
  const FailureInfo* failure = lowestFailure(failInfo);
  // The code printed holds all the bits received, while the bit number and text belong to the
  // lowest. For 0x6 from a server this is "Server returned error code 6 (bit 1)" and the text of
  // row 1. An end row's -1 is shown as 0.
  retExt(failure->status, errorInfo, "%s returned error code %X (bit %d): %s", peerName,
         static_cast<uint32_t>(failInfo), (failure->bit < 0) ? 0 : failure->bit, failure->text);
}

// Uses the same helpers as writePkiStatusInfo, so both agree on the length. Granted takes 5 bytes,
// a rejection with 0x20 takes 9. The result can also be a negative error code, so test it before
// adding it to other sizes.
int32_t sizeofPkiStatusInfo(int32_t status, int32_t failInfo) noexcept {
  int32_t pkiStatus = 0, bits = 0;
  const int32_t result = statusToWrite(status, failInfo, &pkiStatus, &bits);
  if (statusError(result)) return result;
  return sizeofObject(statusInfoContentSize(pkiStatus, bits));
}

int32_t writePkiStatusInfo(Stream* stream, int32_t status, int32_t failInfo) noexcept {
  if (stream == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t pkiStatus = 0, bits = 0;
  const int32_t result = statusToWrite(status, failInfo, &pkiStatus, &bits);
  // Bad arguments are reported before anything goes into the stream.
  if (statusError(result)) return result;
  int32_t writeStatus = writeSequence(stream, statusInfoContentSize(pkiStatus, bits));
  if (statusOK(writeStatus)) writeStatus = writeShortInteger(stream, pkiStatus, TAG_DEFAULT);
  // This condition must stay the same as the one in statusInfoContentSize, or the length already
  // written for the SEQUENCE would be wrong.
  if (statusOK(writeStatus) && pkiStatus != PKISTATUS_GRANTED && bits != 0) {
    writeStatus = writeBitString(stream, bits, TAG_DEFAULT);
  }
  return writeStatus;
}

}  // namespace qv

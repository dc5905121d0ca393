// Reading a CMP PKIHeader (RFC 4210 section 5.1.1): what it teaches about the peer goes into the
// transaction record; each refusal leaves the failure bit an error answer reports.
#include <cstring>

#include "encodings/algoid.h"
#include "encodings/asn1.h"
#include "sessions/cmp.h"
#include "sessions/cmp_internal.h"

namespace qv {
namespace {

// These are the lower length bounds, in bytes, that the callers of readTaggedOctetString pass for
// the user ID, the transaction ID and the peer's nonce. A shorter value makes the whole header
// fail. The upper bound for all three is CMP_MAX_ID_SIZE.
inline constexpr int32_t MIN_USERID_SIZE = 8;
inline constexpr int32_t MIN_TRANSID_SIZE = 4;
inline constexpr int32_t MIN_NONCE_SIZE = 4;

// Each refusal in readPkiHeader, readSenderKID and readTransID goes through here, so that the
// status, the error text and the failure bit are set together. A failInfo of 0 would leave a bit
// recorded earlier untouched. The text is passed as an argument to "%s", so a percent sign in it
// is never read as a format.
[[nodiscard]] int32_t fail(CmpProtocolInfo* protocolInfo, ErrorInfo* errorInfo, int32_t status,
                           int32_t failInfo, const char* text) noexcept {
  if (failInfo != 0) protocolInfo->pkiFailInfo = failInfo;
  retExt(status, errorInfo, "%s", text);
}

// [n] EXPLICIT OCTET STRING of minLength..maxLength bytes.
[[nodiscard]] int32_t readTaggedOctetString(Stream* stream, int32_t tag, uint8_t* buffer,
                                            int32_t* length, int32_t minLength,
                                            int32_t maxLength) noexcept {
  int32_t outerLength = 0;
  // An explicit tag is a wrapper of its own, so two headers are read: the constructed [n] one,
  // then the OCTET STRING inside it. minLength and maxLength apply to the inner string.
  const int32_t status = readConstructedExt(stream, &outerLength, tag, LENGTH_NONZERO);
  if (statusError(status)) return status;
  return readOctetStringTag(stream, buffer, length, minLength, maxLength, TAG_DEFAULT);
}

//   sender  GeneralName  -- directoryName [4] Name
[[nodiscard]] int32_t readSenderDN(Stream* stream, CmpProtocolInfo* protocolInfo) noexcept {
  int32_t length = 0;
  // Only the directoryName form is read. A sender in another GeneralName form fails here, and
  // readPkiHeader reports it as invalid DN information.
  int32_t status = readConstructedExt(stream, &length, 4, LENGTH_NONZERO);
  if (statusError(status)) return status;
  // An empty DN is allowed, so the length comes from the SEQUENCE header itself.
  const int32_t dnStart = stell(stream);
  int32_t dnContent = 0;
  status = readSequenceExt(stream, &dnContent, LENGTH_ZERO_ALLOWED);
  // The size covers the SEQUENCE header as well as its content. A 2-byte header announcing 42
  // bytes gives 44, and an empty DN gives 2 + 0 = 2. The result is used only if the header was
  // read without error.
  const int32_t dnLength = stell(stream) - dnStart + dnContent;
  // The DN must fill the [4] wrapper exactly, so no stray bytes can hide between the two lengths.
  if (statusOK(status) && dnLength != length) status = QUIL_ERROR_BADDATA;
  // Going back to the start puts the SEQUENCE header into the block, so senderDN points to a
  // complete encoded Name.
  if (statusOK(status)) status = sseek(stream, dnStart);
  void* dnPtr = nullptr;
  if (statusOK(status)) status = sMemGetDataBlock(stream, &dnPtr, dnLength);
  // The block was fetched from the current position, so the stream still has to be moved past it
  // to reach the recipient.
  if (statusOK(status)) status = sSkip(stream, dnLength, MAX_INTLENGTH_SHORT);
  if (statusError(status)) return status;
  // This is a pointer to the stream's data and not a copy, so it can be used only while that
  // memory still holds this message.
  protocolInfo->senderDN = static_cast<const uint8_t*>(dnPtr);
  protocolInfo->senderDNlength = dnLength;
  return QUIL_OK;
}

//   protectionAlg [1] AlgorithmIdentifier
[[nodiscard]] int32_t readProtectionAlgo(Stream* stream, CmpProtocolInfo* protocolInfo) noexcept {
  int32_t length = 0;
  int32_t status = readConstructedExt(stream, &length, 1, LENGTH_NONZERO);
  if (statusError(status)) return status;
  // The position is kept because readAlgoIDex may have consumed part of the field by the time it
  // reports that this is no signature algorithm.
  const int32_t algoPos = stell(stream);
  int32_t pkcAlgo = 0, hashAlgo = 0, hashParam = 0;
  status = readAlgoIDex(stream, &pkcAlgo, &hashAlgo, &hashParam, ALGOID_KIND_SIGNATURE);
  if (status == QUIL_ERROR_NOTAVAIL) {
    // Not a signature: a MAC, whose parameters are read once the key is known.
    status = sseek(stream, algoPos);
    if (statusOK(status)) status = skipCmpObject(stream);
    if (statusError(status)) return status;
    // Only the position of the AlgorithmIdentifier is recorded. It lets the MAC parameters be read
    // later, after the user ID further on in the header has shown which key applies.
    protocolInfo->macInfoPos = algoPos;
    protocolInfo->useMACreceive = true;
    return QUIL_OK;
  }
  if (statusError(status)) return status;
  // A signature algorithm outside these three is refused. This NOTAVAIL goes to the caller as an
  // error, unlike the one above, which selects the MAC path.
  if (pkcAlgo != QUIL_ALGO_RSA && pkcAlgo != QUIL_ALGO_DSA && pkcAlgo != QUIL_ALGO_ECDSA) {
    return QUIL_ERROR_NOTAVAIL;
  }
  protocolInfo->hashAlgo = hashAlgo;
  protocolInfo->hashParam = hashParam;
  // The flag is written on both paths because one record serves several messages of a transaction,
  // and a value left from an earlier message would choose the wrong check.
  protocolInfo->useMACreceive = false;
  return QUIL_OK;
}

//   SigningCertificate ::= SEQUENCE { certs SEQUENCE OF ESSCertID, ... }
//   ESSCertID ::= SEQUENCE { certHash OCTET STRING, issuerSerial IssuerSerial OPTIONAL }
[[nodiscard]] int32_t readCertID(Stream* stream, CmpProtocolInfo* protocolInfo,
                                 int32_t entryEnd) noexcept {
  // Four nested headers lead to the hash: the SET of attribute values, SigningCertificate, its
  // certs list and the first ESSCertID. The lengths overwrite one another because the caller's
  // entryEnd marks where the entry stops.
  int32_t length = 0;
  int32_t status = readSetExt(stream, &length, LENGTH_NONZERO);
  if (statusOK(status)) status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  if (statusOK(status)) status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  if (statusOK(status)) status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  uint8_t certID[CMP_CERTID_SIZE];
  int32_t certIDlength = 0;
  if (statusOK(status)) {
    // Minimum and maximum are equal, so a hash of another size is an error and certID is
    // completely filled before it is compared.
    status = readOctetStringTag(stream, certID, &certIDlength, CMP_CERTID_SIZE, CMP_CERTID_SIZE,
                                TAG_DEFAULT);
  }
  // Whatever follows the first hash, such as issuerSerial or further ESSCertIDs, is skipped. If
  // the position is already past entryEnd, nothing is moved back, and readGeneralInfo sees the
  // overrun.
  if (statusOK(status) && stell(stream) < entryEnd) status = sseek(stream, entryEnd);
  if (statusError(status)) return status;
  // The changed flag is raised only for an ID that differs from the recorded one. Receiving the
  // same ID again leaves the record as it was.
  if (protocolInfo->certIDsize != CMP_CERTID_SIZE ||
      memcmp(protocolInfo->certID, certID, CMP_CERTID_SIZE) != 0) {
    memcpy(protocolInfo->certID, certID, CMP_CERTID_SIZE);
    protocolInfo->certIDsize = CMP_CERTID_SIZE;
    protocolInfo->certIDchanged = true;
  }
  return QUIL_OK;
}

//   generalInfo [8] SEQUENCE SIZE (1..MAX) OF InfoTypeAndValue
[[nodiscard]] int32_t readGeneralInfo(Stream* stream, CmpProtocolInfo* protocolInfo) noexcept {
  int32_t outerLength = 0, length = 0;
  int32_t status = readConstructedExt(stream, &outerLength, 8, LENGTH_NONZERO);
  if (statusOK(status)) status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  if (statusError(status)) return status;
  const int32_t endPos = stell(stream) + length;
  int32_t count = 0;
  while (stell(stream) < endPos) {
    // The count is raised before the test, so exactly CMP_MAX_GENERALINFO entries are accepted and
    // the next one is refused. This bounds the work one header can cause.
    if (++count > CMP_MAX_GENERALINFO) return QUIL_ERROR_BADDATA;
    int32_t entryLength = 0;
    status = readSequenceExt(stream, &entryLength, LENGTH_NONZERO);
    if (statusError(status)) return status;
    const int32_t entryEnd = stell(stream) + entryLength;
    uint8_t oid[MAX_OID_SIZE];
    int32_t oidLength = 0;
    status = readEncodedOID(stream, oid, MAX_OID_SIZE, &oidLength, BER_OBJECT_IDENTIFIER);
    if (statusError(status)) return status;
    // The lengths are compared first, so memcmp looks only at bytes the OID read has filled. An
    // entry with an unknown OID matches neither branch and is passed over.
    if (oidLength == static_cast<int32_t>(sizeof(kOidMarker)) &&
        memcmp(oid, kOidMarker, sizeof(kOidMarker)) == 0) {
      // The sender of this header has already been handled, so the flag takes effect at the next
      // header read with this record, where readPkiHeader skips the sender DN.
      protocolInfo->peerIsSelf = true;
    } else if (oidLength == static_cast<int32_t>(sizeof(kOidSigningCert)) &&
               memcmp(oid, kOidSigningCert, sizeof(kOidSigningCert)) == 0 &&
               stell(stream) < entryEnd) {
      status = readCertID(stream, protocolInfo, entryEnd);
      if (statusError(status)) return status;
    }
    // Reading beyond the entry's own end means that its inner lengths contradict its outer one.
    // Without this test the seek below would move backwards and hide that.
    if (stell(stream) > entryEnd) return QUIL_ERROR_BADDATA;
    status = sseek(stream, entryEnd);
    if (statusError(status)) return status;
  }
  // The last entry can claim to reach past the list. With endPos at 100 and an entry ending at
  // 104, the loop stops at 104 and the list is refused.
  return stell(stream) == endPos ? QUIL_OK : QUIL_ERROR_BADDATA;
}

// senderKID: a server takes it as the client's user ID on its first read of a transaction; any
// later change within the transaction is refused. A client's peer names its own key with it,
// which is no user ID of ours.
[[nodiscard]] int32_t readSenderKID(Stream* stream, CmpProtocolInfo* protocolInfo,
                                    bool isFirstRead, ErrorInfo* errorInfo) noexcept {
  // The ID is read into a local buffer, so a malformed or refused one never overwrites the user ID
  // in the record.
  uint8_t userID[CMP_MAX_ID_SIZE];
  int32_t userIDlength = 0;
  const int32_t status = readTaggedOctetString(stream, 2, userID, &userIDlength, MIN_USERID_SIZE,
                                               CMP_MAX_ID_SIZE);
  if (statusError(status)) {
    return fail(protocolInfo, errorInfo, status, 0x20, "Invalid PKI user ID in PKI header");
  }
  if (!protocolInfo->isServer) return QUIL_OK;
  // For a known user nothing changes, and above all macContext is kept. That is how a MAC context
  // saved from an earlier transaction stays usable.
  if (userIDlength == protocolInfo->userIDsize &&
      memcmp(userID, protocolInfo->userID, static_cast<size_t>(userIDlength)) == 0) {
    return QUIL_OK;
  }
  if (!isFirstRead) {
    return fail(protocolInfo, errorInfo, QUIL_ERROR_BADDATA, 0x20,
                "Invalid PKI user ID in PKI header");
  }
  memcpy(protocolInfo->userID, userID, static_cast<size_t>(userIDlength));
  protocolInfo->userIDsize = userIDlength;
  protocolInfo->userIDchanged = true;
  // A new user means a new MAC key.
  releaseCmpHandle(&protocolInfo->macContext);
  return QUIL_OK;
}

// The first message of a transaction sets the ID, and each later one must repeat it exactly. That
// ties a client's confirmation to the request it belongs to.
[[nodiscard]] int32_t readTransID(Stream* stream, CmpProtocolInfo* protocolInfo, bool isFirstRead,
                                  ErrorInfo* errorInfo) noexcept {
  uint8_t transID[CMP_MAX_ID_SIZE];
  int32_t transIDlength = 0;
  const int32_t status = readTaggedOctetString(stream, 4, transID, &transIDlength,
                                               MIN_TRANSID_SIZE, CMP_MAX_ID_SIZE);
  if (statusError(status)) {
    return fail(protocolInfo, errorInfo, status, 0x2000, "Invalid transaction ID in PKI header");
  }
  if (isFirstRead) {
    memcpy(protocolInfo->transID, transID, static_cast<size_t>(transIDlength));
    protocolInfo->transIDsize = transIDlength;
    return QUIL_OK;
  }
  if (transIDlength != protocolInfo->transIDsize ||
      memcmp(transID, protocolInfo->transID, static_cast<size_t>(transIDlength)) != 0) {
    return fail(protocolInfo, errorInfo, QUIL_ERROR_SIGNATURE, 0x2000,
                "Returned message transaction ID doesn't match our transaction ID");
  }
  return QUIL_OK;
}

}  // namespace

// Passes over one complete object, header and content, without looking at its type. The header
// reader uses it for fields it takes nothing from, and readProtectionAlgo uses it for a MAC
// algorithm.
int32_t skipCmpObject(Stream* stream) noexcept {
  int32_t length = 0;
  const int32_t status = getStreamObjectLength(stream, &length);
  return statusError(status) ? status : sSkip(stream, length, MAX_INTLENGTH_SHORT);
}

//   PKIHeader ::= SEQUENCE {
//       pvno INTEGER, sender GeneralName, recipient GeneralName,
//       messageTime [0] GeneralizedTime OPTIONAL, protectionAlg [1] AlgorithmIdentifier OPTIONAL,
//       senderKID [2] KeyIdentifier OPTIONAL, recipKID [3] KeyIdentifier OPTIONAL,
//       transactionID [4] OCTET STRING OPTIONAL, senderNonce [5] OCTET STRING OPTIONAL,
//       recipNonce [6] OCTET STRING OPTIONAL, freeText [7] PKIFreeText OPTIONAL,
//       generalInfo [8] SEQUENCE SIZE (1..MAX) OF InfoTypeAndValue OPTIONAL }
int32_t readPkiHeader(Stream* stream, CmpProtocolInfo* protocolInfo, bool isFirstRead,
                      ErrorInfo* errorInfo) noexcept {
  int32_t length = 0, version = 0;
  int32_t status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  const int32_t headerEnd = stell(stream) + length;
  if (statusOK(status)) status = readShortIntegerTag(stream, &version, TAG_DEFAULT);
  if (statusError(status)) return fail(protocolInfo, errorInfo, status, 0x20, "Invalid PKI header");

  // When the peer is known to be this same software, the sender field is skipped and senderDN
  // keeps its earlier value.
  if (protocolInfo->peerIsSelf) {
    status = skipCmpObject(stream);
  } else {
    status = readSenderDN(stream, protocolInfo);
  }
  // This skips the recipient, which must be present; the next line skips messageTime if it is
  // there.
  if (statusOK(status)) status = skipCmpObject(stream);
  if (statusOK(status) && peekTag(stream) == makeCtag(0)) status = skipCmpObject(stream);
  if (statusError(status)) {
    return fail(protocolInfo, errorInfo, QUIL_ERROR_BADDATA, 0x20,
                "Invalid DN information in PKI header");
  }

  // The syntax makes protectionAlg optional, but here a message without it is refused before any
  // identity in it is recorded.
  if (peekTag(stream) != makeCtag(1)) {
    return fail(protocolInfo, errorInfo, QUIL_ERROR_SIGNATURE, 0x1000,
                "Message was sent without integrity protection");
  }
  status = readProtectionAlgo(stream, protocolInfo);
  if (statusError(status)) {
    return fail(protocolInfo, errorInfo, status, 0x1,
                "Invalid integrity protection information in PKI header");
  }

  if (peekTag(stream) == makeCtag(2)) {
    status = readSenderKID(stream, protocolInfo, isFirstRead, errorInfo);
    if (statusError(status)) return status;
  } else if (isFirstRead && protocolInfo->isServer && protocolInfo->userIDsize <= 0 &&
             protocolInfo->useMACreceive) {
    // A MAC key is found through the user ID, so a server that knows no user yet can't go on
    // without one. A signed message passes, as does one for a user already in the record.
    return fail(protocolInfo, errorInfo, QUIL_ERROR_BADDATA, 0x20,
                "Missing PKI user ID in PKI header");
  }
  if (peekTag(stream) == makeCtag(3)) {
    status = skipCmpObject(stream);
    if (statusError(status)) {
      return fail(protocolInfo, errorInfo, status, 0x20, "Invalid PKI header");
    }
  }
  // Optional in the syntax, the transaction ID is required here because readTransID relies on it
  // to link messages.
  if (peekTag(stream) != makeCtag(4)) {
    return fail(protocolInfo, errorInfo, QUIL_ERROR_BADDATA, 0x2000,
                "Missing transaction ID in PKI header");
  }
  status = readTransID(stream, protocolInfo, isFirstRead, errorInfo);
  if (statusError(status)) return status;

  // From here on the header may end at any point, so the position is tested before the tag. The
  // body's tags use the same numbers: a kur body is [7] and would otherwise be taken for freeText.
  if (stell(stream) < headerEnd && peekTag(stream) == makeCtag(5)) {
    // The peer's sender nonce is stored as our recipient nonce, since that is the field in which a
    // reply returns it.
    status = readTaggedOctetString(stream, 5, protocolInfo->recipNonce,
                                   &protocolInfo->recipNonceSize, MIN_NONCE_SIZE, CMP_MAX_ID_SIZE);
    if (statusError(status)) {
      return fail(protocolInfo, errorInfo, status, 0x40000, "Invalid sender nonce in PKI header");
    }
  }
  if (stell(stream) < headerEnd && peekTag(stream) == makeCtag(6)) {
    status = skipCmpObject(stream);
    if (statusError(status)) {
      return fail(protocolInfo, errorInfo, status, 0x2000,
                  "Invalid recipient nonce in PKI header");
    }
  }
  // From this point sendErrorResponse can answer with a CMP error message, as the IDs and the
  // nonce are known. A failure in freeText or generalInfo is therefore still answered that way,
  // while an earlier one in a first message gets a bare HTTP error.
  protocolInfo->headerRead = true;
  if (stell(stream) < headerEnd && peekTag(stream) == makeCtag(7)) {
    status = skipCmpObject(stream);
    if (statusError(status)) {
      return fail(protocolInfo, errorInfo, status, 0x20, "Invalid PKI header");
    }
  }
  if (stell(stream) < headerEnd && peekTag(stream) == makeCtag(8)) {
    status = readGeneralInfo(stream, protocolInfo);
    if (statusError(status)) {
      return fail(protocolInfo, errorInfo, QUIL_ERROR_BADDATA, 0x20,
                  "Invalid generalInfo information in PKI header");
    }
  }
  // The optional fields are tested once each, in tag order. One that is repeated, unknown or out
  // of order, such as [5] after [6], is left unread, and the position then falls short of
  // headerEnd.
  if (stell(stream) != headerEnd) {
    return fail(protocolInfo, errorInfo, QUIL_ERROR_BADDATA, 0x20, "Invalid PKI header");
  }
  return QUIL_OK;
}

}  // namespace qv

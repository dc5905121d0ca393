// Reading a hello's extension block: each extension checked against what its sender may send,
// repeats refused, and the ones we act on turned into handshake state and protocol flags.
#include <cstring>

#include "core/kernel/kernel.h"
#include "core/services/services.h"
#include "encodings/encodings.h"
#include "sessions/tls_ext.h"
#include "sessions/tls_hello.h"

namespace qv {
namespace {

// Parses the extension block at the end of a hello, for either side of the connection.
// readExtensions checks the block's length, then for each extension reads the header, has
// checkExtension apply the table's limits, refuses a repeat and hands the body on.
// processExtensionData wraps a body in a stream of its own, and processExtension picks the reader
// by type. The readers leave their results in the handshake info and the session's protocol flags,
// where writeServerExtensions and the cache key code find them. The protocol version must be
// settled beforehand, because the signature algorithm reader depends on it.
inline constexpr int32_t EXT_BLOCK_MIN = 6;  // the total and one empty extension
inline constexpr int32_t EXT_ITEM_MAX = 16383;
inline constexpr int32_t MAX_EXTENSIONS = 32;
inline constexpr int32_t SNI_NAME_TYPE_HOST = 0;
inline constexpr int32_t SNI_MIN = 9, SNI_MAX = 260;
inline constexpr int32_t FRAGMENT_MIN = 1, FRAGMENT_MAX = 5;
inline constexpr int32_t CURVE_LIST_MIN = 2, CURVE_LIST_MAX = 254;
inline constexpr int32_t SIGALGO_LIST_MIN = 2, SIGALGO_LIST_MAX = 126;

// Passed by reference to each reader. It owns nothing: the pointers belong to the caller of
// readExtensions and need only outlive that call.
struct ExtensionContext {
  SessionInfo* sessionInfo;
  SSLHandshakeInfo* handshakeInfo;
  bool isServer;  // we are the server, reading a ClientHello
};

[[nodiscard]] int32_t badData(const ExtensionContext& ctx, int32_t type) noexcept {
  ErrorInfo* errorInfo = &ctx.sessionInfo->errorInfo;
  const ExtensionCheckInfo* info = findExtensionCheckInfo(type);
  // retExt records the message and also returns from the function, so the code after it can rely
  // on info being set.
  if (info == nullptr) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid TLS extension data for extension type %d",
           type);
  }
  retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid TLS %s extension data", info->description);
}

// A 16-bit list length that must fill the rest of the extension, within min..max and even.
[[nodiscard]] int32_t readListLength(const ExtensionContext& ctx, Stream* stream, int32_t type,
                                     int32_t extLength, int32_t minLength,
                                     int32_t maxLength) noexcept {
  // The two bytes taken off are the list length's own. For an extension of 10 bytes the list must
  // say 8, which is four 16-bit entries. An odd length is refused because it would split the last
  // entry.
  const int32_t listLength = readUint16(stream);
  if (statusError(listLength) || listLength != extLength - 2 || listLength < minLength ||
      listLength > maxLength || (listLength % 2) != 0) {
    return badData(ctx, type);
  }
  return listLength;
}

//   struct { NameType name_type; HostName host_name<1..2^16-1>; } ServerName;
//   struct { ServerName server_name_list<1..2^16-1> } ServerNameList;
[[nodiscard]] int32_t readServerName(const ExtensionContext& ctx, Stream* stream,
                                     int32_t extLength) noexcept {
  SSLHandshakeInfo* handshakeInfo = ctx.handshakeInfo;
  // A server answers a name it used with an empty extension.
  if (!ctx.isServer) return extLength == 0 ? QUIL_OK : badData(ctx, TLS_EXT_SNI);
  // This flag makes writeServerExtensions answer the name. hashedSNIpresent is separate: it says
  // that there is a hash to mix into the session's cache key.
  handshakeInfo->sniReceived = TRUE_WORD;
  const int32_t listLength = readUint16(stream);
  if (statusError(listLength) || listLength != extLength - 2) return badData(ctx, TLS_EXT_SNI);
  const int32_t nameType = sgetc(stream);
  const int32_t nameLength = readUint16(stream);
  if (statusError(nameType) || statusError(nameLength)) return badData(ctx, TLS_EXT_SNI);
  // The 5 is the list length (2), the name type (1) and the name length (2), so exactly one name
  // must fill the extension. A 16-byte extension holds a name of 11. The limits of 9 and 260 allow
  // names of 4 to 255 bytes.
  if (nameType != SNI_NAME_TYPE_HOST || nameLength != extLength - 5 || extLength < SNI_MIN ||
      extLength > SNI_MAX) {
    // Some other form of name that we can't use: passed over.
    return sSkip(stream, sMemDataLeft(stream), MAX_INTLENGTH_SHORT);
  }
  void* name = nullptr;
  const int32_t status = sMemGetDataBlock(stream, &name, nameLength);
  if (statusError(status)) return badData(ctx, TLS_EXT_SNI);
  // Only the hash of the name is kept. Its fixed size is what lets convertSNISessionID use a fixed
  // buffer.
  hashData(handshakeInfo->hashedSNI, TLS_HASHEDSNI_SIZE, name, nameLength);
  handshakeInfo->hashedSNIpresent = TRUE_WORD;
  // Fetching the block didn't move the stream, so the name is stepped over here; otherwise
  // processExtensionData would see bytes left over.
  return sSkip(stream, nameLength, MAX_INTLENGTH_SHORT);
}

// The client's curves: the first one we know whose size is that of our key.
[[nodiscard]] int32_t readCurves(const ExtensionContext& ctx, Stream* stream,
                                 int32_t extLength) noexcept {
  SSLHandshakeInfo* handshakeInfo = ctx.handshakeInfo;
  const int32_t privateKey = ctx.sessionInfo->privateKey;
  // Without a private key there is no size to match a curve against, so the list is passed over
  // and ECC is ruled out.
  if (privateKey == -1) {
    handshakeInfo->eccUnusable = TRUE_WORD;
    return sSkip(stream, extLength, MAX_INTLENGTH_SHORT);
  }
  const int32_t listLength = readListLength(ctx, stream, TLS_EXT_ELLIPTIC_CURVES, extLength,
                                            CURVE_LIST_MIN, CURVE_LIST_MAX);
  if (statusError(listLength)) return listLength;
  int32_t keySize = 0;
  int32_t status = krnlSendMessage(privateKey, internalMessage(MSG_GET_ATTRIBUTE), &keySize,
                                   QUIL_ATTR_CTX_KEYSIZE);
  // No curve has size 0, so a key whose size can't be read ends up with no curve chosen.
  if (statusError(status)) keySize = 0;
  int32_t chosen = 0;
  // The client's order decides. With a 32-byte key and the list 24, 26, 23, the first has size 48
  // and is passed over, 26 becomes curve 4, and 23 comes too late. The loop still runs to the end
  // after a choice, because the whole body has to be consumed.
  for (int32_t i = 0; i < listLength / 2; i++) {
    const int32_t tlsCurveID = readUint16(stream);
    if (statusError(tlsCurveID)) return badData(ctx, TLS_EXT_ELLIPTIC_CURVES);
    const int32_t curve = curveFromTlsID(tlsCurveID);
    if (chosen == 0 && curve != 0 && curveSize(curve) == keySize) chosen = curve;
  }
  if (chosen == 0) {
    // A list without a match is not an error: the handshake goes on, with ECC marked as unusable.
    handshakeInfo->eccUnusable = TRUE_WORD;
  } else {
    handshakeInfo->eccCurveID = chosen;
  }
  return QUIL_OK;
}

[[nodiscard]] int32_t readSigHashAlgos(const ExtensionContext& ctx, Stream* stream,
                                       int32_t extLength) noexcept {
  const int32_t listLength = readListLength(ctx, stream, TLS_EXT_SIGNATURE_ALGORITHMS, extLength,
                                            SIGALGO_LIST_MIN, SIGALGO_LIST_MAX);
  if (statusError(listLength)) return listLength;
  // The pairs are not looked at one by one: from TLS 1.2 on, the presence of a well-formed list is
  // enough to select SHA-2 for the key exchange signature.
  if (ctx.sessionInfo->version >= TLS_MINOR_VERSION_TLS12) {
    ctx.handshakeInfo->keyexSigHashAlgo = QUIL_ALGO_SHA2;
  }
  return sSkip(stream, listLength, MAX_INTLENGTH_SHORT);
}

// The three empty extensions that switch on a protocol option, which a server then echoes.
[[nodiscard]] int32_t readOptionFlag(const ExtensionContext& ctx, int32_t type) noexcept {
  SSLHandshakeInfo* handshakeInfo = ctx.handshakeInfo;
  // Starts out as encrypt-then-MAC, and the two other types replace both the flag and the echo. A
  // fourth option needs a branch of its own, or it would switch on encrypt-then-MAC.
  int32_t flag = TLS_PFLAG_ENCTHENMAC;
  int32_t* echo = &handshakeInfo->sendEncThenMAC;
  if (type == TLS_EXT_EMS) {
    flag = TLS_PFLAG_EMS;
    echo = &handshakeInfo->sendEMS;
  } else if (type == TLS_EXT_TLS12LTS) {
    flag = TLS_PFLAG_LTS;
    echo = &handshakeInfo->sendLTS;
  }
  setTlsFlag(ctx.sessionInfo, flag);
  // Only a server owes an echo. For a client the extension is already the answer to its own offer,
  // so setting the flag completes the agreement.
  if (ctx.isServer) *echo = TRUE_WORD;
  return QUIL_OK;
}

// The stream is null for an empty extension, whose readers read nothing.
[[nodiscard]] int32_t processExtension(const ExtensionContext& ctx, Stream* stream, int32_t type,
                                       int32_t extLength) noexcept {
  // With a null stream, a reader that reads would fail. The table's minimum lengths keep empty
  // bodies away from the fragment length, curve, point format and signature cases, so those
  // minimums must not drop to 0 without a check here.
  switch (type) {
    case TLS_EXT_SNI:
      return readServerName(ctx, stream, extLength);
    case TLS_EXT_MAX_FRAGMENT_LENGTH: {
      // The table fixes this body at one byte. The value is only checked to be in 1..5, and
      // nothing is stored.
      const int32_t value = sgetc(stream);
      if (statusError(value) || value < FRAGMENT_MIN || value > FRAGMENT_MAX) {
        return badData(ctx, type);
      }
      return QUIL_OK;
    }
    case TLS_EXT_ELLIPTIC_CURVES:
      return readCurves(ctx, stream, extLength);
    case TLS_EXT_EC_POINT_FORMATS:
      // writeServerExtensions sends the answer only if the key exchange also turns out to be ECDH.
      if (ctx.isServer) ctx.handshakeInfo->sendECCPointFormat = TRUE_WORD;
      return sSkip(stream, extLength, MAX_INTLENGTH_SHORT);
    case TLS_EXT_SIGNATURE_ALGORITHMS:
      return readSigHashAlgos(ctx, stream, extLength);
    case TLS_EXT_ENCTHENMAC:
    case TLS_EXT_EMS:
    case TLS_EXT_TLS12LTS:
      return extLength == 0 ? readOptionFlag(ctx, type) : badData(ctx, type);
    case TLS_EXT_SECURE_RENEG: {
      //   opaque renegotiated_connection<0..255>;  (empty on a first handshake)
      if (extLength != 1 || sgetc(stream) != 0) return badData(ctx, type);
      if (ctx.isServer) ctx.handshakeInfo->secureRenegotiation = TRUE_WORD;
      return QUIL_OK;
    }
    default:
      // Covers types without a table row as well as known ones that we don't act on. The length
      // test keeps a null stream out of sSkip.
      return extLength > 0 ? sSkip(stream, extLength, MAX_INTLENGTH_SHORT) : QUIL_OK;
  }
}

// An extension's reader sees only its own bytes, and must use all of them.
[[nodiscard]] int32_t processExtensionData(const ExtensionContext& ctx, Stream* stream,
                                           int32_t type, int32_t extLength) noexcept {
  // The body is read through a second stream over the same bytes, which keeps a wrong inner length
  // from reaching into the next extension. The outer stream stays at the body's start until the
  // final skip.
  void* data = nullptr;
  int32_t status = sMemGetDataBlock(stream, &data, extLength);
  if (statusError(status)) return status;
  Stream extStream;
  sMemConnect(&extStream, data, extLength);
  status = processExtension(ctx, &extStream, type, extLength);
  // Taken before the stream is disconnected, but judged only after the status, so that a reader's
  // own error comes before the complaint about leftover bytes.
  const int32_t leftOver = sMemDataLeft(&extStream);
  (void)sMemDisconnect(&extStream);
  if (statusError(status)) return status;
  if (leftOver != 0) return badData(ctx, type);
  return sSkip(stream, extLength, MAX_INTLENGTH_SHORT);
}

// The table's rules for one extension header.
[[nodiscard]] int32_t checkExtension(const ExtensionContext& ctx, int32_t type,
                                     int32_t extLength) noexcept {
  const ExtensionCheckInfo* info = findExtensionCheckInfo(type);
  // An unknown type is no error: it passes here and is skipped later.
  if (info == nullptr) return QUIL_OK;
  ErrorInfo* errorInfo = &ctx.sessionInfo->errorInfo;
  // What the peer, the sending side, may send.
  const int32_t minLength = ctx.isServer ? info->minLengthClient : info->minLengthServer;
  // A curve list (type 10) has -1 as its server minimum, so a client that receives one stops here.
  // From a client, a signature algorithm list of 3 bytes passes this test but fails the next,
  // which wants 4 to 512.
  if (minLength < 0) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Received disallowed TLS %s extension from %s",
           info->description, ctx.isServer ? "client" : "server");
  }
  if (extLength < minLength || extLength > info->maxLength) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid TLS %s extension length %d, should be %d...%d",
           info->description, extLength, minLength, info->maxLength);
  }
  return QUIL_OK;
}

[[nodiscard]] int32_t duplicateExtension(const ExtensionContext& ctx, int32_t type) noexcept {
  const ExtensionCheckInfo* info = findExtensionCheckInfo(type);
  if (info == nullptr) {
    retExt(QUIL_ERROR_BADDATA, &ctx.sessionInfo->errorInfo,
           "Duplicate TLS extension type %d encountered", type);
  }
  retExt(QUIL_ERROR_BADDATA, &ctx.sessionInfo->errorInfo, "Duplicate TLS %s extension encountered",
         info->description);
}

}  // namespace

int32_t readExtensions(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo, Stream* stream,
                       int32_t length) noexcept {
  if (!sanityCheckSessionSSL(sessionInfo) || handshakeInfo == nullptr || stream == nullptr ||
      length < 1 || length > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  ErrorInfo* errorInfo = &sessionInfo->errorInfo;
  const ExtensionContext ctx{sessionInfo, handshakeInfo, isServerSession(sessionInfo)};
  // Six bytes are the two-byte total and one header of type and length with no body.
  if (length < EXT_BLOCK_MIN) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "TLS hello contains %d bytes extraneous data", length);
  }
  //   Extension extensions<0..2^16-1>;
  const int32_t listLength = readUint16(stream);
  if (statusError(listLength)) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid TLS extension information");
  }
  if (listLength != length - 2) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid TLS extension data length %d, should be %d",
           listLength, length - 2);
  }
  // The end as a stream position, since the stream may have started well before this block.
  const int32_t listEnd = stell(stream) + listLength;
  int32_t seen[MAX_EXTENSIONS];
  int32_t count = 0;
  for (int32_t iterations = 0; stell(stream) < listEnd; iterations++) {
    if (iterations >= FAILSAFE_ITERATIONS_MED) return QUIL_ERROR_INTERNAL;
    // Tested before anything is stored, so that seen is not overrun: 32 extensions are accepted
    // and a 33rd ends the handshake.
    if (count >= MAX_EXTENSIONS) {
      retExt(QUIL_ERROR_OVERFLOW, errorInfo,
             "Excessive number (more than %d) of TLS extensions encountered", MAX_EXTENSIONS);
    }
    //   struct { ExtensionType extension_type; opaque extension_data<0..2^16-1>; } Extension;
    const int32_t type = readUint16(stream);
    const int32_t extLength = readUint16(stream);
    // The position is now past the header, so what remains is room for the body alone. If the
    // block ended inside the header, the remainder is negative and even a length of 0 is refused.
    if (statusError(type) || statusError(extLength) || extLength > EXT_ITEM_MAX ||
        extLength > listEnd - stell(stream)) {
      retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid TLS extension list item header");
    }
    int32_t status = checkExtension(ctx, type, extLength);
    if (statusError(status)) return status;
    // Looked up before the body is processed, so a repeat can't change state that the first one
    // set. Unknown types are remembered too. At most 31 earlier entries are compared, so a plain
    // scan will do.
    for (int32_t i = 0; i < count; i++) {
      if (seen[i] == type) return duplicateExtension(ctx, type);
    }
    seen[count++] = type;
    // An empty body gets no stream at all, so its reader has to go by the length of 0.
    status = extLength > 0 ? processExtensionData(ctx, stream, type, extLength)
                           : processExtension(ctx, nullptr, type, 0);
    if (statusError(status)) return status;
  }
  return QUIL_OK;
}

}  // namespace qv

// Writing the extension blocks of our hellos: the client's offer and the server's answer to it.
#include <cstring>
#include <iterator>

#include "core/services/services.h"
#include "encodings/encodings.h"
#include "sessions/tls_ext.h"
#include "sessions/tls_hello.h"
#include "streams/net.h"

namespace qv {
namespace {

// Produces the extension blocks of outgoing hellos. writeClientExtensions chooses its offers by
// protocol version and available algorithms, while writeServerExtensions answers from the flags
// that reading the client's hello left in the handshake info. Both run inside writeBlock, which
// collects the extensions in memory and sends them after their total length. Within it,
// writeExtension does the same for each body, using a BodyWriter or, for an empty extension, none.
inline constexpr int32_t EXT_BODY_MAX = 512;
// The largest client block is well below this: 264 bytes for a 255-byte host name, 5 for
// renegotiation, 12 for the three empty options, 20 for signature algorithms, 22 for curves and 6
// for point formats, 329 in all.
inline constexpr int32_t EXT_BLOCK_MAX = 1024;
inline constexpr int32_t MAX_SIGHASH_PAIRS = 16;
inline constexpr int32_t SNI_HOST_MAX = 255;
inline constexpr int32_t POINT_FORMAT_UNCOMPRESSED = 0;

using BodyWriter = int32_t (*)(Stream* stream, const SessionInfo* sessionInfo) noexcept;

// The type, the length and the body its writer produces.
[[nodiscard]] int32_t writeExtension(Stream* stream, int32_t type, BodyWriter writer,
                                     const SessionInfo* sessionInfo) noexcept {
  int32_t status = writeUint16(stream, type);
  if (statusError(status)) return status;
  // No writer means an extension that is complete with its type and a length of 0.
  if (writer == nullptr) return writeUint16(stream, 0);
  // The length comes before the body on the wire but is known only once the body is written, so
  // the body is built here first. If its writer fails, the type is already in the block, but
  // writeBlock then sends nothing of that block.
  uint8_t body[EXT_BODY_MAX];
  Stream bodyStream;
  sMemOpen(&bodyStream, body, EXT_BODY_MAX);
  status = writer(&bodyStream, sessionInfo);
  const int32_t length = stell(&bodyStream);
  if (statusOK(status)) status = writeUint16(stream, length);
  if (statusOK(status) && length > 0) status = swrite(stream, body, length);
  (void)sMemClose(&bodyStream);
  return status;
}

// A block of extensions with its 16-bit total: the writer fills it from the start.
template <typename Writer>
[[nodiscard]] int32_t writeBlock(Stream* stream, Writer&& writer) noexcept {
  uint8_t block[EXT_BLOCK_MAX];
  Stream blockStream;
  sMemOpen(&blockStream, block, EXT_BLOCK_MAX);
  // The caller's stream is untouched until the whole block has been built without error, so a
  // failing extension leaves no partial block in the hello.
  int32_t status = writer(&blockStream);
  const int32_t length = stell(&blockStream);
  if (statusOK(status)) status = writeUint16(stream, length);
  if (statusOK(status) && length > 0) status = swrite(stream, block, length);
  (void)sMemClose(&blockStream);
  return status;
}

[[nodiscard]] bool isIPv4Literal(const char* host, int32_t length) noexcept {
  for (int32_t i = 0; i < length; i++) {
    if ((host[i] < '0' || host[i] > '9') && host[i] != '.') return false;
  }
  return true;
}

// The host to name in the server name extension: none for an address literal, which a server
// name may not carry.
[[nodiscard]] bool sniHostName(const SessionInfo* sessionInfo, const char** host,
                               int32_t* hostLength) noexcept {
  const SessionAttributeItem* item = findSessionInfo(sessionInfo, QUIL_ATTR_SESS_SERVER_NAME);
  if (item == nullptr || item->value == nullptr || item->valueLength < 1) return false;
  UrlInfo urlInfo;
  // The attribute may be a whole URL, so only its host part is used.
  if (statusError(sNetParseURL(&urlInfo, static_cast<const char*>(item->value),
                               item->valueLength, URL_TYPE_HTTPS)) ||
      urlInfo.host == nullptr || urlInfo.hostLength < 1 || urlInfo.hostLength > SNI_HOST_MAX) {
    return false;
  }
  // A colon can't occur in a host name, so it marks an IPv6 address, as does an opening bracket.
  if (memchr(urlInfo.host, ':', static_cast<size_t>(urlInfo.hostLength)) != nullptr ||
      urlInfo.host[0] == '[' || isIPv4Literal(urlInfo.host, urlInfo.hostLength)) {
    return false;
  }
  *host = urlInfo.host;
  *hostLength = urlInfo.hostLength;
  return true;
}

[[nodiscard]] int32_t writeRenegotiationInfo(Stream* stream, const SessionInfo*) noexcept {
  //   opaque renegotiated_connection<0..255>;  (empty: this is a first handshake)
  return sputc(stream, 0);
}

// Adapts a function that needs no session to the BodyWriter signature.
[[nodiscard]] int32_t writeSigHashAlgos(Stream* stream, const SessionInfo*) noexcept {
  return writeSigHashAlgoList(stream);
}

[[nodiscard]] int32_t writeServerNameBody(Stream* stream, const SessionInfo* sessionInfo) noexcept {
  return writeServerName(stream, sessionInfo);
}

[[nodiscard]] int32_t writeCurveList(Stream* stream, const SessionInfo*) noexcept {
  //   NamedCurve elliptic_curve_list<1..2^16-1>;
  int32_t count = 0;
  const int32_t* curves = clientCurveList(&count);
  // The list's length is in bytes, two for each curve.
  int32_t status = writeUint16(stream, count * 2);
  for (int32_t i = 0; statusOK(status) && i < count; i++) status = writeUint16(stream, curves[i]);
  return status;
}

[[nodiscard]] int32_t writePointFormats(Stream* stream, const SessionInfo*) noexcept {
  //   ECPointFormat ec_point_format_list<1..2^8-1>;
  const int32_t status = sputc(stream, 1);
  // The body is 01 00: a list of one format, the uncompressed one.
  return statusOK(status) ? sputc(stream, POINT_FORMAT_UNCOMPRESSED) : status;
}

[[nodiscard]] bool available(int32_t algorithm) noexcept {
  return algoAvailable(algorithm) == TRUE_WORD;
}

}  // namespace

bool clientSendsExtensions(const SessionInfo* sessionInfo) noexcept {
  // Below TLS 1.1 a hello carries extensions only if ECDH is on offer, because its curves have to
  // be named in one.
  return sessionInfo->version >= TLS_MINOR_VERSION_TLS11 || available(QUIL_ALGO_ECDH);
}

int32_t writeServerName(Stream* stream, const SessionInfo* sessionInfo) noexcept {
  if (stream == nullptr || sessionInfo == nullptr) return QUIL_ERROR_INTERNAL;
  const char* host = nullptr;
  int32_t hostLength = 0;
  // Having no usable host is reported as an error here, which is why writeClientExtensions asks
  // sniHostName first and leaves the extension out.
  if (!sniHostName(sessionInfo, &host, &hostLength)) return QUIL_ERROR_NOTFOUND;
  //   struct { NameType name_type; HostName host_name<1..2^16-1>; } ServerName;
  //   ServerName server_name_list<1..2^16-1>;
  int32_t status = writeUint16(stream, hostLength + 3);
  if (statusOK(status)) status = sputc(stream, 0);
  if (statusOK(status)) status = writeUint16(stream, hostLength);
  if (statusOK(status)) status = swrite(stream, host, hostLength);
  return status;
}

int32_t writeSigHashAlgoList(Stream* stream) noexcept {
  if (stream == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t rows = 0;
  const SigHashAlgoInfo* table = sigHashAlgoTable(&rows);
  uint8_t pairs[MAX_SIGHASH_PAIRS * 2];
  int32_t count = 0;
  for (int32_t i = 0; i < rows && count < MAX_SIGHASH_PAIRS; i++) {
    // Both halves of a pair must be available, or the server could choose a signature that we
    // can't check.
    if (!available(table[i].sigAlgo) || !available(table[i].hashAlgo)) continue;
    //   struct { HashAlgorithm hash; SignatureAlgorithm signature; } SignatureAndHashAlgorithm;
    pairs[count * 2] = static_cast<uint8_t>(table[i].tlsHashID);
    // The hash comes first on the wire, the other way round from the table: the RSA and SHA-2 row
    // goes out as 04 01.
    pairs[count * 2 + 1] = static_cast<uint8_t>(table[i].tlsSigID);
    count++;
  }
  // An empty list is not sent: this fails, and with it the whole extension block.
  if (count < 1) return QUIL_ERROR_INTERNAL;
  const int32_t status = writeUint16(stream, count * 2);
  return statusOK(status) ? swrite(stream, pairs, count * 2) : status;
}

int32_t writeClientExtensions(Stream* stream, SessionInfo* sessionInfo) noexcept {
  if (stream == nullptr || !sanityCheckSessionSSL(sessionInfo)) return QUIL_ERROR_INTERNAL;
  const SessionInfo* session = sessionInfo;
  return writeBlock(stream, [session](Stream* block) noexcept -> int32_t {
    const char* host = nullptr;
    int32_t hostLength = 0;
    int32_t status = QUIL_OK;
    // A missing host name or an address literal is no error; the block then simply starts with the
    // next extension.
    if (sniHostName(session, &host, &hostLength)) {
      status = writeExtension(block, TLS_EXT_SNI, &writeServerNameBody, session);
    }
    if (statusOK(status)) {
      status = writeExtension(block, TLS_EXT_SECURE_RENEG, &writeRenegotiationInfo, session);
    }
    const int32_t emptyTypes[] = {TLS_EXT_ENCTHENMAC, TLS_EXT_EMS, TLS_EXT_TLS12LTS};
    for (const int32_t type : emptyTypes) {
      if (statusOK(status)) status = writeExtension(block, type, nullptr, session);
    }
    // This extension is defined only from TLS 1.2 on, so older versions leave it out.
    if (statusOK(status) && session->version >= TLS_MINOR_VERSION_TLS12) {
      status = writeExtension(block, TLS_EXT_SIGNATURE_ALGORITHMS, &writeSigHashAlgos, session);
    }
    // Curves and point formats go together: without ECDH neither has any use.
    if (statusOK(status) && available(QUIL_ALGO_ECDH)) {
      status = writeExtension(block, TLS_EXT_ELLIPTIC_CURVES, &writeCurveList, session);
      if (statusOK(status)) {
        status = writeExtension(block, TLS_EXT_EC_POINT_FORMATS, &writePointFormats, session);
      }
    }
    return status;
  });
}

int32_t writeServerExtensions(Stream* stream, const SSLHandshakeInfo* handshakeInfo) noexcept {
  if (stream == nullptr || handshakeInfo == nullptr) return QUIL_ERROR_INTERNAL;
  // Needs the cipher suite to be chosen already: a client may offer point formats and still end up
  // with another key exchange.
  const bool pointFormats =
      handshakeInfo->keyexAlgo == QUIL_ALGO_ECDH && handshakeInfo->sendECCPointFormat;
  // Three arrays in step: entry i of answers, types and writers describes one extension. A new
  // answer needs an entry at the same place in all three.
  const bool answers[] = {handshakeInfo->sniReceived != 0,
                          handshakeInfo->secureRenegotiation != 0,
                          handshakeInfo->sendEncThenMAC != 0,
                          handshakeInfo->sendEMS != 0,
                          handshakeInfo->sendLTS != 0,
                          pointFormats};
  const int32_t types[] = {TLS_EXT_SNI, TLS_EXT_SECURE_RENEG, TLS_EXT_ENCTHENMAC,
                           TLS_EXT_EMS, TLS_EXT_TLS12LTS,     TLS_EXT_EC_POINT_FORMATS};
  const BodyWriter writers[] = {nullptr, &writeRenegotiationInfo, nullptr,
                                nullptr, nullptr,                 &writePointFormats};
  bool any = false;
  for (const bool answer : answers) any = any || answer;
  // With nothing to answer, the block is left out altogether; writeBlock would still write a total
  // of 0.
  if (!any) return QUIL_OK;
  return writeBlock(stream, [&](Stream* block) noexcept -> int32_t {
    int32_t status = QUIL_OK;
    for (size_t i = 0; i < std::size(types) && statusOK(status); i++) {
      // The session is passed as null, so only writers that ignore it may stand in the table. Both
      // that are used do; writeServerNameBody would fail with an internal error.
      if (answers[i]) status = writeExtension(block, types[i], writers[i], nullptr);
    }
    return status;
  });
}

}  // namespace qv

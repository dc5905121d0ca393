// The constant tables of the hello extensions: what each known type may carry from either side,
// the signature and hash pairs we can check, and the named curves.
#include <cstddef>
#include <iterator>

#include "sessions/tls.h"
#include "sessions/tls_ext.h"

namespace qv {
namespace {

//  type, minimum from a client, minimum from a server, maximum, description
constexpr ExtensionCheckInfo kExtCheckInfoTbl[] = {
    {0, 1, 0, 8192, "server name indication"},
    {1, 1, 1, 1, "fragment length"},
    {2, 18, -1, 8192, "client certificate URL"},
    {3, 3, -1, 8192, "trusted CA"},
    {4, 0, 0, 0, "truncated HMAC"},
    {5, 5, -1, 8192, "OCSP status request"},
    {6, 2, -1, 256, "user-mapping"},
    {7, 2, -1, 256, "client-authz"},
    {8, -1, 2, 256, "server-authz"},
    {9, 2, -1, 256, "cert-type (OpenPGP keying)"},
    {10, 4, -1, 512, "ECDH/ECDSA curve ID"},
    {11, 2, 2, 255, "ECDH/ECDSA point format"},
    {12, 2, -1, 256, "SRP username"},
    {13, 4, -1, 512, "signature algorithm"},
    {14, 5, -1, 512, "DTLS SRTP keying"},
    {15, 1, 1, 1, "DTLS heartbeat"},
    {16, 4, -1, 512, "ALPN"},
    {17, 7, -1, 8192, "OCSP status request v2"},
    {18, 0, 68, 8192, "certificate transparency"},
    {19, 2, 2, 64, "client raw public key"},
    {20, 2, 2, 64, "server raw public key"},
    {21, 2, -1, 8192, "client hello padding"},
    {22, 0, 0, 0, "encrypt-then-MAC"},
    {23, 0, 0, 0, "extended master secret"},
    {24, 4, 4, 128, "token binding"},
    {25, 3, 3, 8192, "cached information"},
    {26, 0, 0, 0, "TLS 1.2 LTS"},
    {27, 2, 0, 128, "compress certificate"},
    {28, 2, 2, 2, "record size limit"},
    {35, 0, 0, 8192, "session ticket"},
    {41, 40, 2, 8192, "TLS 1.3 pre-shared key"},
    {42, 0, 0, 0, "TLS 1.3 early data"},
    {43, 3, 2, 64, "TLS 1.3 supported versions"},
    {44, 3, 3, 8192, "TLS 1.3 cookie"},
    {45, 1, -1, 128, "TLS 1.3 key exchange modes"},
    {47, 2, 2, 8192, "TLS 1.3 certificate authorities"},
    {48, 6, 6, 8192, "TLS 1.3 OID filters"},
    {49, 0, -1, 0, "TLS 1.3 post-handshake auth"},
    {50, 4, 4, 512, "TLS 1.3 certificate signature algorithms"},
    {51, 2, 2, 8192, "TLS 1.3 key share"},
    {65281, 1, 1, 1, "secure renegotiation"},
    {-1, 0, 0, 0, nullptr}};
// Counts the closing row of type -1 as well: 41 extension types and the end marker make 42.
inline constexpr int32_t EXT_TABLE_ROWS = static_cast<int32_t>(std::size(kExtCheckInfoTbl));
// Fails the build when a row is added or dropped without this number being changed with it.
static_assert(EXT_TABLE_ROWS == 42);

constexpr int32_t RSA = QUIL_ALGO_RSA, DSA = QUIL_ALGO_DSA, ECDSA = QUIL_ALGO_ECDSA;
// writeSigHashAlgoList walks the rows from the top, so their order is the order in which a client
// offers the pairs. A row with an unavailable algorithm is left out there.
constexpr SigHashAlgoInfo kAlgoTbl[] = {
    {RSA, QUIL_ALGO_SHAng, 1, 255}, {RSA, QUIL_ALGO_SHA2, 1, 4},
    {DSA, QUIL_ALGO_SHAng, 2, 255}, {DSA, QUIL_ALGO_SHA2, 2, 4},
    {DSA, QUIL_ALGO_SHA1, 2, 2},    {ECDSA, QUIL_ALGO_SHAng, 3, 255},
    {ECDSA, QUIL_ALGO_SHA2, 3, 4}};

// Ties the number used on the wire to our own number and to the size in bytes. For secp521r1 the
// size is 66, as 521 bits don't fit in 65 bytes. Sizes 32 and 48 occur twice, so a size alone
// doesn't identify a curve.
struct CurveInfo {
  int32_t tlsCurveID, curve, size;
};
// secp256r1, secp384r1, secp521r1 and the three brainpool curves of RFC 7027.
constexpr CurveInfo kCurves[] = {{23, 1, 32}, {24, 2, 48}, {25, 3, 66},
                                 {26, 4, 32}, {27, 5, 48}, {28, 6, 64}};
constexpr int32_t kEccCurveInfo[] = {28, 27, 26, 25, 24, 23, 21, 19};

}  // namespace

const ExtensionCheckInfo* findExtensionCheckInfo(int32_t type) noexcept {
  // The end marker stops the loop before it is compared, so even a search for type -1 gives
  // nullptr and not the row without a description.
  for (int32_t i = 0; i < EXT_TABLE_ROWS && kExtCheckInfoTbl[i].type != -1; i++) {
    if (kExtCheckInfoTbl[i].type == type) return &kExtCheckInfoTbl[i];
  }
  return nullptr;
}

// The count handed back includes the end marker, so a caller that goes by it must expect a last
// row whose description is null.
const ExtensionCheckInfo* extensionCheckTable(int32_t* rows) noexcept {
  *rows = EXT_TABLE_ROWS;
  return kExtCheckInfoTbl;
}

// Unlike the extension table this one has no end marker: the count is the only limit, and each of
// the 7 rows is a real pair.
const SigHashAlgoInfo* sigHashAlgoTable(int32_t* rows) noexcept {
  *rows = static_cast<int32_t>(std::size(kAlgoTbl));
  return kAlgoTbl;
}

// Our numbers start at 1, which leaves 0 free to mean unknown: 26 gives 4, while 29 gives 0.
int32_t curveFromTlsID(int32_t tlsCurveID) noexcept {
  for (const CurveInfo& row : kCurves) {
    if (row.tlsCurveID == tlsCurveID) return row.curve;
  }
  return 0;
}

// Takes our own number, not the one from the wire: curve 4 gives 32, but 23 gives 0. Convert with
// curveFromTlsID first.
int32_t curveSize(int32_t curve) noexcept {
  for (const CurveInfo& row : kCurves) {
    if (row.curve == curve) return row.size;
  }
  return 0;
}

// The count is in entries, not bytes, so a writer must double it for the list's length field: 8
// curves make 16 bytes. The array is constant and lives as long as the program.
const int32_t* clientCurveList(int32_t* count) noexcept {
  *count = static_cast<int32_t>(std::size(kEccCurveInfo));
  return kEccCurveInfo;
}

}  // namespace qv

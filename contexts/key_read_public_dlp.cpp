// Diffie-Hellman, DSA and Elgamal public keys read from a SubjectPublicKeyInfo, an SSH blob, the
// TLS parameter forms or an OpenPGP key-packet body.
#include <cstring>

#include "contexts/key_read_internal.h"
#include "encodings/encodings.h"

namespace qv {

namespace {

// Parses DH, DSA and Elgamal public numbers into the p, g, q and y slots of a context.
// readPublicKeyDlpFunction first checks the algorithm and format against a table, then runs one
// parser, converts a failure with keyReadStatus, and on success runs the sanity check before
// completePubkeyRead sets the permitted uses. Each parser reads p before the others, because p is
// the upper bound for q, g and y. The SSL forms and the DH form of SSH carry parameters without y.
constexpr int32_t DLP_SPKI_MIN_CONTENT = 151;
constexpr int32_t DLP_PARAMS_MIN = 80;
constexpr int32_t DLP_PARAMS_MAX = 16384;
constexpr int32_t PUBKEY_BITSTRING_MIN = 63;
constexpr int32_t MIN_Q_BYTES = 16;
// One byte below the smallest p, because a y with a zero top byte is encoded shorter.
constexpr int32_t MIN_Y_BYTES = MIN_PKCSIZE - 1;
constexpr int32_t PGP_ALGO_ELGAMAL = 16;
constexpr int32_t PGP_ALGO_DSA = 17;

// Pointers into the context's own components; the struct owns nothing.
struct DlpSlots {
  Bignum* p;
  Bignum* g;
  Bignum* q;
  Bignum* y;
};
[[nodiscard]] DlpSlots slotsOf(PkcInfo* pkc) noexcept {
  return {&pkc->components[DLP_P], &pkc->components[DLP_G], &pkc->components[DLP_Q],
          &pkc->components[DLP_Y]};
}

// A y of 125 bytes is an ordinary value below a 126-byte p (one key in 256); only below that is
// it too short.
[[nodiscard]] int32_t checkPublicValueSize(Stream* stream, int32_t status,
                                           const Bignum* y) noexcept {
  // Takes the status of the read before it, so the caller can chain the two without a test between
  // them.
  if (statusError(status)) return status;
  // Rounds up to whole bytes: 993 bits give 125 and pass, 992 bits give 124 and do not.
  const int32_t bytes = (BN_num_bits(y) + 7) / 8;
  if (bytes >= MIN_Y_BYTES) return QUIL_OK;
  // A refused y is removed from the context, so that it can't be taken for a loaded key.
  BN_clear(const_cast<Bignum*>(y));
  // From 63 to 124 bytes the value is well formed but too small, which gets its own error;
  // anything shorter counts as malformed data.
  return bytes >= 63 ? QUIL_ERROR_NOSECURE : sSetError(stream, QUIL_ERROR_BADDATA);
}

//   SEQUENCE { SEQUENCE { OID, SEQUENCE { p, q, g } (DSA, RFC 3279 2.3.2) or
//                               SEQUENCE { p, g, q, ... } (DH and Elgamal, RFC 3279 2.3.3) },
//              BIT STRING { INTEGER y } }
int32_t readDlpX509(Stream* stream, int32_t algo, PkcInfo* pkc) noexcept {
  const DlpSlots v = slotsOf(pkc);
  int32_t end = 0;
  int32_t parameterLength = 0;
  int32_t status = readSpkiStart(stream, DLP_SPKI_MIN_CONTENT, algo, &end, &parameterLength);
  if (statusError(status)) return status;
  int32_t length = 0;
  if (parameterLength < DLP_PARAMS_MIN || parameterLength > DLP_PARAMS_MAX) {
    return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  // Measured before the SEQUENCE header is read, since parameterLength covers that header as well
  // as the contents.
  const int32_t parametersEnd = stell(stream) + parameterLength;
  status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  if (statusError(status)) return status;
  status = readKeyInteger(stream, v.p, MIN_PKCSIZE, MAX_PKCSIZE, nullptr, KEYSIZE_CHECK_PKC,
                         TAG_DEFAULT);
  // DSA puts q before g, the others g before q. The minimum sizes below move with them: 16 bytes
  // for q, 1 for g.
  Bignum* second = algo == QUIL_ALGO_DSA ? v.q : v.g;
  Bignum* third = algo == QUIL_ALGO_DSA ? v.g : v.q;
  if (statusOK(status)) {
    status = readKeyInteger(stream, second, algo == QUIL_ALGO_DSA ? MIN_Q_BYTES : 1, MAX_PKCSIZE,
                           v.p, KEYSIZE_CHECK_NONE, TAG_DEFAULT);
  }
  if (statusOK(status)) {
    status = readKeyInteger(stream, third, algo == QUIL_ALGO_DSA ? 1 : MIN_Q_BYTES, MAX_PKCSIZE,
                           v.p, KEYSIZE_CHECK_NONE, TAG_DEFAULT);
  }
  if (statusError(status)) return status;
  // X9.42 parameters may go on with j and the validation parameters, which we don't use.
  const int32_t rest = parametersEnd - stell(stream);
  // A negative rest means the three integers ran past the parameters. If 20 bytes are left over,
  // DH skips them, while DSA and Elgamal are refused.
  if (rest < 0 || (rest > 0 && algo != QUIL_ALGO_DH)) return sSetError(stream, QUIL_ERROR_BADDATA);
  if (rest > 0) {
    status = sSkip(stream, rest, MAX_INTLENGTH_SHORT);
    if (statusError(status)) return status;
  }
  status = readSpkiKeyHole(stream, PUBKEY_BITSTRING_MIN);
  if (statusError(status)) return status;
  // The minimum is 1 here so that a short y gets as far as checkPublicValueSize, which tells a
  // weak key from bad data.
  status = readKeyInteger(stream, v.y, 1, MAX_PKCSIZE, v.p, KEYSIZE_CHECK_NONE, TAG_DEFAULT);
  status = checkPublicValueSize(stream, status, v.y);
  if (statusOK(status) && stell(stream) != end) status = sSetError(stream, QUIL_ERROR_BADDATA);
  return status;
}

// DSA sends p, q, g, y; DH sends only p and g, so its y slot is not touched.
int32_t readDlpSsh(Stream* stream, int32_t algo, PkcInfo* pkc) noexcept {
  const DlpSlots v = slotsOf(pkc);
  const bool isDSA = algo == QUIL_ALGO_DSA;
  int32_t status = isDSA ? readSshKeyName(stream, "ssh-dss", 7) : readSshKeyName(stream, "ssh-dh", 6);
  if (statusOK(status)) status = readBignumInteger32Checked(stream, v.p, MIN_PKCSIZE, MAX_PKCSIZE);
  if (statusOK(status) && isDSA) {
    status = readBignumInteger32(stream, v.q, MIN_Q_BYTES, MAX_PKCSIZE, v.p);
  }
  if (statusOK(status)) status = readBignumInteger32(stream, v.g, 1, MAX_PKCSIZE, v.p);
  if (statusOK(status) && isDSA) {
    status = readBignumInteger32(stream, v.y, MIN_Y_BYTES, MAX_PKCSIZE, v.p);
  }
  return status;
}

// Parameters only: p, then q in the extended form, then g, the order writeDlpPublic uses.
int32_t readDlpSsl(Stream* stream, PkcInfo* pkc, bool withQ) noexcept {
  const DlpSlots v = slotsOf(pkc);
  int32_t status = readBignumInteger16UChecked(stream, v.p, MIN_PKCSIZE, MAX_PKCSIZE);
  if (statusOK(status) && withQ) {
    status = readBignumInteger16U(stream, v.q, MIN_Q_BYTES, MAX_PKCSIZE, v.p);
  }
  if (statusOK(status)) status = readBignumInteger16U(stream, v.g, 1, MAX_PKCSIZE, v.p);
  return status;
}

int32_t readDlpPgp(Stream* stream, int32_t algo, PkcInfo* pkc) noexcept {
  const DlpSlots v = slotsOf(pkc);
  // The key ID is computed from the packet body, so its start must be noted before the header is
  // consumed.
  const int32_t start = stell(stream);
  int64_t creationTime = 0;
  int32_t status = readPgpHeader(stream, &creationTime, true, nullptr);
  if (statusError(status)) return status;
  const int32_t pgpAlgo = sgetc(stream);
  if (statusError(pgpAlgo)) return pgpAlgo;
  const bool isDSA = algo == QUIL_ALGO_DSA;
  // The algorithm byte has to agree with the context, which was set up for one algorithm
  // beforehand.
  if (pgpAlgo != (isDSA ? PGP_ALGO_DSA : PGP_ALGO_ELGAMAL)) return QUIL_ERROR_BADDATA;
  // These limits are in bits: 1008 is 126 bytes for p, and 1000 further down is 125 bytes for y,
  // matching MIN_Y_BYTES.
  status = readBignumInteger16UbitsChecked(stream, v.p, 1008, MAX_PKCSIZE_BITS);
  if (statusOK(status) && isDSA) {
    status = readBignumInteger16Ubits(stream, v.q, 128, MAX_PKCSIZE_BITS, v.p);
  }
  if (statusOK(status)) status = readBignumInteger16Ubits(stream, v.g, 8, MAX_PKCSIZE_BITS, v.p);
  if (statusOK(status)) status = readBignumInteger16Ubits(stream, v.y, 1000, MAX_PKCSIZE_BITS, v.p);
  if (statusOK(status)) status = setOpenPgpKeyIDFromPacket(stream, pkc, start, 4);
  // Stored last, so a packet that fails part-way leaves the old time in place.
  if (statusOK(status)) pkc->pgpCreationTime = creationTime;
  return status;
}

struct DlpFormatRule {
  int32_t format;
  bool dh, dsa, elgamal;  // which algorithms have the format
};
constexpr DlpFormatRule kFormatRules[] = {
    {KEYFORMAT_X509, true, true, true},  {KEYFORMAT_SSH, true, true, false},
    {KEYFORMAT_SSL, true, false, false}, {KEYFORMAT_SSL_EXT, true, false, false},
    {KEYFORMAT_PGP, false, true, true},
};

// A format without a row fits no algorithm. By the table Elgamal has no SSH form, DH has no
// OpenPGP form, and the SSL forms belong to DH.
[[nodiscard]] bool formatFits(int32_t algo, int32_t format) noexcept {
  for (const DlpFormatRule& rule : kFormatRules) {
    if (rule.format != format) continue;
    return algo == QUIL_ALGO_DH ? rule.dh : algo == QUIL_ALGO_DSA ? rule.dsa : rule.elgamal;
  }
  return false;
}

}  // namespace

int32_t readPublicKeyDlpFunction(Stream* stream, ContextInfo* context, int32_t format,
                                 int32_t flag) noexcept {
  const int32_t algo = pkcContextAlgo(context);
  if (stream == nullptr || !isDlpAlgo(algo) || (flag != TRUE_WORD && flag != FALSE_WORD) ||
      format < 1 || format > 7 || !formatFits(algo, format)) {
    return QUIL_ERROR_INTERNAL;
  }
  PkcInfo* pkc = pkcInfo(context);
  int32_t status = QUIL_ERROR_INTERNAL;
  switch (format) {
    case KEYFORMAT_X509:
      status = readDlpX509(stream, algo, pkc);
      break;
    case KEYFORMAT_SSH:
      status = readDlpSsh(stream, algo, pkc);
      break;
    case KEYFORMAT_SSL:
    case KEYFORMAT_SSL_EXT:
      status = readDlpSsl(stream, pkc, format == KEYFORMAT_SSL_EXT);
      break;
    case KEYFORMAT_PGP:
      status = readDlpPgp(stream, algo, pkc);
      break;
    default:
      return QUIL_ERROR_INTERNAL;
  }
  if (statusError(status)) return keyReadStatus(status);
  if (!sanityCheckPKCInfo(pkc)) return QUIL_ERROR_INTERNAL;
  const bool isDSA = algo == QUIL_ALGO_DSA;
  int32_t permissions = KEYPERMS_CRYPT_INTERNAL;
  // A DSA key from SSH may only check signatures, while one from X.509 or OpenPGP gets the signing
  // permissions. DH and Elgamal keep the encryption value set above.
  if (isDSA) permissions = format == KEYFORMAT_SSH ? KEYPERMS_CHECK_INTERNAL : KEYPERMS_SIGN_INTERNAL;
  return completePubkeyRead(context, permissions);
}

}  // namespace qv

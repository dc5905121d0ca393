// RSA public keys read from a SubjectPublicKeyInfo, an SSH blob or an OpenPGP key-packet body.
#include <cstring>

#include "contexts/key_read_internal.h"
#include "encodings/encodings.h"

namespace qv {

namespace {

// Parses n and e into an RSA context and works out what the key may be used for.
// readPublicKeyRsaFunction picks the parser by format; each parser fills the two components and
// reports permissions, which are passed to completePubkeyRead once the sanity check has accepted
// the context. For X.509 and SSH the permissions are fixed by the format, for OpenPGP they follow
// the algorithm byte. In each form e must stay below n, but the point where this is tested depends
// on which number comes first.
constexpr int32_t RSA_SPKI_MIN_CONTENT = 72;
constexpr int32_t PUBKEY_BITSTRING_MIN = 63;
constexpr int32_t PGP_ALGO_RSA = 1;
constexpr int32_t PGP_ALGO_RSA_ENCRYPT = 2;
constexpr int32_t PGP_ALGO_RSA_SIGN = 3;

//   SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier,
//                                       subjectPublicKey BIT STRING }   (any outer tag)
//   RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }   (RFC 8017 A.1.1)
int32_t readRsaX509(Stream* stream, PkcInfo* pkc, int32_t* permissions) noexcept {
  int32_t end = 0;
  int32_t parameterLength = 0;
  int32_t status =
      readSpkiStart(stream, RSA_SPKI_MIN_CONTENT, QUIL_ALGO_RSA, &end, &parameterLength);
  if (statusError(status)) return status;
  int32_t length = 0;
  // An RSA AlgorithmIdentifier has no parameters to read, so a remaining length is an error.
  if (parameterLength != 0) return sSetError(stream, QUIL_ERROR_BADDATA);
  status = readSpkiKeyHole(stream, PUBKEY_BITSTRING_MIN);
  if (statusOK(status)) status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  // n comes before e, so it can serve as the upper bound when e is read.
  if (statusOK(status)) {
    status = readKeyInteger(stream, &pkc->components[RSA_N], MIN_PKCSIZE, MAX_PKCSIZE, nullptr,
                            KEYSIZE_CHECK_PKC, TAG_DEFAULT);
  }
  if (statusOK(status)) {
    status = readKeyInteger(stream, &pkc->components[RSA_E], 1, 4, &pkc->components[RSA_N],
                            KEYSIZE_CHECK_NONE, TAG_DEFAULT);
  }
  // Nothing may follow the key inside the structure (X.690 8.1.1: one value per element).
  if (statusOK(status) && stell(stream) != end) status = sSetError(stream, QUIL_ERROR_BADDATA);
  *permissions = KEYPERMS_ALL;
  return status;
}

//   string "ssh-rsa", mpint e, mpint n   (RFC 4253 6.6), after the blob's uint32 length
int32_t readRsaSsh(Stream* stream, PkcInfo* pkc, int32_t* permissions) noexcept {
  int32_t status = readSshKeyName(stream, "ssh-rsa", 7);
  if (statusOK(status)) {
    // No bound can be given yet, because SSH puts e ahead of n.
    status = readBignumInteger32(stream, &pkc->components[RSA_E], 1, 4, nullptr);
  }
  if (statusOK(status)) {
    status = readBignumInteger32Checked(stream, &pkc->components[RSA_N], MIN_PKCSIZE,
                                        MAX_PKCSIZE);
  }
  // Makes up for the missing bound now that n is known: e equal to n or above it is refused.
  if (statusOK(status) && BN_ucmp(&pkc->components[RSA_E], &pkc->components[RSA_N]) >= 0) {
    status = sSetError(stream, QUIL_ERROR_BADDATA);
  }
  *permissions = KEYPERMS_CHECK_INTERNAL;
  return status;
}

//   version, creation time, [validity], algorithm, MPI n, MPI e   (RFC 4880 5.5.2)
int32_t readRsaPgp(Stream* stream, PkcInfo* pkc, int32_t* permissions) noexcept {
  // Noted before the header is read, because the key ID is computed from the start of the packet
  // body.
  const int32_t start = stell(stream);
  int64_t creationTime = 0;
  int32_t version = 0;
  int32_t status = readPgpHeader(stream, &creationTime, false, &version);
  if (statusError(status)) return status;
  const int32_t pgpAlgo = sgetc(stream);
  if (statusError(pgpAlgo)) return pgpAlgo;
  // Algorithm 1 allows all uses, 2 encryption and 3 signatures. Another number ends the read
  // before n or e is touched.
  switch (pgpAlgo) {
    case PGP_ALGO_RSA:
      *permissions = KEYPERMS_ALL;
      break;
    case PGP_ALGO_RSA_ENCRYPT:
      *permissions = KEYPERMS_CRYPT_INTERNAL;
      break;
    case PGP_ALGO_RSA_SIGN:
      *permissions = KEYPERMS_SIGNONLY;
      break;
    default:
      return QUIL_ERROR_BADDATA;
  }
  // The limits count bits: 1008 bits are the 126 bytes that the other forms ask for.
  status = readBignumInteger16UbitsChecked(stream, &pkc->components[RSA_N], 1008,
                                           MAX_PKCSIZE_BITS);
  if (statusOK(status)) {
    status = readBignumInteger16Ubits(stream, &pkc->components[RSA_E], 8, 32,
                                      &pkc->components[RSA_N]);
  }
  // The version that was read is handed on, as this reader, unlike the DLP one, does not fix it at
  // 4.
  if (statusOK(status)) status = setOpenPgpKeyIDFromPacket(stream, pkc, start, version);
  // Set only after the numbers and the key ID have succeeded.
  if (statusOK(status)) pkc->pgpCreationTime = creationTime;
  return status;
}

}  // namespace

int32_t readPublicKeyRsaFunction(Stream* stream, ContextInfo* context, int32_t format,
                                 int32_t flag) noexcept {
  if (stream == nullptr || pkcContextAlgo(context) != QUIL_ALGO_RSA ||
      (flag != TRUE_WORD && flag != FALSE_WORD) || format < 1 || format > 7) {
    return QUIL_ERROR_INTERNAL;
  }
  PkcInfo* pkc = pkcInfo(context);
  int32_t permissions = 0;
  // Both this and permissions start at values that grant nothing; a parser has to replace them.
  int32_t status = QUIL_ERROR_INTERNAL;
  switch (format) {
    case KEYFORMAT_X509:
      status = readRsaX509(stream, pkc, &permissions);
      break;
    case KEYFORMAT_SSH:
      status = readRsaSsh(stream, pkc, &permissions);
      break;
    case KEYFORMAT_PGP:
      status = readRsaPgp(stream, pkc, &permissions);
      break;
    default:
      return QUIL_ERROR_INTERNAL;
  }
  if (statusError(status)) return keyReadStatus(status);
  if (!sanityCheckPKCInfo(pkc)) return QUIL_ERROR_INTERNAL;
  return completePubkeyRead(context, permissions);
}

}  // namespace qv

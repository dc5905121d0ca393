// The checks an attribute passes before the resource handlers see it: the format, the usage it
// implies, the object it names and the flags it needs.
#include "envelopes/env_attr.h"

namespace qv {
namespace {

// Decides whether an envelope may take an attribute and its value. checkEnvelopeAttribute first
// tests the format, usage and object against the attribute's row in checkTable, then
// checkSpecialAttribute applies the rules a table row can't hold. Keys for CMS and S/MIME
// enveloping must then have a certificate behind them, and the flags the row asks for are compared
// last. The first failure ends the run. The code here writes nothing to the envelope but the error
// locus and type on some refusals; the implied usage goes back to the caller through impliedUsage.
struct AttrCheckInfo {
  int32_t attribute;
  uint8_t formats;  // bit per QUIL_FORMAT_* value
  int32_t usage;    // ActionType it implies, ACTION_NONE for none
  int32_t check;    // MSG_CHECK_* sent to the object, MSG_CHECK_NONE for none
  int32_t flags;    // ENV_FLAG_* the envelope must already carry
};

// Formats run from 1 to 5, so bit 0 stays clear: fmt(3) is 8 and formatAllDeenv is 2 + 8 + 32 =
// 42. A format above 7 would not fit the uint8_t.
constexpr uint8_t fmt(int32_t f) { return static_cast<uint8_t>(1u << f); }
constexpr uint8_t formatAll = fmt(1) | fmt(2) | fmt(3) | fmt(4) | fmt(5);
constexpr uint8_t formatAllEnv = fmt(2) | fmt(3) | fmt(4) | fmt(5);
constexpr uint8_t formatAllCMS = fmt(1) | fmt(2) | fmt(3) | fmt(4);
constexpr uint8_t formatAllDeenv = fmt(1) | fmt(3) | fmt(5);
constexpr uint8_t formatAllEnvSMIME = fmt(3) | fmt(4);
constexpr uint8_t formatAllSMIME = fmt(1) | fmt(3) | fmt(4);

// An attribute without a row, such as the keysets, the data size or the content type, rests on
// checkSpecialAttribute alone. The signature and hash rows say ACTION_NONE because their special
// cases fill in ACTION_SIGN, and the signature's object check depends on the envelope's direction,
// so it is made there too.
constexpr AttrCheckInfo checkTable[] = {
    {QUIL_ATTR_ENV_COMPRESSION, formatAllEnv, ACTION_COMPRESS, MSG_CHECK_NONE, 0},
    {QUIL_ATTR_ENV_DETACHEDSIGNATURE, formatAll, ACTION_SIGN, MSG_CHECK_NONE, 0},
    {QUIL_ATTR_ENV_INTEGRITY, formatAllEnv, ACTION_NONE, MSG_CHECK_NONE, 0},
    {QUIL_ATTR_ENV_KEY, formatAllCMS, ACTION_ENCRYPT, MSG_CHECK_CONV, 0},
    {QUIL_ATTR_ENV_SIGNATURE, formatAll, ACTION_NONE, MSG_CHECK_NONE, 0},
    {QUIL_ATTR_ENV_SIGNATURE_EXTRADATA, formatAllEnvSMIME, ACTION_NONE, MSG_CHECK_NONE, 0},
    {QUIL_ATTR_ENV_PUBLICKEY, formatAllEnv, ACTION_ENCRYPT, MSG_CHECK_PKC_ENCRYPT, 0},
    {QUIL_ATTR_ENV_PRIVATEKEY, formatAllDeenv, ACTION_ENCRYPT, MSG_CHECK_PKC_DECRYPT,
     ENV_FLAG_DEENVELOPE},
    {QUIL_ATTR_ENV_SESSIONKEY, formatAllCMS, ACTION_ENCRYPT, MSG_CHECK_CONV, 0},
    {QUIL_ATTR_ENV_HASH, formatAll, ACTION_NONE, MSG_CHECK_HASH, ENV_FLAG_DETACHED_SIG},
    {QUIL_ATTR_ENV_TIMESTAMP, formatAllEnvSMIME, ACTION_SIGN, MSG_CHECK_NONE, 0},
    {QUIL_ATTR_OPT_MAC_ALGO, formatAllCMS, ACTION_NONE, MSG_CHECK_NONE, 0},
    {QUIL_IATTR_INCLUDESIGNCERT, formatAllEnvSMIME, ACTION_SIGN, MSG_CHECK_NONE, 0},
    {QUIL_IATTR_ATTRONLY, formatAllSMIME, ACTION_SIGN, MSG_CHECK_NONE, 0},
};

// Finding no row is a normal answer, not an error: the caller then skips the table tests.
const AttrCheckInfo* findCheckInfo(int32_t attribute) noexcept {
  for (const AttrCheckInfo& row : checkTable) {
    if (row.attribute == attribute) return &row;
  }
  return nullptr;
}

// The range test comes first so that fmt never shifts by a negative or oversized count. With
// formatAllCMS (30), format 4 (bit value 16) passes and format 5 (32) doesn't.
bool formatAllowed(uint8_t formats, int32_t format) noexcept {
  return format >= 1 && format <= 5 && (formats & fmt(format)) != 0;
}

int32_t readObjectAttr(int32_t object, int32_t attribute, int32_t* value) noexcept {
  *value = 0;
  return krnlSendMessage(object, internalMessage(MSG_GET_ATTRIBUTE), value, attribute);
}

int32_t checkObject(const EnvelopeInfo* env, int32_t object, int32_t check) noexcept {
  if (check == MSG_CHECK_NONE) return QUIL_OK;
  // The object must allow the use before its algorithm is compared with the format. Whatever
  // status the kernel gave, the caller sees a bad value argument.
  if (statusError(krnlSendMessage(object, internalMessage(MSG_CHECK), nullptr, check))) {
    return QUIL_ARGERROR_NUM1;
  }
  switch (check) {
    case MSG_CHECK_CONV:
      return checkContextAlgo(env, object, true);
    case MSG_CHECK_HASH:
    case MSG_CHECK_MAC:
    case MSG_CHECK_PKC_ENCRYPT:
    case MSG_CHECK_PKC_DECRYPT:
    case MSG_CHECK_PKC_SIGN:
    case MSG_CHECK_PKC_SIGCHECK:
      return checkContextAlgo(env, object, false);
    default:
      return QUIL_OK;
  }
}

// An envelope with no usage yet takes any; afterwards the usage is fixed. The one exception runs
// one way only: ACTION_ENCRYPT fits an ACTION_MAC envelope, but ACTION_MAC doesn't fit an
// encrypting one.
bool usageFits(const EnvelopeInfo* env, int32_t usage) noexcept {
  if (env->usage == ACTION_NONE || env->usage == usage) return true;
  // A MAC envelope carries the same recipients an encrypting one does.
  return usage == ACTION_ENCRYPT && env->usage == ACTION_MAC;
}

// Hands the status straight back, so a caller can record the locus and return in one statement.
int32_t refusePresent(EnvelopeInfo* env, int32_t attribute, int32_t status) noexcept {
  setEnvErrorInfo(env, attribute, QUIL_ERRTYPE_ATTR_PRESENT);
  return status;
}

// A CMS recipient or signer needs a finished certificate behind the key.
int32_t checkCmsCertificate(EnvelopeInfo* env, int32_t object) noexcept {
  int32_t certType = 0, immutable = 0;
  // A failed read counts as having no certificate, as does any type other than a single
  // certificate or a chain, and the error info then names the certificate as absent.
  if (statusError(readObjectAttr(object, QUIL_ATTR_CERT_CERTTYPE, &certType)) ||
      (certType != QUIL_CERTTYPE_CERTIFICATE && certType != QUIL_CERTTYPE_CERTCHAIN)) {
    setEnvErrorInfo(env, QUIL_ATTR_CERT_CERTIFICATE, QUIL_ERRTYPE_ATTR_ABSENT);
    return QUIL_ARGERROR_NUM1;
  }
  // A certificate that can still change is refused too, but without error info, because it isn't
  // absent.
  if (statusError(readObjectAttr(object, QUIL_ATTR_CERT_IMMUTABLE, &immutable)) ||
      immutable != TRUE_WORD) {
    return QUIL_ARGERROR_NUM1;
  }
  return QUIL_OK;
}

// The rules of attributes that have their own; fills the usage they imply.
int32_t checkSpecialAttribute(EnvelopeInfo* env, int32_t value, int32_t attribute,
                              int32_t* usage) noexcept {
  const bool pgp = env->format == QUIL_FORMAT_PGP;
  switch (attribute) {
    case QUIL_ATTR_ENV_DATASIZE:
      // The size can be set once; even the same number again is refused.
      if (env->payloadSize != ENV_SIZE_UNKNOWN) {
        return refusePresent(env, attribute, QUIL_ERROR_INITED);
      }
      return QUIL_OK;
    case QUIL_ATTR_ENV_CONTENTTYPE:
      if (pgp && env->usage == ACTION_SIGN && value != 1) return QUIL_ARGERROR_VALUE;
      // Unlike the size, the content type may be set again to the value it already has: with 1
      // stored, 1 passes and 2 is refused.
      if (env->contentType != 0 && env->contentType != value) {
        return refusePresent(env, attribute, QUIL_ERROR_INITED);
      }
      return QUIL_OK;
    case QUIL_ATTR_ENV_INTEGRITY:
      // Integrity has to be chosen before anything gives the envelope a usage.
      if (env->usage != ACTION_NONE) return refusePresent(env, attribute, QUIL_ERROR_INITED);
      return QUIL_OK;
    case QUIL_ATTR_ENV_SIGNATURE: {
      if (!usageFits(env, ACTION_SIGN)) return refusePresent(env, attribute, QUIL_ERROR_INITED);
      if (pgp && env->contentType > 1) return QUIL_ARGERROR_VALUE;
      // Opening an envelope needs a key that can check signatures, creating one a key that can
      // make them.
      const int32_t check = isDeenvelope(env) ? MSG_CHECK_PKC_SIGCHECK : MSG_CHECK_PKC_SIGN;
      *usage = ACTION_SIGN;
      return checkObject(env, value, check);
    }
    case QUIL_ATTR_ENV_SIGNATURE_EXTRADATA:
      if (!usageFits(env, ACTION_SIGN)) return refusePresent(env, attribute, QUIL_ERROR_INITED);
      return QUIL_OK;
    case QUIL_ATTR_ENV_HASH: {
      if (!usageFits(env, ACTION_SIGN)) return refusePresent(env, attribute, QUIL_ERROR_INITED);
      if (!isDeenvelope(env)) {
        // CMS signs a finished hash; OpenPGP hashes its trailer in afterwards.
        MessageData msgData;
        // No buffer is given, as only the status matters: it tells whether the context has a hash
        // value yet.
        setMessageData(&msgData, nullptr, 0);
        const bool finished = !statusError(krnlSendMessage(
            value, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData, QUIL_ATTR_CTX_HASHVALUE));
        // Equal values are the two wrong cases: an unfinished hash for CMS (false, false) and a
        // finished one for OpenPGP (true, true).
        if (finished == pgp) return QUIL_ARGERROR_NUM1;
      }
      *usage = ACTION_SIGN;
      return QUIL_OK;
    }
    case QUIL_ATTR_ENV_KEYSET_SIGCHECK:
    case QUIL_ATTR_ENV_KEYSET_ENCRYPT:
    case QUIL_ATTR_ENV_KEYSET_DECRYPT: {
      const int32_t present = attribute == QUIL_ATTR_ENV_KEYSET_SIGCHECK ? env->iSigCheckKeyset
                              : attribute == QUIL_ATTR_ENV_KEYSET_ENCRYPT
                                  ? env->iEncryptionKeyset
                                  : env->iDecryptionKeyset;
      // Handles below 2 count as no keyset, so each of the three keysets can be set once.
      if (present >= 2) return refusePresent(env, attribute, QUIL_ERROR_INITED);
      const int32_t check = attribute == QUIL_ATTR_ENV_KEYSET_SIGCHECK
                                ? MSG_CHECK_PKC_SIGCHECK_ANYSTATE
                            : attribute == QUIL_ATTR_ENV_KEYSET_ENCRYPT
                                ? MSG_CHECK_PKC_ENCRYPT_ANYSTATE
                                : MSG_CHECK_PKC_DECRYPT_ANYSTATE;
      if (statusError(krnlSendMessage(value, internalMessage(MSG_CHECK), nullptr, check))) {
        return QUIL_ARGERROR_NUM1;
      }
      return QUIL_OK;
    }
    // The table row has already covered these; they are listed only to keep them from the default
    // case.
    case QUIL_ATTR_ENV_COMPRESSION:
    case QUIL_ATTR_ENV_DETACHEDSIGNATURE:
    case QUIL_ATTR_ENV_KEY:
    case QUIL_ATTR_ENV_PUBLICKEY:
    case QUIL_ATTR_ENV_PRIVATEKEY:
    case QUIL_ATTR_ENV_SESSIONKEY:
    case QUIL_ATTR_ENV_TIMESTAMP:
    case QUIL_IATTR_INCLUDESIGNCERT:
    case QUIL_IATTR_ATTRONLY:
      return QUIL_OK;
    // A new attribute needs a case here even when its table row says everything, or it ends as an
    // internal error.
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

bool needsCmsCertificate(const EnvelopeInfo* env, int32_t attribute) noexcept {
  // The certificate rule binds only the side that creates the message, so a plain key may still be
  // used for opening one.
  if (isDeenvelope(env)) return false;
  if (env->format != QUIL_FORMAT_CMS && env->format != QUIL_FORMAT_SMIME) return false;
  return attribute == QUIL_ATTR_ENV_SIGNATURE || attribute == QUIL_ATTR_ENV_PUBLICKEY ||
         attribute == QUIL_ATTR_ENV_PRIVATEKEY || attribute == QUIL_ATTR_ENV_OBJECT_5015;
}

}  // namespace

// The object's algorithm (and a conventional key's mode) must be one the format can describe.
int32_t checkContextAlgo(const EnvelopeInfo* env, int32_t object, bool withMode) noexcept {
  const CheckAlgoFunction checkAlgo = env->checkAlgoFunction.get();
  if (checkAlgo == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t algorithm = 0, mode = 0;
  if (statusError(readObjectAttr(object, QUIL_ATTR_CTX_ALGO, &algorithm))) {
    return QUIL_ARGERROR_NUM1;
  }
  // Algorithms up to 99 are conventional ciphers and have a mode. For the rest mode stays 0, the
  // value pgpCheckAlgo demands of them.
  if (withMode && algorithm <= 99 && statusError(readObjectAttr(object, QUIL_ATTR_CTX_MODE, &mode))) {
    return QUIL_ARGERROR_NUM1;
  }
  return checkAlgo(algorithm, mode) == TRUE_WORD ? QUIL_OK : QUIL_ERROR_NOTAVAIL;
}

int32_t checkEnvelopeAttribute(EnvelopeInfo* env, int32_t value, int32_t attribute,
                               int32_t* impliedUsage) noexcept {
  *impliedUsage = ACTION_NONE;
  const AttrCheckInfo* row = findCheckInfo(attribute);
  if (row != nullptr) {
    if (!formatAllowed(row->formats, env->format)) return QUIL_ARGERROR_VALUE;
    // The usage is tested before the object, so a clash with the envelope's present usage is what
    // gets reported.
    if (row->usage != ACTION_NONE && !usageFits(env, row->usage)) {
      return refusePresent(env, attribute, QUIL_ERROR_INITED);
    }
    const int32_t status = checkObject(env, value, row->check);
    if (statusError(status)) return status;
    *impliedUsage = row->usage;
  }
  // The MAC algorithm option has a table row but no special case, and would otherwise end in the
  // switch's internal error.
  if (attribute != QUIL_ATTR_OPT_MAC_ALGO) {
    const int32_t status = checkSpecialAttribute(env, value, attribute, impliedUsage);
    if (statusError(status)) return status;
  }
  if (needsCmsCertificate(env, attribute)) {
    const int32_t status = checkCmsCertificate(env, value);
    if (statusError(status)) return status;
  }
  // A row with flags 0 passes whatever the envelope carries. By this point impliedUsage may
  // already be filled, so it counts only when the result is QUIL_OK.
  if (row != nullptr && (envFlags(env) & row->flags) != row->flags) return QUIL_ARGERROR_NUM1;
  return QUIL_OK;
}

}  // namespace qv

// Reading context attributes (numeric and string).
#include <cstring>

#include "contexts/ctx_internal.h"
#include "core/user/user.h"

namespace qv {

namespace {

// Answers reads of context attributes: numbers through getContextAttribute and byte strings
// through getContextAttributeS. Both check the context, select the attribute, refuse context types
// that do not carry it, and take the value from the context record or, for properties of the
// algorithm, from its capability. A missing value is reported in one of two ways: absentOnRead
// also records the attribute in the context's error fields, while other cases return a bare
// status. Encoded public keys are handed on to getEncodedKeyAttribute.
[[nodiscard]] int32_t absentOnRead(ContextInfo* context, int32_t locus) noexcept {
  return setContextError(context, locus, QUIL_ERRTYPE_ATTR_ABSENT, QUIL_ERROR_NOTINITED);
}

[[nodiscard]] bool isConvOrMac(const ContextInfo* context) noexcept {
  return context->ctxType == CTXTYPE_CONV || context->ctxType == CTXTYPE_MAC;
}


// Reads the conventional-cipher part of the record, so callers must have established CTXTYPE_CONV
// first.
[[nodiscard]] bool hasNoIV(const ContextInfo* context) noexcept {
  return convInfo(context)->mode == QUIL_MODE_ECB ||
         contextCapability(context)->algo == QUIL_ALGO_RC4;
}

[[nodiscard]] int32_t keySizeOf(const ContextInfo* context) noexcept {
  switch (context->ctxType) {
    case CTXTYPE_CONV:
      return convInfo(context)->userKeyLength;
    case CTXTYPE_MAC:
      return macInfo(context)->userKeyLength;
    case CTXTYPE_GENERIC:
      return genericInfo(context)->secretLength;
    case CTXTYPE_PKC:
      // Public-key sizes are held in bits and reported in bytes, rounded up: 2048 gives 256, and
      // 521 gives 528 / 8 = 66.
      return (pkcInfo(context)->keySize + 7) / 8;
    default:
      return 0;
  }
}

[[nodiscard]] int32_t copyString(MessageData* msgData, const void* data, int32_t length) noexcept {
  return attributeCopy(msgData, data, length);
}

}  // namespace

int32_t getContextAttribute(ContextInfo* context, int32_t* value, int32_t attribute) noexcept {
  // Once past this test the result is zeroed, so a refused read leaves 0 in value and callers must
  // go by the status.
  if (!sanityCheckContext(context) || value == nullptr) return QUIL_ERROR_INTERNAL;
  *value = 0;
  const CapabilityInfo* cap = contextCapability(context);
  switch (attribute) {
    case QUIL_ATTR_GEN_ERRORTYPE:
      *value = context->errorType;
      return QUIL_OK;
    case QUIL_ATTR_GEN_ERRORLOCUS:
      *value = context->errorLocus;
      return QUIL_OK;
    case QUIL_ATTR_OPT_KEYING_ALGO:
    case QUIL_ATTR_CTX_KEYING_ALGO:
    case QUIL_ATTR_OPT_KEYING_ITERATIONS:
    case QUIL_ATTR_CTX_KEYING_ITERATIONS: {
      if (!isConvOrMac(context)) return QUIL_ERROR_INTERNAL;
      // The OPT and CTX names reach the same stored fields, so a value set under one name can be
      // read under the other.
      const KeyingFields keying = keyingOf(context);
      const bool isAlgo =
          attribute == QUIL_ATTR_OPT_KEYING_ALGO || attribute == QUIL_ATTR_CTX_KEYING_ALGO;
      const int32_t stored = isAlgo ? *keying.algo : *keying.iterations;
      // Zero marks an unset field. The error names the CTX attribute even when the OPT name was
      // asked for.
      if (stored == 0) {
        return absentOnRead(context,
                            isAlgo ? QUIL_ATTR_CTX_KEYING_ALGO : QUIL_ATTR_CTX_KEYING_ITERATIONS);
      }
      *value = stored;
      return QUIL_OK;
    }
    case QUIL_ATTR_OPT_SIDECHANNELPROTECTION:
      *value = hasContextFlag(context, CTXFLAG_SIDECHANNEL) ? 1 : 0;
      return QUIL_OK;
    case QUIL_ATTR_CTX_ALGO:
      *value = cap->algo;
      return QUIL_OK;
    case QUIL_ATTR_CTX_MODE:
      if (context->ctxType != CTXTYPE_CONV) return QUIL_ERROR_INTERNAL;
      *value = convInfo(context)->mode;
      return QUIL_OK;
    case QUIL_ATTR_CTX_KEYSIZE: {
      if (context->ctxType == CTXTYPE_HASH) return QUIL_ERROR_INTERNAL;
      // While no key or key length is set this is 0, and the capability's keySize is reported
      // instead.
      const int32_t size = keySizeOf(context);
      *value = size > 0 ? size : cap->keySize;
      return QUIL_OK;
    }
    // CFB mode works on single bytes here, so it reports 1 whatever the cipher's own block size
    // is.
    case QUIL_ATTR_CTX_BLOCKSIZE:
      *value = (context->ctxType == CTXTYPE_CONV && convInfo(context)->mode == QUIL_MODE_CFB)
                   ? 1
                   : cap->blockSize;
      return QUIL_OK;
    case QUIL_ATTR_CTX_IVSIZE:
      if (context->ctxType != CTXTYPE_CONV) return QUIL_ERROR_INTERNAL;
      if (hasNoIV(context)) return QUIL_ERROR_NOTAVAIL;
      *value = cap->blockSize;
      return QUIL_OK;
    // This flag comes back as TRUE_WORD or FALSE_WORD, not as the 1 or 0 used for side-channel
    // protection, so callers compare it with those words.
    case QUIL_ATTR_CTX_PERSISTENT:
      *value = hasContextFlag(context, CTXFLAG_PERSISTENT) ? TRUE_WORD : FALSE_WORD;
      return QUIL_OK;
    case QUIL_IATTR_KEY_FLAGS:
      // The result is a bit set: 2 for a device object in the valid range, 1 for a key built from
      // components, so a key with both gives 3.
      if (context->ctxType != CTXTYPE_PKC) return QUIL_ERROR_INTERNAL;
      *value = (context->deviceObject >= 2 && context->deviceObject < MAX_NO_OBJECTS ? 2 : 0) |
               (hasContextFlag(context, CTXFLAG_FROM_COMPONENTS) ? 1 : 0);
      return QUIL_OK;
    case QUIL_IATTR_DEVICEOBJECT:
      // Values below 2 or from MAX_NO_OBJECTS upwards count as no device object, the same range
      // the key flags use.
      if (context->deviceObject < 2 || context->deviceObject >= MAX_NO_OBJECTS) {
        return QUIL_ERROR_NOTFOUND;
      }
      *value = context->deviceObject;
      return QUIL_OK;
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

int32_t getContextAttributeS(ContextInfo* context, MessageData* msgData,
                             int32_t attribute) noexcept {
  if (!sanityCheckContext(context) || msgData == nullptr) return QUIL_ERROR_INTERNAL;
  const CapabilityInfo* cap = contextCapability(context);
  switch (attribute) {
    case QUIL_ATTR_CTX_ALGONAME:
      return copyString(msgData, cap->algoName, cap->algoNameLen);
    case QUIL_ATTR_CTX_MODENAME: {
      // The mode value is the index, so the order must follow the QUIL_MODE constants. The range
      // check below keeps the index inside the table.
      static constexpr const char* kModeNames[] = {"", "ECB", "CBC", "CFB", "GCM"};
      if (context->ctxType != CTXTYPE_CONV) return QUIL_ERROR_INTERNAL;
      const int32_t mode = convInfo(context)->mode;
      if (mode < QUIL_MODE_ECB || mode > QUIL_MODE_GCM) return QUIL_ERROR_INTERNAL;
      // Every name that passes the range check has three characters, and the terminating null is
      // not part of the copied length.
      return copyString(msgData, kModeNames[mode], 3);
    }
    case QUIL_ATTR_CTX_KEYING_SALT: {
      if (!isConvOrMac(context)) return QUIL_ERROR_INTERNAL;
      const KeyingFields keying = keyingOf(context);
      // A salt length of 0 means no salt; setContextAttributeS refuses empty input, so a stored
      // salt has at least one byte.
      if (*keying.saltLength == 0) return absentOnRead(context, QUIL_ATTR_CTX_KEYING_SALT);
      return copyString(msgData, keying.salt, *keying.saltLength);
    }
    case QUIL_ATTR_CTX_IV: {
      if (context->ctxType != CTXTYPE_CONV) return QUIL_ERROR_INTERNAL;
      if (hasNoIV(context)) return QUIL_ERROR_NOTAVAIL;
      // An IV in a mode that uses one can still be absent, which differs from QUIL_ERROR_NOTAVAIL
      // for a mode that has none.
      if (!hasContextFlag(context, CTXFLAG_IV_SET)) {
        return absentOnRead(context, QUIL_ATTR_CTX_IV);
      }
      const ConvInfo* conv = convInfo(context);
      return copyString(msgData, conv->iv, conv->ivLength);
    }
    case QUIL_ATTR_CTX_HASHVALUE: {
      if (context->ctxType != CTXTYPE_HASH && context->ctxType != CTXTYPE_MAC) {
        return QUIL_ERROR_INTERNAL;
      }
      // The two flags separate three states: nothing hashed yet, data hashed but not closed, and
      // finished. Only the zero-length call in hashAction leads to the last one, so an
      // intermediate value is not returned.
      if (!hasContextFlag(context, CTXFLAG_HASH_STARTED)) return QUIL_ERROR_NOTINITED;
      if (!hasContextFlag(context, CTXFLAG_HASH_DONE)) return QUIL_ERROR_INCOMPLETE;
      const uint8_t* value = context->ctxType == CTXTYPE_HASH ? hashInfo(context)->hashValue
                                                              : macInfo(context)->macValue;
      // For hashes and MACs the capability's blockSize serves as the length of the result.
      return copyString(msgData, value, cap->blockSize);
    }
    case QUIL_ATTR_CTX_LABEL:
      if (context->labelSize <= 0) return absentOnRead(context, QUIL_ATTR_CTX_LABEL);
      return copyString(msgData, context->label, context->labelSize);
    case QUIL_IATTR_DEVICESTORAGEID:
      return QUIL_ERROR_NOTFOUND;
    case QUIL_IATTR_KDFPARAMS:
    case QUIL_IATTR_ENCPARAMS:
    case QUIL_IATTR_MACPARAMS: {
      if (context->ctxType != CTXTYPE_GENERIC) return QUIL_ERROR_INTERNAL;
      const GenericInfo* generic = genericInfo(context);
      // The same attribute test selects both the block and its length, so the two selections must
      // stay in step when a block is added.
      const uint8_t* block = attribute == QUIL_IATTR_KDFPARAMS   ? generic->kdfParams
                             : attribute == QUIL_IATTR_ENCPARAMS ? generic->encParams
                                                                 : generic->macParams;
      const int32_t length = attribute == QUIL_IATTR_KDFPARAMS   ? generic->kdfParamsLength
                             : attribute == QUIL_IATTR_ENCPARAMS ? generic->encParamsLength
                                                                 : generic->macParamsLength;
      if (length == 0) return QUIL_ERROR_NOTFOUND;
      return copyString(msgData, block, length);
    }
    case QUIL_IATTR_ICV:
      if (context->ctxType != CTXTYPE_CONV) return QUIL_ERROR_INTERNAL;
      return QUIL_ERROR_NOTAVAIL;  // no GCM capability
    case QUIL_IATTR_KEYID:
    case QUIL_IATTR_KEYID_PGP2:
    case QUIL_IATTR_KEYID_OPENPGP:
    case QUIL_IATTR_PGP_CREATIONTIME: {
      if (context->ctxType != CTXTYPE_PKC) return QUIL_ERROR_INTERNAL;
      const PkcInfo* pkc = pkcInfo(context);
      if (attribute == QUIL_IATTR_KEYID) {
        static constexpr uint8_t kZero[8] = {};
        // An ID whose first 8 bytes are zero is treated as not set, and the read is refused.
        if (std::memcmp(pkc->keyID, kZero, sizeof(kZero)) == 0) return QUIL_ERROR_INTERNAL;
        return copyString(msgData, pkc->keyID, KEYID_SIZE);
      }
      if (attribute == QUIL_IATTR_PGP_CREATIONTIME) {
        // The time is copied as the raw bytes of the stored integer, in the machine's own byte
        // order.
        return copyString(msgData, &pkc->pgpCreationTime, sizeof(pkc->pgpCreationTime));
      }
      const bool isPgp2 = attribute == QUIL_IATTR_KEYID_PGP2;
      const int32_t flag = isPgp2 ? PKCINFO_FLAG_PGPKEYID : PKCINFO_FLAG_OPENPGPKEYID;
      // The PGP IDs have presence flags, so their bytes are returned only after the matching flag
      // has been set.
      if ((pkc->flags.value & flag) == 0) return QUIL_ERROR_NOTFOUND;
      return copyString(msgData, isPgp2 ? pkc->pgp2KeyID : pkc->openPgpKeyID, PGP_KEYID_SIZE);
    }
    case QUIL_IATTR_KEY_SPKI:
    case QUIL_IATTR_KEY_SPKI_DATAONLY:
    case QUIL_IATTR_KEY_PGP:
    case QUIL_IATTR_KEY_SSH:
    case QUIL_IATTR_KEY_SSL:
    case QUIL_IATTR_KEY_SSL_EXT:
      return getEncodedKeyAttribute(context, msgData, attribute);
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace qv

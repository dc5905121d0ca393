// Mechanism requests (key wrap and unwrap, signatures, key derivation): every field of the
// record is checked against the mechanism's rules before a device sees it.
#include <iterator>

#include "core/kernel/acl_check.h"
#include "core/kernel/param_checks.h"
#include "devices/devices.h"

namespace qv {
namespace {

// ---- rule shorthands -------------------------------------------------------------------------

constexpr ParamAcl NONE{PARAM_TYPE_NONE, 0, 0, 0, 0, 0, 0};
// Unlike NONE, which ends the field loop in checkMechanism, this rule leaves its field in the
// loop, so the field is still checked.
constexpr ParamAcl ABSENT{PARAM_TYPE_ABSENT, 0, 0, 0, 0, 0, 0};
// A numeric range that holds one value: a field under this rule has to carry QUIL_UNUSED. Because
// the type is numeric and not an object, the owner comparison in checkMechanism passes over it.
constexpr ParamAcl UNUSED{PARAM_TYPE_NUMERIC, QUIL_UNUSED, QUIL_UNUSED, 0, 0, 0, 0};
// Both bounds belong to the range, so number(203, 203) pins a field to a single value.
constexpr ParamAcl number(int32_t low, int32_t high) noexcept {
  return {PARAM_TYPE_NUMERIC, low, high, 0, 0, 0, 0};
}
// For a buffer the two bounds limit its length in bytes, so required(8, 8) accepts only an 8-byte
// buffer.
constexpr ParamAcl required(int32_t low, int32_t high) noexcept {
  return {PARAM_TYPE_DATA, low, high, 0, 0, 0, 0};
}
// Takes the same length bounds as required() but lets the buffer be left out. The sign table uses
// it for the signature that is produced, while the signature-check table demands that buffer with
// required().
constexpr ParamAcl optional(int32_t low, int32_t high) noexcept {
  return {PARAM_TYPE_DATA_OPTIONAL, low, high, 0, 0, 0, 0};
}
// Objects have no numeric range, so the bounds stay 0 and the subtype mask and flags decide. Rules
// made here are the ones whose fields checkMechanism also compares for a common owner.
constexpr ParamAcl object(int32_t subtypes, int32_t flags) noexcept {
  return {PARAM_TYPE_OBJECT, 0, 0, subtypes, 0, 0, flags};
}
// In these tables HIGH goes with contexts that must already hold a key or a hash, LOW with
// contexts that an unwrap or a key derivation is to fill.
constexpr int32_t HIGH = ACL_FLAG_HIGH_STATE, LOW = ACL_FLAG_LOW_STATE;
constexpr int32_t VIA_CTX = ACL_FLAG_ROUTE_TO_CTX;
// Keys that a wrap takes as input. Its LOW twin below accepts the same three subtypes but serves
// the unwrap side, where the context is the destination.
constexpr ParamAcl SESSION_KEY_HIGH =
    object(SUBTYPE_CTX_CONV | SUBTYPE_CTX_MAC | SUBTYPE_CTX_GENERIC, HIGH);
constexpr ParamAcl SESSION_KEY_LOW =
    object(SUBTYPE_CTX_CONV | SUBTYPE_CTX_MAC | SUBTYPE_CTX_GENERIC, LOW);
// The routing flag appears only in this rule. The private-key destination in privateKeyUnwrap is a
// PKC context too, but in the low state and without the flag.
constexpr ParamAcl PKC_HIGH_VIA_CTX = object(SUBTYPE_CTX_PKC, HIGH | VIA_CTX);
constexpr ParamAcl CONV_HIGH = object(SUBTYPE_CTX_CONV, HIGH);
constexpr ParamAcl HASH_HIGH = object(SUBTYPE_CTX_HASH, HIGH);
// The row that stops both table walks: mechanismTableConsistent accepts the table on reaching it,
// and findMechanism gives up there. It has to stay last, since rows behind it would be neither
// checked nor found.
constexpr MechanismAcl END_MECHANISM{MECHANISM_NONE, {NONE, NONE, NONE, NONE, NONE, NONE}};

// Fields: wrappedData, keyData, keyContext, wrapContext, auxContext, auxInfo.
constexpr MechanismAcl mechanismWrapACL[] = {
    {MECHANISM_ENC_PKCS1,
     {optional(126, 1040), ABSENT, SESSION_KEY_HIGH, PKC_HIGH_VIA_CTX, UNUSED, UNUSED}},
    {MECHANISM_ENC_PKCS1_PGP,
     {optional(126, 1040), ABSENT, CONV_HIGH, PKC_HIGH_VIA_CTX, UNUSED, UNUSED}},
    {MECHANISM_ENC_PKCS1_RAW,
     {optional(126, 512), required(8, 256), UNUSED, PKC_HIGH_VIA_CTX, UNUSED, UNUSED}},
    {MECHANISM_ENC_CMS, {optional(16, 272), ABSENT, SESSION_KEY_HIGH, CONV_HIGH, UNUSED, UNUSED}},
    // An OpenPGP session key under a password-derived KEK.
    {MECHANISM_ENC_PGP_KEK, {optional(17, 272), ABSENT, CONV_HIGH, CONV_HIGH, UNUSED, UNUSED}},
    {MECHANISM_PRIVATEKEYWRAP,
     {optional(18, 4352), ABSENT, PKC_HIGH_VIA_CTX, CONV_HIGH, UNUSED, UNUSED}},
    {MECHANISM_SELFTEST_ENC, {ABSENT, ABSENT, UNUSED, UNUSED, UNUSED, UNUSED}},
    END_MECHANISM,
};

// Builds the row shared by the four private-key formats, so that they differ only in the mechanism
// number. The wrapped data is input here and therefore required, whereas the wrap table leaves it
// optional. The key context is a PKC context still in the low state.
constexpr MechanismAcl privateKeyUnwrap(int32_t mechanism) noexcept {
  return {mechanism,
          {required(18, 4352), ABSENT, object(SUBTYPE_CTX_PKC, LOW), CONV_HIGH, UNUSED, UNUSED}};
}
// Where a mechanism makes its own context, keyContext has to be QUIL_UNUSED instead of an object.
// The raw PKCS #1 row also takes no key context, but there the key bytes go through keyData, which
// every other row requires to be absent.
constexpr MechanismAcl mechanismUnwrapACL[] = {
    {MECHANISM_ENC_PKCS1,
     {optional(126, 1040), ABSENT, SESSION_KEY_LOW, PKC_HIGH_VIA_CTX, UNUSED, UNUSED}},
    // The mechanism creates the context itself.
    {MECHANISM_ENC_PKCS1_PGP,
     {optional(126, 1040), ABSENT, UNUSED, PKC_HIGH_VIA_CTX, UNUSED, UNUSED}},
    {MECHANISM_ENC_PKCS1_RAW,
     {optional(126, 512), required(8, 512), UNUSED, PKC_HIGH_VIA_CTX, UNUSED, UNUSED}},
    {MECHANISM_ENC_CMS, {required(16, 272), ABSENT, SESSION_KEY_LOW, CONV_HIGH, UNUSED, UNUSED}},
    // The mechanism creates the session-key context itself.
    {MECHANISM_ENC_PGP_KEK, {required(17, 33), ABSENT, UNUSED, CONV_HIGH, UNUSED, UNUSED}},
    privateKeyUnwrap(MECHANISM_PRIVATEKEYWRAP),
    privateKeyUnwrap(MECHANISM_PRIVATEKEYWRAP_PGP2),
    privateKeyUnwrap(MECHANISM_PRIVATEKEYWRAP_OPENPGP_OLD),
    privateKeyUnwrap(MECHANISM_PRIVATEKEYWRAP_OPENPGP),
    END_MECHANISM,
};

// Fields: signature, hashContext, hashContext2, signContext.
constexpr MechanismAcl mechanismSignACL[] = {
    {MECHANISM_SIG_PKCS1, {optional(126, 512), HASH_HIGH, UNUSED, PKC_HIGH_VIA_CTX, NONE, NONE}},
    {MECHANISM_SIG_SSL, {optional(126, 512), HASH_HIGH, HASH_HIGH, PKC_HIGH_VIA_CTX, NONE, NONE}},
    {MECHANISM_SELFTEST_SIGN, {ABSENT, UNUSED, UNUSED, UNUSED, NONE, NONE}},
    END_MECHANISM,
};
// The signature is an input here, so it is required, while signing allows it to be left out. There
// is no self-test row, so a self-test mechanism sent with this message fails in findMechanism.
constexpr MechanismAcl mechanismSigCheckACL[] = {
    {MECHANISM_SIG_PKCS1, {required(126, 512), HASH_HIGH, UNUSED, PKC_HIGH_VIA_CTX, NONE, NONE}},
    {MECHANISM_SIG_SSL, {required(126, 512), HASH_HIGH, HASH_HIGH, PKC_HIGH_VIA_CTX, NONE, NONE}},
    END_MECHANISM,
};

// Fields: dataOut, dataIn, hashAlgo, hashParam, salt, iterations.
constexpr ParamAcl DEFAULT_HASH = number(QUIL_USE_DEFAULT, QUIL_USE_DEFAULT);
// No row holds an object rule, so the owner comparison in checkMechanism has nothing to do for
// derivations. Equal bounds pin a field: the SSL row takes a salt of exactly 64 bytes, a hashParam
// of 0 and an iteration count of 1, and refuses everything else.
constexpr MechanismAcl mechanismDeriveACL[] = {
    // The password: 1..1024 bytes, as the context's keying-value attribute takes it.
    {MECHANISM_DERIVE_PBKDF2,
     {required(1, 256), required(1, 1024), number(301, 304), number(0, 64), required(4, 512),
      number(1, 50000)}},
    {MECHANISM_DERIVE_SSL,
     {required(48, 512), required(48, 512), DEFAULT_HASH, number(0, 0), required(64, 64),
      number(1, 1)}},
    {MECHANISM_DERIVE_TLS,
     {required(12, 512), required(6, 512), DEFAULT_HASH, number(0, 0), required(13, 512),
      number(1, 1)}},
    {MECHANISM_DERIVE_TLS12,
     {required(12, 512), required(6, 512), number(205, 206), number(0, 64), required(13, 512),
      number(1, 1)}},
    {MECHANISM_DERIVE_CMP,
     {required(20, 20), required(1, 512), number(203, 203), number(0, 0), required(1, 512),
      number(1, 50000)}},
    {MECHANISM_DERIVE_PGP,
     {required(16, 256), required(2, 1024), number(202, 205), number(0, 64), required(8, 8),
      number(0, 1015808)}},
    {MECHANISM_SELFTEST_DERIVE, {ABSENT, ABSENT, number(0, 0), number(0, 0), ABSENT, number(0, 0)}},
    END_MECHANISM,
};

// Fields: keyContext, masterKeyContext, hashAlgo, hashParam, salt.
constexpr MechanismAcl mechanismKDFACL[] = {
    {MECHANISM_DERIVE_PBKDF2,
     {object(SUBTYPE_CTX_CONV | SUBTYPE_CTX_MAC, LOW), object(SUBTYPE_CTX_GENERIC, HIGH),
      number(301, 304), number(0, 64), required(8, 64), NONE}},
    {MECHANISM_SELFTEST_KDF, {UNUSED, UNUSED, number(0, 0), number(0, 0), ABSENT, NONE}},
    END_MECHANISM,
};

// Each table's size counts its end row.
inline constexpr int32_t WRAP_ROWS = 8, UNWRAP_ROWS = 10, SIGN_ROWS = 4, SIGCHECK_ROWS = 3,
                         DERIVE_ROWS = 8, KDF_ROWS = 3;

// Walks the rows up to the end row and checks each one's mechanism number and rule list. Being
// constexpr, it serves the static_asserts below as well as the run-time check in initMechanismACL.
constexpr bool mechanismTableConsistent(const MechanismAcl* table, int32_t size) noexcept {
  for (int32_t i = 0; i < size; i++) {
    const MechanismAcl& row = table[i];
    // Success depends on meeting the end row within size rows. The rules of the end row itself are
    // not examined.
    if (row.mechanism == MECHANISM_NONE) return true;
    // MECHANISM_SELFTEST_KDF serves as the highest valid number, so a mechanism numbered above it
    // would make its table fail here.
    if (row.mechanism < 1 || row.mechanism > MECHANISM_SELFTEST_KDF ||
        !paramListConsistent(row.rules, MECHANISM_FIELDS)) {
      return false;
    }
  }
  // Reached when no end row turned up within size rows, which includes a size of 0.
  return false;
}
// The size test catches a row added without raising the constant: a ninth wrap row would give 9 <=
// 8 and stop the build. The second test proves that the end row is there and that the rows before
// it are well formed. The other five tables are checked in the same way.
static_assert(std::size(mechanismWrapACL) <= WRAP_ROWS &&
              mechanismTableConsistent(mechanismWrapACL, WRAP_ROWS));
static_assert(std::size(mechanismUnwrapACL) <= UNWRAP_ROWS &&
              mechanismTableConsistent(mechanismUnwrapACL, UNWRAP_ROWS));
static_assert(std::size(mechanismSignACL) <= SIGN_ROWS &&
              mechanismTableConsistent(mechanismSignACL, SIGN_ROWS));
static_assert(std::size(mechanismSigCheckACL) <= SIGCHECK_ROWS &&
              mechanismTableConsistent(mechanismSigCheckACL, SIGCHECK_ROWS));
static_assert(std::size(mechanismDeriveACL) <= DERIVE_ROWS &&
              mechanismTableConsistent(mechanismDeriveACL, DERIVE_ROWS));
static_assert(std::size(mechanismKDFACL) <= KDF_ROWS &&
              mechanismTableConsistent(mechanismKDFACL, KDF_ROWS));

// Returns the first row with this number, or nullptr when the table does not offer the mechanism.
// MECHANISM_PRIVATEKEYWRAP_PGP2, for example, is found in the unwrap table but not in the wrap
// table.
[[nodiscard]] const MechanismAcl* findMechanism(const MechanismAcl* table, int32_t size,
                                                int32_t mechanism) noexcept {
  // The end row is tested before the comparison below, so asking for MECHANISM_NONE gives nullptr
  // and not the end row.
  for (int32_t i = 0; i < size && table[i].mechanism != MECHANISM_NONE; i++) {
    if (table[i].mechanism == mechanism) return &table[i];
  }
  return nullptr;
}

// Relies on the self-test mechanisms having consecutive numbers from ENC to KDF. An ordinary
// mechanism numbered between them would be refused to external callers.
[[nodiscard]] bool isSelfTestMechanism(int32_t mechanism) noexcept {
  return mechanism >= MECHANISM_SELFTEST_ENC && mechanism <= MECHANISM_SELFTEST_KDF;
}

// A record as fields, each with the status its failure gives.
struct FieldSet {
  // Index i here is judged by rules[i] of the mechanism's row, so the caller must fill the fields
  // in the order given above the table.
  RecordField fields[MECHANISM_FIELDS];
  // Runs parallel to fields: the entry at i is returned when field i breaks its rule, except for
  // self-test mechanisms, which always give QUIL_ERROR_INTERNAL.
  int32_t failureStatus[MECHANISM_FIELDS];
};

// The shared steps: the target, the row, every field, then owners that agree.
[[nodiscard]] int32_t checkMechanism(int32_t objectHandle, int32_t message, int32_t messageValue,
                                     const MechanismAcl* table, int32_t size,
                                     const FieldSet& record) noexcept {
  // The handle is checked first because the field rules and the owner comparison below both work
  // relative to this object.
  if (!isValidObject(objectHandle)) return QUIL_ERROR_INTERNAL;
  const MechanismAcl* row = findMechanism(table, size, messageValue);
  // Each message has its own table, so a number that is a valid mechanism elsewhere still fails
  // here if this operation does not list it.
  if (row == nullptr) return QUIL_ERROR_INTERNAL;
  // The flag is part of the message word, which is why the callers pass message on unmasked after
  // comparing only its masked number.
  const bool isInternal = (message & MSG_FLAG_INTERNAL) != 0;
  // Self-test rows are in the same tables as the ordinary ones, so this line is what keeps them
  // from external callers.
  if (isSelfTestMechanism(messageValue) && !isInternal) return QUIL_ERROR_INTERNAL;
  for (int32_t i = 0; i < MECHANISM_FIELDS; i++) {
    const ParamAcl& rule = row->rules[i];
    // The remaining slots are not used by this record type. The sign rows stop after four fields,
    // so the value(0) fillers in slots 4 and 5 are not compared with a rule.
    if (rule.valueType == PARAM_TYPE_NONE) break;
    if (!fieldMatchesRule(objectHandle, rule, record.fields[i], isInternal)) {
      // A self-test names nothing at all; anything else there is a malformed request.
      return isSelfTestMechanism(messageValue) ? QUIL_ERROR_INTERNAL : record.failureStatus[i];
    }
  }
  // The named objects must share an owner with the device and with one another.
  for (int32_t i = 0; i < MECHANISM_FIELDS; i++) {
    // Runs after the field loop has passed, so each handle used below has already matched its
    // object rule. Slots marked UNUSED are numeric and are skipped, which keeps QUIL_UNUSED from
    // being taken for a handle.
    if (row->rules[i].valueType != PARAM_TYPE_OBJECT) continue;
    const int32_t handle = record.fields[i].value;
    if (!isSameOwningObject(objectHandle, handle)) return QUIL_ERROR_INTERNAL;
    // Starting at i + 1 compares each pair once. For a CMS wrap the objects are in slots 2 and 3:
    // slot 2 is compared with the device and with slot 3, then slot 3 with the device.
    for (int32_t j = i + 1; j < MECHANISM_FIELDS; j++) {
      if (row->rules[j].valueType == PARAM_TYPE_OBJECT &&
          !isSameOwningObject(handle, record.fields[j].value)) {
        return QUIL_ERROR_INTERNAL;
      }
    }
  }
  return QUIL_OK;
}

// Fills the pointer and length and leaves the numeric part 0. The counterpart value() does the
// reverse, and is used for handles as well as plain numbers.
[[nodiscard]] RecordField buffer(const void* data, int32_t length) noexcept {
  return {0, data, length};
}
[[nodiscard]] RecordField value(int32_t v) noexcept { return {v, nullptr, 0}; }
// The status for fields whose failure is not reported as a numbered argument error.
constexpr int32_t BAD = QUIL_ERROR_INTERNAL;

// Gives a typed view of the message data, or nullptr when the memory cannot be read for the full
// size of the record. Callers must test the result before reading a field. The check covers the
// record itself and not the buffers it points to.
template <typename Record>
[[nodiscard]] const Record* recordOf(const void* messageDataPtr) noexcept {
  return isReadPtrSize(messageDataPtr, sizeof(Record)) ? static_cast<const Record*>(messageDataPtr)
                                                       : nullptr;
}

}  // namespace

// Repeats at startup the checks the static_asserts made at build time, this time on the tables as
// they are in memory. One bad table fails the whole initialisation.
int32_t initMechanismACL() noexcept {
  const bool consistent = mechanismTableConsistent(mechanismWrapACL, WRAP_ROWS) &&
                          mechanismTableConsistent(mechanismUnwrapACL, UNWRAP_ROWS) &&
                          mechanismTableConsistent(mechanismSignACL, SIGN_ROWS) &&
                          mechanismTableConsistent(mechanismSigCheckACL, SIGCHECK_ROWS) &&
                          mechanismTableConsistent(mechanismDeriveACL, DERIVE_ROWS) &&
                          mechanismTableConsistent(mechanismKDFACL, KDF_ROWS);
  return consistent ? QUIL_OK : QUIL_ERROR_INTERNAL;
}
// The tables are constants, so there is nothing to release.
void endMechanismACL() noexcept {}

// Opens the file-local checker to other code. The table needs an end row within size rows,
// otherwise the result is false.
bool mechanismTableCheck(const MechanismAcl* table, int32_t size) noexcept {
  return mechanismTableConsistent(table, size);
}

// Maps a device message to its rule table, with export meaning wrap and import meaning unwrap. The
// switch compares the bare message number, so flag bits have to be masked off first. The size
// counts the end row, and is set to 0 when the result is nullptr.
const MechanismAcl* getMechanismACL(int32_t message, int32_t* size) noexcept {
  switch (message) {
    case MSG_DEV_EXPORT:
      *size = WRAP_ROWS;
      return mechanismWrapACL;
    case MSG_DEV_IMPORT:
      *size = UNWRAP_ROWS;
      return mechanismUnwrapACL;
    case MSG_DEV_SIGN:
      *size = SIGN_ROWS;
      return mechanismSignACL;
    case MSG_DEV_SIG_CHECK:
      *size = SIGCHECK_ROWS;
      return mechanismSigCheckACL;
    case MSG_DEV_DERIVE:
      *size = DERIVE_ROWS;
      return mechanismDeriveACL;
    case MSG_DEV_KDF:
      *size = KDF_ROWS;
      return mechanismKDFACL;
    default:
      *size = 0;
      return nullptr;
  }
}

// Serves both export and import, which share one record layout but have different tables.
int32_t preDispatchCheckMechanismWrapAccess(int32_t objectHandle, int32_t message,
                                            void* messageDataPtr, int32_t messageValue,
                                            const void* auxInfo) noexcept {
  (void)auxInfo;
  const auto* info = recordOf<MechanismWrapInfo>(messageDataPtr);
  // Only the masked number selects the table. The full message goes on to checkMechanism, which
  // needs the internal flag.
  const int32_t messageNo = message & MSG_MASK;
  if (info == nullptr || (messageNo != MSG_DEV_EXPORT && messageNo != MSG_DEV_IMPORT)) {
    return QUIL_ERROR_INTERNAL;
  }
  // The order follows the wrap and unwrap tables. A bad key context is reported as the first
  // numeric argument and a bad wrapping context as the second, while the other fields give an
  // internal error.
  const FieldSet record{{buffer(info->wrappedData, info->wrappedDataLength),
                         buffer(info->keyData, info->keyDataLength), value(info->keyContext),
                         value(info->wrapContext), value(info->auxContext), value(info->auxInfo)},
                        {BAD, BAD, QUIL_ARGERROR_NUM1, QUIL_ARGERROR_NUM2, BAD, BAD}};
  return (messageNo == MSG_DEV_EXPORT) ? checkMechanism(objectHandle, message, messageValue,
                                                        mechanismWrapACL, WRAP_ROWS, record)
                                       : checkMechanism(objectHandle, message, messageValue,
                                                        mechanismUnwrapACL, UNWRAP_ROWS, record);
}

// Serves signing and signature checking. The two differ in the table chosen at the end, and so in
// whether the signature may be left out.
int32_t preDispatchCheckMechanismSignAccess(int32_t objectHandle, int32_t message,
                                            void* messageDataPtr, int32_t messageValue,
                                            const void* auxInfo) noexcept {
  (void)auxInfo;
  const auto* info = recordOf<MechanismSignInfo>(messageDataPtr);
  const int32_t messageNo = message & MSG_MASK;
  if (info == nullptr || (messageNo != MSG_DEV_SIGN && messageNo != MSG_DEV_SIG_CHECK)) {
    return QUIL_ERROR_INTERNAL;
  }
  // Both hash contexts report the same argument number, so a caller cannot tell from the status
  // which of the two was refused. The last two values only fill the array.
  const FieldSet record{
      {buffer(info->signature, info->signatureLength), value(info->hashContext),
       value(info->hashContext2), value(info->signContext), value(0), value(0)},
      {BAD, QUIL_ARGERROR_NUM1, QUIL_ARGERROR_NUM1, QUIL_ARGERROR_NUM2, BAD, BAD}};
  return (messageNo == MSG_DEV_SIGN) ? checkMechanism(objectHandle, message, messageValue,
                                                      mechanismSignACL, SIGN_ROWS, record)
                                     : checkMechanism(objectHandle, message, messageValue,
                                                      mechanismSigCheckACL, SIGCHECK_ROWS, record);
}

int32_t preDispatchCheckMechanismDeriveAccess(int32_t objectHandle, int32_t message,
                                              void* messageDataPtr, int32_t messageValue,
                                              const void* auxInfo) noexcept {
  (void)auxInfo;
  const auto* info = recordOf<MechanismDeriveInfo>(messageDataPtr);
  if (info == nullptr || (message & MSG_MASK) != MSG_DEV_DERIVE) return QUIL_ERROR_INTERNAL;
  // Derivation takes no objects, only buffers and numbers, and every failure is an internal error.
  const FieldSet record{
      {buffer(info->dataOut, info->dataOutLength), buffer(info->dataIn, info->dataInLength),
       value(info->hashAlgo), value(info->hashParam), buffer(info->salt, info->saltLength),
       value(info->iterations)},
      {BAD, BAD, BAD, BAD, BAD, BAD}};
  return checkMechanism(objectHandle, message, messageValue, mechanismDeriveACL, DERIVE_ROWS,
                        record);
}

int32_t preDispatchCheckMechanismKDFAccess(int32_t objectHandle, int32_t message,
                                           void* messageDataPtr, int32_t messageValue,
                                           const void* auxInfo) noexcept {
  (void)auxInfo;
  const auto* info = recordOf<MechanismKdfInfo>(messageDataPtr);
  if (info == nullptr || (message & MSG_MASK) != MSG_DEV_KDF) return QUIL_ERROR_INTERNAL;
  // The two contexts come first in this record, so the owner comparison works on slots 0 and 1.
  // Even a bad context gives an internal error here, unlike in the wrap and sign checks.
  const FieldSet record{
      {value(info->keyContext), value(info->masterKeyContext), value(info->hashAlgo),
       value(info->hashParam), buffer(info->salt, info->saltLength), value(0)},
      {BAD, BAD, BAD, BAD, BAD, BAD}};
  return checkMechanism(objectHandle, message, messageValue, mechanismKDFACL, KDF_ROWS, record);
}

}  // namespace qv

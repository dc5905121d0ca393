// The system device's three tables: the capability getters in list order, the constructors of
// every object type, and the mechanisms it carries out for every device. A row whose function is
// not built yet stays empty; the device answers it with QUIL_ERROR_NOTAVAIL.
#include <iterator>

#include "certificates/certificates.h"
#include "core/user/user.h"
#include "devices/system_device.h"
#include "envelopes/envelopes.h"
#include "keysets/keysets.h"
#include "mechanisms/mechanism.h"
#include "sessions/sessions.h"

namespace qv {
namespace {

// The capability list, in the order queries walk it. Each algorithm subsystem adds its getter
// at its place in this order.
constexpr CapabilityGetterInfo kCapabilityTable[] = {
    {QUIL_ALGO_3DES, get3DESCapability},
    {QUIL_ALGO_AES, getAESCapability},
    {QUIL_ALGO_CAST, getCASTCapability},
    {QUIL_ALGO_IDEA, getIDEACapability},
    {QUIL_ALGO_MD5, getMD5Capability},
    {QUIL_ALGO_SHA1, getSHA1Capability},
    {QUIL_ALGO_SHA2, getSHA2Capability},
    {QUIL_ALGO_HMAC_SHA1, getHmacSHA1Capability},
    {QUIL_ALGO_HMAC_SHA2, getHmacSHA2Capability},
    {QUIL_ALGO_DH, getDHCapability},
    {QUIL_ALGO_DSA, getDSACapability},
    {QUIL_ALGO_ELGAMAL, getElgamalCapability},
    {QUIL_ALGO_RSA, getRSACapability},
    {QUIL_ALGO_GENERIC_SECRET, getGenericSecretCapability},
    {0, nullptr},
};
// The full list order; the table must be a subsequence of it.
constexpr int32_t kCapabilityOrder[] = {
    QUIL_ALGO_3DES,      QUIL_ALGO_AES,       QUIL_ALGO_CAST,   QUIL_ALGO_IDEA,
    QUIL_ALGO_MD5,       QUIL_ALGO_SHA1,      QUIL_ALGO_SHA2,   QUIL_ALGO_HMAC_SHA1,
    QUIL_ALGO_HMAC_SHA2, QUIL_ALGO_DH,        QUIL_ALGO_DSA,    QUIL_ALGO_ELGAMAL,
    QUIL_ALGO_RSA,       QUIL_ALGO_GENERIC_SECRET};
// Ties the order array to the limit buildCapabilityList enforces at run time, so a new algorithm
// needs both changed together.
static_assert(std::size(kCapabilityOrder) == MAX_CAPABILITIES);

// Walks both arrays once, with `next` moving only forward through the full order. If the AES row
// were left out, CAST would skip index 1, match at index 2 and leave next at 3, which passes. If
// AES stood before 3DES, next would be 2 when 3DES is sought, and the search would run off the end
// and fail.
consteval bool capabilityTableInOrder() {
  size_t next = 0;
  for (size_t i = 0; i + 1 < std::size(kCapabilityTable); i++) {
    while (next < std::size(kCapabilityOrder) && kCapabilityOrder[next] != kCapabilityTable[i].algo) {
      next++;
    }
    if (next == std::size(kCapabilityOrder)) return false;
    // Steps past the match, so a second row for the same algorithm can't match it again and fails
    // the check.
    next++;
  }
  return kCapabilityTable[std::size(kCapabilityTable) - 1].algo == 0;
}
// Evaluated by the compiler, so a misplaced row stops the build instead of changing the order in
// which queries see capabilities.
static_assert(capabilityTableInOrder());
// The end row isn't counted: 15 rows give 14 capabilities, exactly the limit.
static_assert(std::size(kCapabilityTable) - 1 <= MAX_CAPABILITIES);

// Constructors by object type, in search order.
constexpr CreateObjectFunctionInfo kCreateObjectFunctions[] = {
    {OBJTYPE_CONTEXT, createContext},
    {OBJTYPE_CERTIFICATE, createCertificate},
    {OBJTYPE_ENVELOPE, createEnvelope},
    {OBJTYPE_SESSION, createSession},
    {OBJTYPE_KEYSET, createKeyset},
    {OBJTYPE_DEVICE, createDevice},
    {OBJTYPE_USER, createUser},
    {OBJTYPE_NONE, nullptr},
};
// Seven constructors and the end row; adding an object type means raising this number as well.
static_assert(std::size(kCreateObjectFunctions) == 8);

// Requires valid, distinct types before the end row. A repeated type would be pointless in a table
// searched in order, since the first match hides the later one. The function pointers aren't
// checked.
consteval bool createTableConsistent() {
  for (size_t i = 0; i + 1 < std::size(kCreateObjectFunctions); i++) {
    if (!isValidType(kCreateObjectFunctions[i].type)) return false;
    for (size_t j = 0; j < i; j++) {
      if (kCreateObjectFunctions[j].type == kCreateObjectFunctions[i].type) return false;
    }
  }
  return kCreateObjectFunctions[std::size(kCreateObjectFunctions) - 1].type == OBJTYPE_NONE;
}
static_assert(createTableConsistent());

// Mechanisms by message and number, in search order. The wrap, signature and derivation
// subsystems fill the functions.
constexpr MechanismFunctionInfo kMechanismFunctions[] = {
    {MSG_DEV_EXPORT, MECHANISM_ENC_PKCS1, exportPKCS1},
    {MSG_DEV_IMPORT, MECHANISM_ENC_PKCS1, importPKCS1},
    {MSG_DEV_SIGN, MECHANISM_SIG_PKCS1, signPKCS1},
    {MSG_DEV_SIG_CHECK, MECHANISM_SIG_PKCS1, sigcheckPKCS1},
    {MSG_DEV_EXPORT, MECHANISM_ENC_PKCS1_RAW, exportPKCS1},
    {MSG_DEV_IMPORT, MECHANISM_ENC_PKCS1_RAW, importPKCS1},
    {MSG_DEV_EXPORT, MECHANISM_ENC_PKCS1_PGP, exportPKCS1PGP},
    {MSG_DEV_IMPORT, MECHANISM_ENC_PKCS1_PGP, importPKCS1PGP},
    {MSG_DEV_EXPORT, MECHANISM_ENC_CMS, exportCMS},
    {MSG_DEV_IMPORT, MECHANISM_ENC_CMS, importCMS},
    {MSG_DEV_EXPORT, MECHANISM_ENC_PGP_KEK, exportPGPKek},
    {MSG_DEV_IMPORT, MECHANISM_ENC_PGP_KEK, importPGPKek},
    {MSG_DEV_DERIVE, MECHANISM_DERIVE_PBKDF2, derivePBKDF2},
    {MSG_DEV_KDF, MECHANISM_DERIVE_PBKDF2, kdfPBKDF2},
    {MSG_DEV_DERIVE, MECHANISM_DERIVE_PGP, derivePGP},
    {MSG_DEV_DERIVE, MECHANISM_DERIVE_SSL, deriveSSL},
    {MSG_DEV_DERIVE, MECHANISM_DERIVE_TLS, deriveTLS},
    {MSG_DEV_DERIVE, MECHANISM_DERIVE_TLS12, deriveTLS12},
    {MSG_DEV_SIGN, MECHANISM_SIG_SSL, signSSL},
    {MSG_DEV_SIG_CHECK, MECHANISM_SIG_SSL, sigcheckSSL},
    {MSG_DEV_DERIVE, MECHANISM_DERIVE_CMP, deriveCMP},
    {MSG_DEV_EXPORT, MECHANISM_PRIVATEKEYWRAP, exportPrivateKey},
    {MSG_DEV_IMPORT, MECHANISM_PRIVATEKEYWRAP, importPrivateKey},
    {MSG_DEV_EXPORT, MECHANISM_PRIVATEKEYWRAP_PKCS8, exportPrivateKeyPKCS8},
    {MSG_DEV_IMPORT, MECHANISM_PRIVATEKEYWRAP_PKCS8, importPrivateKeyPKCS8},
    {MSG_DEV_IMPORT, MECHANISM_PRIVATEKEYWRAP_PGP2, importPrivateKeyPGP2},
    {MSG_DEV_IMPORT, MECHANISM_PRIVATEKEYWRAP_OPENPGP_OLD, importPrivateKeyOpenPGPOld},
    {MSG_DEV_IMPORT, MECHANISM_PRIVATEKEYWRAP_OPENPGP, importPrivateKeyOpenPGP},
    {MSG_DEV_EXPORT, MECHANISM_SELFTEST_ENC, pkcWrapSelftest},
    {MSG_DEV_SIGN, MECHANISM_SELFTEST_SIGN, signSelftest},
    {MSG_DEV_DERIVE, MECHANISM_SELFTEST_DERIVE, deriveSelftest},
    {MSG_DEV_KDF, MECHANISM_SELFTEST_KDF, kdfSelftest},
    {0, 0, nullptr},
};
// 32 mechanism rows and the end row.
static_assert(std::size(kMechanismFunctions) == 33);

// Checks the ranges, the uniqueness and the end row at compile time. A null function passes,
// because mechanismBuilt in the self-test reads it as a mechanism with nothing to test.
consteval bool mechanismTableConsistent() {
  for (size_t i = 0; i + 1 < std::size(kMechanismFunctions); i++) {
    const MechanismFunctionInfo& row = kMechanismFunctions[i];
    if (row.action < MSG_DEV_EXPORT || row.action > MSG_DEV_KDF) return false;
    // Both bounds are exclusive, and number 9 is refused separately.
    if (row.mechanism <= MECHANISM_NONE || row.mechanism >= MECHANISM_LAST ||
        row.mechanism == 9) {
      return false;
    }
    // Only the pair of message and mechanism must be unique. MECHANISM_ENC_PKCS1 may stand in both
    // an export and an import row, and exportPKCS1 may serve two mechanisms, but a second export
    // row for MECHANISM_ENC_PKCS1 would never be reached by a search that stops at the first
    // match.
    for (size_t j = 0; j < i; j++) {
      if (kMechanismFunctions[j].action == row.action &&
          kMechanismFunctions[j].mechanism == row.mechanism) {
        return false;
      }
    }
  }
  // Lookups such as mechanismBuilt stop at action 0, so the last row must carry it.
  const MechanismFunctionInfo& end = kMechanismFunctions[std::size(kMechanismFunctions) - 1];
  return end.action == 0 && end.mechanism == 0;
}
static_assert(mechanismTableConsistent());

// The one writable object here, living as long as the process. buildCapabilityList clears and
// links its nodes, and the self-test unlinks a failing one in place, so building the list again
// would bring a withdrawn capability back. At most 14 of the 32 nodes are used.
CapabilityListEntry capabilityInfoList[CAPABILITY_LIST_NODES];

}  // namespace

// Gives 15, end row included, which buildCapabilityList relies on when it takes tableCount - 1 as
// the last index. `count` must not be null, here and in the two getters below.
const CapabilityGetterInfo* getCapabilityTable(int32_t* count) noexcept {
  *count = static_cast<int32_t>(std::size(kCapabilityTable));
  return kCapabilityTable;
}

// Gives 8, end row included; the table is constant static data, so the device keeps the pointer
// without owning it.
const CreateObjectFunctionInfo* getSystemCreateFunctions(int32_t* count) noexcept {
  *count = static_cast<int32_t>(std::size(kCreateObjectFunctions));
  return kCreateObjectFunctions;
}

// Gives 33 with the end row, so a search may stop either at the count or at action 0.
const MechanismFunctionInfo* getSystemMechanismFunctions(int32_t* count) noexcept {
  *count = static_cast<int32_t>(std::size(kMechanismFunctions));
  return kMechanismFunctions;
}

// Returns the same array on each call, which is why setDeviceSystem and systemInit agree on the
// list's address. The caller gets write access and must not free it.
CapabilityListEntry* getSystemCapabilityStorage() noexcept { return capabilityInfoList; }

}  // namespace qv

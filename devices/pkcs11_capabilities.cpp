// The token's usable mechanisms as the device's capability list: a record per algorithm, copied
// from a template and given the functions the token's mechanism flags allow.
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core/kernel/kernel.h"
#include "devices/pkcs11.h"

namespace qv {
namespace {

// Bounds the table scan and each walk along the capability list, so a damaged chain can't loop
// forever.
inline constexpr int32_t MAX_CAPABILITY_ROWS = FAILSAFE_ITERATIONS_SMALL;
// The preset minimum lies above the preset maximum; queryMechanism rejects an answer only when
// both are still in place.
inline constexpr CK_ULONG MECHINFO_MIN_PRESET = 0xA5A5;
inline constexpr CK_ULONG MECHINFO_MAX_PRESET = 0x5A5A;

[[nodiscard]] int32_t tokenSelfTest() noexcept { return QUIL_ERROR_NOTAVAIL; }

// The initialisers are positional and must follow the field order of CapabilityInfo. Key sizes are
// in bytes, and sizeof(name) - 1 leaves out the terminator. The null functions are filled in later
// by setFunctions.
#define TEMPLATE(algo, block, name, minKey, key, maxKey) \
  CapabilityInfo{algo, block, name, sizeof(name) - 1, minKey, key, maxKey, nullptr, nullptr, \
                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  \
                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0}

// Triple DES takes two- and three-key forms only (16 or 24 bytes), as the software cipher does.
constexpr CapabilityInfo kCapabilityTemplates[] = {
    TEMPLATE(QUIL_ALGO_DES, 8, "DES", 8, 8, 8),
    TEMPLATE(QUIL_ALGO_3DES, 8, "3DES", 16, 16, 24),
    TEMPLATE(QUIL_ALGO_AES, 16, "AES", 16, 16, 32),
    TEMPLATE(QUIL_ALGO_MD5, 16, "MD5", 0, 0, 0),
    TEMPLATE(QUIL_ALGO_SHA1, 20, "SHA-1", 0, 0, 0),
    TEMPLATE(QUIL_ALGO_SHA2, 32, "SHA-2", 0, 0, 0),
    TEMPLATE(QUIL_ALGO_HMAC_SHA1, 20, "HMAC-SHA1", 8, 16, 256),
    TEMPLATE(QUIL_ALGO_HMAC_SHA2, 32, "HMAC-SHA2", 8, 16, 256),
    TEMPLATE(QUIL_ALGO_DH, 0, "Diffie-Hellman", 126, 128, 512),
    TEMPLATE(QUIL_ALGO_RSA, 0, "RSA", 126, 128, 512),
    TEMPLATE(QUIL_ALGO_DSA, 0, "DSA", 126, 128, 512),
};
#undef TEMPLATE
static_assert(std::size(kCapabilityTemplates) == 11);

// Returns a pointer into the shared constant table, which getCapabilities copies before changing
// anything; null makes it skip the row.
[[nodiscard]] const CapabilityInfo* findTemplate(int32_t algo) noexcept {
  for (const CapabilityInfo& entry : kCapabilityTemplates) {
    if (entry.algo == algo) return &entry;
  }
  return nullptr;
}

// The answer decides which key generation flag counts, whether token key sizes are applied and
// whether a record must hold complete function pairs.
[[nodiscard]] bool isPkcAlgo(int32_t algo) noexcept { return algo >= 100 && algo <= 199; }

[[nodiscard]] bool queryMechanism(const Pkcs11Info* info, CK_MECHANISM_TYPE mechanism,
                                  CK_MECHANISM_INFO* mechInfo) noexcept {
  mechInfo->ulMinKeySize = MECHINFO_MIN_PRESET;
  mechInfo->ulMaxKeySize = MECHINFO_MAX_PRESET;
  // Cleared so that a module that fills in only the sizes grants no functions.
  mechInfo->flags = 0;
  if (info->functionList->C_GetMechanismInfo(info->slotID, mechanism, mechInfo) != CKR_OK) {
    return false;
  }
  // A module that answered OK without writing the record told us nothing.
  return !(mechInfo->ulMinKeySize == MECHINFO_MIN_PRESET &&
           mechInfo->ulMaxKeySize == MECHINFO_MAX_PRESET);
}

[[nodiscard]] bool hardwareOnly(const DeviceInfo* device) noexcept {
  // The option is read from the device's owner. If it can't be read, mechanisms done in the
  // module's software are accepted too.
  int32_t value = FALSE_WORD;
  if (statusError(krnlSendMessage(device->ownerHandle, internalMessage(MSG_GET_ATTRIBUTE), &value,
                                  QUIL_ATTR_OPT_PKCS11_HARDWAREONLY))) {
    return false;
  }
  return value != FALSE_WORD && value != 0;
}

// Public-key sizes in bytes from the token's bit sizes, within the template's.
void setKeySizes(CapabilityInfo* cap, const CK_MECHANISM_INFO& mechInfo) noexcept {
  // Bits are rounded up to bytes, so 1023 and 1024 both give 128. A minimum of 10000 bits or more
  // counts as 0, which leaves the template's minimum in force.
  const int32_t tokenMin =
      (mechInfo.ulMinKeySize >= 10000) ? 0 : static_cast<int32_t>((mechInfo.ulMinKeySize + 7) / 8);
  const int32_t tokenMax = (mechInfo.ulMaxKeySize >= 100000)
                               ? 32
                               : static_cast<int32_t>((mechInfo.ulMaxKeySize + 7) / 8);
  // The token can only narrow the template's range, and the default size is moved to stay inside
  // it. An RSA token of 1024 to 2048 bits turns 126/128/512 into 128/128/256.
  if (tokenMin > cap->minKeySize) cap->minKeySize = tokenMin;
  if (cap->keySize < cap->minKeySize) cap->keySize = cap->minKeySize;
  if (tokenMax < cap->maxKeySize) cap->maxKeySize = tokenMax;
  if (cap->keySize > cap->maxKeySize) cap->keySize = cap->maxKeySize;
  if (cap->maxKeySize < cap->minKeySize) {
    const int32_t floor = isPkcAlgo(cap->algo) ? 256 : 16;
    cap->maxKeySize = (cap->minKeySize > floor) ? cap->minKeySize : floor;
    if (cap->keySize > cap->maxKeySize) cap->keySize = cap->maxKeySize;
  }
}

// Chooses the pair of slots by mode; a mode other than CBC, CFB or GCM uses the plain encrypt and
// decrypt slots. A slot whose flag is absent keeps its earlier value, which lets mergeModes call
// this repeatedly on one record.
void setModeFunctions(CapabilityInfo* cap, int32_t mode, CK_FLAGS flags, CryptFunction encrypt,
                      CryptFunction decrypt) noexcept {
  CryptFunction* encryptSlot = &cap->encryptFunction;
  CryptFunction* decryptSlot = &cap->decryptFunction;
  switch (mode) {
    case QUIL_MODE_CBC:
      encryptSlot = &cap->encryptCBCFunction;
      decryptSlot = &cap->decryptCBCFunction;
      break;
    case QUIL_MODE_CFB:
      encryptSlot = &cap->encryptCFBFunction;
      decryptSlot = &cap->decryptCFBFunction;
      break;
    case QUIL_MODE_GCM:
      encryptSlot = &cap->encryptGCMFunction;
      decryptSlot = &cap->decryptGCMFunction;
      break;
    default:
      break;
  }
  if (flags & CKF_ENCRYPT) {
    *encryptSlot = encrypt;
    if (flags & CKF_DECRYPT) *decryptSlot = decrypt;
  } else if (flags & CKF_DECRYPT) {
    *decryptSlot = decrypt;
  }
}

// Steps e-i: the record's functions from the row and the token's flags.
void setFunctions(const Pkcs11Info* info, CapabilityInfo* cap, const Pkcs11MechanismInfo& row,
                  const CK_MECHANISM_INFO& mechInfo, bool hwOnly) noexcept {
  const bool pkc = isPkcAlgo(row.algo);
  // Tokens report key pair generation and secret key generation under different flags.
  const CK_FLAGS keygenFlag = pkc ? CKF_GENERATE_KEY_PAIR : CKF_GENERATE;
  cap->selfTestFunction = tokenSelfTest;
  cap->getInfoFunction = getDefaultInfo;
  if (!pkc) cap->initParamsFunction = initGenericParams;
  cap->endFunction = row.endFunction;
  cap->initKeyFunction = row.initKeyFunction;
  if (mechInfo.flags & keygenFlag) cap->generateKeyFunction = row.generateKeyFunction;
  if (mechInfo.flags & CKF_SIGN) {
    if (pkc) {
      cap->signFunction = row.signFunction;
      if (mechInfo.flags & CKF_VERIFY) cap->sigCheckFunction = row.sigCheckFunction;
    } else {
      // MAC records have no signing slots in use here: computing the MAC goes in the encrypt slot
      // and checking it in the decrypt slot.
      cap->encryptFunction = row.encryptFunction;
      if (mechInfo.flags & CKF_VERIFY) cap->decryptFunction = row.decryptFunction;
    }
  } else if (mechInfo.flags & CKF_VERIFY) {
    if (pkc) {
      cap->sigCheckFunction = row.sigCheckFunction;
    } else {
      cap->decryptFunction = row.decryptFunction;
    }
  }
  // DSA and Diffie-Hellman stay out of this step. For a MAC row without the encrypt and decrypt
  // flags it changes nothing, so the slots set above survive.
  if (!pkc || row.algo == QUIL_ALGO_RSA) {
    setModeFunctions(cap, row.mode, mechInfo.flags, row.encryptFunction, row.decryptFunction);
  }
  // Key agreement is reported as derivation, and that single flag grants both halves of the
  // exchange.
  if (row.algo == QUIL_ALGO_DH && (mechInfo.flags & CKF_DERIVE)) {
    cap->encryptFunction = row.encryptFunction;
    cap->decryptFunction = row.decryptFunction;
  }
  // The main mechanism may not carry the generation flag itself, so the row's separate key
  // generation mechanism is asked. Under the hardware-only option that mechanism must be in
  // hardware as well.
  if (cap->generateKeyFunction == nullptr && row.keygenMechanism != PKCS11_NO_MECHANISM) {
    CK_MECHANISM_INFO keygenInfo;
    if (queryMechanism(info, row.keygenMechanism, &keygenInfo) &&
        (keygenInfo.flags & keygenFlag) && (!hwOnly || (keygenInfo.flags & CKF_HW))) {
      cap->generateKeyFunction = row.generateKeyFunction;
    }
  }
}

// Step j: further rows of the same cipher add their modes. Returns the rows taken.
int32_t mergeModes(const Pkcs11Info* info, CapabilityInfo* cap, const Pkcs11MechanismInfo* table,
                   int32_t next, int32_t count) noexcept {
  int32_t merged = 0;
  for (int32_t i = next; i < count && merged < MAX_CAPABILITY_ROWS; i++) {
    if (table[i].mechanism == PKCS11_NO_MECHANISM || table[i].algo != cap->algo) break;
    CK_MECHANISM_INFO mechInfo;
    if (queryMechanism(info, table[i].mechanism, &mechInfo)) {
      setModeFunctions(cap, table[i].mode, mechInfo.flags, table[i].encryptFunction,
                       table[i].decryptFunction);
    }
    // Counted even when the token lacks the mode, since the row still belongs to this cipher and
    // must not start a second record.
    merged++;
  }
  return merged;
}

// Step k: a public-key record needs a complete pair.
[[nodiscard]] bool completePkcPairs(CapabilityInfo* cap) noexcept {
  // Decryption without encryption is dropped. A lone encrypt function stays but doesn't count as a
  // pair.
  if (cap->decryptFunction != nullptr && cap->encryptFunction == nullptr) {
    cap->decryptFunction = nullptr;
  }
  const bool cryptPair = cap->encryptFunction != nullptr && cap->decryptFunction != nullptr;
  // With a working encryption pair the record survives without its lone signing function. With no
  // such pair, signing alone makes the result false and the caller discards the record.
  if (cap->signFunction != nullptr && cap->sigCheckFunction == nullptr && cryptPair) {
    cap->signFunction = nullptr;
  }
  const bool signPair = cap->signFunction != nullptr && cap->sigCheckFunction != nullptr;
  return cryptPair || signPair;
}

// On success the list owns cap; on failure the node is gone and cap still belongs to the caller,
// who must free it.
[[nodiscard]] int32_t appendCapability(DeviceInfo* device, CapabilityInfo* cap) noexcept {
  auto* node = static_cast<CapabilityListEntry*>(std::calloc(1, sizeof(CapabilityListEntry)));
  if (node == nullptr) return QUIL_ERROR_MEMORY;
  setChecked(node->info, cap);
  // The null link is stored in checked form too, because freeCapabilities stops at a link that
  // fails its check.
  setChecked(node->next, static_cast<const CapabilityListEntry*>(nullptr));
  auto* tail = const_cast<CapabilityListEntry*>(deviceCapabilityList(device));
  if (tail == nullptr) {
    device->capabilityInfoList = makeCheckedWord(static_cast<const CapabilityListEntry*>(node));
    return QUIL_OK;
  }
  for (int32_t i = 0; i < MAX_CAPABILITY_ROWS; i++) {
    auto* next = const_cast<CapabilityListEntry*>(checkedGet(tail->next));
    if (next == nullptr) {
      setChecked(tail->next, static_cast<const CapabilityListEntry*>(node));
      return QUIL_OK;
    }
    tail = next;
  }
  // Reached when no end was found within the row limit; the new node was never linked, so it can
  // be freed here.
  std::free(node);
  return QUIL_ERROR_INTERNAL;
}

}  // namespace

// Appends to whatever list the device already has, so the conventional and public-key tables can
// be read in separate calls. An internal error part way leaves the records added so far on the
// device, for freeCapabilities to release.
int32_t getCapabilities(DeviceInfo* device, bool publicKeyTable) noexcept {
  const Pkcs11Info* info = pkcs11InfoOf(device);
  if (info == nullptr || !device->capabilityInfoList.isValid()) return QUIL_ERROR_INTERNAL;
  int32_t count = 0;
  const Pkcs11MechanismInfo* table =
      publicKeyTable ? getMechanismInfoPKC(&count) : getMechanismInfoConv(&count);
  if (table == nullptr || count <= 0) return QUIL_ERROR_INTERNAL;
  const bool hwOnly = hardwareOnly(device);
  for (int32_t i = 0; table[i].mechanism != PKCS11_NO_MECHANISM; i++) {
    // The row at count - 1 must be the terminator; getting there without finding it means that the
    // table and its count disagree.
    if (i >= count - 1 || i >= MAX_CAPABILITY_ROWS) return QUIL_ERROR_INTERNAL;
    const Pkcs11MechanismInfo& row = table[i];
    CK_MECHANISM_INFO mechInfo;
    if (!queryMechanism(info, row.mechanism, &mechInfo)) continue;
    if (hwOnly && !(mechInfo.flags & CKF_HW)) continue;
    // All the required bits must be present, not just one of them.
    if ((mechInfo.flags & row.requiredFlags) != row.requiredFlags) continue;
    const CapabilityInfo* templateInfo = findTemplate(row.algo);
    if (templateInfo == nullptr) continue;
    auto* cap = static_cast<CapabilityInfo*>(std::malloc(sizeof(CapabilityInfo)));
    if (cap == nullptr) continue;
    *cap = *templateInfo;
    if (isPkcAlgo(row.algo)) setKeySizes(cap, mechInfo);
    setFunctions(info, cap, row, mechInfo, hwOnly);
    int32_t merged = 0;
    if (!isPkcAlgo(row.algo)) {
      cap->param1 = static_cast<int32_t>(row.keyType);
      cap->param2 = static_cast<int32_t>(row.keygenMechanism);
      // A row without a default mechanism holds CK_UNAVAILABLE_INFORMATION, all ones, which
      // becomes -1 in the 32-bit field; param2 behaves likewise without a key generation
      // mechanism.
      cap->param3 = static_cast<int32_t>(row.defaultMechanism);
      // Only ciphers collect modes from later rows; a MAC row makes a record of its own.
      if (contextTypeOfAlgo(row.algo) == CTXTYPE_CONV) {
        merged = mergeModes(info, cap, table, i + 1, count - 1);
      }
    } else if (!completePkcPairs(cap)) {
      std::free(cap);
      continue;
    }
    if (!sanityCheckCapability(cap)) {
      std::free(cap);
      return QUIL_ERROR_INTERNAL;
    }
    if (statusError(appendCapability(device, cap))) {
      std::free(cap);
      continue;
    }
    // Skips the rows already merged. A cipher at row 4 that took rows 5 and 6 sets i to 6, and the
    // loop goes on at 7.
    i += merged;
  }
  // Judges the whole list, not this call: records from an earlier call give QUIL_OK even if this
  // table added none.
  return (deviceCapabilityList(device) != nullptr) ? QUIL_OK : -1;
}

void freeCapabilities(DeviceInfo* device) noexcept {
  const CapabilityListEntry* node = deviceCapabilityList(device);
  // The device lets go of the list before any node is freed, so it never points at released
  // memory.
  device->capabilityInfoList = CHECKED_NULL;
  for (int32_t i = 0; node != nullptr && i < MAX_CAPABILITY_ROWS; i++) {
    // Both pointers are checked before use. A damaged node ends the walk, leaving it and the rest
    // unreleased rather than following or freeing a bad pointer.
    if (!checkedValid(node->next) || !checkedValid(node->info)) break;
    // Read before the node is freed, as the link lives inside it.
    const CapabilityListEntry* next = checkedGet(node->next);
    std::free(const_cast<CapabilityInfo*>(checkedGet(node->info)));
    std::free(const_cast<CapabilityListEntry*>(node));
    node = next;
  }
}

}  // namespace qv

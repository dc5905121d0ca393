// Fuzz target: a device name and the token's answers (CK_TOKEN_INFO, CK_SLOT_INFO, then
// CK_MECHANISM_INFO records served in turn by a stand-in module) through the name parser, the
// clock, PIN and label rules and the capability list. Seeds are SoftHSM2's own records.
#include <initializer_list>
#include <cstdlib>
#include <cstring>

#include "devices/pkcs11.h"
#include "tests/fuzz/encodings_fuzz_driver.h"

namespace {

using namespace qv;

// Ends the process, so a broken rule shows up as a crash on the input. Unlike assert, it still
// acts when NDEBUG is defined.
void require(bool condition) {
  if (!condition) abort();
}

const uint8_t* gMechanismData = nullptr;
size_t gMechanismSize = 0;
size_t gMechanismNext = 0;

CK_RV fakeMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE, CK_MECHANISM_INFO* info) {
  if (gMechanismSize < sizeof(CK_MECHANISM_INFO)) return CKR_MECHANISM_INVALID;
  // Counts whole records; a partial one at the end is ignored. With 2 records the third call wraps
  // to the first. The size check above keeps the divisor from being zero.
  const size_t records = gMechanismSize / sizeof(CK_MECHANISM_INFO);
  std::memcpy(info, gMechanismData + (gMechanismNext++ % records) * sizeof(CK_MECHANISM_INFO),
              sizeof(CK_MECHANISM_INFO));
  return CKR_OK;
}

// Moves the cursor past what it took. Short input leaves the rest of the record zero and *size at
// 0, so later records are all zero.
void takeRecord(const uint8_t** data, size_t* size, void* record, size_t recordSize) {
  std::memset(record, 0, recordSize);
  const size_t n = (*size < recordSize) ? *size : recordSize;
  std::memcpy(record, *data, n);
  *data += n;
  *size -= n;
}

void recordsTarget(const uint8_t* data, size_t size) {
  if (size < 1) return;
  // The length byte is capped by what follows it: 5 bytes starting with 200 give a 4-byte name and
  // leave nothing for the records.
  const size_t nameLength = (data[0] < size - 1) ? data[0] : size - 1;
  const char* name = reinterpret_cast<const char*>(data + 1);
  data += 1 + nameLength;
  size -= 1 + nameLength;
  if (nameLength > 0) {
    Pkcs11Name parsed;
    if (parsePkcs11Name(name, static_cast<int32_t>(nameLength), &parsed) == QUIL_OK) {
      require(parsed.moduleLength >= 1 && parsed.moduleLength <= static_cast<int32_t>(nameLength));
      // The 2 is the "::" separator: "ab::cd" gives 2 + 2 + 2 = 6.
      require(parsed.token == nullptr ||
              parsed.moduleLength + 2 + parsed.tokenLength == static_cast<int32_t>(nameLength));
    }
  }
  CK_TOKEN_INFO token;
  CK_SLOT_INFO slot;
  takeRecord(&data, &size, &token, sizeof(token));
  takeRecord(&data, &size, &slot, sizeof(slot));
  const int64_t tokenTime = getTokenTime(&token);
  require(tokenTime == 0 || (tokenTime >= 788400000 && tokenTime <= 2081375999));
  int32_t minPin = 0, maxPin = 0;
  if (pkcs11PinLimits(token.ulMinPinLen, token.ulMaxPinLen, &minPin, &maxPin) == QUIL_OK) {
    require(minPin >= 4 && maxPin <= PKCS11_MAX_PIN && minPin <= maxPin);
  }
  char description[PKCS11_DRIVER_NAME_MAX + 1];
  pkcs11DescriptionName(token.label, description);
  // The token's label is a fixed field with no terminator, so strlen relies on the function ending
  // its output itself.
  require(std::strlen(description) <= 32 || std::strcmp(description, "<<<No description>>>") == 0);
  if (nameLength > 0) (void)pkcs11LabelMatches(token.label, name, static_cast<int32_t>(nameLength));

  // The capability list built from the mechanism records.
  gMechanismData = data;
  gMechanismSize = size;
  gMechanismNext = 0;
  CK_FUNCTION_LIST functions{};
  functions.C_GetMechanismInfo = fakeMechanismInfo;
  Pkcs11Info info{};
  info.functionList = &functions;
  info.hActiveObject = -1;
  DeviceInfo device{};
  device.type = QUIL_DEVICE_PKCS11;
  device.deviceSpecific = &info;
  device.ownerHandle = -1;
  device.capabilityInfoList = CHECKED_NULL;
  for (const bool publicKeys : {true, false}) {
    const int32_t status = getCapabilities(&device, publicKeys);
    require(status == QUIL_OK || status == -1 || status == QUIL_ERROR_INTERNAL);
  }
  const CapabilityListEntry* node = deviceCapabilityList(&device);
  // The cap of 64 ends the walk even if the links formed a loop.
  for (int i = 0; node != nullptr && i < 64; i++) {
    const CapabilityInfo* capability = checkedGet(node->info);
    require(capability != nullptr && sanityCheckCapability(capability));
    node = checkedGet(node->next);
  }
  freeCapabilities(&device);
}

}  // namespace

QV_FUZZ_TARGET(Pkcs11RecordsFuzz, "pkcs11_records_corpus", recordsTarget)

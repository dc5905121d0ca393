/* The system device's capabilities and device opening through the public interface: the
 * description of each listed algorithm, the algorithms it doesn't have, availability-only
 * queries, and the device types that can't be opened. */
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include "quilvane.h"
#include "api_cases.h"

/* The system device's list in its own order; the sizes are bytes. */
static const struct {
  int algo;
  const char* name;
  int blockSize, minKeySize, keySize, maxKeySize;
  int expected;
} kCapabilities[] = {
    {QUIL_ALGO_3DES, "3DES", 8, 16, 24, 24, STATUS_OK},
    {QUIL_ALGO_AES, "AES", 16, 16, 16, 32, STATUS_OK},
    {QUIL_ALGO_CAST, "CAST-128", 8, 8, 16, 16, STATUS_OK},
    {QUIL_ALGO_IDEA, "IDEA", 8, 8, 16, 16, STATUS_OK},
    {QUIL_ALGO_MD5, "MD5", 16, 0, 0, 0, STATUS_OK},
    {QUIL_ALGO_SHA1, "SHA-1", 20, 0, 0, 0, STATUS_OK},
    {QUIL_ALGO_SHA2, "SHA-2", 32, 0, 0, 0, STATUS_OK},
    {QUIL_ALGO_HMAC_SHA1, "HMAC-SHA", 20, 8, 20, 256, STATUS_OK},
    {QUIL_ALGO_HMAC_SHA2, "HMAC-SHA2", 32, 8, 32, 256, STATUS_OK},
    {QUIL_ALGO_DH, "Diffie-Hellman", 0, 126, 192, 512, STATUS_OK},
    {QUIL_ALGO_DSA, "DSA", 0, 126, 128, 512, STATUS_OK},
    {QUIL_ALGO_ELGAMAL, "Elgamal", 0, 126, 192, 512, STATUS_OK},
    {QUIL_ALGO_RSA, "RSA", 0, 126, 192, 512, STATUS_OK},
    /* Listed, but outside the interface's algorithm range 0..304. */
    {QUIL_ALGO_GENERIC_SECRET, "", 0, 0, 0, 0, QUIL_ERROR_PARAM1},
};

static int isAllZero(const void* data, int length) {
  const unsigned char* bytes = (const unsigned char*)data;
  int i;
  for (i = 0; i < length; i++) {
    if (bytes[i] != 0) return 0;
  }
  return 1;
}

static void checkListedCapabilities(void) {
  int i;
  CHECK(COUNT_OF(kCapabilities) == 14, "the system device lists 14 algorithms");
  for (i = 0; i < COUNT_OF(kCapabilities); i++) {
    QueryCapabilityInfo info;
    const int nameLength = (int)strlen(kCapabilities[i].name);
    int status;
    memset(&info, 0x55, sizeof(info));
    status = quilQueryCapability(kCapabilities[i].algo, &info);
    CHECK(status == kCapabilities[i].expected, "query %d gave %d, expected %d",
          kCapabilities[i].algo, status, kCapabilities[i].expected);
    EXPECT_STATUS(quilQueryCapability(kCapabilities[i].algo, NULL), kCapabilities[i].expected);
    if (kCapabilities[i].expected != STATUS_OK) continue;
    /* The name, its zero byte, and nothing after it but zeros. */
    CHECK(memcmp(info.algoName, kCapabilities[i].name, nameLength + 1) == 0,
          "algorithm %d: name \"%.64s\"", kCapabilities[i].algo, info.algoName);
    CHECK(isAllZero(info.algoName + nameLength, 64 - nameLength),
          "algorithm %d: the name area is cleared", kCapabilities[i].algo);
    CHECK(info.blockSize == kCapabilities[i].blockSize &&
              info.minKeySize == kCapabilities[i].minKeySize &&
              info.keySize == kCapabilities[i].keySize &&
              info.maxKeySize == kCapabilities[i].maxKeySize,
          "algorithm %d: sizes %d, %d/%d/%d", kCapabilities[i].algo, info.blockSize,
          info.minKeySize, info.keySize, info.maxKeySize);
  }
}

/* Everything else in 0..304 is unavailable, and the record comes back cleared. */
static void checkUnavailable(void) {
  static const int kAbsent[] = {0,   QUIL_ALGO_DES, QUIL_ALGO_RC2, QUIL_ALGO_RC4, 7, 9, 99,
                                104, QUIL_ALGO_ECDSA, QUIL_ALGO_ECDH, 199, 200, 201, 204,
                                QUIL_ALGO_SHAng, 299, 300, 302, 304};
  int i;
  for (i = 0; i < COUNT_OF(kAbsent); i++) {
    QueryCapabilityInfo info;
    memset(&info, 0x55, sizeof(info));
    EXPECT_STATUS(quilQueryCapability(kAbsent[i], &info), QUIL_ERROR_NOTAVAIL);
    CHECK(isAllZero(&info, (int)sizeof(info)), "algorithm %d: record cleared", kAbsent[i]);
    EXPECT_STATUS(quilQueryCapability(kAbsent[i], NULL), QUIL_ERROR_NOTAVAIL);
  }
}

/* Only the 80 bytes of the record are written. */
static void checkRecordBounds(void) {
  unsigned char buffer[88];
  void* readOnly = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  memset(buffer, 0xEE, sizeof(buffer));
  EXPECT_STATUS(quilQueryCapability(QUIL_ALGO_RSA, (QueryCapabilityInfo*)(void*)buffer),
                STATUS_OK);
  CHECK(buffer[80] == 0xEE && buffer[87] == 0xEE, "bytes past the record untouched");
  EXPECT_STATUS(quilQueryCapability(QUIL_ALGO_AES, (QueryCapabilityInfo*)(void*)1),
                QUIL_ERROR_PARAM3);
  if (readOnly != MAP_FAILED) {
    EXPECT_STATUS(quilQueryCapability(QUIL_ALGO_AES, (QueryCapabilityInfo*)readOnly),
                  QUIL_ERROR_PARAM3);
    munmap(readOnly, 4096);
  }
}

/* A context handle is no device, and the system device can't be named. */
static void checkDeviceQuery(void) {
  QueryCapabilityInfo info;
  int context = -5;
  EXPECT_STATUS(quilDeviceQueryCapability(0, QUIL_ALGO_AES, &info), QUIL_ERROR_PARAM1);
  EXPECT_STATUS(quilDeviceQueryCapability(1, QUIL_ALGO_AES, &info), QUIL_ERROR_PARAM1);
  EXPECT_STATUS(quilCreateContext(&context, QUIL_UNUSED, QUIL_ALGO_SHA1), STATUS_OK);
  if (context < 2) return;
  EXPECT_STATUS(quilDeviceQueryCapability(context, QUIL_ALGO_AES, &info), QUIL_ERROR_PARAM1);
  EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);
}

/* No device of type 1, 3 or 4 is ever made. Type 3 needs a name at the interface, and the
 * kernel's creation check then holds it to the main device row, which takes no name. */
static const struct {
  int type;
  const char* name;
  int expected;
} kDeviceTypes[] = {
    {QUIL_DEVICE_RESERVED1, NULL, QUIL_ERROR_NOTAVAIL},
    {QUIL_DEVICE_RESERVED1, "any name", QUIL_ERROR_NOTAVAIL},
    {QUIL_DEVICE_RESERVED3, "reserved token", QUIL_ERROR_PARAM4},
    {QUIL_DEVICE_HARDWARE, NULL, QUIL_ERROR_INTERNAL},
    {QUIL_DEVICE_SYSTEM, NULL, QUIL_ERROR_PARAM3},
    {QUIL_DEVICE_HARDWARE + 1, NULL, QUIL_ERROR_PARAM3},
};

static void checkDeviceTypes(void) {
  int i;
  for (i = 0; i < COUNT_OF(kDeviceTypes); i++) {
    int device = 77;
    const int status = quilDeviceOpen(&device, QUIL_UNUSED, kDeviceTypes[i].type,
                                      kDeviceTypes[i].name);
    CHECK(status == kDeviceTypes[i].expected, "device type %d (%s) gave %d, expected %d",
          kDeviceTypes[i].type, kDeviceTypes[i].name != NULL ? kDeviceTypes[i].name : "no name",
          status, kDeviceTypes[i].expected);
    CHECK(device == -1, "device type %d left handle %d", kDeviceTypes[i].type, device);
    if (status == STATUS_OK) quilDeviceClose(device);
  }
}

int main(void) {
  QueryCapabilityInfo info;
  /* Before start-up the arguments are still checked first. */
  EXPECT_STATUS(quilQueryCapability(QUIL_ALGO_AES, &info), QUIL_ERROR_NOTINITED);
  EXPECT_STATUS(quilQueryCapability(QUIL_ALGO_GENERIC_SECRET, &info), QUIL_ERROR_PARAM1);
  EXPECT_STATUS(quilInit(), STATUS_OK);
  checkListedCapabilities();
  checkUnavailable();
  checkRecordBounds();
  checkDeviceQuery();
  checkDeviceTypes();
  EXPECT_STATUS(quilEnd(), STATUS_OK);
  return report();
}

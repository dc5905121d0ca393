/* Random input through the public interface: caller entropy of any bytes and lengths (the
 * kernel's 16383-byte string limit does not apply to it), fast and slow polls, and the refusals.
 * Afterwards the pool still gives distinct output. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "quilvane.h"
#include "api_cases.h"

#define LARGE (1024 * 1024)

enum Fill { FILL_ZERO, FILL_ONES, FILL_COUNT };

static const struct {
  const char* label;
  int length;
  enum Fill fill;
} kEntropy[] = {
    {"one byte", 1, FILL_COUNT},
    {"one zero byte", 1, FILL_ZERO},
    {"32 zero bytes", 32, FILL_ZERO},
    {"32 bytes of 0xFF", 32, FILL_ONES},
    {"16383 bytes", 16383, FILL_COUNT},
    {"16384 bytes", 16384, FILL_COUNT},
    {"1 MiB", LARGE, FILL_COUNT},
    {"1 MiB of zeros", LARGE, FILL_ZERO},
};

static void fill(unsigned char* data, int length, enum Fill kind) {
  int i;
  switch (kind) {
    case FILL_ZERO:
      memset(data, 0, length);
      break;
    case FILL_ONES:
      memset(data, 0xFF, length);
      break;
    default:
      for (i = 0; i < length; i++) data[i] = (unsigned char)(i * 31 + 7);
      break;
  }
}

static void checkEntropyInput(void) {
  unsigned char* data = malloc(LARGE);
  int i;
  CHECK(data != NULL, "buffer");
  if (data == NULL) return;
  for (i = 0; i < COUNT_OF(kEntropy); i++) {
    int status;
    fill(data, kEntropy[i].length, kEntropy[i].fill);
    status = quilAddRandom(data, kEntropy[i].length);
    CHECK(status == STATUS_OK, "entropy %s gave %d", kEntropy[i].label, status);
  }
  free(data);
  /* Entropy is only read: read-only memory is fine. */
  {
    void* readOnly = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (readOnly != MAP_FAILED) {
      EXPECT_STATUS(quilAddRandom(readOnly, 4096), STATUS_OK);
      munmap(readOnly, 4096);
    }
  }
}

/* Without data the length names a poll. */
static const struct {
  const void* data;
  int length;
  int expected;
} kPolls[] = {
    {NULL, QUIL_RANDOM_FASTPOLL, STATUS_OK},
    {NULL, QUIL_RANDOM_SLOWPOLL, STATUS_OK},
    {NULL, QUIL_RANDOM_FASTPOLL, STATUS_OK}, /* again, with a slow poll perhaps still running */
    {NULL, -302, QUIL_ERROR_PARAM1},
    {NULL, -299, QUIL_ERROR_PARAM1},
    {NULL, 0, QUIL_ERROR_PARAM1},
    {NULL, 16, QUIL_ERROR_PARAM1},
    {"abcd", 0, QUIL_ERROR_PARAM2},
    {"abcd", -1, QUIL_ERROR_PARAM2},
    {"abcd", QUIL_RANDOM_FASTPOLL, QUIL_ERROR_PARAM2}, /* with data, a poll code is a length */
    {"abcd", 0xFFFFFFF, QUIL_ERROR_PARAM2},
    {(const void*)1, 4, QUIL_ERROR_PARAM1},
};

static void checkPollsAndRefusals(void) {
  int i;
  for (i = 0; i < COUNT_OF(kPolls); i++) {
    const int status = quilAddRandom(kPolls[i].data, kPolls[i].length);
    CHECK(status == kPolls[i].expected, "poll row %d (length %d) gave %d, expected %d", i,
          kPolls[i].length, status, kPolls[i].expected);
  }
}

/* The pool still works after all that input: two generated IVs differ. */
static void checkPoolStillDelivers(void) {
  unsigned char key[16], data[16], ivs[2][16];
  int n;
  memset(key, 0x42, sizeof(key));
  for (n = 0; n < 2; n++) {
    int context = -5, length = 0;
    EXPECT_STATUS(quilCreateContext(&context, QUIL_UNUSED, QUIL_ALGO_AES), STATUS_OK);
    if (context < 2) return;
    EXPECT_STATUS(quilSetAttributeString(context, QUIL_ATTR_CTX_KEY, key, 16), STATUS_OK);
    memset(data, 0, sizeof(data));
    EXPECT_STATUS(quilEncrypt(context, data, 16), STATUS_OK);
    EXPECT_STATUS(quilGetAttributeString(context, QUIL_ATTR_CTX_IV, ivs[n], &length), STATUS_OK);
    CHECK(length == 16, "IV of %d bytes", length);
    EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);
  }
  CHECK(memcmp(ivs[0], ivs[1], 16) != 0, "two IVs differ");
  {
    int context = -5;
    EXPECT_STATUS(quilCreateContext(&context, QUIL_UNUSED, QUIL_ALGO_HMAC_SHA1), STATUS_OK);
    if (context < 2) return;
    EXPECT_STATUS(quilGenerateKey(context), STATUS_OK);
    EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);
  }
}

int main(void) {
  static const unsigned char kByte[1] = {0x5A};
  /* Before start-up: arguments first, then the initialisation check. */
  EXPECT_STATUS(quilAddRandom(kByte, 1), QUIL_ERROR_NOTINITED);
  EXPECT_STATUS(quilAddRandom(NULL, QUIL_RANDOM_FASTPOLL), QUIL_ERROR_NOTINITED);
  EXPECT_STATUS(quilAddRandom(NULL, QUIL_RANDOM_SLOWPOLL), QUIL_ERROR_NOTINITED);
  EXPECT_STATUS(quilAddRandom(NULL, -302), QUIL_ERROR_PARAM1);
  EXPECT_STATUS(quilAddRandom(kByte, 0), QUIL_ERROR_PARAM2);
  EXPECT_STATUS(quilInit(), STATUS_OK);
  checkEntropyInput();
  checkPollsAndRefusals();
  checkPoolStillDelivers();
  EXPECT_STATUS(quilEnd(), STATUS_OK);
  /* And after shutdown the library is not running again. */
  EXPECT_STATUS(quilAddRandom(kByte, 1), QUIL_ERROR_NOTINITED);
  return report();
}

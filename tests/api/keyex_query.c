/* quilQueryObject through the exported interface: its argument checks from left to right, and
 * the summary of an OpenPGP password packet (with what follows it, to meet the 65-byte minimum)
 * and of a password recipient. */
#include <string.h>

#include "check.h"
#include "quilvane.h"

int main(void) {
  /* Tag 3, version 4, AES-128, iterated and salted S2K over SHA-1, count byte 0x60 (1024). */
  static const unsigned char skesk[15] = {0xC3, 0x0D, 0x04, 0x07, 0x03, 0x02, 0xA1, 0xB2,
                                          0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18, 0x60};
  unsigned char message[80];
  QueryObjectInfo info;
  memset(message, 0, sizeof(message));
  memcpy(message, skesk, sizeof(skesk));
  EXPECT_STATUS(quilInit(), STATUS_OK);

  EXPECT_STATUS(quilQueryObject(message, 64, &info), QUIL_ERROR_PARAM2);
  EXPECT_STATUS(quilQueryObject(message, -1, &info), QUIL_ERROR_PARAM2);
  EXPECT_STATUS(quilQueryObject(NULL, 80, &info), QUIL_ERROR_PARAM1);
  EXPECT_STATUS(quilQueryObject(message, 80, NULL), QUIL_ERROR_PARAM3);
  EXPECT_STATUS(quilQueryObject(message, 80, (QueryObjectInfo *)(void *)0x100), QUIL_ERROR_PARAM3);

  memset(&info, 0x55, sizeof(info));
  EXPECT_STATUS(quilQueryObject(message, 80, &info), STATUS_OK);
  CHECK(info.objectType == QUIL_OBJECT_ENCRYPTED_KEY, "object type %d", info.objectType);
  CHECK(info.keyAlgo == QUIL_ALGO_AES, "key algorithm %d", info.keyAlgo);
  CHECK(info.hashAlgo == QUIL_ALGO_SHA1, "hash %d", info.hashAlgo);
  CHECK(info.saltSize == 8 && info.salt[0] == 0xA1 && info.salt[7] == 0x18, "salt");
  CHECK(info.iterations == 1024, "iterations %d", info.iterations);

  /* A packet with a trailing byte inside its body is refused. */
  message[1] = 0x0E;
  EXPECT_STATUS(quilQueryObject(message, 80, &info), QUIL_ERROR_BADDATA);
  /* A first byte of zero is no packet. */
  message[0] = 0x00;
  EXPECT_STATUS(quilQueryObject(message, 80, &info), QUIL_ERROR_BADDATA);

  EXPECT_STATUS(quilEnd(), STATUS_OK);
  return report();
}

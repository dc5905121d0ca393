/* Key export and import through the shared library: a password recipient sized, written into a
 * buffer of exactly that size and read back into an empty context; the short forms' parameter
 * numbers; and the refusals that need no recipient at all. */
#include <string.h>

#include "check.h"
#include "quilvane.h"

static int keyedContext(int algo, int mode, const unsigned char *key, int keyLength) {
  int context = -1;
  EXPECT_STATUS(quilCreateContext(&context, QUIL_UNUSED, algo), STATUS_OK);
  EXPECT_STATUS(quilSetAttribute(context, QUIL_ATTR_CTX_MODE, mode), STATUS_OK);
  if (key != NULL) {
    EXPECT_STATUS(quilSetAttributeString(context, QUIL_ATTR_CTX_KEY, key, keyLength), STATUS_OK);
  }
  return context;
}

int main(void) {
  static const unsigned char kekKey[16] = {0x4B, 0x45, 0x4B, 0x21, 1, 2, 3, 4,
                                           5, 6, 7, 8, 9, 10, 11, 12};
  static const unsigned char sessionKey[32] = {0x53, 0x45, 0x53, 0x53, 0x49, 0x4F, 0x4E, 0x21,
                                               1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                                               15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  unsigned char record[512], block[16], expected[16];
  int kek, session, target, cfbTarget, length = -1, written = -1, created = 0;
  EXPECT_STATUS(quilInit(), STATUS_OK);
  kek = keyedContext(QUIL_ALGO_AES, QUIL_MODE_CBC, kekKey, 16);
  session = keyedContext(QUIL_ALGO_AES, QUIL_MODE_ECB, sessionKey, 32);
  target = keyedContext(QUIL_ALGO_AES, QUIL_MODE_ECB, NULL, 0);
  cfbTarget = keyedContext(QUIL_ALGO_AES, QUIL_MODE_CFB, NULL, 0);

  /* The size first, then a buffer of exactly that size (the record is under 128 bytes). */
  EXPECT_STATUS(quilExportKey(NULL, 0, &length, kek, session), STATUS_OK);
  CHECK(length >= 65 && length < 128, "length %d", length);
  EXPECT_STATUS(quilExportKey(record, length, &written, kek, session), STATUS_OK);
  CHECK(written == length, "written %d of %d", written, length);
  CHECK(record[0] == 0xA3, "a password recipient starts with [3], got %02X", record[0]);
  EXPECT_STATUS(quilImportKey(record, written, kek, target), STATUS_OK);
  memset(block, 0x5A, sizeof(block));
  memcpy(expected, block, sizeof(block));
  EXPECT_STATUS(quilEncrypt(target, block, 16), STATUS_OK);
  EXPECT_STATUS(quilEncrypt(session, expected, 16), STATUS_OK);
  CHECK(memcmp(block, expected, 16) == 0, "the imported key encrypts as the exported one");
  /* Now keyed: a second import is the wrong target; a CFB target isn't the record's key. */
  EXPECT_STATUS(quilImportKey(record, written, kek, target), QUIL_ERROR_PARAM4);
  EXPECT_STATUS(quilImportKeyEx(record, written, kek, cfbTarget, &created), QUIL_ERROR_PARAM5);

  /* Parameter numbers of the short forms, and the Ex forms' own checks. */
  EXPECT_STATUS(quilExportKey(record, 64, &length, kek, session), QUIL_ERROR_PARAM2);
  EXPECT_STATUS(quilExportKey(record, 512, NULL, kek, session), QUIL_ERROR_PARAM3);
  EXPECT_STATUS(quilExportKey(record, 512, &length, 1, session), QUIL_ERROR_PARAM4);
  EXPECT_STATUS(quilExportKey(record, 512, &length, kek, 0), QUIL_ERROR_PARAM5);
  EXPECT_STATUS(quilExportKeyEx(record, 512, &length, QUIL_FORMAT_AUTO, kek, session),
                QUIL_ERROR_PARAM4);
  EXPECT_STATUS(quilExportKeyEx(record, 512, &length, QUIL_FORMAT_PGP, kek, session),
                QUIL_ERROR_PARAM5);
  EXPECT_STATUS(quilImportKey(record, 16384, kek, cfbTarget), QUIL_ERROR_PARAM2);
  EXPECT_STATUS(quilImportKey(NULL, 100, kek, cfbTarget), QUIL_ERROR_PARAM1);
  record[4] = 0x01; /* version 1 */
  EXPECT_STATUS(quilImportKey(record, written, kek, cfbTarget), QUIL_ERROR_BADDATA);

  EXPECT_STATUS(quilDestroyContext(cfbTarget), STATUS_OK);
  EXPECT_STATUS(quilDestroyContext(target), STATUS_OK);
  EXPECT_STATUS(quilDestroyContext(session), STATUS_OK);
  EXPECT_STATUS(quilDestroyContext(kek), STATUS_OK);
  EXPECT_STATUS(quilEnd(), STATUS_OK);
  return report();
}

/* Signatures through the exported interface alone: a generated RSA key signs a completed hash
 * into the own record, the record checks, a damaged one or another hash does not, and the
 * exports name the parameter at fault. */
#include <string.h>

#include "quilvane.h"
#include "check.h"

static int makeHash(int algorithm, const char* text) {
  int hash = -1;
  char copy[64];
  const int length = (int)strlen(text);
  memcpy(copy, text, (size_t)length);
  if (quilCreateContext(&hash, QUIL_UNUSED, algorithm) != STATUS_OK) return -1;
  if (quilEncrypt(hash, copy, length) != STATUS_OK || quilEncrypt(hash, copy, 0) != STATUS_OK) {
    (void)quilDestroyContext(hash);
    return -1;
  }
  return hash;
}

int main(void) {
  int key = -1, hash, otherHash, length = -1, written = -1, scratch = -1, attributes = 0;
  unsigned char record[1024];
  EXPECT_STATUS(quilInit(), STATUS_OK);
  EXPECT_STATUS(quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_RSA), STATUS_OK);
  EXPECT_STATUS(quilSetAttributeString(key, QUIL_ATTR_CTX_LABEL, "signer", 6), STATUS_OK);
  EXPECT_STATUS(quilSetAttribute(key, QUIL_ATTR_CTX_KEYSIZE, 128), STATUS_OK);
  EXPECT_STATUS(quilGenerateKey(key), STATUS_OK);
  hash = makeHash(QUIL_ALGO_SHA2, "a message to sign");
  otherHash = makeHash(QUIL_ALGO_SHA2, "another message");
  CHECK(hash >= 2 && otherHash >= 2, "hash contexts");

  EXPECT_STATUS(quilCreateSignature(NULL, 0, &length, key, hash), STATUS_OK);
  EXPECT_STATUS(quilCreateSignature(record, sizeof(record), &written, key, hash), STATUS_OK);
  CHECK(written == length && written > 128, "the length query is exact (%d, %d)", length, written);
  EXPECT_STATUS(quilCheckSignature(record, written, key, hash), STATUS_OK);
  EXPECT_STATUS(quilCheckSignature(record, written, key, otherHash), QUIL_ERROR_SIGNATURE);
  record[written - 5] ^= 0x40;
  CHECK(quilCheckSignature(record, written, key, hash) < 0, "a damaged record fails");
  record[written - 5] ^= 0x40;

  /* Parameters: a short check, attributes asked for, the format, extra data on the own format;
   * the creation calls zero the start of the buffer first. */
  EXPECT_STATUS(quilCheckSignature(record, 64, key, hash), QUIL_ERROR_PARAM2);
  EXPECT_STATUS(quilCheckSignatureEx(record, written, key, hash, &attributes), QUIL_ERROR_PARAM5);
  EXPECT_STATUS(quilCreateSignatureEx(record, sizeof(record), &scratch, 6, key, hash, QUIL_UNUSED),
                QUIL_ERROR_PARAM4);
  EXPECT_STATUS(quilCreateSignatureEx(record, sizeof(record), &scratch, QUIL_FORMAT_QUILVANE, key,
                                      hash, QUIL_USE_DEFAULT),
                QUIL_ERROR_PARAM7);
  EXPECT_STATUS(quilCreateSignatureEx(record, sizeof(record), &scratch, QUIL_FORMAT_CMS, key, hash,
                                      QUIL_USE_DEFAULT),
                QUIL_ERROR_PARAM5);
  EXPECT_STATUS(quilCreateSignature(record, sizeof(record), &scratch, hash, hash), QUIL_ERROR_PARAM4);

  EXPECT_STATUS(quilDestroyContext(hash), STATUS_OK);
  EXPECT_STATUS(quilDestroyContext(otherHash), STATUS_OK);
  EXPECT_STATUS(quilDestroyContext(key), STATUS_OK);
  EXPECT_STATUS(quilEnd(), STATUS_OK);
  return report();
}

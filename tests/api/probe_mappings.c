/* The data probes of quilEncrypt against mappings that look accessible but fault: a file mapped
 * past its end (SIGBUS), a guard marker inside anonymous memory, read-only memory given to a
 * cipher. Each is refused with PARAM2 instead of a signal, and a refused call leaves the hash
 * as it was: "abc" hashed around the refusals still gives the FIPS 180-4 value. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "check.h"
#include "quilvane.h"

#ifndef MADV_GUARD_INSTALL
#define MADV_GUARD_INSTALL 102
#endif

#define PAGES 16

static const unsigned char kAbcDigest[32] = {
    0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
    0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};

static size_t page;

/* A file of 100 bytes mapped over PAGES pages: everything past its first page raises SIGBUS. */
static unsigned char* mapShortFile(int shared) {
  char path[] = "/tmp/qv_probe_api_XXXXXX";
  const int fd = mkstemp(path);
  void* mapped;
  if (fd < 0) return NULL;
  unlink(path);
  if (ftruncate(fd, 100) != 0) {
    close(fd);
    return NULL;
  }
  mapped = mmap(NULL, PAGES * page, PROT_READ | PROT_WRITE, shared ? MAP_SHARED : MAP_PRIVATE,
                fd, 0);
  close(fd);
  return mapped == MAP_FAILED ? NULL : (unsigned char*)mapped;
}

static unsigned char* mapAnonymous(int protection, int flags) {
  void* mapped = mmap(NULL, PAGES * page, protection, flags | MAP_ANONYMOUS, -1, 0);
  return mapped == MAP_FAILED ? NULL : (unsigned char*)mapped;
}

static void checkHashRefusals(void) {
  int context = -1, shared, length = -1;
  unsigned char digest[32] = {0};
  unsigned char text[4] = "abc";
  unsigned char* guarded;
  EXPECT_STATUS(quilCreateContext(&context, QUIL_UNUSED, QUIL_ALGO_SHA2), STATUS_OK);
  if (context < 2) return;
  EXPECT_STATUS(quilEncrypt(context, text, 1), STATUS_OK);
  for (shared = 0; shared <= 1; shared++) {
    unsigned char* file = mapShortFile(shared);
    CHECK(file != NULL, "file mapping (shared %d)", shared);
    if (file == NULL) continue;
    EXPECT_STATUS(quilEncrypt(context, file, (int)(PAGES * page)), QUIL_ERROR_PARAM2);
    EXPECT_STATUS(quilEncrypt(context, file + page, (int)page), QUIL_ERROR_PARAM2);
    EXPECT_STATUS(quilEncrypt(context, file + page - 1, 2), QUIL_ERROR_PARAM2);
    munmap(file, PAGES * page);
  }
  guarded = mapAnonymous(PROT_READ | PROT_WRITE, MAP_PRIVATE);
  CHECK(guarded != NULL, "anonymous mapping");
  if (guarded != NULL) {
    if (madvise(guarded + 7 * page, page, MADV_GUARD_INSTALL) == 0) {
      EXPECT_STATUS(quilEncrypt(context, guarded, (int)(PAGES * page)), QUIL_ERROR_PARAM2);
    }
    munmap(guarded, PAGES * page);
  }
  EXPECT_STATUS(quilEncrypt(context, text + 1, 2), STATUS_OK);
  EXPECT_STATUS(quilEncrypt(context, text, 0), STATUS_OK);
  EXPECT_STATUS(quilGetAttributeString(context, QUIL_ATTR_CTX_HASHVALUE, digest, &length),
                STATUS_OK);
  CHECK(length == 32 && memcmp(digest, kAbcDigest, 32) == 0, "SHA-256 of \"abc\"");
  EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);
}

/* A cipher overwrites its data: read-only memory is refused, private and shared writable
 * memory (the address map's way and populate's) taken. */
static void checkCipherNeedsWritableData(void) {
  static const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  int context = -1;
  unsigned char* readOnly = mapAnonymous(PROT_READ, MAP_PRIVATE);
  unsigned char* privateData = mapAnonymous(PROT_READ | PROT_WRITE, MAP_PRIVATE);
  unsigned char* sharedData = mapAnonymous(PROT_READ | PROT_WRITE, MAP_SHARED);
  EXPECT_STATUS(quilCreateContext(&context, QUIL_UNUSED, QUIL_ALGO_AES), STATUS_OK);
  CHECK(readOnly != NULL && privateData != NULL && sharedData != NULL, "mappings");
  if (context >= 2 && readOnly != NULL && privateData != NULL && sharedData != NULL) {
    EXPECT_STATUS(quilSetAttribute(context, QUIL_ATTR_CTX_MODE, QUIL_MODE_ECB), STATUS_OK);
    EXPECT_STATUS(quilSetAttributeString(context, QUIL_ATTR_CTX_KEY, key, 16), STATUS_OK);
    EXPECT_STATUS(quilEncrypt(context, readOnly, (int)(PAGES * page)), QUIL_ERROR_PARAM2);
    EXPECT_STATUS(quilEncrypt(context, privateData, (int)(PAGES * page)), STATUS_OK);
    EXPECT_STATUS(quilEncrypt(context, sharedData, (int)(PAGES * page)), STATUS_OK);
    CHECK(memcmp(privateData, sharedData, PAGES * page) == 0, "same blocks, same output");
  }
  if (context >= 2) EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);
  if (readOnly != NULL) munmap(readOnly, PAGES * page);
  if (privateData != NULL) munmap(privateData, PAGES * page);
  if (sharedData != NULL) munmap(sharedData, PAGES * page);
}

int main(void) {
  page = (size_t)sysconf(_SC_PAGESIZE);
  EXPECT_STATUS(quilInit(), STATUS_OK);
  checkHashRefusals();
  checkCipherNeedsWritableData();
  EXPECT_STATUS(quilEnd(), STATUS_OK);
  return report();
}

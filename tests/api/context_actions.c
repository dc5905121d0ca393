/* Contexts end to end through the public interface: SHA-256 and AES-128-CBC computed in place,
 * checked against the published vectors (FIPS 180-4, SP 800-38A F.2.1) and, when the openssl
 * program is installed, against it. Also the context actions' refusals on real contexts, the
 * capability query, random input, key generation and the creators. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "quilvane.h"
#include "check.h"

/* Reads two digits at a time, so "2b7e" gives the bytes 2b and 7e and returns 2. It stops at the
   end of the text, at a lone last digit or after max bytes, and returns -1 when sscanf finds no
   hex number. The callers here ignore the result, so their constants must hold enough digits to
   fill the buffer. */
static int fromHex(const char* hex, unsigned char* out, int max) {
  int n = 0;
  while (hex[0] != '\0' && hex[1] != '\0' && n < max) {
    unsigned int byte = 0;
    if (sscanf(hex, "%2x", &byte) != 1) return -1;
    out[n++] = (unsigned char)byte;
    hex += 2;
  }
  return n;
}

/* The caller's buffer must hold 2 * length + 1 characters: 64 bytes need 129, the size of the hex
   arrays below. */
static void toHex(const unsigned char* data, int length, char* out) {
  int i;
  for (i = 0; i < length; i++) sprintf(out + 2 * i, "%02x", data[i]);
  out[2 * length] = '\0';
}

/* The first line of a shell command's output, or "" when it can't run. */
static void runCommand(const char* command, char* line, int size) {
  FILE* pipe = popen(command, "r");
  line[0] = '\0';
  if (pipe == NULL) return;
  if (fgets(line, size, pipe) == NULL) line[0] = '\0';
  pclose(pipe);
  /* strcspn gives the index of the first line end, or of the closing zero when there is none, so
     the write stays inside the string. Without this the strcmp on the openssl enc output would
     fail on the newline. */
  line[strcspn(line, "\r\n")] = '\0';
}

static int haveOpenssl(void) { return system("command -v openssl >/dev/null 2>&1") == 0; }

static const char kSha256Abc[] =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
static const char kAesKey[] = "2b3f4c92420bce57e3989dce43c2c7c5";
static const char kAesIv[] = "000102030405060708090a0b0c0d0e0f";
/* Four whole 16-byte blocks, 128 digits, so no padding is involved. */
static const char kAesPlain[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
static const char kAesCipher[] =
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";

static void checkSha256(void) {
  /* The handle starts below 2 so that a creation that fails without writing it is caught by the
     guard. */
  int context = -5, length = 0;
  unsigned char digest[64];
  char hex[129];
  static const char kText[] = "abc"; /* read-only: a hash only reads its data */
  EXPECT_STATUS(quilCreateContext(&context, QUIL_UNUSED, QUIL_ALGO_SHA2), STATUS_OK);
  if (context < 2) return;
  EXPECT_STATUS(quilEncrypt(context, (void*)kText, 3), STATUS_OK);
  /* This empty call comes after the last data and before the value is read. A hash accepts NULL
     with length 0, while checkAesCbc expects the cipher to refuse length 0. */
  EXPECT_STATUS(quilEncrypt(context, NULL, 0), STATUS_OK);
  EXPECT_STATUS(quilGetAttributeString(context, QUIL_ATTR_CTX_HASHVALUE, digest, &length),
                STATUS_OK);
  CHECK(length == 32, "SHA-256 value of %d bytes", length);
  if (length == 32) {
    toHex(digest, 32, hex);
    CHECK(strcmp(hex, kSha256Abc) == 0, "SHA-256(\"abc\") = %s", hex);
    if (haveOpenssl()) {
      char line[256];
      /* With -r the digest comes first on the line and the input's name follows, hence the
         comparison of only 64 characters. */
      runCommand("printf abc | openssl dgst -sha256 -r", line, sizeof(line));
      CHECK(strncmp(line, hex, 64) == 0, "openssl dgst says %s", line);
    }
  }
  /* A hash can't decrypt. */
  {
    unsigned char buffer[16] = {0};
    EXPECT_STATUS(quilDecrypt(context, buffer, 16), QUIL_ERROR_PARAM1);
  }
  EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);
  /* The first destroy ended the handle, so the same number is now a bad first parameter. */
  EXPECT_STATUS(quilDestroyContext(context), QUIL_ERROR_PARAM1);
}

/* Returns a handle the caller must destroy, or -1 when creation fails. A failed attribute call is
   only counted as a failed check, and the handle is still returned. */
static int createAes(int withIv) {
  int context = -5;
  unsigned char key[16], iv[16];
  fromHex(kAesKey, key, 16);
  fromHex(kAesIv, iv, 16);
  if (quilCreateContext(&context, QUIL_UNUSED, QUIL_ALGO_AES) != STATUS_OK) return -1;
  EXPECT_STATUS(quilSetAttribute(context, QUIL_ATTR_CTX_MODE, QUIL_MODE_CBC), STATUS_OK);
  EXPECT_STATUS(quilSetAttributeString(context, QUIL_ATTR_CTX_KEY, key, 16), STATUS_OK);
  if (withIv) {
    EXPECT_STATUS(quilSetAttributeString(context, QUIL_ATTR_CTX_IV, iv, 16), STATUS_OK);
  }
  return context;
}

static void checkAesCbc(void) {
  unsigned char data[64], expected[64], plain[64];
  char hex[129];
  int context = createAes(1);
  CHECK(context >= 2, "AES context (%d)", context);
  if (context < 2) return;
  fromHex(kAesPlain, plain, 64);
  fromHex(kAesCipher, expected, 64);
  /* Encryption overwrites its buffer, so plain is kept apart for the comparison after decryption. */
  memcpy(data, plain, 64);
  EXPECT_STATUS(quilEncrypt(context, data, 64), STATUS_OK);
  toHex(data, 64, hex);
  CHECK(memcmp(data, expected, 64) == 0, "AES-128-CBC gave %s", hex);
  if (haveOpenssl()) {
    char command[512], line[256];
    /* The doubled percent sign leaves %s for the shell's printf. -nopad stops openssl from adding
       a fifth block to the 64 bytes, and -c 64 puts the 128 digits on one line, since runCommand
       reads only the first. */
    snprintf(command, sizeof(command),
             "printf '%%s' %s | xxd -r -p | openssl enc -aes-128-cbc -nopad -K %s -iv %s | "
             "xxd -p -c 64",
             kAesPlain, kAesKey, kAesIv);
    if (system("command -v xxd >/dev/null 2>&1") == 0) {
      runCommand(command, line, sizeof(line));
      CHECK(strcmp(line, hex) == 0, "openssl enc says %s", line);
    }
  }
  /* The refusals of a cipher: no data, a partial block, read-only memory. */
  {
    void* readOnly = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_STATUS(quilEncrypt(context, data, 0), QUIL_ERROR_PARAM3);
    /* 20 bytes are one block and 4 bytes over. */
    EXPECT_STATUS(quilEncrypt(context, data, 20), QUIL_ERROR_PARAM3);
    if (readOnly != MAP_FAILED) {
      /* The length is a whole block, so the refusal must come from the page, which can't take the
         result in place. */
      EXPECT_STATUS(quilEncrypt(context, readOnly, 16), QUIL_ERROR_PARAM2);
      munmap(readOnly, 4096);
    }
  }
  EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);

  /* Back again with a fresh context holding the same key and IV. */
  context = createAes(1);
  if (context < 2) return;
  /* data still holds the ciphertext, which relies on the refused calls above leaving it alone. A
     new context is needed because CBC must start from the IV again, and the first context's chain
     has moved on. */
  EXPECT_STATUS(quilDecrypt(context, data, 64), STATUS_OK);
  CHECK(memcmp(data, plain, 64) == 0, "AES-128-CBC decryption restores the plaintext");
  EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);

  /* No IV: encryption makes one, decryption can't. */
  context = createAes(0);
  if (context < 2) return;
  {
    unsigned char iv[32];
    int length = 0;
    /* Decryption has to be tried first: after the encryption below the context would have an IV. */
    EXPECT_STATUS(quilDecrypt(context, data, 16), QUIL_ERROR_NOTINITED);
    EXPECT_STATUS(quilEncrypt(context, data, 16), STATUS_OK);
    EXPECT_STATUS(quilGetAttributeString(context, QUIL_ATTR_CTX_IV, iv, &length), STATUS_OK);
    CHECK(length == 16, "generated IV of %d bytes", length);
  }
  EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);
}

static void checkCapabilityAndRandom(void) {
  QueryCapabilityInfo info;
  unsigned char entropy[32];
  /* The filler has no zero byte, so a terminator found in the name was written by the query. */
  memset(&info, 0x55, sizeof(info));
  EXPECT_STATUS(quilQueryCapability(QUIL_ALGO_AES, &info), STATUS_OK);
  CHECK(info.blockSize == 16, "AES block size %d", info.blockSize);
  CHECK(memchr(info.algoName, '\0', sizeof(info.algoName)) != NULL, "name terminated");
  EXPECT_STATUS(quilQueryCapability(QUIL_ALGO_AES, NULL), STATUS_OK);
  memset(entropy, 0x3C, sizeof(entropy));
  EXPECT_STATUS(quilAddRandom(entropy, sizeof(entropy)), STATUS_OK);
  /* For the polls the constant stands in the length's place and there is no data. */
  EXPECT_STATUS(quilAddRandom(NULL, QUIL_RANDOM_FASTPOLL), STATUS_OK);
  EXPECT_STATUS(quilAddRandom(NULL, QUIL_RANDOM_SLOWPOLL), STATUS_OK);
}

/* A generated key is usable at once; a second generation is refused by the kernel. */
static void checkGenerateKey(void) {
  int context = -5;
  /* Two equal blocks of zeros, which ECB encrypts independently to equal results; CBC would chain
     the second to the first. */
  unsigned char data[32] = {0};
  EXPECT_STATUS(quilCreateContext(&context, QUIL_UNUSED, QUIL_ALGO_AES), STATUS_OK);
  if (context < 2) return;
  EXPECT_STATUS(quilSetAttribute(context, QUIL_ATTR_CTX_MODE, QUIL_MODE_ECB), STATUS_OK);
  /* The mode is set but there is no key yet. */
  EXPECT_STATUS(quilEncrypt(context, data, 32), QUIL_ERROR_NOTINITED);
  EXPECT_STATUS(quilGenerateKey(context), STATUS_OK);
  EXPECT_STATUS(quilGenerateKey(context), QUIL_ERROR_PERMISSION);
  EXPECT_STATUS(quilEncrypt(context, data, 32), STATUS_OK);
  CHECK(memcmp(data, data + 16, 16) == 0, "ECB: equal blocks stay equal");
  EXPECT_STATUS(quilDestroyContext(context), STATUS_OK);
}

/* The creators with good arguments through the system device: either an object (released
 * again) or the device's refusal, never a parameter code. */
static void checkCreatorsReachTheDevice(void) {
  static unsigned char encoded[300];
  int object, i;
  /* The object is destroyed only after status 0, since otherwise there is no handle to release. */
  int statuses[8];
  statuses[0] = quilCreateCert(&object, QUIL_UNUSED, QUIL_CERTTYPE_CERTIFICATE);
  if (statuses[0] == 0) quilDestroyObject(object);
  statuses[1] = quilCreateEnvelope(&object, QUIL_UNUSED, QUIL_FORMAT_CMS);
  if (statuses[1] == 0) quilDestroyObject(object);
  statuses[2] = quilCreateSession(&object, QUIL_UNUSED, 1);
  if (statuses[2] == 0) quilDestroyObject(object);
  statuses[3] = quilKeysetOpen(&object, QUIL_UNUSED, 1, "  keyset-name  ", 0);
  if (statuses[3] == 0) quilDestroyObject(object);
  statuses[4] = quilDeviceOpen(&object, QUIL_UNUSED, QUIL_DEVICE_PKCS11, "[Autodetect]");
  if (statuses[4] == 0) quilDestroyObject(object);
  statuses[5] = quilDeviceOpen(&object, QUIL_UNUSED, QUIL_DEVICE_HARDWARE, NULL);
  if (statuses[5] == 0) quilDestroyObject(object);
  statuses[6] = quilImportCert(encoded, sizeof(encoded), QUIL_UNUSED, &object);
  if (statuses[6] == 0) quilDestroyObject(object);
  statuses[7] = quilCreateContext(&object, QUIL_UNUSED, QUIL_ALGO_RSA);
  if (statuses[7] == 0) quilDestroyObject(object);
  for (i = 0; i < 8; i++) {
    /* The test relies on the parameter codes being greater than QUIL_ERROR_MEMORY, so that one of
       them fails both conditions. */
    CHECK(statuses[i] == 0 || statuses[i] <= QUIL_ERROR_MEMORY, "creator %d: %d", i, statuses[i]);
  }
}

int main(void) {
  EXPECT_STATUS(quilInit(), STATUS_OK);
  checkSha256();
  checkAesCbc();
  checkCapabilityAndRandom();
  checkGenerateKey();
  checkCreatorsReachTheDevice();
  /* The checks destroy the objects they created before shutdown, which is expected to succeed. */
  EXPECT_STATUS(quilEnd(), STATUS_OK);
  return report();
}

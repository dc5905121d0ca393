/* Encrypts a file with AES-128 in CBC mode under a key derived from a password, then decrypts the
 * result again and compares it with the original:
 *   encrypt_file IN OUT < password
 * The password is the first line of standard input, so it never shows in the process list. The
 * context derives the key itself (PBKDF2 with the context's keying settings: its PRF, iteration
 * count and a random salt); the example prints those settings and the IV, which a reader of OUT
 * needs beside the password. OUT holds the ciphertext alone, padded as PKCS #7 pads. */
#include <stdio.h>
#include <string.h>

#include "quilvane.h"

#define CHUNK 4096
#define BLOCK 16

typedef struct {
  int prf, iterations;
  unsigned char salt[64], iv[32];
  int saltLength, ivLength;
} KeyingSettings;

static void printHex(const char *label, const unsigned char *data, int length) {
  int i;
  printf("%s ", label);
  for (i = 0; i < length; i++) printf("%02x", data[i]);
  printf("\n");
}

/* A new AES context keyed from the password. Settings given are used as they are; otherwise the
   context picks its defaults and a fresh salt, which are read back into settings. */
static int keyedContext(int *context, const char *password, KeyingSettings *settings, int given) {
  int status = quilCreateContext(context, QUIL_UNUSED, QUIL_ALGO_AES);
  if (status != 0) return status;
  if (status == 0) status = quilSetAttribute(*context, QUIL_ATTR_CTX_KEYSIZE, 16);
  if (status == 0 && given) {
    status = quilSetAttribute(*context, QUIL_ATTR_CTX_KEYING_ALGO, settings->prf);
    if (status == 0) {
      status = quilSetAttribute(*context, QUIL_ATTR_CTX_KEYING_ITERATIONS, settings->iterations);
    }
    if (status == 0) {
      status = quilSetAttributeString(*context, QUIL_ATTR_CTX_KEYING_SALT, settings->salt,
                                      settings->saltLength);
    }
  }
  if (status == 0) {
    status = quilSetAttributeString(*context, QUIL_ATTR_CTX_KEYING_VALUE, password,
                                    (int)strlen(password));
  }
  if (status == 0 && !given) {
    status = quilGetAttribute(*context, QUIL_ATTR_CTX_KEYING_ALGO, &settings->prf);
    if (status == 0) {
      status = quilGetAttribute(*context, QUIL_ATTR_CTX_KEYING_ITERATIONS, &settings->iterations);
    }
    if (status == 0) {
      status = quilGetAttributeString(*context, QUIL_ATTR_CTX_KEYING_SALT, settings->salt,
                                      &settings->saltLength);
    }
  }
  if (status != 0) quilDestroyContext(*context);
  return status;
}

/* Encrypts in to out; the first call to quilEncrypt makes the IV, read back afterwards. */
static int encryptFile(FILE *in, FILE *out, const char *password, KeyingSettings *settings) {
  unsigned char buffer[CHUNK + BLOCK];
  int context, status = keyedContext(&context, password, settings, 0), last = 0;
  size_t got;

  while (status == 0 && !last) {
    got = fread(buffer, 1, CHUNK, in);
    if (ferror(in)) {
      status = QUIL_ERROR_READ;
      break;
    }
    if (got < CHUNK) {
      const size_t pad = BLOCK - got % BLOCK;
      memset(buffer + got, (int)pad, pad);
      got += pad;
      last = 1;
    }
    status = quilEncrypt(context, buffer, (int)got);
    if (status == 0 && fwrite(buffer, 1, got, out) != got) status = QUIL_ERROR_WRITE;
  }
  if (status == 0) {
    status = quilGetAttributeString(context, QUIL_ATTR_CTX_IV, settings->iv, &settings->ivLength);
  }
  quilDestroyContext(context);
  return status;
}

/* Decrypts cipher and compares it with original. The last block is held back until the end,
   where its padding is checked and removed. */
static int decryptAndCompare(FILE *cipher, FILE *original, const char *password,
                             KeyingSettings *settings) {
  unsigned char buffer[CHUNK], expected[CHUNK], held[BLOCK];
  int context, status = keyedContext(&context, password, settings, 1), haveHeld = 0;
  size_t got, pad, i;

  if (status == 0) {
    status = quilSetAttributeString(context, QUIL_ATTR_CTX_IV, settings->iv, settings->ivLength);
  }
  while (status == 0 && (got = fread(buffer, 1, CHUNK, cipher)) > 0) {
    if (got % BLOCK != 0) {
      status = QUIL_ERROR_BADDATA;
      break;
    }
    status = quilDecrypt(context, buffer, (int)got);
    if (status != 0) break;
    if (haveHeld && (fread(expected, 1, BLOCK, original) != BLOCK ||
                     memcmp(expected, held, BLOCK) != 0)) {
      status = QUIL_ERROR_BADDATA;
      break;
    }
    if (got > BLOCK && (fread(expected, 1, got - BLOCK, original) != got - BLOCK ||
                        memcmp(expected, buffer, got - BLOCK) != 0)) {
      status = QUIL_ERROR_BADDATA;
      break;
    }
    memcpy(held, buffer + got - BLOCK, BLOCK);
    haveHeld = 1;
  }
  if (status == 0 && (ferror(cipher) || !haveHeld)) status = QUIL_ERROR_BADDATA;
  if (status == 0) {
    pad = held[BLOCK - 1];
    if (pad < 1 || pad > BLOCK) status = QUIL_ERROR_BADDATA;
    for (i = BLOCK - pad; status == 0 && i < BLOCK; i++) {
      if (held[i] != pad) status = QUIL_ERROR_BADDATA;
    }
    if (status == 0 && (fread(expected, 1, BLOCK, original) != BLOCK - pad ||
                        memcmp(expected, held, BLOCK - pad) != 0)) {
      status = QUIL_ERROR_BADDATA;
    }
  }
  quilDestroyContext(context);
  return status;
}

static int readPassword(char *password, size_t size) {
  size_t length;
  if (fgets(password, (int)size, stdin) == NULL) return -1;
  length = strcspn(password, "\r\n");
  password[length] = '\0';
  return length > 0 ? 0 : -1;
}

int main(int argc, char **argv) {
  char password[256];
  KeyingSettings settings;
  FILE *in, *out;
  int status;

  if (argc != 3) {
    fprintf(stderr, "usage: encrypt_file IN OUT < password\n");
    return 2;
  }
  if (readPassword(password, sizeof(password)) != 0) {
    fprintf(stderr, "encrypt_file: no password on standard input\n");
    return 2;
  }
  memset(&settings, 0, sizeof(settings));
  settings.saltLength = (int)sizeof(settings.salt);
  in = fopen(argv[1], "rb");
  out = fopen(argv[2], "wb");
  if (in == NULL || out == NULL) {
    perror(in == NULL ? argv[1] : argv[2]);
    return 1;
  }
  status = quilInit();
  if (status == 0) {
    status = encryptFile(in, out, password, &settings);
    if (fclose(out) != 0 && status == 0) status = QUIL_ERROR_WRITE;
    out = fopen(argv[2], "rb");
    if (status == 0 && (out == NULL || fseek(in, 0, SEEK_SET) != 0)) status = QUIL_ERROR_OPEN;
    if (status == 0) status = decryptAndCompare(out, in, password, &settings);
    quilEnd();
  }
  memset(password, 0, sizeof(password));
  fclose(in);
  if (out != NULL) fclose(out);
  if (status != 0) {
    fprintf(stderr, "encrypt_file: status %d\n", status);
    return 1;
  }
  printf("prf %d\niterations %d\n", settings.prf, settings.iterations);
  printHex("salt", settings.salt, settings.saltLength);
  printHex("iv", settings.iv, settings.ivLength);
  printf("decrypted again: identical\n");
  return 0;
}

/* Prints the SHA-256 digest of a file, in the form sha256sum prints:
 *   hash_file FILE
 * The file is read in pieces and each piece is hashed through one hash context; hashing zero
 * bytes completes the digest, which is then read as the context's hash value. */
#include <stdio.h>

#include "quilvane.h"

static int hashFile(FILE *file, unsigned char *digest, int *digestLength) {
  unsigned char buffer[4096];
  int context, status;
  size_t got;

  status = quilCreateContext(&context, QUIL_UNUSED, QUIL_ALGO_SHA2);
  if (status != 0) return status;
  while (status == 0 && (got = fread(buffer, 1, sizeof(buffer), file)) > 0) {
    status = quilEncrypt(context, buffer, (int)got);
  }
  if (status == 0 && ferror(file)) status = QUIL_ERROR_READ;
  if (status == 0) status = quilEncrypt(context, buffer, 0);
  if (status == 0) {
    status = quilGetAttributeString(context, QUIL_ATTR_CTX_HASHVALUE, digest, digestLength);
  }
  quilDestroyContext(context);
  return status;
}

int main(int argc, char **argv) {
  unsigned char digest[64];
  int digestLength = 0, status, i;
  FILE *file;

  if (argc != 2) {
    fprintf(stderr, "usage: hash_file FILE\n");
    return 2;
  }
  file = fopen(argv[1], "rb");
  if (file == NULL) {
    perror(argv[1]);
    return 1;
  }
  status = quilInit();
  if (status == 0) {
    status = hashFile(file, digest, &digestLength);
    quilEnd();
  }
  fclose(file);
  if (status != 0) {
    fprintf(stderr, "hash_file: status %d\n", status);
    return 1;
  }
  for (i = 0; i < digestLength; i++) printf("%02x", digest[i]);
  printf("  %s\n", argv[1]);
  return 0;
}

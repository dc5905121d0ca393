/* Generates an RSA key, signs a message with it and checks the signature:
 *   sign_verify MESSAGE
 * A signature covers a hash context that has hashed the data, not the data itself. The check is
 * made twice: on the message as signed, which must pass, and on an altered message, which must
 * give QUIL_ERROR_SIGNATURE. */
#include <stdio.h>
#include <string.h>

#include "quilvane.h"

/* A finished SHA-256 hash context over the text. */
static int hashText(int *context, const char *text) {
  int status = quilCreateContext(context, QUIL_UNUSED, QUIL_ALGO_SHA2);
  if (status != 0) return status;
  status = quilEncrypt(*context, (void *)text, (int)strlen(text));
  if (status == 0) status = quilEncrypt(*context, NULL, 0);
  if (status != 0) quilDestroyContext(*context);
  return status;
}

static int signAndCheck(const char *message) {
  unsigned char signature[1024];
  char altered[256];
  int key, hash, otherHash, length = 0, status;

  status = quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_RSA);
  if (status != 0) return status;
  /* A private key needs a label; the key size is in bytes (2048 bits). */
  status = quilSetAttributeString(key, QUIL_ATTR_CTX_LABEL, "example key", 11);
  if (status == 0) status = quilSetAttribute(key, QUIL_ATTR_CTX_KEYSIZE, 256);
  if (status == 0) status = quilGenerateKey(key);
  if (status == 0) status = hashText(&hash, message);
  if (status != 0) {
    quilDestroyContext(key);
    return status;
  }
  status = quilCreateSignature(signature, (int)sizeof(signature), &length, key, hash);
  if (status == 0) status = quilCheckSignature(signature, length, key, hash);
  if (status == 0) printf("signature of %d bytes: checks\n", length);

  snprintf(altered, sizeof(altered), "%s!", message);
  if (status == 0) status = hashText(&otherHash, altered);
  if (status == 0) {
    const int check = quilCheckSignature(signature, length, key, otherHash);
    if (check == QUIL_ERROR_SIGNATURE) {
      printf("altered message: refused\n");
    } else {
      fprintf(stderr, "sign_verify: the altered message gave %d\n", check);
      status = QUIL_ERROR_FAILED;
    }
    quilDestroyContext(otherHash);
  }
  quilDestroyContext(hash);
  quilDestroyContext(key);
  return status;
}

int main(int argc, char **argv) {
  int status;

  if (argc != 2 || strlen(argv[1]) > 200) {
    fprintf(stderr, "usage: sign_verify MESSAGE (up to 200 characters)\n");
    return 2;
  }
  status = quilInit();
  if (status == 0) {
    status = signAndCheck(argv[1]);
    quilEnd();
  }
  if (status != 0) {
    fprintf(stderr, "sign_verify: status %d\n", status);
    return 1;
  }
  return 0;
}

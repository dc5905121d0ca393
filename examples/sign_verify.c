/* Generates an RSA key, signs a message with it and checks the signature:
 *   sign_verify MESSAGE [OUTPUT]
 * A signature covers a hash context that has hashed the data, not the data itself. The check is
 * made twice: on the message as signed, which must pass, and on an altered message, which must
 * give QUIL_ERROR_SIGNATURE. Given OUTPUT, it also writes the signature record to OUTPUT.sig and
 * a self-signed certificate (DER), which carries the public key for other tools, to OUTPUT.crt. */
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

static int writeFile(const char *prefix, const char *suffix, const void *data, int length) {
  char path[4096];
  FILE *file;
  size_t written;

  if (snprintf(path, sizeof(path), "%s%s", prefix, suffix) >= (int)sizeof(path)) {
    return QUIL_ERROR_OVERFLOW;
  }
  file = fopen(path, "wb");
  if (file == NULL) return QUIL_ERROR_WRITE;
  written = fwrite(data, 1, (size_t)length, file);
  if (fclose(file) != 0 || written != (size_t)length) return QUIL_ERROR_WRITE;
  return 0;
}

/* A self-signed certificate for the key, exported as DER into OUTPUT.crt. */
static int writeCertificate(const char *prefix, int key) {
  unsigned char encoded[4096];
  int certificate, length = 0, status;

  status = quilCreateCert(&certificate, QUIL_UNUSED, QUIL_CERTTYPE_CERTIFICATE);
  if (status != 0) return status;
  status = quilSetAttribute(certificate, QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO, key);
  /* The subject name needs its country as well as its common name. */
  if (status == 0) status = quilSetAttributeString(certificate, QUIL_ATTR_DN_COUNTRYNAME, "US", 2);
  if (status == 0) {
    status = quilSetAttributeString(certificate, QUIL_ATTR_DN_COMMONNAME, "example key", 11);
  }
  if (status == 0) status = quilSetAttribute(certificate, QUIL_ATTR_CERT_SELFSIGNED, 1);
  if (status == 0) status = quilSignCert(certificate, key);
  if (status == 0) {
    status = quilExportCert(encoded, (int)sizeof(encoded), &length, QUIL_CERTFORMAT_CERTIFICATE,
                            certificate);
  }
  if (status == 0) status = writeFile(prefix, ".crt", encoded, length);
  quilDestroyCert(certificate);
  return status;
}

static int signAndCheck(const char *message, const char *output) {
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
  if (status == 0 && output != NULL) status = writeFile(output, ".sig", signature, length);
  if (status == 0 && output != NULL) status = writeCertificate(output, key);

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

  if (argc < 2 || argc > 3 || strlen(argv[1]) > 200) {
    fprintf(stderr, "usage: sign_verify MESSAGE [OUTPUT] (a message of up to 200 characters)\n");
    return 2;
  }
  status = quilInit();
  if (status == 0) {
    status = signAndCheck(argv[1], argc == 3 ? argv[2] : NULL);
    quilEnd();
  }
  if (status != 0) {
    fprintf(stderr, "sign_verify: status %d\n", status);
    return 1;
  }
  return 0;
}

/* The shared library defines exactly its 58 exports: the 46 of the start-up, object,
 * attribute, context, certificate, CA, key, data, capability and random families, the four
 * signature exports, the object query, the four key export and import exports and the three
 * certificate extension exports. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quilvane.h"
#include "check.h"

/* Order does not matter, since the lookup is a linear scan. A new export needs an entry here and a
   new number in both checks against 58 in main. */
static const char* const kExpected[] = {
    "quilAddPrivateKey", "quilAddPublicKey", "quilAddRandom", "quilCAAddItem",
    "quilCACertManagement", "quilCADeleteItem", "quilCAGetItem", "quilCheckCert",
    "quilCreateCert", "quilCreateContext", "quilCreateEnvelope", "quilCreateSession",
    "quilDecrypt", "quilDeleteAttribute", "quilDeleteKey", "quilDestroyCert",
    "quilDestroyContext", "quilDestroyEnvelope", "quilDestroyObject", "quilDestroySession",
    "quilDeviceClose", "quilDeviceCreateContext", "quilDeviceOpen", "quilDeviceQueryCapability",
    "quilEncrypt", "quilEnd", "quilExportCert", "quilFlushData", "quilGenerateKey",
    "quilGetAttribute", "quilGetAttributeString", "quilGetKey", "quilGetPrivateKey",
    "quilGetPublicKey", "quilImportCert", "quilInit", "quilKeysetClose", "quilKeysetOpen",
    "quilLogin", "quilLogout", "quilPopData", "quilPushData", "quilQueryCapability",
    "quilSetAttribute", "quilSetAttributeString", "quilSignCert", "quilCreateSignature",
    "quilCreateSignatureEx", "quilCheckSignature", "quilCheckSignatureEx", "quilQueryObject",
    "quilExportKey", "quilExportKeyEx", "quilImportKey", "quilImportKeyEx",
    "quilGetCertExtension", "quilAddCertExtension", "quilDeleteCertExtension",
};

static int isExpected(const char* name) {
  size_t i;
  for (i = 0; i < sizeof(kExpected) / sizeof(kExpected[0]); i++) {
    if (strcmp(kExpected[i], name) == 0) return 1;
  }
  return 0;
}

int main(void) {
  Dl_info info;
  char command[4200], line[512];
  FILE* pipe;
  int count = 0;
  CHECK(sizeof(kExpected) / sizeof(kExpected[0]) == 58, "58 names listed");
  /* Looking up the address of quilInit gives the file the running test has loaded, so nm reads
     that same library. */
  if (dladdr((void*)quilInit, &info) == 0 || info.dli_fname == NULL) {
    CHECK(0, "the library's path is unknown");
    return report();
  }
  /* Without nm the test ends with only the checks made so far; a missing tool is not counted as a
     failure. */
  if (system("command -v nm >/dev/null 2>&1") != 0) {
    printf("nm is not installed: the export list was not read\n");
    return report();
  }
  /* -D reads the dynamic symbol table, and --defined-only drops the symbols the library merely
     imports. */
  snprintf(command, sizeof(command), "nm -D --defined-only '%s'", info.dli_fname);
  pipe = popen(command, "r");
  CHECK(pipe != NULL, "nm runs");
  if (pipe == NULL) return report();
  while (fgets(line, sizeof(line), pipe) != NULL) {
    char address[64], type[8], name[256];
    char* version;
    /* Each width is one less than its buffer, which leaves room for the terminating null. */
    if (sscanf(line, "%63s %7s %255s", address, type, name) != 3) continue;
    /* The version node shows as an absolute symbol of its own. */
    if (strcmp(type, "A") == 0 && strcmp(name, "QV64_0") == 0) continue;
    /* "@@" marks a default version. A symbol with a single "@" or no version gives NULL here and
       fails the next check. */
    version = strstr(name, "@@");
    CHECK(version != NULL && strcmp(version, "@@QV64_0") == 0, "%s has no version QV64_0", name);
    /* Cuts "quilInit@@QV64_0" to "quilInit", the form used in kExpected. */
    if (version != NULL) *version = '\0';
    CHECK(isExpected(name), "unexpected export %s", name);
    count++;
  }
  /* popen succeeds once the shell starts, so a failure of nm itself shows only in this exit
     status. */
  CHECK(pclose(pipe) == 0, "nm succeeded");
  /* Unexpected names are counted too: one missing and one extra still make 58, and only the
     isExpected check catches that. */
  CHECK(count == 58, "%d exports defined", count);
  return report();
}
